import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator
from sklearn.metrics import mean_absolute_error
from sklearn.metrics._scorer import neg_mean_absolute_error_scorer
from sklearn.preprocessing import FunctionTransformer
from sklearn.tree import DecisionTreeClassifier

from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import TimeTensorTransformer
from zentra_ts_libs.deps.drell.time_series import pipeline as package
from zentra_ts_libs.deps.drell.time_series.pipeline._classifier import Classifier


def labelled_table(rows=40):
    rng = np.random.default_rng(0)
    ids = np.repeat([1.0, 2.0], rows // 2)
    values = rng.normal(size=rows)
    labels = (values > 0.5).astype(float)
    times = np.tile(np.arange(rows // 2, dtype=float), 2)
    return np.column_stack([ids, times, values, labels])


def flat(windows):
    return np.asarray(windows, dtype=float).reshape(len(windows), -1)


def make(**kw):
    params = dict(feature_columns=[2], target_columns=[3], id_column=0, time_column=1, lookback_win=3, pred_win=1)
    params.update(kw)
    return Classifier([("windows", TimeTensorTransformer(mode="classification")),
                       ("flat", FunctionTransformer(flat)), ("tree", DecisionTreeClassifier(random_state=0))], **params)


class Recorder(BaseEstimator):
    def __init__(self, lookback_win=None, pred_win=None):
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.calls = []

    def set_params(self, **params):
        self.calls.append(params)
        return super().set_params(**params)

    def fit(self, X, y=None):
        self.fit_X_ = X
        return self

    def transform(self, X):
        return [X]

    def predict(self, X):
        return X


def test_constructor_order_defaults_and_identity():
    assert package.Classifier is Classifier
    c = Classifier([("r", Recorder())])
    assert list(vars(c))[:9] == ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win",
                                 "time_column", "scoring", "id_column", "skip_observation"]
    assert c.skip_observation == 0 and c.scoring is neg_mean_absolute_error_scorer and c.lookback_win is None
    assert not hasattr(c, "memory")
    with pytest.raises(TypeError):
        Classifier([("r", Recorder())], [0])
    assert all(p.kind is p.KEYWORD_ONLY for n, p in inspect.signature(Classifier).parameters.items() if n != "steps")


def test_fit_predict_score_through_classification_windows():
    X = labelled_table()
    c = make().fit(X, X)
    pred = c.predict(X)
    # one window per row from the third of each id on (the look-back complete), two ids
    assert pred.shape == (2 * (20 - 3 + 1),)
    windows, labels = TimeTensorTransformer(feature_columns=[2], target_columns=[3], id_column=0, time_column=1,
                                            lookback_win=3, pred_win=1, mode="classification").fit_transform(X, X)
    np.testing.assert_array_equal(pred, c.steps[-1][1].predict(flat(windows)))
    assert c.score(X, X) == pytest.approx(-mean_absolute_error(labels, pred))
    assert c.score(X, X, sample_weight=np.ones(len(labels))) == pytest.approx(c.score(X, X))
    again = pickle.loads(pickle.dumps(c))
    np.testing.assert_array_equal(again.predict(X), pred)


def test_push_and_step_results():
    rec, last = Recorder(), Recorder()
    c = Classifier([("rec", rec), ("last", last)], lookback_win=2, pred_win=None, feature_columns=[0])
    X = np.ones((3, 2))
    c.fit(X, np.zeros(3))
    assert rec.calls == [{"lookback_win": 2, "pred_win": None}] and last.calls == rec.calls
    # a list result is the data whole; fit hands the steps the caller's array itself
    assert rec.fit_X_ is X and last.fit_X_ == [X]
    c.set_params(lookback_win=5)
    c.target_columns = [1]
    c.predict(np.ones((3, 2)))
    assert rec.lookback_win == 2


def test_check_X_and_predict_input():
    c = Classifier([("r", Recorder())], feature_columns=[0], target_columns=[1])
    X = np.arange(6.0).reshape(2, 3)
    out = c._check_X(X)
    assert out.dtype == object and out is not X and isinstance(out[0, 2], float) and X.dtype == float
    frame = pd.DataFrame(X)
    assert c._check_X(frame) is frame
    with pytest.raises(TypeError):
        Classifier([("r", Recorder())]).predict(X)
