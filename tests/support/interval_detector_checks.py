"""Shared pieces of the forecast-interval detector tests: seasonal tables and the per-row
walks through the engine client that the detectors' batch roads must reproduce (labels,
intervals and the printed skip lines)."""
import pickle

import numpy as np

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.anomaly_detection.estimators.utils.engine_detect_utils import TarvoVADizer


def seasonal(rows=120, targets=2, seed=0, period=12):
    """Positive seasonal columns with noise, one per target."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows, dtype=float)
    return np.column_stack([10 * (k + 1) + np.sin(2 * np.pi * t / period + k) + 0.1 * rng.normal(size=rows)
                            for k in range(targets)])


def _time_column(det):
    loc = det.ts_icol_loc
    if isinstance(loc, int) and loc == -1 or len(loc) == 0:
        return -1
    return loc[0]


def _value_columns(det, X, ts_col):
    targets = det.target_column_indices
    return [X[:, p] for p in range(X.shape[1])
            if p != ts_col and (isinstance(targets, int) and targets == -1 or p in targets)]


def _skip(lines, ts, cell, error):
    lines.append(" ".join(["Skipping Update model, current Timestamp", str(ts), "Current Value ", str(cell)]))
    lines.append(str(error))


def _result(votes):
    if all(v is not None for v in votes):
        return np.asarray(votes)
    return np.array([[np.nan] if v is None else v for v in votes], dtype=float)


def residual_walk(det, X):
    """Labels and printed lines of the windowed residual detector's predict, row by row."""
    X = np.asarray(X)
    copies = [pickle.loads(pickle.dumps(d)) for d in det.anomaly_detector]
    ts_col = _time_column(det)
    n = det.n_targets_
    if ts_col != -1:
        stamps = [TarvoVADizer.get_vectorize_unixts()(X[:, ts_col])] * n
    else:
        stamps = []
        for m in range(n):
            run, out = det.model[m].last_time_updated, []
            for _ in range(len(X)):
                run = run + det.model[m].average_interval
                out.append(run)
            stamps.append(out)
    cols = _value_columns(det, X, ts_col)
    votes, lines = [], []
    for r in range(len(X)):
        labels = []
        for c in range(n):
            ts = stamps[c][r]
            try:
                value = float(cols[c][r])
                labels.append(TarvoVADizer.get_anomaly_label(copies[c].is_anomaly(int(ts), value)))
            except Exception as e:  # noqa: BLE001 - the walk's skip rule
                _skip(lines, ts, cols[c][r], e)
        votes.append(TarvoVADizer.majority_vote(labels))
    return _result(votes), lines


def _pointwise_stamps(det, X, ts_col):
    if ts_col != -1:
        return TarvoVADizer.get_vectorize_unixts()(X[:, ts_col])
    run, out = TarvoVADizer.get_last_updated(det), []
    for _ in range(len(X)):
        run = run + TarvoVADizer.get_train_interval(det)
        out.append(run)
    return out


def pointwise_walk(det, X):
    """Labels and printed lines of the forecast-interval detector's predict, row by row, with
    a new engine detector for every target and row."""
    X = np.asarray(X)
    ts_col = _time_column(det)
    stamps = _pointwise_stamps(det, X, ts_col)
    cols = _value_columns(det, X, ts_col)
    votes, lines = [], []
    for r in range(len(X)):
        labels = []
        for k in range(det.n_targets_):
            try:
                value = float(cols[k][r])
                engine = morva.forecasters.anomaly_detector(det.confidence_interval)
                labels.append(TarvoVADizer.get_anomaly_label(engine.is_anomaly(det.model[k], int(stamps[r]), value)))
            except Exception as e:  # noqa: BLE001
                _skip(lines, stamps[r], cols[k][r], e)
        votes.append(TarvoVADizer.majority_vote(labels))
    return _result(votes), lines


def interval_walk(det, X):
    """Intervals and printed lines of the forecast-interval detector's anomaly_score."""
    X = np.asarray(X)
    ts_col = _time_column(det)
    stamps = _pointwise_stamps(det, X, ts_col)
    cols = _value_columns(det, X, ts_col)
    rows, lines = [], []
    for r in range(len(X)):
        row = []
        for k in range(det.n_targets_):
            try:
                float(cols[k][r])
                row.append(det.model[k].bounds_at(int(stamps[r]), det.confidence_interval))
            except Exception as e:  # noqa: BLE001
                _skip(lines, stamps[r], cols[k][r], e)
                row.append([np.nan, np.nan])
        rows.append(row)
    return np.asarray(rows, dtype=float), lines


def nonfinite_value_rows(det, X, nan_too=True):
    """The rows whose value columns hold an infinite value (or, with nan_too, a NaN), which the
    detectors never label normal nor give an interval."""
    X = np.asarray(X)
    bad = np.zeros(len(X), dtype=bool)
    for col in _value_columns(det, X, _time_column(det))[:det.n_targets_]:
        for r, cell in enumerate(col):
            try:
                v = float(cell)
            except (TypeError, ValueError):
                continue  # a skip, not a value
            bad[r] |= np.isinf(v) or (nan_too and np.isnan(v))
    return bad


def printed(capsys):
    return [line for line in capsys.readouterr().out.splitlines()]
