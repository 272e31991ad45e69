// The window-flattening imputer presets under a second path.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The window-flattening imputer presets under a second path.";
    zp::import_names(m, "zentra_ts_libs.deps.drell.imputation.window_flat_imputers",
                     {"FlattenIterativeImputer", "FlattenKNNImputer"});
}
