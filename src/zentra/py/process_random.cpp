/*
 * Borrows the Mersenne Twister state of Python's `random` module or of NumPy's global RandomState
 * as a C++ stream, and writes the advanced state back. python_random and numpy_global return
 * nothing when the generator is not the plain one they expect, so callers need another way to
 * draw. The Python object keeps its old state while held: draws made through it meanwhile would
 * repeat the stream's numbers, and give_back overwrites their effect. The destructor gives the
 * state back if nobody has done so.
 */
#include "zentra/py/process_random.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <cstring>

#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace {

// `method` is a built-in method bound to `self`, not a replacement of it.
bool bound_builtin(py::handle method, py::handle self) {
    return method && PyCFunction_Check(method.ptr()) && PyCFunction_GET_SELF(method.ptr()) == self.ptr();
}

}  // namespace

HeldGenerator::HeldGenerator(Kind kind, py::object owner, py::object rest, const sampling::MT19937Stream &s)
    : stream(s), kind_(kind), owner_(std::move(owner)), rest_(std::move(rest)) {}

HeldGenerator::HeldGenerator(HeldGenerator &&other) noexcept
    : stream(other.stream), kind_(other.kind_), owner_(std::move(other.owner_)), rest_(std::move(other.rest_)),
      held_(other.held_) {
    // Only one of the two objects may write the state back, and the moved-from one no longer has
    // an owner to write to.
    other.held_ = false;
}

HeldGenerator::~HeldGenerator() {
    if (!held_) return;
    py::error_scope keep;  // an error on its way out stays the one reported
    try {
        give_back();
    } catch (py::error_already_set &e) {
        keep_interrupt(e);
    } catch (...) {
    }
}

std::optional<HeldGenerator> HeldGenerator::python_random() {
    py::module_ random = zentra::py::import_module("random");
    py::object inst = py::getattr(random, "_inst", py::none());
    // The exact type is required, because a subclass may override the methods that draw.
    if (inst.is_none() || !inst.get_type().is(random.attr("Random"))) return std::nullopt;
    if (!bound_builtin(py::getattr(random, "random", py::none()), inst)) return std::nullopt;
    // the C engine's own state: the 624 words and the position, in one tuple
    py::tuple words = zentra::py::import_module("_random").attr("Random").attr("getstate")(inst);
    if (py::len(words) != sampling::MT19937Stream::kWords + 1) return std::nullopt;
    std::array<std::uint32_t, sampling::MT19937Stream::kWords> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = words[i].cast<std::uint32_t>();
    const auto pos = words[key.size()].cast<std::size_t>();
    // A position of 624 is valid: all the words are used up and the next draw generates a new
    // block.
    if (pos > key.size()) return std::nullopt;
    return HeldGenerator(Kind::python, inst, py::none(), sampling::MT19937Stream(key, pos));
}

bool HeldGenerator::python_sample_is_plain() {
    py::module_ random = zentra::py::import_module("random");
    py::object inst = py::getattr(random, "_inst", py::none());
    py::object cls = random.attr("Random");
    if (inst.is_none() || !inst.get_type().is(cls)) return false;
    py::object sample = py::getattr(random, "sample", py::none());
    if (!PyMethod_Check(sample.ptr()) || PyMethod_GET_SELF(sample.ptr()) != inst.ptr()) return false;
    // Looks in the class's own dictionary, not through inheritance: getrandbits normally comes
    // from the C base, so finding it here means that it was replaced.
    py::object own = cls.attr("__dict__");
    if (!own.contains("sample") || !own.contains("_randbelow") || !own.contains("_randbelow_with_getrandbits") ||
        own.contains("getrandbits"))
        return false;
    return PyMethod_GET_FUNCTION(sample.ptr()) == py::object(own["sample"]).ptr() &&
           py::object(own["_randbelow"]).is(own["_randbelow_with_getrandbits"]);
}

std::optional<HeldGenerator> HeldGenerator::numpy_global() {
    py::object np_random = lib::numpy_random();
    py::object mtrand = py::getattr(np_random, "mtrand", py::none());
    if (mtrand.is_none()) return std::nullopt;
    py::object rs = py::getattr(mtrand, "_rand", py::none());
    if (rs.is_none() || !rs.get_type().is(mtrand.attr("RandomState"))) return std::nullopt;
    if (!bound_builtin(py::getattr(np_random, "random_sample", py::none()), rs)) return std::nullopt;
    py::object got = rs.attr("get_state")(py::arg("legacy") = true);
    if (!py::isinstance<py::tuple>(got)) return std::nullopt;  // another bit generator: a dict
    py::tuple state = py::reinterpret_borrow<py::tuple>(got);
    if (py::len(state) != 5 || !py::isinstance<py::str>(state[0]) || state[0].cast<std::string>() != "MT19937")
        return std::nullopt;
    auto words = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>::ensure(state[1]);
    // Checked before the memcpy, which reads exactly 624 words; `ensure` gives a null array when
    // the conversion fails.
    if (!words || static_cast<std::size_t>(words.size()) != sampling::MT19937Stream::kWords) return std::nullopt;
    std::array<std::uint32_t, sampling::MT19937Stream::kWords> key{};
    std::memcpy(key.data(), words.data(), sizeof(std::uint32_t) * key.size());
    const auto pos = state[2].cast<std::size_t>();
    if (pos > key.size()) return std::nullopt;
    // The last two entries describe a cached normal deviate; they are kept to go back unchanged
    // with the new words.
    return HeldGenerator(Kind::numpy, rs, py::make_tuple(state[3], state[4]), sampling::MT19937Stream(key, pos));
}

void HeldGenerator::give_back() {
    if (!held_) return;
    // Cleared before the Python calls, so that when one of them raises, the destructor does not
    // try a second time.
    held_ = false;
    const auto &key = stream.key();
    if (kind_ == Kind::python) {
        py::tuple words(key.size() + 1);
        for (std::size_t i = 0; i < key.size(); ++i) words[i] = py::int_(key[i]);
        words[key.size()] = py::int_(stream.pos());
        // The C base's setstate takes the flat tuple of 625 entries, and leaves the normal deviate
        // that random.Random caches in a Python attribute as it was.
        zentra::py::import_module("_random").attr("Random").attr("setstate")(owner_, words);
        return;
    }
    py::array_t<std::uint32_t> words(static_cast<py::ssize_t>(key.size()));
    std::memcpy(words.mutable_data(), key.data(), sizeof(std::uint32_t) * key.size());
    py::tuple rest = rest_;
    owner_.attr("set_state")(py::make_tuple("MT19937", words, py::int_(stream.pos()), rest[0], rest[1]));
}

}  // namespace zentra::py
