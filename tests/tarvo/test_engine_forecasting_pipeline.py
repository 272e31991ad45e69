import logging
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.tarvo import engine_forecasting_pipeline as efp
from zentra_ts_libs.tarvo.engine_forecaster_wrappers import TarvoForecaster
from zentra_ts_libs.tarvo.engine_forecasting_pipeline import ForecastingPipeline
from zentra_ts_libs.tarvo.engine_interpolator import TarvoInterpolator

NAN = np.nan
FORECASTER_KEYS = ["algorithm", "algorithm_type", "use_full_error_history", "force_model", "box_cox_transform",
                   "compute_seasonality", "error_horizon_length", "samples_per_season", "error_history_length"]


def series(rows=120):
    t = np.arange(float(rows))
    return np.column_stack([10 + np.sin(t / 6) + t / 50, 20 + np.cos(t / 6)])


def gappy():
    X = series()
    X[[5, 50, 51], 0] = NAN
    X[70, 1] = NAN
    return X


def test_construction_and_parameters_before_fit():
    p = ForecastingPipeline(ts_ocol_loc=5, algorithm="arima")
    assert p.ts_ocol_loc == -1 and p.kx_pipeline is None and p._estimator is None
    assert p.kx_pipeline_args == {"algorithm": "arima", "interpolator_type": "linear", "ts_icol_loc": -1,
                                  "ts_ocol_loc": -1, "debug": False}
    assert not hasattr(p, "steps") and not hasattr(p, "_interpolator")
    assert p.get_params()["prediction_horizon"] == 1 and repr(p) == "ForecastingPipeline()"
    assert clone(ForecastingPipeline(lookback_win=3)).lookback_win == 3
    with pytest.raises(NotFittedError):
        p.predict(series())


def test_fit_without_gap_filling_forecasts_like_the_forecaster():
    X = series()
    p = ForecastingPipeline()
    assert p.fit(X) is p
    assert [name for name, _ in p.steps] == ["forecaster"] and p.kx_pipeline.steps[0][1] is p._estimator
    f = p._estimator
    assert isinstance(f, TarvoForecaster) and f.ts_icol_loc == -1 and f.debug is False
    assert f.all_args["interpolator_type"] == "linear" and f.all_args["ts_ocol_loc"] == -1
    np.testing.assert_array_equal(p.predict(X), TarvoForecaster().fit(X).predict(X))


def test_fit_with_gap_filling_trains_on_the_filled_table():
    X = gappy()
    p = ForecastingPipeline(fill_missing_vals=True).fit(X)
    assert [name for name, _ in p.steps] == ["interpolator", "forecaster"]
    i = p._interpolator
    assert isinstance(i, TarvoInterpolator) and i.interpolator_type == "linear" and i.ts_icol_loc == i.ts_ocol_loc == -1
    filled = TarvoInterpolator("linear").transform(X)
    expected = TarvoForecaster(interpolator_type="linear", ts_ocol_loc=-1).fit(filled).predict(filled)
    out = p.predict(X)  # the inner pipeline fills the given table too
    np.testing.assert_array_equal(out, expected)
    assert out.shape == (1, 2) and np.isfinite(out).all()
    again = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(again.predict(X), out)
    p.fill_missing_vals = False
    p.fit(series())
    assert len(p.steps) == 1 and p._interpolator is i


def test_set_params_replaces_the_stored_arguments():
    p = ForecastingPipeline(fill_missing_vals=True)
    assert p.set_params(algorithm="arima") is p and p.kx_pipeline_args == {"algorithm": "arima"}
    p.fit(gappy())
    assert p._estimator.algorithm == "arima" and p._interpolator.all_args["interpolator_type"] == "nearest"
    p.set_params(forecaster__algorithm="bats")
    p.get_model_params()["extra"] = 1
    p.fit(gappy())
    assert p._estimator.algorithm == "hw" and p._estimator.all_args["forecaster__algorithm"] == "bats"
    assert p._interpolator.all_args["extra"] == 1


def test_param_dist_keys():
    assert list(ForecastingPipeline().get_param_dist(size=3)) == FORECASTER_KEYS
    d = ForecastingPipeline(optimize_interpolator=True).get_param_dist()
    assert list(d) == FORECASTER_KEYS + ["interpolator_type"]
    assert d["interpolator_type"] == ["linear", "cubic", "prev", "next", "nearest", "fill"]


def test_a_failed_fit_is_logged_and_raised(caplog):
    p = ForecastingPipeline(ts_icol_loc=[7])
    with caplog.at_level(logging.WARNING, logger=efp.__name__), pytest.raises(Exception):
        p.fit(series())
    assert [r.getMessage() for r in caplog.records if r.name == efp.__name__] == ["Model not Fitted!!,skipping"]


def test_step_construction_errors_reach_the_caller():
    p = ForecastingPipeline(fill_missing_vals=True, imputer_fill_value=1.0)
    with pytest.raises(Exception) as e:
        p.fit(gappy())
    assert e.value.args[0] and p._estimator is None


def test_score_is_a_clear_error():
    p = ForecastingPipeline().fit(series())
    with pytest.raises(NotImplementedError, match="no score"):
        p.score(series(), None)


def test_loading_leaves_the_root_logger_alone():
    assert efp.logger.name == efp.__name__ and efp.logger.level == logging.WARNING
    assert efp.logger is not logging.getLogger()
