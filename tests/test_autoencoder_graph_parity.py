"""The autoencoder graphs against the same networks written with PyTorch's Python API from the
same weights: forward values, the training objective and the gradients of every parameter.

The reference writes the basic LSTM cell out (z = [x, h] K + b, gates i, j, f, o, forget bias
1.0) in float64; the graphs compute in float32 on the LSTM sequence node (whole sequences, or one step at a
time when the decoder is fed back).
"""
import importlib

import numpy as np
import pytest

torch = pytest.importorskip("torch")

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
sam = importlib.import_module(PKG + ".sequence_autoencoder_model")
stat = importlib.import_module(PKG + ".static_autoencoder_model")

TOL = 1e-5
DESCR = [("discrete", 5), ("discrete", 3)]
SCOPE = "basic_rnn_seq2seq/"


def feed(descr, n, T, seed):
    rng = np.random.RandomState(seed)
    X = np.stack([rng.randint(0, c, (n, T)) for _, c in descr], axis=-1)
    return sam.sequence_autoencoder_model.create_input_feed_list(descr, X)


def reference(weights, X, *, layers, cell, mode, use_prev, fuse, go, hidden, l2, N):
    p = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in weights.items()}
    enc, dec, tgt = (torch.tensor(np.concatenate(X[i * N:(i + 1) * N], -1)) for i in range(3))
    B, W, u = enc.shape[0], enc.shape[2], cell

    def step(scope, l, x, h, c):
        z = torch.cat([x, h], 1) @ p[f"{SCOPE}{scope}/cell_{l}/kernel"] + p[f"{SCOPE}{scope}/cell_{l}/bias"]
        i, j, f, o = z.split(u, 1)
        c = c * torch.sigmoid(f + 1.0) + torch.sigmoid(i) * torch.tanh(j)
        return torch.tanh(c) * torch.sigmoid(o), c

    hs = [torch.zeros(B, u, dtype=torch.float64)] * layers
    cs = list(hs)
    for s in range(enc.shape[1]):
        x = enc[:, s]
        for l in range(layers):
            hs[l], cs[l] = step("encoder", l, x, hs[l], cs[l])
            x = hs[l]
    if hidden:
        hin, cin = (hs[0], cs[0]) if layers == 1 else (torch.cat(hs, -1), torch.cat(cs, -1))
        hs, cs = [], []
        for l in range(layers):
            nh, nc = hin, cin
            for i in range(len(hidden) + 1):
                nh = nh @ p[f"{SCOPE}hidden_ae_h_{i}_{l}/W"] + p[f"{SCOPE}hidden_ae_h_{i}_{l}/b"]
                nc = nc @ p[f"{SCOPE}hidden_ae_c_{i}_{l}/W"] + p[f"{SCOPE}hidden_ae_c_{i}_{l}/b"]
            hs.append(nh)
            cs.append(nc)
    outs, prev = [], None
    for t in range(dec.shape[1]):
        inp = torch.full((B, W), float(go), dtype=torch.float64) if t == 0 else dec[:, t - 1]
        if prev is not None and t >= use_prev:
            inp = prev if fuse is None else torch.cat(
                [inp[:, :fuse[0]], prev[:, fuse[0]:fuse[1] + 1], inp[:, fuse[1] + 1:]], -1)
        x = inp
        for l in range(layers):
            hs[l], cs[l] = step("rnn_decoder", l, x, hs[l], cs[l])
            x = hs[l]
        out = x @ p[SCOPE + "rnn_decoder/cell_proj/W"] + p[SCOPE + "rnn_decoder/cell_proj/b"]
        outs.append(out)
        if mode == "predict":
            prev = out
    network = torch.stack(outs, 1)
    loss = -(tgt / N * torch.log_softmax(network, -1)).sum(-1).mean()
    loss = loss + l2 * sum((v ** 2).sum() for v in p.values())
    loss.backward()
    return network.detach().numpy(), loss.item(), {k: v.grad.numpy() for k, v in p.items()}


@pytest.mark.parametrize("case", [
    dict(),                                                        # teacher forcing (whole sequences)
    dict(mode="predict"),                                          # feedback from step 1
    dict(mode="predict", use_previous_from_t=3),                   # ground truth, then feedback
    dict(mode="predict", use_previous_from_t=2, dec_fuse_previous_from_to=(2, 5)),   # masked fusion
    dict(hidden=[6, 3, 6]),                                        # hidden-state layers
    dict(num_layers=2),                                            # two layers
    dict(num_layers=2, hidden=[4], mode="predict"),
    dict(hidden=[9, 12]),                                          # hidden layers of 8 and more: oneDNN products
], ids=["teacher", "feedback", "feedback-from-3", "fusion", "hidden", "two-layers", "two-layers-hidden-feedback",
        "hidden-wide"])
def test_sequence_forward_and_gradients(case):
    case = dict(case)
    hidden = case.pop("hidden", None)
    np.random.seed(7)
    m = sam.sequence_autoencoder_model(6, DESCR, l2_weight=0.002, go_value=-1, hidden_state_ae_layers=hidden,
                                       out_seq_len=5)
    w, g = m.get_model_graph(cell_size=4, **case)
    weights = g._get_weights()
    # away from the initial zero biases, so that every term of the gradient is exercised
    rng = np.random.RandomState(1)
    weights = {k: (v + rng.normal(0, 0.1, v.shape)).astype(np.float32) for k, v in weights.items()}
    g._set_weights(weights)
    enc, dec = feed(DESCR, 9, 6, 3), feed(DESCR, 9, 5, 4)
    X = enc + dec + dec
    net, loss, grads = reference(weights, X, layers=case.get("num_layers", 1), cell=4,
                                 mode=case.get("mode", "train"), use_prev=case.get("use_previous_from_t", 0),
                                 fuse=case.get("dec_fuse_previous_from_to"), go=-1, hidden=hidden, l2=0.001, N=2)
    np.testing.assert_allclose(w.predict(X), net, atol=TOL, rtol=TOL)
    ours_loss, ours = g._gradients(X)
    assert ours_loss == pytest.approx(loss, rel=TOL)
    assert set(ours) == set(grads)
    for name in grads:
        np.testing.assert_allclose(ours[name], grads[name], atol=TOL, rtol=TOL, err_msg=name)
    # the per-step states of the step loop agree with the fused run
    (states,) = g.get_collection(sam.GraphKeys.WHITEBOX_FEATURES)
    last = w.run(states[-1], X)
    top = last if case.get("num_layers", 1) == 1 else last[-1]
    proj = weights[SCOPE + "rnn_decoder/cell_proj/W"].astype(np.float64)
    np.testing.assert_allclose(top.h @ proj + weights[SCOPE + "rnn_decoder/cell_proj/b"], net[:, -1], atol=1e-4)


@pytest.mark.parametrize("which", ["CE", "mean_square"])
def test_static_forward_and_gradients(which):
    descr = [("discrete", 4), ("discrete", 3)]
    s = stat.static_autoencoder_oh(descr)
    w, g = s.get_model_graph([5, 2, 5], which_loss=which, activation="tanh")
    weights = g._get_weights()
    rng = np.random.RandomState(2)
    weights = {k: (v + rng.normal(0, 0.1, v.shape)).astype(np.float32) for k, v in weights.items()}
    g._set_weights(weights)
    X = stat.static_autoencoder_oh.create_input_feed_list(descr, np.stack([rng.randint(0, 4, 11),
                                                                            rng.randint(0, 3, 11)], -1))
    p = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in weights.items()}
    x = torch.tensor(np.concatenate(X, -1))
    h = x
    for i in range(3):
        name = "FullyConnected" if i == 0 else f"FullyConnected_{i}"
        h = torch.tanh(h @ p[name + "/W"] + p[name + "/b"])
    out = h @ p["FullyConnected_3/W"] + p["FullyConnected_3/b"]
    loss = (-(x / 2 * torch.log_softmax(out, -1)).sum(-1).mean() if which == "CE" else ((out - x) ** 2).mean())
    loss = loss + sum(0.0005 * (p[n + "/W"] ** 2).sum() for n in ["FullyConnected", "FullyConnected_1",
                                                                 "FullyConnected_2"])
    loss.backward()
    np.testing.assert_allclose(w.predict(X), out.detach().numpy(), atol=TOL, rtol=TOL)
    ours_loss, ours = g._gradients(X)
    assert ours_loss == pytest.approx(loss.item(), rel=TOL)
    for name, v in p.items():
        np.testing.assert_allclose(ours[name], v.grad.numpy(), atol=TOL, rtol=TOL, err_msg=name)


def test_adam_steps_match_pytorch(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the default snapshot path is relative
    np.random.seed(3)
    m = sam.sequence_autoencoder_model(4, DESCR, l2_weight=0.001)
    w, g = m.get_model_graph(cell_size=3, learning_rate=0.01)
    weights = g._get_weights()
    X = feed(DESCR, 6, 4, 5) * 3
    p = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in weights.items()}
    opt = torch.optim.Adam(list(p.values()), lr=0.01, betas=(0.9, 0.999), eps=1e-8)
    for _ in range(3):
        opt.zero_grad()
        _, _, grads = reference({k: v.detach().numpy() for k, v in p.items()}, X, layers=1, cell=3, mode="train",
                                use_prev=0, fuse=None, go=-1, hidden=None, l2=0.0005, N=2)
        for k, v in p.items():
            v.grad = torch.tensor(grads[k])
        opt.step()
    w.fit(X, n_epoch=3, batch_size=6, shuffle=False)
    after = g._get_weights()
    for k, v in p.items():
        np.testing.assert_allclose(after[k], v.detach().numpy(), atol=1e-5, err_msg=k)
