/*
 * Implements the Python function type whose instances carry a C++ core, and the lookup through
 * which other modules reach that one type. Calls go through the vectorcall pointer stored in each
 * object, while names and other attributes live in its dict and the signature is built by the core
 * on demand. The runtime module creates the type and installs the Api; elsewhere api() fetches it
 * from a capsule and caches the pointer.
 */
#include "zentra/py/runtime.hpp"

#include <structmember.h>

#include <cstddef>

namespace zentra::py::rt {

namespace {

// Null until install_api or the first successful api() call.
const Api *g_api = nullptr;

// The type is visited too, because an instance of a heap type owns a reference to it.
int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// The core stays: the collector may clear an object that is still reachable from others being torn
// down, and only fn_dealloc frees the core.
int fn_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    return 0;
}

// The order matters: untracking comes first so that the collector never sees a half-destroyed
// object, and weak references are cleared while the fields are intact. The type is read beforehand
// and released last, since tp_free ends the life of self.
void fn_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    delete f->core;
    f->core = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Read from a class, the function comes back itself; read from an instance, it is bound, so obj
// becomes the first argument as with a Python function.
PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Gives a borrowed reference, or nullptr without an error when the dict or the key is absent.
PyObject *dict_item(PyObject *self, const char *key) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->dict) return nullptr;
    return PyDict_GetItemString(f->dict, key);  // borrowed
}

PyObject *fn_repr(PyObject *self) {
    PyObject *q = dict_item(self, "__qualname__");
    if (q && PyUnicode_Check(q)) return PyUnicode_FromFormat("<function %U>", q);
    return PyUnicode_FromFormat("<function at %p>", self);
}

// A string returned from __reduce__ makes pickle store a reference to a global of that name, so
// the core is never serialised and loading finds the existing function.
PyObject *fn_reduce(PyObject *self, PyObject * /*unused*/) {
    PyObject *q = dict_item(self, "__qualname__");
    if (!q) {
        PyErr_SetString(PyExc_TypeError, "function without __qualname__ cannot be pickled");
        return nullptr;
    }
    Py_INCREF(q);
    return q;
}

PyObject *fn_get_signature(PyObject *self, void * /*closure*/) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->signature) {
        if (!f->core) Py_RETURN_NONE;
        f->signature = f->core->build_signature();
        // A failed build leaves the field null, so the next read tries again.
        if (!f->signature) return nullptr;
    }
    Py_INCREF(f->signature);
    return f->signature;
}

// Deleting the attribute arrives as a null value and empties the field, so the next read builds
// the signature anew; an assigned None is kept as it is.
int fn_set_signature(PyObject *self, PyObject *value, void * /*closure*/) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_XINCREF(value);
    Py_XSETREF(f->signature, value);
    return 0;
}

PyObject *fn_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, "Pickles the function by its qualified name."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__signature__", fn_get_signature, fn_set_signature, "inspect.Signature of the function", nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec takes these specially named members as the type's offsets; without them the
// interpreter would not find the vectorcall pointer, the dict or the weak reference list.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject *create_function_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(fn_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(fn_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(fn_clear)},
        {Py_tp_descr_get, reinterpret_cast<void *>(fn_descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(fn_repr)},
        {Py_tp_call, reinterpret_cast<void *>(fn_call)},
        {Py_tp_methods, fn_methods},
        {Py_tp_getset, fn_getset},
        {Py_tp_members, fn_members},
        {Py_tp_doc, const_cast<char *>("A function of the package implemented in C++.")},
        {0, nullptr},
    };
    // The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
    // bound method, which holds only while fn_descr_get binds in the same way.
    static PyType_Spec type_spec = {
        "zentra_ts_libs._runtime.Function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
        slots,
    };
    return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&type_spec));
}

// Only the pointer is kept, so the struct must outlive every use of api().
void install_api(const Api *a) noexcept { g_api = a; }

const Api *api() noexcept {
    if (g_api) return g_api;
    PyObject *mod = PyImport_ImportModule(kRuntimeModule);
    if (!mod) return nullptr;
    PyObject *cap = PyObject_GetAttrString(mod, "_C_API");
    Py_DECREF(mod);
    if (!cap) return nullptr;
    // Fails with an error set when the capsule's name differs from kCapsuleName.
    void *p = PyCapsule_GetPointer(cap, kCapsuleName);
    Py_DECREF(cap);
    if (!p) return nullptr;
    const auto *a = static_cast<const Api *>(p);
    // Checked before caching, so a mismatched Api is never handed out, and a later call fails the
    // same way instead of finding it in g_api.
    if (a->version != kApiVersion) {
        PyErr_SetString(PyExc_ImportError, "zentra_ts_libs._runtime has an incompatible version");
        return nullptr;
    }
    g_api = a;
    return g_api;
}

}  // namespace zentra::py::rt
