// ForecastingAlgorithm: the client's wrapper of an engine forecasting algorithm
// with exogenous regressors, trained on whole series.
#include "zentra/py/module.hpp"
#include "zentra/py/morva/convert.hpp"
#include "zentra/py/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

ZENTRA_MODULE(m) {
    m.doc() = "The client's wrapper of an engine forecasting algorithm with exogenous regressors.";
    zm::use_engine(m);
    zp::ClassBuilder c(m, "ForecastingAlgorithm", {},
                       "An engine forecasting algorithm with exogenous regressors: trained on whole series and "
                       "asked for forecasts a number of steps ahead.");
    c.def("__init__", "(self, tsc, algorithm)", [](py::object self, py::object tsc, py::object algorithm) {
        if (algorithm.is_none()) zm::type_error("algorithm", "an engine forecasting algorithm", algorithm);
        self.attr("_tsc") = tsc;
        self.attr("_j_algorithm") = algorithm;
    });
    auto engine = [](py::handle self) { return self.attr("_j_algorithm"); };
    c.def(
        "update_model", "(self, values, exog_rows)",
        [engine](py::object self, py::object values, py::object rows) { engine(self).attr("update_model")(values, rows); },
        "Appends the values (and one row of regressors per value, or [] for none) and refits.");
    c.def(
        "forecast_ahead", "(self, steps, exog_row)",
        [engine](py::object self, py::handle steps, py::object row) {
            return zm::to_real(engine(self).attr("forecast_ahead")(zm::to_int64(steps, "steps"), row), "forecast");
        },
        "The forecast steps after the last training value with the given regressor row (None or [] without "
        "regressors).");
    c.def("is_initialized", "(self)", [engine](py::object self) { return zm::to_bool(engine(self).attr("is_initialized")()); });
    c.def("reset_model", "(self)", [engine](py::object self) { engine(self).attr("reset_model")(); });
    c.property("last_time_updated", [engine](py::object self) { return engine(self).attr("last_time_updated"); });
    c.property("average_interval", [engine](py::object self) { return engine(self).attr("average_interval"); });
    zm::add_context_free_pickling(c);
    c.finish();
}
