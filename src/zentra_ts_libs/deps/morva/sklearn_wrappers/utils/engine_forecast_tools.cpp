// The engine forecaster's utilities under the client's path: the class and logger of
// zentra_ts_libs.tarvo.engine_forecast_tools themselves (one class, two import paths).
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Utilities of the engine forecaster: splits, error metrics, initial sizes and season lengths.";
    zp::import_names(m, "zentra_ts_libs.tarvo.engine_forecast_tools", {"TarvoUtils", "logger", "logging", "math", "os"});
}
