// The Jitter augmentation block.
#include "zentra/domain/augmentors.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

// Defines the module's one block by handing its name, the jitter perturbation kind and its help
// text to the shared define_augmentor helper.
ZENTRA_MODULE(m) {
    m.doc() = "The Jitter augmentation block.";
    zp::define_augmentor(m, "Jitter", zentra::augment::Perturbation::jitter,
                         "Small random jitter: each value of the perturbed columns moves by up to half the column's mean absolute step (uniform draws).");
}
