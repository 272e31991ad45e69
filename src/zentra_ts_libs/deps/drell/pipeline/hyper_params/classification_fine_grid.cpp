// Preset grid for classification stages.
#include "zentra/py/module.hpp"
#include "zentra/domain/param_grid.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    zp::define_param_grid(m, "Preset grid for classification stages.", {
        {"logisticregression__C", {0.1, 1.0, 10.0}},
        {"svc__C", {0.1, 1.0, 10.0}},
        {"randomforestclassifier__n_estimators", {50, 100}},
        {"decisiontreeclassifier__max_depth", {3, 5, nullptr}},
    });
}
