#include "zentra/domain/path_search.hpp"

#include <cmath>
#include <functional>
#include <optional>

#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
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
const LazyAttr kThreadpoolLimits{"threadpoolctl", "threadpool_limits"};

std::string describe(py::handle obj) { return py::repr(obj).cast<std::string>(); }

// A sequence that is not a text.
bool is_list_like(py::handle obj) { return PySequence_Check(obj.ptr()) && !PyUnicode_Check(obj.ptr()); }

py::object pair_of(py::handle stages, std::size_t stage, std::size_t candidate) {
    py::object s = py::reinterpret_borrow<py::object>(stages)[py::int_(stage)];
    return s[py::int_(candidate)];
}

std::string error_text(py::error_already_set &e) {
    py::object type = e.type();
    return type.attr("__name__").cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
}

py::object scorer_for(py::handle pipeline, py::handle scoring) {
    py::object scorer = kCheckScoring()(pipeline, py::arg("scoring") = scoring, py::arg("allow_none") = true);
    if (scorer.is_none()) scorer = kGetScorer()("neg_mean_absolute_error");
    return scorer;
}

bool is_xgboost(py::handle obj) {
    py::object module = py::getattr(py::type::handle_of(obj), "__module__", py::none());
    return PyUnicode_Check(module.ptr()) && module.cast<std::string>().rfind("xgboost", 0) == 0;
}

void limit_threads_of(py::handle obj, int depth) {
    if (depth > 32 || obj.is_none()) return;
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        for (py::handle item : obj) limit_threads_of(item, depth + 1);
        return;
    }
    if (PyType_Check(obj.ptr()) || !py::hasattr(obj, "get_params")) return;
    py::object params;
    try {
        params = obj.attr("get_params")(py::arg("deep") = false);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return;  // not an estimator after all
    }
    if (!PyDict_Check(params.ptr())) return;
    py::dict own = params;
    if (is_xgboost(obj) && own.contains("n_jobs") && py::object(own["n_jobs"]).is_none())
        obj.attr("set_params")(py::arg("n_jobs") = 1);
    for (auto item : own) limit_threads_of(item.second, depth + 1);
}

}  // namespace

bool one_thread_table(py::handle X) {
    Py_ssize_t rows = PyObject_Length(X.ptr());
    if (rows < 0) {
        PyErr_Clear();
        py::object shape = py::getattr(X, "shape", py::none());
        if (shape.is_none()) return true;
        rows = py::reinterpret_borrow<py::sequence>(shape)[0].cast<Py_ssize_t>();
    }
    return rows < kOneThreadRows;
}

void limit_member_threads(py::handle model) { limit_threads_of(model, 0); }

void with_one_thread(const std::function<void()> &fn) {
    py::object limits = kThreadpoolLimits()(py::arg("limits") = 1);
    try {
        fn();
    } catch (...) {
        try {
            limits.attr("restore_original_limits")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    limits.attr("restore_original_limits")();
}

void fit_member(py::handle model, py::handle X, py::handle y) {
    if (!one_thread_table(X)) {
        model.attr("fit")(X, y);
        return;
    }
    limit_member_threads(model);
    with_one_thread([&] { model.attr("fit")(X, y); });
}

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
    bool is_count = cv.is_none() || (!PyBool_Check(cv.ptr()) && PyIndex_Check(cv.ptr()));
    if (is_count) {
        py::object n = cv.is_none() ? py::object(py::int_(5)) : py::reinterpret_borrow<py::object>(cv);
        splitter = kTimeSeriesSplit()(py::arg("n_splits") = n);
    } else {
        splitter = kCheckCv()(cv, y, py::arg("classifier") = false);
    }
    py::list folds;
    for (py::handle fold : splitter.attr("split")(X, y)) folds.append(fold);
    if (folds.empty()) raise(PyExc_ValueError, "the cross-validation setting " + describe(cv) + " gives no folds");
    return folds;
}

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
    py::list folds = cv_folds(settings.cv, X, y);
    py::object take = kSafeIndexing();
    py::object clone = kClone();

    PathSearchResult result;
    search::Budget total(settings.total_minutes);
    // one thread per member on small tables (see fit_member), set once for the whole search
    const bool one_thread = one_thread_table(X);
    std::optional<py::object> limits;
    if (one_thread) limits = kThreadpoolLimits()(py::arg("limits") = 1);
    struct Restore {
        std::optional<py::object> &limits;
        ~Restore() {
            if (!limits) return;
            // keeps a pending Python error of the caller intact
            PyObject *type, *value, *trace;
            PyErr_Fetch(&type, &value, &trace);
            try {
                limits->attr("restore_original_limits")();
            } catch (py::error_already_set &) {
            }
            PyErr_Restore(type, value, trace);
        }
    } restore{limits};
    bool scored_any = false;
    for (std::size_t index = 0; index < count; ++index) {
        if (scored_any && total.exhausted()) {
            result.out_of_time = true;
            break;
        }
        PathRecord rec;
        rec.choice = choice_at(index);
        rec.pipeline = py::none();
        search::Budget own(settings.per_path_minutes);
        try {
            rec.pipeline = path_pipeline(stages, rec.choice);
            py::object scorer = scorer_for(rec.pipeline, settings.scoring);
            double sum = 0.0;
            std::size_t done = 0;
            for (py::handle fold : folds) {
                py::object train = fold[py::int_(0)], test = fold[py::int_(1)];
                py::object model = clone(rec.pipeline);
                if (one_thread) limit_member_threads(model);
                model.attr("fit")(take(X, train), take(y, train));
                sum += scorer(model, take(X, test), take(y, test)).cast<double>();
                ++done;
                if (done < folds.size() && own.exhausted()) {
                    rec.failure = "the time budget of one pipeline ran out after " + std::to_string(done) + " of " +
                                  std::to_string(folds.size()) + " folds";
                    break;
                }
            }
            if (rec.failure.empty()) {
                rec.score = sum / static_cast<double>(folds.size());
                if (std::isnan(rec.score))
                    rec.failure = "the scoring gave no number";
                else
                    scored_any = true;
            }
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            rec.failure = error_text(e);
        } catch (const std::exception &e) {
            rec.failure = e.what();
        }
        if (!rec.failure.empty()) rec.score = std::numeric_limits<double>::quiet_NaN();
        result.records.push_back(std::move(rec));
    }
    std::vector<double> scores;
    scores.reserve(result.records.size());
    for (const auto &r : result.records) scores.push_back(r.score);
    result.ranking = search::rank_best_first(scores);
    return result;
}

}  // namespace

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
        bool ok = choices[k].size() == sizes.size();
        for (std::size_t s = 0; ok && s < sizes.size(); ++s) ok = choices[k][s] < sizes[s];
        if (!ok)
            raise(PyExc_ValueError, "path " + std::to_string(k) + " of the chosen paths is not a candidate position "
                                    "per stage of the stage list");
    }
    PathSearchResult result = evaluate_paths(
        stages, choices.size(), [&](std::size_t index) { return choices[index]; }, X, y, settings);
    result.paths_total = search::path_count(sizes);
    return result;
}

}  // namespace zentra::py
