"""The dense autoencoder detector on LibTorch."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import DNNAutoEncoder


@pytest.fixture
def rows():
    rng = np.random.default_rng(0)
    base = rng.normal(size=(240, 2))
    X = np.column_stack([base, base @ [[1.0, 0.5, -1.0], [0.3, -0.7, 0.2]] + 0.05 * rng.normal(size=(240, 3))])
    X[17] = [3.0, -3.0, -3.0, 3.0, 3.0]  # breaks the columns' relation
    return X


def test_parameters_sizing_and_shapes(rows):
    model = DNNAutoEncoder(random_state=42, epochs=30)
    assert model.get_params() == {"input_dimension": 20, "encoding_dimension": 10, "epochs": 30, "random_state": 42}
    model.fit(rows)
    assert model.n_features_in_ == 5 and model.input_dimension == 20  # sized from the data, setting untouched
    assert model.predict(rows).shape == rows.shape
    windows = rows[:40].reshape(8, 5, 5)
    assert DNNAutoEncoder(random_state=1, epochs=2).fit(windows).predict(windows).shape == (8, 5, 5)
    scores = model.anomaly_score(rows)
    assert scores.shape == (240,) and np.argmax(scores) == 17


def test_seeded_training_repeats_and_pickles(rows):
    a = DNNAutoEncoder(random_state=3, epochs=5).fit(rows)
    b = DNNAutoEncoder(random_state=3, epochs=5).fit(rows)
    np.testing.assert_array_equal(a.weights_, b.weights_)
    assert a.weights_.dtype == np.float32
    again = pickle.loads(pickle.dumps(a))
    np.testing.assert_array_equal(again.predict(rows), a.predict(rows))
    np.random.seed(5)
    c = DNNAutoEncoder(epochs=2).fit(rows).weights_
    np.random.seed(5)
    np.testing.assert_array_equal(DNNAutoEncoder(epochs=2).fit(rows).weights_, c)
    assert type(clone(a)) is DNNAutoEncoder and not hasattr(clone(a), "weights_")


@pytest.mark.parametrize("make, X, match", [
    (lambda: DNNAutoEncoder(epochs=0), np.ones((5, 2)), "epochs"),
    (lambda: DNNAutoEncoder(), np.ones(5), "rows of values"),
    (lambda: DNNAutoEncoder(), np.array([[1.0, np.inf]] * 4), "NaN"),
])
def test_bad_input(make, X, match):
    with pytest.raises(ValueError, match=match):
        make().fit(X)


def test_width_is_checked(rows):
    model = DNNAutoEncoder(random_state=0, epochs=1).fit(rows)
    with pytest.raises(ValueError, match="features"):
        model.predict(rows[:, :3])
