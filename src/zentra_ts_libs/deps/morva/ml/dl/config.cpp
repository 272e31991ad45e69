// The configuration record of the recurrent attention networks, filled from a parsed JSON
// document: `layers` (the recurrent layer entries in order) and `configs` (the other
// top-level members).
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The head settings a recurrent forecasting network reads as attributes: the document's member
// of that name, None when absent.
constexpr const char *kHeadSettings[] = {"prediction_type", "num_classes", "num_features", "prediction_length",
                                         "distribution_buckets"};

// All five attributes are written on every call, so a later document never leaves an old setting
// behind: one without "num_classes" puts that attribute back to None. An empty dict therefore
// clears them all, which is how the constructor uses it.
void set_head_settings(py::object self, const py::dict &doc) {
    for (const char *k : kHeadSettings) self.attr(k) = doc.contains(k) ? py::object(doc[k]) : py::object(py::none());
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The configuration record of the recurrent attention networks.";

    zp::ClassBuilder entry(m, "LayerConfig", {},
                           "One recurrent layer entry: every member of its JSON object as an attribute (`type`, "
                           "`units`, ...); `dropout` and `recurrent_dropout` are None when absent.");
    entry.def(
        "__init__", "(self, entry)",
        [](py::object self, py::object entry) {
            if (!py::isinstance<py::dict>(entry))
                zp::raise(PyExc_TypeError, "a layer entry is a JSON object (dict), got " +
                                               py::cast<std::string>(py::type::of(entry).attr("__name__")));
            // The two None defaults go in before the loop so that the entry's own members can
            // overwrite them. Set afterwards, they would erase a dropout given in the document.
            self.attr("dropout") = py::none();
            self.attr("recurrent_dropout") = py::none();
            for (auto item : py::reinterpret_borrow<py::dict>(entry)) {
                if (!py::isinstance<py::str>(item.first))
                    zp::raise(PyExc_TypeError, "the members of a layer entry are named by strings");
                // No member is required or checked here: {"type": "LSTM", "units": 128} gives
                // `type` and `units`, while an entry without "type" is accepted and fails only
                // when a network builder reads that attribute.
                py::setattr(self, item.first, item.second);
            }
        },
        "The entry's members as attributes.");
    entry.def(
        "__repr__", "(self)",
        [](py::object self) { return py::str("LayerConfig({!r})").format(self.attr("__dict__")); },
        "The entry's members.");
    // The finished class is captured by from_json_dict below, which calls it once per layer entry,
    // so it must be finished before Config's methods are defined.
    py::object entry_cls = entry.finish();

    zp::ClassBuilder c(m, "Config", {},
                       "A network configuration: `layers` (LayerConfig entries in document order) and `configs` "
                       "(the other top-level members by name, e.g. \"attention_units\", \"embedding_output_dim\", "
                       "\"prediction_type\"), and the head settings of a recurrent forecasting network as "
                       "attributes. Pickles and deep-copies with its entries.");
    c.def(
        "__init__", "(self)",
        [](py::object self) {
            self.attr("layers") = py::list();
            self.attr("configs") = py::dict();
            set_head_settings(self, py::dict());
        },
        "An empty configuration (the head settings None).");
    c.def(
        "from_json_dict", "(self, d)",
        [entry_cls](py::object self, py::object d) {
            if (!py::isinstance<py::dict>(d))
                zp::raise(PyExc_TypeError, "from_json_dict() takes a dict parsed from a JSON document, got " +
                                               py::cast<std::string>(py::type::of(d).attr("__name__")));
            py::dict doc = d;
            py::list layers;
            // A document without "layers" is accepted and gives an empty list.
            if (doc.contains("layers")) {
                py::object given = doc["layers"];
                // Strings and dicts can be iterated too, so without this check their characters or
                // keys would be passed on as entries.
                if (!py::isinstance<py::list>(given) && !py::isinstance<py::tuple>(given))
                    zp::raise(PyExc_TypeError, "the member \"layers\" must be a list of layer entries");
                for (py::handle e : given) layers.append(entry_cls(e));
            }
            // Only the dict is new; its values are shared with the caller's document. The head
            // settings stay in it as well, so "prediction_type" can be read both from `configs`
            // and as an attribute.
            py::dict configs;
            for (auto item : doc)
                if (!(py::isinstance<py::str>(item.first) && py::cast<std::string>(item.first) == "layers"))
                    configs[item.first] = item.second;
            // The attributes are replaced only after every entry has been built, so a bad layer
            // entry raises while the configuration still holds its previous content.
            self.attr("layers") = layers;
            self.attr("configs") = configs;
            set_head_settings(self, doc);
        },
        "Fills the configuration from the document `d` (replacing what it held); the members "
        "\"prediction_type\", \"num_classes\", \"num_features\", \"prediction_length\" and "
        "\"distribution_buckets\" are also attributes (None when absent). Returns None.");
    c.finish();
}
