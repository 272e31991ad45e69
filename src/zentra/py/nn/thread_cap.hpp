// LibTorch's intra-op threads for a call from a Python-facing module: the package's cap
// (ZENTRA_NUM_THREADS / _runtime.set_num_threads), one thread inside a task of the shared
// pool, never more than OMP_NUM_THREADS when the process sets it.
#pragma once

#include "zentra/nn/sequence_ops.hpp"

#include "zentra/parallel/pool.hpp"

namespace zentra::nn::python {

inline void follow_thread_cap() {
    const int n = static_cast<int>(zentra::parallel::library_call_threads());
    zentra::nn::set_intra_op_threads(n);
}

}  // namespace zentra::nn::python
