/*
 * Checks model orders before a statistical model is built, cuts out its single target series, and
 * forecasts from the fit result kept in `fitted_model_`. Prediction reads the target columns and
 * the horizon from the estimator's parameters, then follows one of three paths: in sample, one
 * forecast per sliding window, or one forecast after the sample or the new rows. Paths that extend
 * the result start from a deep copy, so one call does not change what the next one sees.
 */
#include "zentra/domain/statistical_forecast.hpp"

#include <optional>
#include <string_view>

#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/domain/state_space.hpp"

namespace zentra::py {

namespace {
const LazyAttr kDeepcopy{"copy", "deepcopy"};
}

py::object univariate_training_series(py::object self, py::object X) {
    X = table_values(X);
    py::object columns = read<StatisticalParams>(self).target_columns;
    if (length(columns) > 1) raise(PyExc_Exception, "Only supported univariate prediction");
    return target_selection(X, columns);
}

void require_convertible_orders(const char *cls, std::initializer_list<ModelOrder> orders, py::handle season) {
    constexpr std::string_view order_text = "a finite order that fits in 64 bits and whose state fits in memory";
    constexpr std::string_view seasonal_text =
        "a finite seasonal order that fits in 64 bits and whose state (the order times s lags) fits in memory";
    // Stays empty for a model without a season, which makes the loop below skip the memory check
    // of its seasonal orders.
    std::optional<double> s;
    if (season) {
        constexpr std::string_view season_text = "a finite season that fits in 64 bits and whose state fits in memory";
        const Where w = Where::parameter_of(cls, "s");
        s = read_64_bit_number(season, w, season_text);
        // whatever the seasonal orders, the library lays out a list of s entries (twice while it builds it)
        if (s && *s > 0.0) require_memory_for(*s * 2.0 * sizeof(void *), w, season, season_text);
    }
    for (const ModelOrder &o : orders) {
        const Where w = Where::parameter_of(cls, o.name);
        const std::string_view text = o.seasonal ? seasonal_text : order_text;
        const std::optional<double> v = read_64_bit_number(o.value, w, text);
        // Only a positive order is sized: squaring would turn an order of -3 into a plausible 9
        // lags.
        if (!v || *v <= 0.0) continue;
        if (o.seasonal && !(s && *s > 0.0)) continue;  // no season: the library refuses the order itself
        // a state of o lags (O * s for a seasonal order): its transition matrix alone holds lags**2 doubles
        const double lags = o.seasonal ? *v * *s : *v;
        // For example, order 2 with season 12 gives 24 lags, so 24 * 24 * 8 = 4608 bytes. The
        // product is taken in double, where huge orders grow large instead of wrapping round.
        require_memory_for(lags * lags * sizeof(double), w, o.value, text);
    }
}

py::object statistical_predict(py::object self, py::object X, py::object prediction_type) {
    py::object fitted = attr_or(self, "fitted_model_", py::none());
    if (fitted.is_none()) raise(PyExc_Exception, "model is not fitted");
    const auto p = read<StatisticalParams>(self);
    const py::object &columns = p.target_columns;
    // Runs before the mode is chosen, so a bad column selection fails in training mode too,
    // although that mode does not use X.
    if (!X.is_none()) X = target_selection(X, columns);
    const py::int_ pred_win(p.pred_win);
    py::object np = lib::numpy();
    if (is_prediction_type(prediction_type, "training")) return fitted.attr("predict")(py::arg("dynamic") = false);
    if (is_prediction_type(prediction_type, "sliding")) {
        if (X.is_none()) raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
        py::object running = kDeepcopy()(fitted);
        py::list forecasts;
        // Ten rows with pred_win 3 give 8 windows. With fewer rows than pred_win the count is zero
        // or negative, the loop does not run and the result is an empty array.
        const py::ssize_t windows = length(X) - static_cast<py::ssize_t>(p.pred_win) + 1;
        py::object shape = py::make_tuple(1, length(columns));
        for (py::ssize_t i = 0; i < windows; ++i) {
            // Forecast before extending: forecast i must know rows 0 to i - 1 but not row i.
            // Indexing one row drops a dimension, hence the reshape to 1 x columns.
            forecasts.append(running.attr("forecast")(pred_win));
            running = running.attr("extend")(X[py::int_(i)].attr("reshape")(shape));
        }
        return np.attr("array")(forecasts);
    }
    if (X.is_none() || length(X) == 0) return np.attr("asarray")(fitted.attr("forecast")(pred_win));
    py::object extended = kDeepcopy()(fitted).attr("extend")(X);
    return np.attr("asarray")(extended.attr("forecast")(pred_win));
}

}  // namespace zentra::py
