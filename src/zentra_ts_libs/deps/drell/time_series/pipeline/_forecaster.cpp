// Forecaster: the windowed forecasting pipeline.  Its leading steps may change both the
// series table and the target (windowing, scaling, target flattening); the final
// estimator learns from the transformed pair.  The look-back rows of the training table
// can be kept and put before new rows at prediction time; predictions are mapped back
// through the target-changing steps, last first.  Every internal call goes through the
// instance (method handles), so subclasses that override a method are used.
#include "zentra/py/columns.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/not_fitted.hpp"
#include "zentra/py/sklearn_calls.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/domain/windowed_pipeline.hpp"
#include "zentra/parallel/blas_threads.hpp"

#include <tuple>

namespace py = pybind11;
namespace zp = zentra::py;
using namespace pybind11::literals;

namespace {

// Looks names up in this module by text, as in G("np"). A name used this way must be registered
// under the same spelling in the module body at the end, which also binds G before a method can
// run.
zp::Globals G;

// `set_steps_for_fit` lists these entries by index, so a name added here is not pushed until that
// list is extended too.
const char *const kPushed[] = {"feature_columns", "target_columns", "lookback_win",
                               "pred_win",        "time_column",    "id_column"};

// The parameters, all kept as given: the column lists and the look-back setting are pushed
// into the steps unchanged, the flags tested by truth, the scorer and the interval regressor
// used as they are.  `steps` alone is a base of its own: DeepAD (under PredAD) holds `steps`
// and none of the other parameters, and runs the methods that read only the steps.
struct StepsParams {
    py::object steps;
    template <class D>
    static void declare(D &d) {
        d.param("steps", &StepsParams::steps, zp::required,
                "List of (name, component) pairs; the last component is the final estimator.");
    }
};

struct ForecasterParams : StepsParams {
    py::object feature_columns, target_columns, time_column, id_column, lookback_win, pred_win, store_lookback_history,
        scoring, pred_interval_regressor;
    template <class D>
    static void declare(D &d) {
        using P = ForecasterParams;
        // Declared before keyword_only, so `steps` is the one parameter that can be passed by
        // position.
        StepsParams::declare(d);
        d.keyword_only();
        d.param("feature_columns", &P::feature_columns, nullptr, "Positions of the input columns; pushed into the steps.");
        d.param("target_columns", &P::target_columns, nullptr, "Positions of the target columns; pushed into the steps.");
        d.param("time_column", &P::time_column, nullptr, "Position of the time column; pushed into the steps.");
        d.param("id_column", &P::id_column, nullptr, "Position of the identifier column; pushed into the steps.");
        d.param("lookback_win", &P::lookback_win, nullptr,
                "Look-back setting (an integer, or a list per feature column whose entries may be lists of lag "
                "offsets); required unless the final estimator is a StateSpaceEstimator.");
        d.param("pred_win", &P::pred_win, nullptr, "Horizon in rows; pushed into the steps.");
        d.param("store_lookback_history", &P::store_lookback_history, false,
                "Keep the last look-back rows of the training table and put them before new rows at prediction.");
        d.param("scoring", &P::scoring, zp::import_attr("sklearn.metrics._scorer", "neg_mean_absolute_error_scorer"),
                "Scorer read by `score` (its _sign, _score_func and _kwargs).");
        d.param("pred_interval_regressor", &P::pred_interval_regressor, nullptr,
                "Interval regressor fitted in place of the final estimator on a clone of it.");
    }
};

// `global` is the name under which the class is registered in this module, not the class itself.
bool is_a(py::handle obj, const char *global) { return G.is_instance(obj, global); }
bool is_state_space(py::handle self) { return is_a(zp::final_step(self), "StateSpaceEstimator"); }

py::object max_lookback(py::handle lookback_win) { return G("get_max_lookback")(lookback_win); }
// The comparison is Python's own, so numpy integers and floats work as well as plain integers,
// while None or a text raises a TypeError.
bool above_zero(py::handle v) { return py::reinterpret_borrow<py::object>(v) > py::int_(0); }

// A row count of a window setting as an integer; a setting that is not one (a text such
// as "auto", None) is refused with a TypeError naming it.
py::ssize_t rows_of_setting(py::handle value, const char *name) {
    auto refuse = [&] {
        zp::raise(PyExc_TypeError, std::string(name) + " must be an integer number of rows here, not " +
                                       py::repr(value).cast<std::string>());
    };
    // A bool passes PyIndex_Check because it is an integer subclass, so it is refused by name.
    // Floats are refused even when whole: 24 and a numpy 24 are accepted, 24.0 is not.
    if (PyBool_Check(value.ptr()) || PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) refuse();
    // a numpy array passes PyIndex_Check; PyNumber_Index refuses one of more than one element
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    // The error Python has set must be cleared before a new one is raised in its place.
    if (!index) {
        zp::drop_error();
        refuse();
    }
    // -1 is both a possible value and the failure result, so the error state has to be checked to
    // tell them apart.
    const py::ssize_t rows = PyLong_AsSsize_t(index.ptr());
    if (rows == -1 && PyErr_Occurred()) throw py::error_already_set();  // OverflowError past 64 bits
    return rows;
}

py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(Py_None, Py_None, Py_None)); }
// start: (the rows from position `start` on)
py::object rows_from(py::ssize_t start) {
    // A negative start counts from the end: rows_from(-3) on 10 rows selects rows 7 to 9. A start
    // of 0 selects the whole table, so a caller that wants the last m rows must not pass -m when m
    // is 0.
    py::int_ s(start);
    return py::reinterpret_steal<py::object>(PySlice_New(s.ptr(), Py_None, Py_None));
}

// X must have two dimensions, as the zero rows take their width from its second one. They stand in
// for the future rows: 24 rows and a horizon of 6 give 30 rows.
py::object append_zero_rows(py::object X, py::handle pred_win) {
    py::object np = G("np");
    py::object dummy = np.attr("zeros")(py::make_tuple(pred_win, X.attr("shape")[py::int_(1)]));
    return np.attr("concatenate")(py::make_tuple(X, dummy), "axis"_a = 0);
}

// Numpy integers are not subclasses of Python's int, so PyLong_Check does not recognise them and
// they need a check of their own.
const zp::LazyAttr kNumpyInteger{"numpy", "integer"};

// A look-back setting that get_max_lookback leaves as it is (a text such as "auto") cannot
// be compared with 0: refuse it before anything is pushed or stored.  Integers of any type go
// on (a computed look-back is often a numpy integer), and so do floats, whose row count is
// refused where the rows are cut, as the window steps refuse them.
void require_resolved_lookback(py::handle lookback_win) {
    py::object m = max_lookback(lookback_win);
    if (!PyLong_Check(m.ptr()) && !PyFloat_Check(m.ptr()) && !kNumpyInteger.is_instance(m))
        zp::raise(PyExc_TypeError, "lookback_win must be an integer or a list of look-backs to store look-back "
                                   "rows, not " + py::repr(lookback_win).cast<std::string>());
}

// The two items of a (Xt, yt) result, as Python's unpacking takes them.
std::pair<py::object, py::object> unpack2(py::object pair) {
    py::list items = py::list(pair);
    if (py::len(items) != 2) {
        if (py::len(items) > 2) zp::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        zp::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(py::len(items)) + ")");
    }
    return {items[0], items[1]};
}

// ---------------------------------------------------------------- methods

py::object set_scoring(py::object self, py::object scoring) {
    self.attr("scoring") = scoring;
    return py::none();
}

py::object check_X(py::object self, py::object X) { return zp::check_series_X(self, X); }

py::object store_lookback_history_X(py::object self, py::object X) {
    const auto p = zp::read<ForecasterParams>(self);
    // The method refuses to run with the flag off, so `fit` and `_get_fit_X_y` test the flag
    // before they call it.
    if (!zp::py_truth(p.store_lookback_history))
        zp::raise(PyExc_Exception, "Lookback information is not stored inside model");
    py::object m = max_lookback(p.lookback_win);
    // With a look-back of 3 and 10 rows this keeps rows 7 to 9; a table shorter than the look-back
    // is kept whole, as slicing clamps the start. The copy matters because a slice of an array is
    // a view: later changes to X would otherwise show up in the stored rows.
    if (above_zero(m))
        self.attr("lookback_data_X") = X[rows_from(-rows_of_setting(m, "the largest look-back of lookback_win"))].attr("copy")();
    else
        self.attr("lookback_data_X") = py::none();
    return py::none();
}

py::object add_lookback_history_to_X(py::object self, py::object X) {
    const auto p = zp::read<ForecasterParams>(self);
    if (!zp::py_truth(p.store_lookback_history))
        zp::raise(PyExc_Exception, "Lookback information is not stored inside model");
    const bool positive = above_zero(max_lookback(p.lookback_win));
    // Read before the branches, so the attribute must exist even when the look-back is 0; the
    // storing method sets it to None in that case.
    py::object stored = zp::fitted_attr(self, "lookback_data_X");  // stored by fit
    // Without new rows the history alone is the table. A copy is handed out so that later steps
    // cannot change the stored rows.
    if (X.is_none()) return positive ? stored.attr("copy")() : py::none();
    if (!positive) return X;
    // The history goes first, which gives the first new row a full look-back: 3 stored rows and 2
    // new ones make a table of 5.
    return G("np").attr("concatenate")(py::make_tuple(stored, X), "axis"_a = 0);
}

// Fits the leading steps in a chain, passing on both the table and the target. When a step widens
// the table, the later leading steps have their column and look-back settings extended to cover
// the new columns.
py::object forward_fit_data_transformation(py::object self, py::object X, py::object y) {
    py::list steps = py::list(zp::read<StepsParams>(self).steps);
    const py::ssize_t n_steps = py::len(steps);
    for (py::ssize_t p = 0; p + 1 < n_steps; ++p) {
        py::object name = steps[p][py::int_(0)];
        py::object comp = steps[p][py::int_(1)];
        py::object result;
        if (zp::has_attr(comp, "fit_transform")) {
            result = comp.attr("fit_transform")(X, y);
        } else if (is_a(comp, "XYScaler")) {
            result = comp.attr("fit")(X, y).attr("transform")(X, y);
        } else {
            result = comp.attr("fit")(X, y).attr("transform")(X);
        }
        auto [Xn, yn] = zp::split_step_result(result, y);
        // The widths before and after the step are compared, so both tables need at least two
        // dimensions.
        const py::ssize_t n_in = X.attr("shape")[py::int_(1)].cast<py::ssize_t>();
        const py::ssize_t n_out = Xn.attr("shape")[py::int_(1)].cast<py::ssize_t>();
        // the column transformers' module is not imported for the check while no step can be one
        const bool widens = G.is_instance(comp, "FeatureUnion") || is_a(comp, "TSColumnTransformer");
        if (widens) {
            // Example: a step takes 3 columns to 5, and a later step has feature columns [1, 2]
            // and a look-back of 4. That step ends up with columns [1, 2, 3, 4] and look-backs [4,
            // 4, 1, 1]. New columns are taken to sit at positions n_in to n_out - 1, after the
            // existing ones.
            const py::ssize_t d = n_out - n_in;
            // The bound leaves out the final estimator, whose settings are not widened.
            for (py::ssize_t q = p + 1; q + 1 < n_steps; ++q) {
                py::object later = steps[q][py::int_(1)];
                py::object params = later.attr("get_params")();
                // Both settings must stay the same length, so a step that lacks either one is left
                // as it is.
                if (!params.contains("feature_columns") || !params.contains("lookback_win")) continue;
                py::object fc = later.attr("feature_columns");
                // Counted before the list grows: a single look-back is repeated for the original
                // columns only.
                const py::ssize_t k = py::len(fc);
                // A new list is built instead of appending to the old one, because the list pushed
                // into the steps may be the very object the Forecaster and other steps hold. `fit`
                // pushes the original settings again before this method runs, so the widening does
                // not pile up over repeated fits.
                py::list widened;
                for (py::handle c : fc) widened.append(c);
                for (py::ssize_t c = n_in; c < n_out; ++c) widened.append(c);
                later.attr("feature_columns") = widened;
                py::object lb = later.attr("lookback_win");
                py::list lbs;
                // A list already holds one entry per column and is copied; anything else counts as
                // one setting for all k columns.
                if (PyList_Check(lb.ptr())) {
                    for (py::handle v : lb) lbs.append(v);
                } else {
                    for (py::ssize_t i = 0; i < k; ++i) lbs.append(lb);
                }
                // An added column gets a look-back of 1. If the table did not grow, d is 0 or less
                // and nothing is appended.
                for (py::ssize_t i = 0; i < d; ++i) lbs.append(1);
                later.attr("lookback_win") = lbs;
            }
        }
        // A narrower table is only logged and fitting goes on, although column positions set for
        // later steps may then point at other columns or past the end.
        if (n_out < n_in)
            G("LOGGER").attr("info")("Applying %s has reduced the number of columns. It may results in violation",
                                     py::str(name));
        X = Xn;
        y = yn;
    }
    return py::make_tuple(X, y);
}

// The counterpart of the fitting chain for prediction: it calls `transform` alone, so the steps
// keep what they learned in `fit`.
py::object forward_data_transformation(py::object self, py::object X, py::object y) {
    py::list steps = py::list(zp::read<StepsParams>(self).steps);
    for (std::size_t p = 0; p + 1 < py::len(steps); ++p) {
        auto [Xn, yn] = zp::split_step_result(steps[p][py::int_(1)].attr("transform")(X), y);
        X = Xn;
        y = yn;
    }
    return py::make_tuple(X, y);
}

// Rows z of one (prediction, target) each, horizon values along a row: blocks of K rows
// become one row listing horizon step 1 of all K targets, then step 2, ...
py::object regroup_by_target(py::object z, py::ssize_t K) {
    // Checked up front because an integer division by zero in C++ is undefined, not an exception.
    if (K == 0) zp::raise(PyExc_ZeroDivisionError, "division by zero: target_columns is empty");
    py::object np = G("np");
    z = np.attr("asarray")(z);
    const py::ssize_t rows = z.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    // Rounded down, so 7 rows for 2 targets give 3 complete blocks and the last row is dropped
    // with a warning.
    const py::ssize_t c = rows / K;
    if (c * K != rows)
        G("LOGGER").attr("warning")("The inverse transformation gave %d rows, not a multiple of the %d target "
                                    "columns; the last %d rows are dropped",
                                    rows, K, rows - c * K);
    // Fewer rows than targets leave no complete block. This needs its own return because numpy
    // cannot work out a -1 dimension for an array without elements. The empty result keeps the
    // width a full one would have, with a one-dimensional input counted as one column.
    if (c == 0) {
        py::object cols = py::len(z.attr("shape")) > 1 ? py::int_(z.attr("shape")[py::int_(1)].cast<py::ssize_t>() * K)
                                                      : py::int_(K);
        return np.attr("empty")(py::make_tuple(0, cols), "dtype"_a = z.attr("dtype"));
    }
    py::object head = z[py::slice(0, c * K, 1)];
    // For 2 targets and 3 steps, the rows [1, 2, 3] and [7, 8, 9] form one block. Swapping the
    // last two axes pairs the targets within a step, and flattening gives [1, 7, 2, 8, 3, 9].
    // `predict` relies on this order when it folds a forecast into one row per step.
    return head.attr("reshape")(py::make_tuple(c, K, -1)).attr("transpose")(py::make_tuple(0, 2, 1))
        .attr("reshape")(py::make_tuple(c, -1));
}

py::object inverse_data_transformation(py::object self, py::object y) {
    py::list steps = py::list(zp::read<StepsParams>(self).steps);
    // Starts at the step before the final estimator and runs backwards, since the change made last
    // has to be undone first.
    for (py::ssize_t p = py::len(steps) - 2; p >= 0; --p) {
        py::object comp = steps[p][py::int_(1)];
        if (is_a(comp, "TargetTransformer")) {
            const auto params = zp::read<ForecasterParams>(self);  // only here: DeepAD runs this loop too
            const py::ssize_t K = py::len(params.target_columns);
            // With a horizon of 1 the rows already alternate between the targets, so a plain
            // reshape is enough: 5, 6, 7, 8 for 2 targets become [5, 6] and [7, 8]. A count that
            // is not a multiple of K raises here, whereas the other branch drops the surplus rows.
            if (params.pred_win.equal(py::int_(1)))
                y = comp.attr("inverse_transform")(y).attr("reshape")(py::make_tuple(-1, K));
            else
                y = regroup_by_target(comp.attr("inverse_transform")(y), K);
        } else if (is_a(comp, "DualTransformer")) {
            y = comp.attr("inverse_transform")(y);
        }
    }
    return y;
}

const zp::Method kCheckX{"_check_X", "(self, X)", check_X,
                         "An array comes back as a copy of object elements whose feature and target columns "
                         "hold floats; any other input unchanged."};
const zp::Method kStoreLookback{"_store_lookback_history_X", "(self, X)", store_lookback_history_X,
                                "Keeps a copy of the last m rows of X (m the largest look-back) in "
                                "`lookback_data_X`, or None when m is 0 or less."};
const zp::Method kAddLookback{"_add_lookback_history_to_X", "(self, X)", add_lookback_history_to_X,
                              "The stored look-back rows followed by X (a copy of them for X None)."};
const zp::Method kForwardFit{"_forward_fit_data_transformation", "(self, X, y=None)",
                             forward_fit_data_transformation,
                             "Fits and applies every step but the last, in order; returns (Xt, yt)."};
const zp::Method kForward{"_forward_data_transformation", "(self, X, y=None)", forward_data_transformation,
                          "Applies the fitted steps but the last, in order; returns (Xt, yt)."};
const zp::Method kInverse{"_inverse_data_transformation", "(self, y=None)", inverse_data_transformation,
                          "Maps predictions back through the target-changing steps, the last one first."};

py::object set_steps_for_fit(py::object self) {
    zp::push_window_params(self, {kPushed[0], kPushed[1], kPushed[2], kPushed[3], kPushed[4], kPushed[5]});
    return py::none();
}
const zp::Method kSetSteps{"_set_steps_for_fit", "(self)", set_steps_for_fit,
                           "Pushes the window parameters into every step that declares them."};

// Sets the input and output dimensions of a deep-learning final estimator from the data it is
// about to be fitted on, overwriting what it had. Other estimators leave at one of the checks
// below unchanged. yt is a reference because the flattened case has to hand a reshaped target back
// to `fit`.
void deep_learning_setup(const ForecasterParams &p, py::object final_est, py::object Xt, py::object &yt) {
    if (!zp::has_callable_attr(final_est, "set_params")) return;
    if (!final_est.attr("get_params")().contains("input_dimension")) return;
    if (!final_est.attr("get_params")().contains("output_dimension")) return;
    if (!zp::py_truth(G("check_model_type_is_dl")(final_est))) return;
    py::object s = Xt.attr("shape");
    py::dict params = final_est.attr("get_params")();
    py::object d = params["input_dimension"];
    // The length of the estimator's present `input_dimension` decides the form. For Xt of shape
    // (100, 24, 3), two entries give (24, 3) and one entry gives (24,); the two-entry form needs
    // Xt to have three dimensions.
    py::object input_dim = py::len(d) >= 2 ? py::object(py::make_tuple(s[py::int_(1)], s[py::int_(2)]))
                                           : py::object(py::make_tuple(s[py::int_(1)]));
    const py::object &pred_win = p.pred_win;
    py::object n_targets = py::int_(py::len(p.target_columns));
    py::object output_dim;
    if (params.contains("output_type")) {
        py::object kind = params["output_type"];
        // With a horizon of 4 and 2 targets, "flatten" sets an output of 8 and reshapes yt to 8
        // values per window, while "structured" sets (4, 2) and leaves yt alone. Any other value
        // raises.
        if (kind.equal(py::str("flatten"))) {
            output_dim = pred_win * n_targets;
            yt = yt.attr("reshape")(py::make_tuple(Xt.attr("shape")[py::int_(0)], output_dim));
        } else if (kind.equal(py::str("structured"))) {
            output_dim = py::make_tuple(pred_win, n_targets);
        } else {
            zp::raise(PyExc_Exception, "Output Dimension is not set properly");
        }
    } else {
        output_dim = pred_win * n_targets;
    }
    final_est.attr("set_params")("input_dimension"_a = input_dim);
    final_est.attr("set_params")("output_dimension"_a = output_dim);
}

py::object fit(py::object self, py::object X, py::object y) {
    // before the input check, which needs the column lists that a forecaster built without
    // its window settings lacks as well: the missing look-back is the error to report
    const auto p = zp::read<ForecasterParams>(self);
    if (p.lookback_win.is_none() && !is_state_space(self))
        zp::raise(PyExc_Exception, "Set the lookback window to integer value");
    X = kCheckX(self, X);
    // A state-space final estimator gets the table without stored look-back rows and without the
    // dimension setup.
    const bool state_space = is_state_space(self);
    if (!state_space && zp::py_truth(p.store_lookback_history)) require_resolved_lookback(p.lookback_win);
    kSetSteps(self);
    py::object Xt, yt;
    if (state_space) {
        std::tie(Xt, yt) = unpack2(kForwardFit(self, X, y));
    } else {
        // The rows are stored before the leading steps run. At prediction they are put before
        // untransformed rows and pass through the steps together with them, so storing transformed
        // rows would transform them twice.
        if (zp::py_truth(p.store_lookback_history)) kStoreLookback(self, X);
        std::tie(Xt, yt) = unpack2(kForwardFit(self, X, y));
        (void)Xt.attr("shape");
        // Has to follow the transformation, because the dimensions are read from the shape of Xt.
        deep_learning_setup(p, zp::final_step(self), Xt, yt);
    }
    const py::object &regressor = p.pred_interval_regressor;
    if (zp::py_truth(regressor)) {
        // The regressor gets a clone, so the pipeline's own final step is not fitted in this
        // branch. The regressor itself is the object given by the caller and is changed in place.
        regressor.attr("estimator") = zp::import_attr("sklearn.base", "clone")(zp::final_step(self));
        regressor.attr("fit")(Xt, yt);
    } else {
        // one target and one step give a one-column target: a single-output estimator of
        // scikit-learn is handed it as the vector it would make of it (and warn about)
        py::object final_est = zp::final_step(self);
        final_est.attr("fit")(Xt, zp::fit_target(final_est, yt));
    }
    return self;
}

// Follows the order of `fit` up to the transformed pair, with two differences: the table is used
// as given, without `_check_X`, and the final estimator's dimensions are not set.
py::object get_fit_X_y(py::object self, py::object X, py::object y) {
    const bool state_space = is_state_space(self);
    const auto p = zp::read<ForecasterParams>(self);
    if (p.lookback_win.is_none() && !state_space)
        zp::raise(PyExc_Exception, "Set the lookback window");
    if (!state_space && zp::py_truth(p.store_lookback_history)) require_resolved_lookback(p.lookback_win);
    kSetSteps(self);
    if (!state_space && zp::py_truth(p.store_lookback_history)) kStoreLookback(self, X);
    auto [Xt, yt] = unpack2(kForwardFit(self, X, y));
    return py::make_tuple(Xt, yt);
}

// The table the transforming steps see at prediction (steps 3 to 6 of the preparation).
py::object cut_for_prediction(py::object self, py::object X, const std::string &kind) {
    const auto p = zp::read<ForecasterParams>(self);
    // For 'training' the table is used alone. For the other kinds the stored rows go in front, and
    // without stored history X itself must contain the look-back rows.
    if (zp::py_truth(p.store_lookback_history) && kind != "training") X = kAddLookback(self, X);
    const py::object &pred_win = p.pred_win;
    // A forecast needs exactly one window: with 50 rows, a look-back of 24 and a horizon of 6,
    // rows 26 to 49 are kept and 6 zero rows follow, 30 in all.
    if (kind == "forecast") {
        py::object m = max_lookback(p.lookback_win);
        const py::ssize_t n = X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
        const py::ssize_t mm = rows_of_setting(m, "the largest look-back of lookback_win");
        if (n - mm < 0) zp::raise(PyExc_Exception, "lookback window cannot be greater than the data-set size.");
        // The start is counted from the front. With a look-back of 0 it equals n and selects no
        // rows, where a start of -0 would select them all.
        X = X[py::make_tuple(rows_from(n - mm), all_rows())];
        if (above_zero(pred_win)) X = append_zero_rows(X, pred_win);
    } else if (kind == "rolling" && above_zero(pred_win)) {
        X = append_zero_rows(X, pred_win);
    }
    return X;
}

std::string kind_text(py::handle prediction_type) {
    // A value that is not text becomes a text equal to none of the kinds, so it passes the
    // comparisons without an error and gets no zero rows.
    return PyUnicode_Check(prediction_type.ptr()) ? prediction_type.cast<std::string>() : std::string("\x01");
}

py::object get_predict_X(py::object self, py::object X, py::object prediction_type) {
    X = kCheckX(self, X);
    // The state-space case skips the cut and the zero rows; `predict` hands the prediction type to
    // that estimator instead.
    if (is_state_space(self)) return py::tuple(kForward(self, X, py::none()))[0];
    X = cut_for_prediction(self, X, kind_text(prediction_type));
    return py::tuple(kForward(self, X, py::none()))[0];
}
const zp::Method kGetPredictX{"_get_predict_X", "(self, X, prediction_type='forecast')", get_predict_X,
                              "The transformed input `predict` hands to the final estimator."};

py::object rows_of(py::handle a) { return a.attr("shape")[py::int_(0)]; }

// The multiply-adds of a linear final step's prediction over Xt: its entries times the outputs of a
// row (the targets times the horizon, 1 where either is unset), which BlasOnOneThreadFor reads.
double prediction_macs(py::handle Xt, const ForecasterParams &p) {
    double entries = 0.0, outputs = 1.0;
    if (zp::attr_readable(Xt, "size")) entries = py::cast<double>(py::float_(Xt.attr("size")));
    // A text is a sequence too, and its length says nothing about the number of targets, so it is
    // excluded.
    if (py::isinstance<py::sequence>(p.target_columns) && !py::isinstance<py::str>(p.target_columns))
        outputs *= std::max(1.0, static_cast<double>(py::len(p.target_columns)));
    if (py::isinstance<py::int_>(p.pred_win) && !py::isinstance<py::bool_>(p.pred_win))
        outputs *= std::max(1.0, py::cast<double>(p.pred_win));
    return entries * outputs;
}

py::object predict(py::object self, py::object X, py::object prediction_type) {
    const std::string kind = kind_text(prediction_type);
    py::object final_est = zp::final_step(self);
    py::object Xt = kGetPredictX(self, X, prediction_type);
    const auto p = zp::read<ForecasterParams>(self);
    py::object y;
    if (is_state_space(self)) {
        y = final_est.attr("predict")(Xt, "prediction_type"_a = prediction_type);
        y = kInverse(self, y);
    } else {
        // a small prediction keeps the BLAS's threads asleep: woken, they would spin beside the serial
        // work after it (a detector's labelling of the predicted rows)
        const zentra::parallel::BlasOnOneThreadFor blas(prediction_macs(Xt, p));
        const py::object &regressor = p.pred_interval_regressor;
        if (zp::py_truth(regressor))
            y = regressor.attr("predict")(Xt, "alpha"_a = 0.05)[py::int_(0)];
        else
            y = final_est.attr("predict")(Xt);
        // Brings the output to one row per window, which the inverse steps and the forecast
        // reshape build on.
        y = y.attr("reshape")(py::make_tuple(rows_of(Xt), -1));
        // Predictions of a final estimator that declares `output_type` are not mapped back;
        // `predict_interval` makes the same distinction.
        if (!final_est.attr("get_params")().contains("output_type")) y = kInverse(self, y);
    }
    // The single forecast row lists all targets of step 1, then step 2, and so on. For 2 targets,
    // [1, 7, 2, 8] becomes the rows [1, 7] and [2, 8].
    if (kind == "forecast") y = y.attr("reshape")(py::make_tuple(-1, py::len(p.target_columns)));
    return y;
}
const zp::Method kPredict{"predict", "(self, X, prediction_type='forecast')", predict,
                          "Predictions of type 'forecast' (the horizon after the data, one row per step, one "
                          "column per target), 'rolling', 'training' or 'sliding'."};

py::object predict_interval(py::object self, py::object X, py::object prediction_type) {
    const std::string kind = kind_text(prediction_type);
    X = kCheckX(self, X);
    // Both refusals come before the table is cut and transformed, so a wrong setup is reported
    // before any of that work.
    if (is_state_space(self))
        zp::raise(PyExc_ValueError, "predict_interval needs an interval regressor's bounds; a StateSpaceEstimator "
                                    "final step predicts without them");
    const auto p = zp::read<ForecasterParams>(self);
    const py::object &regressor = p.pred_interval_regressor;
    if (!zp::py_truth(regressor))
        zp::raise(PyExc_ValueError, "predict_interval needs a pred_interval_regressor; this Forecaster has none");
    X = cut_for_prediction(self, X, kind);
    py::object Xt = py::tuple(kForward(self, X, py::none()))[0];
    py::object out = regressor.attr("predict")(Xt, "alpha"_a = 0.05);
    py::object y_pred = out[py::int_(0)];
    py::object y_pis = out[py::int_(1)];
    // The second axis of the bounds holds the lower one at 0 and the upper one at 1.
    py::object lower = y_pis[py::make_tuple(all_rows(), 0)];
    py::object upper = y_pis[py::make_tuple(all_rows(), 1)];
    py::object n = rows_of(Xt);
    py::object np = G("np");
    auto rows = [&](py::object a) { return np.attr("asarray")(a).attr("reshape")(py::make_tuple(n, -1)); };
    y_pred = rows(y_pred);
    lower = rows(lower);
    upper = rows(upper);
    if (!zp::final_step(self).attr("get_params")().contains("output_type")) {
        // The three tables are mapped back one by one, since the inverse steps work on a table
        // shaped like a prediction.
        y_pred = kInverse(self, y_pred);
        lower = kInverse(self, lower);
        upper = kInverse(self, upper);
    }
    if (kind == "forecast") {
        const py::ssize_t k = py::len(p.target_columns);
        y_pred = y_pred.attr("reshape")(py::make_tuple(-1, k));
        lower = lower.attr("reshape")(py::make_tuple(-1, k));
        upper = upper.attr("reshape")(py::make_tuple(-1, k));
    }
    // For 2 targets the result has 6 columns: two lower bounds, two predictions, two upper bounds.
    return np.attr("hstack")(py::make_tuple(lower, y_pred, upper));
}

// The truth is cut from X itself, so the y argument is not used.
py::object score(py::object self, py::object X, py::object /*y*/, py::object sample_weight) {
    X = kCheckX(self, X);
    py::object np = G("np");
    // the true horizons: row r holds the targets at rows r .. r + pred_win - 1, step by step
    const auto p = zp::read<ForecasterParams>(self);
    // Numpy reads a list of booleans as a mask and not as positions, which would pick other
    // columns without an error.
    zp::require_no_bool_position(p.target_columns);
    py::object targets = X[py::make_tuple(all_rows(), py::list(p.target_columns))].attr("copy")();
    const py::ssize_t n = targets.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    const py::ssize_t P = rows_of_setting(p.pred_win, "pred_win");
    py::list blocks;
    // With 10 rows and a horizon of 3 the blocks are rows 0-7, 1-8 and 2-9. All have 8 rows, and
    // side by side they put the targets of rows r, r + 1 and r + 2 into row r.
    for (py::ssize_t j = 0; j < P; ++j) blocks.append(targets[py::slice(j, n - P + j + 1, 1)]);
    // The cast is needed because `_check_X` returns arrays of object elements.
    py::object y_gt = np.attr("hstack")(blocks).attr("astype")(zentra::py::import_module("builtins").attr("float"));
    // Without stored history the first window can only predict the row after its look-back. With a
    // look-back of 4, the first 4 of those 8 rows are dropped and 4 remain, one per sliding
    // prediction. With stored history the earlier rows have a look-back as well, and all 8 stay.
    if (!zp::py_truth(p.store_lookback_history)) {
        py::object m = max_lookback(p.lookback_win);
        y_gt = y_gt[rows_from(rows_of_setting(m, "the largest look-back of lookback_win"))];
    }
    if (P < 1 || y_gt.attr("shape")[py::int_(0)].cast<py::ssize_t>() <= 0 || n - P + 1 <= 0)
        zp::raise(PyExc_ValueError, "score needs at least one complete window (look-back and pred_win rows) in X");
    py::object y_pred = kPredict(self, X, py::str("sliding"));
    const py::object &scoring = p.scoring;
    // Copied so that adding `sample_weight` does not write into the scorer's own arguments.
    py::dict kwargs;
    for (auto item : py::dict(scoring.attr("_kwargs"))) kwargs[item.first] = item.second;
    py::object fn = scoring.attr("_score_func");
    py::object sign = scoring.attr("_sign");
    if (!sample_weight.is_none()) {
        if (kwargs.contains("sample_weight"))
            zp::raise(PyExc_TypeError, "score(): got multiple values for keyword argument 'sample_weight'");
        kwargs["sample_weight"] = sample_weight;
    }
    // A mean absolute error of 2.5 with a sign of -1 gives -2.5, so a higher score is better.
    return sign * fn(y_gt, y_pred, **kwargs);
}


}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The windowed forecasting pipeline.";
    G.bind(m);
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    py::object pipeline = zp::import_attr("sklearn.pipeline", "Pipeline");
    m.attr("Pipeline") = pipeline;
    m.attr("FeatureUnion") = zp::import_attr("sklearn.pipeline", "FeatureUnion");
    m.attr("neg_mean_absolute_error_scorer") = zp::import_attr("sklearn.metrics._scorer", "neg_mean_absolute_error_scorer");
    // The names on the left are those the code passes to G and `is_a`; renaming one here means
    // changing it there as well.
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"DualTransformer", "zentra_ts_libs.deps.drell.preprocessing.transformer", "DualTransformer"},
                         {"XYScaler", "zentra_ts_libs.deps.drell.preprocessing.transformer", "XYScaler"},
                         {"TargetTransformer", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms",
                          "TargetTransformer"},
                         {"StateSpaceEstimator", "zentra_ts_libs.deps.drell.time_series.models.base",
                          "StateSpaceEstimator"},
                         {"TSColumnTransformer", "zentra_ts_libs.deps.drell.preprocessing.column_window_transformer",
                          "TSColumnTransformer"}});
    // the modules of ours whose functions fit and predict call load with this one: loaded at a
    // first call, their shared objects would be mapped there, with the GIL held
    zp::import_names(m, "zentra_ts_libs.deps.drell.utils.estimator_type_checks", {"check_model_type_is_dl"});
    zp::import_names(m, "zentra_ts_libs.deps.drell.utils.series_analysis_tools", {"get_max_lookback"});

    zp::ClassBuilder c(m, "Forecaster", {pipeline},
                       "A pipeline of (name, component) steps over a series table: the leading steps transform "
                       "the table and the target, the final estimator learns from the result. The window "
                       "parameters are pushed into every step that declares them before each fit.");
    c.init<ForecasterParams>();
    c.def("set_scoring", "(self, scoring)", set_scoring, "Replaces the scorer used by `score`.");
    // Registers the same handles the internal calls use, so name, signature and function are
    // stated once.
    c.def(kCheckX);
    c.def(kStoreLookback);
    c.def(kAddLookback);
    c.def(kForwardFit);
    c.def(kForward);
    c.def(kInverse);
    c.def("_get_fit_X_y", "(self, X, y=None)", get_fit_X_y,
          "The prepared training pair (Xt, yt): parameters pushed, look-back rows stored, leading steps fitted; "
          "the final estimator is not fitted.");
    c.def(kSetSteps);
    c.def("fit", "(self, X, y=None)", fit, "Fits the leading steps and the final estimator (or the interval "
                                          "regressor); returns the Forecaster.");
    c.def(kGetPredictX);
    c.def(kPredict);
    c.def("predict_interval", "(self, X, prediction_type='forecast')", predict_interval,
          "[lower bounds | predictions | upper bounds] from the interval regressor.");
    c.def("score", "(self, X, y=None, sample_weight=None)", score,
          "The scorer's sign times its score function of the true horizons cut from X and the sliding "
          "predictions.");
    c.finish();
}
