// The engine forecaster under its second path: the very class of the client's module.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The engine forecaster (TarvoForecaster) under a second path.";
    zp::import_names(m, "zentra_ts_libs.deps.morva.sklearn_wrappers.forecasters.engine_forecaster_wrappers",
                     {"TarvoForecaster", "EXOGENOUS_MODELS"});
}
