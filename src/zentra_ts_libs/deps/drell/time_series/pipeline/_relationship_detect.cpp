// RelationshipAD: a pipeline whose final step models how the series relate to each other
// (a graphical model, a covariance detector, the translation-residual detector) and scores
// each row or window of the prepared table.  Those raw scores become anomaly scores,
// thresholds and labels (-1 anomaly, 1 normal) by the scoring method; the label methods
// ("..._label") label by thresholds of reference scores, one-shot or expanding.
//
// Internal calls go through the instance (method handles).  The expanding labels run on
// the threshold kernels over growing prefixes (zentra/anomaly).
#include "zentra/anomaly/expanding_thresholds.hpp"
#include "zentra/anomaly/residual_scores.hpp"
#include "zentra/anomaly/thresholds.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/declared_keywords.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/domain/anomaly_family.hpp"
#include "zentra/domain/anomaly_family_labels.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/domain/residual_scoring.hpp"
#include "zentra/py/values.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;
using namespace pybind11::literals;

namespace {

using namespace zentra::py::family;

// Handle on this module's namespace, bound in ZENTRA_MODULE. The detector class,
// TimeTensorTransformer, AnomalyPipeline and the score functions are resolved through it by name
// when needed, so these strings must agree with the names registered at the bottom.
zp::Globals G;


// Python's len, so it counts the rows of arrays and DataFrames alike and raises on None. For a
// tuple it would give the number of members, which is why transformed data goes through data_rows
// instead.
py::ssize_t rows_of(py::handle a) { return py::len(a); }
// Rows of transformed data: a pair handed on whole counts the rows of its first member.
py::ssize_t data_rows(py::handle a) { return PyTuple_Check(a.ptr()) ? py::len(a[py::int_(0)]) : py::len(a); }
// Makes a vector of n scores an (n, 1) column and leaves other ranks alone. training_error_ is
// two-dimensional, and numpy refuses to concatenate arrays of different rank with it.
py::object as_column(py::object a) {
    a = zp::np().attr("asarray")(a);
    return ndim_of(a) == 1 ? a.attr("reshape")(-1, 1) : a;
}
// The one detector type that changes how data travels through the pipeline. The class is resolved
// by name through G, so a replacement put in this module's namespace is the one tested against.
bool final_takes_pairs(py::object self) { return G.is_instance(final_step(self), "Translation_residual_detector"); }

// A tuple result goes on by its first member, or whole to a translation-residual detector.
py::object passed_on(py::object self, py::object result) {
    // Applied after each step, not just the last transformer, so with a translation-residual
    // detector at the end the next transformer also receives the whole pair.
    if (!PyTuple_Check(result.ptr()) || final_takes_pairs(self)) return result;
    return result[py::int_(0)];
}

// In place: every score strictly above the threshold becomes -1, every other one 1.

// ---------------------------------------------------------------- history, transformations


py::object store_lookback_history(py::object self, py::object X) {
    // The attribute has no trailing underscore here, and add_lookback_history must use exactly the
    // same name to find the rows.
    zp::store_lookback_rows(self, X, "lookback_data_X");
    return py::none();
}
const zp::Method kStore{"_store_lookback_history_X", "(self, X)", store_lookback_history,
                        "Keeps the last lookback_win rows of X (all rows when X has fewer) as lookback_data_X, or "
                        "None when lookback_win is not above 0."};

py::object add_lookback_history(py::object self, py::object X) { return zp::add_lookback_rows(self, X, "lookback_data_X"); }
const zp::Method kAddHistory{"_add_lookback_history_to_X", "(self, X)", add_lookback_history,
                             "The stored look-back rows followed by the rows of X (a new array); X itself when "
                             "lookback_win is not above 0; for X None a copy of the history (None without one)."};

// Chains the transformers like the steps of a scikit-learn fit, leaving out the final step. The
// same y goes to each step: the second member of a pair does not replace it.
py::object forward_fit(py::object self, py::object X, py::object y) {
    // No copy is taken, so a transformer working in place changes the table it is given. fit
    // therefore passes its own copy, and any other caller has to do the same.
    py::object Xt = X;
    py::list steps(self.attr("steps"));
    // Comparing i + 1 with the size keeps the unsigned arithmetic from wrapping when the list of
    // steps is empty.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        py::object step = steps[i][py::int_(1)];
        // Without fit_transform, the object returned by fit is the one that transforms, so fit has
        // to return the fitted step.
        py::object result = zp::has_attr(step, "fit_transform") ? step.attr("fit_transform")(Xt, y)
                                                                 : step.attr("fit")(Xt, y).attr("transform")(Xt);
        Xt = passed_on(self, result);
    }
    return Xt;
}
const zp::Method kForwardFit{"_forward_fit_data_transformation", "(self, X, y=None)", forward_fit,
                             "Fits every step but the last on X (not copied) and returns the transformed data: a "
                             "pair result goes on by its first member, or whole to a Translation_residual_detector."};

// Applies the fitted transformers to new rows. As in forward_fit nothing is copied, and the
// callers here hand in a copy. lookback_win is the number of history rows really added, or 0.
py::object forward(py::object self, py::object X, py::object is_lookback_appended, py::object lookback_win) {
    py::object Xt = X;
    py::list steps(self.attr("steps"));
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        py::object step = steps[i][py::int_(1)];
        py::dict kw;
        // Each step is asked whether its transform declares the keyword, so ordinary transformers
        // are called with the data alone and do not fail on an unknown argument.
        if (zp::operation_declares(step, "transform", "is_lookback_appended"))
            kw["is_lookback_appended"] = is_lookback_appended;
        if (zp::operation_declares(step, "transform", "lookback_win")) kw["lookback_win"] = lookback_win;
        Xt = passed_on(self, step.attr("transform")(Xt, **kw));
    }
    return Xt;
}
const zp::Method kForward{"_forward_data_transformation", "(self, X, is_lookback_appended, lookback_win)", forward,
                          "Passes X (not copied) through every step but the last without fitting; a step's "
                          "transform gets is_lookback_appended and lookback_win only when it declares them."};

// Called by fit before the transformers are fitted, so that the windows are built with the
// pipeline's current settings. All steps are visited, the detector included, and each needs
// get_params.
py::object set_steps_for_fit(py::object self) {
    static const char *names[] = {"lookback_win", "target_columns", "feature_columns", "time_column",
                                  "distance_metric"};
    py::list steps(self.attr("steps"));
    for (py::handle entry : steps) {
        py::object step = entry[py::int_(1)];
        py::dict kw;
        for (const char *name : names) {
            py::object value = self.attr(name);
            // A None on the pipeline leaves the step's own setting in place: with lookback_win
            // None, a step created with 12 keeps 12.
            if (step.attr("get_params")().contains(name) && !value.is_none()) kw[name] = value;
        }
        if (py::len(kw) > 0) step.attr("set_params")(**kw);
    }
    // Done after the general pass, and with a fixed 0: the pipeline's own pred_win is not
    // consulted.
    for (py::handle entry : steps) {
        py::object step = entry[py::int_(1)];
        if (G.is_instance(step, "TimeTensorTransformer") && step.attr("get_params")().contains("pred_win"))
            step.attr("set_params")("pred_win"_a = 0);
    }
    return py::none();
}
const zp::Method kSetSteps{"_set_steps_for_fit", "(self)", set_steps_for_fit,
                           "Pushes the window parameters that are not None (lookback_win, target_columns, "
                           "feature_columns, time_column, distance_metric) into every step that declares them, then "
                           "pred_win 0 into every TimeTensorTransformer."};

// Scoring rests entirely on the final step's anomaly_score, so fit calls this before it changes or
// fits any step, and an unsuitable detector is reported without the cost of fitting the
// transformers.
py::object validate_estimator(py::object self) {
    py::object model = final_step(self);
    // An attribute that exists but is None, or is not callable, counts as missing, just like one
    // that is absent.
    py::object score = zp::has_attr(model, "anomaly_score") ? py::object(model.attr("anomaly_score")) : py::none();
    if (!zp::py_truth(score) || !PyCallable_Check(score.ptr()))
        zp::raise(PyExc_Exception, "The Estimator does not have anomaly_score function");
    return py::none();
}
const zp::Method kValidate{"_validate_estimator", "(self)", validate_estimator,
                           "Refuses a final step without a callable anomaly_score."};

// ---------------------------------------------------------------- parameters

const zp::family::FamilySettings kFamily{
    true, false, 0, true, nullptr, "iid",
    "List of (name, component) pairs: data transformers, then the relationship detector.",
    "Pushed into every step that declares it, unless None.",
    "Pushed into every step that declares it, unless None.",
    "Pushed into every step that declares it, unless None; also the number of training rows kept as look-back "
    "history (an integer is needed when the history is stored).",
    "Stored only: windowing steps always get pred_win 0.",
    "Pushed into every step that declares it, unless None.",
    "Keep the last lookback_win training rows and put them before new rows.",
    "Pushed into every step that declares it, unless None.",
    "Window length of the scoring methods.",
    "\"iid\", \"Chi-Square\", \"Q-Score\", \"Sliding-Window\", \"Adaptive-Sliding-Window\", \"Contextual-Anomaly\", "
    "or a label method (\"<family>_label\", \"<family>_oneshot_label\").",
    "Threshold of the scoring method, or the setting of a label method's family.",
    "Noise floor of the label methods: when no returned score exceeds it, every row is normal.",
    "Stored only."};

// Declares the shared pipeline parameters with this class's defaults and descriptions. The methods
// read them through zp::read with this type on each call, so a changed scoring method or threshold
// applies without refitting.
struct RelationshipADParams : zp::family::FamilyParams {
    template <class D>
    static void declare(D &d) {
        declare_family(d, kFamily);
        d.store_order({"feature_columns", "target_columns", "lookback_win", "time_column", "pred_win",
                       "store_lookback_history", "observation_window", "scoring_method", "scoring_threshold",
                       "distance_metric", "steps", "scoring_noise_adjustment", "reverse_windowing"});
    }
};

// Validates, pushes parameters, keeps the history, fits the transformers, fits the detector, then
// scores the training rows. Each stage relies on the ones before it, and training_error_ at the
// end is the reference for later scores, thresholds and labels.
py::object fit(py::object self, py::object X, py::object y) {
    // The shape is recorded from the untransformed X, since windowing may shorten the table and
    // the row count is needed below to line scores up with rows. X must therefore have a shape
    // attribute; a plain list fails here.
    self.attr("train_shape_") = X.attr("shape");
    kValidate(self);
    kSetSteps(self);
    // One copy serves both the history and the transformers. The history is taken first, before
    // forward_fit, which does not copy, passes the table to steps that might change it.
    py::object Xc = deep_copy(X);
    if (zp::py_truth(zp::read<RelationshipADParams>(self).store_lookback_history)) kStore(self, Xc);
    // The transformers are fitted without a target; y goes to the detector alone.
    py::object Xt = kForwardFit(self, Xc, py::none());
    py::object model = final_step(self);
    try {
        model.attr("fit")(Xt, y);
    } catch (py::error_already_set &e) {
        zp::pass_interrupts(e);
        // The clearer message replaces the detector's error just when a pair was passed whole to a
        // translation-residual detector. Any other failure is rethrown as it came.
        if (!PyTuple_Check(Xt.ptr()) || !final_takes_pairs(self)) throw;
        // the detector selects columns of a table: a pair from a windowing step cannot be indexed so
        py::raise_from(e, PyExc_ValueError,
                       "a Translation_residual_detector receives the pair (windowed inputs, windowed targets) of "
                       "the step before it whole and cannot fit on it; put a step returning a two-dimensional "
                       "table (such as a scaler) before the detector");
        // raise_from has set a new Python error with the detector's own as its cause; this throw
        // picks that error up and carries it to the caller.
        throw py::error_already_set();
    }
    py::object S = as_column(model.attr("anomaly_score")(Xt));
    // The row count comes from the recorded shape and not from the transformed table, which may
    // hold fewer rows or be a pair.
    const py::ssize_t n = py::int_(self.attr("train_shape_")[py::int_(0)]).cast<py::ssize_t>(), have = rows_of(S);
    if (have > n)
        zp::raise(PyExc_ValueError, "the final step returned " + std::to_string(have) + " training scores for " +
                                        std::to_string(n) + " training rows: at most one score per row is expected");
    // Missing scores are taken to belong to the first rows. With 100 rows and 95 scores in 3
    // columns, a NaN block of shape (5, 3) goes in front, so that row i of training_error_ matches
    // row i of X.
    if (have < n) {
        // The padding takes its column count from the scores, because concatenating along the rows
        // needs equal widths.
        py::object pad = zp::np().attr("full")(py::make_tuple(n - have, S.attr("shape")[py::int_(1)]), zp::np().attr("nan"));
        S = zp::np().attr("concatenate")(py::make_tuple(pad, S), "axis"_a = 0);
    }
    self.attr("training_error_") = S;
    return self;
}

// ---------------------------------------------------------------- scores

py::object post_process(py::object self, py::object scores, zp::Truth return_threshold) {
    // All settings are read when the method is called, and the score functions are resolved
    // through G, so neither a changed parameter nor a replaced function needs a new fit.
    return zp::apply_score_method(G, zp::read<RelationshipADParams>(self).scoring_method, scores, zp::read<RelationshipADParams>(self).observation_window,
                                  zp::read<RelationshipADParams>(self).scoring_threshold, static_cast<bool>(return_threshold));
}
const zp::Method kPostProcess{
    "_post_process_anomaly", "(self, anomaly_score, return_threshold)", post_process,
    "The score function of scoring_method on a score table: the (scores, thresholds) pair (or its scores alone) "
    "for \"Chi-Square\", \"Q-Score\", \"Sliding-Window\" and \"Adaptive-Sliding-Window\", the segments for "
    "\"Contextual-Anomaly\"; any other name is refused."};

// Lays the contextual segments out over m rows; m has to be the length of the table that was
// scored, history included, for the later cut to hit the right rows.
py::object paint(py::object segments, py::ssize_t m) { return zp::paint_segments(segments, m); }

// Gets raw scores from the final step or from training_error_, converts them by scoring_method,
// and cuts the rows asked for. Unsupported requests are refused first, before any data is
// transformed or the detector is touched.
py::object anomaly_score(py::object self, py::object X, zp::Truth return_threshold, py::object prediction_type) {
    const bool whole = zp::text_is(prediction_type, "training") || zp::text_is(prediction_type, "batch");
    const bool last_rows = zp::text_is(prediction_type, "recent") || zp::text_is(prediction_type, "sliding");
    if (!whole && !last_rows) zp::raise(PyExc_Exception, "Not supported...");
    py::object method = zp::read<RelationshipADParams>(self).scoring_method;
    // Recognised by the text "_label" anywhere in the name, so "<family>_label" and
    // "<family>_oneshot_label" both count. For these methods the raw scores are returned, and the
    // labels are made in predict_anomaly_label.
    const bool label_method = contains_text(method, "_label");
    // The label branch below fills in no thresholds, so a request for the pair has to stop here.
    if (return_threshold && label_method)
        zp::raise(PyExc_ValueError, "scoring_method " + py::repr(method).cast<std::string>() +
                                        " is a label method: it gives labels through predict, no thresholds");
    // given counts the rows of X alone and drives the "sliding" cut; m counts the scored table
    // with its history and drives the painting. With 10 new rows after 5 stored ones they are 10
    // and 15.
    py::ssize_t given = 0, m = 0;
    py::object raw;
    if (!X.is_none()) {
        given = rows_of(X);
        py::object table = X;
        bool appended = false;
        py::ssize_t added = 0;
        // "batch" and "training" take X as a table of its own, so the stored rows are added just
        // for "recent" and "sliding".
        if (zp::py_truth(zp::read<RelationshipADParams>(self).store_lookback_history) && !whole) {
            table = kAddHistory(self, X);
            appended = true;
            added = rows_of(table) - given;
        }
        m = rows_of(table);
        // The copy is needed because forward works on what it is given, and without history the
        // table is still the caller's X.
        py::object T = kForward(self, deep_copy(table), py::bool_(appended), py::int_(added));
        py::object model = final_step(self);
        // a window setting below the row count is raised to the rows less one (kept in the fitted step)
        if (zp::has_attr(model, "sliding_window") && zp::py_lt(model.attr("sliding_window"), py::int_(data_rows(T))))
            model.attr("sliding_window") = py::int_(data_rows(T) - 1);
        raw = model.attr("anomaly_score")(T);
    } else {
        // A copy keeps the stored errors intact when labels are written over the result. given
        // stays 0 here, so "sliding" without X starts at 0 and returns every row.
        raw = deep_copy(self.attr("training_error_"));
        m = rows_of(raw);
    }
    py::object scores, thresholds;
    if (!zp::text_is(method, "iid") && !zp::text_is(method, "Contextual-Anomaly") && !label_method) {
        // For "recent" and "sliding" the training errors go in front, giving the score function a
        // past to judge the new rows by. For the other two types the input is a copy of the
        // training errors alone, and the new scores are not used.
        py::object input = last_rows ? zp::np().attr("concatenate")(py::make_tuple(self.attr("training_error_"), as_column(raw)),
                                                                "axis"_a = 0)
                                     : deep_copy(self.attr("training_error_"));
        py::object result = kPostProcess(self, input, py::bool_(return_threshold.value));
        if (return_threshold) std::tie(scores, thresholds) = zp::unpack_pair(result);
        else scores = result;
    } else if (zp::text_is(method, "Contextual-Anomaly")) {
        // Painted over m rows, history included, so that the cut counted from the end lands on the
        // rows of X.
        scores = paint(kPostProcess(self, raw, py::bool_(return_threshold.value)), m);
        thresholds = zp::np().attr("zeros")(scores.attr("shape"));
    } else if (label_method) {
        // Put in column form so that predict_anomaly_label can join the scores to training_error_.
        // thresholds stays unset, which is fine because a request for it was refused above.
        scores = as_column(raw);
    } else {
        scores = raw;
        // A separate copy, so that writing labels over the scores does not change the thresholds.
        // scoring_threshold plays no part in this branch.
        thresholds = raw.attr("copy")();
    }
    // With 100 training rows and 10 new ones, "sliding" starts at -10 and returns rows 100 to 109,
    // and "recent" starts at -1 and returns row 109.
    py::ssize_t start = 0;
    if (zp::text_is(prediction_type, "recent")) start = -1;
    else if (zp::text_is(prediction_type, "sliding")) start = -given;
    py::object cut = scores[rows_from(start)];
    if (!return_threshold) return cut;
    // The zeros keep their full length while the scores are cut, so a caller comparing the two
    // should use the number 0, as thresholded does.
    if (zp::text_is(method, "Contextual-Anomaly")) return py::make_tuple(cut, thresholds);
    return py::make_tuple(cut, thresholds[rows_from(start)]);
}
const zp::Method kAnomalyScore{
    "anomaly_score", "(self, X, return_threshold=False, prediction_type='recent')", anomaly_score,
    "The final step's scores of X (after the stored look-back rows for \"recent\" and \"sliding\"), or the "
    "training error when X is None, post-processed by scoring_method; \"recent\" gives the last row, \"sliding\" "
    "the last len(X) rows, \"batch\" and \"training\" every row (for the score-function methods, those of the "
    "training error). With return_threshold, the pair (scores, thresholds)."};

// ---------------------------------------------------------------- prediction modes

// The transformed new rows after the stored look-back rows (when kept), with the window-size guard.
py::object prepared(py::object self, py::object X) {
    bool appended = false;
    py::ssize_t added = 0;
    // The rows are copied before anything else, because neither adding an empty history nor
    // forward promises a new table.
    py::object table = deep_copy(X);
    if (zp::py_truth(zp::read<RelationshipADParams>(self).store_lookback_history)) {
        const py::ssize_t given = rows_of(table);
        table = kAddHistory(self, table);
        appended = true;
        added = rows_of(table) - given;
    }
    py::object T = kForward(self, table, py::bool_(appended), py::int_(added));
    py::object model = final_step(self);
    // This guard works the other way round from the one in anomaly_score, on a differently named
    // setting: a sliding_window_size above the row count is lowered. With 30 rows, 64 becomes 29,
    // while 30 stays. The change remains in the fitted detector.
    if (zp::has_attr(model, "sliding_window_size") &&
        zp::py_gt(model.attr("sliding_window_size"), py::int_(data_rows(T))))
        model.attr("sliding_window_size") = py::int_(data_rows(T) - 1);
    return T;
}

// Common path of the prediction modes outside "iid": scores and thresholds from anomaly_score,
// compared in place. Both keep their shape, so a table with several score columns gives one label
// per cell.
py::object thresholded(py::object self, py::object X, py::object prediction_type) {
    auto [s, t] = zp::unpack_pair(kAnomalyScore(self, X, py::bool_(true), prediction_type));
    // The contextual thresholds come back uncut and may be longer than the scores; the scalar 0 is
    // the same limit and fits any shape.
    if (zp::text_is(zp::read<RelationshipADParams>(self).scoring_method, "Contextual-Anomaly")) t = py::int_(0);
    return label_in_place(s, t);
}

py::object predict_empty_test(py::object self, py::object X, py::object prediction_type, py::object start_index) {
    py::object method = zp::read<RelationshipADParams>(self).scoring_method;
    // The copy keeps training_error_ from being overwritten by its own labels.
    if (zp::text_is(method, "Contextual-Anomaly")) return label_in_place(deep_copy(self.attr("training_error_")), py::int_(0));
    if (zp::text_is(method, "iid")) {
        // Accepts anything usable as an integer index and raises for the rest, such as a float.
        // The call returns a new reference, so it is taken over without a further count. Callers
        // pass -1 for the last row and 0 for all rows.
        py::object start = py::reinterpret_steal<py::object>(PyNumber_Index(start_index.ptr()));
        if (!start) throw py::error_already_set();
        return deep_copy(self.attr("training_error_"))[py::reinterpret_steal<py::object>(
            PySlice_New(start.ptr(), Py_None, Py_None))];
    }
    auto [s, t] = zp::unpack_pair(kAnomalyScore(self, X, py::bool_(true), prediction_type));
    // Both sides are brought to one dimension together. Flattening the scores alone would set a
    // vector of n against an (n, 1) column, which numpy compares as an n by n table.
    if (ndim_of(s) >= 2) {
        s = flat(s);
        if (more_than_one_dim(t)) t = flat(t);
    }
    return label_in_place(s, t);
}
const zp::Method kEmpty{
    "_predict_empty_test", "(self, X, prediction_type, start_index)", predict_empty_test,
    "The answer without new rows: \"iid\" gives the training error from start_index on (values, not labels), "
    "\"Contextual-Anomaly\" the labels of every training row against 0, the other methods the labels of the "
    "scores anomaly_score gives for X None."};

// Returns None for a type other than its two instead of raising. No look-back rows are added on
// any path here, so the results describe X by itself.
py::object predict_batch(py::object self, py::object X, py::object prediction_type) {
    if (!zp::text_is(prediction_type, "batch") && !zp::text_is(prediction_type, "training")) return py::none();
    if (X.is_none()) return kEmpty(self, X, prediction_type, py::int_(0));
    py::object method = zp::read<RelationshipADParams>(self).scoring_method;
    // Under "iid" the detector's own predict decides and scoring_threshold is not applied. X is
    // copied because forward does not copy.
    if (zp::text_is(method, "iid"))
        return final_step(self).attr("predict")(kForward(self, deep_copy(X), py::bool_(false), py::int_(0)));
    // Asks for scores alone and compares them with 0, which avoids the zero threshold column
    // altogether.
    if (zp::text_is(method, "Contextual-Anomaly"))
        return label_in_place(kAnomalyScore(self, X, py::bool_(false), prediction_type), py::int_(0));
    return thresholded(self, X, prediction_type);
}
const zp::Method kBatch{"_predict_batch", "(self, X, prediction_type='batch')", predict_batch,
                        "The values or labels of every row or window of X alone (\"batch\" and \"training\"; None "
                        "for any other type)."};

py::object predict_recent(py::object self, py::object X, py::object prediction_type) {
    if (X.is_none()) return kEmpty(self, X, prediction_type, py::int_(-1));
    // The detector predicts on the history and the new rows together, and the slice from -1 keeps
    // the result an array of one entry rather than a bare value.
    if (zp::text_is(zp::read<RelationshipADParams>(self).scoring_method, "iid"))
        return final_step(self).attr("predict")(prepared(self, X))[rows_from(-1)];
    return thresholded(self, X, prediction_type);
}
const zp::Method kRecent{"_predict_recent", "(self, X, prediction_type='recent')", predict_recent,
                         "The value or label of the last window (one entry)."};

py::object predict_sliding(py::object self, py::object X, py::object prediction_type) {
    if (X.is_none()) return kEmpty(self, X, prediction_type, py::int_(0));
    const py::ssize_t n = rows_of(X);
    if (zp::text_is(zp::read<RelationshipADParams>(self).scoring_method, "iid")) {
        py::object values = final_step(self).attr("predict")(prepared(self, X));
        const py::ssize_t have = rows_of(values);
        // With history in front there can be more values than rows: for 10 rows and 15 values the
        // cut starts at 5. Fewer or equally many values are returned whole.
        return n > 0 && n < have ? py::object(values[rows_from(have - n)]) : values;
    }
    // No further cut is needed, since anomaly_score has already kept the last len(X) rows for
    // "sliding".
    return thresholded(self, X, prediction_type);
}
const zp::Method kSliding{"_predict_sliding", "(self, X, prediction_type='sliding')", predict_sliding,
                          "The values or labels of the windows ending at the rows of X."};

// ---------------------------------------------------------------- labels

py::object get_threshold(py::object self, py::object anomaly_scores) {
    // The family is derived from the text of scoring_method; a value that is not text counts as an
    // empty name. scoring_threshold is passed along as the family's setting, not as the threshold
    // itself.
    return zp::family_threshold(G("AnomalyPipeline"), anomaly_scores, za::threshold_family(text_or_empty(zp::read<RelationshipADParams>(self).scoring_method)),
                                zp::read<RelationshipADParams>(self).scoring_threshold);
}
const zp::Method kGetThreshold{
    "_get_threshold", "(self, anomaly_scores)", get_threshold,
    "One threshold of the NaN-free scores by the family of scoring_method (a new AnomalyPipeline's threshold "
    "method, given scoring_threshold); the largest score for a name outside the families."};


// The largest non-NaN value of a row (NaN when it holds none).
double row_nanmax(const double *row, std::size_t k) {
    // Starting from NaN makes an empty or all-NaN row answer NaN. The test on best is needed since
    // any comparison with NaN is false: [NaN, 2, 5] takes 2 first, then 5, and would otherwise
    // stay NaN.
    double best = std::nan("");
    for (std::size_t j = 0; j < k; ++j)
        if (!std::isnan(row[j]) && (std::isnan(best) || row[j] > best)) best = row[j];
    return best;
}

// Labels the last test rows of reference, each by a threshold that grows with the rows before it.
// Most of the body decides whether the fast kernels may be used, which requires that they give
// what _get_threshold would give.
void expanding(py::object self, py::object reference, py::ssize_t test, double *labels) {
    if (test == 0) return;
    zp::f64_array ref = zp::as_f64(reference);
    // reference must have two dimensions, as its column count is read here. R counts the training
    // rows and the score rows together.
    const py::ssize_t R = rows_of(ref), k = ref.shape(1);
    std::optional<za::ThresholdFamily> family = za::threshold_family(text_or_empty(zp::read<RelationshipADParams>(self).scoring_method));
    // A name outside the families falls back to the largest score, the same rule that
    // _get_threshold follows, so both ways of labelling agree.
    if (!family) family = za::ThresholdFamily::largest;
    // A subclass that overrides _get_threshold must have its version called, which rules the
    // kernels out, and so does a reference with no rows ahead of the test rows.
    bool fast = kGetThreshold.runs_own(self) && R > test;
    // Walks all values as one flat run, row after row, and stops as soon as one of them rules the
    // kernels out.
    for (py::ssize_t i = 0; fast && i < ref.size(); ++i) {
        const double v = ref.data()[i];
        // the kernel keeps a row holding a NaN at 1; with several columns the row's other values count
        if (std::isinf(v) && *family == za::ThresholdFamily::otsu) fast = false;
        // (R - test) * k is the flat position of the first test value: with 12 rows, 2 of them
        // test rows, and 3 columns it is 30. A NaN before that position does not matter here, nor
        // does one in a single-column table.
        if (std::isnan(v) && k > 1 && i >= (R - test) * k) fast = false;
    }
    // scoring_threshold goes in as a function, so it is read when it is asked for. The function
    // holds self by reference and is therefore valid just for the length of this call.
    expanding_labels(self, reference, ref, test, labels,
                     {kGetThreshold, *family, fast,
                      [&self] { return zp::read<RelationshipADParams>(self).scoring_threshold; }, row_nanmax});
}

// Starts from labels that are all 1 and changes them when some score rises above the noise floor.
// One-shot methods use a single threshold from training, the others a new one for each row.
py::object predict_anomaly_label(py::object self, py::object X, py::object prediction_type) {
    const py::ssize_t n = rows_of(X);
    py::object raw = kAnomalyScore(self, X, py::bool_(false), prediction_type);
    // Each row of X needs a score to be labelled by; with fewer scores than rows there would be no
    // telling which rows lack one.
    if (n > rows_of(raw)) zp::raise(PyExc_Exception, "Wrong value");
    zp::f64_array scores = zp::as_f64(as_column(raw));
    zp::f64_array labels = zp::new_f64({n, 1});
    std::fill(labels.mutable_data(), labels.mutable_data() + n, 1.0);
    // Returning here leaves every label at 1, so small fluctuations in a quiet stretch are not
    // labelled merely because a threshold fitted to them is small as well.
    if (!above_noise_floor(scores, zp::read<RelationshipADParams>(self).scoring_noise_adjustment, false)) return labels;
    if (contains_text(zp::read<RelationshipADParams>(self).scoring_method, "_oneshot")) {
        // Computed once from the training errors alone, so the new scores cannot shift the limit
        // they are judged by.
        const double threshold = number(kGetThreshold(self, self.attr("training_error_")));
        label_against(threshold, scores, n, labels.mutable_data());
        return labels;
    }
    // the reference ends with the score rows; with more score rows than n the last n are labelled
    py::object reference = zp::np().attr("concatenate")(py::make_tuple(self.attr("training_error_"), scores), "axis"_a = 0);
    // With 100 training rows and 10 score rows the reference has 110 rows, and the last 10 are
    // labelled. The training and new scores must have the same number of columns for the join
    // above.
    expanding(self, reference, n, labels.mutable_data());
    return labels;
}
const zp::Method kPredictLabel{
    "_predict_anomaly_label", "(self, X, prediction_type)", predict_anomaly_label,
    "A column of labels, one per row of X, for the label methods: \"_oneshot\" methods against the threshold of "
    "training_error_, the others (expanding) row i against that of the training error and the score rows up to "
    "row i."};

// Unlike a pipeline without label methods, the first slot is filled, so those methods go to
// _predict_anomaly_label and the rest to the mode named by prediction_type. Handles are passed so
// that overrides in a subclass are respected.
py::object predict(py::object self, py::object X, py::object prediction_type) {
    return route_prediction({&kPredictLabel, kRecent, kSliding, kBatch}, self, X, prediction_type);
}

// ---------------------------------------------------------------- class

void init_hook(zp::Args &a) { G("Pipeline").attr("__init__")(a.self(), a["steps"]); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The relationship anomaly pipeline RelationshipAD.";
    // Has to come before any lookup through G; the constructor hook alone already needs Pipeline
    // from this namespace.
    G.bind(m);
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    // Imported right away, unlike the names below, because the class is about to be built on it.
    py::object pipeline = zp::import_attr("sklearn.pipeline", "Pipeline");
    m.attr("Pipeline") = pipeline;
    const char *scores = "zentra_ts_libs.deps.drell.time_series.utils.anomaly";
    // Registers each name with its import path. A name looked up through G in this file has to
    // appear here or be set as an attribute above, or the lookup fails when the method first runs.
    zp::lazy_globals(
        m, {{"np", "numpy"},
            {"Translation_residual_detector",
             "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.translation_residual_detector",
             "Translation_residual_detector"},
            {"TimeTensorTransformer", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms",
             "TimeTensorTransformer"},
            {"chi_square_score", scores, "chi_square_score"},
            {"q_score", scores, "q_score"},
            {"window_score", scores, "window_score"},
            {"adaptive_window_score", scores, "adaptive_window_score"},
            {"contextual_score", scores, "contextual_score"},
            {"AnomalyPipeline", "zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline", "AnomalyPipeline"}});

    zp::ClassBuilder c(m, "RelationshipAD", {pipeline},
                       "A pipeline whose final step models the relations between the series and scores each row "
                       "or window of the prepared table; the scores become anomaly scores, thresholds and labels "
                       "(-1 anomaly, 1 normal) by the scoring method.\n\n"
                       "Under \"iid\", predict returns the final step's own predict output, and without rows the "
                       "training error itself. With a score-function method, \"batch\" and \"training\" score the "
                       "training error alone, whatever X holds. A final step with a `sliding_window` below the row "
                       "count of the transformed rows has it raised to that count less one on every scoring call.");
    // The hook hands steps to Pipeline.__init__, so the steps list read by the transformation
    // methods is the one scikit-learn keeps.
    c.init<RelationshipADParams>(init_hook);
    c.def("set_anomaly_scoring_params", "(self, scoring_method, scoring_threshold)", set_scoring,
          "Replaces scoring_method and scoring_threshold; nothing is refitted.");
    c.def(kStore);
    c.def(kAddHistory);
    c.def(kForwardFit);
    c.def(kForward);
    c.def(kSetSteps);
    c.def(kValidate);
    c.def("fit", "(self, X, y=None)", fit,
          "Checks the final step, pushes the window parameters, keeps the look-back history, fits the transformers "
          "on a copy of X and the final step on the result with y, and keeps train_shape_ and training_error_ (one "
          "row per training row, one column per score column, NaN for the rows without a score).");
    c.def("predict", "(self, X, prediction_type='recent')", predict,
          "Labels of a label method through _predict_anomaly_label; otherwise the prediction mode of "
          "prediction_type (\"recent\", \"sliding\", \"batch\" or \"training\").");
    // Registered as an overridable method: a subclass that replaces it changes both the one-shot
    // and the expanding labels, since expanding checks for an override before it allows the fast
    // kernels.
    c.def(kGetThreshold);
    c.def(kPredictLabel);
    c.def(kBatch);
    c.def(kRecent);
    c.def(kSliding);
    c.def(kEmpty);
    c.def(kAnomalyScore);
    c.def(kPostProcess);
    c.finish();
}
