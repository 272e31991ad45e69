// AutoClassification: the automatic search over a classification stage list.
#include "zentra/domain/classification_search.hpp"
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The automatic classification search over a stage list of classification candidates.";
    zp::define_classification_search(
        m, {"AutoClassification", "auto_classifier_stage_graph",
            "Automatic classification search: the best path of a classification stage list."});
}
