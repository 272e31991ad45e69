"""The forecast-interval detector: construction and parameters, training (one batch update
per target, the ARIMA tries, refusals), labels and intervals against the per-row walk
through the client (time-column variants, skips, votes), pickling and cloning."""
import inspect
import logging
import pickle
import time

import numpy as np
import pytest
from sklearn.base import clone

from interval_detector_checks import interval_walk, nonfinite_value_rows, pointwise_walk, printed, seasonal
from zentra_ts_libs.anomaly_detection.estimators import constants
from zentra_ts_libs.anomaly_detection.estimators.api.base import TSADEstimator
from zentra_ts_libs.anomaly_detection.estimators.tarvo import forecast_interval_detector as mod
from zentra_ts_libs.anomaly_detection.estimators.utils.engine_detect_utils import TarvoVADizer

PB = mod.PointwiseBoundedForecastingDetector

DEFAULTS = dict(confidence_interval=0.95, algorithm="hw", ts_icol_loc=-1, log_transform=False, lookback_win=1,
                target_column_indices=-1, feature_column_indices=-1, error_history_length=2,
                use_full_error_history=False, error_horizon_length=2, max_anomaly_count=-1,
                algorithm_type="additive", update_with_anomaly=True, run_mode="test")

ATTRIBUTE_ORDER = ["ts_icol_loc", "target_column_indices", "feature_column_indices", "exog_column_indices", "debug",
                   "_timestamps", "prediction_horizon", "_totalsamples", "lookback_win", "log_transform",
                   "n_targets_", "n_features_", "run_mode", "model_family", "model_name", "model_description",
                   "algorithm", "algorithm_type", "confidence_interval", "update_with_anomaly", "anomalies_replaced",
                   "model", "error_history_length", "use_full_error_history", "error_horizon_length",
                   "max_anomaly_count", "all_args"]


def local_seconds(text):
    return int(time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S")))


def hourly(rows, start="2021-01-01 00:00:00"):
    t0 = local_seconds(start)
    return np.array([time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t0 + 3600 * i)) for i in range(rows)],
                    dtype=object)


@pytest.fixture(scope="module")
def table():
    return seasonal(160, 2)


@pytest.fixture(scope="module", params=["hw", "arima"])
def fitted(request, table):
    return PB(algorithm=request.param).fit(table[:120])


# ------------------------------------------------------------------ module and construction

def test_module_setup():
    assert mod.logger.name == mod.__name__ and mod.logger.level == logging.WARNING
    assert mod.EXOGENOUS_MODELS is TarvoVADizer.get_exogenous_modelnames()
    assert PB.__bases__ == (TSADEstimator,) and not hasattr(PB, "get_pipeline_name")


def test_signature_defaults_and_attributes():
    params = inspect.signature(PB.__init__).parameters
    assert [p for p in params if p not in ("self", "kwargs")] == list(DEFAULTS)
    assert {k: params[k].default for k in DEFAULTS} == DEFAULTS
    d = PB()
    assert [k for k in vars(d) if not k.startswith("_") or k in ("_timestamps", "_totalsamples")] == ATTRIBUTE_ORDER
    assert d.ts_icol_loc == -1 and d.prediction_horizon == 1 and d.run_mode == constants.RUNMODE_TEST
    assert d.model_name == d.model_description == "PointwiseForecasting_hw" and d.all_args == {"algorithm": "hw"}
    assert not hasattr(d, "anomaly_detector") and not hasattr(d, "is_fitted_")


def test_construction_rules():
    loc = [0]
    d = PB(0.9, "arima", loc, True, max_anomaly_count=5, seasonal_period=12)
    assert d.ts_icol_loc is loc and d.log_transform is False and d.max_anomaly_count == 5
    assert d.all_args == {"seasonal_period": 12, "algorithm": "arima"} and d.algorithm_type == "additive"
    assert d.get_model_params() is d.all_args
    a, b = PB(), PB()
    for name in ("all_args", "model", "exog_column_indices"):
        assert getattr(a, name) is not getattr(b, name)
    with pytest.raises(TypeError):
        PB(*range(15))


def test_params_clone_and_set_params(table):
    d = PB(ts_icol_loc=[0], log_transform=True, seasonal_period=12)
    assert d.get_params()["log_transform"] is True and d.get_params()["seasonal_period"] == 12
    c = clone(d)
    assert c.ts_icol_loc == [0] and c.log_transform is False and c.all_args == {"seasonal_period": 12, "algorithm": "hw"}
    d.set_params(ts_icol_loc=-1, algorithm="arima", log_transform=False, seasonal_period=6)
    assert d.ts_icol_loc == -1 and d.model_name == "PointwiseForecasting_arima" and d.all_args["seasonal_period"] == 6
    fitted = PB().fit(table[:60])
    fresh = clone(fitted)
    assert fresh.model == [] and not hasattr(fresh, "is_fitted_")


# ------------------------------------------------------------------ training

def test_fit(fitted):
    assert fitted.is_fitted_ is True and fitted.n_targets_ == 2 and len(fitted.model) == 2
    assert fitted._timestamps == list(range(120)) and fitted._totalsamples == 120
    assert all(m.is_initialized() and m.last_time_updated == 119 for m in fitted.model)
    assert fitted.all_args["error_history_length"] == 2 and fitted.all_args["error_horizon_length"] == 2
    if fitted.algorithm == "arima":
        assert fitted.all_args["min_training_data"] == 120  # the first try initialised


def test_text_time_column_and_targets_in_column_order(table):
    X = np.column_stack([hourly(80), table[:80, 0], table[:80, 1] * 2, table[:80, 1]]).astype(object)
    d = PB(ts_icol_loc=[0], target_column_indices=[3, 1]).fit(X)
    assert d._timestamps[:2] == [local_seconds("2021-01-01 00:00:00"), local_seconds("2021-01-01 01:00:00")]
    assert d.n_targets_ == 2
    one = PB(ts_icol_loc=[0], target_column_indices=[1]).fit(X)
    t = d._timestamps[-1] + 3600
    assert d.model[0].bounds_at(t, 0.9) == one.model[0].bounds_at(t, 0.9)
    assert PB(ts_icol_loc=[0]).fit(X).n_targets_ == 3


@pytest.mark.parametrize("loc", [[4], [-1]])
def test_time_column_out_of_range(loc, table):
    with pytest.raises(RuntimeError, match="^TTimestamp column not in proper range.$"):
        PB(ts_icol_loc=loc).fit(np.column_stack([table[:60], table[:60]]))


def test_time_column_listed_as_a_target(table):
    X = np.column_stack([np.arange(60), table[:60]])
    with pytest.raises(ValueError, match="time column 0 is also listed in target_column_indices"):
        PB(ts_icol_loc=[0], target_column_indices=[0, 1]).fit(X)


def test_exogenous_algorithm_is_refused(caplog, table):
    d = PB(algorithm="arimax", feature_column_indices=[0, 1], target_column_indices=[1])
    with caplog.at_level(logging.WARNING, logger=mod.__name__):
        with pytest.raises(Exception) as info:
            d.fit(table[:60])
    assert type(info.value) is Exception and str(info.value) == "AD with Exogenous not implemented" + "!" * 17
    assert isinstance(info.value.__cause__, ValueError) and d.is_exogenous_pipeline_ is True
    assert [r.getMessage() for r in caplog.records][-2:] == [str(d.all_args), "Failed to train Model."]
    assert d.exog_column_indices == [0] and d.n_features_ == 1
    np.testing.assert_array_equal(d.last_exogenous_values, table[59, :1])


def test_uninitialised_model_removes_the_flag(table):
    d = PB().fit(table[:60])
    assert d.is_fitted_
    assert d.fit(np.full((60, 1), np.nan)) is d  # only missing values: the model stays uninitialised
    assert not hasattr(d, "is_fitted_") and len(d.model) == 1


def test_labels_log_transform_and_kept_models(table):
    X = table[:60].copy()
    y = np.ones_like(X)
    y[3, 1] = -1
    d = PB(update_with_anomaly=False).fit(X, y)
    assert d.anomalies_replaced is True
    np.testing.assert_array_equal(X, table[:60])
    d = PB()
    d.log_transform = True
    d.fit(np.zeros((60, 1)))  # trained on ln 2
    assert d.model[0].forecast_at(60) == pytest.approx(np.log(2)) and not hasattr(d, "log_transformed")
    X[0, 0] = np.nan
    with np.errstate(invalid="ignore"):
        d.fit(X)
    assert d.log_transformed is False
    timed = PB(ts_icol_loc=[0]).fit(np.column_stack([np.arange(60), table[:60]]))
    timed.fit(np.column_stack([np.arange(60, 120), table[60:120]]), _reset_model=False)
    assert len(timed.model) == 4 and [m.last_time_updated for m in timed.model[:2]] == [119, 119]


# ------------------------------------------------------------------ prediction and scores

def test_refusals(caplog):
    for call in (lambda d: d.predict(None), lambda d: d.anomaly_score(None)):
        with caplog.at_level(logging.WARNING, logger=mod.__name__):
            with pytest.raises(Exception) as info:
                call(PB())
        assert type(info.value) is Exception and str(info.value) == " Model not Fitted!!"
        assert caplog.records[-1].getMessage() == "PointwiseForecasting_hw Model not Fitted!!"
    assert PB().get_anomaly_flag([0, 1], 2) is None


@pytest.mark.parametrize("X", [None, np.zeros((0, 2))])
def test_no_table(X, fitted):
    with pytest.raises(ValueError, match="^X Cannot be None$"):
        fitted.predict(X)
    with pytest.raises(ValueError, match="^X Cannot be None$"):
        fitted.anomaly_score(X)


def test_labels_and_intervals_match_the_per_row_walk(fitted, table, capsys):
    X = table[120:].copy()
    X[4, 0] += 20
    labels, _ = pointwise_walk(fitted, X)
    bounds, _ = interval_walk(fitted, X)
    got = fitted.predict(X)
    assert got.shape == (40, 1) and got.dtype.kind == "i" and got[4, 0] == -1
    np.testing.assert_array_equal(got, labels)
    scores = fitted.anomaly_score(X, anything=1)
    assert scores.shape == (40, 2, 2)
    np.testing.assert_array_equal(scores, bounds)
    np.testing.assert_array_equal(fitted.anomaly_score(X * 3), scores)  # the values play no part
    assert printed(capsys) == []
    assert all(m.last_time_updated == 119 for m in fitted.model)


def test_generated_stamps_and_skips(table, capsys):
    d = PB().fit(table[:100])
    X = table[100:103].astype(object)
    X[0, 0] = "abc"
    X[1, 1] = "1.5"
    X[2, 0] = X[2, 1] = "x"
    labels, lines = pointwise_walk(d, X)
    capsys.readouterr()
    got = d.predict(X)
    assert printed(capsys) == lines
    assert lines[:2] == ["Skipping Update model, current Timestamp 100.0 Current Value  abc",
                         "could not convert string to float: 'abc'"]
    assert got.dtype.kind == "f" and np.isnan(got[2, 0])
    np.testing.assert_array_equal(got, labels)
    bounds, lines = interval_walk(d, X)
    got = d.anomaly_score(X)
    assert printed(capsys) == lines and np.isnan(got[2]).all() and not np.isnan(got[1]).any()
    np.testing.assert_array_equal(got, bounds)
    np.testing.assert_array_equal(got[1, 0], d.model[0].bounds_at(101, 0.95))


@pytest.mark.parametrize("kind", ["integers", "texts"])
def test_time_column_variants(kind, table, capsys):
    stamps = np.arange(0, 1200, 10) if kind == "integers" else hourly(120)
    X = np.column_stack([stamps, table[:120]]).astype(object if kind == "texts" else float)
    d = PB(ts_icol_loc=[0]).fit(X[:90])
    test = X[90:].copy()
    test[3, 1] = "abc" if kind == "texts" else np.nan
    labels, lines = pointwise_walk(d, test)
    bounds, _ = interval_walk(d, test)
    bad = nonfinite_value_rows(d, test)
    labels[bad], bounds[bad] = -1, np.nan  # a missing value is no normal value
    capsys.readouterr()
    np.testing.assert_array_equal(d.predict(test), labels)
    assert printed(capsys) == lines
    np.testing.assert_array_equal(d.anomaly_score(test), bounds)


def test_unreadable_time_stamp(table):
    X = np.column_stack([hourly(60), table[:60]]).astype(object)
    d = PB(ts_icol_loc=[0]).fit(X)
    X[0, 0] = "01/01/2021"
    with pytest.raises(TypeError, match="^Data format conversion not supported$"):
        d.predict(X)


def test_votes(table):
    d = PB().fit(seasonal(100, 3))
    X = seasonal(103, 3)[100:].copy()
    X[0, 0] += 50          # one of three flags: normal
    X[1, 0] += 50
    X[1, 2] += 50          # two of three: anomaly
    labels = d.predict(X)
    assert labels[0, 0] == 1 and labels[1, 0] == -1
    two = PB().fit(table[:100])
    Y = table[100:102].copy()
    Y[0, 1] += 50          # a tie goes to the anomaly label
    assert two.predict(Y)[0, 0] == -1


def test_fewer_value_columns_than_targets(table):
    d = PB().fit(table[:60])
    with pytest.raises(IndexError):
        d.predict(table[60:, :1])


def test_pickle_round_trip(fitted, table):
    restored = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(restored.predict(table[120:]), fitted.predict(table[120:]))
    np.testing.assert_array_equal(restored.anomaly_score(table[120:]), fitted.anomaly_score(table[120:]))


def test_engine_refusals_of_earlier_time_stamps(table, capsys):
    X = np.column_stack([np.arange(120), table[:120]])
    d = PB(ts_icol_loc=[0]).fit(X[:90])
    test = X[80:100].copy()
    test[5, 1] = np.nan  # a missing value is anomalous, whatever the time stamp
    labels, lines = pointwise_walk(d, test)
    bounds, score_lines = interval_walk(d, test)
    labels[5], bounds[5] = -1, np.nan
    capsys.readouterr()
    got = d.predict(test)
    assert printed(capsys) == lines
    assert lines[1] == "forecast time 80 precedes the last update 89"
    np.testing.assert_array_equal(got, labels)
    assert got[5, 0] == -1 and np.isnan(got[0, 0])
    np.testing.assert_array_equal(d.anomaly_score(test), bounds)
    assert printed(capsys) == score_lines


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("with_time_column", [False, True])
def test_a_row_holding_a_non_finite_value_is_anomalous_and_has_no_interval(value, with_time_column):
    # three targets: one target's value alone would lose the vote; the row is -1 whatever the others say
    X = seasonal(150, 3)
    if with_time_column:
        X = np.column_stack([np.arange(150) * 10, X])
    d = PB(ts_icol_loc=[0] if with_time_column else -1).fit(X[:120])
    clean = X[120:]
    bad = clean.copy()
    bad[4, -2] = value
    labels, bounds = d.predict(bad), d.anomaly_score(bad)
    assert labels.dtype.kind == "i" and labels[4, 0] == -1 and np.isnan(bounds[4]).all()
    assert d.predict(clean)[4, 0] == 1 and np.isfinite(d.anomaly_score(clean)).all()
    others = np.arange(len(clean)) != 4
    np.testing.assert_array_equal(labels[others], d.predict(clean)[others])
    np.testing.assert_array_equal(bounds[others], d.anomaly_score(clean)[others])


def test_random_rows_with_nan_and_infinite_cells():
    rng = np.random.default_rng(3)
    d = PB().fit(rng.random((200, 3)))
    T = rng.random((4, 3))
    T[1, 0], T[2, 1], T[3, 2] = np.nan, np.inf, -np.inf
    assert d.predict(T)[1:, 0].tolist() == [-1, -1, -1]
    scores = d.anomaly_score(T)
    assert np.isnan(scores[1:]).all() and np.isfinite(scores[0]).all()


@pytest.mark.parametrize("algorithm", ["bats", "autoforecaster", "arma"])
def test_other_algorithms(algorithm):
    X = seasonal(200, 2)
    d = PB(algorithm=algorithm).fit(X[:150])
    assert d.is_fitted_
    np.testing.assert_array_equal(d.predict(X[150:]), pointwise_walk(d, X[150:])[0])
    np.testing.assert_array_equal(d.anomaly_score(X[150:]), interval_walk(d, X[150:])[0])
