// The automatic regression ensemble under the package path of the forecasters built on it.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The automatic regression ensemble (the class of zentra_ts_libs.drell.estimators.regression."
              "ensemble_regression).";
    m.attr("EnsembleRegressor") =
        zp::import_attr("zentra_ts_libs.drell.estimators.regression.ensemble_regression", "EnsembleRegressor");
}
