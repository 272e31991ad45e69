// Built with -O3 -ffast-math (CMakeLists.txt): the C library declares its vector variants of
// exp and log1p only then. The loops hold nothing else, so no other arithmetic is reordered.
#include "zentra/hawkes/batch_math.hpp"

#include <cmath>

namespace zentra::hawkes {

__attribute__((target_clones("avx2", "default"))) void exp_batch(const double *x, double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(x[i]);
}

__attribute__((target_clones("avx2", "default"))) void log1p_batch(const double *x, double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log1p(x[i]);
}

}  // namespace zentra::hawkes
