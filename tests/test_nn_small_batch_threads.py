"""Training in small batches on several package threads: no OpenMP team is woken (not for the batches,
nor for the copies around them: joining the inputs, gathering a batch, the checks of the targets), the
BLAS's own threads stay idle, and the result is the one-thread result."""
import os
import subprocess
import sys

import numpy as np
import pytest

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"

# Each snippet defines `fit(rows)` (a training on `rows` samples, batches far too small for two threads)
# and `result()` (a figure of the last training).
FITS = {
    "network": """
from zentra_ts_libs import _nn
def fit(rows):
    global net
    x = rng.normal(size=(rows, 20, 64)).astype(np.float32)
    net = _nn.Network([_nn.Input((20, 64)), _nn.LSTM(8, return_sequences=True), _nn.Dense(64)], seed=0)
    net.compile(loss="mse")
    net.fit(x, x, batch_size=32, epochs=1)
    net.evaluate(x, x)
    net.predict(x)
def result():
    return sum(float(w.sum()) for w in net.get_weights())
""",
    "attention classifier": """
from zentra_ts_libs import _nn
from zentra_ts_libs.deps.morva.ml.dl.attention import BiLSTMAttention
# built once (the orthogonal start's factorisation runs on the BLAS's threads, its rounding theirs),
# then started from weights of numpy's
net = _nn.Network([_nn.Input(shape=(50,), dtype="int64"), _nn.Embedding(input_dim=500, output_dim=32, mask_zero=True),
                   _nn.Bidirectional(_nn.LSTM(64, return_sequences=True)), BiLSTMAttention(),
                   _nn.Dense(4, activation="softmax")], seed=0)
net.set_weights([rng.uniform(-0.1, 0.1, w.shape).astype(np.float32) for w in net.get_weights()])
net.compile(loss="sparse_categorical_crossentropy")
def fit(rows):
    ids = rng.integers(1, 500, (rows, 50))
    labels = rng.integers(0, 4, (rows, 1)).astype(np.float32)
    net.fit(ids, labels, batch_size=50, epochs=1)
def result():
    return sum(float(w.sum()) for w in net.get_weights())
""",
    "sequence graph": f"""
import importlib
sam = importlib.import_module("{PKG}.sequence_autoencoder_model")
segs = [("discrete", 40), ("discrete", 10), ("discrete", 25)]
def fit(rows):
    global w
    X = np.stack([rng.integers(0, c, (rows, 10)) for _, c in segs], -1)
    data = [a.astype(np.float32) for a in sam.sequence_autoencoder_model.create_input_feed_list(segs, X)]
    np.random.seed(0)
    w, g = sam.sequence_autoencoder_model(10, segs, l2_weight=0.001).get_model_graph(
        mode="train", cell_size=8, learning_rate=0.001)
    w.checkpoint_path = None
    w.fit(data * 3, n_epoch=1, batch_size=32, validation_set=[data * 3])
def result():
    return w.history[-1]["loss"]
""",
    "static graph": f"""
import importlib
st = importlib.import_module("{PKG}.static_autoencoder_model")
segs = [("discrete", c) for c in (40, 30, 30, 25, 25, 25, 25)]
def fit(rows):
    global w
    X = np.stack([rng.integers(0, c, rows) for _, c in segs], -1)
    data = [a.astype(np.float32) for a in st.static_autoencoder_oh.create_input_feed_list(segs, X)]
    np.random.seed(0)
    w, g = st.static_autoencoder_oh(segs).get_model_graph([16, 4, 16], dropoutp=0.2, learning_rate=0.001,
                                                          which_loss="CE")
    w.fit(data, n_epoch=1, batch_size=32)
def result():
    return w.history[-1]["loss"]
""",
    "DNNAutoEncoder": """
from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import DNNAutoEncoder
def fit(rows):
    global m
    m = DNNAutoEncoder(epochs=1, random_state=0).fit(rng.normal(size=(rows, 1200)))
def result():
    return float(m.weights_.astype(np.float64).sum())
""",
    "CNNAutoEncoder": """
from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import CNNAutoEncoder
def fit(rows):
    global m, W
    W = rng.normal(size=(rows, 40, 8))
    np.random.seed(0)
    m = CNNAutoEncoder(epochs=1).fit(W)
    m.predict(W)
def result():
    return float(m.weights_.astype(np.float64).sum())
""",
    "DNNVariationalAutoEncoder": """
from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import DNNVariationalAutoEncoder
def fit(rows):
    global m, W
    W = rng.normal(size=(rows, 400))
    np.random.seed(0)
    m = DNNVariationalAutoEncoder(epochs=1).fit(W)
    m.predict(W)
def result():
    return float(m.weights_.astype(np.float64).sum())
""",
}

MAIN = """
import os
import numpy as np
blas = set(os.listdir("/proc/self/task"))  # this one and the BLAS's threads
rng = np.random.default_rng(0)
{fit}
def threads():
    for tid in os.listdir("/proc/self/task"):
        if int(tid) != os.getpid():
            try:
                with open(f"/proc/self/task/{{tid}}/status") as f:
                    status = f.read()
                with open(f"/proc/self/task/{{tid}}/stat") as f:
                    stat = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            yield tid, status, int(stat[11]) + int(stat[12])
def others():
    # the wake-ups (context switches) of the threads started since, and the CPU ticks of all
    wakeups = ticks = 0
    for tid, status, used in threads():
        ticks += used
        if tid not in blas:
            wakeups += sum(int(line.split()[1]) for line in status.splitlines() if "ctxt_switches" in line)
    return wakeups, ticks
import time
fit(8)  # LibTorch loaded and every lazy piece made
# the BLAS's threads, busy in the building of a network, asleep again: no tick of any other thread in
# half a second (however slow the machine; two minutes at most)
ticks, deadline = others()[1], time.monotonic() + 120
while time.monotonic() < deadline:
    time.sleep(0.5)
    ticks, last = others()[1], ticks
    if ticks == last:
        break
before = others()
rng = np.random.default_rng(0)
fit(2000)
after = others()
print(after[0] - before[0], after[1] - before[1], repr(result()))
"""


def run(fit, threads):
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "ZENTRA_NUM_THREADS")}
    env["ZENTRA_NUM_THREADS"] = str(threads)  # the BLAS follows it
    out = subprocess.run([sys.executable, "-c", MAIN.format(fit=fit)], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    wakeups, ticks, value = out.stdout.split()
    return int(wakeups), int(ticks), float(value)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs /proc and two processors")
@pytest.mark.parametrize("name", sorted(FITS))
def test_small_batches_wake_no_team_and_match_one_thread(name):
    wakeups, ticks, value = run(FITS[name], 4)
    # a team woken once spins beside the one-thread batches before it sleeps, and the BLAS's threads,
    # woken by a product of a batch, yield beside them for a tenth of a second
    assert wakeups == 0
    assert ticks <= 2  # clock ticks (10 ms) of every other thread
    assert value == run(FITS[name], 1)[2]
    assert np.isfinite(value)


SRU_FIT = """
import pandas as pd
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRU
def fit(rows):
    frame = pd.DataFrame(rng.standard_normal((60, 4)), columns=pd.MultiIndex.from_product([["a", "b"], ["x", "y"]]))
    SRU(2, 2, dim_stats=4, batch_size=20, block_size=10, max_iters=2).fit(frame)
"""


@pytest.mark.parametrize("name", sorted(FITS) + ["SRU"])
def test_the_callers_torch_thread_count_comes_back(name):
    """A network call runs on the package's threads, and the count the caller set with
    torch.set_num_threads (2 here, below the cap of 4) is the count afterwards."""
    code = "import numpy as np, torch\nrng = np.random.default_rng(0)\n" + (SRU_FIT if name == "SRU" else FITS[name])
    code += "\ntorch.set_num_threads(2)\nfit(16)\nprint(torch.get_num_threads())\nfit(16)\nprint(torch.get_num_threads())\n"
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "ZENTRA_NUM_THREADS")}
    env["ZENTRA_NUM_THREADS"] = "4"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split() == ["2", "2"]
