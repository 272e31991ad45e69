// Python scalars seen from C++: integer and real conversions with Python's own error
// kinds, comparisons with Python's semantics, and the check of a value used as a
// hash key.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

namespace zentra::py {

namespace py = pybind11;

// An integer argument: ints, numpy integers, bools and floats without a fraction;
// anything else raises TypeError naming `what`, and one beyond 64 bits (an int or a whole
// float) OverflowError naming `what` ("seq_len must be an integer that fits in 64 bits, got ...").
std::int64_t as_integer(py::handle h, const char *what);

// Reads `value` as an index (its __index__) before it goes to a callee that clears the errors of
// that read and goes on (torch's argument parser with a size, the interpreter's open() with a file
// number): an error of the read that is no Exception (a Ctrl-C landing in __index__) is thrown on
// here; any other is cleared, for the callee to meet and word as it does.
//
//   zp::read_index_first(path);   // open(path) would take a KeyboardInterrupt for "not a path"
//   py::object f = zp::lib::builtins().attr("open")(path, "rb");
void read_index_first(py::handle value);

// True for ints, floats, bools and numpy real scalars (not complex, not strings).
bool is_real_number(py::handle h);

// The value of a real number; TypeError naming `what` for anything else.
double as_real(py::handle h, const char *what);

// Python's `a < b`, `a > b`, `a == b` and `bool(a)`.
bool py_lt(py::handle a, py::handle b);
bool py_gt(py::handle a, py::handle b);
bool py_eq(py::handle a, py::handle b);
bool py_truth(py::handle a);
// The value is a str (or a str subclass) equal to `text`.
bool text_is(py::handle value, const char *text);
// `a <= b`, `a >= b`, and any rich comparison (Py_LT, Py_LE, ...).
bool py_le(py::handle a, py::handle b);
bool py_ge(py::handle a, py::handle b);
bool py_compare(py::handle a, py::handle b, int op);

// Python's arithmetic on any values: a + b, a - b, a * b, a / b, a // b and int(a)
// (truncation toward zero for numbers), with Python's own errors.
py::object py_add(py::handle a, py::handle b);
py::object py_sub(py::handle a, py::handle b);
py::object py_mul(py::handle a, py::handle b);
py::object py_div(py::handle a, py::handle b);
py::object py_floordiv(py::handle a, py::handle b);
py::object py_int(py::handle a);

// `a, b = seq`, with Python's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle seq);
// `a, b, c = seq`, the same way.
std::tuple<py::object, py::object, py::object> unpack3(py::handle seq);

// Python's isinstance(obj, cls).
bool is_instance(py::handle obj, py::handle cls);

// tp_name of the object's type.
std::string type_name(py::handle h);

// The deepest nesting of tuples a hash key may have.  The interpreter hashes a tuple
// by hashing its items on the C stack, with no depth check, so a key nested deeply
// enough ends the process instead of raising.
inline constexpr std::size_t kMaxKeyNesting = 1000;

// Refuses, with ValueError naming `what`, a key whose tuples nest deeper than
// kMaxKeyNesting or hold themselves; anything else (unhashable items included) is
// left to the hash itself.  Walks the tuples without recursion.
void require_bounded_key(py::handle key, const char *what);

}  // namespace zentra::py
