/*
 * Provides a scikit-learn style classifier class whose fit chooses a pipeline from a stage list.
 * The paths to try are fixed first, the shared path search then scores them on one prepared list
 * of folds, and the winner is cloned and refitted on all rows. A path is a vector with one
 * candidate index per stage, and it also has a single number, so that repeats can be recognised.
 * Both automate and fit run the same search, which leaves its result as attributes on the Python
 * object; the predicting methods read them, so a search must have completed before.
 */
#include "zentra/domain/classification_search.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/params.hpp"
#include "zentra/domain/path_search.hpp"
#include "zentra/search/paths.hpp"

namespace zentra::py {

namespace {

const LazyModule kStageGraph{"zentra_ts_libs.deps.drell.utils.classifier_stage_graph"};
const LazyAttr kCheckCv{"sklearn.model_selection", "check_cv"};
const LazyAttr kCheckRandomState{"sklearn.utils", "check_random_state"};
const LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};
const LazyAttr kClone{"sklearn.base", "clone"};

// Read from the Python object at the start of each search, so a parameter changed between two fits
// takes effect at the second one.
struct SearchParams {
    py::object stages;
    py::object scoring;
    py::object cv;
    std::optional<double> total_execution_time;
    std::int64_t max_paths = 20;
    py::object random_state;

    template <class D>
    static void declare(D &d) {
        d.keyword_only();
        d.param("stages", &SearchParams::stages, nullptr,
                "The stage list to search (stages of (name, estimator) candidates); None: the class's module list "
                "of classifier_stage_graph, read at each search. The candidates are cloned, never fitted.")
            .shown_as("list of stages or None");
        d.param("scoring", &SearchParams::scoring, nullptr,
                "Scoring of the paths: None (the pipeline's own score, accuracy), a scorer name or a scorer; "
                "higher is better.")
            .shown_as("str, callable or None");
        d.param("cv", &SearchParams::cv, 3,
                "Cross-validation of the paths: a fold count (stratified folds for class labels), a splitter or "
                "a list of (train positions, test positions) pairs.")
            .shown_as("int, splitter or iterable of (train, test) pairs");
        d.param("total_execution_time", &SearchParams::total_execution_time, 10,
                "Time budget of the search in minutes (None or negative: unlimited); at least one path is "
                "scored when any can be.");
        d.param("max_paths", &SearchParams::max_paths, 20,
                "The most paths a search tries: the paths that skip every optional stage first, then paths "
                "drawn at random without repetition.");
        d.param("random_state", &SearchParams::random_state, 42,
                "Seed (or RandomState) of the drawn paths; None: numpy's global generator.")
            .shown_as("int, RandomState or None");
    }
};

// Only the start of the candidate's name, item 0 of its pair, is compared: "skip" and
// "skip_scaling" count, "noskip" does not. The start position 0 given to rfind keeps it from
// matching further into the name.
bool is_skip(py::handle pair) {
    std::string name = py::str(py::reinterpret_borrow<py::object>(pair)[py::int_(0)]);
    return name.rfind("skip", 0) == 0;
}

// Mixed-radix position of a path (the last stage varies fastest), as path_at counts them.
std::size_t path_index(const std::vector<std::size_t> &sizes, const std::vector<std::size_t> &choice) {
    // With sizes {2, 3} and choice {1, 2} the index goes 0, then 0 * 2 + 1 = 1, then 1 * 3 + 2 =
    // 5, the last of the six numbers 0 to 5. Each choice must be below its stage's size, or two
    // paths would share a number.
    std::size_t index = 0;
    for (std::size_t s = 0; s < sizes.size(); ++s) index = index * sizes[s] + choice[s];
    return index;
}

// The paths to try, at most `cap`: first those that take the first skip candidate of every
// stage that has one (every candidate of the other stages, in order), then paths drawn
// from `rng` without repetition (all the others, in order, when they are no more than the
// places left).
std::vector<std::vector<std::size_t>> chosen_paths(py::handle stages, const std::vector<std::size_t> &sizes,
                                                   std::size_t cap, py::object rng) {
    const std::size_t total = search::path_count(sizes);
    std::vector<std::vector<std::size_t>> out;
    // Numbers of the paths already in `out`; the later phases consult it, so no path is returned
    // twice.
    std::set<std::size_t> taken;
    // free[s]: the candidates of stage s that the all-skip paths run through
    std::vector<std::vector<std::size_t>> free(sizes.size());
    py::sequence seq = py::reinterpret_borrow<py::sequence>(stages);
    for (std::size_t s = 0; s < sizes.size(); ++s) {
        py::sequence stage = seq[s];
        for (std::size_t c = 0; c < sizes[s]; ++c) {
            check_interrupt();  // a stage of many candidates runs no Python code that would take a Ctrl-C
            if (is_skip(stage[c])) {
                // The first skip candidate becomes the stage's only free choice. Paths through the
                // stage's other candidates, further skip ones included, are left to the later
                // phases.
                free[s] = {c};
                break;
            }
        }
        if (free[s].empty())
            for (std::size_t c = 0; c < sizes[s]; ++c) free[s].push_back(c);
    }
    std::vector<std::size_t> digit(sizes.size(), 0);
    while (out.size() < cap) {
        check_interrupt();
        std::vector<std::size_t> choice(sizes.size());
        for (std::size_t s = 0; s < sizes.size(); ++s) choice[s] = free[s][digit[s]];
        taken.insert(path_index(sizes, choice));
        out.push_back(std::move(choice));
        // Steps the digits like an odometer: the last stage advances, and a digit that reaches its
        // stage's count returns to 0 and carries to the stage before. With free counts {1, 2} the
        // digits run 0 0, then 0 1; the next step carries past the first stage, leaves s at 0 and
        // ends the loop.
        std::size_t s = sizes.size();
        while (s > 0 && ++digit[s - 1] == free[s - 1].size()) digit[--s] = 0;
        if (s == 0) break;
    }
    // The all-skip paths alone may fill the cap; the generator is then not drawn from.
    if (out.size() == cap) return out;
    // With 12 paths in total, 4 taken and a cap of 20, 8 <= 16 holds and the remaining 8 are
    // listed, so the result may be shorter than the cap. Past this test there are more untaken
    // paths than places left, which the drawing loop needs in order to end.
    if (total - taken.size() <= cap - out.size()) {
        for (std::size_t index = 0; index < total; ++index) {
            check_interrupt();
            if (!taken.count(index)) out.push_back(search::path_at(sizes, index));
        }
        return out;
    }
    while (out.size() < cap) {
        check_interrupt();
        // randint excludes its upper bound, so the index lies between 0 and total - 1.
        std::size_t index = rng.attr("randint")(py::int_(0), py::int_(total)).cast<std::size_t>();
        // A number already taken is dropped and another is drawn; the dropped draw has still
        // advanced the generator.
        if (taken.insert(index).second) out.push_back(search::path_at(sizes, index));
    }
    return out;
}

// The fitted attributes are written only after the refit has succeeded, so a search that raises
// leaves those of an earlier search in place.
py::tuple automate(py::object self, py::object X, py::object y, const char *default_list) {
    const auto p = read<SearchParams>(self);
    // Must come before the cast to std::size_t below, which would turn a negative value into a
    // huge cap.
    if (p.max_paths < 1) raise(PyExc_ValueError, "max_paths must be at least 1, got " + std::to_string(p.max_paths));
    py::object stages = p.stages.is_none() ? kStageGraph.attr(default_list) : p.stages;
    std::vector<std::size_t> sizes = stage_sizes(stages);
    // An integer seed gives a fresh generator, hence the same draws at each search, while a
    // RandomState object is used itself and carries its state on from one search to the next.
    py::object rng = kCheckRandomState()(p.random_state);
    std::vector<std::vector<std::size_t>> paths =
        chosen_paths(stages, sizes, static_cast<std::size_t>(p.max_paths), rng);

    // Folds for class labels: a fold count gives stratified folds.
    py::object splitter = kCheckCv()(p.cv, y, py::arg("classifier") = true);
    // Split once and kept as a list, so the path search receives fixed folds rather than a
    // splitter that could shuffle differently at each call.
    py::list folds;
    for (py::handle fold : splitter.attr("split")(X, y)) folds.append(fold);

    PathSearchSettings settings;
    settings.cv = folds;
    settings.scoring = p.scoring;
    settings.total_minutes = budget_minutes(p.total_execution_time, "total_execution_time");
    PathSearchResult result = search_chosen_paths(stages, paths, X, y, settings);
    // The records keep failed paths too, so an empty ranking can come with records; the message
    // quotes the first one's failure, and the inner test covers a search that recorded nothing.
    if (result.ranking.empty()) {
        std::string first = result.records.empty() ? std::string("no path was evaluated") : result.records[0].failure;
        raise(PyExc_RuntimeError, "none of the " + std::to_string(result.records.size()) +
                                      " paths tried could be scored; the first failed with: " + first);
    }
    // The ranking holds positions in the records, best first.
    const PathRecord &best = result.records[result.ranking.front()];
    // The clone has the same parameters but no fitted state, so the refit leaves the recorded
    // pipeline untouched.
    py::object estimator = kClone()(best.pipeline);
    fit_member(estimator, X, y);  // one thread on small tables, as in the search
    // This is the score from the cross-validation, not a score of the refitted estimator on the
    // rows it has just seen.
    py::float_ score(best.score);
    self.attr("best_estimator_") = estimator;
    self.attr("best_score_") = score;
    return py::make_tuple(estimator, score);
}

// Raises NotFittedError while best_estimator_ is absent, before any prediction is attempted.
py::object best_of(py::object self) {
    kCheckIsFitted()(self, "best_estimator_");
    return self.attr("best_estimator_");
}

}  // namespace

py::object define_classification_search(py::module_ &m, const ClassificationSearchClass &what) {
    py::object sk = lib::sklearn_base();
    const std::string list = what.default_list;
    ClassBuilder c(m, what.name, {sk.attr("BaseEstimator"), sk.attr("ClassifierMixin")},
                   std::string(what.doc) +
                       " A search tries at most `max_paths` paths of the stage list (`stages`, or the module list "
                       "`" + list + "` of classifier_stage_graph): the paths that skip every optional stage (a "
                       "candidate named \"skip...\") first, then paths drawn at random without repetition with "
                       "`random_state`. Each path is a pipeline of clones of its candidates, cross-validated with "
                       "`cv` and `scoring` within `total_execution_time` minutes; the best is refitted on all rows "
                       "(`best_estimator_`, `best_score_`). On tables of fewer than 10000 rows every fit runs with "
                       "one thread (XGBoost candidates whose `n_jobs` is unset get `n_jobs=1` in their clones). The candidates of the stage list are never fitted.");
    c.init<SearchParams>();
    // The lambdas below capture this pointer and not the text, so the string must outlive the
    // class, as a string literal does.
    const char *default_list = what.default_list;
    c.def(
        "automate", "(self, X, y)",
        [default_list](py::object self, py::object X, py::object y) { return automate(self, X, y, default_list); },
        "Searches on X and y and returns (the best path's pipeline fitted on all rows, its mean fold score). "
        "RuntimeError when no path could be scored.");
    c.def(
        "fit", "(self, X, y)",
        [default_list](py::object self, py::object X, py::object y) {
            // The returned pair is dropped; the attributes set during the search are what the
            // predicting methods use.
            automate(self, X, y, default_list);
            return self;
        },
        "Searches on X and y and keeps the best path (`best_estimator_`, `best_score_`); returns self.");
    c.def(
        "predict", "(self, X)", [](py::object self, py::object X) { return best_of(self).attr("predict")(X); },
        "The best path's predictions for X (NotFittedError before fit).");
    c.def(
        "predict_proba", "(self, X)",
        [](py::object self, py::object X) { return best_of(self).attr("predict_proba")(X); },
        "The best path's class probabilities for X (NotFittedError before fit).");
    return c.finish();
}

}  // namespace zentra::py
