// AutoImbalancedClassification: the automatic classification search whose default stage
// list pairs under-samplers with classifiers.
#include "zentra/domain/classification_search.hpp"
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The automatic classification search for imbalanced labels.";
    zp::define_classification_search(
        m, {"AutoImbalancedClassification", "auto_imbalanced_classifier_stage_graph",
            "Automatic classification search for imbalanced labels: the best path of a stage list whose "
            "default last stage also pairs every under-sampler with every base classifier."});
}
