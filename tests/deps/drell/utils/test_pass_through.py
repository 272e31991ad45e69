import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.decomposition import PCA
from sklearn.linear_model import Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline

from zentra_ts_libs.deps.drell.utils.pass_through import NoOp

X = np.arange(12.0).reshape(6, 2)
y = np.arange(6.0)


def test_bases_and_params():
    assert NoOp.__mro__[1:3] == (BaseEstimator, TransformerMixin)
    op = NoOp()
    assert op.get_params() == {} and vars(op) == {} and repr(op) == "NoOp()"
    copy = clone(op)
    assert type(copy) is NoOp and copy is not op
    assert type(pickle.loads(pickle.dumps(op))) is NoOp
    with pytest.raises(TypeError):
        NoOp(1)


@pytest.mark.parametrize("data", [X, pd.DataFrame(X), [[1, 2]], None, "text"])
def test_transform_returns_the_input_object(data):
    op = NoOp()
    assert op.transform(data) is data
    assert op.transform(X=data) is data
    assert op.transform(data, "ignored", 3) is data


def test_transform_result_is_the_callers_object():
    data = X.copy()
    NoOp().transform(data)[0, 0] = -1.0
    assert data[0, 0] == -1.0


@pytest.mark.parametrize("args", [(), (X,), (X, y), (X, y, 3)])
def test_fit_ignores_positional_arguments(args):
    op = NoOp()
    assert op.fit(*args) is op


def test_fit_transform():
    assert NoOp().fit_transform(X) is X
    assert NoOp().fit_transform(X, y) is X
    with pytest.raises(TypeError):
        NoOp().fit_transform(X, y, sample_weight=y)


@pytest.mark.parametrize(
    "call",
    [
        lambda op: op.fit(X, y=y),
        lambda op: op.transform(),
        lambda op: op.transform(X, Y=1),
    ],
)
def test_refused_calls(call):
    with pytest.raises(TypeError):
        call(NoOp())


def test_optional_stage_in_a_search():
    rng = np.random.RandomState(0)
    Xs = rng.rand(40, 3)
    ys = Xs @ [1.0, 2.0, 3.0]
    pipe = Pipeline([("prep", NoOp()), ("model", Ridge(alpha=1e-6))])
    search = GridSearchCV(pipe, {"prep": [NoOp(), PCA(n_components=1)]}, cv=2).fit(Xs, ys)
    assert isinstance(search.best_params_["prep"], NoOp)
    assert np.allclose(search.best_estimator_.predict(Xs), ys, atol=1e-4)
