"""Pipeline display names, model types and the accuracy of multi-step forecasts."""
import warnings
from types import SimpleNamespace as NS

import numpy as np
import pytest
from sklearn.pipeline import Pipeline

from zentra_ts_libs.utils.messages.messages import Messages
from zentra_ts_libs.utils.model_naming_tools import (
    ModelNamingTools as MNT,
    compute_prediction_accuracy,
    prepare_ground_truth,
)


class Named:
    def __init__(self, name, regressor=None):
        self._name = name
        if regressor is not None:
            self.regressor = regressor

    def fit(self, X, y=None):
        return self


def windowed_pipeline(final, exogenous):
    inner = Pipeline([("est", final)])
    step = NS(regressor=inner, is_exogenous_pipeline_=exogenous)
    return NS(named_steps={"windowedttr": step}, is_exogenous_pipeline_=not exogenous)


@pytest.mark.parametrize(
    "est, expected",
    [
        (NS(short_name="RandomForestRegressor", is_exogenous_pipeline_=True), ("ExogenousRandomForestRegressor", "RandomForest")),
        (NS(short_name="LinearSVR", is_exogenous_pipeline_=False), ("SVM", "SVM")),
        (NS(short_name="MySVM", is_exogenous_pipeline_=None), ("SVM", "SVM")),
        (NS(short_name="RandomForestSVR", is_exogenous_pipeline_=True), ("ExogenousRandomForestRegressor", "RandomForest")),
        (NS(short_name="", is_exogenous_pipeline_=True), ("", "")),
        (NS(short_name="LinearRegression", is_exogenous_pipeline_=False), ("", "LinearRegression")),
        # the inner regressor's name wins and the flag comes from the "windowedttr" step
        (windowed_pipeline(Named("Wrapper", regressor=Named("SVR")), True), ("ExogenousSVM", "SVM")),
        (windowed_pipeline(Named("RandomForest"), False), ("RandomForestRegressor", "RandomForest")),
    ],
)
def test_names_from_zentra_estimator(est, expected):
    assert MNT.get_names_from_zentra_estimator(est) == expected
    assert MNT.get_names_from_zentra_estimator(zentra_est=est) == expected


@pytest.mark.parametrize(
    "est",
    [NS(named_steps={}), NS(named_steps={"windowedttr": NS(regressor=Pipeline([("other", Named("x"))]))}), NS(short_name="x")],
)
def test_missing_steps_and_attributes_reach_the_caller(est):
    with pytest.raises((KeyError, AttributeError)):
        MNT.get_names_from_zentra_estimator(est)


def forecaster(cls_name, flag):
    return type(cls_name, (), {"is_exogenous_pipeline_": flag})()


@pytest.mark.parametrize(
    "cls_name, flag, expected",
    [
        ("LocalizedFlattenAutoEnsembler", False, "LocalizedFlattenEnsembler"),
        ("DifferenceFlattenAutoEnsembler", True, "ExogenousDifferenceFlattenEnsembler"),
        ("FlattenAutoEnsembler", False, "FlattenEnsembler"),
        ("FlattenAutoEnsembler", True, "ExogenousFlattenEnsembler"),
        ("MultiTrendToResidualForecaster", True, "ExogenousMultiTrendToResidualForecaster"),
        ("TrendToResidualForecaster", True, ""),
    ],
)
def test_names_from_drell_estimator(cls_name, flag, expected):
    assert MNT.get_names_from_drell_estimator(forecaster(cls_name, flag)) == expected


@pytest.mark.parametrize(
    "algorithm, algorithm_type, expected",
    [
        ("hw", "additive", "HoltWinterAdditive"),
        ("hw", "multiplicative", "HoltWinterMultiplicative"),
        ("hw", "damped", ""),
        ("HW", "additive", ""),
        ("arima", "anything", "ARIMA"),
        ("bats", None, "Bats"),
        ("arimax", "x", "ARIMAX"),
        ("arimax_dmlr", "x", "ARIMAX_DMLR"),
        ("arimax_palr", "x", "ARIMAX_PALR"),
        ("arimax_rsar", "x", "ARIMAX_RSAR"),
        ("arimax_rar", "x", "ARIMAX_RAR"),
        ("prophet", "x", ""),
    ],
)
def test_names_from_tarvo_estimator(algorithm, algorithm_type, expected):
    assert MNT.get_names_from_tarvo_estimator(NS(algorithm=algorithm, algorithm_type=algorithm_type)) == expected


@pytest.mark.parametrize(
    "name, expected",
    [
        ("ARIMAX_RAR", "exogenous"),
        ("ExogenousSVM", "exogenous"),
        ("HoltWinterAdditive", "non-exogenous"),
        ("", "non-exogenous"),
        ("myexogenousmodel", "non-exogenous"),
    ],
)
def test_ts_model_type(name, expected):
    assert MNT.get_ts_model_type(name) == expected


# ---------------------------------------------------------------- accuracy

ACTUAL = np.array([1.0, 2.0, 3.0, 4.0])
WINDOWS = np.array([1.5, 2.5, 2.0, 3.0, 3.5, 4.5])  # (1.5, 2.5), (2, 3), (3.5, 4.5)


@pytest.mark.parametrize(
    "ppy, mae, compared",
    [
        ("average", 0.375, [1.5, 2.25, 3.25, 4.5]),
        ("original", 1 / 3, list(WINDOWS)),
    ],
)
def test_one_target(ppy, mae, compared):
    got = compute_prediction_accuracy(ACTUAL.reshape(-1, 1), WINDOWS.reshape(-1, 1), 2, ppy)
    assert len(got) == 6 and got[0] == pytest.approx(mae)
    assert all(isinstance(v, float) for v in got[:4])
    assert got[4].shape == (len(compared), 1) and np.allclose(got[4].ravel(), compared)
    assert got[5] == {}


def test_two_targets_in_column_and_list_layout():
    y, p = np.column_stack([ACTUAL, ACTUAL]), np.column_stack([WINDOWS, WINDOWS])
    maes, mses, r2s, smapes, compared, summary = compute_prediction_accuracy(y, p, 2)
    assert maes == [pytest.approx(0.375)] * 2 and len(mses) == len(r2s) == len(smapes) == 2
    assert compared.shape == (4, 2)
    assert list(summary) == ["maes", "mses", "r2s", "smapes", "y_truth", "y_pred", "prediction_horizon", "stepsize"]
    assert summary["y_truth"] is y and summary["maes"] is maes and summary["prediction_horizon"] == 2
    assert summary["stepsize"] == 1
    lm, _, _, _, lcompared, _ = compute_prediction_accuracy([ACTUAL, ACTUAL], [WINDOWS, WINDOWS], 2, "original")
    assert lm == [pytest.approx(1 / 3)] * 2
    assert isinstance(lcompared, list) and len(lcompared) == 2


def test_horizon_is_capped_by_the_series_but_reported_as_passed():
    y = np.column_stack([ACTUAL, ACTUAL])
    p = np.full((4, 2), 2.5)  # one window of 4 steps
    maes, *_, summary = compute_prediction_accuracy(y, p, 10)
    assert maes[0] == pytest.approx(1.0)
    assert summary["prediction_horizon"] == 10


def test_missing_forecasts_are_left_out_of_the_average():
    p = WINDOWS.copy()
    p[1] = np.nan  # step 1 keeps the forecast of window 1 only
    _, _, _, _, compared, _ = compute_prediction_accuracy(ACTUAL.reshape(-1, 1), p.reshape(-1, 1), 2)
    assert np.allclose(compared.ravel(), [1.5, 2.0, 3.25, 4.5])


def test_unknown_mode_is_rejected_with_the_catalogue_message():
    with pytest.raises(Exception) as err:
        compute_prediction_accuracy(ACTUAL.reshape(-1, 1), WINDOWS.reshape(-1, 1), 2, "Average")
    assert type(err.value) is Exception
    assert str(err.value) == Messages.get_message(message_id="ZENTRATS0072E")


def test_length_mismatch_gives_none_metrics_with_a_warning():
    with pytest.warns(UserWarning, match="target 0: 4 compared predictions for 5 actual values"):
        got = compute_prediction_accuracy(np.arange(5.0).reshape(-1, 1), WINDOWS.reshape(-1, 1), 2)
    assert got[:4] == (None, None, None, None)


@pytest.mark.parametrize(
    "y, p, ph, exc",
    [
        (ACTUAL, WINDOWS.reshape(-1, 1), 2, IndexError),  # one-dimensional y
        (ACTUAL.reshape(-1, 1), WINDOWS[:5].reshape(-1, 1), 2, ValueError),  # not whole windows
        (np.column_stack([ACTUAL, ACTUAL]), WINDOWS.reshape(-1, 1), 2, IndexError),  # too few target columns
        (np.empty((4, 0)), np.empty((4, 0)), 2, ValueError),  # no targets
        (ACTUAL.reshape(-1, 1), WINDOWS.reshape(-1, 1), 0, ValueError),
    ],
)
def test_unusable_inputs_raise(y, p, ph, exc):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(exc):
            compute_prediction_accuracy(y, p, ph)


def test_verbose_lines(capsys):
    compute_prediction_accuracy(ACTUAL.reshape(-1, 1), WINDOWS.reshape(-1, 1), 2, verbose=True)
    out = capsys.readouterr().out
    for prefix in ("== y.shape, y_pred.shape: ", "== ppy: ", "== y1D.shape, y_pred1D.shape: "):
        assert prefix in out


@pytest.mark.parametrize(
    "a, stepsize, h, expected",
    [
        (np.arange(5.0), 1, 1, np.arange(5.0)),
        (np.arange(5.0).reshape(-1, 1), 1, 2, [[0, 1], [1, 2], [2, 3], [3, 4]]),
        (np.arange(6.0).reshape(-1, 1), 2, 2, [[0, 1], [2, 3], [4, 5]]),
        (np.arange(4.0), 1, 2, [0, 1, 2, 1, 2, 3]),  # one-dimensional: slices end to end
    ],
)
def test_prepare_ground_truth(a, stepsize, h, expected):
    assert np.array_equal(prepare_ground_truth(a, stepsize=stepsize, prediction_horizon=h), np.asarray(expected))


def test_prepare_ground_truth_rejects_a_horizon_beyond_the_series():
    with pytest.raises(ValueError, match="larger than the 3 rows"):
        prepare_ground_truth(np.arange(3.0), 1, 4)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: prepare_ground_truth(np.arange(4.0), stepsize="1"),
         "prepare_ground_truth(): argument 'stepsize' must be int, not str"),
        (lambda: prepare_ground_truth(np.arange(4.0), prediction_horizon=1.5),
         "prepare_ground_truth(): argument 'prediction_horizon' must be int, not float"),
        (lambda: compute_prediction_accuracy(ACTUAL.reshape(-1, 1), WINDOWS.reshape(-1, 1), "2"),
         "compute_prediction_accuracy(): argument 'ph' must be int, not str"),
    ],
)
def test_integer_arguments_are_type_checked(call, text):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == text


def test_summary_keeps_the_horizon_object_as_passed():
    ph = np.int64(2)
    summary = compute_prediction_accuracy(np.column_stack([ACTUAL, ACTUAL]), np.column_stack([WINDOWS, WINDOWS]), ph)[5]
    assert summary["prediction_horizon"] is ph
