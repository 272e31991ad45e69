// Preset grid for imputers of independent rows.
#include "zentra/py/module.hpp"
#include "zentra/domain/param_grid.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    zp::define_param_grid(m, "Preset grid for imputers of independent rows.", {
        {"simpleimputer__strategy", {"mean", "median", "most_frequent"}},
        {"knnimputer__n_neighbors", {3, 5, 10}},
    });
}
