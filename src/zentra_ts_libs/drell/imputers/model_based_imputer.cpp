// The model-based series imputer under a second path.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The model-based series imputer (PredictiveImputer) under a second path.";
    zp::import_names(m, "zentra_ts_libs.deps.drell.imputation.model_based_imputer", {"PredictiveImputer"});
}
