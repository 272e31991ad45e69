"""Bagged ensembles with point predictions and percentile intervals."""
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.ensemble import BaggingRegressor
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.multioutput import MultiOutputRegressor, RegressorChain
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import MinMaxScaler
from slow_estimators import Sleepy

from zentra_ts_libs.drell.estimators.regression.prediction_interval_estimation import PredictiveUncertaintyEstimator as PUE
from zentra_ts_libs.utils.messages.messages import Messages

X = np.arange(20.0).reshape(10, 2)
Y = X @ np.array([1.0, 2.0])


class Constant(BaseEstimator, RegressorMixin):
    """Predicts `value` for every row, in the given layout."""

    def __init__(self, value=0.0, layout="flat"):
        self.value = value
        self.layout = layout

    def fit(self, X, y):
        return self

    def predict(self, X):
        n = len(X)
        if self.layout == "column":
            return np.full((n, 1), self.value)
        if self.layout == "three":
            return np.full((n, 3), self.value) + np.arange(3)
        return np.full(n, self.value)


def ensemble(values, layout="flat", aggr="median"):
    est = PUE(base_model=[Constant(v, layout) for v in values], n_estimators=1, aggr_type=aggr)
    return est.fit(X, Y)


@pytest.mark.parametrize(
    "values, aggr, expected",
    [([1, 2, 10], "mean", 13 / 3), ([1, 2, 10], "median", 2.0), ([1, 2, 10, 20], "median", 6.0)],
)
def test_point_aggregation(values, aggr, expected):
    assert np.allclose(ensemble(values, aggr=aggr).predict(X), expected)


@pytest.mark.parametrize("percentile, lower, upper", [(95, 1.1, 4.9), (100, 1.0, 5.0), (0, 3.0, 3.0), (90.0, 1.2, 4.8)])
def test_interval_bounds(percentile, lower, upper):
    bounds = ensemble([5, 1, 4, 2, 3]).predict_interval(X, percentile)
    assert bounds.shape == (10, 2)
    assert np.allclose(bounds[:, 0], lower) and np.allclose(bounds[:, 1], upper)


def test_bounds_match_numpy_percentiles():
    est = PUE([LinearRegression()], n_estimators=7, aggr_type="mean", bootstrap=True, max_samples=0.6).fit(X, Y)
    stack = np.array([m.predict(X) for m in est.bagging_models[0].estimators_])
    assert np.allclose(est.predict_interval(X, percentile=80), np.percentile(stack, [10, 90], axis=0).T)
    assert np.allclose(est.predict(X), stack.mean(axis=0))


@pytest.mark.parametrize(
    "layout, point_shape, interval_shape",
    [("flat", (10,), (10, 2)), ("column", (10,), (10, 2)), ("three", (10, 3), (3, 10, 2))],
)
def test_output_layouts(layout, point_shape, interval_shape):
    est = ensemble([1, 2], layout)
    assert est.predict(X).shape == point_shape
    bounds = est.predict_interval(X)
    assert bounds.shape == interval_shape
    if layout == "three":
        assert np.allclose(bounds[2, :, 0], 1.0 + 2 + 0.025) and np.allclose(bounds[2, :, 1], 1.0 + 2 + 0.975)


@pytest.mark.parametrize("budget", [None, 5.0], ids=["unlimited", "budget"])
@pytest.mark.parametrize("wrapped", [
    lambda: MultiOutputRegressor(LinearRegression()),
    lambda: Pipeline([("scale", MinMaxScaler()), ("mo", MultiOutputRegressor(LinearRegression()))]),
    lambda: RegressorChain(LinearRegression()),
], ids=["wrapper", "pipeline", "chain"])
def test_a_regressor_of_two_dimensional_targets_fits_a_target_of_one_column(wrapped, budget):
    # the bagging keeps the column a multi-output wrapper needs; a plain regressor keeps scikit-learn's bagging
    est = PUE([wrapped(), LinearRegression()], n_estimators=2, bootstrap=False)
    assert isinstance(est.bagging_models[0], BaggingRegressor) and type(est.bagging_models[1]) is BaggingRegressor
    est.fit(X, Y.reshape(-1, 1), total_execution_time=budget)
    assert np.allclose(est.predict(X), Y) and est.predict_interval(X).shape == (len(X), 2)
    again = pickle.loads(pickle.dumps(est))
    assert type(again.bagging_models[0]) is type(est.bagging_models[0]) and np.allclose(again.predict(X), Y)
    if not isinstance(wrapped(), RegressorChain):  # a one-dimensional target is still the wrapper's error
        with pytest.raises(ValueError, match="at least two dimensions"):
            PUE([wrapped()], n_estimators=1).fit(X, Y)


def test_bagging_models_and_members():
    base = [LinearRegression(), Constant(1.0)]
    est = PUE(base, n_estimators=3, aggr_type="median", bootstrap=False, max_samples=5)
    assert [type(b) for b in est.bagging_models] == [BaggingRegressor] * 2
    assert est.bagging_models[0].get_params()["estimator"] is base[0]
    assert (est.bagging_models[1].n_estimators, est.bagging_models[1].bootstrap, est.bagging_models[1].max_samples) == (3, False, 5)
    est.fit(X, Y)
    assert sum(len(b.estimators_) for b in est.bagging_models) == 6
    assert not hasattr(base[0], "coef_")  # the chosen regressors themselves stay unfitted
    assert est.score(X, Y) > 0.0
    assert np.allclose(pickle.loads(pickle.dumps(est)).predict(X), est.predict(X))


def test_set_params_rebuilds_the_bagging_regressors():
    est = PUE([LinearRegression()], n_estimators=2).set_params(n_estimators=4)
    assert est.bagging_models[0].n_estimators == 4
    assert len(est.fit(X, Y).bagging_models[0].estimators_) == 4


def test_unknown_aggregation_fails_only_in_predict():
    est = ensemble([1, 2], aggr="Median")
    with pytest.raises(Exception) as err:
        est.predict(X)
    assert str(err.value) == Messages.get_message("Median", message_id="VERERIVEZIRU0054E")
    assert est.predict_interval(X).shape == (10, 2)


@pytest.mark.parametrize("percentile", [120, -20, -120, float("nan")])
def test_percentile_outside_0_100_is_rejected(percentile):
    with pytest.raises(ValueError, match="percentile"):
        ensemble([1, 2, 3]).predict_interval(X, percentile)


@pytest.mark.parametrize("percentile", ["95", None, [95]])
def test_percentile_must_be_a_number(percentile):
    with pytest.raises(TypeError, match="predict_interval\\(\\): argument 'percentile' must be float"):
        ensemble([1, 2, 3]).predict_interval(X, percentile)


def test_overridden_summary_serves_predict():
    class Lowest(PUE):
        def _get_result_summary(self, tmp_result):
            return np.min(tmp_result, axis=0)

    est = Lowest(base_model=[Constant(v) for v in (4, 2, 7)], n_estimators=1).fit(X, Y)
    assert np.allclose(est.predict(X), 2.0)


def test_unfitted_and_empty():
    with pytest.raises(NotFittedError):
        PUE([LinearRegression()]).predict(X)
    with pytest.raises(ValueError, match="no regressor"):
        PUE([]).fit(X, Y)


def test_loading_the_regression_modules_leaves_the_warning_filters_alone():
    code = (
        "import warnings, scipy.sparse, sklearn.ensemble, sklearn.pipeline\n"  # libraries add filters of their own
        "before = list(warnings.filters)\n"
        "import zentra_ts_libs.drell.estimators.regression.prediction_interval_estimation\n"
        "import zentra_ts_libs.drell.estimators.regression.stacked_regression\n"
        "assert warnings.filters == before, warnings.filters\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_fit_budget_bounds_the_members(held_clock):
    # members see every row; each takes 0.25 s of the held budget clock
    est = PUE(base_model=[Sleepy(0.25, on_clock=True), Sleepy(0.25, on_clock=True)], n_estimators=8, bootstrap=False)
    # 0.6 s for 16 members: two end at 0.5 s, a third would end at 0.75 s, and so would the second leader's first
    with pytest.warns(UserWarning, match=r"time budget \(total_execution_time\) ran out: the ensemble keeps 2 of "
                                         r"its 16 bagged members \(1 of 2 leaders\)"):
        assert est.fit(X, Y, total_execution_time=0.01) is est
    # the first regressor keeps what was fitted in time, the second is left out; the model predicts
    assert len(est.bagging_models) == len(est.base_model) == 1
    assert len(est.bagging_models[0].estimators_) == est.bagging_models[0].n_estimators == 2
    assert held_clock.now() == 0.5
    assert est.predict(X) == pytest.approx(np.full(len(X), Y.mean()))
    assert est.predict_interval(X).shape == (len(X), 2)


@pytest.mark.parametrize("members, percentile, warns", [
    # n members span a new value with probability (n - 1) / (n + 1): 39 reach 95 %, 19 reach 90 %
    (38, 95, True), (39, 95, False), (18, 90, True), (19, 90, False), (2, 50, True), (3, 50, False),
    # one member always warns, even where its bounds coincide by request or are the extremes by definition
    (1, 0, True), (1, 100, True), (2, 100, False),
])
def test_members_too_few_to_bound_the_interval_are_told(members, percentile, warns):
    est = PUE([LinearRegression()], n_estimators=members).fit(X, Y)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        bounds = est.predict_interval(X, percentile)
    told = [str(w.message) for w in seen if "prediction interval rests on" in str(w.message)]
    assert bool(told) == warns and bounds.shape == (len(X), 2)
    if warns:
        assert told[0].startswith(f"the {percentile}% prediction interval rests on {members} bagged member")
        # what the bounds are, and no share of new values promised for them
        assert f"the spread of the ensemble (how far its members disagree), not a calibrated {percentile}% " \
               "interval of new values, and they promise no share of new values within them" in told[0]
        assert "cover" not in told[0]
        assert ("zero width" in told[0]) == (members == 1)
        if members > 1:
            assert f"so the extremes of {members} predictions set it" in told[0]


def test_a_budget_that_leaves_one_member_gives_a_zero_width_interval_and_says_so(held_clock):
    est = PUE(base_model=[Sleepy(0.2, on_clock=True)], n_estimators=8, bootstrap=False)
    with pytest.warns(UserWarning, match=r"keeps 1 of its 8 bagged members \(1 of 1 leaders\); the prediction "
                                         r"intervals, percentiles of the members' predictions, are affected: .*A "
                                         r"larger total_execution_time keeps more members"):
        est.fit(X, Y, total_execution_time=0.001)  # 0.06 s: the first member alone
    with pytest.warns(UserWarning) as told:
        bounds = est.predict_interval(X)
    np.testing.assert_allclose(bounds[:, 0], bounds[:, 1])
    assert [str(w.message) for w in told] == [
        "the 95% prediction interval rests on 1 bagged member, too few to bound its 2.5th and 97.5th percentiles "
        "(that takes 39 members): its one member gives both bounds, so the interval has zero width. The bounds "
        "are percentiles of the members' predictions, the spread of the ensemble (how far its members disagree), "
        "not a calibrated 95% interval of new values, and they promise no share of new values within them. More "
        "leaders or more estimators per leader add members; where the fit's time budget left members out (the "
        "fit's warning says so, and why a larger budget may not help), a fit with a total_execution_time of None "
        "or below 0 fits them all (a forecaster or a search bags its leaders anew at every fit; this estimator "
        "keeps what a budget cut until set_params rebuilds it)."]
    # following the advice: rebuilt, a fit without a budget fits every member, and the interval does not warn
    est.set_params(n_estimators=8)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est.fit(X, Y, total_execution_time=-1)
        assert len(est.bagging_models[0].estimators_) == 8
        assert est.predict_interval(X, 50).shape == (len(X), 2)


@pytest.mark.parametrize("budget", [None, -1, 5.0])
def test_fit_budget_that_does_not_bind_fits_every_member(budget):
    import warnings
    est = PUE(base_model=[LinearRegression(), LinearRegression()], n_estimators=3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est.fit(X, Y, total_execution_time=budget)
    assert [len(b.estimators_) for b in est.bagging_models] == [3, 3]


@pytest.mark.parametrize("budget, error", [(float("nan"), ValueError), ("1", TypeError)])
def test_fit_budget_must_be_a_number(budget, error):
    with pytest.raises(error, match="total_execution_time"):
        PUE(base_model=[LinearRegression()], n_estimators=2).fit(X, Y, total_execution_time=budget)
