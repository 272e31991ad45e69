// The windowed nearest-neighbour and isolation-forest detectors: the window base over the
// steps the caller gives, or, given none, the default steps of their operators; with the call
// forms of the detector operators (a prediction mode second, further keywords).  The
// nearest-neighbour detector learns its threshold from the training windows scored against
// the other training windows: scored among themselves, each would be its own nearest
// neighbour at distance 0.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "zentra/anomaly/otsu.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/anomaly/thresholds.hpp"
#include "zentra/domain/window_detector_steps.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

constexpr const char *kBaseModule = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._base";
// the module's names, GeneralizedAnomalyModel and NearestNeighborAnomalyModel among them
zp::Globals G;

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

// The nearest-neighbour model behind the scoring step and the sign the step gives its scores:
// the step itself, or the base learner of a wrapper that hands on its anomaly score.  nullopt
// for any other step.
struct NeighbourScorer {
    py::object model;
    double sign = 1.0;
};

std::optional<NeighbourScorer> neighbour_scorer(py::object self) {
    py::list steps = self.attr("steps_");
    NeighbourScorer out{steps[zp::length(steps) - 1][py::int_(1)]};
    if (G.is_instance(out.model, "GeneralizedAnomalyModel")) {
        py::object method = out.model.attr("predict_function");
        if (!zp::text_is(method, "decision_function") && !zp::text_is(method, "anomaly_score")) return std::nullopt;
        out.sign = zp::as_real(out.model.attr("score_sign"), "score_sign");
        out.model = out.model.attr("base_learner");
    }
    if (!G.is_instance(out.model, "NearestNeighborAnomalyModel")) return std::nullopt;
    return out;
}

// The threshold of the training windows' scores, each window scored against the other
// training windows (the model keeps these scores from its fit, its own copy left out, one match
// only, so a window that occurs twice has its twin at distance 0).  A score of exactly 0 is
// the model's score of a mean distance of 0, a repeated window, and takes no part: the others
// give Otsu's split raised to their upper fence Q3 + 1.5 IQR where it lies below (the scores
// of clean windows form one group, which Otsu's split, made for two groups, cuts through the
// middle).  Only repeated windows: -inf (every other window lies above); no scores: +inf.
double held_out_threshold(const NeighbourScorer &scorer) {
    py::object kept = scorer.model.attr("get_training_error")();
    if (kept.is_none()) return std::numeric_limits<double>::infinity();
    zp::f64_array a = zp::as_f64(zp::np().attr("ravel")(kept));
    ::zentra::py::WithoutGil release;
    std::vector<double> scores;
    bool repeats = false;
    for (py::ssize_t i = 0; i < a.size(); ++i) {
        const double v = scorer.sign * a.data()[i];
        if (v == 0) repeats = true;
        else if (std::isfinite(v)) scores.push_back(v);
    }
    if (scores.empty()) return repeats ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    const double q1 = zentra::anomaly::linear_percentile(scores, 25.0, false);
    const double q3 = zentra::anomaly::linear_percentile(scores, 75.0, false);
    return std::max(zentra::anomaly::otsu_threshold(scores), q3 + 1.5 * (q3 - q1));
}

py::object fit_nn(py::object self, py::object X, py::object y, py::dict fit_params) {
    fit(self, X, y, fit_params);
    if (auto scorer = neighbour_scorer(self)) self.attr("threshold_") = held_out_threshold(*scorer);
    return self;
}

// -1 for the rows scored above `threshold_`, 1 otherwise; behind the nearest-neighbour model a
// score of exactly 0 (a window that repeats a training window) is normal too.
py::object predict_nn(py::object self, py::object X) {
    zp::f64_array s = zp::as_f64(base_method("anomaly_score")(self, X));
    const bool repeats_normal = neighbour_scorer(self).has_value();
    const double threshold = zp::as_real(self.attr("threshold_"), "threshold_");
    py::array_t<std::int64_t> out(s.size());
    {
        ::zentra::py::WithoutGil release;
        const double *v = s.data();
        std::int64_t *o = out.mutable_data();
        for (py::ssize_t i = 0; i < s.size(); ++i) o[i] = v[i] > threshold && !(repeats_normal && v[i] == 0) ? -1 : 1;
    }
    return out;
}

// The nearest-neighbour detector takes a prediction mode second and learns its threshold from
// held-out training scores; the isolation-forest one takes further keywords.
enum class Kind { neighbours, isolation };

void define(py::module_ &m, const char *name, const char *doc, const od::Steps &defaults, Kind kind) {
    zp::ClassBuilder c(m, name, {zp::import_attr(kBaseModule, "Base")}, doc);
    c.init<DetectorSettings>();
    if (kind == Kind::neighbours)
        c.def("fit", "(self, X, y=None, **fit_params)", fit_nn,
              "Fits clones of the steps (the default steps when `steps` is None) over the look-back windows of X "
              "and learns `threshold_` from the training windows, each scored against the other training windows "
              "when the scoring step is the nearest-neighbour model (wrapped or not): Otsu's split of those scores, "
              "raised to their upper fence Q3 + 1.5 (Q3 - Q1) where it lies below. `lookback_win` must be set.");
    else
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
    if (kind == Kind::neighbours) {
        c.def("predict", "(self, X, prediction_type='sliding')",
              [](py::object self, py::object X, py::object mode) {
                  check_mode(self, mode);
                  return predict_nn(self, X);
              },
              "-1 for rows scored above the threshold, 1 otherwise; behind the nearest-neighbour model a score of "
              "exactly 0, its score of a window that repeats a training window, is normal too. Every row's window "
              "is scored in both modes ('sliding', 'batch').");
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
                      if (PyDict_DelItemString(params.ptr(), "prediction_type") != 0) throw py::error_already_set();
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
    G.bind(m);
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
           "rows whose window score lies above `threshold_`, learnt at `fit` from the training windows, each scored "
           "against the other training windows (its own copy left out): Otsu's split of those scores "
           "(scoring_method \"otsu_label\"), raised to their upper fence Q3 + 1.5 (Q3 - Q1) where it lies below. "
           "Scores of clean windows form one group, which an Otsu split alone cuts through the middle (about half "
           "the rows flagged); with the fence, clean data (a standard normal or a noisy seasonal series, 500 "
           "training and 300 new rows, lookback_win 12) has about 1 % of its rows flagged (at most 3 % over 20 "
           "seeds), and a window ending in a spike of 8 standard deviations lies above the threshold. A score of "
           "exactly 0, the model's score of a window that repeats a training window, is labelled normal. Further "
           "constructor keywords are accepted and not used.",
           od::windowed_nn_steps(), Kind::neighbours);
    define(m, "WindowedIsolationForest",
           "Isolation-forest scores of flattened look-back windows, through the steps given, by default "
           "[(\"Flatten\", Flatten()), (\"IsolationForest\", GeneralizedAnomalyModel(base_learner=IsolationForest("
           "random_state=42), fit_function=\"fit\", predict_function=\"decision_function\", score_sign=-1))]; "
           "labels rows whose window score lies above the Otsu threshold of the training scores (scoring_method "
           "\"otsu_label\"). Otsu's split is made for two groups of scores: the scores of clean windows form one "
           "group, which it cuts through the middle, so on clean data (a standard normal or a noisy seasonal "
           "series, 500 training and 300 new rows, lookback_win 12) about 40 % of the rows are flagged (22 % to "
           "64 % over 20 seeds). For a chosen share, let the forest label the windows: steps=[(\"Flatten\", "
           "Flatten()), (\"IsolationForest\", "
           "GeneralizedAnomalyModel(base_learner=IsolationForest(contamination=0.05, random_state=42)))] (the "
           "wrapper's defaults predict_function=\"predict\", score_sign=-1) flags the windows that score beyond "
           "the forest's cut of its 5 % most isolated training windows: about 6 % of the rows of the same clean "
           "data on average (0 % to 21 %), while fewer single spikes are found (there, 40 and 54 of 60 spikes of "
           "8 standard deviations, against all 60 with the default steps). Further constructor keywords are "
           "accepted and not used.",
           od::windowed_isolation_steps(), Kind::isolation);
}
