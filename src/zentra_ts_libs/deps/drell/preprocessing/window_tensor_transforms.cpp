// Look-back window transformers: TimeTensorTransformer cuts a series table into
// look-back windows of the feature columns and horizon targets of the target columns;
// the flatten family lays the windows out as regression rows, transforms the targets
// relative to each window (localized, normalized, differenced, divided) and maps
// predictions back; the window feature transformers (constructors and class tree) sit
// on the same base.
//
// The windows are cut by the kernels of zentra/window straight into the final layout of
// each class (no intermediate window tensor for the flat layouts), on several threads
// for large tables, with the GIL released.  When a subclass overrides the windowing
// (`_transform_forecasting`) or the elements are of a type the kernels do not compute
// with, the classes build their layouts from the window tensor with numpy instead.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/py/lookback.hpp"
#include "zentra/py/catalogue.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/tables.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/window_values.hpp"
#include "zentra/window/kernels.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zw = zentra::window;

namespace {

using zw::Index;

// ---------------------------------------------------------------- module handles

struct Handles {
    zp::Persistent np, pd, check_array, check_is_fitted, ndarray, numpy_generic, data_frame, issparse;
    zp::Persistent module;
    // Operations of the base classes, for explicit base calls and override tests.
    zp::Persistent ttt_transform, ttt_forecasting, ttt_check_meta, diff_transform, diff_inverse;
    zp::Persistent cls_flatten, cls_localized, cls_normalized, cls_difference;
};
Handles H;

py::object np() { return H.np.obj(); }

[[noreturn]] void fail(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}
[[noreturn]] void raise_general(const std::string &msg) { fail(PyExc_Exception, msg); }

bool is_list(py::handle h) { return PyList_Check(h.ptr()); }

Index as_index(py::handle v) {
    if (!PyIndex_Check(v.ptr()))
        fail(PyExc_TypeError, std::string("'") + Py_TYPE(v.ptr())->tp_name + "' object cannot be interpreted as an integer");
    Index r = PyLong_AsSsize_t(py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr())).ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

py::object py_add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object py_sub(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
bool py_contains(py::handle seq, py::handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object shape_of(py::handle X) {
    if (py::hasattr(X, "shape")) return X.attr("shape");
    return np().attr("shape")(X);
}

bool is_frame(py::handle X) { return py::isinstance(X, H.data_frame.obj()); }

void check_is_fitted(py::handle est, const char *attr) { H.check_is_fitted.obj()(est, attr); }

bool same_function(py::handle self, const char *name, const zp::Persistent &base) {
    return py::object(py::type::of(self).attr(name)).is(base.obj());
}

// obj == text
bool equals(py::handle obj, const char *text) { return py::reinterpret_borrow<py::object>(obj).equal(py::str(text)); }

bool forecasting_mode(py::handle self) {
    return py::hasattr(self, "mode") && equals(self.attr("mode"), "forecasting");
}

// slice(start, stop) with None for a missing end.
py::object slice_of(std::optional<Index> start, std::optional<Index> stop) {
    py::object a = start ? py::object(py::int_(*start)) : py::object(py::none());
    py::object b = stop ? py::object(py::int_(*stop)) : py::object(py::none());
    PyObject *s = PySlice_New(a.ptr(), b.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// Work split: one thread per 2 MB of output, up to one per processor (the copies are
// bound by memory bandwidth and page faults, which scale with the threads).
unsigned threads_for(std::size_t bytes) {
    return zentra::parallel::thread_count(bytes, std::size_t(1) << 21, std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------- windowing

// A validated table and the window geometry of one transformer.
struct Cut {
    py::array X;           // the validated two-dimensional array (numbers as float64 for object input)
    zw::Table table;       // view of X
    std::optional<zw::Kind> kind;
    py::dtype dtype;
    Index n = 0, L = 0, P = 0, S = 0, W = 0;
    bool flat = false;     // L <= -1: the feature values as one vector
    std::vector<Index> fcols, tcols;

    // First table row of window w's look-back, and of its targets (P > 1) / target row (P <= 1).
    Index first_window_row() const { return S; }
    Index first_target_row() const { return S + L + (P > 1 ? 0 : P - 1); }
    Index target_len() const { return P > 1 ? P : 1; }
};

// Table rows that `len`-row blocks of every window span (none when there is no window).
Index span(const Cut &c, Index len) { return c.W > 0 ? c.W + len - 1 : 0; }

std::vector<Index> column_positions(py::handle cols, Index ncols) {
    std::vector<Index> out;
    for (py::handle c : py::reinterpret_borrow<py::iterable>(cols)) {
        if (!PyIndex_Check(c.ptr()) || PyBool_Check(c.ptr()))
            fail(PyExc_IndexError,
                  "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean "
                  "arrays are valid indices");
        Index v = as_index(c);
        if (v < -ncols || v >= ncols)
            fail(PyExc_IndexError, "index " + std::to_string(v) + " is out of bounds for axis 1 with size " +
                                        std::to_string(ncols));
        out.push_back(v < 0 ? v + ncols : v);
    }
    return out;
}

// Steps shared by every forecasting windowing: the instance's own length check on the
// caller's shape, frame values, check_array, the fitted check, the column count.
py::object validated_table(py::object self, py::object X) {
    self.attr("_check_meta_data")(shape_of(X));
    if (is_frame(X)) X = X.attr("values");
    X = H.check_array.obj()(X, py::arg("accept_sparse") = true, py::arg("dtype") = py::none());
    check_is_fitted(self, "n_features_");
    py::object ncols = py::tuple(X.attr("shape"))[1];
    if (!ncols.equal(self.attr("n_features_")))
        fail(PyExc_ValueError, "Shape of input is different from what was seenin `fit`");
    if (H.issparse.obj()(X).cast<bool>()) X = X.attr("toarray")();
    return X;
}

// The window length: an integer (a float from lags given as floats is refused).
Index window_length(py::handle lookback_win) {
    py::object L = zp::get_max_lookback(lookback_win);
    if (!PyIndex_Check(L.ptr()) || PyBool_Check(L.ptr()))
        zp::raise_catalogue_of(PyExc_TypeError, "VERERIVEZIRU0404E", py::make_tuple(py::repr(L)));
    return as_index(L);
}

Cut cut_for(py::object self, py::object X) {
    py::object arr = validated_table(self, X);
    Cut c;
    c.L = window_length(self.attr("lookback_win"));
    c.P = as_index(self.attr("pred_win"));
    c.S = as_index(self.attr("skip_observation"));
    if (c.L == 0) raise_general("Not Supported...");
    c.flat = c.L < 0;
    if (c.S < 0) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0402E", py::make_tuple(py::int_(c.S)));
    if (!c.flat && c.P < 0) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0401E", py::make_tuple(py::int_(c.P)));
    py::array a = py::reinterpret_borrow<py::array>(arr);
    c.n = a.shape(0);
    Index ncols = a.shape(1);
    c.fcols = column_positions(self.attr("feature_columns"), ncols);
    if (!c.flat) c.tcols = column_positions(self.attr("target_columns"), ncols);
    if (a.dtype().kind() == 'O') {
        // Numbers held as objects: the used columns as float64, positions remapped.
        std::vector<Index> used = c.fcols;
        used.insert(used.end(), c.tcols.begin(), c.tcols.end());
        py::list idx;
        for (Index u : used) idx.append(u);
        a = np().attr("asarray")(a.attr("__getitem__")(py::make_tuple(slice_of(std::nullopt, std::nullopt), idx)),
                                 py::arg("dtype") = "float64");
        for (size_t j = 0; j < c.fcols.size(); ++j) c.fcols[j] = static_cast<Index>(j);
        for (size_t j = 0; j < c.tcols.size(); ++j) c.tcols[j] = static_cast<Index>(c.fcols.size() + j);
    }
    c.X = a;
    c.table = zp::table_view(a);
    c.kind = zp::numeric_kind(a);
    c.dtype = a.dtype();
    c.W = c.flat ? 0 : std::max<Index>(0, c.n - c.L - c.P - c.S + 1);
    return c;
}

// Time-major windows (W, L, F) or flat rows (W, L*F): the same bytes.
py::array window_rows(const Cut &c, std::vector<py::ssize_t> shape) {
    zp::Output out = zp::new_output(c.dtype, std::move(shape));
    const std::size_t bytes = static_cast<std::size_t>(c.W * c.L) * c.fcols.size() * c.table.itemsize;
    {
        py::gil_scoped_release nogil;
        unsigned t = threads_for(bytes);
        zw::RowBlock b = zw::row_block(c.table, c.fcols, c.first_window_row(), span(c, c.L), t);
        zw::time_major(b, 0, c.W, c.L, out.dest, 1, t);
    }
    return out.array;
}

// The base layout of the targets: (W, P, K) for P > 1, else (W, K).
py::array base_targets(const Cut &c) {
    const Index K = static_cast<Index>(c.tcols.size()), len = c.target_len();
    std::vector<py::ssize_t> shape = c.P > 1 ? std::vector<py::ssize_t>{c.W, c.P, K} : std::vector<py::ssize_t>{c.W, K};
    zp::Output out = zp::new_output(c.dtype, shape);
    {
        py::gil_scoped_release nogil;
        unsigned t = threads_for(static_cast<std::size_t>(c.W * len * K) * c.table.itemsize);
        zw::RowBlock b = zw::row_block(c.table, c.tcols, c.first_target_row(), span(c, len), t);
        zw::time_major(b, 0, c.W, len, out.dest, 1, t);
    }
    return out.array;
}

// The flat form: rows S .. n-1 of the feature columns, row by row.
py::array flat_vector(const Cut &c) {
    const Index rows = std::max<Index>(0, c.n - c.S), F = static_cast<Index>(c.fcols.size());
    zp::Output out = zp::new_output(c.dtype, {rows * F});
    py::gil_scoped_release nogil;
    unsigned t = threads_for(static_cast<std::size_t>(rows * F) * c.table.itemsize);
    zw::RowBlock b = zw::row_block(c.table, c.fcols, c.S, rows, t);
    zw::time_major(b, 0, 1, rows, out.dest, 1, t);
    return out.array;
}

// Column rows: row w*C + j holds `len` values of column j from table row first + w.
py::array column_rows(const Cut &c, const std::vector<Index> &cols, Index first, Index len) {
    const Index C = static_cast<Index>(cols.size());
    zp::Output out = zp::new_output(c.dtype, {c.W * C, len});
    py::gil_scoped_release nogil;
    unsigned t = threads_for(static_cast<std::size_t>(c.W * C * len) * c.table.itemsize);
    zw::Columns<std::byte> b = zw::byte_columns(c.table, cols, first, span(c, len), t);
    zw::column_rows(b, 0, c.W, len, out.dest, t);
    return out.array;
}

// The windowing of TimeTensorTransformer: (windows, targets).
py::tuple forecasting_windows(py::object self, py::object X) {
    Cut c = cut_for(self, X);
    if (c.flat) {
        py::array v = flat_vector(c);
        return py::make_tuple(v, v.attr("copy")());
    }
    py::array windows = window_rows(c, {c.W, c.L, static_cast<py::ssize_t>(c.fcols.size())});
    return py::make_tuple(windows, base_targets(c));
}

// ---------------------------------------------------------------- numpy layouts of a window tensor

py::object reshape(py::handle a, py::ssize_t r, py::ssize_t k) { return a.attr("reshape")(r, k); }
py::ssize_t ndim(py::handle a) { return py::len(a.attr("shape")); }

[[noreturn]] void too_many_indices(py::handle a, int wanted) {
    fail(PyExc_IndexError, "too many indices for array: array is " + std::to_string(ndim(a)) +
                                "-dimensional, but " + std::to_string(wanted) + " were indexed");
}

// One row per window and column: (W*F, L) from windows (W, L, F).
py::object rows_per_column(py::handle windows) {
    py::object w = np().attr("asarray")(windows);
    if (ndim(w) != 3) too_many_indices(w, 3);
    py::ssize_t L = py::tuple(w.attr("shape"))[1].cast<py::ssize_t>();
    return np().attr("ascontiguousarray")(w.attr("transpose")(0, 2, 1)).attr("reshape")(-1, L);
}

// The target rows of the per-column flatteners from the base targets.
py::object targets_per_column(py::handle targets, Index P, Index K) {
    py::object t = np().attr("asarray")(targets);
    if (P == 1) return reshape(t, -1, 1);
    if (K == 1) return reshape(t, py::len(t), P);
    if (ndim(t) != 3) too_many_indices(t, 3);
    return np().attr("ascontiguousarray")(t.attr("transpose")(0, 2, 1)).attr("reshape")(-1, P);
}

// Flatten's target layout from the base targets.
py::object flatten_targets(py::handle targets, Index P, Index K) {
    py::object t = np().attr("asarray")(targets);
    py::ssize_t rows = ndim(t) >= 1 ? py::len(t) : 0;
    if (P == 1) return ndim(t) == 2 ? t : reshape(t, -1, K);
    if (P > 1) return reshape(t, ndim(t) == 3 ? rows : -1, K == 1 ? P : P * K);
    return ndim(t) == 2 ? t : reshape(t, -1, K);
}

// ---------------------------------------------------------------- list look-backs

// The window positions a list look-back selects, entry by entry (entry j: window column j).
std::vector<zw::Pick> list_picks(py::handle lookback, Index L, Index F) {
    std::vector<zw::Pick> picks;
    py::list entries = py::reinterpret_borrow<py::list>(lookback);
    for (size_t j = 0; j < entries.size(); ++j) {
        if (static_cast<Index>(j) >= F)
            fail(PyExc_IndexError, "index " + std::to_string(j) + " is out of bounds for axis 1 with size " +
                                        std::to_string(F));
        py::handle e = entries[j];
        if (is_list(e)) {
            for (py::handle lag : py::reinterpret_borrow<py::list>(e)) {
                if (!PyIndex_Check(lag.ptr()))
                    fail(PyExc_IndexError,
                          "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or "
                          "boolean arrays are valid indices");
                Index row = L - as_index(lag);
                if (row >= L || row < -L)
                    fail(PyExc_IndexError, "index " + std::to_string(row) + " is out of bounds for axis 0 with size " +
                                                std::to_string(L));
                picks.push_back({row < 0 ? row + L : row, static_cast<Index>(j)});
            }
        } else if (PyIndex_Check(e.ptr())) {
            Index start = -as_index(e);
            start = start < 0 ? std::max<Index>(0, start + L) : std::min(start, L);
            for (Index r = start; r < L; ++r) picks.push_back({r, static_cast<Index>(j)});
        } else {
            fail(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
        }
    }
    return picks;
}

// Column-blocked rows of a list look-back from a window tensor (numpy fancy indexing).
py::object list_rows_from_windows(py::handle windows, py::handle lookback) {
    py::object w = np().attr("asarray")(windows);
    if (ndim(w) != 3) {
        if (py::len(lookback) == 0) return np().attr("empty")(py::make_tuple(ndim(w) ? py::len(w) : 0, 0));
        too_many_indices(w, 1);
    }
    py::tuple shape = w.attr("shape");
    auto picks = list_picks(lookback, shape[1].cast<Index>(), shape[2].cast<Index>());
    py::list rows, cols;
    for (auto &p : picks) {
        rows.append(p.row);
        cols.append(p.col);
    }
    py::object sel = w.attr("__getitem__")(py::make_tuple(slice_of(std::nullopt, std::nullopt), rows, cols));
    return sel.attr("astype")("float64");
}

// ---------------------------------------------------------------- TimeTensorTransformer

void check_meta_data(py::object self, py::object data_shape) {
    if (self.attr("feature_columns").is_none())
        raise_general("`feature_columns` is set to `None`. Set the value for `feature_columns`");
    if (self.attr("target_columns").is_none())
        raise_general("`target_columns` is set to `None`. Set the value for `target_columns`");
    py::object L = zp::get_max_lookback(self.attr("lookback_win"));
    py::object p = self.attr("pred_win"), s = self.attr("skip_observation");
    py::object rows = data_shape[py::int_(0)];
    if (zp::py_gt(py_add(py_add(L, p), s), rows)) {
        raise_general("sum of history window size (" + py::str(L).cast<std::string>() + ")" +
                      " and prediction window size(" + py::str(p).cast<std::string>() + ")" +
                      " and skip observations (" + py::str(s).cast<std::string>() + ")" +
                      " should be less than data set size(" + py::str(rows).cast<std::string>() + ")");
    }
}

void check_window_params(py::object self) {
    py::object lb = self.attr("lookback_win");
    if (is_list(lb) && py::len(lb) != py::len(self.attr("feature_columns")))
        raise_general("1 or more feature columns should have mapping lookback window");
    if (zp::py_gt(py::int_(0), self.attr("skip_observation"))) raise_general("skip observation should be greater than 0");
}

py::object fit(py::object self, py::object X, py::object y) {
    self.attr("_check_meta_data")(shape_of(X));
    py::object np_mod = np();
    if (py::isinstance(X, H.ndarray.obj()) || py::isinstance(X, H.numpy_generic.obj()))
        X = H.check_array.obj()(X, py::arg("accept_sparse") = true, py::arg("dtype") = py::none());
    else if (!py::hasattr(X, "shape"))
        X = H.check_array.obj()(X, py::arg("accept_sparse") = true, py::arg("dtype") = py::none());
    self.attr("n_features_") = py::tuple(X.attr("shape"))[1];
    return self;
}

py::object transform(py::object self, py::object X, py::object y) {
    py::object mode = self.attr("mode");
    if (equals(mode, "forecasting")) return self.attr("_transform_forecasting")(X, y);
    if (equals(mode, "classification")) return self.attr("_transform_classification")(X, y);
    fail(PyExc_ValueError, "mode is classification or forecasting");
}

// The base's transform with X alone, for the classes that build on its result.
py::tuple base_transform(py::object self, py::object X) { return H.ttt_transform.obj()(self, X); }

py::object as_frame(py::object v) {
    if (is_frame(v)) return v.attr("copy")();
    return H.pd.obj().attr("DataFrame")(np().attr("array")(v, py::arg("copy") = true));
}

py::tuple transform_classification(py::object self, py::object X, py::object y) {
    self.attr("_check_meta_data")(shape_of(X));
    py::object df = as_frame(X);
    py::object labels_df = y.is_none() ? py::none() : as_frame(y);
    if (!y.is_none() && py::len(df) != py::len(labels_df)) fail(PyExc_ValueError, "X and y are not in same length.");
    py::object fcols = self.attr("feature_columns"), tcols = self.attr("target_columns");
    py::object id_col = self.attr("id_column"), time_col = self.attr("time_column");
    auto check_in = [](py::object frame, py::handle label, const char *where) {
        if (!label.is_none() && !py_contains(frame.attr("columns"), label))
            fail(PyExc_ValueError, py::str("{} is not in {}.").attr("format")(label, where).cast<std::string>());
    };
    for (py::handle c : py::reinterpret_borrow<py::iterable>(fcols)) check_in(df, c, "X");
    check_in(df, id_col, "X");
    check_in(df, time_col, "X");
    if (!y.is_none()) {
        for (py::handle c : py::reinterpret_borrow<py::iterable>(tcols)) check_in(labels_df, c, "y");
        check_in(labels_df, id_col, "y");
        check_in(labels_df, time_col, "y");
        if (!is_list(tcols) || py::len(tcols) != 1)
            fail(PyExc_ValueError, "target_columns needs to be a list with a single value.");
    }
    Index L = window_length(self.attr("lookback_win"));
    if (L <= 0) {
        self.attr("context_") = py::list();
        return py::make_tuple(py::list(), py::list());
    }
    if (!y.is_none()) {
        py::object c = tcols[py::int_(0)];
        Index p = as_index(self.attr("pred_win"));
        if (p != 0) {
            py::object col = labels_df[c];
            labels_df.attr("__setitem__")(c, col.attr("mask")(col.attr("__eq__")(0)));
            py::object grouped = labels_df.attr("groupby")(id_col)[c];
            py::object filled = p > 0 ? grouped.attr("bfill")(py::arg("limit") = p) : grouped.attr("ffill")(py::arg("limit") = -p);
            py::object ones = filled.attr("__eq__")(1);
            labels_df.attr("loc").attr("__setitem__")(py::make_tuple(ones, c), 1);
            labels_df.attr("__setitem__")(c, labels_df[c].attr("fillna")(0));
        }
        df.attr("__setitem__")("label", labels_df[c]);
    }
    // Series in ascending id order (rows without an id belong to none), rows in table order.
    std::vector<Index> groups = df.attr("groupby")(id_col).attr("ngroup")().attr("to_numpy")().cast<std::vector<Index>>();
    Index n_groups = 0;
    for (Index g : groups) n_groups = std::max(n_groups, g + 1);
    std::vector<std::vector<Index>> members(static_cast<size_t>(n_groups));
    for (size_t r = 0; r < groups.size(); ++r)
        if (groups[r] >= 0) members[static_cast<size_t>(groups[r])].push_back(static_cast<Index>(r));
    std::vector<Index> window_rows_idx, last_rows;
    for (auto &rows : members)
        for (Index e = L; e <= static_cast<Index>(rows.size()); ++e) {
            for (Index k = e - L; k < e; ++k) window_rows_idx.push_back(rows[static_cast<size_t>(k)]);
            last_rows.push_back(rows[static_cast<size_t>(e - 1)]);
        }
    const Index W = static_cast<Index>(last_rows.size());
    if (W == 0) {
        py::object empty = np().attr("array")(py::list());
        self.attr("context_") = np().attr("array")(py::list());
        return py::make_tuple(empty, np().attr("array")(py::list()));
    }
    py::array idx = py::cast(window_rows_idx), last = py::cast(last_rows);
    py::object values = df[fcols].attr("to_numpy")();
    Index F = py::len(fcols);
    py::object windows = values.attr("take")(idx, py::arg("axis") = 0).attr("reshape")(W, L, F);
    py::object labels = y.is_none() ? np().attr("array")(py::list())
                                    : df["label"].attr("to_numpy")().attr("take")(last);
    py::list ctx_cols;
    ctx_cols.append(id_col);
    ctx_cols.append(time_col);
    py::object context = df[ctx_cols].attr("to_numpy")().attr("take")(last, py::arg("axis") = 0).attr("reshape")(W, 1, 2);
    self.attr("context_") = context;
    return py::make_tuple(windows, labels);
}

py::object apply_custom_transformer_func(py::object self, py::object func_list, py::object values, py::object prefix) {
    py::object mapper = H.module.obj().attr("mapper");
    py::list vals, names;
    std::string p = py::str(prefix).cast<std::string>();
    for (py::handle name : py::reinterpret_borrow<py::iterable>(func_list)) {
        std::string n = py::str(name).cast<std::string>();
        py::object r = mapper(name)(values);
        if (PyList_Check(r.ptr()) || py::isinstance(r, H.ndarray.obj())) {
            Index k = 0;
            for (py::handle e : py::reinterpret_borrow<py::iterable>(r)) {
                names.append(p + n + "_" + std::to_string(k++));
                vals.append(e);
            }
        } else {
            names.append(p + n);
            vals.append(r);
        }
    }
    py::list row;
    row.append(np().attr("array")(vals));
    return H.pd.obj().attr("DataFrame")(row, py::arg("columns") = names);
}

py::object apply_transformer_func(py::object self, py::object df, py::object func_list, py::object pd_func_list) {
    py::object result = py::none();
    py::object concat = H.pd.obj().attr("concat");
    auto join = [&](py::object part) {
        if (result.is_none()) {
            result = part;
        } else {
            py::list parts;
            parts.append(result);
            parts.append(part);
            result = concat(parts, py::arg("axis") = 1);
        }
    };
    for (py::handle label : df.attr("columns")) {
        std::string prefix = "c" + py::str(label).cast<std::string>() + "_";
        py::object column = df[label];
        if (!func_list.is_none()) join(self.attr("_apply_custom_transformer_func")(func_list, column, prefix));
        if (!pd_func_list.is_none()) {
            py::list names, row;
            for (py::handle a : py::reinterpret_borrow<py::iterable>(pd_func_list))
                names.append(prefix + py::str(a).cast<std::string>());
            py::object agg = column.attr("agg")(py::list(pd_func_list));
            row.append(agg.attr("to_numpy")());
            join(H.pd.obj().attr("DataFrame")(row, py::arg("columns") = names));
        }
    }
    return result;
}

// ---------------------------------------------------------------- Flatten

py::tuple flatten_transform(py::object self, py::object X, py::object y) {
    py::object lookback = self.attr("lookback_win");
    const bool fused = forecasting_mode(self) && same_function(self, "_transform_forecasting", H.ttt_forecasting);
    if (!fused) {
        py::tuple r = H.ttt_transform.obj()(self, X, y);
        py::object windows = r[0], targets = r[1];
        py::object rows;
        if (is_list(lookback)) {
            rows = list_rows_from_windows(windows, lookback);
        } else {
            py::object w = np().attr("asarray")(windows);
            if (ndim(w) == 1) rows = reshape(w, -1, 1);
            else if (ndim(w) == 0) rows = np().attr("empty")(py::make_tuple(0, 0));
            else rows = w.attr("reshape")(py::len(w), -1);
        }
        Index K = py::len(self.attr("target_columns"));
        if (equals(self.attr("mode"), "classification")) {
            py::object t = np().attr("asarray")(targets);
            return py::make_tuple(rows, reshape(t, -1, K));
        }
        return py::make_tuple(rows, flatten_targets(targets, as_index(self.attr("pred_win")), K));
    }
    Cut c = cut_for(self, X);
    const Index K = py::len(self.attr("target_columns")), F = static_cast<Index>(c.fcols.size());
    if (c.flat) {
        py::array v = flat_vector(c);
        py::object rows = is_list(lookback) ? list_rows_from_windows(v, lookback) : reshape(v, -1, 1);
        return py::make_tuple(rows, flatten_targets(v.attr("copy")(), c.P, K));
    }
    py::object rows;
    if (!is_list(lookback)) {
        rows = window_rows(c, {c.W, c.L * F});
    } else if (c.kind) {
        std::vector<zw::Pick> picks = list_picks(lookback, c.L, F);
        const Index M = static_cast<Index>(picks.size());
        zp::Output out = zp::new_output(py::dtype::of<double>(), {c.W, M});
        {
            py::gil_scoped_release nogil;
            unsigned t = threads_for(static_cast<std::size_t>(c.W * M) * sizeof(double));
            zw::Columns<double> cols = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
            zw::picks(cols, picks, 0, c.W, out.dest, 1, t);
        }
        rows = out.array;
    } else {
        rows = list_rows_from_windows(window_rows(c, {c.W, c.L, F}), lookback);
    }
    py::array targets = base_targets(c);
    if (c.P > 1) return py::make_tuple(rows, reshape(targets, c.W, K == 1 ? c.P : c.P * K));
    return py::make_tuple(rows, targets);
}

// ---------------------------------------------------------------- per-column target flatteners

void check_columns_match(py::object self, py::object data_shape) {
    H.ttt_check_meta.obj()(self, data_shape);
    py::object f = self.attr("feature_columns"), t = self.attr("target_columns");
    bool mismatch = py::len(f) != py::len(t);
    if (!mismatch) {
        py::object fs = py::module_::import("builtins").attr("set")(f), ts = py::module_::import("builtins").attr("set")(t);
        mismatch = !fs.equal(ts);
    }
    // _check_col_index: position by position over feature_columns.
    auto check_col_index = [&]() {
        for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(f)); ++k)
            if (!f[py::int_(k)].equal(t[py::int_(k)])) return false;
        return true;
    };
    if (mismatch || !check_col_index()) raise_general("Value of feature_columns and target_columns must match");
}

// Kinds whose scaled values (ratios, standardised values) the kernels compute: float32
// keeps numpy's float32 results on the numpy path.
bool scaled_kind(const Cut &c) { return c.kind && *c.kind != zw::Kind::f32; }

// Whether a per-column flattener can cut its rows with the kernels.
bool kernel_windowing(py::object self) {
    return forecasting_mode(self) && same_function(self, "_transform_forecasting", H.ttt_forecasting);
}

// The kernel windowing of a per-column flattener when it applies to this call: the class
// keeps the base windowing and the cut satisfies `usable`; otherwise the caller builds
// its layout from the window tensor of the base transform.
template <class Usable>
std::optional<Cut> kernel_cut(py::object self, py::object X, Usable usable) {
    if (!kernel_windowing(self)) return std::nullopt;
    Cut c = cut_for(self, X);
    if (!usable(c)) return std::nullopt;
    return c;
}

// Per-column rows that the kernels scale (standardise, divide) in double precision.
bool scaled_rows(const Cut &c) {
    return !c.flat && c.P >= 1 && scaled_kind(c) && c.fcols.size() == c.tcols.size();
}
// Per-column rows that the kernels difference in the element type.
bool differenced_rows(const Cut &c) {
    return !c.flat && c.P >= 1 && c.kind && *c.kind != zw::Kind::boolean && c.fcols.size() == c.tcols.size();
}

py::object col_vec(py::handle a) { return reshape(a, -1, 1); }

// _x_last: the last look-back value of every (window, feature column) row, element type kept.
py::array last_values(const Cut &c) { return column_rows(c, c.fcols, c.S + c.L - 1, 1); }

// ValueError when a feature column holds 0 in table rows [first, first + rows).
void refuse_zero_divisors(py::object self, const Cut &c, Index first, Index rows) {
    zw::Position at;
    {
        py::gil_scoped_release nogil;
        auto f = zw::double_columns(c.table, *c.kind, c.fcols, first, rows);
        at = zw::find_zero(f, 0, rows);
    }
    if (at.row < 0) return;
    py::object name = py::type::of(self).attr("__name__");
    zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0403E",
                           py::make_tuple(name, c.fcols[static_cast<size_t>(at.col)], first + at.row));
}

// Target rows divided by the last look-back value of the feature column at the same position.
py::array targets_over_last(const Cut &c) {
    const Index R = c.W * static_cast<Index>(c.fcols.size());
    zp::Output out = zp::new_output(py::dtype::of<double>(), {R, c.P});
    py::gil_scoped_release nogil;
    unsigned t = threads_for(static_cast<std::size_t>(R * c.P) * sizeof(double));
    auto f = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
    auto g = zw::double_columns(c.table, *c.kind, c.tcols, c.S + c.L, span(c, c.P), t);
    zw::divide_by_last(f, 0, c.L, g, 0, c.P, c.W, out.dest, t);
    return out.array;
}

py::tuple localized_transform(py::object self, py::object X, py::object y) {
    if (!kernel_windowing(self)) {
        py::tuple r = base_transform(self, X);
        return py::make_tuple(rows_per_column(r[0]),
                              targets_per_column(r[1], as_index(self.attr("pred_win")), py::len(self.attr("target_columns"))));
    }
    Cut c = cut_for(self, X);
    if (c.flat || c.P < 1) {
        py::tuple r = forecasting_windows(self, X);
        return py::make_tuple(rows_per_column(r[0]), targets_per_column(r[1], c.P, c.tcols.size()));
    }
    return py::make_tuple(column_rows(c, c.fcols, c.S, c.L), column_rows(c, c.tcols, c.S + c.L, c.P));
}

py::object inverse_reshape(py::object self, py::object y) {
    py::object arr = np().attr("asarray")(y);
    Index P = as_index(self.attr("pred_win"));
    return P == 1 ? reshape(arr, -1, 1) : reshape(arr, -1, P);
}

py::object localized_inverse(py::object self, py::object y) { return inverse_reshape(self, y); }

// Mean / population std of each row, exact zeros of the std replaced by 1 (numpy form).
std::pair<py::object, py::object> row_stats(py::object rows) {
    py::object mean = col_vec(rows.attr("mean")(py::arg("axis") = 1));
    py::object sd = col_vec(rows.attr("std")(py::arg("axis") = 1));
    sd.attr("__setitem__")(sd.attr("__eq__")(0), 1.0);
    return {mean, sd};
}

// Per-column rows (their first differences when `differenced`) standardised by their own
// mean and population deviation, and the targets (offsets from the window's last value
// when differenced) standardised alike; stores `_x_mean` and `_x_std`.
py::tuple standardised_rows(py::object self, const Cut &c, bool differenced) {
    const Index R = c.W * static_cast<Index>(c.fcols.size()), width = differenced ? c.L - 1 : c.L;
    if (width == 0 && R > 0) zp::warn_mean_of_empty();
    zp::Output rows = zp::new_output(py::dtype::of<double>(), {R, width});
    zp::Output targets = zp::new_output(py::dtype::of<double>(), {R, c.P});
    zp::Output mean = zp::new_output(py::dtype::of<double>(), {R, 1});
    zp::Output sd = zp::new_output(py::dtype::of<double>(), {R, 1});
    {
        py::gil_scoped_release nogil;
        unsigned t = threads_for(static_cast<std::size_t>(R * (c.L + c.P)) * sizeof(double));
        auto f = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
        auto g = zw::double_columns(c.table, *c.kind, c.tcols, c.S + c.L, span(c, c.P), t);
        auto *m = reinterpret_cast<double *>(mean.dest.data), *s = reinterpret_cast<double *>(sd.dest.data);
        if (differenced) zw::difference_normalized(f, 0, c.L, g, 0, c.P, c.W, rows.dest, targets.dest, m, s, t);
        else zw::normalized(f, 0, c.L, g, 0, c.P, c.W, rows.dest, targets.dest, m, s, t);
    }
    self.attr("_x_mean") = mean.array;
    self.attr("_x_std") = sd.array;
    return py::make_tuple(rows.array, targets.array);
}

py::tuple normalized_transform(py::object self, py::object X, py::object y) {
    std::optional<Cut> cut = kernel_cut(self, X, scaled_rows);
    if (!cut) {
        py::tuple r = base_transform(self, X);
        py::object rows = rows_per_column(r[0]);
        auto [mean, sd] = row_stats(rows);
        self.attr("_x_mean") = mean;
        self.attr("_x_std") = sd;
        py::object targets = targets_per_column(r[1], as_index(self.attr("pred_win")), py::len(self.attr("target_columns")));
        return py::make_tuple((rows - mean) / sd, (targets - mean) / sd);
    }
    return standardised_rows(self, *cut, false);
}

py::object normalized_inverse(py::object self, py::object y) {
    return inverse_reshape(self, y) * self.attr("_x_std") + self.attr("_x_mean");
}

// Difference rows in the element type when the kernels compute with it.
py::tuple difference_transform(py::object self, py::object X, py::object y) {
    std::optional<Cut> cut = kernel_cut(self, X, differenced_rows);
    if (!cut) {
        py::tuple r = base_transform(self, X);
        py::object rows = rows_per_column(r[0]);
        py::ssize_t L = py::tuple(rows.attr("shape"))[1].cast<py::ssize_t>();
        py::object last = col_vec(rows.attr("__getitem__")(py::make_tuple(slice_of(std::nullopt, std::nullopt), L - 1)));
        self.attr("_x_last") = last;
        py::object diffs = np().attr("diff")(rows, py::arg("axis") = 1);
        py::object targets = targets_per_column(r[1], as_index(self.attr("pred_win")), py::len(self.attr("target_columns")));
        return py::make_tuple(diffs, targets - last);
    }
    Cut &c = *cut;
    const Index R = c.W * static_cast<Index>(c.fcols.size());
    py::array last = last_values(c);
    zp::Output rows = zp::new_output(c.dtype, {R, c.L - 1});
    zp::Output targets = zp::new_output(c.dtype, {R, c.P});
    {
        py::gil_scoped_release nogil;
        unsigned t = threads_for(static_cast<std::size_t>(R * (c.L + c.P)) * c.table.itemsize);
        if (zw::is_integer(*c.kind)) {
            auto f = zw::int_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
            auto g = zw::int_columns(c.table, *c.kind, c.tcols, c.S + c.L, span(c, c.P), t);
            zw::difference(f, 0, c.L, g, 0, c.P, c.W, *c.kind, rows.dest, targets.dest, t);
        } else {
            auto f = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
            auto g = zw::double_columns(c.table, *c.kind, c.tcols, c.S + c.L, span(c, c.P), t);
            zw::difference(f, 0, c.L, g, 0, c.P, c.W, *c.kind, rows.dest, targets.dest, t);
        }
    }
    self.attr("_x_last") = last;
    return py::make_tuple(rows.array, targets.array);
}

py::object difference_inverse(py::object self, py::object y) { return inverse_reshape(self, y) + self.attr("_x_last"); }

py::tuple difference_normalized_transform(py::object self, py::object X, py::object y) {
    std::optional<Cut> cut = kernel_cut(self, X, [](const Cut &c) { return scaled_rows(c) && differenced_rows(c); });
    if (!cut) {
        py::tuple r = H.diff_transform.obj()(self, X);
        py::object d = np().attr("asarray")(r[0]);
        auto [mean, sd] = row_stats(d);
        self.attr("_x_mean") = mean;
        self.attr("_x_std") = sd;
        return py::make_tuple((d - mean) / sd, (np().attr("asarray")(r[1]) - mean) / sd);
    }
    self.attr("_x_last") = last_values(*cut);
    return standardised_rows(self, *cut, true);
}

py::object difference_normalized_inverse(py::object self, py::object y) {
    py::object levels = inverse_reshape(self, y) * self.attr("_x_std") + self.attr("_x_mean");
    return H.diff_inverse.obj()(self, levels);
}

py::tuple division_transform(py::object self, py::object X, py::object y) {
    std::optional<Cut> cut = kernel_cut(self, X, scaled_rows);
    if (!cut) {
        py::tuple r = base_transform(self, X);
        py::object rows = rows_per_column(r[0]);
        py::ssize_t L = py::tuple(rows.attr("shape"))[1].cast<py::ssize_t>();
        py::object last = col_vec(rows.attr("__getitem__")(py::make_tuple(slice_of(std::nullopt, std::nullopt), L - 1)));
        if (np().attr("any")(last.attr("__eq__")(0)).cast<bool>())
            zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0407E", py::make_tuple(py::type::of(self).attr("__name__")));
        self.attr("_x_last") = last;
        py::object targets = targets_per_column(r[1], as_index(self.attr("pred_win")), py::len(self.attr("target_columns")));
        return py::make_tuple(rows, np().attr("true_divide")(targets, last));
    }
    Cut &c = *cut;
    refuse_zero_divisors(self, c, c.S + c.L - 1, c.W);
    py::array last = last_values(c);
    py::array rows = column_rows(c, c.fcols, c.S, c.L);
    py::array targets = targets_over_last(c);
    self.attr("_x_last") = last;
    return py::make_tuple(rows, targets);
}

py::object division_inverse(py::object self, py::object y) {
    return np().attr("multiply")(inverse_reshape(self, y), self.attr("_x_last"));
}

// ---------------------------------------------------------------- DivisionFlattenX

py::tuple division_x_transform(py::object self, py::object X, py::object y) {
    std::optional<Cut> cut = kernel_cut(self, X, [](const Cut &c) { return !c.flat && c.P >= 1 && scaled_kind(c); });
    if (cut) {
        Cut &c = *cut;
        const Index F = static_cast<Index>(c.fcols.size()), K = static_cast<Index>(c.tcols.size()), R = c.W * F;
        refuse_zero_divisors(self, c, c.S, span(c, c.L));
        py::array last = last_values(c);
        zp::Output rows = zp::new_output(py::dtype::of<double>(), {R, c.L - 1});
        py::object targets;
        {
            py::gil_scoped_release nogil;
            unsigned t = threads_for(static_cast<std::size_t>(R * c.L) * sizeof(double));
            auto f = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
            zw::ratios(f, 0, c.L, c.W, rows.dest, t);
        }
        if (K == F) {
            targets = targets_over_last(c);
        } else {
            // Row counts differ: numpy's broadcasting rules (or its shape error).
            targets = np().attr("true_divide")(column_rows(c, c.tcols, c.S + c.L, c.P), last);
        }
        self.attr("_x_last") = last;
        return py::make_tuple(rows.array, targets);
    }
    py::tuple r = H.ttt_transform.obj()(self, X, y);
    py::object columns = rows_per_column(r[0]);
    py::ssize_t L = py::tuple(columns.attr("shape"))[1].cast<py::ssize_t>();
    py::object all = slice_of(std::nullopt, std::nullopt);
    py::object last = col_vec(columns.attr("__getitem__")(py::make_tuple(all, L - 1)));
    if (np().attr("any")(columns.attr("__eq__")(0)).cast<bool>())
        zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0407E", py::make_tuple(py::type::of(self).attr("__name__")));
    self.attr("_x_last") = last;
    py::object ratios = np().attr("true_divide")(columns.attr("__getitem__")(py::make_tuple(all, slice_of(1, std::nullopt))),
                                                 columns.attr("__getitem__")(py::make_tuple(all, slice_of(std::nullopt, -1))));
    Index P = as_index(self.attr("pred_win"));
    py::object targets = targets_per_column(r[1], P, py::len(self.attr("target_columns")));
    return py::make_tuple(ratios, np().attr("true_divide")(targets, last));
}

// ---------------------------------------------------------------- composite flatteners

struct Composite {
    const char *inner_attr;  // attribute of the target flattener
    const zp::Persistent *inner_class;
};

const char *const kCompositeState[] = {"flatten_features_", "diff_lookback_win_", "flatten_lookback_win_", "tmp_flatten_"};

void composite_check_meta_data(py::object self) {
    py::object f = self.attr("feature_columns"), t = self.attr("target_columns");
    if (f.is_none()) raise_general("`feature_columns` is set to `None`. Set the value for `feature_columns`");
    if (t.is_none()) raise_general("`target_columns` is set to `None`. Set the value for `target_columns`");
    py::object set = py::module_::import("builtins").attr("set");
    if (!set(t).attr("issubset")(set(f)).cast<bool>())
        raise_general("1 or more `target_columns` are not present in `feature_columns`");
}

void composite_check_window_params(py::object self) {
    py::object lb = self.attr("lookback_win");
    if (is_list(lb) && py::len(lb) != py::len(self.attr("feature_columns")))
        raise_general("1 or more feature columns should have mapping lookback window");
}

void composite_pre_fit(const Composite &kind, py::object self) {
    py::object lookback = self.attr("lookback_win");
    py::object f = self.attr("feature_columns"), t = self.attr("target_columns");
    self.attr("diff_lookback_win_") = lookback;
    self.attr("flatten_lookback_win_") = lookback;
    py::list exo;
    self.attr("flatten_features_") = exo;
    if (!(py::len(f) > py::len(t))) raise_general("feature columns should be larger");
    for (py::handle c : py::reinterpret_borrow<py::iterable>(f))
        if (!py_contains(t, c)) exo.append(c);
    if (is_list(lookback)) {
        py::list diff, flat;
        self.attr("diff_lookback_win_") = diff;
        self.attr("flatten_lookback_win_") = flat;
        py::ssize_t i = 0;
        for (py::handle c : py::reinterpret_borrow<py::iterable>(f)) {
            py::object entry = lookback[py::int_(i++)];
            (py_contains(t, c) ? diff : flat).append(entry);
        }
    }
    py::object full = zp::get_max_lookback(lookback);
    py::object diff_lb = self.attr("diff_lookback_win_"), flat_lb = self.attr("flatten_lookback_win_");
    py::object target_skip = py_sub(full, zp::get_max_lookback(diff_lb));
    self.attr(kind.inner_attr) =
        kind.inner_class->obj()(py::arg("feature_columns") = t, py::arg("target_columns") = t,
                                py::arg("pred_win") = self.attr("pred_win"), py::arg("lookback_win") = diff_lb,
                                py::arg("skip_observation") = target_skip);
    py::object exo_skip = py_sub(full, zp::get_max_lookback(flat_lb));
    self.attr("tmp_flatten_") = H.cls_flatten.obj()(
        py::arg("feature_columns") = exo, py::arg("target_columns") = t, py::arg("pred_win") = self.attr("pred_win"),
        py::arg("lookback_win") = flat_lb, py::arg("skip_observation") = exo_skip);
}

// fit of the composite flatteners: on failure the estimator keeps the state it had.
py::object composite_fit(const Composite &kind, py::object self, py::object X, py::object y) {
    self.attr("_check_meta_data")();
    self.attr("_check_window_params")();
    std::vector<std::pair<const char *, py::object>> saved;
    auto remember = [&](const char *name) {
        saved.emplace_back(name, py::hasattr(self, name) ? py::object(self.attr(name)) : py::object());
    };
    for (const char *name : kCompositeState) remember(name);
    remember(kind.inner_attr);
    try {
        self.attr("_pre_fit")(X, y);
        self.attr(kind.inner_attr).attr("fit")(X, y);
        self.attr("tmp_flatten_").attr("fit")(X, y);
    } catch (py::error_already_set &) {
        py::error_scope keep;  // the caller sees the original error
        for (auto &[name, value] : saved) {
            if (value) PyObject_SetAttrString(self.ptr(), name, value.ptr());
            else if (PyObject_HasAttrString(self.ptr(), name) && PyObject_DelAttrString(self.ptr(), name) != 0)
                PyErr_Clear();
        }
        throw;
    }
    return self;
}

// The composite output from the two inner results: target rows, then the repeated exogenous rows.
py::object join_rows(py::object target_rows, py::object exo_rows, Index K) {
    py::object repeated = np().attr("repeat")(exo_rows, K, py::arg("axis") = 0);
    py::list parts;
    parts.append(target_rows);
    parts.append(repeated);
    return np().attr("hstack")(parts);
}

py::tuple composite_transform(const Composite &kind, py::object self, py::object X, py::object y) {
    check_is_fitted(self, kind.inner_attr);
    check_is_fitted(self, "tmp_flatten_");
    py::object inner = self.attr(kind.inner_attr), flat = self.attr("tmp_flatten_");
    const Index K = py::len(self.attr("target_columns"));
    const bool exact = py::type::of(inner).is(kind.inner_class->obj()) && py::type::of(flat).is(H.cls_flatten.obj()) &&
                       forecasting_mode(inner) && forecasting_mode(flat);
    if (exact) {
        Cut ct = cut_for(inner, X);
        Cut ce = cut_for(flat, X);
        const bool normalized = kind.inner_class == &H.cls_normalized;
        const bool difference = kind.inner_class == &H.cls_difference;
        py::object exo_lookback = flat.attr("lookback_win");
        const Index E = static_cast<Index>(ce.fcols.size());
        std::vector<zw::Pick> picks;
        if (is_list(exo_lookback) && !ce.flat) picks = list_picks(exo_lookback, ce.L, E);
        const bool list_exo = is_list(exo_lookback);
        py::dtype t_dtype = normalized ? py::dtype::of<double>() : ct.dtype;
        py::dtype e_dtype = list_exo ? py::dtype::of<double>() : ce.dtype;
        const bool ok = !ct.flat && !ce.flat && ct.P >= 1 && ct.W == ce.W && ct.kind && ce.kind &&
                        t_dtype.equal(e_dtype) && ct.fcols.size() == ct.tcols.size() &&
                        !(difference && *ct.kind == zw::Kind::boolean);
        if (ok) {
            const Index W = ct.W, R = W * K;
            const Index wt = difference ? ct.L - 1 : ct.L;
            const Index we = list_exo ? static_cast<Index>(picks.size()) : ce.L * E;
            zp::Output out = zp::new_output(t_dtype, {R, wt + we});
            zp::Output targets = zp::new_output(t_dtype, {R, ct.P});
            const Index isz = static_cast<Index>(t_dtype.itemsize());
            zw::Dest target_part{out.dest.data, out.dest.pitch};
            zw::Dest exo_part{out.dest.data + wt * isz, out.dest.pitch};
            std::optional<zp::Output> mean, sd;
            py::array last;
            if (normalized) {
                mean = zp::new_output(py::dtype::of<double>(), {R, 1});
                sd = zp::new_output(py::dtype::of<double>(), {R, 1});
            } else if (difference) {
                last = last_values(ct);
            }
            {
                py::gil_scoped_release nogil;
                unsigned t = threads_for(static_cast<std::size_t>(R * (wt + we + ct.P)) * static_cast<std::size_t>(isz));
                if (normalized) {
                    auto f = zw::double_columns(ct.table, *ct.kind, ct.fcols, ct.S, span(ct, ct.L), t);
                    auto g = zw::double_columns(ct.table, *ct.kind, ct.tcols, ct.S + ct.L, span(ct, ct.P), t);
                    zw::normalized(f, 0, ct.L, g, 0, ct.P, W, target_part, targets.dest,
                                   reinterpret_cast<double *>(mean->dest.data), reinterpret_cast<double *>(sd->dest.data), t);
                } else if (difference) {
                    if (zw::is_integer(*ct.kind)) {
                        auto f = zw::int_columns(ct.table, *ct.kind, ct.fcols, ct.S, span(ct, ct.L), t);
                        auto g = zw::int_columns(ct.table, *ct.kind, ct.tcols, ct.S + ct.L, span(ct, ct.P), t);
                        zw::difference(f, 0, ct.L, g, 0, ct.P, W, *ct.kind, target_part, targets.dest, t);
                    } else {
                        auto f = zw::double_columns(ct.table, *ct.kind, ct.fcols, ct.S, span(ct, ct.L), t);
                        auto g = zw::double_columns(ct.table, *ct.kind, ct.tcols, ct.S + ct.L, span(ct, ct.P), t);
                        zw::difference(f, 0, ct.L, g, 0, ct.P, W, *ct.kind, target_part, targets.dest, t);
                    }
                } else {
                    auto f = zw::byte_columns(ct.table, ct.fcols, ct.S, span(ct, ct.L), t);
                    zw::column_rows(f, 0, W, ct.L, target_part, t);
                    auto g = zw::byte_columns(ct.table, ct.tcols, ct.S + ct.L, span(ct, ct.P), t);
                    zw::column_rows(g, 0, W, ct.P, targets.dest, t);
                }
                if (list_exo) {
                    auto e = zw::double_columns(ce.table, *ce.kind, ce.fcols, ce.S, span(ce, ce.L), t);
                    zw::picks(e, picks, 0, W, exo_part, K, t);
                } else {
                    zw::RowBlock b = zw::row_block(ce.table, ce.fcols, ce.S, span(ce, ce.L), t);
                    zw::time_major(b, 0, W, ce.L, exo_part, K, t);
                }
            }
            if (normalized) {
                inner.attr("_x_mean") = mean->array;
                inner.attr("_x_std") = sd->array;
            } else if (difference) {
                inner.attr("_x_last") = last;
            }
            return py::make_tuple(out.array, targets.array);
        }
    }
    py::tuple t = inner.attr("transform")(X, y);
    py::tuple e = flat.attr("transform")(X, y);
    return py::make_tuple(join_rows(t[0], e[0], K), t[1]);
}

py::object composite_inverse(const Composite &kind, py::object self, py::object y) {
    check_is_fitted(self, kind.inner_attr);
    return self.attr(kind.inner_attr).attr("inverse_transform")(y);
}

// ---------------------------------------------------------------- tensor flatten and aggregate

py::tuple tensor_flatten_transform(py::object self, py::object X, py::object y) {
    if (!kernel_windowing(self)) {
        py::tuple r = base_transform(self, X);
        py::object w = np().attr("asarray")(r[0]);
        py::object rows = ndim(w) == 3 ? w.attr("reshape")(py::len(w), -1) : reshape(w, -1, 1);
        return py::make_tuple(rows, np().attr("asarray")(r[1]).attr("ravel")());
    }
    Cut c = cut_for(self, X);
    if (c.flat) {
        py::array v = flat_vector(c);
        return py::make_tuple(reshape(v, -1, 1), v.attr("copy")());
    }
    py::array rows = window_rows(c, {c.W, c.L * static_cast<Index>(c.fcols.size())});
    return py::make_tuple(rows, base_targets(c).attr("ravel")());
}

py::tuple tensor_aggregate_transform(py::object self, py::object X, py::object y) {
    const bool summary = equals(self.attr("flatten_type"), "summary_statistics");
    if (!summary) return tensor_flatten_transform(self, X, y);
    std::optional<Cut> cut = kernel_cut(self, X, [](const Cut &c) { return !c.flat && c.kind.has_value(); });
    if (cut) {
        Cut &c = *cut;
        const Index F = static_cast<Index>(c.fcols.size());
        const bool spread = c.L >= 2;
        const Index width = (spread ? 6 : 4) * F;
        zp::Output out = zp::new_output(py::dtype::of<double>(), {c.W, width});
        {
            py::gil_scoped_release nogil;
            unsigned t = threads_for(static_cast<std::size_t>(c.W * c.L * F) * sizeof(double));
            auto f = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
            zw::aggregate(f, 0, c.L, c.W, spread, out.dest, t);
        }
        return py::make_tuple(out.array, base_targets(c).attr("ravel")());
    }
    py::tuple r = base_transform(self, X);
    py::object w = np().attr("asarray")(r[0]);
    if (ndim(w) != 3) fail(PyExc_ValueError, "DataFrame constructor not properly called!");
    w = w.attr("astype")("float64");
    py::ssize_t L = py::tuple(w.attr("shape"))[1].cast<py::ssize_t>();
    py::list parts;
    py::object warnings = py::module_::import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    warnings.attr("simplefilter")("ignore", py::handle(PyExc_RuntimeWarning));
    for (const char *stat : {"nanmean", "nanmedian", "nanprod", "nansum"}) parts.append(np().attr(stat)(w, py::arg("axis") = 1));
    if (L >= 2) {
        parts.append(np().attr("nanstd")(w, py::arg("axis") = 1, py::arg("ddof") = 1));
        parts.append(np().attr("nanvar")(w, py::arg("axis") = 1, py::arg("ddof") = 1));
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return py::make_tuple(np().attr("concatenate")(parts, py::arg("axis") = 1), np().attr("asarray")(r[1]).attr("ravel")());
}

// ---------------------------------------------------------------- class construction

py::list zero_list() {
    py::list l;
    l.append(0);
    return l;
}

// Constructors of the classes whose base constructor sets the remaining window attributes.
zp::InitHook base_defaults(bool skip_observation) {
    return [skip_observation](zp::Args &a) {
        py::object self = a.self();
        self.attr("id_column") = py::none();
        self.attr("time_column") = py::none();
        if (skip_observation) self.attr("skip_observation") = 0;
        self.attr("mode") = "forecasting";
    };
}

// The operations shared by the nine target flatteners' documentation.
const char *const kInverseDoc =
    "Maps predictions for the rows of the most recent `transform` back to series values: one row per target "
    "row of that call, pred_win columns.  The values it uses are those of the latest transform (every call "
    "replaces them), so the predictions must come from that call's rows, one for one and in order.";

using TransformFn = py::tuple (*)(py::object, py::object, py::object);
using InverseFn = py::object (*)(py::object, py::object);

// A per-column target flattener: constructor, the optional column-match check, transform
// and inverse_transform.
py::object per_column_class(py::module_ &m, const char *name, std::vector<py::object> bases, const char *doc,
                            const std::string &params, zp::InitHook hook, bool column_check, TransformFn transform,
                            const char *transform_doc, InverseFn inverse, const char *inverse_doc) {
    zp::ClassBuilder c(m, name, std::move(bases), doc);
    c.init(params, zp::Defaults{zero_list(), zero_list()}, std::move(hook));
    if (column_check)
        c.def("_check_meta_data", "(self, data_shape)", check_columns_match,
              "The base check, then: target_columns must equal feature_columns entry by entry.");
    c.def("transform", "(self, X, y=None)", transform, transform_doc);
    c.def("inverse_transform", "(self, y)", inverse, inverse_doc);
    return c.finish();
}

// A flattener with exogenous columns around the target flattener `k`; `own_parameters`:
// the constructor stores its parameters without the base constructor's attributes.
void composite_class(py::module_ &m, const char *name, std::vector<py::object> bases, const char *doc,
                     const std::string &params, const Composite *k, bool own_parameters) {
    zp::ClassBuilder c(m, name, std::move(bases), doc);
    c.init(params, zp::Defaults{zero_list(), zero_list()}, own_parameters ? zp::InitHook() : base_defaults(false));
    c.def("_pre_fit", "(self, X, y=None)", [k](py::object self, py::object, py::object) { composite_pre_fit(*k, self); },
          "Builds the inner target flattener and Flatten and the split of the look-back.");
    auto check_meta = [&] {
        c.def("_check_meta_data", "(self)", composite_check_meta_data,
              "Checks that the column lists are set and the target columns are feature columns.");
    };
    auto check_window = [&] {
        c.def("_check_window_params", "(self)", composite_check_window_params,
              "Checks a list look-back against the feature columns.");
    };
    if (own_parameters) {
        check_meta();
        check_window();
    } else {
        check_window();
        check_meta();
    }
    c.def("fit", "(self, X, y=None)",
          [k](py::object self, py::object X, py::object y) { return composite_fit(*k, self, X, y); },
          "Checks, builds and fits the two inner transformers; a failure leaves the estimator as it was.");
    c.def("transform", "(self, X, y=None)",
          [k](py::object self, py::object X, py::object y) { return composite_transform(*k, self, X, y); },
          "(rows, targets): target rows with their window's exogenous row, and the targets.");
    c.def("inverse_transform", "(self, y)",
          [k](py::object self, py::object y) { return composite_inverse(*k, self, y); }, kInverseDoc);
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Look-back window transformers: windows and horizon targets of a series table, the flatten family "
              "of regression layouts with target transforms and their inverses, and the window feature "
              "transformers.";
    // ------------------------------------------------------------ imported names
    py::module_ numpy = py::module_::import("numpy");
    py::module_ pandas = py::module_::import("pandas");
    py::module_ joblib = py::module_::import("joblib");
    py::module_ validation = py::module_::import("sklearn.utils.validation");
    py::module_ base = py::module_::import("zentra_ts_libs.deps.drell.feature_engineering.base");
    py::module_ names = py::module_::import("zentra_ts_libs.deps.drell.feature_engineering.timeseries.feature_name_map");
    py::module_ series = py::module_::import("zentra_ts_libs.deps.drell.utils.series_analysis_tools");
    m.attr("np") = numpy;
    m.attr("pd") = pandas;
    m.attr("Parallel") = joblib.attr("Parallel");
    m.attr("delayed") = joblib.attr("delayed");
    m.attr("check_random_state") = zp::import_attr("sklearn.utils", "check_random_state");
    m.attr("check_array") = validation.attr("check_array");
    m.attr("check_is_fitted") = validation.attr("check_is_fitted");
    m.attr("DataTransformer") = base.attr("DataTransformer");
    m.attr("TargetTransformer") = base.attr("TargetTransformer");
    m.attr("mapper") = names.attr("mapper");
    m.attr("get_max_lookback") = series.attr("get_max_lookback");

    H.np = numpy;
    H.pd = pandas;
    H.check_array = validation.attr("check_array");
    H.check_is_fitted = validation.attr("check_is_fitted");
    H.ndarray = numpy.attr("ndarray");
    H.numpy_generic = numpy.attr("generic");
    H.data_frame = pandas.attr("DataFrame");
    H.issparse = zp::import_attr("scipy.sparse", "issparse");
    H.module = m;

    // ------------------------------------------------------------ feature-name lists
    auto names_list = [](std::initializer_list<const char *> items) {
        py::list l;
        for (const char *s : items) l.append(s);
        return l;
    };
    py::list pd_ss = names_list({"mean", "max", "min", "median", "sum", "std", "var"});
    py::list ass = names_list({"rate_of_change", "sum_of_change", "absoluate_sum_of_change", "trend_slop", "abs_energy",
                               "mean_abs_change", "mean_change", "mean_second_derivate_central", "count_above_mean",
                               "count_below_mean", "last_location_of_maximum", "first_location_of_maximum",
                               "corr_coefficient"});
    py::list wt = names_list({"wavelet_feature_haar"});
    py::list fft = names_list({"fft_coefficient_real"});
    py::list hof = names_list({"quantile_25", "quantile_75", "quantile_range"});
    py::list pd_hof = names_list({"sum", "skew", "kurt"});
    m.attr("PD_FUNC_LIST_SS") = pd_ss;
    m.attr("FUNC_LIST_ASS") = ass;
    m.attr("FUNC_LIST_WT") = wt;
    m.attr("FUNC_LIST_FFT") = fft;
    m.attr("FUNC_LIST_HOF") = hof;
    m.attr("PD_FUNC_LIST_HOF") = pd_hof;
    m.attr("FUNC_LIST_UNION") = py_add(py_add(ass, fft), hof);
    m.attr("PD_FUNC_LIST_UNION") = py_add(pd_ss, pd_hof);

    py::object DataTransformer = base.attr("DataTransformer"), TargetTransformer = base.attr("TargetTransformer");
    const char *const kWindowParams = "(self, feature_columns=@0, target_columns=@1, lookback_win=1, pred_win=1";

    // ------------------------------------------------------------ 1 TimeTensorTransformer
    zp::ClassBuilder ttt(
        m, "TimeTensorTransformer", {DataTransformer},
        "Cuts a series table into supervised samples.\n\nmode 'forecasting': for every admissible end row i "
        "(L + skip_observation <= i <= n - pred_win, L the largest look-back of `lookback_win`), the window holds "
        "rows i - L .. i - 1 of `feature_columns` and the target rows i .. i + pred_win - 1 of `target_columns` "
        "(row i - 1 for pred_win 0): arrays (windows, L, features) and (windows, pred_win, targets), or (windows, "
        "targets) for pred_win <= 1.  A look-back of -1 or less gives the feature values of rows skip_observation "
        "onward as one flat vector.\nmode 'classification': windows inside each id group, labelled with the label "
        "of their last row (labels spread pred_win rows around each 1), with the [id, time] context of each window "
        "in `context_`.");
    ttt.init("(self, feature_columns=@0, target_columns=@1, id_column=None, time_column=None, lookback_win=1, "
             "pred_win=1, skip_observation=0, mode='forecasting')",
             zp::Defaults{zero_list(), zero_list()});
    ttt.def("_check_meta_data", "(self, data_shape)",
            [](py::object self, py::object shape) { check_meta_data(self, shape); },
            "Checks that both column lists are set and that the table is long enough for one window.");
    ttt.def("_check_window_params", "(self)", [](py::object self) { check_window_params(self); },
            "Checks a list look-back against the feature columns and that skip_observation is not negative.");
    ttt.def("_apply_custom_transformer_func", "(self, func_list, values, col_prefix='')",
            apply_custom_transformer_func,
            "One-row frame of the features `func_list` names (looked up with `mapper`) computed on `values`; a "
            "feature giving several values contributes the columns name_0, name_1, ...");
    ttt.def("_apply_transformer_func", "(self, df, func_list=None, pd_func_list=None)", apply_transformer_func,
            "One-row frame of the window features of every column of `df` (prefix 'c<label>_'): the catalogue "
            "features of `func_list`, then the pandas aggregations of `pd_func_list`; None when both are None.");
    ttt.def("_fit_classification", "(self, X, y=None)", [](py::object, py::object, py::object) {},
            "Does nothing: the classification windowing needs no fitted state.");
    ttt.def("fit", "(self, X, y=None)", fit,
            "Checks the table against the window settings, validates an array input and records `n_features_`.");
    ttt.def("_transform_classification", "(self, X, y=None)", transform_classification,
            "Classification windows per id group: (windows, labels); sets `context_`.");
    ttt.def("_transform_forecasting", "(self, X, y=None)",
            [](py::object self, py::object X, py::object) { return forecasting_windows(self, X); },
            "Forecasting windows: (windows, targets).  y is not used.");
    ttt.def("transform", "(self, X, y=None)", transform,
            "The windows of `mode`: forecasting or classification.");
    ttt.def("fit_transform", "(self, X, y=None, **fit_params)",
            [](py::object self, py::object X, py::object y, py::dict) { return self.attr("fit")(X, y).attr("transform")(X, y); },
            "fit with X and y, then transform with X and y; further keyword arguments are ignored.");
    py::object TTT = ttt.finish();
    H.ttt_transform = TTT.attr("transform");
    H.ttt_forecasting = TTT.attr("_transform_forecasting");
    H.ttt_check_meta = TTT.attr("_check_meta_data");

    // ------------------------------------------------------------ 2 Flatten
    zp::ClassBuilder flatten(
        m, "Flatten", {TTT},
        "One flat row per window.\n\nAn integer look-back lays each window out row by row (oldest row first, the "
        "feature columns in order within a row).  A list look-back (one entry per feature column) is column-"
        "blocked: an integer entry w takes the last w rows of its column (0: all rows), a list entry takes the "
        "rows at the given lags (1 is the window's last row), in the given order.  Targets: (windows, targets) for "
        "pred_win <= 1, (windows, pred_win) for one target, else (windows, pred_win * targets) step by step.");
    flatten.init("(self, feature_columns=@0, target_columns=@1, id_column=None, time_column='time', lookback_win=1, "
                 "pred_win=1, skip_observation=0, mode='forecasting')",
                 zp::Defaults{zero_list(), zero_list()});
    flatten.def("transform", "(self, X, y=None)", flatten_transform, "(rows, targets): one flat row per window.");
    py::object Flatten = flatten.finish();
    H.cls_flatten = Flatten;

    // ------------------------------------------------------------ 3-11 window feature transformers
    const std::string feature_params = std::string(kWindowParams) + ", n_jobs=None, apply_mean_imputation=True)";
    const char *const feature_classes[][2] = {
        {"WaveletFeatures", "Haar wavelet features of every look-back window."},
        {"FFTFeatures", "Fourier coefficient features of every look-back window."},
        {"SummaryStatistics", "Summary statistics of every look-back window."},
        {"AdvancedSummaryStatistics", "Change, energy, location and correlation features of every look-back window."},
        {"HigherOrderStatistics", "Quantile, skewness and kurtosis features of every look-back window."},
    };
    for (auto &fc : feature_classes) {
        zp::ClassBuilder c(m, fc[0], {TTT}, fc[1]);
        c.init(feature_params, zp::Defaults{zero_list(), zero_list()}, base_defaults(true));
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "TimeSeriesFeatureUnion", {TTT},
                           "The union of the summary, advanced, Fourier and higher-order window features.");
        c.init(std::string(kWindowParams) + ", n_jobs=None)", zp::Defaults{zero_list(), zero_list()}, base_defaults(true));
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "customTimeSeriesFeatures", {TTT},
                           "Window features chosen by name: catalogue features `func_list` and pandas aggregations "
                           "`pd_func_list`.");
        c.init("(self, func_list, pd_func_list, feature_columns=@0, target_columns=@1, lookback_win=1, pred_win=1, "
               "n_jobs=None)",
               zp::Defaults{zero_list(), zero_list()}, base_defaults(true));
        c.finish();
    }
    py::object RandomTTT;
    {
        zp::ClassBuilder c(m, "RandomTimeTensorTransformer", {TTT},
                           "Look-back windows cut into random sub-intervals.");
        c.init(std::string(kWindowParams) + ", n_intervals='sqrt', random_state=None)",
               zp::Defaults{zero_list(), zero_list()}, base_defaults(true));
        RandomTTT = c.finish();
    }
    {
        zp::ClassBuilder c(m, "RandomTimeSeriesFeatures", {RandomTTT},
                           "Randomly drawn window features over random sub-intervals.");
        c.init(std::string(kWindowParams) +
                   ", n_intervals='sqrt', random_state=None, n_jobs=None, n_random_features=3, "
                   "baseline_feature='identity')",
               zp::Defaults{zero_list(), zero_list()}, [](zp::Args &a) {
                   base_defaults(true)(a);
                   a.self().attr("func_list") = py::none();
                   a.self().attr("pd_func_list") = py::none();
               });
        c.finish();
    }

    const std::string flat_params = std::string(kWindowParams) + ", skip_observation=0)";
    const std::string short_params = std::string(kWindowParams) + ")";

    const zp::InitHook own = base_defaults(false);
    // ------------------------------------------------------------ 12 NormalizedFlatten
    H.cls_normalized = per_column_class(
        m, "NormalizedFlatten", {TTT, TargetTransformer},
        "One row per window and column, standardised by the row's own mean and population standard deviation "
        "(0 becomes 1); the row's targets are standardised with the same two numbers, kept in `_x_mean` and "
        "`_x_std` for inverse_transform.  target_columns must equal feature_columns entry by entry (each target "
        "row is standardised with the statistics of the input row of the same column).",
        flat_params, own, true, normalized_transform,
        "(standardised rows, standardised targets); stores `_x_mean` and `_x_std`.", normalized_inverse, kInverseDoc);

    // ------------------------------------------------------------ 13 DifferenceFlatten
    py::object Difference = per_column_class(
        m, "DifferenceFlatten", {TTT, TargetTransformer},
        "One row per window and column holding the first differences of the look-back values; the targets are "
        "offsets from the window's last value, kept in `_x_last` for inverse_transform.  target_columns must equal "
        "feature_columns entry by entry.",
        flat_params, own, true, difference_transform,
        "(difference rows, targets minus the last value); stores `_x_last`.", difference_inverse, kInverseDoc);
    H.cls_difference = Difference;
    H.diff_transform = Difference.attr("transform");
    H.diff_inverse = Difference.attr("inverse_transform");

    // ------------------------------------------------------------ 14 DifferenceFlattenX
    static const Composite difference_x{"tmp_difference_flatten_", &H.cls_difference};
    composite_class(m, "DifferenceFlattenX", {TTT, TargetTransformer},
                    "Differenced target columns joined with the plain flat windows of the exogenous feature columns: "
                    "each row holds a DifferenceFlatten row of one target column, then the Flatten row of the other "
                    "feature columns for the same window.",
                    short_params, &difference_x, true);

    // ------------------------------------------------------------ 15 DifferenceNormalizedFlatten
    per_column_class(
        m, "DifferenceNormalizedFlatten", {Difference},
        "DifferenceFlatten whose difference rows are standardised by their own mean and population standard "
        "deviation; the targets (offsets from the last value) are standardised with the same numbers.",
        short_params, base_defaults(true), false, difference_normalized_transform,
        "(standardised difference rows, standardised targets); stores `_x_last`, `_x_mean`, `_x_std`.",
        difference_normalized_inverse, kInverseDoc);

    // ------------------------------------------------------------ 16 LocalizedFlatten
    H.cls_localized = per_column_class(
        m, "LocalizedFlatten", {TTT, TargetTransformer},
        "One row per window and column: the look-back values of that column, and as targets the next pred_win "
        "values of the same column.  target_columns must equal feature_columns entry by entry.",
        flat_params, own, true, localized_transform, "(rows, targets), values unchanged.", localized_inverse,
        "The predictions reshaped to one column (pred_win 1) or to rows of pred_win values.");

    // ------------------------------------------------------------ 17 TensorAggregateTransformer
    zp::ClassBuilder aggregate(
        m, "TensorAggregateTransformer", {TTT},
        "One row per window: with flatten_type 'summary_statistics' the mean, median, product, sum, sample "
        "standard deviation and variance of every feature column over the window (missing values skipped), "
        "statistic by statistic; the deviation and variance are left out for one-row windows.  Any other "
        "flatten_type gives the raw window values, row by row.  Targets raveled into one vector.");
    aggregate.init(std::string(kWindowParams) + ", flatten_type='summary_statistics')",
                   zp::Defaults{zero_list(), zero_list()}, base_defaults(true));
    aggregate.def("transform", "(self, X, y=None)", tensor_aggregate_transform, "(rows, targets as one vector).");
    aggregate.finish();

    // ------------------------------------------------------------ 18 TensorFlattenTransformer
    zp::ClassBuilder tensor_flatten(
        m, "TensorFlattenTransformer", {TTT},
        "One row per window holding every value of the window row by row (all look-back rows of every feature "
        "column, whatever the form of lookback_win); targets raveled into one vector.");
    tensor_flatten.init(short_params, zp::Defaults{zero_list(), zero_list()}, base_defaults(true));
    tensor_flatten.def("transform", "(self, X, y=None)", tensor_flatten_transform, "(rows, targets as one vector).");
    tensor_flatten.finish();

    // ------------------------------------------------------------ 19 DivisionFlatten
    per_column_class(m, "DivisionFlatten", {TTT, TargetTransformer},
                     "One row per window and column with the look-back values unchanged; the targets are divided by "
                     "the window's last value (kept in `_x_last`).  A last value of 0 is refused with a ValueError.  "
                     "target_columns must equal feature_columns entry by entry.",
                     flat_params, own, true, division_transform,
                     "(rows, targets divided by the last value); stores `_x_last`.", division_inverse, kInverseDoc);

    // ------------------------------------------------------------ 20 DivisionFlattenX
    per_column_class(m, "DivisionFlattenX", {TTT, TargetTransformer},
                     "One row per window and feature column holding the ratios x[k] / x[k-1] of its look-back values; "
                     "the targets are divided by the window's last value of the feature column at the same position "
                     "(kept in `_x_last`).  A window value of 0 is refused with a ValueError.",
                     flat_params, own, false, division_x_transform,
                     "(ratio rows, targets divided by the last value); stores `_x_last`.", division_inverse,
                     kInverseDoc);

    // ------------------------------------------------------------ 21, 22 LocalizedFlattenX, NormalizedFlattenX
    static const Composite localized_x{"tmp_localized_flatten_", &H.cls_localized};
    static const Composite normalized_x{"tmp_localized_flatten_", &H.cls_normalized};
    composite_class(m, "LocalizedFlattenX", {TTT, TargetTransformer},
                    "Localized target columns joined with the plain flat windows of the exogenous feature columns: each "
                    "row holds a LocalizedFlatten row of one target column, then the Flatten row of the other feature "
                    "columns for the same window.",
                    flat_params, &localized_x, false);
    composite_class(m, "NormalizedFlattenX", {TTT, TargetTransformer},
                    "Normalized target columns joined with the plain flat windows of the exogenous feature columns: each "
                    "row holds a NormalizedFlatten row of one target column, then the Flatten row of the other feature "
                    "columns for the same window.",
                    flat_params, &normalized_x, false);
}
