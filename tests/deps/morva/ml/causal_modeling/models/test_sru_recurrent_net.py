"""The SRU network and its proximal training against the same network written in PyTorch's
Python API (tests/support/sru_reference.py), from the same initial weights."""
import copy
import inspect
import io
import pickle
import re

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from zentra_ts_libs.deps.morva.ml.causal_modeling.models import SruRecurrentNet as sru_module  # noqa: E402
from zentra_ts_libs.deps.morva.ml.causal_modeling.models.SruRecurrentNet import (  # noqa: E402
    SruRecurrentNet, train_SruRecurrentNet)
from sru_reference import RefSru, eight, ref_train  # noqa: E402

CPU = torch.device("cpu")
KEYS = ["lin_xr2phi.weight", "lin_xr2phi.bias", "lin_r.weight", "lin_r.bias",
        "lin_o.weight", "lin_o.bias", "lin_y.weight", "lin_y.bias"]


def pair(sizes, A, seed=0):
    torch.manual_seed(seed)
    ours = SruRecurrentNet(*sizes, A, CPU)
    torch.manual_seed(seed)
    theirs = RefSru(*sizes, A, CPU)
    return ours, theirs


def series(n, T, seed=0):
    return torch.from_numpy(np.random.default_rng(seed).standard_normal((n, T)))


# ------------------------------------------------------------------ the module and the network

def test_module_names_and_signatures():
    assert sru_module.__doc__ == "\nSRU algorithm model definition and training\n"
    public = sorted(k for k in vars(sru_module) if not k.startswith("_"))
    assert public == ["SruRecurrentNet", "train_SruRecurrentNet"]
    assert issubclass(SruRecurrentNet, torch.nn.Module)
    init = inspect.signature(SruRecurrentNet.__init__)
    assert list(init.parameters) == ["self", "n_inp_channels", "n_out_channels", "dim_iid_stats", "dim_rec_stats",
                                     "dim_rec_stats_feedback", "dim_final_stats", "A", "device"]
    train = inspect.signature(train_SruRecurrentNet)
    assert len(train.parameters) == 17
    for sig in (init, train, inspect.signature(SruRecurrentNet.forward),
                inspect.signature(SruRecurrentNet.reset_recurrent_stats)):
        assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())
    with pytest.raises(TypeError):
        SruRecurrentNet(2, 1, 2, 2, 2, 2, [0.0])


def test_new_network_attributes():
    net, ref = pair((2, 1, 2, 2, 2, 2), [0.01, 0.99])
    plain = [k for k in vars(net) if not k.startswith("_") and k != "training"]
    assert plain == ["type", "n_inp_channels", "n_out_channels", "dim_iid_stats", "dim_rec_stats",
                     "dim_final_stats", "dim_rec_stats_feedback", "numScales", "A_mask", "phi_t", "phi_tile",
                     "r_t", "o_t", "y_t", "u_t", "u_t_prev", "numParams"]
    assert net.type == "srurecurrentnet" and net.numScales == 2 and net.numParams == 33
    assert net.A_mask.tolist() == [[0.009999999776482582] * 2 + [0.9900000095367432] * 2]
    assert not net.A_mask.requires_grad and not net.u_t_prev.requires_grad
    shapes = {"phi_t": (2, 1), "phi_tile": (4, 1), "r_t": (2, 1), "o_t": (2, 1), "y_t": (1, 1), "u_t": (1, 4),
              "u_t_prev": (1, 4)}
    for name, shape in shapes.items():
        t = getattr(net, name)
        assert type(t) is torch.Tensor and t.shape == shape and t.dtype == torch.float64 and not t.any()
        assert t.requires_grad == (name != "u_t_prev")
    assert list(net.state_dict()) == KEYS
    assert [tuple(p.shape) for p in net.parameters()] == [(2, 4), (2,), (2, 4), (2,), (2, 4), (2,), (1, 2), (1,)]
    assert all(p.dtype == torch.float64 for p in net.parameters())
    assert list(dict(net.named_buffers())) == []
    # torch's default initialisation from its global generator: the weights of a pure-PyTorch build
    for a, b in zip(net.parameters(), ref.parameters()):
        assert torch.equal(a, b)


@pytest.mark.parametrize("sizes,A", [((2, 1, 2, 2, 2, 2), [0.0, 0.5]),
                                     ((6, 2, 4, 4, 3, 5), [0.0, 0.01, 0.05, 0.1, 0.99])])
def test_forward_and_gradients_match_pytorch(sizes, A):
    net, ref = pair(sizes, A, seed=3)
    x = series(sizes[0], 12, seed=1)
    total_ours, total_ref = 0, 0
    for t in range(12):
        y = net.forward(x[:, t])
        assert y is net.y_t and y.shape == (1, sizes[1])
        assert torch.equal(net.u_t_prev, net.u_t)
        yr = ref.forward(x[:, t])
        assert torch.allclose(y, yr, rtol=0, atol=1e-12)
        total_ours = total_ours + (y ** 2).sum()
        total_ref = total_ref + (yr ** 2).sum()
    total_ours.backward()
    total_ref.backward()
    for a, b in zip(net.parameters(), ref.parameters()):
        assert torch.allclose(a.grad, b.grad, rtol=0, atol=1e-12)
    # calling the module runs the same step
    net.reset_recurrent_stats()
    ref.reset_recurrent_stats()
    assert torch.allclose(net(x[:, 0]), ref(x[:, 0]), rtol=0, atol=1e-12)


def test_carried_state_object_and_resets():
    net, _ = pair((3, 1, 2, 2, 2, 2), [0.0, 1.0], seed=5)
    x = series(3, 5, seed=2)
    state = net.u_t_prev
    outs = [net.forward(x[:, t]).detach().clone() for t in range(5)]
    assert net.u_t_prev is state and not state.requires_grad and state.grad_fn is None
    # A[0] = 0: block 0 is phi_t; A[1] = 1: block 1 never moves from zero
    assert torch.equal(net.u_t[0, :2], net.phi_t) and not net.u_t[0, 2:].any()

    def run():
        return [net.forward(x[:, t]).detach().clone() for t in range(5)]
    net.reset_recurrent_stats()
    net.reset_recurrent_stats()
    assert net.u_t_prev is state and not state.any()
    again = run()
    net.u_t_prev = torch.zeros_like(net.u_t_prev)  # replaced from outside: read at every call
    replaced = run()
    for a, b, c in zip(outs, again, replaced):
        assert torch.equal(a, b) and torch.equal(a, c)


def test_no_grad_and_errors():
    net, _ = pair((2, 1, 2, 2, 2, 2), [0.0, 0.5])
    with torch.no_grad():
        y = net.forward(torch.ones(2, dtype=torch.float64))
    assert not y.requires_grad
    before = net.u_t_prev.clone()
    old_r = net.r_t
    with pytest.raises(RuntimeError) as err:
        net.forward(torch.ones(3, dtype=torch.float64))
    assert "shapes cannot be multiplied" in str(err.value) and "Exception raised from" not in str(err.value)
    assert net.r_t is not old_r and torch.equal(net.u_t_prev, before)
    with pytest.raises(TypeError, match="x_t must be a torch.Tensor"):
        net.forward([1.0, 2.0])
    with pytest.raises(IndexError, match="Dimension out of range") as err:
        train_SruRecurrentNet(net, torch.ones(4, dtype=torch.float64), CPU, 1, 5, 3, 0, 1, 1, 0.0, 0.0, 0.01,
                              0.9, 1, 0, 0.0, 0)
    assert "Exception raised from" not in str(err.value)


def test_state_dict_pickle_and_copies_round_trip(tmp_path):
    net, _ = pair((4, 2, 3, 3, 3, 3), [0.0, 0.1, 0.9], seed=7)
    x = series(4, 6, seed=4)
    with torch.no_grad():
        for t in range(3):
            net.forward(x[:, t])
    torch.save(net.state_dict(), tmp_path / "sd.pt")
    torch.save(net.u_t_prev, tmp_path / "u.pt")
    fresh = SruRecurrentNet(4, 2, 3, 3, 3, 3, [0.0, 0.1, 0.9], CPU)
    fresh.load_state_dict(torch.load(tmp_path / "sd.pt"), strict=True)
    fresh.eval()
    fresh.u_t_prev = torch.load(tmp_path / "u.pt")
    clones = [fresh, pickle.loads(pickle.dumps(net)), copy.deepcopy(net)]
    with torch.no_grad():
        expected = [net.forward(x[:, t]).clone() for t in range(3, 6)]
        for other in clones:
            assert type(other) is SruRecurrentNet
            got = [other.forward(x[:, t]) for t in range(3, 6)]
            assert all(torch.equal(a, b) for a, b in zip(expected, got))
    with pytest.raises(RuntimeError, match="Unexpected key"):
        fresh.load_state_dict({**net.state_dict(), "A_mask": net.A_mask}, strict=True)


# ------------------------------------------------------------------ training

BASE = dict(numBatches=3, batchSize=20, blk_size=8, predictedIdx=1, num_features=2, max_iter=12,
            lambda1=0.05, lambda2=0.5, lr=0.01, lr_gamma=0.9, lr_update_gap=4, staggerTrainWin=0,
            stoppingThresh=0.0, verbose=0)
CASES = {
    "defaults": {},
    "no_steps": dict(max_iter=0),
    "one_batch": dict(numBatches=1),
    "no_penalty": dict(lambda1=0.0, lambda2=0.0),
    "zeroing_groups": dict(lambda2=400.0),
    "stagger": dict(staggerTrainWin=1, blk_size=6),
    "stagger_equal_sizes": dict(staggerTrainWin=True, batchSize=8, blk_size=8),
}


def train_both(case, sizes=(6, 2, 4, 4, 3, 5), A=(0.0, 0.1, 0.99), T=70):
    kw = {**BASE, **CASES[case]} if isinstance(case, str) else {**BASE, **case}
    net, ref = pair(sizes, list(A), seed=11)
    data = series(sizes[0], T, seed=6)
    np.random.seed(21)
    got_net, ours = train_SruRecurrentNet(net, data, CPU, **kw)
    np.random.seed(21)
    _, theirs = ref_train(ref, data, CPU, **kw)
    return net, ref, got_net, ours, theirs, kw


def assert_same_training(net, ref, ours, theirs):
    assert ours.dtype == torch.float32 and ours.shape == theirs.shape
    assert torch.allclose(ours, theirs, rtol=1e-6, atol=0)
    for a, b in zip(net.parameters(), ref.parameters()):
        assert torch.allclose(a, b, rtol=0, atol=1e-12)
    assert torch.allclose(net.u_t_prev, ref.u_t_prev, rtol=0, atol=1e-12)


@pytest.mark.parametrize("case", list(CASES))
def test_training_matches_pytorch(case):
    net, ref, got_net, ours, theirs, kw = train_both(case)
    assert got_net is net
    assert_same_training(net, ref, ours, theirs)
    if case == "no_steps":
        assert ours.shape == (0, 2)
        fresh, _ = pair((6, 2, 4, 4, 3, 5), [0.0, 0.1, 0.99], seed=11)
        assert all(torch.equal(a, b) for a, b in zip(net.parameters(), fresh.parameters()))
    if case == "no_penalty":
        assert torch.equal(ours[:, 0], ours[:, 1])
    if case == "zeroing_groups":
        assert not net.lin_xr2phi.weight[:, :6].any()
    if case != "no_steps":
        # the step attributes hold the last step's tensors
        assert net.y_t.grad_fn is not None and torch.allclose(net.y_t, ref.y_t, rtol=0, atol=1e-12)


def test_group_norm_equal_to_threshold_zeroes_the_block():
    # lr 0.25 (a power of two): lambda2 = g / lr gives the threshold lambda2 * lr == g exactly, g being
    # node 1's group norm after the Adam step, measured on a twin trained without the group penalty
    kw = dict(numBatches=1, batchSize=5, blk_size=5, predictedIdx=0, num_features=2, max_iter=1, lambda1=0.0,
              lr=0.25, lr_gamma=1.0, lr_update_gap=1, staggerTrainWin=0, stoppingThresh=0.0, verbose=0)
    data = series(4, 12, seed=3)
    twin, _ = pair((4, 2, 2, 2, 2, 2), [0.5], seed=2)
    train_SruRecurrentNet(twin, data, CPU, lambda2=0.0, **kw)
    g = float(torch.norm(twin.lin_xr2phi.weight[:, 2:4]))
    net, ref = pair((4, 2, 2, 2, 2, 2), [0.5], seed=2)
    assert (g / 0.25) * 0.25 == g
    _, ours = train_SruRecurrentNet(net, data, CPU, lambda2=g / 0.25, **kw)
    _, theirs = ref_train(ref, data, CPU, lambda2=g / 0.25, **kw)
    assert g > 0 and not net.lin_xr2phi.weight[:, 2:4].any()
    assert_same_training(net, ref, ours, theirs)


@pytest.mark.parametrize("deltas,steps", [
    ([0.0] * 12, 10),                           # ten small changes end training after the tenth
    ([0.0] * 5 + [1.0] + [0.0] * 12, 16),      # one large change restarts the count
])
def test_stop_rule(deltas, steps):
    # lr 0 leaves every parameter where it is (delta 0); a positive stopping threshold stops after ten
    # steps; the large change comes from a subclass's forward that nudges a weight at one step
    torch.manual_seed(0)
    calls = {"n": 0}

    class Nudged(SruRecurrentNet):
        def reset_recurrent_stats(self):
            step = calls["n"]
            calls["n"] += 1
            if deltas[step] > 0:
                with torch.no_grad():
                    self.lin_y.bias.add_(1.0)
            super().reset_recurrent_stats()

    net = Nudged(2, 1, 2, 2, 2, 2, [0.5], CPU)
    data = series(2, 200, seed=1)
    _, loss = train_SruRecurrentNet(net, data, CPU, 20, 7, 4, 0, 1, len(deltas), 0.0, 0.0, 0.0, 1.0, 1, 0,
                                    0.5, 0)
    assert calls["n"] == steps
    assert loss[:steps, 0].all() and not loss[steps:].any()


def test_progress_lines(capsys):
    kw = dict(numBatches=3, max_iter=7, verbose=1, lr=0.001, lr_gamma=1.0)
    net, ref, _, ours, theirs, _ = train_both(kw)
    out = capsys.readouterr().out.splitlines()
    ours_lines, ref_lines = out[:4], out[4:]
    pattern = (r"Predicted Node = 1 \t epoch = (\d+) \t lr = 0\.0010 \t Training loss = \d+\.\d{4} "
               r"\t Fit error = \d+\.\d{4} \t Delta = \d+\.\d{6}")
    assert [re.fullmatch(pattern, line).group(1) for line in ours_lines[::2]] == ["3", "6"]
    assert all(re.fullmatch(r"Elapsed time \(1\) = \d+\.\d+(e-\d+)? seconds", line) for line in ours_lines[1::2])
    assert ours_lines[::2] == ref_lines[::2]
    for epoch, line in zip((3, 6), ours_lines[::2]):
        fields = re.findall(r"= (\S+)", line)
        assert fields[3] == "%.4f" % float(ours[epoch, 1]) and fields[4] == "%.4f" % float(ours[epoch, 0])


def test_small_delta_prints_zero(capsys):
    # lr 1e-9: one Adam step moves each of the 33 scalars by about 1e-9, a squared delta far below 1e-6
    torch.manual_seed(0)
    net = SruRecurrentNet(2, 1, 2, 2, 2, 2, [0.5, 0.0], CPU)
    train_SruRecurrentNet(net, series(2, 40, seed=0), CPU, 1, 5, 5, 0, 1, 2, 0.0, 0.0, 1e-9, 1.0, 1, 0, 0.0, 1)
    line = capsys.readouterr().out.splitlines()[0]
    assert line.endswith("Delta = 0.000000") and "lr = 0.0000" in line


@pytest.mark.parametrize("kw,text", [
    (dict(staggerTrainWin=1, batchSize=5, blk_size=8), "starts before column 0"),
    (dict(numBatches=0), "leaves the series"),
    (dict(numBatches=4, blk_size=12), "leaves the series"),
    (dict(blk_size=1), "blk_size must be at least 2"),
])
def test_blocks_outside_the_series_are_refused(kw, text):
    net, _ = pair((6, 2, 4, 4, 3, 5), [0.0, 0.5])
    args = {**BASE, **kw}
    with pytest.raises(ValueError, match=text) as err:
        train_SruRecurrentNet(net, series(6, 70), CPU, **args)
    for name in ("T = 70", "numBatches = ", "batchSize = ", "blk_size = "):
        assert name in str(err.value)


def test_python_overrides_are_called_by_the_trainer():
    calls = {"forward": 0, "reset": 0}

    class Counted(SruRecurrentNet):
        def forward(self, x_t):
            calls["forward"] += 1
            return super().forward(x_t)

        def reset_recurrent_stats(self):
            calls["reset"] += 1
            super().reset_recurrent_stats()

    torch.manual_seed(11)
    net = Counted(6, 2, 4, 4, 3, 5, [0.0, 0.1, 0.99], CPU)
    torch.manual_seed(11)
    ref = RefSru(6, 2, 4, 4, 3, 5, [0.0, 0.1, 0.99], CPU)
    data = series(6, 70, seed=6)
    _, ours = train_SruRecurrentNet(net, data, CPU, **BASE)
    _, theirs = ref_train(ref, data, CPU, **BASE)
    assert calls == {"forward": 12 * 7, "reset": 12}
    assert_same_training(net, ref, ours, theirs)


def test_group_penalty_learns_a_granger_rule():
    rng = np.random.default_rng(0)
    T = 600
    x = np.zeros((3, T))
    for t in range(1, T):
        x[0, t] = 0.6 * x[0, t - 1] + rng.standard_normal()
        x[1, t] = 0.6 * x[1, t - 1] + rng.standard_normal()
        x[2, t] = 0.9 * np.tanh(x[0, t - 1]) + 0.1 * rng.standard_normal()
    data = torch.from_numpy(x)
    torch.manual_seed(0)
    np.random.seed(0)
    net = SruRecurrentNet(3, 1, 10, 10, 10, 10, [0.0, 0.01, 0.05, 0.1, 0.99], CPU)
    train_SruRecurrentNet(net, data, CPU, T // 50, 50, 20, 2, 1, 2000, 0.001, 0.1, 0.005, 0.99, 20, 1, 0.0, 0)
    w = net.lin_xr2phi.weight.detach()[:, :3]
    assert float(w[:, 0].norm()) > 0.1
    assert not w[:, 1].any()


def test_size_that_is_not_an_integer():
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        SruRecurrentNet(2, 1, 2.0, 2, 2, 2, [0.0], CPU)
