"""Settings, model type and storage of trained pipelines."""
import gzip
import logging
import os
import pickle
from types import SimpleNamespace as NS

import numpy as np
import pytest
from sklearn.base import BaseEstimator
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.sklearn.forecast_pipeline_operator import ZentraTSPipeline
from zentra_ts_libs.utils.messages.messages import Messages
from zentra_ts_libs.utils.score import Score


class Forecaster(BaseEstimator):
    def __init__(self, lookback_window=4, target_columns=(0,), feature_columns=(0, 1), prediction_horizon=2):
        self.lookback_window = lookback_window
        self.target_columns = target_columns
        self.feature_columns = feature_columns
        self.prediction_horizon = prediction_horizon

    def fit(self, X, y=None):
        self.mean_ = np.mean(X, axis=0)
        return self

    def predict(self, X=None):
        return np.tile(self.mean_, (self.prediction_horizon, 1))


class Failing:
    @property
    def lookback_win(self):
        raise RuntimeError("not readable")

    lookback_window = 7


class SubPipeline(ZentraTSPipeline):
    pass


def test_constants():
    assert (Score.PREDICT_SLIDING_WINDOW, Score.PREDICT_FORECAST) == ("sliding_window", "forecast")


def test_final_estimator():
    est = Forecaster()
    nested = Pipeline([("scale", StandardScaler()), ("inner", Pipeline([("a", StandardScaler()), ("f", est)]))])
    assert Score.get_estimator(nested) is est
    zp = ZentraTSPipeline([("f", est)])
    assert Score.get_estimator(zp) is zp
    outer = ZentraTSPipeline([("scale", StandardScaler()), ("zp", zp)])
    assert Score.get_estimator(pipeline_obj=outer) is zp
    assert Score.get_estimator(est) is est
    with pytest.raises(IndexError):
        Score.get_estimator(Pipeline([]))


def test_settings_of_a_zentra_pipeline_come_from_its_last_step():
    zp = ZentraTSPipeline([("f", Forecaster(lookback_window=6, feature_columns=[0, 1]))])
    zp.steps[-1][1].look_ahead_fcolumns = [2]  # never joined for this kind of pipeline
    assert Score.get_lookback_win(zp) == 6
    assert Score.get_target_columns(zp) == (0,)
    assert Score.get_feature_columns(zp) == [0, 1]
    assert Score.get_prediction_win(zp) == 2


@pytest.mark.parametrize(
    "getter, est, expected",
    [
        ("get_lookback_win", NS(lookback_win=3, lookback_window=5), 3),
        ("get_lookback_win", NS(lookback_window=5), 5),
        ("get_lookback_win", Failing(), 7),  # a failing read counts as absent
        ("get_target_columns", NS(target_column_indices=[1], target_columns=[0]), [1]),
        ("get_feature_columns", NS(feature_columns=[0, 1], look_ahead_fcolumns=[2]), [0, 1, 2]),
        ("get_feature_columns", NS(feature_columns=[0, 1], look_ahead_fcolumns=None), [0, 1]),
        ("get_feature_columns", NS(feature_column_indices=[4], feature_columns=[0]), [4]),
        ("get_feature_columns", NS(feature_columns=[3]), [3]),
        ("get_feature_columns", NS(), []),
        ("get_prediction_win", NS(), 1),
        ("get_prediction_win", NS(pred_win=3, prediction_horizon=5), 3),
        ("get_prediction_win", NS(prediction_win=4, pred_win=3), 4),
    ],
)
def test_setting_getters(getter, est, expected):
    assert getattr(Score, getter)(Pipeline([("f", est)]) if getter == "get_prediction_win" else est) == expected


@pytest.mark.parametrize("getter", ["get_lookback_win", "get_target_columns"])
def test_missing_settings_raise(getter):
    with pytest.raises(AttributeError):
        getattr(Score, getter)(NS())


def test_feature_columns_are_a_new_list_when_absent():
    assert Score.get_feature_columns(NS()) is not Score.get_feature_columns(NS())


class Windowed:
    def __init__(self, short_name, exogenous):
        self.short_name = short_name
        self.is_exogenous_pipeline_ = exogenous


@pytest.mark.parametrize(
    "obj, expected",
    [
        (NS(is_exogenous_pipeline_=True), "exogenous"),
        (NS(is_exogenous_pipeline_=0), "non-exogenous"),
        (NS(is_exogenous_pipeline_=[]), "non-exogenous"),
        (NS(), "non-exogenous"),
        (ZentraTSPipeline([("w", Windowed("SVR", True))]), "exogenous"),  # named "ExogenousSVM"
        (ZentraTSPipeline([("w", Windowed("LinearRegression", True))]), "non-exogenous"),
        (SubPipeline([("w", Windowed("SVR", True))]), "non-exogenous"),  # exact type only
    ],
)
def test_model_type(obj, expected):
    assert Score.get_model_type(obj) == expected


def test_save_and_load_round_trip(tmp_path, capsys):
    X = np.arange(20.0).reshape(10, 2)
    pipe = ZentraTSPipeline([("scale", StandardScaler()), ("f", Forecaster())]).fit(X)
    path = tmp_path / "model.gz"
    path.write_bytes(b"old content")
    assert Score.save(pipe, str(path), verbose=True) is True
    assert capsys.readouterr().out == f"Saved model  {pipe}  to file  {path}\n"
    raw = path.read_bytes()
    assert raw[:2] == b"\x1f\x8b"
    assert pickle.loads(gzip.decompress(raw)).__class__ is ZentraTSPipeline
    restored = Score.load(file_path=path, verbose=True)
    assert capsys.readouterr().out == f"Loading Model(s) from location  {path}\n"
    assert Score.get_lookback_win(restored) == 4 and np.allclose(restored.predict(), pipe.predict())
    assert os.listdir(tmp_path) == ["model.gz"]  # no temporary file left behind


class Unpicklable:
    def __reduce__(self):
        raise TypeError("cannot be stored")


def test_failed_save_keeps_the_previous_file(tmp_path, caplog):
    path = tmp_path / "model.gz"
    assert Score.save(LinearRegression(), str(path))
    good = path.read_bytes()
    with caplog.at_level(logging.WARNING, logger="zentra_ts_libs.utils.score"):
        assert Score.save([1, Unpicklable()], str(path)) is False
    assert "Could not save pipeline" in caplog.text
    assert path.read_bytes() == good and os.listdir(tmp_path) == ["model.gz"]
    assert Score.save(LinearRegression(), str(tmp_path / "missing" / "m.gz")) is False


def test_load_failures(tmp_path, capsys):
    plain = tmp_path / "plain.pkl"
    plain.write_bytes(pickle.dumps(LinearRegression()))
    empty = tmp_path / "empty.gz"
    empty.write_bytes(b"")
    none = tmp_path / "none.gz"
    none.write_bytes(gzip.compress(pickle.dumps(None)))
    truncated = tmp_path / "cut.gz"
    truncated.write_bytes(gzip.compress(pickle.dumps(list(range(1000))))[:-12])
    cases = [
        (tmp_path, "VERERIVEZIRU0003E"),
        (tmp_path / "absent.gz", "VERERIVEZIRU0003E"),
        (plain, "VERERIVEZIRU0001E"),
        (empty, "VERERIVEZIRU0001E"),
        (truncated, "VERERIVEZIRU0001E"),
        (none, "VERERIVEZIRU0002E"),
    ]
    for path, message_id in cases:
        with pytest.raises(Exception) as err:
            Score.load(str(path), verbose=True)
        assert type(err.value) is Exception
        assert str(err.value) == Messages.get_message(str(path), message_id=message_id)
        assert str(path) in capsys.readouterr().out
    with pytest.raises(Exception) as err:
        Score.load(str(plain))
    assert err.value.__cause__ is not None


def test_load_accepts_lower_pickle_protocols(tmp_path):
    path = tmp_path / "p2.gz"
    path.write_bytes(gzip.compress(pickle.dumps({"a": 1}, protocol=2)))
    assert Score.load(str(path)) == {"a": 1}


def test_score_logger_is_pinned_to_warning():
    assert logging.getLogger("zentra_ts_libs.utils.score").level == logging.WARNING


def test_getters_go_through_the_classes_get_estimator():
    class Unwrapping(Score):
        @classmethod
        def get_estimator(cls, pipeline_obj):
            return pipeline_obj["inner"]

    wrapped = {"inner": NS(lookback_win=9, is_exogenous_pipeline_=True, feature_columns=[1])}
    assert Unwrapping.get_lookback_win(wrapped) == 9
    assert Unwrapping.get_model_type(wrapped) == "exogenous"
    assert Unwrapping.get_feature_columns(wrapped) == [1]
