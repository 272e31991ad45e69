// exp, log, expm1 and log1p over short contiguous buffers, vectorised (the C library's vector variants,
// AVX2 where the processor has it, chosen at run time by zentra/simd/dispatch.hpp): the per-row loops
// of the Hawkes fit and the kernel sums of the MMD distances use them. Results are within a few ulp
// of the scalar functions and the same on every call.
#pragma once

#include <cstddef>

namespace zentra::math {

// out[i] = exp(x[i]); out may be x.
void exp_batch(const double *x, double *out, std::size_t n);
// out[i] = log(x[i]); out may be x.
void log_batch(const double *x, double *out, std::size_t n);
// out[i] = expm1(x[i]); out may be x.
void expm1_batch(const double *x, double *out, std::size_t n);
// out[i] = log1p(x[i]); out may be x.
void log1p_batch(const double *x, double *out, std::size_t n);

}  // namespace zentra::math
