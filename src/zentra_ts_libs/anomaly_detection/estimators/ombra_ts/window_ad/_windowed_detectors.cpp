// The windowed nearest-neighbour and isolation-forest detectors: the window base over the
// steps the caller gives, or, given none, the default steps of their operators; with the call
// forms of the detector operators (a prediction mode second, further keywords).
#include "zentra/domain/window_detector_steps.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

constexpr const char *kBaseModule = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._base";

struct DetectorSettings {
    py::object lookback_win;
    py::object steps;
    template <class D>
    static void declare(D &d) {
        d.param("steps", &DetectorSettings::steps, nullptr,
                "The (name, component) pairs run in order; None: the detector's default steps, new at every fit.");
        d.keyword_only();
        d.param("feature_columns", nullptr, "Feature column positions, or None.");
        d.param("target_columns", nullptr, "Target column positions, or None.");
        d.param("lookback_win", &DetectorSettings::lookback_win, nullptr, "Rows of one look-back window; required at fit.");
        d.param("pred_win", 0, "Rows of the horizon.");
        d.param("time_column", nullptr, "The time column, or None.");
        d.param("store_lookback_history", true, "Keep the last training rows.");
        d.param("distance_metric", "mse", "Kept for the callers; not read.");
        d.param("observation_window", 10, "Kept for the callers; not read.");
        d.param("scoring_method", "otsu_label", "Threshold of the labels ('otsu_label' or 'otsu_global_label').");
        d.param("scoring_threshold", 2, "Kept for the callers; not read.");
        d.var_keyword("kwargs");
    }
};

py::object base_method(const char *name) { return zp::import_attr(kBaseModule, "Base").attr(name); }

std::string class_name(py::handle self) { return py::str(py::type::of(self).attr("__name__")).cast<std::string>(); }

void refuse_extra(py::handle self, const char *method, const py::dict &extra) {
    if (extra.empty()) return;
    std::string names;
    for (auto item : extra) names += (names.empty() ? "" : ", ") + py::str(item.first).cast<std::string>();
    zp::raise(PyExc_TypeError, class_name(self) + "." + method + "() takes no further keyword arguments, got: " + names);
}

void check_mode(py::handle self, py::handle mode) {
    if (py::isinstance<py::str>(mode)) {
        const std::string s = py::str(mode).cast<std::string>();
        if (s == "sliding" || s == "batch") return;
    }
    zp::raise(PyExc_ValueError, class_name(self) + ": prediction_type must be 'sliding' or 'batch', got " +
                                    py::repr(mode).cast<std::string>());
}

py::object fit(py::object self, py::object X, py::object y, py::dict fit_params) {
    refuse_extra(self, "fit", fit_params);
    if (zp::read<DetectorSettings>(self).lookback_win.is_none())
        zp::raise(PyExc_ValueError, class_name(self) + ": lookback_win is None; give the number of rows of a look-back "
                                                       "window (an integer of at least 1).");
    base_method("fit")(self, X, y);
    return self;
}

void define(py::module_ &m, const char *name, const char *doc, const od::Steps &defaults, bool with_modes) {
    zp::ClassBuilder c(m, name, {zp::import_attr(kBaseModule, "Base")}, doc);
    c.init<DetectorSettings>();
    c.def("fit", "(self, X, y=None, **fit_params)", fit,
          "Fits clones of the steps (the default steps when `steps` is None) over the look-back windows of X. "
          "`lookback_win` must be set.");
    py::module_ mod = m;
    c.def("_default_steps", "(self)",
          [mod, &defaults](py::object) {
              py::module_ from = mod;
              return od::build_steps(from, defaults);
          },
          "A new list of the default steps, the ones the detector's operator builds when given no steps.");
    if (with_modes) {
        c.def("predict", "(self, X, prediction_type='sliding')",
              [](py::object self, py::object X, py::object mode) {
                  check_mode(self, mode);
                  return base_method("predict")(self, X);
              },
              "-1 for rows scored above the threshold, 1 otherwise. Every row's window is scored in both modes "
              "('sliding', 'batch').");
        c.def("anomaly_score", "(self, X, prediction_type='sliding')",
              [](py::object self, py::object X, py::object mode) {
                  check_mode(self, mode);
                  return base_method("anomaly_score")(self, X);
              },
              "One score per row, higher for more anomalous rows; NaN for rows that end no window.");
    } else {
        c.def("predict", "(self, X, **predict_params)",
              [](py::object self, py::object X, py::dict params) {
                  if (params.contains("prediction_type")) {
                      check_mode(self, params["prediction_type"]);
                      PyDict_DelItemString(params.ptr(), "prediction_type");
                  }
                  refuse_extra(self, "predict", params);
                  return base_method("predict")(self, X);
              },
              "-1 for rows scored above the threshold, 1 otherwise.");
    }
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Windowed nearest-neighbour and isolation-forest anomaly detectors over the window base.";
    // the components of the default steps, loaded when a fit first builds them
    m.attr("RANDOM_STATE") = 42;
    zp::lazy_globals(m, {{"Flatten", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten"},
                         {"GeneralizedAnomalyModel", "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper",
                          "GeneralizedAnomalyModel"},
                         {"NearestNeighborAnomalyModel",
                          "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector",
                          "NearestNeighborAnomalyModel"},
                         {"IsolationForest", "sklearn.ensemble", "IsolationForest"}});
    define(m, "WindowedNN",
           "Nearest-neighbour distances of flattened look-back windows, through the steps given, by default "
           "[(\"Flatten\", Flatten()), (\"NN\", GeneralizedAnomalyModel(base_learner=NearestNeighborAnomalyModel("
           "n_neighbors=1), fit_function=\"fit\", predict_function=\"decision_function\", score_sign=1))]; labels "
           "rows whose window score lies above the Otsu threshold of the training scores. Further constructor "
           "keywords are accepted and not used.",
           od::windowed_nn_steps(), true);
    define(m, "WindowedIsolationForest",
           "Isolation-forest scores of flattened look-back windows, through the steps given, by default "
           "[(\"Flatten\", Flatten()), (\"IsolationForest\", GeneralizedAnomalyModel(base_learner=IsolationForest("
           "random_state=42), fit_function=\"fit\", predict_function=\"decision_function\", score_sign=-1))]; "
           "labels rows whose window score lies above the Otsu threshold of the training scores. Further "
           "constructor keywords are accepted and not used.",
           od::windowed_isolation_steps(), false);
}
