"""The detector rows of default_threads_vs_one_thread.py (see _thread_cases_networks.py): our side of the
detector tables, from the data builders of their benchmark scripts where they have them.  A call far
shorter than 10 ms is repeated within one run, the row's label saying how many times."""
import pickle
import random

import numpy as np


def repeat(fn, calls):
    """`fn` called `calls` times, as one run."""
    def run():
        for _ in range(calls):
            fn()
    return run


# ---------------------------------------------------------------- anomaly_scores_vs_sklearn

def evaluator_score():
    import anomaly_scores_vs_sklearn as A
    from zentra_ts_libs.deps.drell.anomaly_detection.labeled_score_evaluation import AnomalyScoreEvaluator
    scores, labels = A.data()
    return lambda: AnomalyScoreEvaluator().score(scores, labels)


def wrapper_rows():
    """The wrappers' tables, built as the benchmark builds them."""
    import anomaly_scores_vs_sklearn as A
    X = np.random.default_rng(5).normal(size=(A.WRAP_ROWS, A.WRAP_COLS))
    rng = np.random.default_rng(6)
    F, N = rng.normal(size=(A.LOF_FIT, A.WRAP_COLS)), rng.normal(size=(A.LOF_NEW, A.WRAP_COLS))
    return X, X[:A.LOF_ROWS], F, N


def isolation_forest():
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.timeseries_isolation_forest import TSIsolationForest
    X, _, _, _ = wrapper_rows()
    return lambda: TSIsolationForest(random_state=42, n_extra_estimators=200).fit(X).decision_function(X)


def lof_fit():
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_detector import (
        LOFNearestNeighborAnomalyModel)
    _, Z, _, _ = wrapper_rows()
    return lambda: LOFNearestNeighborAnomalyModel().fit(Z)


def lof_fit_score():
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_detector import (
        LOFNearestNeighborAnomalyModel)
    _, _, F, N = wrapper_rows()
    return lambda: LOFNearestNeighborAnomalyModel(10).fit(F).anomaly_score(N)


# ---------------------------------------------------------------- extended_isolation_forest_vs_sklearn

def extended_forest(level):
    def setup():
        import extended_isolation_forest_vs_sklearn as E
        from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.extended_isolation_forest import (
            ExtendedIsolationForest)
        X, _ = E.data()
        return lambda: ExtendedIsolationForest(n_estimators=E.TREES, max_samples=E.SAMPLES, extension_level=level,
                                               random_state=0).fit(X).anomaly_score(X)
    return setup


# ---------------------------------------------------------------- kshape_vs_numpy

def kshape(n, step):
    def setup():
        import kshape_vs_numpy as KS
        from zentra_ts_libs.deps.morva import _get_context
        from zentra_ts_libs.deps.morva.multi_time_series import multi_time_series
        from zentra_ts_libs.deps.morva.time_series import time_series
        ks = _get_context().packages.time_series.ml.clustering.k_shape
        mts = multi_time_series({i: time_series(list(r)) for i, r in enumerate(KS.shapes(n))})
        mts.cache()
        if step == "run":
            zero = ks.containers.InitializationStrategies.Zero
            return lambda: ks.KShape.run(mts._j_mts, KS.K, 1, True, zero)
        return lambda: ks.KShape._sbd_matrix(mts._j_mts)
    return setup


# ---------------------------------------------------------------- partition_forest_vs_sklearn

def partition_forest():
    import partition_forest_vs_sklearn as P
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.partition_forest_detector import (
        RandomPartitionForest)
    X, _ = P.table()

    def run():
        random.seed(0)
        np.random.seed(0)
        return RandomPartitionForest(n_estimators=P.T).fit(X).anomaly_score(X)
    return run


# ---------------------------------------------------------------- outlier_filters_vs_numpy

def outlier_filter(index):
    def setup():
        import importlib

        import outlier_filters_vs_numpy as O
        label, module, params = O.ROWS_OF[index][:3]
        est = getattr(importlib.import_module(O.P + module), label.split("(")[0])(**params)
        X = O.table()
        return lambda: est.transform(X)
    return setup


# ---------------------------------------------------------------- hbos_vs_numpy

def hbos(step):
    def setup():
        import hbos_vs_numpy as B
        from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.hbos import HBOS
        X = B.table()
        if step == "fit":
            return lambda: HBOS().fit(X)
        det = HBOS().fit(X)
        return lambda: det.decision_function(X)
    return setup


# ---------------------------------------------------------------- robust_pca_vs_numpy

def robust_pca(n, m):
    def setup():
        import robust_pca_vs_numpy as R
        from zentra_ts_libs.deps.drell.preprocessing.robust_principal_components import RobustPCA
        X = R.table(n, m)
        return lambda: RobustPCA().transform(X)
    return setup


# ---------------------------------------------------------------- grubbs_threshold_vs_numpy

def grubbs(calls):
    def setup():
        import grubbs_threshold_vs_numpy as G
        from zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline import AnomalyPipeline
        x, p = G.scores(), AnomalyPipeline()
        return repeat(lambda: p._adaptive_contamination_threshold(x, G.C), calls)
    return setup


# ---------------------------------------------------------------- pred_expanding_labels_vs_numpy

def pred_labels(method, setting, calls):
    def setup():
        from sklearn.linear_model import LinearRegression

        import pred_expanding_labels_vs_numpy as PL
        from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
        from zentra_ts_libs.deps.drell.time_series.pipeline import PredAD
        X = PL.table()
        est = PredAD([("flatten", Flatten()), ("lr", LinearRegression())], feature_columns=[0], target_columns=[0],
                     lookback_win=PL.LOOKBACK, store_lookback_history=True).fit(X[:PL.TRAIN])
        est.set_anomaly_scoring_params(10, method, setting)
        new = X[PL.TRAIN:]
        return repeat(lambda: est.predict(new, prediction_type="sliding"), calls)
    return setup


# ---------------------------------------------------------------- window_labels_vs_numpy

def window_labels(method, setting, calls):
    def setup():
        import window_labels_vs_numpy as WL
        from zentra_ts_libs.deps.drell.time_series.pipeline import WindowAD
        X = WL.table()
        est = WindowAD([("det", WL.ValueDetector())], lookback_win=1).fit(X[:WL.TRAIN])
        est.set_anomaly_scoring_params(method, setting)
        new = X[WL.TRAIN:]
        return repeat(lambda: est.predict(new, prediction_type="batch"), calls)
    return setup


# ---------------------------------------------------------------- engine_detectors_vs_python

def windowed_knn():
    import engine_detectors_vs_python as D
    y = D.knn_series(D.KNN_N)
    return lambda: D.knn_engine(y, 0.95, 1, 2, 4, D.KNN_N)


def updatable_detector():
    from _series import context
    from zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector import (
        UpdatableAnomalyDetector)
    ctx = context()
    return ctx, ctx.packages.time_series.forecasting.anomaly.pointwise.BoundedAnomalyDetector, UpdatableAnomalyDetector


def bounded_points(calls):
    def setup():
        import engine_detectors_vs_python as D
        ctx, cls, wrap = updatable_detector()
        y, model, _, _ = D.hw_peer()
        values = [float(v) for v in y]

        def once():  # a copy of the fitted model, then every point of the stretch through the client
            m = pickle.loads(pickle.dumps(model))
            d = wrap(ctx, cls(m._j_fm, 0.95, 0, False))
            return np.array([d.is_anomaly(t, values[t]) for t in range(D.BASE, D.BASE + D.STREAM)])
        return repeat(once, calls)
    return setup


def bounded_batch(calls):
    def setup():
        import engine_detectors_vs_python as D
        from _series import hw_model, s1
        ctx, cls, wrap = updatable_detector()
        y = s1(D.BASE + D.BATCH_N)
        y[D.BASE + 1000] += 30
        model = hw_model(D.BASE, False)
        model.update_model(np.arange(D.BASE), y[:D.BASE])
        ts, vals = np.arange(D.BASE, D.BASE + D.BATCH_N), y[D.BASE:]

        def once():
            m = pickle.loads(pickle.dumps(model))
            return wrap(ctx, cls(m._j_fm, 0.95, 0, False)).score_batch(ts, vals)
        return repeat(once, calls)
    return setup


def pointwise_detector(step, calls):
    def setup():
        import engine_detectors_vs_python as D
        from zentra_ts_libs.deps.morva.sklearn_wrappers.ad.interval_bound_detector import (
            PointwiseBoundedAnomalyDetector)
        X, new = D.pointwise_table()
        if step == "fit":
            return repeat(lambda: PointwiseBoundedAnomalyDetector().fit(X), calls)
        det = PointwiseBoundedAnomalyDetector().fit(X)
        return repeat(lambda: getattr(det, step)(new), calls)
    return setup


# ---------------------------------------------------------------- sparse_precision_vs_sklearn

def graph_quic_fit(p, calls):
    def setup():
        import sparse_precision_vs_sklearn as SP
        from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import GraphQUIC
        X = SP.sparse_gaussian(p)
        return repeat(lambda: GraphQUIC(regularize_param=SP.ALPHA, **SP.OURS).fit(X), calls)
    return setup


AS, EIF, KS, PF = ("anomaly_scores_vs_sklearn", "extended_isolation_forest_vs_sklearn", "kshape_vs_numpy",
                   "partition_forest_vs_sklearn")
OF, HB, RP, GR = "outlier_filters_vs_numpy", "hbos_vs_numpy", "robust_pca_vs_numpy", "grubbs_threshold_vs_numpy"
PL, WL, ED = "pred_expanding_labels_vs_numpy", "window_labels_vs_numpy", "engine_detectors_vs_python"
SPR = "sparse_precision_vs_sklearn"
CASES = [
    (AS, "score, 50,000 x 10", evaluator_score),
    (AS, "TSIsolationForest fit + decision_function", isolation_forest),
    (AS, "LOFNearestNeighborAnomalyModel fit", lof_fit),
    (AS, "LOFNearestNeighborAnomalyModel(10) fit + anomaly_score, 10,000 + 10,000 rows", lof_fit_score),
    (EIF, "axis splits (extension_level=0), fit + anomaly_score", extended_forest(0)),
    (EIF, "hyperplane splits (default extension level), fit + anomaly_score", extended_forest(None)),
    (KS, "k-shape run, 1,000 x 256", kshape(1000, "run")),
    (KS, "k-shape run, 5,000 x 256", kshape(5000, "run")),
    (KS, "all-pairs SBD, 1,000 x 256", kshape(1000, "sbd")),
    (KS, "all-pairs SBD, 5,000 x 256", kshape(5000, "sbd")),
    (PF, "RandomPartitionForest(n_estimators=100) fit + anomaly_score, 50,000 x 10", partition_forest),
    (OF, "MedianFilter", outlier_filter(0)),
    (OF, "IQRFilter", outlier_filter(1)),
    (OF, "GaussianWindowFilter", outlier_filter(2)),
    (OF, "LocalHistogramFilter(no_histogram_bins=10, threshold=0.1)", outlier_filter(3)),
    (OF, "FFTFilter", outlier_filter(4)),
    (HB, "fit", hbos("fit")),
    (HB, "scoring", hbos("score")),
    (RP, "20000x50", robust_pca(20_000, 50)),
    (RP, "2000x100", robust_pca(2_000, 100)),
    (GR, "grubbs threshold, 50 calls", grubbs(50)),
    (PL, "std_label, 100 calls", pred_labels("std_label", 2.0, 100)),
    (PL, "medianabsolutedev_label, 50 calls", pred_labels("medianabsolutedev_label", 2.5, 50)),
    (PL, "contamination_label, 50 calls", pred_labels("contamination_label", 0.05, 50)),
    (PL, "adaptivecontamination_label", pred_labels("adaptivecontamination_label", 0.05, 1)),
    (WL, "std_label, 100 calls", window_labels("std_label", 3.0, 100)),
    (WL, "medianabsolutedev_label, 5 calls", window_labels("medianabsolutedev_label", 3.0, 5)),
    (ED, "Windowed KNN, 50,000 points, history 50,000, window 4, k 1", windowed_knn),
    (ED, "Bounded detector over Holt-Winters, 1,000 points per call (model copy included), 100 calls",
     bounded_points(100)),
    (ED, "Bounded detector, 20,000 rows: score_batch, 30 calls", bounded_batch(30)),
    (ED, "PointwiseBoundedAnomalyDetector() fit, 20,000 rows x 10 targets", pointwise_detector("fit", 1)),
    (ED, "PointwiseBoundedAnomalyDetector() anomaly_score, 2,000 new rows, 10 calls",
     pointwise_detector("anomaly_score", 10)),
    (ED, "PointwiseBoundedAnomalyDetector() predict, 2,000 new rows, 20 calls", pointwise_detector("predict", 20)),
    (SPR, "GraphQUIC(regularize_param=0.1, tol=1e-05).fit, p = 50 (250 rows), 10 calls", graph_quic_fit(50, 10)),
    (SPR, "GraphQUIC(regularize_param=0.1, tol=1e-05).fit, p = 100 (500 rows), 5 calls", graph_quic_fit(100, 5)),
    (SPR, "GraphQUIC(regularize_param=0.1, tol=1e-05).fit, p = 120 (600 rows), 2 calls", graph_quic_fit(120, 2)),
    (SPR, "GraphQUIC(regularize_param=0.1, tol=1e-05).fit, p = 150 (750 rows)", graph_quic_fit(150, 1)),
    (SPR, "GraphQUIC(regularize_param=0.1, tol=1e-05).fit, p = 200 (1,000 rows)", graph_quic_fit(200, 1)),
    (SPR, "GraphQUIC(regularize_param=0.1, tol=1e-05).fit, p = 300 (1,500 rows)", graph_quic_fit(300, 1)),
    (SPR, "GraphQUIC(regularize_param=0.1, tol=1e-05).fit, p = 400 (2,000 rows)", graph_quic_fit(400, 1)),
]
