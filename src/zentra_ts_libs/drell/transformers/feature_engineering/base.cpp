// The marker base of target-transforming window transformers, as the forecasters of
// the second transformer tree import it: the very class of the package's feature
// engineering base, so that one isinstance test serves both trees.
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Base classes of the second transformer tree.";
    m.attr("TargetTransformer") =
        zp::import_attr("zentra_ts_libs.deps.drell.feature_engineering.base", "TargetTransformer");
}
