// Preset grid for survival-analysis stages (none are catalogued yet).
#include "zentra/py/module.hpp"
#include "zentra/domain/param_grid.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) { zp::define_param_grid(m, "Preset grid for survival-analysis stages (none are catalogued yet).", {}); }
