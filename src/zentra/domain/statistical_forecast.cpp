#include "zentra/domain/statistical_forecast.hpp"

#include <optional>
#include <string>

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

void require_orders_within(const char *cls, std::initializer_list<ModelOrder> orders, py::handle season,
                           py::ssize_t rows) {
    const std::string series = std::to_string(rows) + " rows of the training series";
    double s = 0.0;
    if (season) {
        const std::string expected = "a finite season of at most the " + series;
        const Where w = Where::parameter_of(cls, "s");
        if (const std::optional<double> v = read_finite_number(season, w, expected)) {
            if (*v > static_cast<double>(rows)) raise_wrong_value(w, expected, season);
            s = *v;
        }
    }
    for (const ModelOrder &o : orders) {
        const std::string expected =
            o.seasonal ? "a finite seasonal order whose lags (the order times s = " + py::repr(season).cast<std::string>() +
                             ") reach at most the " + series
                       : "a finite order of at most the " + series;
        const Where w = Where::parameter_of(cls, o.name);
        const std::optional<double> v = read_finite_number(o.value, w, expected);
        if (!v || *v <= 0.0) continue;
        const double reach = o.seasonal ? *v * s : *v;
        if (reach > static_cast<double>(rows)) raise_wrong_value(w, expected, o.value);
    }
}

py::object statistical_predict(py::object self, py::object X, py::object prediction_type) {
    py::object fitted = py::getattr(self, "fitted_model_", py::none());
    if (fitted.is_none()) raise(PyExc_Exception, "model is not fitted");
    const auto p = read<StatisticalParams>(self);
    const py::object &columns = p.target_columns;
    if (!X.is_none()) X = target_selection(X, columns);
    const py::int_ pred_win(p.pred_win);
    py::object np = lib::numpy();
    if (is_prediction_type(prediction_type, "training")) return fitted.attr("predict")(py::arg("dynamic") = false);
    if (is_prediction_type(prediction_type, "sliding")) {
        if (X.is_none()) raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
        py::object running = kDeepcopy()(fitted);
        py::list forecasts;
        const py::ssize_t windows = length(X) - static_cast<py::ssize_t>(p.pred_win) + 1;
        py::object shape = py::make_tuple(1, length(columns));
        for (py::ssize_t i = 0; i < windows; ++i) {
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
