// MeanModel: a baseline forecaster that repeats the training mean of the target columns
// over the whole horizon.
#include "zentra/py/module.hpp"
#include "zentra/domain/state_space.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

struct MeanParams {
    py::object target_columns;  // positions, or whatever target_selection takes
    std::int64_t pred_win = 1;

    template <class D>
    static void declare(D &d) {
        using P = MeanParams;
        d.param("time_column", zp::fresh_list({0}), "Position of the time column; kept for the pipelines.");
        d.param("feature_columns", zp::fresh_list({0}), "Positions of the input columns; kept for the pipelines.");
        d.param("target_columns", &P::target_columns, zp::fresh_list({0}),
                "Positions of the columns to forecast, in output order.");
        d.param("pred_win", &P::pred_win, 1, "Horizon: future steps in one prediction row.");
    }
};

// Reads `target_columns` at fit time only. `predict` repeats the stored `_mean`, so changing the
// columns takes effect after another fit.
py::object fit(py::object self, py::object X, py::object) {
    py::object values = zp::target_selection(X, zp::read<MeanParams>(self).target_columns);
    // `keepdims` leaves a table of one row and one column per target, the shape that `predict` can
    // repeat down and across.
    self.attr("_mean") = zp::lib::numpy().attr("mean")(values, py::arg("axis") = 0, py::arg("keepdims") = true);
    return self;
}

// Any type that matches neither 'sliding' nor 'training' keeps the single row set below, and X is
// then not looked at.
py::object predict(py::object self, py::object X, py::object prediction_type) {
    const std::int64_t pred_win = zp::read<MeanParams>(self).pred_win;
    std::int64_t rows = 1;
    const bool sliding = zp::is_prediction_type(prediction_type, "sliding");
    const bool training = zp::is_prediction_type(prediction_type, "training");
    if ((sliding || training) && X.is_none()) zp::raise(PyExc_Exception, "X cannot be None for this option");
    if (sliding) {
        // Counts the windows that fit: 10 rows with pred_win 3 give 8. As many rows as `pred_win`
        // still give one window; one row fewer gives 0 and raises.
        rows = static_cast<std::int64_t>(zp::length(X)) - pred_win + 1;
        if (rows <= 0) zp::raise(PyExc_Exception, "X must be > pred_win for this option");
    }
    // An X without rows is accepted here, unlike with 'sliding', and gives a result of zero rows.
    if (training) rows = static_cast<std::int64_t>(zp::length(X));
    // Columns come out step by step, not target by target: a `_mean` of [[2, 5]] with pred_win 3
    // becomes 2, 5, 2, 5, 2, 5 in each row. The width is thus targets times `pred_win`.
    return zp::lib::numpy().attr("tile")(self.attr("_mean"), py::make_tuple(rows, pred_win));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A baseline forecaster that repeats the training mean of the target columns.";
    zp::ClassBuilder c(m, "MeanModel", zp::state_space_bases(true), "A base line prediction model : predict training mean");
    c.init<MeanParams>();
    c.def("fit", "(self, X, y=None)", fit,
          "Keeps the mean of every target column over all rows (NaN not skipped) as the one-row `_mean`; a data "
          "frame is read by position. y is ignored.");
    c.def("predict", "(self, X=None, prediction_type='forecast')", predict,
          "The training mean written `pred_win` times side by side: one row; with 'sliding' one row per window "
          "of `pred_win` rows of X; with 'training' one row per row of X. Only the row count of X is read.");
    c.finish();
}
