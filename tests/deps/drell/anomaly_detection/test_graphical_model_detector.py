import copy
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import scale
from sklearn.utils.metaestimators import _BaseComposition

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.graph_lasso_detector import AnomalyGraphLasso
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver import GraphPgscps
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import GraphQUIC
from zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector import GaussianGraphicalModel
from zentra_ts_libs.deps.drell.utils import distribution_distances as dd

METRICS = ["KL_Divergence", "Stochastic_Neighbour_distance_detectors", "KL_Divergence_Dist", "Frobenius_Norm",
           "Likelihood", "Spectral", "Mahalanobis_Distance"]


def table(n=120, p=3, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, p)) @ (np.eye(p) + 0.4 * rng.normal(size=(p, p))) + 5


def ref_window_scores(det, X):
    """The window loop written from the rules, over the same metric functions."""
    n, p = X.shape
    w = int(det.sliding_window_size)
    out = np.full((n, p), np.nan)
    C_tr, P_tr = det.model_train.covariance_, det.model_train.precision_
    for j in range(n - w + 1):
        W = pd.DataFrame(X[j:j + w]).dropna().values
        if len(W) < det.sliding_window_data_cutoff:
            continue
        m = copy.deepcopy(det.base_learner).fit(scale(W) if det.scale is True else W)
        C_w, P_w, r, S_w = m.covariance_, m.precision_, w - 1 + j, np.cov(W.T)
        mw = W.mean(0)
        metric = det.distance_metric
        if metric == "KL_Divergence":
            out[r] = [dd.compute_KL_divergence(C_tr, P_tr, C_w, P_w, i) for i in range(p)]
        elif metric == "Stochastic_Neighbour_distance_detectors":
            out[r] = [dd.compute_stochstic_neighbour_distance_detectors(C_tr, P_tr, C_w, P_w, i,
                                                                        det.train_sample_cov_, S_w)
                      for i in range(p)]
        elif metric == "KL_Divergence_Dist":
            out[r] = dd.compute_KL_divergence_between_distribution(C_tr, P_tr, C_w, P_w, det.mean_train, mw)
        elif metric == "Frobenius_Norm":
            out[r] = dd.compute_error_norm(C_w, C_tr, norm="frobenius")
        elif metric == "Likelihood":
            out[r] = dd.compute_score(scale(W), P_tr, det.location_)
        elif metric == "Spectral":
            out[r] = dd.compute_error_norm(C_w, C_tr, norm="spectral")
        else:
            out[r] = dd.compute_mahalanobis(mw[None, :], P_tr, det.location_)[0]
    return out


def test_class_signature_and_own_default_learner():
    assert GaussianGraphicalModel.__bases__ == (_BaseComposition, BaseEstimator, TransformerMixin)
    assert list(inspect.signature(GaussianGraphicalModel).parameters) == [
        "base_learner", "distance_metric", "sliding_window_size", "sliding_window_data_cutoff", "scale"]
    a, b = GaussianGraphicalModel(), GaussianGraphicalModel()
    assert isinstance(a.base_learner, AnomalyGraphLasso) and a.base_learner.alpha == 0.5
    assert a.base_learner is not b.base_learner
    assert a.model_train is None and a.scores is None and a.best_thresholds is None
    assert clone(a).base_learner.get_params() == a.base_learner.get_params()


@pytest.mark.parametrize("learner", [AnomalyGraphLasso(alpha=0.2), GraphQUIC(), GraphPgscps(sparsity=1, reg=0.1)],
                         ids=["graph_lasso", "quic", "pgscps"])
def test_fit_and_row_scores(learner):
    X = table()
    det = GaussianGraphicalModel(base_learner=learner, sliding_window_size=0).fit(X)
    assert not hasattr(learner, "precision_")  # the template is never fitted
    np.testing.assert_array_equal(det.mean_train, X.mean(0))
    np.testing.assert_array_equal(det.location_, X.mean(0))
    np.testing.assert_allclose(det.train_sample_cov_, np.cov(X.T))
    Y = table(40, seed=3)
    P = det.model_train.precision_
    Z = scale(Y)
    y0 = np.log(2 * np.pi / np.diag(P)) / 2
    expected = y0 + np.diag(P)[None, :] ** -2 * (Z @ P.T) * (Z @ P) / 2
    got = det.predict(Y)
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert got is not det.scores and got.shape == (40, 3)


def test_row_score_edge_cases():
    X = table()
    det = GaussianGraphicalModel(sliding_window_size=-5).fit(X)
    P = det.model_train.precision_
    y0 = np.log(2 * np.pi / np.diag(P)) / 2
    np.testing.assert_allclose(det.predict(X[:1]), y0[None, :])
    Y = table(10, seed=1)
    Y[2, 1] = np.nan
    s = det.predict(Y)
    assert np.all(np.isnan(s[2])) and not np.any(np.isnan(np.delete(s, 2, axis=0)))
    det.set_params(scale=False)
    assert not np.allclose(det.anomaly_score(Y + 1.0), det.anomaly_score(Y), equal_nan=True)
    diag = GaussianGraphicalModel(sliding_window_size=0, scale=1).fit(X)
    diag.model_train.precision_ = np.diag([2.0, 4.0, 1.0])
    np.testing.assert_allclose(diag.anomaly_score(Y[:1]), np.log(2 * np.pi / np.array([[2, 4, 1.0]])) / 2
                               + Y[:1] ** 2 / 2)
    with pytest.raises(ValueError):
        det.anomaly_score(np.ones((3, 4)))
    assert det.scores.shape == (3, 4) and np.all(np.isnan(det.scores))


@pytest.mark.parametrize("metric", METRICS)
def test_window_scores_follow_the_rules(metric):
    X, Y = table(), table(70, seed=4)
    Y[30, 0] = np.nan
    det = GaussianGraphicalModel(base_learner=GraphPgscps(sparsity=1, reg=0.1), distance_metric=metric,
                                 sliding_window_size=40.9).fit(X)
    got = det.predict(Y)
    expected = ref_window_scores(det, Y)
    np.testing.assert_allclose(got, expected, rtol=1e-9, equal_nan=True)
    assert np.all(np.isnan(got[:39])) and not np.any(np.isnan(got[39:]))
    if metric not in ("KL_Divergence", "Stochastic_Neighbour_distance_detectors"):
        assert np.all(got[39:] == got[39:, :1])


def test_window_layout_and_skips(capsys):
    X = table()
    det = GaussianGraphicalModel(sliding_window_size=50).fit(X)
    Y = table(60, seed=2)
    s = det.predict(Y)
    assert np.all(np.isnan(s[:49])) and not np.any(np.isnan(s[49:]))
    one = GaussianGraphicalModel(sliding_window_size=60).fit(X).predict(Y)
    assert np.all(np.isnan(one[:59])) and not np.any(np.isnan(one[59]))
    det.set_params(sliding_window_data_cutoff=51, distance_metric="no such metric")
    assert np.all(np.isnan(det.predict(Y)))  # every window skipped: no metric error either
    det.set_params(sliding_window_data_cutoff=15, distance_metric="kl_divergence")
    with pytest.raises(NotImplementedError, match="^This distance metric is not implemented$"):
        det.predict(Y)
    with pytest.raises(Exception, match="^Sliding Window should be less than the number of samples$"):
        det.predict(Y[:10])
    with pytest.raises(Exception, match="Sliding Window"):
        det.predict(np.zeros((0, 3)))
    # a window whose fit fails is skipped with its text on standard output
    Z = Y.copy()
    Z[20:55, 2] = 1.0
    capsys.readouterr()
    det.set_params(distance_metric="KL_Divergence", base_learner=AnomalyGraphLasso(mode="no such mode"))
    s = det.attribute_wise_anomaly_score(Z)
    assert np.all(np.isnan(s)) and capsys.readouterr().out.strip()


def test_missing_value_windows():
    X = table(200)
    Y = table(200, seed=6)
    Y[70, 1] = np.nan
    det = GaussianGraphicalModel(distance_metric="Frobenius_Norm", sliding_window_data_cutoff=50).fit(X)
    s = det.predict(Y)
    assert np.all(np.isnan(s[70:120])) and not np.any(np.isnan(s[49:70])) and not np.any(np.isnan(s[120:]))


def test_frames_lists_and_fit_errors(capsys):
    X = table()
    a = GaussianGraphicalModel(sliding_window_size=0).fit(pd.DataFrame(X))
    b = GaussianGraphicalModel(sliding_window_size=0).fit(X)
    np.testing.assert_array_equal(a.predict(pd.DataFrame(X)), b.predict(X))
    np.testing.assert_array_equal(a.predict(X.tolist()), b.predict(X))
    with pytest.raises(TypeError):
        GaussianGraphicalModel().fit(X.tolist())
    with pytest.raises(RuntimeError, match="^You must have base learner for training!$"):
        GaussianGraphicalModel(base_learner=None).fit(X)
    with pytest.raises(NotFittedError, match="^This GaussianGraphicalModel instance is not fitted yet$"):
        GaussianGraphicalModel().predict(X)
    det = GaussianGraphicalModel(sliding_window_size=0).fit(X)
    det.set_params(base_learner__mode="no such mode")
    capsys.readouterr()
    with pytest.raises(Exception, match=r"^Error while fitting covariance instance\.$"):
        det.fit(X[:50] * 2)
    assert capsys.readouterr().out.strip()
    assert det.model_train is None
    np.testing.assert_array_equal(det.mean_train, (X[:50] * 2).mean(0))
    with pytest.raises(NotFittedError):
        det.predict(X)


class NoMatrices(BaseEstimator):
    def fit(self, X):
        return self


def test_a_learner_without_matrices_fails_the_fit(capsys):
    with pytest.raises(Exception, match=r"^Error while fitting covariance instance\.$"):
        GaussianGraphicalModel(base_learner=NoMatrices()).fit(table())


def test_set_params_forwards_base_learner_keys():
    det = GaussianGraphicalModel()
    learner = det.base_learner
    assert det.set_params(base_learner__alpha=0.1) is det and learner.alpha == 0.1
    det.set_params(prefix_base_learner__max_iter=7)
    assert learner.max_iter == 7
    det.set_params(base_learner__tol=0.5, no_such_key=3)
    assert learner.tol == 0.5 and not hasattr(det, "no_such_key")
    det.set_params(distance_metric="Spectral", sliding_window_size=0)
    assert (det.distance_metric, det.sliding_window_size) == ("Spectral", 0)


def test_evaluation():
    X = table()
    Y = table(80, seed=9)
    Y[60:65] += 6
    labels = np.zeros(80)
    labels[60:65] = 1
    det = GaussianGraphicalModel(sliding_window_size=0).fit(X)
    with pytest.raises(Exception, match=r"^You need to call set_scoring to initialize anomaly scorer\.$"):
        det.score(Y, labels)
    det.set_scoring()
    value = det.score(Y, labels)
    evaluator = det.anomaly_scorer
    assert value == evaluator.ret_score and 0 < value <= 1
    np.testing.assert_equal(det.get_best_thresholds(), evaluator.get_best_thresholds())
    det.set_scoring(scoring_metric="roc_auc")
    with pytest.raises(Exception, match=r"^Not Applicable for roc_auc\.$"):
        det.score(Y, labels)
    assert det.best_thresholds is None


def test_pickle_and_clone_keep_scores():
    X = table()
    det = GaussianGraphicalModel(sliding_window_size=0).fit(X)
    back = pickle.loads(pickle.dumps(det))
    np.testing.assert_array_equal(back.predict(X), det.predict(X))
    assert clone(det).model_train is None
