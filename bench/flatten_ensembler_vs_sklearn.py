"""FlattenAutoEnsembler against the same model built by hand from scikit-learn.

5,000 rows x 5 series, look-back 24, horizon 6: every series is a target and a
feature.  The forecaster is fitted on all rows but the last 6 and forecasts them.  By
hand: numpy windows (sliding_window_view, then reshaped into the same flat rows and
step-major targets) and the same regressor (the ensemble regressor the forecaster
prepares, with the same settings), fitted on the same windows and predicting the
last window.  numpy's generator is seeded identically before each fit, so both sides
draw the same bagging samples.  Printed: both wall times and both mean absolute
errors, and the time each side spends cutting windows.
"""
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators import FlattenAutoEnsembler
from zentra_ts_libs.drell.estimators.utils.time_series import prepare_regressor
from zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms import Flatten

ROWS, SERIES, LOOKBACK, HORIZON = 5_000, 5, 24, 6
SEARCH = dict(dag_granularity="tiny", total_execution_time=0.5, execution_time_per_pipeline=0.1,
              n_leaders_for_ensemble=2, n_estimators_for_pred_interval=4, max_samples_for_pred_interval=1.0,
              ensemble_type="voting")


def series():
    rng = np.random.default_rng(7)
    t = np.arange(ROWS, dtype=float)
    cols = [10 + (k + 1) * np.sin(2 * np.pi * t / (12 + 5 * k)) + 0.001 * k * t + 0.2 * rng.normal(size=ROWS)
            for k in range(SERIES)]
    return np.column_stack(cols)


def numpy_windows(X):
    W = len(X) - LOOKBACK - HORIZON + 1
    rows = np.ascontiguousarray(sliding_window_view(X, LOOKBACK, axis=0)[:W].transpose(0, 2, 1)).reshape(W, -1)
    targets = np.ascontiguousarray(sliding_window_view(X[LOOKBACK:], HORIZON, axis=0)[:W].transpose(0, 2, 1))
    return rows, targets.reshape(W, -1)


def ours(train):
    np.random.seed(0)
    start = time.perf_counter()
    model = FlattenAutoEnsembler(list(range(SERIES)), list(range(SERIES)), LOOKBACK, HORIZON,
                                 store_lookback_history=True, **SEARCH)
    model.fit(train)
    forecast = model.predict()
    return time.perf_counter() - start, forecast


def by_hand(train):
    np.random.seed(0)
    start = time.perf_counter()
    rows, targets = numpy_windows(train)
    _, regressor = prepare_regressor(r_type="AutoEnsemble", n_jobs=SERIES * HORIZON, **SEARCH)
    regressor.fit(rows, targets)
    last = train[-LOOKBACK:].reshape(1, -1)
    forecast = regressor.predict(last).reshape(HORIZON, SERIES)
    return time.perf_counter() - start, forecast


def window_times(train):
    flatten = Flatten(feature_col_index=list(range(SERIES)), target_col_index=list(range(SERIES)),
                      lookback_win=LOOKBACK, pred_win=HORIZON)
    start = time.perf_counter()
    a = flatten.fit_transform(train)
    t_ours = time.perf_counter() - start
    start = time.perf_counter()
    b = numpy_windows(train)
    t_numpy = time.perf_counter() - start
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    return t_ours, t_numpy


def main():
    X = series()
    train, actual = X[:-HORIZON], X[-HORIZON:]
    t_ours, f_ours = ours(train)
    t_hand, f_hand = by_hand(train)
    w_ours, w_numpy = window_times(train)
    mae = lambda f: float(np.mean(np.abs(f - actual)))  # noqa: E731
    print(f"{ROWS} rows x {SERIES} series, look-back {LOOKBACK}, horizon {HORIZON} (fit + forecast, one run)")
    print(f"  FlattenAutoEnsembler          {t_ours:8.3f} s   MAE {mae(f_ours):.4f}")
    print(f"  numpy windows + same regressor {t_hand:7.3f} s   MAE {mae(f_hand):.4f}")
    print(f"  windowing: Flatten {w_ours * 1e3:.2f} ms, numpy {w_numpy * 1e3:.2f} ms "
          f"({100 * w_ours / t_ours:.2f} % of the forecaster's time)")


if __name__ == "__main__":
    main()
