// MovingAverageModel: a baseline forecaster whose forecasts are NaN-skipping means of
// the look-back window, rolled forward over the horizon.
#include <algorithm>

#include "zentra/baseline/baseline.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/state_space.hpp"
#include "zentra/py/type_check.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zb = zentra::baseline;

namespace {

// The initial values of the two window lengths repeat the defaults given in `declare`; change them
// together.
struct MovingParams {
    py::object target_columns;  // positions, or whatever target_selection takes
    std::int64_t lookback_win = 1;
    std::int64_t pred_win = 1;
    template <class D>
    static void declare(D &d) {
        d.param("time_column", zp::fresh_list({0}), "Position of the time column; stored, never read.");
        d.param("feature_columns", zp::fresh_list({0}), "Positions of the input columns; stored, never read.");
        d.param("target_columns", &MovingParams::target_columns, zp::fresh_list({0}),
                "Positions of the columns to forecast, in output order.");
        d.param("lookback_win", &MovingParams::lookback_win, 1, "Rows of the window whose mean is taken.");
        d.param("pred_win", &MovingParams::pred_win, 1, "Forecast steps.");
    }
};

// Rejects negative values before the cast, which would otherwise turn -1 into a huge window. Zero
// is let through and gives an empty window.
std::size_t lookback_of(py::handle self) {
    const auto lb = zp::read_param<std::int64_t>(self, "lookback_win");
    if (lb < 0) zp::raise(PyExc_ValueError, "lookback_win must not be negative, got " + std::to_string(lb));
    return static_cast<std::size_t>(lb);
}

// A two-dimensional float64 table of the given rows.
zp::f64_array table_2d(py::object X) {
    // A one-dimensional X is refused rather than taken as a single column.
    zp::f64_array a = zp::as_f64(X);
    zp::require_ndim(a, 2, "X");
    return a;
}

py::object fit(py::object self, py::object X, py::object) {
    zp::f64_array values = zp::as_f64(zp::target_selection(X, zp::read<MovingParams>(self).target_columns));
    const std::size_t lb = lookback_of(self);
    const py::ssize_t rows = values.shape(0);
    // With 10 rows and a look-back of 3 the window starts at row 7; with 2 rows it starts at 0.
    // The comparison is needed because a start of 2 - 3 = -1 would count from the end in a Python
    // slice and keep just the last row.
    const py::ssize_t start = lb > static_cast<std::size_t>(rows) ? 0 : rows - static_cast<py::ssize_t>(lb);
    // The copy detaches the window from the training table, so later changes to that table do not
    // reach the forecasts and the whole table is not kept alive by a few rows.
    self.attr("lookback_X") = values[py::slice(start, rows, 1)].attr("copy")();
    return self;
}

// Shared by both 'forecast' branches of `predict`. Each mean feeds the next step: a one-column
// window of 1, 3 gives 2, the window becomes 3, 2, and the second step gives 2.5.
py::array roll(const zp::f64_array &window, std::size_t rows, std::size_t cols, std::int64_t steps) {
    // A negative horizon is treated as 0, giving a result with no rows instead of wrapping to a
    // huge count.
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(steps, 0));
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(cols)});
    ::zentra::py::WithoutGil nogil;
    zb::rolling_mean_forecast(window.data(), rows, cols, n, out.mutable_data());
    return out;
}

// Checks the prediction type before it reads any parameter or X. Output layout differs from
// MeanModel: steps are rows here and each column is one series.
py::array predict(py::object self, py::object X, py::object prediction_type) {
    zp::check_type(prediction_type, zp::str_type(), "prediction_type", "predict", zp::NoneOk::yes);
    const bool forecast = zp::is_prediction_type(prediction_type, "forecast");
    const bool sliding = zp::is_prediction_type(prediction_type, "sliding");
    if (!forecast && !sliding)
        zp::raise(PyExc_ValueError, "prediction_type must be 'forecast' or 'sliding', got " +
                                        py::repr(prediction_type).cast<std::string>());
    const auto pred_win = zp::read_param<std::int64_t>(self, "pred_win");
    const std::size_t lb = lookback_of(self);
    if (forecast) {
        if (X.is_none()) {
            // Read back from the object, where it can have been replaced since the fit, hence the
            // checks of its dimensions and width before raw memory is passed on.
            zp::f64_array window = zp::as_f64(self.attr("lookback_X"));
            zp::require_ndim(window, 2, "lookback_X");
            const auto cols = static_cast<std::size_t>(zp::length(zp::read<MovingParams>(self).target_columns));
            // Fails when `target_columns` has changed in number since the fit, in place of a
            // forecast whose width disagrees with the parameter.
            if (static_cast<std::size_t>(window.shape(1)) != cols)
                zp::raise(PyExc_ValueError, "the fitted window has " + std::to_string(window.shape(1)) +
                                                " columns, target_columns " + std::to_string(cols));
            return roll(window, static_cast<std::size_t>(window.shape(0)), cols, pred_win);
        }
        // A given X is used with all of its columns; `target_columns` is not applied to it, so the
        // result is as wide as X.
        zp::f64_array x = table_2d(X);
        const auto rows = static_cast<std::size_t>(x.shape(0)), cols = static_cast<std::size_t>(x.shape(1));
        // Taking the smaller count keeps the unsigned subtraction below from wrapping. With a
        // look-back of 5, an X of 2 rows gives n = 2 and a start of 0; with a look-back of 3, an X
        // of 10 rows gives a start of 7.
        const std::size_t n = std::min(rows, lb);
        zp::f64_array window = zp::as_f64(x[py::slice(static_cast<py::ssize_t>(rows - n), static_cast<py::ssize_t>(rows), 1)]);
        return roll(window, n, cols, pred_win);
    }
    if (X.is_none()) zp::raise(PyExc_Exception, "X cannot be None for this option");
    zp::f64_array x = table_2d(X);
    const auto rows = x.shape(0), cols = x.shape(1);
    // X must hold one look-back window and the horizon after it: look-back 3 and pred_win 2 need
    // at least 5 rows. The horizon matters only for this check; it does not alter the number of
    // rows returned.
    if (rows < static_cast<py::ssize_t>(lb) + pred_win) zp::raise(PyExc_Exception, "size of X is not enough for this option");
    // Ten rows with a look-back of 3 give 7 windows, the last covering rows 6 to 8, so that a
    // following row exists for each. The clamp matters for a negative `pred_win`, which can let
    // fewer rows than the look-back pass the check above.
    const py::ssize_t windows = std::max<py::ssize_t>(rows - static_cast<py::ssize_t>(lb), 0);
    zp::f64_array out = zp::new_f64({windows, cols});
    ::zentra::py::WithoutGil nogil;
    // Writes one row of means per window straight into `out`, so the row count computed above must
    // agree with what the kernel produces for the same `rows` and look-back.
    zb::sliding_means(x.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), lb, out.mutable_data());
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A baseline forecaster: NaN-skipping means of the look-back window.";
    zp::ClassBuilder c(m, "MovingAverageModel", zp::state_space_bases(true),
                       "A baseline prediction model : predicts mean of the lookback window");
    c.init<MovingParams>();
    c.def("fit", "(self, X, y=None)", fit,
          "Keeps the last `lookback_win` rows of the target columns (all rows when fewer) as `lookback_X`; a data "
          "frame is read by position. y is ignored.");
    c.def("predict", "(self, X=None, prediction_type='forecast')", predict,
          "'forecast': `pred_win` rows rolled forward from the fitted window (X None) or from the last "
          "`lookback_win` rows of X, each the NaN-skipping mean of the window, which then takes it as its newest "
          "row and drops its oldest. 'sliding': the mean of every run of `lookback_win` rows of X that ends before "
          "its last row. Any other prediction type raises ValueError.");
    c.finish();
}
