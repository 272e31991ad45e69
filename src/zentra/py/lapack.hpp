// Finds the LAPACK that numpy and SciPy run on (SciPy's Cython LAPACK table, imported on the
// first call) and installs its routines for the kernels (zentra/math/lapack.hpp).  Call with
// the GIL held, before releasing it for a kernel that factorises.  Where SciPy or a routine is
// missing, nothing is installed and the kernels keep their portable factorisations.
#pragma once

namespace zentra::py {

void ensure_lapack();

}  // namespace zentra::py
