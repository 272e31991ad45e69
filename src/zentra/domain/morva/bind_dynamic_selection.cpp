// Binding of the dynamic-selection algorithm and of the selection it creates (held by
// a client ForecastingModel as its engine model).
#include <pybind11/stl.h>

#include "zentra/engine/forecasting/dynamic_selection.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/package_tree.hpp"

namespace zentra::py::morva {

void bind_dynamic_selection(py::module_ &m) {
    namespace eng = zentra::engine;
    using Algorithm = eng::DynamicSelectionAlgorithm;
    using Selection = eng::DynamicSelection;
    // pybind11 needs a base class registered before a class that names it, so bind_forecasting,
    // which binds ForecastAlgorithm, has to run before this; bind_engine keeps that order.
    py::class_<Algorithm, eng::ForecastAlgorithm, std::shared_ptr<Algorithm>> alg(
        m, "RegularDynamicSelectionAlgorithm",
        "Dynamic selection among Holt-Winters additive and multiplicative, ARIMA and BATS, each trained on "
        "min_training_data points; the best is the lowest mean squared one-step error over the last "
        "error_history_length updates.");
    // Both arguments come in as plain handles, so pybind11 itself turns down no object by type;
    // to_int64 does the conversion and is given the argument's name.
    alg.def(py::init([](py::handle ehl, py::handle mtd) {
                return std::make_shared<Algorithm>(to_int64(ehl, "error_history_length"),
                                                   to_int64(mtd, "min_training_data"));
            }),
            py::arg("error_history_length"), py::arg("min_training_data"));
    alg.def(
        "settings",
        [](const Algorithm &a) {
            // The keys equal the constructor's keyword names, so the dict can be passed back as
            // keyword arguments to build an equal algorithm.
            py::dict d;
            d["error_history_length"] = a.error_history_length();
            d["min_training_data"] = a.min_training_data();
            return d;
        },
        "The algorithm's settings, for inspection.");
    def_engine_state(alg);
    register_engine_path("time_series.forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm", alg);

    // No constructor is bound here, so calling this class from Python raises a TypeError, and
    // unlike the algorithm it gets no path in the package tree.
    py::class_<Selection, std::shared_ptr<Selection>> sel(
        m, "OnlineDynamicSelection", "An engine dynamic selection among forecasting models, fed point by point.");
    // In describe, description_dict turns a one-value entry into a float and other lengths, zero
    // included, into a list, so an entry of varying length can change type between calls.
    sel.def("is_initialized", &Selection::is_initialized)
        .def_property_readonly("last_time_updated", &Selection::last_time_updated)
        .def_property_readonly("average_interval", &Selection::average_interval)
        .def_property_readonly("best", &Selection::best,
                               "The candidate forecasts come from (-1 before initialisation).")
        .def("describe", [](const Selection &s) { return description_dict(s.describe()); },
             "Ratings (mean squared recent one-step errors, NaN when not rated), active candidates, the best, "
             "and the configuration.");
    def_engine_state(sel);
}

}  // namespace zentra::py::morva
