"""The LSTM runs of the shared neural layer give the same outputs on each of their paths: a large batch
without a gradient projects its inputs step by step, a small one all steps at once, and a large enough
run splits its rows among the threads."""
import numpy as np
import pytest

from zentra_ts_libs import _nn, _runtime

TOL = 1e-5


def id_rows(rng, n, steps, vocabulary):
    """Id rows with zeros (masked steps) at both ends, inside, and one row without any step."""
    ids = rng.integers(1, vocabulary, size=(n, steps))
    ids[::3, -5:] = 0
    ids[1::3, :4] = 0
    ids[2::5, 7:9] = 0
    ids[0] = 0
    return ids


@pytest.mark.parametrize("kind", ["values", "masked ids"])
def test_a_large_batch_predicts_as_small_batches(kind):
    rng = np.random.default_rng(3)
    if kind == "values":
        layers = [_nn.Input((None, 4)), _nn.LSTM(64, return_sequences=True), _nn.Bidirectional(_nn.LSTM(32))]
        x = rng.normal(size=(3000, 24, 4)).astype(np.float32)
    else:
        layers = [_nn.Input((None,), dtype="int64"), _nn.Embedding(50, 8, mask_zero=True),
                  _nn.Bidirectional(_nn.LSTM(64, return_sequences=True)), _nn.LSTM(16)]
        x = id_rows(rng, 3000, 24, 50)
    net = _nn.Network(layers + [_nn.Dense(3)], seed=4)
    whole = net.predict(x, batch_size=len(x))  # beyond the size projected at once
    parts = net.predict(x, batch_size=40)
    np.testing.assert_allclose(whole, parts, rtol=TOL, atol=TOL)
    for layer in range(1, len(layers)):  # every layer's own output
        np.testing.assert_allclose(net.read_out(layer, x[:500], output=0, batch_size=500),
                                   net.read_out(layer, x[:500], output=0, batch_size=7), rtol=TOL, atol=TOL)


def test_rows_split_among_threads_give_the_outputs_of_one_thread():
    rng = np.random.default_rng(5)
    net = _nn.Network([_nn.Input((None,), dtype="int64"), _nn.Embedding(30, 8, mask_zero=True),
                       _nn.LSTM(128, return_sequences=True), _nn.LSTM(128), _nn.Dense(2)], seed=6)
    x = id_rows(rng, 4000, 12, 30)
    before = _runtime.get_num_threads()
    try:
        _runtime.set_num_threads(1)
        one = net.predict(x, batch_size=len(x))
        _runtime.set_num_threads(4)
        several = net.predict(x, batch_size=len(x))
    finally:
        _runtime.set_num_threads(before)
    np.testing.assert_allclose(several, one, rtol=TOL, atol=TOL)
