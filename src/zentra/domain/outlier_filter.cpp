/*
 * Supplies the Python-facing steps of sliding-window outlier filters: reading settings from the
 * filter object, turning columns and windows into doubles, and turning flagged positions into
 * results. frame_transform drives a whole table, checking it and the window size before it calls
 * the column callback with one shared mask. generic_column_scan instead hands each window to a
 * rule as a Python object. Numeric data takes a direct path through numeric_values, and
 * window_values falls back to reading items one by one. Failed Python calls surface as C++
 * exceptions carrying the Python error.
 */
#include "zentra/domain/outlier_filter.hpp"

#include <climits>
#include <cstdint>
#include <cmath>
#include <limits>

#include "zentra/py/errors.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py::filters {

const char *const kNotTable = "Training set must be either pandas dataframe or numpy ndarray.";
const char *const kWindowTooLarge = "Sliding Window should be less than the number of samples";

void store_ignored_default(Args &a) {
    py::object self = a.self();
    py::object v = self.attr("columns_to_be_ignored");
    if (PyList_Check(v.ptr())) return;  // a list is kept as passed, also when empty (clone's identity check)
    // None or an empty tuple becomes a new empty list, while a non-empty tuple stays as it is. A
    // negative result means the truth test itself raised, as it does for an array of several
    // elements.
    const int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 0) self.attr("columns_to_be_ignored") = py::list();
}

// Copies only the declared names present in kwarg. Other keys are passed over silently, and
// attributes whose name is absent keep their value.
py::object set_declared(py::object self, const py::dict &kwarg, const std::vector<std::string> &names) {
    for (const auto &name : names) {
        py::str key(name);
        if (kwarg.contains(key)) self.attr(key) = kwarg[key];
    }
    return self;
}

void check_window_size(py::handle self, py::ssize_t n_samples) {
    py::object w = self.attr("sliding_window_size");
    py::int_ n(n_samples);
    // Compares by Python's own rules, so any type that orders against an int works. With 10
    // samples a window of 10 raises and 9 passes.
    const int ge = PyObject_RichCompareBool(w.ptr(), n.ptr(), Py_GE);
    if (ge < 0) throw py::error_already_set();
    if (ge == 1) raise(PyExc_Exception, kWindowTooLarge);
}

std::int64_t window_step(py::handle sliding_window_size) {
    // Accepts what range() accepts: an int or an object with __index__. A float such as 5.0 raises
    // TypeError.
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(sliding_window_size.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // A step too large for 64 bits keeps its sign but not its size: 2**70 becomes the int64
    // maximum and -2**70 becomes -1.
    if (overflow != 0) return overflow > 0 ? std::numeric_limits<std::int64_t>::max() : -1;
    // -1 is also a valid step, so only a pending Python error marks a failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v == 0) raise(PyExc_ValueError, "range() arg 3 must not be zero");
    return static_cast<std::int64_t>(v);
}

bool numeric_dtype(py::handle obj) {
    py::object np = lib::numpy();
    if (!py::isinstance(obj, np.attr("ndarray")) && !lib::is_series(obj)) return false;
    py::object dt = obj.attr("dtype");
    // Pandas extension types are not numpy dtypes and are turned away here, before kind and
    // itemsize are read.
    if (!py::isinstance(dt, np.attr("dtype"))) return false;
    const std::string kind = py::str(dt.attr("kind"));
    if (kind == "i" || kind == "u") return true;
    // Integers of every width qualify, but floats only at 8 bytes. A float32 column therefore
    // takes the value-by-value path, as do bool and object data.
    return kind == "f" && dt.attr("itemsize").cast<int>() == 8;
}

std::optional<py::array_t<double>> numeric_values(py::handle obj) {
    if (!numeric_dtype(obj)) return std::nullopt;
    py::object np = lib::numpy();
    // asarray does not copy data that is already float64, so the result can share memory with the
    // caller's column and must be treated as read-only.
    py::array a = np.attr("asarray")(obj, py::arg("dtype") = np.attr("float64"));
    // the scan steps through whole, aligned doubles: any other layout is copied first
    bool whole_steps = reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
    // A float64 field viewed inside 12-byte records has stride 12, and 12 % 8 = 4 forces the copy.
    // A reversed view with stride -8 passes, because -8 converted to unsigned is still a multiple
    // of 8.
    for (py::ssize_t d = 0; d < a.ndim(); ++d) whole_steps = whole_steps && a.strides(d) % sizeof(double) == 0;
    if (!whole_steps) a = np.attr("array")(a, py::arg("dtype") = np.attr("float64"), py::arg("order") = "C");
    // Skips the type check of a cast; both routes above have already made the dtype float64.
    return py::reinterpret_borrow<py::array_t<double>>(a);
}

std::vector<double> window_values(py::handle Xwin) {
    std::vector<double> out;
    if (auto v = numeric_values(Xwin)) {
        if (v->ndim() != 1) raise(PyExc_ValueError, "a window must be one-dimensional");
        const py::ssize_t n = v->shape(0);
        out.reserve(static_cast<std::size_t>(n));
        auto r = v->unchecked<1>();
        for (py::ssize_t i = 0; i < n; ++i) out.push_back(r(i));
        return out;
    }
    // value by value, as the rules walk a window: numpy's isnan decides (and raises)
    py::object isnan = lib::numpy().attr("isnan");
    for (py::handle val : py::reinterpret_borrow<py::iterable>(Xwin)) {
        // A value isnan cannot handle, such as a string, raises TypeError from here.
        const int missing = PyObject_IsTrue(isnan(val).ptr());
        if (missing < 0) throw py::error_already_set();
        if (missing) {
            out.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        const double d = PyFloat_AsDouble(val.ptr());
        // -1.0 can be a genuine value, so the error indicator decides.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(d);
    }
    return out;
}

// Gives a new list of Python ints or a new int64 array, with the positions in the order of p.
py::object positions_result(const zo::Positions &p, bool as_list) {
    if (as_list) {
        py::list l;
        for (auto i : p) l.append(py::int_(i));
        return l;
    }
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(p.size()));
    std::copy(p.begin(), p.end(), a.mutable_data());
    return a;
}

zo::Positions positions_of(py::handle result, bool truth_test) {
    zo::Positions out;
    if (result.is_none()) return out;
    // With truth_test a falsy result counts as no positions, but an array of several elements
    // raises. Without it, the result is simply iterated.
    if (truth_test) {
        const int t = PyObject_IsTrue(result.ptr());
        if (t < 0) throw py::error_already_set();
        if (t == 0) return out;
    }
    for (py::handle item : py::reinterpret_borrow<py::iterable>(result)) {
        // Takes numpy integers through __index__, while a float position raises TypeError.
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
        if (!i) throw py::error_already_set();
        out.push_back(i.cast<std::int64_t>());
    }
    return out;
}

bool ignored(py::handle self, py::handle label) { return contains(self.attr("columns_to_be_ignored"), label); }

// Slides a window of twice sliding_window_size in steps of that size. With size 3 over 10 values,
// k is 3, 6 and 9, and the slices are 0:6, 3:9 and 6:12, the last cut off at 10. A column no
// longer than the setting yields no window and an empty list.
py::list generic_column_scan(py::handle self, py::handle Xclm, bool truth_test,
                             const std::function<py::object(py::object)> &rule) {
    py::object win = self.attr("sliding_window_size");
    py::object size = Xclm.attr("size");
    py::object ks = lib::builtins().attr("range")(win, size, win);  // the host's errors for bad strides
    const bool series = lib::is_series(Xclm);
    // Neighbouring windows overlap, so a row can be flagged twice; the set keeps it once.
    py::object rows = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    for (py::handle k : ks) {
        py::object kk = py::reinterpret_borrow<py::object>(k);
        py::object cut = py::reinterpret_steal<py::object>(PySlice_New((kk - win).ptr(), (kk + win).ptr(), nullptr));
        if (!cut) throw py::error_already_set();
        // iloc cuts a Series by position whatever its index labels are.
        py::object Xwin = series ? Xclm.attr("iloc")[cut] : Xclm[cut];
        py::object idx = rule(Xwin);
        if (idx.is_none()) continue;
        if (truth_test) {
            const int t = PyObject_IsTrue(idx.ptr());
            if (t < 0) throw py::error_already_set();
            if (t == 0) continue;
        }
        for (py::handle item : py::reinterpret_borrow<py::iterable>(idx)) {
            // Turns a position within the window into a row of the column: position 2 at k = 6
            // with size 3 is row 6 + 2 - 3 = 5.
            py::object row = kk + py::reinterpret_borrow<py::object>(item) - win;
            if (PySet_Add(rows.ptr(), row.ptr()) < 0) throw py::error_already_set();
        }
    }
    // The rows come in the set's iteration order, which is not guaranteed to be sorted.
    return py::list(rows);
}

py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }

void mark_rows(py::array_t<double> &mask, py::handle index, py::ssize_t i) {
    // Goes through numpy's own indexing, so index may be a list, an array or a slice. True is
    // stored as 1.0 in the float mask.
    mask.attr("__setitem__")(py::make_tuple(index, i), true);
}

py::object frame_transform(py::handle self, py::object X,
                           const std::function<void(py::ssize_t, py::object, py::array_t<double> &)> &column) {
    py::object np = lib::numpy();
    // The columns of a wrapped array are labelled 0, 1, 2 and so on, so ignored columns are then
    // named by number.
    if (py::isinstance(X, np.attr("ndarray"))) X = lib::pandas().attr("DataFrame")(X);
    if (!lib::is_data_frame(X)) raise(PyExc_Exception, kNotTable);
    py::tuple shape = X.attr("shape");
    check_window_size(self, shape[0].cast<py::ssize_t>());
    // Starts all zero, so an ignored column stays unmarked.
    py::array_t<double> mask = np.attr("zeros")(shape, py::arg("dtype") = np.attr("float64"));
    py::object iloc = X.attr("iloc");
    py::ssize_t i = 0;
    for (py::handle label : X.attr("columns")) {
        if (!ignored(self, label)) {
            // by position: a label naming several columns still selects one column
            column(i, iloc[py::make_tuple(all_rows(), py::int_(i))], mask);
        }
        // Advances for ignored columns too, keeping i in step with both the frame's and the mask's
        // columns.
        ++i;
    }
    return mask;
}

}  // namespace zentra::py::filters
