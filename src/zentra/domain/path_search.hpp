// The in-process search over the paths of a stage list: every path (one candidate per
// stage) becomes a pipeline of fresh clones, is cross-validated on the caller's data
// within the wall-clock budgets and scored; the results come back in evaluation order
// with a ranking.  The stage lists are never fitted: every fold fits a new clone.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zentra/domain/member_threads.hpp"

namespace zentra::py {

namespace py = pybind11;

struct PathSearchSettings {
    py::object cv = py::none();       // fold count, splitter or iterable of (train, test) pairs
    py::object scoring = py::none();  // None, a scorer name or a scorer(estimator, X, y)
    double total_minutes = -1.0;      // budget of the whole search; negative: unlimited
    double per_path_minutes = -1.0;   // budget of one path; negative: unlimited
    // record every scored path's squared error per test row; with the default scorer (no
    // `scoring`) a fold's score and its row errors come from one prediction of its test rows
    bool keep_row_errors = false;
};

struct PathRecord {
    std::vector<std::size_t> choice;  // candidate position in every stage
    py::object pipeline;              // the path as an unfitted pipeline
    double score = std::numeric_limits<double>::quiet_NaN();  // mean fold score
    std::string failure;              // why the path has no score ("" when scored)
    double seconds = 0.0;             // time its folds took
    double row_seconds = 0.0;         // its fits' time per training row (0: no fold ran)
    // with keep_row_errors: the squared error of each test row of its folds (summed over the
    // outputs), fold after fold; empty when they could not be computed (a predict that raised
    // after the scorer had scored, predictions that are not numbers of the targets' shape),
    // which leaves the path its score
    std::vector<double> row_errors;
};

struct PathSearchResult {
    std::vector<PathRecord> records;   // in evaluation order
    std::vector<std::size_t> ranking;  // positions of the scored records, best first
    std::size_t paths_total = 0;       // paths of the stage list
    bool out_of_time = false;          // the total budget left paths unevaluated
    std::size_t skipped = 0;           // paths left out for the budget (not in `records`)
};

// The stage sizes of a stage list (a sequence of non-empty stages of (name, estimator)
// pairs); TypeError or ValueError naming the faulty stage otherwise.
std::vector<std::size_t> stage_sizes(py::handle stages);

// The path `choice` as a scikit-learn Pipeline of clones of its candidates, each step
// named as its candidate.
py::object path_pipeline(py::handle stages, std::span<const std::size_t> choice);

// The folds of a cross-validation setting as a list of (train, test) index pairs: an
// integer (or None: 5) gives time-ordered folds (TimeSeriesSplit), anything else goes
// through scikit-learn's check_cv.
py::list cv_folds(py::handle cv, py::handle X, py::handle y);

// A budget setting in minutes as PathSearchSettings takes it: None or a negative number
// means unlimited (-1); NaN raises ValueError naming `what`.
double budget_minutes(std::optional<double> minutes, const char *what);

// Evaluates the paths in order within the total budget: once a path is scored, a path starts
// only when the time it is expected to take fits in what is left (the mean time of the paths
// scored before it with the same last-stage candidate, else of all scored before it), and a
// started path stops before a fold whose expected end (its fits' time per training row so far
// times the fold's training rows, and the mean scoring time) falls past the budget, which
// leaves it without a score; once the budget is spent no path starts.
// Paths left out are counted in `skipped`, and a UserWarning naming `total_execution_time`
// tells how many were evaluated.  At least one path is always scored when any can be.  A path
// whose fit or scoring raises, or that overruns its own budget before its last fold, is
// recorded without a score.  Errors of the fold setting itself propagate before any path
// runs; an interrupt (checked before every fold) and a KeyboardInterrupt of a fit end the
// search.  Every fit follows the member thread rule (member_threads.hpp).
PathSearchResult search_paths(py::handle stages, py::handle X, py::handle y, const PathSearchSettings &settings);

// The same evaluation over the given paths only (candidate positions, first stage first),
// in the given order; ValueError when a path does not fit the stage list.  `paths_total`
// still counts every path of the stage list.
PathSearchResult search_chosen_paths(py::handle stages, const std::vector<std::vector<std::size_t>> &choices,
                                     py::handle X, py::handle y, const PathSearchSettings &settings);

// The positions of the scored records whose held-out errors are not clearly worse than the
// best record's (zentra::search::not_clearly_worse on their row errors), best first: the
// best record always, the others in ranking order.  A record without row errors, or every
// record when the best has none (no keep_row_errors), is kept by its score alone.
std::vector<std::size_t> close_to_best(const PathSearchResult &result);

}  // namespace zentra::py
