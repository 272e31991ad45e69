import copy
import logging
import pickle

import numpy as np
import pytest
import sklearn.covariance._graph_lasso as gl
from sklearn.covariance import GraphicalLasso, empirical_covariance, graphical_lasso, shrunk_covariance

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms import graph_lasso_detector as mod
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.graph_lasso_detector import LOGGER, AnomalyGraphLasso


def table(n=100, p=4, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, p)) @ (np.eye(p) + 0.3 * rng.normal(size=(p, p)))


def ill_conditioned(seed=0):
    """Nearly collinear columns: the solver fails on the plain covariance at a tiny alpha."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(30, 1))
    return np.hstack([a, a * 1.0000001, rng.normal(size=(30, 2)) * 1e-8 + a, rng.normal(size=(30, 1))])


def test_class_and_logger():
    assert AnomalyGraphLasso.__bases__ == (GraphicalLasso,)
    assert AnomalyGraphLasso().get_params() == GraphicalLasso().get_params()
    assert LOGGER is logging.getLogger(mod.__name__)


def test_well_conditioned_equals_the_base():
    X = table()
    a = AnomalyGraphLasso(alpha=0.05, mode="lars").fit(X=X)
    b = GraphicalLasso(alpha=0.05, mode="lars").fit(X)
    for name in ("location_", "covariance_", "precision_", "n_iter_"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))


def test_fit_takes_no_target():
    with pytest.raises(TypeError):
        AnomalyGraphLasso().fit(table(), None)


@pytest.mark.parametrize("centered", [False, True])
def test_shrinkage_fallback(centered):
    X = ill_conditioned()
    with pytest.raises(FloatingPointError):
        GraphicalLasso(alpha=1e-4).fit(X)
    est = AnomalyGraphLasso(alpha=1e-4, assume_centered=centered).fit(X)
    cov, prec, n_iter = graphical_lasso(shrunk_covariance(empirical_covariance(X), shrinkage=0.1), alpha=1e-4,
                                        return_n_iter=True)
    np.testing.assert_array_equal(est.covariance_, cov)
    np.testing.assert_array_equal(est.precision_, prec)
    assert est.n_iter_ == n_iter
    np.testing.assert_array_equal(est.location_, np.zeros(5) if centered else X.mean(0))


def fail_first_attempt(monkeypatch):
    def failing(*a, **kw):
        raise FloatingPointError("ill-conditioned")
    monkeypatch.setattr(gl, "graphical_lasso", failing)


@pytest.mark.parametrize("accept_at", [4, None])
def test_shrinkage_grows_by_repeated_addition(monkeypatch, accept_at):
    import sklearn.covariance as cov_module
    fail_first_attempt(monkeypatch)
    shrinkages, real_shrunk = [], cov_module.shrunk_covariance

    def shrunk(S, shrinkage):
        shrinkages.append(shrinkage)
        return real_shrunk(S, shrinkage=shrinkage)

    def solver(S, alpha, **kw):
        assert kw == {"return_n_iter": True} and alpha == 0.05
        if accept_at is None or len(shrinkages) < accept_at:
            raise FloatingPointError("ill-conditioned")
        return graphical_lasso(S, alpha, **kw)

    monkeypatch.setattr(cov_module, "shrunk_covariance", shrunk)
    monkeypatch.setattr(cov_module, "graphical_lasso", solver)
    X = table()
    est = AnomalyGraphLasso(alpha=0.05, max_iter=7, mode="lars")
    expected, s = [], 0.1
    for _ in range(10):
        expected.append(s)
        s += 0.1
    if accept_at is None:
        with pytest.raises(FloatingPointError, match="ten shrunk covariances"):
            est.fit(X)
        assert shrinkages == expected and expected[-1] < 1.0
        assert hasattr(est, "location_") and not hasattr(est, "precision_")
    else:
        est.fit(X)
        assert shrinkages == expected[:accept_at]
        np.testing.assert_array_equal(est.precision_, graphical_lasso(
            real_shrunk(empirical_covariance(X), shrinkage=expected[accept_at - 1]), 0.05)[1])


def test_other_errors_are_logged_and_wrapped(caplog):
    with caplog.at_level(logging.ERROR, logger=mod.__name__):
        with pytest.raises(Exception, match="^Error while training AnomalyGraphLasso$") as e:
            AnomalyGraphLasso().fit(np.ones((10, 1)))
    assert isinstance(e.value.__cause__, ValueError)
    record = caplog.records[-1]
    assert record.levelno == logging.ERROR and record.exc_info and record.exc_info[2] is not None


def test_copies_and_pickles():
    X = ill_conditioned()
    est = AnomalyGraphLasso(alpha=1e-4).fit(X)
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.precision_, est.precision_)
    np.testing.assert_array_equal(copy.deepcopy(est).covariance_, est.covariance_)
