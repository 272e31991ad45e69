/*
 * Turns Python arguments into the integers, reals, truth values and flat arrays the engine works
 * on, and turns engine errors back into TSErrorWithMessage. Scalars are sorted by the slots of
 * their Python type (is_integer, is_real) and then read; sequences go through numpy first, and
 * object arrays of time stamps fall back to to_int64 for each element. A value of the wrong type
 * ends in type_error, whereas a number that is not finite or too large for 64 bits throws
 * EngineError, which Python sees as TSErrorWithMessage once install_engine_error_translator has
 * run for the module.
 */
#include "zentra/domain/morva/convert.hpp"
#include "zentra/py/errors.hpp"

#include <cmath>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py::morva {

namespace {

// Counts bool and int, and through the `__index__` slot numpy integers too. Floats are kept out so
// that to_int64 truncates them on its other path.
bool is_integer(py::handle v) {
    if (PyLong_Check(v.ptr())) return true;
    PyNumberMethods *nb = Py_TYPE(v.ptr())->tp_as_number;
    return nb && nb->nb_index && !PyFloat_Check(v.ptr());
}

// Goes by the conversion slots and converts nothing, so a `__float__` that raises is only noticed
// in the later PyFloat_AsDouble call.
bool is_real(py::handle v) {
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return true;
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return false;
    PyNumberMethods *nb = Py_TYPE(v.ptr())->tp_as_number;
    return nb && (nb->nb_float || nb->nb_index);
}

std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

}  // namespace

// Never returns, which is why callers such as to_int64 may end on it without a return value. For a
// str it reads "steps must be an integer, not str".
void type_error(const char *name, const std::string &expected, py::handle got) {
    zentra::py::raise(PyExc_TypeError, std::string(name) + " must be " + expected + ", not " + type_name(got));
}

// The type test comes first because PyBytes_FromObject would also take an iterable of small
// integers: the list [1, 2] would pass as two bytes.
std::string state_bytes(py::handle b) {
    if (!PyBytes_Check(b.ptr()) && !PyByteArray_Check(b.ptr()) && !PyMemoryView_Check(b.ptr()))
        type_error("state", "bytes", b);
    PyObject *copy = PyBytes_FromObject(b.ptr());  // a bytearray or a memoryview as bytes
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(copy).cast<std::string>();
}

// Integers are read as integers and not through a double, so 2**53 + 1 arrives exactly.
std::int64_t to_int64(py::handle v, const char *name) {
    if (is_integer(v)) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!index) throw py::error_already_set();
        int overflow = 0;
        long long r = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow) throw engine::EngineError(std::string(name) + " is out of the 64-bit integer range");
        // -1 is both a valid result and the error mark, so only a pending Python error tells them
        // apart.
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return r;
    }
    if (is_real(v)) {
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!std::isfinite(d)) throw engine::EngineError(std::string(name) + " must be a finite number");
        // The bound lies a little under 2**63 (about 9.223e18), so the cast below stays in range.
        if (std::fabs(d) >= 9.2e18) throw engine::EngineError(std::string(name) + " is out of the 64-bit integer range");
        return static_cast<std::int64_t>(std::trunc(d));
    }
    type_error(name, "an integer", v);
}

double to_real(py::handle v, const char *name) {
    if (!is_real(v)) type_error(name, "a real number", v);
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

double to_value(py::handle v, const char *name) {
    if (v.is_none()) return std::numeric_limits<double>::quiet_NaN();
    return to_real(v, name);
}

// The truth test can itself raise, as for a numpy array of several elements; that error goes on to
// the caller.
bool to_bool(py::handle v) {
    const int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_sequence(py::handle v) {
    // An array without dimensions holds one number and counts as a scalar.
    if (py::isinstance<py::array>(v)) return py::reinterpret_borrow<py::array>(v).ndim() > 0;
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return false;
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) return true;
    return PySequence_Check(v.ptr()) || has_callable_attr(v, "to_numpy");
}

std::vector<std::int64_t> to_time_stamps(py::handle v, const char *name) {
    py::object src = py::reinterpret_borrow<py::object>(v);
    if (!py::isinstance<py::array>(src))
        if (py::object to_numpy = callable_attr_or_null(src, "to_numpy")) src = to_numpy();
    py::array a;
    try {
        a = py::array(src);  // numpy's conversion, its error kept (array::ensure clears it)
    } catch (py::error_already_set &e) {
        pass_interrupts(e);  // a Ctrl-C in the conversion of an element goes on as itself
        type_error(name, "a sequence of time stamps", v);
    }
    if (a.ndim() != 1) zentra::py::raise(PyExc_ValueError, std::string(name) + " must be one-dimensional");
    const char kind = a.dtype().kind();
    std::vector<std::int64_t> out(static_cast<std::size_t>(a.size()));
    if (kind == 'i' || kind == 'u' || kind == 'b') {
        const auto ints = array_from<std::int64_t>(a);
        const std::int64_t *p = ints.data();
        std::copy(p, p + out.size(), out.begin());
        return out;
    }
    // numpy gives an object array for mixed items or for integers beyond 64 bits. Each item then
    // goes through to_int64, so None raises TypeError and 2**70 EngineError.
    if (kind == 'f' || kind == 'O') {
        if (kind == 'O') {
            py::list items(a);
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = to_int64(items[i], name);
            return out;
        }
        auto reals = array_from<double>(a);
        const double *p = reals.data();
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (!std::isfinite(p[i])) throw engine::EngineError(std::string(name) + " must hold finite numbers");
            if (std::fabs(p[i]) >= 9.2e18) throw engine::EngineError(std::string(name) + " is out of the 64-bit integer range");
            // Truncates toward zero as to_int64 does: 2.9 gives 2 and -2.9 gives -2.
            out[i] = static_cast<std::int64_t>(std::trunc(p[i]));
        }
        return out;
    }
    // Other array kinds end here, among them text and datetime64.
    type_error(name, "a sequence of numbers", v);
}

py::array_t<double, py::array::c_style | py::array::forcecast> to_values(py::handle v, const char *name) {
    py::object src = py::reinterpret_borrow<py::object>(v);
    if (!py::isinstance<py::array>(src))
        if (py::object to_numpy = callable_attr_or_null(src, "to_numpy")) src = to_numpy();
    if (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr())) {
        // None marks a missing value, as in the one-point form.
        py::list items(src);
        py::list clean;
        // Fills a new list, so the caller's list keeps its None entries: [1, None, 3] is converted
        // as 1, NaN, 3.
        for (py::handle x : items) clean.append(x.is_none() ? py::float_(NAN) : py::reinterpret_borrow<py::object>(x));
        src = clean;
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> a;
    try {
        a = array_from<double>(src);
    } catch (py::error_already_set &e) {
        pass_interrupts(e);  // a Ctrl-C in the conversion of an element goes on as itself
        type_error(name, "a sequence of numbers", v);
    }
    if (a.ndim() != 1) zentra::py::raise(PyExc_ValueError, std::string(name) + " must be one-dimensional");
    return a;
}

py::object ts_error_with_message() {
    static Persistent cls;
    if (!cls) cls = import_attr(kExceptionsModule, "TSErrorWithMessage");
    return cls.obj();
}

void use_engine(py::module_ &m) {
    zentra::py::import_module(kEngineModule);
    install_engine_error_translator();
    (void)m;
}

void install_engine_error_translator() {
    // Resolves the class now, so a failing import shows at installation and not while an engine
    // error is being translated.
    ts_error_with_message();
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            // Exceptions other than EngineError leave the lambda again, which is how pybind11
            // passes them to the next translator.
            if (p) std::rethrow_exception(p);
        } catch (const engine::EngineError &e) {
            PyErr_SetString(ts_error_with_message().ptr(), e.what());
        }
    });
}

py::object process_context() {
    static Persistent fn;
    // Only the function is cached; it is called anew each time.
    if (!fn) fn = import_attr(kEngineModule, "_get_context");
    return fn.obj()();
}

}  // namespace zentra::py::morva
