// The window detectors of window-based anomaly detection and the builders of their pipelines.
//
// Both tables are made once, on their first read: every row holds one detector object that every
// pipeline built from that row wraps (the object itself, never a copy), so a pipeline's fit
// stays on the table's detector. The pipeline, its stationarizer, its windowing step and its
// wrapper are new for every pipeline. Pipelines of one row or key share one detector: fit and
// score them one at a time.
//
// The detectors are declared once, as typed rows (class, settings, score sign, score method),
// and the two tables Python sees are generated from them.  The classes and tables are read
// from the module namespace at every call, as module globals.
#include <utility>
#include <vector>

#include "zentra/domain/detector_catalogue.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Turns typed C++ rows into Python detector objects and wraps them into three-step WindowAD
// pipelines. G, bound to the module at load, is the state the functions share: class names,
// RANDOM_STATE and both tables are looked up through it. The first read of a table runs its rows'
// Build functors, and the resulting entries then flow through wrapper_of into a pipeline's last
// step. One builder takes a leading slice of the ranked table and returns a list, the other takes
// a single key and returns one pipeline.
zp::Globals G;

// These strings reach the wrapper as its predict_function argument, so each has to name a scoring
// method that the row's detector class really has.
constexpr const char *kDecision = "decision_function", *kScore = "anomaly_score", *kMahalanobis = "mahalanobis";

// A detector of class `cls` (a module global) built with `keywords`; `seeded` adds
// `random_state` = RANDOM_STATE (read when the detector is made).
struct Build {
    // Has to match a name registered in the module's lazy_globals list, because operator()
    // resolves it through G when the detector is made, not when the row is declared.
    const char *cls;
    bool seeded = false;
    // Values are functions that make the Python object on demand, so the static rows hold plain
    // C++ data and own no Python references.
    std::vector<std::pair<const char *, py::object (*)()>> keywords = {};

    // Runs the class lookup and the constructor call at table-building time; an import or
    // constructor error therefore surfaces at the first read of the table, not at module load.
    py::object operator()() const {
        py::dict kw;
        if (seeded) kw["random_state"] = G("RANDOM_STATE");
        // Written after the seed, so a keyword named random_state would replace the value set
        // above.
        for (const auto &[name, value] : keywords) kw[name] = value();
        return G(cls)(**kw);
    }
};

// Plain functions rather than constants, because Build::keywords stores pointers to functions that
// return a Python object.
py::object text_tied() { return py::str("tied"); }
py::object text_diag() { return py::str("diag"); }
py::object text_full() { return py::str("full"); }
py::object text_spherical() { return py::str("spherical"); }
py::object text_quantile() { return py::str("quantile"); }
py::object text_stddev() { return py::str("stddev"); }

// A mixture detector: seeded, with a covariance type (or its default) and a threshold method.
zp::DetectorSpec mixture(const char *cls, py::object (*covariance)(), py::object (*method)()) {
    // The second field turns on seeding. As an example, mixture("GMMOutlier", text_tied,
    // text_stddev) ends up calling GMMOutlier(random_state=42, covariance_type="tied",
    // method="stddev") while RANDOM_STATE has its initial value.
    Build b{cls, true};
    // A null covariance leaves the keyword out altogether instead of passing None, so the class
    // applies its own default.
    if (covariance) b.keywords.emplace_back("covariance_type", covariance);
    b.keywords.emplace_back("method", method);
    // The key is null because mixtures appear in the ranked table, where rows are found by
    // position; the score sign is 1 and the score method is decision_function.
    return {nullptr, b, 1, kDecision};
}

// The ranked candidates of `top_windowad_algorithms`, in order of preference.
const std::vector<zp::DetectorSpec> &top_rows() {
    // Row order is behaviour: callers take a prefix, so num_estimators = 3 gives IsolationForest,
    // NearestNeighborAnomalyModel and EllipticEnvelope, and inserting a row changes what existing
    // callers receive. The first row has sign -1 because scikit-learn's
    // IsolationForest.decision_function is lower for more abnormal samples; the other rows use 1.
    static const std::vector<zp::DetectorSpec> rows = {
        {nullptr, Build{"IsolationForest"}, -1, kDecision},
        {nullptr, Build{"NearestNeighborAnomalyModel"}, 1, kScore},
        {nullptr, Build{"EllipticEnvelope"}, 1, kMahalanobis},
        {nullptr, Build{"MinCovDet", true}, 1, kMahalanobis},
        {nullptr, Build{"AnomalyEnsembler", true}, 1, kScore},
        {nullptr, Build{"ExtendedIsolationForest"}, 1, kScore},
        mixture("BayesianGMMOutlier", nullptr, text_quantile),
        mixture("GMMOutlier", nullptr, text_quantile),
        {nullptr, Build{"ShrunkCovariance"}, 1, kMahalanobis},
        mixture("BayesianGMMOutlier", text_tied, text_stddev),
        mixture("BayesianGMMOutlier", text_diag, text_stddev),
        mixture("BayesianGMMOutlier", text_full, text_stddev),
        mixture("BayesianGMMOutlier", text_spherical, text_stddev),
        {nullptr, Build{"OAS"}, 1, kMahalanobis},
        mixture("GMMOutlier", text_tied, text_quantile),
        mixture("GMMOutlier", text_diag, text_quantile),
        mixture("GMMOutlier", text_full, text_quantile),
        mixture("GMMOutlier", text_spherical, text_quantile),
        mixture("GMMOutlier", nullptr, text_stddev),
        mixture("GMMOutlier", text_tied, text_stddev),
        mixture("GMMOutlier", text_diag, text_stddev),
        mixture("GMMOutlier", text_full, text_stddev),
        mixture("GMMOutlier", text_spherical, text_stddev),
        {nullptr, Build{"GraphPgscps"}, 1, kMahalanobis},
    };
    // The reference stays valid for the life of the process, since the vector is a function-local
    // static filled on the first call.
    return rows;
}

// Keyword values of the NSA row below, in the function form that Build::keywords needs.
py::object yes() { return py::bool_(true); }
py::object ratio_04() { return py::float_(0.4); }
py::object delta_005() { return py::float_(0.05); }

// The detectors of `valid_windowad_algorithms`, by key.
const std::vector<zp::DetectorSpec> &valid_rows() {
    // The first field is the public key that callers pass, and it can differ from the class:
    // "NearestNeighbor" builds NearestNeighborAnomalyModel and "SyntheticRandomForestTrainer"
    // builds NSA. Rows here make their own detector objects, separate from those of the ranked
    // table even where the class is the same. IsolationForest is seeded here, while its ranked row
    // is not.
    static const std::vector<zp::DetectorSpec> rows = {
        {"IsolationForest", Build{"IsolationForest", true}, -1, kDecision},
        {"NearestNeighbor", Build{"NearestNeighborAnomalyModel"}, 1, kScore},
        {"SyntheticRandomForestTrainer",
         Build{"NSA", false, {{"scale", yes}, {"sample_ratio", ratio_04}, {"sample_delta", delta_005}}}, 1, kScore},
        {"MinCovDet", Build{"MinCovDet", true}, 1, kMahalanobis},
        {"AnomalyEnsembler", Build{"AnomalyEnsembler", true}, 1, kScore},
    };
    // The specs alone are returned here; the detectors come into being when keyed_triples turns
    // these rows into the Python table.
    return rows;
}

// The detector wrapper of the third step, around the table's own detector object.
py::object wrapper_of(const zp::DetectorEntry &entry) {
    // Score method and sign travel with the detector from the same table entry, so a row's three
    // values have to be changed together.
    return G("GeneralizedAnomalyModel")(py::arg("base_learner") = entry.detector,
                                        py::arg("predict_function") = entry.score_method,
                                        py::arg("score_sign") = entry.score_sign);
}

// Builds one pipeline for each row in the slice and returns them in table order. The column,
// scoring and look-back arguments are the same Python objects in every pipeline.
py::list get_windowad_pipelines(py::object num_estimators, py::object lookback_win, py::object target_columns,
                                py::object time_column, py::object scoring_method, py::object observation_window,
                                py::object scoring_threshold) {
    // Equivalent to the Python slice [:num_estimators], with its usual rules: None takes every
    // row, 0 gives an empty result, -1 drops the last row, and a number above the table's length
    // is cut to it. PySlice_New returns a new reference, so it is stolen here, and null means a
    // Python error is already set.
    py::object slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, num_estimators.ptr(), nullptr));
    if (!slice) throw py::error_already_set();
    // The first call reads the lazy table here and so constructs the detectors of all ranked rows,
    // even when the slice then keeps one of them.
    py::object rows = G("top_windowad_algorithms")[slice];
    py::list result;
    for (py::handle row : rows) {
        // Made inside the loop so that no two pipelines share a stationarizer; moving it out would
        // let fitting one pipeline alter another's first step.
        py::object stationarizer =
            G("DataStationarizer")(py::arg("feature_columns") = target_columns, py::arg("target_columns") = target_columns);
        // Built per row for the same reason, with the caller's look-back and a prediction window
        // of 0.
        py::object flatten = G("Flatten")(py::arg("feature_columns") = target_columns,
                                          py::arg("target_columns") = target_columns,
                                          py::arg("lookback_win") = lookback_win, py::arg("pred_win") = 0);
        const auto entry = zp::DetectorEntry::of(row);
        // Ranked rows have no key, so the step is named by str(detector). The name depends on how
        // the class prints itself, which makes it unsuitable as a fixed identifier.
        py::str name(entry.detector);
        py::object wrapper = wrapper_of(entry);
        // The list order is the pipeline order: stationarize, flatten the windows, then score with
        // the wrapped detector.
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

// Builds a single pipeline from the keyed table. Unlike the ranked builder, it makes the two
// preprocessing steps with their class defaults and hands columns and look-back to WindowAD alone.
py::object get_windowad_anomaly_estimator(py::object anomaly_estimator, py::object lookback_win,
                                          py::object target_columns, py::object time_column,
                                          py::object scoring_method, py::object observation_window,
                                          py::object scoring_threshold, py::object store_lookback_history) {
    py::object table = G("valid_windowad_algorithms");
    // Tested before the subscript below, so an unknown key gives this message instead of a
    // KeyError.
    if (!zp::contains(table, anomaly_estimator)) zp::raise(PyExc_Exception, "Not a valid anomaly estimator");
    py::object stationarizer = G("DataStationarizer")();
    py::object flatten = G("Flatten")();
    py::object wrapper = wrapper_of(zp::DetectorEntry::of(table[anomaly_estimator]));
    py::list steps;
    steps.append(py::make_tuple("DataStationarizer", stationarizer));
    steps.append(py::make_tuple("Flatten", flatten));
    // The key doubles as the step name, so for "MinCovDet" the last step is called "MinCovDet"
    // whatever the detector's own text looks like.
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
    // Has to come before any lookup through G, which reads names from the module bound here.
    G.bind(m);
    // Read when a table is built. Assigning another value before the first read of a table changes
    // its seeds; assigning one afterwards leaves that table's existing detectors as they are.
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
            {"top_windowad_algorithms", [] { return py::object(zp::ranked_triples(top_rows())); }},
            {"valid_windowad_algorithms", [] { return py::object(zp::keyed_triples(valid_rows())); }}});

    // The signature text gives no defaults, so a caller has to supply all seven arguments.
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
