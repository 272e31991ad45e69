// PredAD: a forecasting pipeline turned anomaly detector.  It forecasts the training rows
// and new rows with its base Forecaster, compares every forecast with the values observed
// (the residual table), scores the residuals with the anomaly score functions and labels
// them (-1 anomaly, 1 normal), either against the thresholds the score functions return
// or against thresholds of reference scores (the label methods, "..._label").
//
// Internal calls go through the instance (method handles), so a subclass that replaces
// `prediction_error` (DeepAD) is scored and labelled by the methods here.  The base
// forecast is always the base class's own predict, called on the base.  The expanding
// labels run on the threshold kernels over growing prefixes (zentra/anomaly).
#include "zentra/anomaly/expanding_thresholds.hpp"
#include "zentra/anomaly/residual_scores.hpp"
#include "zentra/anomaly/thresholds.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/domain/anomaly_family.hpp"
#include "zentra/domain/anomaly_family_labels.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/residual_scoring.hpp"

#include <cmath>

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;
using namespace pybind11::literals;

namespace {

using namespace zentra::py::family;

// Bound to the module in ZENTRA_MODULE. Forecaster, the score functions and AnomalyPipeline are
// fetched through it by name at the moment of use, so the names passed here must match those
// registered at module load.
zp::Globals G;

constexpr const char *kMetricText = "Allowed distance metrics in PredAD are ['mse']";

py::object forecaster() { return G("Forecaster"); }

// The equivalent of a bare ":" in Python. PySlice_New returns a new reference, so it is stolen and
// not borrowed; borrowing would leak one slice per call.
py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(Py_None, Py_None, Py_None)); }
py::ssize_t rows_of(py::handle a) { return a.attr("shape")[py::int_(0)].cast<py::ssize_t>(); }

// A forecast result as a two-dimensional array: a one-dimensional one becomes a column.
py::object as_table(py::object a) {
    // asarray hands back the same object when it already is an array, and the reshape is normally
    // a view, so the result may share memory with the input.
    a = zp::np().attr("asarray")(a);
    // A result of shape (5,) becomes (5, 1), which lets the callers rely on axis 1 and on a column
    // count.
    if (a.attr("ndim").cast<int>() == 1) a = a.attr("reshape")(-1, 1);
    return a;
}

// ---------------------------------------------------------------- residuals (fit, errors)

py::object generate_ground_truth(py::object, py::object X, py::object target_columns, py::object pred_win) {
    // Checked before the list is used as an index, because numpy reads a list of bools as a mask
    // over the columns and not as positions 0 and 1.
    zp::require_no_bool_position(target_columns);
    // Indexing with a list keeps two dimensions even for a single target. The hstack below depends
    // on it: one-dimensional blocks would be joined end to end, not side by side.
    py::object targets = X[py::make_tuple(all_rows(), py::list(target_columns))].attr("copy")();
    const py::ssize_t n = rows_of(targets);
    // PyNumber_Index takes Python and numpy integers but refuses floats, even 3.0. Its own error
    // is dropped in favour of one that names the parameter and the type received.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(pred_win.ptr()));
    if (!index) {
        zp::drop_error();
        zp::raise(PyExc_TypeError, "pred_win must be an integer number of rows, not " + zp::type_name(pred_win));
    }
    const py::ssize_t P = PyLong_AsSsize_t(index.ptr());
    if (P == -1 && PyErr_Occurred()) throw py::error_already_set();  // OverflowError past 64 bits
    if (P < 1)
        zp::raise(PyExc_ValueError, "pred_win must be at least 1 to build the ground truth, got " + std::to_string(P));
    py::list blocks;
    // With n = 5 and P = 2 the slices are 0:4 and 1:5, so row j holds the targets of rows j and j
    // + 1. The max matters when n < P: for n = 2 and P = 4 the first end would be -1, which Python
    // counts from the back and which would select one row while the other blocks are empty. With
    // it every block is empty and the result has zero rows.
    for (py::ssize_t h = 0; h < P; ++h) blocks.append(targets[py::slice(h, std::max<py::ssize_t>(h, n - P + h + 1), 1)]);
    // With several targets the columns run step by step: all targets of step 0, then all of step
    // 1, and so on. Forecast rows must have this same order, since the residuals subtract column
    // by column.
    return zp::np().attr("asarray")(zp::np().attr("hstack")(blocks), "dtype"_a = zp::np().attr("float64"));
}
const zp::Method kGroundTruth{
    "_generate_ground_truth", "(self, X, target_columns, pred_win)", generate_ground_truth,
    "The observed horizons: n - pred_win + 1 rows of pred_win blocks, block h holding the target columns at row "
    "j + h (the layout of one forecast row)."};

py::object compute_residuals(py::object self, py::object predictions, py::object ground_truth,
                             py::object distance_metric) {
    py::object F = zp::np().attr("asarray")(predictions, "dtype"_a = zp::np().attr("float64"));
    py::object Gt = zp::np().attr("asarray")(ground_truth, "dtype"_a = zp::np().attr("float64"));
    const py::ssize_t r = rows_of(F);
    // The tables are aligned at their ends, because it is the first rows that lack a forecast.
    // With 9 ground-truth rows and 6 forecasts, ground-truth rows 3 to 8 are used. If there are
    // fewer ground-truth rows than forecasts, the start is held at 0 and the subtraction is left
    // to numpy's shape rules.
    Gt = Gt[rows_from(std::max<py::ssize_t>(0, rows_of(Gt) - r))];
    py::object D = Gt - F;
    if (zp::text_is(distance_metric, "mse")) {
        py::object eps = self.attr("EPSILON");
        // The formula depends on the number of target columns, not on the width of D: one target
        // with a horizon of 3 still takes this branch and gives three residual columns.
        if (py::len(self.attr("target_columns")) == 1) {
            py::object sq = D * D;
            // A difference of 3 gives 9 and a difference of 0 gives 1e-10. The comparison is false
            // for NaN, so NaN comes through from sq and is not replaced by the floor.
            return zp::np().attr("where")(zp::np().attr("less")(sq, eps), eps, sq);
        }
        // A relative error between 0 and 2, which makes targets of different scale comparable:
        // observed 2 and forecast 4 give 2 * 2 / 6, about 0.67. EPSILON keeps the divisor above
        // zero, so two zeros give 0 and not NaN.
        py::object terms = (py::int_(2) * zp::np().attr("abs")(D)) /
                           (zp::np().attr("abs")(Gt) + zp::np().attr("abs")(F) + eps);
        // The mean runs over targets and horizon steps together, so one column is left whatever
        // the horizon, and a single NaN makes the whole row NaN.
        return zp::np().attr("mean")(terms, "axis"_a = 1).attr("reshape")(-1, 1);
    }
    if (zp::text_is(distance_metric, "euclidean")) {
        // A difference row (3, 4) gives 5. The norm drops axis 1, so the result is turned back
        // into a column to match the other formulas.
        py::object norm = zp::lib::numpy_linalg().attr("norm")(D, "axis"_a = 1);
        if (norm.attr("ndim").cast<int>() == 1) norm = norm.attr("reshape")(-1, 1);
        return norm;
    }
    // fit refuses an unknown metric early, but distance_metric can be changed on the instance
    // afterwards and this method can be called directly, so the check is needed here as well.
    zp::raise(PyExc_Exception, kMetricText);
}
const zp::Method kResiduals{
    "_compute_residuals", "(self, predictions, ground_truth, distance_metric='mse')", compute_residuals,
    "The residual table of forecasts against the last as many ground-truth rows: \"mse\" with one target column "
    "gives the squared differences floored at EPSILON (one column per horizon step, NaN kept), with several "
    "the row mean of 2|G - F| / (|G| + |F| + EPSILON); \"euclidean\" the row norm of G - F."};

// ---------------------------------------------------------------- parameters

const zp::family::FamilySettings kFamily{
    false, true, 1, false, "mse", "Chi-Square",
    "List of (name, estimator) pairs of the forecasting pipeline.",
    "Column positions of the model inputs.",
    "Column positions that are forecast and compared, as a list (its length chooses the \"mse\" formula).",
    "Look-back window of the forecasting steps.",
    "Forecast horizon in rows.",
    "Time column position.",
    "Keep the last look-back rows of the training table and put them before new rows.",
    "Residual formula: \"mse\" or \"euclidean\".",
    "Window length of the scoring methods.",
    "\"iid\", \"Chi-Square\", \"Q-Score\", \"Sliding-Window\", \"Adaptive-Sliding-Window\", \"Contextual-Anomaly\", "
    "or a label method (\"<family>_label\", \"<family>_oneshot_label\").",
    "Threshold of the scoring method (typically 10 for \"Chi-Square\", 0.00001 for \"Q-Score\", 4 for the sliding "
    "window), or the setting of a label method's family.",
    "Noise floor of the label methods: when no returned score exceeds it, every row is normal.",
    "Stored only."};

// The forecaster base stores steps and the column, look-back and history settings.  The
// methods read the instance's attributes by name: DeepAD (a subclass with fewer parameters)
// runs them too.
struct PredADParams : zp::family::FamilyParams {
    // kFamily is filled by position, so its entries must stay in the order of the FamilySettings
    // fields. init_hook reads the resulting parameters by name.
    template <class D>
    static void declare(D &d) { declare_family(d, kFamily); }
};

py::object prediction_error(py::object self, py::object X, zp::Truth append_training_error) {
    // The base method is called explicitly because self.predict returns labels here, and on the
    // threshold route it would lead through anomaly_score back to this method without end.
    py::object pred = as_table(forecaster().attr("predict")(self, X, "prediction_type"_a = "sliding"));
    py::object gt = kGroundTruth(self, X, self.attr("target_columns"), self.attr("pred_win"));
    // _compute_residuals makes the same cut, but it is called through the instance, so a
    // replacement of it receives tables that are already aligned.
    gt = gt[rows_from(std::max<py::ssize_t>(0, rows_of(gt) - rows_of(pred)))];
    py::object res = kResiduals(self, pred, gt, self.attr("distance_metric"));
    // Needs a fitted instance and equal column counts in both tables. Training rows come first,
    // and anomaly_score relies on that when it takes the new rows from the end. The concatenation
    // is a new array, so training_error_ itself stays unchanged.
    if (append_training_error)
        return zp::np().attr("concatenate")(py::make_tuple(self.attr("training_error_"), res), "axis"_a = 0);
    return res;
}
const zp::Method kPredictionError{
    "prediction_error", "(self, X, append_training_error=False)", prediction_error,
    "The residual table of the sliding forecasts over X (after the stored look-back rows when they are kept), "
    "one row per forecast; with append_training_error, training_error_ followed by it. Nothing is stored."};

py::object fit(py::object self, py::object X, py::object y) {
    // an unknown metric is refused before anything is fitted, so no fit is left half done
    py::object metric = self.attr("distance_metric");
    if (!zp::text_is(metric, "mse") && !zp::text_is(metric, "euclidean")) zp::raise(PyExc_Exception, kMetricText);
    forecaster().attr("fit")(self, X, y);
    py::object pred = as_table(forecaster().attr("predict")(self, X, "prediction_type"_a = "training"));
    py::object gt = kGroundTruth(self, X, self.attr("target_columns"), self.attr("pred_win"));
    py::object res = kResiduals(self, pred, gt, metric);
    const py::ssize_t n = py::len(X), have = rows_of(res);
    // With 10 training rows, pred_win 2 and 6 residual rows, 4 NaN rows go on top. The first
    // residual, whose window covers rows 3 and 4, then sits at row 4: each residual is stored at
    // the last row of its forecast window.
    if (have < n) {
        py::object pad = zp::np().attr("full")(py::make_tuple(n - have, res.attr("shape")[py::int_(1)]), zp::np().attr("nan"));
        res = zp::np().attr("concatenate")(py::make_tuple(pad, res), "axis"_a = 0);
    }
    // Assigned last, so if forecasting or the residuals fail after the base fit, the attribute is
    // still missing or still holds the table of an earlier fit.
    self.attr("training_error_") = res;
    return self;
}

py::object set_anomaly_scoring_params(py::object self, py::object observation_window, py::object scoring_method,
                                      py::object scoring_threshold) {
    // The values are stored unchecked. They are read from the instance on each call, so the next
    // scoring uses them with the existing training_error_. An unknown method name is refused only
    // when anomaly_score is asked for thresholds.
    self.attr("observation_window") = observation_window;
    self.attr("scoring_method") = scoring_method;
    self.attr("scoring_threshold") = scoring_threshold;
    return py::none();
}

// ---------------------------------------------------------------- scores

py::object score_function(const char *name, py::object self, py::object errors, py::object window) {
    // The window comes from the caller while the threshold setting is read from the instance, so a
    // caller can vary only the window. The function is looked up by name on every call.
    return G(name)(errors, window, self.attr("scoring_threshold"));
}
py::object chisquare_score(py::object self, py::object e, py::object w) { return score_function("chi_square_score", self, e, w); }
py::object Q_score(py::object self, py::object e, py::object w) { return score_function("q_score", self, e, w); }
py::object window_threshold(py::object self, py::object e, py::object w) { return score_function("window_score", self, e, w); }
py::object adaptive_window_threshold(py::object self, py::object e, py::object w) {
    return score_function("adaptive_window_score", self, e, w);
}
// The one scoring wrapper that uses nothing from the instance: scoring_threshold has no effect on
// contextual scores.
py::object contextual_anomaly(py::object, py::object e, py::object w) { return G("contextual_score")(e, w); }

const zp::Method kChi{"_chisquare_score", "(self, train_test_errors, observation_window)", chisquare_score,
                      "chi_square_score(train_test_errors, observation_window, scoring_threshold)."};
const zp::Method kQ{"_Q_score", "(self, train_test_errors, observation_window)", Q_score,
                    "q_score(train_test_errors, observation_window, scoring_threshold)."};
const zp::Method kWindow{"_window_threshold", "(self, train_test_errors, observation_window)", window_threshold,
                         "window_score(train_test_errors, observation_window, scoring_threshold)."};
const zp::Method kAdaptive{"_adaptive_window_threshold", "(self, train_test_errors, observation_window)",
                           adaptive_window_threshold,
                           "adaptive_window_score(train_test_errors, observation_window, scoring_threshold)."};
const zp::Method kContextual{"_contextual_anomaly", "(self, train_test_errors, observation_window=None)",
                             contextual_anomaly, "contextual_score(train_test_errors, observation_window)."};

// The segments (first row, last row, score) of a contextual result as three columns.
void read_segments(py::object segs, std::vector<double> &first, std::vector<double> &last, std::vector<double> &score) {
    // Iterating over a DataFrame yields its column names, so the underlying array is taken first
    // to get one row per step.
    if (zp::lib::is_data_frame(segs)) segs = segs.attr("values");
    for (py::handle entry : segs) {
        // Going through a Python float accepts integers and numpy scalars alike. The three vectors
        // grow together, so index k means the same segment in each.
        first.push_back(py::float_(entry[py::int_(0)]).cast<double>());
        last.push_back(py::float_(entry[py::int_(1)]).cast<double>());
        score.push_back(py::float_(entry[py::int_(2)]).cast<double>());
    }
}

py::object anomaly_score(py::object self, py::object X, zp::Truth return_threshold, py::object prediction_type) {
    const bool whole = zp::text_is(prediction_type, "training") || zp::text_is(prediction_type, "batch");
    py::object errors;
    if (whole) {
        if (!X.is_none()) zp::raise(PyExc_Exception, "X is not used but passed, check the prediction_type argument");
        // The copy protects the fitted state. Under "iid" the score is this very array, and
        // predict writes -1 and 1 into it; without the copy, predicting on the training rows would
        // overwrite training_error_ with labels.
        errors = zentra::py::import_module("copy").attr("deepcopy")(self.attr("training_error_"));
    } else {
        // The training residuals are put in front so that the scoring windows of the first new
        // rows have earlier errors to look back on.
        errors = kPredictionError(self, X, py::bool_(true));
    }
    py::object method = self.attr("scoring_method");
    py::object window = self.attr("observation_window");
    py::object score, threshold;
    bool has_threshold = true;
    if (zp::text_is(method, "iid")) {
        // Score and threshold are one and the same array here, so a write into one changes the
        // other. predict therefore has to finish its comparison before it writes.
        score = threshold = errors;
    } else if (zp::text_is(method, "Chi-Square")) {
        std::tie(score, threshold) = zp::unpack_pair(kChi(self, errors, window));
    } else if (zp::text_is(method, "Q-Score")) {
        std::tie(score, threshold) = zp::unpack_pair(kQ(self, errors, window));
    } else if (zp::text_is(method, "Sliding-Window")) {
        std::tie(score, threshold) = zp::unpack_pair(kWindow(self, errors, window));
    } else if (zp::text_is(method, "Adaptive-Sliding-Window")) {
        std::tie(score, threshold) = zp::unpack_pair(kAdaptive(self, errors, window));
    } else if (zp::text_is(method, "Contextual-Anomaly")) {
        py::object segs = kContextual(self, errors, window);
        std::vector<double> first, last, value;
        read_segments(segs, first, last, value);
        const py::ssize_t n = py::len(errors);
        // Rows that no segment covers keep the score 0, which predict takes as normal, since it
        // tests contextual scores against 0.
        zp::f64_array column = zp::new_f64({n, 1});
        std::fill(column.mutable_data(), column.mutable_data() + n, 0.0);
        za::paint_segments(first, last, value, column.mutable_data(), static_cast<std::size_t>(n));
        score = column;
        // Zeros of the same length let the row cut at the end treat this method like the others.
        threshold = zp::np().attr("zeros")(py::make_tuple(n, 1));
    } else {
        // Label methods, and names not known here, use the raw residuals as scores. Label methods
        // get their thresholds later, in _predict_anomaly_label.
        score = errors;
        has_threshold = false;
    }
    // A negative start counts from the end: 100 training rows and 4 new ones under "sliding" give
    // start -4, the last four rows. "training" and "batch" keep 0 and so return the whole training
    // table.
    py::ssize_t start = 0;
    if (zp::text_is(prediction_type, "recent")) start = -1;
    else if (zp::text_is(prediction_type, "sliding")) start = -py::len(X);
    py::object cut = score[rows_from(start)];
    if (!return_threshold) return cut;
    // Raised only when a threshold is requested, so label methods can still fetch their scores.
    // predict sends names containing "_label" another way, so from there only other unknown names
    // end here.
    if (!has_threshold)
        zp::raise(PyExc_ValueError, "scoring_method " + py::repr(method).cast<std::string>() +
                                        " gives no threshold: it is neither a scoring method (\"iid\", \"Chi-Square\", "
                                        "\"Q-Score\", \"Sliding-Window\", \"Adaptive-Sliding-Window\", "
                                        "\"Contextual-Anomaly\") nor a label method");
    // Both are cut with the same start, so row i of the threshold belongs to row i of the score.
    return py::make_tuple(cut, threshold[rows_from(start)]);
}
const zp::Method kAnomalyScore{
    "anomaly_score", "(self, X, return_threshold=False, prediction_type='recent')", anomaly_score,
    "Anomaly scores (and, with return_threshold, the thresholds of the same rows) of the training residuals "
    "followed by those of X, by scoring_method; \"recent\" gives the last row, \"sliding\" the last len(X) rows, "
    "\"training\" and \"batch\" (X must be None) the training rows."};

// ---------------------------------------------------------------- labels

std::optional<za::ThresholdFamily> family_of(py::handle method) {
    // The plain families are asked first and the train-test-shot names only if none matches. An
    // empty result is allowed and is passed on to family_threshold.
    const std::string name = text_or_empty(method);
    if (auto f = za::threshold_family(name)) return f;
    return za::traintestshot_family(name);
}

py::object get_threshold(py::object self, py::object anomaly_scores) {
    return zp::family_threshold(G("AnomalyPipeline"), anomaly_scores, family_of(self.attr("scoring_method")),
                                self.attr("scoring_threshold"));
}
const zp::Method kGetThreshold{
    "_get_threshold", "(self, anomaly_scores)", get_threshold,
    "One threshold of the NaN-free scores by the family of scoring_method (a new AnomalyPipeline's threshold "
    "method, given scoring_threshold); the largest score for a name outside the families. A train-test-shot "
    "name (\"<family>_traintestshot...\") takes the family of its first word."};


void expanding(py::object self, py::object reference, py::ssize_t test, double *labels) {
    // With no rows to label there is no need to convert the reference or to read any scoring
    // attribute.
    if (test == 0) return;
    zp::f64_array ref = zp::as_f64(reference);
    py::object method = self.attr("scoring_method");
    // Only the plain families are looked up, unlike in family_of: names with "_traintestshot" have
    // been handled by the caller before this point.
    std::optional<za::ThresholdFamily> family = za::threshold_family(text_or_empty(method));
    if (!family) family = za::ThresholdFamily::largest;
    // The kernels stand in for _get_threshold only while the instance still runs the method
    // defined here. A subclass that replaces it must have its own version called, so the fast
    // route is turned off.
    bool fast = kGetThreshold.runs_own(self);
    // Only infinities are looked for. Testing for NaN too would turn the fast route off whenever
    // fit has padded training_error_ with NaN rows.
    if (fast && *family == za::ThresholdFamily::otsu) {
        // a non-finite value fails in the histogram: the per-row route reports it at its row
        for (py::ssize_t i = 0; i < ref.size(); ++i)
            if (std::isinf(ref.data()[i])) fast = false;
    }
    // With 100 training rows and 3 new ones, row 0 is judged by the first 101 reference rows and
    // row 2 by all 103, so a label never depends on later rows. scoring_threshold is passed as a
    // callable and is read only when that is called.
    expanding_labels(self, reference, ref, test, labels,
                     {kGetThreshold, *family, fast, [&self] { return self.attr("scoring_threshold"); }, za::row_max});
}

py::object predict_anomaly_label(py::object self, py::object X, py::object prediction_type) {
    if (!zp::text_is(prediction_type, "recent") && !zp::text_is(prediction_type, "sliding")) {
        // For "training" or "batch" with an X, anomaly_score is called only for its exception, so
        // both routes report this mistake alike. Without an X the ValueError below applies.
        const bool whole = zp::text_is(prediction_type, "training") || zp::text_is(prediction_type, "batch");
        if (whole && !X.is_none()) kAnomalyScore(self, X, py::bool_(false), prediction_type);  // refuses X
        zp::raise(PyExc_ValueError, "label methods label the new rows of X: prediction_type must be 'recent' or "
                                    "'sliding', got " + py::repr(prediction_type).cast<std::string>());
    }
    const py::ssize_t test = py::len(X);
    zp::f64_array scores = zp::as_f64(as_table(kAnomalyScore(self, X, py::bool_(false), prediction_type)));
    // "recent" returns a single score row, so a label method then accepts an X of one row only;
    // three rows against one score end here.
    if (test > rows_of(scores)) zp::raise(PyExc_Exception, "Wrong value");
    zp::f64_array labels = zp::new_f64({test, 1});
    std::fill(labels.mutable_data(), labels.mutable_data() + test, 1.0);
    // All labels start at 1, so the untouched column is already the right answer when the scores
    // stay within the noise floor, and no threshold has to be computed.
    if (!above_noise_floor(scores, self.attr("scoring_noise_adjustment"), false)) return labels;
    py::object method = self.attr("scoring_method");
    if (contains_text(method, "_oneshot")) {
        // The reference is the training residuals alone, so new rows cannot raise the threshold
        // they are judged by, however extreme they are.
        const double threshold = number(kGetThreshold(self, self.attr("training_error_")));
        label_against(threshold, scores, test, labels.mutable_data());
        return labels;
    }
    // The reference of both remaining modes. Training rows must come first, because the expanding
    // mode lengthens its prefix from them into the new rows.
    py::object reference = zp::np().attr("concatenate")(py::make_tuple(self.attr("training_error_"), scores), "axis"_a = 0);
    if (contains_text(method, "_traintestshot")) {
        // One threshold serves all rows and includes all of them, so adding rows to X can change
        // the labels of earlier rows. The expanding mode does not have this effect.
        const double threshold = number(kGetThreshold(self, reference));
        label_against(threshold, scores, test, labels.mutable_data());
        return labels;
    }
    expanding(self, reference, test, labels.mutable_data());
    return labels;
}
const zp::Method kPredictLabel{
    "_predict_anomaly_label", "(self, X, prediction_type)", predict_anomaly_label,
    "A column of labels, one per row of X, from thresholds of reference scores: \"_oneshot\" methods against "
    "the threshold of training_error_, \"_traintestshot\" against that of the training and returned scores, "
    "the others (expanding) row i against that of the training scores and the returned rows 0 to i."};

py::object predict(py::object self, py::object X, py::object prediction_type) {
    py::object method = self.attr("scoring_method");
    // Any name containing "_label" goes this way, even one outside the known families, which is
    // then judged against the largest score.
    if (contains_text(method, "_label")) return kPredictLabel(self, X, prediction_type);
    auto [score, threshold] = zp::unpack_pair(kAnomalyScore(self, X, py::bool_(true), prediction_type));
    // Without equal shapes numpy would broadcast: scores of shape (n, 1) against thresholds of
    // shape (n,) would compare every pair and give an n by n mask. A threshold that is not an
    // array is left to broadcast as it is.
    if (py::isinstance<py::array>(threshold)) threshold = threshold.attr("reshape")(score.attr("shape"));
    py::object anomalous = zp::text_is(method, "Contextual-Anomaly") ? zp::np().attr("greater")(score, 0)
                                                                 : zp::np().attr("greater")(score, threshold);
    // The mask is complete before this first write, and the -1 entries must be set before the next
    // line turns everything else into 1. Scores 0.2, 5 and NaN against a threshold of 3 become 1,
    // -1 and 1.
    score[anomalous] = py::int_(-1);
    score[zp::np().attr("not_equal")(score, -1)] = py::int_(1);
    return score;
}
const zp::Method kPredict{
    "predict", "(self, X, prediction_type='recent')", predict,
    "Labels (-1 anomaly, 1 normal): a label method labels through _predict_anomaly_label; otherwise each score "
    "strictly greater than its threshold (0 under \"Contextual-Anomaly\") is -1 and every other entry, NaN "
    "included, 1, written into the score array of anomaly_score."};

// ---------------------------------------------------------------- construction

void init_hook(zp::Args &a) {
    py::object self = a.self();
    // Only the forecasting parameters go to the base constructor; the residual and scoring
    // parameters are not known to it.
    forecaster().attr("__init__")(self, a["steps"], "feature_columns"_a = a["feature_columns"],
                                  "target_columns"_a = a["target_columns"], "lookback_win"_a = a["lookback_win"],
                                  "pred_win"_a = a["pred_win"], "time_column"_a = a["time_column"],
                                  "store_lookback_history"_a = a["store_lookback_history"]);
    // An ordinary attribute and not a constructor parameter. _compute_residuals reads it from the
    // instance for "mse", so a subclass with its own constructor has to provide it too.
    self.attr("EPSILON") = py::float_(1e-10);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The prediction-residual anomaly pipeline PredAD.";
    G.bind(m);
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    // Imported at once, unlike the names in the table below, because the class cannot be created
    // without its base type. It is also published on the module, where forecaster() finds it.
    py::object base = zp::import_attr("zentra_ts_libs.deps.drell.time_series.pipeline", "Forecaster");
    m.attr("Forecaster") = base;
    const char *scores = "zentra_ts_libs.deps.drell.time_series.utils.anomaly";
    // Each entry gives the name used with G, the module it comes from and the attribute there.
    // Renaming an entry on the left breaks the lookups in score_function and get_threshold.
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"chi_square_score", scores, "chi_square_score"},
                         {"q_score", scores, "q_score"},
                         {"window_score", scores, "window_score"},
                         {"adaptive_window_score", scores, "adaptive_window_score"},
                         {"contextual_score", scores, "contextual_score"},
                         {"AnomalyPipeline", "zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline",
                          "AnomalyPipeline"}});

    zp::ClassBuilder c(m, "PredAD", {base},
                       "A forecasting pipeline as anomaly detector: the residuals between its forecasts and the "
                       "observed target values are scored and labelled (-1 anomaly, 1 normal).\n\n"
                       "Under \"iid\" each row's threshold is its own error, so the threshold route labels every "
                       "row 1; a \"max\" label method with a factor of at least 1 labels nothing in expanding "
                       "mode (the row's own score is in its reference). `score` is the Forecaster's: it compares "
                       "the labels of `predict` with the observed values, which measures nothing useful here; "
                       "score paths through the base forecast instead.");
    c.init<PredADParams>(init_hook);
    // fit is registered directly because nothing here calls it through a handle. Methods that
    // others call are registered from their zp::Method constants, so the Python name and the
    // internal call share one definition.
    c.def("fit", "(self, X, y=None)", fit,
          "Fits the forecasting pipeline (an unknown distance_metric is refused first), forecasts the training "
          "rows and sets training_error_, their residual table padded with NaN rows at the top to one row per "
          "training row; returns the estimator.");
    c.def(kPredictionError);
    c.def("set_anomaly_scoring_params", "(self, observation_window, scoring_method, scoring_threshold)",
          set_anomaly_scoring_params, "Replaces the three scoring attributes; nothing is refitted.");
    c.def(kGroundTruth);
    c.def(kResiduals);
    c.def(kAnomalyScore);
    c.def(kChi);
    c.def(kQ);
    c.def(kWindow);
    c.def(kAdaptive);
    c.def(kContextual);
    c.def(kPredict);
    c.def(kPredictLabel);
    c.def(kGetThreshold);
    c.finish();
}
