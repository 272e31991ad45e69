// The detectors of relationship-based anomaly detection and the builder of their pipelines.
//
// The table is made once, on its first read: each key holds one detector object that every pipeline
// built for the key holds itself (never a copy), so the last pipeline's parameters and fit
// stay on it. In particular a recent or sliding "GMM_L0" prediction on fewer transformed rows
// than its `sliding_window_size` lowers that size on the table's detector, and later "GMM_L0"
// pipelines carry the lowered value. Pipelines of one key share one detector: fit and score
// them one at a time.
#include <vector>

#include "zentra/domain/detector_catalogue.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;

py::object make_ggm_l1() {
    return G("GaussianGraphicalModel")(py::arg("base_learner") = G("AnomalyGraphLasso")(py::arg("alpha") = 0.2),
                                       py::arg("sliding_window_size") = 0);
}

py::object make_ggm_l0() {
    return G("GaussianGraphicalModel")(
        py::arg("base_learner") = G("GraphPgscps")(py::arg("sparsity") = 1, py::arg("reg") = 0.1));
}

py::object make_covariance() { return G("CovarianceAnomaly")(); }

// The detectors of `valid_relationshipad_algorithms`, by key.  Their sign and method have the
// form of the window catalogue's entries; the builder reads only the detector.
const std::vector<zp::DetectorSpec> &rows() {
    static const std::vector<zp::DetectorSpec> table = {
        {"GMM_L1", make_ggm_l1, -1, "predict"},
        {"GMM_L0", make_ggm_l0, 1, "predict"},
        {"Covariance", make_covariance, 1, "predict"},
        {"MachineTranslation", [] { return G("Translation_residual_detector")(); }, 1, "predict"},
    };
    return table;
}

py::object get_relationshipad_anomaly_estimator(py::object anomaly_estimator, py::object lookback_win,
                                                py::object target_columns, py::object feature_columns,
                                                py::object time_column, py::object scoring_method,
                                                py::object observation_window, py::object scoring_threshold,
                                                py::object store_lookback_history) {
    py::object table = G("valid_relationshipad_algorithms");
    if (!zp::contains(table, anomaly_estimator)) zp::raise(PyExc_Exception, "Not a valid anomaly estimator");
    py::object scaler = G("TSMinMaxScaler")();
    py::object detector = zp::DetectorEntry::detector_of(table[anomaly_estimator]);
    py::list steps;
    steps.append(py::make_tuple("time_tensor", scaler));
    steps.append(py::make_tuple(anomaly_estimator, detector));
    return G("RelationshipAD")(py::arg("steps") = steps, py::arg("lookback_win") = lookback_win,
                               py::arg("target_columns") = target_columns,
                               py::arg("feature_columns") = feature_columns, py::arg("time_column") = time_column,
                               py::arg("scoring_method") = scoring_method,
                               py::arg("observation_window") = observation_window,
                               py::arg("scoring_threshold") = scoring_threshold,
                               py::arg("store_lookback_history") = store_lookback_history);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Relationship detectors (graphical models, windowed covariance, per-variable prediction) by key, and "
              "the builder of their RelationshipAD pipelines.";
    G.bind(m);
    // The detector classes, the three configured detectors (distinct objects from the table's
    // first three entries) and the table are made on their first read.
    zp::lazy_globals(
        m, {{"GaussianGraphicalModel", "zentra_ts_libs.deps.drell.anomaly_detection", "GaussianGraphicalModel"},
            {"GraphPgscps", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms", "GraphPgscps"},
            {"Translation_residual_detector",
             "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.translation_residual_detector",
             "Translation_residual_detector"},
            {"AnomalyGraphLasso", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.graph_lasso_detector",
             "AnomalyGraphLasso"},
            {"CovarianceAnomaly", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.covariance_detector",
             "CovarianceAnomaly"},
            {"TSMinMaxScaler", "zentra_ts_libs.deps.drell.preprocessing.transformer", "TSMinMaxScaler"},
            {"RelationshipAD", "zentra_ts_libs.deps.drell.time_series.pipeline", "RelationshipAD"},
            {"ggm_l1", make_ggm_l1},
            {"ggm_l0", make_ggm_l0},
            {"covariance_detector", make_covariance},
            {"valid_relationshipad_algorithms", [] { return py::object(zp::keyed_triples(rows())); }}});

    zp::def(m, "get_relationshipad_anomaly_estimator",
            "(anomaly_estimator, lookback_win=None, target_columns=None, feature_columns=None, time_column=None, "
            "scoring_method=None, observation_window=None, scoring_threshold=None, store_lookback_history=False)",
            get_relationshipad_anomaly_estimator,
            "One unfitted RelationshipAD with the steps (\"time_tensor\", TSMinMaxScaler()) and (key, the table's "
            "detector for the key); every other argument reaches the pipeline unchanged. A key not in "
            "`valid_relationshipad_algorithms` raises Exception \"Not a valid anomaly estimator\" before anything "
            "is built.");
}
