// Repeated validation of anomaly estimators over synthetic-anomaly schemes.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Holds no module until bind runs in the module body; the function below looks up
// cross_validate_anomaly through it at call time.
zp::Globals globals;

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Repeated validation of anomaly estimators over synthetic-anomaly schemes.";
    constexpr const char *kSource = "zentra_ts_libs.deps.drell.anomaly_detection.repeated_validation_scores";
    m.attr("cross_validate_anomaly") = zp::import_attr(kSource, "cross_validate_anomaly");
    m.attr("cross_validate_score_anomaly") = zp::import_attr(kSource, "cross_validate_score_anomaly");
    // Has to come before a call of synthetic_repeated_validation, which reaches its implementation
    // through this binding.
    globals.bind(m);
    zp::def(m, "synthetic_repeated_validation", "(estimator, X, scoring, cv, n_jobs=None, return_prediction=True)",
            [](py::object estimator, py::object X, py::object scoring, py::object cv, py::object n_jobs,
               py::object return_prediction) {
                // Checked before the validation starts, so an unsuitable n_jobs is reported under
                // this function's own name and argument instead of from somewhere inside the run.
                zp::require_worker_count(n_jobs, zp::Where::argument("synthetic_repeated_validation", "n_jobs"));
                // Keywords keep the call independent of the parameter order of
                // cross_validate_anomaly. Its result is returned unchanged.
                return globals("cross_validate_anomaly")(
                    py::arg("estimator") = estimator, py::arg("X") = X, py::arg("scoring") = scoring,
                    py::arg("cv") = cv, py::arg("n_jobs") = n_jobs, py::arg("return_prediction") = return_prediction);
            },
            "The result of `cross_validate_anomaly` called once with the six arguments by keyword: a dict with a "
            "\"test_score\" array (one score per split) and, when `return_prediction` is true, \"predictions\".");
}
