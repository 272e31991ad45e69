// Cross-validation of anomaly estimators over synthetic-anomaly generators.
//
// The result of `cross_validate_anomaly` is a dict:
//   "test_score":  a float64 array, one score per split, in generator order and, within a
//                  generator, in split order; the scorer's own sense (greater is better);
//   "predictions": (only when return_prediction is true) a list of the estimator's
//                  `predict` of each injected holdout, in the same order.
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kGetScorer{"zentra_ts_libs.anomaly_detection.model_selection.metric_preparation", "get_scorer_"};

// One split: a clone fitted on the train part, scored (and asked for labels) on the holdout
// with the injected anomalies.  Returns (score, predictions or None).
py::tuple fit_and_score(py::object estimator, py::object train, py::object holdout, py::object labels, py::object scorer,
                        bool return_prediction) {
    // Cloning gives an unfitted learner with the same parameters, so no split sees what another
    // has learned and the caller's estimator stays unfitted.
    py::object est = kClone()(estimator);
    est.attr("fit")(train);
    py::object score = scorer(est, holdout, labels);
    // Labels come from a separate predict call after scoring. The None placeholder keeps the
    // result a pair, so cross_validate can unpack it the same way in both cases.
    py::object pred = return_prediction ? py::object(est.attr("predict")(holdout)) : py::none();
    return py::make_tuple(score, pred);
}

// Turns a metric name or a callable into the scorer. cross_validate calls it before building the
// splits, so a wrong scoring argument fails before any anomaly is generated.
py::object resolve_scorer(py::object scoring) {
    if (py::isinstance<py::str>(scoring)) return kGetScorer()(scoring);
    if (!PyCallable_Check(scoring.ptr()))
        zp::raise(PyExc_TypeError, "scoring must be a scorer (a callable of estimator, X, y) or a metric name, not " +
                                       py::str(py::type::of(scoring).attr("__name__")).cast<std::string>() + ".");
    return scoring;
}

// The (train, holdout, labels) triples of every generator, in order.
py::list splits_of(py::object X, py::object cv) {
    // A single generator and a list of them are brought to one form, so the loop below has one
    // case.
    py::list generators;
    if (py::isinstance<py::list>(cv) || py::isinstance<py::tuple>(cv))
        for (py::handle g : cv) generators.append(g);
    else
        generators.append(cv);
    // An empty list would otherwise pass silently and give an empty score array.
    if (zp::length(generators) == 0) zp::raise(PyExc_ValueError, "cv holds no generator.");
    py::list out;
    for (py::handle g : generators) {
        if (!zp::has_attr(g, "split"))
            zp::raise(PyExc_TypeError, "cv must be a synthetic-anomaly generator (with `split`) or a list of them, got " +
                                           py::str(py::type::of(g).attr("__name__")).cast<std::string>() + ".");
        // Consumes the lazy sequences completely, so all the altered holdout copies are in memory
        // together: three generators of five repetitions hold 15 of them.
        for (py::handle triple : g.attr("split")(X)) {
            // The conversion also accepts a triple given as a list or another iterable, since the
            // callers index it by position.
            py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(triple));
            if (zp::length(t) != 3) zp::raise(PyExc_ValueError, "a generator's split must yield (train, holdout, labels).");
            out.append(t);
        }
    }
    return out;
}

// Shared by both public functions; func is the name under which errors about n_jobs are reported.
// The cheap argument checks come first, then the splits, then the fits.
py::dict cross_validate(const py::module_ &m, py::object estimator, py::object X, py::object scoring, py::object cv,
                        py::object n_jobs, bool return_prediction, const char *func) {
    const zp::Where jobs = zp::Where::argument(func, "n_jobs");
    zp::require_worker_count(n_jobs, jobs);
    py::object scorer = resolve_scorer(scoring);
    py::list splits = splits_of(X, cv);
    py::list results;
    // None means a plain loop in the calling process, without joblib. Any other value, 1 included,
    // goes through joblib.
    if (n_jobs.is_none()) {
        for (py::handle t : splits)
            results.append(fit_and_score(estimator, t[py::int_(0)], t[py::int_(1)], t[py::int_(2)], scorer, return_prediction));
    } else {
        // estimators, scorers and this module's task function pickle, so the tasks go to processes
        auto joblib = zp::lib::joblib();
        // The task is fetched by its Python name because functions are pickled by reference to
        // module and name. The string must stay equal to the name registered at the end of the
        // file.
        py::object task = joblib.attr("delayed")(m.attr("_fit_and_score"));
        py::list calls;
        for (py::handle t : splits)
            calls.append(task(estimator, t[py::int_(0)], t[py::int_(1)], t[py::int_(2)], scorer, return_prediction));
        // A named local, so that it lives until the Parallel call in the next statement has
        // returned.
        zp::PackagePools pools;
        // joblib returns results in the order of submission, whichever task ends first, so scores
        // stay in generator and split order just as in the plain loop.
        results = py::list(joblib.attr("Parallel")(py::arg("n_jobs") = zp::capped_workers(n_jobs, jobs))(calls));
    }
    auto np = zp::lib::numpy();
    py::list scores, predictions;
    for (py::handle r : results) {
        scores.append(r[py::int_(0)]);
        // Holds None for each split when no predictions were asked for; the list is then left out
        // of the result.
        predictions.append(r[py::int_(1)]);
    }
    py::dict out;
    // Each score must convert to a float, so a scorer that returns an array or a dict per split
    // does not fit here.
    out["test_score"] = np.attr("asarray")(scores, py::arg("dtype") = np.attr("float64"));
    if (return_prediction) out["predictions"] = predictions;
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Cross-validation of anomaly estimators over synthetic-anomaly generators.";
    // The lambdas capture this handle by value, since they are called long after the initialiser
    // and its parameter m are gone.
    py::module_ mod = m;
    zp::def(m, "_fit_and_score",
            "(estimator, train, holdout, labels, scorer, return_prediction)", fit_and_score,
            "One split: fits a clone of `estimator` on `train`, scores the holdout with its labels and, when "
            "asked, keeps the clone's predictions of it. Returns (score, predictions or None).");
    zp::def(m, "cross_validate_anomaly", "(estimator, X, scoring, cv, n_jobs=None, return_prediction=True)",
            [mod](py::object estimator, py::object X, py::object scoring, py::object cv, py::object n_jobs,
                  zp::Truth return_prediction) {
                return cross_validate(mod, estimator, X, scoring, cv, n_jobs, return_prediction, "cross_validate_anomaly");
            },
            "Validates `estimator` over the splits of `cv` (one synthetic-anomaly generator or a list of them, "
            "as `recommend_cv` returns) of the (train, holdout) pair `X`: per split a clone is fitted on the train "
            "part and the injected holdout is scored by `scoring` (a scorer, or a metric name for `get_scorer_`) "
            "against its -1/1 labels. With `n_jobs` set the splits run in a joblib process pool. Returns a dict: "
            "\"test_score\", a float64 array of one score per split (greater is better), and, when "
            "`return_prediction` is true, \"predictions\", the list of each clone's `predict` of its holdout.");
    zp::def(m, "cross_validate_score_anomaly", "(estimator, X, scoring, cv, n_jobs=None)",
            [mod](py::object estimator, py::object X, py::object scoring, py::object cv, py::object n_jobs) -> py::object {
                // Passing false skips the predict call in each split, which saves time and also
                // lets learners without predict be used if the scorer does not need it.
                py::dict result = cross_validate(mod, estimator, X, scoring, cv, n_jobs, false, "cross_validate_score_anomaly");
                return result["test_score"];
            },
            "The \"test_score\" array of `cross_validate_anomaly` alone (no predictions are made).");
}
