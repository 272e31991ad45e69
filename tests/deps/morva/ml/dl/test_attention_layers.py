"""The additive and the weighted-average attention layers called on arrays."""
import numpy as np
import pytest

from zentra_ts_libs.deps.morva.ml.dl.attention import BiLSTMAttention, LSTMAttention

RNG = np.random.default_rng(0)
H = RNG.normal(size=(4, 6, 3)).astype(np.float32)
MASK = np.array([[1, 1, 1, 1, 1, 1], [1, 1, 1, 0, 0, 0], [0, 1, 0, 1, 0, 1], [1, 0, 0, 0, 0, 0]], dtype=bool)


def test_additive_settings_and_config():
    layer = LSTMAttention()
    assert layer.units == 10 and layer.W.units == 10 and layer.V.units == 1
    cfg = LSTMAttention(units=32, name="att").get_config()
    assert cfg["units"] == 32 and cfg["name"] == "att" and {"trainable", "dtype"} <= set(cfg)
    again = LSTMAttention(**cfg)
    assert again.units == 32 and again.W.units == 32 and again.name == "att"
    with pytest.raises(TypeError):
        LSTMAttention(unknown_setting=1)


def test_additive_shapes_sums_and_masks():
    layer = LSTMAttention(5)
    context, weights = layer.call(H)
    assert context.shape == (4, 3) and weights.shape == (4, 6, 1)
    np.testing.assert_allclose(weights.sum(1), 1.0, rtol=1e-6)
    np.testing.assert_allclose(context, (weights * H).sum(1), rtol=1e-5, atol=1e-6)

    context, weights = layer(H, mask=MASK)
    assert context.shape == (4, 3) and weights.shape == (4, 6)
    assert np.all(weights[~MASK] == 0.0) and np.all(weights[MASK] > 0)
    np.testing.assert_allclose(weights.sum(1), 1.0, rtol=1e-6)
    as_floats = layer(H, mask=MASK.astype(np.float32))
    np.testing.assert_array_equal(as_floats[0], context)
    np.testing.assert_array_equal(as_floats[1], weights)
    # a single step that takes part: weight 1, its hidden state as the context
    assert weights[3, 0] == pytest.approx(1.0)
    np.testing.assert_allclose(context[3], H[3, 0], rtol=1e-6)


def test_additive_identical_states_weigh_equally():
    same = np.repeat(H[:, :1], 6, axis=1)
    context, weights = LSTMAttention(4)(same)
    np.testing.assert_allclose(weights, 1 / 6, rtol=1e-5)
    np.testing.assert_allclose(context, same[:, 0], rtol=1e-5)


def test_additive_large_scores_stay_finite():
    layer = LSTMAttention(3)
    layer(H)
    w = layer.get_weights()
    w[3][:] = 200.0  # V's bias: exp(200) overflows float32 unless each row's maximum is subtracted
    w[2][:] = 50.0
    layer.set_weights(w)
    context, weights = layer(H)
    assert np.all(np.isfinite(weights)) and np.all(np.isfinite(context))
    np.testing.assert_allclose(weights.sum(1), 1.0, rtol=1e-6)


@pytest.mark.parametrize("layer", [LSTMAttention(4), BiLSTMAttention(return_attention=True)],
                         ids=["additive", "weighted"])
def test_rows_without_any_step_get_zero_weights(layer):
    mask = MASK.copy()
    mask[2] = False
    out, weights = layer(H, mask=mask)
    assert np.all(weights[2] == 0.0) and np.all(out[2] == 0.0)
    assert np.all(np.isfinite(weights)) and np.all(np.isfinite(out))


@pytest.mark.parametrize("layer", [LSTMAttention, lambda: BiLSTMAttention(return_attention=True)],
                         ids=["additive", "weighted"])
def test_inputs_must_be_3d_and_keep_their_width(layer):
    layer = layer()
    with pytest.raises(ValueError, match="3-D"):
        layer(H[:, 0])
    layer(H)
    with pytest.raises(ValueError, match="shape"):
        layer(np.zeros((2, 6, 4), dtype=np.float32))
    # any batch size and sequence length with the built width
    assert layer(np.zeros((1, 2, 3), dtype=np.float32))[0].shape == (1, 3)


def test_weighted_formula_and_results():
    layer = BiLSTMAttention()
    assert layer.init == "uniform" and layer.supports_masking and not layer.return_attention
    out = layer(H)
    assert isinstance(out, np.ndarray) and out.shape == (4, 3)
    w = layer.w
    assert w.shape == (3, 1) and np.all(np.abs(w) <= 0.05)
    logits = (np.tanh(H) @ w)[..., 0]
    alpha = np.exp(logits - logits.max(1, keepdims=True))
    alpha /= alpha.sum(1, keepdims=True)
    np.testing.assert_allclose(out, np.tanh((H * alpha[..., None]).sum(1)), rtol=1e-5, atol=1e-6)

    both = BiLSTMAttention(return_attention=True)
    both.build((None, 6, 3))
    both.set_weights([w])
    result = both(H, mask=MASK)
    assert isinstance(result, list) and result[0].shape == (4, 3) and result[1].shape == (4, 6)
    alpha = result[1]
    assert np.all(alpha[~MASK] == 0.0)
    np.testing.assert_allclose(alpha.sum(1), 1.0, rtol=1e-6)
    np.testing.assert_allclose(result[0][3], np.tanh(H[3, 0]), rtol=1e-6)
    as_floats = both(H, mask=MASK.astype(np.float32))
    np.testing.assert_array_equal(as_floats[1], alpha)


def test_weighted_zero_states_and_build_check():
    alpha = BiLSTMAttention(return_attention=True)(np.zeros((2, 5, 3), dtype=np.float32),
                                                   mask=np.array([[1, 1, 0, 1, 0], [1] * 5]))
    np.testing.assert_allclose(alpha[1][0], [1 / 3, 1 / 3, 0, 1 / 3, 0], rtol=1e-6)
    np.testing.assert_array_equal(alpha[0], 0.0)
    with pytest.raises(ValueError, match="3-D"):
        BiLSTMAttention().build((None, 3))
    with pytest.raises(AttributeError):
        BiLSTMAttention().w


def test_a_called_layer_pickles_with_its_weights():
    import pickle
    layer = LSTMAttention(4, name="kept")
    context, weights = layer(H)
    back = pickle.loads(pickle.dumps(layer))
    assert back.name == "kept" and back.units == 4
    np.testing.assert_array_equal(back(H)[1], weights)
