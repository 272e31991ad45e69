"""The detector catalogue: the entry tables, sharing, and every entry ranking a planted outlier."""
import numpy as np
import pytest
from sklearn.base import clone

import zentra_ts_libs.deps.drell.utils.detector_stage_graph as g

BASE = [
    ("isolationforest", "IsolationForest", -1, "decision_function"),
    ("nearestneighboranomalymodel", "NearestNeighborAnomalyModel", 1, "anomaly_score"),
    ("mincovdet", "MinCovDet", 1, "mahalanobis"), ("anomalyensembler", "AnomalyEnsembler", 1, "anomaly_score"),
    ("nsa", "NSA", 1, "anomaly_score"), ("predictonly_anomalyensembler", "AnomalyEnsembler", 1, "anomaly_score"),
    ("anomalyrobustpca", "AnomalyRobustPCA", 1, "anomaly_score"),
    ("extendedisolationforest", "ExtendedIsolationForest", 1, "anomaly_score"),
    ("lofnearestneighboranomalymodel", "LOFNearestNeighborAnomalyModel", 1, "anomaly_score"),
    ("neuralnetworknsa", "NeuralNetworkNSA", -1, "anomaly_score"),
    ("anomalypca_hotelling_t2", "AnomalyPCA_HOTELLING_T2", 1, "anomaly_score"),
    ("anomalypca_residual_q", "AnomalyPCA_RESIDUAL_Q", 1, "anomaly_score"),
    ("samplesvdd", "SampleSVDD", -1, "anomaly_score"), ("empiricalcovariance", "EmpiricalCovariance", 1, "mahalanobis"),
    ("ellipticenvelope", "EllipticEnvelope", 1, "mahalanobis"), ("ledoitwolf", "LedoitWolf", 1, "mahalanobis"),
    ("oas", "OAS", 1, "mahalanobis"), ("shrunkcovariance", "ShrunkCovariance", 1, "mahalanobis"),
    ("oneclasssvm", "OneClassSVM", -1, "decision_function"),
    ("gaussiangraphicalmodel", "GaussianGraphicalModel", 1, "predict"),
    ("gmmoutlier", "GMMOutlier", 1, "decision_function"), ("cusum", "CUSUM", 1, "predict"),
    ("kerneldensity", "KernelDensity", -1, "score_samples"), ("graphpgscps", "GraphPgscps", 1, "mahalanobis"),
    ("hotellingt2", "HotellingT2", 1, "decision_function"), ("spad", "SPAD", -1, "decision_function"),
    ("extendedspad", "ExtendedSPAD", -1, "decision_function"), ("oob", "OOB", 1, "decision_function"),
    ("DNNAutoEncoder", "DNNAutoEncoder", 1, "anomaly_score"),  # the one deviation: its predict reconstructs
]
GGM = [("gaussiangraphicalmodel_base", True, None), ("gaussiangraphicalmodel_scale", False, "GraphQUIC"),
       ("gaussiangraphicalmodel_scale_lo", True, "GraphQUIC"), ("gaussiangraphicalmodel_lo", False, "GraphPgscps")]
MIXTURES = ([("GMMOutlier", c, "quantile") for c in ("tied", "diag", "full", "spherical")]
            + [("GMMOutlier", c, "stddev") for c in (None, "tied", "diag", "full", "spherical")]
            + [("BayesianGMMOutlier", c, m) for m in ("quantile", "stddev")
               for c in (None, "tied", "diag", "full", "spherical")])
OUTLIERS = [("hbos", "HBOS", "decision_function"), ("sparsestructurelearning", "SparseStructureLearning", "anomaly_score"),
            ("kde", "KDE", "anomaly_score"), ("pca", "AnomalyPCA", "decision_function")]
# keywords that must hold, by name (RANDOM_STATE is 42)
KEYWORDS = {
    "isolationforest": {"random_state": 42}, "mincovdet": {"random_state": 42},
    "anomalyensembler": {"random_state": 42}, "predictonly_anomalyensembler": {"random_state": 42, "predict_only": True},
    "nsa": {"scale": True, "sample_ratio": 25.0, "sample_delta": 0.05},
    "neuralnetworknsa": {"scale": True, "sample_ratio": 25.0, "sample_delta": 0.05, "batch_size": 10, "epochs": 1,
                         "dropout": 0.85, "layer_width": 150, "n_hidden_layers": 2},
    "ellipticenvelope": {"random_state": 42}, "gaussiangraphicalmodel": {"sliding_window_size": 0, "scale": False},
    "gmmoutlier": {"random_state": 42, "method": "quantile"}, "DNNAutoEncoder": {"random_state": 42},
}


def test_module_names_and_sizes():
    assert g.RANDOM_STATE == 42 and g.pyod_algorithms == []
    assert len(g.detector_stage_graph) == 29 and len(g.extended_detector_stage_graph) == 52
    assert g.extended_detector_stage_graph is not g.detector_stage_graph
    assert all(a is b for a, b in zip(g.extended_detector_stage_graph, g.detector_stage_graph))
    names = [e[3] for e in g.extended_detector_stage_graph]
    assert len(set(names)) == 52 and not set(names) & {e[3] for e in g.outlier_algorithms}
    objects = [id(e[0]) for e in g.extended_detector_stage_graph + g.outlier_algorithms]
    assert len(set(objects)) == 56


def test_base_table():
    assert [(e[3], type(e[0]).__name__, e[1], e[2]) for e in g.detector_stage_graph] == BASE
    for entry in g.detector_stage_graph:
        params = entry[0].get_params(deep=False)
        for key, value in KEYWORDS.get(entry[3], {}).items():
            assert params[key] == value, (entry[3], key)
    nsa = g.detector_stage_graph[4][0].base_model
    assert type(nsa).__name__ == "RandomForestClassifier" and nsa.random_state == 2
    assert g.detector_stage_graph[7][0].get_params() == type(g.detector_stage_graph[7][0])().get_params()


def test_variant_and_outlier_tables():
    variants = g.extended_detector_stage_graph[29:]
    for entry, (name, scale, learner) in zip(variants[:4], GGM):
        model = entry[0]
        assert (entry[3], entry[1], entry[2], model.sliding_window_size, model.scale) == (name, 1, "predict", 0, scale)
        if learner:
            assert type(model.base_learner).__name__ == learner
    learners = [v[0].base_learner for v in variants[1:4]]
    assert len({id(b) for b in learners}) == 3
    for entry, (cls, cov, method) in zip(variants[4:], MIXTURES):
        model = entry[0]
        name = cls.lower() + (f"_{cov}" if cov else "") + f"_{method}"
        assert (entry[3], type(model).__name__, entry[1], entry[2]) == (name, cls, 1, "decision_function")
        assert model.method == method and model.random_state == 42
        assert model.covariance_type == (cov or type(model)().covariance_type)
    assert [(e[3], type(e[0]).__name__, e[1], e[2]) for e in g.outlier_algorithms] == [
        (n, c, 1, m) for n, c, m in OUTLIERS]


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(4)
    base = rng.normal(size=600)
    X = np.column_stack([base, base, -base]) + 0.15 * rng.normal(size=(600, 3))
    X[60] = [6.0, -6.0, 6.0]  # far, and against the columns' relation
    return X




@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("entry", g.extended_detector_stage_graph + g.outlier_algorithms, ids=lambda e: e[3])
def test_a_clone_of_every_entry_ranks_the_planted_outlier(entry, table):
    estimator, sign, method, name = entry
    model = clone(estimator)
    model.fit(table)
    out = np.asarray(getattr(model, method)(table), dtype=float)
    if name.startswith("gaussiangraphicalmodel"):  # one score per column of every row: the row's is their sum
        out = out.sum(axis=1)
    scores = sign * out.ravel()
    assert not hasattr(estimator, "n_features_in_")  # the shared object stays unfitted
    if name == "hotellingt2":  # one value for the whole block of rows
        assert scores.size == 1
        return
    assert scores.shape == (600,) and np.isfinite(scores).all(), name
    assert scores[60] > np.median(scores), name
