// The process-wide generators of Python's `random` module and of numpy's legacy global
// RandomState, held in C++ for a run of draws and then handed back.
//
//   auto held = zp::HeldGenerator::python_random();   // nullopt: not the plain engine
//   if (held) { double u = held->stream.double01(); ...; held->give_back(); }
//
// Both are 32-bit Mersenne Twisters; while held, a kernel takes exactly the draws the
// module-level functions would have given (random.random(), numpy.random.random_sample()),
// without a Python call per draw.  The state goes back with give_back(), which also runs
// when the holder is destroyed without it (an exception on the way), so draws taken before a
// failure stay taken.  The caller keeps the GIL while it holds a generator, so no other thread
// draws from it meanwhile.  A generator that was replaced or re-bound (random.random patched,
// a RandomState on another bit generator) is not held: the caller then draws through Python.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "zentra/sampling/mt19937_stream.hpp"

namespace zentra::py {

namespace py = pybind11;

class HeldGenerator {
public:
    // Python's module-level generator, the one behind random.random().
    static std::optional<HeldGenerator> python_random();
    // True when random.sample is still the plain Random.sample of that generator (its integer
    // draws taken by getrandbits), so sampling::sample_range_like_python gives its samples.
    static bool python_sample_is_plain();
    // numpy's legacy global generator, the one behind numpy.random.random_sample().
    static std::optional<HeldGenerator> numpy_global();

    HeldGenerator(HeldGenerator &&other) noexcept;
    HeldGenerator &operator=(HeldGenerator &&) = delete;
    HeldGenerator(const HeldGenerator &) = delete;
    ~HeldGenerator();

    // Writes the state back into the generator (once; later calls do nothing).
    void give_back();

    sampling::MT19937Stream stream;

private:
    enum class Kind { python, numpy };
    HeldGenerator(Kind kind, py::object owner, py::object rest, const sampling::MT19937Stream &s);
    Kind kind_;
    py::object owner_;  // the Random instance or the RandomState
    py::object rest_;   // what the state holds beside the words: gauss_next, or (has_gauss, cached)
    bool held_ = true;
};

}  // namespace zentra::py
