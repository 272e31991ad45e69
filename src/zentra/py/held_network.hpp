// A LibTorch network held by a Python object: the network with its lock, in a capsule; its
// calls run without the GIL, one at a time, with LibTorch's threads set for the call, and
// its C++ errors become Python's (std::invalid_argument a ValueError, anything else a
// RuntimeError "the network failed: ...").
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "zentra/parallel/pool.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/errors.hpp"

namespace zentra::py {

template <class Net>
struct HeldNetwork {
    std::unique_ptr<Net> net;
    std::mutex busy;
};

template <class Net>
using HeldNetworkPtr = std::shared_ptr<HeldNetwork<Net>>;

// Runs f(network) without the GIL under the network's lock.
template <class Net, class F>
auto locked(const HeldNetworkPtr<Net> &held, F &&f) -> decltype(f(*held->net)) {
    const int threads = static_cast<int>(zentra::parallel::library_call_threads());
    try {
        ::zentra::py::WithoutGil release;
        std::lock_guard<std::mutex> lock(held->busy);
        // the caller's own count (torch.set_num_threads) is given back after the call
        struct GiveBack {
            Net &net;
            int before;
            ~GiveBack() { net.set_threads(before); }
        } give_back{*held->net, held->net->set_threads(threads)};
        return f(*held->net);
    } catch (const std::invalid_argument &e) {
        raise(PyExc_ValueError, e.what());
    } catch (const py::error_already_set &) {
        throw;
    } catch (const std::exception &e) {
        raise(PyExc_RuntimeError, std::string("the network failed: ") + e.what());
    }
}

// A capsule named `name` (a string with static storage) owning a reference to `held`.
template <class Net>
py::capsule network_capsule(HeldNetworkPtr<Net> held, const char *name) {
    return py::capsule(new HeldNetworkPtr<Net>(std::move(held)), name, [](PyObject *cap) {
        delete static_cast<HeldNetworkPtr<Net> *>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
    });
}

// The network a capsule named `name` holds (TypeError-like Python error for another object).
template <class Net>
HeldNetworkPtr<Net> network_of_capsule(py::handle cap, const char *name) {
    auto *p = static_cast<HeldNetworkPtr<Net> *>(PyCapsule_GetPointer(cap.ptr(), name));
    if (!p) throw py::error_already_set();
    return *p;
}

}  // namespace zentra::py
