// WindowAD: an outlier detector over look-back windows as an anomaly detector for series.
// The leading steps cut the table into windows, the last step (the detector) is fitted on
// them and scores each window; its scores of the training rows (training_error_) are the
// reference from which the scores, thresholds and labels of new rows are derived.
//
// Internal calls go through the instance (method handles), so a subclass's override is the
// one used (ExtendedWindowAD replaces fit and anomaly_score).  The stretch means, the label
// vote and the expanding labels (one pass over incremental statistics) run in plain C++
// without the GIL (zentra/anomaly).
#include "zentra/anomaly/expanding_thresholds.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/anomaly/residual_scores.hpp"
#include "zentra/anomaly/stretch_means.hpp"
#include "zentra/anomaly/thresholds.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/declared_keywords.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/domain/anomaly_family.hpp"
#include "zentra/domain/anomaly_family_labels.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/domain/windowed_pipeline.hpp"

#include <cmath>

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;
using namespace pybind11::literals;

namespace {

using namespace zentra::py::family;

// Functions and classes such as "q_score" or "AnomalyPipeline" are looked up here by string at the
// moment a method runs. The module entry at the end binds G to the module and registers those
// names, so a string passed to G must match one registered there.
zp::Globals G;

std::string text_of(py::handle v) { return py::repr(v).cast<std::string>(); }

py::ssize_t rows_of(py::handle a) { return a.attr("shape")[py::int_(0)].cast<py::ssize_t>(); }
// Turns n values into an n x 1 table. A table that already has k columns would come out as n * k
// rows, which is why fit and predict_batch test for one dimension before they call it.
py::object column(py::object a) { return a.attr("reshape")(-1, 1); }
py::object stack_rows(py::object top, py::object bottom) {
    return zp::np().attr("concatenate")(py::make_tuple(top, bottom), "axis"_a = 0);
}

// ---------------------------------------------------------------- parameters

const zp::family::FamilySettings kFamily{
    false, false, 0, true, "mse", "iid",
    "List of (name, estimator) pairs: transformers that cut the table into windows, then the detector (fit, and "
    "anomaly_score or decision_function).",
    "Column positions of the input series; pushed into the steps.",
    "Column positions of the series to score; pushed into the steps.",
    "Look-back window length (an integer); pushed into the steps.",
    "Stored only: windowing steps always receive 0.",
    "The time column; pushed into the steps.",
    "Keep the last lookback_win - 1 training rows and put them before new rows.",
    "Stored only.",
    "Observation window of the score functions.",
    "\"iid\", \"Chi-Square\", \"Q-Score\", \"Sliding-Window\", \"Adaptive-Sliding-Window\", \"Contextual-Anomaly\", "
    "or a label method (a name containing \"_label\").",
    "Threshold of the scoring method, or the setting of a label method.",
    "Noise gate of the label methods: rows are labelled only when the largest score exceeds it.",
    "Expanding labels: spread the reference scores back over the rows the windows cover."};

struct WindowADParams : zp::family::FamilyParams {
    py::object aggregate_ad_score, aggregate_ad_labels, remove_past_ad_score;  // read by their truth

    template <class D>
    static void declare(D &d) {
        using P = WindowADParams;
        declare_family(d, kFamily);
        d.param("aggregate_ad_score", &P::aggregate_ad_score, false, "Label methods: smooth the scores over lookback_win rows first.");
        d.param("aggregate_ad_labels", &P::aggregate_ad_labels, false, "Label methods: smooth the labels by a forward vote.");
        d.param("remove_past_ad_score", &P::remove_past_ad_score, true,
                "Expanding labels: scores labelled -1 leave the references of later rows.");
    }
};

// The window length as a C++ integer (the operations compute with it).
std::int64_t lookback_of(py::handle self, const char *what) {
    // Goes through __index__, so a Python int or a NumPy integer passes, while 5.0, "5" and None
    // are refused. The text in what is appended to the message to tell the user which operation
    // needed the integer.
    py::object lw = zp::read<WindowADParams>(self).lookback_win;
    PyObject *i = PyNumber_Index(lw.ptr());
    if (i == nullptr) {
        // The pending Python error is cleared first, so that the TypeError raised next, which
        // names the setting and its value, is the one the caller sees.
        zp::drop_error();
        zp::raise(PyExc_TypeError, std::string("lookback_win must be an integer") + what + ", got " + text_of(lw));
    }
    // PyNumber_Index returns a new reference, so it is stolen here; borrowing it would leak one
    // reference per call.
    return py::reinterpret_steal<py::object>(i).cast<std::int64_t>();
}

// ---------------------------------------------------------------- look-back history

py::object store_lookback_history_X(py::object self, py::object X) {
    // Storing is refused when the setting is off, so a caller must test store_lookback_history
    // first, as fit does.
    if (!zp::py_truth(zp::read<WindowADParams>(self).store_lookback_history))
        zp::raise(PyExc_Exception, "Lookback information is not stored inside model");
    py::object lw = zp::read<WindowADParams>(self).lookback_win;
    if (zp::py_gt(lw, py::int_(1))) {
        // A window that ends at the first new row needs lookback_win - 1 earlier rows. With
        // lookback_win 5 and 100 training rows, keep is 4 and the cut starts at row 96. With only
        // 3 training rows, 3 - 4 is negative, and the max with 0 keeps all three.
        const std::int64_t keep = lookback_of(self, "") - 1;
        const py::ssize_t n = rows_of(X);
        self.attr("lookback_data_X_") = X[rows_from(std::max<py::ssize_t>(0, n - keep))];
    } else {
        // Writing None also replaces rows left by an earlier fit that had a longer window.
        self.attr("lookback_data_X_") = py::none();
    }
    return py::none();
}
const zp::Method kStoreLookback{"_store_lookback_history_X", "(self, X)", store_lookback_history_X,
                                "Stores the last lookback_win - 1 rows of the training table (all of them when "
                                "it is shorter) as lookback_data_X_, or None when lookback_win is 1 or less."};

// Needs a fit made with store_lookback_history on, since that is what sets lookback_data_X_. The
// number of rows added can be less than lookback_win - 1 after a short training table, so callers
// take it from the row counts before and after instead of computing it from the setting.
py::object add_lookback_history_to_X(py::object self, py::object X) {
    if (!py::isinstance(X, zp::np().attr("ndarray")) && !py::isinstance(X, zp::np().attr("generic")))
        zp::raise(PyExc_Exception, "X needs to be a numpy array");
    if (!zp::py_truth(zp::read<WindowADParams>(self).store_lookback_history))
        zp::raise(PyExc_Exception, "Lookback information is not stored inside model");
    if (zp::py_gt(zp::read<WindowADParams>(self).lookback_win, py::int_(1))) return stack_rows(self.attr("lookback_data_X_"), X);
    return X;
}
const zp::Method kAddLookback{"_add_lookback_history_to_X", "(self, X)", add_lookback_history_to_X,
                              "X with the stored look-back rows on top (X itself when lookback_win is 1 or less)."};

// ---------------------------------------------------------------- steps

py::object final_estimator(py::handle self) { return zp::final_step(self); }

// Changes the estimators held in self.steps in place, so it has to run before any step is fitted.
// The values come from the instance's attributes at that moment, which means a parameter changed
// after fit reaches the steps at the next fit.
py::object set_steps_for_fit(py::object self) {
    static const char *const kShared[] = {"lookback_win", "target_columns", "feature_columns", "time_column"};
    py::list steps(self.attr("steps"));
    for (py::handle pair : steps) {
        py::object est = pair[py::int_(1)];
        py::object keys = est.attr("get_params")();
        // Collects the matches of one step before setting them, so a step that declares none of
        // the four names gets no set_params call at all.
        py::dict matched;
        for (const char *name : kShared)
            if (zp::contains(keys, py::str(name))) matched[name] = self.attr(name);
        if (py::len(matched) > 0) est.attr("set_params")(**matched);
    }
    // The second pass looks only at the windowing steps. Their pred_win becomes 0 whatever the
    // pipeline's own pred_win says, because the detector scores windows of observed rows and has
    // no future target to cut.
    py::object window_type = G("TimeTensorTransformer");
    for (py::handle pair : steps) {
        py::object est = pair[py::int_(1)];
        if (py::isinstance(est, window_type) && zp::contains(est.attr("get_params")(), py::str("pred_win")))
            est.attr("set_params")("pred_win"_a = 0);
    }
    return py::none();
}
const zp::Method kSetSteps{"_set_steps_for_fit", "(self)", set_steps_for_fit,
                           "Pushes lookback_win, target_columns, feature_columns and time_column (None included) "
                           "into every step that declares them, one set_params per step, then pred_win 0 into the "
                           "TimeTensorTransformer steps."};

// Each step is fitted on the output of the one before it, so the order of steps is the order of
// the data. A pipeline that holds just the detector skips the loop and returns X unchanged.
py::object forward_fit_data_transformation(py::object self, py::object X, py::object y) {
    py::object Xt = X, yt = y;
    py::list steps(self.attr("steps"));
    for (py::ssize_t i = 0; i + 1 < py::len(steps); ++i) {
        py::object est = steps[i][py::int_(1)];
        // fit_transform is preferred when the step has one. Otherwise transform is called on
        // whatever fit returns, so such a step's fit must return the fitted object, as
        // scikit-learn estimators do.
        py::object fit_transform = zp::callable_attr_or_null(est, "fit_transform");
        py::object out = fit_transform ? fit_transform(Xt, yt) : est.attr("fit")(Xt, yt).attr("transform")(Xt);
        // A step may change the number of rows and return a matching target with them. The new
        // target then replaces yt for the following steps; a plain result leaves yt as it was. The
        // last yt is dropped, and the detector is fitted on the table alone.
        std::tie(Xt, yt) = zp::split_step_result(out, yt);
    }
    return Xt;
}
const zp::Method kForwardFit{"_forward_fit_data_transformation", "(self, X, y=None)", forward_fit_data_transformation,
                             "Fits every step but the last in turn (fit_transform, or fit then transform) and "
                             "returns the table the last of them produced; a pair result hands its target on."};

// Counterpart of _forward_fit_data_transformation for rows that arrive after fit: it calls
// transform only and never fits. The lookback_win argument is the count of history rows actually
// placed on top of X, not the window length setting of the same name.
py::object forward_data_transformation(py::object self, py::object X, py::object is_lookback_appended,
                                       py::object lookback_win) {
    // Steps that write into their input must not alter the caller's table, so the work starts on a
    // copy. Objects without a callable copy method go through copy.deepcopy.
    py::object copy = zp::callable_attr_or_null(X, "copy");
    py::object Xt = copy ? copy() : zentra::py::import_module("copy").attr("deepcopy")(X);
    py::list steps(self.attr("steps"));
    for (py::ssize_t i = 0; i + 1 < py::len(steps); ++i) {
        py::object transform = steps[i][py::int_(1)].attr("transform");
        // The keyword set is rebuilt for each step from what its transform declares. An ordinary
        // transformer that takes only X is called with X alone and would otherwise fail on an
        // unexpected keyword.
        py::dict kwargs;
        if (zp::declares_parameter(transform, "is_lookback_appended")) kwargs["is_lookback_appended"] = is_lookback_appended;
        if (zp::declares_parameter(transform, "lookback_win")) kwargs["lookback_win"] = lookback_win;
        py::object out = py::len(kwargs) > 0 ? transform(Xt, **kwargs) : transform(Xt);
        // A transform may return a tuple; only its first item, the table, moves on to the next
        // step.
        Xt = py::isinstance<py::tuple>(out) ? py::object(out[py::int_(0)]) : out;
    }
    return Xt;
}
const zp::Method kForward{"_forward_data_transformation", "(self, X, is_lookback_appended, lookback_win)",
                          forward_data_transformation,
                          "New rows through the fitted steps but the last, on a copy of X; a step whose transform "
                          "declares is_lookback_appended or lookback_win (the rows put on top) receives it."};

// The bound method belongs to the estimator object that is the last step right now. fit can
// therefore bind it before fitting, since the same object is fitted afterwards. Replacing the last
// step later leaves anomaly_function on the former object until this method runs again.
py::object validate_estimator(py::object self) {
    py::object est = final_estimator(self);
    py::object score = zp::attr_or(est, "anomaly_score", py::none());
    py::object decision = zp::attr_or(est, "decision_function", py::none());
    // An attribute that exists but is None or not callable counts as absent, so a detector can
    // switch off anomaly_score this way and fall through to decision_function.
    if (zp::py_truth(score) && PyCallable_Check(score.ptr())) {
        self.attr("anomaly_function") = score;
    } else if (zp::py_truth(decision) && PyCallable_Check(decision.ptr())) {
        self.attr("anomaly_function") = decision;
    } else {
        zp::raise(PyExc_Exception, "The Estimator does not have decision_function or an anomaly_score function");
    }
    return py::none();
}
const zp::Method kValidate{"_validate_estimator", "(self)", validate_estimator,
                           "Binds anomaly_function: the final estimator's anomaly_score, else its "
                           "decision_function."};


// The order matters: the scoring method is checked first, then the window settings reach the
// steps, then the steps are fitted, and the detector last on their output. training_error_ is set
// at the very end because it needs the fitted detector; the scoring and prediction methods below
// rely on it.
py::object fit(py::object self, py::object X, py::object y) {
    kValidate(self);
    // the look-back rows are cut by lookback_win: refuse a missing one before any step changes
    if (zp::py_truth(zp::read<WindowADParams>(self).store_lookback_history)) (void)lookback_of(self, " when store_lookback_history is on");
    kSetSteps(self);
    py::object shape = X.attr("shape");
    self.attr("train_shape_") = shape;
    const py::ssize_t n = shape[py::int_(0)].cast<py::ssize_t>();
    // The history is taken from the table as given, not from the transformed one, because new rows
    // are stacked under it before they go through the steps.
    if (zp::py_truth(zp::read<WindowADParams>(self).store_lookback_history)) kStoreLookback(self, X);
    py::object Xt = kForwardFit(self, X, y);
    py::object est = final_estimator(self);
    est.attr("fit")(Xt);
    py::object err = py::none();
    // A detector may offer its own training error. If it has no such method, or the method returns
    // None, the training windows are scored with the bound anomaly_function, as new rows will be.
    if (py::object training_error = zp::callable_attr_or_null(est, "get_training_error")) err = training_error();
    if (err.is_none()) err = self.attr("anomaly_function")(Xt);
    // float64 is needed for the next steps: the padding is NaN, which an integer array cannot
    // hold.
    err = zp::np().attr("asarray")(err, "dtype"_a = zp::np().attr("float64"));
    if (ndim_of(err) == 1) err = column(err);
    const py::ssize_t m = rows_of(err);
    // Windowing gives fewer scores than rows. With 100 rows and one score per full window of 5
    // there are 96 scores, so 4 NaN rows go on top and the score of the window ending at row 4
    // lands at index 4. More scores than rows would give a negative size, which np.full refuses.
    if (m != n) {
        py::object pad = zp::np().attr("full")(py::make_tuple(n - m, err.attr("shape")[py::int_(1)]), zp::np().attr("nan"));
        err = stack_rows(pad, err);
    }
    self.attr("training_error_") = err;
    return self;
}

// ---------------------------------------------------------------- post-processing

py::object post_process_anomaly(py::object self, py::object anomaly_score, zp::Truth return_threshold) {
    // Handles only the methods that turn a whole series into new scores. "iid" and the label
    // methods end in the exception, so anomaly_score branches before calling here.
    py::object method = zp::read<WindowADParams>(self).scoring_method;
    py::object window = zp::read<WindowADParams>(self).observation_window;
    py::object setting = zp::read<WindowADParams>(self).scoring_threshold;
    const char *name = nullptr;
    // The names map to functions that share one call shape, (series, window, setting), and return
    // a result whose first item is the scores. A new method of the same shape needs a line here
    // and a registered name in the module entry. The contextual function takes keywords and
    // returns segments, so it leaves the chain early and ignores return_threshold.
    if (zp::text_is(method, "Chi-Square")) name = "chi_square_score";
    else if (zp::text_is(method, "Q-Score")) name = "q_score";
    else if (zp::text_is(method, "Sliding-Window")) name = "window_score";
    else if (zp::text_is(method, "Adaptive-Sliding-Window")) name = "adaptive_window_score";
    else if (zp::text_is(method, "Contextual-Anomaly"))
        return G("contextual_score")(anomaly_score, "scoring_threshold"_a = setting, "observation_window"_a = window);
    else zp::raise(PyExc_Exception, "Wrong option for scoring method");
    py::object result = G(name)(anomaly_score, window, setting);
    if (return_threshold) return result;
    return result[py::int_(0)];
}
const zp::Method kPostProcess{"_post_process_anomaly", "(self, anomaly_score, return_threshold)", post_process_anomaly,
                              "The score function of scoring_method on the series: the pair (scores, thresholds) "
                              "with return_threshold, else the scores; \"Contextual-Anomaly\" gives its segments."};

// ---------------------------------------------------------------- anomaly scores

bool is_post_processed(py::handle method) {
    // A name that is none of the known methods also counts as post-processed. That sends it to
    // _post_process_anomaly, which raises for it, so a misspelt method fails there instead of
    // being treated as "iid".
    return !zp::text_is(method, "iid") && !zp::text_is(method, "Contextual-Anomaly") && !contains_text(method, "_label");
}

// The contextual segments spread over m rows: each segment's score over its rows, later ones winning.
py::object contextual_column(py::object segments, py::ssize_t m) {
    py::object table = zp::lib::pandas().attr("DataFrame")(segments);
    std::vector<double> first, last, value;
    // A frame built from no segments may have no columns to cut, so it is not read. The output
    // then stays at 0 for all rows.
    if (rows_of(table) > 0) {
        zp::f64_array cells = zp::as_f64(table.attr("iloc")[py::make_tuple(py::slice(0, rows_of(table), 1),
                                                                           py::slice(0, 3, 1))]
                                             .attr("to_numpy")("dtype"_a = "float64"));
        for (py::ssize_t r = 0; r < cells.shape(0); ++r) {
            // The cut holds exactly three columns, so the cells of row r start at r * 3: first
            // row, last row and score of the segment.
            first.push_back(cells.data()[r * 3]);
            last.push_back(cells.data()[r * 3 + 1]);
            value.push_back(cells.data()[r * 3 + 2]);
        }
    }
    // Rows outside the segments keep the score 0. The prediction routes compare contextual scores
    // with 0, strictly, so uncovered rows are labelled 1 and rows under a positive segment score
    // -1.
    zp::f64_array out = zp::new_f64({m});
    std::fill(out.mutable_data(), out.mutable_data() + m, 0.0);
    za::paint_segments(first, last, value, out.mutable_data(), static_cast<std::size_t>(m));
    return out;
}

// Gets raw scores first, from the detector for new rows or from training_error_ when X is None,
// then converts them by scoring_method, pads them for the whole-table types and finally cuts out
// the entries the prediction type asks for. The predict methods compare the returned pair.
py::object anomaly_score(py::object self, py::object X, zp::Truth return_threshold, py::object prediction_type) {
    const bool whole = zp::text_is(prediction_type, "batch") || zp::text_is(prediction_type, "training");
    if (!whole && !zp::text_is(prediction_type, "sliding") && !zp::text_is(prediction_type, "recent"))
        zp::raise(PyExc_Exception, "Not supported...");
    py::object method = zp::read<WindowADParams>(self).scoring_method;
    if (return_threshold && contains_text(method, "_label"))
        zp::raise(PyExc_ValueError, "scoring_method " + text_of(method) +
                                        " is a label method: label methods compute their thresholds in predict, "
                                        "anomaly_score gives no threshold for them");
    py::object raw;
    // n counts the caller's rows and decides the final cut and the padding; table_rows also counts
    // the history rows on top, which the contextual segments refer to.
    py::ssize_t n = 0, table_rows = 0;
    if (!X.is_none()) {
        n = rows_of(X);
        py::object lw = py::int_(0);
        bool appended = false;
        // History is added only for "recent" and "sliding". The whole-table types answer for the
        // rows of X alone, and their first rows are covered by NaN padding instead.
        if (zp::py_truth(zp::read<WindowADParams>(self).store_lookback_history) && !whole) {
            X = kAddLookback(self, X);
            appended = true;
            lw = py::int_(rows_of(X) - n);
        }
        table_rows = rows_of(X);
        py::object Xt = kForward(self, X.attr("copy")(), py::bool_(appended), lw);
        raw = self.attr("anomaly_function")(Xt);
    } else {
        // A copy is taken because the labels are later written into the score array itself;
        // without it a prediction on the training rows would overwrite the reference kept from
        // fit.
        raw = self.attr("training_error_").attr("copy")();
        n = rows_of(raw);
    }
    py::object scores, threshold = py::none();
    if (is_post_processed(method)) {
        py::object series;
        // For new rows, the score function sees the training scores first, so even a single new
        // score has past values to be measured against. With 100 training scores and 10 new ones
        // the series has 110 entries, and "sliding" later keeps the last 10. The whole-table types
        // process their own scores without that history.
        if (whole) series = raw;
        else if (raw.is_none()) series = self.attr("training_error_").attr("copy")();
        else series = stack_rows(self.attr("training_error_"), column(zp::np().attr("asarray")(raw)));
        py::object out = kPostProcess(self, series, py::bool_(static_cast<bool>(return_threshold)));
        if (return_threshold) std::tie(scores, threshold) = zp::unpack_pair(out);
        else scores = out;
        scores = zp::np().attr("asarray")(scores);
        if (!threshold.is_none()) threshold = zp::np().attr("asarray")(threshold);
    } else if (zp::text_is(method, "Contextual-Anomaly")) {
        // Segment positions count from the top of the scored table, history included. With 4
        // history rows and 10 new ones the column has 14 rows, and the cut for "sliding" then
        // drops the first 4.
        py::object segments = kPostProcess(self, raw, py::bool_(static_cast<bool>(return_threshold)));
        const py::ssize_t m = X.is_none() ? py::len(raw) : table_rows;
        scores = contextual_column(segments, m);
    } else if (contains_text(method, "_label")) {
        // Label methods pass the raw scores on as a column; their threshold is worked out in
        // _predict_anomaly_label.
        scores = zp::np().attr("asarray")(raw);
        if (ndim_of(scores) == 1) scores = column(scores);
    } else {
        scores = zp::np().attr("asarray")(raw);
    }
    if (whole) {
        if (ndim_of(scores) == 1) {
            scores = column(scores);
            if (!threshold.is_none()) threshold = column(threshold);
        }
        // Brings the scores back to one entry per row of X. For 10 rows and 6 window scores, 4 NaN
        // rows go on top. The threshold gets the same block, so row i of one still belongs to row
        // i of the other.
        const py::ssize_t have = rows_of(scores);
        if (have != n) {
            py::object dummy =
                zp::np().attr("full")(py::make_tuple(n - have, scores.attr("shape")[py::int_(1)]), zp::np().attr("nan"));
            scores = stack_rows(dummy, scores);
            if (!threshold.is_none()) threshold = stack_rows(dummy, threshold);
        }
    }
    // Negative starts count from the end, which removes both the history rows and the training
    // scores without knowing how many there were. When fewer entries exist than asked for, NumPy
    // slicing returns those there are.
    py::ssize_t start = 0;
    if (zp::text_is(prediction_type, "recent")) start = -1;
    else if (zp::text_is(prediction_type, "sliding")) start = -n;
    py::object cut = scores[rows_from(start)];
    if (!return_threshold) return cut;
    // "iid" has no threshold, so the scores fill the second place of the pair. The prediction
    // routes do not compare them; for new rows they ask the detector's own predict.
    if (zp::text_is(method, "iid")) return py::make_tuple(cut, scores[rows_from(start)]);
    // These zeros have the shape of all scores, not of the cut. For "recent" and "sliding" the two
    // can differ in length, so those routes put a plain 0 in their place before comparing.
    if (zp::text_is(method, "Contextual-Anomaly")) return py::make_tuple(cut, zp::np().attr("zeros")(scores.attr("shape")));
    return py::make_tuple(cut, threshold[rows_from(start)]);
}
const zp::Method kAnomalyScore{
    "anomaly_score", "(self, X, return_threshold=False, prediction_type='recent')", anomaly_score,
    "Anomaly scores of X (or of the training rows when X is None) by scoring_method, with the thresholds of the "
    "same rows when return_threshold is true: \"batch\" and \"training\" give one entry per row (NaN rows on "
    "top), \"recent\" the last entry, \"sliding\" the last len(X) entries (after the stored look-back rows and, "
    "for the post-processed methods, the training error). Label methods give no threshold here."};

// ---------------------------------------------------------------- prediction routes

// -1 where score > threshold, 1 elsewhere (NaN included), written into `score` (a new array).
py::object relabel(py::object score, py::object threshold) {
    // The mask is computed once, before anything is written, because the first assignment changes
    // the very scores a second comparison would read. Scores [0.2, NaN, 0.9] against 0.5 become
    // [1, 1, -1]; a score equal to its threshold becomes 1. The threshold must be a scalar or
    // match the shape of the scores.
    py::object anomalous = zp::np().attr("greater")(score, threshold);
    score[anomalous] = py::int_(-1);
    score[zp::np().attr("logical_not")(anomalous)] = py::int_(1);
    return score;
}

// Reached from the three prediction routes when X is None. start_index is read only for "iid": the
// recent route passes -1 for the last row, the others 0 for all rows. The contextual route labels
// each training error against 0 without computing segments.
py::object predict_empty_test(py::object self, py::object X, py::object prediction_type, py::object start_index) {
    py::object method = zp::read<WindowADParams>(self).scoring_method;
    if (zp::text_is(method, "Contextual-Anomaly")) {
        py::object te = self.attr("training_error_").attr("copy")();
        return relabel(te, py::int_(0));
    }
    if (zp::text_is(method, "iid")) {
        const py::ssize_t start = start_index.cast<py::ssize_t>();
        return self.attr("training_error_").attr("copy")()[rows_from(start)];
    }
    auto [score, threshold] = zp::unpack_pair(kAnomalyScore(self, X, py::bool_(true), prediction_type));
    // Both sides are flattened together, since a (100, 1) score against a (100,) threshold would
    // broadcast to a 100 x 100 mask that no longer fits the score. flatten also returns a copy, so
    // writing labels does not touch the source.
    if (ndim_of(score) > 1) {
        score = score.attr("flatten")();
        if (ndim_of(threshold) > 1) threshold = threshold.attr("flatten")();
    }
    return relabel(score, threshold);
}
const zp::Method kEmptyTest{"_predict_empty_test", "(self, X, prediction_type, start_index)", predict_empty_test,
                            "Labels of the training period from training_error_ (\"iid\": the stored scores from "
                            "start_index on)."};

// Takes the labels straight from the detector's predict; no score and no threshold is involved.
// The batch route calls it without history, the recent and sliding routes with it, and those two
// cut the surplus rows off afterwards.
py::object iid_predictions(py::object self, py::object X, bool with_lookback) {
    const py::ssize_t n = rows_of(X);
    py::object lw = py::int_(0);
    bool appended = false;
    if (with_lookback && zp::py_truth(zp::read<WindowADParams>(self).store_lookback_history)) {
        X = kAddLookback(self, X);
        appended = true;
        lw = py::int_(rows_of(X) - n);
    }
    py::object Xt = kForward(self, X, py::bool_(appended), lw);
    return final_estimator(self).attr("predict")(Xt);
}

py::object predict_batch(py::object self, py::object X, py::object prediction_type) {
    // Answers None instead of raising for the other prediction types, so a caller must be ready
    // for a result that is not an array.
    if (!zp::text_is(prediction_type, "batch") && !zp::text_is(prediction_type, "training")) return py::none();
    if (X.is_none()) return kEmptyTest(self, py::none(), prediction_type, py::int_(0));
    py::object method = zp::read<WindowADParams>(self).scoring_method;
    if (zp::text_is(method, "iid")) {
        const py::ssize_t n = rows_of(X);
        py::object pred = zp::np().attr("asarray")(iid_predictions(self, X, false));
        if (ndim_of(pred) == 1) pred = column(pred);
        // One prediction per window leaves the first rows without a label. For 10 rows and 6
        // predictions, 4 NaN rows are added, and the column becomes floating point. Here uncovered
        // rows stay NaN, while in the thresholded routes relabel turns a NaN score into 1.
        const py::ssize_t have = rows_of(pred);
        if (have != n) {
            py::object pad = zp::np().attr("full")(py::make_tuple(n - have, pred.attr("shape")[py::int_(1)]), zp::np().attr("nan"));
            pred = stack_rows(pad, pred);
        }
        return pred;
    }
    if (zp::text_is(method, "Contextual-Anomaly")) {
        // np.array makes a fresh copy, which relabel may then overwrite.
        py::object s = zp::np().attr("array")(kAnomalyScore(self, X, py::bool_(false), prediction_type));
        return relabel(s, py::int_(0));
    }
    auto [score, threshold] = zp::unpack_pair(kAnomalyScore(self, X, py::bool_(true), prediction_type));
    return relabel(score, threshold);
}
const zp::Method kBatch{"_predict_batch", "(self, X, prediction_type='batch')", predict_batch,
                        "Labels of every row of X (of the training rows when X is None) for \"batch\" and "
                        "\"training\"; None for other prediction types."};

// With stored history a single new row is enough: at lookback_win 5, 4 stored rows plus 1 new row
// make one full window. All rows of X are scored, and only the last result is returned.
py::object predict_recent(py::object self, py::object X, py::object prediction_type) {
    if (X.is_none()) return kEmptyTest(self, py::none(), prediction_type, py::int_(-1));
    py::object method = zp::read<WindowADParams>(self).scoring_method;
    if (zp::text_is(method, "iid")) return zp::np().attr("asarray")(iid_predictions(self, X, true))[rows_from(-1)];
    auto [score, threshold] = zp::unpack_pair(kAnomalyScore(self, X, py::bool_(true), prediction_type));
    if (zp::text_is(method, "Contextual-Anomaly")) threshold = py::int_(0);
    return relabel(score, threshold);
}
const zp::Method kRecent{"_predict_recent", "(self, X, prediction_type='recent')", predict_recent,
                         "The label of the last row of X (training labels when X is None)."};

py::object predict_sliding(py::object self, py::object X, py::object prediction_type) {
    if (X.is_none()) return kEmptyTest(self, py::none(), prediction_type, py::int_(0));
    const py::ssize_t n = rows_of(X);
    py::object method = zp::read<WindowADParams>(self).scoring_method;
    if (zp::text_is(method, "iid")) return zp::np().attr("asarray")(iid_predictions(self, X, true))[rows_from(-n)];
    auto [score, threshold] = zp::unpack_pair(kAnomalyScore(self, X, py::bool_(true), prediction_type));
    score = zp::np().attr("asarray")(score);
    py::object tshape = zp::attr_or(threshold, "shape", py::none());
    // A (n, 1) score against a (n,) threshold would broadcast to an n x n mask, so the score is
    // brought down to one dimension when the shapes differ. ravel can return a view, hence the
    // extra copy before labels are written into it.
    if (!zp::py_eq(score.attr("shape"), tshape) && ndim_of(score) == 2 &&
        score.attr("shape")[py::int_(1)].cast<py::ssize_t>() == 1)
        score = score.attr("ravel")().attr("copy")();
    if (zp::text_is(method, "Contextual-Anomaly")) threshold = py::int_(0);
    return relabel(score, threshold);
}
const zp::Method kSliding{"_predict_sliding", "(self, X, prediction_type='sliding')", predict_sliding,
                          "Labels of the rows of X against their own thresholds (\"iid\": the detector's "
                          "predictions of the last len(X) windows)."};

// ---------------------------------------------------------------- aggregation

zp::f64_array two_dimensional(py::object a, const char *what) {
    // The loops below index the data as row * columns + column, so a one-dimensional array is
    // refused here instead of being given a guessed shape.
    zp::f64_array t = zp::as_f64(a);
    if (t.ndim() != 2)
        zp::raise(PyExc_ValueError, std::string(what) + " needs a two-dimensional score array, got " +
                                        std::to_string(t.ndim()) + " dimensions");
    return t;
}

// The averaging of scores needs at least the row itself, so a length under 1 is an error. The
// check also has to come before the cast, which would turn -1 into a huge unsigned length.
std::size_t stretch_of(py::handle self, const char *what) {
    const std::int64_t W = lookback_of(self, what);
    if (W < 1) zp::raise(PyExc_ValueError, std::string("lookback_win must be at least 1") + what + ", got " +
                                               std::to_string(W));
    return static_cast<std::size_t>(W);
}

// With lookback_win 3, the column [1, NaN, 5, 7] becomes [3, 6, 6, 7]: row 0 averages 1 and 5,
// rows 1 and 2 average 5 and 7, and the last row has only itself.
py::object aggregate_ad_score(py::object self, py::object anomaly_score) {
    zp::f64_array s = two_dimensional(anomaly_score, "_aggregate_ad_score");
    const std::size_t W = stretch_of(self, " for _aggregate_ad_score");
    const auto n = s.shape(0), k = s.shape(1);
    zp::f64_array out = zp::new_f64({n, k});
    {
        ::zentra::py::WithoutGil release;
        // Runs without the GIL, so it touches nothing but raw buffers. The output array is created
        // before the release, as making a Python object needs the GIL.
        za::forward_stretch_nanmean(s.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(k), W,
                                    out.mutable_data());
    }
    return out;
}
const zp::Method kAggregateScore{"_aggregate_ad_score", "(self, anomaly_score)", aggregate_ad_score,
                                 "Row i of each column becomes the NaN-skipping mean of rows i to "
                                 "i + lookback_win - 1 (fewer near the end); NaN when they are all NaN."};

py::object adjust_anomaly_score(py::object self, py::object scores) {
    zp::f64_array s = two_dimensional(scores, "_adjust_anomaly_score");
    const std::size_t W = stretch_of(self, " for _adjust_anomaly_score");
    const auto n = s.shape(0), k = s.shape(1);
    std::vector<double> first(static_cast<std::size_t>(n));
    // Copies the first column out of the row-major table, where row i starts at i * k, so the
    // kernel can treat it as a table with one column. Further columns play no part.
    for (py::ssize_t i = 0; i < n; ++i) first[static_cast<std::size_t>(i)] = s.data()[i * k];
    zp::f64_array out = zp::new_f64({n});
    {
        ::zentra::py::WithoutGil release;
        za::forward_stretch_nanmean(first.data(), first.size(), 1, W, out.mutable_data());
    }
    return out;
}
const zp::Method kAdjust{"_adjust_anomaly_score", "(self, scores)", adjust_anomaly_score,
                         "Value k: the NaN-skipping mean of the first column's rows k to k + lookback_win - 1 "
                         "(fewer near the end), the mean score of the windows holding row k; one-dimensional."};

// A -1 survives only if enough of the rows following it agree, which removes isolated labels. With
// lookback_win 5 the cutoff is 2, so in [1, -1, 1, -1, 1, 1] row 1 becomes -1, since rows 1 and 3
// are both -1. Row 3 finds only itself and becomes 1.
py::object aggregate_ad_labels(py::object self, py::object ad_labels) {
    zp::f64_array l = zp::as_f64(zp::np().attr("ravel")(ad_labels));
    const std::size_t n = static_cast<std::size_t>(l.size());
    const std::int64_t W = lookback_of(self, " for _aggregate_ad_labels");
    std::vector<double> out(n);
    // A negative length is turned into 0 for both values, because a direct cast to an unsigned
    // type would wrap to a huge number.
    const std::size_t stretch = W < 0 ? 0 : static_cast<std::size_t>(W);
    const std::size_t cutoff = W < 0 ? 0 : static_cast<std::size_t>(W / 2);
    bool any;
    {
        ::zentra::py::WithoutGil release;
        any = za::forward_label_vote(l.data(), n, stretch, cutoff, out.data());
    }
    // The caller gets its own object back, in its own shape and type. Otherwise the result is a
    // new int64 column, even when the input was one-dimensional.
    if (!any) return ad_labels;
    py::object result = zp::np().attr("ones")(py::make_tuple(n, 1), "dtype"_a = "int64");
    for (std::size_t i = 0; i < n; ++i)
        if (out[i] == -1.0) result[py::make_tuple(i, 0)] = py::int_(-1);
    return result;
}
const zp::Method kAggregateLabels{"_aggregate_ad_labels", "(self, ad_labels)", aggregate_ad_labels,
                                  "The forward vote: rows before the first -1 stay 1; row i is -1 when at least "
                                  "lookback_win // 2 of rows i to i + lookback_win - 1 are -1. The input itself "
                                  "when it holds no -1."};

// ---------------------------------------------------------------- thresholds and labels

std::optional<za::ThresholdFamily> family_of(py::handle method) {
    const std::string name = text_or_empty(method);
    // This name is answered before the general table is asked. An empty result means the name
    // belongs to no family; get_threshold and expanding both treat that as the largest score, and
    // the two must stay in agreement.
    if (name == "otsu_global_label") return za::ThresholdFamily::otsu;
    return za::threshold_family(name);
}

// Reduces a reference of any shape to one number. The label route calls it once for the global,
// oneshot and conformal methods and, on the slow path of expanding, once per new row, so an
// override in a subclass affects all of them.
py::object get_threshold(py::object self, py::object anomaly_scores) {
    zp::f64_array all = zp::as_f64(zp::np().attr("ravel")(zp::np().attr("asarray")(anomaly_scores, "dtype"_a = "float64")));
    std::vector<double> kept;
    kept.reserve(static_cast<std::size_t>(all.size()));
    // Drops the NaN rows that padding put on top of the training error; they hold no score and
    // would spoil the maximum and the statistics.
    for (py::ssize_t i = 0; i < all.size(); ++i)
        if (!std::isnan(all.data()[i])) kept.push_back(all.data()[i]);
    py::object pipeline = G("AnomalyPipeline")();
    // A reference of nothing but NaN has no threshold. The check has to stand before max_element,
    // whose result may not be dereferenced for an empty range.
    if (kept.empty()) zp::raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
    zp::f64_array x = zp::new_f64({static_cast<py::ssize_t>(kept.size())});
    std::copy(kept.begin(), kept.end(), x.mutable_data());
    py::object threshold = zp::np().attr("float64")(*std::max_element(kept.begin(), kept.end()));
    py::object method = zp::read<WindowADParams>(self).scoring_method;
    py::object setting = zp::read<WindowADParams>(self).scoring_threshold;
    if (zp::text_is(method, "kmean_global_label")) {
        // two clusters of the scores as a column: the cut is the smallest score of the higher cluster
        zp::f64_array labels = zp::as_f64(pipeline.attr("_kmean_threshold")(column(x)));
        double sum[2] = {0, 0}, count[2] = {0, 0}, low[2] = {INFINITY, INFINITY};
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // The clustering numbers its clusters in no fixed order, so the higher one is found by
            // comparing means. For scores [1, 2, 9, 10] split as {1, 2} and {9, 10} the means are
            // 1.5 and 9.5, and the threshold is 9. Labels use "at or above", so 9 and 10 are both
            // marked.
            const int c = labels.data()[i] == 0.0 ? 0 : 1;
            sum[c] += kept[i];
            count[c] += 1;
            low[c] = std::min(low[c], kept[i]);
        }
        // If all scores fall into one cluster there is no upper group, and the largest score is
        // used.
        if (count[0] == 0 || count[1] == 0) return threshold;
        const int high = sum[1] / count[1] > sum[0] / count[0] ? 1 : 0;
        return zp::np().attr("float64")(low[high]);
    }
    // Conformal is tested by name ahead of the family table and does not go through the switch.
    if (zp::text_is(method, "conformal_anomaly_label")) return pipeline.attr("_conformal_anomaly_threshold")(x, setting);
    const auto family = family_of(method);
    if (!family) return threshold;
    switch (*family) {
        // Otsu derives its cut from the scores alone; the other named methods in this switch also
        // take scoring_threshold, whose meaning depends on the method.
        case za::ThresholdFamily::otsu: return pipeline.attr("_otsu_threshold")(x);
        case za::ThresholdFamily::contamination: return pipeline.attr("_contamination_threshold")(x, setting);
        case za::ThresholdFamily::adaptive_contamination:
            return pipeline.attr("_adaptive_contamination_threshold")(x, setting);
        case za::ThresholdFamily::qfunction: return pipeline.attr("_qfunction_threshold")(x, setting);
        case za::ThresholdFamily::mad: return pipeline.attr("_medianabsolutedev_threshold")(x, setting);
        case za::ThresholdFamily::std: return pipeline.attr("_std_threshold")(x, setting);
        case za::ThresholdFamily::max: return pipeline.attr("_max_threshold")(x, setting);
        case za::ThresholdFamily::largest: break;
    }
    return threshold;
}
const zp::Method kGetThreshold{
    "_get_threshold", "(self, anomaly_scores)", get_threshold,
    "The threshold of the non-NaN scores by scoring_method: the named threshold method of a new AnomalyPipeline "
    "given scoring_threshold; the largest score for a name outside the table. \"kmean_global_label\" splits the "
    "scores into two clusters and takes the smallest score of the cluster with the larger mean."};

// The refusal of a threshold that came out NaN, naming the settings that gave it.
std::string nan_threshold_text(py::handle self) {
    const WindowADParams p = zp::read<WindowADParams>(self);
    return "the threshold of scoring_method " + text_of(p.scoring_method) + " with scoring_threshold " +
           text_of(p.scoring_threshold) + " is NaN: no row can be labelled; choose a scoring_threshold in the method's units";
}

// A NaN threshold makes the test t <= score false for each row, so the whole series would come out
// as normal without any sign of trouble. Raising here makes the bad setting visible.
double checked_threshold(py::handle self, py::object t) {
    const double v = number(t);
    if (std::isnan(v)) zp::raise(PyExc_ValueError, nan_threshold_text(self));
    return v;
}

// Judges each new row against the reference up to and including itself. Under the largest-score
// rule, with training scores [1, 2] and new scores [5, 4], row 0 sees [1, 2, 5] and is labelled
// -1. With remove on, the 5 is left out, row 1 sees [1, 2, 4] and is -1 too; with remove off it
// sees [1, 2, 5, 4], whose threshold 5 is above 4, and stays 1.
void expanding(py::object self, py::object reference, const zp::f64_array &scores, py::ssize_t test, double *labels) {
    const bool remove = zp::py_truth(zp::read<WindowADParams>(self).remove_past_ad_score);
    py::object method = zp::read<WindowADParams>(self).scoring_method;
    zp::f64_array ref = zp::as_f64(reference);
    const py::ssize_t R = rows_of(ref);
    const py::ssize_t k = ref.ndim() == 1 ? 1 : ref.shape(1);
    std::optional<za::ThresholdFamily> family = family_of(method);
    if (!family) family = za::ThresholdFamily::largest;
    // The compiled pass reproduces the built-in threshold on a single column, so it is allowed
    // only if no subclass has replaced _get_threshold. A change to a threshold rule must be made
    // on both paths, or the labels would depend on which one runs.
    bool fast = kGetThreshold.runs_own(self) && k == 1;
    if (fast && *family == za::ThresholdFamily::otsu)
        for (py::ssize_t i = 0; i < ref.size(); ++i)
            if (std::isinf(ref.data()[i])) fast = false;  // the histogram's error is reported per row
    if (fast) {
        // the first prefix through the threshold method itself: its setting and reference are checked once
        (void)checked_threshold(self, kGetThreshold(self, reference[rows_to(R - test + 1)]));
        // The setting is converted to a number only for families that use it, so a non-numeric
        // value does not matter to the other two.
        const bool uses_setting = *family != za::ThresholdFamily::largest && *family != za::ThresholdFamily::otsu;
        const double setting = uses_setting ? number(zp::read<WindowADParams>(self).scoring_threshold) : 0.0;
        // No Python exception can be raised while the GIL is released. The kernel therefore
        // reports failure through a status code, which is turned into the matching ValueError once
        // the GIL is held again.
        za::ExpandingStatus st;
        {
            ::zentra::py::WithoutGil release;
            st = za::expanding_labels_kept(ref.data(), static_cast<std::size_t>(R), scores.data(),
                                           static_cast<std::size_t>(test), *family, setting, remove, labels);
        }
        if (st.code == za::ExpandingStatus::empty_reference)
            zp::raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
        if (st.code == za::ExpandingStatus::nan_threshold) zp::raise(PyExc_ValueError, nan_threshold_text(self));
        return;
    }
    std::vector<bool> keep(static_cast<std::size_t>(R), true);
    for (py::ssize_t i = 0; i < test; ++i) {
        // The new scores fill the last places of the reference, so row i ends at R - test + i + 1.
        // With 100 training rows and 3 new ones R is 103, and the prefixes have 101, 102 and 103
        // rows.
        const py::ssize_t cut = R - test + i + 1;
        py::object tmp = reference[rows_to(cut)];
        if (remove) {
            py::list flags;
            for (py::ssize_t r = 0; r < cut; ++r) flags.append(py::bool_(keep[static_cast<std::size_t>(r)]));
            tmp = tmp[zp::np().attr("asarray")(flags, "dtype"_a = "bool")];
        }
        const double t = checked_threshold(self, kGetThreshold(self, tmp));
        // The comparison includes equality. The row's own score is part of its reference, so under
        // the largest-score rule a new maximum equals the threshold and would not be found by a
        // strict test.
        if (t <= scores.data()[i]) {
            labels[i] = -1.0;
            // cut - 1 is the position of the row's own score in the reference. Clearing it affects
            // later rows only, as this row's threshold is already computed.
            keep[static_cast<std::size_t>(cut - 1)] = false;
        }
    }
}

// Runs in a fixed order: scores, optional smoothing, the noise gate, the threshold rule for the
// kind of method, then the optional vote over the finished labels. Rows start as 1, so anything
// that stops the labelling leaves the series normal.
py::object predict_anomaly_label(py::object self, py::object X, py::object prediction_type) {
    const py::ssize_t test = py::len(X);
    // a subclass's anomaly_score is called as a caller would, with the prediction type by name
    py::object got = kAnomalyScore.runs_own(self) ? kAnomalyScore(self, X, py::bool_(false), prediction_type)
                                                  : self.attr("anomaly_score")(X, "prediction_type"_a = prediction_type);
    py::object raw = zp::np().attr("asarray")(got, "dtype"_a = "float64");
    // There must be at least one score per row of X, since the loops below read test scores. A
    // "recent" call to this class's own anomaly_score gives a single score, so it is refused when
    // X has more than one row.
    if (ndim_of(raw) == 0 || test > rows_of(raw)) zp::raise(PyExc_Exception, "Wrong value");
    if (ndim_of(raw) == 1) raw = column(raw);
    if (zp::py_truth(zp::read<WindowADParams>(self).aggregate_ad_score)) raw = kAggregateScore(self, raw);
    zp::f64_array scores = zp::as_f64(raw);
    std::vector<double> labels(static_cast<std::size_t>(test), 1.0);
    const bool label = above_noise_floor(scores, zp::read<WindowADParams>(self).scoring_noise_adjustment, true);
    if (label && test > 0) {
        // The rules below read scores.data()[i] as the score of row i, which holds for one column
        // only.
        if (scores.shape(1) != 1) zp::raise(PyExc_ValueError, kAmbiguousTruth);
        py::object method = zp::read<WindowADParams>(self).scoring_method;
        py::object te = self.attr("training_error_");
        // The global and one-shot kinds compute a single threshold for all rows. With global, a
        // new score can shift the threshold for every other new row; with one-shot and conformal,
        // the training scores alone fix it, so each row is judged independently of the rest.
        const bool global = contains_text(method, "_global");
        if (global || contains_text(method, "_oneshot") || contains_text(method, "conformal_anomaly")) {
            py::object reference = global ? stack_rows(te, scores) : te;
            const double t = checked_threshold(self, kGetThreshold(self, reference));
            for (py::ssize_t i = 0; i < test; ++i)
                if (t <= scores.data()[i]) labels[static_cast<std::size_t>(i)] = -1.0;
        } else {
            py::object reference = stack_rows(te, scores);
            // The adjusted reference is one-dimensional with the same number of rows, so the
            // prefix arithmetic in expanding still holds. Only the reference is averaged; the
            // scores compared with it keep their values.
            if (zp::py_truth(zp::read<WindowADParams>(self).reverse_windowing)) reference = kAdjust(self, reference);
            expanding(self, reference, scores, test, labels.data());
        }
    }
    py::array_t<std::int64_t> out({test, py::ssize_t(1)});
    for (py::ssize_t i = 0; i < test; ++i)
        out.mutable_data()[i] = static_cast<std::int64_t>(labels[static_cast<std::size_t>(i)]);
    // The vote is skipped at lookback_win 1 because its cutoff, 1 // 2, is 0, a count that each
    // row after the first -1 would reach.
    if (zp::py_truth(zp::read<WindowADParams>(self).aggregate_ad_labels) && zp::py_gt(zp::read<WindowADParams>(self).lookback_win, py::int_(1)))
        return kAggregateLabels(self, out);
    return out;
}
const zp::Method kPredictLabel{
    "_predict_anomaly_label", "(self, X, prediction_type)", predict_anomaly_label,
    "A column of labels, one per row of X: -1 where the threshold of the family's reference is at most the "
    "row's score. \"_global\": training_error_ and all new scores; \"_oneshot\" and \"conformal_anomaly\": "
    "training_error_ alone; otherwise (expanding) the training error and the new scores up to the row, without "
    "the scores already labelled -1 when remove_past_ad_score is on. A NaN threshold raises ValueError."};

py::object predict(py::object self, py::object X, py::object prediction_type) {
    // The four routes are told apart by their place in this list: label, recent, sliding, batch.
    return route_prediction({&kPredictLabel, kRecent, kSliding, kBatch}, self, X, prediction_type);
}

// ---------------------------------------------------------------- construction

void init_hook(zp::Args &a) { G("Pipeline").attr("__init__")(a.self(), a["steps"]); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The window anomaly detection pipeline WindowAD.";
    // Binding comes first because the methods and the constructor hook find their names through G.
    G.bind(m);
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    // Pipeline is imported at once, unlike the names below, because it is the base class and must
    // exist when WindowAD is built. The constructor hook also looks it up to run its __init__ with
    // the steps.
    py::object pipeline = zp::import_attr("sklearn.pipeline", "Pipeline");
    m.attr("Pipeline") = pipeline;
    const char *scores = "zentra_ts_libs.deps.drell.time_series.utils.anomaly";
    // An entry with two parts names a module; one with three parts names an attribute inside a
    // module. The score function names must match the strings chosen in _post_process_anomaly.
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"inspect", "inspect"},
                         {"chi_square_score", scores, "chi_square_score"},
                         {"q_score", scores, "q_score"},
                         {"window_score", scores, "window_score"},
                         {"adaptive_window_score", scores, "adaptive_window_score"},
                         {"contextual_score", scores, "contextual_score"},
                         {"TimeTensorTransformer", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms",
                          "TimeTensorTransformer"},
                         {"AnomalyPipeline", "zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline",
                          "AnomalyPipeline"}});

    zp::ClassBuilder c(m, "WindowAD", {pipeline},
                       "An outlier detector over look-back windows as a series anomaly detector: the leading "
                       "steps cut the table into windows, the last step scores them, and the scores of the "
                       "training rows (training_error_) are the reference for the scores, thresholds and labels "
                       "(-1 anomaly, 1 normal) of new rows.\n\nThe prediction routes label a score strictly above "
                       "its threshold; the label methods label a score at or above it.");
    c.init<WindowADParams>(init_hook);
    c.def(kStoreLookback);
    c.def(kAddLookback);
    c.def(kSetSteps);
    c.def(kForwardFit);
    c.def(kValidate);
    // Takes effect at the next call, since thresholds are computed at prediction time from
    // training_error_, which does not depend on these two settings.
    c.def("set_anomaly_scoring_params", "(self, scoring_method, scoring_threshold)", set_scoring,
          "Replaces scoring_method and scoring_threshold; nothing is refitted.");
    c.def("fit", "(self, X, y=None)", fit,
          "Binds the detector's scoring method, pushes the window parameters into the steps, stores the "
          "look-back rows, fits the steps and the detector (without y) and sets training_error_: the training "
          "scores as one column per score, NaN rows on top to one row per training row. Returns the pipeline.");
    c.def(kForward);
    c.def(kBatch);
    c.def(kRecent);
    c.def(kSliding);
    c.def(kEmptyTest);
    c.def(kGetThreshold);
    c.def(kAggregateScore);
    c.def(kPredictLabel);
    c.def(kAggregateLabels);
    c.def(kAdjust);
    c.def("predict", "(self, X, prediction_type='recent')", predict,
          "Labels -1 (anomaly) or 1 (normal): label methods through _predict_anomaly_label, otherwise by "
          "prediction type (\"recent\", \"sliding\", \"batch\", \"training\").");
    c.def(kAnomalyScore);
    c.def(kPostProcess);
    c.finish();
}
