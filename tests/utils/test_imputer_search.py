"""The best-imputer search, skip-fit parameters, the missing-value check and previous-value filling."""
import logging

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.deps.drell.imputation.matrix_factor_imputers import PCAImputer
from zentra_ts_libs.transforms import imputers as cat
from zentra_ts_libs.utils import imputer_search as S
from zentra_ts_libs.utils.messages.messages import Messages

LOGGER = "zentra_ts_libs.utils.imputer_search"
nan = np.nan


class Constant(BaseEstimator, TransformerMixin):
    """Fills every gap with `value`; records the shapes it was given."""

    def __init__(self, value=0.0, fail=False):
        self.value = value
        self.fail = fail

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        if self.fail:
            raise RuntimeError("no")
        self.__dict__.setdefault("seen_", []).append(np.shape(X))
        return np.where(np.isnan(X), self.value, X)


def message(mid, *args):
    return Messages.get_message(*args, message_id=mid)


def table(n=50):
    t = np.arange(n, dtype=float)
    X = np.column_stack([np.sin(t / 4.0) + 2, np.cos(t / 3.0) + 2])
    X[::7, 0] = nan
    return X


def test_empty_and_lone_candidates(caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(Exception) as e:
            S.search_best_imputer(table(), [])
    assert e.value.args[0] == message("VERERIVEZIRU0061E") and caplog.records == []
    lone = Constant()
    for X in (table(), np.empty((0, 2)), None):
        assert S.search_best_imputer(X, [lone]) == (lone, 0.0, [(lone, 0.0)])
    assert not hasattr(lone, "seen_")


def test_lowest_score_wins_earliest_on_ties_and_failures_score_nan():
    X = table()
    before = X.copy()
    good, bad, also_good, broken = Constant(2.0), Constant(100.0), Constant(2.0), Constant(fail=True)
    best, score, scores = S.search_best_imputer(X, [broken, bad, good, also_good])
    assert best is good and score == scores[2][1] and score < scores[1][1]
    assert [c for c, _ in scores] == [broken, bad, good, also_good] and np.isnan(scores[0][1])
    assert scores[3][1] == score
    np.testing.assert_array_equal(X, before)
    assert len(good.seen_) == 2 and len(also_good.seen_) == 1  # the chosen one fitted again on all rows


class SampleOnly(Constant):
    """Fails on the scoring sample (a table with hidden cells), succeeds on the whole table."""

    def transform(self, X):
        if np.isnan(X).sum() > np.isnan(table()).sum():
            raise RuntimeError("no")
        return super().transform(X)


def test_every_candidate_failing_is_no_success():
    with pytest.raises(RuntimeError):
        S.search_best_imputer(table(), [Constant(fail=True), Constant(fail=True)])
    with pytest.raises(Exception, match="every candidate imputer failed"):
        S.search_best_imputer(table(), [SampleOnly(), Constant(fail=True)])


@pytest.mark.parametrize("rows, scored", [(3000, 3000), (3001, 3000)])
def test_row_limit(rows, scored):
    a, b = Constant(2.0), Constant(50.0)
    S.search_best_imputer(table(rows), [a, b])
    assert b.seen_ == [(scored, 2)] and a.seen_ == [(scored, 2), (rows, 2)]


def test_real_candidates_and_reseeding():
    import random
    X = table(80)
    random.seed(123)
    best, score, scores = S.search_best_imputer(X, [cat.fill(), cat.linear(), PCAImputer(order=3, n_components=2)])
    assert best is min(scores, key=lambda s: s[1])[0] and np.isfinite(score)
    assert not np.isnan(best.transform(X)).any()
    drawn = random.random()
    random.seed(123)
    assert random.random() != drawn  # the selector reseeded Python's generator


def weather(rows=300, seed=3):
    """Hourly temperature with a daily cycle, humidity and load derived from it; 8 % of the
    cells missing at random (with this seed 8.9 %, enough for a score over the whole table,
    gaps counted as 0, to prefer the zero fill).  Returns the whole table and the table with
    its gaps."""
    rng = np.random.default_rng(seed)
    hours = np.arange(rows)
    temperature = 15 + 6 * np.sin(2 * np.pi * hours / 24) + rng.normal(0, 0.3, rows)
    humidity = 90 - 2.5 * temperature + rng.normal(0, 0.5, rows)
    load = 40 + 1.8 * temperature + 0.2 * humidity + rng.normal(0, 0.5, rows)
    full = np.column_stack([temperature, humidity, load])
    X = full.copy()
    X[rng.random(X.shape) < 0.08] = nan
    return full, X


def test_the_catalogue_search_picks_a_candidate_that_restores_the_gaps():
    full, X = weather()
    gaps = np.isnan(X)
    best, _, scores = S.search_best_imputer(X, cat.ZentraTSImputer.get_default_imputer_list())
    assert len(scores) == 17

    def rmse(candidate):
        try:
            filled = np.asarray(clone(candidate).fit_transform(X.copy()), dtype=float)
        except Exception:
            return np.inf
        return float(np.sqrt(np.mean((filled[gaps] - full[gaps]) ** 2)))

    errors = {id(c): rmse(c) for c, _ in scores}
    lowest = min(errors.values())
    assert np.isfinite(lowest)
    assert errors[id(best)] <= 1.5 * lowest, (type(best).__name__, errors[id(best)], lowest)


@pytest.mark.parametrize("chosen, params, logged", [
    ("fill", dict(imputer_fill_type="median", imputer_fill_value=5), "VERERIVEZIRU0002W"),
    ("fill", dict(imputer_fill_type="mean", imputer_fill_value=5), "VERERIVEZIRU0002W"),
    ("fill", dict(imputer_fill_type="value", imputer_fill_value=5), None),
    ("fill", dict(imputer_fill_type="mean"), None),
    ("previous", dict(imputer_fill_value=1), "VERERIVEZIRU0003W"),
    ("previous", dict(imputer_fill_type="mean"), "VERERIVEZIRU0003W"),
    ("previous", dict(), None),
])
def test_fill_warnings(caplog, chosen, params, logged):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        S.search_best_imputer(table(), [getattr(cat, chosen)()], **params)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ([message(logged)] if logged else [])


class NoParams(Constant):
    def fit(self, X, y=None):
        return self


class WithParams(Constant):
    def fit(self, X, y=None, **fit_params):
        self.fit_params_ = fit_params
        return self


def test_skip_imputer_params():
    assert S.get_skip_imputer_params(StandardScaler()) == {}
    pipe = Pipeline([("a_imputer", NoParams()), ("b_imputer", WithParams()), ("imputer", WithParams()),
                     ("scale", StandardScaler())])
    assert S.get_skip_imputer_params(pipe) == {"b_imputer__skip_fit": True}
    catalogue = Pipeline([("pca_imputer", cat.pca()), ("linear_imputer", cat.linear()),
                          ("previous_imputer", cat.previous())])
    skips = S.get_skip_imputer_params(catalogue)
    assert skips == {"pca_imputer__skip_fit": True, "linear_imputer__skip_fit": True}
    pipe.fit(table(), **S.get_skip_imputer_params(pipe))  # reaches the step as skip_fit
    assert pipe.named_steps["b_imputer"].fit_params_ == {"skip_fit": True}
    assert pipe.named_steps["imputer"].fit_params_ == {}


def test_examine_missing_values():
    assert S.examine_missing_values(None, nan, 0.5) is False
    assert S.examine_missing_values(np.ones((3, 2)), nan, 0.0, only_detect=False) is False
    assert S.examine_missing_values(np.array([[nan, 1.0]]), 0, 0.0) is False
    X = np.ones((10, 3))
    X[:, 2] = nan
    assert S.examine_missing_values(X, nan, 0.0) is True
    X = np.ones((10, 3))
    X[[1, 5], 1] = nan
    assert S.examine_missing_values(X, nan, 0.2, only_detect=False) is True
    with pytest.raises(Exception) as e:
        S.examine_missing_values(X, nan, 0.1, only_detect=False)
    assert e.value.args[0] == message("VERERIVEZIRU0060E", 0.2, "2", 0.1)
    with pytest.raises(Exception) as e:
        S.examine_missing_values(X, nan, 0.1, only_detect=False, X_column_name=["a", "b", "c"])
    assert e.value.args[0] == message("VERERIVEZIRU0060E", 0.2, "b", 0.1)
    Y = np.full((3, 3), -1.0)
    Y[0, 1] = 5
    with pytest.raises(Exception) as e:
        S.examine_missing_values(Y, -1, 0.5, only_detect=False)
    assert e.value.args[0] == message("VERERIVEZIRU0060E", 1.0, "1", 0.5)
    X = np.ones((3, 1))
    X[0, 0] = nan
    with pytest.raises(Exception) as e:
        S.examine_missing_values(X, nan, 0.2, only_detect=False)
    assert e.value.args[0] == message("VERERIVEZIRU0060E", 0.333, "1", 0.2)


@pytest.mark.parametrize("x, kwargs, expected", [
    ([nan, 2, nan, nan, 5], {}, [0, 2, 2, 2, 5]),
    ([4, -1, -1], dict(missing_val_identifier=-1), [4, 4, 4]),
    ([-1, 3], dict(missing_val_identifier=-1, default_value=7), [7, 3]),
    ([1, 2, 3], {}, [1.0, 2.0, 3.0]),
])
def test_impute_list(x, kwargs, expected):
    out = S.impute_list(x, **kwargs)
    assert out.dtype == np.float64 and out.ndim == 1
    np.testing.assert_array_equal(out, expected)


def test_impute_multi_array():
    X = np.array([[nan, 1.0, nan], [2.0, nan, nan], [nan, 3.0, 4.0]])
    before = X.copy()
    out = S.impute_multi_array(X, [10, 20], [2, 0])
    np.testing.assert_array_equal(out[:, 0], [10, 2, 2])  # the first default goes to the lowest column
    np.testing.assert_array_equal(out[:, 2], [20, 20, 4])
    np.testing.assert_array_equal(out[:, 1], X[:, 1])
    np.testing.assert_array_equal(X, before)
    out = S.impute_multi_array(X, [7, 8], [1, 9])  # 9 is no column: only the first default is taken
    np.testing.assert_array_equal(out[:, 1], [1, 1, 3])
    with pytest.raises(Exception, match="Length of X is not same as default values"):
        S.impute_multi_array(X, [1, 2, 3], [0, 1])
