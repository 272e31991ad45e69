// Forecasts: predict and its roads (the horizon after the last window, one prediction
// per window position), the stored look-back history and future values of exogenous
// columns put in front of / after the rows, and the column roles.
#include "flatten_ensemble_estimators.hpp"

#include <algorithm>
#include <cmath>

namespace flatten_ensemble_estimators {

namespace {

// The handle is called as a function once per predict call that gets an X, to turn the input into
// a float64 array.
const zp::LazyAttr kCheckArray{"sklearn.utils", "check_array"};

// The catalogue entry of a table with fewer rows than the look-back needs (needed, given).
constexpr const char *kTooFewRows = "VERERIVEZIRU0047E";

// ------------------------------------------------------------------ windows to predictions

py::object replace_inf(py::handle Y) {
    // The work is done on a copy, so the array the output scheme returned keeps its values. Both
    // infinities become NaN, which leaves one marker for "no usable value" in the result.
    zp::f64_array y = copy_of(Y);
    for (double &v : cells(y))
        if (std::isinf(v)) v = std::nan("");
    return y;
}

// The regressor's predictions for the windows of X, in the scale of the data.  For a
// horizon of one row they are lined up with the rows of X (one value per target; the
// leading rows without a whole window before them hold NaN), or only the last
// `num_predictions` of them follow those NaN rows.
py::object predict_windows(py::object self, py::object X, std::int64_t num_predictions) {
    const auto p = zp::read<ForecasterParams>(self);
    // The row count is taken from X before windowing, because the lining-up at the end is counted
    // in rows of X and not in windows.
    const std::int64_t n = zp::length(X);
    // No targets are needed here, so y is None. The transformer steps must already be fitted,
    // since windowed runs their transform road and not their fit.
    py::object W = windowed(self, p, X, py::none()).first;
    py::object Y = self.attr("estimator").attr("predict")(W);
    const std::int64_t T = n_targets(p);
    py::object first = first_transformer(self);
    // With a horizon of one row the predictions are brought to one column per target before the
    // inverse runs, and again after it. For other horizons the shape is left to the inverse, and
    // regroup merges blocks of T rows when the step gives one row per target.
    if (p.pred_win == 1) {
        Y = reshape_rows(Y, T);
        if (is_target_transformer(first)) Y = reshape_rows(first.attr("inverse_transform")(Y), T);
    } else if (is_target_transformer(first)) {
        Y = first.attr("inverse_transform")(Y);
        if (regroups(p, first)) Y = regroup(Y, T);
    }
    // The scheme is undone last, after the step's own inverse, which mirrors windowed, where the
    // scheme is applied first. Infinities are replaced after that, so those the inverse scheme
    // itself produces are caught too.
    Y = replace_inf(kOutputTransformation(self, Y));
    if (p.pred_win != 1) return Y;
    zp::f64_array y(Y);
    // m counts the predictions the regressor gave, and width is 1 for a vector result.
    const std::int64_t m = y.ndim() >= 1 ? y.shape(0) : 0;
    const std::int64_t width = y.ndim() == 2 ? y.shape(1) : 1;
    const std::int64_t keep = num_predictions > 0 ? std::min(num_predictions, m) : m;
    // Worked example: 10 rows in X and 7 predictions. Without num_predictions, keep is 7 and lead
    // is 3, so the result has 10 rows. With num_predictions 2, keep is 2 and lead is 8, again 10
    // rows. The lower bound of 0 keeps the fill below from getting a negative length.
    const std::int64_t lead = std::max<std::int64_t>(num_predictions > 0 ? n - num_predictions : n - m, 0);
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(lead + keep)};
    if (y.ndim() == 2) shape.push_back(static_cast<py::ssize_t>(width));
    zp::f64_array out = zp::new_f64(shape);
    double *o = out.mutable_data();
    std::fill(o, o + lead * width, std::nan(""));
    // The kept rows are taken from the end of y, so a limited request returns the latest
    // predictions, placed straight after the NaN rows.
    std::copy(y.data() + (m - keep) * width, y.data() + m * width, o + lead * width);
    return out;
}

// The argument -1 asks for all predictions. A horizon of one row gives rows lined up with X, while
// a longer one gives the horizon rows of the windows, reshaped to one column per target.
py::object predict_sliding_window(py::object self, py::object X) {
    return reshape_rows(kPredictWindows(self, X, -1), n_targets(zp::read<ForecasterParams>(self)));
}

// ------------------------------------------------------------------ predict

py::object predict(py::object self, py::object X, py::object supporting, py::object prediction_type) {
    py::object numpy = zp::lib::numpy();
    // A numpy matrix stays two-dimensional even when squeezed, so it is made a plain array first.
    // A 1 x k matrix then arrives as a vector of k values, a shape add_exogenous resolves by
    // horizon and column count.
    if (zp::is_instance(supporting, numpy.attr("matrix")))
        supporting = numpy.attr("squeeze")(numpy.attr("asarray")(supporting));
    const auto p = zp::read<ForecasterParams>(self);
    const std::int64_t L = window_length(p);
    if (!X.is_none()) {
        // The check is deliberately loose: NaN, empty and one-dimensional input pass it, so that
        // the tests below can report them with their own errors. Infinite values pass as well, as
        // holds_nan looks for NaN alone.
        X = kCheckArray()(X, py::arg("dtype") = numpy.attr("float64"), py::arg("force_all_finite") = false,
                          py::arg("ensure_2d") = false, py::arg("ensure_min_samples") = 0);
        if (holds_nan(X)) zp::raise_catalogue("VERERIVEZIRU0067E");
    }
    const std::int64_t pw = p.pred_win;
    if (!prediction_type.is_none()) {
        py::object kind = prediction_type.attr("lower")();
        py::object score = G("Score");
        // The sliding-window road returns before the stored history is added, so its predictions
        // line up with the rows of X as given. The kind is compared in lower case.
        if (zp::py_eq(kind, score.attr("PREDICT_SLIDING_WINDOW"))) {
            if (X.is_none()) zp::raise_catalogue(kTooFewRows, py::str(py::int_(L)), py::str(py::int_(0)));
            if (pw == 1) return kPredictSlidingWindow(self, X);
            if (pw > 1) return kMultiStepSlidingWindow(self, X);
            zp::raise_catalogue("VERERIVEZIRU0046E", prediction_type);
        }
        if (!zp::py_eq(kind, score.attr("PREDICT_FORECAST"))) zp::raise_catalogue("VERERIVEZIRU0046E", prediction_type);
    }
    // History goes in before the rows are counted. With a look-back of 5 and 5 stored rows, an X
    // of 2 rows gives 7 and passes the check, and so does X=None with 5.
    if (p.store_lookback_history) X = kAddLookbackHistory(self, X);
    const std::int64_t n = X.is_none() ? 0 : zp::length(X);
    if (X.is_none() || n < L) zp::raise_catalogue(kTooFewRows, py::str(py::int_(L)), py::str(py::int_(n)));
    if (py::array(numpy.attr("asarray")(X)).ndim() != 2)
        zp::raise(PyExc_ValueError, "X must be a two-dimensional table (rows by columns)");
    // An unset strategy compares unequal to the text, so None counts as not recursive.
    const bool recursive = p.multistep_prediction_strategy == "recursive";
    const std::int64_t msw = p.multistep_prediction_win;
    const std::int64_t Lk = std::max<std::int64_t>(L, 0);
    py::object P;  // the last window, with room for the horizon
    if (has_look_ahead(p)) {
        // Missing future values are refused like missing input values (they would
        // otherwise stand in the windows as zeros).
        if (!supporting.is_none() && holds_nan(supporting)) zp::raise_catalogue("VERERIVEZIRU0067E");
        // Fitting stores these means only when store_lookback_history is on and look-ahead columns
        // are set; they hold one row per horizon row, the shape add_exogenous checks for.
        py::object future = supporting.is_none() ? py::object(self.attr("look_ahead_mean")) : supporting;
        py::object table = kAddExogenous(self, X, future);
        // The table now ends with the pw horizon rows, so the last Lk + pw rows are the final
        // window and its horizon. For a look-back of 4, a horizon of 1 and 10 rows in X, total is
        // 11, keep is 5 and the slice is rows 6 to 10.
        const std::int64_t total = zp::length(table), keep = std::max<std::int64_t>(Lk + pw, 0);
        zp::f64_array t = table_copy(row_slice(table, std::max<std::int64_t>(total - keep, 0), total), "P");
        // add_exogenous leaves NaN in the horizon cells of columns that are not look-ahead; they
        // become zeros, as in the horizon rows of the other branch.
        for (double &v : cells(t))
            if (std::isnan(v)) v = 0.0;
        P = std::move(t);
    } else {
        // The slice cannot start below zero, since n >= L was checked above. With a look-back of
        // 5, pred_win 1 and multistep_prediction_win 3, the recursive strategy gets 5 + 1 rows and
        // the others 5 + 3.
        P = row_slice(X, n - Lk, n);
        // A one-window forecast of a horizon of several rows needs that many rows after the window.
        if (pw > 0) P = with_zero_rows(P, recursive ? pw : (msw == 1 ? pw : msw));
    }
    if (msw == 1) {
        py::object S = kPredictSlidingWindow(self, P);
        // S is lined up with P, so its first Lk rows belong to the look-back. With a look-back of
        // 5, P and S have 6 rows and the slice returns the one forecast row.
        if (pw == 1) return row_slice(S, Lk, zp::length(S));
        return S;
    }
    // Reached only with multistep_prediction_win other than 1. The recursive helper serves one-row
    // horizons; the remaining combinations go through the multi-step sliding window.
    if (pw == 1 && recursive) return kRecursivePredictHelper(self, P);
    return reshape_rows(kMultiStepSlidingWindow(self, P), n_targets(p));
}

// ------------------------------------------------------------------ history and exogenous rows

py::object add_lookback_history(py::object self, py::object X) {
    const auto p = zp::read<ForecasterParams>(self);
    if (!p.store_lookback_history) zp::raise_catalogue("VERERIVEZIRU0045E");
    const std::int64_t L = largest_lookback(p);
    if (L <= 0) return X;  // None stays None
    py::object stored = zp::fitted_attr(self, "lookback_data_X");  // stored by fit
    // A copy is returned, so later changes to the prediction table cannot reach the history kept
    // on the forecaster.
    if (X.is_none()) return zp::lib::numpy().attr("array")(stored, py::arg("copy") = true);
    try {
        return concatenate(py::make_tuple(stored, X));
    } catch (py::error_already_set &e) {
        // A failed join, such as a differing column count, is reported as a catalogue entry with
        // the first error as its cause. Errors that is_exception does not accept pass through
        // unchanged.
        if (!zp::is_exception(e)) throw;
        zp::raise_catalogue_from(e, PyExc_Exception, "VERERIVEZIRU0055E", py::make_tuple(py::str(e.value())));
    }
}

// Appends pw rows to X and fills in their look-ahead columns. A vector of 3 values becomes 1 x 3
// for a horizon of 1 with 3 columns, and 3 x 1 for a horizon of 3 with one column.
py::object add_exogenous(py::object self, py::object X, py::object exogenous) {
    const auto p = zp::read<ForecasterParams>(self);
    zp::f64_array ex = as_float64(exogenous);
    const std::int64_t pw = p.pred_win;
    const std::int64_t k = zp::length(p.look_ahead_fcolumns);
    // A vector is one look-ahead column, or with a horizon of one row the one row of
    // several columns (as a squeezed 1 x k matrix gives it); a single value is one cell.
    if (ex.ndim() == 0 || (ex.ndim() == 1 && pw == 1 && k > 1))
        ex = zp::f64_array(zp::lib::numpy().attr("reshape")(ex, py::make_tuple(1, -1)));
    else if (ex.ndim() == 1)
        ex = zp::f64_array(reshape_rows(ex, 1));
    zp::require_ndim(ex, 2, "the future values of the look-ahead columns");
    // Both shape checks must come before the copy loop, which reads ex by row and column without
    // bounds checks of its own.
    if (pw != ex.shape(0))
        zp::raise(PyExc_AssertionError, "number of rows in exogenous cols should match with pred win.");
    if (k != ex.shape(1)) zp::raise(PyExc_AssertionError, "exogenous cols not in proper format.");
    zp::f64_array x = table_copy(X, "the prediction input");
    const std::int64_t n = x.shape(0), m = x.shape(1);
    const std::vector<std::size_t> cols = positions(p.look_ahead_fcolumns, m);
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(n + pw), static_cast<py::ssize_t>(m)});
    double *o = out.mutable_data();
    std::copy(x.data(), x.data() + n * m, o);
    std::fill(o + n * m, o + (n + pw) * m, std::nan(""));
    // Column j of ex belongs to the j-th entry of look_ahead_fcolumns. With 10 rows, 4 columns and
    // look-ahead positions 1 and 3, the first future row writes cells 41 and 43.
    for (std::int64_t r = 0; r < pw; ++r)
        for (std::size_t j = 0; j < cols.size(); ++j) o[(n + r) * m + cols[j]] = ex.data()[r * ex.shape(1) + j];
    return out;
}

// ------------------------------------------------------------------ column roles

bool is_exogenous(py::object self) {
    const auto p = zp::read<ForecasterParams>(self);
    if (p.look_ahead_fcolumns.is_none()) return false;
    if (zp::length(p.look_ahead_fcolumns) > 0) return true;
    // Sets are compared, so order and repeats do not matter: features [0, 1] and targets [1, 0]
    // are not exogenous.
    if (!zp::py_eq(py::set(p.feature_columns), py::set(p.target_columns))) return true;
    // The sets are equal here, so an empty feature list means the targets are empty too, and that
    // case counts as exogenous.
    return zp::length(p.feature_columns) == 0;
}

void adjust_indices(py::object self, py::object target_columns, py::object feature_columns) {
    // The test runs before the attributes change, so it judges the column roles held until now,
    // and a refused call leaves the forecaster as it was.
    if (is_exogenous(self)) zp::raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
    self.attr("target_columns") = target_columns;
    self.attr("feature_columns") = feature_columns;
    // The difference and localized windows take the targets as their features.
    const bool targets_as_features = zp::is_instance(
        self, py::make_tuple(G("DifferenceFlattenAutoEnsembler"), G("LocalizedFlattenAutoEnsembler")));
    // transformer_steps is None until fit; the steps parameter is used then, so an unfitted
    // forecaster has its transformers adjusted too.
    py::object steps = self.attr("transformer_steps");
    if (steps.is_none()) steps = transformer_components(zp::read<ForecasterParams>(self).steps);
    for (py::handle step : steps) {
        py::object method = zp::callable_attr_or_null(step, "_adjust_indices");
        // Steps without a callable _adjust_indices are passed over and keep their columns.
        if (!method) continue;
        method(py::arg("target_columns") = target_columns,
                  py::arg("feature_columns") = targets_as_features ? target_columns : feature_columns);
    }
}

// A per-feature look-back list: a negative entry makes its feature a look-ahead column.
py::tuple reset_fc_cols_and_lookback(py::object, py::object feature_columns, py::object target_columns,
                                     py::object lookback_win, py::object) {
    // A look-back that is not a list applies to all features alike, so it is handed back unchanged
    // with no look-ahead columns.
    if (!PyList_Check(lookback_win.ptr())) return py::make_tuple(feature_columns, lookback_win, py::list());
    py::list kept_fc, kept_lb, look_ahead;
    py::list lb = lookback_win;
    for (std::size_t i = 0; i < lb.size(); ++i) {
        py::object entry = lb[i];
        py::object column = feature_columns[py::int_(i)];
        // Entry i belongs to feature i. Features [0, 1, 2] with target [0] and look-back [5, -1,
        // 3] give features [0, 2], look-back [5, 3] and look-ahead [1]. An entry of 0 is not
        // negative and stays a look-back.
        if (zp::py_lt(entry, py::int_(0))) {
            if (zp::contains(target_columns, column))
                zp::raise(PyExc_AssertionError, "feature col should not be part of target col.");
            look_ahead.append(column);
        } else {
            kept_fc.append(column);
            kept_lb.append(entry);
        }
    }
    return py::make_tuple(kept_fc, kept_lb, look_ahead);
}

// A forecaster stored before look-ahead columns existed has none.
void set_state(py::object self, py::object state) {
    // The state is restored first; otherwise the test below would not see the attributes that come
    // with it.
    zp::lib::sklearn_base().attr("BaseEstimator").attr("__setstate__")(self, state);
    if (!zp::has_attr(self, "look_ahead_fcolumns")) self.attr("look_ahead_fcolumns") = py::none();
}

}  // namespace

const zp::Method<py::object(py::object, py::object, py::object, py::object)> kPredict{
    "predict", "(self, X=None, supporting_features=None, prediction_type=None)", predict,
    "Forecast of the target columns for the horizon after the last row (stored history put in front), or with "
    "prediction_type \"sliding_window\" one prediction per window position of X. Returns rows of one value per "
    "target column, in the order of target_columns."};
const zp::Method<py::object(py::object, py::object, std::int64_t)> kPredictWindows{
    "_predict", "(self, X, num_predictions=-1)", predict_windows};
const XMethod kPredictSlidingWindow{
    "predict_sliding_window", "(self, X)", predict_sliding_window,
    "One-step predictions at every window position of X, lined up with its rows (rows without a whole look-back "
    "window before them hold NaN)."};
const XMethod kAddLookbackHistory{"_add_lookback_history_to_X", "(self, X)", add_lookback_history};
const XYMethod kAddExogenous{"_add_exogenous_to_X", "(self, X, exogenous)", add_exogenous};

void define_forecast(zp::ClassBuilder &c) {
    c.def(kPredict);
    c.def(kPredictWindows);
    c.def(kPredictSlidingWindow);
    c.def(kAddLookbackHistory);
    c.def(kAddExogenous);
    c.def("_adjust_indices", "(self, target_columns=[], feature_columns=[])", adjust_indices);
    c.def("_reset_fc_cols_and_lookback", "(self, feature_columns, target_columns, lookback_win, pred_win)",
          reset_fc_cols_and_lookback);
    c.property("is_exogenous_pipeline_", is_exogenous, "Whether the forecaster uses exogenous inputs.");
    // A non-empty look-ahead list already makes is_exogenous true, so has_look_ahead decides the
    // result. Extra feature columns alone make a forecaster exogenous but not future-exogenous.
    c.property("is_future_exogenous_pipeline_",
               [](py::object self) { return is_exogenous(self) && has_look_ahead(zp::read<ForecasterParams>(self)); },
               "Whether the forecaster takes future values of exogenous columns.");
    c.def("__setstate__", "(self, state)", set_state);
}

}  // namespace flatten_ensemble_estimators
