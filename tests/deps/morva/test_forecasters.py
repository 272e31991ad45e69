"""Builders of engine objects: the arguments each gives the engine, in order, and the
objects they build through the real client."""
import os
import pathlib
import pickle

import numpy as np
import pytest

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva import forecasters as F
from zentra_ts_libs.deps.morva.data_structures.forecasting import ForecastingAlgorithm as FA_module
from zentra_ts_libs.deps.morva.data_structures.forecasting import SeasonSelector as SS_module
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingAlgorithm import ForecastingAlgorithm
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
import recording_context as rc

ALG = "packages.time_series.forecasting.algorithms."


@pytest.fixture
def rec(monkeypatch):
    ctx = rc.install(monkeypatch, F)
    monkeypatch.setattr(FA_module, "ForecastingAlgorithm", type("ForecastingAlgorithm", (rc.Wrapper,), {}))
    monkeypatch.setattr(SS_module, "SeasonSelector", type("SeasonSelector", (rc.Wrapper,), {}))
    return ctx


def test_module_binds_the_client_names_and_the_builders_in_order():
    assert morva.forecasters is F and F.interpolators.__name__.endswith("_forecast_gap_interpolators")
    assert F._get_context is morva._get_context
    names = [n for n in vars(F) if not n.startswith("__") and callable(getattr(F, n))]
    builders = [n for n in names if n not in ("_get_context", "AnomalyDetector", "ForecastingModel",
                                              "UpdatableAnomalyDetector")]
    assert builders == ["load", "bats", "_build_hws", "hws", "arima", "arma", "auto", "anomaly_detector",
                        "updatable_anomaly_detector", "windowed_knn_anomaly_detector",
                        "windowed_residual_anomaly_detector", "season_selector", "var", "arimax", "arimax_palr",
                        "arimax_rar", "arimax_rsar", "arimax_dmlr"]


@pytest.mark.parametrize("call, path, engine_args", [
    (lambda: F.arima(), "arima.RegularARIMAAlgorithm", (1, True, False, -1, 0, -1, -1, 0, -1)),
    (lambda: F.arma(), "arima.RegularARMAAlgorithm", (-1, 0, 5, 0, 5)),
    (lambda: F.auto(10), "selecting.RegularDynamicSelectionAlgorithm", (1, 10)),
    (lambda: F.bats(100), "BATS.BATSAlgorithm", (100, False)),
])
def test_model_builders_pass_values_in_order_and_always_the_interpolator_keyword(rec, call, path, engine_args):
    model = call()
    assert rec.called(ALG + path) == [(engine_args, {})]
    assert model.args[1]._path == ALG + path + "()" and model.kwargs == {"interpolator": None}


@pytest.mark.parametrize("name, cls", [("arimax", "ARIMAXAlgorithm"), ("arimax_palr", "ARIMAXPALRAlgorithm"),
                                       ("arimax_rar", "ARIMAXRARAlgorithm"), ("arimax_rsar", "ARIMAXRSARAlgorithm"),
                                       ("arimax_dmlr", "DMLRAlgorithm")])
@pytest.mark.parametrize("kwargs, engine_args", [({}, (True, True)), ({"disable_difference": True}, (True,)),
                                                 ({"disable_difference": 1}, (1,)),
                                                 ({"disable_difference": 0, "diff_eta": False}, (True, False))])
def test_exogenous_builders(rec, name, cls, kwargs, engine_args):
    algorithm = getattr(F, name)(**kwargs)
    ((args, _),) = rec.called(ALG + "arimax." + cls)
    assert args == engine_args and type(args[0]) is type(engine_args[0])
    assert type(algorithm).__name__ == "ForecastingAlgorithm" and len(algorithm.args) == 2
    with pytest.raises(TypeError):
        getattr(F, name)(interpolator=None)


def test_var_load_and_binding_errors(rec):
    F.var()
    F.var(None)
    F.var(0)
    assert rec.called("Forecasters.var") == [((), {}), ((), {}), ((0,), {})]
    model = F.load("/some/file")
    assert rec.called("PythonConnector.readForecastingModel") == [(("/some/file",), {})]
    assert model.args[1] is None and model.kwargs == {}
    rec.requested.clear()
    for bad in (lambda: F.bats(), lambda: F.auto(), lambda: F.load(), lambda: F.arma(1, 2, 3, 4, 5, None, 7),
                lambda: F.arima(nope=1), lambda: F.hws(None, None)):
        with pytest.raises(TypeError):
            bad()
    assert rec.requested == []


SETTERS = ["setErrorHorizonLength", "setUseFullErrorHistory", "setNumHeldOut"]
TAIL = ["setMultiplicative", "setTrainingSeasonCount", "setTrainingSampleCount", "setForcedInitialization",
        "setDamped", "setVarianceScaleOptimizationThresholdPercent", "setTrainingErrorMetric",
        "setLimitParameterSearch", "build"]


def hw_calls(rec):
    """{setter: argument} and the setter order of the recorded Holt-Winters build."""
    order, values = [], {}
    for path, args, _ in rec.calls:
        name = path.rsplit(".", 1)[-1]
        if name.startswith("set") or name == "build":
            order.append(name)
            values[name] = args[0] if args else None
    return order, values


@pytest.mark.parametrize("kwargs, selector, per_season, seasons, samples", [
    ({"samples_per_season": 24, "initial_training_seasons": 3}, False, 24, 3, 0),
    ({"samples_per_season": 0, "initial_training_seasons": 2}, True, 0, 2, 0),
    ({"samples_per_season": -1, "initial_training_seasons": 2, "compute_seasonality": False}, True, -1, 2, 0),
    ({"samples_per_season": 12, "initial_training_seasons": 2, "compute_seasonality": True}, True, 12, 2, 0),
    ({"is_season_length": True, "number_of_samples": 7}, False, 7, 2, 0),
    ({"is_season_length": False, "number_of_samples": 100, "error_history_length": 5}, True, 0, 0, 100),
    ({"samples_per_season": 24, "initial_training_seasons": 3, "is_season_length": False,
      "number_of_samples": 100}, False, 24, 3, 0),
])
def test_hws_season_forms(rec, kwargs, selector, per_season, seasons, samples):
    F.hws(**kwargs)
    order, values = hw_calls(rec)
    season_setters = ["setSeasonSelector", "setMaxSamplesPerSeason"] if selector else ["setSamplesPerSeason"]
    assert order == SETTERS + season_setters + TAIL
    assert values["setMaxSamplesPerSeason" if selector else "setSamplesPerSeason"] == per_season
    assert (values["setTrainingSeasonCount"], values["setTrainingSampleCount"]) == (seasons, samples)
    assert (values["setErrorHorizonLength"], values["setUseFullErrorHistory"], values["setNumHeldOut"],
            values["setForcedInitialization"]) == (1, True, 0, True)
    if selector:
        assert rec.called("util.RegularFFTSeasonSelector") == [((0.0, 0), {})]


def test_hws_reads_the_engine_constants_and_maps_metric_texts(rec):
    F.hws(samples_per_season=24, initial_training_seasons=3, algorithm_type="multiplicative",
          training_error_metric="SMAPE")
    _, values = hw_calls(rec)
    assert values["setMultiplicative"] is True
    assert values["setTrainingErrorMetric"]._path == "java_bridge.jclass().SMAPE"
    assert rec.called("java_bridge.jclass") == [
        (("com.nexo.research.time_series.forecasting.errors.ErrorMetricBuilder$ErrorMetric",), {})]
    assert values["setDamped"]._path == ALG + "HW.HWSAlgorithm.DEFAULT_IS_DAMPED"
    rec.calls.clear()
    F.hws(samples_per_season=24, initial_training_seasons=3, algorithm_type="Multiplicative")
    assert hw_calls(rec)[1]["setMultiplicative"] is False


def test_hws_errors(rec):
    for kwargs in ({}, {"samples_per_season": 24}, {"is_season_length": True}):
        with pytest.raises(ValueError, match="must have samples_per_seasons/initial_training_seasons or "
                                             "is_season_length/number_of_samples set"):
            F.hws(**kwargs)
    assert not any("HWSAlgorithmBuilder" in p for p in rec.paths())
    with pytest.raises(TSErrorWithMessage, match="training error metric must be one of mae, mape, mapes, mase, mse, "
                                                 "nrmse, rmse, or smape"):
        F.hws(samples_per_season=24, initial_training_seasons=3, training_error_metric="r2")
    with pytest.raises(TypeError):
        F._build_hws(*range(13))


def test_hws_interpolator_positional_or_keyword(rec):
    ip = object()
    assert F.hws(ip, is_season_length=True, number_of_samples=7).kwargs == {"interpolator": ip}
    assert F.hws(interpolator=ip, is_season_length=True, number_of_samples=7).kwargs == {"interpolator": ip}


def test_detector_and_selector_builders(rec):
    model = rc.Wrapper(None, "engine-model")
    F.updatable_anomaly_detector(model, 0.95)
    assert rec.called("anomaly.pointwise.BoundedAnomalyDetector") == [(("engine-model", 0.95, 0, True), {})]
    knn = F.windowed_knn_anomaly_detector(0.9, 1, 2, 1, 4, -1)
    assert rec.called("anomaly.windowed.WindowedKNNAnomalyDetector") == [((0.9, 1, 2, 1, 4, -1, None), {})]
    F.windowed_residual_anomaly_detector(1, 4, None, model, knn)
    ((args, _),) = rec.called("anomaly.windowed.WindowedResidualAnomalyDetector")
    assert args[:4] == (1, 4, None, "engine-model") and args[4] is knn._j_anomaly_detector
    with pytest.raises(TypeError):
        F.windowed_residual_anomaly_detector(1, 4, model=model, anomaly_detector=knn)
    before = len(rec.calls)
    detector = F.anomaly_detector(0.9)
    assert detector.args[1] == 0.9 and len(rec.calls) == before
    for kwargs, args in (({}, (0.0, 0)), ({"sub_season_percent_delta": 0.1}, (0.1, 0)),
                         ({"max_season_length": 24}, (0.0, 24))):
        rec.calls.clear()
        F.season_selector(**kwargs)
        assert rec.called("util.RegularFFTSeasonSelector") == [(args, {})]
    with pytest.raises(AttributeError):
        F.updatable_anomaly_detector(object(), 0.9)


# ---- through the real client ---------------------------------------------------------

def series(n, m=12, seed=0):
    t = np.arange(n)
    return 10 + 0.05 * t + 3 * np.sin(2 * np.pi * t / m) + np.random.default_rng(seed).normal(0, 0.3, n)


def trained(model, y):
    for i, v in enumerate(y):
        model.update_model(i, float(v))
    return model


@pytest.mark.parametrize("build", [
    lambda ip: F.hws(ip, samples_per_season=12, initial_training_seasons=3),
    lambda ip: F.hws(ip, samples_per_season=0, initial_training_seasons=3, training_error_metric="mae"),
    lambda ip: F.hws(ip, is_season_length=True, number_of_samples=12, algorithm_type="multiplicative"),
    lambda ip: F.hws(ip, is_season_length=False, number_of_samples=60, training_error_metric="rmse"),
    lambda ip: F.arima(min_training_data=60, interpolator=ip),
    lambda ip: F.arma(min_training_data=60, interpolator=ip),
    lambda ip: F.bats(60, interpolator=ip),
])
@pytest.mark.parametrize("interpolate", [False, True])
def test_real_models_train_forecast_and_pickle(build, interpolate):
    ip = F.interpolators.linear(2, 2) if interpolate else None
    y = series(120)
    if interpolate:
        y[70] = np.nan
    model = trained(build(ip), y)
    assert isinstance(model, ForecastingModel) and model.is_initialized()
    lo, hi = model.bounds_at(121, 0.95)
    assert lo <= model.forecast_at(121) <= hi and np.isfinite(model.forecast_at(121))
    copy = pickle.loads(pickle.dumps(model))
    assert copy.forecast_at(121) == model.forecast_at(121)


def test_real_dynamic_selection_exogenous_var_and_load(tmp_path):
    y = series(150)
    auto = trained(F.auto(60, 2), y)
    assert auto.is_initialized() and np.isfinite(auto.forecast_at(151))
    for name in ("arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr"):
        assert isinstance(getattr(F, name)(), ForecastingAlgorithm)
    assert type(F.var()).__name__ == "VectorAutoregression"
    arima = trained(F.arima(min_training_data=60), y)
    path = tmp_path / "model.bin"
    path.write_bytes(arima._j_fm.to_bytes())
    loaded = F.load(str(path))
    assert loaded.forecast_at(151) == arima.forecast_at(151)


class FsPath:
    """An os.PathLike whose __fspath__ gives `value`, or raises it when it is an exception."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def test_load_reads_a_file_whose_name_is_not_utf8_given_in_every_form(tmp_path):
    arima = trained(F.arima(min_training_data=60), series(150))
    path = os.path.join(os.fsencode(tmp_path), b"model-\xff.bin")
    with open(path, "wb") as f:
        f.write(arima._j_fm.to_bytes())
    for given in (path, os.fsdecode(path), FsPath(path), FsPath(os.fsdecode(path)), pathlib.Path(os.fsdecode(path))):
        assert F.load(given).forecast_at(151) == arima.forecast_at(151)


@pytest.mark.parametrize("given, error, text", [
    (b"\x00\xff", ValueError, "model file '\\x00\\xff': embedded null byte"),
    ("a\x00b", ValueError, "model file 'a\\x00b': embedded null byte"),
    (FsPath(b"m\x00"), ValueError, "model file 'm\\x00': embedded null byte"),
    # a name that is no UTF-8, as bytes and as os.fsdecode gives it; a control character
    (b"missing-\xff", TSErrorWithMessage, "model file 'missing-\\xff': no such file"),
    ("missing-\udcff", TSErrorWithMessage, "model file 'missing-\\xff': no such file"),
    ("missing\tmodel", TSErrorWithMessage, "model file 'missing\\x09model': no such file"),
    ("missing-\u00e9", TSErrorWithMessage, "model file 'missing-\u00e9': no such file"),
    ("\ud800", ValueError,
     "model file path: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    (5, TypeError, "model file path: expected str, bytes or os.PathLike object, not int"),
    (None, TypeError, "model file path: expected str, bytes or os.PathLike object, not NoneType"),
    (bytearray(b"m"), TypeError, "model file path: expected str, bytes or os.PathLike object, not bytearray"),
    (FsPath(5), TypeError, "model file path: expected FsPath.__fspath__() to return str or bytes, not int"),
    # what __fspath__ raises otherwise goes on as it is
    (FsPath(OSError("no path here")), OSError, "no path here"),
    (FsPath(KeyboardInterrupt("stop")), KeyboardInterrupt, "stop"),
])
def test_load_names_the_model_file_for_every_form_of_path(given, error, text):
    with pytest.raises(BaseException) as info:
        F.load(given)
    assert type(info.value) is error and str(info.value) == text


def test_gap_interpolator_builders(monkeypatch):
    ip = F.interpolators
    assert type(ip.linear()).__name__ == "OnlineLinearInterpolator"
    rec = rc.install(monkeypatch, ip, wrappers=())
    path = "packages.time_series.forecasting.transformation.interpolate."
    ip.linear()
    ip.spline()
    ip.average(4, 5)
    ip.forecast(rc.Wrapper(None, "engine-model"))
    assert rec.calls == [(path + "OnlineLinearInterpolator", (1, 1), {}),
                         (path + "OnlineSplineInterpolator", (3, 3), {}),
                         (path + "OnlineAveragingInterpolator", (4, 5), {}),
                         (path + "OnlineForecastingInterpolator", ("engine-model",), {})]
    for bad in (lambda: ip.average(), lambda: ip.average(1), lambda: ip.linear(1, 2, 3), lambda: ip.forecast()):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(AttributeError):
        ip.forecast(object())


def test_holt_winters_level_keeps_following_a_long_stream():
    # A refined fit must keep correcting its level: with a level that is never corrected
    # the forecasts of a stationary series drift with the trend over a long stream.
    t = np.arange(20_000)
    y = 10 + 3 * np.sin(2 * np.pi * t / 24) + np.random.default_rng(0).normal(0, 0.3, t.size)
    model = trained(F.hws(samples_per_season=24, initial_training_seasons=3), y)
    assert model._j_fm.describe()["alpha"] >= 0.05
    forecast = np.array([model.forecast_at(t.size - 1 + h) for h in range(1, 25)])
    assert abs(forecast.mean() - 10) < 0.5


def test_real_detector_builders_share_their_models():
    y = series(200)
    y[150] += 30
    model = F.hws(samples_per_season=12, initial_training_seasons=3)
    bounded = F.updatable_anomaly_detector(model, 0.99)
    assert bounded._j_anomaly_detector is not None
    flags = [bounded.is_anomaly(i, float(v)) for i, v in enumerate(y)]
    assert flags[150] and model.is_initialized()  # the detector fed the model it shares
    knn = F.windowed_knn_anomaly_detector(0.99, 1, 2, 1, 4, -1)
    residual = F.windowed_residual_anomaly_detector(1, 4, None, F.arima(min_training_data=60), knn)
    for i, v in enumerate(y):
        residual.is_anomaly(i, float(v))
    copy = pickle.loads(pickle.dumps(residual))
    assert copy.is_anomaly(200, 10.0) == residual.is_anomaly(200, 10.0)
    pointwise = F.anomaly_detector(0.95)
    assert pointwise.is_anomaly(model, 201, 1000.0) and not pointwise.is_anomaly(model, 201, float("nan"))
