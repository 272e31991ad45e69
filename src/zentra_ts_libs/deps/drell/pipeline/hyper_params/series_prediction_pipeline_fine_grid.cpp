// Preset grid for series prediction pipelines.
#include "zentra/py/module.hpp"
#include "zentra/domain/param_grid.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    zp::define_param_grid(m, "Preset grid for series prediction pipelines.", {
        {"ridge__alpha", {0.1, 1.0, 10.0}},
    });
}
