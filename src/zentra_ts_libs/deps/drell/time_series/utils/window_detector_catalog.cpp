// The window detectors of window-based anomaly detection and the builders of their pipelines.
//
// Both tables are made once, on their first read: every row holds one detector object that every
// pipeline built from that row wraps (the object itself, never a copy), so a pipeline's fit
// stays on the table's detector. The pipeline, its stationarizer, its windowing step and its
// wrapper are new for every pipeline. Pipelines of one row or key share one detector: fit and
// score them one at a time.
//
// The classes and tables are read from the module namespace at every call, as module globals.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;

py::tuple triple(py::object detector, int sign, const char *method) {
    return py::make_tuple(detector, sign, method);
}

py::list top_algorithms() {
    const py::object seed = G("RANDOM_STATE");
    auto gmm = [&](const char *cls, const char *covariance, const char *method) {
        py::dict kw;
        kw["random_state"] = seed;
        if (covariance) kw["covariance_type"] = covariance;
        kw["method"] = method;
        return triple(G(cls)(**kw), 1, "decision_function");
    };
    py::list t;
    t.append(triple(G("IsolationForest")(), -1, "decision_function"));
    t.append(triple(G("NearestNeighborAnomalyModel")(), 1, "anomaly_score"));
    t.append(triple(G("EllipticEnvelope")(), 1, "mahalanobis"));
    t.append(triple(G("MinCovDet")(py::arg("random_state") = seed), 1, "mahalanobis"));
    t.append(triple(G("AnomalyEnsembler")(py::arg("random_state") = seed), 1, "anomaly_score"));
    t.append(triple(G("ExtendedIsolationForest")(), 1, "anomaly_score"));
    t.append(gmm("BayesianGMMOutlier", nullptr, "quantile"));
    t.append(gmm("GMMOutlier", nullptr, "quantile"));
    t.append(triple(G("ShrunkCovariance")(), 1, "mahalanobis"));
    for (const char *cov : {"tied", "diag", "full", "spherical"}) t.append(gmm("BayesianGMMOutlier", cov, "stddev"));
    t.append(triple(G("OAS")(), 1, "mahalanobis"));
    for (const char *cov : {"tied", "diag", "full", "spherical"}) t.append(gmm("GMMOutlier", cov, "quantile"));
    t.append(gmm("GMMOutlier", nullptr, "stddev"));
    for (const char *cov : {"tied", "diag", "full", "spherical"}) t.append(gmm("GMMOutlier", cov, "stddev"));
    t.append(triple(G("GraphPgscps")(), 1, "mahalanobis"));
    return t;
}

py::dict valid_algorithms() {
    const py::object seed = G("RANDOM_STATE");
    py::dict d;
    d["IsolationForest"] = triple(G("IsolationForest")(py::arg("random_state") = seed), -1, "decision_function");
    d["NearestNeighbor"] = triple(G("NearestNeighborAnomalyModel")(), 1, "anomaly_score");
    d["SyntheticRandomForestTrainer"] =
        triple(G("NSA")(py::arg("scale") = true, py::arg("sample_ratio") = 0.4, py::arg("sample_delta") = 0.05), 1,
               "anomaly_score");
    d["MinCovDet"] = triple(G("MinCovDet")(py::arg("random_state") = seed), 1, "mahalanobis");
    d["AnomalyEnsembler"] = triple(G("AnomalyEnsembler")(py::arg("random_state") = seed), 1, "anomaly_score");
    return d;
}

py::object wrapper_of(py::handle entry) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
    return G("GeneralizedAnomalyModel")(py::arg("base_learner") = t[0], py::arg("predict_function") = t[2],
                                        py::arg("score_sign") = t[1]);
}

py::list get_windowad_pipelines(py::object num_estimators, py::object lookback_win, py::object target_columns,
                                py::object time_column, py::object scoring_method, py::object observation_window,
                                py::object scoring_threshold) {
    py::object slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, num_estimators.ptr(), nullptr));
    if (!slice) throw py::error_already_set();
    py::object rows = G("top_windowad_algorithms")[slice];
    py::list result;
    for (py::handle row : rows) {
        py::object stationarizer =
            G("DataStationarizer")(py::arg("feature_columns") = target_columns, py::arg("target_columns") = target_columns);
        py::object flatten = G("Flatten")(py::arg("feature_columns") = target_columns,
                                          py::arg("target_columns") = target_columns,
                                          py::arg("lookback_win") = lookback_win, py::arg("pred_win") = 0);
        py::str name(row[py::int_(0)]);
        py::object wrapper = wrapper_of(row);
        py::list steps;
        steps.append(py::make_tuple("DataStationarizer", stationarizer));
        steps.append(py::make_tuple("Flatten", flatten));
        steps.append(py::make_tuple(name, wrapper));
        result.append(G("WindowAD")(py::arg("steps") = steps, py::arg("lookback_win") = lookback_win,
                                    py::arg("target_columns") = target_columns,
                                    py::arg("feature_columns") = target_columns, py::arg("time_column") = time_column,
                                    py::arg("scoring_method") = scoring_method,
                                    py::arg("observation_window") = observation_window,
                                    py::arg("scoring_threshold") = scoring_threshold));
    }
    return result;
}

py::object get_windowad_anomaly_estimator(py::object anomaly_estimator, py::object lookback_win,
                                          py::object target_columns, py::object time_column,
                                          py::object scoring_method, py::object observation_window,
                                          py::object scoring_threshold, py::object store_lookback_history) {
    py::object table = G("valid_windowad_algorithms");
    if (!zp::contains(table, anomaly_estimator)) zp::raise(PyExc_Exception, "Not a valid anomaly estimator");
    py::object stationarizer = G("DataStationarizer")();
    py::object flatten = G("Flatten")();
    py::object wrapper = wrapper_of(table[anomaly_estimator]);
    py::list steps;
    steps.append(py::make_tuple("DataStationarizer", stationarizer));
    steps.append(py::make_tuple("Flatten", flatten));
    steps.append(py::make_tuple(anomaly_estimator, wrapper));
    return G("WindowAD")(py::arg("steps") = steps, py::arg("lookback_win") = lookback_win,
                         py::arg("target_columns") = target_columns, py::arg("feature_columns") = target_columns,
                         py::arg("time_column") = time_column, py::arg("scoring_method") = scoring_method,
                         py::arg("observation_window") = observation_window,
                         py::arg("scoring_threshold") = scoring_threshold,
                         py::arg("store_lookback_history") = store_lookback_history);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Window detectors of window-based anomaly detection (a ranked list and a table by key) and the "
              "builders of their WindowAD pipelines.";
    G.bind(m);
    m.attr("RANDOM_STATE") = 42;
    // The detector classes and the two tables are made on their first read (the tables once,
    // and shared by every pipeline built from them), so loading the module loads no detector.
    zp::lazy_globals(
        m, {{"EllipticEnvelope", "sklearn.covariance", "EllipticEnvelope"},
            {"MinCovDet", "sklearn.covariance", "MinCovDet"},
            {"OAS", "sklearn.covariance", "OAS"},
            {"ShrunkCovariance", "sklearn.covariance", "ShrunkCovariance"},
            {"IsolationForest", "sklearn.ensemble", "IsolationForest"},
            {"AnomalyEnsembler", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.score_ensembler", "AnomalyEnsembler"},
            {"BayesianGMMOutlier", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.bayesian_mixture_outlier", "BayesianGMMOutlier"},
            {"ExtendedIsolationForest", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.extended_isolation_forest", "ExtendedIsolationForest"},
            {"GraphPgscps", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver", "GraphPgscps"},
            {"GMMOutlier", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mixture_outlier", "GMMOutlier"},
            {"NearestNeighborAnomalyModel", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector",
             "NearestNeighborAnomalyModel"},
            {"NSA", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.negative_sampling_detector", "NSA"},
            {"GeneralizedAnomalyModel", "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper",
             "GeneralizedAnomalyModel"},
            {"DataStationarizer", "zentra_ts_libs.deps.drell.preprocessing.transformer", "DataStationarizer"},
            {"Flatten", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten"},
            {"WindowAD", "zentra_ts_libs.deps.drell.time_series.pipeline", "WindowAD"},
            {"top_windowad_algorithms", [] { return py::object(top_algorithms()); }},
            {"valid_windowad_algorithms", [] { return py::object(valid_algorithms()); }}});

    zp::def(m, "get_windowad_pipelines",
            "(num_estimators, lookback_win, target_columns, time_column, scoring_method, observation_window, "
            "scoring_threshold)",
            get_windowad_pipelines,
            "One unfitted WindowAD per leading row of `top_windowad_algorithms` (`top_windowad_algorithms"
            "[:num_estimators]`), in table order: steps (\"DataStationarizer\", DataStationarizer), (\"Flatten\", "
            "Flatten with the target columns, the look-back and pred_win 0) and (str(detector), "
            "GeneralizedAnomalyModel around the row's detector). The pipeline keeps WindowAD's default "
            "store_lookback_history.");
    zp::def(m, "get_windowad_anomaly_estimator",
            "(anomaly_estimator, lookback_win=None, target_columns=None, time_column=None, scoring_method=None, "
            "observation_window=None, scoring_threshold=None, store_lookback_history=False)",
            get_windowad_anomaly_estimator,
            "One unfitted WindowAD around the detector stored under the key `anomaly_estimator` of "
            "`valid_windowad_algorithms`: steps (\"DataStationarizer\", DataStationarizer()), (\"Flatten\", "
            "Flatten()) and (key, GeneralizedAnomalyModel). Every argument reaches the pipeline unchanged (the "
            "target columns also as its feature columns). A key not in the table raises Exception \"Not a valid "
            "anomaly estimator\" before anything is built.");
}
