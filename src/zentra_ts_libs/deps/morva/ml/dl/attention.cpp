// The two attention layers the recurrent attention models end in.  Their arithmetic is the
// shared neural component layer's (src/zentra/nn/layers.cpp); here they are layers of
// zentra_ts_libs._nn with their own settings, configuration and results.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Defines two attention layers as Python classes derived from the `Layer` class of
// `zentra_ts_libs._nn`. Each class describes its network through `_settings`, and its `call`
// checks the input, hands it to the inherited `_forward` and shapes the result. The base layer
// does the arithmetic and holds the weights, so the code here deals with arguments, configuration
// and return forms.
py::object nn_attr(const char *name) { return zentra::py::import_module("zentra_ts_libs._nn").attr(name); }

// Plays the part of `super().__init__(**kwargs)`: the base initialiser is fetched from the class
// and given `self` explicitly, and the keywords are unpacked again. A keyword the base does not
// know is therefore judged there.
void base_init(py::object self, py::dict kwargs) { nn_attr("Layer").attr("__init__")(self, **kwargs); }

// A 3-D input, or ValueError (the layers read (batch, steps, features)).
py::object three_d(py::object inputs, const char *cls) {
    // Converting first lets nested lists through as well as arrays, and the converted array is
    // what the caller goes on with. The class name is passed in only for the error message.
    py::object a = zp::lib::numpy().attr("asarray")(inputs);
    const auto ndim = py::cast<std::int64_t>(a.attr("ndim"));
    if (ndim != 3)
        zp::raise(PyExc_ValueError, std::string(cls) + " takes 3-D inputs (batch, steps, features), got " +
                                        std::to_string(ndim) + "-D");
    return a;
}

// The base class comes in as an argument so that both layers derive from the same object, looked
// up once when the module loads.
void define_additive(py::module_ &m, py::object layer) {
    zp::ClassBuilder c(m, "LSTMAttention", {layer},
                       "Additive attention over the time axis: per step the score V(tanh(W(h_t))), its exponential "
                       "(each sequence's largest score subtracted first) normalised over the steps that take "
                       "part, and the context vector, the weighted sum of the hidden states.");
    c.def(
        "__init__", "(self, units=10, **kwargs)",
        [](py::object self, py::object units, py::dict kwargs) {
            base_init(self, kwargs);
            self.attr("units") = units;
            self.attr("W") = nn_attr("Dense")(self.attr("units"));
            // One output per step, so that each step ends up with a single score: hidden states of
            // shape (2, 5, 8) give scores of shape (2, 5, 1).
            self.attr("V") = nn_attr("Dense")(1);
        },
        "`units`: outputs of the scoring layer W (V has one); further keywords go to the base layer.");
    c.def(
        "_settings", "(self)",
        [](py::object self) {
            // "kind" selects the arithmetic and `units` sizes the scoring layer. `units` is read
            // from the attribute at the time of the call.
            py::dict d;
            d["kind"] = "additive_attention";
            d["units"] = self.attr("units");
            return d;
        },
        "The settings the network builds from.");
    c.def(
        "call", "(self, values, mask=None)",
        [](py::object self, py::object values, py::object mask) {
            py::tuple out = self.attr("_forward")(three_d(values, "LSTMAttention"), mask);
            // Just the first two results are passed on, repacked as a tuple: for input (2, 5, 8)
            // the context is (2, 8).
            return py::make_tuple(out[0], out[1]);
        },
        "(context vector (batch, features), attention weights): the weights are (batch, steps, 1) without a "
        "mask and (batch, steps) with one; masked steps weigh exactly 0, the others sum to 1 (a sequence "
        "without any step that takes part gets zero weights and a zero context). The first call fixes the "
        "feature width.");
    c.def(
        "get_config", "(self)",
        [](py::object self) {
            // Starts from the base configuration and adds the one setting this class introduces,
            // so the entries correspond to the keywords `__init__` takes.
            py::dict d = nn_attr("Layer").attr("get_config")(self);
            d["units"] = self.attr("units");
            return d;
        },
        "The base layer's configuration with \"units\".");
    c.finish();
}

void define_weighted(py::module_ &m, py::object layer) {
    zp::ClassBuilder c(m, "BiLSTMAttention", {layer},
                       "Weighted-average attention over the time axis: M = tanh(H), alpha = softmax(w^T M) over "
                       "the steps that take part, r = H alpha^T, output h* = tanh(r). `w` (features, 1) starts "
                       "uniform in [-0.05, 0.05].");
    c.def(
        "__init__", "(self, return_attention=False, **kwargs)",
        [](py::object self, py::object return_attention, py::dict kwargs) {
            self.attr("init") = py::str("uniform");
            self.attr("supports_masking") = py::bool_(true);
            self.attr("return_attention") = return_attention;
            base_init(self, kwargs);
        },
        "`return_attention`: `call` also returns the weights; further keywords go to the base layer.");
    c.def(
        "_settings", "(self)",
        [](py::object) {
            // `return_attention` is left out because it changes only what `call` hands back, not
            // the network that is built.
            py::dict d;
            d["kind"] = "weighted_attention";
            return d;
        },
        "The settings the network builds from.");
    c.def(
        "build", "(self, input_shape)",
        [](py::object self, py::object input_shape) {
            // Checked before the base class creates weights, so a wrong shape leaves the layer
            // unbuilt. Turning the shape into a tuple makes the message read the same for a list.
            if (py::len(input_shape) != 3)
                zp::raise(PyExc_ValueError, "BiLSTMAttention takes 3-D inputs (batch, steps, features), got shape " +
                                                py::cast<std::string>(py::str(py::tuple(input_shape))));
            nn_attr("Layer").attr("build")(self, input_shape);
        },
        "Creates `w` for inputs of `input_shape` (batch, steps, features).");
    c.property(
        "w",
        [](py::object self) -> py::object {
            // The vector exists only after `build` or a first call. AttributeError is chosen so
            // that the property behaves like an attribute that is not there yet.
            if (!zp::py_truth(self.attr("built")))
                zp::raise(PyExc_AttributeError, "'BiLSTMAttention' object has no attribute 'w' before it is built");
            // Read from the layer's weights on each access, so it shows the current values after
            // training.
            return py::list(self.attr("get_weights")())[0];
        },
        "The scoring vector (features, 1), once built.");
    c.def(
        "call", "(self, h, mask=None)",
        [](py::object self, py::object h, py::object mask) -> py::object {
            py::tuple out = self.attr("_forward")(three_d(h, "BiLSTMAttention"), mask);
            // The weights are computed either way; the flag decides only the return form. For
            // input (2, 5, 8) the result is an array (2, 8), or a list of that array and the (2,
            // 5) weights.
            if (zp::py_truth(self.attr("return_attention"))) {
                py::list both;
                both.append(out[0]);
                both.append(out[1]);
                return both;
            }
            return out[0];
        },
        "h* (batch, features), or [h*, alpha (batch, steps)] with `return_attention`; masked steps weigh "
        "exactly 0, the others sum to 1 (a sequence without any step that takes part gets zero weights and "
        "output 0). The first call fixes the feature width.");
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The attention layers of the recurrent attention models.";
    // Loads `zentra_ts_libs._nn` together with this module, since the base class must exist before
    // either layer can be defined.
    py::object layer = zp::import_attr("zentra_ts_libs._nn", "Layer");
    define_additive(m, layer);
    define_weighted(m, layer);
}
