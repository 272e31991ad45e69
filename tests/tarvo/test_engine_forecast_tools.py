"""Forecast error metrics of the engine utilities."""
import logging

import numpy as np
import pytest
from sklearn.metrics import mean_absolute_error, mean_squared_error, r2_score

from zentra_ts_libs.tarvo.engine_forecast_tools import TarvoUtils

NAN = float("nan")


def test_metrics_match_scikit_learn_after_dropping_missing_positions():
    a = [1.0, NAN, 3.0, 4.0, 6.0, 2.0]
    p = [[1.5, 2.0], [NAN, 5.0], [6.5, 1.0]]  # flattened like the actual values
    mae, mse, r2, smape = TarvoUtils.compute_metrics(a, p)
    ka, kp = np.array([1.0, 4.0, 6.0, 2.0]), np.array([1.5, 5.0, 6.5, 1.0])
    assert mae == pytest.approx(mean_absolute_error(ka, kp))
    assert mse == pytest.approx(mean_squared_error(ka, kp))
    assert r2 == pytest.approx(r2_score(ka, kp))
    assert smape == pytest.approx(100 * np.mean(2 * np.abs(ka - kp) / (np.abs(ka) + np.abs(kp))))


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.UndefinedMetricWarning")
@pytest.mark.parametrize(
    "a, p, r2, smape",
    [
        ([2.0, 2.0, 2.0], [2.0, 2.0, 2.0 + 1e-13], 1.0, pytest.approx(0.0, abs=1e-9)),  # exact fit
        ([0.0, 0.0], [0.0, 0.0], 1.0, 0.0),  # zero denominators count as 1
        ([5.0], [5.0], 1.0, 0.0),  # one value: R2 is undefined but the fit is exact
    ],
)
def test_exact_fits(a, p, r2, smape):
    _, _, got_r2, got_smape = TarvoUtils.compute_metrics(a, p)
    assert got_r2 == r2 and got_smape == smape


@pytest.mark.parametrize(
    "a, p, text",
    [
        (None, [1.0], "y_pred or y_true is None"),
        ([1.0, 2.0], None, "y_pred or y_true is None"),
        ([1.0, 2.0], [1.0, 2.0, 3.0], "not in the same dimension"),
    ],
)
def test_unusable_inputs_warn_and_give_none(a, p, text, caplog):
    with caplog.at_level(logging.WARNING):
        assert TarvoUtils.compute_metrics(a, p) == (None, None, None, None)
    assert text in caplog.text


@pytest.mark.parametrize("a, p", [([NAN, NAN], [1.0, 2.0]), ([], []), ([np.inf], [1.0])])
def test_failed_computation_is_printed_and_gives_none(a, p, capsys):
    assert TarvoUtils.compute_metrics(a, p) == (None, None, None, None)
    assert capsys.readouterr().out.startswith("== Error in computing metrics: ")


def test_text_values_raise_instead_of_giving_none():
    with pytest.raises(ValueError):
        TarvoUtils.compute_metrics(["x", "y"], [1.0, 2.0])


def test_verbose_report_layout(capsys):
    result = TarvoUtils.compute_metrics([1.0, 2.0], [1.0, 3.0], verbose=True)
    lines = capsys.readouterr().out.split("\n")
    assert lines[:2] == ["", "=== Evaluation metrics:"]
    assert lines[2] == " MAE" + " " * 17 + " : " + f"{result[0]:10.2f}"
    assert [line[1:21].strip() for line in lines[2:6]] == ["MAE", "MSE", "R2", "SMAPE"]


@pytest.mark.parametrize("verbose", ["yes", None, 0.5])
def test_verbose_is_a_boolean(verbose):
    with pytest.raises(TypeError, match="compute_metrics\\(\\): argument 'verbose' must be bool"):
        TarvoUtils.compute_metrics([1.0, 2.0], [1.0, 3.0], verbose=verbose)
