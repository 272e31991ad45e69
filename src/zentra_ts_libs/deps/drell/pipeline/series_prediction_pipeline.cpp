// The forecasting preset of the pipeline search: every path is a windowed Forecaster carrying
// the preset's column roles and window settings, ranked by the mean absolute error of its
// sliding forecasts and validated by default on the table's last rows.
#include "zentra/py/imports.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/params.hpp"
#include "zentra/domain/search_subclass.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Builds the forecasting subclass of DRELLPipeline, which the anomaly preset in turn extends. The
// constructor takes the column roles and window settings and is given the name of the hook,
// _init_execution_params. The hook first tests the horizon and look-back, then fills in scorer and
// splitter, and last passes the path type and settings to the inherited setters. G is bound to the
// module during setup, and the hook finds classes and functions through it by name.
zp::Globals G;

struct Params {
    py::object feature_columns, target_columns, lookback_win, pred_win, time_column, store_lookback_history;
    template <class D>
    static void declare(D &d) {
        d.param("feature_columns", &Params::feature_columns, zp::required, "Positions of the feature columns.");
        d.param("target_columns", &Params::target_columns, zp::required, "Positions of the target columns.");
        d.param("lookback_win", &Params::lookback_win, nullptr,
                "Look-back of every path: an integer, one per feature column, or what Forecaster accepts.");
        // Optional in the signature only: the None default fails the integer test in
        // init_execution_params, so a horizon has to be given.
        d.param("pred_win", &Params::pred_win, nullptr, "Horizon of every path; an integer.");
        d.param("time_column", &Params::time_column, nullptr, "Position of the time column.");
        d.param("store_lookback_history", &Params::store_lookback_history, true,
                "Whether every path keeps its last look-back rows.");
    }
};

py::object core() { return G("DRELLPipeline"); }

// The six path settings, the attribute objects themselves, in order.
py::dict path_parameters(py::object self) {
    // Each call builds a new dict, so rebinding an attribute on self later does not alter a dict
    // already handed out. The values are shared, however: changing a list in place shows through
    // both.
    py::dict d;
    for (const char *k : {"feature_columns", "target_columns", "lookback_win", "pred_win", "store_lookback_history",
                          "time_column"})
        d[k] = self.attr(k);
    return d;
}

void init_execution_params(py::object self) {
    py::object pred_win = self.attr("pred_win");
    // Both tests run before anything is set, so a failure here leaves scorer, splitter and path
    // settings as they were. PyLong_Check looks at the type alone: True passes as a subclass of
    // int, a NumPy integer such as numpy.int64(3) or a float 3.0 is refused, and the sign or size
    // is not looked at.
    if (!PyLong_Check(pred_win.ptr())) zp::raise(PyExc_Exception, "prediction window should be integer");
    py::object lookback = self.attr("lookback_win");
    // Only a list is measured; the check comes first because taking the length of a plain integer
    // would raise a TypeError. With feature_columns [0, 1, 2], a look-back of [8, 4] raises
    // because 2 differs from 3, while the integer 8 passes. A tuple passes without its length
    // being compared.
    if (PyList_Check(lookback.ptr()) && py::len(lookback) != py::len(self.attr("feature_columns")))
        zp::raise(PyExc_Exception, "length of lookback window and feature columns must be identical");
    // With greater_is_better false the error is negated so that the search can maximise it: mean
    // errors of 2.0 and 3.0 rank as -2.0 and -3.0, and the first path wins.
    if (self.attr("scoring").is_none())
        core().attr("set_scoring")(self, G("make_ts_scorer")(G("mean_absolute_error"), py::arg("greater_is_better") = false));
    py::object cv = self.attr("cv");
    // None and 1 both ask for the single default split, built with the splitter's own defaults.
    // Another value, such as 5, is left on self unchanged.
    if (cv.is_none() || zp::py_eq(cv, py::int_(1)))
        self.attr("cv") = G("TimeSeriesTrainTestSplit")();
    self.attr("set_pipeline_type_for_path")(G("Forecaster"));
    self.attr("set_pipeline_init_param_for_path")(path_parameters(self));
}
const zp::Method kInit{"_init_execution_params", "(self)", init_execution_params,
                       "Checks the horizon (an integer) and a look-back list's length, then installs the scorer and "
                       "the default splitter where none is set, the path type Forecaster and the path settings."};

// Returns the pair (X, y) and does not use self. The data frame test comes first because a frame
// is not an ndarray and would otherwise reach the error, as a plain list does.
py::tuple special_transforms(py::object, py::object X, py::object y) {
    py::object np = zp::lib::numpy();
    // The array has one dtype for all columns: integer and float columns together become float,
    // and a text column beside numbers makes it object.
    if (zp::lib::is_data_frame(X)) return py::make_tuple(np.attr("array")(X), y);
    // NumPy scalars pass as well as arrays, and X is returned as the same object, without a copy.
    if (py::isinstance(X, np.attr("ndarray")) || py::isinstance(X, np.attr("generic"))) return py::make_tuple(X, y);
    zp::raise(PyExc_ValueError, "X is not an instance of numpy array");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The forecasting preset of the pipeline search.";
    G.bind(m);
    zp::lazy_globals(m, {{"mean_absolute_error", "sklearn.metrics", "mean_absolute_error"},
                         {"np", "numpy"},
                         {"pd", "pandas"}});
    // The core module is loaded here so that its DRELLPipeline can serve as the base below; the
    // class cannot be built before this.
    m.attr("search_pipeline_core") = zentra::py::import_module("zentra_ts_libs.deps.drell.pipeline.search_pipeline_core");
    m.attr("DRELLPipeline") = m.attr("search_pipeline_core").attr("DRELLPipeline");
    m.attr("Forecaster") = zp::import_attr("zentra_ts_libs.deps.drell.time_series.pipeline", "Forecaster");
    m.attr("TimeSeriesTrainTestSplit") = zp::import_attr("zentra_ts_libs.deps.drell.model_selection",
                                                         "TimeSeriesTrainTestSplit");
    m.attr("make_ts_scorer") = zp::import_attr("zentra_ts_libs.deps.drell.time_series.utils.scorer", "make_ts_scorer");
    py::object base = m.attr("DRELLPipeline");
    zp::ClassBuilder c(m, "TimeSeriesPredictionPipeline", {base},
                       "Forecasting search: every path of the stages is a Forecaster built from the path's steps with "
                       "this preset's feature_columns, target_columns, lookback_win, pred_win, store_lookback_history "
                       "and time_column, ranked by the mean absolute error of its sliding forecasts (higher score is "
                       "better) and validated by default with a TimeSeriesTrainTestSplit. The path settings are taken "
                       "when _init_execution_params runs (at construction): a later change of an attribute reaches "
                       "the paths only after it runs again.");
    // The hook is given by name, so this string has to stay equal to the one in kInit.
    c.init<Params>(zp::search_core_init(base, {"cv", "scoring", "best_estimator", "best_score"}, "_init_execution_params"));
    c.def(kInit);
    c.def(
        "add_stages", "(self, stages)",
        [](py::object self, py::object stages) { self.attr("_drellgraph").attr("add_stages")(stages); },
        "Hands the stage list itself to the search graph's add_stages; returns None.");
    // All four arguments are accepted and ignored, so a call using these keywords gets the
    // NotImplementedError and not a TypeError about its arguments.
    c.def(
        "add_input_meta_data", "(self, time_column=None, id_column=None, label_column=None, label_prefix=None)",
        [](py::object, py::object, py::object, py::object, py::object) {
            zp::raise(PyExc_NotImplementedError, "Method add_input_meta_data is not supported for Time Series Pipeline.");
        },
        "Not supported for the time-series presets (NotImplementedError).");
    c.def("_specialdatatransforms", "(self, X, y)", special_transforms,
          "A data frame becomes an array of its values, an array passes; anything else raises ValueError \"X is not "
          "an instance of numpy array\". No column is dropped; y is untouched.");
    c.finish();
}
