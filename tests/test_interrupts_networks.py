"""Ctrl-C in the network training and inference loops: a child started on a huge count of epochs (or
batches, steps, iterations) gets SIGINT one second into the call and ends with KeyboardInterrupt within
two seconds (the tests allow for a machine ten times slower); the estimator keeps the state it had before
the call (or that a failed fit leaves)."""
import textwrap

import pytest

import network_setups
from interrupts import STOPS_WITHIN, assert_stops, interrupted

HUGE = 10 ** 9

WINDOWS = """
import numpy as np
W = np.random.default_rng(0).normal(size=(64, 8, 2))
"""

# (setup, call): the setup loads LibTorch with a short fit and defines `after`, which tells whether
# the estimator is left as it was before the call
CASES = {
    "LSTMAutoEncoder": (WINDOWS + """
from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import LSTMAutoEncoder
model = LSTMAutoEncoder(epochs=1).fit(W)
before, network = model.predict(W), model.network_
model.set_params(epochs=HUGE)
after = lambda: model.network_ is network and bool(np.array_equal(model.predict(W), before))
""", "model.fit(W)"),
    "CNNAutoEncoder": (WINDOWS + """
from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import CNNAutoEncoder
model = CNNAutoEncoder(epochs=1).fit(W)
before = model.predict(W)
model.set_params(epochs=HUGE)
after = lambda: bool(np.array_equal(model.predict(W), before))
""", "model.fit(W)"),
    "DNNVariationalAutoEncoder": (WINDOWS + """
from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import DNNVariationalAutoEncoder
model = DNNVariationalAutoEncoder(epochs=1).fit(W)
before = model.predict(W)
model.set_params(epochs=HUGE)
after = lambda: bool(np.array_equal(model.predict(W), before))
""", "model.fit(W)"),
    "DNNAutoEncoder": (WINDOWS + """
from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import DNNAutoEncoder
model = DNNAutoEncoder(epochs=1, random_state=0).fit(W)
before = model.predict(W)
model.set_params(epochs=HUGE)
after = lambda: bool(np.array_equal(model.predict(W), before))
""", "model.fit(W)"),
    "NeuralNetworkNSA": ("""
import numpy as np
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neural_negative_sampling import NeuralNetworkNSA
X = np.random.default_rng(2).normal(size=(60, 3))
model = NeuralNetworkNSA(scale=True, sample_ratio=3.0, sample_delta=0.05, epochs=1, verbose=0, n_hidden_layers=1).fit(X)
model.set_params(epochs=HUGE)
# the network is trained in place, as a failed fit leaves it: whole batches only, still usable
after = lambda: bool(np.isfinite(model.anomaly_score(X)).all())
""", "model.fit(X)"),
    "LSTMForecasting": ("""
import numpy as np
from zentra_ts_libs.deps.morva.ml.dl.config import Config
from zentra_ts_libs.deps.morva.ml.dl.recurrent_forecasting import LSTMForecasting
c = Config()
c.from_json_dict(dict(layers=[{"type": "LSTM", "units": 4}], prediction_type="value", num_features=3,
                      prediction_length=2))
model = LSTMForecasting(c)
x = np.random.default_rng(0).normal(size=(64, 5, 3)).astype(np.float32)
y = np.random.default_rng(1).normal(size=(64, 2, 3)).astype(np.float32)
model.train(x, y, 8, 1)
# the history stays that of the first training; the weights are those of whole batches
after = lambda: len(model.model.history["loss"]) == 1 and bool(np.isfinite(model.predict(x)).all())
""", "model.train(x, y, 8, HUGE)"),
    # the re-iterable of batches: the loop over them in the binding checks too
    "LSTMSequenceAttention.fit": ("""
import numpy as np
from zentra_ts_libs.deps.morva.ml.dl.config import Config
from zentra_ts_libs.deps.morva.ml.dl.sequence_attention_model import LSTMSequenceAttention
c = Config()
c.from_json_dict({"layers": [{"type": "BidirectionalLSTM", "units": 4}], "attention_units": 4,
                  "embedding_output_dim": 8})
rows = np.array([[1, 2, 3, 0], [2, 2, 0, 0], [3, 1, 2, 1]])
labels = np.array([1, 0, 1])
model = LSTMSequenceAttention()
first = model.fit(c, (rows, labels), 4, 4)
after = lambda: model.model is first and model.max_sequence_len == 4
""", "model.fit(c, [(rows[:2], labels[:2]), (rows[2:], labels[2:])] * 1000, 5, 4, epochs=HUGE)"),
    "LSTMSequenceAttention.get_predictions_with_highest_attention_states": ("""
import numpy as np
from zentra_ts_libs.deps.morva.ml.dl.config import Config
from zentra_ts_libs.deps.morva.ml.dl.sequence_attention_model import LSTMSequenceAttention
c = Config()
c.from_json_dict({"layers": [{"type": "LSTM", "units": 4}], "attention_units": 4, "embedding_output_dim": 8})
seqs, labels = [list("abca"), list("bxa"), list("cab"), list("xbc")], [0, 1, 0, 1]
model = LSTMSequenceAttention()
model.get_predictions_with_highest_attention_states(c, seqs, labels, 2, 2, 1)
first = model.model
after = lambda: model.model is first
""", "model.get_predictions_with_highest_attention_states(c, seqs, labels, 2, 2, HUGE)"),
    # epochs of many batches: a snapshot (Python code) is written between two epochs only
    "sequence autoencoder graph": (network_setups.sequence_autoencoder(20000) + """
wrapper, graph = M(6, list(descr)).get_model_graph(cell_size=6)
wrapper.fit([f[:16] for f in feed], n_epoch=1, batch_size=8)
after = lambda: bool(np.isfinite(wrapper.predict([f[:16] for f in feed])).all())
""", "wrapper.fit(feed, n_epoch=HUGE, batch_size=8)"),
    "Network.predict": ("""
import numpy as np
from zentra_ts_libs import _nn
net = _nn.Network([_nn.Input((16, 3)), _nn.LSTM(4), _nn.Dense(2)], seed=0)
x = np.zeros((300000, 16, 3), np.float32)
net.predict(x[:2])
after = lambda: net.predict(x[:2]).shape == (2, 2)
""", "net.predict(x, batch_size=1)"),
    "Network._roll_forward": ("""
import numpy as np
from zentra_ts_libs import _nn
net = _nn.Network([_nn.Input((4, 2)), _nn.LSTM(3), _nn.Dense(2)], seed=0)
window = np.zeros((1, 4, 2), np.float32)
net._roll_forward(window, 2)
after = lambda: net._roll_forward(window, 2).shape == (2, 2)
""", "net._roll_forward(window, 3 * 10 ** 6)"),
    "SRU.fit": ("""
import numpy as np, pandas as pd
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRU
frame = pd.DataFrame(np.random.default_rng(0).standard_normal((60, 4)),
                     columns=pd.MultiIndex.from_product([["a", "b"], ["x", "y"]]))
SRU(2, 2, dim_stats=4, batch_size=20, block_size=10, max_iters=2).fit(frame)
est = SRU(2, 2, dim_stats=4, batch_size=20, block_size=10, max_iters=10 ** 6, stopping_threshold=-1.0)
after = lambda: not hasattr(est, "weight_dict")
""", "est.fit(frame)"),
    "SRU.compute_prediction_deviations": ("""
import tempfile
import numpy as np, pandas as pd, torch
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRU
frame = pd.DataFrame(np.random.default_rng(0).standard_normal((60, 4)),
                     columns=pd.MultiIndex.from_product([["a", "b"], ["x", "y"]]))
est = SRU(2, 2, dim_stats=4, batch_size=20, block_size=10, max_iters=2).fit(frame)
folder = tempfile.TemporaryDirectory()
est.save_models(folder.name)
loaded = SRU(**est.get_params())
loaded.nodename_list, loaded.device = list(est.nodename_list), est.device
loaded.load_models(folder.name)
test = torch.from_numpy(np.random.default_rng(1).standard_normal((200000, 4)))
loaded.compute_prediction_deviations(test[:3], hidden_state="zero")
after = lambda: len(loaded.compute_prediction_deviations(test[:3], hidden_state="zero")) == 2
""", "loaded.compute_prediction_deviations(test, hidden_state='zero')"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_long_run_stops_on_sigint(name):
    setup, call = CASES[name]
    result = assert_stops(f"HUGE = {HUGE}\n" + textwrap.dedent(setup), call)
    assert result["after"] is True, result


# The deviations call looks up its whole plan (Python lookups, its first 0.1-0.2 s here) before a network
# runs: a Ctrl-C that Python's handlers raise inside a lookup ends the call there too.
@pytest.mark.parametrize("after_seconds", [0.0, 0.01, 0.03, 0.06, 0.09, 0.15])
def test_sru_deviations_stop_on_an_early_sigint(after_seconds):
    setup, call = CASES["SRU.compute_prediction_deviations"]
    result = interrupted(textwrap.dedent(setup), call, after_seconds=after_seconds)
    assert result["raised"] is not None and result["raised"][0] == "KeyboardInterrupt", result
    assert result["stopped"] < STOPS_WITHIN, result
    assert result["after"] is True, result
