// LibTorch's intra-op threads for a call from a Python-facing module: the package's cap
// (ZENTRA_NUM_THREADS / _runtime.set_num_threads), one thread inside a task of the shared
// pool, never more than OMP_NUM_THREADS when the process sets it; the caller's own count
// (torch.set_num_threads) is given back when the call ends.
//
//   const auto threads = follow_thread_cap();   // for the rest of the call
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "zentra/nn/sequence_ops.hpp"
#include "zentra/py/gil.hpp"

#include "zentra/parallel/pool.hpp"

namespace zentra::nn::python {

class ThreadCap {
public:
    ThreadCap() {
        const int n = static_cast<int>(zentra::parallel::library_call_threads());
        // the first look at the OpenMP runtime asks the loader for its symbols: never with the GIL
        ::zentra::py::WithoutGil outside;
        threads_.emplace(n);
    }
    ThreadCap(const ThreadCap &) = delete;
    ThreadCap &operator=(const ThreadCap &) = delete;

private:
    std::optional<zentra::nn::IntraOpThreads> threads_;
};

[[nodiscard]] inline ThreadCap follow_thread_cap() { return {}; }

}  // namespace zentra::nn::python
