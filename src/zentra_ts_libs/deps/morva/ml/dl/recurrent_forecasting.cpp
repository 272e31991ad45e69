// The recurrent network builder: a configuration's stack of (bidirectional) LSTM layers and
// one of four output heads, as a compiled network of the shared neural layer
// (zentra_ts_libs._nn), with its training, prediction, evaluation and files.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Used here only to find the class by name at call time, which lets free functions pass it as
// first argument to the static method constants.
zp::Globals G;

py::object nn(const char *name) { return zentra::py::import_module("zentra_ts_libs._nn").attr(name); }
py::object cls() { return G("LSTMForecasting"); }

// A dropout setting: None means 0.0, a given value passes on unchanged.
py::object rate_of(py::object v) { return v.is_none() ? py::object(py::float_(0.0)) : v; }

// Turns one layer entry into an unbuilt-on recurrent layer, or None for an unknown type. Both
// dropout attributes must exist on the entry; LayerConfig guarantees that by defaulting them to
// None, which becomes 0.0 here. `units` is read only once the type is known to be valid.
py::object get_layer(py::object layer, py::object last) {
    // both dropouts are read before the type
    py::object dropout = rate_of(layer.attr("dropout"));
    py::object recurrent_dropout = rate_of(layer.attr("recurrent_dropout"));
    py::object type = layer.attr("type");
    // The construction is wrapped in a lambda so that the plain and the bidirectional case share
    // identical settings, and no layer is created for an unknown type.
    auto lstm = [&] {
        py::dict kw;
        kw["dropout"] = dropout;
        kw["recurrent_dropout"] = recurrent_dropout;
        // A recurrent layer that feeds another one must pass on its output for every time step.
        // For the last layer the argument is left out, and its default, the final step only, gives
        // the head one vector per example.
        if (!zp::py_truth(last)) kw["return_sequences"] = py::bool_(true);
        return nn("LSTM")(layer.attr("units"), **kw);
    };
    // The comparison is exact, so "lstm" or "Lstm" falls through to None.
    if (zp::py_eq(type, py::str("LSTM"))) return lstm();
    // The wrapped layer already carries its dropouts and sequence setting. As the two directions
    // are concatenated, 128 units give an output 256 wide.
    if (zp::py_eq(type, py::str("BidirectionalLSTM"))) return nn("Bidirectional")(lstm());
    return py::none();
}
const zp::StaticMethod kGetLayer{
    "__get_layer__", "(layer, last=False)", get_layer,
    "The recurrent layer of one description: LSTM(units, dropout, recurrent_dropout) (None dropouts as 0.0) "
    "returning sequences unless `last` is true, wrapped in Bidirectional (outputs concatenated) for "
    "\"BidirectionalLSTM\"; None for any other type."};

// Turns the None of an unknown type into an error that names it. Without this step None would be
// appended as a layer and the failure would show up later, away from its cause.
void add_recurrent(py::list &layers, py::object entry, bool last) {
    py::object layer = kGetLayer(cls(), entry, py::bool_(last));
    if (layer.is_none())
        zp::raise(PyExc_TypeError, "unknown recurrent layer type " + py::cast<std::string>(py::repr(entry.attr("type"))) +
                                       ": a layer description's type is 'LSTM' or 'BidirectionalLSTM'");
    layers.append(layer);
}

// Assembles the recurrent stack, then the head with its matching loss and metrics, and compiles
// the result. The settings a head needs are read only in its own branch, so "ad" works with
// `num_classes` and the others left at None.
py::object build_model(py::object config) {
    py::object entries = config.attr("layers");
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(entries));
    py::list layers;
    // With three entries the loop adds 0 and 1 as sequence layers and entry 2 follows as the last
    // one. With a single entry the loop does not run. For an empty list the signed index below
    // becomes -1, which Python rejects for an empty list.
    for (py::ssize_t i = 0; i + 1 < n; ++i) add_recurrent(layers, entries[py::int_(i)], false);
    add_recurrent(layers, entries[py::int_(n - 1)], true);  // an empty list raises IndexError here

    py::object type = config.attr("prediction_type");
    // Metrics stay None for "value" and "distribution", which is why eval() returns a bare loss
    // for those two and a list for the others.
    py::object loss, metrics = py::none();
    auto is = [&](const char *name) { return zp::py_eq(type, py::str(name)); };
    if (is("ad")) {
        // Two sigmoid units score the two outputs independently, so they need not sum to 1, unlike
        // the softmax of the classification head.
        layers.append(nn("Dense")(2, py::arg("activation") = "sigmoid"));
        loss = py::str("binary_crossentropy");
        // The one-element tuple is converted to the list ["accuracy"]; passing the bare string to
        // py::list would split it into characters.
        metrics = py::list(py::make_tuple("accuracy"));
    } else if (is("classification")) {
        layers.append(nn("Dense")(config.attr("num_classes"), py::arg("activation") = "softmax"));
        loss = py::str("categorical_crossentropy");
        metrics = py::list(py::make_tuple("accuracy"));
    } else if (is("value")) {
        py::object features = config.attr("num_features"), length = config.attr("prediction_length");
        // The flat output must hold exactly as many values as the Reshape asks for: 3 features
        // over a prediction length of 4 need 12 units, reshaped to (4, 3), with time first.
        layers.append(nn("Dense")(zp::py_mul(features, length), py::arg("activation") = "linear"));
        layers.append(nn("Reshape")(py::make_tuple(length, features)));
        loss = py::str("mse");
    } else if (is("distribution")) {
        py::object features = config.attr("num_features"), buckets = config.attr("distribution_buckets"),
                   length = config.attr("prediction_length");
        // With 3 features, 10 buckets and length 4 this is 120 units. The Dense layer stays linear
        // because the softmax must come after the Reshape: there it normalises each group of 10
        // buckets, while applied here it would spread one distribution over all 120 values.
        layers.append(nn("Dense")(zp::py_mul(zp::py_mul(features, buckets), length)));
        layers.append(nn("Reshape")(py::make_tuple(length, features, buckets)));
        layers.append(nn("Activation")("softmax"));
        loss = py::str("categorical_crossentropy");
    } else {
        // An unset prediction type is None, equals none of the names and ends here too. Raising at
        // this point ensures that `loss` is set whenever compile is reached.
        zp::raise(PyExc_ValueError,
                  "Please specify a valid prediction type: 'ad', 'classification', 'value' or 'distribution' "
                  "(got " + py::cast<std::string>(py::repr(type)) + ")");
    }
    py::object model = nn("Network")(layers);
    model.attr("compile")(py::arg("loss") = loss, py::arg("optimizer") = "adam", py::arg("metrics") = metrics);
    return model;
}
const zp::StaticMethod kBuildModel{
    "__build_model__", "(config)", build_model,
    "The compiled network of `config`: the recurrent stack first (an entry of another type raises TypeError "
    "naming it, an empty `layers` IndexError), then the head; a prediction type other than \"ad\", "
    "\"classification\", \"value\" and \"distribution\" (exact) raises ValueError."};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The recurrent network builder: LSTM stacks with an anomaly, class, value or distribution head.";
    G.bind(m);

    zp::ClassBuilder c(
        m, "LSTMForecasting", {},
        "A compiled recurrent network built from a configuration (`Config`): one LSTM or bidirectional LSTM "
        "per entry of `layers` (every one but the last returns its whole sequence, the last its final step), "
        "then the head `prediction_type` selects:\n"
        "- \"ad\": Dense(2, sigmoid), binary cross-entropy, accuracy (binary, at 0.5);\n"
        "- \"classification\": Dense(num_classes, softmax), categorical cross-entropy, accuracy (arg-max);\n"
        "- \"value\": Dense(num_features * prediction_length), Reshape((prediction_length, num_features)), mse;\n"
        "- \"distribution\": Dense(num_features * distribution_buckets * prediction_length), "
        "Reshape((prediction_length, num_features, distribution_buckets)), softmax over the buckets, "
        "categorical cross-entropy.\n"
        "Adam with its defaults (learning rate 0.001). `model` is a zentra_ts_libs._nn.Network whose first "
        "train, predict or eval fixes the input width; its weights come from a seed drawn from numpy's global "
        "generator when it is built, so numpy.random.seed repeats a run. Training is silent.");
    c.def(
        "__init__", "(self, config)",
        [](py::object self, py::object config) {
            // The network is built once, in the constructor, so changing the Config object
            // afterwards has no effect on this instance.
            self.attr("model") = kBuildModel(py::type::of(self), config);
        },
        "Builds and compiles the network of `config` (the configuration is not kept).");
    c.def(kBuildModel);
    c.def(kGetLayer);
    c.def(
        "train", "(self, x, y, batch_size, epochs, shuffle=True)",
        [](py::object self, py::object x, py::object y, py::object batch_size, py::object epochs, py::object shuffle) {
            self.attr("model").attr("fit")(x, y, py::arg("batch_size") = batch_size, py::arg("epochs") = epochs,
                                           py::arg("shuffle") = shuffle);
        },
        "Trains the network for `epochs` passes over `x`, `y` in batches of `batch_size` (None: 32), in a new "
        "random order each pass when `shuffle`, else in the given order; continues from the current weights and "
        "optimizer state. Returns None.");
    c.def(
        "predict", "(self, x)", [](py::object self, py::object x) { return self.attr("model").attr("predict")(x); },
        "The network's output for `x` (evaluation mode, batches of 32), examples first.");
    c.def(
        "eval", "(self, x, y, batch_size)",
        [](py::object self, py::object x, py::object y, py::object batch_size) {
            return self.attr("model").attr("evaluate")(x, y, py::arg("batch_size") = batch_size);
        },
        "The loss on `x`, `y` for \"value\" and \"distribution\"; [loss, accuracy] for \"ad\" and "
        "\"classification\".");
    c.def(
        "save", "(self, path)", [](py::object self, py::object path) { self.attr("model").attr("save")(path); },
        "Writes the whole network (layers, weights, loss, metrics, Adam state) to the file `path` in the "
        "network format (a temporary file renamed over it). An existing directory raises IsADirectoryError.");
    // The result is the bare network, not an instance of this class, so callers use its own `fit`
    // and `evaluate` in place of `train` and `eval`.
    c.def_static(
        "load", "(path)", [](py::object path) { return nn("load_network")(path); },
        "The network saved at `path`, ready to predict, evaluate or train on (no LSTMForecasting is made). A "
        "truncated or foreign file raises ValueError.");
    // Hands out the held network itself, so training it directly also changes what predict() and
    // eval() return here.
    c.def(
        "get_model", "(self)", [](py::object self) { return self.attr("model"); }, "The network.");
    c.finish();
}
