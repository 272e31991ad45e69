import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.deps.drell.utils.function_estimator_wrappers import (
    CustomFunctionEstimator,
    TransformerPipelineDeployer,
)

SIZE_ERROR = "Size of column_names must be equal to n_features in the input"
X = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]])


def seen(X, **kwargs):
    """Returns what it was called with, as a list (not framed on output)."""
    return [X, kwargs]


class TupleStep:
    def __init__(self, out):
        self.out = out

    def fit_transform(self, X, **kwargs):
        return self.out


class RaisingStep:
    def __init__(self, exc):
        self.exc = exc

    def fit_transform(self, X, **kwargs):
        raise self.exc


FRAME = pd.DataFrame({"p": [9, 8]}, index=[5, 6])


@pytest.mark.parametrize(
    "X_in, names, columns, shape",
    [
        (X, None, [0, 1], (3, 2)),
        (X, [], [0, 1], (3, 2)),
        (X.tolist(), ["a", "b"], ["a", "b"], (3, 2)),
        (np.arange(4.0), ["v"], ["v"], (4, 1)),
        (np.arange(4.0), None, [0], (4, 1)),
    ],
)
def test_lists_and_arrays_are_framed(X_in, names, columns, shape):
    got, kwargs = CustomFunctionEstimator(seen, column_names=names).predict(X_in)
    assert isinstance(got, pd.DataFrame) and list(got.columns) == columns and got.shape == shape
    assert kwargs == {}


@pytest.mark.parametrize("X_in", [FRAME, (1, 2), "text", None])
def test_other_inputs_pass_unchanged_without_size_check(X_in):
    got, _ = CustomFunctionEstimator(seen, column_names=["a", "b", "c"]).predict(X_in)
    assert got is X_in


def test_wrong_column_names_size():
    est = CustomFunctionEstimator(seen, column_names=["a"])
    with pytest.raises(Exception) as e:
        est.predict(X)
    assert type(e.value) is Exception and str(e.value) == SIZE_ERROR
    deployer = TransformerPipelineDeployer(Pipeline([("s", StandardScaler())]), column_names=["a"])
    assert deployer.predict(X) == {SIZE_ERROR: "Exception('%s')" % SIZE_ERROR}


@pytest.mark.parametrize(
    "result, expected",
    [
        (pd.DataFrame({"x": [1, 2], "y": [3, 4]}, index=[10, 20]), [["x", "y"], [1, 3], [2, 4]]),
        (pd.DataFrame({"x": [], "y": []}), [["x", "y"]]),
    ],
)
def test_frame_results_get_a_label_row(result, expected):
    out = CustomFunctionEstimator(lambda X: result).predict(X)
    assert isinstance(out, np.ndarray) and out.tolist() == expected


@pytest.mark.parametrize("result", [np.ones((2, 2)), [1, 2], 3.5, None])
def test_other_results_are_returned_unchanged(result):
    assert CustomFunctionEstimator(lambda X: result).predict(X) is result


def test_keyword_arguments_of_the_function():
    args = {"k": 2}
    est = CustomFunctionEstimator(seen, custom_function_args=args)
    assert est.custom_function_args is args and est.predict(X)[1] == {"k": 2}
    for given in (None, {}):
        est = CustomFunctionEstimator(seen, given)
        assert est.custom_function_args == {} and est.predict(X)[1] == {}
    assert CustomFunctionEstimator(seen).custom_function_args is not CustomFunctionEstimator(seen).custom_function_args
    empty = {}
    assert CustomFunctionEstimator(seen, empty).custom_function_args is empty  # clone relies on identity


def test_function_errors_reach_the_caller():
    def fails(X):
        raise KeyError("inner")

    with pytest.raises(KeyError, match="inner"):
        CustomFunctionEstimator(fails).predict(X)


@pytest.mark.parametrize("args", [None, {}, {"k": 1}])
def test_function_estimator_protocol(args):
    est = CustomFunctionEstimator(np.negative, args, ["a", "b"])
    assert isinstance(est, BaseEstimator) and est.fit(X) is est
    assert est.get_params() == {"custom_function": np.negative, "custom_function_args": args or {},
                                "column_names": ["a", "b"]}
    copy = clone(est)
    assert copy.get_params() == est.get_params()
    assert repr(CustomFunctionEstimator(np.negative)).startswith("CustomFunctionEstimator(custom_function=")
    back = pickle.loads(pickle.dumps(est))
    assert back.custom_function is np.negative and back.column_names == ["a", "b"]


def test_function_estimator_in_grid_search():
    def shifted(X, k=0):
        return X.to_numpy()[:, 0] + k

    search = GridSearchCV(
        CustomFunctionEstimator(shifted),
        {"custom_function_args": [{"k": 5}, {"k": 1}]},
        scoring=lambda est, X_, y_=None: -abs(est.predict(X_) - X_[:, 0] - 1).sum(),
        cv=3,
    ).fit(np.arange(12.0).reshape(6, 2))
    assert search.best_params_ == {"custom_function_args": {"k": 1}}


@pytest.mark.parametrize(
    "call",
    [
        lambda: CustomFunctionEstimator(),
        lambda: CustomFunctionEstimator(seen).fit(X, np.ones(3)),
        lambda: CustomFunctionEstimator(seen).predict(),
        lambda: CustomFunctionEstimator(seen).predict(X, X),
        lambda: TransformerPipelineDeployer(),
        lambda: TransformerPipelineDeployer(None).fit(X, np.ones(3)),
        lambda: TransformerPipelineDeployer(None).predict(),
        lambda: TransformerPipelineDeployer(None).score(X, np.ones(3)),
    ],
)
def test_refused_call_shapes(call):
    with pytest.raises(TypeError):
        call()


def test_deployer_runs_the_pipeline_on_the_given_data():
    pipe = Pipeline([("s", StandardScaler())])
    d = TransformerPipelineDeployer(pipe)
    out = d.predict(X)
    assert np.allclose(out, StandardScaler().fit_transform(X))
    assert d.fit(X) is d and d.pipeline is pipe and d.predict_params == {}
    assert np.allclose(d.score(X * 2), out)  # fitted anew on every call


def test_deployer_frames_input_and_output():
    pipe = Pipeline([("s", StandardScaler())]).set_output(transform="pandas")
    out = TransformerPipelineDeployer(pipe, column_names=["a", "b"]).predict(X)
    assert out.shape == (4, 2) and out[0].tolist() == ["a", "b"]
    assert np.allclose(out[1:].astype(float), StandardScaler().fit_transform(X))


def test_deployer_passes_predict_params_to_fit_transform():
    weights = np.array([1.0, 0.0, 0.0])
    params = {"s__sample_weight": weights}
    d = TransformerPipelineDeployer(Pipeline([("s", StandardScaler(with_std=False))]), predict_params=params)
    assert d.predict_params is params
    assert np.allclose(d.predict(X), X - X[0])


def test_deployer_tuple_result_gives_its_first_element_unframed():
    assert TransformerPipelineDeployer(TupleStep((FRAME, "extra"))).predict(X) is FRAME


@pytest.mark.parametrize(
    "exc, expected",
    [
        (ValueError("bad"), {"bad": "ValueError('bad')"}),
        (KeyError("k"), {"'k'": "KeyError('k')"}),
        (Exception(), {"": "Exception()"}),
    ],
)
def test_deployer_general_errors_become_a_dictionary(exc, expected):
    assert TransformerPipelineDeployer(RaisingStep(exc)).predict(X) == expected


def test_deployer_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        TransformerPipelineDeployer(RaisingStep(KeyboardInterrupt())).score(X)


def test_deployer_predict_uses_the_instances_score():
    class Scored(TransformerPipelineDeployer):
        def score(self, X):
            return "own score"

    assert Scored(None).predict(X) == "own score"


def test_deployer_protocol():
    pipe = Pipeline([("s", StandardScaler())])
    d = TransformerPipelineDeployer(pipe, column_names=["a", "b"])
    assert set(vars(d)) == {"pipeline", "predict_params", "column_names"}
    params = d.get_params(deep=False)
    assert params == {"sk_pipeline": pipe, "predict_params": {}, "column_names": ["a", "b"]}
    assert "sk_pipeline__s__with_mean" in d.get_params()
    copy = clone(d)
    assert copy.pipeline is not pipe and isinstance(copy.pipeline, Pipeline)
    other = Pipeline([("t", StandardScaler())])
    assert d.set_params(sk_pipeline=other).pipeline is other
    assert repr(d).startswith("TransformerPipelineDeployer(column_names=['a', 'b'],")
    back = pickle.loads(pickle.dumps(d))
    assert back.get_params(deep=False)["column_names"] == ["a", "b"]
    assert np.allclose(back.predict(X), StandardScaler().fit_transform(X))


def test_deployer_in_grid_search():
    data = np.arange(12.0).reshape(6, 2)
    search = GridSearchCV(
        TransformerPipelineDeployer(Pipeline([("s", StandardScaler())])),
        {"sk_pipeline__s__with_mean": [False, True]},
        scoring=lambda est, X_, y_=None: -abs(est.predict(X_).mean()),
        cv=2,
    ).fit(data)
    assert search.best_params_ == {"sk_pipeline__s__with_mean": True}
    assert search.best_estimator_.pipeline.named_steps["s"].with_mean is True
