"""The window step of the windowed forecasters: a step that is exactly the second tree's
Flatten is windowed by the C++ windowing on its typed settings; a subclass or a step whose
methods were replaced goes through its own methods.  Both must give the same windows, the
same fitted state and the same errors."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

import zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators as fe
import zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms as w1
import zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms as w2

FAST = dict(dag_granularity="tiny", total_execution_time=0.05, execution_time_per_pipeline=0.02,
            n_leaders_for_ensemble=2, n_estimators_for_pred_interval=3)


class OwnRoad(w2.Flatten):
    """A subclass: windowed through its inherited Python methods."""


def table(rows=12):
    t = np.arange(rows, dtype=float)
    return np.column_stack([2 * t + 1, 100 - 3 * t, t * t])


def forecaster(step_class, lookback, horizon=1, features=(0, 1), targets=(0, 1), look_ahead=()):
    step = step_class(feature_col_index=list(features), target_col_index=list(targets), lookback_win=lookback,
                      pred_win=horizon, look_ahead_fcol_index=list(look_ahead))
    f = fe.DRELLTimeSeriesEstimator([("Flatten", step), ("lr", LinearRegression())], list(features), list(targets),
                                    lookback_win=lookback, pred_win=horizon)
    f._init_transformer_and_estimator()
    return f


def outcome(call):
    try:
        return "ok", call()
    except Exception as e:  # the error is the outcome compared
        return "error", (type(e), str(e))


def assert_same(a, b):
    assert a[0] == b[0], (a, b)
    if a[0] == "error":
        assert a[1] == b[1]
        return
    for x, y in zip(a[1], b[1]):
        x, y = np.asarray(x), np.asarray(y)
        assert x.dtype == y.dtype and x.shape == y.shape
        np.testing.assert_array_equal(x, y)


SETTINGS = [
    dict(lookback=3), dict(lookback=3, horizon=0), dict(lookback=2, horizon=3), dict(lookback=1, targets=(1,)),
    dict(lookback=np.int64(4), features=(2, 0), targets=(0,)), dict(lookback=[3, [1, 4]]), dict(lookback=[0, 2]),
    dict(lookback=[2, [2, 1]], horizon=2), dict(lookback=3, look_ahead=(2,), horizon=0),
]
# Settings at the edges, most of them refused: both roads give the same error.
EDGES = [
    dict(lookback=12), dict(lookback=0), dict(lookback=-1), dict(lookback="auto"), dict(lookback=2.5),
    dict(lookback=True), dict(lookback=[3]), dict(lookback=[3, "a"]), dict(lookback=[3, [1, 9]]),
    dict(lookback=[3, [1, 2.0]]), dict(lookback=[3, []]), dict(lookback=[3, 2, 1]), dict(lookback=[True, 2]),
    dict(lookback=3, features=(0, 5)), dict(lookback=3, horizon=-1),
]


@pytest.mark.parametrize("settings", SETTINGS + EDGES)
def test_both_roads_window_alike(settings):
    X = table()
    typed, own = forecaster(w2.Flatten, **settings), forecaster(OwnRoad, **settings)
    fitted = outcome(lambda: typed._data_fit_transform(X))
    assert_same(fitted, outcome(lambda: own._data_fit_transform(X)))
    # the fitted steps hold the same state
    assert vars(typed.transformer_steps[0]) == vars(own.transformer_steps[0])
    if fitted[0] == "ok":
        for rows in (X[-6:], X[:-1, :2]):
            assert_same(outcome(lambda: typed._data_transform(rows)), outcome(lambda: own._data_transform(rows)))


@pytest.mark.parametrize("X", [table().astype(np.float32), np.asfortranarray(table()), table()[::2],
                               np.where(table() > 50, np.nan, table())])
def test_tables_beyond_the_plain_form_are_windowed_alike(X):
    typed, own = forecaster(w2.Flatten, 2), forecaster(OwnRoad, 2)
    assert_same(outcome(lambda: typed._data_fit_transform(X)), outcome(lambda: own._data_fit_transform(X)))


def test_a_replaced_or_subclassed_step_is_still_called(monkeypatch):
    calls = []

    class Recording(w2.Flatten):
        def fit_transform(self, X, y=None, **kw):
            calls.append("fit_transform")
            return super().fit_transform(X, y)

        def transform(self, X, y=None):
            calls.append("transform")
            return super().transform(X, y)

    f = forecaster(Recording, 3)
    f._data_fit_transform(table())
    assert calls[0] == "fit_transform"
    del calls[:]
    f._data_transform(table())
    assert calls == ["transform"]
    g = forecaster(w2.Flatten, 3)
    step = g.transformer_steps[0]
    step.transform = lambda X, y=None: calls.append("instance transform") or (X, None)
    g._data_fit_transform(table())
    assert g._data_transform(table())[0] is not None and calls[-1] == "instance transform"
    # a method replaced on the class itself
    original = w2.Flatten.fit_transform
    monkeypatch.setattr(w2.Flatten, "fit_transform",
                        lambda self, X, y=None: calls.append("class fit_transform") or original(self, X, y))
    forecaster(w2.Flatten, 3)._data_fit_transform(table())
    assert calls[-1] == "class fit_transform"
    monkeypatch.undo()
    # a method replaced on the first tree's Flatten, which the step's methods call
    g = forecaster(w2.Flatten, 3)
    g._data_fit_transform(table())
    parent = w1.Flatten.transform
    monkeypatch.setattr(w1.Flatten, "transform",
                        lambda self, X, y=None: calls.append("parent transform") or parent(self, X, y))
    g._data_transform(table())
    assert calls[-1] == "parent transform"


@pytest.mark.parametrize("lookback", [5, np.int64(5), [5, [1, 3]], "auto", 2.5, [[]]])
def test_an_ensembler_keeps_the_look_back_as_given(lookback):
    f = fe.FlattenAutoEnsembler([0, 1], [0, 1], lookback, 1, **FAST)
    assert f.get_params()["lookback_win"] is lookback
    assert f.steps[0][1].lookback_win is lookback
    assert clone(f).get_params()["lookback_win"] == lookback
    restored = pickle.loads(pickle.dumps(f))
    assert type(restored.lookback_win) is type(lookback)


def test_an_ensembler_windows_through_its_own_step():
    X = table(30)
    f = fe.FlattenAutoEnsembler([0, 1], [0, 1], [3, [1, 2]], 2, **FAST)
    f._init_transformer_and_estimator()
    rows, targets = f._data_fit_transform(X)
    step = f.steps[0][1]
    assert f.transformer_steps[0] is step and step.n_features_ == 3
    own = forecaster(OwnRoad, [3, [1, 2]], horizon=2)
    expected = own._data_fit_transform(X)
    np.testing.assert_array_equal(rows, expected[0])
    np.testing.assert_array_equal(targets, expected[1])
    assert pickle.loads(pickle.dumps(step)).__dict__.keys() == step.__dict__.keys()
