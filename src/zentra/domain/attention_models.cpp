/*
 * Turns a model configuration into recurrent and attention layers, and picks the most attended ids
 * of a sequence. Layer classes are looked up by name in Python modules at the time a layer is
 * built. The stack builder goes through the static method object and turns its None for an unknown
 * type into a TypeError; the pick of ids works on arrays and shares no state with the layer code.
 */
#include "zentra/domain/attention_models.hpp"

#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py {

namespace {

py::object nn(const char *name) { return zentra::py::import_module("zentra_ts_libs._nn").attr(name); }

}  // namespace

py::object recurrent_layer(py::handle entry) {
    py::object type = entry.attr("type");
    // A lambda, so that an unknown type builds nothing; return_sequences keeps one output per time
    // step for the layer stacked on top.
    auto lstm = [&] { return nn("LSTM")(entry.attr("units"), py::arg("return_sequences") = true); };
    if (py_eq(type, py::str("LSTM"))) return lstm();
    if (py_eq(type, py::str("BidirectionalLSTM"))) return nn("Bidirectional")(lstm());
    return py::none();
}

namespace {
py::object get_layer(py::object entry) { return recurrent_layer(entry); }
}  // namespace

const StaticMethod<py::object(py::object)> kGetRecurrentLayer{
    "__get_layer__", "(layer)", get_layer,
    "A new layer for one configuration entry: LSTM (returning sequences) for \"LSTM\", a Bidirectional LSTM for "
    "\"BidirectionalLSTM\", None for any other type."};

void append_recurrent_stack(py::handle owner, py::handle config, py::list &layers) {
    py::object entries = config.attr("layers");
    const py::ssize_t n = py::len(entries);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object entry = entries[py::int_(i)];
        py::object layer = kGetRecurrentLayer(owner, entry);
        if (layer.is_none())
            raise(PyExc_TypeError, "unknown recurrent layer type " +
                                       py::cast<std::string>(py::repr(entry.attr("type"))) +
                                       ": a layer entry's type is 'LSTM' or 'BidirectionalLSTM'");
        layers.append(layer);
    }
}

py::object attention_layer(py::handle config) {
    py::module_ att = zentra::py::import_module("zentra_ts_libs.deps.morva.ml.dl.attention");
    py::object configs = config.attr("configs");
    if (PySequence_Contains(configs.ptr(), py::str("attention_units").ptr()) == 1)
        return att.attr("LSTMAttention")(py::arg("units") = configs[py::str("attention_units")]);
    // PySequence_Contains gives -1 with an error set when the lookup itself fails; without this
    // throw that would pass for a missing key.
    if (PyErr_Occurred()) throw py::error_already_set();
    return att.attr("BiLSTMAttention")(py::arg("return_attention") = true);
}

py::list most_attended(py::handle row, py::handle att, std::int64_t k, py::handle rev_idx) {
    py::object np = lib::numpy();
    py::object x = np.attr("ravel")(np.attr("asarray")(row));
    py::object a = np.attr("ravel")(np.attr("asarray")(att));
    if (py::len(a) != py::len(x))
        raise(PyExc_ValueError, "an attention row holds " + std::to_string(py::len(a)) + " weights for " +
                                    std::to_string(py::len(x)) + " positions");
    // the weights of the positions holding ids (padding weighs 0): one weight per id
    py::object keep = x.attr("__ne__")(0);
    py::object ids = x[keep];
    py::object weights = a[keep];
    py::list picked;
    auto report = [&](py::handle id) {
        py::object number = py::int_(py::reinterpret_borrow<py::object>(id));
        picked.append(rev_idx.is_none() ? number : py::reinterpret_borrow<py::object>(rev_idx)[number]);
    };
    if (static_cast<std::int64_t>(py::len(weights)) < k) {
        for (py::handle id : ids) report(id);
        return picked;
    }
    // argpartition refuses a k beyond the length, hence the early return for short rows. It does
    // not sort the top k: row [5, 7, 0, 9] with weights [.2, .5, .2, .1] keeps weights [.2, .5,
    // .1], and k = 2 reports 5 and 7 in either order.
    py::object order = np.attr("argpartition")(weights, -k);
    py::object top = order[py::slice(py::int_(-k), py::none(), py::none())];
    for (py::handle pos : top) report(ids[pos]);
    return picked;
}

}  // namespace zentra::py
