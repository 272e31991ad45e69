"""The pointwise bounded detector: construction and naming, fitting in every algorithm
family and time-stamp form, and the scores, labels and bounds of new rows, each compared
bit for bit with a per-row replay written from the detector's rules."""
import logging
import math
import pickle
import time
import sys

import numpy as np
import pytest
from sklearn.base import clone

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.sklearn_wrappers.ad import interval_bound_detector as ibd
from zentra_ts_libs.deps.morva.sklearn_wrappers.utils.detect_utils import TarvoVADizer as V

P = ibd.PointwiseBoundedAnomalyDetector
SEVENTEEN = "AD with Exogenous not implemented" + "!" * 17


def seasonal(n, seed=0, level=10.0, period=24):
    t = np.arange(n)
    return level + 3 * np.sin(2 * np.pi * t / period) + np.random.default_rng(seed).normal(0, 0.3, n)


def table(n, targets=2, seed=0):
    return np.column_stack([seasonal(n, seed + k, 10.0 * (k + 1)) for k in range(targets)])


# ---- the per-row replay ------------------------------------------------------------------

def has_ts(det):
    return not (isinstance(det.ts_icol_loc, int) and det.ts_icol_loc == -1) and len(det.ts_icol_loc) > 0


def value_columns(det, X):
    tci = det.target_column_indices
    keep = []
    for c in range(X.shape[1]):
        target = tci == -1 or c in tci
        if has_ts(det):
            if c not in det.ts_icol_loc and target:
                keep.append(X[:, c])
        elif target:
            keep.append(X[:, c])
    return keep


def layout(det, X, model_cp):
    if has_ts(det):
        pred = V.get_vectorize_unixts()(X[:, det.ts_icol_loc])
        stamps = [[pred[r] for r in range(len(X))] for _ in range(det.n_targets_)]
    else:
        stamps = [[m.last_time_updated + (r + 1) * m.average_interval for r in range(len(X))] for m in model_cp]
    cols = value_columns(det, X)
    if det._log_applied:  # the values on the training scale, numpy's log1p over the column
        cols = [np.log1p(np.add(1, c.astype(float))) for c in cols]
    return stamps, cols


def value_of(det, cell):
    return float(cell)


def per_row_train(self, vals_df_array, exogenous_matrix=None):
    """The training pass row by row (sized retraining and its detection pass included)."""
    all_scaled, all_flags = [], []
    ts_l = len(self._timestamps)
    for col in range(self.n_targets_):
        per_score, per_flags = [], []
        try:
            alg = self.algorithm.lower()
            if alg in ("arima", "arma") and ts_l > 50:
                ok, itr = False, 0
                while not ok and itr < 5:
                    size = V.get_arima_init_size(itr, ts_l)
                    itr += 1
                    self.all_args["min_training_data"] = size
                    self.model[col] = V.create_model(caller_self=self, **self.all_args)
                    self.model[col].update_model(self._timestamps, list(vals_df_array[col]))
                    ok = self.model[col].is_initialized()
                self.model[col] = V.create_model(caller_self=self, **self.all_args)
                self.anomaly_detector[col] = morva.forecasters.updatable_anomaly_detector(
                    model=self.model[col], confidence=self.confidence_interval,
                    update_anomalies=False if self.anomalies_replaced else self.update_with_anomaly)
            max_score = -10000000000
            for i, v in enumerate(vals_df_array[col]):
                flg = self.anomaly_detector[col].is_anomaly(self._timestamps[i], v)
                per_flags.append(V.get_anomaly_label(flg))
                bounds = self.model[col].bounds_at(int(self._timestamps[i]), self.confidence_interval)
                sc = V.compute_score_from_interval(bounds, v)
                if sc != V.MAX_ANOMALY_SCORE and sc > max_score:
                    max_score = sc
                per_score.append([sc])
            for s in per_score:
                if s[0] == V.MAX_ANOMALY_SCORE:
                    s[0] = max_score + V.SCORE_NOISE
            all_scaled.append([r[-1] for r in self.scalers[col].fit_transform(per_score)])
            all_flags.append(per_flags)
        except Exception as e:
            raise Exception(str(e))
        vals_df_array[col] = None
    self.anomaly_scores = V.average_listoflists(all_scaled)
    for row in np.asarray(all_flags).T:
        self.anomaly_flags.append(V.majority_vote(row))


class PerRow(P):
    train_ad_model = per_row_train


def skip(lead, stamp, cell, error):
    print(lead, str(stamp), "Current Value ", str(cell))
    print(str(error))


def per_row_score(det, X):
    X = np.asarray(X)
    model_cp = V.get_models_copy(det.model)
    stamps, cols = layout(det, X, model_cp)
    scaled = []
    for k in range(det.n_targets_):
        scaler = pickle.loads(pickle.dumps(det.scalers[k]))
        top = scaler.inverse_transform([[1]])[-1][-1]
        raw = []
        for r in range(len(X)):
            got = None
            try:
                v = value_of(det, cols[k][r])
                t = int(stamps[k][r])
                b = model_cp[k].bounds_at(t, det.confidence_interval)
                got = (b, v)
                d = morva.forecasters.updatable_anomaly_detector(model=model_cp[k],
                                                                 confidence=det.confidence_interval,
                                                                 update_anomalies=det.update_with_anomaly)
                d.is_anomaly(t, v)
            except Exception as e:
                skip("Skipping Update model, current Timestamp", stamps[k][r], cols[k][r], e)
            if got is None:
                sc = math.nan
            else:
                sc = V.compute_score_from_interval(*got)
                if sc == V.MAX_ANOMALY_SCORE:
                    sc = top
                if sc > top:
                    top = sc
            raw.append([sc])
            if not math.isnan(sc):
                scaler.partial_fit([[sc]])
        scaled.append([r[-1] for r in scaler.transform(raw)])
    return np.asarray(V.average_listoflists(scaled), dtype=float)


def per_row_predict(det, X):
    X = np.asarray(X)
    model_cp = V.get_models_copy(det.model)
    stamps, cols = layout(det, X, model_cp)
    out = []
    for r in range(len(X)):
        labels = []
        for k in range(det.n_targets_):
            try:
                v = value_of(det, cols[k][r])
                d = morva.forecasters.updatable_anomaly_detector(model=model_cp[k],
                                                                 confidence=det.confidence_interval,
                                                                 update_anomalies=det.update_with_anomaly)
                t = int(stamps[k][r])
                labels.append(V.get_anomaly_label(d.is_anomaly(t, v)))
            except Exception as e:
                skip("Predict: Skipping Update model, current Timestamp", stamps[k][r], cols[k][r], e)
        out.append(V.majority_vote(labels) or [0])
    return np.asarray(out)


def per_row_bounds(det, X):
    X = np.asarray(X)
    model_cp = V.get_models_copy(det.model)
    stamps, cols = layout(det, X, model_cp)
    out = []
    for r in range(len(X)):
        row = []
        for k in range(det.n_targets_):
            try:
                actual = value_of(det, cols[k][r])
                t = int(stamps[k][r])
                b = model_cp[k].bounds_at(t, det.confidence_interval)
                b.extend([model_cp[k].forecast_at(t), actual])
                row.append(b)
            except Exception as e:
                skip("Skipping Update model, current Timestamp", stamps[k][r], cols[k][r], e)
        out.append(row)
    return out


def same(a, b):
    """Bit-identical arrays or nested lists (NaN equal to NaN)."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    assert a.shape == b.shape
    assert np.array_equal(a, b, equal_nan=True)


def fit_both(params, X, y=None):
    fast, slow = P(**params), PerRow(**params)
    assert fast.fit(X, y) is fast
    slow.fit(X, y)
    assert fast.anomaly_scores == slow.anomaly_scores
    assert fast.anomaly_flags == slow.anomaly_flags
    return fast, slow


def compare_outputs(fast, slow, X, capsys):
    """Every output of the batch paths equals the per-row replay, printed lines included."""
    capsys.readouterr()
    for mine, theirs in ((fast.anomaly_score, per_row_score), (fast.predict, per_row_predict),
                         (fast.anomaly_pi_forecast_actual, per_row_bounds)):
        got = mine(X)
        out_mine = capsys.readouterr().out
        want = theirs(slow, X)
        out_ref = capsys.readouterr().out
        if isinstance(want, list):
            assert len(got) == len(want) and all(len(g) == len(w) for g, w in zip(got, want))
            for g, w in zip(got, want):
                for ge, we in zip(g, w):
                    same(ge, we)
        else:
            assert got.dtype == want.dtype and got.shape == want.shape
            same(got, want)
        assert out_mine == out_ref


@pytest.fixture
def local_time(monkeypatch):
    monkeypatch.setenv("TZ", "Europe/Berlin")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def stamped(X, kind, start=0):
    n = len(X)
    if kind == "int":
        col = (1_600_000_000 + 3600 * (np.arange(n) + start)).astype(float)
        return np.column_stack([col, X]), [0]
    if kind == "text":
        base = np.datetime64("2021-03-01T10:00:00")
        cells = [str(base + np.timedelta64(int(h), "h")).replace("T", " ") for h in np.arange(n) + start]
        out = np.empty((n, X.shape[1] + 1), dtype=object)
        out[:, 0] = cells
        out[:, 1:] = X
        return out, [0]
    return X, -1


# ---- construction and naming ---------------------------------------------------------------

def test_module_and_construction():
    assert ibd.logger.level == logging.WARNING and ibd.logger.name == ibd.__name__
    assert ibd.EXOGENOUS_MODELS is V.get_exogenous_modelnames()
    assert P.__bases__[0].__name__ == "BaseEstimator" and len(P.__bases__) == 1
    d = P(log_transform=True, samples_per_season=24)
    params = d.get_params()
    assert len(set(params) - {"samples_per_season"}) == 14 and params["log_transform"] is False
    assert params["run_mode"] == ibd.RUNMODE_TEST == "test" and params["samples_per_season"] == 24
    assert d.all_args == {"samples_per_season": 24, "algorithm": "hw", "algorithm_type": "additive"}
    assert d.get_model_params() is d.all_args
    assert (d.model_family, d.model_name, d.model_description) == ("PointwiseAnomaly",) + (
        "PointwiseAnomaly_hwForceUpdate",) * 2
    assert (d.n_targets_, d.n_features_, d.exog_column_indices, d._timestamps, d._totalsamples) == (-1, -1, [], None,
                                                                                                    None)
    assert not hasattr(d, "is_fitted_") and d.debug is False and d.prediction_horizon == 1
    assert P(update_with_anomaly=False).model_name == "PointwiseAnomaly_hw"
    a, b = P(), P()
    for name in ("model", "anomaly_detector", "anomaly_scores", "anomaly_flags", "scalers", "all_args",
                 "exog_column_indices"):
        assert getattr(a, name) is not getattr(b, name)
    c = clone(d)
    assert c.get_params() == params and c.all_args == d.all_args and c.all_args is not d.all_args
    with pytest.raises(TypeError):
        P(algorithm=None)


@pytest.mark.parametrize("algorithm, kind, update, name", [
    ("hw", "additive", True, "PointwiseBoundedHoltWintersAdditiveForceUpdate"),
    ("hw", "additive", False, "PointwiseBoundedHoltWintersAdditive"),
    ("hw_additive", "additive", True, "PointwiseBoundedHoltWintersAdditiveForceUpdate"),
    ("hw", "multiplicative", False, "PointwiseBoundedHoltWintersMultiplicative"),
    ("hw_multiplicative", "multiplicative", False, "PointwiseBoundedHoltWintersMultiplicative"),
    ("bats", "whatever", True, "PointwiseBoundedBATSForceUpdate"),
    ("hw_multiplicative", "additive", True, None),
    ("hw_additive", "multiplicative", True, None),
    ("HW", "additive", True, None),
    ("arima", "additive", True, None),
])
def test_pipeline_names(algorithm, kind, update, name):
    d = P(algorithm=algorithm, algorithm_type=kind, update_with_anomaly=update)
    if name is None:
        with pytest.raises(TypeError, match="Must name the pipeline based on `PIPELINE_INFO` in prep_ts_ad!"):
            d.get_pipeline_name()
    else:
        assert d.get_pipeline_name() == name


def test_parameters_reach_the_models_and_clones_refit():
    X = table(120)
    d = P().fit(X)
    assert d.algorithm == "hw_additive" and d.all_args["algorithm"] == "hw"
    assert d.get_pipeline_name() == "PointwiseBoundedHoltWintersAdditiveForceUpdate"
    assert d.get_anomaly_flag([0, 1], 0.5) is None
    twin = clone(d).fit(X)  # "hw_additive" is Holt-Winters additive again
    assert twin.anomaly_scores == d.anomaly_scores and twin.model_description == d.model_description
    d.set_params(algorithm="bats")
    d.fit(X)
    assert d.all_args["algorithm"] == "bats" and d.model_description.startswith("bats_")
    e = P(samples_per_season=24)
    e.set_params(samples_per_season=12, confidence_interval=0.9)
    assert e.get_params()["samples_per_season"] == 12 and e.all_args["samples_per_season"] == 12
    assert e.confidence_interval == 0.9


# ---- fitting ----------------------------------------------------------------------------------

@pytest.mark.parametrize("params, rows", [
    ({}, 120),
    ({"algorithm_type": "multiplicative"}, 120),
    ({"algorithm": "bats"}, 120),
    ({"algorithm": "autoforecaster"}, 120),
    ({"algorithm": "arima"}, 50),
    ({"algorithm": "arima"}, 120),
    ({"algorithm": "arma"}, 50),
    ({"algorithm": "arma"}, 120),
    ({"update_with_anomaly": False}, 120),
    ({"confidence_interval": 0.8}, 120),
], ids=lambda v: str(v))
def test_fit_score_label_and_bounds_match_the_per_row_replay(params, rows, capsys):
    X = table(rows + 40)
    fast, slow = fit_both(params, X[:rows])
    assert len(fast.anomaly_scores) == rows == len(fast.anomaly_flags)
    assert len(fast.model) == len(fast.anomaly_detector) == len(fast.scalers) == 2
    compare_outputs(fast, slow, X[rows:], capsys)
    if hasattr(fast, "is_fitted_"):
        s = fast.anomaly_score(X[rows:])
        assert s.dtype == np.float64 and s.shape == (40,) and np.all((s >= 0) & (s <= 1))
        assert np.array_equal(s, fast.anomaly_score(X[rows:]))
        p = fast.predict(X[rows:])
        assert p.shape == (40, 1) and set(np.unique(p)) <= {-1, 1}


@pytest.mark.parametrize("kind", ["none", "int", "text"])
def test_time_stamp_forms(kind, local_time, capsys):
    X = table(160)
    T, loc = stamped(X, kind)
    fast, slow = fit_both({"ts_icol_loc": loc}, T[:120])
    assert fast.n_targets_ == 2 and hasattr(fast, "is_fitted_")
    if kind == "none":
        assert fast._timestamps == list(range(120))
    else:
        assert np.diff(fast._timestamps).tolist() == [3600] * 119
    if kind == "text":  # local time: 2021-03-01 10:00 in Berlin
        assert fast._timestamps[0] == 1614589200
    compare_outputs(fast, slow, T[120:], capsys)


def test_sized_retraining_reports_the_model_it_trained():
    X = table(120)
    d = P(algorithm="arima").fit(X)
    assert d.all_args["min_training_data"] in (120, 90, 60, 30, -1) and hasattr(d, "is_fitted_")
    assert d.model_description.startswith("arima_")
    assert len(d.anomaly_scores) == 120 and all(len(f) == 1 for f in d.anomaly_flags)
    assert all(len(s.data_min_) == 1 for s in d.scalers)  # every scaler fitted
    for m, det in zip(d.model, d.anomaly_detector):  # each detector runs over the model it reports
        assert m.last_time_updated == 119 and m.is_initialized()
        det.is_anomaly(200, 1.0)
        assert m.last_time_updated == 200


def test_labels_replace_anomalies_and_a_later_fit_forgets_them():
    X = table(120)
    X[60, 0] += 30
    y = np.ones_like(X)
    y[60, 0] = -1
    fast, slow = fit_both({"update_with_anomaly": False}, X, y)
    assert fast.anomalies_replaced and not fast.anomaly_detector[0]._j_anomaly_detector.update_anomalies
    assert X[60, 0] > 30  # the caller's table is untouched
    fast.fit(X)
    assert fast.anomalies_replaced is False
    assert fast.anomaly_detector[0]._j_anomaly_detector.update_anomalies is False  # update_with_anomaly False
    with_labels = P().fit(X, y)  # labels take effect only without update_with_anomaly
    assert with_labels.anomalies_replaced is False
    y[:, 1] = -1
    with pytest.raises(ValueError, match="target column 1"):
        P(update_with_anomaly=False).fit(X, y)


@pytest.mark.parametrize("tci, expected", [([3, 1], [1, 3]), (-1, [0, 1, 2, 3])])
def test_value_columns_in_ascending_position(tci, expected, capsys):
    X = table(160, targets=4)
    fast, slow = fit_both({"target_column_indices": tci}, X[:120])
    assert fast.n_targets_ == len(expected)
    compare_outputs(fast, slow, X[120:], capsys)
    alone = P().fit(X[:120, [expected[0]]])  # target 0 is the smallest position
    assert np.array_equal(alone.model[0].bounds_at(200, 0.95), fast.model[0].bounds_at(200, 0.95))


def test_exogenous_columns_and_time_stamp_range():
    X = table(120, targets=3)
    d = P(feature_column_indices=[0, 1, 2], target_column_indices=[1, 2]).fit(X)
    assert d.exog_column_indices == [0] and d.n_features_ == 1 and np.array_equal(d.last_exogenous_values, X[-1, [0]])
    e = P(feature_column_indices=[1, 2], target_column_indices=[1, 2]).fit(X)
    assert e.exog_column_indices == [] and e.n_features_ == -1 and e.last_exogenous_values is None
    for loc in ([3], [-1]):
        with pytest.raises(RuntimeError, match="^Time stamp column not in proper range.$"):
            P(ts_icol_loc=loc).fit(X)
    assert P(ts_icol_loc=[]).fit(X).n_targets_ == 3


def test_exogenous_algorithm_is_refused(caplog):
    d = P(algorithm="arimax")
    with caplog.at_level(logging.WARNING, logger=ibd.__name__):
        with pytest.raises(Exception, match="^" + SEVENTEEN + "$") as info:
            d.fit(table(60))
    assert type(info.value) is Exception and d.is_exogenous_pipeline_ is True
    assert [r.getMessage() for r in caplog.records][-1] == "Failed to train Model."
    assert d.anomaly_detector == [] and not hasattr(d, "is_fitted_")


def test_training_pass_refuses_an_exogenous_algorithm_per_target(caplog):
    X = table(60)
    d = P().fit(X)
    d.algorithm = "ARIMAX"  # the training pass reads the algorithm for every target
    values = [X[:, 0].copy(), X[:, 1].copy()]
    with caplog.at_level(logging.WARNING, logger=ibd.__name__):
        with pytest.raises(Exception, match="^" + SEVENTEEN + "$") as info:
            d.train_ad_model(values)
    assert type(info.value) is Exception and type(info.value.__cause__) is ValueError
    assert str(info.value.__cause__) == SEVENTEEN and d.is_exogenous_pipeline_ is True
    assert [r.getMessage() for r in caplog.records][-2:] == [str(d.all_args), "Failed to train Model."]
    assert values[0] is not None  # the failing target keeps its values


def test_refit_resets_and_continued_training_is_refused():
    d = P().fit(table(120))
    old = list(d.model)
    d.fit(table(90, seed=5))
    assert len(d.anomaly_flags) == 90 == len(d.anomaly_scores) and all(o.last_time_updated == -1 for o in old)
    with pytest.raises(ValueError, match="Continued training is not supported"):
        d.fit(table(90), _reset_model=False)
    assert len(d.model) == 2


def test_unfitted_after_a_fit_whose_models_do_not_initialise():
    d = P(algorithm="autoforecaster").fit(table(120))
    assert d.is_fitted_ is True
    d.fit(table(5))  # too short to initialise
    assert not hasattr(d, "is_fitted_")
    with pytest.raises(Exception, match="^Model not Fitted!!$"):
        d.anomaly_score(table(5))


def test_debug_lines(capsys):
    d = P()
    d.debug = True
    d.fit(table(60))
    out = capsys.readouterr().out
    assert out.startswith("==============MODELS Created============== [")
    assert " fit \n X==" in out and "\n y=None" in out


def test_log_transform_applies_to_later_calls(capsys):
    X = table(160)
    fast, slow = P(), PerRow()
    for d in (fast, slow):
        d.log_transform = True
        d.fit(X[:120])
    assert fast._log_applied and fast.anomaly_scores == slow.anomaly_scores
    assert abs(fast.model[0].forecast_at(120) - np.log(2 + X[120, 0])) < 0.5
    compare_outputs(fast, slow, X[120:], capsys)
    low = P()
    low.log_transform = True
    Y = X[:120].copy()
    Y[5, 0] = -3  # ln of a negative number: trained on the raw values
    with np.errstate(invalid="ignore"):
        low.fit(Y)
    assert low.log_transformed is False and low._log_applied is False


# ---- new rows --------------------------------------------------------------------------------

@pytest.mark.parametrize("method, message", [("anomaly_score", "Model not Fitted!!"), ("predict", "Model not fitted."),
                                             ("anomaly_pi_forecast_actual", "Model not Fitted!!")])
def test_unfitted_calls_fail(method, message, caplog):
    d = P()
    with caplog.at_level(logging.WARNING, logger=ibd.__name__):
        with pytest.raises(Exception, match="^" + message + "$") as info:
            getattr(d, method)(table(5))
    assert type(info.value) is Exception
    assert caplog.records[-1].getMessage() == "PointwiseAnomaly_hwForceUpdate Model not Fitted!!"


def test_no_rows_give_the_stored_results(caplog):
    d = P().fit(table(120))
    for X in (None, np.empty((0, 2))):
        s = d.anomaly_score(X)
        assert s.dtype == np.float64 and s.tolist() == d.anomaly_scores
        assert np.array_equal(d.predict(X), np.asarray(d.anomaly_flags)) and d.predict(X).shape == (120, 1)
        with caplog.at_level(logging.WARNING, logger=ibd.__name__):
            with pytest.raises(ValueError, match="^X Cannot be None$"):
                d.anomaly_pi_forecast_actual(X)
        assert caplog.records[-1].getMessage() == "X Cannot be None"
    assert np.array_equal(d.predict(), np.asarray(d.anomaly_flags))


def test_calls_leave_the_detector_unchanged_and_pickle_keeps_outputs():
    X = table(160)
    d = P().fit(X[:120])
    before = pickle.dumps(d)
    outs = [d.anomaly_score(X[120:]), d.predict(X[120:]), d.anomaly_pi_forecast_actual(X[120:])]
    assert pickle.dumps(d) == before
    back = pickle.loads(before)
    again = [back.anomaly_score(X[120:]), back.predict(X[120:]), back.anomaly_pi_forecast_actual(X[120:])]
    same(outs[0], again[0])
    assert np.array_equal(outs[1], again[1]) and outs[2] == again[2]
    back.anomaly_detector[0].is_anomaly(500, 10.0)  # the restored detector still feeds the restored model
    assert back.model[0].last_time_updated == 500 and d.model[0].last_time_updated == 119
    assert vars(d).keys() == vars(back).keys()


def test_refused_time_stamps_print_and_leave_other_targets(capsys):
    X = table(160)
    T, loc = stamped(X, "int")
    fast, slow = fit_both({"ts_icol_loc": loc}, T[:120])
    new = T[120:130].copy()
    new[3, 0] = new[2, 0]  # a time stamp at the last update
    new[6, 0] = T[10, 0]   # long before it
    compare_outputs(fast, slow, new, capsys)
    fast.anomaly_score(new)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 8 and out[0].startswith("Skipping Update model, current Timestamp [")
    assert "  Current Value  " not in out[0] and " Current Value  " in out[0]
    p = fast.predict(new)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("Predict: Skipping Update model, current Timestamp [") and len(lines) == 8
    assert p[3, 0] == 0 and p[6, 0] == 0  # every target failed: undecided
    bounds = fast.anomaly_pi_forecast_actual(new)
    capsys.readouterr()
    assert [len(r) for r in bounds] == [2, 2, 2, 2, 2, 2, 0, 2, 2, 2]  # the last update time still has bounds


def test_failing_values_and_missing_values(capsys):
    X = table(160)
    fast, slow = fit_both({}, X[:120])
    mixed = X[120:130].astype(object)
    mixed[4, 1] = "oops"
    compare_outputs(fast, slow, mixed, capsys)
    fast.predict(mixed)
    out = capsys.readouterr().out.splitlines()
    assert out == ["Predict: Skipping Update model, current Timestamp " + str(fast.model[1].last_time_updated
                                                                              + 5 * fast.model[1].average_interval)
                   + " Current Value  oops", "could not convert string to float: 'oops'"]
    nan = X[120:140].copy()
    nan[7, 0] = np.nan
    s = fast.anomaly_score(nan)
    assert np.isnan(s[7]) and not np.isnan(np.delete(s, 7)).any()
    compare_outputs(fast, slow, nan, capsys)


def test_votes_tie_to_anomaly():
    X = table(140, targets=3)
    new = X[120:].copy()
    new[8, 0] += 50
    new[10, :2] += 50
    alone = [P(target_column_indices=[k]).fit(X[:120]).predict(new)[:, 0] for k in range(3)]
    assert alone[0][8] == -1 and alone[1][8] == 1 and alone[0][10] == alone[1][10] == -1
    for targets in ([0, 1], [0, 1, 2]):
        votes = np.array([alone[k] for k in targets])
        expected = np.where((votes == -1).sum(0) >= (votes == 1).sum(0), -1, 1)
        got = P(target_column_indices=targets).fit(X[:120]).predict(new)[:, 0]
        assert np.array_equal(got, expected)
    assert P(target_column_indices=[0, 1]).fit(X[:120]).predict(new)[8, 0] == -1  # one of two: a tie


def test_extra_keywords_are_ignored():
    X = table(140)
    d = P().fit(X[:120], unused=1)
    same(d.anomaly_score(X[120:], unused=1), d.anomaly_score(X[120:]))
    assert d.anomaly_pi_forecast_actual(X[120:], unused=2) == d.anomaly_pi_forecast_actual(X[120:])


def test_builders_are_looked_up_at_every_call(monkeypatch):
    real, calls = morva.forecasters, []

    class Recording:
        def __getattr__(self, name):
            return getattr(real, name)

        def updatable_anomaly_detector(self, *args, **kwargs):
            calls.append((args, sorted(kwargs)))
            return real.updatable_anomaly_detector(*args, **kwargs)

    d = P(update_with_anomaly=False).fit(table(120))
    monkeypatch.setitem(sys.modules, morva.forecasters.__name__, Recording())
    d.fit(table(120))
    assert calls == [((), ["confidence", "model", "update_anomalies"])] * 2
    d.anomaly_score(table(10))
    d.predict(table(10))
    assert len(calls) == 6  # one detector per target and call


def test_a_refused_training_row_fails_the_fit(caplog):
    T, loc = stamped(table(120), "int")
    T[50, 0] = T[49, 0]
    texts = []
    for cls in (P, PerRow):
        d = cls(ts_icol_loc=loc)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger=ibd.__name__):
            with pytest.raises(Exception) as info:
                d.fit(T)
        assert type(info.value) is Exception or cls is PerRow
        texts.append(str(info.value))
        if cls is P:
            assert [r.getMessage() for r in caplog.records] == [str(d.all_args), "Failed to train Model."]
            assert not hasattr(d, "is_fitted_") and d.anomaly_scores == [] and d.anomaly_flags == []
    assert texts[0] == texts[1] and "is not after the last update" in texts[0]
