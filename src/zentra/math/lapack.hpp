// The LAPACK of the process (the one numpy and SciPy run on), for the dense factorisations a
// kernel hands to it.  The kernels have no link to a LAPACK of their own: the Python layer
// finds the library's entry points once (see zentra/py/lapack.hpp) and installs them here.
// Until then, or where it found none, every routine below answers false and its caller takes
// its own portable path.  Matrices are column-major doubles with the leading dimension n.
#pragma once

namespace zentra::math {

struct LapackRoutines {
    // Fortran calling convention: every argument by address.
    using potrf_fn = void (*)(char *uplo, int *n, double *a, int *lda, int *info);
    using potri_fn = void (*)(char *uplo, int *n, double *a, int *lda, int *info);
    using getrf_fn = void (*)(int *m, int *n, double *a, int *lda, int *ipiv, int *info);
    potrf_fn dpotrf = nullptr;
    potri_fn dpotri = nullptr;
    getrf_fn dgetrf = nullptr;
};

// Installs the routines (any entry may be null); safe to call from any thread, once or again.
void set_lapack(const LapackRoutines &routines);

// The lower Cholesky factor of the n x n matrix a in place (its strictly upper triangle is
// left as it was).  `info` gets LAPACK's code: 0 on success, k > 0 when the leading minor of
// order k is not positive definite.  False when no LAPACK is installed (a is untouched) or n
// exceeds LAPACK's integer range.
bool lapack_cholesky_lower(double *a, long n, int &info);
// The inverse of A = L L' from the lower factor in a, in place, in the lower triangle.
bool lapack_inverse_from_lower(double *a, long n, int &info);
// The LU factors of a with partial pivoting, in place; ipiv (n entries) gets LAPACK's
// one-based row interchanges.
bool lapack_lu(double *a, long n, int *ipiv, int &info);

}  // namespace zentra::math
