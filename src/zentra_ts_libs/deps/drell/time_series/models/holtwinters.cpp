// HoltWinters: additive triple exponential smoothing (level, trend, a seasonal component
// of fixed length) of one univariate series.
#include <algorithm>
#include <span>

#include "zentra/baseline/baseline.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/shared_errors.hpp"
#include "zentra/domain/state_space.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zb = zentra::baseline;

namespace {

// The initial values of the fields repeat the defaults given in `declare`; change the two
// together.
struct HoltWintersParams {
    std::int64_t season_len = 24;
    double alpha = 0.5, beta = 0.5, gamma = 0.5;
    template <class D>
    static void declare(D &d) {
        d.param("time_column", zp::fresh_list({0}), "Stored only.");
        d.param("feature_columns", zp::fresh_list({0}), "Stored only.");
        d.param("target_columns", zp::fresh_list({0}), "Stored only.");
        // Read in two ways: `fit` loads it with the smoothing factors, while `season_of` fetches
        // it alone and checks its range. Code that needs the length as a divisor or a size should
        // go through `season_of`.
        d.param("season_len", &HoltWintersParams::season_len, 24, "Season length: observations per season.");
        d.param("alpha", &HoltWintersParams::alpha, 0.5, "Level smoothing factor.");
        d.param("beta", &HoltWintersParams::beta, 0.5, "Trend smoothing factor.");
        d.param("gamma", &HoltWintersParams::gamma, 0.5, "Seasonal smoothing factor.");
    }
};

// Converts to float64 and insists on one dimension, so a one-column table is refused rather than
// flattened.
zp::f64_array series_of(py::object series) {
    zp::f64_array y = zp::as_f64(series);
    zp::require_ndim(y, 1, "series");
    return y;
}

// The span borrows the array's memory and owns nothing: the array must stay alive, in a named
// variable, for as long as the span is used.
std::span<const double> view(const zp::f64_array &a) { return {a.data(), static_cast<std::size_t>(a.size())}; }

// Reads the parameter from the object at each call, so a change made after `fit` is seen by
// `predict`.
std::size_t season_of(py::handle self) {
    const auto L = zp::read_param<std::int64_t>(self, "season_len");
    // Zero gets Python's own division error, apart from the ValueError for negative lengths. Both
    // must be caught before the cast below, which would turn -1 into a huge unsigned length.
    if (L == 0) zp::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    if (L < 0) zp::raise(PyExc_ValueError, "season_len must be positive, got " + std::to_string(L));
    return static_cast<std::size_t>(L);
}

// The series must hold two full seasons for the initial trend.
void require_two_seasons(const zp::f64_array &y, std::size_t L) {
    // The reported index is that of the first value missing from the second season. With L = 24, a
    // series of 30 values reports index 30, and a series of 10 values reports index 24, where the
    // second season would begin.
    if (static_cast<std::size_t>(y.size()) < 2 * L)
        zp::raise_index_out_of_bounds(static_cast<long long>(std::max(static_cast<std::size_t>(y.size()), L)), 0,
                                      y.size());
}

py::array to_array(const std::vector<double> &v) {
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(v.size())});
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

py::list to_list(const std::vector<double> &v) {
    py::list out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::float_(v[i]);
    return out;
}

// The result vector is declared outside the block because it has to outlive it: the kernel fills
// it without the GIL, and `to_array` then needs the GIL to create the numpy array.
py::array initial_seasonal(py::object self, py::object series) {
    zp::f64_array y = series_of(series);
    const std::size_t L = season_of(self);
    std::vector<double> c;
    {
        ::zentra::py::WithoutGil nogil;
        c = zb::hw_initial_seasonal(view(y), L);
    }
    return to_array(c);
}

// The length check must come before the kernel, which compares the first season with the second
// and so needs 2 * L values.
double initial_trend(py::object self, py::object series) {
    zp::f64_array y = series_of(series);
    const std::size_t L = season_of(self);
    require_two_seasons(y, L);
    return zb::hw_initial_trend(view(y), L);
}

// Computes everything before it stores anything, so a series or parameter that raises on the way
// leaves the attributes of an earlier fit unchanged.
py::object fit(py::object self, py::object series) {
    const auto p = zp::read<HoltWintersParams>(self);
    // Calls the C++ functions directly, not the Python methods `_initial_seasonal` and
    // `_initial_trend`, so overriding those in a subclass does not change the fit.
    py::array c0 = initial_seasonal(self, series);
    const double b0 = initial_trend(self, series);
    zp::f64_array y = series_of(series);
    zp::f64_array c = zp::as_f64(c0);
    zb::HoltWintersFit f;
    {
        ::zentra::py::WithoutGil nogil;
        // The season length is not passed separately: the kernel receives it only as the size of
        // the component vector, which `initial_seasonal` made `season_len` long. `y` and `c` keep
        // the memory behind the raw pointers alive during the call.
        f = zb::hw_smooth(view(y), std::vector<double>(c.data(), c.data() + c.size()), b0, p.alpha, p.beta, p.gamma);
    }
    self.attr("trend_") = py::float_(f.trend);
    self.attr("smooth_") = py::float_(f.smooth);
    self.attr("seasonals_") = to_array(f.seasonals);
    self.attr("predictions_") = to_list(f.fitted);
    return self;
}

// Rebuilds the smoothing state from the attributes that `fit` stored, so it fails with
// AttributeError on an object that was never fitted.
py::list predict(py::object self, std::int64_t n_preds) {
    py::list fitted = self.attr("predictions_");
    zb::HoltWintersFit f;
    f.smooth = self.attr("smooth_").cast<double>();
    f.trend = self.attr("trend_").cast<double>();
    zp::f64_array c = zp::as_f64(self.attr("seasonals_"));
    const std::size_t L = season_of(self);
    // Catches a `season_len` changed since the fit. The slot of a forecast is found modulo the
    // number of components, so the stored ones are meaningful only for the length they were fitted
    // with.
    if (static_cast<std::size_t>(c.size()) != L)
        zp::raise(PyExc_ValueError, "seasonals_ holds " + std::to_string(c.size()) + " components, season_len is " +
                                        std::to_string(L));
    f.seasonals.assign(c.data(), c.data() + c.size());
    // One fitted value exists per observation, so this length is also the N that places the
    // forecasts in the season.
    const std::size_t n = static_cast<std::size_t>(fitted.size());
    // A negative `n_preds` counts as 0 and yields the fitted values alone; without the clamp the
    // cast would ask for an enormous horizon. Example: with 48 observations, season_len 24, level
    // 10 and trend 0.5, the first forecast is 10.5 plus component (48 - 1 + 1) mod 24 = 0.
    const std::vector<double> ahead = zb::hw_forecast(f, n, static_cast<std::size_t>(std::max<std::int64_t>(n_preds, 0)));
    py::list out(n + ahead.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = fitted[i];
    // Forecasts go in after the n fitted values: with n = 48 the first one lands at index 48.
    for (std::size_t h = 0; h < ahead.size(); ++h) out[n + h] = py::float_(ahead[h]);
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Additive Holt-Winters smoothing of one univariate series.";
    zp::ClassBuilder c(m, "HoltWinters", zp::state_space_bases(false),
                       "Additive triple exponential smoothing (level, trend and a seasonal component of "
                       "`season_len` slots) of a one-dimensional series; `predict` continues the last level and "
                       "trend and adds the seasonal component of the matching slot.");
    c.init<HoltWintersParams>();
    c.def("_initial_seasonal", "(self, series)", initial_seasonal,
          "The `season_len` initial seasonal components: per slot, the mean over the full seasons of the value "
          "minus its season's average.");
    c.def("_initial_trend", "(self, series)", initial_trend,
          "The mean difference between the first two seasons, position by position, divided by `season_len` "
          "once more; the series needs two full seasons (IndexError otherwise).");
    c.def("fit", "(self, series)", fit,
          "Runs the smoothing over the whole series and stores `smooth_`, `trend_`, `seasonals_` and "
          "`predictions_` (one fitted value per observation, the first the first observation itself).");
    c.def("predict", "(self, n_preds=10)", predict,
          "A new list: the fitted values followed by `n_preds` forecasts (level + h trend + the component of "
          "slot (N - 1 + h) mod season_len). `predictions_` is left as fit left it, so every call returns the "
          "same list.");
    c.finish();
}
