// The static autoencoder of the incident example over single samples of segmented discrete
// symbols: its model object, the one-hot feed list and the two reconstruction losses.
#include "zentra/py/autoencoder_models.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kGraphKeys{"zentra_ts_libs._nn_graph", "GraphKeys"};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Static multilayer autoencoder over one-hot encoded segments of discrete symbols.";
    if (zp::alias_bare_name(m, "static_autoencoder_model",
                            "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.static_autoencoder_model"))
        return;
    m.attr("DISCRETE_KEYWORD") = py::str(zp::kDiscreteKeyword);
    py::object keys = kGraphKeys();
    keys.attr("BOTTLENECK") = "bottleneck";
    m.attr("GraphKeys") = keys;

    zp::ClassBuilder c(m, "static_autoencoder_oh", {},
                       "Multilayer autoencoder over single samples whose narrowest hidden layer is the embedding.");
    c.def(
        "__init__", "(self, input_descr)",
        [](py::object self, py::object input_descr) {
            self.attr("input_descr") = input_descr;
            self.attr("inputs") = py::none();
            if (!py::isinstance<py::list>(input_descr) || py::len(input_descr) == 0) zp::raise_assertion();
        },
        "Stores the input description (a non-empty list of (type, cardinality) segments).");
    c.def(
        "_mean_square_autoloss", "(self, preds, _)",
        [](py::object, py::object preds, py::object inputs) { return zp::mean_square(inputs, preds); },
        "Mean over every element of (preds - inputs)^2; the second argument is the concatenated one-hot input.");
    c.def(
        "_cross_entropy", "(self, preds, _)",
        [](py::object self, py::object preds, py::object inputs) {
            const double segments = static_cast<double>(py::len(self.attr("input_descr")));
            py::object labels = zp::py_div(zp::lib::numpy().attr("asarray")(inputs, "float64"), py::float_(segments));
            return zp::softmax_cross_entropy(labels, preds);
        },
        "Mean over the samples of the softmax cross-entropy (one softmax over the whole width) of `preds` "
        "against the concatenated one-hot input (the second argument) divided by the number of segments.");
    c.def_static("create_input_feed_list", "(input_descr, X)",
                 [](py::object d, py::object X) { return zp::static_feed_list(d, X); },
                 "One float64 one-hot array (samples, cardinality) per segment, from column k of `X`; surplus "
                 "columns are ignored.");
    c.finish();
}
