// The base of the prediction anomaly presets: the steps learn to forecast the targets
// from look-back windows; the residuals of new rows against their forecasts, in the data's
// units, are the anomaly scores, and an Otsu threshold of the training scores the labels.
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "zentra/anomaly/otsu.hpp"
#include "zentra/domain/label_choices.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

struct PredSettings {
    py::object steps, feature_columns, target_columns, lookback_win, pred_win, time_column;
    bool store_lookback_history = true;
    std::string distance_metric = "euclidean";
    std::int64_t observation_window = 10;
    zentra::domain::OtsuLabels scoring_method = zentra::domain::OtsuLabels::per_window;
    double scoring_threshold = 10;
    template <class D>
    static void declare(D &d) {
        d.param("steps", &PredSettings::steps, nullptr, "The (name, component) pairs: transformers, then the regressor.");
        d.keyword_only();
        d.param("feature_columns", &PredSettings::feature_columns, nullptr, "Feature column positions, or None (0).");
        d.param("target_columns", &PredSettings::target_columns, nullptr, "Target column positions, or None (0).");
        d.param("lookback_win", &PredSettings::lookback_win, 10, "Rows of one look-back window.");
        d.param("pred_win", &PredSettings::pred_win, 1, "Rows forecast from each window.");
        d.param("time_column", &PredSettings::time_column, nullptr, "The time column, or None.");
        d.param("store_lookback_history", &PredSettings::store_lookback_history, true, "Kept for the callers; not read.");
        d.param("distance_metric", &PredSettings::distance_metric, "euclidean", "Kept for the callers; not read.");
        d.param("observation_window", &PredSettings::observation_window, 10, "Kept for the callers; not read.");
        d.param("scoring_method", &PredSettings::scoring_method, "otsu_label", "Threshold of the labels.");
        d.param("scoring_threshold", &PredSettings::scoring_threshold, 10, "Kept for the callers; not read.");
    }
};

py::object as_table(py::object X) {
    auto np = zp::lib::numpy();
    py::object a = np.attr("asarray")(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X, np.attr("float64"));
    if (a.attr("ndim").cast<int>() == 1) a = a.attr("reshape")(-1, 1);
    if (a.attr("ndim").cast<int>() != 2) zp::raise(PyExc_ValueError, "X must be a table: a 2-D array or a data frame.");
    return a;
}

py::object or_zero(py::object cols) {
    if (!cols.is_none()) return cols;
    py::list z;
    z.append(0);
    return z;
}

// Transforms the table through every step but the last; returns (windows, targets).
py::tuple through(py::list steps, py::object table, bool fitting) {
    py::object Xt = table, yt = py::none();
    const auto n = zp::length(steps);
    for (py::ssize_t i = 0; i + 1 < n; ++i) {
        py::object est = steps[i][py::int_(1)];
        py::object out = fitting ? est.attr("fit")(Xt).attr("transform")(Xt) : est.attr("transform")(Xt);
        if (py::isinstance<py::tuple>(out)) {
            Xt = out[py::int_(0)];
            yt = out[py::int_(1)];
        } else {
            Xt = out;
        }
    }
    return py::make_tuple(Xt, yt);
}

py::object inverse(py::list steps, py::object F) {
    for (py::ssize_t i = zp::length(steps) - 2; i >= 0; --i) {
        py::object est = steps[i][py::int_(1)];
        py::object inverse_transform = zp::callable_attr_or_null(est, "inverse_transform");
        if (inverse_transform && zp::attr_readable(est, "mean_")) F = inverse_transform(F);
    }
    return F;
}

const zp::LazyAttr kStateSpace{"zentra_ts_libs.deps.drell.time_series.models.base", "StateSpaceEstimator"};

bool is_state_space(py::handle est) { return kStateSpace.is_instance(est); }

// Absolute one-step residuals of the rows of Xt (which follow the forecaster's training
// rows) against step 1 of the forecaster's sliding forecasts: one column per target. With a
// horizon above 1 the last rows, whose horizon runs past the data, have no forecast and are
// left out, so the result has as many rows as the forecaster gave.
py::object state_space_residuals(py::object forecaster, py::object Xt, py::object targets) {
    auto np = zp::lib::numpy();
    const auto T = zp::length(targets);
    py::object pred = np.attr("asarray")(forecaster.attr("predict")(Xt, py::arg("prediction_type") = "sliding"),
                                         np.attr("float64"));
    const auto k = pred.attr("ndim").cast<int>() == 0 ? 0 : zp::length(pred);
    pred = pred.attr("reshape")(k, -1)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(0, T, 1))];
    py::object truth = np.attr("asarray")(Xt, np.attr("float64"))[py::make_tuple(
        py::slice(0, k, 1), np.attr("asarray")(targets, np.attr("intp")))];
    return np.attr("abs")(pred - truth);
}

// The rows of a table with a NaN or infinite cell: a boolean vector.
py::object nonfinite_rows(py::object table) {
    auto np = zp::lib::numpy();
    return np.attr("logical_not")(np.attr("isfinite")(table).attr("all")(py::arg("axis") = 1));
}

// The absolute residuals of the rows of `table` (rows without a forecast NaN); `bad` marks
// its rows with a NaN or infinite cell.
py::object residual_table(py::object self, py::object table, py::object bad) {
    auto np = zp::lib::numpy();
    py::list steps = self.attr("steps_");
    py::object last_step = steps[zp::length(steps) - 1][py::int_(1)];
    // An infinite cell goes in as a missing value.  The state-space forecaster takes a missing
    // value, not an infinite one (the row scores NaN all the same); the regressor presets refuse
    // the row in the words their fit gives for it: fitted on an infinite column, their scaler
    // makes NaN of it, and the windowing refuses "Input contains NaN.".
    if (zp::py_truth(bad.attr("any")()))
        table = np.attr("where")(np.attr("isfinite")(table), table, np.attr("nan"));
    py::tuple wy = through(steps, table, false);
    if (is_state_space(last_step)) {
        py::object resid = state_space_residuals(last_step, wy[0], or_zero(self.attr("target_columns")));
        const auto rows = zp::length(table), k = zp::length(resid);
        if (k == rows) return resid;
        if (k > rows) zp::raise(PyExc_ValueError, "the forecaster gave more forecasts than rows");
        py::object out = np.attr("full")(py::make_tuple(rows, resid.attr("shape")[py::int_(1)]), np.attr("nan"));
        out[py::slice(0, k, 1)] = resid;
        return out;
    }
    if (wy[1].is_none()) zp::raise(PyExc_ValueError, "the steps gave no forecast targets: the flattener is missing");
    py::object last = steps[zp::length(steps) - 1][py::int_(1)];
    const auto k = zp::length(wy[0]);
    py::object truth = np.attr("asarray")(wy[1], np.attr("float64")).attr("reshape")(k, -1);
    py::object pred = np.attr("asarray")(last.attr("predict")(wy[0]), np.attr("float64")).attr("reshape")(k, -1);
    py::object resid = np.attr("abs")(inverse(steps, pred) - inverse(steps, truth));
    const auto rows = zp::length(table);
    const auto width = resid.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    py::object out = np.attr("full")(py::make_tuple(rows, width), np.attr("nan"));
    // the forecast of a window belongs to the row after it: the windows of the last rows of
    // the table have no truth and are not among the flattener's rows
    const auto pw = std::max<py::ssize_t>(1, py::int_(self.attr("pred_win")).cast<py::ssize_t>());
    const py::ssize_t end = rows - pw + 1;
    if (k > end || end < 0) zp::raise(PyExc_ValueError, "the steps gave more forecasts than rows");
    out[py::slice(end - k, end, 1)] = resid;
    return out;
}

// The residuals of the rows of X and which rows hold a NaN or infinite cell.  Such a row
// scores NaN in every column, whatever the steps made of it: none of its scores is plausible.
std::pair<py::object, py::object> scored_rows(py::object self, py::object X) {
    kCheckIsFitted()(self, "steps_");
    py::object table = as_table(X);
    py::object bad = nonfinite_rows(table);
    py::object scores = residual_table(self, table, bad);
    if (zp::py_truth(bad.attr("any")())) {
        scores = zp::lib::numpy().attr("array")(scores, zp::lib::numpy().attr("float64"));
        scores[bad] = zp::lib::numpy().attr("nan");
    }
    return {scores, bad};
}

py::object anomaly_score(py::object self, py::object X) { return scored_rows(self, X).first; }

// The largest score of each row, missing (NaN) scores left out; NaN for a row without any.
py::object row_max(py::object s) {
    auto np = zp::lib::numpy();
    py::object missing = np.attr("isnan")(s);
    py::object any = np.attr("logical_not")(missing).attr("any")(py::arg("axis") = 1);
    py::object safe = np.attr("where")(missing, -np.attr("inf").cast<double>(), s);
    py::object m = np.attr("max")(safe, py::arg("axis") = 1);
    return np.attr("where")(any, m, np.attr("nan"));
}

// A state-space last step: the threshold comes from honest residuals (the forecaster fitted
// on the first half of the training rows forecasts the second half), then the step is
// fitted on all of them.
void fit_state_space(py::object self, py::object last, py::object Xt, py::object targets) {
    const auto n = zp::length(Xt);
    const auto half = n / 2;
    if (half < 2) zp::raise(PyExc_ValueError, "the prediction anomaly base needs at least 4 training rows, got " +
                                                  std::to_string(n));
    py::object head = Xt[py::slice(0, half, 1)], tail = Xt[py::slice(half, n, 1)];
    py::object probe = kClone()(last);
    probe.attr("fit")(head);
    auto s = row_max(state_space_residuals(probe, tail, targets)).cast<py::array_t<double>>();
    std::vector<double> finite;
    for (py::ssize_t i = 0; i < s.size(); ++i)
        if (std::isfinite(s.data()[i])) finite.push_back(s.data()[i]);
    self.attr("threshold_") = zentra::anomaly::otsu_threshold(finite);
    last.attr("fit")(Xt);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The base of the prediction anomaly presets.";
    zp::ClassBuilder c(m, "Base", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Learns to forecast the target columns from look-back windows with its steps and scores "
                       "each row by its absolute residuals against the forecast, in the data's units.");
    c.init<PredSettings>();
    c.def("fit", "(self, X, y=None)",
          [](py::object self, py::object X, py::object y) {
              const auto p = zp::read<PredSettings>(self);
              if (p.steps.is_none() || zp::length(p.steps) == 0)
                  zp::raise(PyExc_ValueError, "steps must be a non-empty list.");
              py::object table = as_table(X);
              py::list steps;
              for (py::handle step : p.steps) {
                  auto [name, est] = zp::unpack_pair(step);
                  py::object cl = kClone()(est);
                  py::dict own = cl.attr("get_params")(py::arg("deep") = false);
                  py::dict push;
                  if (own.contains("feature_columns")) push["feature_columns"] = or_zero(p.feature_columns);
                  if (own.contains("target_columns")) push["target_columns"] = or_zero(p.target_columns);
                  if (own.contains("lookback_win")) push["lookback_win"] = p.lookback_win;
                  if (own.contains("pred_win")) push["pred_win"] = p.pred_win;
                  if (!p.time_column.is_none() && own.contains("time_column")) push["time_column"] = p.time_column;
                  if (zp::length(push)) cl.attr("set_params")(**push);
                  else if (zp::attr_readable(cl, "target_columns")) cl.attr("target_columns") = or_zero(p.target_columns);
                  steps.append(py::make_tuple(name, cl));
              }
              py::tuple wy = through(steps, table, true);
              py::object last_step = steps[zp::length(steps) - 1][py::int_(1)];
              if (is_state_space(last_step)) {
                  fit_state_space(self, last_step, wy[0], or_zero(p.target_columns));
                  self.attr("steps_") = steps;
                  self.attr("classes_") = zp::lib::numpy().attr("array")(py::make_tuple(1, -1));
                  self.attr("n_features_in_") = table.attr("shape")[py::int_(1)];
                  return self;
              }
              if (wy[1].is_none()) zp::raise(PyExc_ValueError, "the steps gave no forecast targets: the flattener is missing");
              auto np = zp::lib::numpy();
              py::object target = np.attr("asarray")(wy[1]);
              if (target.attr("ndim").cast<int>() == 2 && target.attr("shape")[py::int_(1)].cast<py::ssize_t>() == 1)
                  target = target.attr("ravel")();
              steps[zp::length(steps) - 1][py::int_(1)].attr("fit")(wy[0], target);
              self.attr("steps_") = steps;
              self.attr("classes_") = np.attr("array")(py::make_tuple(1, -1));
              self.attr("n_features_in_") = table.attr("shape")[py::int_(1)];
              auto s = row_max(anomaly_score(self, table)).cast<py::array_t<double>>();
              std::vector<double> finite;
              for (py::ssize_t i = 0; i < s.size(); ++i)
                  if (std::isfinite(s.data()[i])) finite.push_back(s.data()[i]);
              self.attr("threshold_") = zentra::anomaly::otsu_threshold(finite);
              return self;
          },
          "Fits clones of the steps (the given components stay untouched) with the window settings pushed into "
          "them, and the Otsu threshold of the training rows' largest residuals.");
    c.def("anomaly_score", "(self, X)", anomaly_score,
          "Absolute residuals per row and forecast column (2-D), NaN for rows without a forecast and for rows "
          "with a NaN or infinite cell.");
    c.def("decision_function", "(self, X)",
          [](py::object self, py::object X) {
              auto np = zp::lib::numpy();
              auto [scores, bad] = scored_rows(self, X);
              py::object s = row_max(scores);
              py::object ok = np.attr("isfinite")(s);
              py::object low = zp::py_truth(ok.attr("any")()) ? np.attr("min")(s[ok]) : py::object(py::float_(0.0));
              py::object no_forecast = np.attr("logical_and")(np.attr("isnan")(s), np.attr("logical_not")(bad));
              return np.attr("where")(no_forecast, low, s);
          },
          "The largest residual of each row, higher for more anomalous rows; rows without a forecast get the "
          "lowest score, rows with a NaN or infinite cell NaN. `classes_` is [1, -1].");
    c.def("predict", "(self, X)",
          [](py::object self, py::object X) {
              auto np = zp::lib::numpy();
              auto [scores, bad] = scored_rows(self, X);
              py::object s = row_max(scores);
              py::object above = np.attr("logical_or")(np.attr("greater")(s, self.attr("threshold_")), bad);
              return np.attr("where")(above, -1, 1);
          },
          "-1 for rows whose largest residual lies above the threshold and for rows with a NaN or infinite cell, "
          "1 otherwise (rows without a forecast included).");
    c.finish();
}
