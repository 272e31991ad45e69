// Tables, window settings and the step list of a forecaster.
#include "flatten_ensemble_estimators.hpp"

#include <algorithm>

#include "zentra/forecast/layout.hpp"

namespace flatten_ensemble_estimators {

// Searched together with kBaseWindows by is_window_of, so a step matches when its class comes from
// either module under the same class name.
const zp::LazyModule kWindows{"zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms"};

namespace {

const zp::LazyModule kBaseWindows{"zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms"};

// Whether the step is one of the named transformers of either windowing family.

bool is_window_of(py::handle step, std::initializer_list<const char *> names) {
    for (const zp::LazyModule *family : {&kWindows, &kBaseWindows})
        for (const char *name : names)
            if (zp::is_instance_of(step, family->name(), name)) return true;
    return false;
}

py::object numpy() { return zp::lib::numpy(); }

}  // namespace

// ------------------------------------------------------------------ tables

zp::f64_array as_float64(py::handle x) { return numpy().attr("asarray")(x, py::arg("dtype") = "float64"); }

// Works on a fresh C-ordered copy, so a caller may write into the table without changing X. The
// rank is tested after the conversion, which lets nested lists through as long as they form two
// dimensions.
zp::f64_array table_copy(py::handle X, const char *what) {
    zp::f64_array t = numpy().attr("array")(X, py::arg("dtype") = "float64", py::arg("copy") = true,
                                            py::arg("order") = "C");
    zp::require_ndim(t, 2, what);
    return t;
}

zp::f64_array copy_of(py::handle x) {
    return numpy().attr("array")(x, py::arg("dtype") = "float64", py::arg("copy") = true);
}

// A Python slice shortens a stop that lies past the end instead of failing, and the array call
// copies, so the result does not alias X.
py::object row_slice(py::handle X, std::int64_t start, std::int64_t stop) {
    return numpy().attr("array")(X[py::slice(start, stop, 1)]);
}

// Appends zero rows below the table: a 5 x 3 table with rows = 2 becomes 7 x 3. The input must
// have two dimensions, because the column count is read from its shape.
py::object with_zero_rows(py::handle X, std::int64_t rows) {
    py::object table = numpy().attr("asarray")(X);
    py::object cols = numpy().attr("shape")(table)[py::int_(1)];
    // A negative count is raised to 0, since numpy refuses negative dimensions; the result is then
    // a plain copy of the table.
    py::object zeros = numpy().attr("zeros")(py::make_tuple(std::max<std::int64_t>(rows, 0), cols));
    return concatenate(py::make_tuple(table, zeros));
}

py::object reshape_rows(py::handle y, std::int64_t width) {
    return numpy().attr("reshape")(y, py::make_tuple(-1, width));
}

py::object empty_rows(std::int64_t cols) { return numpy().attr("empty")(py::make_tuple(0, cols)); }

py::object concatenate(py::handle parts) { return numpy().attr("concatenate")(parts, 0); }

// The conversion to float64 comes first because isnan does not accept object arrays. Infinities do
// not count as missing.
bool holds_nan(py::handle X) { return zp::py_truth(numpy().attr("isnan")(as_float64(X)).attr("any")()); }

std::vector<std::size_t> positions(py::handle columns, std::int64_t ncols) {
    std::vector<std::size_t> out;
    for (std::int64_t c : zp::columns_of(columns, ncols)) out.push_back(static_cast<std::size_t>(c));
    return out;
}

std::vector<double> first_values(py::handle forecast, std::size_t count) {
    zp::f64_array f = zp::lib::numpy().attr("ravel")(as_float64(forecast));
    // The check must precede the return, which reads `count` values straight from the buffer.
    // Surplus values are ignored.
    if (static_cast<std::size_t>(f.size()) < count)
        zp::raise(PyExc_ValueError, "a forecast step gave " + std::to_string(f.size()) + " values for " +
                                        std::to_string(count) + " target columns");
    return {f.data(), f.data() + count};
}

// ------------------------------------------------------------------ window settings

std::int64_t window_length(const ForecasterParams &p) {
    // Without look-ahead columns the setting must be a single integer; otherwise it may be a list,
    // which is reduced to its largest look-back.
    if (p.look_ahead_fcolumns.is_none()) return zp::as_integer(p.lookback_win.given(), "lookback_win");
    return largest_lookback(p);
}

std::int64_t largest_lookback(const ForecasterParams &p) {
    return zp::as_integer(G("get_max_lookback")(p.lookback_win.given()), "lookback_win");
}

// None and an empty list both mean no look-ahead here, whereas window_length and regroups test for
// None alone.
bool has_look_ahead(const ForecasterParams &p) {
    return !p.look_ahead_fcolumns.is_none() && zp::length(p.look_ahead_fcolumns) > 0;
}

// ------------------------------------------------------------------ step list

py::object step_name(py::handle step) { return step[py::int_(0)]; }
py::object step_component(py::handle step) { return step[py::int_(1)]; }

py::list transformer_components(py::handle steps) {
    py::list out;
    const std::int64_t n = zp::length(steps);
    // Stopping at i + 1 < n leaves out the final estimator, and an empty step list yields an empty
    // result.
    for (std::int64_t i = 0; i + 1 < n; ++i) out.append(step_component(steps[py::int_(i)]));
    return out;
}

py::object last_component(py::handle steps) { return step_component(steps[py::int_(-1)]); }

// The windowing transformer of a fitted forecaster (fit sets the transformer steps).
py::object first_transformer(py::handle self) {
    zp::require_fitted(self, "transformer_steps");
    return self.attr("transformer_steps")[py::int_(0)];
}

bool is_row_per_target(py::handle step) {
    return is_window_of(step, {"NormalizedFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten",
                               "DifferenceFlatten"});
}

bool is_target_transformer(py::handle step) { return G.is_instance(step, "TargetTransformer"); }

// The two X variants count only when look-ahead columns are given; the row-per-target transformers
// count regardless.
bool regroups(const ForecasterParams &p, py::handle step) {
    return is_row_per_target(step) ||
           (!p.look_ahead_fcolumns.is_none() && is_window_of(step, {"LocalizedFlattenX", "DifferenceFlattenX"}));
}

// Turns T consecutive rows into one: 6 x 2 predictions with T = 3 become 2 x 6. With 7 rows there
// are still 2 blocks, so the last row has no place in the result.
py::object regroup(py::handle y_pred, std::int64_t T) {
    if (T == 0) zp::raise(PyExc_ZeroDivisionError, "float division by zero");
    zp::f64_array a = as_float64(y_pred);
    if (a.ndim() < 1 || a.ndim() > 2) zp::raise(PyExc_ValueError, "expected one- or two-dimensional predictions");
    const auto rows = static_cast<std::size_t>(a.shape(0));
    const std::size_t cols = a.ndim() == 2 ? static_cast<std::size_t>(a.shape(1)) : 1;
    const std::size_t blocks = rows / static_cast<std::size_t>(T);
    // Fewer rows than T give an empty one-dimensional array, not a table with zero rows.
    if (blocks == 0) return numpy().attr("array")(py::list());
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(blocks), static_cast<py::ssize_t>(cols * T)});
    zentra::forecast::regroup_blocks(cells(a).subspan(0, rows * cols), rows, cols, static_cast<std::size_t>(T),
                                     cells(out));
    return out;
}

}  // namespace flatten_ensemble_estimators
