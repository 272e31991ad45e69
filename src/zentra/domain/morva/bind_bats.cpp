// Binding of the BATS algorithm.
#include <pybind11/stl.h>

#include "zentra/engine/forecasting/bats.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/package_tree.hpp"

namespace zentra::py::morva {

// Builds the class in steps: constructor, settings, class constant, engine state, then its path in
// the package tree. The ForecastAlgorithm base must already be registered with pybind11.
void bind_bats(py::module_ &m) {
    namespace eng = zentra::engine;
    using BATS = eng::BATSAlgorithm;
    py::class_<BATS, eng::ForecastAlgorithm, std::shared_ptr<BATS>> bats(
        m, "BATSAlgorithm",
        "BATS: optional Box-Cox transform, level, damped trend, up to two seasons and AR(1) errors; "
        "training_sample_size <= 0 means 8.");
    bats.def(py::init([](py::handle size, py::handle box_cox) {
                 // Starts from the default configuration and overwrites two fields, so the others
                 // keep the engine's defaults.
                 eng::BATSConfig c;
                 c.training_sample_size = to_int64(size, "training_sample_size");
                 c.box_cox = to_bool(box_cox);
                 return std::make_shared<BATS>(c);
             }),
             py::arg("training_sample_size"), py::arg("box_cox_transform"));
    bats.def(
        "settings",
        [](const BATS &a) {
            // The first two keys match the constructor's argument names, so they can be passed
            // back to it; required_count is derived and cannot. Values are read from the
            // algorithm's configuration, not from the original arguments.
            py::dict d;
            d["training_sample_size"] = a.config().training_sample_size;
            d["box_cox_transform"] = a.config().box_cox;
            d["required_count"] = a.config().required_count();
            return d;
        },
        "The algorithm's settings, for inspection.");
    bats.attr("DEFAULT_TRAINING_SAMPLE_SIZE") = eng::BATSConfig::kDefaultTrainingSampleSize;
    def_engine_state(bats);
    register_engine_path("time_series.forecasting.algorithms.BATS.BATSAlgorithm", bats);
}

}  // namespace zentra::py::morva
