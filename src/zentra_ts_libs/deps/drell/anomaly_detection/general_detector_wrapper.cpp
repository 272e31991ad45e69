// The generic anomaly model wrapper: any estimator becomes an anomaly scorer through the
// names of its training and scoring methods and a score sign; rows with a missing value
// are set aside and score NaN.
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "zentra/anomaly/detector_kernels.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/sklearn_calls.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

const zp::LazyAttr kIsolationForest{"sklearn.ensemble", "IsolationForest"};
const zp::LazyAttr kSignature{"inspect", "signature"};
const zp::LazyAttr kEvaluator{"zentra_ts_libs.deps.drell.anomaly_detection.labeled_score_evaluation",
                              "AnomalyScoreEvaluator"};


py::object default_forest() { return kIsolationForest()(); }

// The names of the positional parameters of a callable (keyword-only ones do not count).
std::set<std::string> positional_names(py::handle method) {
    std::set<std::string> names;
    // For a bound method the signature leaves out self. A callable whose signature Python cannot
    // determine raises here.
    py::object sig = kSignature()(method);
    for (auto item : sig.attr("parameters").attr("values")()) {
        const std::string kind = py::str(item.attr("kind").attr("name"));
        // The kinds of *args and **kwargs are left out too, so a method that takes its rows only
        // through *args counts as having no X.
        if (kind == "POSITIONAL_ONLY" || kind == "POSITIONAL_OR_KEYWORD")
            names.insert(py::str(item.attr("name")).cast<std::string>());
    }
    return names;
}

std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")); }

// Trains the base learner in place on all rows of X. Unlike scoring, nothing is set aside, so a
// learner that rejects missing values fails here.
py::object fit(py::object self, py::object X, py::object y) {
    py::object learner = self.attr("base_learner");
    if (learner.is_none()) zp::raise(PyExc_RuntimeError, "You must have model for training!");
    // pandas skips missing values by default; skipna = false makes a frame behave like the numpy
    // branch, where one missing value turns that column's mean into NaN.
    if (zp::lib::is_data_frame(X))
        self.attr("location_") = X.attr("mean")(py::arg("axis") = 0, py::arg("skipna") = false);
    else
        self.attr("location_") = zp::np().attr("mean")(X, py::arg("axis") = 0);
    py::object method = learner.attr(py::str(self.attr("fit_function")));
    // The choice rests on parameter names, but the arguments are passed by position, so the method
    // must take X first and y second. A learner declaring fit(X, y=None) receives y even when it
    // is None.
    const auto names = positional_names(method);
    if (names.count("X") && names.count("y"))
        method(X, y);
    else if (names.count("X"))
        method(X);
    else
        zp::raise(PyExc_Exception, "Fit error: check the method name of fit");
    return self;
}

// Combines two sources: covariance_ and precision_ come from the base learner, while location_ is
// the column mean kept by the wrapper's own fit. The wrapper must therefore have been fitted, not
// only the learner.
py::object log_likelihood(py::object self, py::object X) {
    py::object learner = self.attr("base_learner");
    if (!zp::has_attr(learner, "covariance_") || !zp::has_attr(learner, "precision_"))
        zp::raise(PyExc_AttributeError,
                  "Either covariance or precision is not present in base_learner." + std::string(34, ' ') +
                      "Try some other base_learner.");
    const double det = zp::as_real(zp::lib::numpy_linalg().attr("det")(learner.attr("covariance_")), "det");
    // Written as a negated comparison so that a NaN determinant is refused along with zero and
    // negative ones.
    if (!(det > 0))
        zp::raise(PyExc_ValueError, "math domain error: the determinant of covariance_ is " + std::to_string(det) +
                                        ", its logarithm is undefined");
    zp::f64_array x = zp::as_f64(X), mu = zp::as_f64(self.attr("location_")),
                  P = zp::as_f64(learner.attr("precision_"));
    zp::require_ndim(x, 2, "X");
    const auto n = x.shape(0), d = x.shape(1);
    // The kernel gets bare pointers with n and d, so a mismatch has to be caught here or it would
    // read outside the arrays.
    if (mu.size() != d || P.ndim() != 2 || P.shape(0) != d || P.shape(1) != d)
        zp::raise(PyExc_ValueError, "X has " + std::to_string(d) + " columns, but location_ has " +
                                        std::to_string(mu.size()) + " entries and precision_ is not " +
                                        std::to_string(d) + " x " + std::to_string(d));
    zp::f64_array out = zp::new_f64({n});
    {
        ::zentra::py::WithoutGil release;
        // For one column with covariance 1, a row at the mean gives -0.5 * (0 + 1.838 + 0), about
        // -0.919. One standard deviation away it is about -1.419, so unusual rows are lower and
        // need score_sign -1 to rank as more anomalous.
        za::gaussian_log_likelihood(x.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(d), mu.data(),
                                    P.data(), std::log(det), out.mutable_data());
    }
    return out;
}
const zp::Method kLogLikelihood{
    "drell_log_liklihood", "(self, X)", log_likelihood,
    "The Gaussian log-likelihood of each row: -0.5 * (ln det covariance_ + d ln(2 pi) + (x - location_)' "
    "precision_ (x - location_)), from the base learner's `covariance_` and `precision_` and the training "
    "column means."};

// The caller's y restricted to the complete rows, when it holds one entry per row of X.
py::object rows_of(py::object y, py::object positions, py::ssize_t n) {
    // A target that is None, has no length or has a different length is handed on unchanged,
    // because it cannot be matched to the rows; the learner has to deal with it.
    if (y.is_none() || !zp::has_attr(y, "__len__") || static_cast<py::ssize_t>(py::len(y)) != n) return y;
    // pandas objects are taken by position because their labels need not agree with the row
    // numbers used here.
    if (zp::has_attr(y, "iloc")) return y.attr("iloc")[positions];
    return zp::np().attr("asarray")(y)[positions];
}

// scikit-learn's warning for plain rows given to an estimator fitted on a frame
constexpr const char *kNoFeatureNames = "X does not have valid feature names";

// X is a data frame with the very columns, in order, that the learner was fitted with: the
// plain rows that scoring hands the learner are that frame's, column for column.
bool rows_of_fitted_frame(py::handle learner, py::handle X) {
    if (!zp::lib::is_data_frame(X)) return false;
    std::optional<py::object> names = zp::try_getattr(learner, "feature_names_in_");
    // A learner without recorded names would not raise the warning in the first place, so there is
    // nothing to silence.
    if (!names || !py::isinstance<py::array>(*names)) return false;  // scikit-learn keeps them as an array
    // Comparing lists makes the order count: a learner fitted on columns a, b and given b, a
    // yields false, and the warning stays visible.
    return zp::py_eq(py::list(X.attr("columns")), py::list(*names));
}

// Settles first how the scoring method is to be called, then scores only the complete rows and
// writes the results back to their places in a vector filled with NaN. Because the method is
// checked before the rows, a wrong predict_function is reported even when every row has a missing
// value.
py::object anomaly_score(py::object self, py::object X, py::object y) {
    py::object learner = self.attr("base_learner");
    const std::string name = py::str(self.attr("predict_function"));
    std::set<std::string> names;
    const bool has_method = zp::has_attr(learner, name.c_str());
    // A missing method leaves the set empty, so the two name-based rules are skipped and only the
    // built-in likelihood or an error remains.
    if (has_method) names = positional_names(learner.attr(name.c_str()));
    enum class Rule { XY, XOnly, Own } rule;
    // The order gives the learner priority: a learner method that carries the likelihood's name
    // and declares X is used instead of the wrapper's own.
    if (names.count("X") && names.count("y"))
        rule = Rule::XY;
    else if (names.count("X") || names.count("observations"))
        rule = Rule::XOnly;
    else if (name == "drell_log_liklihood")
        rule = Rule::Own;
    else if (!has_method)
        zp::raise(PyExc_AttributeError, type_name(learner) + " has no method '" + name +
                                            "' to score with (predict_function of GeneralizedAnomalyModel)");
    else
        zp::raise(PyExc_TypeError, "'" + name + "' of " + type_name(learner) +
                                       " declares no positional parameter named X or observations, so "
                                       "GeneralizedAnomalyModel cannot pass it the rows");
    py::object pd = zp::lib::pandas();
    py::object frame = zp::lib::is_data_frame(X) ? X : pd.attr("DataFrame")(X);
    // Renumbering the rows from 0 makes the index left after dropna a list of row positions. If
    // row 1 of four is incomplete, positions is [0, 2, 3]. With the caller's labels, which may be
    // text or repeated, the write into result would go wrong. The caller's frame is not changed.
    frame = frame.attr("copy")().attr("reset_index")(py::arg("drop") = true);
    const auto n = static_cast<py::ssize_t>(py::len(frame));
    py::object complete = frame.attr("dropna")();
    py::object positions = complete.attr("index").attr("to_numpy")();
    // Rows that are never scored keep this NaN. When no row is complete, the learner is not called
    // at all.
    py::object result = zp::np().attr("full")(n, zp::np().attr("nan"));
    if (py::len(complete) > 0) {
        // The learner sees a plain array without column names, whatever type X had.
        py::object rows = complete.attr("to_numpy")();
        // the learner hears of its feature names only when the rows are not the frame's own
        std::optional<zp::IgnoredWarning> quiet;
        // Held in an optional declared outside the condition so that it lasts until the end of the
        // block and covers the learner call below.
        if (rows_of_fitted_frame(learner, X)) quiet.emplace(PyExc_UserWarning, kNoFeatureNames);
        py::object raw;
        if (rule == Rule::XY) {
            // the target of the complete rows, so that rows and labels stay aligned
            py::object y_rows = py::len(complete) == static_cast<std::size_t>(n) ? y : rows_of(y, positions, n);
            raw = learner.attr(name.c_str())(rows, y_rows);
        } else if (rule == Rule::XOnly) {
            raw = learner.attr(name.c_str())(rows);
        } else {
            raw = kLogLikelihood(self, rows);
        }
        raw = zp::np().attr("asarray")(raw);
        // The result vector takes one number per row, so only column 0 is kept. For predict_proba
        // that is the probability of the first class.
        if (py::cast<int>(raw.attr("ndim")) > 1) raw = raw[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        // The learner has to return one score per complete row; another length fails in numpy,
        // except that a single value is spread over all of them.
        result[positions] = raw;
    }
    // With the defaults, an IsolationForest outlier is predicted as -1 and leaves here as 1, an
    // inlier as -1. NaN stays NaN under either sign.
    return result * self.attr("score_sign");
}
const zp::Method kAnomalyScore{
    "anomaly_score", "(self, X, y=None)", anomaly_score,
    "One score per row of `X`: the base learner's `predict_function` on the rows without a missing value "
    "(with `y` too when the method declares X and y; its first column when it returns several), NaN for the "
    "others, times `score_sign`."};

py::object predict(py::object self, py::object X, py::object y) {
    // Tested here so that a missing learner is named as such; anomaly_score would complain about a
    // method missing from None.
    if (self.attr("base_learner").is_none())
        zp::raise(PyExc_RuntimeError, "You must have trained base learner for prediction!");
    return kAnomalyScore(self, X, y).attr("reshape")(-1, 1);
}
const zp::Method kPredict{"predict", "(self, X, y=None)", predict,
                          "The scores of `anomaly_score` as one column (no labels)."};

// The key base_learner__n_estimators reaches the learner as n_estimators. A key without the
// marker, such as score_sign, is dropped without an error and leaves the wrapper as it was.
py::object set_params(py::object self, py::dict params) {
    py::dict forwarded;
    const std::string marker = "base_learner__";
    for (auto item : params) {
        const std::string key = py::str(item.first);
        // The marker may stand anywhere in the key, so a prefix before it is discarded:
        // model__base_learner__gamma also becomes gamma.
        const auto at = key.find(marker);
        if (at == std::string::npos) continue;
        const auto start = at + marker.size();
        const auto next = key.find(marker, start);
        forwarded[py::str(key.substr(start, next == std::string::npos ? std::string::npos : next - start))] =
            item.second;
    }
    // Called even when nothing was forwarded, so the base learner must have a set_params method in
    // every case.
    self.attr("base_learner").attr("set_params")(**forwarded);
    return self;
}

py::object score_(py::object self, py::object anomaly_scores, py::object test_data_labels) {
    // Both results are cleared first, so that a failure further down cannot leave the figures of
    // an earlier evaluation in place.
    self.attr("best_score") = py::none();
    self.attr("best_thresholds") = py::none();
    // The constructor sets the scorer to None, so set_scoring must come before this call. An
    // absent attribute is treated the same way.
    auto scorer = zp::try_getattr(self, "anomaly_scorer");
    if (!scorer || scorer->is_none())
        zp::raise(PyExc_Exception, "You need to call set_scoring to initialize anomaly scorer.");
    self.attr("best_score") = scorer->attr("score")(anomaly_scores, test_data_labels);
    // Asked for only after score has run, so that the thresholds belong to the same evaluation as
    // best_score.
    self.attr("best_thresholds") = scorer->attr("get_best_thresholds")();
    return self.attr("best_score");
}
const zp::Method kScore_{"_score", "(self, anomaly_scores, test_data_labels)", score_,
                         "The evaluator's score of `anomaly_scores` against the labels (1 anomaly, 0 normal), "
                         "kept in `best_score` with the evaluator's best thresholds in `best_thresholds`."};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The generic anomaly model wrapper.";
    py::object base = zp::lib::sklearn_base();
    py::object composition = zentra::py::import_module("sklearn.utils.metaestimators").attr("_BaseComposition");
    zp::ClassBuilder c(m, "GeneralizedAnomalyModel",
                       {composition, base.attr("BaseEstimator"), base.attr("ClassifierMixin")},
                       "Turns `base_learner` into an anomaly scorer: `fit_function` trains it, `predict_function` "
                       "scores the complete rows (or \"drell_log_liklihood\", the wrapper's Gaussian "
                       "log-likelihood), and every score is multiplied by `score_sign` so that higher means more "
                       "anomalous. Without `base_learner` each wrapper gets its own IsolationForest().");
    // The factory gives each wrapper its own forest, which matters because fit trains the learner
    // in place. The callback sets the three evaluation attributes, so they can be read before
    // anything has been scored.
    c.init("(self, base_learner=@0, fit_function='fit', predict_function='predict', score_sign=-1)",
           zp::Defaults().add(zp::Factory{py::cpp_function(default_forest), py::none()}), [](zp::Args &a) {
               py::object self = a.self();
               self.attr("best_score") = py::none();
               self.attr("best_thresholds") = py::none();
               self.attr("anomaly_scorer") = py::none();
           });
    c.def("fit", "(self, X, y=None)", fit,
          "Keeps the column means of `X` in `location_` and calls the base learner's `fit_function` with (X, y) "
          "when it declares both, with X alone when it declares X; returns the wrapper.");
    c.def(kAnomalyScore);
    // A learner method that declares both X and y receives None as its y on this path.
    c.def(
        "decision_function", "(self, X)", [](py::object self, py::object X) { return kAnomalyScore(self, X, py::none()); },
        "`anomaly_score` of `X` without a target.");
    c.def(kPredict);
    c.def(kLogLikelihood);
    c.def("set_params", "(self, **params)", set_params,
          "Forwards the keys holding \"base_learner__\" (the name that follows it) to the base learner's "
          "`set_params`; other keys are ignored. Returns the wrapper.");
    c.def(
        "get_training_error", "(self)",
        [](py::object self) -> py::object {
            py::object method = zp::callable_attr_or_null(self.attr("base_learner"), "get_training_error");
            return method ? method() : py::none();
        },
        "The base learner's `get_training_error()`, or None when it has none.");
    c.def(
        "set_scoring", "(self, scoring_method='average', scoring_metric='anomaly_f1', scoring_topk_param=5, score_validation=0.5)",
        [](py::object self, py::object method, py::object metric, py::object topk, py::object validation) {
            // Each call replaces the previous evaluator. best_score and best_thresholds keep their
            // old values until the next evaluation.
            self.attr("anomaly_scorer") = kEvaluator()(method, metric, topk, validation);
            return py::none();
        },
        "A new AnomalyScoreEvaluator with these settings, kept in `anomaly_scorer`.");
    // The labels go to the evaluator only; the learner scores X without them. The evaluator
    // receives a column of shape (n, 1), with NaN for incomplete rows. The scoring happens before
    // the check for an evaluator, so a forgotten set_scoring is reported only after the learner
    // has done its work.
    c.def(
        "score", "(self, X, y)",
        [](py::object self, py::object X, py::object y) { return kScore_(self, kPredict(self, X, py::none()), y); },
        "The evaluator's score of the scores of `X` against the labels `y` (1 anomaly, 0 normal).");
    c.def(kScore_);
    // This is None until an evaluation has succeeded, and again after one that failed.
    c.def(
        "get_best_score", "(self)", [](py::object self) { return self.attr("best_score"); }, "`best_score`.");
    c.finish();
}
