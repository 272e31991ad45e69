"""The windowed residual detector: construction and parameters, training (the per-point
feed, the ARIMA tries over a rebuilt detector, refusals), prediction on copies against the
per-row walk through the client, pickling and cloning."""
import inspect
import logging
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV

from interval_detector_checks import printed, residual_walk, seasonal
from isolated_calls import raised_in_child
from zentra_ts_libs.anomaly_detection.estimators import constants
from zentra_ts_libs.anomaly_detection.estimators.api.base import TSADEstimator
from zentra_ts_libs.anomaly_detection.estimators.tarvo import residual_window_detector as mod
from zentra_ts_libs.anomaly_detection.estimators.utils.engine_detect_utils import TarvoVADizer
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage

WR = mod.WindowedResidualAnomalyDetector

DEFAULTS = dict(confidence_interval=0.95, algorithm="hw", algorithm_type="additive", ts_icol_loc=-1,
                k_nearest_windows=1, min_windows=2, regular_interval=1, window_size=4, history_length=-1,
                interpolator=None, log_transform=False, lookback_win=1, target_column_indices=-1,
                feature_column_indices=-1, error_history_length=2, use_full_error_history=False,
                error_horizon_length=2, update_with_anomaly=True, run_mode="test")

ATTRIBUTE_ORDER = ["ts_icol_loc", "target_column_indices", "feature_column_indices", "exog_column_indices", "debug",
                   "run_mode", "_timestamps", "_totalsamples", "lookback_win", "log_transform", "n_targets_",
                   "n_features_", "model_family", "model_name", "model_description", "algorithm", "algorithm_type",
                   "confidence_interval", "update_with_anomaly", "model", "anomaly_detector", "anomalies_replaced",
                   "error_history_length", "use_full_error_history", "error_horizon_length", "history_length",
                   "k_nearest_windows", "min_windows", "regular_interval", "window_size", "interpolator", "all_args"]


@pytest.fixture(scope="module")
def table():
    return seasonal(160, 2)


@pytest.fixture(scope="module")
def fitted(table):
    return WR(seasonal_period=12).fit(table[:120])


# ------------------------------------------------------------------ module and construction

def test_module_setup():
    assert mod.logger.name == mod.__name__ and mod.logger.level == logging.WARNING
    assert mod.EXOGENOUS_MODELS is TarvoVADizer.get_exogenous_modelnames()
    assert WR.__bases__ == (TSADEstimator,)
    assert constants.RUNMODE_TEST == "test"


def test_signature_defaults_and_attributes():
    params = inspect.signature(WR.__init__).parameters
    assert [p for p in params if p not in ("self", "kwargs")] == list(DEFAULTS)
    assert {k: params[k].default for k in DEFAULTS} == DEFAULTS
    d = WR()
    assert [k for k in vars(d) if not k.startswith("_") or k in ("_timestamps", "_totalsamples")] == ATTRIBUTE_ORDER
    assert d.ts_icol_loc == [] and d.log_transform is False and d.model_name == d.model_description == \
        "WindowedResidual_hw"
    assert d.all_args == {"algorithm": "hw"} and d.n_targets_ == -1 and d.run_mode == constants.RUNMODE_TEST
    assert not hasattr(d, "is_fitted_") and d.model == [] and d.anomaly_detector == []


def test_construction_rules():
    d = WR(0.9, "arima", ts_icol_loc=[0], log_transform=True, seasonal_period=12, error_history_length=5)
    assert d.confidence_interval == 0.9 and d.model_name == "WindowedResidual_arima"
    assert d.get_pipeline_name() == "WindowResidualARIMA"
    assert d.ts_icol_loc == [] and d.log_transform is False
    assert d.all_args == {"seasonal_period": 12, "algorithm": "arima"} and d.error_history_length == 5
    assert d.get_model_params() is d.get_model_params() is d.all_args
    d.get_model_params()["extra"] = 1
    assert d.all_args["extra"] == 1
    d.algorithm = "bats"
    assert d.get_pipeline_name() == "WindowResidualBATS" and d.model_name == "WindowedResidual_arima"
    a, b = WR(), WR()
    for name in ("all_args", "model", "anomaly_detector", "exog_column_indices", "ts_icol_loc"):
        assert getattr(a, name) is not getattr(b, name)


@pytest.mark.parametrize("args, kwargs, error", [
    ((0.9, 5), {}, TypeError),                          # model_name of a non-text algorithm
    (tuple(range(20)), {}, TypeError),                  # more than nineteen positional arguments
    ((0.9,), {"confidence_interval": 0.8}, TypeError),  # given twice
])
def test_construction_refusals(args, kwargs, error):
    with pytest.raises(error):
        WR(*args, **kwargs)


def test_params_clone_and_set_params():
    loc = [0]
    d = WR(ts_icol_loc=loc, log_transform=True, seasonal_period=12)
    params = d.get_params()
    assert params["ts_icol_loc"] is loc and params["log_transform"] is True and params["seasonal_period"] == 12
    c = clone(d)
    assert c.get_params()["ts_icol_loc"] == loc and c.all_args == {"seasonal_period": 12, "algorithm": "hw"}
    assert c.ts_icol_loc == [] and c.log_transform is False
    d.set_params(algorithm="arima", ts_icol_loc=[1], window_size=6, seasonal_period=7)
    assert d.model_name == "WindowedResidual_arima" and d.all_args["algorithm"] == "arima"
    assert d.ts_icol_loc == [] and d.get_params()["ts_icol_loc"] == [1] and d.window_size == 6
    assert d.all_args["seasonal_period"] == 7 and d.get_params()["seasonal_period"] == 7


def test_clone_of_a_fitted_detector_trains_from_scratch(fitted, table):
    c = clone(fitted)
    assert c.model == [] and not hasattr(c, "is_fitted_") and c.all_args == {"seasonal_period": 12, "algorithm": "hw"}
    np.testing.assert_array_equal(c.fit(table[:120]).predict(table[120:]), fitted.predict(table[120:]))


def test_grid_search(table):
    def normal_share(est, X, y=None):
        return float(np.mean(est.predict(X) == 1))

    search = GridSearchCV(WR(), {"confidence_interval": [0.9, 0.99]}, scoring=normal_share, cv=2).fit(table[:120])
    assert search.best_params_["confidence_interval"] in (0.9, 0.99)


# ------------------------------------------------------------------ training

def test_fit_builds_and_trains_one_detector_per_target(fitted):
    assert fitted.is_fitted_ is True and fitted.n_targets_ == 2
    assert len(fitted.model) == len(fitted.anomaly_detector) == 2
    assert fitted._timestamps == list(range(120)) and fitted._totalsamples == 120
    assert fitted.history_length == 120
    for m, d in zip(fitted.model, fitted.anomaly_detector):
        assert m.is_initialized() and m.last_time_updated == 119
        assert d._j_anomaly_detector.model is m._j_fm  # the detector wraps the stored model


@pytest.mark.parametrize("history, k, w, expected", [(-1, 1, 4, 60), (10, 5, 6, 60), (11, 5, 6, 11)])
def test_history_length(history, k, w, expected):
    d = WR(history_length=history, k_nearest_windows=k, window_size=w).fit(seasonal(60, 1))
    assert d.history_length == expected


@pytest.mark.parametrize("history, shown", [("'abc'", "str 'abc'"), ("[1, 2]", "list [1, 2]"), ("{}", "dict {}")])
def test_history_length_that_does_not_compare_with_an_integer(history, shown):
    # once a null comparison result used as an object: the process ended
    outcome = raised_in_child(
        "import numpy as np\n"
        "from zentra_ts_libs.anomaly_detection.estimators.tarvo.residual_window_detector import "
        "WindowedResidualAnomalyDetector as WR\n"
        f"WR(history_length={history}).fit(np.random.default_rng(0).random((50, 3)))\n")
    assert outcome == ("TypeError", "history_length must be an integer (-1 for the number of training rows), "
                                    f"got {shown}")


def test_arima_tries_rebuild_the_detector_over_the_initialised_model(table):
    d = WR(algorithm="ARIMA").fit(table[:100])
    assert d.is_fitted_ and d.all_args["min_training_data"] == 100
    for m, det in zip(d.model, d.anomaly_detector):
        assert m.is_initialized() and m.last_time_updated == 99
        assert det._j_anomaly_detector.model is m._j_fm
    labels, lines = residual_walk(d, table[100:])
    np.testing.assert_array_equal(d.predict(table[100:]), labels)


def test_arima_on_fifty_stamps_is_fed_point_by_point(table):
    d = WR(algorithm="arima").fit(table[:50])
    for m, det in zip(d.model, d.anomaly_detector):
        assert det._j_anomaly_detector.model is m._j_fm and m.last_time_updated == 49


def test_targets_in_column_order_and_time_column(table):
    X = np.column_stack([np.arange(100) * 10, table[:100, 0], table[:100, 1] * 3, table[:100, 1]])
    d = WR(target_column_indices=[3, 1]).fit(X)
    one = WR(target_column_indices=[1]).fit(X)
    assert d.n_targets_ == 2
    assert d.model[0].bounds_at(120, 0.9) == one.model[0].bounds_at(120, 0.9)
    d = WR()
    d.ts_icol_loc = [0, 5]  # only the first listed column is the time column
    d.fit(X)
    assert d._timestamps == list(range(0, 1000, 10)) and d.n_targets_ == 3
    d = WR(target_column_indices=[0, 1])
    d.ts_icol_loc = [0]
    with pytest.raises(ValueError, match="time column 0 is also listed"):
        d.fit(X)


@pytest.mark.parametrize("loc", [[4], [-1]])
def test_time_column_out_of_range(loc, table):
    d = WR()
    d.ts_icol_loc = loc
    with pytest.raises(RuntimeError, match="^Timestamp column is out of range.$"):
        d.fit(np.column_stack([table[:60], table[:60]]))


def test_exogenous_algorithm_is_refused(caplog, table):
    # the exogenous engine algorithm is no model a residual detector can wrap: none is built
    d = WR(algorithm="arimax")
    with caplog.at_level(logging.WARNING, logger=mod.__name__):
        with pytest.raises(Exception) as info:
            d.fit(table[:60])
    assert type(info.value) is Exception and str(info.value) == "AD with Exogenous not implemented" + "!" * 17
    assert isinstance(info.value.__cause__, ValueError) and d.is_exogenous_pipeline_ is True
    assert [r.getMessage() for r in caplog.records][-2:] == [str(d.all_args), "Failed to train Model."]
    assert len(d.model) == 2 and d.anomaly_detector == [] and not hasattr(d, "is_fitted_")


def test_first_engine_refusal_ends_training(table):
    stamps = np.r_[np.arange(30), 29, np.arange(31, 60)]
    d = WR()
    d.ts_icol_loc = [0]
    d.fit(np.column_stack([np.arange(60), table[:60, 0]]))
    assert d.is_fitted_
    with pytest.raises(Exception) as info:
        d.fit(np.column_stack([stamps, table[:60, 0]]))
    assert type(info.value) is Exception and isinstance(info.value.__cause__, TSErrorWithMessage)
    assert str(info.value) == str(info.value.__cause__) and "29" in str(info.value)
    assert d.model[0].last_time_updated == 29  # the points after the refusal were not fed
    assert d.is_fitted_  # a failed fit leaves the flag as it was


def test_refit_and_kept_models(table):
    X = np.column_stack([np.arange(120), table[:120]])
    d = WR()
    d.ts_icol_loc = [0]
    d.fit(X[:60])
    first = list(d.anomaly_detector)
    d.fit(X[60:], _reset_model=False)  # the earliest detectors go on with the later rows
    assert len(d.model) == 4 and len(d.anomaly_detector) == 6 and d.anomaly_detector[:2] == first
    assert [m.last_time_updated for m in d.model[:2]] == [119, 119]
    d.fit(X[:60])
    assert len(d.model) == len(d.anomaly_detector) == 2


def test_labels_replace_training_anomalies(table):
    X = table[:60].copy()
    y = np.ones_like(X)
    y[5, 0] = -1
    d = WR(update_with_anomaly=False).fit(X, y)
    assert d.anomalies_replaced is True
    np.testing.assert_array_equal(X, table[:60])
    assert WR(update_with_anomaly=True).fit(X, y).anomalies_replaced is False


def test_log_transform_and_debug_lines(capsys, table):
    d = WR()
    d.log_transform = True
    d.debug = True
    X = table[:60].copy()
    X[3, 1] = -5.0
    with np.errstate(invalid="ignore"):
        d.fit(X)
    assert d.log_transformed is False
    out = capsys.readouterr().out
    assert out.startswith("==============MODELS Created============== [")
    assert str(WR) + " fit \n X==" in out and "\n y=None" in out


# ------------------------------------------------------------------ prediction

def test_refusals_before_and_after_the_fitted_check(caplog):
    with caplog.at_level(logging.WARNING, logger=mod.__name__):
        with pytest.raises(Exception) as info:
            WR().predict(None)
    assert type(info.value) is Exception and str(info.value) == " Model not Fitted!!"
    assert caplog.records[-1].getMessage() == "WindowedResidual_hw Model not Fitted!!"
    with pytest.raises(NotImplementedError, match="^Anomaly score method not yet implemented.$"):
        WR().anomaly_score(np.zeros((2, 2)))
    assert WR().get_anomaly_flag([0, 1], 3) is None


@pytest.mark.parametrize("X", [None, np.zeros((0, 2))])
def test_no_table(X, fitted, caplog):
    with caplog.at_level(logging.WARNING, logger=mod.__name__):
        with pytest.raises(ValueError, match="^X Cannot be None$"):
            fitted.predict(X)
    assert caplog.records[-1].getMessage() == "X Cannot be None"


def test_predict_matches_the_per_row_walk_and_changes_nothing(fitted, table, capsys):
    X = table[120:].copy()
    X[5, 0] += 15  # a clear anomaly on one target
    before = [m.last_time_updated for m in fitted.model]
    labels, lines = residual_walk(fitted, X)
    got = fitted.predict(X)
    assert got.shape == (40, 1) and got.dtype.kind == "i" and lines == []
    np.testing.assert_array_equal(got, labels)
    np.testing.assert_array_equal(fitted.predict(X), got)
    assert [m.last_time_updated for m in fitted.model] == before


def test_skips_with_text_cells_and_generated_time_stamps(fitted, table, capsys, caplog):
    X = table[120:126].astype(object)
    X[0, 0] = "abc"
    X[1, 1] = "1.5e1"
    X[2, 0] = X[2, 1] = "x"  # every target skipped: no label for the row
    labels, lines = residual_walk(fitted, X)
    capsys.readouterr()
    with caplog.at_level(logging.WARNING, logger=mod.__name__):
        got = fitted.predict(X)
    assert caplog.records[-1].getMessage() == "1 row(s) have no label: every target was skipped there."
    assert printed(capsys) == lines
    assert lines[:2] == ["Skipping Update model, current Timestamp 120.0 Current Value  abc",
                         "could not convert string to float: 'abc'"]
    assert got.dtype.kind == "f" and np.isnan(got[2, 0])
    np.testing.assert_array_equal(got, labels)


def test_time_column_with_an_engine_refusal(table, capsys):
    d = WR()
    d.ts_icol_loc = [0]
    d.fit(np.column_stack([np.arange(100) * 2, table[:100]]))
    stamps = np.array([200, 202, 202, 206, 190, 210])
    X = np.column_stack([stamps, table[100:106]])
    labels, lines = residual_walk(d, X)
    capsys.readouterr()
    got = d.predict(X)
    assert printed(capsys) == lines and len(lines) == 8  # two rows refused on both targets
    np.testing.assert_array_equal(got, labels)


def test_fewer_value_columns_than_targets(fitted, table):
    with pytest.raises(IndexError):
        fitted.predict(table[120:, :1])


def test_pickle_round_trip_keeps_shared_models_and_labels(fitted, table):
    restored = pickle.loads(pickle.dumps(fitted))
    for m, d in zip(restored.model, restored.anomaly_detector):
        assert d._j_anomaly_detector.model is m._j_fm
    np.testing.assert_array_equal(restored.predict(table[120:]), fitted.predict(table[120:]))


def test_online_interpolator_fills_missing_values(table):
    import zentra_ts_libs.deps.morva as morva

    X = table.copy()
    X[50, 0] = np.nan
    X[103, 1] = np.nan
    d = WR(interpolator=morva.forecasters.interpolators.linear(2, 2)).fit(X[:100])
    assert d.is_fitted_
    labels, lines = residual_walk(d, X[100:])
    got = d.predict(X[100:])
    np.testing.assert_array_equal(got, labels)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(d)).predict(X[100:]), got)


@pytest.mark.parametrize("value, anomalous", [(np.nan, False), (np.inf, True), (-np.inf, True)])
def test_a_nan_is_a_missing_value_the_engine_fills_an_infinity_an_anomaly(value, anomalous):
    # the copies take both as a missing value, which their models' online interpolators fill; an
    # infinite value is no missing value, so its row is -1 even where the other two targets outvote it
    X = seasonal(150, 3)
    d = WR().fit(X[:120])
    test = X[120:].copy()
    test[4, 1] = value
    labels, lines = residual_walk(d, test)
    assert lines == [] and labels[4, 0] == 1
    if anomalous:
        labels[4] = -1
    got = d.predict(test)
    np.testing.assert_array_equal(got, labels)
    assert got.dtype.kind == "i" and (got[4, 0] == -1) == anomalous


def test_random_rows_with_infinite_cells_are_anomalous():
    rng = np.random.default_rng(3)
    d = WR().fit(rng.random((200, 3)))
    T = rng.random((4, 3))
    T[1, 0], T[2, 1], T[3, 2] = np.nan, np.inf, -np.inf
    np.testing.assert_array_equal(d.predict(T)[:, 0], [1, 1, -1, -1])


@pytest.mark.parametrize("algorithm", ["bats", "autoforecaster", "arma"])
def test_other_algorithms(algorithm):
    X = seasonal(200, 2)
    d = WR(algorithm=algorithm).fit(X[:150])
    assert d.is_fitted_
    np.testing.assert_array_equal(d.predict(X[150:]), residual_walk(d, X[150:])[0])
