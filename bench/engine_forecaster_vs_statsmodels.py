"""The engine forecaster against what a user writes otherwise.

Work on every side: 10 seeded seasonal series of 20,000 rows (period 24), a Holt-Winters
model with additive trend and additive season 24 fitted on each, and the 24 steps after the
data forecast.

- TarvoForecaster(algorithm="hw", log_transformed=False, samples_per_season=24,
  initial_training_seasons=833): fit on the 10-column table, then predict(prediction_horizon=24).
- The engine models by hand (what the estimator orchestrates): per column the builder's
  hws(samples_per_season=24, initial_training_seasons=833), one batch update, 24 forecast_at.
- statsmodels: ExponentialSmoothing(trend="add", seasonal="add", seasonal_periods=24).fit()
  and forecast(24), per column.

MAE: the 24-step forecasts against the 24 held-out points of each series, averaged over series.
"""
import numpy as np

import _harness as H

ROWS, SERIES, SEASON, HORIZON = 20_000, 10, 24, 24


def table():
    rng = np.random.default_rng(7)
    t = np.arange(ROWS + HORIZON)
    cols = []
    for k in range(SERIES):
        phase = rng.uniform(0, 2 * np.pi)
        cols.append(50 + 0.001 * t + (5 + k) * np.sin(2 * np.pi * t / SEASON + phase) + rng.normal(0, 1, t.size))
    data = np.column_stack(cols)
    return data[:ROWS], data[ROWS:]


def measure(mode, args):
    H.quiet()
    from statsmodels.tsa.holtwinters import ExponentialSmoothing

    from zentra_ts_libs.deps.morva import forecasters
    from zentra_ts_libs.tarvo.engine_forecaster_wrappers import TarvoForecaster

    X, future = table()

    def estimator():
        f = TarvoForecaster(algorithm="hw", log_transformed=False, samples_per_season=SEASON,
                            initial_training_seasons=833).fit(X)
        return f.predict(prediction_horizon=HORIZON)

    stamps = list(range(ROWS))

    def by_hand():
        out = np.empty((HORIZON, SERIES))
        for j in range(SERIES):
            m = forecasters.hws(samples_per_season=SEASON, initial_training_seasons=833)
            m.update_model(stamps, X[:, j].tolist())
            last = m.last_time_updated
            out[:, j] = [m.forecast_at(last + h) for h in range(1, HORIZON + 1)]
        return out

    def statsmodels():
        out = np.empty((HORIZON, SERIES))
        for j in range(SERIES):
            res = ExponentialSmoothing(X[:, j], trend="add", seasonal="add", seasonal_periods=SEASON).fit()
            out[:, j] = res.forecast(HORIZON)
        return out

    t_est, f_est = H.median_time(estimator, 3)
    t_hand, f_hand = H.median_time(by_hand, 3)
    t_sm, f_sm = H.median_time(statsmodels, 1, warmup=False)
    mae = lambda f: float(np.mean(np.abs(f - future)))
    return {"estimator": t_est, "by_hand": t_hand, "statsmodels": t_sm,
            "mae": {"estimator": mae(f_est), "by_hand": mae(f_hand), "statsmodels": mae(f_sm)}}


def report(figures, args):
    lines = ["# Engine forecaster (Holt-Winters) against statsmodels", "",
             f"{SERIES} series x {ROWS:,} rows, period {SEASON}, fit + {HORIZON}-step forecast.", "",
             H.setup_lines(figures), "",
             "| mode | TarvoForecaster | engine models by hand | statsmodels | statsmodels / estimator | "
             "estimator / by hand | MAE estimator | MAE statsmodels |",
             "|---|---|---|---|---|---|---|---|"]
    for mode, f in figures.items():
        lines.append(f"| {'one core' if mode == 'one' else 'all cores'} | {H.fmt_time(f['estimator'])} | "
                     f"{H.fmt_time(f['by_hand'])} | {H.fmt_time(f['statsmodels'])} | "
                     f"{H.fmt_ratio(f['statsmodels'], f['estimator'])} | {f['estimator'] / f['by_hand']:.2f} | "
                     f"{f['mae']['estimator']:.3f} | {f['mae']['statsmodels']:.3f} |")
    return "engine_forecaster_vs_statsmodels.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
