// The multi-series trend-to-residual forecaster of the windowed pipelines: a state-space
// forecaster holding one single-target trend-to-residual forecaster per target column,
// each fitted on its own column, with the forecasts assembled one column per target.
#include <string>
#include <vector>

#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The per-target class belongs to another Python module and is looked up there by name, so
// renaming that module or class has to be followed here.
const zp::LazyAttr kSingle{"zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster",
                           "TrendToResidualForecaster"};
const zp::LazyAttr kIsFitted{"sklearn.utils.validation", "check_is_fitted"};

// lookback_win and pred_win stay Python objects because fit passes them unchanged to the
// per-target models, which interpret values such as "auto" themselves.
struct Params {
    py::object feature_columns, target_columns, time_column, lookback_win, pred_win;
    template <class D>
    static void declare(D &d) {
        d.param("feature_columns", &Params::feature_columns, nullptr,
                "Feature column positions; kept for the pipelines that push them (each target is forecast from "
                "its own past only).")
            .shown_as("list of int or None");
        d.param("target_columns", &Params::target_columns, nullptr, "Target column positions, or None (column 0).")
            .shown_as("list of int or None");
        d.param("time_column", &Params::time_column, nullptr, "The time column, or None; stored, not read.")
            .shown_as("int or None");
        d.param("lookback_win", &Params::lookback_win, "auto", "Lagged residuals of every per-target model, or \"auto\".")
            .shown_as("int or 'auto'");
        d.param("pred_win", &Params::pred_win, 1, "Forecast horizon in rows.").shown_as("int");
    }
};

// Turns X into a float64 table with rows and columns. Data frames are converted here because the
// per-target forecaster selects columns by position and refuses a data frame. Five plain values
// become a 5 x 1 table.
py::object table_of(py::object X) {
    auto np = zp::lib::numpy();
    py::object a = np.attr("asarray")(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X, np.attr("float64"));
    if (a.attr("ndim").cast<int>() == 1) a = a.attr("reshape")(-1, 1);
    // One-dimensional input has been reshaped by now, so what fails here is a scalar or an array
    // of three or more dimensions.
    if (a.attr("ndim").cast<int>() != 2)
        zp::raise(PyExc_ValueError, "MultiTrendToResidualForecaster expects a table: a 2-D array or a data frame.");
    return a;
}

// Gives the target positions in the caller's order, which is also the order of the models and of
// the output columns. A repeated position is kept and gets a model and a column of its own.
py::list targets_of(py::object targets) {
    py::list out;
    if (targets.is_none()) {
        out.append(0);
        return out;
    }
    for (py::handle t : targets) out.append(t);
    // Without a target there would be no model, and predict would have no column to put together.
    if (out.empty()) zp::raise(PyExc_ValueError, "target_columns must name at least one column.");
    return out;
}

py::object fit(py::object self, py::object X, py::object) {
    const auto p = zp::read<Params>(self);
    // the horizon named as this class's parameter, before the first per-target model refuses it
    zp::require_horizon_fits(p.pred_win, 1.0, zp::Where::parameter_of("MultiTrendToResidualForecaster", "pred_win"));
    py::object table = table_of(X);
    py::list models;
    for (py::handle t : targets_of(p.target_columns)) {
        py::list col;
        col.append(t);
        // The same column is passed as feature and as target. The per-target model takes its
        // exogenous columns as features minus targets, so it has none and sees only the column's
        // own past.
        py::object model = kSingle()(py::arg("feature_columns") = col, py::arg("target_columns") = py::list(col),
                                     py::arg("lookback_win") = p.lookback_win, py::arg("pred_win") = p.pred_win);
        // Each model gets the whole table, not its column alone, because it selects its target by
        // the position in the full table.
        model.attr("fit")(table);
        models.append(model);
    }
    // The list is stored once every target has been fitted. If one fit fails, models_ from an
    // earlier fit is still in place.
    self.attr("models_") = models;
    self.attr("n_features_in_") = table.attr("shape")[py::int_(1)];
    return self;
}

py::object predict(py::object self, py::object X, py::object prediction_type) {
    kIsFitted()(self, "models_");
    auto np = zp::lib::numpy();
    // A prediction type that is not a string becomes an empty text, so it reaches the error below,
    // which shows the value as given.
    const std::string kind = py::isinstance<py::str>(prediction_type) ? prediction_type.cast<std::string>() : "";
    if (kind != "forecast" && kind != "sliding")
        zp::raise(PyExc_ValueError, "prediction_type must be \"forecast\" or \"sliding\", got " +
                                        py::repr(prediction_type).cast<std::string>());
    py::object table = X.is_none() ? X : table_of(X);
    // The horizon is read from this estimator at the time of the call and passed on, so a pred_win
    // changed after fit takes effect without a new fit.
    const auto pred_win = self.attr("pred_win");
    py::list columns;
    for (py::handle model : py::list(self.attr("models_"))) {
        py::object out = model.attr("predict")(table, py::arg("pred_win") = pred_win,
                                               py::arg("prediction_type") = prediction_type);
        out = np.attr("asarray")(out, np.attr("float64"));
        // forecast: one value per step; sliding: one value per row, or one row of steps per row
        columns.append(kind == "forecast" || out.attr("ndim").cast<int>() == 1 ? out.attr("reshape")(-1, 1) : out);
    }
    if (kind == "forecast") return np.attr("hstack")(columns);
    // sliding with a horizon above 1: row i holds step 1 of every target, then step 2, ...
    py::object stacked = np.attr("stack")(columns, py::arg("axis") = 2);
    return stacked.attr("reshape")(stacked.attr("shape")[py::int_(0)], -1);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Multi-series trend-to-residual forecaster for the windowed pipelines.";
    py::object base = zp::lib::sklearn_base().attr("BaseEstimator");
    py::object state_space = zp::import_attr("zentra_ts_libs.deps.drell.time_series.models.base", "StateSpaceEstimator");
    zp::ClassBuilder c(m, "MultiTrendToResidualForecaster", {base, state_space},
                       "A state-space forecaster of several target columns at once: one single-target "
                       "trend-to-residual forecaster per target, fitted on that column alone (the other columns are "
                       "not used).");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", fit, "Fits one forecaster per target column of the table X; returns self.");
    c.def("predict", "(self, X=None, prediction_type='forecast')", predict,
          "\"forecast\": the `pred_win` rows after the training rows (or after the new rows X), one column per "
          "target. \"sliding\": for every row of X, which follow the training rows, the forecasts made from the "
          "rows before it: one column per target with a horizon of 1, else step 1 of every target, then step 2, "
          "and so on.");
    c.finish();
}
