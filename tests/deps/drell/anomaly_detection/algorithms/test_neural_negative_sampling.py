"""NeuralNetworkNSA and its LibTorch network: sampling, training, the sign rule, seeding,
copies and pickling."""
import copy
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neural_negative_sampling import (
    DenseBinaryClassifier, NeuralNetworkNSA)

FAST = dict(scale=True, sample_ratio=3.0, sample_delta=0.05, epochs=3, verbose=0, n_hidden_layers=1)


class FixedScores:
    """A caller's own model with the network's fit and predict shape."""

    def __init__(self, scores):
        self.scores, self.fitted = np.asarray(scores, dtype=float), None

    def fit(self, x, y, epochs=None, batch_size=None, verbose=None):
        self.fitted = (x, y, epochs, batch_size, verbose)

    def predict(self, frame, verbose=None):
        return self.scores[: len(frame)].reshape(-1, 1).copy()


@pytest.fixture(scope="module")
def table():
    return np.random.default_rng(2).normal(size=(60, 3)) * [1.0, 5.0, 0.1]


def test_network_shape_weights_and_optimizers():
    assert NeuralNetworkNSA.__doc__ == "Anomaly detection using negative sample selection."
    assert DenseBinaryClassifier(3).count_params() == 761
    catalogue = NeuralNetworkNSA(scale=True, sample_ratio=25.0, sample_delta=0.05, batch_size=10, epochs=1,
                                 dropout=0.85, layer_width=150, n_hidden_layers=2)
    net = catalogue._get_model(input_dim=1, dropout=0.85, layer_width=150, n_hidden_layers=2)
    assert net.count_params() == 45751
    x = np.random.default_rng(0).normal(size=(30, 3))
    y = (x[:, 0] > 0).astype(int)
    for name in ("adam", "sgd", "rmsprop", "adagrad"):
        out = DenseBinaryClassifier(3, optimizer=name, seed=1).fit(x, y, epochs=2, batch_size=8, verbose=0).predict(x)
        assert out.shape == (30, 1) and np.all((out >= 0) & (out <= 1))
    for bad in ("adamw", None, object()):
        with pytest.raises(ValueError, match="optimizer must be one of"):
            DenseBinaryClassifier(3, optimizer=bad)
    with pytest.raises(ValueError, match="rows of 3 values"):
        DenseBinaryClassifier(3).predict(np.zeros((2, 4)))
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        DenseBinaryClassifier(3).fit(x, y, batch_size=0)


def test_one_network_used_from_several_threads():
    from concurrent.futures import ThreadPoolExecutor
    x = np.random.default_rng(0).normal(size=(200, 3))
    y = (x[:, 0] > 0).astype(int)
    net = DenseBinaryClassifier(3, seed=2)
    with ThreadPoolExecutor(4) as pool:
        jobs = [pool.submit(net.fit, x, y, epochs=3, batch_size=5, verbose=0) for _ in range(4)]
        jobs += [pool.submit(net.predict, x) for _ in range(4)] + [pool.submit(pickle.dumps, net) for _ in range(2)]
        for job in jobs:
            job.result()
    assert net.predict(x).shape == (200, 1)


def test_training_learns_and_verbose_prints_one_line_per_epoch(capsys):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(200, 2)).astype(np.float32)
    y = (x[:, 0] + x[:, 1] > 0).astype(int)
    net = DenseBinaryClassifier(2, dropout=0.0, layer_width=16, n_hidden_layers=1, seed=3)
    net.fit(x, y, epochs=40, batch_size=20, verbose=2)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 40 and lines[0].startswith("Epoch 1/40")
    assert np.mean((net.predict(x)[:, 0] > 0.5) == y) > 0.9
    net.predict(x, verbose=1)
    assert capsys.readouterr().out == ""


def test_sampling_counts_ranges_and_seeding():
    det = NeuralNetworkNSA(scale=False, sample_ratio=0.25, sample_delta=0.05)
    pos = pd.DataFrame({0: np.linspace(0, 10, 10), 1: np.full(10, 3.0)})
    assert len(det._generate_training_samples(pos)) == 12 and "class_label" not in pos
    det.sample_ratio = 0.05
    assert det._generate_training_samples(pos)["class_label"].tolist() == [1] * 10
    neg = det._get_neg_sample(pd.DataFrame({0: np.linspace(0, 10, 40), 1: np.full(40, 3.0)}), 1000)
    assert len(neg) == 1000 and neg[0].min() >= -0.5 and neg[0].max() < 10.5 and neg[0].min() < -0.3
    assert (neg[1] == 3.0).all()
    det.sample_delta = 0
    neg = det._get_neg_sample(pos, 500)
    assert neg[0].min() >= 0 and neg[0].max() < 10
    det.sample_ratio = 25.0
    assert (det._generate_training_samples(pd.DataFrame({0: np.arange(40.0)}))["class_label"] == 0).sum() == 1000
    # the same seed gives the same synthetic rows and order
    tables = []
    for _ in range(2):
        np.random.seed(5)
        tables.append(det._generate_training_samples(pos))
    pd.testing.assert_frame_equal(*tables)


def test_fit_is_reproducible_and_scores_by_the_network(table):
    before = table.copy()
    a = NeuralNetworkNSA(**FAST).fit(table)
    np.testing.assert_array_equal(table, before)
    b = NeuralNetworkNSA(**FAST).fit(pd.DataFrame(table, columns=["x", "y", "z"]))
    sa = a.anomaly_score(table)
    assert sa.shape == (60,) and sa.dtype == np.float32 and np.all((sa >= 0) & (sa <= 1))
    np.testing.assert_array_equal(b.anomaly_score(pd.DataFrame(table, columns=["p", "q", "r"])), sa)
    np.testing.assert_array_equal(a.decision_function(table), sa)
    assert a.data_col == [0, 1, 2] and a.scaler is not None
    # a second fit goes on training the same network
    net = a.base_model
    a.fit(table)
    assert a.base_model is net and not np.array_equal(a.anomaly_score(table), sa)
    with pytest.raises(NotFittedError):
        NeuralNetworkNSA(**FAST).anomaly_score(table)


def test_copies_pickles_and_clones_keep_the_trained_network(table):
    det = NeuralNetworkNSA(**FAST).fit(table)
    scores = det.anomaly_score(table)
    for other in (pickle.loads(pickle.dumps(det)), copy.deepcopy(det), clone(det)):
        assert other.base_model is not det.base_model
        if other.scaler is not None:
            np.testing.assert_array_equal(other.anomaly_score(table), scores)
    cloned = clone(det)  # holds a copy of the trained network (the parameter base_model)
    np.testing.assert_array_equal(cloned.base_model.predict(table[:5]), det.base_model.predict(table[:5]))
    # a restored network trains on exactly as the original does (weights, optimizer, generator)
    x, y = table[:20], np.arange(20) % 2
    twin = pickle.loads(pickle.dumps(det.base_model))
    assert twin == det.base_model == cloned.base_model and twin != DenseBinaryClassifier(3)
    det.base_model.fit(x, y, epochs=2, batch_size=4, verbose=0)
    assert twin != det.base_model
    twin.fit(x, y, epochs=2, batch_size=4, verbose=0)
    np.testing.assert_array_equal(twin.predict(table), det.base_model.predict(table))


@pytest.mark.parametrize("sign,scores,expected", [
    (-1, [0.8, 0.81, 0.0, np.nan], [-1, 1, -1, np.nan]),
    (1, [0.8, 0.81, 0.79, np.nan], [-1, -1, 1, np.nan]),
])
def test_sign_rule_with_a_callers_own_model(sign, scores, expected):
    model = FixedScores(scores)
    det = NeuralNetworkNSA(scale=False, sample_ratio=1.0, sample_delta=0.0, base_model=model, score_sign=sign,
                           epochs=7, batch_size=3, verbose=0)
    X = np.arange(8.0).reshape(4, 2)
    assert det.fit(X) is det and model.fitted[2:] == (7, 3, 0) and len(model.fitted[0]) == 8
    np.testing.assert_array_equal(det.predict(X), expected)


def test_libtorch_loads_on_the_first_network_only():
    code = ("import zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neural_negative_sampling as m\n"
            "maps = lambda: 'libtorch' in open('/proc/self/maps').read()\n"
            "before = maps(); m.DenseBinaryClassifier(2); print(before, maps())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "True"]


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(input_dim=2 ** 62), ValueError,
     r"^DenseBinaryClassifier: a network of input_dim=4611686018427387904, layer_width=8 and n_hidden_layers=10 "
     r"would hold 36893488147419103969 weights, more than the cap of 2\*\*28 \(268435456\): lower input_dim, "
     r"layer_width or n_hidden_layers$"),
    (dict(input_dim=10, n_hidden_layers=10 ** 7), ValueError, "would hold 720000097 weights, more than the cap"),
    (dict(input_dim=3, layer_width=2 ** 15), ValueError, "layer_width=32768 .* more than the cap"),
    (dict(input_dim=2 ** 64), OverflowError,
     r"^The 'input_dim' parameter of DenseBinaryClassifier must be an int that fits in 64 bits\. "
     r"Got 18446744073709551616 instead\.$"),
    (dict(input_dim=np.arange(3)), TypeError, r"^The 'input_dim' parameter of DenseBinaryClassifier must be int\."),
])
def test_network_sizes_are_checked_before_anything_is_allocated(kwargs, error, text):
    with pytest.raises(error, match=text) as e:
        DenseBinaryClassifier(**kwargs)
    assert "Exception raised from" not in str(e.value)

