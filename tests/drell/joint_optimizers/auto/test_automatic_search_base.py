"""The abstract automatic-search estimators."""
import pickle
from types import SimpleNamespace as NS

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import LinearSVC

from zentra_ts_libs.drell.joint_optimizers.auto.automatic_search_base import DRELLAuto, DRELLAutoPipeline
from zentra_ts_libs.utils.messages.messages import Messages

SETTINGS = [
    "level", "save_prefix", "execution_platform", "cv", "scoring", "stages", "execution_time_per_pipeline",
    "num_options_per_pipeline_for_random_search", "num_option_per_pipeline_for_intelligent_search",
    "total_execution_time", "bayesian_paramgrid", "rbopt_paramgrid", "param_grid", "execution_round",
]


class Search(DRELLAutoPipeline):
    def __init__(self, level="x", execution_platform=None, stages=None, **kwarg):
        super().__init__(level=level, save_prefix="p_", execution_platform=execution_platform, cv=3, scoring=None,
                         stages=stages, execution_time_per_pipeline=1, num_options_per_pipeline_for_random_search=2,
                         num_option_per_pipeline_for_intelligent_search=3, total_execution_time=4,
                         bayesian_paramgrid=None, rbopt_paramgrid=None, param_grid={}, execution_round=1, **kwarg)
        self.execution_platform = execution_platform

    def _initialize_default_stages(self):
        return super()._initialize_default_stages()

    def fit(self, X, y):
        return super().fit(X, y)

    def predict(self, X):
        return super().predict(X)


def test_classes_are_abstract():
    for cls in (DRELLAuto, DRELLAutoPipeline):
        with pytest.raises(TypeError, match="abstract"):
            cls()

    class Partial(DRELLAutoPipeline):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Partial()
    assert issubclass(DRELLAutoPipeline, DRELLAuto)


@pytest.mark.parametrize(
    "given, stored",
    [
        ("spark", "spark_node_random_search"),
        ("celery", "celery_node_random_search"),
        (None, "spark_node_random_search"),
        ("spark_node_random_search", "spark_node_random_search"),
        ("Spark", "Spark"),
    ],
)
def test_execution_platform_is_normalised(given, stored):
    obj = Search.__new__(Search)
    DRELLAutoPipeline.__init__(obj, *[given if name == "execution_platform" else None for name in SETTINGS])
    assert obj.execution_platform == stored


def test_construction_state():
    stages = [[("lr", LinearRegression())]]
    a, b = Search(stages=stages, unknown=5), Search()
    assert a.stages is stages and not hasattr(a, "unknown")
    assert a.explored_estimator == [] and a.explored_estimator is not b.explored_estimator
    assert a.explored_score is not b.explored_score
    assert (a._top_k_bottom_nodes, a._top_k_paths, a.estimator_id, a.number_of_combinations) == (3, 3, 1, 0)
    assert (a.csv_filename, a.dill_filename, a.best_score_so_far, a.best_path_info) == ("", "", None, None)
    assert a.best_estimator_so_far is None


def test_without_a_best_estimator():
    obj = Search()
    with pytest.raises(Exception) as err:
        obj.fit(np.ones((3, 1)), np.ones(3))
    assert str(err.value) == Messages.get_message(message_id="VERERIVEZIRU0016E")
    assert obj.predict(np.ones((3, 1))) is None and obj.predict_proba(np.ones((3, 1))) is None
    assert obj.get_params()["best_estimator_so_far"] is None
    # a pipeline without steps counts as absent
    assert Search(best_estimator_so_far=Pipeline([])).predict([[1.0]]) is None


def test_delegates_to_the_best_estimator_and_clones_carry_it():
    X, y = np.arange(10.0).reshape(-1, 1), 2 * np.arange(10.0)
    best = LinearRegression()
    obj = Search(best_estimator_so_far=best)
    assert obj.fit(X, y) is obj and obj.best_estimator_so_far is best
    assert np.allclose(obj.predict(X), y)
    params = obj.get_params(deep=True)
    assert params["best_estimator_so_far"] is best and "best_estimator_so_far__fit_intercept" not in params
    copy = clone(obj)
    assert isinstance(copy.best_estimator_so_far, LinearRegression) and copy.best_estimator_so_far is not best
    assert not hasattr(copy.best_estimator_so_far, "coef_")
    other = LinearRegression(fit_intercept=False)
    assert obj.set_params(best_estimator_so_far=other).best_estimator_so_far is other
    assert np.allclose(pickle.loads(pickle.dumps(Search(best_estimator_so_far=best))).predict(X), y)


def test_predict_proba_prefers_predict_proba_then_decision_function():
    X, y = np.arange(10.0).reshape(-1, 1), (np.arange(10) > 4).astype(int)
    proba = Search(best_estimator_so_far=LogisticRegression().fit(X, y)).predict_proba(X)
    assert proba.shape == (10, 2)
    scores = Search(best_estimator_so_far=LinearSVC().fit(X, y)).predict_proba(X)
    assert scores.shape == (10,)
    with pytest.raises(Exception) as err:
        Search(best_estimator_so_far=LinearRegression().fit(X, y)).predict_proba(X)
    assert str(err.value) == Messages.get_message(message_id="VERERIVEZIRU0017E")


@pytest.mark.parametrize(
    "steps, text",
    [
        ([("scaler", StandardScaler()), ("lr", LinearRegression())], "[('scaler',StandardScaler()),('lr',LinearRegression()),]"),
        ([], "[]"),
        ([("a b", StandardScaler(with_mean=False))], "[('ab',StandardScaler(with_mean=False)),]"),
    ],
)
def test_sklearn_str_repr(steps, text):
    assert Search()._get_sklearn_str_repr(NS(steps=steps)) == text


def test_sklearn_str_repr_joins_multiline_reprs():
    inner = Pipeline([("s" * 30, StandardScaler(copy=False, with_mean=False)), ("l" * 30, LinearRegression(positive=True))])
    assert "\n" in repr(inner)
    text = Search()._get_sklearn_str_repr(Pipeline([("inner", inner)]))
    assert "\n" not in text and " " not in text and text.startswith("[('inner',Pipeline(") and text.endswith(",]")
