"""Automatic regression: search of a stage list and ensembles of its leaders."""
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.dummy import DummyRegressor
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeRegressor

from zentra_ts_libs.deps.drell.utils.pass_through import NoOp
from zentra_ts_libs.drell.estimators.regression.prediction_interval_estimation import PredictiveUncertaintyEstimator
from zentra_ts_libs.drell.estimators.regression.stacked_regression import StackRegressor
from zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression import AutoRegression
from zentra_ts_libs.drell.joint_optimizers.cv.series_train_test_split import TimeSeriesTrainTestSplit
from zentra_ts_libs.utils.messages.messages import Messages

DEFAULTS = {
    "level": "Early", "save_prefix": "automatic_regression_output_", "execution_platform": "spark_node_random_search",
    "cv": 5, "scoring": None, "stages": None, "execution_time_per_pipeline": 2,
    "num_options_per_pipeline_for_random_search": 10, "num_option_per_pipeline_for_intelligent_search": 30,
    "total_execution_time": 10, "param_grid": None, "execution_round": 1,
}


def stages():
    return [
        [("skipscaling", NoOp()), ("standardscaler", StandardScaler())],
        [("dummy", DummyRegressor()), ("linear", LinearRegression()), ("tree", DecisionTreeRegressor(max_depth=2, random_state=0))],
    ]


class Broken(BaseEstimator, RegressorMixin):
    def fit(self, X, y):
        raise ValueError("cannot fit")


class SizeRecorder(BaseEstimator, RegressorMixin):
    seen = []

    def fit(self, X, y):
        SizeRecorder.seen.append(len(X))
        self.mean_ = np.mean(y, axis=0)
        return self

    def predict(self, X):
        return np.tile(self.mean_, (len(X), 1))


def test_construction():
    obj = AutoRegression()
    assert {k: getattr(obj, k) for k in DEFAULTS} == DEFAULTS
    assert obj._initialize_default_stages() is None
    assert obj.voting_ensemble_estimator is None and obj.stacked_ensemble_estimator is None
    assert AutoRegression(execution_platform="spark").execution_platform == "spark"
    assert set(obj.get_params(deep=False)) == set(DEFAULTS) | {"best_estimator_so_far"}
    with pytest.raises(TypeError, match="bayesian_paramgrid"):
        AutoRegression(bayesian_paramgrid={})


def test_fit_goes_through_the_best_estimator(windows):
    X, y = windows
    best = LinearRegression()
    obj = AutoRegression(best_estimator_so_far=best)
    assert obj.fit(X, y) is obj and hasattr(best, "coef_")
    assert np.allclose(obj.predict(X), best.predict(X))
    assert obj.voting_ensemble_estimator is None
    with pytest.raises(Exception, match=Messages.get_message(message_id="VERERIVEZIRU0016E")):
        AutoRegression().fit(X, y)


@pytest.mark.parametrize(
    "method, message_id",
    [
        ("predict_voting_ensemble", "VERERIVEZIRU0015E"),
        ("predict_voting_ensemble_interval", "VERERIVEZIRU0015E"),
        ("predict_stacked_ensemble", "VERERIVEZIRU0014E"),
        ("predict_stacked_ensemble_interval", "VERERIVEZIRU0014E"),
    ],
)
def test_unfitted_ensembles(method, message_id):
    with pytest.raises(NotFittedError) as err:
        getattr(AutoRegression(), method)(np.ones((2, 2)))
    assert str(err.value) == Messages.get_message(message_id=message_id)


def test_voting_ensemble_over_the_leaders(windows):
    X, y = windows
    shared = stages()
    obj = AutoRegression(stages=shared, cv=3)
    assert obj.fit_voting_ensemble(X, y, num_leader=2, n_estimators=4, aggr_type="mean") is obj
    ens = obj.voting_ensemble_estimator
    assert isinstance(ens, PredictiveUncertaintyEstimator)
    assert (ens.n_estimators, ens.aggr_type, ens.bootstrap, ens.max_samples) == (4, "mean", True, 1.0)
    assert len(ens.base_model) == 2 and all(isinstance(p, Pipeline) for p in ens.base_model)
    # the leaders are clones: the shared stage list is never fitted
    assert not any(hasattr(est, "coef_") or hasattr(est, "tree_") for stage in shared for _, est in stage)
    assert obj.predict_voting_ensemble(X).shape == y.shape
    assert obj.predict_voting_ensemble_interval(X, 50).shape == (2, len(X), 2)
    with pytest.raises(NotFittedError):
        obj.predict_stacked_ensemble(X)
    # the search state: every path, its score and the best path
    assert obj.number_of_combinations == 6 and len(obj.explored_estimator) == len(obj.explored_score) == 6
    assert obj.best_score_so_far == max(obj.explored_score)
    assert "LinearRegression" in obj.best_path_info
    assert [s.steps[-1][0] for s in ens.base_model][0] == "linear"


def test_stacked_ensemble_shares_the_default_meta_model(windows):
    X, y = windows
    a, b = AutoRegression(stages=stages(), cv=2), AutoRegression(stages=stages(), cv=2)
    a.fit_stacked_ensemble(X, y, 2, n_estimators=2)
    b.fit_stacked_ensemble(X, y, 1, n_estimators=1)
    base = a.stacked_ensemble_estimator.base_model
    assert len(base) == 1 and len(base[0].steps) == 1
    stack = base[0].steps[0][1]
    assert isinstance(stack, StackRegressor) and len(stack.base_models) == 2
    assert stack.meta_model is b.stacked_ensemble_estimator.base_model[0].steps[0][1].meta_model
    assert a.predict_stacked_ensemble(X).shape == y.shape
    assert a.predict_stacked_ensemble_interval(X).shape == (2, len(X), 2)
    with pytest.raises(NotFittedError):
        a.predict_voting_ensemble(X)


def test_integer_cv_is_time_ordered():
    X, y = np.arange(80.0).reshape(40, 2), np.arange(40.0)
    SizeRecorder.seen = []
    AutoRegression(stages=[[("rec", SizeRecorder())]], cv=3).fit_voting_ensemble(X, y, 1, n_estimators=1)
    assert SizeRecorder.seen[:3] == [10, 20, 30]  # growing training parts, each before its test part


def test_failing_paths_are_skipped_and_all_failing_is_an_error(windows):
    X, y = windows
    obj = AutoRegression(stages=[[("broken", Broken()), ("ridge", Ridge())]], cv=2)
    leaders = obj.fit_voting_ensemble(X, y, 5, n_estimators=1).voting_ensemble_estimator.base_model
    # fewer leaders than asked: further clones of the one that leads, each bagged on its own
    assert [p.steps[0][0] for p in leaders] == ["ridge"] * 5
    assert len({id(p) for p in leaders}) == 5
    assert np.isnan(obj.explored_score[0])
    with pytest.raises(RuntimeError, match="cannot fit"):
        AutoRegression(stages=[[("broken", Broken())]], cv=2).fit_voting_ensemble(X, y)


@pytest.mark.parametrize("total, per_path, evaluated", [(0, 10, 1), (10, 10, 6)])
def test_total_budget_stops_the_search(windows, total, per_path, evaluated):
    X, y = windows
    obj = AutoRegression(stages=stages(), cv=2, total_execution_time=total, execution_time_per_pipeline=per_path)
    obj.fit_voting_ensemble(X, y, 3, n_estimators=1)
    assert obj.number_of_combinations == evaluated


def test_path_budget_drops_paths_that_overrun(windows):
    X, y = windows
    with pytest.raises(RuntimeError, match="time budget of one pipeline"):
        AutoRegression(stages=stages(), cv=3, execution_time_per_pipeline=0).fit_voting_ensemble(X, y)
    with pytest.raises(TypeError, match="total_execution_time"):
        AutoRegression(stages=stages(), total_execution_time="soon").fit_voting_ensemble(X, y)


def test_failed_refit_keeps_the_previous_ensemble(windows):
    X, y = windows
    obj = AutoRegression(stages=stages(), cv=2).fit_voting_ensemble(X, y, 2, n_estimators=2)
    before = obj.voting_ensemble_estimator
    with pytest.raises(ValueError):
        obj.fit_voting_ensemble(X, y, 2, n_estimators=2, max_samples=10**6)
    assert obj.voting_ensemble_estimator is before
    assert obj.predict_voting_ensemble(X).shape == y.shape


def test_get_leaders(windows):
    X, y = windows
    obj = AutoRegression(stages=stages(), cv=2)
    with pytest.raises(NotFittedError):
        obj.get_leaders(1)
    obj.fit_voting_ensemble(X, y, 1, n_estimators=1)
    first, again = obj.get_leaders(3), obj.get_leaders(3)
    assert len(first) == 3 and all(a is not b for a, b in zip(first, again))
    assert all(not hasattr(p.steps[-1][1], "coef_") for p in first)
    assert first[0].steps[-1][0] == "linear"
    for bad, exc in [(0, ValueError), (1.5, TypeError), ("2", TypeError)]:
        with pytest.raises(exc):
            obj.get_leaders(bad)


class Shifted(BaseEstimator, RegressorMixin):
    """A linear regression whose predictions are off by `shift` times the target's spread."""

    def __init__(self, shift=0.0):
        self.shift = shift

    def fit(self, X, y):
        self.model_ = LinearRegression().fit(X, y)
        self.spread_ = np.std(y)
        return self

    def predict(self, X):
        return self.model_.predict(X) + self.shift * self.spread_


@pytest.mark.parametrize("scale", [1.0, 1e6])
def test_leaders_are_the_pipelines_not_clearly_worse_than_the_best(windows, scale):
    X, y = windows
    X, y = X * scale, y * scale
    candidates = [("linear", LinearRegression()), ("dummy", DummyRegressor()), ("far", Shifted(0.5)),
                  ("same", Shifted(0.0)), ("near", Shifted(1e-4))]
    obj = AutoRegression(stages=[[("skipscaling", NoOp())], candidates], cv=3)
    obj.fit_voting_ensemble(X, y, 5, n_estimators=2)
    names = [p.steps[-1][0] for p in obj.voting_ensemble_estimator.base_model]
    # the clearly worse ones (a mean forecast, one shifted by half a spread) never lead, whatever the
    # scale; the list is filled with the leaders in turn, best first
    assert set(names) == {"linear", "same", "near"} and len(names) == 5
    assert names[:3] == [p.steps[-1][0] for p in obj.get_leaders(3)]
    assert names[3:] == names[:2]
    # a search state stored without the leader record ranks every scored pipeline by score
    del obj._leader_record
    assert len({p.steps[-1][0] for p in obj.get_leaders(5)}) == 5


class PredictCounter(LinearRegression):
    """A linear regression that counts its predictions."""

    calls = 0

    def predict(self, X):
        PredictCounter.calls += 1
        return super().predict(X)


class NoPredict(BaseEstimator, RegressorMixin):
    """Scores without predicting; its predict raises."""

    def fit(self, X, y):
        return self

    def score(self, X, y):
        return 0.5

    def predict(self, X):
        raise RuntimeError("no predictions")


def leader_names(pipelines):
    return [p.steps[-1][0] for p in pipelines]


def linear_table():
    X = np.random.default_rng(3).normal(size=(60, 3))
    return X, X @ [1.0, 2.0, 3.0] + 0.5


def predictions_of_a_search(windows):
    X, y = linear_table()
    PredictCounter.calls = 0
    obj = AutoRegression(stages=[[("n", NoOp())], [("counter", PredictCounter())]], cv=3).run_search(X, y)
    return PredictCounter.calls, obj.explored_score


def prediction_failing_after_the_scorer(windows):
    X, y = linear_table()
    obj = AutoRegression(stages=[[("n", NoOp())], [("np", NoPredict()), ("lr", LinearRegression())]], cv=3,
                         scoring=lambda est, X, y: est.score(X, y))
    obj.fit_voting_ensemble(X, y, 1, n_estimators=1)
    return obj.explored_score, leader_names(obj.get_leaders(2))


def leaders_after(change):
    """The leaders of a search of a linear regression, a mean forecast and a clearly worse shifted one
    (alone the linear one leads), after `change` of the searched object."""

    def run(windows):
        X, y = windows
        candidates = [("linear", LinearRegression()), ("dummy", DummyRegressor()), ("far", Shifted(0.5))]
        obj = AutoRegression(stages=[[("skipscaling", NoOp())], candidates], cv=3)
        obj.fit_voting_ensemble(X, y, 1, n_estimators=1)
        assert obj.explored_score[0] > obj.explored_score[2] > obj.explored_score[1]
        return leader_names(change(obj).get_leaders(3))

    return run


def scores_assigned(obj):
    obj.explored_score = [0.1, 0.9, 0.5]
    return obj


def pipelines_assigned(obj):
    obj.explored_estimator = obj.explored_estimator[::-1]
    return obj


def score_changed_in_place(obj):
    obj.explored_score[1] = 2.0
    return obj


# Each case: what it returns, and what it must return.
SEARCH_CASES = {
    # the default scorer and the row errors read one prediction per fold; the score is the R^2 of the
    # pipeline's own score
    "one prediction per fold": (predictions_of_a_search, (3, pytest.approx([1.0]))),
    # row errors that cannot be computed leave the path its score, and it leads by score alone
    "a predict failing after the scorer": (prediction_failing_after_the_scorer,
                                           (pytest.approx([0.5, 1.0]), ["lr", "np"])),
    # explored lists that no longer hold what the search recorded are ranked by score
    "scores assigned anew": (leaders_after(scores_assigned), ["dummy", "far", "linear"]),
    "pipelines assigned anew": (leaders_after(pipelines_assigned), ["far", "linear", "dummy"]),
    "a score changed in place": (leaders_after(score_changed_in_place), ["dummy", "linear", "far"]),
    # the record travels with a pickled object
    "pickled": (leaders_after(lambda obj: pickle.loads(pickle.dumps(obj))), ["linear"] * 3),
}


@pytest.mark.parametrize("case", sorted(SEARCH_CASES))
def test_search_scores_and_leader_record(windows, case):
    run, expected = SEARCH_CASES[case]
    assert run(windows) == expected


@pytest.mark.parametrize("method", ["fit_voting_ensemble", "fit_stacked_ensemble"])
@pytest.mark.parametrize("num_leader", ["5", 2.5, None])
def test_leader_count_is_checked_before_the_search(windows, method, num_leader):
    X, y = windows
    obj = AutoRegression(stages=stages(), cv=2)
    with pytest.raises(TypeError, match=f"AutoRegression.{method}\\(\\): argument 'num_leader' must be int"):
        getattr(obj, method)(X, y, num_leader)
    assert obj.explored_estimator == [] and obj.number_of_combinations == 0


def test_overridden_leader_choice_serves_the_ensembles(windows):
    X, y = windows

    class LastLeader(AutoRegression):
        def get_leaders(self, num_leader):
            return [self.explored_estimator[-1]]

    obj = LastLeader(stages=stages(), cv=2).fit_voting_ensemble(X, y, 3, n_estimators=1)
    assert [p.steps[-1][0] for p in obj.voting_ensemble_estimator.base_model] == ["tree"]


def test_default_stages_are_the_flat_regression_list():
    X, y = np.random.default_rng(1).normal(size=(30, 3)), np.arange(30.0)
    obj = AutoRegression(cv=2).fit_voting_ensemble(X, y, 2, n_estimators=1)
    names = {p.steps[-1][0] for p in obj.explored_estimator}
    assert {"linearregression", "xgbregressor"} <= names


def test_pickled_object_predicts_the_same(windows):
    X, y = windows
    obj = AutoRegression(stages=stages(), cv=2).fit_voting_ensemble(X, y, 2, n_estimators=3)
    restored = pickle.loads(pickle.dumps(obj))
    assert np.allclose(restored.predict_voting_ensemble(X), obj.predict_voting_ensemble(X))


def test_scoring_and_splitter_settings_reach_the_search(windows):
    X, y = windows

    def prefers_dummy(estimator, X_test, y_test):
        return 1.0 if estimator.steps[-1][0] == "dummy" else 0.0

    obj = AutoRegression(stages=stages(), cv=TimeSeriesTrainTestSplit(15), scoring=prefers_dummy)
    obj.fit_voting_ensemble(X, y, 1, n_estimators=1)
    assert obj.voting_ensemble_estimator.base_model[0].steps[-1][0] == "dummy"
    assert obj.explored_score.count(1.0) == 2
    by_name = AutoRegression(stages=stages(), cv=2, scoring="neg_mean_squared_error").fit_voting_ensemble(X, y, 1, n_estimators=1)
    assert by_name.best_score_so_far < 0


class Sleepy(BaseEstimator, RegressorMixin):
    """A mean regressor whose fits on `slow_rows` rows (the bagged members) take `delay` seconds of the
    held budget clock (the held_clock fixture); the others take none."""

    def __init__(self, delay=0.0, slow_rows=None):
        self.delay, self.slow_rows = delay, slow_rows

    def fit(self, X, y):
        if len(X) == self.slow_rows:
            import budget_clock
            budget_clock.advance(self.delay)
        self.mean_ = np.mean(y, axis=0)
        return self

    def predict(self, X):
        return np.tile(self.mean_, (len(X), 1)) if np.ndim(self.mean_) else np.full(len(X), self.mean_)


@pytest.mark.parametrize("method, kept, told", [
    # two members of the best leader end at 0.5 s, a third would end at 0.75 s, and so would the next
    # leader's first
    ("fit_voting_ensemble", 2, r"keeps 2 of its 12 bagged members \(1 of 2 leaders\)"),
    # the one leader, a stack of both, takes 0.5 s a member: a second would end at 1 s
    ("fit_stacked_ensemble", 1, r"keeps 1 of its 6 bagged members \(1 of 1 leaders\)"),
])
def test_total_budget_bounds_the_bagged_members(windows, method, kept, told, held_clock):
    X, y = windows
    slow = [[("a", Sleepy(0.25, len(X))), ("b", Sleepy(0.25, len(X)))]]
    # 0.6 s for search and members; the search's fits (on fewer rows) take none
    obj = AutoRegression(stages=slow, cv=2, total_execution_time=0.01)
    with pytest.warns(UserWarning, match=r"time budget \(total_execution_time\) ran out: the ensemble " + told):
        getattr(obj, method)(X, y, 2, n_estimators=6)
    ens = obj.voting_ensemble_estimator if method == "fit_voting_ensemble" else obj.stacked_ensemble_estimator
    # the best leader keeps the members fitted in time; a leader after it is left out
    assert len(ens.bagging_models) == len(ens.base_model) == 1
    bagging = ens.bagging_models[0]
    assert len(bagging.estimators_) == kept
    assert bagging.n_estimators == len(bagging.estimators_) and not bagging.warm_start
    assert ens.predict(X).shape[0] == len(X)


def test_budget_warning_after_the_search_gives_advice_that_holds(windows, held_clock):
    import warnings
    X, y = windows
    slow = [[("a", Sleepy(0.25, len(X))), ("b", Sleepy(0.25, len(X)))]]
    obj = AutoRegression(stages=slow, cv=2, total_execution_time=0.01)  # 0.6 s for search and members
    with pytest.warns(UserWarning) as seen:
        obj.fit_voting_ensemble(X, y, 2, n_estimators=6)
    told = [str(w.message) for w in seen if "the ensemble keeps" in str(w.message)]
    assert len(told) == 1
    # the search spends the budget first, so a larger one is not promised to keep more members
    assert "A larger total_execution_time keeps more members" not in told[0]
    assert "The search spends total_execution_time first and the members get what it leaves" in told[0]
    assert told[0].endswith("A total_execution_time of None or below 0 fits every member")
    for unlimited in (None, -1):  # following it: every member of every leader, and no warning
        obj = AutoRegression(stages=slow, cv=2, total_execution_time=unlimited)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            obj.fit_voting_ensemble(X, y, 2, n_estimators=2)
        assert [len(b.estimators_) for b in obj.voting_ensemble_estimator.bagging_models] == [2, 2]


def test_unlimited_budget_fits_every_member(windows):
    import warnings
    X, y = windows
    obj = AutoRegression(stages=stages(), cv=2, total_execution_time=-1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        obj.fit_voting_ensemble(X, y, 3, n_estimators=4)
    assert [len(b.estimators_) for b in obj.voting_ensemble_estimator.bagging_models] == [4, 4, 4]


class ThreadRecorder(BaseEstimator, RegressorMixin):
    """Records the largest thread count of the OpenMP and BLAS pools during each fit."""
    seen = []

    def fit(self, X, y):
        from threadpoolctl import threadpool_info
        ThreadRecorder.seen.append(max([i["num_threads"] for i in threadpool_info()] or [1]))
        self.mean_ = np.mean(y, axis=0)
        return self

    def predict(self, X):
        return np.tile(self.mean_, (len(X), 1)) if np.ndim(self.mean_) else np.full(len(X), self.mean_)


def test_members_fit_with_one_thread_on_small_tables(windows):
    from threadpoolctl import threadpool_info
    from xgboost import XGBRegressor
    X, y = windows
    before = threadpool_info()
    user_set = XGBRegressor(n_estimators=2, n_jobs=2)
    shared = [[("rec", ThreadRecorder()), ("xgb", XGBRegressor(n_estimators=2)), ("xgb2", user_set)]]
    ThreadRecorder.seen = []
    obj = AutoRegression(stages=shared, cv=2, total_execution_time=-1)
    obj.fit_voting_ensemble(X, y[:, 0] if y.ndim > 1 else y, 3, n_estimators=2)
    assert ThreadRecorder.seen and set(ThreadRecorder.seen) == {1}  # fold fits and bagged members
    members = {b.estimator.steps[0][0]: b.estimators_ for b in obj.voting_ensemble_estimator.bagging_models}
    assert all(m.steps[0][1].n_jobs == 1 for m in members["xgb"])
    assert all(m.steps[0][1].n_jobs == 2 for m in members["xgb2"])  # the caller's setting is kept
    # the stage list and the recorded paths are left as given, and the pools as they were
    assert shared[0][1][1].n_jobs is None and user_set.n_jobs == 2
    assert threadpool_info() == before


def test_members_added_one_at_a_time_draw_the_seeds_of_a_single_fit(windows):
    X, y = windows
    outcomes = []
    for total in (-1, 10):  # unlimited: one fit of all members; limited: members added one at a time
        np.random.seed(3)
        obj = AutoRegression(stages=stages(), cv=2, total_execution_time=total)
        obj.fit_voting_ensemble(X, y, 2, n_estimators=4)
        outcomes.append((obj.predict_voting_ensemble_interval(X, 80), np.random.randint(10**6)))
    np.testing.assert_allclose(outcomes[0][0], outcomes[1][0], rtol=1e-12)
    assert outcomes[0][1] == outcomes[1][1]  # the global generator is left where a single fit leaves it


def test_fit_of_a_bagged_best_estimator_is_bounded_by_the_total_budget(windows, held_clock):
    X, y = windows
    best = PredictiveUncertaintyEstimator(base_model=[Sleepy(0.25, len(X)), Sleepy(0.25, len(X))], n_estimators=8)
    obj = AutoRegression(total_execution_time=0.01, best_estimator_so_far=best)  # 0.6 s for 16 members
    with pytest.warns(UserWarning, match=r"time budget \(total_execution_time\) ran out: the ensemble keeps 2 of "
                                         r"its 16 bagged members \(1 of 2 leaders\)"):
        assert obj.fit(X, y) is obj
    assert len(best.bagging_models) == 1 and len(best.bagging_models[0].estimators_) == 2
    assert obj.predict(X).shape[0] == len(X)
