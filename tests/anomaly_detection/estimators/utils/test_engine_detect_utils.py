"""Detector utilities in their two builds: model creation, sizes, scores, labels and
votes, per-target model generation, time stamps and training state."""
import math
import pickle
import sys

import numpy as np
import pytest

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.anomaly_detection.estimators.utils import engine_detect_utils as first
from zentra_ts_libs.deps.morva.sklearn_wrappers.utils import detect_utils as second

V1, V2 = first.TarvoVADizer, second.TarvoVADizer
BOTH = pytest.mark.parametrize("V", [V1, V2], ids=["engine_detect_utils", "detect_utils"])


class Detector:
    """The attributes the utilities read and write on a calling detector."""

    def __init__(self, algorithm="hw", total=None, model_name="model", **all_args):
        self.algorithm = algorithm
        self.algorithm_type = "additive"
        self.model_name = model_name
        self.all_args = {"algorithm": algorithm, **all_args}
        if total is not None:
            self._totalsamples = total
        self._timestamps = []
        self.target_column_indices = -1
        self.update_with_anomaly = False
        self.anomalies_replaced = False
        self.model = []


class Recorder:
    """Stands in for the builders module: records each builder call."""

    def __init__(self):
        self.calls = []
        self.interpolators = self

    def __getattr__(self, name):
        def build(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return ("model", name)
        return build


@pytest.fixture
def builders(monkeypatch):
    rec = Recorder()
    monkeypatch.setitem(sys.modules, morva.forecasters.__name__, rec)
    return rec


def built(rec):
    return [c for c in rec.calls if c[0] != "linear"]


# ---- module and constants

def test_constants_of_the_two_builds():
    assert (V1.ANOMALY, V1.NON_ANOMALY, V1.UNKNOWN_ANOMALY, V2.ANOMALY) == (-1, 1, 0, -1)
    assert V1.MAX_ANOMALY_SCORE == 10000000000 and V1.SCORE_NOISE == 1e-7 and V1.debug is False
    assert (V1.MAX_BATS, V1.MAX_CAP, V1.INIT_SAMPLES_PER_MULTIPLIER) == (2200, 300000, 4)
    assert not hasattr(V2, "MAX_BATS") and V2.INIT_SAMPLES_PER_MULTIPLIER == 2
    assert second.RUNMODE_TEST == "test" and second.RUNMODE_BENCHMARK == "benchmark"
    assert not hasattr(first, "RUNMODE_TEST") and first.morva is morva
    assert first.EXOGENOUS_MODELS == {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"}
    assert V1.get_exogenous_modelnames() is first.EXOGENOUS_MODELS
    assert first.logger.name == first.__name__ and first.logger.level == 30


# ---- create_model

@BOTH
def test_unknown_and_missing_algorithm(V, builders):
    with pytest.raises(KeyError, match="algorithm"):
        V.create_model(Detector())
    assert builders.calls == []
    with pytest.raises(ValueError, match="Unknown Algorithm"):
        V.create_model(Detector(), algorithm="hw_additive")
    assert [c[0] for c in builders.calls] == (["linear"] if V is V1 else [])


@BOTH
def test_exogenous_names_take_the_three_flags_and_leave_the_detector(V, builders):
    d = Detector("arimax_rsar")
    V.create_model(d, algorithm="ARIMAX_RSAR", diff_eta=True)
    assert built(builders) == [("arimax_rsar", (), {"disable_difference": False, "difference_all_data": False,
                                                   "diff_eta": True})]
    assert not hasattr(d, "model_id") and d.model_name == "model"


@pytest.mark.parametrize("algorithm, total, kwargs, expected", [
    ("arima", 200, {}, {"min_training_data": 199}),
    ("arima", 200, {"min_training_data": 0.001}, {"min_training_data": -1}),
    ("arima", 200, {"error_horizon_length": 0.001}, {"error_horizon_length": 2, "min_training_data": 199}),
    ("ARMA", 200, {"p_max": 3}, {"min_training_data": 199, "p_max": 3}),
    ("bats", 1, {}, {"training_sample_size": 0}),
    ("bats", 300, {"training_sample_size": None}, {"training_sample_size": 300}),
    ("bats", None, {"training_sample_size": None}, {"training_sample_size": 8}),
    ("autoforecaster", 5, {}, {"min_training_data": 8}),
    ("autoforecaster", 200, {"min_training_data": None}, {"min_training_data": 200}),
])
def test_counted_forms(builders, algorithm, total, kwargs, expected):
    d = Detector(algorithm, total)
    V1.create_model(d, algorithm=algorithm, **kwargs)
    ((name, args, call),) = built(builders)
    interpolator = call.pop("interpolator")
    assert interpolator == ("model", "linear") and builders.calls[0] == ("linear", (2, 2), {})
    assert call == expected
    if algorithm == "autoforecaster" and kwargs:
        assert d.all_args["min_training_data"] == 200


@pytest.mark.parametrize("value, total, n", [(0.995, 500, 500), (0.5, 500, 250), (2000000, 500, 1000000),
                                             (0.29, 100, 28)])
def test_holt_winters_sample_count_form(builders, value, total, n):
    d = Detector("hw", total, model_name="a_b")
    V1.create_model(d, algorithm="hw", min_training_data=value)
    assert built(builders) == [("hws", (), {"is_season_length": False, "number_of_samples": n,
                                            "algorithm_type": "additive", "interpolator": ("model", "linear")})]
    assert d.model_id == "st_6"
    assert d.model_description == ("hw_{'algorithm_type': 'additive', 'number_of_samples': %d, "
                                   "'min_training_data': %r, 'is_season_length': False}" % (n, value))


def test_fraction_rule_rounds_to_14_places(builders):
    V1.create_model(Detector("arima", 100), algorithm="arima", min_training_data=0.29)
    assert built(builders)[0][2]["min_training_data"] == 29


@pytest.mark.parametrize("kwargs, total, sps, its", [
    ({"samples_per_season": 0.1}, 200, 20, 10),
    ({"samples_per_season": 0.7}, 200, 100, 2),
    ({"samples_per_season": 0.004}, 200, 2, 100),
    ({}, 200, 50, 4),
    ({}, None, 2, 2),
])
def test_holt_winters_seasons_form(builders, kwargs, total, sps, its):
    d = Detector("hw", total)
    d.algorithm_type = "multiplicative"
    V1.create_model(d, algorithm="hw", **kwargs)
    ((_, _, call),) = built(builders)
    assert (call["samples_per_season"], call["initial_training_seasons"]) == (sps, its)
    assert call["algorithm_type"] == "multiplicative"
    if not kwargs:
        assert (d.all_args["samples_per_season"], d.all_args["initial_training_seasons"]) == (sps, its)


def test_holt_winters_seasons_form_needs_four_samples(builders):
    with pytest.raises(ValueError, match="at least 4 samples"):
        V1.create_model(Detector("hw", 3), algorithm="hw")


def test_holt_winters_naming_in_the_two_builds(builders):
    d = Detector("hw", 100, model_name="my_model")
    for _ in range(2):
        V1.create_model(d, algorithm="hw", min_training_data=0.995)
    assert d.model_name == "my_model_additive_additive" and d.algorithm == "hw"
    d = Detector("hw", 100, model_name="my_model")
    builders.calls.clear()
    for _ in range(2):
        V2.create_model(d, algorithm="hw", min_training_data=0.995)
    assert (d.algorithm, d.model_name) == ("hw_additive", "my_model_additive")
    assert d.model_description.startswith("hw_additive_{")
    assert all("interpolator" not in c[2] for c in builders.calls)


@pytest.mark.parametrize("name, params, expected", [
    ("hw", {"algorithm_type": "MULTIPLICATIVE", "compute_seasonality": False}, "st_2"),
    ("hw", {"algorithm_type": "multiplicative", "compute_seasonality": False, "use_full_error_history": False}, "st_"),
    ("hw", {"algorithm_type": "additive", "compute_seasonality": 0, "use_full_error_history": 0.0}, "st_1"),
    ("hw", {"algorithm_type": "additive", "compute_seasonality": False, "use_full_error_history": False,
            "is_season_length": False, "number_of_samples": 5}, "st_16"),
    ("bats", {"box_cox_transform": False}, "st_3"),
    ("arima", {"use_full_error_history": True, "force_model": 1, "min_training_data": -1.0}, "st_4"),
    ("autoforecaster", {}, "st_5"),
    ("arma", {}, "st_"),
])
def test_model_id(name, params, expected):
    assert V1.get_model_id(name, **params) == expected == V2.get_model_id(name, **params)


# ---- sizes

@BOTH
def test_arima_and_bats_sizes(V):
    assert [V.get_arima_init_size(i, 10) for i in range(5)] == [10, 8, 5, 3, -1]
    assert [V.get_arima_init_size(i, 2_000_000) for i in range(5)] == [300000, 225000, 150000, 75000, -1]
    seasons = [24, 7]
    cases = [(500, None, 500), (5000, None, 1000), (2000, [24], 2000), (3000, [2000], 2200),
             (50000, [30000], 6821), (10_000_000, [400000], 300000), (5000, [], 2200), (5000, seasons, 1000),
             (100000, [24, 8760], 2200)]
    for n, L, expected in cases:
        assert V.get_bats_init_samples(n, L) == expected
    assert seasons == [7, 24]


def test_first_build_reads_its_bats_limits(monkeypatch):
    monkeypatch.setattr(V1, "MAX_BATS", 3000)
    assert V1.get_bats_init_samples(5000, []) == 3000
    assert V2.get_bats_init_samples(5000, []) == 2200


@BOTH
def test_init_samples_and_season_search(V, monkeypatch):
    class Selector:
        def __init__(self, seasons):
            self.seasons = seasons

        def get_multi_season_length(self, k, X):
            return list(self.seasons)

    class Builders:
        seasons = []

        def season_selector(self, delta):
            return Selector(self.seasons)

    b = Builders()
    monkeypatch.setitem(sys.modules, morva.forecasters.__name__, b)
    assert V.get_init_samples(list(range(20)), lower_limit=8) == (8, 4, 20, 1)
    b.seasons = [500, 12]
    assert V.get_init_samples(list(range(5000)), upper_limit=200) == (1000, 500, 1000, 500)
    assert V.get_regular_season_periodicity([1.0]) == (500, [12, 500])
    monkeypatch.setattr(Builders, "season_selector", lambda self, d: 1 / 0)
    assert V.get_regular_season_periodicity([1.0]) == (1, None)


def test_real_season_search():
    t = np.arange(480)
    y = np.sin(2 * np.pi * t / 24)
    season, seasons = V1.get_regular_season_periodicity(list(y))
    assert season == 24 and seasons[-1] == 24


# ---- scores, labels, votes

@BOTH
def test_interval_scores(V):
    assert V.compute_score_from_interval([10, 10], 10) == 0
    assert V.compute_score_from_interval([10, 10], 11) == V.MAX_ANOMALY_SCORE
    assert V.compute_score_from_interval([8, 12], 10) == 0
    assert V.compute_score_from_interval([8, 12], 14) == pytest.approx(3.919928, abs=1e-6)
    assert V.compute_score_from_interval(np.array([12, 8]), 14, 0.99) == pytest.approx(5.151659, abs=1e-6)
    assert V.compute_score_from_interval([8, np.inf, 3], 14) == 0
    assert V.compute_score_from_interval([np.nan, 5], 2) == pytest.approx(0.783986, abs=1e-6)
    assert V.compute_score_from_interval([np.nan, np.nan], 2) == 0
    assert math.isnan(V.compute_score_from_interval([8, 12], np.nan))
    assert V.compute_score_from_interval([8, 8], np.nan) == V.MAX_ANOMALY_SCORE
    assert V.compute_score_from_interval([8, 12], 11, 1) == V.MAX_ANOMALY_SCORE
    with pytest.raises(ValueError, match="lenght 2") as e:
        V.compute_score_from_interval([1, 2, 3], 1)
    assert len(e.value.args) == 2
    assert V.compute_PI_multiplier() == pytest.approx(1.959964, abs=1e-6)


@BOTH
@pytest.mark.parametrize("labels, expected", [([], None), (None, None), ([-1, 1], [-1]), ([1, -1], [-1]),
                                              ([1, 0], [1]), ([0, 1], [0]), ([1, 0, 0], [0]), ([1.0, 1, -1], [1])])
def test_majority_vote(V, labels, expected):
    assert V.majority_vote(labels) == expected


def test_vote_errors_labels_fill_values_and_averages(capsys):
    with pytest.raises(ValueError) as e:
        V1.majority_vote([1, 2])
    assert e.value.args == ("Unknown label label=", 2, " in the input array")
    assert (V1.get_anomaly_label(True), V1.get_anomaly_label(False), V1.get_anomaly_label(None)) == (-1, 1, 1)
    assert V1.get_anomaly_fill_val([1, 100, 3], [1, -1, 0]) == 2.0
    with pytest.raises(ZeroDivisionError):
        V1.get_anomaly_fill_val([1, 2], [-1, -1])
    assert V1.average_listoflists([[1, 2, 3], [3, 4, 5]]) == [2.0, 3.0, 4.0]
    assert V1.average_listoflists([[1, 2, 3], [3, 4]]) == [2.0, 3.0]
    assert V1.average_listoflists([]) == []
    V2.debug = True
    try:
        V2.get_anomaly_fill_val([1, 100, 3], [1, -1, 0])
    finally:
        V2.debug = False
    out = capsys.readouterr().out.splitlines()
    assert out == ["Count= 1  sum= 1  value  1  AnomalyFlag= 1", "Count= 2  sum= 4  value  3  AnomalyFlag= 0",
                   "Mean Vaue ====== 2.0"]


# ---- per-target models

@pytest.fixture
def seasons(monkeypatch):
    found = {"p": 1}
    for V in (V1, V2):
        monkeypatch.setattr(V, "get_regular_season_periodicity", classmethod(lambda cls, X, **k: (found["p"], None)))
    return found


@BOTH
def test_generate_ad_models_targets_replacement_and_order(V, builders, seasons):
    X = np.array([[0.0, 1, 5], [1, 100, 6], [2, 3, 7]])
    d = Detector("arima", 3)
    d.scalers = []
    vals = []
    V.generate_ad_models(d, X, 0, vals, np.array([[1, 1, 1], [1, -1, 1], [1, 1, 1]]))
    assert [list(v) for v in vals] == [[1, 2, 3], [5, 6, 7]]
    assert X[1, 1] == 100 and d.anomalies_replaced is True
    assert len(d.model) == 2 and len(d.scalers) == 2 and type(d.scalers[0]).__name__ == "MinMaxScaler"
    d2 = Detector("arima", 3)
    d2.target_column_indices = [0, 2]
    vals = []
    V.generate_ad_models(d2, X, 0, vals, None)
    assert [list(v) for v in vals] == [[0, 1, 2], [5, 6, 7]] and d2.anomalies_replaced is False
    with pytest.raises(ZeroDivisionError):
        V.generate_ad_models(Detector("arima", 3), X, 0, [], -np.ones((3, 3)))


@pytest.mark.parametrize("V, p, points, size", [(V1, 24, 500, 96), (V1, 24, 50, 50), (V1, 1, 1000, 1000),
                                               (V1, 1, 5000, 2200), (V2, 1, 1000, 2), (V2, 24, 30, 48)])
def test_generate_ad_models_sizes(builders, seasons, V, p, points, size):
    seasons["p"] = p
    d = Detector("hw", points, error_history_length=5)
    d._timestamps = list(range(points))
    V.generate_ad_models(d, np.zeros((points, 1)), -1, [])
    assert d.all_args["min_training_data"] == d.all_args["training_sample_size"] == size
    assert d.all_args["error_history_length"] == 5 and d.all_args["error_horizon_length"] == 2


def test_generate_ad_models_bats_entries_and_guarded_failures(builders, seasons, monkeypatch):
    d = Detector("BATS", 40)
    d._timestamps = list(range(40))
    V1.generate_ad_models(d, np.zeros((40, 1)), -1, [])
    assert d.all_args["samples_per_season"] == 4 and d.all_args["initial_training_seasons"] == 10
    d = Detector("nope", 40)
    vals = []
    with pytest.raises(Exception, match="^Unknown Algorithm$") as e:
        V1.generate_ad_models(d, np.zeros((40, 2)), -1, vals)
    assert type(e.value) is Exception and len(vals) == 1
    d = Detector("arima", 40, caller_self=1)
    with pytest.raises(Exception, match="multiple values"):
        V1.generate_ad_models(d, np.zeros((40, 1)), -1, [])


def test_models_copy(caplog):
    model = morva.forecasters.arima()
    copies = V1.get_models_copy([model, model])
    assert len(copies) == 2 and copies[0] is not model and copies[0]._j_fm is not copies[1]._j_fm
    assert V1.get_models_copy(None) is None and "No model defined" in caplog.text
    assert V1.get_models_copy(lambda: 0) is None and "Model Copy failed" in caplog.text
    with pytest.raises(Exception):
        V1.get_models_copy([lambda: 0])


# ---- time stamps and training state

def test_timestamps(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    import time
    time.tzset()
    try:
        assert [V1.get_unixtimestamp(v) for v in (42, 42.9, "42", "1970-01-01 00:01:00")] == [42, 42, 42, 60]
        for bad in ("1970-01-01", "1970-01-01T00:01:00", None):
            with pytest.raises(TypeError, match="Data format conversion not supported"):
                V2.get_unixtimestamp(bad)
        out = V1.get_vectorize_unixts()(np.array(["1970-01-01 00:00:00", "1970-01-01 00:01:00"]))
        assert out.tolist() == [0, 60] and out.dtype.kind == "i"
        monkeypatch.setenv("TZ", "Etc/GMT-1")
        time.tzset()
        assert V1.get_unixtimestamp("1970-01-01 00:01:00") == -3540
    finally:
        monkeypatch.undo()
        time.tzset()


@BOTH
def test_populate_data(V):
    X = np.array([[0, 2, 7], [1, 50, 8], [2, 4, 9]])
    d = Detector()
    vals = []
    V.populate_data(d, X, 0, vals, np.array([[1, 1, 1], [1, -1, 1], [1, 1, 1]]))
    assert [list(v) for v in vals] == [[2, 3, 4], [7, 8, 9]] and d.anomalies_replaced
    assert X[1, 1] == 3  # the appended columns are views: the table receives the fill
    assert all(np.shares_memory(v, X) for v in vals)
    d.target_column_indices = [2, 0]
    vals = []
    V.populate_data(d, X, 0, vals)
    assert [list(v) for v in vals] == [[0, 1, 2], [7, 8, 9]]


@BOTH
@pytest.mark.parametrize("update, labels, expected", [
    (False, [[1, 1], [-1, 1], [1, -1], [1, 1]], [[1.0, 5.0], [2.0, 6.0], [3.0, 6.0], [2.0, 7.0]]),
    (True, [[1, 1], [-1, 1], [1, -1], [1, 1]], [[1.0, 5.0], [40.0, 6.0], [3.0, 70.0], [2.0, 7.0]]),
    (False, None, [[1.0, 5.0], [40.0, 6.0], [3.0, 70.0], [2.0, 7.0]]),
])
def test_populate_data_writes_the_fill_into_the_table(V, update, labels, expected):
    X = np.array([[1.0, 5.0], [40.0, 6.0], [3.0, 70.0], [2.0, 7.0]])
    d = Detector()
    d.update_with_anomaly = update
    vals = []
    V.populate_data(d, X, -1, vals, None if labels is None else np.array(labels))
    np.testing.assert_allclose(X, expected)
    np.testing.assert_allclose(np.column_stack(vals), expected)
    assert d.anomalies_replaced is (not update and labels is not None)


class Model:
    def __init__(self, init, last, interval=1):
        self.init, self.last_time_updated, self.average_interval = init, last, interval

    def is_initialized(self):
        return self.init


@BOTH
def test_last_updated_and_train_interval(V):
    d = Detector()
    del d.model
    d._timestamps = [10, 20, 35]
    assert V.get_last_updated(d) == 35 and V.get_train_interval(d) == 15
    d._timestamps = [10]
    assert V.get_train_interval(d) == -1
    d._timestamps = []
    assert V.get_last_updated(d) == -1
    d.model = [Model(True, 100, 5), Model(True, 90, 7)]
    assert V.get_last_updated(d) == 90 and V.get_train_interval(d) == 7
    assert V.get_last_updated(d, [Model(True, 100), Model(False, 120)]) == 100
    d.model = [Model(False, 1)]
    assert V.get_last_updated(d) == -1
    d.model_name = "arimax"
    d._timestamps = [3, 4]
    assert V.get_last_updated(d, [Model(True, 100)]) == 4


# ---- through the real client

def test_generated_models_train_through_the_engine():
    t = np.arange(300)
    X = np.column_stack([t, 10 + np.sin(2 * np.pi * t / 12), 5 + np.cos(2 * np.pi * t / 12)])
    for V, algorithm in ((V1, "hw"), (V1, "arima"), (V1, "bats"), (V1, "autoforecaster"), (V2, "hw")):
        d = Detector(algorithm, 300)
        d._timestamps = list(t)
        vals = []
        V.generate_ad_models(d, X, 0, vals)
        assert len(d.model) == 2
        for model, column in zip(d.model, vals):
            for i, v in enumerate(column):
                model.update_model(int(t[i]), float(v))
            assert model.is_initialized(), (V, algorithm)
        copy = V.get_models_copy(d.model[0])
        assert copy.forecast_at(301) == d.model[0].forecast_at(301)
