// The static autoencoder of the incident example over single samples of segmented discrete
// symbols: its model object, the one-hot feed list and the two reconstruction losses.
#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kGraphKeys{"zentra_ts_libs._nn_graph", "GraphKeys"};
const zp::LazyAttr kModelGraph{"zentra_ts_libs._nn_graph", "ModelGraph"};
const zp::LazyAttr kModelWrapper{"zentra_ts_libs._nn_graph", "ModelWrapper"};

// Checks the arguments, declares named references for the inputs and the bottleneck, then hands
// the whole network to `_build` as one dictionary of settings. Each call starts from a new
// ModelGraph, but `self.inputs` is overwritten and refers to the latest one.
py::tuple get_model_graph(py::object self, py::object nhidden, py::object activation, py::object dropoutp,
                          py::object learning_rate, py::object tensorboard_verbose, py::object tensorboard_dir,
                          py::object checkpoint_path, py::object max_checkpoints, py::object which_loss) {
    // The first call yields the class, the second constructs the graph.
    py::object graph = kModelGraph()();
    // The type test comes first, so None or an array ends in the ValueError below instead of being
    // compared with a string.
    const bool ce = py::isinstance<py::str>(which_loss) && zp::py_eq(which_loss, py::str("CE"));
    const bool mse = py::isinstance<py::str>(which_loss) && zp::py_eq(which_loss, py::str("mean_square"));
    if (!ce && !mse)
        zp::raise(PyExc_ValueError, "ERROR: unknown loss requested (" + py::str(which_loss).cast<std::string>() + ")");
    py::object keys = kGraphKeys();
    std::vector<std::int64_t> widths;
    std::int64_t W = 0, k = 0;
    // For [("discrete", 5), ("discrete", 3)] the loop declares seg0_inputoh of width 5 and
    // seg1_inputoh of width 3, and leaves widths = [5, 3] and W = 8.
    for (py::handle entry : py::iter(self.attr("input_descr"))) {
        auto [segtype, cardinality] = zp::unpack_pair(entry);
        if (!zp::py_eq(segtype, py::str(zp::kDiscreteKeyword)))
            zp::raise(PyExc_RuntimeError, "This implementation does not allow vector input.");
        // References are added in segment order, the same order in which `create_input_feed_list`
        // returns its arrays; changing one order without the other would pair arrays with the
        // wrong segments.
        graph.attr("add_to_collection")(keys.attr("INPUTS"), graph.attr("_ref")("seg" + std::to_string(k) + "_inputoh",
                                                                                py::make_tuple(py::none(), cardinality)));
        widths.push_back(zp::py_int(cardinality).cast<std::int64_t>());
        W += widths.back();
        ++k;
    }
    // The None leaves the number of rows open. Assigned after the loop, so a rejected segment
    // leaves the previous value in place.
    self.attr("inputs") = graph.attr("_ref")("inputs", py::make_tuple(py::none(), W));
    // argmin returns the first of equal minima: [64, 16, 16] gives 1. It raises on an empty
    // `nhidden`, so the index into `hidden` further down has an element to hit.
    const auto bottleneck_id = py::int_(zp::lib::numpy().attr("argmin")(nhidden)).cast<std::int64_t>();
    std::vector<std::int64_t> hidden;
    for (py::handle w : py::iter(nhidden)) {
        const auto v = zp::py_int(w).cast<std::int64_t>();
        if (v < 1) zp::raise(PyExc_ValueError, "every hidden layer needs at least one unit, got " + std::to_string(v));
        hidden.push_back(v);
    }
    // -1 stands for "no dropout given"; it lies outside the accepted range and so cannot be
    // confused with an explicit 0.
    double dropout = -1.0;
    if (!dropoutp.is_none()) {
        dropout = py::float_(dropoutp).cast<double>();
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // rejected too.
        if (!(dropout >= 0.0 && dropout < 1.0))
            zp::raise(PyExc_ValueError, "dropoutp must lie in [0, 1), got " + py::repr(dropoutp).cast<std::string>());
    }
    // With [64, 16, 16] this is hidden_1 of shape (None, 16). The embedding server fetches it
    // through this collection, without knowing the layer's index.
    graph.attr("add_to_collection")(keys.attr("BOTTLENECK"), graph.attr("_ref")("hidden_" + std::to_string(bottleneck_id),
                                                                                py::make_tuple(py::none(), hidden[bottleneck_id])));
    py::dict settings;
    settings["kind"] = "static";
    settings["segments"] = py::cast(widths);
    settings["hidden"] = py::cast(hidden);
    settings["activation"] = py::str(activation);
    settings["dropout"] = dropout;
    // The check at the top leaves mean_square as the one other possibility.
    settings["loss"] = ce ? "CE" : "mean_square";
    settings["learning_rate"] = py::float_(learning_rate);
    graph.attr("_build")(settings);
    // The first layer carries no number: three hidden layers give FullyConnected, FullyConnected_1
    // and FullyConnected_2. The linear output layer gets no entry, as the loop runs over the
    // hidden widths.
    for (std::size_t i = 0; i < hidden.size(); ++i) {
        const std::string layer = i == 0 ? std::string("FullyConnected") : "FullyConnected_" + std::to_string(i);
        graph.attr("add_to_collection")(keys.attr("REGULARIZATION_LOSSES"),
                                        graph.attr("_ref")("regularization/" + layer + "/W", py::tuple()));
    }
    // Encoding is pointed at the bottleneck collection, prediction at the linear output, which is
    // as wide as the joined one-hot input.
    graph.attr("_encode_key") = keys.attr("BOTTLENECK");
    graph.attr("_predict_ref") = graph.attr("_ref")("output", py::make_tuple(py::none(), W));
    py::object model = kModelWrapper()(graph, py::arg("tensorboard_verbose") = tensorboard_verbose,
                                       py::arg("tensorboard_dir") = tensorboard_dir,
                                       py::arg("checkpoint_path") = checkpoint_path,
                                       py::arg("max_checkpoints") = max_checkpoints);
    // The graph is returned beside the wrapper because callers need it to look up collections.
    return py::make_tuple(model, graph);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Static multilayer autoencoder over one-hot encoded segments of discrete symbols.";
    if (zp::alias_bare_name(m, "static_autoencoder_model",
                            "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.static_autoencoder_model"))
        return;
    m.attr("DISCRETE_KEYWORD") = py::str(zp::kDiscreteKeyword);
    py::object keys = kGraphKeys();
    // Sets the attribute on the GraphKeys object shared through `_nn_graph`, not on a private
    // copy. Both `get_model_graph` and the embedding server read it from there, so this module
    // body must have run before either does.
    keys.attr("BOTTLENECK") = "bottleneck";
    m.attr("GraphKeys") = keys;

    zp::ClassBuilder c(m, "static_autoencoder_oh", {},
                       "Multilayer autoencoder over single samples whose narrowest hidden layer is the embedding.");
    c.def(
        "__init__", "(self, input_descr)",
        [](py::object self, py::object input_descr) {
            self.attr("input_descr") = input_descr;
            // Stays None until `get_model_graph` has run.
            self.attr("inputs") = py::none();
            // A tuple is refused as well as an empty list; the type test comes first, so the
            // length is not asked of an object that may have none.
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
            // A joined one-hot row holds one 1 per segment, so it sums to the segment count. With
            // two segments, (0,1,0,0,0, 1,0,0) becomes 0.5 at both ones and sums to 1, the
            // probability distribution a single softmax over the row can match.
            py::object labels = zp::py_div(zp::lib::numpy().attr("asarray")(inputs, "float64"), py::float_(segments));
            return zp::softmax_cross_entropy(labels, preds);
        },
        "Mean over the samples of the softmax cross-entropy (one softmax over the whole width) of `preds` "
        "against the concatenated one-hot input (the second argument) divided by the number of segments.");
    // Static, so the embedding server can call it on the class without a model instance.
    c.def_static("create_input_feed_list", "(input_descr, X)",
                 [](py::object d, py::object X) { return zp::static_feed_list(d, X); },
                 "One float64 one-hot array (samples, cardinality) per segment, from column k of `X`; surplus "
                 "columns are ignored.");
    c.def("get_model_graph",
          "(self, nhidden, activation='tanh', dropoutp=None, learning_rate=0.001, tensorboard_verbose=0, "
          "tensorboard_dir='/tmp/tensorboard_log', checkpoint_path=None, max_checkpoints=0, which_loss='CE')",
          get_model_graph,
          "Builds the autoencoder anew and returns (ModelWrapper, ModelGraph): input dropout (training only) when "
          "`dropoutp` is given, one `activation` layer per entry of `nhidden` (weight decay 0.001 * 1/2 sum w^2 on "
          "each kernel), a linear output as wide as the input; the narrowest layer's output is the BOTTLENECK.");
    c.finish();
}
