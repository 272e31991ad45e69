// The message catalogue: message ids to user-facing texts with placeholders.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The module's globals (MESSAGE_DICT is read at call time).
zp::Globals G;

const zp::LazyModule kPackage{"zentra_ts_libs.utils.messages"};
const zp::LazyModule kOsPath{"os.path"};
const zp::LazyAttr kJsonLoads{"json", "loads"};

// Reads and parses the catalogue file of `locale` (any failure raises).
py::object read_catalogue(const std::string &locale) {
    py::object folder = kOsPath.attr("dirname")(kPackage.attr("__file__"));
    // The locale "en" gives messages_en.json in the package's own folder, whatever the working
    // directory is.
    py::object path = kOsPath.attr("join")(folder, "messages_" + locale + ".json");
    py::object file = zp::lib::builtins().attr("open")(path, "r", py::arg("encoding") = "utf-8");
    py::object text;
    try {
        text = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    // The text is complete by now, so the file is closed before parsing and a JSON error cannot
    // leave it open.
    file.attr("close")();
    return kJsonLoads()(text);
}

// Walks the parsed array: each element's "code" to its "message", later ones win.
py::dict to_dict(const py::object &parsed) {
    py::dict out;
    // An element without "code" or "message" raises KeyError here.
    for (py::handle element : parsed) out[element["code"]] = element["message"];
    return out;
}

py::dict get_message_dict(const std::string &locale) {
    py::object parsed;
    try {
        parsed = read_catalogue(locale);
    } catch (py::error_already_set &e) {
        // Only errors that is_exception accepts lead to the "en" catalogue; others reach the
        // caller unchanged.
        if (!zp::is_exception(e)) throw;
        try {
            return to_dict(read_catalogue("en"));
        } catch (py::error_already_set &fallback) {
            if (!zp::is_exception(fallback)) throw;
            zp::raise(PyExc_Exception, "An error occurred while trying to load the message json file for the " +
                                           locale +
                                           " locale. Please ensure that the json file exists and is placed in the "
                                           "appropriate folder");
        }
    }
    // Stands outside the try, so the fallback covers reading and parsing only; a KeyError from an
    // entry of the requested catalogue is raised as it is.
    return to_dict(parsed);
}

py::object replace_args(py::object message, py::tuple args) {
    // Without arguments no formatting runs, so a literal % or brace in the message survives.
    if (args.empty()) return message;
    py::list retained;
    for (py::handle v : args) {
        // The type test is exact: a plain Exception instance is dropped, an instance of a subclass
        // such as ValueError is kept. Later values move up, so (None, "a") fills the first
        // placeholder with "a".
        if (v.is_none() || Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject *>(PyExc_Exception)) continue;
        retained.append(v);
    }
    // The presence of "{0}" selects the style for the whole message. str.format ignores surplus
    // values, whereas % raises TypeError when the count differs.
    if (zp::contains(message, py::str("{0}"))) return message.attr("format")(*retained);
    // The values must be a tuple here, because % would treat a list as one single value.
    PyObject *r = PyNumber_Remainder(message.ptr(), py::tuple(retained).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object get_message(py::object, py::tuple args, py::object message_id) {
    py::object text = G("MESSAGE_DICT").attr("get")(message_id);
    if (!args.empty() && py::isinstance<py::str>(text) && py::len(text) > 0) return replace_args(text, args);
    return text;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The message catalogue: message ids to user-facing texts.";
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.utils.messages.language_selection", {"GlobalizationUtil"});

    zp::def(m, "get_message_dict", "(locale)", get_message_dict,
            "Reads the catalogue of `locale` (the \"en\" catalogue when it cannot be read).");
    // Runs during import and needs GlobalizationUtil bound above; if neither catalogue can be
    // loaded, the import of this module fails.
    m.attr("MESSAGE_DICT") = get_message_dict(G("GlobalizationUtil").attr("get_language")().cast<std::string>());
    zp::def(m, "replace_args_in_message", "(message, *args)", replace_args,
            "Fills the placeholders of `message` with the values that are not None.");

    zp::ClassBuilder c(m, "Messages", {}, "Texts of the package's errors and warnings by message id.");
    c.def_classmethod("get_message", "(cls, *args, message_id)", get_message,
                      "The text of `message_id` with its placeholders filled from `args`; None for an unknown id.");
    c.finish();
}
