"""The multi-target trend-to-residual forecaster and its per-target model."""
import os
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from zentra_ts_libs.drell.estimators.time_series.models import MultiTrendToResidualForecaster as multi_mod
from zentra_ts_libs.drell.estimators.time_series.models.base import DRELLTimeSeriesForecaster
from zentra_ts_libs.drell.estimators.time_series.models.TrendToResidualForecaster import TrendToResidualForecaster as PerTarget
from zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster import TrendToResidualForecaster as First
from zentra_ts_libs.utils.messages.messages import Messages

Multi = multi_mod.MultiTrendToResidualForecaster


def table(rows=160, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    return np.column_stack([np.sin(2 * np.pi * t / 12) + 0.01 * t + 0.1 * rng.normal(size=rows),
                            np.cos(2 * np.pi * t / 8) - 0.02 * t + 0.1 * rng.normal(size=rows),
                            rng.normal(size=rows), 5 + np.sin(t / 3) + 0.1 * rng.normal(size=rows)])


def text(mid, *args):
    return Messages.get_message(*args, message_id=mid)


# ------------------------------------------------------------------ construction

def test_defaults_bases_and_name():
    m = Multi()
    assert m.get_params() == dict(time_column=-1, feature_columns=None, target_columns=[0], trend="Linear",
                                  residual="Linear", lookback_win="auto", prediction_win=12, n_jobs=1)
    assert Multi.__mro__[1].__name__ == "BaseEstimator" and issubclass(Multi, DRELLTimeSeriesForecaster)
    assert m.name() == "MultiTrendToResidualForecaster" and m.trained_models == []
    assert isinstance(m.base_model, PerTarget) and m.base_model.get_params()["prediction_win"] == 12
    assert Multi.__doc__.startswith("Trend-to-Residual Multi-Step Multi-Variate Singal Predictor.")


@pytest.mark.parametrize("n_jobs, targets, expected", [(-1, [0, 1, 2], 3), (-1, list(range(10)), 7), (0, [0, 1], 1),
                                                       (-2, [0, 1], 1), (4, [0, 1], 2), (3, [], 0)])
def test_worker_count(monkeypatch, n_jobs, targets, expected):
    monkeypatch.setattr(os, "cpu_count", lambda: 8)
    assert Multi(target_columns=targets, n_jobs=n_jobs).n_jobs == expected


@pytest.mark.parametrize("bad", [2.0, "AUTO", "5", [3]])
def test_lookback_must_be_auto_or_an_integer(bad):
    with pytest.raises(Exception) as e:
        Multi(lookback_win=bad)
    assert type(e.value) is Exception and e.value.args == (text("VERERIVEZIRU0086E"),)
    assert Multi(lookback_win=True).lookback_win is True
    m = Multi(lookback_win=4)
    m.lookback_window = 3.5
    with pytest.raises(Exception, match="lookback_win"):
        m.lookback_win
    with pytest.raises(AttributeError):
        m.lookback_win = 3


@pytest.mark.parametrize("features, targets, exogenous", [([0, 1, 2], [0], True), ([0, 1], [0, 1], False),
                                                          ([1, 2], [0], False), (None, [0], False)])
def test_exogenous_flags(features, targets, exogenous):
    m = Multi(feature_columns=features, target_columns=targets)
    assert m.is_exogenous_pipeline_ is exogenous and m.is_future_exogenous_pipeline_ is exogenous


def test_column_metadata_and_adjust_indices():
    assert Multi(feature_columns=[3, 0, 5], target_columns=[0])._get_exogenous_cols() == [3, 5]
    with pytest.raises(Exception, match="^1 or more `target_col_index` are not present in `feature_col_index`$"):
        Multi(feature_columns=[1, 2], target_columns=[0]).fit(table())
    m = Multi()
    m._adjust_indices(target_columns=[0], feature_columns=[0, 1])
    assert (m.target_columns, m.feature_columns) == ([0], [0, 1])
    e = Multi(feature_columns=[0, 1, 2], target_columns=[0])
    with pytest.raises(RuntimeError, match="Should not call adjust_indices on an exogenous pipeline"):
        e._adjust_indices(target_columns=[1], feature_columns=[1])
    assert (e.target_columns, e.feature_columns) == ([0], [0, 1, 2])


def test_old_pickles_get_defaults():
    m = Multi(target_columns=[0, 1], n_jobs=1).fit(table())
    state = dict(vars(m))
    for k in ("feature_columns", "time_column", "lookback_window_", "is_auto_lookback_win_"):
        state.pop(k)
    restored = Multi.__new__(Multi)
    restored.__setstate__(state)
    assert restored.feature_columns is None and restored.time_column == -1
    assert restored.lookback_win == max(t.i_lookback_win for t in m.trained_models)
    np.testing.assert_array_equal(restored.predict(), m.predict())


# ------------------------------------------------------------------ the per-target model

def test_per_target_model():
    X = table()
    p = PerTarget(lookback_win="auto", prediction_win=3)
    assert p.i_lookback_win == "auto" and clone(p).get_params() == p.get_params()
    p.fit(X[:, :1])
    assert isinstance(p.i_lookback_win, int) and max(p.i_lookback_win, 2) >= 2
    first = First(lookback_win="auto", pred_win=3).fit(X[:, :1])
    np.testing.assert_array_equal(p.predict(), first.predict())
    np.testing.assert_array_equal(p.predict_interval(X[:20, 0]), first.predict_interval(X[:20, :1]))
    np.testing.assert_array_equal(p.predict_multi_step_sliding_window(X[:20, :1], 2),
                                  first.predict_multi_step_sliding_window(X[:20, :1], 2))
    assert pickle.loads(pickle.dumps(p)).predict_sliding_window(X[:20, :1]).shape == (20,)


# ------------------------------------------------------------------ fitting and prediction

@pytest.mark.parametrize("features, targets", [(None, [2, 0]), ([0, 1, 2, 3], [3, 0]), ([0, 1, 2], [1, 0])])
def test_fit_builds_one_model_per_target_on_its_columns(features, targets):
    X = table()
    m = Multi(feature_columns=features, target_columns=targets, lookback_win=4, prediction_win=3, n_jobs=1).fit(X)
    exo = [] if features is None else [c for c in features if c not in targets]
    assert len(m.trained_models) == len(targets)
    for model, t in zip(m.trained_models, targets):
        direct = First(feature_columns=list(range(len(exo) + 1)), lookback_win=4, pred_win=3).fit(X[:, [t] + exo])
        np.testing.assert_array_equal(model.model_.predict_lookup, direct.predict_lookup)
    m.fit(X)
    assert len(m.trained_models) == len(targets)


@pytest.mark.parametrize("features", [None, [0, 1, 2, 3]])
def test_sequential_and_pool_results_are_equal(features):
    X = table()
    kw = dict(feature_columns=features, target_columns=[3, 0], lookback_win="auto", prediction_win=3)
    one = Multi(n_jobs=1, **kw).fit(X[:120])
    two = Multi(n_jobs=2, **kw).fit(X[:120])
    assert two.lookback_win == one.lookback_win == max(t.i_lookback_win for t in one.trained_models)
    sf = X[120:123, [1, 2]] if features else None
    for a, b in [(one.predict(X[:120], supporting_features=sf), two.predict(X[:120], supporting_features=sf)),
                 (one.predict(), two.predict()) if features is None else (one.predict(supporting_features=sf),
                                                                          two.predict(supporting_features=sf)),
                 (one.predict(X[120:], prediction_type="Sliding_Window"), two.predict(X[120:], prediction_type="sliding_window")),
                 (one.predict_sliding_window(X[120:]), two.predict_sliding_window(X[120:]))]:
        np.testing.assert_allclose(a, b, atol=1e-12)
    assert one.predict(X[:120], supporting_features=sf).shape == (3, 2)
    if features is None:
        np.testing.assert_array_equal(one.predict_proba(X[120:]), two.predict_proba(X[120:]))
        assert one.predict_proba().shape == (3, 2, 2)


def test_intervals_need_forecasters_without_exogenous_columns():
    m = Multi(feature_columns=[0, 1, 2], target_columns=[0], lookback_win=3, n_jobs=1).fit(table())
    with pytest.raises(ValueError, match="without exogenous columns"):
        m.predict_proba(table()[:20])


def test_layouts_follow_target_order():
    X = table()
    m = Multi(target_columns=[3, 0], lookback_win=3, prediction_win=3, n_jobs=1).fit(X[:120])
    a, b = (t.model_ for t in m.trained_models)
    new = X[120:]
    multi = m.predict(new, prediction_type="sliding_window")
    A, B = a.predict_multi_step_sliding_window(new[:, [3]], 3), b.predict_multi_step_sliding_window(new[:, [0]], 3)
    assert multi.shape == (len(A) * 3, 2)
    np.testing.assert_array_equal(multi[:, 0], A.ravel())
    np.testing.assert_array_equal(multi[:, 1], B.ravel())
    assert len(m.ret_ans) == 2
    np.testing.assert_array_equal(m.predict()[:, 0], a.predict())
    proba = m.predict_proba()
    np.testing.assert_array_equal(proba[:, 0, :], a.predict_interval())
    m.set_params(prediction_win=1)
    np.testing.assert_array_equal(m.predict(new, prediction_type="sliding_window")[:, 1], b.predict_sliding_window(new[:, [0]]))


def test_catalogue_errors():
    X = table()
    m = Multi(target_columns=[0, 1], lookback_win=3, prediction_win=2, n_jobs=1).fit(X)
    bad = X.copy()
    bad[5, 2] = np.nan
    for args in [dict(), dict(prediction_type="bogus")]:
        with pytest.raises(Exception) as e:
            m.predict(bad, **args)
        assert e.value.args == (text("VERERIVEZIRU0067E"),)
    inf = X.copy()
    inf[5, 2] = np.inf
    assert m.predict(inf).shape == (2, 2)
    for kind in ("sliding", "Bogus"):
        with pytest.raises(Exception) as e:
            m.predict(X, prediction_type=kind)
        assert e.value.args == (text("VERERIVEZIRU0046E", kind),)
    m.set_params(prediction_win=0)
    with pytest.raises(Exception) as e:
        m.predict(X, prediction_type="SLIDING_WINDOW")
    assert e.value.args == (text("VERERIVEZIRU0046E", "SLIDING_WINDOW"),)
    m.set_params(prediction_win=2)
    m.trained_models[1].model_.target_columns = [0, 1]  # a per-target failure
    with pytest.raises(Exception) as e:
        m.predict(X)
    assert type(e.value) is Exception and e.value.args == (text("VERERIVEZIRU0055E", str(e.value.__cause__)),)
    m.n_jobs = 2  # the pool raises the per-target error itself
    with pytest.raises(IndexError):
        m.predict(X)
    with pytest.raises(IndexError):
        Multi().predict()


def test_unequal_multi_step_windows_are_refused(monkeypatch):
    X = table()
    m = Multi(target_columns=[0, 1], lookback_win=3, prediction_win=2, n_jobs=1).fit(X[:120])
    model = m.trained_models[1]
    original = type(model).predict_multi_step_sliding_window
    monkeypatch.setattr(type(model), "predict_multi_step_sliding_window",
                        lambda self, X, h: np.vstack([original(self, X, h)] * (2 if self is model else 1)))
    with pytest.raises(ValueError, match="differ"):
        m.predict_multi_step_sliding_window(X[120:], 2)


@pytest.mark.parametrize("features", [None, [0, 1, 2]])
def test_changed_parameters_reach_the_models_at_the_next_fit(features):
    X = table()
    m = Multi(feature_columns=features, target_columns=[0, 1], lookback_win=3, prediction_win=2, n_jobs=1).fit(X)
    same = list(m.trained_models)
    m.fit(X)
    assert all(a is b for a, b in zip(m.trained_models, same))  # refitted, not replaced
    m.set_params(trend="Poly", prediction_win=4)
    m.lookback_window = 5
    m.fit(X)
    assert [t.get_params()["trend"] for t in m.trained_models] == ["Poly", "Poly"]
    sf = X[:4, [2]] if features else None
    assert m.predict(supporting_features=sf).shape == (4, 2) and m.lookback_win == 5
    direct = Multi(feature_columns=features, target_columns=[0, 1], trend="Poly", lookback_win=5, prediction_win=4,
                   n_jobs=1).fit(X)
    np.testing.assert_array_equal(m.predict(supporting_features=sf), direct.predict(supporting_features=sf))
    m.set_params(target_columns=[0])
    m.fit(X)
    assert len(m.trained_models) == 1
