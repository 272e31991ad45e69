/*
 * Reads, tests and temporarily replaces attributes of Python objects, turning C API results into
 * pybind11 objects or thrown errors. The lenient readers share one helper that turns a failed read
 * into a null object, while the strict ones let through any error but AttributeError. The scope
 * and the snapshot save the old values first and later write them back through one common clean-up
 * step.
 */
#include "zentra/py/objects.hpp"

#include "zentra/py/interrupts.hpp"

namespace zentra::py {

bool has_attr(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    // Subclasses of AttributeError match too; anything else stays pending and is what the throw
    // below carries.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

namespace {
// The attribute `value` that a read gave (a new reference), or null when the read raised an
// Exception, which is let go; any other error raises.
py::object read_or_null(PyObject *value) {
    if (value) return py::reinterpret_steal<py::object>(value);
    // Throws for an interrupt, so the null object is returned only once the error is cleared.
    drop_error();
    return py::object();
}
}  // namespace

bool attr_readable(py::handle obj, const char *name) {
    return static_cast<bool>(read_or_null(PyObject_GetAttrString(obj.ptr(), name)));
}

bool attr_readable(py::handle obj, py::handle name) {
    return static_cast<bool>(read_or_null(PyObject_GetAttr(obj.ptr(), name.ptr())));
}

py::object attr_or(py::handle obj, const char *name, py::handle fallback) {
    py::object value = read_or_null(PyObject_GetAttrString(obj.ptr(), name));
    // Tests for a null pointer, not Python truth: an attribute holding 0 with fallback 5 gives 0,
    // and one holding None gives None.
    return value ? value : py::reinterpret_borrow<py::object>(fallback);
}

py::object attr_or(py::handle obj, py::handle name, py::handle fallback) {
    py::object value = read_or_null(PyObject_GetAttr(obj.ptr(), name.ptr()));
    return value ? value : py::reinterpret_borrow<py::object>(fallback);
}

py::object callable_attr_or_null(py::handle obj, const char *name) {
    py::object value = read_or_null(PyObject_GetAttrString(obj.ptr(), name));
    return value && PyCallable_Check(value.ptr()) ? value : py::object();
}

bool has_callable_attr(py::handle obj, const char *name) {
    return static_cast<bool>(callable_attr_or_null(obj, name));
}

bool dir_lists(py::handle obj, const char *name) {
    PyObject *names = PyObject_Dir(obj.ptr());
    if (!names) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(names);
    // A negative result means that a comparison raised, which must not be taken for "absent".
    int r = PySequence_Contains(names, py::str(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

namespace {
// Stricter than read_or_null: were a property's ValueError taken as absence, putting back would
// try to delete the attribute.
py::object attr_or_null(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// A clean-up step: an error of the object's is let go, a KeyboardInterrupt raised meanwhile is
// kept for the interpreter's next check (drop_error_in_cleanup).
void put_back(py::handle obj, const char *name, const py::object &value) noexcept {
    if (value) {
        if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) drop_error_in_cleanup();
        return;
    }
    // Reads first, so that deletion is tried only on an attribute that is there now.
    PyObject *now = PyObject_GetAttrString(obj.ptr(), name);
    if (!now) {
        drop_error_in_cleanup();  // absent (or unreadable) already
        return;
    }
    Py_DECREF(now);
    if (PyObject_DelAttrString(obj.ptr(), name) != 0) drop_error_in_cleanup();
}
}  // namespace

// The old value is read before the new one is set. If setting throws, the destructor does not run
// and nothing is put back. `name` is kept as a pointer and must outlive the scope.
AttrScope::AttrScope(py::handle obj, const char *name, py::handle value)
    : obj_(py::reinterpret_borrow<py::object>(obj)), name_(name), previous_(attr_or_null(obj, name)) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

AttrScope::~AttrScope() {
    PyObject *type, *value, *trace;
    // Set aside because the calls in put_back need a clear error indicator and could overwrite the
    // pending error.
    PyErr_Fetch(&type, &value, &trace);
    put_back(obj_, name_, previous_);
    PyErr_Restore(type, value, trace);
}

AttrSnapshot::AttrSnapshot(py::handle obj, std::initializer_list<const char *> names)
    : obj_(py::reinterpret_borrow<py::object>(obj)) {
    for (const char *n : names) add(n);
}

// A name added twice is restored twice in order, so the later saved value stands.
void AttrSnapshot::add(const char *name) { saved_.emplace_back(name, attr_or_null(obj_, name)); }

void AttrSnapshot::restore() noexcept {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    for (auto &[name, v] : saved_) put_back(obj_, name, v);
    PyErr_Restore(type, value, trace);
}

}  // namespace zentra::py
