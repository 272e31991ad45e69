import inspect
import pickle
import warnings

import numpy as np
import pytest

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.kde import KDE


def test_defaults_order_and_worked_example(capsys):
    assert list(inspect.signature(KDE).parameters)[:3] == ["algorithm", "atol", "bandwidth"]
    est = KDE().fit(np.zeros((1, 1)))
    assert est.bandwidth_ == 1.0 and capsys.readouterr().out == ""
    half_log_2pi = 0.5 * np.log(2 * np.pi)
    np.testing.assert_allclose(est.anomaly_score(np.array([[0.0], [2.0]])), [half_log_2pi, half_log_2pi + 2.0])
    same = KDE(contamination=0.4).fit(np.zeros((1, 1)))
    np.testing.assert_array_equal(same.anomaly_score(np.array([[3.0]])), est.anomaly_score(np.array([[3.0]])))


def test_auto_bandwidth_search_prints_choice(capsys):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(90, 2))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the grid's 0 candidate fails in the density estimator
        est = KDE(bandwidth="auto").fit(X)
    out = capsys.readouterr().out
    assert out == f"{est.bandwidth_}\n"
    assert any(np.isclose(est.bandwidth_, v) for v in np.linspace(0, 2, 10)[1:])
    assert est.estimator_.bandwidth == est.bandwidth_
    far, near = est.anomaly_score(np.array([[8.0, 8.0], X[0]]))
    assert far > near
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.anomaly_score(X[:5]), est.anomaly_score(X[:5]))


def test_errors():
    with pytest.raises(AttributeError):
        KDE().anomaly_score(np.zeros((1, 1)))
    with pytest.raises(TypeError):
        KDE().fit(np.zeros((3, 1)), np.zeros(3))
    assert not hasattr(KDE, "predict") and not hasattr(KDE, "decision_function")
