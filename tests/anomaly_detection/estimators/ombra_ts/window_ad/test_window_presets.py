import importlib
import inspect

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest
from sklearn.svm import OneClassSVM

from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad import _base
from zentra_ts_libs.anomaly_detection.model_selection.metric_preparation import get_scorer_
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_extension import ExtendedLocalOutlierFactor
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.timeseries_isolation_forest import TSIsolationForest
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
from zentra_ts_libs.deps.drell.preprocessing.transformer import DataStationarizer
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten

P = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad."
COMMON = dict(feature_columns=None, target_columns=None, pred_win=0, time_column=None, distance_metric="mse",
              observation_window=10, scoring_threshold=2)
PRESETS = {
    "ExtendedWindowedIsolationForest": ("_windowed_isolation_extended", _base.ExtendedBase,
                                        "ExtendedWindowIsolationForest",
                                        dict(lookback_win=50, store_lookback_history=True, scoring_method="otsu_label")),
    "DSExtendedWindowedIsolationForest": ("_windowed_isolation_extended", _base.ExtendedBase,
                                          "DataStationExtendedWindowIsolationForest",
                                          dict(lookback_win=10, store_lookback_history=True,
                                               scoring_method="otsu_label")),
    "WindowedLOF": ("_windowed_local_outlier", _base.ExtendedBase, "WindowLOF",
                    dict(lookback_win=100, store_lookback_history=False, scoring_method="otsu_global_label",
                         aggregate_ad_labels=True)),
    "ExtendedWindowedOneClassSVM": ("_extended_windowed_svm", _base.ExtendedBase, "ExtendedWindowOneClassSVM",
                                    dict(lookback_win=10, store_lookback_history=True, scoring_method="otsu_label")),
    "WindowedTSIsolationForest": ("_windowed_series_isolation", _base.Base, "WindowTSIsolationForest",
                                  dict(lookback_win=1, store_lookback_history=True, scoring_method="otsu_label")),
}
ORDER = ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
         "store_lookback_history", "distance_metric", "observation_window", "scoring_method", "scoring_threshold"]


def preset(name):
    module = importlib.import_module(P + PRESETS[name][0])
    return module, getattr(module, name)


@pytest.fixture
def recorded(monkeypatch):
    calls = []

    def record(cls):
        def init(self, *args, **kwargs):
            calls.append((args, list(kwargs.items())))
        monkeypatch.setattr(cls, "__init__", init)

    record(_base.Base)
    record(_base.ExtendedBase)
    return calls


@pytest.mark.parametrize("name", sorted(PRESETS))
def test_constructor_hands_base_exact_keywords(recorded, name):
    module, cls = preset(name)
    _, base, pipeline, own = PRESETS[name]
    assert cls.__bases__ == (base,)
    cls()
    (args, kwargs), = recorded
    order = ORDER + (["aggregate_ad_labels"] if name == "WindowedLOF" else [])
    assert args == () and [k for k, _ in kwargs] == order
    values = dict(kwargs)
    assert values["steps"] is inspect.signature(cls).parameters["steps"].default
    assert values == {"steps": values["steps"], **COMMON, **own}
    recorded.clear()
    mine = [("Flatten", Flatten())]
    cls(mine, lookback_win=3, aggregate_ad_labels=False, extra=1)
    (args, kwargs), = recorded
    assert kwargs[0] == ("steps", mine) and kwargs[0][1] is mine
    # a preset without the parameter hands it on as a further keyword, after scoring_threshold
    assert kwargs[-2:] == [("aggregate_ad_labels", False), ("extra", 1)]
    assert dict(kwargs)["lookback_win"] == 3
    recorded.clear()
    with pytest.raises(TypeError):
        cls(mine, 3)
    assert recorded == []


@pytest.mark.parametrize("name", sorted(PRESETS))
def test_signature_params_and_name(name):
    module, cls = preset(name)
    sig = inspect.signature(cls)
    params = list(sig.parameters.values())
    assert params[0].name == "steps" and params[0].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params[1:-1])
    assert params[-1].kind is inspect.Parameter.VAR_KEYWORD
    est = cls()
    assert len(est.get_params(deep=False)) == (12 if name == "WindowedLOF" else 11)
    assert est.get_pipeline_name() == PRESETS[name][2]
    with pytest.raises(TypeError):
        est.get_pipeline_name(1)
    assert module.RANDOM_STATE == 42
    a, b = cls(), cls()
    assert a.steps is b.steps is params[0].default
    c = clone(a)
    assert c.get_params(deep=False).keys() == a.get_params(deep=False).keys()


def test_default_steps_exact():
    _, lof = preset("WindowedLOF")
    (n1, f1), (n2, w) = lof().steps
    assert (n1, n2) == ("Flatten", "LocalOutlierFactor")
    assert type(f1) is Flatten and f1.get_params() == Flatten().get_params()
    assert (w.fit_function, w.predict_function, w.score_sign) == ("fit", "fit_predict_score", -1)
    assert type(w.base_learner) is ExtendedLocalOutlierFactor
    assert w.base_learner.get_params() == ExtendedLocalOutlierFactor(n_neighbors=20, algorithm="auto", leaf_size=30,
                                                                      metric="minkowski", p=2).get_params()
    svm_module, svm = preset("ExtendedWindowedOneClassSVM")
    (n1, _), (n2, w) = svm().steps
    assert n2 == "OneClassSVM" and w.predict_function == "decision_function"
    assert w.base_learner.get_params() == OneClassSVM(nu=0.5, kernel="rbf", degree=3, coef0=0.0, tol=0.001).get_params()
    assert list(svm_module.params.items()) == [("nu", 0.5), ("kernel", "rbf"), ("degree", 3), ("coef0", 0.0),
                                               ("tol", 0.001)]
    _, ts = preset("WindowedTSIsolationForest")
    (n1, _), (n2, w) = ts().steps
    assert n2 == "IsolationForest" and type(w.base_learner) is TSIsolationForest
    assert w.base_learner.get_params() == {"random_state": 42, "n_extra_estimators": 200, "fit_mode": "offline"}
    assert "X" in inspect.signature(TSIsolationForest.fit).parameters
    assert "X" in inspect.signature(TSIsolationForest.decision_function).parameters


def test_isolation_lists_exact_and_unshared():
    _, plain = preset("ExtendedWindowedIsolationForest")
    _, ds = preset("DSExtendedWindowedIsolationForest")
    assert [n for n, _ in plain().steps] == ["Flatten", "IsolationForest"]
    assert [n for n, _ in ds().steps] == ["DataStationarity", "Flatten", "IsolationForest"]
    stationarizer = ds().steps[0][1]
    assert type(stationarizer) is DataStationarizer and stationarizer.get_params() == DataStationarizer().get_params()
    wrappers = [plain().steps[1][1], ds().steps[2][1]]
    for w in wrappers:
        assert (w.fit_function, w.predict_function, w.score_sign) == ("fit", "decision_function", -1)
        assert type(w.base_learner) is IsolationForest
        assert w.base_learner.get_params() == IsolationForest(random_state=42).get_params()
    assert wrappers[0] is not wrappers[1] and wrappers[0].base_learner is not wrappers[1].base_learner
    assert plain().steps[0][1] is not ds().steps[1][1]


@pytest.mark.parametrize("name, rows", [("ExtendedWindowedIsolationForest", 151),
                                        ("DSExtendedWindowedIsolationForest", 191),
                                        ("ExtendedWindowedOneClassSVM", 191), ("WindowedLOF", 101),
                                        ("WindowedTSIsolationForest", 200)])
def test_window_rows_of_the_presets(name, rows):
    _, cls = preset(name)
    est = cls()
    steps = [clone(e) for _, e in est.steps[:-1]]
    flat = steps[-1].set_params(lookback_win=est.lookback_win, pred_win=est.pred_win)
    X = spiky()[:200, :1]
    for step in steps[:-1]:
        X = step.fit_transform(X)
    out = flat.fit_transform(X)
    assert len(out[0] if isinstance(out, tuple) else out) == rows


def settings(steps):
    return [(n, {k: v for k, v in e.get_params().items() if not hasattr(v, "get_params")}) for n, e in steps]


def spiky(n=300, seed=0, spikes=(150, 220)):
    rng = np.random.default_rng(seed)
    x = np.sin(np.arange(n) / 5.0) + 0.05 * rng.normal(size=n)
    x[list(spikes)] += 6
    return np.c_[x, np.cos(np.arange(n) / 5.0)]


@pytest.mark.parametrize("name, kw", [
    ("WindowedTSIsolationForest", {}),
    ("ExtendedWindowedIsolationForest", {"lookback_win": 1}),
    ("DSExtendedWindowedIsolationForest", {"lookback_win": 1}),
    ("ExtendedWindowedOneClassSVM", {"lookback_win": 1}),
    ("WindowedLOF", {"lookback_win": 1}),
])
def test_fits_and_labels_spikes(name, kw):
    _, cls = preset(name)
    est = cls(feature_columns=[0, 1], target_columns=[0, 1], **kw)
    shared = cls().steps
    before = settings(shared)
    X = spiky()
    est.fit(X[:200])
    # the shared default components were neither re-parameterised nor fitted
    assert settings(shared) == before
    assert not hasattr(shared[1][1], "location_")
    labels = est.predict(X[200:])
    assert labels.shape == (100,) and set(np.unique(labels)) <= {-1, 1}
    assert labels[20] == -1
    scores = est.decision_function(X[200:])
    assert np.isfinite(scores).all() and np.argmax(scores) == 20
    assert list(est.classes_) == [1, -1]
    y = np.ones(100, dtype=int)
    y[20] = -1
    for scoring in ("roc_auc", "average_precision", "pr_auc"):
        assert get_scorer_(scoring)(est, X[200:], y) > 0.9


def test_window_rows_and_missing_scores():
    _, cls = preset("WindowedTSIsolationForest")
    est = cls(feature_columns=[0], target_columns=[0], lookback_win=5).fit(spiky()[:, :1])
    s = est.anomaly_score(spiky()[:50, :1])
    assert s.shape == (50,) and np.isnan(s[:4]).all() and np.isfinite(s[4:]).all()
    assert np.isfinite(est.decision_function(spiky()[:50, :1])).all()
    assert (est.predict(spiky()[:50, :1])[:4] == 1).all()


def test_base_refuses_unknown_names_and_bad_input():
    with pytest.raises(TypeError, match="bogus"):
        _base.Base(steps=[], bogus=1)
    with pytest.raises(ValueError, match="steps"):
        _base.Base(steps=[]).fit(np.zeros((5, 1)))
    with pytest.raises(ValueError, match="fit_mode"):
        TSIsolationForest(fit_mode="online").fit(np.zeros((5, 1)))
