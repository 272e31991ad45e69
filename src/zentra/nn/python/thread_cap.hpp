// LibTorch's intra-op threads for a call from a Python-facing module: the package's cap
// (ZENTRA_NUM_THREADS / _runtime.set_num_threads), one thread inside a task of the shared
// pool, never more than OMP_NUM_THREADS when the process sets it.
#pragma once

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdlib>

#include "zentra/parallel/pool.hpp"

namespace zentra::nn::python {

inline void follow_thread_cap() {
    int n = 1;
    if (!zentra::parallel::in_parallel_region()) {
        unsigned cap = zentra::parallel::num_threads();
        if (const char *v = std::getenv("OMP_NUM_THREADS")) {
            char *end = nullptr;
            const long omp = std::strtol(v, &end, 10);
            if (end != v && *end == '\0' && omp > 0) cap = std::min<unsigned>(cap, static_cast<unsigned>(omp));
        }
        n = static_cast<int>(std::max(1u, cap));
    }
    if (at::get_num_threads() != n) at::set_num_threads(n);
}

}  // namespace zentra::nn::python
