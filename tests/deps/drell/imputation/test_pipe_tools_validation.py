import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import BaseEstimator
from sklearn.exceptions import FitFailedWarning
from sklearn.impute import KNNImputer, SimpleImputer

from zentra_ts_libs.deps.drell.imputation import pipe_tools as pt


def neg_mse(est, masked, truth):
    return -float(np.mean((est.transform(masked) - truth) ** 2))


def neg_mae(est, masked, truth):
    return -float(np.mean(np.abs(est.transform(masked) - truth)))


class FailingImputer(BaseEstimator):
    """Fails to fit on the tables whose first cell is hidden."""

    def fit(self, X):
        if np.isnan(X[0, 0]):
            raise RuntimeError("first cell hidden")
        self.fill_ = np.nanmean(X, axis=0)
        return self

    def transform(self, X):
        return np.where(np.isnan(X), self.fill_, X)


@pytest.fixture
def table():
    return np.random.default_rng(0).normal(size=(40, 3))


def cv(n=4, **kw):
    return pt.ImputationKFold(n_iteration=n, random_state=0, **kw)


def test_one_and_two_scorers(table):
    one = pt.cross_validate_impute(SimpleImputer(), table, scoring=neg_mse, cv=cv())
    assert list(one) == ["fit_time", "score_time", "test_score"]
    assert all(len(v) == 4 for v in one.values())
    two = pt.cross_validate_impute(KNNImputer(n_neighbors=3), table, scoring={"mse": neg_mse, "mae": neg_mae}, cv=cv())
    assert list(two) == ["fit_time", "score_time", "test_mse", "test_mae"]
    # every fold is scored on its own masked table: the truth of fold k under fold k's mask
    folds = list(cv().split(table))
    for k, (masked, truth) in enumerate(folds):
        est = KNNImputer(n_neighbors=3).fit(masked)
        assert two["test_mae"][k] == neg_mae(est, masked, truth)
    scores = pt.cross_val_score_impute(SimpleImputer(), table, scoring=neg_mse, cv=cv())
    np.testing.assert_array_equal(scores, one["test_score"])


def test_return_estimator_and_n_jobs(table):
    est = SimpleImputer()
    r1 = pt.cross_validate_impute(est, table, scoring={"a": neg_mse, "b": neg_mae}, cv=cv(), return_estimator=True)
    assert list(r1)[:3] == ["fit_time", "score_time", "estimator"]
    assert isinstance(r1["estimator"], tuple) and len({id(e) for e in r1["estimator"]}) == 4
    assert not hasattr(est, "statistics_")
    r2 = pt.cross_validate_impute(est, table, scoring={"a": neg_mse, "b": neg_mae}, cv=cv(), return_estimator=True,
                                  n_jobs=2)
    for key in ("test_a", "test_b"):
        np.testing.assert_array_equal(r1[key], r2[key])
    for e1, e2 in zip(r1["estimator"], r2["estimator"]):
        np.testing.assert_array_equal(e1.statistics_, e2.statistics_)


def test_numeric_error_score_warns_and_fills(table):
    X = table.copy()
    folds = list(pt.ImputationKFold(n_iteration=6, random_state=1, first_nullable=True, impute_size=0.4).split(X))
    failing = [int(np.isnan(m[0, 0])) for m, _ in folds]
    assert 0 < sum(failing) < 6
    splitter = pt.ImputationKFold(n_iteration=6, random_state=1, first_nullable=True, impute_size=0.4)
    with pytest.warns(FitFailedWarning) as record:
        r = pt.cross_validate_impute(FailingImputer(), X, scoring={"a": neg_mse, "b": neg_mae}, cv=splitter,
                                     error_score=np.nan)
    for k, failed in enumerate(failing):
        assert np.isnan(r["test_a"][k]) == bool(failed) and np.isnan(r["test_b"][k]) == bool(failed)
        if failed:
            assert r["score_time"][k] == 0.0
    text = str(record[0].message)
    assert text == ("Estimator fit failed. The score on this train-test partition for these parameters will be set "
                    "to nan. Details: \nRuntimeError: first cell hidden\n")


def test_fit_failure_policies(table):
    masked = table.copy()
    masked[0, 0] = np.nan
    scorers = {"a": neg_mse}
    args = (FailingImputer(), table, None, scorers, masked, table, 0, None, None)
    with pytest.warns(FutureWarning, match="From version 0.22"), pytest.raises(RuntimeError, match="first cell"):
        pt._fit_and_score_impute(*args)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError):
            pt._fit_and_score_impute(*args, error_score="raise")
    with pytest.raises(ValueError, match="error_score must be the string 'raise'") as info:
        pt._fit_and_score_impute(*args, error_score="Raise")
    assert isinstance(info.value.__context__, RuntimeError)
    with pytest.warns(FitFailedWarning, match="set to 0.000000"):
        rec = pt._fit_and_score_impute(*args, error_score=0, return_times=True)
    assert rec[0] == {"a": 0} and rec[1] >= 0 and rec[2] == 0.0
    with pytest.raises(ValueError, match="True value is not supported for return_train_score"):
        pt._fit_and_score_impute(*args, return_n_test_samples=True)
    with pytest.raises(ValueError, match="True value is not supported"):
        pt.cross_validate_impute(SimpleImputer(), table, scoring=neg_mse, cv=cv(), return_train_score=True)


def test_record_layout_and_progress_lines(table, capsys):
    masked, truth = next(cv().split(table))
    est = SimpleImputer()
    rec = pt._fit_and_score_impute(est, table, None, neg_mse, masked, truth, 3, {"strategy": "median"}, None,
                                   return_times=True, return_parameters=True, return_estimator=True)
    assert len(rec) == 5 and rec[3] == {"strategy": "median"} and rec[4] is est and est.strategy == "median"
    line = capsys.readouterr().out.rstrip("\n")
    end = line.split(" ", 1)[1].lstrip(".").lstrip(" ")
    assert line.startswith("[CV] ") and end.startswith(", score=") and ", total=" in end
    assert line == "[CV] " + "." * (64 - len(end)) + " " + end
    pt._fit_and_score_impute(est, table, None, {"a": neg_mse, "b": neg_mae}, masked, truth, 3, None, None)
    line = capsys.readouterr().out
    assert ", a=" in line and ", b=" in line
    pt._fit_and_score_impute(est, table, None, neg_mse, masked, truth, 2, None, None)
    line = capsys.readouterr().out
    assert ", total=" in line and "score=" not in line
    pt._fit_and_score_impute(est, table, None, neg_mse, masked, truth, 1, None, None)
    assert capsys.readouterr().out == ""


def test_fit_params_reach_fit_unchanged(table):
    seen = {}

    class Recorder(SimpleImputer):
        def fit(self, X, y=None, weights=None):
            seen["weights"] = weights
            return super().fit(X)

    weights = list(range(len(table)))
    masked, truth = next(cv().split(table))
    pt._fit_and_score_impute(Recorder(), table, None, neg_mse, masked, truth, 0, None, {"weights": weights})
    assert seen["weights"] is weights


def test_index_param_value():
    X = np.zeros((4, 2))
    v = sp.random(4, 3, density=0.5, format="coo", random_state=0)
    rows = pt._index_param_value(X, v, [1, 3])
    assert sp.isspmatrix_csr(rows) and (rows.toarray() == v.toarray()[[1, 3]]).all()
    other = [1, 2]
    assert pt._index_param_value(X, other, [0]) is other


def test_empty_fold_sequence_is_named(table):
    with pytest.raises(ValueError, match="no fold"):
        pt.cross_validate_impute(SimpleImputer(), table, scoring=neg_mse, cv=cv(0))
    with pytest.raises(IndexError, match="no fold"):
        pt.cross_validate_impute(SimpleImputer(), table, scoring=neg_mse, cv=cv(0), return_estimator=True)
    with pytest.raises(ValueError, match="Got warn"):
        pt.cross_validate_impute(SimpleImputer(), table, scoring=neg_mse)


def test_scorer_results_must_be_numbers():
    est = SimpleImputer()
    assert type(pt._score(est, 1, None, lambda e, x: np.float64(2.5))) is float
    assert pt._score(est, 1, None, lambda e, x: np.array([4])) == 4
    three = lambda e, x, y: np.arange(3)  # noqa: E731
    with pytest.raises(ValueError) as info:
        pt._score(est, 1, 2, three)
    assert str(info.value) == ("scoring must return a number, got [0 1 2] (<class 'numpy.ndarray'>) instead. "
                               "(scorer=%r)" % three)
    calls = []

    def second(e, x, y):
        calls.append(1)
        return 1.0

    with pytest.raises(ValueError, match=r"\(scorer=first\)$"):
        pt._multimetric_score(est, 1, 2, {"first": lambda e, x, y: "bad", "second": second})
    assert calls == [] and pt._multimetric_score(est, 1, 2, {}) == {}


@pytest.mark.parametrize(
    "scoring, text",
    [
        ([neg_mse], "The list/tuple elements must be unique strings of predefined scorers. One or more of the "
                    "elements were callables."),
        ([1], "Non-string types were found in the given list. Got '[1]'"),
        ([[1]], "The list/tuple elements must be unique strings of predefined scorers. $"),
        (["r2", "r2"], "Duplicate elements were found in the given list. \"['r2', 'r2']\""),
        ([], "Empty list was given. '[]'"),
        ({}, "An empty dict was passed. '{}'"),
        ({1: "r2"}, "Non-string types were found in the keys of the given dict. scoring=\"{1: 'r2'}\""),
        (frozenset(["r2"]), "Got frozenset({'r2'}) of type <class 'frozenset'>"),
    ],
)
def test_scoring_checks(scoring, text):
    with pytest.raises(ValueError) as info:
        pt._check_multimetric_scoring(SimpleImputer(), scoring=scoring)
    msg = str(info.value)
    assert msg.endswith(text.rstrip("$")) if text.endswith("$") else text in msg


def test_scoring_forms_and_aggregation():
    scorers, multi = pt._check_multimetric_scoring(SimpleImputer(), neg_mse)
    assert list(scorers) == ["score"] and multi is False
    scorers, multi = pt._check_multimetric_scoring(SimpleImputer(), ("r2", "max_error"))
    assert list(scorers) == ["r2", "max_error"] and multi is True
    agg = pt._aggregate_score_dicts([{"a": 1, "b": 2}, {"a": 3, "b": 4}, {"a": 5, "b": 6}])
    assert list(agg) == ["a", "b"] and agg["a"].tolist() == [1, 3, 5]
