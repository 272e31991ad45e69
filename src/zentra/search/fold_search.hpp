// The loop of a search over paths, their parameter settings and the cross-validation
// folds: every setting of a path is evaluated on every fold, the setting with the best
// mean fold score is refitted, and each path keeps that mean and its standard deviation.
// What an evaluation or a refit is (the estimators, the data, a pool of workers) comes in
// through FoldSearchHooks; the loop decides the order, the budgets and the choice.
//
// One job evaluates path by path, setting by setting, fold by fold, and stops the
// evaluations of a path as soon as the total budget has run out (the setting that was
// running then does not count) or the next evaluation is not expected to end within it.
// A refit starts only when it is expected to end within the budget (the search's first
// always does).  The loop checks for an interrupt (Ctrl-C) before every evaluation and refit.  More jobs hand every evaluation of the live paths to the
// hooks at once, in batches of one path, a few batches per job, and refit the chosen
// settings together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zentra::search {

// One path as the loop sees it.
struct FoldSearchPath {
    std::size_t settings = 0;  // parameter settings to try (at least 1 when searchable)
    std::size_t folds = 0;     // cross-validation folds (at least 1 when searchable)
    std::string failure;       // why the path cannot be searched; "" when it can
};

// The outcome of one fit-and-score.
struct FoldScore {
    double score = std::numeric_limits<double>::quiet_NaN();  // NaN: no score
    double seconds = 0.0;                                     // time the evaluation took
    std::string error;                                        // why there is no score ("" when scored)
    bool run = true;  // false: not run, the total budget had run out before it started
};

// One (setting, fold) evaluation of a path.
struct FoldTask {
    std::size_t setting, fold;
};

// The evaluations that travel together to one worker: all of one path.
struct FoldBatch {
    std::size_t path;
    std::vector<FoldTask> tasks;
};

// The chosen setting of a path, to refit on all rows.
struct FoldChoice {
    std::size_t path, setting;
};

struct FoldSearchSettings {
    std::int64_t n_jobs = 1;    // 1: the sequential loop; more: batches for a pool
    double eval_minutes = -1.0;  // budget of one setting's folds together; negative: unlimited
};

struct FoldSearchHooks {
    // One job: fit and score setting `setting` of path `path` on fold `fold`.
    std::function<FoldScore(std::size_t path, std::size_t setting, std::size_t fold)> evaluate;
    // One job: whether the total budget has run out (asked after every evaluation).
    std::function<bool()> out_of_time;
    // Whether work expected to take `expected_seconds` from now ends within the total budget;
    // unset: always.  One job asks it before every evaluation (the expected time: the mean of
    // the path's evaluations so far, else of all so far, else 0) and every refit but the
    // search's first; more jobs before the refits, each expected to take its setting's
    // longest fold, the best-scored choice always refitted.
    std::function<bool(double expected_seconds)> fits;
    // More jobs: why path `path` cannot go to a worker, or nullopt when it can.
    std::function<std::optional<std::string>(std::size_t path)> unsendable;
    // More jobs: the scores of every task of every batch, in batch order then task order.
    std::function<std::vector<FoldScore>(const std::vector<FoldBatch> &batches)> evaluate_batches;
    // Refits the choices; for each, nullopt on success or why the refit failed.  One job
    // refits every path on its own, more jobs all choices in one call (possibly none).
    std::function<std::vector<std::optional<std::string>>(const std::vector<FoldChoice> &choices)> refit;
    std::function<void(const std::string &)> info;
    std::function<void(const std::string &)> debug;
    // Called whenever paths are final: the first `done` entries of the result (one job:
    // after every path; more jobs: once, with every path).
    std::function<void(std::size_t done)> report;
};

struct FoldSearchPathResult {
    double score = std::numeric_limits<double>::quiet_NaN();  // mean fold score of the chosen setting
    double std = std::numeric_limits<double>::quiet_NaN();    // its population standard deviation
    std::ptrdiff_t setting = -1;                               // the chosen and refitted setting; -1: none
};

struct FoldSearchResult {
    std::vector<FoldSearchPathResult> paths;  // one per path, in the given order
    std::size_t combinations = 0;             // settings run on every fold, scored or not
    // paths whose evaluation began (an evaluation of theirs was run), or that could not be
    // searched or sent to a worker
    std::size_t evaluated = 0;
    bool out_of_time = false;  // the total budget left an evaluation or a refit unrun
};

// Runs the search.  `result` is filled as paths finish, so `report` can read it; a path
// without a searchable plan, without a setting scored on every fold within its budget, or
// whose refit fails keeps NaN.  Errors of the hooks propagate.
void run_fold_search(const std::vector<FoldSearchPath> &paths, const FoldSearchSettings &settings,
                     const FoldSearchHooks &hooks, FoldSearchResult &result);

// The number of evaluations a batch holds when `evaluations` are spread over a few tasks
// per job.
std::size_t fold_batch_size(std::size_t evaluations, std::int64_t n_jobs);

}  // namespace zentra::search
