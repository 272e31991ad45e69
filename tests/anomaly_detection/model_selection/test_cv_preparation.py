import logging

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.anomaly_detection.model_selection import cv_preparation as cvp
from zentra_ts_libs.deps.drell.anomaly_detection import pipe_tools

LOGGER = "zentra_ts_libs.anomaly_detection.model_selection.cv_preparation"


def pair(h, n_train=20):
    return (pd.DataFrame({"a": np.arange(float(n_train))}), pd.DataFrame({"a": np.arange(float(h))}))


def test_parameter_table_is_fresh_and_exact():
    t1, t2 = cvp.get_anomaly_parameters(), cvp.get_anomaly_parameters()
    assert t1 == t2 and t1 is not t2
    assert list(t1) == ["Extreme", "LocalizedExtreme", "LevelShift", "Deviation", "Jitter", "Trend", "Variance",
                        "FlatLine"]
    assert t1["Extreme"] == {"anomaly_factor": [2, 4, 5]}
    assert list(t1["Jitter"]) == ["outlier_factor", "n_consecutive"]
    assert t1["Trend"] == {"anomaly_factor": [2, 3], "n_consecutive": [0.07, 0.1, 0.11]}
    assert all(isinstance(v, int) for v in t1["LevelShift"]["anomaly_factor"])
    t1["Trend"]["anomaly_factor"].append(9)
    assert cvp.get_anomaly_parameters()["Trend"]["anomaly_factor"] == [2, 3]
    with pytest.raises(TypeError):
        cvp.get_anomaly_parameters(1)


def test_module_bindings():
    for name in ["DeviationbasedExtremeOutlier", "LocalizedExtremeOutlier", "TrendOutlier", "VarianceOutlier",
                 "FlatLineOutlier", "ExtremeOutlier", "JitterOutlier", "LevelShiftOutlier"]:
        assert getattr(cvp, name) is getattr(pipe_tools, name)
    assert cvp.tslogger.name == LOGGER
    import math
    assert cvp.math is math


@pytest.mark.parametrize("h, expected", [(10, 2), (50, 6), (200, 22)])
def test_n_consecutive_is_ceiling_of_share(h, expected):
    var = cvp.get_cv_based_on_type(pair(h), "Segment", "Variance")
    trend = cvp.get_cv_based_on_type(pair(h), "Segment", "Trend")
    assert isinstance(var, pipe_tools.VarianceOutlier) and isinstance(trend, pipe_tools.TrendOutlier)
    assert var.n_consecutive == expected == trend.n_consecutive
    assert type(var.n_consecutive) is int
    assert trend.anomaly_factor == 2


@pytest.mark.parametrize("fold, kind, cls, extra", [
    ("Point", "LocalizedExtreme", "LocalizedExtremeOutlier", {"anomaly_factor": 2}),
    ("Segment", "LevelShift", "LevelShiftOutlier", {"anomaly_factor": 2}),
    ("Segment", "Variance", "VarianceOutlier", {"n_consecutive": 2}),
    ("Segment", "Trend", "TrendOutlier", {"anomaly_factor": 2, "n_consecutive": 2}),
])
def test_generators_built_by_keyword_only(monkeypatch, fold, kind, cls, extra):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return "made"

    monkeypatch.setattr(cvp, cls, fake)
    cols = ["t"]
    out = cvp.get_cv_based_on_type(pair(10), fold, kind, n_iteration=3, random_state=7, columns_to_ignore=cols,
                                   anomaly_size=0.2)
    assert out == "made"
    (args, kwargs), = calls
    assert args == ()
    assert kwargs == {"n_iteration": 3, "random_state": 7, "columns_to_ignore": cols, "anomaly_size": 0.2, **extra}
    assert kwargs["columns_to_ignore"] is cols


@pytest.mark.parametrize("data, fold, kind, message", [
    ((1, 2, 3), "Segment", "Variance", "Data is expected to be a tuple of length two, containing train and test data."),
    (pair(9), "Segment", "Variance",
     "To generate anomalous for validation, the holdout data size : (9) should be more than 9 data points."),
    (pair(10), "Point", "LevelShift", "Unsupported cross-validation type Point LevelShift"),
    (pair(10), "segment", "Variance", "Unsupported cross-validation type segment Variance"),
    (pair(10), "Point", "Extreme", "Unsupported cross-validation type Point Extreme"),
])
def test_errors(data, fold, kind, message):
    with pytest.raises(ValueError) as e:
        cvp.get_cv_based_on_type(data, fold, kind)
    assert str(e.value) == message


def test_defaults_always_unsupported():
    with pytest.raises(ValueError, match="^Unsupported cross-validation type Point Extreme$"):
        cvp.get_cv_based_on_type(pair(10))
    with pytest.raises(TypeError):
        cvp.get_cv_based_on_type(pair(10), foo=1)


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.INFO]


def test_log_lines_and_order(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(ValueError, match="Data is expected"):
        cvp.get_cv_based_on_type((1, 2, 3), "Segment", "Variance", verbose=True)
    assert info_lines(caplog) == []
    with pytest.raises(ValueError, match="Unsupported"):
        cvp.get_cv_based_on_type(pair(10), "Point", "Trend", n_iteration=4.9, verbose=True)
    assert info_lines(caplog) == ["== Perform 4 times of Point cross validation for anomaly type: Trend ",
                                  "\tIgnoring these columns None"]
    caplog.clear()
    with pytest.raises(ValueError, match=r"\(5\)"):
        cvp.get_cv_based_on_type(pair(5), "Segment", "Trend", verbose=1, columns_to_ignore=[0])
    assert info_lines(caplog) == ["== Perform 5 times of Segment cross validation for anomaly type: Trend "]
    with pytest.raises(TypeError):
        cvp.get_cv_based_on_type(pair(10), "Segment", "Trend", n_iteration=None, verbose=True)


def test_recommend_default_and_empirical(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    out = cvp.recommend_cv(pair(50), n_iteration=3, random_state=1)
    assert [type(g).__name__ for g in out] == ["LocalizedExtremeOutlier", "LevelShiftOutlier", "VarianceOutlier",
                                               "TrendOutlier"]
    assert all(g.n_iteration == 3 and g.random_state == 1 for g in out)
    assert info_lines(caplog) == []
    cvp.recommend_cv(pair(50), "empirical", True)
    assert info_lines(caplog) == []
    cvp.recommend_cv(pair(5), "default", True)
    assert len(info_lines(caplog)) == 4
    caplog.clear()
    cvp.recommend_cv(pair(50), verbose=True)
    assert len(info_lines(caplog)) == 8


@pytest.mark.parametrize("mode", ["default", "empirical"])
def test_recommend_drops_value_errors_only(monkeypatch, mode):
    assert cvp.recommend_cv(pair(5), mode) == []
    assert cvp.recommend_cv((1, 2, 3), mode) == []
    monkeypatch.setattr(cvp, "SYNTHESIZED_ANOMALY", [{"pattern": "Point", "type": "Extreme"},
                                                     {"pattern": "Segment", "type": "Variance"}])
    assert [type(g).__name__ for g in cvp.recommend_cv(pair(10), mode)] == ["VarianceOutlier"]
    with pytest.raises(TypeError):
        cvp.recommend_cv(pair(10), mode, fold_type="Point")
    with pytest.raises(TypeError):
        cvp.recommend_cv(pair(10), mode, bogus=1)
    monkeypatch.setattr(cvp, "SYNTHESIZED_ANOMALY", [{"pattern": "Segment"}])
    with pytest.raises(KeyError):
        cvp.recommend_cv(pair(10), mode)


@pytest.mark.parametrize("mode, exc, message", [
    ("Default", ValueError, "Unknown mode: Default"),
    ("intelligent", NotImplementedError, "The `intelligent` recommendation mode is not yet implemented."),
])
def test_recommend_modes(mode, exc, message):
    with pytest.raises(exc) as e:
        cvp.recommend_cv(pair(50), mode)
    assert str(e.value) == message
