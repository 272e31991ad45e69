// Preset grid for imbalanced classification stages.
#include "zentra/py/module.hpp"
#include "zentra/domain/param_grid.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    zp::define_param_grid(m, "Preset grid for imbalanced classification stages.", {
        {"logisticregression__class_weight", {nullptr, "balanced"}},
        {"randomforestclassifier__class_weight", {nullptr, "balanced"}},
    });
}
