// Gaussian graphical model detector: a Gaussian model of the training table learnt by a
// deep copy of an exchangeable base learner, then either row scores against the training
// precision (zentra/anomaly/graphical_scores, without the GIL) or window scores: per window the
// complete rows, means and sample covariance come from the kernel, and a fresh copy of the
// template is fitted and compared with the training model by a distance of
// deps.drell.utils.distribution_distances.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zentra/anomaly/graphical_scores.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zg = zentra::anomaly::graphical;

namespace {

// Calling one of these handles yields the Python attribute itself, so kScale()(X) takes two steps:
// it fetches scale, then applies it to X.
const zp::LazyAttr kScale{"sklearn.preprocessing", "scale"};
const zp::LazyAttr kNotFitted{"sklearn.exceptions", "NotFittedError"};
const zp::LazyAttr kDeepcopy{"copy", "deepcopy"};
const zp::LazyAttr kEvaluator{"zentra_ts_libs.deps.drell.anomaly_detection.labeled_score_evaluation",
                              "AnomalyScoreEvaluator"};
const zp::LazyAttr kAnomalyGraphLasso{"zentra_ts_libs.deps.drell.anomaly_detection.algorithms.graph_lasso_detector",
                                      "AnomalyGraphLasso"};
const zp::LazyModule kDistances{"zentra_ts_libs.deps.drell.utils.distribution_distances"};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// set_params compares keyword names with this list and writes a match straight to the attribute of
// that name. The strings must therefore equal the names declared in Params; a parameter declared
// there but absent here would be dropped by set_params without an error.
const char *const kOwnParams[] = {"base_learner", "distance_metric", "sliding_window_size",
                                  "sliding_window_data_cutoff", "scale"};

// The fields stay Python objects, so whatever the user gave is kept unconverted. Each method reads
// them at the moment of use, and a value is compared or converted there: the window size in
// window_scores and predict, scale in scaling. A changed parameter thus takes effect on the next
// call, without a new detector.
struct Params {
    py::object base_learner, distance_metric, scale, sliding_window_data_cutoff, sliding_window_size;
    template <class D>
    static void declare(D &d) {
        d.param("base_learner", &Params::base_learner, zp::fresh([] { return kAnomalyGraphLasso()(py::arg("alpha") = 0.5); },
                          py::str("AnomalyGraphLasso(alpha=0.5)")),
                "Template estimator (fit(X), then covariance_ and precision_); every fit works on a deep copy.  "
                "A new AnomalyGraphLasso(alpha=0.5) per detector by default.");
        d.param("distance_metric", &Params::distance_metric, "KL_Divergence",
                "Window metric: KL_Divergence, Stochastic_Neighbour_distance_detectors, KL_Divergence_Dist, "
                "Frobenius_Norm, Likelihood, Spectral or Mahalanobis_Distance.");
        d.param("sliding_window_size", &Params::sliding_window_size, 50, "Rows per window; 0 or less scores rows one by one (anomaly_score).");
        d.param("sliding_window_data_cutoff", &Params::sliding_window_data_cutoff, 15, "Least number of complete rows a window needs to be scored.");
        d.param("scale", &Params::scale, true, "Standardise the tables the base learner sees (only True itself switches it on).");
    }
};

// Results start as None rather than missing, because training_model and private_score decide with
// is_none() whether fit or set_scoring has already run. Removing a name here would turn their
// explanatory errors into a plain AttributeError.
void init_hook(zp::Args &a) {
    py::object self = a.self();
    for (const char *name :
         {"model_train", "mean_train", "location_", "train_sample_cov_", "anomaly_scorer", "best_thresholds", "scores"})
        self.attr(name) = py::none();
}

// The test is for identity with Python's True, not for truthiness: 1, "yes" or a numpy bool leave
// the tables unscaled.
bool scaling(py::handle self) { return py::object(zp::read<Params>(self).scale).ptr() == Py_True; }

// Prints the exception's value alone, without a traceback; fit then raises its own error, while
// window_scores carries on with the next window.
void print_error(py::error_already_set &e) { py::print(e.value()); }

// A float64 table: a data frame's values, anything else through its astype (a list has none).
py::object as_table(py::object X, const char *fn) {
    if (zp::lib::is_data_frame(X)) X = X.attr("values");
    // A null result covers both a missing astype and one that cannot be called, so a plain list
    // ends in the TypeError below. predict turns lists into arrays before it comes here; fit does
    // not, and so refuses them.
    py::object astype = zp::callable_attr_or_null(X, "astype");
    if (!astype)
        zp::raise(PyExc_TypeError, std::string("GaussianGraphicalModel.") + fn +
                                       "(): X must be a numpy array or a pandas DataFrame, not " +
                                       std::string(py::str(py::type::handle_of(X).attr("__name__"))));
    return astype(zp::lib::numpy().attr("float64"));
}

// window_scores takes shape(0) and shape(1) from the result and hands the raw data pointer to the
// kernel, so a table of another rank has to be stopped here. The name fn only serves the message.
zp::f64_array table2d(py::object X, const char *fn) {
    zp::f64_array a = zp::as_f64(X);
    if (a.ndim() != 2)
        zp::raise(PyExc_ValueError, std::string("GaussianGraphicalModel.") + fn +
                                        "(): the table must be two-dimensional, got " + std::to_string(a.ndim()) +
                                        " dimension(s)");
    return a;
}

// A fitted model's matrix: missing or None is an error naming the model.
zp::f64_array model_matrix(py::handle model, const char *name, py::ssize_t p) {
    py::object v = model.attr(name);
    if (v.is_none())
        zp::raise(PyExc_ValueError, std::string("the training model holds no ") + name +
                                        " (its fit found no solution); fit the detector again");
    zp::f64_array a = zp::as_f64(v);
    if (a.ndim() != 2 || a.shape(0) != p || a.shape(1) != p)
        zp::raise(PyExc_ValueError, std::string("the training ") + name + " is not a " + std::to_string(p) + " x " +
                                        std::to_string(p) + " matrix for a table of " + std::to_string(p) +
                                        " columns");
    return a;
}

// Learns the training side of all later comparisons: the column means and sample covariance of the
// table as given, and a fitted copy of the template. The model is stored as the last step, after
// its matrices have been checked, so a non-None model_train means that a fit went through. The
// third argument, y, is accepted for scikit-learn's calling convention and not used.
py::object fit(py::object self, py::object X, py::object) {
    py::object learner = zp::read<Params>(self).base_learner;
    if (learner.is_none()) zp::raise(PyExc_RuntimeError, "You must have base learner for training!");
    // The template itself is never fitted here. window_scores copies it again for each window it
    // fits, and those copies must not start from the training result.
    py::object model = kDeepcopy()(learner);
    py::object np = zp::lib::numpy();
    X = as_table(X, "fit");
    // Both means, and the covariance below, are taken before any scaling, so they stay in the
    // units of the table. window_scores passes them to the distance functions next to window
    // statistics that also come from the unscaled table.
    self.attr("mean_train") = np.attr("mean")(X, py::arg("axis") = 0);
    self.attr("location_") = np.attr("mean")(X, py::arg("axis") = 0);
    // numpy's cov expects one variable per row, while the table holds one per column, hence the
    // transpose. Without it the result would be rows by rows instead of columns by columns.
    self.attr("train_sample_cov_") = np.attr("cov")(X.attr("T"));
    // Cleared before the learner runs: if a refit fails, the detector counts as unfitted instead
    // of scoring with the previous model beside the new means and covariance.
    self.attr("model_train") = py::none();
    try {
        model.attr("fit")(scaling(self) ? kScale()(X) : X);
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;  // Ctrl-C in the learner's loops ends the fit as KeyboardInterrupt
        print_error(e);
        // The learner's own exception stays attached as the cause, so callers see one uniform
        // message and can still reach the original error.
        zp::raise_from(e, PyExc_Exception, "Error while fitting covariance instance.");
    }
    // A learner may return from fit without a solution. Scoring needs both matrices, so an absent
    // attribute and a None are both treated as a failed fit, and model_train keeps the None set
    // above.
    for (const char *name : {"covariance_", "precision_"}) {
        const auto v = zp::try_getattr(model, name);
        if (!v || v->is_none()) {
            py::print(std::string("The base learner's fit left no ") + name + ".");
            zp::raise(PyExc_Exception, "Error while fitting covariance instance.");
        }
    }
    self.attr("model_train") = model;
    return self;
}

// The training model; scikit-learn's NotFittedError (an AttributeError too) before a fit.
py::object training_model(py::handle self) {
    py::object model = self.attr("model_train");
    if (model.is_none()) {
        const std::string name = py::str(py::type::handle_of(self).attr("__name__"));
        zp::raise_instance(kNotFitted(), py::make_tuple("This " + name + " instance is not fitted yet"));
    }
    return model;
}

// Scores each cell against the training precision alone, with no refitting. Shapes and matrix
// order are settled while the GIL is held; the kernel then fills the result from raw pointers. The
// returned array is the same object as self.scores, so changing one changes the other; predict
// hands out a copy instead.
py::object row_scores(py::object self, py::object test_data) {
    training_model(self);
    py::object np = zp::lib::numpy();
    // numpy's shape function also accepts nested lists, which have no shape attribute of their
    // own.
    py::tuple shape = np.attr("shape")(test_data);
    if (py::len(shape) != 2)
        zp::raise(PyExc_ValueError, "GaussianGraphicalModel.anomaly_score(): test_data must be two-dimensional");
    const auto n = shape[0].cast<py::ssize_t>(), p = shape[1].cast<py::ssize_t>();
    py::object P_obj = self.attr("model_train").attr("precision_");
    if (P_obj.is_none()) zp::raise(PyExc_ValueError, "the training model holds no precision_; fit the detector again");
    if (scaling(self)) test_data = kScale()(test_data);
    zp::f64_array scores = zp::new_f64({n, p});
    std::fill(scores.mutable_data(), scores.mutable_data() + scores.size(), kNaN);
    // Stored before the remaining checks and the kernel call. If one of those checks raises,
    // self.scores holds NaN of the new shape rather than the scores of an earlier table.
    self.attr("scores") = scores;
    zp::f64_array P = zp::as_f64(P_obj);
    // The kernel receives P as a bare pointer with no order of its own, so a precision that is not
    // p x p would be read out of bounds or with wrong row positions.
    if (P.ndim() != 2 || P.shape(0) != p || P.shape(1) != p)
        zp::raise(PyExc_ValueError, "the table has " + std::to_string(p) +
                                        " columns; the training precision is not a matrix of that order");
    zp::f64_array x = zp::as_f64(test_data);
    const zg::Table t{x.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(p), p, 1};
    {
        ::zentra::py::WithoutGil nogil;
        zg::row_scores(P.data(), t, scores.mutable_data());
    }
    return std::move(scores);
}

const zp::Method kRowScores{"anomaly_score", "(self, test_data)", row_scores,
                            "Per row and attribute: ln(2 pi / P_jj) / 2 + ((P x)_j / P_jj)^2 / 2 under the training "
                            "precision P (the table standardised with its own statistics when scale is True)."};

// Copies a kernel vector into a new row-major array. The copy matters because window_scores reuses
// one WindowStats for all windows, while a learner may keep the array it was given. rows * cols
// must not be smaller than v.size(), since the whole vector is copied without a check.
py::array to_matrix(const std::vector<double> &v, py::ssize_t rows, py::ssize_t cols) {
    zp::f64_array out = zp::new_f64({rows, cols});
    std::copy(v.begin(), v.end(), out.mutable_data());
    return std::move(out);
}

// Slides a window over the table one row at a time, fits a fresh copy of the template to its
// complete rows and writes the distance to the training model into one row of the result. The GIL
// is released just for the window statistics, because the learner and the distance functions are
// Python calls. A window that cannot be scored leaves NaN and does not stop the loop.
py::object window_scores(py::object self, py::object test_data) {
    py::object model = training_model(self);
    py::object C_tr = model.attr("covariance_");
    py::object P_tr = model.attr("precision_");
    py::object S_tr = self.attr("train_sample_cov_");
    zp::f64_array x = table2d(test_data, "attribute_wise_anomaly_score");
    const py::ssize_t n = x.shape(0), p = x.shape(1);
    // compared as given first: an infinite or huge window is longer than any table
    py::object given_w = zp::read<Params>(self).sliding_window_size;
    // A window equal to the table length passes and gives exactly one window.
    if (zp::py_gt(given_w, py::int_(n)))
        zp::raise(PyExc_Exception, "Sliding Window should be less than the number of samples");
    const std::int64_t w = zp::py_int(given_w).cast<std::int64_t>();
    if (w < 1)
        zp::raise(PyExc_ValueError, "the window scoring needs a sliding_window_size of at least 1, got " +
                                        std::to_string(w));
    // start works out to w - 1, the last row of the first window. With n = 100 and w = 50 there
    // are 51 windows; window 0 writes row 49 and window 50 writes row 99. Rows 0 to 48 are no
    // window's last row.
    const py::ssize_t windows = n - w + 1, start = n - windows;
    zp::f64_array scores = zp::new_f64({n, p});
    // NaN stands for "not scored" and is what remains in the rows before the first full window, in
    // windows under the cutoff and in windows whose fit failed or gave no matrices.
    std::fill(scores.mutable_data(), scores.mutable_data() + scores.size(), kNaN);
    self.attr("scores") = scores;
    py::object cutoff = zp::read<Params>(self).sliding_window_data_cutoff;
    py::object learner = zp::read<Params>(self).base_learner;
    const bool scale = scaling(self);
    const std::string metric = py::str(zp::read<Params>(self).distance_metric);
    py::object mean_train = self.attr("mean_train"), location = self.attr("location_");
    py::object dd = kDistances();
    const zg::Table t{x.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(p), p, 1};
    // Declared outside the loop and refilled by each window_stats call, so whatever is needed from
    // it must be copied out within the same iteration.
    zg::WindowStats ws;
    double *out = scores.mutable_data();
    for (py::ssize_t j = 0; j < windows; ++j) {
        {
            ::zentra::py::WithoutGil nogil;
            zg::window_stats(t, static_cast<std::size_t>(j), static_cast<std::size_t>(w), ws);
        }
        // ws.k counts the window's complete rows. With the default cutoff of 15 a window with 14
        // of them is skipped and one with 15 is scored. The comparison is made in Python, so the
        // cutoff need not be an integer.
        if (zp::py_lt(py::int_(ws.k), cutoff)) continue;
        py::array W = to_matrix(ws.W, static_cast<py::ssize_t>(ws.k), p);
        // A new copy per window keeps state left by one fit, such as a warm start, from reaching
        // the next.
        py::object copy = kDeepcopy()(learner);
        try {
            // When scaling is on, each window is standardised with its own mean and deviation, not
            // with those of the training table.
            copy.attr("fit")(scale ? kScale()(W) : py::object(W));
        } catch (py::error_already_set &e) {
            if (!zp::is_exception(e)) throw;  // an interrupt ends the scoring, it skips no window
            print_error(e);
            // One failed fit costs one row of NaN; the scoring goes on with the next window.
            continue;
        }
        // These reads stand outside the try block: a learner lacking the attribute altogether ends
        // the call, whereas a None skips the window below.
        py::object C_w = copy.attr("covariance_");
        py::object P_w = copy.attr("precision_");
        const py::ssize_t r = start + j;
        py::array S_w = to_matrix(ws.cov, p, p);
        if (C_w.is_none() || P_w.is_none()) continue;
        double *row = out + r * p;
        // Some metrics give one number for the whole window. It is repeated across all p columns,
        // so the result keeps one score per row and attribute whatever the metric.
        auto fill = [&](py::object v) {
            const double value = py::float_(v).cast<double>();
            std::fill(row, row + p, value);
        };
        // This metric and the next are asked once per attribute i, so their columns can differ
        // within a row; the remaining ones go through fill.
        if (metric == "KL_Divergence") {
            for (py::ssize_t i = 0; i < p; ++i)
                row[i] = py::float_(dd.attr("compute_KL_divergence")(C_tr, P_tr, C_w, P_w, i)).cast<double>();
        } else if (metric == "Stochastic_Neighbour_distance_detectors") {
            for (py::ssize_t i = 0; i < p; ++i)
                row[i] = py::float_(dd.attr("compute_stochstic_neighbour_distance_detectors")(C_tr, P_tr, C_w, P_w, i,
                                                                                                S_tr, S_w))
                             .cast<double>();
        } else if (metric == "KL_Divergence_Dist") {
            fill(dd.attr("compute_KL_divergence_between_distribution")(C_tr, P_tr, C_w, P_w, mean_train,
                                                                       to_matrix(ws.mean, p, 1).attr("ravel")()));
        } else if (metric == "Frobenius_Norm") {
            fill(dd.attr("compute_error_norm")(C_w, C_tr, py::arg("norm") = "frobenius"));
        } else if (metric == "Likelihood") {
            fill(dd.attr("compute_score")(kScale()(W), P_tr, location));
        } else if (metric == "Spectral") {
            fill(dd.attr("compute_error_norm")(C_w, C_tr, py::arg("norm") = "spectral"));
        } else if (metric == "Mahalanobis_Distance") {
            py::object d = dd.attr("compute_mahalanobis")(to_matrix(ws.mean, 1, p), P_tr, location);
            // One row went in, so element 0 is taken as the distance of the window mean.
            fill(d.attr("__getitem__")(0));
        } else {
            // The metric name is first examined here, after a window has been fitted. By then
            // self.scores has already been replaced by the new array.
            zp::raise(PyExc_NotImplementedError, "This distance metric is not implemented");
        }
    }
    return std::move(scores);
}

const zp::Method kWindowScores{"attribute_wise_anomaly_score", "(self, test_data)", window_scores,
                               "Per window of sliding_window_size rows (complete rows only), the distance of its "
                               "model to the training model, written in the window's last row."};

// The common entry for both kinds of scoring: it checks the fit, brings the input to a float64
// table and picks the method from the window size. Lists are converted first because as_table
// would refuse them.
py::object predict(py::object self, py::object X) {
    training_model(self);
    py::object np = zp::lib::numpy();
    if (py::isinstance<py::list>(X)) X = np.attr("array")(X);
    X = as_table(X, "predict");
    // With the default size of 50 this takes the window path; 0 or a negative size takes the row
    // path. Both calls go through the Method objects, so a subclass that overrides one of the two
    // scoring methods is respected.
    py::object s = zp::py_gt(zp::read<Params>(self).sliding_window_size, py::int_(0)) ? kWindowScores(self, X)
                                                                             : kRowScores(self, X);
    // The copy separates the caller's result from self.scores, which the scoring methods return
    // uncopied.
    return np.attr("array")(s, py::arg("dtype") = np.attr("float64"), py::arg("copy") = true);
}

const zp::Method kPredict{"predict", "(self, X)", predict,
                          "Scores per row and attribute: window scores when sliding_window_size > 0, else row "
                          "scores (higher is more anomalous, except for the Likelihood metric)."};

// The evaluator works out thresholds while scoring, so score must come before get_best_thresholds.
// best_thresholds is cleared first; should either call raise, it stays None instead of showing the
// thresholds of an earlier evaluation.
py::object private_score(py::object self, py::object anomaly_scores, py::object labels) {
    py::object scorer = self.attr("anomaly_scorer");
    if (scorer.is_none()) zp::raise(PyExc_Exception, "You need to call set_scoring to initialize anomaly scorer.");
    self.attr("best_thresholds") = py::none();
    py::object value = scorer.attr("score")(anomaly_scores, labels);
    self.attr("best_thresholds") = scorer.attr("get_best_thresholds")();
    return value;
}

const zp::Method kPrivateScore{"_score", "(self, anomaly_scores, test_data_labels)", private_score,
                               "The evaluator's value for the scores and labels; keeps its best thresholds."};

// Sorts the keywords into two groups: the detector's own names are stored at once, and those
// carrying the marker are collected and handed to the learner in a single call at the end.
py::object set_params(py::object self, py::kwargs kwargs) {
    py::dict nested;
    const std::string marker = "base_learner__";
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        const auto at = key.find(marker);
        // The marker may stand anywhere in the key, and the name is the text between its first and
        // second occurrence. "base_learner__alpha" gives "alpha";
        // "base_learner__a__base_learner__b" gives "a__".
        if (at != std::string::npos) {
            std::string rest = key.substr(at + marker.size());
            const auto again = rest.find(marker);
            if (again != std::string::npos) rest = rest.substr(0, again);
            nested[py::str(rest)] = item.second;
            continue;
        }
        for (const char *own : kOwnParams)
            if (key == own) self.attr(own) = item.second;
    }
    // Read after the loop so that a base_learner given in the same call is the one that receives
    // the nested keys, whatever the order of the keywords.
    py::object learner = zp::read<Params>(self).base_learner;
    // A learner that is not None is called even with no nested keys, so it must have a set_params
    // method. A None learner passes as long as nothing is addressed to it.
    if (!learner.is_none() || py::len(nested) > 0) learner.attr("set_params")(**nested);
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Gaussian graphical model detector.";
    py::object sk = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "GaussianGraphicalModel",
                       {zp::import_attr("sklearn.utils.metaestimators", "_BaseComposition"), sk.attr("BaseEstimator"),
                        sk.attr("TransformerMixin")},
                       "Anomaly detector over a Gaussian graphical model of the training table, learnt by a deep copy "
                       "of base_learner.  predict scores every row and attribute: over sliding windows compared with "
                       "the training model by distance_metric (sliding_window_size > 0), or row by row against the "
                       "training precision.  set_params stores the detector's own parameters and hands keys holding "
                       "\"base_learner__\" to the base learner; other keys are ignored.  One scoring call at a time "
                       "per instance (scores is kept on it).");
    c.init<Params>(init_hook);
    // Replaces the method inherited from scikit-learn's BaseEstimator, which raises on unknown
    // names where this one ignores them.
    c.def("set_params", "(self, **kwargs)", set_params,
          "Stores the detector's own parameters given and forwards the base_learner__ keys; returns the detector.");
    c.def("fit", "(self, X, y=None)", fit, "Learns the training model; returns the detector.");
    c.def(kPredict);
    // TransformerMixin's fit_transform would fit for as long as fit takes and then find no
    // transform: refused at once, with the AttributeError that missing method gives.
    c.def("fit_transform", "(self, X, y=None, **fit_params)",
          [](py::object self, py::object, py::object, py::dict) -> py::object {
              const std::string name = py::str(py::type::handle_of(self).attr("__name__"));
              zp::raise(PyExc_AttributeError,
                        name + " has no transform, so it has no fit_transform: fit it with fit(X), then score with "
                               "predict(X), anomaly_score(test_data), attribute_wise_anomaly_score(test_data) or "
                               "score(X, y)");
          },
          "Refused: the detector has no transform.  Fit it with fit, then score with predict, anomaly_score, "
          "attribute_wise_anomaly_score or score.");
    c.def("score", "(self, X, y=None)",
          [](py::object self, py::object X, py::object y) { return kPrivateScore(self, kPredict(self, X), y); },
          "The evaluator's value for predict(X) against the labels y (1 anomaly, 0 normal).");
    c.def(kPrivateScore);
    c.def("set_scoring",
          "(self, scoring_method='average', scoring_metric='anomaly_f1', scoring_topk_param=5, score_validation=0.5)",
          [](py::object self, py::object method, py::object metric, py::object topk, py::object validation) {
              // Replaces the evaluator but leaves the detector's best_thresholds as they are until
              // the next evaluation.
              self.attr("anomaly_scorer") = kEvaluator()(method, metric, topk, validation);
              return py::none();
          },
          "Makes a new AnomalyScoreEvaluator for score and _score.");
    c.def("get_best_thresholds", "(self)", [](py::object self) { return self.attr("best_thresholds"); },
          "The best thresholds of the last evaluation (None before it).");
    c.def(kWindowScores);
    c.def(kRowScores);
    c.finish();
}
