// The TrendOutlier augmentation block.
#include "zentra/domain/augmentors.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

// Defines the module's one block by passing its name, the trend_outlier perturbation kind and its
// help text to the shared define_augmentor helper.
ZENTRA_MODULE(m) {
    m.doc() = "The TrendOutlier augmentation block.";
    zp::define_augmentor(m, "TrendOutlier", zentra::augment::Perturbation::trend_outlier,
                         "A drifting segment: a tenth of the rows (at least two) of each perturbed column get a ramp rising or falling to three standard deviations.");
}
