"""The two window detectors of the package: given no steps, each fits, scores and labels with the
default steps of its operator, built anew at every fit; numpy tables and frames alike."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest

from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad import WindowedIsolationForest, WindowedNN
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector import (
    NearestNeighborAnomalyModel)
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten


def series(n=150, spike=None):
    t = np.arange(n)
    X = np.column_stack([np.sin(t / 3.0), np.cos(t / 5.0)])
    if spike is not None:
        X[spike, 0] = 8.0
    return X


# class, name of the scoring step, its base learner's class and settings, score sign
DETECTORS = [
    (WindowedNN, "NN", NearestNeighborAnomalyModel, {"n_neighbors": 1}, 1),
    (WindowedIsolationForest, "IsolationForest", IsolationForest, {"random_state": 42}, -1),
]


@pytest.mark.parametrize("cls, name, learner, settings, sign", DETECTORS, ids=["WindowedNN", "WindowedIsolationForest"])
@pytest.mark.parametrize("frame", [False, True])
def test_default_steps_fit_score_and_label(cls, name, learner, settings, sign, frame):
    clean, spiked = series(), series(spike=120)
    if frame:
        clean, spiked = pd.DataFrame(clean, columns=["a", "b"]), pd.DataFrame(spiked, columns=["a", "b"])
    model = cls(lookback_win=12)
    assert model.fit(clean) is model and model.steps is None  # the parameter stays as given
    (first, flatten), (second, scorer) = model.steps_
    assert (first, second) == ("Flatten", name) and type(flatten) is Flatten
    assert type(scorer) is GeneralizedAnomalyModel and type(scorer.base_learner) is learner
    assert (scorer.fit_function, scorer.predict_function, scorer.score_sign) == ("fit", "decision_function", sign)
    assert all(scorer.base_learner.get_params()[k] == v for k, v in settings.items())
    scores, labels = model.anomaly_score(spiked), model.predict(spiked)
    assert scores.shape == labels.shape == (150,) and np.isnan(scores[:11]).all()
    assert 120 <= np.nanargmax(scores) < 132 and -1 in labels[120:132] and set(labels) <= {-1, 1}
    assert np.isfinite(model.decision_function(spiked)).all()
    # every fit builds its own components; a clone keeps steps None
    again = clone(model).fit(clean)
    assert again.steps is None and again.steps_[1][1] is not scorer
    assert again.steps_[1][1].base_learner is not scorer.base_learner


@pytest.mark.parametrize("cls", [WindowedNN, WindowedIsolationForest])
def test_given_steps_are_used_and_an_empty_list_is_refused(cls):
    steps = [("Flatten", Flatten()), ("only", GeneralizedAnomalyModel(
        base_learner=IsolationForest(random_state=0), predict_function="decision_function", score_sign=-1))]
    model = cls(steps, lookback_win=5).fit(series())
    assert [n for n, _ in model.steps_] == ["Flatten", "only"] and model.steps_[1][1] is not steps[1][1]
    with pytest.raises(ValueError, match="^steps must be a non-empty list.$"):
        cls([], lookback_win=5).fit(series())


def clean_pair(kind, seed):
    """Training and new rows of one clean series: white noise (500 / 300 rows) or a noisy
    monthly-like season of period 12 (500 / 300 or 300 / 300 rows)."""
    rng = np.random.default_rng(seed)
    if kind == "normal":
        x = rng.standard_normal(800)
    else:
        n = 800 if kind == "seasonal" else 600
        x = np.sin(2 * np.pi * np.arange(n) / 12) + 0.3 * rng.standard_normal(n)
    cut = 300 if kind == "seasonal, 300 rows" else 500
    return x[:cut, None], x[cut:, None]


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("kind", ["normal", "seasonal", "seasonal, 300 rows"])
def test_nearest_neighbour_defaults_flag_few_clean_rows_and_find_spikes(kind, seed):
    train, new = clean_pair(kind, seed)
    model = WindowedNN(lookback_win=12).fit(train)
    # learnt from each training window against the others, not from its zero distance to itself
    assert np.isfinite(model.threshold_) and model.threshold_ > 0
    assert np.mean(model.predict(new) == -1) <= 0.15
    spikes = [60, 150, 240]
    spiked = new.copy()
    spiked[spikes] += 8 * new.std()
    labels = model.predict(spiked)
    assert (labels[spikes] == -1).all()
    assert np.mean(np.delete(labels, [r + i for r in spikes for i in range(12)]) == -1) <= 0.15


@pytest.mark.parametrize("train, new, flagged", [
    (np.zeros(100), np.r_[np.zeros(20), 0.3, np.zeros(9)], [20, 21, 22, 23, 24]),  # only repeats in training
    (np.sin(np.arange(150) / 3.0), np.sin(np.arange(150) / 3.0), []),  # every window repeats a training one
    (np.sin(np.arange(150) / 3.0), series(spike=120)[:, 0], list(range(120, 125))),
], ids=["constant", "same rows", "same rows and a spike"])
def test_nearest_neighbour_windows_that_repeat_training_windows_are_normal(train, new, flagged):
    model = WindowedNN(lookback_win=5).fit(train[:, None])
    assert np.flatnonzero(model.predict(new[:, None]) == -1).tolist() == flagged
