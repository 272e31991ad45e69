import pickle

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.deps.drell.pipeline.target_transform_pipeline import TransformedTarget


def data(n=30, k=1, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = X @ rng.normal(size=(3, k)) * 50 + 1000
    return X, y


def steps():
    return [("scale", StandardScaler()), ("lr", LinearRegression())]


@pytest.mark.parametrize("shape, out", [("vector", (30,)), ("column", (30, 1)), ("table", (30, 2))])
def test_predictions_on_the_target_scale(shape, out):
    X, y = data(k=2 if shape == "table" else 1)
    y = y.ravel() if shape == "vector" else y
    caller = StandardScaler()
    t = TransformedTarget(steps(), transformer=caller).fit(X, y)
    assert t.predict(X).shape == out
    np.testing.assert_allclose(t.predict(X), y, rtol=1e-8)
    assert not hasattr(caller, "mean_") and t.transformer_ is not caller
    # the last step learnt the standardised target
    assert abs(t.steps[-1][1].intercept_).max() < 1e-8
    assert t._training_dim == (1 if shape == "vector" else 2)
    np.testing.assert_allclose(pickle.loads(pickle.dumps(t)).predict(X), t.predict(X))


def test_functions_identity_and_inverse_only():
    X, y = data()
    y = y.ravel()
    plain = Pipeline(steps()).fit(X, y).predict(X)
    np.testing.assert_allclose(TransformedTarget(steps()).fit(X, y).predict(X), plain)
    np.testing.assert_allclose(TransformedTarget(steps(), inverse_func=lambda v: v).fit(X, y).predict(X), plain)
    logged = TransformedTarget(steps(), func=np.log, inverse_func=np.exp).fit(X, y)
    np.testing.assert_allclose(logged.predict(X), np.exp(Pipeline(steps()).fit(X, np.log(y)).predict(X)))
    first = logged.transformer_
    logged.fit(X, y)
    assert logged.transformer_ is not first


@pytest.mark.parametrize("kw, text", [
    (dict(transformer=StandardScaler(), inverse_func=np.exp),
     "^'transformer' and functions 'func'/'inverse_func' cannot both be set\\.$"),
    (dict(func=np.log), "^When 'func' is provided, 'inverse_func' must also be provided$"),
])
def test_conflicting_target_settings(kw, text):
    X, y = data()
    t = TransformedTarget(steps(), **kw)
    with pytest.raises(ValueError, match=text):
        t.fit(X, y)
    assert t._training_dim == 2 and not hasattr(t.steps[-1][1], "coef_")


def test_validation_constructor_and_unfitted_predict():
    X, y = data()
    bad = y.copy()
    bad[0] = np.nan
    t = TransformedTarget(steps(), memory=None, verbose=False, check_inverse=False)
    with pytest.raises(ValueError):
        t.fit(X, bad)
    assert not hasattr(t, "_training_dim")
    with pytest.raises(NotFittedError):
        t.predict(X)
    with pytest.raises(TypeError):
        TransformedTarget(steps(), StandardScaler())
    assert list(vars(t))[:4] == ["transformer", "func", "inverse_func", "check_inverse"]
    assert t.memory is None and t.verbose is False
