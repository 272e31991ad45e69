// The message catalogue: message ids to user-facing texts with placeholders.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kPackage = "zentra_ts_libs.utils.messages";

// Reads and parses the catalogue file of `locale` (any failure raises).
py::object read_catalogue(const std::string &locale) {
    py::module_ os_path = py::module_::import("os.path");
    py::object package = py::module_::import(kPackage);
    py::object folder = os_path.attr("dirname")(package.attr("__file__"));
    py::object path = os_path.attr("join")(folder, "messages_" + locale + ".json");
    py::object builtins = py::module_::import("builtins");
    py::object file = builtins.attr("open")(path, "r", py::arg("encoding") = "utf-8");
    py::object text;
    try {
        text = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return py::module_::import("json").attr("loads")(text);
}

// Walks the parsed array: each element's "code" to its "message", later ones win.
py::dict to_dict(const py::object &parsed) {
    py::dict out;
    for (py::handle element : parsed) out[element["code"]] = element["message"];
    return out;
}

bool is_general_error(py::error_already_set &e) { return e.matches(PyExc_Exception); }

py::dict get_message_dict(const std::string &locale) {
    py::object parsed;
    try {
        parsed = read_catalogue(locale);
    } catch (py::error_already_set &e) {
        if (!is_general_error(e)) throw;
        try {
            return to_dict(read_catalogue("en"));
        } catch (py::error_already_set &fallback) {
            if (!is_general_error(fallback)) throw;
            PyErr_SetString(PyExc_Exception,
                            ("An error occurred while trying to load the message json file for the " + locale +
                             " locale. Please ensure that the json file exists and is placed in the "
                             "appropriate folder")
                                .c_str());
            throw py::error_already_set();
        }
    }
    return to_dict(parsed);
}

py::object replace_args(const py::object &message, const py::tuple &args) {
    if (args.empty()) return message;
    py::list retained;
    for (py::handle v : args) {
        if (v.is_none() || Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject *>(PyExc_Exception)) continue;
        retained.append(v);
    }
    if (message.attr("__contains__")("{0}").cast<bool>()) {
        return message.attr("format")(*retained);
    }
    PyObject *r = PyNumber_Remainder(message.ptr(), py::tuple(retained).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The message catalogue: message ids to user-facing texts.";
    py::object language = py::module_::import("zentra_ts_libs.utils.messages.language_selection");
    m.attr("GlobalizationUtil") = language.attr("GlobalizationUtil");

    zp::def(m, "get_message_dict", "(locale)", [](std::string locale) { return get_message_dict(locale); },
            "Reads the catalogue of `locale` (the \"en\" catalogue when it cannot be read).");
    m.attr("MESSAGE_DICT") = get_message_dict(language.attr("GlobalizationUtil").attr("get_language")()
                                                  .cast<std::string>());
    zp::def(m, "replace_args_in_message", "(message, *args)",
            [](py::object message, py::tuple args) { return replace_args(message, args); },
            "Fills the placeholders of `message` with the values that are not None.");

    py::object module = m;
    zp::ClassBuilder c(m, "Messages", {}, "Texts of the package's errors and warnings by message id.");
    c.def_classmethod(
        "get_message", "(cls, *args, message_id)",
        [module](py::object, py::tuple args, py::object message_id) -> py::object {
            py::dict table = module.attr("MESSAGE_DICT");
            py::object text = table.attr("get")(message_id);
            if (!args.empty() && py::isinstance<py::str>(text) && py::len(text) > 0)
                return replace_args(text, args);
            return text;
        },
        "The text of `message_id` with its placeholders filled from `args`; None for an unknown id.");
    c.finish();
}
