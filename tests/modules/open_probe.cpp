// A module used only by the tests of two threads' first use of a library that the package opens
// itself: it holds the next open of a library of the package's _lib folder inside the open, the GIL
// let go, and tells when a second thread has come to the open as well, or lets it go once the
// program's end waits for it.
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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

// An exit handler: exit() must not run the handlers (a library's statics' destructors) while an
// open is in flight.  One that finds an open still in flight says so and ends the process with 70.
void no_open_in_flight_at_exit() {
    if (!zentra::py::detail::open_in_flight()) return;
    static const char line[] = "open_probe: the exit handlers run while an open is in flight\n";
    (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    ::_exit(70);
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
    m.def("release_once_the_end_waits", [] {
              static std::atomic<bool> checked{false};
              if (!checked.exchange(true)) std::atexit(&no_open_in_flight_at_exit);
              zd::end_waits_at_most(120);  // (the test does not judge the machine's speed)
              // a thread without Python: the end waits after the interpreter has ended
              std::thread([] {
                  while (!zd::end_waits_for_an_open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  zd::release_held_open();
              }).detach();
          },
          "Lets the held open go on once the program's end waits for it (for 120 s at most); an open "
          "still in flight when the exit handlers run ends the process with 70 and a line on standard error.");
}
