"""The sequence, convolutional and variational autoencoders on LibTorch."""
import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import (CNNAutoEncoder, DNNVariationalAutoEncoder,
                                                                      LSTMAutoEncoder)


def windows(n=40, steps=8, features=2, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n + steps)[:, None] / 3.0
    series = np.hstack([np.sin(t), np.cos(t)])[:, :features] + 0.05 * rng.normal(size=(n + steps, features))
    return np.stack([series[i:i + steps] for i in range(n)])


CASES = [(LSTMAutoEncoder, {"hidden_dimension": 3}), (CNNAutoEncoder, {}), (DNNVariationalAutoEncoder, {})]


@pytest.mark.parametrize("cls, kw", CASES)
def test_shapes_state_and_repeatability(cls, kw):
    W = windows()
    np.random.seed(11)
    model = cls(epochs=4, **kw).fit(W)
    out = model.predict(W)
    assert out.shape == W.shape and np.isfinite(out).all()
    flat = W.reshape(len(W), -1)
    assert cls(epochs=1, **kw).fit(flat).predict(flat).shape == flat.shape
    np.random.seed(11)
    again = cls(epochs=4, **kw).fit(W)
    np.testing.assert_allclose(again.predict(W), out, rtol=1e-5, atol=1e-6)
    for restored in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        np.testing.assert_allclose(restored.predict(W), out, rtol=1e-6, atol=1e-7)
    assert clone(model).get_params() == model.get_params()
    with pytest.raises(ValueError):
        model.predict(windows(steps=12))


def test_training_lowers_the_reconstruction_error():
    W = windows(n=60)
    np.random.seed(0)
    short = DNNVariationalAutoEncoder(epochs=1).fit(W)
    np.random.seed(0)
    long = DNNVariationalAutoEncoder(epochs=60).fit(W)
    err = lambda m: np.mean((m.predict(W) - W) ** 2)
    assert err(long) < err(short)


@pytest.mark.parametrize("steps", [2, 6, 10])
def test_cnn_refuses_window_lengths_not_a_multiple_of_four(steps):
    with pytest.raises(ValueError, match="multiple of 4"):
        CNNAutoEncoder(epochs=1).fit(windows(steps=steps))


@pytest.mark.parametrize("bad", [np.ones(5), np.ones((2, 2, 2, 2)), np.full((3, 4, 1), np.nan)])
def test_bad_input(bad):
    with pytest.raises(ValueError):
        LSTMAutoEncoder(epochs=1).fit(bad)
