// ReconstructAD: a windowing pipeline whose final step reconstructs each look-back window
// (an encoder-decoder).  The window reconstruction error, the NaN-ignoring mean of the
// windowed data minus its reconstruction, is the raw anomaly score of the row where the
// window ends; the scoring methods turn these scores into anomaly scores, thresholds and
// labels (-1 anomaly, 1 normal).
//
// Internal calls go through the instance (method handles), so a subclass replacing one
// operation is used by the others.  The score functions and the deep-learning check are
// read from this module's namespace on each call (a test may patch them there).
#include "zentra/anomaly/residual_scores.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/declared_keywords.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/domain/anomaly_family.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/domain/residual_scoring.hpp"
#include "zentra/py/values.hpp"

#include <algorithm>
#include <vector>

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;
using namespace pybind11::literals;

namespace {

using namespace zentra::py::family;

// Handle on this module's namespace, bound in ZENTRA_MODULE before any method can run. The
// deep-learning check, Pipeline, TimeTensorTransformer and the score functions are looked up by
// name through it at call time, so a name used here must also be set or registered at the bottom
// of the file.
zp::Globals G;

// Shared by window_errors and fit, which both refuse windowed data that has neither two nor three
// dimensions.
constexpr const char *kReshape = "Reshape input data";

// Python's len: the first dimension of an array, the row count of a DataFrame. None has no length
// and raises a TypeError, so callers test X for None before counting.
py::ssize_t rows_of(py::handle a) { return py::len(a); }

// numpy's nanmean over axis 1, without the "Mean of empty slice" warning of windows that
// hold no value (their mean is NaN, which is the answer).
py::object quiet_nanmean(py::object a) {
    // The Python context manager is driven by hand: __enter__ saves the warning filters and
    // __exit__ has to run on both the normal and the failing path, or the added filter would stay
    // active for the whole process.
    py::object warnings = zentra::py::import_module("warnings");
    py::object scope = warnings.attr("catch_warnings")();
    scope.attr("__enter__")();
    py::object result;
    try {
        // The filter matches one message and one category, so other numpy warnings, such as those
        // about invalid values, still reach the user.
        warnings.attr("filterwarnings")("ignore", "message"_a = "Mean of empty slice",
                                        "category"_a = py::handle(PyExc_RuntimeWarning));
        result = zp::np().attr("nanmean")(a, "axis"_a = 1);
    } catch (...) {
        // The exit gets three None values, as if nothing had failed; it just restores the filters,
        // and the original exception goes on unchanged through the rethrow.
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    scope.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

// Window reconstruction errors of windowed data W and its reconstruction R, one column.
py::object window_errors(py::object W, py::object R) {
    // Both sides become arrays first, so that shapes can be compared and a DataFrame is not
    // aligned by its labels in the subtraction.
    W = zp::np().attr("asarray")(W);
    R = zp::np().attr("asarray")(R);
    const int rank = ndim_of(W);
    // Two dimensions mean one flattened window per row. A row [3, 5, NaN] reconstructed as [2, 2,
    // 7] has the differences [1, 3, NaN] and scores 2; the NaN is left out of both the sum and the
    // count.
    if (rank == 2) return quiet_nanmean(zp::np().attr("subtract")(W, R)).attr("reshape")(-1, 1);
    if (rank != 3) zp::raise(PyExc_Exception, kReshape);
    py::tuple ws = W.attr("shape"), rs = R.attr("shape");
    // A model may drop the trailing axis of single-column windows. Subtracting shape (n, w) from
    // (n, w, 1) would make numpy broadcast windows against time positions, which fails, or pairs
    // the wrong values when n equals w, so the axis is put back first.
    if (ws[2].cast<py::ssize_t>() == 1 && !ws.equal(rs) && ndim_of(R) == 2)
        R = R.attr("reshape")(ws[0], ws[1], 1);
    // The mean runs over time first and then over columns, so each column holding a value weighs
    // the same however many NaN it has. Differences [2, NaN] in one column and [0, 0] in another
    // give 2 and 0, hence 1, where one pooled mean would give 2/3.
    py::object per_column = quiet_nanmean(zp::np().attr("subtract")(W, R));
    return quiet_nanmean(per_column).attr("reshape")(-1, 1);
}

// In place: every score strictly above the threshold becomes -1, every other one 1.
bool is_exact_int(py::handle v) { return Py_TYPE(v.ptr()) == &PyLong_Type; }

// ---------------------------------------------------------------- construction, history


py::object store_lookback_history(py::object self, py::object X) {
    // The attribute name is the link to add_lookback_history below: both must use the same string,
    // or new rows would be scored without the rows kept here.
    zp::store_lookback_rows(self, X, "lookback_data_X_");
    return py::none();
}
const zp::Method kStore{"_store_lookback_history_X", "(self, X)", store_lookback_history,
                        "Keeps the last lookback_win rows of X (all rows when X has fewer) as lookback_data_X_, or "
                        "None when lookback_win is not above 0."};

py::object add_lookback_history(py::object self, py::object X) { return zp::add_lookback_rows(self, X, "lookback_data_X_"); }
const zp::Method kAddHistory{"_add_lookback_history_to_X", "(self, X)", add_lookback_history,
                             "The stored look-back rows followed by the rows of X (a new array); X itself when "
                             "lookback_win is not above 0; for X None a copy of the history (None without one)."};

// Runs the windowing steps in order, feeding each the output of the one before. The final step is
// left to fit, which needs the windows themselves both to train the model and to compute its
// errors.
py::object forward_fit(py::object self, py::object X, py::object y) {
    // The copy protects the caller's table from steps that transform in place.
    py::object Xt = deep_copy(X), yt = y;
    py::list steps(self.attr("steps"));
    // Written as i + 1 < size because size is unsigned: size - 1 on an empty list would wrap to a
    // huge bound.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        py::object step = steps[i][py::int_(1)];
        // fit_transform is preferred where a step has it. Otherwise fit must return the fitted
        // step, as scikit-learn estimators do, because transform is called on its result.
        py::object result = zp::has_attr(step, "fit_transform") ? step.attr("fit_transform")(Xt, yt)
                                                                 : step.attr("fit")(Xt, yt).attr("transform")(Xt);
        // A step that returns a pair replaces both the data and the target seen by the steps after
        // it. The last target is dropped at the end, since the model learns to reproduce its own
        // input.
        if (PyTuple_Check(result.ptr())) {
            auto [first, second] = zp::unpack_pair(result);
            Xt = first;
            yt = second;
        } else {
            Xt = result;
        }
    }
    return Xt;
}
const zp::Method kForwardFit{"_forward_fit_data_transformation", "(self, X, y=None)", forward_fit,
                             "Fits every step but the last on a copy of X and returns the windowed data (the first "
                             "member of a pair result)."};

// The counterpart of forward_fit for new rows: the steps keep what they learned in fit.
// lookback_win here is the number of rows really put in front of X, which can be lower than the
// parameter of the same name.
py::object forward(py::object self, py::object X, py::object is_lookback_appended, py::object lookback_win) {
    py::object Xt = deep_copy(X);
    py::list steps(self.attr("steps"));
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        py::object step = steps[i][py::int_(1)];
        py::dict kw;
        // The keywords are passed on declaration alone, because an ordinary transformer such as a
        // scaler would fail with a TypeError on an argument its transform does not know.
        if (zp::operation_declares(step, "transform", "is_lookback_appended"))
            kw["is_lookback_appended"] = is_lookback_appended;
        if (zp::operation_declares(step, "transform", "lookback_win")) kw["lookback_win"] = lookback_win;
        py::object result = step.attr("transform")(Xt, **kw);
        // Of a pair just the windows go on; the targets have no use here because the windows are
        // compared with their own reconstruction.
        Xt = PyTuple_Check(result.ptr()) ? py::object(zp::unpack_pair(result).first) : result;
    }
    return Xt;
}
const zp::Method kForward{"_forward_data_transformation", "(self, X, is_lookback_appended, lookback_win)", forward,
                          "Passes a copy of X through every step but the last without fitting; a step's transform "
                          "gets is_lookback_appended and lookback_win only when it declares them."};

// Runs at the start of each fit, so parameters changed on the pipeline since the last fit reach
// the steps again. It visits the final step too, and each component must offer get_params.
py::object set_steps_for_fit(py::object self) {
    static const char *names[] = {"lookback_win", "target_columns", "feature_columns", "time_column",
                                  "distance_metric"};
    py::list steps(self.attr("steps"));
    for (py::handle entry : steps) {
        py::object step = entry[py::int_(1)];
        py::dict kw;
        // A None on the pipeline is pushed as well and overwrites what the step had been given, so
        // a step's own lookback_win does not survive when the pipeline's is None.
        for (const char *name : names)
            if (step.attr("get_params")().contains(name)) kw[name] = self.attr(name);
        if (py::len(kw) > 0) step.attr("set_params")(**kw);
    }
    // A separate pass after the general one. The value is the constant 0 and not the pipeline's
    // own pred_win, so changing that parameter has no effect on the windows.
    for (py::handle entry : steps) {
        py::object step = entry[py::int_(1)];
        if (G.is_instance(step, "TimeTensorTransformer") && step.attr("get_params")().contains("pred_win"))
            step.attr("set_params")("pred_win"_a = 0);
    }
    return py::none();
}
const zp::Method kSetSteps{"_set_steps_for_fit", "(self)", set_steps_for_fit,
                           "Pushes lookback_win, target_columns, feature_columns, time_column and distance_metric "
                           "(None included) into every step that declares them, then pred_win 0 into every "
                           "TimeTensorTransformer."};

// ---------------------------------------------------------------- parameters

const zp::family::FamilySettings kFamily{
    true, false, 0, true, nullptr, "iid",
    "List of (name, component) pairs: windowing steps, then the reconstruction model.",
    "Pushed into every step that declares it (None included).",
    "Pushed into every step that declares it (None included).",
    "Pushed into every step that declares it; also the number of training rows kept as look-back history (an "
    "integer is needed when the history is stored).",
    "Stored only: windowing steps always get pred_win 0.",
    "Pushed into every step that declares it (None included).",
    "Keep the last lookback_win training rows and put them before new rows.",
    "Pushed into every step that declares it (None included).",
    "Window length of the scoring methods.",
    "\"iid\", \"Chi-Square\", \"Q-Score\", \"Sliding-Window\", \"Adaptive-Sliding-Window\" or \"Contextual-Anomaly\".",
    "Threshold of the scoring method; under \"iid\" a number or an array compared with the errors.",
    "Stored only.",
    "Stored only."};

// Declares the parameters shared by the anomaly pipelines with the defaults and descriptions of
// kFamily. The methods read them back from the instance through zp::read with this type on each
// use, so a changed parameter counts from the next call.
struct ReconstructADParams : zp::family::FamilyParams {
    template <class D>
    static void declare(D &d) {
        declare_family(d, kFamily);
        d.store_order({"feature_columns", "target_columns", "lookback_win", "time_column", "pred_win",
                       "store_lookback_history", "distance_metric", "observation_window", "scoring_method",
                       "scoring_threshold", "steps", "scoring_noise_adjustment", "reverse_windowing"});
    }
};

// The order matters: parameters are pushed before the windowing steps are fitted, the history is
// taken from the untransformed rows, and the model's input size is set before the model is fitted.
// training_error_, written last, is what the scoring methods read afterwards.
py::object fit(py::object self, py::object X, py::object /*y*/, py::object val_data) {
    kSetSteps(self);
    // The raw rows are kept, not the windows, because scoring puts them before new raw rows and
    // sends both through the steps together.
    if (zp::py_truth(zp::read<ReconstructADParams>(self).store_lookback_history)) kStore(self, X);
    py::object Xt = kForwardFit(self, deep_copy(X), py::none());
    py::object model = final_step(self);
    py::object is_dl = G("check_model_type_is_dl");
    // The tests go from general to specific: get_params is asked just on a model with a callable
    // set_params, and the deep-learning check runs just when input_dimension is one of its
    // parameters. Other models keep their settings untouched.
    if (zp::has_attr(model, "set_params") && PyCallable_Check(model.attr("set_params").ptr()) &&
        model.attr("get_params")().contains("input_dimension") && zp::py_truth(is_dl(model))) {
        py::object shape = zp::np().attr("shape")(Xt);
        const py::ssize_t rank = py::len(shape);
        py::object dimension;
        // The dimension leaves out the number of windows: windowed data of shape (97, 8) gives the
        // integer 8, and shape (97, 4, 2) gives the tuple (4, 2).
        if (rank == 2) dimension = shape[py::int_(1)];
        else if (rank == 3) dimension = py::make_tuple(shape[py::int_(1)], shape[py::int_(2)]);
        else zp::raise(PyExc_Exception, kReshape);
        model.attr("set_params")("input_dimension"_a = dimension);
    }
    py::object val_Xt = py::none();
    // Validation rows go through the steps just fitted on the training rows, without refitting and
    // without look-back rows in front, hence False and 0.
    if (!val_data.is_none()) val_Xt = kForward(self, deep_copy(val_data), py::bool_(false), py::int_(0));
    // A deep-learning model gets the windows both as input and as target, plus the validation
    // windows, or None without val_data. Another model gets the windows alone.
    if (zp::py_truth(is_dl(model))) model.attr("fit")(Xt, Xt, "val_data"_a = val_Xt);
    else model.attr("fit")(Xt);
    py::object errors = window_errors(Xt, model.attr("predict")(Xt));
    const py::ssize_t n = rows_of(X), have = rows_of(errors);
    // More windows than rows would make the padding below negative in length, and scores could no
    // longer be matched to rows, so this is refused with both counts in the message.
    if (have > n)
        zp::raise(PyExc_ValueError, "the windowing gave " + std::to_string(have) + " windows for " + std::to_string(n) +
                                        " training rows: at most one window per row is expected");
    // The first rows end no full window. With 100 rows and 97 windows, three NaN rows go in front,
    // so that row i of training_error_ belongs to row i of X. Padding at the end would shift each
    // score to the wrong row.
    if (have < n) {
        py::object pad = zp::np().attr("full")(py::make_tuple(n - have, 1), zp::np().attr("nan"));
        errors = zp::np().attr("concatenate")(py::make_tuple(pad, errors), "axis"_a = 0);
    }
    self.attr("training_error_") = errors;
    return self;
}

// ---------------------------------------------------------------- scores

py::object post_process(py::object self, py::object scores, zp::Truth return_threshold) {
    // The method, window length and threshold are read at call time, which is why
    // set_anomaly_scoring_params takes effect without a new fit. G is handed over so that the
    // score functions are found in this module's namespace.
    return zp::apply_score_method(G, zp::read<ReconstructADParams>(self).scoring_method, scores, zp::read<ReconstructADParams>(self).observation_window,
                                  zp::read<ReconstructADParams>(self).scoring_threshold, static_cast<bool>(return_threshold));
}
const zp::Method kPostProcess{
    "_post_process_anomaly", "(self, anomaly_score, return_threshold)", post_process,
    "The score function of scoring_method on a score column: the (scores, thresholds) pair (or its scores alone) "
    "for \"Chi-Square\", \"Q-Score\", \"Sliding-Window\" and \"Adaptive-Sliding-Window\", the segments for "
    "\"Contextual-Anomaly\"; any other name is refused."};

// Spreads the segments of the contextual method over m rows, which gives that method row scores
// that can be cut and labelled like the others.
py::object paint(py::object segments, py::ssize_t m) { return zp::paint_segments(segments, m); }

// Works in three stages: get the raw error column (new windows or the training errors), turn it
// into scores and thresholds by scoring_method, then cut the rows that prediction_type asks for.
// The label methods below build on it, except under "iid" with new rows.
py::object anomaly_score(py::object self, py::object X, zp::Truth return_threshold, py::object prediction_type) {
    const bool whole = zp::text_is(prediction_type, "training") || zp::text_is(prediction_type, "batch");
    py::object column;
    if (!X.is_none()) {
        py::object work = deep_copy(X);
        bool appended = false;
        py::ssize_t added = 0;
        // "training" and "batch" treat X as a complete table and score it without history. Other
        // types continue the training series, so the first new rows can end full windows.
        if (zp::py_truth(zp::read<ReconstructADParams>(self).store_lookback_history) && !whole) {
            work = kAddHistory(self, deep_copy(X));
            appended = true;
            // Counted from the result, not taken from lookback_win: with lookback_win 5 and a
            // training table of 3 rows just 3 rows are added, and none when lookback_win is not
            // above 0.
            added = rows_of(work) - rows_of(X);
        }
        py::object W = kForward(self, work, py::bool_(appended), py::int_(added));
        column = window_errors(W, final_step(self).attr("predict")(W));
    } else {
        // A copy, because callers write labels over the scores they get and would otherwise
        // destroy the stored training errors.
        column = deep_copy(self.attr("training_error_"));
    }
    py::object method = zp::read<ReconstructADParams>(self).scoring_method;
    py::object scores, thresholds;
    if (!zp::text_is(method, "iid") && !zp::text_is(method, "Contextual-Anomaly")) {
        // These score functions judge a row against the scores around it, so the training errors
        // go in front of the new ones. With 100 training rows and 10 new scores the function sees
        // 110 rows, and the cut at the end returns the new ones.
        if (!whole) column = zp::np().attr("concatenate")(py::make_tuple(self.attr("training_error_"), column), "axis"_a = 0);
        py::object result = kPostProcess(self, column, py::bool_(return_threshold.value));
        // The result is a pair exactly when thresholds were asked for; unpacking it in the other
        // case would fail or split the scores.
        if (return_threshold) std::tie(scores, thresholds) = zp::unpack_pair(result);
        else scores = result;
    } else if (zp::text_is(method, "Contextual-Anomaly")) {
        py::object segments = kPostProcess(self, column, py::bool_(return_threshold.value));
        scores = paint(segments, X.is_none() ? rows_of(column) : rows_of(X));
        // Painted scores are judged against zero, so the thresholds are a column of zeros in the
        // shape of the scores.
        thresholds = zp::np().attr("zeros")(scores.attr("shape"));
    } else {
        scores = column;
        // Under "iid" the thresholds returned here are a copy of the errors and not
        // scoring_threshold, which iid_threshold supplies when labels are made. Being a copy, they
        // stay intact when labels are written over the scores.
        thresholds = column.attr("copy")();
    }
    // Negative starts count from the end: -1 keeps the last row, and with 10 rows in X a start of
    // -10 keeps the last ten of 110. Start 0 keeps everything.
    py::ssize_t start = 0;
    if (zp::text_is(prediction_type, "recent")) start = -1;
    // without X, "sliding" returns as many rows as there are training rows
    else if (zp::text_is(prediction_type, "sliding"))
        start = -(X.is_none() ? rows_of(self.attr("training_error_")) : rows_of(X));
    py::object cut = scores[rows_from(start)];
    if (!return_threshold) return cut;
    // The zero column is returned uncut here and can be longer than the scores, so label callers
    // use the number 0 in its place.
    if (zp::text_is(method, "Contextual-Anomaly")) return py::make_tuple(cut, thresholds);
    return py::make_tuple(cut, thresholds[rows_from(start)]);
}
const zp::Method kAnomalyScore{
    "anomaly_score", "(self, X, return_threshold=False, prediction_type='recent')", anomaly_score,
    "Window reconstruction errors of X (after the stored look-back rows for \"recent\" and \"sliding\"), or the "
    "training errors when X is None, post-processed by scoring_method; \"recent\" gives the last row, \"sliding\" "
    "the last len(X) rows (as many as the training rows without X), the other types every row. With "
    "return_threshold, the pair (scores, thresholds)."};

// ---------------------------------------------------------------- prediction modes

// The "iid" window errors of new rows (after the stored look-back rows when kept), flat.
py::object iid_errors(py::object self, py::object X) {
    bool appended = false;
    py::ssize_t added = 0;
    // The stored rows are put in front on each call that reaches this helper, which includes the
    // "batch" path, whereas anomaly_score leaves them out there.
    if (zp::py_truth(zp::read<ReconstructADParams>(self).store_lookback_history)) {
        const py::ssize_t given = rows_of(X);
        X = kAddHistory(self, X);
        appended = true;
        added = rows_of(X) - given;
    }
    py::object W = kForward(self, X, py::bool_(appended), py::int_(added));
    // Flattened to one dimension so that the labels come out as a plain vector and a
    // one-dimensional threshold array lines up with the errors.
    return flat(window_errors(W, final_step(self).attr("predict")(W)));
}

// The "iid" threshold: a real number compared with every error, an array element by element
// (flattened when it has two or more dimensions).
py::object iid_threshold(py::object self) {
    py::object t = zp::read<ReconstructADParams>(self).scoring_threshold;
    // An array of shape (n, 1) is flattened to match the flat errors; compared as it is, it would
    // broadcast to n by n. Arrays with fewer than two dimensions pass unchanged.
    if (py::isinstance<py::array>(t)) return !is_exact_int(t) && ndim_of(t) >= 2 ? flat(t) : t;
    if (zp::is_real_number(t)) return t;
    zp::raise(PyExc_TypeError, "scoring_threshold must be a number or an array under \"iid\", got " +
                                   py::repr(t).cast<std::string>());
}

py::object predict_empty_test(py::object self, py::object X, py::object prediction_type, py::object start_index) {
    py::object method = zp::read<ReconstructADParams>(self).scoring_method;
    // The training errors are copied first, since the labels are written over the array they are
    // computed from.
    if (zp::text_is(method, "Contextual-Anomaly")) return label_in_place(deep_copy(self.attr("training_error_")), py::int_(0));
    if (zp::text_is(method, "iid")) {
        // PyNumber_Index takes Python and numpy integers and refuses floats. It returns a new
        // reference, hence the steal, or null with a Python error set, which is rethrown before
        // the slice is built.
        py::object start = py::reinterpret_steal<py::object>(PyNumber_Index(start_index.ptr()));
        if (!start) throw py::error_already_set();
        return deep_copy(self.attr("training_error_"))[py::reinterpret_steal<py::object>(
            PySlice_New(start.ptr(), Py_None, Py_None))];
    }
    auto [s, t] = zp::unpack_pair(
        kAnomalyScore(self, X, py::bool_(true), prediction_type));
    // Scores and thresholds are flattened alike, because a column of shape (n, 1) against a vector
    // of n would be compared as an n by n table.
    if (ndim_of(s) >= 2) s = flat(s);
    if (more_than_one_dim(t)) t = flat(t);
    return label_in_place(s, t);
}
const zp::Method kEmpty{
    "_predict_empty_test", "(self, X, prediction_type, start_index)", predict_empty_test,
    "The answer without new rows: \"iid\" gives the training errors from start_index on (values, not labels), "
    "\"Contextual-Anomaly\" the labels of every training error against 0, the other methods the labels of the "
    "scores anomaly_score gives for X None."};

// Returns the scores and hands the thresholds back through t, because some callers replace or
// reshape the thresholds before labelling.
py::object pair_scores(py::object self, py::object X, py::object prediction_type, py::object &t) {
    auto [s, thr] = zp::unpack_pair(kAnomalyScore(self, X, py::bool_(true), prediction_type));
    t = thr;
    return s;
}

// Answers None rather than raising for a type it does not serve. With rows, "iid" works on the
// window errors directly, the contextual method labels painted scores against 0, and the other
// methods use the score and threshold pair.
py::object predict_batch(py::object self, py::object X, py::object prediction_type) {
    if (!zp::text_is(prediction_type, "batch") && !zp::text_is(prediction_type, "training")) return py::none();
    if (X.is_none()) return kEmpty(self, X, prediction_type, py::int_(0));
    py::object method = zp::read<ReconstructADParams>(self).scoring_method;
    if (zp::text_is(method, "iid")) return label_in_place(iid_errors(self, X), iid_threshold(self)).attr("copy")();
    if (zp::text_is(method, "Contextual-Anomaly"))
        return label_in_place(kAnomalyScore(self, X, py::bool_(false), prediction_type),
                              py::int_(0));
    py::object t;
    py::object s = pair_scores(self, X, prediction_type, t);
    if (ndim_of(s) >= 2) s = flat(s);
    // The integer test comes first so that a plain 0 used as threshold is never asked for its
    // dimensions.
    if (!is_exact_int(t) && more_than_one_dim(t)) t = flat(t);
    return label_in_place(s, t);
}
const zp::Method kBatch{"_predict_batch", "(self, X, prediction_type='batch')", predict_batch,
                        "Labels of every window of X (\"batch\" and \"training\"; None for any other type)."};

py::object predict_recent(py::object self, py::object X, py::object prediction_type) {
    if (X.is_none()) return kEmpty(self, X, prediction_type, py::int_(-1));
    py::object method = zp::read<ReconstructADParams>(self).scoring_method;
    // All windows are labelled before the last label is taken, so an array threshold has to fit
    // the full error vector and not a single entry. The copy detaches the one label from the
    // larger array behind it.
    if (zp::text_is(method, "iid"))
        return label_in_place(iid_errors(self, X), iid_threshold(self))[rows_from(-1)].attr("copy")();
    py::object t;
    py::object s = pair_scores(self, X, prediction_type, t);
    // anomaly_score returns the contextual thresholds uncut, which need not fit the single score
    // left for "recent"; the scalar 0 stands for the same limit and fits any shape.
    if (zp::text_is(method, "Contextual-Anomaly")) t = py::int_(0);
    return label_in_place(s, t);
}
const zp::Method kRecent{"_predict_recent", "(self, X, prediction_type='recent')", predict_recent,
                         "The label of the last window (one entry)."};

py::object predict_sliding(py::object self, py::object X, py::object prediction_type) {
    if (X.is_none()) return kEmpty(self, X, prediction_type, py::int_(0));
    py::object method = zp::read<ReconstructADParams>(self).scoring_method;
    if (zp::text_is(method, "iid")) {
        py::object labels = label_in_place(iid_errors(self, X), iid_threshold(self));
        return labels[rows_from(-rows_of(labels))].attr("copy")();
    }
    py::object t;
    py::object s = pair_scores(self, X, prediction_type, t);
    if (zp::text_is(method, "Contextual-Anomaly")) t = py::int_(0);
    if (ndim_of(s) > 1) s = flat(s);
    if (!is_exact_int(t) && more_than_one_dim(t)) t = flat(t);
    // The return value is not needed because the labels are written into s itself; the cut below
    // then works on labels.
    label_in_place(s, t);
    const py::ssize_t n = rows_of(X), have = rows_of(s);
    // With 10 rows in X and 13 labels the cut starts at 3 and keeps the last ten. When there are
    // as many labels as rows, or fewer, they are returned as they are.
    return n > 0 && n < have ? py::object(s[rows_from(have - n)]) : s;
}
const zp::Method kSliding{"_predict_sliding", "(self, X, prediction_type='sliding')", predict_sliding,
                          "Labels of the windows ending at the rows of X (the last len(X) labels)."};

// The first slot of the routing table belongs to the label methods, which this class does not
// have, hence the null. The others are method handles, so a subclass that overrides one prediction
// mode has its version called.
py::object predict(py::object self, py::object X, py::object prediction_type) {
    return route_prediction({nullptr, kRecent, kSliding, kBatch}, self, X, prediction_type);
}

// ---------------------------------------------------------------- class

void init_hook(zp::Args &a) { G("Pipeline").attr("__init__")(a.self(), a["steps"]); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The reconstruction anomaly pipeline ReconstructAD.";
    // Binding comes before anything else uses the namespace, because the methods and init_hook
    // look their names up through G.
    G.bind(m);
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    // Pipeline is imported at once because it is the base class given to ClassBuilder below. It is
    // also set as a module attribute, since init_hook looks it up by that name.
    py::object pipeline = zp::import_attr("sklearn.pipeline", "Pipeline");
    m.attr("Pipeline") = pipeline;
    const char *scores = "zentra_ts_libs.deps.drell.time_series.utils.anomaly";
    // These names are registered with their import paths instead of being imported here. The keys
    // must match the strings used with G in this file and the score function names that the shared
    // scoring helper looks up.
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"TimeTensorTransformer", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms",
                          "TimeTensorTransformer"},
                         {"check_model_type_is_dl", "zentra_ts_libs.deps.drell.utils.estimator_type_checks",
                          "check_model_type_is_dl"},
                         {"chi_square_score", scores, "chi_square_score"},
                         {"q_score", scores, "q_score"},
                         {"window_score", scores, "window_score"},
                         {"adaptive_window_score", scores, "adaptive_window_score"},
                         {"contextual_score", scores, "contextual_score"}});

    zp::ClassBuilder c(m, "ReconstructAD", {pipeline},
                       "A windowing pipeline whose final step reconstructs each look-back window: the mean of the "
                       "windowed data minus its reconstruction (signed, NaN ignored) is the anomaly score of the "
                       "row where the window ends, and scores above the threshold are labelled -1, the others 1.\n\n"
                       "The error is signed: differences above and below the reconstruction cancel within a "
                       "window, and a window reconstructed above the data scores below 0.");
    // The hook passes steps to Pipeline.__init__, so the object is also set up as a scikit-learn
    // pipeline and its steps list is there for the methods above.
    c.init<ReconstructADParams>(init_hook);
    c.def(kForwardFit);
    c.def("set_anomaly_scoring_params", "(self, scoring_method, scoring_threshold)", set_scoring,
          "Replaces scoring_method and scoring_threshold; nothing is refitted.");
    c.def(kForward);
    c.def(kSetSteps);
    c.def("fit", "(self, X, y=None, val_data=None)", fit,
          "Pushes the window parameters, keeps the look-back history, fits the windowing steps on a copy of X and "
          "the reconstruction model on the windows (a deep-learning model with the windows as input and target, "
          "its input_dimension set, and the windows of val_data), and keeps training_error_: one row per training "
          "row, NaN for the rows that end no window. y is ignored.");
    c.def(kStore);
    c.def(kAddHistory);
    c.def(kBatch);
    c.def(kSliding);
    c.def(kRecent);
    c.def(kEmpty);
    c.def("predict", "(self, X, prediction_type='recent')", predict,
          "Labels (-1 anomaly, 1 normal) by the prediction mode of prediction_type (\"recent\", \"sliding\", "
          "\"batch\" or \"training\"); under \"iid\" without X, the training errors themselves.");
    c.def(kAnomalyScore);
    c.def(kPostProcess);
    c.finish();
}
