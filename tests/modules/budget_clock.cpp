// A module used only by the tests of time budgets: it holds the package's budget clock
// (zentra/parallel/budget_clock.hpp) still, so that it moves only when a test moves it.  The
// budget rules then decide from the times the test gives, whatever the machine's speed.  The
// clock is the process's: work that a search hands to worker processes reads their own clocks.
#include <atomic>
#include <cmath>

#include "zentra/parallel/budget_clock.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zpar = zentra::parallel;

namespace {

std::atomic<double> g_held{0.0};
std::atomic<bool> g_holding{false};

double held() noexcept { return g_held.load(std::memory_order_acquire); }

double finite_seconds(py::handle value, const char *what) {
    const double s = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    if (!std::isfinite(s)) zp::raise(PyExc_ValueError, std::string(what) + " must be a finite number of seconds");
    return s;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The package's budget clock held by a test: it moves only by advance().";
    zp::def(m, "hold", "(at=None)", [](py::object at) {
        g_held.store(at.is_none() ? zpar::default_budget_clock() : finite_seconds(at, "at"),
                     std::memory_order_release);
        g_holding.store(true);
        zpar::set_budget_clock(&held);
    }, "Holds the budget clock at `at` seconds (None: the package's clock's reading now) until release().");
    zp::def(m, "advance", "(seconds)", [](py::object seconds) {
        const double s = finite_seconds(seconds, "seconds");
        if (s < 0) zp::raise(PyExc_ValueError, "the budget clock does not go back: seconds must be >= 0");
        if (!g_holding.load()) zp::raise(PyExc_RuntimeError, "the budget clock is not held: hold() first");
        g_held.fetch_add(s, std::memory_order_acq_rel);
        return zpar::budget_clock();
    }, "Moves the held budget clock on by `seconds`; returns its reading.");
    zp::def(m, "now", "()", [] { return zpar::budget_clock(); }, "The budget clock's reading, in seconds.");
    zp::def(m, "held", "()", [] { return g_holding.load(); }, "Whether the clock is held.");
    zp::def(m, "release", "()", [] {
        zpar::set_budget_clock(nullptr);
        g_holding.store(false);
    }, "Gives the package its own budget clock back.");
}
