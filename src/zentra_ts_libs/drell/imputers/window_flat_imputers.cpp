// The window-flattening imputer presets under a second path.
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The window-flattening imputer presets under a second path.";
    // the very classes of the first path, made there on first read
    constexpr const char *kFrom = "zentra_ts_libs.deps.drell.imputation.window_flat_imputers";
    zentra::py::import_module(kFrom);
    zp::lazy_globals(m, {{"FlattenIterativeImputer", kFrom, "FlattenIterativeImputer"},
                         {"FlattenKNNImputer", kFrom, "FlattenKNNImputer"}});
}
