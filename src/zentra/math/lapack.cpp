/*
 * Keeps three process-wide LAPACK entry points in atomics, set by set_lapack, and forwards each
 * factorisation to one of them, answering false where the entry is null or n does not fit.
 */
#include "zentra/math/lapack.hpp"

#include <atomic>
#include <limits>

namespace zentra::math {

namespace {
std::atomic<LapackRoutines::potrf_fn> g_potrf{nullptr};
std::atomic<LapackRoutines::potri_fn> g_potri{nullptr};
std::atomic<LapackRoutines::getrf_fn> g_getrf{nullptr};

bool fits(long n) { return n > 0 && n <= std::numeric_limits<int>::max(); }
}  // namespace

void set_lapack(const LapackRoutines &routines) {
    g_potrf.store(routines.dpotrf);
    g_potri.store(routines.dpotri);
    g_getrf.store(routines.dgetrf);
}

namespace {
// A routine of one triangle (uplo 'L') on an n x n matrix.
bool call_lower(LapackRoutines::potrf_fn f, double *a, long n, int &info) {
    // On false, info is not written either, so its code means something only after true.
    if (!f || !fits(n)) return false;
    // dpotri must be told the triangle that dpotrf filled, so both go through here.
    char uplo = 'L';
    int m = static_cast<int>(n), lda = m;
    f(&uplo, &m, a, &lda, &info);
    return true;
}
}  // namespace

bool lapack_cholesky_lower(double *a, long n, int &info) { return call_lower(g_potrf.load(), a, n, info); }

bool lapack_inverse_from_lower(double *a, long n, int &info) { return call_lower(g_potri.load(), a, n, info); }

bool lapack_lu(double *a, long n, int *ipiv, int &info) {
    const auto f = g_getrf.load();
    if (!f || !fits(n)) return false;
    int m = static_cast<int>(n), lda = m;
    f(&m, &m, a, &lda, ipiv, &info);
    return true;
}

}  // namespace zentra::math
