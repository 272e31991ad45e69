// A module used only by the tests of the interpreter's end beside threads inside the package: it
// holds the next take-back of the GIL on a thread other than the caller's until the end has begun
// (so that the thread comes back, or takes the GIL back, while the interpreter ends), tells when a
// thread is held so, and routes the interpreter's end of a thread around the package's hold; and runs a
// loop on the package's pool whose chunks call back into Python.
#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/py/gil.hpp"

namespace py = pybind11;

PYBIND11_MODULE(gil_probe, m) {
    m.doc() = "Holds a thread's take-back of the GIL until the interpreter's end has begun.";
    m.def("hold_next_take_back", [](int stage) { zentra::py::detail::hold_next_take_back(stage); },
          "Stage 1: before the take-back looks at the end; stage 2: after that look, before the take.");
    m.def(
        "wait_held",
        [](double limit_seconds) {
            const zentra::py::WithoutGil nogil;
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
            while (!zentra::py::detail::take_back_held() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return zentra::py::detail::take_back_held();
        },
        "Waits until a thread is held (at most limit_seconds); whether one is.");
    m.def(
        "call_on_workers",
        [](py::object fn, std::size_t n) {
            {
                const zentra::py::WithoutGil nogil;
                zentra::parallel::parallel_for(n, 4, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i) {
                        const zentra::py::WithGil gil;
                        fn(i);
                    }
                });
            }
            return n;
        },
        "Calls fn(i) for i in range(n) from a loop on the package's pool (up to 4 threads); n.");
    m.def("route_thread_end", [](bool through_hold) { return zentra::py::detail::route_thread_end(through_hold); },
          "Whether the interpreter's pthread_exit goes through the hold (False: as linked).");
}
