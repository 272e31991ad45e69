// Preset grid for the imputer catalogue (steps named after the class with \"_imputer\" appended).
#include "zentra/py/module.hpp"
#include "zentra/domain/param_grid.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    zp::define_param_grid(m, "Preset grid for the imputer catalogue (steps named after the class with \"_imputer\" appended).", {
        {"pca_imputer__max_iter", {50, 100}},
        {"kernel_pca_imputer__max_iter", {50, 100}},
        {"truncated_svd_imputer__max_iter", {50, 100}},
        {"incremental_pca_imputer__max_iter", {50, 100}},
    });
}
