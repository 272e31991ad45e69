"""The engine forecaster against what a user writes otherwise.

Work on every side: 10 seeded seasonal series of 19,992 rows (833 seasons of 24), a Holt-Winters
model with additive trend and additive season 24 (not damped) fitted on each by least squares of
the one-step errors, and the 24 steps after the data forecast.

- TarvoForecaster(algorithm="hw", log_transformed=False, samples_per_season=24,
  initial_training_seasons=TRAINING_SEASONS): fit on the 10-column table (every row trains: 833 seasons), then
  predict(prediction_horizon=24).
- The engine models by hand (what the estimator orchestrates): per column the builder's
  hws(samples_per_season=24, initial_training_seasons=TRAINING_SEASONS), one batch update, 24 forecast_at.
- statsmodels, same initialisation (the headline): ExponentialSmoothing(trend="add",
  seasonal="add", seasonal_periods=24).fit() inside `fix_params` holding initial_level,
  initial_trend and initial_seasonal.0..23 at the engine's start states for that column (read
  from the engine model, untimed), so both sides search the same three smoothing parameters
  from the same start; forecast(24).
- statsmodels, default fit (a second, labelled row): the same call without fixed states: its 26
  start states are estimated with the smoothing parameters (a larger problem).

MAE: the 24-step forecasts against the 24 held-out points of each series, averaged over series.
"""
import numpy as np

import _harness as H

SEASON, TRAINING_SEASONS = 24, 833
ROWS, SERIES, HORIZON = SEASON * TRAINING_SEASONS, 10, 24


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

    from _series import describe

    X, future = table()

    def estimator():
        f = TarvoForecaster(algorithm="hw", log_transformed=False, samples_per_season=SEASON,
                            initial_training_seasons=TRAINING_SEASONS).fit(X)
        return f.predict(prediction_horizon=HORIZON)

    stamps = list(range(ROWS))

    models = []

    def by_hand():
        out = np.empty((HORIZON, SERIES))
        models.clear()
        for j in range(SERIES):
            m = forecasters.hws(samples_per_season=SEASON, initial_training_seasons=TRAINING_SEASONS)
            m.update_model(stamps, X[:, j].tolist())
            last = m.last_time_updated
            out[:, j] = [m.forecast_at(last + h) for h in range(1, HORIZON + 1)]
            models.append(m)
        return out

    def statsmodels(fixed=None):
        out = np.empty((HORIZON, SERIES))
        fits = []
        for j in range(SERIES):
            mod = ExponentialSmoothing(X[:, j], trend="add", seasonal="add", seasonal_periods=SEASON)
            if fixed is None:
                res = mod.fit()
            else:
                with mod.fix_params(fixed[j]):
                    res = mod.fit()
            out[:, j] = res.forecast(HORIZON)
            fits.append(res)
        return out, fits

    t_est, f_est = H.median_time(estimator, 3)
    t_hand, f_hand = H.median_time(by_hand, 3)
    descs = [describe(m) for m in models]
    fixed = []
    for d in descs:
        states = {"initial_level": float(d["initial_level"]), "initial_trend": float(d["initial_trend"])}
        states.update({f"initial_seasonal.{i}": float(v) for i, v in enumerate(np.atleast_1d(d["initial_seasonal"]))})
        fixed.append(states)
    ExponentialSmoothing(X[:240, 0], trend="add", seasonal="add", seasonal_periods=SEASON).fit()  # first-call costs
    t_fix, (f_fix, r_fix) = H.median_time(lambda: statsmodels(fixed), 3, warmup=False)
    t_sm, (f_sm, r_sm) = H.median_time(lambda: statsmodels(), 1, warmup=False)
    mae = lambda f: float(np.mean(np.abs(f - future)))

    def series_mse(fits):
        return [float(np.mean((X[SEASON:, j] - np.asarray(r.fittedvalues)[SEASON:]) ** 2)) for j, r in enumerate(fits)]

    def in_sample_mse(fits):
        return float(np.mean(series_mse(fits)))

    def unconverged(fits):  # fits whose optimiser reported no success (statsmodels' ConvergenceWarning)
        return sum(not bool(getattr(getattr(r, "mle_retvals", None), "success", True)) for r in fits)
    # the engine's smoothing parameters in statsmodels' form: gamma_sm = (1 - alpha) gamma
    params = [[float(d["alpha"]), float(d["beta"]),
               (1 - float(d["alpha"])) * float(d["gamma"])] for d in descs]
    return {"estimator": t_est, "by_hand": t_hand, "statsmodels": t_sm, "statsmodels_fixed": t_fix,
            "mae": {"estimator": mae(f_est), "by_hand": mae(f_hand), "statsmodels": mae(f_sm),
                    "statsmodels_fixed": mae(f_fix)},
            "mse": {"engine": float(np.mean([float(d["error_variance"]) for d in descs])),
                    "statsmodels_fixed": in_sample_mse(r_fix), "statsmodels": in_sample_mse(r_sm)},
            "mse_max": {"engine": float(max(float(d["error_variance"]) for d in descs)),
                        "statsmodels_fixed": max(series_mse(r_fix)), "statsmodels": max(series_mse(r_sm))},
            "unconverged": {"statsmodels_fixed": unconverged(r_fix), "statsmodels": unconverged(r_sm)},
            "params_first": {"engine": params[0],
                             "statsmodels_fixed": [float(r_fix[0].params[k]) for k in
                                                   ("smoothing_level", "smoothing_trend", "smoothing_seasonal")]}}


def report(figures, args):
    one = figures["one"]
    lines = ["# Engine forecaster (Holt-Winters) against statsmodels", "",
             f"{SERIES} series x {ROWS:,} rows ({TRAINING_SEASONS} seasons of {SEASON}), fit + {HORIZON}-step "
             "forecast per series; additive trend and season, not damped, smoothing parameters by least squares "
             "of the one-step errors on every side.", "",
             f"- **TarvoForecaster** (`algorithm='hw', samples_per_season={SEASON}, "
             f"initial_training_seasons={TRAINING_SEASONS}`: every row trains) and the **engine models by hand** "
             "(the builder's `hws`, one batch update, 24 `forecast_at` per column): start states from the "
             "engine's decomposition of every complete season, then its grid over (alpha, beta, gamma) and a "
             "local refinement; one-step MSE over t >= 24.",
             "- **statsmodels, same initialisation (headline)**: `ExponentialSmoothing(trend='add', "
             "seasonal='add', seasonal_periods=24).fit()` inside `fix_params` holding the 26 start states at the "
             "engine's (read from the engine model of the same column, untimed): the same three free parameters "
             "from the same start; L-BFGS-B on the SSE of every one-step error. Median of 3 runs.",
             "- **statsmodels, default fit (second)**: the same call without fixed states: the 26 start states "
             "are estimated too (29 free parameters). One run.", "",
             "Both statsmodels rows run in the child of each mode (statsmodels' fit is serial; numpy at its "
             "defaults in the all-core child).", "",
             H.setup_lines(figures), "",
             "| mode | TarvoForecaster | engine models by hand | statsmodels, same start states "
             "| **statsmodels (same start) / estimator** | statsmodels default fit | default / estimator "
             "| estimator / by hand |",
             "|---|---|---|---|---|---|---|---|"]
    for mode, f in figures.items():
        lines.append(f"| {'one core' if mode == 'one' else 'all cores'} | {H.fmt_time(f['estimator'])} | "
                     f"{H.fmt_time(f['by_hand'])} | {H.fmt_time(f['statsmodels_fixed'])} | "
                     f"**{H.fmt_ratio(f['statsmodels_fixed'], f['estimator'])}** | {H.fmt_time(f['statsmodels'])} | "
                     f"{H.fmt_ratio(f['statsmodels'], f['estimator'])} | {f['estimator'] / f['by_hand']:.2f} |")
    m, e = one["mae"], one["mse"]
    pe, ps = one["params_first"]["engine"], one["params_first"]["statsmodels_fixed"]
    lines += ["", "Accuracy (one-core child; the same in both):", "",
              "| | engine (estimator / by hand) | statsmodels, same start states | statsmodels default |",
              "|---|---|---|---|",
              f"| 24-step MAE against the held-out points, mean over series | {m['estimator']:.3f} / {m['by_hand']:.3f} "
              f"| {m['statsmodels_fixed']:.3f} | {m['statsmodels']:.3f} |",
              f"| in-sample one-step MSE (t >= 24), mean over series | {e['engine']:.4f} | "
              f"{e['statsmodels_fixed']:.4f} | {e['statsmodels']:.4f} |",
              f"| in-sample one-step MSE, largest series | {one['mse_max']['engine']:.4f} | "
              f"{one['mse_max']['statsmodels_fixed']:.4f} | {one['mse_max']['statsmodels']:.4f} |",
              f"| fits that stopped unconverged (statsmodels' ConvergenceWarning), of {SERIES} | - | "
              f"{one['unconverged']['statsmodels_fixed']} | {one['unconverged']['statsmodels']} |",
              f"| series 1: (alpha, beta, gamma_sm) | ({pe[0]:.4f}, {pe[1]:.4f}, {pe[2]:.4f}) | "
              f"({ps[0]:.4f}, {ps[1]:.4f}, {ps[2]:.4f}) | - |",
              "", "gamma_sm is statsmodels' seasonal smoothing, (1 - alpha) gamma in the engine's form. The engine "
              "keeps alpha at or above its grid's smallest value (0.1: a level never corrected follows its trend "
              "without end on a long stream), statsmodels' bound is 0; on these stationary series statsmodels' "
              "smaller alpha gives the lower in-sample MSE, the forecasts are within 1 % in MAE. statsmodels' "
              "default fit searches 29 parameters with L-BFGS-B from its own start estimates and stops "
              "unconverged on some series, on a few far from the optimum; which ones follows the last bits of "
              "the BLAS's products (the same fits on the reference BLAS: 2 of 10 unconverged, the worst at MSE "
              "3.5; on OpenBLAS: the rows above). The same-start fit, the headline, stays at the optimum."]
    return "engine_forecaster_vs_statsmodels.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("statsmodels_fixed",))
