/*
 * Decides whether a call through a method handle can go straight to its C++ function, and makes
 * the call through Python attribute lookup when it cannot. The decision compares what the type
 * holds under the name with the function objects recorded at registration, so a handle must be
 * registered before it can take the direct path. The signature, its defaults and the interned name
 * are worked out on first use and kept, which needs the GIL.
 */
#include "zentra/py/method.hpp"

#include <algorithm>

namespace zentra::py {

bool MethodBase::runs_own(py::handle self) const {
    if (functions_.empty()) return false;
    if (!interned_) interned_ = PyUnicode_InternFromString(name_);
    const bool on_class = static_ && PyType_Check(self.ptr());
    PyTypeObject *type = on_class ? reinterpret_cast<PyTypeObject *>(self.ptr()) : Py_TYPE(self.ptr());
    // The lookup walks the MRO without binding, so the result can be compared by address with the
    // recorded functions.
    PyObject *found = _PyType_Lookup(type, interned_);  // borrowed, no error set
    if (!found || std::find(functions_.begin(), functions_.end(), found) == functions_.end()) return false;
    if (on_class) return true;
    // an attribute of the instance itself shadows the class's function
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        // Null means either absent or failed, hence the error check below.
        PyObject *own = PyDict_GetItemWithError(*dict, interned_);
        if (own) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return true;
}

void MethodBase::registered(py::handle function) const {
    // The reference is given up to the list, so the address cannot be reused by another object and
    // match by accident.
    functions_.push_back(py::reinterpret_borrow<py::object>(function).release().ptr());
}

const Defaults &MethodBase::defaults() const {
    if (!defaults_) defaults_ = new Defaults(make_defaults_ ? make_defaults_() : Defaults{});
    return *defaults_;
}

void MethodBase::parse_signature() const {
    if (names_) return;
    auto *names = new std::vector<std::string>();
    auto *values = new std::vector<PyObject *>();
    Signature sig = Signature::parse(sig_, defaults());
    // Skipping self makes index 0 the first argument the caller passes.
    for (std::size_t k = static_ ? 0 : 1; k < sig.params.size(); ++k) {
        const Param &p = sig.params[k];
        if (p.kind == ParamKind::VarKeyword) var_keyword_ = true;
        names->push_back(p.name);
        // a fresh-per-call default (a factory) never matches what a caller passes
        values->push_back(p.has_default && !p.factory ? py::object(p.default_value).release().ptr() : nullptr);
    }
    // Stored only after the whole parse, so one that throws is tried again on the next call.
    names_ = names;
    default_values_ = values;
}

const std::string &MethodBase::parameter_name(std::size_t i) const {
    parse_signature();
    static const std::string unknown = "?";
    return i < names_->size() ? (*names_)[i] : unknown;
}

namespace {
// `value` stands for the default: the very object, or an equal text or number of the same type.
bool is_default(PyObject *value, PyObject *def) {
    if (!def) return false;
    if (value == def) return true;
    // Python holds True == 1, so without this test a True passed where the default is 1 would be
    // dropped.
    if (Py_TYPE(value) != Py_TYPE(def)) return false;
    if (!PyLong_CheckExact(value) && !PyFloat_CheckExact(value) && !PyUnicode_CheckExact(value)) return false;
    int r = PyObject_RichCompareBool(value, def, Py_EQ);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}
}  // namespace

bool MethodBase::var_keyword() const {
    parse_signature();
    return var_keyword_;
}

py::object MethodBase::call_override(py::handle self, py::tuple args, py::handle keywords) const {
    parse_signature();
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // With (self, X, y=None) and arguments (X, None), the None matches and n goes from 2 to 1; X
    // has no default, so the loop stops and the override gets X alone. A default before a
    // differing argument stays, as dropping it would shift the positions.
    while (n > 0 && static_cast<std::size_t>(n) <= default_values_->size() &&
           is_default(PyTuple_GET_ITEM(args.ptr(), n - 1), (*default_values_)[n - 1]))
        --n;
    if (n != PyTuple_GET_SIZE(args.ptr())) {
        PyObject *head = PyTuple_GetSlice(args.ptr(), 0, n);
        if (!head) throw py::error_already_set();
        args = py::reinterpret_steal<py::tuple>(head);
    }
    py::object fn = bound(self);
    if (!keywords) return fn(*args);
    return fn(*args, **py::reinterpret_borrow<py::dict>(keywords));
}

py::object MethodBase::bound(py::handle self) const {
    if (!interned_) interned_ = PyUnicode_InternFromString(name_);
    PyObject *attr = PyObject_GetAttr(self.ptr(), interned_);
    if (!attr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(attr);
}

}  // namespace zentra::py
