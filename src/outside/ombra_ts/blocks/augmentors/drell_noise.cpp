// The Noise augmentation block.
#include "zentra/domain/augmentors.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

// Defines the module's one block by passing its name, the noise perturbation kind and its help
// text to define_augmentor.
ZENTRA_MODULE(m) {
    m.doc() = "The Noise augmentation block.";
    zp::define_augmentor(m, "Noise", zentra::augment::Perturbation::noise,
                         "Additive Gaussian noise with a standard deviation of a tenth of each perturbed column's spread.");
}
