"""The engine forecaster's utilities: one class under two paths, splits, percentage
errors, and the season search with its on-demand import of the engine client."""
import math
import pickle
import subprocess
import sys

import numpy as np
import pytest

from zentra_ts_libs.deps.morva.sklearn_wrappers.utils import engine_forecast_tools as tools
from zentra_ts_libs.tarvo.engine_forecast_tools import TarvoUtils as T2

T = tools.TarvoUtils


def test_one_class_under_two_paths_and_the_alias_does_not_start_the_engine():
    assert T is T2 and pickle.loads(pickle.dumps(T)) is T
    assert (T.PREDICT_SLIDING_WINDOW, T.PREDICT_FORECAST, T.debug) == ("sliding_window", "forecast", False)
    assert tools.logger.name == "zentra_ts_libs.deps.morva.sklearn_wrappers.utils.engine_forecast_tools"
    assert tools.logger.level == 30
    code = ("import sys; from zentra_ts_libs.tarvo.engine_forecast_tools import TarvoUtils;"
            "print('zentra_ts_libs.deps.morva' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"


def test_one_split():
    X = np.arange(10).reshape(-1, 1)
    for y in (None, np.zeros(3)):
        X_train, X_test, y_train, y_test = T.ts_train_test_split(X, y, random_state=7)
        assert X_train.ravel().tolist() == y_train.ravel().tolist() == list(range(8))
        assert X_test == [[8], [9]] and y_test.ravel().tolist() == [8, 9]
    X2 = np.column_stack([np.arange(100, 110), np.arange(10)])
    X_train, X_test, y_train, y_test = T.ts_train_test_split(X2, None, ts_icol_loc=[0])
    assert X_test == [[108], [109]] and y_test.tolist() == [[8], [9]] and X_train.shape == (8, 2)
    with pytest.raises(TypeError):
        T.ts_train_test_split(X2, None, ts_icol_loc=0)


def test_forward_chaining_folds_and_their_report(capsys):
    X = np.arange(9).reshape(-1, 1)
    X_train, X_test, y_train, y_test = T.ts_train_test_splits(X, n_splits=2)
    assert [b.ravel().tolist() for b in X_train] == [[0, 1, 2], [0, 1, 2, 3, 4, 5]]
    assert X_test == [[[3], [4], [5]], [[6], [7], [8]]]
    assert [b.ravel().tolist() for b in y_train] == [b.ravel().tolist() for b in X_train]
    X10 = np.arange(10).reshape(-1, 1)
    _, X_test, _, _ = T.ts_train_test_splits(X10, n_splits=3)
    assert [t[0][0] for t in X_test] == [4, 6, 8]
    X2 = np.column_stack([np.arange(100, 109), np.arange(9)])
    _, X_test, _, y_test = T.ts_train_test_splits(X2, ts_icol_loc=[0])
    assert X_test[0] == [[103], [104], [105]] and y_test[0] == [[3], [4], [5]]
    assert capsys.readouterr().out == ""
    T.debug = True
    try:
        T.ts_train_test_splits(X, n_splits=2)
    finally:
        T.debug = False
    assert capsys.readouterr().out.splitlines() == ["TRAIN: [0 1 2] TEST: [3 4 5]",
                                                    "TRAIN: [0 1 2 3 4 5] TEST: [6 7 8]"]


def test_percentage_errors(caplog):
    assert T.adjusted_smape([0, 0], [0, 1]) == 100.0
    assert T.adjusted_smape([1, np.nan], [1, 1]) == 0.0
    assert math.isnan(T.adjusted_smape([], []))
    assert T.adjusted_smape([1, 2], [1, 2, 3]) is None
    assert "Size of Ground Truth and Predicted Values do not match!, returning None." in caplog.text
    assert math.isnan(T.smape([0], [0]))
    assert T.smape([1, 3], [2]) == pytest.approx(200 * (1 / 3 + 1 / 5) / 2)
    assert T.smape([1, 2], [1, 2, 3]) is None
    assert T.mean_absolute_percentage_error([0, 1], [1, 1]) == math.inf
    assert T.mean_absolute_percentage_error([[1], [2]], [1, 2]) == pytest.approx(37.5)
    assert T.mean_absolute_percentage_error([1, 2, 3], [1, 2]) is None
    t, p = np.array([[1.0, 2, 3], [4, 5, 6]]), [1, 2, 3, 4, 5, 7]
    assert T.compute_metrics(t, p)[0] == pytest.approx(1 / 6)


def test_sizes_match_the_detector_utilities():
    from zentra_ts_libs.anomaly_detection.estimators.utils.engine_detect_utils import TarvoVADizer
    for n, L in ((500, None), (50000, [30000]), (5000, []), (100000, [24, 8760])):
        assert T.get_bats_init_samples(n, None if L is None else list(L)) == \
            TarvoVADizer.get_bats_init_samples(n, None if L is None else list(L))
    assert [T.get_arima_init_size(i, 1000) for i in range(5)] == [1000, 750, 500, 250, -1]


class Context:
    def __init__(self, seasons):
        self.forecasters = self
        self.seasons = seasons

    def season_selector(self, delta):
        return self

    def get_multi_season_length(self, k, X):
        return list(self.seasons)


def test_season_search_through_kx_context(caplog):
    assert T.get_regular_season_periodicity([1.0], kx_context=Context([24, 12])) == (24, [12, 24])
    assert T.get_init_samples(list(range(100)), kx_context=Context([])) == (25, 12, 100, -1)
    assert caplog.text.count("Cannot find seasons") == 1


def test_on_demand_import_of_the_engine_client(monkeypatch, capsys, caplog):
    monkeypatch.delenv("MORVA_LAZY_JVM", raising=False)
    t = np.arange(480)
    season, _ = T.get_regular_season_periodicity(list(np.sin(2 * np.pi * t / 24)))
    assert season == 24
    import os
    assert os.environ["MORVA_LAZY_JVM"] == "true"
    monkeypatch.setitem(sys.modules, "zentra_ts_libs.deps.morva", None)
    assert T.get_regular_season_periodicity([1.0, 2.0]) == (-1, None)
    assert capsys.readouterr().out.splitlines() == ["Exception importing zentra_ts_libs.deps.morva",
                                                    "Exception importing zentra_ts_libs.deps.morva twice"]
    assert "Cannot find seasons" in caplog.text
