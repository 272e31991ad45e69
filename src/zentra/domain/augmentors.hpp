// The data augmentation blocks of the outside package `ombra_ts` (jitter, noise, trend
// outlier): estimator-protocol transformers whose `transform` returns a perturbed copy of the
// given table, perturbing its feature and target columns (kernel zentra/augment/perturb).
#pragma once

#include <pybind11/pybind11.h>

#include "zentra/augment/perturb.hpp"

namespace zentra::py {

namespace py = pybind11;

// Builds the class `name` in `m`: __init__(self, feature_columns=None, target_columns=None,
// <seed>=None), with the seed parameter named `seed` for the noise block and `random_state`
// for the other two; `fit(x, y=None)` returns the block, `transform(x)` the perturbed copy.
void define_augmentor(py::module_ &m, const char *name, augment::Perturbation kind, const char *doc);

}  // namespace zentra::py
