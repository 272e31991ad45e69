// The matrix-factorisation imputer presets under a second path.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

// Re-exports five imputer classes by importing them by name from the deps module, so this module
// defines no class of its own.
ZENTRA_MODULE(m) {
    m.doc() = "The matrix-factorisation imputer presets under a second path.";
    zp::import_names(m, "zentra_ts_libs.deps.drell.imputation.matrix_factor_imputers",
                     {"PCAImputer", "KernelPCAImputer", "TruncatedSVDImputer", "NMFImputer", "IncrementalPCAImputer"});
}
