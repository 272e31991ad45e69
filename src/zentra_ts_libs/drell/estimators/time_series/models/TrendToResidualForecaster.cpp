// The per-target trend-to-residual forecaster of the multi-target forecaster: the
// forecaster of zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster
// under this tree's parameter names (horizon `prediction_win`), fitted as `model_`.
#include <algorithm>

#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/not_fitted.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kForecaster{"zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster",
                               "TrendToResidualForecaster"};

// Every member stays a Python object, so the numbers and strings reach the wrapped forecaster as
// the caller gave them and any conversion is left to it. With the defaults, column 0 is both the
// only input and the target, so a series is forecast from its own past.
struct Params {
    py::object feature_columns, lookback_win, prediction_win, residual, target_columns, trend;
    template <class D>
    static void declare(D &d) {
        d.param("trend", &Params::trend, "Linear", "Trend model: \"Linear\", \"Poly\" or \"Mean\".").shown_as("str");
        d.param("residual", &Params::residual, "Linear", "Residual model: \"Linear\", \"Difference\" or \"GeneralizedMean\".")
            .shown_as("str");
        d.param("lookback_win", &Params::lookback_win, "auto", "Lagged residuals the residual model sees, or \"auto\".")
            .shown_as("int or 'auto'");
        d.param("prediction_win", &Params::prediction_win, 12, "Forecast horizon in steps.").shown_as("int");
        d.param("target_columns", &Params::target_columns, zp::fresh_list({0}), "Target column position (one).").shown_as("list of int");
        d.param("feature_columns", &Params::feature_columns, zp::fresh_list({0}), "Input column positions.").shown_as("list of int");
    }
};

// The fitted forecaster (NotFittedError before fit).
py::object fitted_model(py::object self) { return zp::fitted_attr(self, "model_"); }

// Parameters are read here and not at construction, so a change made after a fit takes effect at
// the next fit. Each call builds a new forecaster and trains it from nothing; the third argument,
// y, is accepted and ignored, since the targets are columns of X.
py::object fit(py::object self, py::object X, py::object) {
    const auto p = zp::read<Params>(self);
    zp::require_horizon_fits(p.prediction_win, 1.0, zp::Where::parameter_of("TrendToResidualForecaster", "prediction_win"));
    // A list passes through as the same object, a tuple or other iterable becomes a new list, and
    // a bare integer raises TypeError here.
    py::list features(p.feature_columns), targets(p.target_columns);
    py::object model = kForecaster()(py::arg("feature_columns") = features, py::arg("target_columns") = targets,
                                     py::arg("trend") = p.trend, py::arg("residual") = p.residual,
                                     py::arg("lookback_win") = p.lookback_win, py::arg("pred_win") = p.prediction_win);
    model.attr("fit")(X);
    // Stored only after training has succeeded: if the inner fit raises, self keeps the model_ of
    // an earlier fit, or stays unfitted if there was none.
    self.attr("model_") = model;
    return self;
}

// The presence of model_ decides the answer, so this property works before fit too, where it may
// return the string "auto". Once fitted, a changed `lookback_win` parameter does not show here
// until fit runs again.
py::object i_lookback_win(py::object self) {
    if (auto model = zp::try_getattr(self, "model_")) return model->attr("i_lookback_win_");
    return zp::read<Params>(self).lookback_win;
}

py::object predict(py::object self, py::object X, py::object supporting_features) {
    return fitted_model(self).attr("predict")(py::arg("X") = X, py::arg("B") = supporting_features);
}

py::object predict_interval(py::object self, py::object X) {
    py::object model = fitted_model(self);
    // None has to be handled before the conversion below, because numpy would turn it into a
    // zero-dimensional object array. The call without arguments leaves the choice of rows to the
    // forecaster's own default.
    if (X.is_none()) return model.attr("predict_interval")();
    py::object values = zp::lib::numpy().attr("asarray")(X);
    if (values.attr("ndim").cast<int>() == 1) {
        // the target column alone: a table holding it at the target position
        py::list targets(zp::read<Params>(self).target_columns);
        // With target_columns [2] and five values, `at` is 2 and the table is 5 x 3: column 2
        // holds the values, columns 0 and 1 hold NaN. A list that does not have exactly one entry
        // falls back to column 0.
        const std::int64_t at = targets.size() == 1 ? targets[0].cast<std::int64_t>() : 0;
        // The width `at` + 1 is the smallest that contains the target position. Filling with NaN
        // makes the table floating point, so integer input is stored as floats.
        py::object table = zp::lib::numpy().attr("full")(py::make_tuple(zp::length(values), at + 1), py::float_(NAN));
        table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), at)] = values;
        values = table;
    }
    return model.attr("predict_interval")(values);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The per-target trend-to-residual forecaster of the multi-target forecaster.";
    zp::ClassBuilder c(m, "TrendToResidualForecaster", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Trend-to-residual forecaster of one target column (column 0 by default), with the "
                       "horizon `prediction_win`; fit keeps the fitted forecaster as model_.");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", fit, "Fits a new forecaster on the table X; returns self.");
    c.property("i_lookback_win", i_lookback_win,
               "The look-back window: the given `lookback_win` before fit, the resolved integer after it.");
    c.def("predict", "(self, X=None, supporting_features=None)", predict,
          "The forecast of `prediction_win` steps after the training rows or after the rows X; "
          "supporting_features holds the future exogenous values, one row per step.");
    c.def("predict_sliding_window", "(self, X)",
          [](py::object self, py::object X) { return fitted_model(self).attr("predict_sliding_window")(X); },
          "One-step forecasts of every row of X.");
    c.def("predict_multi_step_sliding_window", "(self, X, prediction_win)",
          [](py::object self, py::object X, py::object h) {
              py::object model = fitted_model(self);
              // The horizon `h` comes from the call and is independent of the `prediction_win`
              // parameter, so it gets its own check, this time with the row count of X in the
              // limit.
              const Py_ssize_t rows = PyObject_Length(X.ptr());
              // A failed length call returns -1 and leaves a Python exception set; it must be
              // cleared before more Python code runs, or it would surface in an unrelated later
              // call.
              if (rows < 0) zp::drop_error();  // not sized: the forecaster refuses it
              // For 200 rows the value passed is 201.0. An unsized X has -1 rows, which is raised
              // to 0 and gives 1.0, the same value that fit uses.
              zp::require_horizon_fits(h, static_cast<double>(std::max<Py_ssize_t>(rows, 0)) + 1.0,
                                   zp::Where::argument("TrendToResidualForecaster.predict_multi_step_sliding_window",
                                                       "prediction_win"));
              return model.attr("predict_multi_step_sliding_window")(X, h);
          },
          "`prediction_win`-step forecasts from every row of X, one row per window.");
    c.def("predict_interval", "(self, X=None)", predict_interval,
          "Lower and upper bounds of the forecast, one row per step; X may be the target column alone (1-D).");
    c.finish();
}
