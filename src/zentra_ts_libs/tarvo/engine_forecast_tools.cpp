// The engine forecaster's utilities (TarvoUtils).  The class lives here, outside the
// engine client package, so that importing it does not start the engine; the client's
// path `...sklearn_wrappers.utils.engine_forecast_tools` binds this very class.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/engine_utils.hpp"

ZENTRA_MODULE(m) {
    m.doc() = "Utilities of the engine forecaster: splits, error metrics, initial sizes and season lengths.";
    zentra::py::morva::define_forecast_tools(m);
}
