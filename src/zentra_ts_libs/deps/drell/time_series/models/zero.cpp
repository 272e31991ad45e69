// ZeroModel: a baseline forecaster that repeats one known row of the target columns over
// the whole horizon.
#include "zentra/py/module.hpp"
#include "zentra/domain/state_space.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// `time_column` and `feature_columns` are declared without a member here, so neither `fit` nor
// `predict` reads them.
struct ZeroParams {
    py::object target_columns;  // positions, or whatever target_selection takes
    std::int64_t lookback_win = 1;
    std::int64_t pred_win = 1;

    template <class D>
    static void declare(D &d) {
        using P = ZeroParams;
        d.param("time_column", zp::fresh_list({0}), "Position of the time column; kept for the pipelines.");
        d.param("feature_columns", zp::fresh_list({0}), "Positions of the input columns; kept for the pipelines.");
        d.param("target_columns", &P::target_columns, zp::fresh_list({0}),
                "Positions of the columns to forecast, in output order.");
        d.param("lookback_win", &P::lookback_win, 1,
                "How far from the end of the training table the repeated row lies (1: the last row).");
        d.param("pred_win", &P::pred_win, 1, "Horizon: future steps in one prediction row.");
    }
};

py::object fit(py::object self, py::object X, py::object) {
    const auto p = zp::read<ZeroParams>(self);
    py::object values = zp::target_selection(X, p.target_columns);
    const std::int64_t n = zp::length(values);
    // m = n when the table is shorter than the look-back, else the look-back
    const std::int64_t m = n < p.lookback_win ? n : p.lookback_win;
    // With 10 rows and a look-back of 3, m is 3 and row 7 is kept; with 2 rows, m is 2 and row 0
    // is kept. The index is valid only for a table with at least one row and a look-back of at
    // least 1.
    self.attr("_last_known_value") = values[py::int_(n - m)];
    return self;
}

py::object predict(py::object self, py::object X, py::object prediction_type) {
    const auto p = zp::read<ZeroParams>(self);
    std::int64_t rows = 1;
    if (zp::is_prediction_type(prediction_type, "sliding")) {
        if (X.is_none()) zp::raise(PyExc_Exception, "X cannot be None for this option");
        // A table of 10 rows with a horizon of 3 has 8 windows. X counts here for its length
        // alone.
        rows = static_cast<std::int64_t>(zp::length(X)) - p.pred_win + 1;
        // Exactly `pred_win` - 1 rows give 0 windows, which is accepted and yields a table without
        // rows.
        if (rows < 0) zp::raise(PyExc_Exception, "X must be > pred_win for this option");
    }
    // The row is repeated `pred_win` times along the columns, so targets stay together within a
    // step: the row [4, 7] with a horizon of 3 becomes [4, 7, 4, 7, 4, 7]. Any prediction type but
    // 'sliding' leaves rows at 1.
    return zp::lib::numpy().attr("tile")(self.attr("_last_known_value"), py::make_tuple(rows, p.pred_win));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A baseline forecaster that repeats one known row of the target columns.";
    zp::ClassBuilder c(m, "ZeroModel", zp::state_space_bases(true), "A base line prediction model : predict what you know");
    c.init<ZeroParams>();
    c.def("fit", "(self, X, y=None)", fit,
          "Keeps the row `lookback_win` places from the end of the target columns (the first row when the table "
          "is shorter) as `_last_known_value`; a data frame is read by position. y is ignored.");
    c.def("predict", "(self, X=None, prediction_type='forecast')", predict,
          "The kept row written `pred_win` times side by side: one row, or with 'sliding' one row per window of "
          "`pred_win` rows of X (X required; fewer than `pred_win` - 1 rows raise). Only the row count of X is "
          "read.");
    c.finish();
}
