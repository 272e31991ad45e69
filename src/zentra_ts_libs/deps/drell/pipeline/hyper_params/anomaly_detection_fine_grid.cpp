// Preset grid for anomaly-detection stages.
#include "zentra/py/module.hpp"
#include "zentra/domain/param_grid.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    zp::define_param_grid(m, "Preset grid for anomaly-detection stages.", {
        {"isolationforest__n_estimators", {50, 100}},
        {"localoutlierfactor__n_neighbors", {10, 20}},
        {"oneclasssvm__nu", {0.05, 0.1}},
    });
}
