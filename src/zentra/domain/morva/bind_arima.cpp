// Bindings of the ARIMA and ARMA algorithms.
#include <pybind11/stl.h>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/arima.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/config_fields.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/package_tree.hpp"

namespace zentra::py::morva {

namespace {

namespace eng = zentra::engine;

// required_count is computed by the configuration and is not a constructor argument; it is added
// here so that Python can see how much data the chosen settings call for.
py::dict arima_settings(const eng::ARIMAConfig &c) {
    py::dict d = settings_dict(c);
    d["required_count"] = c.required_count();
    return d;
}

// A template because the two bound classes have different py::class_ types. The lambda takes the
// ARIMA base by reference, which also accepts an ARMA object.
template <class Cls>
void add_state(Cls &cls) {
    cls.def("settings", [](const eng::RegularARIMAAlgorithm &a) { return arima_settings(a.config()); },
            "The algorithm's settings, for inspection.");
    def_engine_state(cls);
}

}  // namespace

void bind_arima(py::module_ &m) {
    using ARIMA = eng::RegularARIMAAlgorithm;
    using ARMA = eng::RegularARMAAlgorithm;
    // The shared_ptr holder lets Python and the engine own one algorithm together. pybind11 needs
    // the ForecastAlgorithm base registered before this line runs.
    py::class_<ARIMA, eng::ForecastAlgorithm, std::shared_ptr<ARIMA>> arima(
        m, "RegularARIMAAlgorithm",
        "ARIMA: differencing order by the KPSS test (d = -1), orders by AICc within the bounds (a negative "
        "maximum means MAX_ORDER), conditional-sum-of-squares fits; min_training_data <= 0 lets the orders "
        "decide the training size.");
    // Arguments arrive as raw handles and are converted here, the integers together with their
    // names. ARIMAConfig::arima takes them by position, so the lambda's parameters, the py::arg
    // names and this call must keep the same order; swapping two orders would still compile.
    arima.def(py::init([](py::handle ehl, py::handle full, py::handle force, py::handle mtd, py::handle p_min,
                          py::handle p_max, py::handle d, py::handle q_min, py::handle q_max) {
                  return std::make_shared<ARIMA>(eng::ARIMAConfig::arima(
                      to_int64(ehl, "error_horizon_length"), to_bool(full), to_bool(force),
                      to_int64(mtd, "min_training_data"), to_int64(p_min, "p_min"), to_int64(p_max, "p_max"),
                      to_int64(d, "d"), to_int64(q_min, "q_min"), to_int64(q_max, "q_max")));
              }),
              py::arg("error_horizon_length"), py::arg("use_full_error_history"), py::arg("force_model"),
              py::arg("min_training_data"), py::arg("p_min"), py::arg("p_max"), py::arg("d"), py::arg("q_min"),
              py::arg("q_max"));
    add_state(arima);
    // Set on the class, so Python can read the bound without building an algorithm.
    arima.attr("MAX_ORDER") = eng::ARIMAConfig::kMaxOrder;
    register_engine_path("time_series.forecasting.algorithms.arima.RegularARIMAAlgorithm", arima);

    // ARIMA is the declared base, so this registration has to follow the one above. Python then
    // sees an ARMA object as an instance of the ARIMA class too.
    py::class_<ARMA, ARIMA, std::shared_ptr<ARMA>> arma(
        m, "RegularARMAAlgorithm", "ARMA: ARIMA without differencing, with the full error history.");
    arma.def(py::init([](py::handle mtd, py::handle p_min, py::handle p_max, py::handle q_min, py::handle q_max) {
                 // arma_model takes the training size and the four order bounds; the error
                 // horizon, the history and force flags and d are not offered to the caller.
                 return std::make_shared<ARMA>(eng::ARIMAConfig::arma_model(
                     to_int64(mtd, "min_training_data"), to_int64(p_min, "p_min"), to_int64(p_max, "p_max"),
                     to_int64(q_min, "q_min"), to_int64(q_max, "q_max")));
             }),
             py::arg("min_training_data"), py::arg("p_min"), py::arg("p_max"), py::arg("q_min"), py::arg("q_max"));
    add_state(arma);
    register_engine_path("time_series.forecasting.algorithms.arima.RegularARMAAlgorithm", arma);
}

}  // namespace zentra::py::morva
