#include "zentra/py/method.hpp"

#include <algorithm>

namespace zentra::py {

bool MethodBase::runs_own(py::handle self) const {
    if (functions_.empty()) return false;
    if (!interned_) interned_ = PyUnicode_InternFromString(name_);
    PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), interned_);  // borrowed, no error set
    if (!found || std::find(functions_.begin(), functions_.end(), found) == functions_.end()) return false;
    // an attribute of the instance itself shadows the class's function
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        PyObject *own = PyDict_GetItemWithError(*dict, interned_);
        if (own) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return true;
}

void MethodBase::registered(py::handle function) const {
    functions_.push_back(py::reinterpret_borrow<py::object>(function).release().ptr());
}

const Defaults &MethodBase::defaults() const {
    if (!defaults_) defaults_ = new Defaults(make_defaults_ ? make_defaults_() : Defaults{});
    return *defaults_;
}

const std::string &MethodBase::parameter_name(std::size_t i) const {
    if (!names_) {
        names_ = new std::vector<std::string>();
        Signature sig = Signature::parse(sig_, defaults());
        for (std::size_t k = 1; k < sig.params.size(); ++k) names_->push_back(sig.params[k].name);
    }
    static const std::string unknown = "?";
    return i < names_->size() ? (*names_)[i] : unknown;
}

py::object MethodBase::bound(py::handle self) const {
    if (!interned_) interned_ = PyUnicode_InternFromString(name_);
    PyObject *attr = PyObject_GetAttr(self.ptr(), interned_);
    if (!attr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(attr);
}

}  // namespace zentra::py
