import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_squared_error
from sklearn.model_selection import cross_val_score

from zentra_ts_libs.deps.drell.model_selection import TimeSeriesKFoldSlidingSplit
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series.utils import lookback
from zentra_ts_libs.deps.drell.time_series.utils.lookback import intelligent_lookback_window as choose


def larger(lo, v):
    return v if v > lo else lo


def reference(X, feature_columns=(0,), target_columns=(0,), approach="aic", max_lookback=50, min_lookback=1,
              pred_win=1):
    """The scikit-learn route, window matrices and all (candidates without residual degrees of freedom
    take no part in "aic"/"bic", as the library decides)."""
    n = len(X)
    max_lag = n - 1 if max_lookback >= n else max_lookback

    def windows(i):
        return Flatten(feature_columns=list(feature_columns), target_columns=list(target_columns), lookback_win=i,
                       pred_win=pred_win).fit_transform(X)

    if approach in ("aic", "bic"):
        scores = []
        for i in range(1, max_lag):
            Xt, yt = windows(i)
            if Xt.shape[1] + 1 >= Xt.shape[0]:
                continue
            err = mean_squared_error(yt, LinearRegression().fit(Xt, yt).predict(Xt))
            pen = 2 * i if approach == "aic" else i * np.log(n)
            scores.append((i, pen if err == 0 else n * np.log(err) + pen))
        scores.sort(key=lambda s: s[1])
        return larger(min_lookback, scores[0][0]) if scores else min_lookback
    if approach == "t-stat":
        best = (np.inf, 1)
        for i in range(max_lag, 1, -1):
            Xt, yt = windows(i)
            reg = LinearRegression().fit(Xt, yt)
            pred = reg.predict(Xt).reshape(len(yt), -1)
            yt = yt.reshape(len(yt), -1)
            if Xt.shape[0] - Xt.shape[1] <= 0:
                continue
            sse = np.sum((pred - yt) ** 2, axis=0) / float(Xt.shape[0] - Xt.shape[1])
            se = np.array([np.sqrt(np.diagonal(sse[j] * np.linalg.inv(Xt.T @ Xt))) for j in range(sse.shape[0])])
            t = np.atleast_2d(reg.coef_) / se
            p = 2 * (1 - stats.t.cdf(np.abs(t), yt.shape[0] - Xt.shape[1]))
            if p[0][0] < best[0]:
                best = (p[0][0], i)
            if p[0][0] < 0.05 and i >= min_lookback:
                return i
        return larger(min_lookback, best[1])
    if approach == "model-cv":
        split = TimeSeriesKFoldSlidingSplit(n_splits=3)
        scores = []
        for i in range(1, max_lag):
            Xt, yt = windows(i)
            scores.append((i, np.mean(cross_val_score(LinearRegression(), Xt, yt, cv=split,
                                                      scoring="neg_mean_absolute_error"))))
        scores.sort(key=lambda s: -s[1])
        return larger(min_lookback, scores[0][0])
    raise AssertionError(approach)


def ar_series(n, seed, coefs=(0.6, -0.3, 0.0, 0.2)):
    rng = np.random.default_rng(seed)
    x = np.zeros(n)
    for t in range(len(coefs), n):
        x[t] = sum(c * x[t - k - 1] for k, c in enumerate(coefs)) + rng.normal()
    return x


def var_table(n, m, seed):
    rng = np.random.default_rng(seed)
    X = np.zeros((n, m))
    A = 0.3 * rng.normal(size=(m, m)) / np.sqrt(m)
    for t in range(2, n):
        X[t] = X[t - 1] @ A + 0.2 * X[t - 2] + rng.normal(size=m)
    return X


CASES = {
    "ar": (ar_series(300, 0)[:, None], dict()),
    "ar-short": (ar_series(40, 1)[:, None], dict(max_lookback=20)),
    "exogenous": (var_table(250, 3, 2), dict(feature_columns=(0, 1, 2), target_columns=(0,), max_lookback=12)),
    "two-targets": (var_table(200, 2, 3), dict(feature_columns=(0, 1), target_columns=(0, 1), max_lookback=10,
                                               pred_win=2)),
    "min-above": (ar_series(200, 4)[:, None], dict(min_lookback=15, max_lookback=25)),
}


@pytest.mark.parametrize("approach", ["aic", "bic", "t-stat", "model-cv"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_regression_approaches_match_scikit_learn(case, approach):
    X, kw = CASES[case]
    assert choose(X, **{k: list(v) if isinstance(v, tuple) else v for k, v in kw.items()}, approach=approach) == \
        reference(X, approach=approach, **kw)


def test_frame_errors_and_order():
    X = ar_series(60, 5)[:, None]
    with pytest.raises(ValueError, match="^value of min_lookback should be less than max_lookback$"):
        choose(X, approach="nope", min_lookback=51, max_lookback=50)
    with pytest.raises(ValueError, match="^The given value of approach is not valid.$"):
        choose(X, approach=3)
    with pytest.raises(TypeError):
        choose(5)
    assert choose(X, min_lookback=50, max_lookback=50) == 50
    assert choose(ar_series(10, 6)[:, None], min_lookback=20, max_lookback=50, approach="aic") == 20
    two = np.arange(2.0)[:, None]
    assert choose(two, approach="aic", min_lookback=3) == 3 and choose(two, approach="t-stat") == 1
    for approach in ("model-cv", "cv"):
        with pytest.raises(ValueError, match="no look-back to choose"):
            choose(two, approach=approach)
    # the windowing rule at the candidate where the window no longer fits
    with pytest.raises(Exception, match="sum of history window size"):
        choose(ar_series(30, 7)[:, None], approach="t-stat", pred_win=2)


POSITIONS = re.escape("must be column positions of X (integers), not ")


# references that are no column positions: floats (whole ones too, and arrays of them, which were once
# cast to position 0 and read as a column count), bools, texts, nested arrays, a bare number; every
# approach reads feature_columns, the windowed ones target_columns too
NO_POSITIONS = [
    (np.random.RandomState(3).rand(3000, 2), IndexError),
    (np.random.RandomState(3).rand(30, 2), IndexError),
    ([0.0, 1.0], IndexError),
    (np.array([1.0]), IndexError),
    ([True], IndexError),
    ([np.True_], IndexError),
    ([0, np.False_], IndexError),
    (np.array([True, False]), IndexError),
    (["a"], IndexError),
    (np.array([[0, 1]]), IndexError),
    (1, TypeError),
]


@pytest.mark.parametrize("approach, keyword", [(a, "feature_columns") for a in ("aic", "t-stat", "cv", "multi-stat")]
                         + [(a, "target_columns") for a in ("bic", "model-cv")])
@pytest.mark.parametrize("columns, kind", NO_POSITIONS)
def test_column_references_that_are_no_positions_are_refused(approach, keyword, columns, kind):
    X = var_table(60, 3, 8)
    with pytest.raises(ValueError, match=f"^intelligent_lookback_window\\(\\): argument '{keyword}' {POSITIONS}") as e:
        choose(X, approach=approach, max_lookback=8, **{keyword: columns})
    assert isinstance(e.value, kind)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("keyword", ["feature_columns", "target_columns"])
def test_numpy_bools_are_refused_without_numpy_warnings(keyword):
    # numpy deprecates reading its bool as an index: under -W error that was a bare DeprecationWarning
    with pytest.raises(IndexError, match=f"argument '{keyword}' {POSITIONS}"):
        choose(var_table(60, 3, 8), approach="bic", max_lookback=8, **{keyword: [np.True_]})


@pytest.mark.parametrize("approach", ["aic", "t-stat", "cv"])
def test_integer_column_positions_in_any_form(approach):
    X = var_table(80, 3, 9)
    want = choose(X, feature_columns=[2, 0], target_columns=[2], approach=approach, max_lookback=8)
    for features, targets in [((2, 0), (2,)), (np.array([2, 0]), np.array([2])), ([-1, np.int32(0)], [np.int64(-1)])]:
        assert choose(X, feature_columns=features, target_columns=targets, approach=approach, max_lookback=8) == want
    with pytest.raises(IndexError, match="^index 3 is out of bounds for axis 1 with size 3$"):
        choose(X, feature_columns=[3], approach=approach)


def test_exact_fits_and_undefined_scores():
    # a constant series is fitted exactly (error 0) by every look-back: the penalty alone, the smallest wins
    for approach in ("aic", "bic"):
        assert choose(np.ones((80, 1)), approach=approach, max_lookback=10) == reference(
            np.ones((80, 1)), approach=approach, max_lookback=10) == 1
    # a short multivariate table: look-backs without residual degrees of freedom cannot win
    X = var_table(30, 3, 8)
    pick = choose(X, feature_columns=[0, 1, 2], approach="aic")
    assert 3 * pick + 1 < 30 - pick
    assert choose(np.ones((40, 1)), approach="t-stat", min_lookback=3) == 3


def test_cv_multistat_and_job_input(monkeypatch):
    rng = np.random.default_rng(9)
    frame = pd.DataFrame({"time": pd.date_range("2026-01-01", periods=150, freq="H"),
                          "a": ar_series(150, 9), "b": rng.normal(size=150)})
    values = frame.values  # an object array mixing time stamps and floats
    for approach in ("aic", "bic", "t-stat", "cv", "model-cv", "multi-stat"):
        got = choose(values, feature_columns=[1, 2], target_columns=[1], time_column=0, approach=approach,
                     max_lookback=20)
        assert 1 <= got <= 20
    assert choose(frame[["a"]], approach="cv", max_lookback=15) == choose(frame[["a"]].values, approach="cv",
                                                                           max_lookback=15)
    calls = []
    monkeypatch.setattr(lookback, "recommend_lookback_MTS", lambda X, **kw: calls.append(kw) or [4])
    assert choose(values, approach="multi-stat", min_lookback=6, max_lookback=50) == 6
    assert calls[0]["max_lookback"] == 50 and calls[0]["value_columns"] == [0] and calls[0]["n_jobs"] == -1
    monkeypatch.setattr(lookback, "generalized_cross_validation_error", lambda col, i: [abs(i - 7)])
    assert choose(np.c_[np.zeros(40), np.zeros(40)], feature_columns=[0, 1], approach="cv") == 7


def test_splitter_protocol():
    from sklearn.base import clone
    import pickle
    split = TimeSeriesKFoldSlidingSplit()
    folds = list(split.split(np.zeros((10, 1))))
    assert [(list(a), list(b)) for a, b in folds] == [([0, 1, 2], [3, 4, 5]), ([3, 4, 5], [6, 7]), ([6, 7], [8, 9])]
    assert split.get_n_splits() == 3 and clone(split).n_splits == 3 and pickle.loads(pickle.dumps(split)).n_splits == 3
    assert repr(split) == "TimeSeriesKFoldSlidingSplit(n_splits=3)"
    scores = cross_val_score(LinearRegression(), np.arange(40.0)[:, None], np.arange(40.0), cv=split)
    assert len(scores) == 3
    with pytest.raises(ValueError, match="n_splits=3"):
        list(split.split(np.zeros((3, 1))))
