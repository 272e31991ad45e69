// The season-period functions under the deps tree: the very function objects of
// zentra_ts_libs.drell.estimators.time_series.models.season_period_estimation.
#include "zentra/py/module.hpp"

namespace py = pybind11;

// Imports the source module while this one loads and binds the listed functions here under the
// same names; a listed name the source lacks fails the load, and rebinding one there later does
// not change this module.
ZENTRA_MODULE(m) {
    m.doc() = "Season-period estimation (the functions of the estimators' season_period_estimation module).";
    py::module_ source = zentra::py::import_module("zentra_ts_libs.drell.estimators.time_series.models.season_period_estimation");
    for (const char *name : {"generalized_cross_validation_error", "guess_period", "fit_median_trend",
                             "median_outlier_filter", "spline_filter", "aglet", "periodogram_peaks", "periodogram"})
        m.attr(name) = source.attr(name);
}
