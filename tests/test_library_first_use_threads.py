"""Two threads' first use of the LibTorch library that the package opens itself (_lib/libzentra_nn_torch.so)
both end, whichever of its entry points they come through.

The open lets the GIL go (the loader's lock may be held by a thread that waits for the GIL).  An entry
point that kept its symbol in a C++ static initialised by the open let a second thread, which reached
that static holding the GIL, wait in the static's guard for the first, which waited in the open for
the GIL: neither went on.  The forced form holds the first thread inside the open (open_probe) until
the second has come to the open too, or a minute has passed.
"""
import json
import subprocess
import sys
import textwrap

import pytest

SEQUENCE = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.sequence_autoencoder_model"

# Each entry point's module, imported on the main thread, and `use()`: a first fit through it.
ENTRY_POINTS = {
    "the projection network of DeepIsolationForest": """
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.deep_isolation_detector import DeepIsolationForest
def use():
    DeepIsolationForest(n_ensemble=2).fit(rng.random((64, 3)))
""",
    "a network of layers": """
from zentra_ts_libs import _nn
def use():
    x = rng.normal(size=(16, 4)).astype(np.float32)
    net = _nn.Network([_nn.Input((4,)), _nn.Dense(3), _nn.Dense(4)], seed=0)
    net.compile(loss="mse")
    net.fit(x, x, batch_size=8, epochs=1)
""",
    "the sequence autoencoder graph": f"""
from {SEQUENCE} import sequence_autoencoder_model
def use():
    codes = np.stack([rng.integers(0, 40, (16, 10)), rng.integers(0, 10, (16, 10))], axis=-1)
    descr = [("discrete", 40), ("discrete", 10)]
    feeds = sequence_autoencoder_model.create_input_feed_list(descr, codes)
    wrapper, _ = sequence_autoencoder_model(10, descr, l2_weight=0.001).get_model_graph(
        mode="train", cell_size=8, learning_rate=0.001)
    wrapper.checkpoint_path = None
    wrapper.fit(feeds * 3, n_epoch=1, batch_size=8)
""",
    "DNNAutoEncoder": """
from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import DNNAutoEncoder
def use():
    DNNAutoEncoder(epochs=1, random_state=0).fit(rng.normal(size=(16, 12)))
""",
    "a window autoencoder": """
from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import LSTMAutoEncoder
def use():
    LSTMAutoEncoder(epochs=1).fit(rng.normal(size=(8, 6, 2)))
""",
}

SCRIPT = """
import json, threading, warnings
import numpy as np
import open_probe
warnings.simplefilter("ignore")
rng = np.random.default_rng(0)
%s
errors = []
def run():
    try:
        use()
    except BaseException as e:
        errors.append(repr(e))
open_probe.hold_next_open("libzentra_nn_torch.so")
first = threading.Thread(target=run)
first.start()
held = open_probe.wait_held(120)
second = threading.Thread(target=run)
second.start()
reached = open_probe.wait_inside(2, 60)  # the second thread at the open while the first is inside it
open_probe.release()
first.join()
second.join()
print(json.dumps({"held": held, "reached": reached, "errors": errors}))
"""


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_two_threads_first_use_of_the_library_both_end(entry):
    code = SCRIPT % textwrap.dedent(ENTRY_POINTS[entry])
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("the two threads never ended")
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == {"held": True, "reached": True, "errors": []}


# A Ctrl-C to a thread that waits for another thread's first open of the library ends that wait, as
# it ends every wait of the package's: the first thread is held inside the open, the main thread
# comes to the open too and is sent SIGINT there.  Its KeyboardInterrupt comes while the open is still
# held, and its next use, once the first thread's open has ended, finds the library.
INTERRUPTED_WAIT = """
import json, signal, threading, warnings
import numpy as np
import open_probe
warnings.simplefilter("ignore")
rng = np.random.default_rng(0)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.deep_isolation_detector import DeepIsolationForest
def use():
    DeepIsolationForest(n_ensemble=2).fit(rng.random((64, 3)))
found, errors, interrupted = {}, [], threading.Event()
def first():
    try:
        use()
    except BaseException as e:
        errors.append(repr(e))
def interrupter():
    found["reached"] = open_probe.wait_inside(2, 60)  # the main thread waits for the held open
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    interrupted.wait(60)  # (a guard for a wait that ignores the interrupt: the open goes on then)
    open_probe.release()
open_probe.hold_next_open("libzentra_nn_torch.so")
opener = threading.Thread(target=first)
opener.start()
found["held"] = open_probe.wait_held(120)
threading.Thread(target=interrupter, daemon=True).start()
try:
    use()
    found["interrupted"] = False
except KeyboardInterrupt:
    found["interrupted"] = True
    found["held at the interrupt"] = open_probe.wait_held(0)
interrupted.set()
opener.join()
use()
found["errors"] = errors
print(json.dumps(found))
"""


def test_an_interrupt_ends_a_wait_for_another_threads_open():
    try:
        done = subprocess.run([sys.executable, "-c", INTERRUPTED_WAIT], capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("the program never ended")
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "reached": True, "held": True, "interrupted": True, "held at the interrupt": True, "errors": []}
