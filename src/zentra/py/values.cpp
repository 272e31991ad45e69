/*
 * Gives C++ callers Python's own comparison, arithmetic, truth and unpacking rules, with stricter
 * readers for integers and reals on top. The helpers compare and checked turn the C API's error
 * results into C++ exceptions that carry the pending Python error, and checked also takes over the
 * new reference. require_bounded_key is separate: it walks nested tuples with an explicit stack,
 * so a deep key cannot exhaust the C++ one.
 */
#include "zentra/py/values.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zentra/py/convert.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"

namespace zentra::py {

namespace {
bool compare(py::handle a, py::handle b, int op) {
    // Identity counts as equality here, so one NaN object equals itself under Py_EQ. A comparison
    // whose result has no single truth value, as with arrays of several elements, raises.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string described(py::handle h) { return type_name(h) + " " + py::repr(h).cast<std::string>(); }
}  // namespace

std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

bool is_real_number(py::handle h) {
    if (PyBool_Check(h.ptr()) || PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr())) return true;
    if (PyComplex_Check(h.ptr()) || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr())) return false;
    // Only the type's slots are looked at and no conversion runs, so a true answer does not
    // promise that converting will succeed: a numpy array of several values passes here and fails
    // in as_real.
    PyNumberMethods *nb = Py_TYPE(h.ptr())->tp_as_number;
    return nb && (nb->nb_index || nb->nb_float);
}

std::int64_t as_integer(py::handle h, const char *what) {
    // Integers come first, so they never pass through a double. True reads as 1, 3.0 as 3, while
    // 3.5, a NaN and an infinity end in the TypeError at the bottom.
    if (PyIndex_Check(h.ptr())) {
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
        if (!i) throw py::error_already_set();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // an integer beyond 64 bits: the OverflowError of the conversion, naming what it is
        if (overflow != 0)
            raise(PyExc_OverflowError, std::string(what) + " must be an integer that fits in 64 bits, got " +
                                           described(h));
        return static_cast<std::int64_t>(v);
    }
    if (PyFloat_Check(h.ptr())) {
        double d = PyFloat_AS_DOUBLE(h.ptr());
        // An infinity equals its own truncation, so finiteness has to be tested as well.
        if (std::isfinite(d) && d == std::trunc(d)) {
            // a whole float beyond 64 bits: the OverflowError an int of that size gets
            if (!fits_int64(d))
                raise(PyExc_OverflowError, std::string(what) + " must be an integer that fits in 64 bits, got " +
                                               described(h));
            return static_cast<std::int64_t>(d);
        }
    }
    raise(PyExc_TypeError, std::string(what) + " must be an integer, got " + described(h));
}

void read_index_first(py::handle value) {
    if (!PyIndex_Check(value.ptr())) return;
    // Runs the value's __index__ and discards the result; a failure goes to drop_error instead of
    // being thrown to the caller.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) drop_error();
}

double as_real(py::handle h, const char *what) {
    if (!is_real_number(h)) raise(PyExc_TypeError, std::string(what) + " must be a number, got " + described(h));
    double v = PyFloat_AsDouble(h.ptr());
    // -1.0 is also a valid reading, so only a pending error makes it a failure, such as the
    // OverflowError for an int too large for a double.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool py_lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool py_gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool py_eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool py_le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
bool py_ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }
bool py_compare(py::handle a, py::handle b, int op) { return compare(a, b, op); }

namespace {
py::object checked(PyObject *r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace

py::object py_add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object py_sub(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object py_mul(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object py_div(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object py_floordiv(py::handle a, py::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
// Follows int(): 3.7 gives 3, and the text "12" is parsed to 12.
py::object py_int(py::handle a) { return checked(PyNumber_Long(a.ptr())); }

namespace {
// The n items of `seq`, with Python's unpacking errors for another count.
py::object unpack_fast(py::handle seq, py::ssize_t expected) {
    // A list or tuple comes back as itself, while another iterable is first read to its end into a
    // new list, so a generator is used up even when the count turns out wrong.
    py::object fast = checked(PySequence_Fast(seq.ptr(), "cannot unpack non-iterable object"));
    const py::ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    if (n != expected) {
        const std::string e = std::to_string(expected);
        const std::string text = n < expected
                                     ? "not enough values to unpack (expected " + e + ", got " + std::to_string(n) + ")"
                                     : "too many values to unpack (expected " + e + ")";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        throw py::error_already_set();
    }
    return fast;
}

py::object fast_item(const py::object &fast, py::ssize_t i) {
    // The item is borrowed from the sequence; taking a reference lets it outlive `fast`, which the
    // unpack functions release on return.
    return py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
}
}  // namespace

std::pair<py::object, py::object> unpack_pair(py::handle seq) {
    py::object fast = unpack_fast(seq, 2);
    return {fast_item(fast, 0), fast_item(fast, 1)};
}

std::tuple<py::object, py::object, py::object> unpack3(py::handle seq) {
    py::object fast = unpack_fast(seq, 3);
    return {fast_item(fast, 0), fast_item(fast, 1), fast_item(fast, 2)};
}

bool py_truth(py::handle a) {
    int r = PyObject_IsTrue(a.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool text_is(py::handle value, const char *text) {
    // The type test comes first so that other objects are not turned into text: the number 1 does
    // not match "1".
    return PyUnicode_Check(value.ptr()) && py::str(value).cast<std::string>() == text;
}

void require_bounded_key(py::handle key, const char *what) {
    if (!PyTuple_Check(key.ptr())) return;
    bool flat = true;  // the common key: no tuple inside, nothing to walk
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key.ptr()) && flat; ++i)
        flat = !PyTuple_Check(PyTuple_GET_ITEM(key.ptr(), i));
    if (flat) return;
    const auto too_deep = [what] {
        raise(PyExc_ValueError, std::string(what) + " nests tuples more than " + std::to_string(kMaxKeyNesting) +
                                    " levels deep");
    };
    // Depth first over the tuples only.  The open tuples form the path from the key; a
    // tuple met again after its walk ended counts by the height it was found to have,
    // so shared parts are walked once.
    struct Open {
        // Borrowed: the key keeps its nested tuples alive, and the walk runs no Python code that
        // could release them.
        PyObject *tuple;
        Py_ssize_t next = 0;
        std::size_t height = 1;  // levels of tuples from this one down, so far
    };
    // The key itself is level 1, so path.size() is the level of the tuple on top.
    std::vector<Open> path{{key.ptr()}};
    std::unordered_set<PyObject *> open{key.ptr()};
    std::unordered_map<PyObject *, std::size_t> height;
    while (!path.empty()) {
        Open &top = path.back();
        if (top.next == PyTuple_GET_SIZE(top.tuple)) {
            // Copied because pop_back destroys the entry that `top` refers to.
            const Open done = top;
            open.erase(done.tuple);
            height[done.tuple] = done.height;
            path.pop_back();
            // For ((1,), 2) the inner tuple closes with height 1, which raises the outer one to 2.
            if (!path.empty()) path.back().height = std::max(path.back().height, done.height + 1);
            continue;
        }
        // `next` advances before the push_back below, which may move the entries and leave `top`
        // dangling.
        PyObject *item = PyTuple_GET_ITEM(top.tuple, top.next++);
        if (!PyTuple_Check(item)) continue;
        // Tested before the heights, since an open tuple has none yet; without this a cycle would
        // be followed until it was reported as too deep.
        if (open.count(item)) raise(PyExc_ValueError, std::string(what) + " holds a tuple that contains itself");
        if (auto seen = height.find(item); seen != height.end()) {
            // With 3 tuples open, a finished one of height 2 reaches level 5. Reusing the height
            // matters for keys that repeat a part: 50 levels of (t, t) would otherwise take about
            // 2**50 visits.
            if (path.size() + seen->second > kMaxKeyNesting) too_deep();
            top.height = std::max(top.height, seen->second + 1);
            continue;
        }
        if (path.size() + 1 > kMaxKeyNesting) too_deep();
        open.insert(item);
        path.push_back({item});
    }
}

}  // namespace zentra::py
