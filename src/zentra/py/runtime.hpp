// The object layout of `zentra_ts_libs._runtime.Function` and the capsule through
// which every extension module reaches the one type object.  Internal to src/zentra/py.
#pragma once

#include <Python.h>

namespace zentra::py::rt {

// Per-function C++ state, owned by the Function object.  The virtual calls land in
// the code of the module that created the function.
struct FunctionCore {
    virtual ~FunctionCore() = default;
    // Binds and calls; returns a new reference or nullptr with a Python error set.
    virtual PyObject *call(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept = 0;
    // Builds the inspect.Signature; new reference or nullptr with an error set.
    virtual PyObject *build_signature() noexcept = 0;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;        // __name__, __qualname__, __module__, __doc__ live here
    PyObject *weakreflist;
    PyObject *signature;  // built on first use
    FunctionCore *core;
};

constexpr int kApiVersion = 1;

struct Api {
    int version;
    PyTypeObject *function_type;
};

constexpr const char *kRuntimeModule = "zentra_ts_libs._runtime";
constexpr const char *kCapsuleName = "zentra_ts_libs._runtime._C_API";

// Returns the API, importing the runtime module on first use (nullptr with error set).
const Api *api() noexcept;
// Called by the runtime module itself while it initialises.
PyTypeObject *create_function_type();
void install_api(const Api *api) noexcept;

}  // namespace zentra::py::rt
