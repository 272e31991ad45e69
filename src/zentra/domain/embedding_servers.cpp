/*
 * Helpers for embedding servers: an assertion, a table lookup with a marker entry, a softmax, and
 * a check of a package configuration against the server class that is to be built from it. The
 * configuration check takes the required keys from the constructor's signature and the expected
 * JSON kinds from a fixed table, and hands its finding back as text for the caller to report.
 */
#include "zentra/domain/embedding_servers.hpp"

#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/compare.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

std::string text(py::handle o) { return py::str(o).cast<std::string>(); }

// Behaves like Python's assert statement: a bare AssertionError without a message, and nothing at
// all when the interpreter runs with -O. The caller has evaluated the condition in either case.
void check_assertion(bool condition) {
    if (condition) return;
    if (zentra::py::import_module("sys").attr("flags").attr("optimize").cast<int>() > 0) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// Looks up values by position, with positions equal to the marker yielding the marker itself. For
// values [10, 20], marker -1 and positions [1, -1], the table is [10, 20, -1], the positions
// become [1, 2] and the result is [20, -1].
py::object append_marker_and_take(py::handle values, py::handle marker, py::handle positions) {
    py::object np = lib::numpy();
    py::list extended;
    for (py::handle v : py::iter(values)) extended.append(v);
    // Counted before the marker is appended, so n is the marker's own index in the table.
    const auto n = py::len(extended);
    extended.append(marker);
    py::object table = np.attr("array")(extended);
    // The copy keeps the masked assignment below from changing the caller's array.
    py::object where = np.attr("array")(positions, py::arg("copy") = true);
    where[py::object(where.attr("__eq__")(marker))] = py::int_(n);
    return table[where];
}

// Subtracting the maximum does not change the quotient but makes the largest exponent 0, so finite
// logits cannot overflow: [1000, 1000] becomes [0, 0] and gives [0.5, 0.5], where exp(1000) would
// be infinite. The kept dimension lets the maximum and the sum broadcast against each row.
py::object softmax_last_axis(py::handle logits) {
    py::object np = lib::numpy();
    py::object x = np.attr("asarray")(logits);
    py::object shifted = x.attr("__sub__")(np.attr("max")(x, py::arg("axis") = -1, py::arg("keepdims") = true));
    py::object e = np.attr("exp")(shifted);
    return e.attr("__truediv__")(np.attr("sum")(e, py::arg("axis") = -1, py::arg("keepdims") = true));
}

py::object import_attr(const std::string &module, const char *name) { return import_attr(module.c_str(), name); }

namespace {

// The JSON kinds of the windowed embedding server's settings, as its packager writes them.
enum class Kind { text, integer, number, list };

struct SettingKind {
    const char *key;
    Kind kind;
};

// A key that is not listed here passes without a kind check, and a listed key may be absent:
// whether a setting is required is decided by the server's signature alone.
constexpr SettingKind kSettingKinds[] = {
    {"modelfn", Kind::text},        {"dicts_fn", Kind::text},       {"timefield", Kind::text},
    {"timeparsestr", Kind::text},   {"encoder_version", Kind::text}, {"num_layers", Kind::integer},
    {"cell_size", Kind::integer},   {"seq_length", Kind::integer},  {"fea_dim", Kind::integer},
    {"l2_weight", Kind::number},    {"time_resolution", Kind::number}, {"fea_descr", Kind::list},
};

bool is_kind(py::handle v, Kind kind) {
    // Python's bool is a subclass of int, so PyLong_Check accepts True and False; the flag keeps
    // them from passing as numbers.
    const bool flag = PyBool_Check(v.ptr());
    switch (kind) {
        case Kind::text: return PyUnicode_Check(v.ptr());
        case Kind::integer: return PyLong_Check(v.ptr()) && !flag;
        case Kind::number: return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !flag;
        case Kind::list: return PyList_Check(v.ptr());
    }
    return false;
}

const char *kind_text(Kind kind) {
    switch (kind) {
        case Kind::text: return "a text";
        case Kind::integer: return "an integer";
        case Kind::number: return "a number";
        case Kind::list: return "a list";
    }
    return "";
}

// The JSON kind of a value read by json.load.
std::string json_kind(py::handle v) {
    if (v.is_none()) return "null";
    // Has to precede the number test, which would also accept a boolean.
    if (PyBool_Check(v.ptr())) return "a boolean";
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return "a number";
    if (PyUnicode_Check(v.ptr())) return "a text";
    if (PyList_Check(v.ptr())) return "a list";
    return "an object";
}

// What keeps the configuration `config`, read from `fn`, from building the embedding server
// `server` (the windowed server class), or "" when nothing does: not an object, a setting the
// server needs missing (one without a default in its constructor), one of another JSON kind
// than its packager writes, or the verbosity, which the command line sets.
}  // namespace

// The order matters: the dictionary test comes first because the later steps look up keys, and the
// first failing step decides the text. Missing keys are gathered into one message, while a wrong
// kind is reported for the first such key in table order.
std::string embedding_config_fault(py::handle config, py::handle server, py::handle fn) {
    const std::string file = "the package configuration " + text(fn);
    if (!PyDict_Check(config.ptr())) return file + " is not a JSON object: it holds " + json_kind(config);
    py::dict settings = py::reinterpret_borrow<py::dict>(config);
    py::object inspect = zentra::py::import_module("inspect");
    py::object parameter = inspect.attr("Parameter");
    std::string missing;
    std::size_t count = 0;
    // The signature of a class leaves out self, so self is not reported as a missing key.
    for (py::handle p : py::iter(inspect.attr("signature")(server).attr("parameters").attr("values")())) {
        // Keyword-only parameters and *args or **kwargs are passed over.
        if (!py_eq(p.attr("kind"), parameter.attr("POSITIONAL_OR_KEYWORD"))) continue;
        if (!p.attr("default").is(parameter.attr("empty"))) continue;
        py::object name = p.attr("name");
        if (settings.contains(name)) continue;
        // The separator is added from the second name on, giving 'a', 'b' for two missing keys.
        missing += (count++ ? ", '" : "'") + text(name) + "'";
    }
    if (count)
        return file + " lacks the " + (count == 1 ? "key " : "keys ") + missing + " of the embedding server's settings";
    for (const SettingKind &s : kSettingKinds) {
        if (!settings.contains(s.key)) continue;
        py::object v = settings[s.key];
        if (!is_kind(v, s.kind))
            return file + " gives '" + s.key + "' as " + json_kind(v) + " (" +
                   text(zentra::py::import_module("json").attr("dumps")(v)) + "): it must be " + kind_text(s.kind);
    }
    if (settings.contains("verbose")) return file + " sets 'verbose', which the command line sets (-s, --silent)";
    return {};
}

}  // namespace zentra::py
