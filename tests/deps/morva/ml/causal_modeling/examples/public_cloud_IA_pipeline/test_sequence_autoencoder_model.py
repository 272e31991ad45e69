import copy
import os
import importlib
import math
import subprocess
import sys

import numpy as np
import pytest

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
sam = importlib.import_module(PKG + ".sequence_autoencoder_model")
M = sam.sequence_autoencoder_model
DESCR = [("discrete", 3), ("discrete", 2)]


def test_import_setup_and_bare_name():
    import sequence_autoencoder_model as bare

    assert bare is sam
    assert sam.DISCRETE_KEYWORD == "discrete"
    assert sam.getargspec is __import__("inspect").getfullargspec
    assert sam.altrnn is sys.modules["modified_multi_rnn"]
    keys = sam.GraphKeys
    assert (keys.ATTENTION_MASKS, keys.WHITEBOX_FEATURES, keys.HIDDEN_STATE, keys.BOTTLENECK_FEATURES) == (
        "attention_masks", "whitebox_features", "hidden_state", "bottleneck_features")
    assert (keys.INPUTS, keys.REGULARIZATION_LOSSES, keys.LAYER_VARIABLES) == (
        "inputs", "regularization_losses", "layer_variables")
    assert M.AVAILABLE_MODELS == ["basic_rnn", "attention_rnn", "basic_rnn_with_variances",
                                  "basic_rnn_with_vardropout"]
    params = list(__import__("inspect").signature(M).parameters)
    assert params == ["in_seq_len", "input_descr", "seq2seq_model", "verbose", "name", "data_dir", "go_value",
                      "l2_weight", "num_att_heads", "att_look_at_all_layers", "nll_variance_mode",
                      "hidden_state_ae_layers", "out_seq_len"]


@pytest.mark.parametrize("bare_first", [False, True])
@pytest.mark.parametrize("name, cls", [("sequence_autoencoder_model", "sequence_autoencoder_model"),
                                       ("static_autoencoder_model", "static_autoencoder_oh")])
def test_bare_name_import_in_a_fresh_process(bare_first, name, cls):
    folder = os.path.dirname(sam.__file__)
    bare = f"import {name} as b"
    full = f"p = importlib.import_module('{PKG}.{name}')"
    first, second = (bare, full) if bare_first else (full, bare)
    code = f"import sys, importlib; sys.path.insert(0, {folder!r}); {first}; {second}; " \
           f"print(p is b, b.{cls} is p.{cls}, b.GraphKeys is p.GraphKeys)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    # the module object itself is shared when the package path is loaded first; the bare copy
    # loaded first carries the package module's very classes and constants
    assert out.stdout.split() == [str(not bare_first), "True", "True"]


def test_constructor_defaults(capsys):
    descr = list(DESCR)
    m = M(5, descr)
    assert m.seq2seq_model == "basic_rnn" and m.in_seq_len == 5 and m.out_seq_len == 5
    assert m.input_descr is descr
    for attr in ("out_seq_dim", "dec_inp_dim", "name", "data_dir", "l2_weight", "regularizer", "graph",
                 "hidden_state_ae"):
        assert getattr(m, attr) is None, attr
    assert (m.verbose, m.go_value, m.num_att_heads, m.att_look_at_all_layers, m.nll_variance_mode) == (
        0, -1, 1, False, 0)
    assert list(vars(m))[:4] == ["seq2seq_model", "in_seq_len", "out_seq_len", "out_seq_dim"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("model, stored", [
    (None, "basic_rnn"), (False, "basic_rnn"), ("", "basic_rnn"), ("attention_rnn", "attention_rnn"),
    ("basic_rnn_with_variances", "basic_rnn_with_variances"),
    ("basic_rnn_with_vardropout", "basic_rnn_with_vardropout")])
def test_model_names(model, stored):
    assert M(3, DESCR, seq2seq_model=model).seq2seq_model == stored


@pytest.mark.parametrize("kwargs", [dict(seq2seq_model="lstm"), dict(seq2seq_model=True),
                                    dict(input_descr=[]), dict(input_descr=tuple(DESCR))])
def test_constructor_assertions(kwargs):
    args = dict(in_seq_len=3, input_descr=DESCR) | kwargs
    with pytest.raises(AssertionError) as e:
        M(**args)
    assert e.value.args == ()


def test_constructor_assertions_hold_under_optimise():
    code = f"from {PKG}.sequence_autoencoder_model import sequence_autoencoder_model as M\n" \
           "try:\n    M(3, [])\nexcept AssertionError:\n    print('refused')"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "refused"


@pytest.mark.parametrize("weight, stored, factor", [
    (0.001, 0.001, 0.0005), (1, 1.0, 0.5), ("0.1", 0.1, 0.05), (0, 0.0, None), (0.0, 0.0, None),
    (-0.5, -0.5, None)])
def test_l2_weight(weight, stored, factor):
    m = M(3, DESCR, l2_weight=weight)
    assert m.l2_weight == stored and type(m.l2_weight) is float
    if factor is None:
        assert m.regularizer is None
    else:
        assert m.regularizer.l == pytest.approx(factor)
        assert m.regularizer(np.array([[1.0, 2.0]])) == pytest.approx(5 * factor)


def test_l2_weight_conversion_error():
    with pytest.raises(ValueError):
        M(3, DESCR, l2_weight="heavy")


@pytest.mark.parametrize("verbose, out_len, printed", [
    (1, 4, True), (True, 4, True), (0, 4, False), (None, 4, False), (1, 3, False), (1, None, False)])
def test_prediction_warning(capsys, verbose, out_len, printed):
    m = M(3, DESCR, verbose=verbose, out_seq_len=out_len)
    assert capsys.readouterr().out == ("WARN: AE re-configured for prediction!\n" if printed else "")
    assert m.verbose is (verbose if verbose else 0) or m.verbose == (verbose if verbose else 0)


def test_out_seq_len_zero_stays():
    assert M(3, DESCR, out_seq_len=0).out_seq_len == 0


def test_rectify_is_a_no_op():
    assert M.rectify_tf2_tflearn_issues() is None


# feed lists ---------------------------------------------------------------------------------------

def test_feed_list_values():
    X = np.array([[[0, 1], [2, 0]], [[1, 1], [2.7, -0.5]]])
    out = M.create_input_feed_list(DESCR, X)
    assert [a.shape for a in out] == [(2, 2, 3), (2, 2, 2)]
    assert all(a.dtype == np.float64 for a in out)
    np.testing.assert_array_equal(out[0].argmax(-1), [[0, 2], [1, 2]])
    np.testing.assert_array_equal(out[1].argmax(-1), [[1, 0], [1, 0]])
    assert all((a.sum(-1) == 1).all() for a in out)


@pytest.mark.parametrize("descr, X, error, text", [
    ([("discrete", 5)], np.stack([np.r_[0:4, 0], np.r_[1:10:2]], 1)[:, :, None], RuntimeError,
     "ERROR: interpreting input data segment 0 as discrete symbol seq.(range=[1,9] but vocab is [0,4])"),
    ([("discrete", 3), ("discrete", 2)], np.array([[[0, 2]]]), RuntimeError,
     "ERROR: interpreting input data segment 1 as discrete symbol seq.(range=[2,2] but vocab is [0,1])"),
    ([("discrete", 3), ("discrete", 2)], np.array([[[-1, 0]]]), RuntimeError,
     "ERROR: interpreting input data segment 0 as discrete symbol seq.(range=[-1,-1] but vocab is [0,2])"),
    ([("discrete", 3), ("vector", 2)], np.zeros((1, 1, 2)), RuntimeError,
     "ERROR: unsupported keyword in inp_def (vector)"),
    ([("Discrete", 3)], np.zeros((1, 1, 1)), RuntimeError, "ERROR: unsupported keyword in inp_def (Discrete)"),
    ([("discrete", 3, 1)], np.zeros((1, 1, 1)), ValueError, None),
    ([("discrete", 3)], np.zeros((1, 1, 2)), AssertionError, None),
    ([("discrete", 3)], np.zeros((0, 2, 1)), ValueError, None),
    ([("discrete", 3)], np.full((1, 1, 1), np.nan), RuntimeError, "range=[-2147483648,-2147483648]"),
    ([("discrete", 3)], np.full((1, 1, 1), 1e30), RuntimeError, "vocab is [0,2]"),
])
@pytest.mark.filterwarnings("ignore:invalid value encountered in cast")
def test_feed_list_errors(descr, X, error, text):
    with pytest.raises(error) as e:
        M.create_input_feed_list(descr, X)
    if text:
        assert text in str(e.value)


def test_feed_list_edges():
    assert M.create_input_feed_list([], np.zeros((2, 3, 0))) == []
    out = M.create_input_feed_list([("discrete", 4)], np.zeros((2, 0, 1)))
    assert out[0].shape == (2, 0, 4)
    top = M.create_input_feed_list([("discrete", 4)], np.full((1, 1, 1), 3.0))
    assert top[0][0, 0, 3] == 1.0


# losses -------------------------------------------------------------------------------------------

def test_step_losses_worked_values():
    assert M._mean_square_loss(np.array([[0.0, 1.0]]), np.array([[1.0, 1.0]])) == pytest.approx(0.5)
    nll = M._mean_loglikelihood_loss(np.array([[0.0, 1.0]]), np.array([[1.0, 1.0]]), np.array([[math.log(2), 0]]))
    assert nll == pytest.approx(0.596574, abs=1e-6)
    labels = np.array([[0.5, 0, 0, 0.5]])
    assert M._cross_entropy(labels, np.zeros((1, 4))) == pytest.approx(math.log(4))
    ce = M._cross_entropy(np.array([[0, 1, 0], [1, 0, 0.0]]), np.array([[0, 2, 0], [0, 0, 0.0]]))
    assert ce == pytest.approx(0.669079, abs=1e-6)
    assert M._cross_entropy(np.array([[0, 2, 0], [0, 0, 0.0]]), np.array([[0, 1, 0], [1, 0, 0.0]])) != \
        pytest.approx(ce)
    t, p, v = np.array([[1.0, 2.0]]), np.array([[0.0, 4.0]]), np.array([[0.3, -1.0]])
    assert M._mean_loglikelihood_loss_no_variance(t, p, v) == M._mean_square_loss(t, p)
    assert M._mean_loglikelihood_loss(t, p, np.zeros((1, 2))) == pytest.approx(M._mean_square_loss(t, p))
    assert M._mean_loglikelihood_loss(t, t, v) == pytest.approx(v.mean())


def test_seq_loss_by_example():
    rng = np.random.default_rng(0)
    logits = [rng.normal(size=(4, 3)) for _ in range(3)]
    targets = [rng.normal(size=(4, 3)) for _ in range(3)]
    steps = M._seq_loss_by_example(logits, targets, average_across_timesteps=False, normfactor=2.0)
    assert isinstance(steps, list) and len(steps) == 3
    for s, lg, tg in zip(steps, logits, targets):
        assert s == pytest.approx(np.mean((lg - tg / 2) ** 2))
    assert M._seq_loss_by_example(logits, targets, normfactor=2.0) == pytest.approx(np.mean(steps))
    seen = []
    M._seq_loss_by_example(logits[:1], targets[:1], loss_function=lambda a, b: seen.append((a, b)) or 0.0)
    assert seen[0][0] is not targets[0] and seen[0][1] is logits[0]
    with pytest.raises(ValueError) as e:
        M._seq_loss_by_example(logits, targets + targets[:1])
    assert str(e.value) == "Lengths of logits, and targets must be the same 3, 4."


def test_seq_loss_with_variance_by_example():
    rng = np.random.default_rng(1)
    targets = [rng.normal(size=(2, 3)) for _ in range(2)]
    logits = [rng.normal(size=(2, 6)) for _ in range(2)]
    got = M._seq_loss_with_variance_by_example(logits, targets, average_across_timesteps=False)
    for g, lg, tg in zip(got, logits, targets):
        assert g == pytest.approx(np.mean((lg[:, :3] - tg) ** 2 / np.exp(lg[:, 3:]) + lg[:, 3:]))
    for w in (5, 7):
        with pytest.raises(AssertionError):
            M._seq_loss_with_variance_by_example([np.zeros((2, w))], targets[:1])
    # only the first pair is compared
    shapes = []
    M._seq_loss_with_variance_by_example([logits[0], np.zeros((2, 8))], targets,
                                         loss_function=lambda t, mu, lv: shapes.append((mu.shape, lv.shape)) or 0.0)
    assert shapes == [((2, 3), (2, 3)), ((2, 3), (2, 5))]
    with pytest.raises(ValueError, match=r"same 1, 2\.$"):
        M._seq_loss_with_variance_by_example(logits[:1], targets)
    with pytest.raises(IndexError):
        M._seq_loss_with_variance_by_example([], [])


class FakeGraph:
    def __init__(self, penalties):
        self.penalties = penalties

    def get_collection(self, key):
        return list(self.penalties) if key == "regularization_losses" else []


def test_sequence_losses(capsys):
    m = M(2, DESCR, verbose=3)
    rng = np.random.default_rng(2)
    y_pred = rng.normal(size=(4, 2, 5))
    y_true = np.zeros((4, 2, 5))
    y_true[:, :, 1] = 1
    y_true[:, :, 3] = 1
    ce = m._sequence_ae_loss_ce(y_pred, y_true)
    expect = np.mean([M._cross_entropy(y_true[:, t] / 2, y_pred[:, t]) for t in range(2)])
    assert ce == pytest.approx(expect)
    assert capsys.readouterr().out.startswith("my_sequence_loss y_pred=")
    mse = m._sequence_loss(y_pred, y_true)
    assert mse == pytest.approx(np.mean((y_pred - y_true) ** 2))
    assert ", y_true=" in capsys.readouterr().out
    m.graph = FakeGraph([0.25, 0.5])
    assert m._sequence_ae_loss_ce(y_pred, y_true) == pytest.approx(expect + 0.75)
    assert m._sequence_loss(y_pred, y_true) == pytest.approx(mse + 0.75)
    m.graph = FakeGraph([])
    assert m._sequence_loss(y_pred, y_true) == pytest.approx(mse)
    with pytest.raises(ValueError, match="same 2, 3"):
        m._sequence_ae_loss_ce(y_pred, np.zeros((4, 3, 5)))
    capsys.readouterr()
    m.verbose = 2
    m._sequence_loss(y_pred, y_true)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("mode, with_variance", [(0, True), (1, True), (2, False)])
def test_sequence_loss_with_variances(capsys, mode, with_variance):
    m = M(2, DESCR, nll_variance_mode=mode, verbose=3)
    rng = np.random.default_rng(3)
    y_pred, y_true = rng.normal(size=(3, 2, 4)), rng.normal(size=(3, 2, 2))
    got = m._sequence_loss_with_variances(y_pred, y_true)
    mu, lv = y_pred[..., :2], y_pred[..., 2:]
    expect = np.mean((mu - y_true) ** 2 / np.exp(lv) + lv) if with_variance else np.mean((mu - y_true) ** 2)
    assert got == pytest.approx(expect)
    assert capsys.readouterr().out.startswith("_sequence_likelihood_loss y_pred=")


# decoder loop -------------------------------------------------------------------------------------

class RecordingCell:
    """Output = input + state; the state counts the steps; every input is recorded."""

    def __init__(self):
        self.seen = []

    def __call__(self, inp, state):
        self.seen.append(np.array(inp, copy=True))
        return np.asarray(inp) + 10.0, state + 1


def steps(T, D=4, B=2):
    return [np.full((B, D), float(t)) for t in range(T)]


def test_decoder_ground_truth(capsys):
    cell = RecordingCell()
    outs, states = sam.rnn_decoder(steps(3), 0, cell, verbose=True, use_previous_from_t=1,
                                   loop_fuse_range=(0, 1))
    assert [s for s in states] == [1, 2, 3]
    for t, seen in enumerate(cell.seen):
        np.testing.assert_array_equal(seen, np.full((2, 4), float(t)))
    assert capsys.readouterr().out == ""


def test_decoder_feedback_lines(capsys):
    cell = RecordingCell()
    outs, _ = sam.rnn_decoder(steps(4), 0, cell, loop_function=M._direct_loop_function, use_previous_from_t=2)
    assert capsys.readouterr().out.splitlines() == [
        "INFO: using decoder inputs (GT) for time slot t=1",
        "INFO: using previous decoder output for time slot t=2",
        "INFO: using previous decoder output for time slot t=3"]
    np.testing.assert_array_equal(cell.seen[1], steps(4)[1])
    np.testing.assert_array_equal(cell.seen[2], outs[1])
    np.testing.assert_array_equal(cell.seen[3], outs[2])


@pytest.mark.parametrize("start", [0, 1])
def test_decoder_feedback_from_first_step(capsys, start):
    cell = RecordingCell()
    sam.rnn_decoder(steps(3), 0, cell, loop_function=lambda p, t: p * 0 + 100 * t, use_previous_from_t=start,
                    verbose=False)
    np.testing.assert_array_equal(cell.seen[1], np.full((2, 4), 100.0))
    np.testing.assert_array_equal(cell.seen[2], np.full((2, 4), 200.0))
    assert capsys.readouterr().out == ""


def test_decoder_fusion(capsys):
    cell = RecordingCell()
    outs, _ = sam.rnn_decoder(steps(4, D=7), 0, cell, loop_function=M._direct_loop_function,
                              loop_fuse_range=(2, 5), use_previous_from_t=3)
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == "INFO: using masked FUSION (from/to=2/5) of previous decoder output for time slot t=3"
    expect = steps(4, D=7)[3].copy()
    expect[:, 2:6] = outs[2][:, 2:6]
    np.testing.assert_array_equal(cell.seen[3], expect)
    cell = RecordingCell()
    outs, _ = sam.rnn_decoder(steps(2, D=4), 0, cell, loop_function=M._direct_loop_function,
                              loop_fuse_range=(1, 1), verbose=False)
    expect = steps(2)[1].copy()
    expect[:, 1] = outs[0][:, 1]
    np.testing.assert_array_equal(cell.seen[1], expect)


@pytest.mark.parametrize("rng_", [(0, 4), (-1, 3), (1, 2, 3)])
def test_decoder_range_assertions(rng_):
    with pytest.raises(AssertionError) as e:
        sam.rnn_decoder(steps(2), 0, RecordingCell(), loop_fuse_range=rng_)
    assert e.value.args == ()


def test_decoder_reversed_range():
    # not refused by the range check; without a loop function it is never used
    sam.rnn_decoder(steps(2), 0, RecordingCell(), loop_fuse_range=(3, 1))
    with pytest.raises(ValueError, match="changes the decoder input width"):
        sam.rnn_decoder(steps(2), 0, RecordingCell(), loop_function=M._direct_loop_function,
                        loop_fuse_range=(3, 1), verbose=False)


def test_decoder_empty_and_projection():
    assert sam.rnn_decoder([], 0, RecordingCell()) == ([], [])
    with pytest.raises(IndexError):
        sam.rnn_decoder([], 0, RecordingCell(), loop_fuse_range=(0, 1))
    np.random.seed(5)
    outs, _ = sam.rnn_decoder(steps(3), 0, RecordingCell(), projection_dim=6)
    np.random.seed(5)
    again, _ = sam.rnn_decoder(steps(3), 0, RecordingCell(), projection_dim=6)
    assert [o.shape for o in outs] == [(2, 6)] * 3
    np.testing.assert_array_equal(outs[2], again[2])
    # one shared layer: a linear map of the cell outputs (input t + 10)
    k = (outs[1] - outs[0])[0]
    np.testing.assert_allclose(outs[2] - outs[1], np.tile(k, (2, 1)))


def test_loop_functions():
    prev = np.arange(12.0).reshape(2, 6)
    assert M._direct_loop_function(prev, 3) is prev
    np.testing.assert_array_equal(M._direct_loop_function_with_variances(prev, 0), prev[:, :3])
    with pytest.raises(AssertionError):
        M._direct_loop_function_with_variances(np.zeros((2, 5)), 0)


def test_object_copies():
    m = M(3, DESCR, l2_weight=0.01)
    c = copy.deepcopy(m)
    assert c.regularizer.l == m.regularizer.l and c.input_descr == DESCR
