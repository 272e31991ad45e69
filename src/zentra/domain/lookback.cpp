/*
 * Reads window and worker settings from Python, lets the series kernels decide, and hands the
 * answer back as Python objects. get_max_lookback copies a list setting into plain doubles, and
 * the kernel answers with positions rather than values. The result is then taken from the caller's
 * own list, so its number is not rounded through a double. check_window_fits likewise compares
 * with Python arithmetic, while the worker count goes through 64-bit integers.
 */
#include "zentra/domain/lookback.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/values.hpp"
#include "zentra/series/lookback.hpp"

namespace zentra::py {

namespace {

const LazyAttr kCpuCount{"multiprocessing", "cpu_count"};

[[noreturn]] void not_comparable(const char *op, py::handle left, py::handle right) {
    raise(PyExc_TypeError, std::string("'") + op + "' not supported between instances of '" + type_name(left) +
                               "' and '" + type_name(right) + "'");
}

// `running` serves the error text alone: its type is named on the left, as in Python's own failed
// comparison. PyFloat_AsDouble returns -1.0 for a failure and for a genuine -1, so the error
// indicator has to tell them apart.
double real_value(py::handle h, py::handle running) {
    if (!is_real_number(h)) not_comparable("<", running, h);
    double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace

// For [3, [1, 5], 4] the nested list counts as 5 + 1 = 6 and wins, so the pick is entry 1, element
// 1, and the result is 6.
py::object get_max_lookback(py::handle lookback_win) {
    if (!PyList_Check(lookback_win.ptr())) return py::reinterpret_borrow<py::object>(lookback_win);
    py::list items = py::reinterpret_borrow<py::list>(lookback_win);
    py::int_ minus_one(-1);
    std::vector<series::LookbackEntry> entries(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        py::handle item = items[i];
        series::LookbackEntry &e = entries[i];
        if (PyList_Check(item.ptr())) {
            e.is_list = true;
            py::list lags = py::reinterpret_borrow<py::list>(item);
            e.lags.reserve(lags.size());
            for (size_t j = 0; j < lags.size(); ++j) {
                py::handle lag = lags[j];
                // Checked ahead of real_value so that a bad lag inside a nested list is reported
                // with its repr, not as a failed comparison.
                if (!is_real_number(lag))
                    raise(PyExc_TypeError, "look-back lags must be numbers, got " + type_name(lag) + " " +
                                               py::repr(lag).cast<std::string>());
                e.lags.push_back(real_value(lag, minus_one));
            }
        } else {
            e.value = real_value(item, minus_one);
        }
    }
    series::LookbackPick pick = series::pick_max_lookback(entries);
    if (pick.entry < 0) return minus_one;
    py::handle winner = items[static_cast<size_t>(pick.entry)];
    // A negative element means the winner is a plain number, which goes back as the caller's own
    // object.
    if (pick.element < 0) return py::reinterpret_borrow<py::object>(winner);
    py::handle lag = py::reinterpret_borrow<py::list>(winner)[static_cast<size_t>(pick.element)];
    // PyNumber_Add returns a new reference, or null with the error set, hence the check and the
    // steal below.
    PyObject *r = PyNumber_Add(lag.ptr(), py::int_(1).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object get_optimized_n_jobs(py::handle n_jobs, py::handle no_outputs, std::int64_t n_processors) {
    std::int64_t jobs = as_integer(n_jobs, "n_jobs");
    std::int64_t outputs = as_integer(no_outputs, "no_outputs");
    return py::int_(series::optimized_n_jobs(jobs, outputs, n_processors));
}

std::int64_t processor_count() {
    return kCpuCount()().cast<std::int64_t>();
}

}  // namespace zentra::py

namespace zentra::py {

void check_window_fits(py::handle L, std::int64_t pred_win, std::int64_t skip, py::handle rows) {
    py::object Lo = py::reinterpret_borrow<py::object>(L);
    // Equality passes: L = 10, pred_win = 2 and skip = 0 fit 12 rows but raise for 11.
    if (py_gt(Lo + py::int_(pred_win) + py::int_(skip), rows))
        raise(PyExc_Exception, "sum of history window size (" + py::str(L).cast<std::string>() + ")" +
                                   " and prediction window size(" + std::to_string(pred_win) + ")" +
                                   " and skip observations (" + std::to_string(skip) + ")" +
                                   " should be less than data set size(" + py::str(rows).cast<std::string>() + ")");
}

}  // namespace zentra::py
