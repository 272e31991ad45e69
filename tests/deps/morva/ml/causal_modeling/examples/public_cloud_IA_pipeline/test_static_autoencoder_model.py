import importlib
import math

import numpy as np
import pytest

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
stat = importlib.import_module(PKG + ".static_autoencoder_model")
seq = importlib.import_module(PKG + ".sequence_autoencoder_model")
S = stat.static_autoencoder_oh


def test_module_setup():
    import static_autoencoder_model as bare

    assert bare is stat
    assert stat.DISCRETE_KEYWORD == "discrete"
    assert stat.GraphKeys is seq.GraphKeys
    assert stat.GraphKeys.BOTTLENECK == "bottleneck"


def test_constructor():
    descr = [("discrete", 3)]
    s = S(descr)
    assert s.input_descr is descr and s.inputs is None
    for bad in ([], tuple(descr), None):
        with pytest.raises(AssertionError) as e:
            S(bad)
        assert e.value.args == ()


def test_feed_list():
    descr = [("discrete", 5), ("discrete", 3), ("discrete", 4)]
    X = np.array([[4, 0, 3, 9, 9], [0, 2.7, -0.5, 1, 1]])
    out = S.create_input_feed_list(descr, X)
    assert [a.shape for a in out] == [(2, 5), (2, 3), (2, 4)]
    np.testing.assert_array_equal([a.argmax(1) for a in out], [[4, 0], [0, 2], [3, 0]])
    assert all(a.dtype == np.float64 and (a.sum(1) == 1).all() for a in out)
    assert S.create_input_feed_list([], np.zeros((3, 2))) == []


@pytest.mark.parametrize("descr, X, error, text", [
    ([("discrete", 2), ("discrete", 3)], np.array([[0, 3]]), RuntimeError,
     "ERROR: interpreting input data segment (dims 1:2) as discrete symbol seq.(range=3:3, but vocab is [0,2])"),
    ([("discrete", 2)], np.array([[-1], [1]]), RuntimeError, "(range=-1:1, but vocab is [0,1])"),
    ([("discrete", 2)] * 3, np.zeros((2, 2)), AssertionError, None),
    ([("discrete", 2), ("vector", 3)], np.zeros((1, 2)), RuntimeError,
     "ERROR: unsupported keyword in inp_def (vector)"),
    ([("discrete",)], np.zeros((1, 1)), ValueError, None),
    ([("discrete", 2)], np.zeros((0, 1)), ValueError, None),
])
def test_feed_list_errors(descr, X, error, text):
    with pytest.raises(error) as e:
        S.create_input_feed_list(descr, X)
    if text:
        assert str(e.value) == text or text in str(e.value)


def test_losses():
    s = S([("discrete", 2), ("discrete", 2)])
    onehot = np.array([[1.0, 0, 0, 1], [0, 1, 1, 0]])
    assert s._mean_square_autoloss(onehot, onehot) == 0.0
    assert s._cross_entropy(np.zeros((2, 4)), onehot) == pytest.approx(math.log(4))
    preds = np.random.default_rng(0).normal(size=(2, 4))
    logp = preds - np.log(np.exp(preds).sum(1, keepdims=True))
    assert s._cross_entropy(preds, onehot) == pytest.approx(-(onehot / 2 * logp).sum(1).mean())
    one = S([("discrete", 4)])
    assert one._cross_entropy(preds, onehot[:, :4] * 0 + np.eye(4)[[1, 2]]) == pytest.approx(
        -logp[[0, 1], [1, 2]].mean())
