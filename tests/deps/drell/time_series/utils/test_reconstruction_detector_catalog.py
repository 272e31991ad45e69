"""The reconstruction detector table and the ReconstructAD builder."""
import numpy as np
import pytest

from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import (CNNAutoEncoder, DNNAutoEncoder,
                                                                      DNNVariationalAutoEncoder, LSTMAutoEncoder)
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten, TimeTensorTransformer
from zentra_ts_libs.deps.drell.time_series.pipeline import ReconstructAD
from zentra_ts_libs.deps.drell.time_series.utils import reconstruction_detector_catalog as cat

TABLE = {
    "DNN_AutoEncoder": (DNNAutoEncoder, {"input_dimension": 20, "encoding_dimension": 10, "epochs": 50}, "flatten"),
    "Seq2seq_AutoEncoder": (LSTMAutoEncoder, {"input_dimension": (10, 2), "hidden_dimension": 2, "epochs": 50},
                            "TimeTensor"),
    "CNN_AutoEncoder": (CNNAutoEncoder, {"input_dimension": (20, 2), "epochs": 50}, "TimeTensor"),
    "DNN_VariationalAutoEncoder": (DNNVariationalAutoEncoder, {"generator_dimension": 3, "epochs": 50}, "flatten"),
}
WINDOWING = {"flatten": Flatten, "TimeTensor": TimeTensorTransformer}


def test_table():
    t = cat.valid_reconstruct_algorithms
    assert list(t) == list(TABLE)
    for name, (cls, params, _) in TABLE.items():
        assert type(t[name]) is cls
        got = t[name].get_params()
        assert {k: got[k] for k in params} == params
    assert "input_dimension" not in t["DNN_VariationalAutoEncoder"].get_params()


@pytest.mark.parametrize("name", list(TABLE))
def test_builder_steps_and_sharing(name):
    p = cat.get_reconstructad_anomaly_estimator(name)
    step = TABLE[name][2]
    assert type(p) is ReconstructAD
    assert [n for n, _ in p.steps] == [step, name]
    assert type(p.steps[0][1]) is WINDOWING[step]
    assert p.steps[1][1] is cat.valid_reconstruct_algorithms[name]
    q = cat.get_reconstructad_anomaly_estimator(name)
    assert q is not p and q.steps[0][1] is not p.steps[0][1] and q.steps[1][1] is p.steps[1][1]
    assert all(getattr(p, k) is None for k in ("lookback_win", "target_columns", "feature_columns", "time_column",
                                                "scoring_method", "observation_window", "scoring_threshold"))
    assert p.store_lookback_history is False and p.pred_win == 0
    assert p.distance_metric is None and p.scoring_noise_adjustment is None and p.reverse_windowing is False


def test_refusals_and_names_added_later(monkeypatch):
    for bad in ["dnn_autoencoder", "GMM_L1", "", None]:
        with pytest.raises(Exception, match="^Not a valid anomaly estimator$"):
            cat.get_reconstructad_anomaly_estimator(bad)
    monkeypatch.setitem(cat.valid_reconstruct_algorithms, "DNN_extra", DNNAutoEncoder())
    monkeypatch.setitem(cat.valid_reconstruct_algorithms, "Other", LSTMAutoEncoder())
    assert cat.get_reconstructad_anomaly_estimator("DNN_extra").steps[0][0] == "flatten"
    assert cat.get_reconstructad_anomaly_estimator("Other").steps[0][0] == "TimeTensor"


@pytest.mark.parametrize("name", list(TABLE))
def test_every_autoencoder_pipeline_fits_and_scores(name, monkeypatch):
    model = type(cat.valid_reconstruct_algorithms[name])(epochs=3)
    monkeypatch.setitem(cat.valid_reconstruct_algorithms, name, model)
    rng = np.random.default_rng(3)
    X = np.column_stack([np.sin(np.arange(90) / 3.0), np.cos(np.arange(90) / 3.0)]) + 0.05 * rng.normal(size=(90, 2))
    p = cat.get_reconstructad_anomaly_estimator(name, lookback_win=8, target_columns=[0, 1], feature_columns=[0, 1],
                                                scoring_method="Chi-Square", observation_window=10,
                                                scoring_threshold=10, store_lookback_history=True)
    p.fit(X[:80])
    scores, thresholds = p.anomaly_score(X[80:], return_threshold=True, prediction_type="sliding")
    assert len(scores) == len(thresholds) > 0
