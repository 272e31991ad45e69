/*
 * Evaluates candidate pipelines, one candidate per stage, by cross-validation under time budgets,
 * and ranks them. Both search entry points check the stage list first and hand a function from
 * index to choice to one shared loop, which clones, fits and scores each path on the same folds.
 * An ordinary failure inside a path is kept in its record, while errors in the stage list or the
 * folds end the search. Timings of scored paths decide whether a later path or fold is still
 * started. The row errors gathered on the way let a later step find the paths that are close to
 * the best.
 */
#include "zentra/domain/path_search.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/parallel/budget_clock.hpp"
#include "zentra/search/paths.hpp"

namespace zentra::py {

namespace {

const LazyAttr kClone{"sklearn.base", "clone"};
const LazyAttr kPipeline{"sklearn.pipeline", "Pipeline"};
const LazyAttr kCheckScoring{"sklearn.metrics", "check_scoring"};
const LazyAttr kGetScorer{"sklearn.metrics", "get_scorer"};
const LazyAttr kTimeSeriesSplit{"sklearn.model_selection", "TimeSeriesSplit"};
const LazyAttr kCheckCv{"sklearn.model_selection", "check_cv"};
const LazyAttr kSafeIndexing{"sklearn.utils", "_safe_indexing"};
const LazyAttr kRegressorMixin{"sklearn.base", "RegressorMixin"};
const LazyAttr kR2Score{"sklearn.metrics", "r2_score"};
const LazyAttr kMeanAbsoluteError{"sklearn.metrics", "mean_absolute_error"};

std::string describe(py::handle obj) { return py::repr(obj).cast<std::string>(); }

// A sequence that is not a text.
bool is_list_like(py::handle obj) { return PySequence_Check(obj.ptr()) && !PyUnicode_Check(obj.ptr()); }

// Indexes through Python's item access, so lists and tuples both work; the positions must lie
// within the sizes that stage_sizes returned.
py::object pair_of(py::handle stages, std::size_t stage, std::size_t candidate) {
    py::object s = py::reinterpret_borrow<py::object>(stages)[py::int_(stage)];
    return s[py::int_(candidate)];
}

// Appends the squared error of each row of `y` against `predicted` (summed over the outputs) to
// `out`; false, appending nothing, when the two are not numbers of one row count and size.
bool append_row_errors(py::handle predicted, py::handle y, std::vector<double> &out) {
    f64_array p, t;
    try {
        p = as_f64(predicted);
        t = as_f64(y);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return false;
    }
    // Sizes are compared rather than shapes, so predictions of shape (4,) match a target of shape
    // (4, 1). Refusing zero rows also keeps the division for the width below valid.
    if (p.ndim() < 1 || t.ndim() < 1 || p.shape(0) != t.shape(0) || p.size() != t.size() || p.shape(0) == 0)
        return false;
    const auto rows = static_cast<std::size_t>(p.shape(0));
    const auto width = static_cast<std::size_t>(p.size()) / rows;
    const double *a = p.data(), *b = t.data();
    for (std::size_t r = 0; r < rows; ++r) {
        double sum = 0.0;
        for (std::size_t c = 0; c < width; ++c) {
            // Both arrays are read row by row: with width 2, row 1 takes elements 2 and 3.
            const double d = a[r * width + c] - b[r * width + c];
            sum += d * d;
        }
        out.push_back(sum);
    }
    return true;
}

std::string error_text(py::error_already_set &e) {
    py::object type = e.type();
    return type.attr("__name__").cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
}

py::object scorer_for(py::handle pipeline, py::handle scoring) {
    // allow_none makes check_scoring return None for a pipeline without a score method instead of
    // raising, and the negative mean absolute error then stands in.
    py::object scorer = kCheckScoring()(pipeline, py::arg("scoring") = scoring, py::arg("allow_none") = true);
    if (scorer.is_none()) scorer = kGetScorer()("neg_mean_absolute_error");
    return scorer;
}

// How the folds of a path that keeps row errors are scored. Where the scorer is the default one (no
// `scoring`) the score comes from the one prediction of the test rows that the row errors read too:
// the coefficient of determination that a regressor's own score gives (its final step scores with
// scikit-learn's RegressorMixin.score), or the negative mean absolute error of a pipeline without a
// score. Otherwise the scorer scores, and the row errors take predictions of their own.
enum class FoldScoring { scorer, r2, neg_mae };

FoldScoring fold_scoring(py::handle pipeline, const PathSearchSettings &settings) {
    if (!settings.keep_row_errors || !settings.scoring.is_none()) return FoldScoring::scorer;
    if (!has_attr(pipeline, "score")) return FoldScoring::neg_mae;
    // The estimator of the last step, steps[-1][1], because a pipeline's score is that of its
    // final step.
    py::object final = pipeline.attr("steps")[py::int_(-1)][py::int_(1)];
    py::object own = attr_or(py::type::of(final), "score", py::none());
    // Read from the class, not the instance, since a bound method would never be the same object
    // as the mixin's function. A final step that overrides score fails the identity test and goes
    // to the scorer.
    return own.is(kRegressorMixin().attr("score")) ? FoldScoring::r2 : FoldScoring::scorer;
}

// The score of one fold from its predictions (FoldScoring::r2 or neg_mae).
double score_of_predictions(FoldScoring how, py::handle y_test, py::handle predicted) {
    if (how == FoldScoring::r2) return kR2Score()(y_test, predicted).cast<double>();
    // Negated so that a greater score is better, as with the coefficient of determination.
    return -kMeanAbsoluteError()(y_test, predicted).cast<double>();
}

// The model's predictions for X, or none when its predict raises an ordinary error.
std::optional<py::object> try_predict(py::handle model, py::handle X) {
    try {
        return model.attr("predict")(X);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return std::nullopt;
    }
}

}  // namespace

// Checks the whole list before anything is fitted, so a malformed candidate in the last stage is
// reported at once. Two candidates followed by three give {2, 3}.
std::vector<std::size_t> stage_sizes(py::handle stages) {
    if (stages.is_none() || !is_list_like(stages))
        raise(PyExc_TypeError,
              "a stage list is a list of stages, each a list of (name, estimator) pairs; got " + describe(stages));
    std::vector<std::size_t> sizes;
    py::sequence seq = py::reinterpret_borrow<py::sequence>(stages);
    for (std::size_t k = 0; k < seq.size(); ++k) {
        py::object stage = seq[k];
        if (!is_list_like(stage))
            raise(PyExc_TypeError,
                  "stage " + std::to_string(k) + " of the stage list is not a list of candidates: " + describe(stage));
        py::sequence cands = py::reinterpret_borrow<py::sequence>(stage);
        if (cands.size() == 0) raise(PyExc_ValueError, "stage " + std::to_string(k) + " of the stage list is empty");
        for (std::size_t c = 0; c < cands.size(); ++c) {
            py::object cand = cands[c];
            // The order matters: the length is asked only of a sequence, and item 0 is read only
            // when there are two items.
            bool ok = is_list_like(cand) && length(cand) == 2 && PyUnicode_Check(py::object(cand[py::int_(0)]).ptr());
            if (!ok)
                raise(PyExc_TypeError, "candidate " + std::to_string(c) + " of stage " + std::to_string(k) +
                                           " is not a (name, estimator) pair: " + describe(cand));
        }
        sizes.push_back(cands.size());
    }
    if (sizes.empty()) raise(PyExc_ValueError, "the stage list has no stages");
    return sizes;
}

// Clones each chosen estimator, so fitting the pipeline leaves the caller's own objects untouched.
// The choice {1, 0} takes the second candidate of stage 0 and the first of stage 1.
py::object path_pipeline(py::handle stages, std::span<const std::size_t> choice) {
    py::list steps;
    for (std::size_t k = 0; k < choice.size(); ++k) {
        py::object pair = pair_of(stages, k, choice[k]);
        steps.append(py::make_tuple(pair[py::int_(0)], kClone()(pair[py::int_(1)])));
    }
    return kPipeline()(steps);
}

py::list cv_folds(py::handle cv, py::handle X, py::handle y) {
    py::object splitter;
    // A Python bool also counts as an index, so it is excluded here and True goes to check_cv
    // instead of meaning one split. None means 5 time-ordered splits, and the integer 3 means 3.
    bool is_count = cv.is_none() || (!PyBool_Check(cv.ptr()) && PyIndex_Check(cv.ptr()));
    if (is_count) {
        py::object n = cv.is_none() ? py::object(py::int_(5)) : py::reinterpret_borrow<py::object>(cv);
        splitter = kTimeSeriesSplit()(py::arg("n_splits") = n);
    } else {
        splitter = kCheckCv()(cv, y, py::arg("classifier") = false);
    }
    // The splits are stored in a list because the splitter may yield them only once, while each
    // path has to run over the same folds.
    py::list folds;
    for (py::handle fold : splitter.attr("split")(X, y)) folds.append(fold);
    if (folds.empty()) raise(PyExc_ValueError, "the cross-validation setting " + describe(cv) + " gives no folds");
    return folds;
}

// A missing budget becomes -1.0. nan is refused because comparisons with it are false, so it could
// not act as a limit; other values pass unchanged.
double budget_minutes(std::optional<double> minutes, const char *what) {
    if (!minutes) return -1.0;
    if (std::isnan(*minutes)) raise(PyExc_ValueError, std::string(what) + " must be a number of minutes, got nan");
    return *minutes;
}

namespace {

// Evaluates `count` paths, the k-th being `choice_at(k)`, in order (see search_paths).
PathSearchResult evaluate_paths(py::handle stages, std::size_t count,
                                const std::function<std::vector<std::size_t>(std::size_t)> &choice_at, py::handle X,
                                py::handle y, const PathSearchSettings &settings) {
    // Made once and outside the per-path try, so a bad cross-validation setting raises to the
    // caller instead of failing path after path.
    py::list folds = cv_folds(settings.cv, X, y);
    py::object take = kSafeIndexing();
    py::object clone = kClone();

    PathSearchResult result;
    search::Budget total(settings.total_minutes);
    // the member thread rule, set once for the whole search (one worker: this thread)
    MemberThreads threads(X, 1);
    // what the work took, on the clock of the budgets
    auto now = [] { return zentra::parallel::budget_clock(); };
    auto since = [&](double t) { return now() - t; };
    // seconds of the scored paths, all and by last-stage candidate: what the next path is expected to take
    double scored_seconds = 0.0;
    std::size_t scored_count = 0;
    std::map<std::size_t, std::pair<double, std::size_t>> by_model;
    // Mean seconds of the scored paths that end in the same last-stage candidate, else the mean of
    // all scored paths, else 0. If candidate 2 took 4 s and 6 s, the next path ending in it is
    // expected to take 5 s.
    auto expected_seconds = [&](const std::vector<std::size_t> &choice) {
        if (!choice.empty())
            if (auto it = by_model.find(choice.back()); it != by_model.end())
                return it->second.first / static_cast<double>(it->second.second);
        return scored_count ? scored_seconds / static_cast<double>(scored_count) : 0.0;
    };
    // Until one path has a score, the total budget stops nothing, so even a very short budget can
    // still yield a result.
    bool scored_any = false;
    for (std::size_t index = 0; index < count; ++index) {
        check_interrupt();
        if (scored_any && total.exhausted()) {
            result.out_of_time = true;
            // Adds this path and those after it: with count 10 and index 7 that is 3, on top of
            // any passed over earlier as too long.
            result.skipped += count - index;
            break;
        }
        std::vector<std::size_t> choice = choice_at(index);
        if (scored_any && !total.fits(expected_seconds(choice))) {
            result.out_of_time = true;
            ++result.skipped;  // a cheaper path after it may still fit
            continue;
        }
        PathRecord rec;
        rec.choice = std::move(choice);
        // Set before the try, so a record whose pipeline could not be built holds None and not a
        // null object.
        rec.pipeline = py::none();
        search::Budget own(settings.per_path_minutes);
        const double started = now();
        std::int64_t trained_rows = 0;
        double fit_seconds = 0.0;  // of the fits alone
        try {
            rec.pipeline = path_pipeline(stages, rec.choice);
            // Decided for each path, since the final step, and with it the score method, can
            // differ between paths.
            const FoldScoring how = fold_scoring(rec.pipeline, settings);
            py::object scorer = how == FoldScoring::scorer ? scorer_for(rec.pipeline, settings.scoring) : py::none();
            double sum = 0.0;
            std::size_t done = 0;
            bool rows_readable = true;
            for (py::handle fold : folds) {
                check_interrupt();
                // the next fold is expected to take the fit time per training row so far times its
                // training rows (time-ordered folds grow), its scoring as the mean scoring so far
                const std::int64_t next_rows = table_rows(py::object(fold[py::int_(0)]));
                // After 2 folds in 10 s, of which 6 s went on fitting 300 rows, a next fold of 200
                // training rows is expected to take (10 - 6) / 2 + 6 / 300 * 200 = 6 s.
                const double expected =
                    done == 0 ? 0.0
                              : (since(started) - fit_seconds) / static_cast<double>(done) +
                                    (trained_rows > 0 ? fit_seconds / static_cast<double>(trained_rows) *
                                                            static_cast<double>(std::max<std::int64_t>(0, next_rows))
                                                      : 0.0);
                if (done > 0 && scored_any && !total.fits(expected)) {
                    result.out_of_time = true;
                    // Setting the failure leaves the path without a score: a mean over fewer folds
                    // would not compare with the other paths.
                    rec.failure = "the total time budget (total_execution_time) would run out before fold " +
                                  std::to_string(done + 1) + " of " + std::to_string(folds.size()) + " ends";
                    break;
                }
                py::object train = fold[py::int_(0)], test = fold[py::int_(1)];
                trained_rows += table_rows(train);
                // A new clone for each fold keeps fitted state from passing between folds and
                // leaves the recorded pipeline unfitted.
                py::object model = clone(rec.pipeline);
                threads.limit(model);
                py::object X_train = take(X, train), y_train = take(y, train);
                const double fit_start = now();
                model.attr("fit")(X_train, y_train);
                fit_seconds += since(fit_start);
                py::object X_test = take(X, test), y_test = take(y, test);
                std::optional<py::object> predicted;
                if (how == FoldScoring::scorer) {
                    sum += scorer(model, X_test, y_test).cast<double>();
                    // a prediction that fails once the scorer has scored leaves the path its score
                    if (settings.keep_row_errors && rows_readable) predicted = try_predict(model, X_test);
                } else {
                    // The score depends on this prediction, so unlike in the scorer branch an
                    // error here fails the path.
                    predicted = model.attr("predict")(X_test);
                    sum += score_of_predictions(how, y_test, *predicted);
                }
                if (settings.keep_row_errors && rows_readable &&
                    !(predicted && append_row_errors(*predicted, y_test, rec.row_errors))) {
                    // One unreadable fold drops the errors of all folds and stops collecting,
                    // since a comparison row by row needs the same rows from both paths.
                    rows_readable = false;
                    rec.row_errors.clear();
                }
                ++done;
                // Looked at only between folds, so a running fit is not cut short and a path that
                // has finished its last fold keeps its score. Running over after fold 3 of 5 fails
                // the path.
                if (done < folds.size() && own.exhausted()) {
                    rec.failure = "the time budget of one pipeline ran out after " + std::to_string(done) + " of " +
                                  std::to_string(folds.size()) + " folds";
                    break;
                }
            }
            if (rec.failure.empty()) {
                // Reached without a failure only when each fold was scored, so the divisor is the
                // full number of folds.
                rec.score = sum / static_cast<double>(folds.size());
                if (std::isnan(rec.score))
                    rec.failure = "the scoring gave no number";
                else
                    scored_any = true;
            }
        } catch (py::error_already_set &e) {
            // Errors that is_exception does not accept end the whole search; the others become the
            // text of this record.
            if (!is_exception(e)) throw;
            rec.failure = error_text(e);
        } catch (const std::exception &e) {
            // Catches C++ errors too, such as pybind11's cast error when a scorer returns
            // something that is not a number.
            rec.failure = e.what();
        }
        rec.seconds = since(started);
        if (trained_rows > 0) rec.row_seconds = fit_seconds / static_cast<double>(trained_rows);
        if (!rec.failure.empty()) {
            // Discards what finished folds had gathered, so a failed path carries neither a
            // partial score nor partial row errors.
            rec.score = std::numeric_limits<double>::quiet_NaN();
            rec.row_errors.clear();
        } else {
            // Only scored paths feed the estimates; one that stopped early would make the next
            // path look cheaper than it is.
            scored_seconds += rec.seconds;
            ++scored_count;
            if (!rec.choice.empty()) {
                auto &slot = by_model[rec.choice.back()];
                slot.first += rec.seconds;
                ++slot.second;
            }
        }
        // Passed-over paths get no record, so a position in records need not be the path's index.
        // If path 1 is passed over, records[1] is path 2.
        result.records.push_back(std::move(rec));
    }
    if (result.out_of_time) {
        std::size_t scored = 0;
        for (const auto &r : result.records) scored += r.failure.empty() ? 1 : 0;
        const std::string text = search::budget_ran_out("total_execution_time", result.records.size(), count, scored);
        // A negative return means the warning filters turned the warning into an error, which is
        // then thrown and no result is returned.
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
    }
    std::vector<double> scores;
    scores.reserve(result.records.size());
    for (const auto &r : result.records) scores.push_back(r.score);
    // The scores run parallel to records, so the ranking holds positions in records.
    result.ranking = search::rank_best_first(scores);
    return result;
}

}  // namespace

// Returns positions in records, in ranking order with the best first. Each path is compared with
// the best one, not with its neighbour, so one that is dropped does not end the walk.
std::vector<std::size_t> close_to_best(const PathSearchResult &result) {
    std::vector<std::size_t> out;
    if (result.ranking.empty()) return out;
    const PathRecord &best = result.records[result.ranking.front()];
    out.push_back(result.ranking.front());
    for (std::size_t k = 1; k < result.ranking.size(); ++k) {
        const PathRecord &rec = result.records[result.ranking[k]];
        // without the row errors of both, the score alone decides: the record keeps its place
        const bool comparable = !best.row_errors.empty() && !rec.row_errors.empty();
        if (!comparable || search::not_clearly_worse(best.row_errors, rec.row_errors))
            out.push_back(result.ranking[k]);
    }
    return out;
}

// Each choice is worked out from its index when its turn comes, so the full set of combinations is
// not held in memory.
PathSearchResult search_paths(py::handle stages, py::handle X, py::handle y, const PathSearchSettings &settings) {
    std::vector<std::size_t> sizes = stage_sizes(stages);
    const std::size_t count = search::path_count(sizes);
    PathSearchResult result = evaluate_paths(
        stages, count, [&](std::size_t index) { return search::path_at(sizes, index); }, X, y, settings);
    result.paths_total = count;
    return result;
}

PathSearchResult search_chosen_paths(py::handle stages, const std::vector<std::vector<std::size_t>> &choices,
                                     py::handle X, py::handle y, const PathSearchSettings &settings) {
    std::vector<std::size_t> sizes = stage_sizes(stages);
    for (std::size_t k = 0; k < choices.size(); ++k) {
        // The length is tested first, because the loop then reads one position per stage. With
        // stage sizes {2, 3}, the choice {1, 2} passes while {2, 0} and {1} raise, before anything
        // is fitted.
        bool ok = choices[k].size() == sizes.size();
        for (std::size_t s = 0; ok && s < sizes.size(); ++s) ok = choices[k][s] < sizes[s];
        if (!ok)
            raise(PyExc_ValueError, "path " + std::to_string(k) + " of the chosen paths is not a candidate position "
                                    "per stage of the stage list");
    }
    PathSearchResult result = evaluate_paths(
        stages, choices.size(), [&](std::size_t index) { return choices[index]; }, X, y, settings);
    // Counts the paths of the whole stage list, not the chosen ones, so a caller can see how much
    // of it was covered. A choice given twice is evaluated twice.
    result.paths_total = search::path_count(sizes);
    return result;
}

}  // namespace zentra::py
