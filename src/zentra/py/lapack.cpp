#include "zentra/py/lapack.hpp"

#include <pybind11/pybind11.h>

#include "zentra/math/lapack.hpp"

namespace zentra::py {

namespace py = pybind11;

namespace {
// The address a capsule of SciPy's table holds (its name is the routine's C signature).
void *routine(const py::dict &table, const char *name) {
    if (!table.contains(name)) return nullptr;
    PyObject *capsule = table[name].ptr();
    if (!PyCapsule_CheckExact(capsule)) return nullptr;
    void *f = PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule));
    if (!f) PyErr_Clear();
    return f;
}
}  // namespace

void ensure_lapack() {
    static bool tried = false;  // guarded by the GIL
    if (tried) return;
    tried = true;
    try {
        const py::dict table = zentra::py::import_module("scipy.linalg.cython_lapack").attr("__pyx_capi__");
        math::LapackRoutines r;
        r.dpotrf = reinterpret_cast<math::LapackRoutines::potrf_fn>(routine(table, "dpotrf"));
        r.dpotri = reinterpret_cast<math::LapackRoutines::potri_fn>(routine(table, "dpotri"));
        r.dgetrf = reinterpret_cast<math::LapackRoutines::getrf_fn>(routine(table, "dgetrf"));
        if (r.dpotrf && r.dpotri && r.dgetrf) math::set_lapack(r);
    } catch (const py::error_already_set &) {
        // no SciPy: the portable factorisations stay
    }
}

}  // namespace zentra::py
