"""The static autoencoder graph: inputs, bottleneck, dropout, losses, training and read-out."""
import importlib
import pickle

import numpy as np
import pytest

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
stat = importlib.import_module(PKG + ".static_autoencoder_model")
S = stat.static_autoencoder_oh
K = stat.GraphKeys
DESCR = [("discrete", 5), ("discrete", 3), ("discrete", 4)]


def feed(n=30, seed=2, descr=DESCR):
    rng = np.random.RandomState(seed)
    X = np.stack([rng.randint(0, c, n) for _, c in descr], axis=-1)
    return S.create_input_feed_list(descr, X)


def test_inputs_and_wrapper_settings():
    s = S(DESCR)
    w, g = s.get_model_graph([6, 2, 6], checkpoint_path="/x/ck", max_checkpoints=3)
    assert [(r.name, r.shape) for r in g.get_collection(K.INPUTS)] == [
        ("seg0_inputoh", (None, 5)), ("seg1_inputoh", (None, 3)), ("seg2_inputoh", (None, 4))]
    assert w.inputs == g.get_collection(K.INPUTS)
    assert s.inputs.shape == (None, 12) and s.inputs.graph is g
    assert (w.checkpoint_path, w.max_checkpoints, w.tensorboard_dir) == ("/x/ck", 3, "/tmp/tensorboard_log")
    X = feed()
    assert w.predict(X).shape == (30, 12) and w.predict(X).dtype == np.float32
    np.testing.assert_array_equal(w.run(s.inputs, X), np.concatenate(X, -1))


@pytest.mark.parametrize("nhidden, index, width", [
    ([64, 16, 64], 1, 16), ([32, 8, 8, 32], 1, 8), ([8], 0, 8), ((5, 3), 1, 3)])
def test_bottleneck(nhidden, index, width):
    w, g = S(DESCR).get_model_graph(nhidden)
    (ref,) = g.get_collection(K.BOTTLENECK)
    assert ref.name == f"hidden_{index}" and ref.shape == (None, width)
    assert w.encode(feed()).shape == (30, width)
    shapes = {n: a.shape for n, a in g._get_weights().items()}
    assert shapes[f"FullyConnected_{len(nhidden)}/W"] == (nhidden[-1], 12)
    assert len(g.get_collection(K.REGULARIZATION_LOSSES)) == len(nhidden)


@pytest.mark.parametrize("descr, kwargs, error, text", [
    (DESCR, dict(nhidden=[4], which_loss="ce"), ValueError, "ERROR: unknown loss requested (ce)"),
    (DESCR, dict(nhidden=[4], which_loss=None), ValueError, "ERROR: unknown loss requested (None)"),
    ([("discrete", 2), ("vector", 3)], dict(nhidden=[4]), RuntimeError,
     "This implementation does not allow vector input."),
    ([("discrete",)], dict(nhidden=[4]), ValueError, ""),
    (DESCR, dict(nhidden=[]), ValueError, ""),
    (DESCR, dict(nhidden=[4, 0]), ValueError, ""),
    (DESCR, dict(nhidden=[4], dropoutp=1.0), ValueError, "dropoutp"),
    (DESCR, dict(nhidden=[4], activation="swishy"), ValueError, "swishy"),
])
def test_refusals(descr, kwargs, error, text):
    with pytest.raises(error) as e:
        S(descr).get_model_graph(**kwargs)
    assert text in str(e.value)


@pytest.mark.parametrize("which", ["CE", "mean_square"])
def test_objective_is_the_loss_plus_decay(which):
    s = S(DESCR)
    w, g = s.get_model_graph([6, 3], which_loss=which)
    X = feed()
    onehot = np.concatenate(X, -1)
    loss = s._cross_entropy if which == "CE" else s._mean_square_autoloss
    weights = g._get_weights()
    decay = sum(0.0005 * (weights[f"{n}/W"].astype(np.float64) ** 2).sum()
                for n in ["FullyConnected", "FullyConnected_1"])
    assert sum(float(r) for r in g.get_collection(K.REGULARIZATION_LOSSES)) == pytest.approx(decay, rel=1e-5)
    assert g._objective(X) == pytest.approx(loss(w.predict(X), onehot) + decay, rel=1e-5)


@pytest.mark.parametrize("dropoutp, differs", [(None, False), (0, False), (0.5, True)])
def test_dropout_only_in_training(dropoutp, differs):
    w, g = S(DESCR).get_model_graph([6, 3], dropoutp=dropoutp)
    X = feed()
    np.testing.assert_array_equal(w.predict(X), w.predict(X))
    before = g._objective(X)
    w.fit(X, n_epoch=1, batch_size=30)  # one batch: its loss is taken before the step
    assert (w.history[0]["loss"] != pytest.approx(before, rel=1e-6)) == differs


def test_training_and_read_out(tmp_path):
    np.random.seed(5)
    s = S(DESCR)
    w, g = s.get_model_graph([16, 4, 16], learning_rate=0.01, checkpoint_path=str(tmp_path / "m" / "ck"))
    X = feed(n=200)
    before = g._objective(X)
    w.fit(X, Y_targets=["ignored"], n_epoch=4, batch_size=32, validation_set=(X, None))
    assert g._objective(X) < before and w.global_step == 28
    assert sorted(p.name for p in (tmp_path / "m").iterdir()) == ["ck-14", "ck-21", "ck-28", "ck-7"]
    code = w.encode(X)
    np.testing.assert_array_equal(code, w.run(g.get_collection(K.BOTTLENECK)[0], X))
    w2, g2 = S(DESCR).get_model_graph([16, 4, 16])
    w2.load(str(tmp_path / "m" / "ck-28"))
    np.testing.assert_array_equal(w2.encode(X), code)
    w3 = pickle.loads(pickle.dumps(w))
    np.testing.assert_array_equal(w3.predict(X), w.predict(X))
    with pytest.raises(ValueError, match="ck-28"):
        S(DESCR).get_model_graph([16, 5, 16])[0].load(str(tmp_path / "m" / "ck-28"))
