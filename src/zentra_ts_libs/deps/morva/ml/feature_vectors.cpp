// feature_vectors: prepare_predictions, the very function of FeatureVectors.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

// Publishes prepare_predictions by reading it off the imported class once, when the module loads,
// with no wrapper around it; replacing the class attribute later leaves this one as it was.
ZENTRA_MODULE(m) {
    m.doc() = "Labelled windows of series: prepare_predictions (the function of data_preparation.FeatureVectors).";
    zm::use_engine(m);
    py::object cls = zp::import_attr("zentra_ts_libs.deps.morva.data_structures.ml.data_preparation", "FeatureVectors");
    m.attr("prepare_predictions") = cls.attr("prepare_predictions");
}
