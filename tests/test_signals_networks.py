"""Signals that land while a network trains or predicts.

oneDNN, which LibTorch loads, generates sgemm kernels that point the stack register into a heap
workspace: a signal delivered during one of their products (a profiler's timer, Ctrl-C, SIGTERM, a
job control) writes its frame over the heap, and the process aborts later in the allocator's checks
or computes with corrupted memory.  No network of the package may reach them: not through oneDNN's
sgemm entry point, nor through a oneDNN primitive (LibTorch's convolutions run their backward pass
on the same kernels).

Each network trains and predicts in a child once, then again and again while its parent signals it
every millisecond (a handler that returns) and a profiler's timer fires every millisecond of its
processor time: every run gives the result of the first one, the child ends with status 0, the probe
in front of its libraries (build/test_modules/libsgemm_probe.so) saw no call of oneDNN's sgemm and
oneDNN's log shows no primitive run.  Ctrl-C into an LSTM autoencoder's fit, at many moments beside a
busy machine, ends in KeyboardInterrupt every time.

ZENTRA_SIGNAL_SECONDS (seconds of signals per child, default 1) and ZENTRA_SIGNAL_RUNS (Ctrl-C runs,
default 12) lengthen them: `make test-signals` runs the long form.
"""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import zentra_ts_libs
import network_setups
from busy import busy
from interrupts import interrupted, sigint_default

SECONDS = float(os.environ.get("ZENTRA_SIGNAL_SECONDS", "1"))
RUNS = int(os.environ.get("ZENTRA_SIGNAL_RUNS", "12"))
PROBE = Path(zentra_ts_libs.__file__).resolve().parents[2] / "test_modules" / "libsgemm_probe.so"
PROBE_LINE = "sgemm probe: dnnl_sgemm called"

# setup code -> defines run(), one training and prediction from fixed seeds, returning an array or a
# list of arrays
AUTOENCODER = """
from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import {cls}
W = np.random.default_rng(0).normal(size=(64, 8, 2))
def run():
    np.random.seed(0)  # the networks' seed, where random_state does not fix it
    return {cls}(epochs=40{extra}).fit(W).predict(W)
"""
NETWORKS = {
    **{cls: AUTOENCODER.format(cls=cls, extra="") for cls in
       ("LSTMAutoEncoder", "CNNAutoEncoder", "DNNVariationalAutoEncoder")},
    "DNNAutoEncoder": AUTOENCODER.format(cls="DNNAutoEncoder", extra=", random_state=0"),
    "NeuralNetworkNSA": """
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neural_negative_sampling import NeuralNetworkNSA
X = np.random.default_rng(2).normal(size=(60, 3))
def run():
    np.random.seed(0)
    model = NeuralNetworkNSA(scale=True, sample_ratio=3.0, sample_delta=0.05, epochs=5, verbose=0,
                             n_hidden_layers=1).fit(X)
    return model.anomaly_score(X)
""",
    "LSTMForecasting": """
from zentra_ts_libs.deps.morva.ml.dl.config import Config
from zentra_ts_libs.deps.morva.ml.dl.recurrent_forecasting import LSTMForecasting
x = np.random.default_rng(0).normal(size=(64, 5, 3)).astype(np.float32)
y = np.random.default_rng(1).normal(size=(64, 2, 3)).astype(np.float32)
def run():
    np.random.seed(0)
    c = Config()
    c.from_json_dict(dict(layers=[{"type": "LSTM", "units": 16}], prediction_type="value", num_features=3,
                          prediction_length=2))
    model = LSTMForecasting(c)
    model.train(x, y, 8, 20)
    return model.predict(x)
""",
    "LSTMSequenceAttention": """
from zentra_ts_libs.deps.morva.ml.dl.config import Config
from zentra_ts_libs.deps.morva.ml.dl.sequence_attention_model import LSTMSequenceAttention
rows = np.random.default_rng(0).integers(0, 4, size=(48, 6))
labels = (rows.sum(axis=1) > 9).astype(int)
def run():
    np.random.seed(0)
    c = Config()
    c.from_json_dict({"layers": [{"type": "BidirectionalLSTM", "units": 8}], "attention_units": 8,
                      "embedding_output_dim": 8})
    model = LSTMSequenceAttention()
    model.fit(c, (rows, labels), 4, 8, epochs=20)
    return model.model.predict(rows)
""",
    "sequence autoencoder graph": network_setups.sequence_autoencoder(64) + """
def run():
    np.random.seed(0)
    wrapper, graph = M(6, list(descr)).get_model_graph(cell_size=6)
    wrapper.fit(feed, n_epoch=5, batch_size=8)
    return wrapper.predict(feed)
""",
    "Network": """
from zentra_ts_libs import _nn
x = np.random.default_rng(0).normal(size=(256, 16, 3)).astype(np.float32)
y = np.random.default_rng(1).normal(size=(256, 3)).astype(np.float32)
def run():
    net = _nn.Network([_nn.Input((16, 3)), _nn.LSTM(32), _nn.Dense(3)], seed=0)
    net.compile(loss="mse")
    net.fit(x, y, epochs=3, batch_size=32)
    return [net.predict(x), net._roll_forward(x[:1], 5)]
""",
    "SRU": """
import tempfile
import pandas as pd, torch
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRU
frame = pd.DataFrame(np.random.default_rng(0).standard_normal((60, 4)),
                     columns=pd.MultiIndex.from_product([["a", "b"], ["x", "y"]]))
test = torch.from_numpy(np.random.default_rng(1).standard_normal((400, 4)))
def run():
    np.random.seed(0)
    torch.manual_seed(0)
    est = SRU(2, 2, dim_stats=4, batch_size=20, block_size=10, max_iters=20).fit(frame)
    with tempfile.TemporaryDirectory() as folder:
        est.save_models(folder)
        loaded = SRU(**est.get_params())
        loaded.nodename_list, loaded.device = list(est.nodename_list), est.device
        loaded.load_models(folder)
    return loaded.compute_prediction_deviations(test, hidden_state="zero")
""",
}

# The child: runs the set-up, one run for the reference, then says "@ready" and runs again until
# `seconds` have passed with the signals on; each line of its protocol starts with "@" (oneDNN's
# log shares standard output).  It waits for its standard input to close before it ends, so that no
# signal reaches it while the interpreter shuts down (its handlers are gone then).
_CHILD = r"""
import hashlib, json, signal, sys, time
import numpy as np
setup, seconds = sys.argv[1], float(sys.argv[2])
signal.signal(signal.SIGUSR1, lambda *a: None)
signal.signal(signal.SIGPROF, lambda *a: None)
env = {"np": np, "__name__": "__signals__"}
exec(compile(setup, "<setup>", "exec"), env)

def digest():
    out = env["run"]()
    parts = out if isinstance(out, (list, tuple)) else [out]
    h = hashlib.sha1()
    for p in parts:
        h.update(np.ascontiguousarray(np.asarray(p, dtype=np.float64)).tobytes())
    return h.hexdigest()

reference = digest()
print("@ready", flush=True)
sys.stdin.readline()  # the parent's signals have begun
signal.setitimer(signal.ITIMER_PROF, 0.001, 0.001)
runs, differing, start = 0, 0, time.monotonic()
while runs == 0 or time.monotonic() - start < seconds:
    runs += 1
    differing += digest() != reference
signal.setitimer(signal.ITIMER_PROF, 0, 0)
print("@" + json.dumps({"runs": runs, "differing": differing}), flush=True)
sys.stdin.read()
"""


def _environment(threads):
    env = dict(os.environ, LD_PRELOAD=str(PROBE), DNNL_VERBOSE="1", ONEDNN_VERBOSE="1")
    # the test processes run at one thread each (conftest); the default is the package's own
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "ZENTRA_NUM_THREADS"):
        env.pop(var, None)
    if threads is not None:
        env["ZENTRA_NUM_THREADS"] = str(threads)
    return env


def signalled(setup, threads, seconds=SECONDS, period=0.001):
    """Runs `setup`'s run() in a child, then again while this process sends it SIGUSR1 every `period`
    seconds; returns (status, protocol record, the signals sent, standard output, standard error)."""
    child = subprocess.Popen([sys.executable, "-c", _CHILD, textwrap.dedent(setup), str(seconds)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=_environment(threads), preexec_fn=sigint_default)
    lines, record, sent = [], {}, 0
    errors = []
    reader = threading.Thread(target=lambda: errors.append(child.stderr.read()), daemon=True)
    reader.start()
    try:
        for line in child.stdout:
            lines.append(line)
            if line.startswith("@ready"):
                break
        else:
            child.wait(timeout=60)
            reader.join(timeout=60)
            return child.returncode, record, sent, "".join(lines), "".join(errors)
        child.stdin.write("go\n")
        child.stdin.flush()
        done = threading.Event()

        def read_rest():
            for line in child.stdout:
                lines.append(line)
                if line.startswith("@{"):
                    record.update(json.loads(line[1:]))
                    done.set()
            done.set()

        rest = threading.Thread(target=read_rest, daemon=True)
        rest.start()
        deadline = time.monotonic() + seconds + 120
        while not done.is_set() and time.monotonic() < deadline:
            try:
                child.send_signal(signal.SIGUSR1)
            except ProcessLookupError:
                break
            sent += 1
            time.sleep(period)
        child.stdin.close()
        child.wait(timeout=60)
        rest.join(timeout=60)
        reader.join(timeout=60)
        return child.returncode, record, sent, "".join(lines), "".join(errors)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("threads", [1, None], ids=["one thread", "default threads"])
@pytest.mark.parametrize("name", list(NETWORKS))
def test_signals_during_training_and_prediction_change_nothing(name, threads):
    assert PROBE.exists(), f"{PROBE} is built with the package"
    status, record, sent, out, err = signalled(NETWORKS[name], threads)
    assert status == 0, f"status {status} after {sent} signals:\n{err[-3000:]}"
    assert PROBE_LINE not in err, "a product reached oneDNN's sgemm"
    primitives = sorted({line.split(",")[3] for line in out.splitlines() if line.startswith("onednn_verbose,exec")})
    assert primitives == [], f"oneDNN primitives ran: {primitives}"
    assert record["runs"] >= 1 and sent > 0, (record, sent)
    assert record["differing"] == 0, f"{record['differing']} of {record['runs']} runs differ under signals"


def test_the_probe_sees_a_call_of_onednns_sgemm():
    # what the test above relies on: a product handed to oneDNN's sgemm is seen, and still computed
    setup = """
import ctypes
ctypes.CDLL("libdnnl.so.2", mode=ctypes.RTLD_GLOBAL)
f = ctypes.CDLL(None).dnnl_sgemm  # looked up as the networks' products were: the first definition loaded
f.argtypes = [ctypes.c_char, ctypes.c_char] + [ctypes.c_int64] * 3 + [ctypes.c_float, ctypes.c_void_p, ctypes.c_int64,
              ctypes.c_void_p, ctypes.c_int64, ctypes.c_float, ctypes.c_void_p, ctypes.c_int64]
def run():
    a, b, c = np.ones((3, 4), np.float32), np.ones((4, 2), np.float32), np.zeros((3, 2), np.float32)
    assert f(b"N", b"N", 3, 2, 4, 1.0, a.ctypes.data, 4, b.ctypes.data, 2, 0.0, c.ctypes.data, 2) == 0
    assert (c == 4).all()
    return c
"""
    status, record, _, _, err = signalled(setup, 1, seconds=0.0)
    assert status == 0, err[-3000:]
    assert PROBE_LINE in err and record["differing"] == 0


def test_ctrl_c_into_an_lstm_autoencoders_fit_at_many_moments():
    """SIGINT at moments spread over 0.2 to 1.5 s into a long fit, four children at a time beside as many
    spinning processes: every child ends in KeyboardInterrupt (no abort, no other error)."""
    setup = textwrap.dedent("""
    import numpy as np
    from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import LSTMAutoEncoder
    W = np.random.default_rng(0).normal(size=(64, 8, 2))
    model = LSTMAutoEncoder(epochs=1).fit(W)
    model.set_params(epochs=10 ** 9)
    """)
    moments = [0.2 + 1.3 * random.Random(seed).random() for seed in range(RUNS)]
    ncpu = len(os.sched_getaffinity(0))
    with busy(sorted(os.sched_getaffinity(0))[:min(4, ncpu)]):
        with ThreadPoolExecutor(4) as pool:
            outcomes = list(pool.map(lambda t: interrupted(setup, "model.fit(W)", after_seconds=t, timeout=60),
                                     moments))
    kinds = [o["raised"][0] if o["raised"] else None for o in outcomes]
    assert kinds == ["KeyboardInterrupt"] * RUNS, kinds
