// The weighted score ensembler: a list of named detectors, each weighted by the min-max
// scaled spread of the training rows it does not flag.
#include <string>
#include <vector>

#include "zentra/anomaly/detector_kernels.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

// Only the isolation forest receives this seed, which makes its trees repeatable for the same
// training rows.
constexpr int kRandomState = 42;

const zp::LazyAttr kIsolationForest{"sklearn.ensemble", "IsolationForest"};
const zp::LazyAttr kOneClassSVM{"sklearn.svm", "OneClassSVM"};
const zp::LazyAttr kMinMaxScaler{"sklearn.preprocessing", "MinMaxScaler"};
const zp::LazyAttr kWrapper{"zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper",
                            "GeneralizedAnomalyModel"};
const zp::LazyAttr kEnsembler{"zentra_ts_libs.deps.drell.anomaly_detection.algorithms.score_ensembler",
                              "AnomalyEnsembler"};
const zp::LazyAttr kNearestNeighbor{"zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector",
                                    "NearestNeighborAnomalyModel"};


// The pair's second item is the one fit and anomaly_score use; the label is never read by them.
py::object entry(const char *label, py::object learner, const char *method, int sign) {
    return py::make_tuple(label, kWrapper()(py::arg("base_learner") = learner, py::arg("predict_function") = method,
                                            py::arg("score_sign") = sign));
}

// Every default detector scores higher for more anomalous rows, so the weighted sum adds
// like with like and the rows each detector sets aside are its most anomalous ones.
py::object default_models() {
    py::list models;
    // scikit-learn's decision_function is lower for more abnormal rows, so the sign -1 turns it
    // round to match the detectors that enter with 1.
    models.append(entry("IsolationForest", kIsolationForest()(py::arg("random_state") = kRandomState),
                        "decision_function", -1));
    models.append(entry("OneClassSVM", kOneClassSVM()(), "decision_function", -1));
    models.append(entry("AnomalyEnsembler", kEnsembler()(), "decision_function", 1));
    models.append(entry("NearestNeighborAnomalyModel", kNearestNeighbor()(), "anomaly_score", 1));
    return models;
}

// Flattening lets a detector return a vector, a column or a list of one-element arrays. The length
// check matters because the kernels read n values through a raw pointer; surplus scores are
// ignored. The position serves only the error text.
zp::f64_array scores_of(py::object detector, py::object X, std::size_t n, std::size_t position) {
    zp::f64_array s = zp::as_f64(zp::np().attr("ravel")(detector.attr("anomaly_score")(X)));
    if (static_cast<std::size_t>(s.size()) < n)
        zp::raise(PyExc_IndexError, "detector " + std::to_string(position) + " gave " + std::to_string(s.size()) +
                                        " scores for " + std::to_string(n) + " rows");
    return s;
}

py::object fit(py::object self, py::object X, py::object y) {
    py::list statistics;
    // The attribute refers to this very list, which grows during the loop and is replaced by the
    // scaled column at the end.
    self.attr("SSE_Score_") = statistics;
    py::object copy = X.attr("copy")();
    zp::f64_array cells = zp::as_f64(copy);
    zp::require_ndim(cells, 2, "X");
    const auto n = static_cast<std::size_t>(cells.shape(0)), d = static_cast<std::size_t>(cells.shape(1));
    const auto N = py::cast<std::int64_t>(self.attr("N"));
    // the position of the N-th largest score, with Python's indexing of -N
    std::int64_t index = -N;
    // With N = 5 and 100 rows the index becomes 95, the fifth largest score in ascending order. N
    // = 0 stays at index 0, the smallest score, and an N above the row count remains negative and
    // is refused below.
    if (index < 0) index += static_cast<std::int64_t>(n);
    if (index < 0 || index >= static_cast<std::int64_t>(n))
        zp::raise(PyExc_IndexError, "N = " + std::to_string(N) + " does not name a training score: the table has " +
                                        std::to_string(n) + " rows");
    std::size_t position = 0;
    for (py::handle item : py::iter(self.attr("base_models"))) {
        py::object detector = py::reinterpret_borrow<py::object>(item)[py::int_(1)];
        // The detectors inside base_models are trained in place, then scored on the same rows they
        // were trained on.
        detector.attr("fit")(copy);
        zp::f64_array s = scores_of(detector, copy, n, position);
        za::SpreadStatistic stat;
        {
            ::zentra::py::WithoutGil release;
            // The interpreter lock is released here, so this block may use only raw pointers and
            // plain numbers. The arrays behind the pointers are held by locals outside it.
            stat = za::spread_statistic(cells.data(), n, d, s.data(), static_cast<std::size_t>(index));
        }
        // Ties can cause this: when all training scores are equal, none lies strictly below the
        // N-th largest, and there are no rows left to measure a spread on.
        if (stat.selected == 0)
            zp::raise(PyExc_ValueError,
                      "detector " + std::to_string(position) + " of WeightedEnsembler scores no training row below "
                      "its N-th largest score (N = " + std::to_string(N) + ", threshold " +
                          std::to_string(stat.threshold) + "): its weight is undefined; use a smaller N or a "
                          "detector whose training scores differ");
        statistics.append(stat.statistic);
        ++position;
    }
    // MinMaxScaler scales each column by itself, so the detectors must be the rows of a single
    // column. As a flat row, each would be scaled alone.
    py::object column = zp::np().attr("array")(statistics, py::arg("dtype") = zp::np().attr("float64")).attr("reshape")(-1, 1);
    if (position > 0) {
        zp::f64_array v = zp::as_f64(column);
        bool all_equal = true;
        // With one detector the loop does not run and all_equal stays true, so a lone detector
        // also triggers the warning.
        for (py::ssize_t i = 1; i < v.size(); ++i) all_equal = all_equal && v.data()[i] == v.data()[0];
        if (all_equal) {
            const std::string text = "every detector of WeightedEnsembler has the same statistic (" +
                                     std::to_string(v.data()[0]) + " over " + std::to_string(position) +
                                     " detector(s)): min-max scaling gives each the weight 0, so every combined "
                                     "score is 0";
            // A nonzero return means a warning filter has turned the warning into an exception,
            // which must be passed on.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
        }
    }
    // Statistics 2, 3 and 6 become weights 0, 0.25 and 1, so the detector with the smallest
    // statistic contributes nothing to the sum. An empty base_models leaves no rows, which the
    // scaler rejects with ValueError.
    self.attr("SSE_Score_") = kMinMaxScaler()().attr("fit_transform")(column);
    return self;
}

py::object anomaly_score(py::object self, py::object X) {
    py::object copy = X.attr("copy")();
    const auto n = py::cast<std::size_t>(py::tuple(X.attr("shape"))[0]);
    // This vector owns the score arrays. The pointers collected in `used` point into them, so it
    // has to outlive the kernel call.
    std::vector<zp::f64_array> scores;
    std::size_t position = 0;
    for (py::handle item : py::iter(self.attr("base_models")))
        scores.push_back(scores_of(py::reinterpret_borrow<py::object>(item)[py::int_(1)], copy, n, position++));
    zp::f64_array weights = zp::as_f64(self.attr("SSE_Score_"));
    // Weights and detectors are matched by position alone, so base_models must keep its order
    // after fit. Detectors appended later are still scored, but only the first K enter the sum.
    const auto K = static_cast<std::size_t>(weights.shape(0));
    if (K > scores.size())
        zp::raise(PyExc_IndexError, "WeightedEnsembler holds " + std::to_string(K) + " weights but only " +
                                        std::to_string(scores.size()) + " detectors");
    std::vector<const double *> used;
    for (std::size_t m = 0; m < K; ++m) used.push_back(scores[m].data());
    std::vector<double> out(n);
    {
        ::zentra::py::WithoutGil release;
        // With weights 0, 0.25, 1 and scores 3, 4, 2 for a row, the result is (0 + 1 + 2) / 3 = 1.
        za::weighted_combination(used, weights.data(), n, out.data());
    }
    py::list result;
    for (double v : out) {
        // Each row gets its own one-element array; scores_of flattens such a list back to one
        // number per row.
        zp::f64_array one = zp::new_f64({1});
        one.mutable_data()[0] = v;
        result.append(one);
    }
    return result;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The weighted score ensembler.";
    m.attr("RANDOM_STATE") = kRandomState;
    zp::ClassBuilder c(m, "WeightedEnsembler", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Combines the scores of the detectors of `base_models` ((label, detector) pairs), each "
                       "weighted by the min-max scaled mean absolute spread of the training rows that score below "
                       "its `N`-th largest training score; the combined score is the weighted sum divided by the "
                       "number of detectors. The default list holds IsolationForest, OneClassSVM, AnomalyEnsembler "
                       "and NearestNeighborAnomalyModel wrappers, each signed so that higher is more anomalous, "
                       "fresh for every instance.");
    // The factory builds the default list anew for each instance. Since fit trains the detectors
    // in place, a shared list would let one ensembler overwrite another's training.
    c.init("(self, base_models=@0, N=5)",
           zp::Defaults().add(zp::Factory{py::cpp_function(default_models), py::none()}));
    c.def("fit", "(self, X, y=None)", fit,
          "Fits every detector on a copy of `X` (`y` is ignored) and keeps their weights in `SSE_Score_` (one "
          "column); returns the estimator.");
    c.def("anomaly_score", "(self, X)", anomaly_score,
          "A list with one one-element array per row of `X`: the weighted sum of the detectors' scores divided by "
          "the number of weights.");
    c.def(
        "predict", "(self, X)",
        [](py::object, py::object) -> py::object {
            zp::raise(PyExc_NotImplementedError,
                      "WeightedEnsembler gives scores, not labels: its combined score has no threshold; use "
                      "anomaly_score");
        },
        "Not provided: the combined score has no threshold to label by; raises NotImplementedError.");
    c.finish();
}
