// Preset grid for the regression stage lists (their lower-case candidate names).
#include "zentra/py/module.hpp"
#include "zentra/domain/param_grid.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    zp::define_param_grid(m, "Preset grid for the regression stage lists (their lower-case candidate names).", {
        {"ridge__alpha", {0.1, 1.0, 10.0}},
        {"linearregression__fit_intercept", {true, false}},
        {"decisiontreeregressor__max_depth", {3, 5, nullptr}},
        {"kneighborsregressor__n_neighbors", {3, 5, 10}},
        {"extratreesregressor__n_estimators", {50, 100}},
        {"gradientboostingregressor__n_estimators", {50, 100}},
        {"sgdregressor__alpha", {0.0001, 0.001}},
    });
}
