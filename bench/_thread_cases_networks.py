"""The network rows of default_threads_vs_one_thread.py: (table, row, setup) with `setup()` building the
row's work (untimed) and returning the call to time, our side only, from the builders of the network
benchmark scripts."""
import os
import sys

import numpy as np

import _harness as H

sys.path.insert(0, os.path.join(H.ROOT, "tests", "support"))


def attention_training(temporal, dropout):
    def setup():
        import attention_models_vs_torch as A
        if temporal:
            x, y = A.data1()
            net = A.our_temporal(seed=7, dropout=dropout)
            return lambda: net.fit(x, y, batch_size=32, epochs=1, shuffle=True)
        ids, labels = A.data2()
        net = A.our_classifier(seed=7, dropout=dropout)
        return lambda: net.fit(ids, labels, batch_size=50, epochs=1, shuffle=True)
    return setup


def attention_readout():
    import attention_models_vs_torch as A
    x, y = A.data1()
    net = A.our_temporal(seed=7, dropout=0.5)
    net.fit(x, y, batch_size=32, epochs=1, shuffle=True)
    return lambda: net.read_out(4, x, output=1)


def autoencoder_sequence(step):
    def setup():
        import autoencoder_models_vs_torch as E
        sam, data = E.seq_data()
        w, g = E.our_seq(sam)
        if step == "train":
            return lambda: w.fit(data * 3, n_epoch=E.EPOCHS, batch_size=E.BATCH)
        w.fit(data * 3, n_epoch=1, batch_size=E.BATCH)
        if step == "encode":
            return lambda: w.encode(data)
        p, pg = E.our_seq(sam, mode="predict")
        pg._set_weights(g._get_weights())
        return lambda: p.predict(data)
    return setup


def autoencoder_static(dropoutp):
    def setup():
        import autoencoder_models_vs_torch as E
        st, data = E.static_data()
        w, _ = E.our_static(st, dropoutp=dropoutp)
        return lambda: w.fit(data, n_epoch=E.EPOCHS, batch_size=E.BATCH)
    return setup


def lstm_forecasting(recurrent_dropout):
    def setup():
        import lstm_forecasting_vs_torch as L
        x, y = L.data()
        m = L.ours(recurrent_dropout)
        return lambda: m.train(x, y, L.BATCH, L.EPOCHS)
    return setup


def sru_training(nodes, iters):
    def setup():
        import torch

        import sru_network_vs_torch as S
        from zentra_ts_libs.deps.morva.ml.causal_modeling.models.SruRecurrentNet import (
            SruRecurrentNet, train_SruRecurrentNet)
        cpu = torch.device("cpu")
        data = torch.from_numpy(S.series())
        sizes = (S.NODES * S.FEATS, S.FEATS, 20, 20, 20, 20)

        def run():
            np.random.seed(0)
            for node in range(nodes):
                torch.manual_seed(node)
                net = SruRecurrentNet(*sizes, S.A, cpu)
                train_SruRecurrentNet(net, data, cpu, S.T // 50, 50, 20, node, S.FEATS, iters, 0.01, 0.1, 0.001,
                                      0.99, 4, 1, 0.0, 0)
        return run
    return setup


def sru_forward():
    import torch

    import sru_network_vs_torch as S
    from zentra_ts_libs.deps.morva.ml.causal_modeling.models.SruRecurrentNet import SruRecurrentNet
    data = torch.from_numpy(S.series())
    torch.manual_seed(9)
    net = SruRecurrentNet(S.NODES * S.FEATS, S.FEATS, 20, 20, 20, 20, S.A, torch.device("cpu"))
    cols = [data[:, t].clone() for t in range(S.T)]

    def run():
        net.reset_recurrent_stats()
        with torch.no_grad():
            for x in cols:
                net.forward(x)
    return run


def sru_deviations():
    import tempfile

    import pandas as pd
    import torch

    import sru_deviations_vs_torch as D
    from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRU
    columns = pd.MultiIndex.from_product([[f"n{i}" for i in range(D.NODES)], ["f1", "f2"]])
    torch.manual_seed(0)
    np.random.seed(0)
    est = SRU(D.NODES, D.FEATS, max_iters=30, mu1=0.01, mu2=0.1).fit(pd.DataFrame(D.series(400, 1), columns=columns))
    with tempfile.TemporaryDirectory() as d:
        est.save_models(d)
        est.load_models(d)
    test = torch.from_numpy(D.series(D.ROWS, 2))
    return lambda: est.compute_prediction_deviations(test, hidden_state="model")


ATT, AE, LSTM = "attention_models_vs_torch", "autoencoder_models_vs_torch", "lstm_forecasting_vs_torch"
SRU_NET, SRU_DEV = "sru_network_vs_torch", "sru_deviations_vs_torch"
CASES = [
    (ATT, "1 temporal map, default config (dropout 0.5): training, one epoch", attention_training(True, 0.5)),
    (ATT, "1 temporal map, dropout 0: training, one epoch", attention_training(True, 0.0)),
    (ATT, "1 temporal map (dropout 0.5): attention read-out", attention_readout),
    (ATT, "2 sequence classifier (dropouts 0.5): training, one epoch", attention_training(False, 0.5)),
    (ATT, "2 sequence classifier, dropouts 0: training, one epoch", attention_training(False, 0.0)),
    (AE, "1. sequence model, train", autoencoder_sequence("train")),
    (AE, "1. sequence model, encode", autoencoder_sequence("encode")),
    (AE, "1. sequence model, predict (feedback)", autoencoder_sequence("predict")),
    (AE, "2. static model, train", autoencoder_static(None)),
    (AE, "2. static model with input dropout 0.2, train", autoencoder_static(0.2)),
    (LSTM, "1. dropouts 0 (sequence node)", lstm_forecasting(0.0)),
    (LSTM, "2. recurrent dropout 0.2 (sequence node, state mask)", lstm_forecasting(0.2)),
    (SRU_NET, "1. one network, 1000 iterations", sru_training(1, 1000)),
    (SRU_NET, "2. eight networks in a row, 200 iterations each (the table: 1000)", sru_training(8, 200)),
    (SRU_NET, "3. 2,000 forward calls under no_grad", sru_forward),
    (SRU_DEV, "compute_prediction_deviations", sru_deviations),
]
