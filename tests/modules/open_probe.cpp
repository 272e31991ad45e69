// A module used only by the tests of two threads' first use of a library that the package opens
// itself: it holds the next open of a library of the package's _lib folder inside the open, the GIL
// let go, and tells when a second thread has come to the open as well.
#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

#include "zentra/py/gil.hpp"
#include "zentra/py/package_library.hpp"

namespace {

// Waits, the GIL let go, until `done()` (at most limit_seconds); whether it came.
template <class Done>
bool wait_until(double limit_seconds, Done done) {
    const zentra::py::WithoutGil nogil;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

}  // namespace

PYBIND11_MODULE(open_probe, m) {
    namespace zd = zentra::py::detail;
    m.doc() = "Holds the next open of one of the package's libraries inside the open.";
    m.def("hold_next_open", [](const std::string &file) { zd::hold_next_open(file.c_str()); },
          "The next open of _lib/<file> waits inside the open until release().");
    m.def("wait_held", [](double limit) { return wait_until(limit, [] { return zd::open_held(); }); },
          "Waits until an open is held (at most limit seconds); whether one is.");
    m.def("wait_inside", [](int threads, double limit) {
              return wait_until(limit, [threads] { return zd::threads_at_opens() >= threads; });
          },
          "Waits until `threads` threads are at the opens (at most limit seconds); whether they are.");
    m.def("release", [] { zd::release_held_open(); }, "Lets the held open go on.");
}
