import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone

from zentra_ts_libs.deps.drell.utils.prediction_function_wrapper import CustomPrediction


def test_default_predicts_none():
    est = CustomPrediction()
    assert isinstance(est, BaseEstimator)
    assert est.predict(np.zeros((3, 2))) is None and est.predict(None) is None


def test_predicts_the_stored_object():
    labels = ["a", "b"]
    est = CustomPrediction(labels)
    for X in (np.zeros((0, 2)), [[1, 2]], "anything"):
        assert est.predict(X) is labels
    labels.append("c")
    assert est.predict(None) == ["a", "b", "c"]
    assert est.fit(np.zeros((2, 2))) is est and est.predict(None) is labels


def test_estimator_protocol():
    est = CustomPrediction(column_names=["a"])
    assert est.get_params() == {"column_names": ["a"]} and repr(est) == "CustomPrediction(column_names=['a'])"
    copy = clone(est)
    assert copy.column_names == ["a"] and copy is not est
    assert pickle.loads(pickle.dumps(est)).predict(None) == ["a"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: CustomPrediction(["a"], ["b"]),
        lambda: CustomPrediction().fit([[1]], [1]),
        lambda: CustomPrediction().predict(),
    ],
)
def test_refused_calls(call):
    with pytest.raises(TypeError):
        call()


def test_grid_search_over_the_fixed_output():
    from sklearn.model_selection import GridSearchCV

    search = GridSearchCV(
        CustomPrediction(),
        {"column_names": [["a"], ["a", "b"], ["a", "b", "c"]]},
        scoring=lambda est, X, y=None: -abs(len(est.predict(X)) - 2),
        cv=2,
    ).fit(np.zeros((4, 1)))
    assert search.best_params_ == {"column_names": ["a", "b"]}
