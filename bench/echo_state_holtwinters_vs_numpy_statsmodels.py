"""The echo-state forecaster against the same recurrence as a numpy loop, and the additive
Holt-Winters smoother against statsmodels' ExponentialSmoothing.

Echo state (defaults: H = 500 reservoir units, look-back L = 10), a 3-column random walk:
- package: `EchoStateForecaster().fit(X)` on 10,000 rows, then `predict` on the next 2,000
  rows (2,000 windows x 10 steps = 20,000 sequential reservoir steps);
- numpy: the same recurrences written as a Python loop of numpy products, as a user would,
  with the package's fitted weights (the same draws, eigenvalues and readout on both sides for
  fit: the numpy fit also draws the weights with the same generator calls and fits the same
  LinearRegression);
- bare chain: 20,000 products s @ W of a 1 x H state with the H x H reservoir in a numpy
  loop and nothing else, the floor of a sequential loop of such products in numpy.

Holt-Winters: 1,000,000 values (season 24 + trend + noise), additive trend and season,
alpha = beta = gamma = 0.5 fixed, fit plus a 24-step forecast.  statsmodels:
`ExponentialSmoothing(y, trend="add", seasonal="add", seasonal_periods=24,
initialization_method="known", <the package's start states>).fit(smoothing_level=0.5,
smoothing_trend=0.5, smoothing_seasonal=0.5, optimized=False)` and `forecast(24)`.
"""
import json
import os
import subprocess

import numpy as np

import _harness as H

H_UNITS, LOOKBACK = 500, 10
FIT_ROWS, PREDICT_ROWS = 10_000, 2_000
HW_N, SEASON = 1_000_000, 24


def walk(rows, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, 3)).cumsum(axis=0) / 10


def numpy_weights(est, k):
    """The package's draws in the package's order, written with numpy and SciPy."""
    import scipy.sparse
    rs = np.random.RandomState(est.random_state)
    w_in = rs.uniform(-0.1, 0.1, (k, est.hidden_units))
    w = scipy.sparse.rand(est.hidden_units, est.hidden_units, density=est.connectivity, random_state=rs).toarray()
    w[w > 0] -= 0.5
    e_max = np.max(np.abs(np.linalg.eig(w)[0]))
    w_s = w / (np.abs(e_max) / est.spectral_radius)
    w_fb = rs.uniform(-0.1, 0.1, (k, est.hidden_units))
    return w_in, w_s, w_fb


def numpy_fit(est, X):
    from sklearn.linear_model import LinearRegression
    w_in, w_s, w_fb = numpy_weights(est, X.shape[1])
    x, y = X[:-1], X[1:]
    s, o, states = np.zeros((1, w_s.shape[0])), np.zeros_like(y[0:1]), []
    for t in range(len(x)):
        s = np.tanh(x[t:t + 1] @ w_in + s @ w_s + o @ w_fb)
        states.append(s)
        o = y[t:t + 1]
    return LinearRegression().fit(np.vstack(states), y)


def numpy_predict(est, X):
    w_in, w_s, w_fb = est.W_in_, est.W_s_, est.W_fb_
    Xp, s, o = np.concatenate((est.lookback_data_X_, X)), est.last_state_.copy(), est.last_output_.copy()
    L, states = est.lookback_win, []
    for i in range(L, len(Xp)):
        for p in range(L, 0, -1):
            s = np.tanh(Xp[i - p:i - p + 1] @ w_in + s @ w_s + o @ w_fb)
            o = Xp[i - p + 1:i - p + 2]
        states.append(s)
    return est.w_out_.predict(np.vstack(states))[-len(X):]


def bare_chain(w_s, steps):
    s = np.full((1, w_s.shape[0]), 1e-3)
    for _ in range(steps):
        s = s @ w_s
    return s


def kernel_floor():
    """The C++ kernels alone, when the build has the kernel benchmark (`zentra_kernel_bench`): 20,000
    reservoir steps of the look-back path and a bare chain of 20,000 products with the same
    row-vector product, medians of 3 repetitions in ms; None without the binary."""
    import zentra_ts_libs
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(zentra_ts_libs.__file__))))
    exe = os.path.join(build, "bin", "zentra_kernel_bench")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe, "--benchmark_filter=ReservoirLookbackSteps|BareProductChain",
                          "--benchmark_format=json", "--benchmark_repetitions=3"],
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    found = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            found[b["run_name"]] = b["real_time"] / 1e3  # ms -> s
    return found


def hw_series():
    t = np.arange(HW_N)
    return 50 + 0.0001 * t + 5 * np.sin(2 * np.pi * t / SEASON) + np.random.default_rng(1).normal(size=HW_N)


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.drell.time_series.models.EchoStateForecaster import EchoStateForecaster
    from zentra_ts_libs.deps.drell.time_series.models.holtwinters import HoltWinters
    from statsmodels.tsa.holtwinters import ExponentialSmoothing

    data = walk(FIT_ROWS + PREDICT_ROWS)
    train, new = data[:FIT_ROWS], data[FIT_ROWS:]
    est = EchoStateForecaster()
    t_fit, _ = H.median_time(lambda: est.fit(train), 3, warmup=False)
    # the all-core numpy peers at their best BLAS thread setting (each found on its own calls)
    found = {}
    t_np_fit, readout = H.median_time(H.at_best_setting(lambda: numpy_fit(est, train), mode, found, "fit"), 3,
                                      warmup=False)
    fit_gap = float(np.max(np.abs(readout.coef_ - est.w_out_.coef_)))
    times = H.median_times({"package": lambda: est.predict(new),
                            "numpy": H.at_best_setting(lambda: numpy_predict(est, new), mode, found, "predict"),
                            "chain": H.at_best_setting(lambda: bare_chain(est.W_s_, PREDICT_ROWS * LOOKBACK),
                                                       mode, found, "chain")}, 5)
    predict_gap = float(np.max(np.abs(est.predict(new) - numpy_predict(est, new))))
    print(f"  echo state [{mode}]: fit {H.fmt_time(t_fit)} / numpy {H.fmt_time(t_np_fit)}; predict "
          f"{H.fmt_time(times['package'])} / numpy {H.fmt_time(times['numpy'])} / chain {H.fmt_time(times['chain'])}",
          flush=True)

    floor = kernel_floor()
    y = hw_series()
    hw = HoltWinters(season_len=SEASON)

    def ours():
        return hw.fit(y).predict(SEASON)[-SEASON:]

    ours()
    start = dict(initial_level=float(y[0]), initial_trend=float(hw._initial_trend(y)),
                 initial_seasonal=np.roll(hw._initial_seasonal(y), -1))

    def theirs():
        model = ExponentialSmoothing(y, trend="add", seasonal="add", seasonal_periods=SEASON,
                                     initialization_method="known", **start)
        res = model.fit(smoothing_level=0.5, smoothing_trend=0.5, smoothing_seasonal=0.5, optimized=False)
        return res.forecast(SEASON)

    hw_times = H.median_times({"package": ours, "statsmodels": theirs}, 5)
    print(f"  Holt-Winters [{mode}]: {H.fmt_time(hw_times['package'])} / statsmodels "
          f"{H.fmt_time(hw_times['statsmodels'])}", flush=True)
    return {"fit": t_fit, "numpy_fit": t_np_fit, "fit_gap": fit_gap, "predict": times["package"],
            "numpy_predict": times["numpy"], "chain": times["chain"], "predict_gap": predict_gap, "floor": floor,
            "hw": hw_times["package"], "hw_sm": hw_times["statsmodels"], "peer_settings": found}


def report(figures, args):
    one, all_ = figures["one"], figures["all"]
    lines = [
        "# Echo-state forecaster and Holt-Winters smoother against numpy and statsmodels",
        "",
        "Echo state: `EchoStateForecaster()` (H = 500, L = 10) fitted on 10,000 rows x 3 columns, then `predict` "
        "on 2,000 rows (20,000 sequential reservoir steps). numpy: the same recurrences as a Python loop of numpy "
        "products with the package's weights (the fit redraws them with the same generator calls, computes the "
        "same eigenvalues and fits the same readout). Bare chain: 20,000 products `s @ W_s` in a numpy loop and "
        "nothing else (numpy's BLAS is named under Runs). Holt-Winters: 1,000,000 values, season 24, "
        "alpha = beta = gamma = 0.5, fit + 24-step forecast, statsmodels `ExponentialSmoothing(..., "
        "initialization_method='known')` with the package's start states, `fit(..., optimized=False)`. Medians "
        "of 3 (fits) or 5 runs.",
        "",
        H.setup_lines(figures),
        "",
        "| Work | Package, one core | Peer, one core | Speed-up | Package, all cores | Peer, all cores | Speed-up |",
        "|---|---|---|---|---|---|---|",
    ]

    def row(name, a, b):
        lines.append(f"| {name} | {H.fmt_time(one[a])} | {H.fmt_time(one[b])} | {H.fmt_ratio(one[b], one[a])} "
                     f"| {H.fmt_time(all_[a])} | {H.fmt_time(all_[b])} | {H.fmt_ratio(all_[b], all_[a])} |")

    row("Echo state predict, 20,000 steps, vs the numpy loop", "predict", "numpy_predict")
    row("Echo state predict vs the bare chain of 20,000 products", "predict", "chain")
    row("Echo state fit, 10,000 rows (draws, eigenvalues, 9,999 steps, readout), vs numpy", "fit", "numpy_fit")
    row("Holt-Winters fit + forecast, 1,000,000 values, vs statsmodels", "hw", "hw_sm")
    found = all_.get("peer_settings", {})
    lines += H.peer_setting_lines({label: found[k] for k, label in (("predict", "numpy loop (predict)"),
                                                                    ("chain", "bare chain"), ("fit", "numpy fit"))
                                   if k in found}, "one call of each numpy peer")
    for name, fig in (("one core", one), ("all cores", all_)):
        floor = fig.get("floor")
        if floor:
            steps, chain = floor["ReservoirLookbackSteps"], floor["BareProductChain"]
            lines.append(f"")
            lines.append(f"C++ floor ({name}, `zentra_kernel_bench`): 20,000 reservoir steps {H.fmt_time(steps)}, a bare "
                         f"chain of 20,000 products with the same row-vector product {H.fmt_time(chain)}: the "
                         f"steps take {H.fmt_ratio(steps, chain)} the bare chain (the rest is tanh and the two "
                         f"k x H products).")
    lines += [
        "",
        f"Largest differences (one core): readout coefficients {one['fit_gap']:.1e}, predictions "
        f"{one['predict_gap']:.1e}. At alpha = beta = gamma = 0.5 with season 24 the additive recursion is "
        "unstable: both sides' values grow without bound over a million points (statsmodels writes the same "
        "recursion in its own form), so the Holt-Winters row compares time only.",
    ]
    return "echo_state_holtwinters_vs_numpy_statsmodels.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy_fit", "numpy_predict", "chain", "hw_sm"))
