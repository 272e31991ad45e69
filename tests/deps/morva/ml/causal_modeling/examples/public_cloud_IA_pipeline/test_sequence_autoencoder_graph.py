"""The sequence encoder-decoder graph: inputs, cells, encoder, hidden-state autoencoder,
decoder, collections, the training set-up, snapshots and the wrapper."""
import copy
import importlib
import os
import pickle

import numpy as np
import pytest

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
sam = importlib.import_module(PKG + ".sequence_autoencoder_model")
stat = importlib.import_module(PKG + ".static_autoencoder_model")
from zentra_ts_libs import _nn_graph  # noqa: E402

M = sam.sequence_autoencoder_model
K = sam.GraphKeys
DESCR = [("discrete", 5), ("discrete", 3)]


@pytest.fixture(autouse=True)
def in_tmp_dir(tmp_path, monkeypatch):
    """Without a checkpoint path the snapshots go to "s2s_checkpoint.tfl-<step>" in the working directory."""
    monkeypatch.chdir(tmp_path)


def feed(n=12, T=6, seed=3, descr=DESCR):
    rng = np.random.RandomState(seed)
    X = np.stack([rng.randint(0, c, (n, T)) for _, c in descr], axis=-1)
    return M.create_input_feed_list(descr, X)


def build(T=6, out=None, descr=DESCR, **kw):
    m = M(T, list(descr), out_seq_len=out, **kw.pop("model", {}))
    wrapper, graph = m.get_model_graph(**kw)
    return m, wrapper, graph


def test_inputs_widths_and_steps():
    m, w, g = build(T=6, out=4, cell_size=7)
    names = [(r.name, r.shape) for r in g.get_collection(K.INPUTS)]
    assert names == [("seg0_inputoh", (None, 6, 5)), ("seg1_inputoh", (None, 6, 3)),
                     ("seg0_decinoh", (None, 4, 5)), ("seg1_decinoh", (None, 4, 3)),
                     ("seg0_outputoh", (None, 4, 5)), ("seg1_outputoh", (None, 4, 3))]
    assert [r.name for r in w.inputs] == [n for n, _ in names]
    assert m.dec_inp_dim == m.out_seq_dim == 8
    assert len(m.inputs) == len(m.outputs) == 4 and all(r.shape == (None, 8) for r in m.inputs + m.outputs)
    assert g is m.graph
    enc, dec = feed(T=6), feed(T=4, seed=5)
    assert w.predict(enc + dec + dec).shape == (12, 4, 8)
    # the decoder input of step t is the given step t - 1; the targets are the given steps
    values = w.run([m.inputs[2], m.outputs[1]], enc + dec + dec)
    np.testing.assert_array_equal(values[0], np.concatenate(dec, -1)[:, 1])
    np.testing.assert_array_equal(values[1], np.concatenate(dec, -1)[:, 1])


@pytest.mark.parametrize("go", [-1, 0.5])
def test_go_step_is_go_value(go):
    m, w, g = build(model=dict(go_value=go))
    np.testing.assert_array_equal(w.run(m.inputs[0], feed() * 3), np.full((12, 8), go, np.float32))


def test_collections():
    m, w, g = build(T=5, cell_size=4)
    (state,) = g.get_collection(K.HIDDEN_STATE)
    assert isinstance(state, _nn_graph.LSTMStateTuple) and state.h.shape == (None, 4)
    assert set(state._asdict()) == {"c", "h"}
    (states,) = g.get_collection(K.WHITEBOX_FEATURES)
    (outputs,) = g.get_collection(K.LAYER_VARIABLES + "/seq2seq_model")
    assert len(states) == len(outputs) == 5 and outputs[0].shape == (None, 8)
    assert g.get_collection(K.BOTTLENECK_FEATURES) == [] and g.get_collection(K.ATTENTION_MASKS) == []
    assert g.get_collection("nothing here") == []
    g.get_collection(K.INPUTS).clear()
    assert len(g.get_collection(K.INPUTS)) == 6
    # the per-step outputs stacked are the network output; the last step state's h is the last output's input
    X = feed(T=5) * 3
    net = w.predict(X)
    steps = w.run(outputs, X)
    np.testing.assert_allclose(np.stack(steps, 1), net, atol=1e-6)
    last = w.run(states[-1], X)
    assert last.c.shape == last.h.shape == (12, 4)


@pytest.mark.parametrize("layers, hidden, bottleneck, widths", [
    (1, [16, 4, 16], ["hidden_ae_h_1_0"], [4]),
    (1, [8, 4, 4], ["hidden_ae_h_1_0"], [4]),
    (1, [8], ["hidden_ae_h_0_0"], [8]),
    (2, [16, 4, 16], ["hidden_ae_h_1_0", "hidden_ae_h_1_1"], [4, 4]),
])
def test_hidden_state_autoencoder(layers, hidden, bottleneck, widths):
    m, w, g = build(cell_size=32, num_layers=layers, model=dict(hidden_state_ae_layers=hidden))
    items = g.get_collection(K.BOTTLENECK_FEATURES)
    assert [r.name for r in items] == bottleneck and [r.shape for r in items] == [(None, x) for x in widths]
    shapes = {n: a.shape for n, a in g._get_weights().items()}
    n = len(hidden)
    for l in range(layers):
        for path in "hc":
            assert shapes[f"basic_rnn_seq2seq/hidden_ae_{path}_0_{l}/W"] == (32 * layers, hidden[0])
            assert shapes[f"basic_rnn_seq2seq/hidden_ae_{path}_{n}_{l}/W"] == (hidden[-1], 32)
    (raw,) = g.get_collection(K.HIDDEN_STATE)
    if layers == 1:
        assert isinstance(raw, _nn_graph.LSTMStateTuple)
    else:
        assert isinstance(raw, tuple) and len(raw) == 2 and all(isinstance(s, _nn_graph.LSTMStateTuple) for s in raw)
    X = feed()
    got = w.run(items, X)  # the encoder arrays alone are enough
    assert [a.shape for a in got] == [(12, x) for x in widths]
    assert w.predict(X * 3).shape == (12, 6, 8)


@pytest.mark.parametrize("hidden, error", [((16, 4), AssertionError), ([], ValueError), ([4, 0], ValueError)])
def test_hidden_state_refusals(hidden, error):
    with pytest.raises(error):
        build(model=dict(hidden_state_ae_layers=hidden))


class NoTupleArg:
    args = ["self", "cells"]


@pytest.mark.parametrize("kwargs, model, error, text", [
    (dict(mode="eval"), {}, AssertionError, ""),
    ({}, dict(seq2seq_model="attention_rnn"), NotImplementedError, "Unknown seq2seq model requested attention_rnn"),
    (dict(cell_type="GRUCell"), {}, AttributeError, "GRUCell"),
    (dict(dec_fuse_previous_from_to=(0, 8)), {}, AssertionError, ""),
    (dict(dec_fuse_previous_from_to=(-1, 3)), {}, AssertionError, ""),
    (dict(dec_fuse_previous_from_to=(1, 2, 3)), {}, AssertionError, ""),
    (dict(dec_fuse_previous_from_to=(5, 2)), {}, ValueError, "changes the decoder input width 8 to 6"),
    (dict(cell_size=0), {}, ValueError, ""),
])
def test_refusals(kwargs, model, error, text):
    m = M(6, DESCR, **model)
    before = m.graph
    with pytest.raises(error) as e:
        m.get_model_graph(**kwargs)
    assert text in str(e.value)
    if error is AssertionError:
        assert e.value.args == ()
    if kwargs.get("mode") == "eval":
        assert m.graph is before


def test_vector_segment_leaves_partial_graph():
    m = M(6, [("discrete", 5), ("vector", 3)])
    with pytest.raises(RuntimeError, match="This implementation does not allow vector input."):
        m.get_model_graph()
    assert [r.name for r in m.graph.get_collection(K.INPUTS)] == ["seg0_inputoh"]


def test_stacked_cells_and_attention_check(monkeypatch):
    m, w, g = build(num_layers=2, cell_size=5, model=dict(att_look_at_all_layers=True))
    (state,) = g.get_collection(K.HIDDEN_STATE)
    assert len(state) == 2 and state[1].h.name == "encoder/state_1/h"
    out = w.encode(feed())
    assert len(out) == 2 and out[0].h.shape == (12, 5)
    build(num_layers=1, model=dict(att_look_at_all_layers=True))  # no stack, no check
    monkeypatch.setattr(sam, "getargspec", lambda f: NoTupleArg)
    with pytest.raises(RuntimeError, match="patched"):
        build(num_layers=2, model=dict(att_look_at_all_layers=True))


def test_keep_probabilities_have_no_effect():
    np.random.seed(4)
    _, w1, _ = build()
    np.random.seed(4)
    _, w2, _ = build(input_keep_prob=0.1, output_keep_prob=0.2, state_keep_prob=0.3, apply_encoder_dropout=True)
    X = feed() * 3
    np.testing.assert_array_equal(w1.predict(X), w2.predict(X))


@pytest.mark.parametrize("mode, verbose, kwargs, lines", [
    ("train", 1, dict(use_previous_from_t=2), []),
    ("predict", 0, {}, []),
    ("predict", 1, dict(use_previous_from_t=2), [
        "INFO: using decoder inputs (GT) for time slot t=1",
        "INFO: using previous decoder output for time slot t=2",
        "INFO: using previous decoder output for time slot t=3"]),
    ("predict", 1, dict(use_previous_from_t=3, dec_fuse_previous_from_to=(2, 5)), [
        "INFO: using decoder inputs (GT) for time slot t=1",
        "INFO: using decoder inputs (GT) for time slot t=2",
        "INFO: using masked FUSION (from/to=2/5) of previous decoder output for time slot t=3"]),
    ("train", 3, {}, []),
])
def test_build_lines(capsys, mode, verbose, kwargs, lines):
    build(T=4, mode=mode, model=dict(verbose=verbose), **kwargs)
    assert capsys.readouterr().out.splitlines() == lines


def test_all_vars_line(capsys):
    build(model=dict(verbose=4))
    (line,) = capsys.readouterr().out.splitlines()
    assert line.startswith("INFO: all_vars = [") and "basic_rnn_seq2seq/rnn_decoder/cell_proj/W" in line


@pytest.mark.parametrize("checkpoint, data_dir, expected", [
    (None, "/models", "/models/s2s_checkpoint.tfl"),
    (None, None, "s2s_checkpoint.tfl"),
    ("", "/models", "/models/s2s_checkpoint.tfl"),
    ("/dev/null", "/models", "/dev/null"),
    (None, "/models/", "/models//s2s_checkpoint.tfl"),
])
def test_checkpoint_path(checkpoint, data_dir, expected):
    _, w, _ = build(checkpoint_path=checkpoint, model=dict(data_dir=data_dir))
    assert w.checkpoint_path == expected
    assert (w.tensorboard_verbose, w.tensorboard_dir, w.max_checkpoints) == (0, "/tmp/tensorboard_log", 0)


def test_independent_graphs():
    m = M(6, DESCR)
    w1, g1 = m.get_model_graph()
    X = feed() * 3
    before = w1.predict(X)
    w2, g2 = m.get_model_graph()
    assert m.graph is g2 and g1 is not g2
    w2.fit(X, n_epoch=1)
    np.testing.assert_array_equal(w1.predict(X), before)
    with pytest.raises(ValueError, match="another graph"):
        w2.run(g1.get_collection(K.INPUTS)[0], X)


def test_missing_and_misshapen_inputs():
    _, w, _ = build()
    X = feed()
    with pytest.raises(ValueError, match="seg0_decinoh"):
        w.predict(X)
    bad = [X[0], X[1][:, :5]]
    with pytest.raises(ValueError, match="seg1_inputoh"):
        w.encode(bad)
    with pytest.raises(ValueError, match="seg1_inputoh"):
        w.encode([X[0], X[1][:5]])
    with pytest.raises(ValueError, match="seg0_inputoh"):
        w.encode([X[0][0]])
    with pytest.raises(ValueError, match="inputs"):
        w.encode(X * 4)
    assert w.encode(X).h.shape == (12, 32)
    # in prediction from step 0 on, the decoder needs the encoder arrays alone
    _, p, _ = build(mode="predict")
    assert p.predict(X).shape == (12, 6, 8)


def test_self_check_road(tmp_path):
    np.random.seed(11)
    descr = [("discrete", 5), ("discrete", 3)]
    X = M.create_input_feed_list(descr, np.stack([np.random.randint(0, 5, (100, 10)),
                                                  np.random.randint(0, 3, (100, 10))], -1))
    m = M(10, descr)
    path = str(tmp_path / "new" / "checkpoints")
    w, _ = m.get_model_graph(cell_size=10, checkpoint_path=path)
    w.fit(X * 3, n_epoch=2, validation_set=(X * 3, None), show_metric=True, batch_size=128, run_id="x",
          shuffle=True)
    assert sorted(os.listdir(tmp_path / "new")) == ["checkpoints-1", "checkpoints-2"]
    assert w.global_step == 2 and [h["epoch"] for h in w.history] == [1, 2]
    assert all("val_loss" in h for h in w.history)
    p, pg = M(10, descr).get_model_graph(mode="predict", cell_size=10)
    p.load(path + "-2")
    assert p.global_step == 2
    np.testing.assert_array_equal(p.encode(X).h, w.encode(X).h)
    np.testing.assert_array_equal(p.run(pg.get_collection(K.HIDDEN_STATE)[0], X).c, w.encode(X).c)
    assert p.predict(X * 3).shape == (100, 10, 8)


def test_default_snapshots_in_the_working_directory(tmp_path):
    _, w, _ = build()
    w.fit(feed() * 3, n_epoch=2, batch_size=12)
    assert sorted(os.listdir(tmp_path)) == ["s2s_checkpoint.tfl-1", "s2s_checkpoint.tfl-2"]


def test_max_checkpoints(tmp_path):
    _, w, _ = build(checkpoint_path=str(tmp_path / "ck"), max_checkpoints=1)
    w.fit(feed() * 3, n_epoch=3, batch_size=4)
    assert os.listdir(tmp_path) == ["ck-9"]


def test_snapshot_refusals(tmp_path):
    _, w, _ = build(cell_size=6)
    good = tmp_path / "good"
    w.save(str(good))
    data = good.read_bytes()
    other = tmp_path / "other"
    build(cell_size=7)[1].save(str(other))
    static = tmp_path / "static"
    stat.static_autoencoder_oh(DESCR).get_model_graph([4])[0].save(str(static))
    (tmp_path / "foreign").write_bytes(b"\x80\x04K\x01." + bytes(100))
    (tmp_path / "truncated").write_bytes(data[:-7])
    (tmp_path / "longer").write_bytes(data + b"x")
    for name in ["foreign", "truncated", "longer", "other", "static"]:
        with pytest.raises(ValueError, match=str(tmp_path / name)):
            w.load(str(tmp_path / name))
    w.load(str(good))
    # the mode does not count
    _, p, _ = build(cell_size=6, mode="predict")
    p.load(str(good))


def test_training_lowers_the_objective_and_repeats():
    X = feed(n=40) * 3
    targets = np.concatenate(X[4:], -1)

    def run(seed):
        np.random.seed(seed)
        m, w, g = build(learning_rate=0.01, model=dict(l2_weight=0.001))
        before = m._sequence_ae_loss_ce(w.predict(X), targets)
        w.fit(X, n_epoch=5, batch_size=8)
        return m, w, before, m._sequence_ae_loss_ce(w.predict(X), targets)

    m, w, before, after = run(1)
    assert after < before
    assert run(1)[3] == after and run(2)[3] != after
    with pytest.raises(ValueError, match="Y_targets"):
        w.fit(X, Y_targets=X)


def test_objective_matches_the_numeric_losses():
    m, w, g = build(model=dict(l2_weight=0.01))
    X = feed() * 3
    regs = g.get_collection(K.REGULARIZATION_LOSSES)
    weights = g._get_weights()
    assert len(regs) == len(weights)
    penalty = sum(float(r) for r in regs)
    assert penalty == pytest.approx(0.005 * sum((v.astype(np.float64) ** 2).sum() for v in weights.values()),
                                    rel=1e-5)
    reference = m._sequence_ae_loss_ce(w.predict(X), np.concatenate(X[4:], -1))
    assert g._objective(X) == pytest.approx(reference, rel=1e-5)
    assert build()[2].get_collection(K.REGULARIZATION_LOSSES) == []
    with pytest.raises(TypeError):
        float(g.get_collection(K.INPUTS)[0])


def test_non_finite_loss_stops_training():
    _, w, g = build()
    X = feed() * 3
    X[4] = X[4] * np.nan
    before = g._get_weights()
    with pytest.raises(FloatingPointError, match="epoch 1"):
        w.fit(X, n_epoch=2)
    after = g._get_weights()
    assert all(np.array_equal(before[k], after[k]) for k in before)


def test_pickle_and_deep_copy_keep_predictions():
    m, w, g = build(model=dict(l2_weight=0.001))
    X = feed() * 3
    w.fit(X, n_epoch=2, batch_size=5)
    w2 = pickle.loads(pickle.dumps(w))
    np.testing.assert_array_equal(w2.predict(X), w.predict(X))
    assert w2.global_step == w.global_step and w2.graph is not g
    assert [r.graph for r in w2.inputs] == [w2.graph] * 6
    m2 = copy.deepcopy(m)
    assert m2.graph is not g and m2.outputs[0].graph is m2.graph
    assert sum(float(r) for r in m2.graph.get_collection(K.REGULARIZATION_LOSSES)) == pytest.approx(
        sum(float(r) for r in g.get_collection(K.REGULARIZATION_LOSSES)))
    w.fit(X, n_epoch=1)  # training the original leaves the copies
    assert not np.array_equal(w2.predict(X), w.predict(X))
