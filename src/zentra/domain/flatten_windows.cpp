/*
 * One table is cut into flat look-back rows and matching targets, all from the geometry held in a
 * WindowCut. The typed road first needs is_own_flatten for the step and typed_road_serves for the
 * settings and table; the fit and transform functions then check the window size, fill a WindowCut
 * and hand it to flatten_windows. An integer look-back copies whole blocks in the table's element
 * type, while a list look-back gathers single positions as float64. Output arrays are allocated
 * and errors raised with the GIL held, and the kernels run without it. The recorded classes are
 * process-wide state that is_own_flatten compares with on each call.
 */
#include "zentra/domain/flatten_windows.hpp"
#include "zentra/py/gil.hpp"

#include <utility>
#include <string>

#include "zentra/domain/lookback.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/tables.hpp"

namespace zentra::py {

namespace zw = zentra::window;
using zw::Index;

namespace {

const LazyAttr kNdarray{"numpy", "ndarray"};

// Tables up to this many values are scanned for non-finite values with the GIL held.
constexpr std::size_t kScanWithGil = std::size_t(1) << 16;

const char *const kNotAnIndex =
    "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays are valid "
    "indices";

[[noreturn]] void out_of_bounds(Index i, int axis, Index size) {
    raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of bounds for axis " + std::to_string(axis) +
                                " with size " + std::to_string(size));
}

[[noreturn]] void too_large() { raise(PyExc_OverflowError, "Python int too large to convert to C ssize_t"); }

}  // namespace

unsigned window_threads(std::size_t bytes) {
    // one thread per kWindowBytesPerThread bytes of output, up to the pool's cap (the copies
    // are bound by memory bandwidth and page faults, which scale with the threads)
    return zentra::parallel::thread_count(bytes, kWindowBytesPerThread, zentra::parallel::num_threads());
}

// The tests run from cheap to costly, so the scan of the values comes last. The type is compared
// exactly because an ndarray subclass may bring behaviour of its own. The cast to const double*
// further down relies on the element type, byte order and C layout tests before it.
bool plain_table(py::handle X) {
    if (Py_TYPE(X.ptr()) != reinterpret_cast<PyTypeObject *>(kNdarray().ptr())) return false;
    const auto a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 2 || a.shape(0) < 1 || a.shape(1) < 1) return false;
    if (!(a.flags() & py::array::c_style)) return false;
    const py::dtype dt = a.dtype();
    // '=' is numpy's mark for native byte order and '|' its mark for a type without one; a
    // byte-swapped float64 has the same type number, so the number alone would let it through.
    if (dt.num() != py::detail::npy_api::NPY_DOUBLE_ || (dt.byteorder() != '=' && dt.byteorder() != '|')) return false;
    const auto *data = static_cast<const double *>(a.data());
    const std::size_t n = static_cast<std::size_t>(a.shape(0)) * static_cast<std::size_t>(a.shape(1));
    if (n <= kScanWithGil) return zw::all_finite(data, n);
    ::zentra::py::WithoutGil nogil;
    return zw::all_finite(data, n);
}

// The shape only labels the buffer: the kernel writes W * L * F values in time-major order either
// way, so the caller's shape must hold exactly that many elements.
py::array window_rows(const WindowCut &c, std::vector<py::ssize_t> shape) {
    Output out = new_output(c.dtype, std::move(shape));
    const std::size_t bytes = static_cast<std::size_t>(c.W * c.L) * c.fcols.size() * c.table.itemsize;
    {
        ::zentra::py::WithoutGil nogil;
        unsigned t = window_threads(bytes);
        zw::RowBlock b = zw::row_block(c.table, c.fcols, c.first_window_row(), c.span(c.L), t);
        zw::time_major(b, 0, c.W, c.L, out.dest, 1, t);
    }
    return out.array;
}

// The targets start where WindowCut puts them. With S = 0 and L = 3, P = 2 gives window w the rows
// w + 3 and w + 4, P = 1 the row w + 3, and P = 0 the row w + 2, which is the last row of its own
// look-back.
py::array base_targets(const WindowCut &c) {
    const Index K = static_cast<Index>(c.tcols.size()), len = c.target_len();
    std::vector<py::ssize_t> shape = c.P > 1 ? std::vector<py::ssize_t>{c.W, c.P, K} : std::vector<py::ssize_t>{c.W, K};
    Output out = new_output(c.dtype, shape);
    {
        ::zentra::py::WithoutGil nogil;
        unsigned t = window_threads(static_cast<std::size_t>(c.W * len * K) * c.table.itemsize);
        zw::RowBlock b = zw::row_block(c.table, c.tcols, c.first_target_row(), c.span(len), t);
        zw::time_major(b, 0, c.W, len, out.dest, 1, t);
    }
    return out.array;
}

std::vector<zw::Pick> window_picks(const Lookback &lookback, Index L, Index F) {
    std::vector<zw::Pick> picks;
    Index j = 0;
    for (const Lookback::Entry &e : lookback.entries()) {
        if (j >= F) out_of_bounds(j, 1, F);
        switch (e.kind) {
            case Lookback::Entry::Kind::lags:
                for (std::int64_t lag : e.lags) {
                    // Lag 1 is the newest row of the window, and a negative result counts from the
                    // end as in numpy. For L = 5, lag 5 gives row 0 and lag 7 gives row -2, stored
                    // as 3; lag 0 gives row 5 and lag 11 row -6, and both raise.
                    Index row = L - static_cast<Index>(lag);
                    if (row >= L || row < -L) out_of_bounds(row, 0, L);
                    picks.push_back({row < 0 ? row + L : row, j});
                }
                // These flags are looked at after the entry's integer lags, so a lag outside the
                // window is reported ahead of them.
                if (e.too_large_lag) too_large();
                if (e.bad_lag) raise(PyExc_IndexError, kNotAnIndex);
                break;
            case Lookback::Entry::Kind::rows: {
                // This follows the slice [-rows:]. For L = 5, rows = 2 starts at 3 and picks rows
                // 3 and 4, rows = 7 is held at 0 and picks the whole window, and rows = 0 also
                // starts at 0, since -0 is no offset from the end.
                Index start = -static_cast<Index>(e.rows);
                start = start < 0 ? std::max<Index>(0, start + L) : std::min(start, L);
                for (Index r = start; r < L; ++r) picks.push_back({r, j});
                break;
            }
            case Lookback::Entry::Kind::too_large: too_large();
            case Lookback::Entry::Kind::other:
                raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
        }
        ++j;
    }
    return picks;
}

py::tuple flatten_windows(const WindowCut &c, const Lookback &lookback) {
    const Index K = static_cast<Index>(c.tcols.size()), F = static_cast<Index>(c.fcols.size());
    py::array rows;
    if (!lookback.is_list()) {
        rows = window_rows(c, {c.W, c.L * F});
    } else {
        // Picked values are converted to double, which needs a known numeric kind; the test comes
        // before *c.kind is read below.
        if (!c.kind) raise(PyExc_TypeError, "the picked look-back rows need numeric windows");
        const std::vector<zw::Pick> picks = window_picks(lookback, c.L, F);
        const Index M = static_cast<Index>(picks.size());
        Output out = new_output(py::dtype::of<double>(), {c.W, M});
        {
            ::zentra::py::WithoutGil nogil;
            unsigned t = window_threads(static_cast<std::size_t>(c.W * M) * sizeof(double));
            zw::Columns<double> cols = zw::double_columns(c.table, *c.kind, c.fcols, c.S, c.span(c.L), t);
            zw::picks(cols, picks, 0, c.W, out.dest, 1, t);
        }
        rows = out.array;
    }
    py::array targets = base_targets(c);
    // For P > 1 the targets arrive as (W, P, K) and are flattened per window: W = 10, P = 3, K = 2
    // becomes (10, 6). For P <= 1 they are already (W, K).
    if (c.P > 1) return py::make_tuple(rows, targets.attr("reshape")(c.W, K == 1 ? c.P : c.P * K));
    return py::make_tuple(rows, targets);
}

// ---------------------------------------------------------------- the typed road of a Flatten step

namespace {

constexpr const char *kStandIns[] = {"fit", "transform", "fit_transform", "_check_meta_data",
                                     "_transform_forecasting"};
constexpr const char *kParentStandIns[] = {"fit", "transform"};

// A class and the methods it resolves `names` to (strong references, kept for the process).
struct Recorded {
    PyObject *cls = nullptr;
    std::vector<std::pair<PyObject *, PyObject *>> methods;  // (interned name, method or null)

    // The lookup walks the class and its bases, so a method replaced on a base is noticed too.
    // Comparing addresses is sound because the record holds references: a replaced method stays
    // alive and its address cannot be reused by another object. A name that resolved to nothing
    // must still resolve to nothing.
    bool unchanged() const {
        for (auto [name, method] : methods)
            if (_PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls), name) != method) return false;
        return true;
    }
};
Recorded g_own, g_parent;

template <std::size_t N>
Recorded record(py::handle cls, const char *const (&names)[N]) {
    if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, "a recorded window transformer must be a class");
    Recorded r;
    // The reference is released into the record and not dropped, so the class address compared
    // later stays that of a live object.
    r.cls = py::reinterpret_borrow<py::object>(cls).release().ptr();
    for (const char *n : names) {
        PyObject *name = PyUnicode_InternFromString(n);
        if (!name) throw py::error_already_set();
        PyObject *found = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name);  // borrowed
        // The lookup returns a borrowed reference, and the record needs its own to outlive a
        // replacement on the class.
        Py_XINCREF(found);
        r.methods.emplace_back(name, found);
    }
    return r;
}

}  // namespace

void record_own_flatten(py::handle cls, py::handle parent) {
    g_own = record(cls, kStandIns);
    g_parent = record(parent, kParentStandIns);
}

bool is_own_flatten(py::handle step) {
    // Comparing the type itself turns subclasses away, since they may override any step. Before
    // record_own_flatten has run, cls is null and every step is refused.
    if (!g_own.cls || reinterpret_cast<PyObject *>(Py_TYPE(step.ptr())) != g_own.cls) return false;
    if (!g_own.unchanged() || !g_parent.unchanged()) return false;
    PyObject **dict = _PyObject_GetDictPtr(step.ptr());
    if (dict && *dict)
        for (auto [name, method] : g_own.methods) {
            // A plain function on a class gives way to an entry of the same name in the instance's
            // dictionary, so such an entry would be what a Python call runs. A null result means
            // either absent or failed, hence the error check after it.
            if (PyDict_GetItemWithError(*dict, name)) return false;
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    return true;
}

namespace {

const char *const kShapeChanged = "Shape of input is different from what was seenin `fit`";

// The window-size check every fit and transform starts with (_check_meta_data).
void check_fits(const FlattenSettings &s, const py::array &X) {
    check_window_fits(py::int_(*s.lookback.largest()), s.pred_win, s.skip, py::int_(X.shape(0)));
}

py::tuple cut_windows(const FlattenSettings &s, const py::array &X) {
    WindowCut c;
    c.L = *s.lookback.largest();
    c.P = s.pred_win;
    c.S = s.skip;
    c.n = X.shape(0);
    const Index ncols = X.shape(1);
    c.fcols = columns_of(s.feature_columns, ncols);
    c.tcols = columns_of(s.target_columns, ncols);
    c.X = X;
    c.table = table_view(X);
    c.kind = numeric_kind(X);
    c.dtype = X.dtype();
    // With n = 10, L = 3, P = 2 and S = 1 there are 5 windows: the last one looks back on rows 5
    // to 7 and has rows 8 and 9 as targets. A table too short for one window gives 0, not a
    // negative count.
    c.W = std::max<Index>(0, c.n - c.L - c.P - c.S + 1);
    return flatten_windows(c, s.lookback);
}

}  // namespace

// The settings are tested before the table, so a refused setting does not cost a scan of the
// values.
bool typed_road_serves(const FlattenSettings &s, py::handle X) {
    const std::optional<std::int64_t> L = s.lookback.largest();
    if (!L || *L < 1 || s.pred_win < 0 || s.skip < 0) return false;
    if (s.feature_columns.is_none() || s.target_columns.is_none()) return false;
    return plain_table(X);
}

py::tuple flatten_fit_transform(py::handle step, const FlattenSettings &s, py::handle X) {
    // X is a plain table (typed_road_serves): scikit-learn's table check would pass it unchanged,
    // and the transform's window-size check is fit's on the same table
    const auto table = py::reinterpret_borrow<py::array>(X);
    check_fits(s, table);
    // Set after the window check, so a table that is too short leaves the step's old value; an
    // error raised later, such as one from window_picks, leaves the new value in place.
    py::setattr(step, "n_features_", py::int_(table.shape(1)));
    return cut_windows(s, table);
}

py::tuple flatten_transform(py::handle step, const FlattenSettings &s, py::handle X) {
    const auto table = py::reinterpret_borrow<py::array>(X);
    check_fits(s, table);
    const py::object seen = step.attr("n_features_");
    // The window check has already run, so a table that is both too short and of another width
    // reports its length. The count is compared by Python equality.
    if (!py::int_(table.shape(1)).equal(seen)) raise(PyExc_ValueError, kShapeChanged);
    return cut_windows(s, table);
}

}  // namespace zentra::py
