// The windowing every class of the module shares: the validated table and window
// geometry of one call, the layouts the kernels cut straight from the table, and the
// numpy layouts of a window tensor (for subclasses that window themselves).

#include "window_tensor_transforms.hpp"
#include "zentra/domain/lookback.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/shared_errors.hpp"
#include "zentra/py/objects.hpp"

namespace window_transforms {

namespace {

// Validates a table, works out where its windows lie, and copies them into the layouts the
// transformers return. cut_for chains validated_table and cut_of; the resulting Cut then feeds
// flat_vector, column_rows and windows_of, which allocate their output under the GIL and release
// it for the copying. The remaining functions reshape an existing window tensor with numpy and
// need no Cut. A negative window length selects the flat form throughout, where the table is
// returned as one vector instead of windows.
const zp::LazyAttr kIsSparse{"scipy.sparse", "issparse"};

// Steps shared by every forecasting windowing: the instance's own length check on the
// caller's shape, frame values, check_array, the fitted check, the column count.  A plain
// table (see plain_table) skips check_array, which would return it unchanged, and the
// fitted check when `n_features_` is there (check_is_fitted would pass).
}  // namespace

py::array validated_table(py::object self, py::object X) {
    // Runs on the caller's own shape, before any conversion, and through the method handle so that
    // a subclass's override is used.
    kCheckMetaData(self, shape_of(X));
    if (plain_table(X)) {
        PyObject *seen = PyObject_GetAttrString(self.ptr(), "n_features_");
        // A missing n_features_ is not an error yet: the slow path below reaches check_is_fitted,
        // which reports it.
        if (!seen) zp::drop_error();
        const py::object fitted = py::reinterpret_steal<py::object>(seen);
        if (fitted && zp::attr_readable(self, "fit")) {
            if (!py::int_(py::reinterpret_borrow<py::array>(X).shape(1)).equal(fitted))
                zp::raise(PyExc_ValueError, "Shape of input is different from what was seenin `fit`");
            return py::reinterpret_borrow<py::array>(X);
        }
    }
    if (zp::lib::is_data_frame(X)) X = X.attr("values");
    X = kCheckArray()(X, py::arg("accept_sparse") = true, py::arg("dtype") = py::none());
    kCheckIsFitted()(self, "n_features_");
    // Columns are compared before a sparse matrix is expanded, so a mismatched one is refused
    // without the cost of a dense copy.
    const py::object ncols = py::tuple(X.attr("shape"))[1];
    if (!ncols.equal(self.attr("n_features_")))
        zp::raise(PyExc_ValueError, "Shape of input is different from what was seenin `fit`");
    if (kIsSparse()(X).cast<bool>()) X = X.attr("toarray")();
    return py::reinterpret_borrow<py::array>(X);
}

// PyNumber_Index returns a new reference, hence the steal, and null with a Python error set on
// failure, which is rethrown.
Index as_index(py::handle v) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    return i.cast<Index>();
}

bool is_list(py::handle h) { return PyList_Check(h.ptr()); }

py::object shape_of(py::handle X) {
    if (zp::has_attr(X, "shape")) return X.attr("shape");
    return zp::lib::numpy().attr("shape")(X);
}

bool forecasting(py::handle self) { return zp::read_param<py::object>(self, "mode").equal(py::str("forecasting")); }

// False as soon as a subclass overrides the forecasting windowing; callers then have to go through
// base_transform so that the override takes effect.
bool kernel_windowing(py::handle self) { return forecasting(self) && kTransformForecasting.runs_own(self); }

Index window_length(py::handle lookback_win) {
    py::object L = zp::get_max_lookback(lookback_win);
    // bool is a subclass of int and would pass the index check, with True read as a window of 1,
    // so it is refused explicitly.
    if (!PyIndex_Check(L.ptr()) || PyBool_Check(L.ptr()))
        zp::raise_catalogue_of(PyExc_TypeError, "VERERIVEZIRU0404E", py::make_tuple(py::repr(L)));
    return as_index(L);
}

Cut cut_for(py::object self, py::object X) { return cut_of(self, validated_table(self, X)); }

// Expects an array that validated_table has already accepted. The checks run in a fixed order,
// which decides the error raised when several settings are wrong: window length first, then
// skip_observation, then pred_win.
Cut cut_of(py::object self, py::array a) {
    Cut c;
    const Cutting &p = c.params = zp::read<Cutting>(self);
    c.L = window_length(p.lookback_win);
    c.P = p.pred_win;
    c.S = p.skip_observation;
    if (c.L == 0) zp::raise(PyExc_Exception, "Not Supported...");
    c.flat = c.L < 0;
    if (c.S < 0) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0402E", py::make_tuple(c.S));
    // The flat form has no separate targets, so pred_win is not checked and tcols stays empty.
    if (!c.flat && c.P < 0) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0401E", py::make_tuple(c.P));
    c.n = a.shape(0);
    const Index ncols = a.shape(1);
    c.fcols = zp::columns_of(p.feature_columns, ncols);
    if (!c.flat) c.tcols = zp::columns_of(p.target_columns, ncols);
    // Feature columns {3, 1} with target column {3} select the table columns [3, 1, 3]; fcols then
    // becomes {0, 1} and tcols {2}. Without the remapping, the positions would still refer to the
    // wider original table.
    if (a.dtype().kind() == 'O') {
        // numbers held as objects: the used columns as float64, positions remapped
        py::list used;
        for (Index u : c.fcols) used.append(u);
        for (Index u : c.tcols) used.append(u);
        a = zp::lib::numpy().attr("asarray")(a[py::make_tuple(every(), used)], py::arg("dtype") = "float64");
        for (size_t j = 0; j < c.fcols.size(); ++j) c.fcols[j] = static_cast<Index>(j);
        for (size_t j = 0; j < c.tcols.size(); ++j) c.tcols[j] = static_cast<Index>(c.fcols.size() + j);
    }
    // Set after the object conversion, so that the view, kind and dtype all describe the array
    // kept in c.X.
    c.X = a;
    c.table = zp::table_view(a);
    c.kind = zp::numeric_kind(a);
    c.dtype = a.dtype();
    // With n = 10, L = 3, P = 2 and S = 1 there are 5 windows; the last covers rows 5 to 7 and
    // leaves rows 8 and 9 as targets. With n = 4 the formula gives -1, which is clamped to no
    // windows.
    c.W = c.flat ? 0 : std::max<Index>(0, c.n - c.L - c.P - c.S + 1);
    return c;
}

// ---------------------------------------------------------------- layouts cut from the table

py::array flat_vector(const Cut &c) {
    // Skipping more rows than the table has gives an empty vector.
    const Index rows = std::max<Index>(0, c.n - c.S), F = static_cast<Index>(c.fcols.size());
    zp::Output out = zp::new_output(c.dtype, {rows * F});
    ::zentra::py::WithoutGil nogil;
    unsigned t = threads_for(static_cast<std::size_t>(rows * F) * c.table.itemsize);
    zw::RowBlock b = zw::row_block(c.table, c.fcols, c.S, rows, t);
    zw::time_major(b, 0, 1, rows, out.dest, 1, t);
    return out.array;
}

py::array column_rows(const Cut &c, const std::vector<Index> &cols, Index first, Index len) {
    const Index C = static_cast<Index>(cols.size());
    zp::Output out = zp::new_output(c.dtype, {c.W * C, len});
    ::zentra::py::WithoutGil nogil;
    unsigned t = threads_for(static_cast<std::size_t>(c.W * C * len) * c.table.itemsize);
    // Values are moved as raw bytes, so the element type is kept whatever it is. Five windows of
    // length 3 span 7 consecutive table rows.
    zw::Columns<std::byte> b = zw::byte_columns(c.table, cols, first, span(c, len), t);
    zw::column_rows(b, 0, c.W, len, out.dest, t);
    return out.array;
}

// Window 0 starts at row S, so its last row is S + L - 1: row 3 for S = 1 and L = 3. A block
// length of 1 then takes that single value per window and column.
py::array last_values(const Cut &c) { return column_rows(c, c.fcols, c.S + c.L - 1, 1); }

py::tuple forecasting_windows(py::object self, py::object X) { return windows_of(cut_for(self, X)); }

py::tuple windows_of(const Cut &c) {
    if (c.flat) {
        py::array v = flat_vector(c);
        return py::make_tuple(v, v.attr("copy")());
    }
    py::array windows = window_rows(c, {c.W, c.L, static_cast<py::ssize_t>(c.fcols.size())});
    return py::make_tuple(windows, base_targets(c));
}

// ---------------------------------------------------------------- numpy layouts of a window tensor

py::object reshape(py::handle a, py::ssize_t r, py::ssize_t k) { return a.attr("reshape")(r, k); }
py::ssize_t ndim(py::handle a) { return zp::length(a.attr("shape")); }
py::object column_vector(py::handle a) { return reshape(a, -1, 1); }
py::slice every() { return py::slice(std::nullopt, std::nullopt, std::nullopt); }

py::object rows_per_column(py::handle windows) {
    py::object w = zp::lib::numpy().attr("asarray")(windows);
    if (ndim(w) != 3) zp::raise_too_many_indices(ndim(w), 3);
    py::ssize_t L = py::tuple(w.attr("shape"))[1].cast<py::ssize_t>();
    // The transpose must come before the reshape, or values of different columns would mix in one
    // row. (5, 3, 2) becomes (5, 2, 3) and then (10, 3), with all columns of window 0 first.
    return zp::lib::numpy().attr("ascontiguousarray")(w.attr("transpose")(0, 2, 1)).attr("reshape")(-1, L);
}

// Keeps the window-then-column row order of rows_per_column. With P = 2 and K = 3, targets of
// shape (5, 2, 3) become (15, 2); with P = 1, each value gets its own row.
py::object targets_per_column(py::handle targets, Index P, Index K) {
    py::object t = zp::lib::numpy().attr("asarray")(targets);
    if (P == 1) return reshape(t, -1, 1);
    if (K == 1) return reshape(t, zp::length(t), P);
    if (ndim(t) != 3) zp::raise_too_many_indices(ndim(t), 3);
    return zp::lib::numpy().attr("ascontiguousarray")(t.attr("transpose")(0, 2, 1)).attr("reshape")(-1, P);
}

py::object flatten_targets(py::handle targets, Index P, Index K) {
    py::object t = zp::lib::numpy().attr("asarray")(targets);
    py::ssize_t rows = ndim(t) >= 1 ? zp::length(t) : 0;
    if (P == 1) return ndim(t) == 2 ? t : reshape(t, -1, K);
    // No transpose here: step p of column k lands at p * K + k, so (5, 2, 3) becomes (5, 6). A
    // three-dimensional input fixes the row count, so a size that does not match P and K raises
    // instead of being regrouped.
    if (P > 1) return reshape(t, ndim(t) == 3 ? rows : -1, K == 1 ? P : P * K);
    return ndim(t) == 2 ? t : reshape(t, -1, K);
}

py::object list_rows_from_windows(py::handle windows, py::handle lookback) {
    py::object w = zp::lib::numpy().attr("asarray")(windows);
    if (ndim(w) != 3) {
        // An empty look-back list selects nothing, so even input without a window axis yields a
        // result with zero columns instead of an error.
        if (zp::length(lookback) == 0)
            return zp::lib::numpy().attr("empty")(py::make_tuple(ndim(w) ? zp::length(w) : 0, 0));
        zp::raise_too_many_indices(ndim(w), 1);
    }
    py::tuple shape = w.attr("shape");
    py::list rows, cols;
    for (const zw::Pick &p : list_picks(lookback, shape[1].cast<Index>(), shape[2].cast<Index>())) {
        rows.append(p.row);
        cols.append(p.col);
    }
    // The two lists are paired entry by entry, not crossed: picks (0, 1) and (2, 0) give two
    // columns, w[:, 0, 1] and w[:, 2, 0].
    return w[py::make_tuple(every(), rows, cols)].attr("astype")("float64");
}

}  // namespace window_transforms
