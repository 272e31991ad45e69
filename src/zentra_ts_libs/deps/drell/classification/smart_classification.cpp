// A small classification search: a few classifiers cross-validated on the given folds within
// a time budget; the best one refitted on all rows.
#include <cmath>
#include <string>

#include "zentra/parallel/budget_clock.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/params.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kCrossValScore{"sklearn.model_selection", "cross_val_score"};
const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kLogistic{"sklearn.linear_model", "LogisticRegression"};
const zp::LazyAttr kForest{"sklearn.ensemble", "RandomForestClassifier"};

// Declares the constructor parameters and their defaults. fit reads the values from the instance's
// attributes, so a change made after construction applies to the next fit.
struct Params {
    py::object scoring, total_execution_time, cv;
    template <class D>
    static void declare(D &d) {
        d.param("scoring", &Params::scoring, nullptr, "The scoring of the cross-validation (None: accuracy).");
        d.param("total_execution_time", &Params::total_execution_time, 5, "Time budget in minutes.");
        d.param("cv", &Params::cv, 5, "Folds: a fold count or a list of (train, test) position pairs.");
    }
};

// The order matters: the first candidate is the one tried whatever the budget, and it wins ties.
// The fixed random_state makes the forest's fits repeatable on the same rows.
py::list candidates() {
    py::list c;
    c.append(kLogistic()(py::arg("max_iter") = 1000));
    c.append(kForest()(py::arg("n_estimators") = 50, py::arg("random_state") = 0));
    return c;
}

py::object fit(py::object self, py::object X, py::object y) {
    const double start = zentra::parallel::budget_clock();
    // Minutes become seconds to match the clock: the default 5 gives 300. The conversion goes
    // through Python's float, so a value it cannot convert raises before the search starts.
    const double budget = py::float_(self.attr("total_execution_time")).cast<double>() * 60.0;
    py::object best = py::none();
    double best_score = NAN;
    py::object np = zp::lib::numpy();
    for (py::handle candidate : candidates()) {
        // The budget is checked between candidates and just once one has a score, so a running
        // cross-validation is not cut short, and after a failed first candidate the next is tried
        // even when time is up.
        if (!best.is_none() && zentra::parallel::budget_clock() - start > budget) break;
        double score;
        try {
            py::object folds = kCrossValScore()(kClone()(candidate), X, y, py::arg("cv") = self.attr("cv"),
                                                py::arg("scoring") = self.attr("scoring"));
            // Folds scored NaN, as sklearn does by default when a fit fails, are left out of the
            // mean: [0.8, nan, 0.9] gives 0.85.
            score = np.attr("nanmean")(folds).cast<double>();
        } catch (py::error_already_set &e) {
            if (!zp::is_exception(e)) throw;  // interrupts pass
            // A candidate that raises is dropped and its error is not kept; if none succeeds, the
            // caller sees just the general ValueError below.
            continue;
        }
        // A NaN must not become the best score: `score > NaN` is false, so no later candidate
        // could replace it.
        if (std::isnan(score)) continue;
        // The strict comparison keeps the earlier candidate on a tie. `best` takes its own
        // reference because the candidate list is gone after the loop.
        if (best.is_none() || score > best_score) best = py::reinterpret_borrow<py::object>(candidate), best_score = score;
    }
    if (best.is_none()) zp::raise(PyExc_ValueError, "SmartClassification: no candidate could be scored on these rows");
    // The refit comes on top of the time budget. If it raises, `best_score_` and `classes_` are
    // not updated.
    self.attr("best_estimator_") = kClone()(best).attr("fit")(X, y);
    // This is the mean over the folds, not a score of the refitted model.
    self.attr("best_score_") = best_score;
    self.attr("classes_") = self.attr("best_estimator_").attr("classes_");
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A small classification search within a time budget.";
    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "SmartClassification", {base.attr("BaseEstimator"), base.attr("ClassifierMixin")},
                       "A small classification search: logistic regression and a random forest, each cross-validated "
                       "on cv with scoring within total_execution_time minutes (at least one is always tried); the "
                       "best is refitted on all rows and used by predict and predict_proba.");
    c.init<Params>();
    c.def("fit", "(self, X, y)", fit, "Runs the search and refits the best classifier; returns the search.");
    c.def("get_best_score", "(self)", [](py::object self) { return self.attr("best_score_"); },
          "The best mean cross-validation score.");
    // The call goes straight to the refitted model; before fit the missing `best_estimator_`
    // raises AttributeError.
    c.def("predict", "(self, X)", [](py::object self, py::object X) {
        return self.attr("best_estimator_").attr("predict")(X);
    }, "The refitted best classifier's labels.");
    // The columns follow `classes_`, which fit copied from this same model.
    c.def("predict_proba", "(self, X)", [](py::object self, py::object X) {
        return self.attr("best_estimator_").attr("predict_proba")(X);
    }, "The refitted best classifier's class probabilities.");
    c.finish();
}
