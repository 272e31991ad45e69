// The score ensembler: the labels and scores of four first-level detectors are stacked
// onto the rows, and a second-level isolation forest scores the widened rows.
#include <string>

#include "zentra/py/compare.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kIsolationForest{"sklearn.ensemble", "IsolationForest"};
const zp::LazyAttr kOneClassSVM{"sklearn.svm", "OneClassSVM"};
const zp::LazyAttr kLocalOutlierFactor{"sklearn.neighbors", "LocalOutlierFactor"};
const zp::LazyAttr kNearestNeighbor{"zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector",
                                    "NearestNeighborAnomalyModel"};


// Makes an n by 1 column, because hstack cannot join one-dimensional results to the
// two-dimensional table.
py::object column(py::object values) { return zp::np().attr("asarray")(values).attr("reshape")(-1, 1); }

// The rows of X with the first-level labels and scores appended (d + 7 columns, d + 3 with
// `predict_only`).
py::object stacked(py::object self, py::object X) {
    // X must offer copy(), as arrays and data frames do. The detectors receive X itself, not the
    // stacked array.
    py::object copy = X.attr("copy")();
    // Read at each call, so it must not change between fit and scoring: 5 features give 12
    // columns, or 8 with only labels, and the second-level forest expects the width it was fitted
    // on.
    const bool only = zp::py_truth(self.attr("predict_only"));
    // Fit and scoring both build the table here, which keeps the column order the same for the
    // forest. A change to the order or the set of parts requires refitting.
    py::list parts;
    parts.append(zp::np().attr("asarray")(copy));
    py::object m1 = self.attr("mdl1_");
    parts.append(column(m1.attr("predict")(X)));
    if (!only) parts.append(column(m1.attr("decision_function")(X)));
    py::object m2 = self.attr("mdl2_");
    parts.append(column(m2.attr("predict")(X)));
    if (!only) parts.append(column(m2.attr("decision_function")(X)));
    // This detector contributes a score but no label, hence 7 added columns instead of 8, and none
    // from it when only labels are stacked.
    if (!only) parts.append(column(self.attr("mdl3_").attr("decision_function")(X)));
    py::object m4 = self.attr("mdl4_");
    parts.append(column(m4.attr("predict")(X)));
    if (!only) parts.append(column(m4.attr("decision_function")(X)));
    return zp::np().attr("hstack")(parts);
}

py::object fit(py::object self, py::object X, py::object y) {
    py::object seed = self.attr("random_state");
    // All five models are created anew, so a refit keeps nothing from the previous one. Only the
    // two isolation forests receive the seed.
    self.attr("tree_") = kIsolationForest()(py::arg("random_state") = seed);
    self.attr("mdl1_") = kIsolationForest()(py::arg("random_state") = seed);
    self.attr("mdl2_") = kOneClassSVM()();
    self.attr("mdl3_") = kNearestNeighbor()();
    // LocalOutlierFactor offers predict and decision_function only with novelty switched on, and
    // stacked calls both.
    self.attr("mdl4_") = kLocalOutlierFactor()(py::arg("novelty") = true);
    for (const char *name : {"mdl1_", "mdl2_", "mdl3_", "mdl4_"}) self.attr(name).attr("fit")(X);
    // Has to follow the loop above, since stacked queries the four fitted detectors to build the
    // forest's training table.
    self.attr("tree_").attr("fit")(stacked(self, X));
    return self;
}

py::object internal_score(py::object self, py::object X, py::object mode) {
    py::object table = stacked(self, X);
    py::object tree = self.attr("tree_");
    // Any mode other than the string "predict" selects the score. The type test comes first so
    // that a mode that is not a string is never cast.
    if (py::isinstance<py::str>(mode) && mode.cast<std::string>() == "predict") return tree.attr("predict")(table);
    // The forest's decision function is lower for more abnormal rows, so the sign is turned: -0.1
    // becomes 0.1.
    return tree.attr("decision_function")(table) * py::float_(-1.0);
}
const zp::Method kInternalScore{"_internal_score", "(self, X, mode='predict')", internal_score,
                                "The second-level forest on the stacked rows of `X`: its labels for `mode` "
                                "\"predict\", minus its decision function otherwise."};

py::object anomaly_score(py::object self, py::object X) { return kInternalScore(self, X, py::str("score")); }
const zp::Method kAnomalyScore{"anomaly_score", "(self, X)", anomaly_score,
                               "One score per row: minus the second-level forest's decision function on the "
                               "stacked rows (higher is more anomalous)."};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The score ensembler.";
    zp::ClassBuilder c(m, "AnomalyEnsembler", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Stacks the labels and scores of an IsolationForest, a OneClassSVM, a "
                       "NearestNeighborAnomalyModel and a novelty LocalOutlierFactor onto the rows and fits a "
                       "second-level IsolationForest on them; with `predict_only` only the labels are stacked.");
    c.init("(self, random_state=42, predict_only=False)");
    c.def("fit", "(self, X, y=None)", fit,
          "Creates and fits the four first-level detectors on `X` and the second-level forest on the stacked "
          "rows; `y` is ignored. Returns the estimator.");
    c.def(
        "predict", "(self, X)",
        [](py::object self, py::object X) {
            py::object labels = kInternalScore(self, X, py::str("predict"));
            // Maps the forest's labels by sign, so the result holds only -1 and 1, as int64.
            py::object below = zp::py_compare_object(labels, py::int_(0), Py_LT);
            return zp::np().attr("where")(below, -1, 1).attr("astype")(zp::np().attr("int64"));
        },
        "Integer labels, -1 for an anomaly and 1 for a normal row.");
    c.def(kInternalScore);
    c.def(kAnomalyScore);
    c.def(
        "decision_function", "(self, X)", [](py::object self, py::object X) { return kAnomalyScore(self, X); },
        "The same values as `anomaly_score`.");
    c.finish();
}
