"""The additive Holt-Winters smoother: worked values, a transcription of the recursion, edges."""
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone

from zentra_ts_libs.deps.drell.time_series.models.base import StateSpaceEstimator
from zentra_ts_libs.deps.drell.time_series.models.holtwinters import HoltWinters


def transcription(y, L, a, b, g):
    """The recursion as written, numpy sums included."""
    n_seasons = len(y) // L
    averages = np.array([np.sum(y[j * L:j * L + L]) / L for j in range(n_seasons)])
    c = np.array([np.sum(y[np.arange(n_seasons) * L + i] - averages) / n_seasons for i in range(L)])
    trend = sum((y[i + L] - y[i]) / L for i in range(L)) / L
    s, fitted = y[0], [y[0]]
    for t in range(1, len(y)):
        v, s_prev, k = y[t], s, t % L
        s = a * (v - c[k]) + (1 - a) * (s_prev + trend)
        trend = b * (s - s_prev) + (1 - b) * trend
        c[k] = g * (v - s) + (1 - g) * c[k]
        fitted.append(s + trend + c[k])
    return s, trend, c, fitted


def test_class_form():
    assert HoltWinters.__mro__[1:3] == (BaseEstimator, StateSpaceEstimator)
    assert HoltWinters().get_params() == dict(time_column=[0], feature_columns=[0], target_columns=[0], season_len=24,
                                              alpha=0.5, beta=0.5, gamma=0.5)


def test_worked_series():
    y = np.array([0.0, 1.0, 2.0, 3.0])
    est = HoltWinters(season_len=2)
    np.testing.assert_array_equal(est._initial_seasonal(y), [-0.5, 0.5])
    assert est._initial_trend(y) == 1.0
    est.fit(y)
    assert est.predictions_ == [0.0, 2.0, 2.875, 4.09375]
    assert (est.smooth_, est.trend_) == (2.890625, 0.9609375)
    np.testing.assert_array_equal(est.seasonals_, [-0.28125, 0.2421875])
    assert est.predict(2) == [0.0, 2.0, 2.875, 4.09375, 3.5703125, 5.0546875]
    # predict returns a new list and leaves predictions_ as fit left it
    assert est.predict(2) == est.predict(2) and len(est.predictions_) == 4


@pytest.mark.parametrize("n, L, params", [(500, 24, (0.5, 0.5, 0.5)), (203, 7, (0.3, 0.1, 0.8)), (10, 1, (0.2, 0.4, 0.6))])
def test_matches_the_recursion(n, L, params):
    y = 10 + np.sin(np.arange(n) * 2 * np.pi / max(L, 2)) + np.random.default_rng(n).normal(size=n)
    est = HoltWinters(season_len=L, alpha=params[0], beta=params[1], gamma=params[2]).fit(y)
    s, b, c, fitted = transcription(y, L, *params)
    np.testing.assert_allclose(est.predictions_, fitted, rtol=1e-12)
    np.testing.assert_allclose([est.smooth_, est.trend_], [s, b], rtol=1e-12)
    np.testing.assert_allclose(est.seasonals_, c, rtol=1e-12, atol=1e-12)
    out = est.predict(10)
    assert len(out) == n + 10 and out[:n] == est.predictions_
    np.testing.assert_allclose(out[n:], [s + h * b + c[(n - 1 + h) % L] for h in range(1, 11)], rtol=1e-12)
    assert est.predict(0) == est.predictions_ == est.predict(-3)


def test_constant_and_missing_values():
    const = HoltWinters(season_len=3).fit(np.full(12, 5.0))
    assert const.predict(4) == [5.0] * 16 and const.trend_ == 0.0
    y = np.arange(14.0)
    y[12] = np.nan  # past the full seasons of the initial components
    fitted = HoltWinters(season_len=3).fit(y).predict(2)
    assert not np.isnan(fitted[:12]).any() and np.isnan(fitted[12:]).all()
    y[1] = np.nan
    assert np.isnan(HoltWinters(season_len=3).fit(y).seasonals_).all()


@pytest.mark.parametrize("season_len, n, error", [(24, 47, IndexError), (0, 10, ZeroDivisionError), (2.5, 10, TypeError)])
def test_errors_leave_the_fit_unchanged(season_len, n, error):
    est = HoltWinters(season_len=2).fit(np.arange(8.0))
    before = est.predict(3)
    est.season_len = season_len
    with pytest.raises(error):
        est.fit(np.arange(float(n)))
    est.season_len = 2
    assert est.predict(3) == before
    with pytest.raises(AttributeError):
        HoltWinters().predict()


def test_clone_and_pickle():
    est = HoltWinters(season_len=4).fit(np.arange(40.0) % 4)
    assert pickle.loads(pickle.dumps(est)).predict(5) == est.predict(5)
    assert not hasattr(clone(est), "predictions_")
