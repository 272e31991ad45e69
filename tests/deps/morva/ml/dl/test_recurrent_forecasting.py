"""LSTMForecasting: the layer stack and its return_sequences rule, the dropouts, the four heads with
their shapes, losses and metrics, training order (parity with PyTorch from the same weights), the
network file and the errors."""
import os
import pickle

import numpy as np
import pytest

from zentra_ts_libs import _nn
from zentra_ts_libs.deps.morva.ml.dl.config import Config
from zentra_ts_libs.deps.morva.ml.dl.recurrent_forecasting import LSTMForecasting


def config(layers, **head):
    c = Config()
    c.from_json_dict(dict(layers=layers, **head))
    return c


VALUE = dict(prediction_type="value", num_features=3, prediction_length=5)


def lstm_settings(layer):
    """(bidirectional, units, return_sequences, dropout, recurrent_dropout) of one recurrent layer."""
    inner = layer.layer if isinstance(layer, _nn.Bidirectional) else layer
    return (isinstance(layer, _nn.Bidirectional), inner.units, inner.return_sequences, inner.dropout,
            inner.recurrent_dropout)


@pytest.mark.parametrize("layers, expected", [
    ([{"type": "LSTM", "units": 4}], [(False, 4, False, 0.0, 0.0)]),
    ([{"type": "LSTM", "units": 4}, {"type": "LSTM", "units": 5, "dropout": 0.25}, {"type": "LSTM", "units": 6}],
     [(False, 4, True, 0.0, 0.0), (False, 5, True, 0.25, 0.0), (False, 6, False, 0.0, 0.0)]),
    ([{"type": "BidirectionalLSTM", "units": 16, "dropout": None, "recurrent_dropout": 0.5}],
     [(True, 16, False, 0.0, 0.5)]),
])
def test_stack_returns_sequences_except_the_last_and_dropouts_default_to_zero(layers, expected):
    net = LSTMForecasting(config(layers, **VALUE)).get_model()
    assert [lstm_settings(layer) for layer in net.layers[:len(layers)]] == expected
    assert [type(layer).__name__ for layer in net.layers[len(layers):]] == ["Dense", "Reshape"]


def test_get_layer_reads_dropouts_and_gives_none_for_another_type():
    entry = config([{"type": "LSTM", "units": 3}]).layers[0]
    assert lstm_settings(LSTMForecasting.__get_layer__(entry)) == (False, 3, True, 0.0, 0.0)
    assert lstm_settings(LSTMForecasting.__get_layer__(entry, last=1)) == (False, 3, False, 0.0, 0.0)
    other = config([{"type": "GRU", "units": 3}]).layers[0]
    assert LSTMForecasting.__get_layer__(other) is None
    with pytest.raises(TypeError, match="'GRU'"):
        LSTMForecasting(config([{"type": "GRU", "units": 3}], **VALUE))


def test_bidirectional_16_gives_32_values_per_example():
    net = LSTMForecasting(config([{"type": "BidirectionalLSTM", "units": 16}], **VALUE)).get_model()
    out = net.read_out(0, np.zeros((2, 4, 3), np.float32), output=0)
    assert out.shape == (2, 32)


@pytest.mark.parametrize("head, x_shape, out_shape, sums_to_one", [
    (dict(prediction_type="ad"), (7, 4, 2), (7, 2), False),
    (dict(prediction_type="classification", num_classes=4), (6, 4, 2), (6, 4), True),
    (dict(prediction_type="value", num_features=3, prediction_length=5), (7, 4, 2), (7, 5, 3), False),
    (dict(prediction_type="distribution", num_features=2, prediction_length=4, distribution_buckets=10),
     (9, 4, 2), (9, 4, 2, 10), True),
])
def test_heads_shapes_and_probabilities(head, x_shape, out_shape, sums_to_one):
    np.random.seed(3)
    model = LSTMForecasting(config([{"type": "LSTM", "units": 5}], **head))
    p = model.predict(np.random.rand(*x_shape).astype(np.float32))
    assert p.shape == out_shape and p.dtype == np.float32
    if sums_to_one:
        np.testing.assert_allclose(p.sum(-1), 1.0, rtol=1e-5)
    if head["prediction_type"] == "ad":
        assert ((p > 0) & (p < 1)).all()


def test_ad_head_reads_no_other_setting():
    class Bare:  # a configuration holding only what the "ad" head reads
        layers = config([{"type": "LSTM", "units": 3}]).layers
        prediction_type = "ad"
    assert LSTMForecasting(Bare()).predict(np.zeros((1, 2, 1), np.float32)).shape == (1, 2)


@pytest.mark.parametrize("kind", ["Value", "", "AD", "attention", None])
def test_unknown_prediction_type_raises_value_error_after_the_stack(kind):
    with pytest.raises(ValueError, match="'ad', 'classification', 'value' or 'distribution'"):
        LSTMForecasting(config([{"type": "LSTM", "units": 3}], prediction_type=kind))
    with pytest.raises(TypeError):  # a faulty layer is reported first
        LSTMForecasting(config([{"type": "X", "units": 3}], prediction_type=kind))


def test_empty_layers_raise_index_error():
    with pytest.raises(IndexError):
        LSTMForecasting(config([], **VALUE))


def one_hot(labels, k):
    return np.eye(k, dtype=np.float32)[labels]


def test_eval_forms_and_values():
    rng = np.random.RandomState(0)
    x = rng.rand(30, 5, 2).astype(np.float32)
    layers = [{"type": "LSTM", "units": 6}]
    # value: the mse alone
    value = LSTMForecasting(config(layers, prediction_type="value", num_features=2, prediction_length=3))
    y = rng.rand(30, 3, 2).astype(np.float32)
    loss = value.eval(x, y, 8)
    assert isinstance(loss, float)
    np.testing.assert_allclose(loss, ((value.predict(x) - y) ** 2).mean(), rtol=1e-5)
    # classification: categorical cross-entropy and arg-max accuracy
    cls = LSTMForecasting(config(layers, prediction_type="classification", num_classes=3))
    labels = rng.randint(0, 3, 30)
    loss, acc = cls.eval(x, one_hot(labels, 3), 7)
    p = cls.predict(x)
    np.testing.assert_allclose(loss, -np.log(np.clip(p[np.arange(30), labels], 1e-7, 1)).mean(), rtol=1e-5)
    assert acc == pytest.approx((p.argmax(1) == labels).mean())
    # ad: binary cross-entropy and binary accuracy at 0.5 over both outputs
    ad = LSTMForecasting(config(layers, prediction_type="ad"))
    t = (rng.rand(30, 2) > 0.5).astype(np.float32)
    loss, acc = ad.eval(x, t, 30)
    p = np.clip(ad.predict(x), 1e-7, 1 - 1e-7)
    np.testing.assert_allclose(loss, -(t * np.log(p) + (1 - t) * np.log(1 - p)).mean(), rtol=1e-5)
    assert acc == pytest.approx(((p > 0.5) == (t > 0.5)).mean())
    # distribution: the loss alone, summed over the buckets, averaged over steps and features
    dist = LSTMForecasting(config(layers, prediction_type="distribution", num_features=2, prediction_length=2,
                                  distribution_buckets=4))
    yd = one_hot(rng.randint(0, 4, (30, 2, 2)), 4)
    loss = dist.eval(x, yd, 10)
    p = np.clip(dist.predict(x), 1e-7, 1 - 1e-7)
    np.testing.assert_allclose(loss, -(yd * np.log(p)).sum(-1).mean(), rtol=1e-5)


def test_training_lowers_the_loss_and_fixes_the_input_width():
    np.random.seed(0)
    rng = np.random.RandomState(1)
    x = rng.rand(64, 6, 2).astype(np.float32)
    y = x[:, -1:, :] * 2.0
    model = LSTMForecasting(config([{"type": "LSTM", "units": 8, "dropout": 0.1, "recurrent_dropout": 0.2},
                                    {"type": "LSTM", "units": 4}],
                                   prediction_type="value", num_features=2, prediction_length=1))
    before = model.eval(x, y, 32)
    for _ in range(4):
        assert model.train(x, y, 16, 5) is None
    assert model.eval(x, y, 32) < before
    with pytest.raises(ValueError, match="shape"):
        model.predict(np.zeros((1, 6, 3), np.float32))


def test_dropouts_act_in_training_only():
    """Equal seeds give equal weights: without dropout in evaluation the two networks agree; in training
    the recurrent dropout changes what is learnt."""
    x = np.random.RandomState(2).rand(20, 5, 2).astype(np.float32)
    y = np.random.RandomState(3).rand(20, 1, 2).astype(np.float32)
    nets = []
    for drop in (None, 0.3):
        np.random.seed(11)
        nets.append(LSTMForecasting(config([{"type": "LSTM", "units": 5, "dropout": drop,
                                             "recurrent_dropout": drop}],
                                           prediction_type="value", num_features=2, prediction_length=1)))
    np.testing.assert_array_equal(nets[0].predict(x), nets[1].predict(x))
    for n in nets:
        n.train(x, y, 5, 1, shuffle=False)
    assert not np.allclose(nets[0].predict(x), nets[1].predict(x))


def test_repeatable_under_numpy_seed():
    x = np.random.RandomState(2).rand(20, 5, 2).astype(np.float32)
    y = np.random.RandomState(3).rand(20, 1, 2).astype(np.float32)
    out = []
    for _ in range(2):
        np.random.seed(5)
        m = LSTMForecasting(config([{"type": "LSTM", "units": 5, "recurrent_dropout": 0.2}],
                                   prediction_type="value", num_features=2, prediction_length=1))
        m.train(x, y, 4, 2)
        out.append(m.predict(x))
    np.testing.assert_array_equal(out[0], out[1])


def test_save_load_predicts_alike_and_trains_on(tmp_path):
    rng = np.random.RandomState(4)
    x = rng.rand(25, 4, 3).astype(np.float32)
    labels = rng.randint(0, 3, 25)
    model = LSTMForecasting(config([{"type": "BidirectionalLSTM", "units": 4, "dropout": 0.2},
                                    {"type": "LSTM", "units": 3, "recurrent_dropout": 0.1}],
                                   prediction_type="classification", num_classes=3))
    model.train(x, one_hot(labels, 3), 10, 2)
    path = str(tmp_path / "model.net")
    assert model.save(path) is None
    loaded = LSTMForecasting.load(path)
    assert isinstance(loaded, _nn.Network)
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    assert loaded.evaluate(x, one_hot(labels, 3), 32) == model.eval(x, one_hot(labels, 3), 32)
    assert [lstm_settings(layer) for layer in loaded.layers[:2]] == [(True, 4, True, 0.2, 0.0),
                                                                    (False, 3, False, 0.0, 0.1)]
    # the optimizer state travels too: further training goes the same way
    np.random.seed(0)
    model.train(x, one_hot(labels, 3), 10, 1, shuffle=False)
    loaded.fit(x, one_hot(labels, 3), batch_size=10, epochs=1, shuffle=False)
    np.testing.assert_allclose(loaded.predict(x), model.predict(x), atol=1e-6)
    # a second save replaces the file whole
    model.save(path)
    np.testing.assert_array_equal(LSTMForecasting.load(path).predict(x), model.predict(x))
    assert os.listdir(tmp_path) == ["model.net"]
    # and the network pickles as well
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(model.get_model())).predict(x), model.predict(x))


def test_file_errors(tmp_path):
    model = LSTMForecasting(config([{"type": "LSTM", "units": 3}], **VALUE))
    with pytest.raises(ValueError, match="not built"):
        model.save(str(tmp_path / "early"))
    model.predict(np.zeros((1, 2, 2), np.float32))
    with pytest.raises(IsADirectoryError):
        model.save(str(tmp_path))
    path = tmp_path / "m"
    model.save(str(path))
    data = path.read_bytes()
    for bad in (data[:-3], data[:40], b"PK\x03\x04 something else", data + b"\0"):
        path.write_bytes(bad)
        with pytest.raises(ValueError):
            LSTMForecasting.load(str(path))
    with pytest.raises(FileNotFoundError):
        LSTMForecasting.load(str(tmp_path / "missing"))


def test_shuffle_false_matches_pytorch_from_the_same_weights():
    torch = pytest.importorskip("torch")
    torch.set_num_threads(1)
    rng = np.random.RandomState(7)
    x = rng.rand(40, 6, 3).astype(np.float32)
    y = rng.rand(40, 2, 3).astype(np.float32)
    model = LSTMForecasting(config([{"type": "LSTM", "units": 8}, {"type": "LSTM", "units": 4}],
                                   prediction_type="value", num_features=3, prediction_length=2))
    model.predict(x[:1])  # builds the network
    w = model.get_model().get_weights()

    def lstm(d, u, k, r, b):
        m = torch.nn.LSTM(d, u, batch_first=True)
        with torch.no_grad():
            m.weight_ih_l0.copy_(torch.tensor(k.T))
            m.weight_hh_l0.copy_(torch.tensor(r.T))
            m.bias_ih_l0.copy_(torch.tensor(b))
            m.bias_hh_l0.zero_()
        m.bias_hh_l0.requires_grad_(False)  # ours holds one bias per gate
        return m

    l1, l2 = lstm(3, 8, *w[0:3]), lstm(8, 4, *w[3:6])
    dense = torch.nn.Linear(4, 6)
    with torch.no_grad():
        dense.weight.copy_(torch.tensor(w[6].T))
        dense.bias.copy_(torch.tensor(w[7]))
    params = [p for m in (l1, l2, dense) for p in m.parameters() if p.requires_grad]
    opt = torch.optim.Adam(params, lr=0.001, eps=1e-7)

    def forward(xb):
        h, _ = l1(xb)
        _, (last, _) = l2(h)
        return dense(last[0]).reshape(-1, 2, 3)

    X, Y = torch.tensor(x), torch.tensor(y)
    for _ in range(3):
        for s in range(0, 40, 16):
            opt.zero_grad()
            loss = ((forward(X[s:s + 16]) - Y[s:s + 16]) ** 2).mean()
            loss.backward()
            opt.step()
    model.train(x, y, 16, 3, shuffle=False)
    with torch.no_grad():
        np.testing.assert_allclose(model.predict(x), forward(X).numpy(), atol=1e-5)
