// Built with -O3 -ffast-math (CMakeLists.txt): the C library declares its vector variants of
// exp, log, expm1 and log1p only then. The loops hold nothing else, so no other arithmetic
// is reordered.
// Each loop has a portable body (the two-lane SSE2 variants) and an AVX2 one (the four-lane
// variants), chosen on every call by simd::use_vector_body().
#include "zentra/math/batch_math.hpp"

#include <cmath>

#include "zentra/simd/dispatch.hpp"

namespace zentra::math {

namespace {

[[gnu::always_inline]] inline void exp_body(const double *x, double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(x[i]);
}

[[gnu::always_inline]] inline void log_body(const double *x, double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log(x[i]);
}

[[gnu::always_inline]] inline void expm1_body(const double *x, double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::expm1(x[i]);
}

[[gnu::always_inline]] inline void log1p_body(const double *x, double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log1p(x[i]);
}

#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2_FMA void exp_avx2(const double *x, double *out, std::size_t n) { exp_body(x, out, n); }
ZENTRA_AVX2_FMA void log_avx2(const double *x, double *out, std::size_t n) { log_body(x, out, n); }
ZENTRA_AVX2_FMA void expm1_avx2(const double *x, double *out, std::size_t n) { expm1_body(x, out, n); }
ZENTRA_AVX2_FMA void log1p_avx2(const double *x, double *out, std::size_t n) { log1p_body(x, out, n); }
#endif

}  // namespace

void exp_batch(const double *x, double *out, std::size_t n) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return exp_avx2(x, out, n);
#endif
    exp_body(x, out, n);
}

void log_batch(const double *x, double *out, std::size_t n) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return log_avx2(x, out, n);
#endif
    log_body(x, out, n);
}

void expm1_batch(const double *x, double *out, std::size_t n) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return expm1_avx2(x, out, n);
#endif
    expm1_body(x, out, n);
}

void log1p_batch(const double *x, double *out, std::size_t n) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return log1p_avx2(x, out, n);
#endif
    log1p_body(x, out, n);
}

}  // namespace zentra::math
