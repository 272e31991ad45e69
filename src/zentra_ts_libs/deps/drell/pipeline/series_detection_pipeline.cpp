// The prediction-based anomaly preset of the pipeline search: every path is a PredAD,
// ranked on its forecasts like a forecasting path.
#include "zentra/py/imports.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Derives an anomaly search from the forecasting preset by giving it its own setup hook and
// add_stages. It declares no constructor, so construction and its parameters come from
// TimeSeriesPredictionPipeline. The hook does not call the parent's version: it sets scorer,
// splitter, path type and settings itself, which leaves out the parent's tests of the horizon and
// look-back.
zp::Globals G;

void init_execution_params(py::object self) {
    if (self.attr("scoring").is_none())
        G("DRELLPipeline").attr("set_scoring")(
            self, G("make_ts_scorer")(G("mean_absolute_error"), py::arg("greater_is_better") = false));
    // Only None is replaced; a cv of 1 stays 1 here, while the forecasting preset swaps it for a
    // splitter. TimeSeriesSplit keeps row order: with 9 rows, two splits train on rows 0-2 and
    // test on 3-5, then train on 0-5 and test on 6-8.
    if (self.attr("cv").is_none()) self.attr("cv") = G("TimeSeriesSplit")(py::arg("n_splits") = 2);
    self.attr("set_pipeline_type_for_path")(G("PredAD"));
    py::dict d;
    // These are the same keys as in the parent's path_parameters, which is local to its own file.
    // A setting added there reaches these paths only if it is added here too.
    for (const char *k : {"feature_columns", "target_columns", "lookback_win", "pred_win", "store_lookback_history",
                          "time_column"})
        d[k] = self.attr(k);
    self.attr("set_pipeline_init_param_for_path")(d);
}
const zp::Method kInit{"_init_execution_params", "(self)", init_execution_params,
                       "Installs the scorer where none is set, a TimeSeriesSplit(n_splits=2) when cv is None, the path "
                       "type PredAD and the path settings; tests no parameter."};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The prediction-based anomaly preset of the pipeline search.";
    G.bind(m);
    // Importing the forecasting module first makes the parent class exist before ClassBuilder
    // needs it as a base.
    m.attr("TimeSeriesPredictionPipeline") =
        zp::import_attr("zentra_ts_libs.deps.drell.pipeline.series_prediction_pipeline", "TimeSeriesPredictionPipeline");
    m.attr("DRELLPipeline") = zp::import_attr("zentra_ts_libs.deps.drell.pipeline.search_pipeline_core", "DRELLPipeline");
    m.attr("TimeSeriesSplit") = zp::import_attr("sklearn.model_selection", "TimeSeriesSplit");
    m.attr("mean_absolute_error") = zp::import_attr("sklearn.metrics", "mean_absolute_error");
    m.attr("make_ts_scorer") = zp::import_attr("zentra_ts_libs.deps.drell.time_series.utils.scorer", "make_ts_scorer");
    m.attr("PredAD") = zp::import_attr("zentra_ts_libs.deps.drell.time_series.pipeline", "PredAD");
    zp::ClassBuilder c(m, "TimeSeriesAnomaly", {m.attr("TimeSeriesPredictionPipeline")},
                       "Prediction-based anomaly search: every path is a PredAD built from the path's steps with the "
                       "six window settings (its anomaly settings at PredAD's defaults), ranked on its sliding "
                       "forecasts by the mean absolute error and validated by default with TimeSeriesSplit(n_splits=2). "
                       "Nothing is tested: a preset built without pred_win gives its paths the horizon None (not "
                       "PredAD's 1), so every path fails to fit and the search scores them NaN.");
    // Hides the parent's method of the same name, so the hook called on an instance is this one.
    c.def(kInit);
    c.def(
        "add_stages", "(self, stages)",
        [](py::object self, py::object stages) { self.attr("_drellgraph").attr("add_stages")(stages); },
        "Hands the stage list itself to the search graph's add_stages; returns None.");
    c.finish();
}
