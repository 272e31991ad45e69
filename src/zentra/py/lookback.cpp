/*
 * Sorts a look-back setting into a scalar, a list of entries or neither, once, in the constructor.
 * The given object is kept beside the parsed form, and an unsuitable value clears the typed flag
 * instead of raising an error of its own. largest() relies on that flag: it computes only from
 * settings in which every entry was read in full.
 */
#include "zentra/py/lookback.hpp"

#include <algorithm>

namespace zentra::py {

namespace {

enum class IndexRead { ok, not_index, too_large };

// v as an index (PyNumber_Index) in 64 bits.
IndexRead read_index(py::handle v, std::int64_t &out) {
    if (!PyIndex_Check(v.ptr())) return IndexRead::not_index;
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    // -1 is also a valid value, so only a pending exception marks a failure. An overflow returns
    // -1 too but sets no exception, and is told by the flag below.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return IndexRead::too_large;
    out = static_cast<std::int64_t>(r);
    return IndexRead::ok;
}

}  // namespace

Lookback::Lookback(py::handle given) : given_(py::reinterpret_borrow<py::object>(given)) {
    PyObject *g = given.ptr();
    if (PyList_Check(g)) {
        is_list_ = true;
        bool typed = true;
        py::list items = py::reinterpret_borrow<py::list>(given);
        entries_.reserve(items.size());
        for (py::handle item : items) {
            Entry e;
            // A bool passes the index check, so True is still recorded as rows = 1; only the typed
            // flag tells it from an integer.
            if (PyBool_Check(item.ptr())) typed = false;
            if (PyList_Check(item.ptr())) {
                e.kind = Entry::Kind::lags;
                py::list lags = py::reinterpret_borrow<py::list>(item);
                // An empty lag list must not count as typed, since largest() dereferences the
                // maximum of the lags.
                if (lags.size() == 0) typed = false;
                for (py::handle lag : lags) {
                    std::int64_t v = 0;
                    IndexRead r = read_index(lag, v);
                    if (r != IndexRead::ok) {
                        e.bad_lag = true;
                        e.too_large_lag = r == IndexRead::too_large;
                        typed = false;
                        // Reading stops at the first bad lag: [2, "a", 4] leaves lags = {2} with
                        // bad_lag set.
                        break;
                    }
                    if (PyBool_Check(lag.ptr())) typed = false;
                    e.lags.push_back(v);
                }
            } else {
                IndexRead r = read_index(item, e.rows);
                e.kind = r == IndexRead::ok ? Entry::Kind::rows
                                            : (r == IndexRead::too_large ? Entry::Kind::too_large : Entry::Kind::other);
                if (r != IndexRead::ok) typed = false;
            }
            entries_.push_back(std::move(e));
        }
        typed_ = typed;
        return;
    }
    if (!PyBool_Check(g) && read_index(given, value_) == IndexRead::ok) {
        scalar_ = true;
        typed_ = true;
    }
}

std::optional<std::int64_t> Lookback::largest() const {
    if (!typed_) return std::nullopt;
    if (scalar_) return value_;
    std::int64_t best = -1;
    for (const Entry &e : entries_) {
        // A lag k needs k + 1 rows: for [3, [1, 4]] the counts are 3 and 5, so the result is 5.
        const std::int64_t count =
            e.kind == Entry::Kind::lags ? *std::max_element(e.lags.begin(), e.lags.end()) + 1 : e.rows;
        best = std::max(best, count);
    }
    return best;
}

}  // namespace zentra::py
