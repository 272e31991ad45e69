"""The shared neural layer's Network: lazy LibTorch, seeds, training rules, state and errors."""
import copy
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

from zentra_ts_libs import _nn

X = np.random.default_rng(0).normal(size=(40, 5, 3)).astype(np.float32)
Y = X.sum(axis=(1, 2)).reshape(-1, 1, 1).astype(np.float32) / 5


def small(seed=None, dropout=0.0):
    return _nn.Network([_nn.Input((None, 3)), _nn.LSTM(6, return_sequences=True),
                        _nn.SpatialDropout1D(dropout), _nn.LSTM(4), _nn.Dropout(dropout), _nn.Dense(1),
                        _nn.Reshape((1, 1))], seed=seed)


def test_importing_the_neural_modules_loads_no_libtorch():
    code = ("import zentra_ts_libs._nn, zentra_ts_libs.deps.morva.ml.dl.attention, "
            "zentra_ts_libs.deps.morva.ml.dl.sequence_attention_model, "
            "zentra_ts_libs.deps.morva.ml.dl.multiseries_attention, "
            "zentra_ts_libs.deps.morva.ml.dl.recurrent_forecasting, "
            "zentra_ts_libs.deps.morva.ml.dl.RecurrentSequenceEstimator, "
            "zentra_ts_libs.deps.morva.ml.causal_modeling.models.SruRecurrentNet, "
            "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru\n"
            "print(any('libtorch' in line for line in open('/proc/self/maps')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    assert out.stdout.strip() == "False"


def test_seeds_come_from_numpys_global_generator():
    np.random.seed(5)
    a = small()
    np.random.seed(5)
    b = small()
    assert a.seed == b.seed
    for wa, wb in zip(a.get_weights(), b.get_weights()):
        np.testing.assert_array_equal(wa, wb)
    assert not np.array_equal(small(seed=1).get_weights()[0], small(seed=2).get_weights()[0])


def test_initial_weights():
    net = _nn.Network([_nn.Input((None,), dtype="int64"), _nn.Embedding(7, 3), _nn.LSTM(4),
                       _nn.Dense(2)], seed=0)
    emb, kernel, rec, bias, dense_k, dense_b = net.get_weights()
    assert np.all(np.abs(emb) <= 0.05)
    np.testing.assert_allclose(rec @ rec.T, np.eye(4), atol=1e-5)  # orthogonal rows (u, 4u)
    np.testing.assert_array_equal(bias, np.r_[np.zeros(4), np.ones(4), np.zeros(8)])
    assert np.all(np.abs(kernel) <= np.sqrt(6 / (3 + 16))) and not np.any(dense_b)
    assert net.count_params() == 7 * 3 + 4 * 4 * (3 + 4) + 16 + 4 * 2 + 2


def test_training_is_repeatable_and_learns():
    runs = []
    for _ in range(2):
        net = small(seed=3, dropout=0.1)
        net.compile(loss="mse", learning_rate=0.01)
        history = net.fit(X, Y, batch_size=8, epochs=6)
        runs.append((history["loss"], net.predict(X)))
    assert runs[0][0] == runs[1][0]
    np.testing.assert_array_equal(runs[0][1], runs[1][1])
    assert runs[0][0][-1] < runs[0][0][0]


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_state_round_trip_keeps_weights_optimizer_and_generator(how):
    net = small(seed=4, dropout=0.5)
    net.compile(loss="mse")
    net.fit(X, Y, batch_size=8, epochs=2)
    twin = pickle.loads(pickle.dumps(net)) if how == "pickle" else copy.deepcopy(net)
    np.testing.assert_array_equal(twin.predict(X), net.predict(X))
    # the same next epoch: same Adam moments, same dropout masks and batch order
    assert twin.fit(X, Y, batch_size=8)["loss"] == net.fit(X, Y, batch_size=8)["loss"]
    np.testing.assert_array_equal(twin.predict(X), net.predict(X))


def test_foreign_or_truncated_state_is_refused():
    net = small(seed=1)
    state = net.__getstate__()
    for bad in (state["_network"][:-3], b"XXXX" + state["_network"][4:]):
        other = _nn.Network.__new__(_nn.Network)
        with pytest.raises(ValueError, match="state"):
            other.__setstate__({**state, "_network": bad})


def test_fit_rules():
    net = small(seed=0)
    with pytest.raises(ValueError, match="compile"):
        net.fit(X, Y)
    net.compile(loss="mse")
    with pytest.raises(ValueError, match="batch_size"):
        net.fit(X, Y, batch_size=-1)
    assert len(net.fit(X[:3], Y[:3], batch_size=0)["loss"]) == 1  # batches of one row
    # the stop rule: no epoch improves by 1e9, so training stops after `patience` epochs
    assert len(net.fit(X, Y, epochs=10, patience=2, min_delta=1e9)["loss"]) == 3
    # a re-iterable of batches
    batches = [(X[:20], Y[:20]), (X[20:], Y[20:])]
    assert len(net.fit(batches, epochs=2)["loss"]) == 2
    before = net.get_weights()
    bad = Y.copy()
    bad[0] = np.inf
    with pytest.raises(FloatingPointError, match="epoch 1"):
        net.fit(X, bad, batch_size=40)
    for a, b in zip(before, net.get_weights()):  # the failed batch changed nothing
        np.testing.assert_array_equal(a, b)


def test_fit_prints_only_when_verbose(capsys):
    net = small(seed=0)
    net.compile()
    net.fit(X, Y, epochs=2)
    assert capsys.readouterr().out == ""
    net.fit(X, Y, epochs=2, verbose=1)
    assert capsys.readouterr().out.count("Epoch") == 2


@pytest.mark.parametrize("call, match", [
    (lambda n: n.predict(np.zeros((2, 5, 4))), "shape"),
    (lambda n: n.predict(np.zeros((2, 3))), "shape"),
    (lambda n: n.read_out(9, X), "layers"),
    (lambda n: n.read_out(1, X, output=1), "second output"),
    (lambda n: n.set_weights([]), "weight arrays"),
])
def test_bad_calls_raise_clear_errors(call, match):
    with pytest.raises((ValueError, IndexError), match=match):
        call(small(seed=0))


def test_id_networks_check_ids_and_labels():
    net = _nn.Network([_nn.Input((None,), dtype="int64"), _nn.Embedding(4, 2, mask_zero=True), _nn.LSTM(3),
                       _nn.Dense(2, activation="softmax")], seed=0)
    net.compile(loss="sparse_categorical_crossentropy")
    ids = np.array([[1, 2, 0], [3, 0, 0]])
    with pytest.raises(ValueError, match=r"\[0, 4\)"):
        net.predict(np.array([[1, 4, 0]]))
    with pytest.raises(ValueError, match="fractional"):
        net.predict(np.array([[1.5, 2, 0]]))
    with pytest.raises(ValueError, match="class labels"):
        net.fit(ids, [0, 2])
    probs = net.predict(ids)
    np.testing.assert_allclose(probs.sum(1), 1.0, rtol=1e-6)
    # a network without an input layer is built at its first call; an input elsewhere is refused
    with pytest.raises(ValueError, match="one input layer"):
        _nn.Network([_nn.LSTM(3), _nn.Input((None, 2))])
    with pytest.raises(ValueError, match="int64"):
        _nn.Network([_nn.Input((None,)), _nn.Embedding(4, 2)])


def test_pad_sequences_post_and_pre_cut_nothing():
    np.testing.assert_array_equal(_nn.pad_sequences([[1, 2, 3], [4], []]), [[1, 2, 3], [4, 0, 0], [0, 0, 0]])
    np.testing.assert_array_equal(_nn.pad_sequences([[1, 2], [4]], padding="pre"), [[1, 2], [0, 4]])
    assert _nn.pad_sequences([[1, 2]]).dtype == np.int32
    with pytest.raises(ValueError):
        _nn.pad_sequences([[1]], padding="middle")


def test_training_in_a_pool_task_and_under_the_cap():
    """A network trained on several threads at once (each call holds its network's lock)."""
    from concurrent.futures import ThreadPoolExecutor

    def run(seed):
        net = small(seed=seed)
        net.compile()
        return net.fit(X, Y, batch_size=8, epochs=2)["loss"]

    with ThreadPoolExecutor(3) as pool:
        parallel = list(pool.map(run, [1, 2, 3]))
    assert parallel == [run(1), run(2), run(3)]


# ------------------------------------------------------------------ deferred build, metrics, files

def deferred(seed=1, **lstm):
    net = _nn.Network([_nn.LSTM(5, **lstm), _nn.Dense(6), _nn.Reshape((2, 3)), _nn.Activation("softmax")], seed=seed)
    net.compile(loss="categorical_crossentropy", metrics=["accuracy"])
    return net


def test_a_network_without_input_is_built_at_its_first_call():
    net = deferred()
    with pytest.raises(ValueError, match="not built"):
        net.get_weights()
    twin = pickle.loads(pickle.dumps(net))  # an unbuilt network pickles too
    p = net.predict(X)
    assert p.shape == (40, 2, 3)
    np.testing.assert_allclose(p.sum(-1), 1.0, rtol=1e-6)
    np.testing.assert_array_equal(twin.predict(X), p)
    assert [type(layer).__name__ for layer in net.layers] == ["LSTM", "Dense", "Reshape", "Activation"]
    np.testing.assert_array_equal(net.read_out(0, X, output=0), net.read_out(-4, X, output=0))
    with pytest.raises(ValueError, match="shape"):
        net.predict(X[:, :, :2])
    # steps stay free
    assert net.predict(X[:, :2]).shape == (40, 2, 3)


def test_compile_checks_losses_and_metrics():
    with pytest.raises(ValueError, match="unknown loss"):
        _nn.Network([_nn.LSTM(2)]).compile(loss="hinge")
    bad = _nn.Network([_nn.LSTM(2), _nn.Dense(1)])
    bad.compile(loss="mse", metrics=["accuracy"])
    with pytest.raises(ValueError, match="cross-entropy"):
        bad.predict(X)
    with pytest.raises(ValueError, match="not built"):  # the failed build leaves it unbuilt
        bad.get_weights()
    with pytest.raises(ValueError, match="unknown metric"):
        small(seed=0).compile(loss="binary_crossentropy", metrics=["auc"])


def test_categorical_loss_and_accuracy_by_hand():
    net = deferred()
    labels = np.random.default_rng(1).integers(0, 3, (40, 2))
    y = np.eye(3, dtype=np.float32)[labels]
    loss, acc = net.evaluate(X, y, batch_size=7)
    p = net.predict(X)
    np.testing.assert_allclose(loss, -np.log(np.take_along_axis(p, labels[..., None], -1)).mean(), rtol=1e-5)
    assert acc == pytest.approx((p.argmax(-1) == labels).mean())
    sparse = _nn.Network([_nn.Input((None, 3)), _nn.LSTM(4), _nn.Dense(3, activation="softmax")], seed=2)
    sparse.compile(loss="sparse_categorical_crossentropy", metrics=["accuracy"])
    loss, acc = sparse.evaluate(X, labels[:, 0], batch_size=40)
    assert acc == pytest.approx((sparse.predict(X).argmax(-1) == labels[:, 0]).mean())
    plain = small(seed=0)
    plain.compile(loss="mse")
    assert isinstance(plain.evaluate(X, Y), float)


@pytest.mark.parametrize("lstm", [dict(dropout=0.3), dict(recurrent_dropout=0.3), dict(dropout=0.2,
                                                                                          recurrent_dropout=0.2)])
def test_lstm_dropouts_train_only_and_repeat_by_seed(lstm):
    y = np.eye(3, dtype=np.float32)[np.random.default_rng(1).integers(0, 3, (40, 2))]
    plain, dropped, again = deferred(), deferred(**lstm), deferred(**lstm)
    np.testing.assert_array_equal(plain.predict(X), dropped.predict(X))  # evaluation: no dropout
    losses = [n.fit(X, y, batch_size=8, epochs=2, shuffle=False)["loss"] for n in (plain, dropped, again)]
    assert losses[1] == losses[2] and losses[0] != losses[1]
    for bidirectional in (False, True):
        inner = _nn.LSTM(3, **lstm)
        layer = _nn.Bidirectional(inner) if bidirectional else inner
        net = _nn.Network([layer, _nn.Dense(1)], seed=0)
        net.compile("mse")
        assert np.isfinite(net.fit(X, Y[:, 0], epochs=1)["loss"][0])


def test_network_files(tmp_path):
    net = deferred(recurrent_dropout=0.1)
    y = np.eye(3, dtype=np.float32)[np.random.default_rng(1).integers(0, 3, (40, 2))]
    net.fit(X, y, epochs=1)
    path = tmp_path / "net"
    net.save(str(path))
    back = _nn.load_network(str(path))
    np.testing.assert_array_equal(back.predict(X), net.predict(X))
    assert back.evaluate(X, y) == net.evaluate(X, y)
    assert back.layers[0].recurrent_dropout == pytest.approx(0.1)
    a = net.fit(X, y, epochs=1, shuffle=True)["loss"]
    b = back.fit(X, y, epochs=1, shuffle=True)["loss"]
    assert a == b  # weights, Adam moments and the generator all came back
    path.write_bytes(b"ZTNN" + path.read_bytes()[4:30])
    with pytest.raises(ValueError, match="truncated"):
        _nn.load_network(str(path))


def test_libtorch_failures_are_runtime_errors_without_its_internal_trace():
    # 2**33 x 2**31 weights: LibTorch's storage size overflows before anything is allocated
    with pytest.raises(RuntimeError) as e:
        _nn.Network([_nn.Input((2 ** 31,)), _nn.Dense(2 ** 33)])
    text = str(e.value)
    assert text.startswith("the network could not be built: Storage size calculation overflowed")
    assert "Exception raised from" not in text and "frame #" not in text and "aten/" not in text


# Products of three sizes (one thread, part of the team, the whole team) on four threads, with torch's
# own thread setting made first, as a program that also uses PyTorch makes it.
STEADY_THREADS = r"""
import os
import numpy as np
import torch
torch.set_num_threads(4)
from zentra_ts_libs import _nn
net = _nn.Network([_nn.Input((128,)), _nn.Dense(128), _nn.Dense(256), _nn.Dense(1)], seed=0)
net.compile(loss="mse")
x = np.random.default_rng(0).normal(size=(2048, 128)).astype(np.float32)
y = x[:, :1].copy()
net.fit(x, y, batch_size=512, epochs=1)
before = set(os.listdir("/proc/self/task"))
net.fit(x, y, batch_size=512, epochs=3)
print(len(set(os.listdir("/proc/self/task")) - before))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_training_on_several_threads_keeps_its_threads():
    # a team made smaller for one product ends OpenMP threads that the next product starts again;
    # then LibTorch rebuilds its second pool in every new thread, and training ran many times slower
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    env["ZENTRA_NUM_THREADS"] = "4"
    out = subprocess.run([sys.executable, "-c", STEADY_THREADS], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split() == ["0"]
