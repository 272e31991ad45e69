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

bool lapack_available() { return g_potrf.load() && g_potri.load() && g_getrf.load(); }

bool lapack_cholesky_lower(double *a, long n, int &info) {
    const auto f = g_potrf.load();
    if (!f || !fits(n)) return false;
    char uplo = 'L';
    int m = static_cast<int>(n), lda = m;
    f(&uplo, &m, a, &lda, &info);
    return true;
}

bool lapack_inverse_from_lower(double *a, long n, int &info) {
    const auto f = g_potri.load();
    if (!f || !fits(n)) return false;
    char uplo = 'L';
    int m = static_cast<int>(n), lda = m;
    f(&uplo, &m, a, &lda, &info);
    return true;
}

bool lapack_lu(double *a, long n, int *ipiv, int &info) {
    const auto f = g_getrf.load();
    if (!f || !fits(n)) return false;
    int m = static_cast<int>(n), lda = m;
    f(&m, &m, a, &lda, ipiv, &info);
    return true;
}

}  // namespace zentra::math
