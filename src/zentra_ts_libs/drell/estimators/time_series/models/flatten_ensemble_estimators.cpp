// Windowed ensemble forecasters: a step list of windowing transformers and a final
// regressor, with value-scale schemes, stored look-back history, exogenous look-ahead
// columns, sliding-window, recursive and multi-output prediction and prediction
// intervals; and the three ready-made flatten auto-ensemblers.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zentra/forecast/layout.hpp"
#include "zentra/forecast/schemes.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/catalogue.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lookback.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zf = zentra::forecast;

namespace {

zp::Globals G;

constexpr const char *kSecondWindows = "zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms";
constexpr const char *kFirstWindows = "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms";

// ------------------------------------------------------------------ small helpers

py::module_ np() { return py::module_::import("numpy"); }

// The attribute, or a null object when reading it raises an Exception.
py::object attr_or_null(py::handle obj, const char *name) {
    auto value = zp::try_getattr(obj, name);
    return value ? *value : py::object();
}

[[noreturn]] void fail(const char *id, py::tuple args = py::tuple()) {
    zp::raise_catalogue_of(PyExc_Exception, id, args);
}

std::int64_t int_attr(py::handle self, const char *name) { return zp::as_integer(self.attr(name), name); }

bool is_none(py::handle h) { return h.is_none(); }

std::int64_t length(py::handle h) {
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

std::int64_t rows_of(py::handle X) { return length(X); }

// Python's `a == b` for two texts, false for anything that is not a text.
bool text_is(py::handle value, const char *text) {
    return py::isinstance<py::str>(value) && value.cast<std::string>() == text;
}

// Column positions of a list (negative positions count from the end, as numpy does).
std::vector<std::size_t> columns_of(py::handle list, std::int64_t ncols, const char *what) {
    std::vector<std::size_t> out;
    for (py::handle c : py::iter(list)) {
        std::int64_t v = zp::as_integer(c, what);
        std::int64_t k = v < 0 ? v + ncols : v;
        if (k < 0 || k >= ncols)
            throw py::index_error("index " + std::to_string(v) + " is out of bounds for axis 1 with size " +
                                  std::to_string(ncols));
        out.push_back(static_cast<std::size_t>(k));
    }
    return out;
}

// A C-contiguous float64 two-dimensional copy of X.
zp::f64_array table_copy(py::handle X, const char *what) {
    py::object a = np().attr("array")(X, py::arg("dtype") = np().attr("float64"), py::arg("copy") = true,
                                      py::arg("order") = "C");
    zp::f64_array t(a);
    zp::require_ndim(t, 2, what);
    return t;
}

std::span<double> cells(zp::f64_array &a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }
std::span<const double> ccells(const zp::f64_array &a) { return {a.data(), static_cast<std::size_t>(a.size())}; }

py::object reshape_rows(py::handle y, std::int64_t width) {
    return np().attr("reshape")(y, py::make_tuple(-1, width));
}

std::int64_t n_targets(py::handle self) { return length(self.attr("target_columns")); }

// Rows [start, stop) of a two-dimensional array, as a new array.
py::object row_slice(py::handle X, std::int64_t start, std::int64_t stop) {
    return np().attr("array")(py::reinterpret_borrow<py::object>(X)[py::slice(start, stop, 1)]);
}

py::object zeros(std::int64_t rows, std::int64_t cols) {
    return np().attr("zeros")(py::make_tuple(rows, cols));
}

py::object vstack(py::handle a, py::handle b) { return np().attr("concatenate")(py::make_tuple(a, b), 0); }

py::object empty_rows(std::int64_t cols) { return np().attr("empty")(py::make_tuple(0, cols)); }

// Window length of a prediction: the largest look-back when look-ahead columns are
// set (an empty list counts as set), the look-back setting itself otherwise.
std::int64_t window_length(py::handle self) {
    py::object lb = self.attr("lookback_win");
    py::object L = is_none(self.attr("look_ahead_fcolumns")) ? lb : G("get_max_lookback")(lb);
    return zp::as_integer(L, "lookback_win");
}

std::int64_t largest_lookback(py::handle self) {
    return zp::as_integer(G("get_max_lookback")(self.attr("lookback_win")), "lookback_win");
}

bool has_look_ahead(py::handle self) {
    py::object la = self.attr("look_ahead_fcolumns");
    return !is_none(la) && length(la) > 0;
}

py::object first_transformer(py::handle self) {
    return py::reinterpret_borrow<py::object>(self.attr("transformer_steps"))[py::int_(0)];
}

// The window transformers whose rows come in groups of one row per target.
bool is_row_per_target(py::handle step) {
    for (const char *module : {kSecondWindows, kFirstWindows})
        for (const char *name : {"NormalizedFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten",
                                 "DifferenceFlatten"}) {
            auto cls = zp::try_import_attr(module, name);
            if (cls && zp::is_instance(step, *cls)) return true;
        }
    return false;
}

bool is_row_per_target_x(py::handle step) {
    for (const char *module : {kSecondWindows, kFirstWindows})
        for (const char *name : {"LocalizedFlattenX", "DifferenceFlattenX"}) {
            auto cls = zp::try_import_attr(module, name);
            if (cls && zp::is_instance(step, *cls)) return true;
        }
    return false;
}

bool is_target_transformer(py::handle step) { return zp::is_instance(step, G("TargetTransformer")); }

// Whether the inverse of the first step gives one row per (window, target) that must
// be regrouped into one row per window.
bool regroups(py::handle self, py::handle step) {
    return is_row_per_target(step) || (!is_none(self.attr("look_ahead_fcolumns")) && is_row_per_target_x(step));
}

// Regroups blocks of T rows into one row per block (see the _transformer_helper method).
py::object regroup(py::handle y_pred, std::int64_t T) {
    if (T == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::error_already_set();
    }
    py::object arr = np().attr("asarray")(y_pred, py::arg("dtype") = np().attr("float64"));
    zp::f64_array a(arr);
    if (a.ndim() < 1 || a.ndim() > 2) throw py::value_error("expected one- or two-dimensional predictions");
    const auto rows = static_cast<std::size_t>(a.shape(0));
    const std::size_t cols = a.ndim() == 2 ? static_cast<std::size_t>(a.shape(1)) : 1;
    const std::size_t blocks = rows / static_cast<std::size_t>(T);
    if (blocks == 0) return np().attr("array")(py::list());
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(blocks), static_cast<py::ssize_t>(cols * T)});
    zf::regroup_blocks(ccells(a).subspan(0, rows * cols), rows, cols, static_cast<std::size_t>(T), cells(out));
    return out;
}

// ------------------------------------------------------------------ data transformation schemes

std::vector<std::size_t> transformed_columns(py::handle self, std::int64_t ncols) {
    std::vector<std::size_t> out;
    for (const char *name : {"feature_columns", "target_columns"})
        for (std::size_t c : columns_of(self.attr(name), ncols, name))
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    return out;
}

bool is_numpy_array(py::handle X) { return zp::is_instance(X, np().attr("ndarray")); }

// "auto": the logarithm when every cell is positive, no scheme otherwise.
void resolve_auto(py::handle self, py::handle X) {
    py::object arr = np().attr("asarray")(X);
    std::string kind = arr.attr("dtype").attr("kind").cast<std::string>();
    bool non_positive;
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
        zp::f64_array a(arr);
        non_positive = zf::any_non_positive(ccells(a));
    } else {
        py::object flags = np().attr("asarray")(py::reinterpret_borrow<py::object>(X) <= py::int_(0));
        non_positive = zp::py_truth(flags.attr("any")());
    }
    self.attr("data_transformation_scheme") = non_positive ? py::object(py::none()) : py::object(py::str("log"));
}

// The forward transformation.  `refit` recomputes the column means of the mean schemes
// on X (fitting); otherwise the means kept from fitting are used, so predictions are
// mapped back with the statistics the regressor was trained with.
py::object input_transformation(py::handle self, py::handle X, bool refit) {
    if (text_is(self.attr("data_transformation_scheme"), "auto")) resolve_auto(self, X);
    py::object scheme_value = self.attr("data_transformation_scheme");
    if (is_none(scheme_value)) return py::reinterpret_borrow<py::object>(X);
    std::optional<zf::Scheme> scheme;
    if (py::isinstance<py::str>(scheme_value)) scheme = zf::parse_scheme(scheme_value.cast<std::string>());
    if (!scheme) fail("VERERIVEZIRU0042E");
    zp::f64_array t = table_copy(is_numpy_array(X) ? py::reinterpret_borrow<py::object>(X)
                                                   : np().attr("asarray")(X),
                                 "the table to transform");
    const std::int64_t ncols = t.shape(1);
    std::vector<std::size_t> clm = transformed_columns(self, ncols);
    std::vector<double> means;
    if (zf::uses_means(*scheme)) {
        py::list index;
        for (std::size_t c : clm) index.append(py::int_(c));
        auto stored_index = attr_or_null(self, "mean_clm_index");
        auto stored_means = attr_or_null(self, "mean_clm");
        bool reuse = !refit && stored_index && stored_means && zp::py_eq(stored_index, index);
        if (reuse) {
            zp::f64_array m = zp::as_f64(stored_means);
            means.assign(m.data(), m.data() + m.size());
        }
        if (means.size() != clm.size()) {
            bool division = *scheme == zf::Scheme::MeanDivision || *scheme == zf::Scheme::MeanDivisionLog;
            means.resize(clm.size());
            zf::column_means(ccells(t), static_cast<std::size_t>(ncols), clm, division, means);
            zp::f64_array m = zp::new_f64({static_cast<py::ssize_t>(means.size())});
            std::copy(means.begin(), means.end(), m.mutable_data());
            self.attr("mean_clm_index") = index;
            self.attr("mean_clm") = m;
        }
    }
    zf::forward(cells(t), static_cast<std::size_t>(ncols), clm, *scheme, means);
    return t;
}

py::object output_transformation(py::handle self, py::handle y) {
    py::object scheme_value = self.attr("data_transformation_scheme");
    if (is_none(scheme_value)) return py::reinterpret_borrow<py::object>(y);
    bool scalar = zp::is_instance(y, np().attr("generic"));
    if (!is_numpy_array(y) && !scalar) return py::reinterpret_borrow<py::object>(y);
    std::optional<zf::Scheme> scheme;
    if (py::isinstance<py::str>(scheme_value)) scheme = zf::parse_scheme(scheme_value.cast<std::string>());
    if (!scheme) return py::reinterpret_borrow<py::object>(y);
    py::object shape = np().attr("shape")(y);
    zp::f64_array out(np().attr("array")(y, py::arg("dtype") = np().attr("float64"), py::arg("copy") = true));
    std::vector<double> target_means;
    if (zf::uses_means(*scheme)) {
        py::list index = self.attr("mean_clm_index");
        zp::f64_array m = zp::as_f64(self.attr("mean_clm"));
        for (py::handle t : py::iter(self.attr("target_columns"))) {
            std::int64_t pos = -1;
            for (std::size_t i = 0; i < index.size(); ++i)
                if (zp::py_eq(index[i], t)) {
                    pos = static_cast<std::int64_t>(i);
                    break;
                }
            if (pos < 0) {
                throw py::value_error("target column " + py::repr(t).cast<std::string>() +
                                      " has no stored mean: fit the forecaster again after changing its columns");
            }
            target_means.push_back(m.data()[pos]);
        }
    }
    zf::inverse(cells(out), *scheme, target_means);
    if (scalar) return out[py::tuple()];
    return np().attr("reshape")(out, shape);
}

// ------------------------------------------------------------------ step list

py::object step_component(py::handle step) { return py::reinterpret_borrow<py::object>(step)[py::int_(1)]; }
py::object step_name(py::handle step) { return py::reinterpret_borrow<py::object>(step)[py::int_(0)]; }

py::list transformer_components(py::handle steps) {
    py::list out;
    std::int64_t n = length(steps);
    py::object s = py::reinterpret_borrow<py::object>(steps);
    for (std::int64_t i = 0; i + 1 < n; ++i) out.append(step_component(s[py::int_(i)]));
    return out;
}

py::object last_component(py::handle steps) {
    return step_component(py::reinterpret_borrow<py::object>(steps)[py::int_(-1)]);
}

void validate_steps(py::handle steps) {
    py::list transformers = transformer_components(steps);
    py::object estimator = last_component(steps);
    if (transformers.empty()) fail("VERERIVEZIRU0043E");
    if (!zp::py_truth(G("check_object_is_estimator")(estimator))) fail("VERERIVEZIRU0044E");
}

void init_transformer_and_estimator(py::handle self) {
    py::object steps = self.attr("steps");
    self.attr("_validate_steps")(steps);
    self.attr("transformer_steps") = transformer_components(steps);
    if (zp::py_truth(self.attr("init_time_optimization")) && zp::py_truth(self.attr("is_automate_run"))) return;
    self.attr("estimator") = last_component(steps);
}

// A step result: a tuple gives (new X, new y), anything else a new X.
void take_result(py::object r, py::object &Xt, py::object &yt) {
    if (py::isinstance<py::tuple>(r)) {
        py::tuple t = r;
        Xt = t[0];
        yt = t[1];
    } else {
        Xt = std::move(r);
    }
}

py::tuple data_fit_transform(py::handle self, py::object X, py::object y) {
    py::object Xt = std::move(X), yt = std::move(y);
    for (py::handle comp : py::iter(self.attr("transformer_steps"))) {
        py::object r;
        if (py::hasattr(comp, "fit_transform")) {
            r = comp.attr("fit_transform")(Xt, yt);
        } else {
            r = comp.attr("fit")(Xt, yt).attr("transform")(Xt);
        }
        take_result(std::move(r), Xt, yt);
    }
    return py::make_tuple(Xt, yt);
}

py::tuple data_transform(py::handle self, py::object X, py::object y) {
    py::object Xt = std::move(X), yt = std::move(y);
    for (py::handle comp : py::iter(self.attr("transformer_steps"))) take_result(comp.attr("transform")(Xt), Xt, yt);
    return py::make_tuple(Xt, yt);
}

py::object col_encoder(py::handle self, py::object Xt) {
    std::int64_t T = n_targets(self);
    if (T < 2) return Xt;
    if (!is_row_per_target(first_transformer(self))) return Xt;
    zp::f64_array x = zp::as_f64(Xt);
    zp::require_ndim(x, 2, "the windowed table");
    const auto rows = static_cast<std::size_t>(x.shape(0)), cols = static_cast<std::size_t>(x.shape(1));
    zp::f64_array out = zp::new_f64({x.shape(0), static_cast<py::ssize_t>(cols + T)});
    zf::append_indicator_block(ccells(x), rows, cols, static_cast<std::size_t>(T), cells(out));
    return out;
}

// ------------------------------------------------------------------ fitting

void store_lookback_history(py::handle self, py::handle X) {
    if (!zp::py_truth(self.attr("store_lookback_history"))) fail("VERERIVEZIRU0045E");
    std::int64_t m = largest_lookback(self);
    if (m <= 0) {
        self.attr("lookback_data_X") = py::none();
        return;
    }
    py::object arr = np().attr("asarray")(X);
    std::int64_t n = rows_of(arr);
    py::object stored = row_slice(arr, std::max<std::int64_t>(n - m, 0), n);
    self.attr("lookback_data_X") = stored;
    if (!has_look_ahead(self)) return;
    zp::f64_array t = table_copy(stored, "the stored look-back rows");
    std::vector<std::size_t> la = columns_of(self.attr("look_ahead_fcolumns"), t.shape(1), "look_ahead_fcolumns");
    std::vector<double> means(la.size());
    zf::column_nanmeans(ccells(t), static_cast<std::size_t>(t.shape(1)), la, means);
    std::int64_t pw = std::max<std::int64_t>(int_attr(self, "pred_win"), 0);
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(pw), static_cast<py::ssize_t>(la.size())});
    for (std::int64_t r = 0; r < pw; ++r) std::copy(means.begin(), means.end(), out.mutable_data() + r * la.size());
    self.attr("look_ahead_mean") = out;
}

void set_input_dimension(py::handle estimator, py::handle Xt) {
    auto set_params = attr_or_null(estimator, "set_params");
    if (!set_params || !PyCallable_Check(set_params.ptr())) return;
    py::object params = estimator.attr("get_params")();
    if (!zp::py_truth(params.attr("__contains__")("input_dimension"))) return;
    if (!zp::py_truth(G("check_model_type_is_dl")(estimator))) return;
    py::object current = estimator.attr("get_params")()["input_dimension"];
    py::object ncols = np().attr("shape")(Xt)[py::int_(1)];
    py::tuple dim = length(current) > 1 ? py::make_tuple(ncols, current[py::int_(1)]) : py::make_tuple(ncols);
    estimator.attr("set_params")(py::arg("input_dimension") = dim);
}

py::object fit(py::object self, py::object X, py::object y) {
    if (zp::py_truth(self.attr("store_lookback_history"))) self.attr("_store_lookback_history_X")(X);
    X = input_transformation(self, X, true);
    self.attr("_init_transformer_and_estimator")();
    py::tuple windowed = self.attr("_data_fit_transform")(X, y);
    py::object Xt = windowed[0], yt = windowed[1];
    if (zp::py_truth(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    if (is_none(self.attr("cv"))) {
        auto n = static_cast<std::int64_t>(0.3 * static_cast<double>(rows_of(Xt)));
        self.attr("cv") = G("TimeSeriesTrainTestSplit")(py::arg("n_test_size") = n);
    }
    py::object estimator = self.attr("estimator");
    set_input_dimension(estimator, Xt);
    // A single output goes to the regressor as a vector, as scikit-learn regressors expect.
    if (is_numpy_array(yt)) {
        py::array targets = yt;
        if (targets.ndim() == 2 && targets.shape(1) == 1) yt = np().attr("ravel")(yt);
    }
    estimator.attr("fit")(Xt, yt);
    self.attr("is_automate_run") = true;
    return self;
}

// ------------------------------------------------------------------ history and exogenous rows

py::object add_lookback_history(py::handle self, py::object X) {
    if (!zp::py_truth(self.attr("store_lookback_history"))) fail("VERERIVEZIRU0045E");
    std::int64_t L = largest_lookback(self);
    if (X.is_none()) {
        if (L > 0) return np().attr("array")(self.attr("lookback_data_X"), py::arg("copy") = true);
        return py::none();
    }
    if (L <= 0) return X;
    try {
        return np().attr("concatenate")(py::make_tuple(self.attr("lookback_data_X"), X), 0);
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        py::object text = py::str(e.value());
        zp::raise_catalogue_from(e, PyExc_Exception, "VERERIVEZIRU0055E", py::make_tuple(text));
    }
}

[[noreturn]] void assertion(const char *text) {
    PyErr_SetString(PyExc_AssertionError, text);
    throw py::error_already_set();
}

py::object add_exogenous(py::handle self, py::handle X, py::handle exogenous) {
    zp::f64_array ex(np().attr("asarray")(exogenous, py::arg("dtype") = np().attr("float64")));
    std::int64_t pw = int_attr(self, "pred_win");
    py::object la = self.attr("look_ahead_fcolumns");
    // A vector is one look-ahead column, or with a horizon of one row the one row of
    // several columns (as a squeezed 1 x k matrix gives it); a single value is one cell.
    if (ex.ndim() == 0 || (ex.ndim() == 1 && pw == 1 && length(la) > 1))
        ex = zp::f64_array(np().attr("reshape")(ex, py::make_tuple(1, -1)));
    else if (ex.ndim() == 1)
        ex = zp::f64_array(np().attr("reshape")(ex, py::make_tuple(-1, 1)));
    zp::require_ndim(ex, 2, "the future values of the look-ahead columns");
    if (pw != ex.shape(0)) assertion("number of rows in exogenous cols should match with pred win.");
    if (length(la) != ex.shape(1)) assertion("exogenous cols not in proper format.");
    zp::f64_array x = table_copy(X, "the prediction input");
    const std::int64_t n = x.shape(0), m = x.shape(1);
    std::vector<std::size_t> cols = columns_of(la, m, "look_ahead_fcolumns");
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(n + pw), static_cast<py::ssize_t>(m)});
    double *o = out.mutable_data();
    std::copy(x.data(), x.data() + n * m, o);
    std::fill(o + n * m, o + (n + pw) * m, std::nan(""));
    for (std::int64_t r = 0; r < pw; ++r)
        for (std::size_t j = 0; j < cols.size(); ++j) o[(n + r) * m + cols[j]] = ex.data()[r * ex.shape(1) + j];
    return out;
}

bool holds_nan(py::handle X) {
    return zp::py_truth(np().attr("isnan")(np().attr("asarray")(X, py::arg("dtype") = np().attr("float64"))).attr("any")());
}

// ------------------------------------------------------------------ prediction

py::object replace_inf(py::handle Y) {
    zp::f64_array y(np().attr("array")(Y, py::arg("dtype") = np().attr("float64"), py::arg("copy") = true));
    for (double &v : cells(y))
        if (std::isinf(v)) v = std::nan("");
    return y;
}

py::object predict_core(py::object self, py::object X, std::int64_t num_predictions) {
    const std::int64_t n = rows_of(X);
    X = self.attr("_input_data_transformation")(X);
    py::object W = py::reinterpret_borrow<py::object>(self.attr("_data_transform")(X, py::arg("y") = py::none()))[py::int_(0)];
    if (zp::py_truth(self.attr("multivariate_column_encoding"))) W = self.attr("_multi_variate_col_encoder")(W);
    py::object Y = self.attr("estimator").attr("predict")(W);
    const std::int64_t T = n_targets(self);
    const std::int64_t pw = int_attr(self, "pred_win");
    py::object first = first_transformer(self);
    if (pw == 1) {
        Y = reshape_rows(Y, T);
        if (is_target_transformer(first)) Y = reshape_rows(first.attr("inverse_transform")(Y), T);
    } else if (is_target_transformer(first)) {
        Y = first.attr("inverse_transform")(Y);
        if (regroups(self, first)) Y = regroup(Y, T);
    }
    Y = self.attr("_output_data_transformation")(Y);
    Y = replace_inf(Y);
    if (pw != 1) return Y;
    // One-step predictions lined up with the rows of X, leading rows without a window
    // holding NaN.
    zp::f64_array y(Y);
    const std::int64_t m = y.ndim() >= 1 ? y.shape(0) : 0;
    const std::int64_t width = y.ndim() == 2 ? y.shape(1) : 1;
    std::int64_t keep = num_predictions > 0 ? std::min(num_predictions, m) : m;
    std::int64_t lead = std::max<std::int64_t>(num_predictions > 0 ? n - num_predictions : n - m, 0);
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(lead + keep)};
    if (y.ndim() == 2) shape.push_back(static_cast<py::ssize_t>(width));
    zp::f64_array out = zp::new_f64(shape);
    double *o = out.mutable_data();
    std::fill(o, o + lead * width, std::nan(""));
    std::copy(y.data() + (m - keep) * width, y.data() + m * width, o + lead * width);
    return out;
}

py::object predict_sliding(py::object self, py::object X) {
    return reshape_rows(self.attr("_predict")(X), n_targets(self));
}

py::object check_input(py::object X) {
    py::object check_array = zp::import_attr("sklearn.utils", "check_array");
    return check_array(X, py::arg("dtype") = np().attr("float64"), py::arg("force_all_finite") = false,
                       py::arg("ensure_2d") = false, py::arg("ensure_min_samples") = 0);
}

py::object predict(py::object self, py::object X, py::object supporting, py::object prediction_type) {
    if (zp::is_instance(supporting, np().attr("matrix")))
        supporting = np().attr("squeeze")(np().attr("asarray")(supporting));
    const std::int64_t L = window_length(self);
    if (!X.is_none()) {
        X = check_input(X);
        if (holds_nan(X)) fail("VERERIVEZIRU0067E");
    }
    const std::int64_t pw = int_attr(self, "pred_win");
    if (!prediction_type.is_none()) {
        py::object lowered = prediction_type.attr("lower")();
        py::object score = G("Score");
        if (zp::py_eq(lowered, score.attr("PREDICT_SLIDING_WINDOW"))) {
            if (X.is_none()) fail("VERERIVEZIRU0047E", py::make_tuple(py::str(py::int_(L)), py::str("0")));
            if (pw == 1) return self.attr("predict_sliding_window")(X);
            if (pw > 1) return self.attr("predict_multi_step_sliding_window")(X);
            fail("VERERIVEZIRU0046E", py::make_tuple(prediction_type));
        }
        if (!zp::py_eq(lowered, score.attr("PREDICT_FORECAST"))) fail("VERERIVEZIRU0046E", py::make_tuple(prediction_type));
    }
    if (zp::py_truth(self.attr("store_lookback_history"))) X = self.attr("_add_lookback_history_to_X")(X);
    const std::int64_t n = X.is_none() ? 0 : rows_of(X);
    if (X.is_none() || n < L) fail("VERERIVEZIRU0047E", py::make_tuple(py::str(py::int_(L)), py::str(py::int_(n))));
    if (py::reinterpret_borrow<py::array>(np().attr("asarray")(X)).ndim() != 2)
        throw py::value_error("X must be a two-dimensional table (rows by columns)");
    const bool recursive = text_is(self.attr("multistep_prediction_strategy"), "recursive");
    const std::int64_t msw = int_attr(self, "multistep_prediction_win");
    const std::int64_t Lk = std::max<std::int64_t>(L, 0);
    py::object P;
    if (has_look_ahead(self)) {
        py::object future = supporting.is_none() ? py::object(self.attr("look_ahead_mean")) : supporting;
        // Missing future values are refused like missing input values (they would
        // otherwise stand in the windows as zeros).
        if (!supporting.is_none() && holds_nan(supporting)) fail("VERERIVEZIRU0067E");
        py::object table = self.attr("_add_exogenous_to_X")(X, future);
        std::int64_t total = rows_of(table), keep = std::max<std::int64_t>(Lk + pw, 0);
        zp::f64_array t = table_copy(row_slice(table, std::max<std::int64_t>(total - keep, 0), total), "P");
        for (double &v : cells(t))
            if (std::isnan(v)) v = 0.0;
        P = std::move(t);
    } else {
        P = row_slice(X, n - Lk, n);
        if (pw > 0) {
            // A one-window forecast of a horizon of several rows needs that many rows
            // after the window.
            std::int64_t k = recursive ? pw : (msw == 1 ? pw : msw);
            P = vstack(P, zeros(std::max<std::int64_t>(k, 0), np().attr("shape")(X)[py::int_(1)].cast<std::int64_t>()));
        }
    }
    if (msw == 1) {
        py::object S = self.attr("predict_sliding_window")(P);
        if (pw == 1) return row_slice(S, Lk, rows_of(S));
        return S;
    }
    if (pw == 1 && recursive) return self.attr("_recursive_predict_helper")(P);
    return reshape_rows(self.attr("predict_multi_step_sliding_window")(P), n_targets(self));
}

// ------------------------------------------------------------------ multi-step prediction

void set_flag(py::handle self, bool value) { self.attr("is_recursive_multi_step_sliding") = value; }

py::object multi_step_sliding(py::object self, py::object X) {
    const std::int64_t L = window_length(self);
    if (!(L > 0)) fail("VERERIVEZIRU0051E");
    py::object strategy = self.attr("multistep_prediction_strategy");
    if (text_is(strategy, "recursive")) {
        set_flag(self, true);
        py::object result;
        try {
            result = reshape_rows(self.attr("_use_parallel_version_of_multi_step_sliding_window")(X), n_targets(self));
        } catch (...) {
            set_flag(self, false);
            throw;
        }
        set_flag(self, false);
        return result;
    }
    if (text_is(strategy, "multioutput")) return self.attr("_use_multioutput_version_of_multi_step_sliding_window")(X);
    fail("VERERIVEZIRU0051E");
}

py::object parallel_multi_step(py::object self, py::object X) {
    const std::int64_t L = window_length(self);
    const std::int64_t H = int_attr(self, "multistep_prediction_win");
    py::object arr = np().attr("asarray")(X);
    const std::int64_t n = rows_of(arr);
    py::list windows;
    for (std::int64_t i = L; i <= n - H; ++i) windows.append(row_slice(arr, i - L, i));
    // One worker fewer than the processors, but at least one and no more than windows.
    std::int64_t workers = std::max<std::int64_t>(
        1, std::min<std::int64_t>(zp::processor_count() - 1, static_cast<std::int64_t>(windows.size())));
    py::object joblib = py::module_::import("joblib");
    py::object delayed = joblib.attr("delayed");
    py::object task = delayed(self.attr("predit_recursive_multi_step"));
    py::list tasks;
    for (py::handle w : windows) tasks.append(task(w));
    py::list results = joblib.attr("Parallel")(py::arg("n_jobs") = workers)(tasks);
    std::vector<zp::f64_array> flat;
    std::size_t width = 0;
    for (py::handle r : results) {
        flat.emplace_back(np().attr("ravel")(np().attr("asarray")(r, py::arg("dtype") = np().attr("float64"))));
        width = std::max<std::size_t>(width, static_cast<std::size_t>(flat.back().size()));
    }
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(flat.size()), static_cast<py::ssize_t>(width)});
    double *o = out.mutable_data();
    for (std::size_t k = 0; k < flat.size(); ++k) {
        std::fill(o + k * width, o + (k + 1) * width, std::nan(""));
        std::copy(flat[k].data(), flat[k].data() + flat[k].size(), o + k * width);
    }
    return out;
}

// Marks a recursive sliding run for the length of one call and restores the previous
// state afterwards, so that each forecast of the recursion yields one step.
class OneStepScope {
public:
    explicit OneStepScope(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)) {
        previous_ = attr_or_null(self_, "is_recursive_multi_step_sliding");
        set_flag(self_, true);
    }
    ~OneStepScope() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (previous_)
            PyObject_SetAttrString(self_.ptr(), "is_recursive_multi_step_sliding", previous_.ptr());
        else
            PyObject_DelAttrString(self_.ptr(), "is_recursive_multi_step_sliding");
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }

private:
    py::object self_;
    py::object previous_;
};

std::vector<double> first_values(py::handle forecast, std::size_t count) {
    zp::f64_array f(np().attr("ravel")(np().attr("asarray")(forecast, py::arg("dtype") = np().attr("float64"))));
    if (static_cast<std::size_t>(f.size()) < count)
        throw py::value_error("a forecast step gave " + std::to_string(f.size()) + " values for " +
                              std::to_string(count) + " target columns");
    return {f.data(), f.data() + count};
}

py::object recursive_multi_step(py::object self, py::object X) {
    const std::int64_t L = window_length(self);
    const std::int64_t n = rows_of(X);
    if (n != L) fail("VERERIVEZIRU0048E", py::make_tuple(py::str(py::int_(L)), py::str(py::int_(n))));
    if (int_attr(self, "pred_win") != 1) fail("VERERIVEZIRU0049E");
    const std::int64_t H = int_attr(self, "multistep_prediction_win");
    if (H == 1) return self.attr("predict")(X);
    py::list fc = py::list(self.attr("feature_columns")), tc = py::list(self.attr("target_columns"));
    if (!zp::py_eq(fc, tc)) fail("VERERIVEZIRU0050E");
    const std::int64_t T = length(tc);
    if (H < 1) return empty_rows(T);
    OneStepScope scope(self);
    zp::f64_array work = table_copy(X, "the window");
    std::vector<std::size_t> targets = columns_of(tc, work.shape(1), "target_columns");
    py::list stack;
    for (std::int64_t s = 0; s < H; ++s) {
        py::object forecast = self.attr("predict")(np().attr("array")(work, py::arg("copy") = true));
        stack.append(forecast);
        std::vector<double> values = first_values(forecast, targets.size());
        zf::shift_in_forecast(cells(work), static_cast<std::size_t>(work.shape(1)), targets, values, {}, {});
    }
    return np().attr("concatenate")(stack, 0);
}

py::object recursive_helper(py::object self, py::object X) {
    const std::int64_t L = largest_lookback(self);
    const std::int64_t T = n_targets(self);
    auto flag = attr_or_null(self, "is_recursive_multi_step_sliding");
    if (flag && zp::py_eq(flag, py::bool_(true))) {
        py::object S = self.attr("predict_sliding_window")(X);
        return row_slice(S, std::max<std::int64_t>(L, 0), rows_of(S));
    }
    const std::int64_t H = int_attr(self, "multistep_prediction_win");
    if (H < 1 || L < 1) return empty_rows(T);
    zp::f64_array table = table_copy(X, "the prediction table");
    const std::int64_t rows = table.shape(0), m = table.shape(1);
    if (rows < L) fail("VERERIVEZIRU0047E", py::make_tuple(py::str(py::int_(L)), py::str(py::int_(rows))));
    std::vector<std::size_t> targets = columns_of(self.attr("target_columns"), m, "target_columns");
    std::vector<std::size_t> la;
    if (has_look_ahead(self)) la = columns_of(self.attr("look_ahead_fcolumns"), m, "look_ahead_fcolumns");
    const std::int64_t ahead = rows - L;
    py::list stack;
    for (std::int64_t s = 0; s < H; ++s) {
        py::object S = self.attr("predict_sliding_window")(np().attr("array")(table, py::arg("copy") = true));
        py::object forecast = row_slice(S, L, rows_of(S));
        stack.append(forecast);
        std::vector<double> values = first_values(forecast, targets.size());
        double *t = table.mutable_data();
        // The row fed back repeats the newest look-back row (exogenous columns keep their
        // last value), takes the known future values of the look-ahead columns from the
        // first look-ahead row, and the forecast in the target columns.
        std::vector<double> known;
        for (std::size_t c : la) known.push_back(ahead > 0 ? t[L * m + c] : t[(L - 1) * m + c]);
        std::span<double> lookback(t, static_cast<std::size_t>(L * m));
        zf::shift_in_forecast(lookback, static_cast<std::size_t>(m), targets, values,
                              ahead > 0 ? std::span<const std::size_t>(la) : std::span<const std::size_t>(), known);
        // The look-ahead rows move on by one row; the newest repeats the last known one.
        if (ahead > 0) {
            std::span<double> future(t + L * m, static_cast<std::size_t>(ahead * m));
            std::vector<std::size_t> none;
            std::vector<double> nothing;
            zf::shift_in_forecast(future, static_cast<std::size_t>(m), none, nothing, none, nothing);
        }
    }
    return reshape_rows(np().attr("concatenate")(stack, 0), T);
}

// ------------------------------------------------------------------ prediction intervals

py::object interval_bounds(py::object self, py::object X, std::int64_t H) {
    py::object Xt = self.attr("_input_data_transformation")(X);
    Xt = py::reinterpret_borrow<py::object>(self.attr("_data_transform")(Xt, py::arg("y") = py::none()))[py::int_(0)];
    if (zp::py_truth(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    try {
        py::object yt = np().attr("transpose")(self.attr("estimator").attr("predict_proba")(Xt));
        py::object lower = yt[py::int_(0)], upper = yt[py::int_(1)];
        const std::int64_t T = n_targets(self);
        py::object first = first_transformer(self);
        if (H > 1) {
            if (is_target_transformer(first)) {
                lower = first.attr("inverse_transform")(lower);
                upper = first.attr("inverse_transform")(upper);
                if (regroups(self, first)) {
                    lower = self.attr("_transformer_helper")(lower);
                    upper = self.attr("_transformer_helper")(upper);
                }
            }
        } else {
            if (T == 1 && py::reinterpret_borrow<py::array>(np().attr("asarray")(lower)).ndim() == 1) {
                lower = reshape_rows(lower, 1);
                upper = reshape_rows(upper, 1);
            }
            if (is_target_transformer(first)) {
                lower = reshape_rows(first.attr("inverse_transform")(lower), T);
                upper = reshape_rows(first.attr("inverse_transform")(upper), T);
            }
        }
        lower = self.attr("_output_data_transformation")(lower);
        upper = self.attr("_output_data_transformation")(upper);
        return np().attr("transpose")(np().attr("stack")(py::make_tuple(lower, upper)));
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        // The catalogue text says what failed; the error that caused it stays attached.
        zp::raise_catalogue_from(e, PyExc_Exception, "VERERIVEZIRU0052E", py::tuple());
    }
}

py::object predict_proba(py::object self, py::object X) {
    if (!zp::is_instance(self.attr("estimator"), G("EnsembleRegressor"))) fail("VERERIVEZIRU0053E");
    const std::int64_t H = int_attr(self, "pred_win");
    const std::int64_t M = int_attr(self, "multistep_prediction_win");
    if (H > 0) {
        std::int64_t dummy;
        if (text_is(self.attr("multistep_prediction_strategy"), "recursive")) {
            if (py::hasattr(self, "recursive_cnt")) {
                self.attr("recursive_cnt") = py::object(self.attr("recursive_cnt")) - py::int_(1);
                dummy = H;
            } else {
                self.attr("recursive_cnt") = py::int_(M);
                py::object result;
                try {
                    result = self.attr("_recursive_predict_proba_helper")(X);
                } catch (...) {
                    if (PyObject_HasAttrString(self.ptr(), "recursive_cnt")) {
                        PyObject *type, *value, *trace;
                        PyErr_Fetch(&type, &value, &trace);
                        PyObject_DelAttrString(self.ptr(), "recursive_cnt");
                        PyErr_Clear();
                        PyErr_Restore(type, value, trace);
                    }
                    throw;
                }
                if (py::hasattr(self, "recursive_cnt")) py::delattr(self, "recursive_cnt");
                return result;
            }
        } else {
            // One window of the fitted horizon needs that many rows after it.
            dummy = M == 1 ? H : M;
        }
        py::object arr = np().attr("asarray")(X);
        X = vstack(arr, zeros(std::max<std::int64_t>(dummy, 0), np().attr("shape")(arr)[py::int_(1)].cast<std::int64_t>()));
    }
    return interval_bounds(self, X, H);
}

py::object recursive_predict_proba(py::object self, py::object X) {
    const std::int64_t L = window_length(self);
    const std::int64_t T = n_targets(self);
    py::object predictions = reshape_rows(self.attr("predict")(X), T);
    const std::int64_t M = int_attr(self, "multistep_prediction_win");
    zp::f64_array table = table_copy(X, "the prediction table");
    const std::int64_t rows = table.shape(0), m = table.shape(1);
    // The interval is computed for the forecast from the last window of X, as predict does.
    table = table_copy(row_slice(table, std::max<std::int64_t>(rows - L, 0), rows), "the prediction table");
    std::vector<std::size_t> targets = columns_of(self.attr("target_columns"), m, "target_columns");
    py::object result = np().attr("empty")(py::make_tuple(0, 1, 2));
    for (std::int64_t step = 0; step < M; ++step) {
        if (step == 0) {
            result = self.attr("predict_proba")(np().attr("array")(table, py::arg("copy") = true));
            continue;
        }
        if (!(zp::py_gt(self.attr("recursive_cnt"), py::int_(0)))) continue;
        std::vector<double> previous = first_values(predictions[py::int_(step - 1)], targets.size());
        zf::shift_in_forecast(cells(table), static_cast<std::size_t>(m), targets, previous, {}, {});
        py::object bounds = self.attr("predict_proba")(np().attr("array")(table, py::arg("copy") = true));
        result = np().attr("concatenate")(py::make_tuple(result, bounds), 0);
    }
    return result;
}

// ------------------------------------------------------------------ column roles

bool is_exogenous(py::handle self) {
    py::object la = self.attr("look_ahead_fcolumns");
    if (la.is_none()) return false;
    if (length(la) > 0) return true;
    py::object fc = self.attr("feature_columns"), tc = self.attr("target_columns");
    if (!zp::py_eq(py::set(fc), py::set(tc))) return true;
    return length(fc) == 0;
}

void adjust_indices(py::object self, py::object target_columns, py::object feature_columns) {
    if (is_exogenous(self)) {
        PyErr_SetString(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
        throw py::error_already_set();
    }
    self.attr("target_columns") = target_columns;
    self.attr("feature_columns") = feature_columns;
    bool targets_as_features = zp::is_instance(self, py::make_tuple(G("DifferenceFlattenAutoEnsembler"),
                                                                    G("LocalizedFlattenAutoEnsembler")));
    py::object steps = self.attr("transformer_steps");
    if (steps.is_none()) steps = transformer_components(self.attr("steps"));
    for (py::handle step : py::iter(steps)) {
        auto method = attr_or_null(step, "_adjust_indices");
        if (!method || !PyCallable_Check(method.ptr())) continue;
        method(py::arg("target_columns") = target_columns,
               py::arg("feature_columns") = targets_as_features ? target_columns : feature_columns);
    }
}

py::tuple reset_fc_cols_and_lookback(py::object feature_columns, py::object target_columns, py::object lookback_win) {
    if (!PyList_Check(lookback_win.ptr())) return py::make_tuple(feature_columns, lookback_win, py::list());
    py::list kept_fc, kept_lb, look_ahead;
    py::list lb = lookback_win;
    for (std::size_t i = 0; i < lb.size(); ++i) {
        py::object entry = lb[i];
        py::object column = feature_columns[py::int_(i)];
        if (zp::py_lt(entry, py::int_(0))) {
            if (zp::py_truth(target_columns.attr("__contains__")(column)))
                assertion("feature col should not be part of target col.");
            look_ahead.append(column);
        } else {
            kept_fc.append(column);
            kept_lb.append(entry);
        }
    }
    return py::make_tuple(kept_fc, kept_lb, look_ahead);
}

// ------------------------------------------------------------------ parameters

py::list drell_parameter_names() {
    return G("DRELLTimeSeriesEstimator").attr("_get_param_names")();
}

py::dict get_params(py::object self, py::object deep) {
    py::object base = zp::import_attr("sklearn.base", "BaseEstimator");
    py::dict params = base.attr("get_params")(self, deep);
    // An unfitted forecaster built without an estimator lists its constructor
    // parameters alone, so that it can be cloned and printed.
    if (py::hasattr(self, "estimator")) params["estimator"] = self.attr("estimator");
    return params;
}

py::object set_params(py::object self, py::dict params) {
    py::object steps = self.attr("steps");
    // Keys are checked before anything changes: a misspelt key is an error, not a new attribute.
    py::list names = py::list(py::type::of(self).attr("_get_param_names")());
    for (py::handle n : drell_parameter_names()) names.append(n);
    names.append("estimator");
    py::list prefixes;
    for (py::handle step : py::iter(steps)) {
        py::object name = step_name(step);
        if (!params.empty()) prefixes.append(name + py::str("__"));
    }
    for (auto item : params) {
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        if (zp::py_truth(names.attr("__contains__")(key))) continue;
        bool addressed = false;
        for (py::handle p : prefixes)
            if (zp::py_truth(key.attr("startswith")(p))) addressed = true;
        if (!addressed) {
            py::list valid = py::module_::import("builtins").attr("sorted")(py::set(names));
            throw py::value_error("Invalid parameter " + py::repr(key).cast<std::string>() + " for estimator " +
                                  py::type::of(self).attr("__name__").cast<std::string>() +
                                  ". Valid parameters are: " + py::repr(valid).cast<std::string>() + ".");
        }
    }
    py::dict work = zp::import_attr("copy", "deepcopy")(params);
    for (py::handle step : py::iter(steps)) {
        py::dict sub;
        if (params.empty()) {
            step_component(step).attr("set_params")();
            continue;
        }
        py::object prefix = step_name(step) + py::str("__");
        for (auto item : params) {
            py::str key = py::reinterpret_borrow<py::str>(item.first);
            if (!zp::py_truth(key.attr("startswith")(prefix))) continue;
            py::object value = work.attr("pop")(key);
            std::size_t skip = prefix.cast<std::string>().size();
            sub[key[py::slice(static_cast<py::ssize_t>(skip), static_cast<py::ssize_t>(key.cast<std::string>().size()), 1)]] = value;
        }
        step_component(step).attr("set_params")(**sub);
    }
    for (auto item : params) {
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        if (zp::py_truth(key.attr("startswith")("lookback_win")))
            step_component(py::reinterpret_borrow<py::object>(steps)[py::int_(0)])
                .attr("set_params")(py::arg("lookback_win") = item.second);
    }
    for (auto item : work) py::setattr(self, item.first, item.second);
    return self;
}

py::str describe(py::object self) {
    py::dict params = self.attr("get_params")(py::arg("deep") = true);
    py::list keys = py::module_::import("builtins").attr("sorted")(params);
    std::string text = py::type::of(self).attr("__name__").cast<std::string>() + "(";
    for (py::handle key : keys) {
        std::string k = key.cast<std::string>();
        if (k == "estimator") continue;
        text += k + "=" + py::str(params[key]).cast<std::string>() + ",\n\t\t\t\t";
    }
    text.erase(text.find_last_not_of(",\n\t") + 1);
    return py::str(text + ")");
}

// ------------------------------------------------------------------ the flatten auto-ensemblers

enum class Family { Flatten, Difference, Localized };

struct FamilyInfo {
    const char *cls;
    const char *step;
    const char *plain;
    const char *with_exogenous;
    const char *doc;
};

FamilyInfo info(Family f) {
    switch (f) {
        case Family::Flatten:
            return {"FlattenAutoEnsembler", "Flatten", "Flatten", "Flatten",
                    "DRELL transformation wrapper class for Flatten\n"
                    "transformer and auto ensembler (estimator)"};
        case Family::Difference:
            return {"DifferenceFlattenAutoEnsembler", "DifferenceFlatten", "DifferenceFlatten", "DifferenceFlattenX",
                    "DRELL transformation wrapper class for DifferenceFlatten\n"
                    "transformer and auto regression (estimator)"};
        case Family::Localized:
            return {"LocalizedFlattenAutoEnsembler", "LocalizedFlatten", "LocalizedFlatten", "LocalizedFlattenX",
                    "DRELL transformation wrapper class for LocalizedFlatten\n"
                    "transformer and auto ensembler (estimator)"};
    }
    return {};
}

bool needs_exogenous_transformer(const zp::Args &a) {
    py::object la = a["look_ahead_fcolumns"];
    if (!la.is_none() && length(la) >= 1) return true;
    py::object fc = a["feature_columns"], tc = a["target_columns"];
    if (length(fc) != length(tc)) return true;
    return !zp::py_eq(py::set(fc), py::set(tc));
}

void ensembler_init(Family family, zp::Args &a) {
    py::object self = a.self();
    const FamilyInfo fi = info(family);
    py::object tc = a["target_columns"], pw = a["pred_win"];
    py::object outputs = family == Family::Flatten ? py::object(py::int_(length(tc)) * pw) : pw;
    py::object workers = G("get_optimized_n_jobs")(py::arg("n_jobs") = a["n_jobs"], py::arg("no_outputs") = outputs);
    self.attr("n_jobs") = workers;

    // Large jobs get twice the search time.  The stored parameters keep the given
    // budgets, so a forecaster rebuilt from its parameters asks for the same time.
    py::object total = a["total_execution_time"], per_pipeline = a["execution_time_per_pipeline"];
    if (family == Family::Flatten && length(tc) >= 20 && !zp::py_lt(pw, py::int_(100))) {
        per_pipeline = per_pipeline * py::int_(2);
        total = total * py::int_(2);
    }

    py::module_ windows = py::module_::import(kSecondWindows);
    py::object transformer;
    if (family == Family::Flatten || needs_exogenous_transformer(a)) {
        transformer = windows.attr(fi.with_exogenous)(
            py::arg("feature_col_index") = a["feature_columns"], py::arg("target_col_index") = tc,
            py::arg("lookback_win") = a["lookback_win"], py::arg("pred_win") = pw,
            py::arg("look_ahead_fcol_index") = a["look_ahead_fcolumns"]);
    } else {
        transformer = windows.attr(fi.plain)(py::arg("feature_col_index") = a["feature_columns"],
                                             py::arg("target_col_index") = tc,
                                             py::arg("lookback_win") = a["lookback_win"], py::arg("pred_win") = pw);
    }
    py::object regressor = G("prepare_regressor")(
        py::arg("dag_granularity") = a["dag_granularity"], py::arg("total_execution_time") = total,
        py::arg("execution_time_per_pipeline") = per_pipeline, py::arg("r_type") = "AutoEnsemble",
        py::arg("execution_platform") = a["execution_platform"],
        py::arg("n_leaders_for_ensemble") = a["n_leaders_for_ensemble"],
        py::arg("n_estimators_for_pred_interval") = a["n_estimators_for_pred_interval"],
        py::arg("max_samples_for_pred_interval") = a["max_samples_for_pred_interval"],
        py::arg("ensemble_type") = a["ensemble_type"], py::arg("n_jobs") = workers);
    py::list steps;
    steps.append(py::make_tuple(py::str(fi.step), transformer));
    steps.append(regressor);

    py::dict kw;
    kw["steps"] = steps;
    for (const char *name : {"feature_columns", "target_columns", "look_ahead_fcolumns", "lookback_win", "pred_win",
                             "time_column", "init_time_optimization", "data_transformation_scheme",
                             "multistep_prediction_strategy", "multistep_prediction_win"})
        kw[name] = a[name];
    if (family != Family::Flatten) kw["multivariate_column_encoding"] = a["multivariate_column_encoding"];
    kw["store_lookback_history"] = a["store_lookback_history"];
    py::dict extra = a.var_kwargs();
    for (auto item : extra) {
        if (kw.contains(item.first)) {
            throw py::type_error("DRELLTimeSeriesEstimator.__init__() got multiple values for keyword argument '" +
                                 py::str(item.first).cast<std::string>() + "'");
        }
        kw[item.first] = item.second;
    }
    G("DRELLTimeSeriesEstimator").attr("__init__")(self, **kw);
}

std::string ensembler_signature(Family family) {
    std::string s =
        "(self, feature_columns, target_columns, lookback_win, pred_win, time_column=-1, "
        "init_time_optimization=False, data_transformation_scheme=None, total_execution_time=2, "
        "execution_time_per_pipeline=1, dag_granularity='default', execution_platform='spark_node_random_search', "
        "n_leaders_for_ensemble=5, n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0, "
        "multistep_prediction_strategy=None, multistep_prediction_win=1, ensemble_type='voting', ";
    if (family != Family::Flatten) s += "multivariate_column_encoding=False, ";
    s += "store_lookback_history=False, n_jobs=-1, look_ahead_fcolumns=[], **kwarg)";
    return s;
}

const char *kEnsemblerParams =
    "\n\nParameters\n----------\n"
    "feature_columns : list of int\n    Positions of the feature columns.\n"
    "target_columns : list of int\n    Positions of the target columns; forecasts come in this order.\n"
    "lookback_win : int or list\n    Look-back window.\n"
    "pred_win : int\n    Horizon (look-ahead window).\n"
    "time_column : int, default -1\n    Position of the time column, -1 for none.\n"
    "init_time_optimization : bool, default False\n    Whether the optimisation runs only at the start.\n"
    "data_transformation_scheme : str or None, default None\n    Transformation of the input and output values.\n"
    "total_execution_time : number, default 2\n    Approximate maximum run time of the regressor's search.\n"
    "execution_time_per_pipeline : number, default 1\n    Maximum run time of one candidate pipeline.\n"
    "dag_granularity : str, default 'default'\n    Which candidate stage lists the regressor searches.\n"
    "execution_platform : str, default 'spark_node_random_search'\n    Execution platform of the search.\n"
    "n_leaders_for_ensemble : int, default 5\n    Ensemble setting of the regressor.\n"
    "n_estimators_for_pred_interval : int, default 30\n    Prediction-interval setting of the regressor.\n"
    "max_samples_for_pred_interval : float, default 1.0\n    Prediction-interval setting of the regressor.\n"
    "multistep_prediction_strategy : None, 'recursive' or 'multioutput'\n    Multi-step prediction strategy.\n"
    "multistep_prediction_win : int, default 1\n    Multi-step prediction window.\n"
    "ensemble_type : str, default 'voting'\n    Kind of ensemble, 'voting' or 'stacked'.\n";

const char *kEnsemblerParamsTail =
    "store_lookback_history : bool, default False\n    Whether the look-back history is stored.\n"
    "n_jobs : int, default -1\n    Requested worker count, -1 for the processor count less one.\n"
    "look_ahead_fcolumns : list of int, default []\n    Positions of the look-ahead feature columns.\n";

void define_ensembler(py::module_ &m, Family family, py::object base) {
    const FamilyInfo fi = info(family);
    std::string doc = std::string(fi.doc) + kEnsemblerParams +
                      (family == Family::Flatten
                           ? ""
                           : "multivariate_column_encoding : bool, default False\n    Enables the multivariate "
                             "column encoding.\n") +
                      kEnsemblerParamsTail;
    zp::ClassBuilder c(m, fi.cls, {base}, doc);
    c.init(ensembler_signature(family), {}, [family](zp::Args &a) { ensembler_init(family, a); });
    std::string name = fi.cls;
    c.def("name", "(self)", [name](py::object) { return py::str(name); }, "The name of the forecaster class.");
    c.def("set_params", "(self, attr='steps', **kwarg)",
          [](py::object self, py::object, py::dict kwarg) {
              return G("DRELLTimeSeriesEstimator").attr("set_params")(self, **kwarg);
          },
          "Sets parameters (see DRELLTimeSeriesEstimator.set_params); `attr` is accepted and not used.");
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Windowed ensemble forecasters: a windowing transformer and a regressor that forecasts the next "
              "horizon rows of the target columns from each look-back window.";
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.drell.estimators.utils.time_series",
                     {"check_model_type_is_dl", "check_object_is_estimator", "get_max_lookback",
                      "get_optimized_n_jobs", "prepare_regressor"});
    zp::import_names(m, "zentra_ts_libs.utils.score", {"Score"});
    zp::import_names(m, "zentra_ts_libs.drell.estimators.regression.ensemble_regression", {"EnsembleRegressor"});
    zp::import_names(m, "zentra_ts_libs.drell.joint_optimizers.auto.automatic_search_base", {"DRELLAutoPipeline"});
    zp::import_names(m, "zentra_ts_libs.drell.joint_optimizers.cv.series_train_test_split",
                     {"TimeSeriesTrainTestSplit"});
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});
    zp::import_names(m, "zentra_ts_libs.drell.transformers.feature_engineering.base", {"TargetTransformer"});
    zp::import_names(m, kSecondWindows,
                     {"Flatten", "LocalizedFlatten", "LocalizedFlattenX", "DifferenceFlatten", "DifferenceFlattenX",
                      "NormalizedFlatten", "DifferenceNormalizedFlatten"});

    py::module_ sk_base = py::module_::import("sklearn.base");
    zp::ClassBuilder c(
        m, "DRELLTimeSeriesEstimator", {sk_base.attr("BaseEstimator")},
        "A wrapper of a scikit-learn pipeline that accommodates transformers which modify both X and y, as "
        "time-series modelling requires: the transformer steps turn a series table into one flat row per "
        "look-back window with the next horizon rows of the target columns, and the last step, a regressor, "
        "learns to map the first onto the second.");
    c.init("(self, steps, feature_columns, target_columns, look_ahead_fcolumns=[], lookback_win=5, pred_win=1, "
           "time_column=-1, init_time_optimization=False, data_transformation_scheme=None, "
           "multistep_prediction_strategy=None, multistep_prediction_win=1, multivariate_column_encoding=False, "
           "store_lookback_history=False, **kwargs)",
           {},
           [](zp::Args &a) {
               py::object self = a.self();
               self.attr("scoring") = zp::import_attr("sklearn.metrics", "get_scorer")("neg_mean_absolute_error");
               self.attr("cv") = py::none();
               self.attr("algorithm") = py::str("_") + py::str(a["data_transformation_scheme"]);
               self.attr("named_steps") = self.attr("_get_named_steps")(a["steps"]);
               self.attr("transformer_steps") = py::none();
               self.attr("is_automate_run") = true;
               py::dict extra = a.var_kwargs();
               if (extra.contains("estimator")) self.attr("estimator") = extra["estimator"];
           },
           "Stores the step list, the column roles, the window settings and the options; only the extra "
           "keyword `estimator` of the further keywords is kept.");

    c.def("_get_named_steps", "(self, steps)", [](py::object, py::object steps) {
        py::dict out;
        for (py::handle step : py::iter(steps)) out[step_name(step)] = step_component(step);
        return out;
    });
    c.def("_validate_steps", "(self, steps)", [](py::object, py::object steps) { validate_steps(steps); });
    c.def("_init_transformer_and_estimator", "(self)", [](py::object self) { init_transformer_and_estimator(self); });

    c.def("fit", "(self, X, y=None)", fit,
          "Stores the look-back history (when asked for), applies the data transformation scheme, windows the "
          "table with the transformer steps and fits the estimator on the windows. Returns the forecaster.");
    c.def("_store_lookback_history_X", "(self, X)", [](py::object self, py::object X) { store_lookback_history(self, X); });
    c.def("_data_fit_transform", "(self, X, y=None)",
          [](py::object self, py::object X, py::object y) { return data_fit_transform(self, X, y); });
    c.def("_data_transform", "(self, X, y=None)",
          [](py::object self, py::object X, py::object y) { return data_transform(self, X, y); });
    c.def("_multi_variate_col_encoder", "(self, Xt)", [](py::object self, py::object Xt) { return col_encoder(self, Xt); });
    c.def("_display_transformations", "(self, X, y=None)",
          [](py::object self, py::object X, py::object y) {
              return self.attr("_data_fit_transform")(input_transformation(self, X, true), y);
          },
          "The pair (windowed rows, windowed targets) the regressor is trained on.");

    c.def("_input_data_transformation", "(self, X)",
          [](py::object self, py::object X) { return input_transformation(self, X, false); },
          "X in the scale of the data transformation scheme (the column means of the mean schemes are those "
          "kept from fitting).");
    c.def("_output_data_transformation", "(self, y)",
          [](py::object self, py::object y) { return output_transformation(self, y); },
          "Predicted target values mapped back to the scale of the data.");

    c.def("predict", "(self, X=None, supporting_features=None, prediction_type=None)", predict,
          "Forecast of the target columns for the horizon after the last row (stored history put in front), "
          "or with prediction_type \"sliding_window\" one prediction per window position of X. Returns rows "
          "of one value per target column, in the order of target_columns.");
    c.def("_predict", "(self, X, num_predictions=-1)",
          [](py::object self, py::object X, std::int64_t k) { return predict_core(self, X, k); });
    c.def("predict_sliding_window", "(self, X)", predict_sliding,
          "One-step predictions at every window position of X, lined up with its rows (rows without a whole "
          "look-back window before them hold NaN).");

    c.def("_add_lookback_history_to_X", "(self, X)",
          [](py::object self, py::object X) { return add_lookback_history(self, X); });
    c.def("_add_exogenous_to_X", "(self, X, exogenous)",
          [](py::object self, py::object X, py::object ex) { return add_exogenous(self, X, ex); });
    c.def("_adjust_indices", "(self, target_columns=[], feature_columns=[])", adjust_indices);
    c.def("_reset_fc_cols_and_lookback", "(self, feature_columns, target_columns, lookback_win, pred_win)",
          [](py::object, py::object fc, py::object tc, py::object lb, py::object) {
              return reset_fc_cols_and_lookback(fc, tc, lb);
          });
    c.property("is_exogenous_pipeline_", [](py::object self) { return is_exogenous(self); },
               "Whether the forecaster uses exogenous inputs.");
    c.property("is_future_exogenous_pipeline_",
               [](py::object self) { return is_exogenous(self) && has_look_ahead(self); },
               "Whether the forecaster takes future values of exogenous columns.");
    c.def("__setstate__", "(self, state)", [](py::object self, py::object state) {
        zp::import_attr("sklearn.base", "BaseEstimator").attr("__setstate__")(self, state);
        if (!py::hasattr(self, "look_ahead_fcolumns")) self.attr("look_ahead_fcolumns") = py::none();
    });

    c.def("predict_multi_step_sliding_window", "(self, X)", multi_step_sliding,
          "Several steps ahead at every window position of X: recursively over a worker pool, or with the "
          "multi-output model itself.");
    c.def("_use_parallel_version_of_multi_step_sliding_window", "(self, X)", parallel_multi_step);
    c.def("_use_multioutput_version_of_multi_step_sliding_window", "(self, X)", predict_sliding);
    c.def("predit_recursive_multi_step", "(self, X)", recursive_multi_step,
          "The multistep_prediction_win-step recursive forecast after one window of the look-back length.");
    c.def("_recursive_predict_helper", "(self, X)", recursive_helper);

    c.def("predict_proba", "(self, X)", predict_proba,
          "Lower and upper prediction bounds from the ensemble regressor, stacked on the last axis (0 the lower, "
          "1 the upper bound).");
    c.def("_recursive_predict_proba_helper", "(self, X)", recursive_predict_proba);
    c.def("_transformer_helper", "(self, y_pred)",
          [](py::object self, py::object y) { return regroup(y, n_targets(self)); });

    c.def("score", "(self, X, y=None, sample_weight=None)",
          [](py::object self, py::object X, py::object y, py::object sample_weight) {
              X = self.attr("_input_data_transformation")(X);
              py::tuple windowed = self.attr("_data_transform")(X, y);
              py::object Xt = windowed[0], yt = windowed[1];
              if (zp::py_truth(self.attr("multivariate_column_encoding")))
                  Xt = self.attr("_multi_variate_col_encoder")(Xt);
              // Both sides stay on the scale the regressor was trained on.
              py::object scoring = self.attr("scoring");
              py::object estimator = self.attr("estimator");
              if (sample_weight.is_none()) return scoring(estimator, Xt, yt);
              return scoring(estimator, Xt, yt, py::arg("sample_weight") = sample_weight);
          },
          "The scorer's value (by default minus the mean absolute error) of the regressor on the windows of X.");
    c.def("set_scoring", "(self, scoring)", [](py::object self, py::object scoring) {
        self.attr("scoring") = scoring;
        return self;
    });
    c.def("set_cross_validation", "(self, cv)", [](py::object self, py::object cv) {
        self.attr("cv") = cv;
        return self;
    });

    c.def("get_params", "(self, deep=True)", get_params,
          "The constructor parameters, and the final estimator under \"estimator\" once there is one.");
    c.def("set_params", "(self, attr='steps', **params)",
          [](py::object self, py::object, py::dict params) { return set_params(self, params); },
          "Hands keys \"<step name>__<parameter>\" to that step, mirrors a look-back window into the first step "
          "and stores the other parameters on the forecaster. Unknown keys raise ValueError.");
    c.def("__str__", "(self)", describe);
    py::object base = c.finish();

    define_ensembler(m, Family::Flatten, base);
    define_ensembler(m, Family::Difference, base);
    define_ensembler(m, Family::Localized, base);
}
