"""The client's wrapper classes: declared constructors that keep only what the wrapper holds,
typed arguments (a wrong type is a TypeError naming the method and the argument, a value the
engine refuses is still TSErrorWithMessage), and sibling calls that follow overrides."""
import inspect
import math
import pickle

import pytest

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.data_structures.forecasting.AnomalyDetector import AnomalyDetector
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingAlgorithm import ForecastingAlgorithm
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
from zentra_ts_libs.deps.morva.data_structures.forecasting.SeasonSelector import SeasonSelector
from zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector import UpdatableAnomalyDetector
from zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries import TimeSeries
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
from zentra_ts_libs.deps.morva.functions import interpolators, transformers


class Exogenous:
    """Stands for an engine exogenous algorithm; records the steps it is asked for."""

    def __init__(self):
        self.steps = []

    def forecast_ahead(self, steps, row):
        self.steps.append(steps)
        return 1.5


class Detector:
    def is_anomaly(self, ts, value):
        return 0


def engine_model():
    algorithm = morva._get_context().packages.time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder().build()
    return ForecastingModel(morva._get_context(), algorithm)


def selector():
    ctx = morva._get_context()
    return SeasonSelector(ctx, ctx.packages.time_series.forecasting.util.RegularFFTSeasonSelector(0.0))


# class, constructor arguments after the context, signature, the pickled state's names
WRAPPERS = [
    (ForecastingModel, lambda: (None, engine_model()._j_fm), "(tsc, algorithm, interpolator=None)", {"_j_fm"}),
    (AnomalyDetector, lambda: (0.9,), "(tsc, confidence)", {"confidence"}),
    (SeasonSelector, lambda: (selector()._j_season_selector,), "(tsc, j_selector)", {"_j_season_selector"}),
    (ForecastingAlgorithm, lambda: (Exogenous(),), "(tsc, algorithm)", {"_j_algorithm"}),
    (UpdatableAnomalyDetector, lambda: (Detector(),), "(tsc, j_detector)", {"_j_anomaly_detector"}),
    (TimeSeries, lambda: (morva.time_series([1.0])._j_ts,), "(tsc, j_ts)", {"_j_ts"}),
]


@pytest.mark.parametrize("cls, args, signature, state", WRAPPERS, ids=[w[0].__name__ for w in WRAPPERS])
def test_constructors_keep_what_the_wrapper_holds(cls, args, signature, state):
    ctx = morva._get_context()
    obj = cls(ctx, *args())
    assert str(inspect.signature(cls)) == signature
    assert obj._tsc is ctx
    assert set(obj.__getstate__()) == state and set(vars(obj)) == state | {"_tsc"}
    copy = pickle.loads(pickle.dumps(obj))
    assert copy._tsc is ctx and set(vars(copy)) == state | {"_tsc"}
    assert "Parameters" in cls.__doc__ and "tsc : " in cls.__doc__


@pytest.mark.parametrize("call, text", [
    (lambda: engine_model().forecast_at("a"),
     r"^ForecastingModel\.forecast_at\(\): argument 'ts' must be float, not str$"),
    (lambda: engine_model().bounds_at(1, None),
     r"^ForecastingModel\.bounds_at\(\): argument 'confidence' must be float, not NoneType$"),
    (lambda: ForecastingModel(morva._get_context(), "algorithm"),
     r"^ForecastingModel\.__init__\(\): argument 'algorithm' must be an engine forecasting algorithm or None, "
     r"not str$"),
    (lambda: ForecastingModel(morva._get_context(), None, "model"),
     r"^ForecastingModel\.__init__\(\): argument 'interpolator' must be an engine forecasting model, not str$"),
    (lambda: AnomalyDetector(morva._get_context(), 0.9).is_anomaly(engine_model(), 1, "v"),
     r"^AnomalyDetector\.is_anomaly\(\): argument 'value' must be float or None, not str$"),
    (lambda: AnomalyDetector(morva._get_context(), "high").is_anomaly(engine_model(), 1, 2.0),
     r"^The 'confidence' parameter of AnomalyDetector must be float\. Got 'high' instead\.$"),
    (lambda: selector().get_multi_season_length("2", [1.0]),
     r"^SeasonSelector\.get_multi_season_length\(\): argument 'max_num_seasons' must be int, not str$"),
    (lambda: SeasonSelector(morva._get_context(), None),
     r"^SeasonSelector\.__init__\(\): argument 'j_selector' must be an engine season selector, not NoneType$"),
    (lambda: ForecastingAlgorithm(morva._get_context(), Exogenous()).forecast_ahead("1", [0.0]),
     r"^ForecastingAlgorithm\.forecast_ahead\(\): argument 'steps' must be int, not str$"),
    (lambda: TimeSeries(morva._get_context(), [1.0]),
     r"^TimeSeries\.__init__\(\): argument 'j_ts' must be an engine series, not list$"),
    (lambda: morva.time_series([1.0]).fillna(interpolators.linear(), "x"),
     r"^TimeSeries\.fillna\(\): argument 'missing_value' must be float or None, not str$"),
    (lambda: morva.time_series([1.0]).transform(interpolators.linear()),
     r"^TimeSeries\.transform\(\): argument 'transformer' must be a transformer of functions\.transformers or None, "
     r"not BatchInterpolator$"),
    (lambda: interpolators.fill("0"), r"^fill\(\): argument 'value' must be float or None, not str$"),
    (lambda: transformers.mwgn(sd=[0.1]), r"^mwgn\(\): argument 'sd' must be float, not list$"),
])
def test_wrong_types_name_the_method_and_the_argument(call, text):
    with pytest.raises(TypeError, match=text):
        call()


@pytest.mark.parametrize("call, text", [
    (lambda: selector().get_multi_season_length(math.nan, [1.0]), "^max_num_seasons must be a finite number$"),
    (lambda: ForecastingAlgorithm(morva._get_context(), Exogenous()).forecast_ahead(math.inf, [0.0]),
     "^steps must be a finite number$"),
    (lambda: morva.time_series([1.0]).fillna(None), "^fillna needs an interpolator$"),
    (lambda: morva.time_series([1.0]).transform(None), "^transform needs a transformer$"),
])
def test_values_the_engine_refuses_stay_engine_errors(call, text):
    with pytest.raises(TSErrorWithMessage, match=text):
        call()


def test_engine_integers_truncate_and_missing_values_are_none():
    algorithm = ForecastingAlgorithm(morva._get_context(), Exogenous())
    assert algorithm.forecast_ahead(2.9, [0.0]) == 1.5 and algorithm._j_algorithm.steps == [2]
    assert selector().get_multi_season_length(True, [1.0] * 8) == []
    filled = morva.time_series([1.0, None]).fillna(interpolators.fill(None), missing_value=None)
    assert math.isnan(filled.to_df()["value"][1])
    assert list(morva.time_series([1.0]).to_df(convert_dates=None).columns) == ["timestamp", "value"]


def test_reset_runs_an_overriding_reset_model():
    class Counted(ForecastingModel):
        calls = 0

        def reset_model(self):
            Counted.calls += 1
            super().reset_model()

    model = Counted(morva._get_context(), None, engine_model()._j_fm)
    model.reset()
    assert Counted.calls == 1
    engine_model().reset()  # the base class runs its own reset_model
    assert Counted.calls == 1
