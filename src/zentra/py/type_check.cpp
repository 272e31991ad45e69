/*
 * Checks arguments as Python's isinstance does and words the TypeError for a refusal. The type
 * handles are borrowed from the interpreter's builtin types and need no release. check_type builds
 * its text, through type_names, only once the check has failed, so an accepted value costs no
 * string work.
 */
#include "zentra/py/type_check.hpp"

#include <vector>

#include "zentra/py/errors.hpp"

namespace zentra::py {

namespace {
py::handle type_handle(PyTypeObject *t) { return py::handle(reinterpret_cast<PyObject *>(t)); }

std::string qualname(py::handle type) { return py::str(type.attr("__qualname__")).cast<std::string>(); }
}  // namespace

py::handle str_type() { return type_handle(&PyUnicode_Type); }
py::handle list_type() { return type_handle(&PyList_Type); }
py::handle int_type() { return type_handle(&PyLong_Type); }
py::handle float_type() { return type_handle(&PyFloat_Type); }
py::handle dict_type() { return type_handle(&PyDict_Type); }

std::string type_names(py::handle types, NoneOk none) {
    std::vector<std::string> names;
    if (PyTuple_Check(types.ptr())) {
        for (py::handle t : py::reinterpret_borrow<py::tuple>(types)) names.push_back(qualname(t));
    } else {
        names.push_back(qualname(types));
    }
    if (none == NoneOk::yes) names.emplace_back("None");
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // The last separator is " or ": int, float and None read "int, float or None", and a
        // single name gets no separator.
        if (i > 0) out += (i + 1 == names.size()) ? " or " : ", ";
        out += names[i];
    }
    return out;
}

void check_type(py::handle value, py::handle types, std::string_view arg, std::string_view func, NoneOk none) {
    if (none == NoneOk::yes && value.is_none()) return;
    // Subclasses pass, so True satisfies int_type(); a negative result is an exception raised by
    // the check itself.
    int ok = PyObject_IsInstance(value.ptr(), types.ptr());
    if (ok < 0) throw py::error_already_set();
    if (ok) return;
    std::string text;
    if (!func.empty()) text.append(func).append("(): ");
    text.append("argument '").append(arg).append("' must be ").append(type_names(types, none));
    text.append(", not ").append(qualname(py::type::handle_of(value)));
    raise(PyExc_TypeError, text);
}

}  // namespace zentra::py
