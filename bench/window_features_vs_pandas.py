"""Window features: SummaryStatistics and HigherOrderStatistics.fit_transform against pandas rolling.

A table of 50,000 rows x 20 columns, look-back 48, horizon 1: W = 49,952 windows, each
summarised column by column.

- Ours: `fit_transform` as a user calls it (the rows computed once, the column means
  learned, NaN filled), with n_jobs 1 on one core and n_jobs -1 on all cores.
- pandas: `DataFrame.rolling(48)` computing the same statistics (mean, max, min, median,
  sum, std, var; quantiles 0.25 and 0.75 and their difference, sum, skew, kurt), taken at
  the same windows and laid out as our matrix (feature column by feature column).  pandas
  rolling runs on one thread in both modes.
- The per-window route of the reference (one frame and one `Series.agg` per window, through
  `_apply_transformer_func`) on a 2,000-row slice, one run, next to ours on that slice.

Outputs are checked against pandas before anything is timed.
"""
import numpy as np

import _harness as H

ROWS, COLS, LOOKBACK = 50_000, 20, 48
SLICE = 2_000
SS = ("mean", "max", "min", "median", "sum", "std", "var")


def pandas_summary(df):
    r = df.rolling(LOOKBACK)
    parts = [getattr(r, s)().to_numpy() for s in SS]
    return np.stack(parts, axis=2)[LOOKBACK - 1:-1].reshape(len(df) - LOOKBACK, -1)


def pandas_higher(df):
    r = df.rolling(LOOKBACK)
    q25, q75 = r.quantile(0.25).to_numpy(), r.quantile(0.75).to_numpy()
    parts = [q25, q75, q75 - q25, r.sum().to_numpy(), r.skew().to_numpy(), r.kurt().to_numpy()]
    return np.stack(parts, axis=2)[LOOKBACK - 1:-1].reshape(len(df) - LOOKBACK, -1)


def measure(mode, args):
    H.quiet()
    import pandas as pd
    import zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms as wtt

    X = np.random.default_rng(0).normal(size=(ROWS, COLS))
    df = pd.DataFrame(X)
    params = dict(feature_columns=list(range(COLS)), target_columns=[0], lookback_win=LOOKBACK,
                  n_jobs=1 if mode == "one" else -1)
    ss, hos = wtt.SummaryStatistics(**params), wtt.HigherOrderStatistics(**params)
    np.testing.assert_allclose(ss.fit_transform(X)[0], pandas_summary(df), rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(hos.fit_transform(X)[0], pandas_higher(df), rtol=1e-5, atol=1e-7)
    out = H.median_times({"ss": lambda: ss.fit_transform(X), "ss_pandas": lambda: pandas_summary(df),
                          "hos": lambda: hos.fit_transform(X), "hos_pandas": lambda: pandas_higher(df)}, 5)
    if mode == "one":
        class PerWindow:
            def _apply_transformer_func(self, df, func_list=None, pd_func_list=None):
                return super()._apply_transformer_func(df, func_list=func_list, pd_func_list=pd_func_list)

        part = X[:SLICE]
        for key, cls in (("ss", wtt.SummaryStatistics), ("hos", wtt.HigherOrderStatistics)):
            fast = cls(**params).fit(part)
            slow = type("PerWindow" + cls.__name__, (PerWindow, cls), {})(**params)
            slow.n_features_ = COLS  # fitted without running the slow route
            out[key + "_route"], slow_rows = H.median_time(lambda: slow._transform(part), 1, warmup=False)
            out[key + "_slice"], fast_rows = H.median_time(lambda: fast._transform(part), 7)
            np.testing.assert_allclose(fast_rows[0], slow_rows[0], rtol=1e-12, atol=1e-12)
    return out


def report(figures, args):
    one, every = figures["one"], figures["all"]
    lines = [
        "# Window features against pandas rolling",
        "",
        f"{ROWS:,} rows x {COLS} columns, look-back {LOOKBACK}, horizon 1: {ROWS - LOOKBACK:,} windows.  Ours: "
        "`fit_transform` (n_jobs 1 on one core, -1 on all cores).  pandas: `DataFrame.rolling` computing the same "
        "statistics, laid out as our matrix (one thread in both modes).  Medians of 5 interleaved runs.",
        "",
        "| transformer | ours, one core | pandas, one core | ratio | ours, all cores | pandas, all cores | ratio |",
        "|---|---|---|---|---|---|---|",
    ]
    for key, name in (("ss", "SummaryStatistics"), ("hos", "HigherOrderStatistics")):
        lines.append(f"| {name} | {H.fmt_time(one[key])} | {H.fmt_time(one[key + '_pandas'])} | "
                     f"{H.fmt_ratio(one[key + '_pandas'], one[key])} | {H.fmt_time(every[key])} | "
                     f"{H.fmt_time(every[key + '_pandas'])} | {H.fmt_ratio(every[key + '_pandas'], every[key])} |")
    lines += [
        "",
        f"The per-window route (a frame and `Series.agg` per window through `_apply_transformer_func`, joblib's "
        f"default of one worker) on the first {SLICE:,} rows, one run, against ours on that slice (`_transform`, "
        "one core):",
        "",
        "| transformer | per-window route | ours | ratio |",
        "|---|---|---|---|",
    ]
    for key, name in (("ss", "SummaryStatistics"), ("hos", "HigherOrderStatistics")):
        lines.append(f"| {name} | {H.fmt_time(one[key + '_route'])} | {H.fmt_time(one[key + '_slice'])} | "
                     f"{H.fmt_ratio(one[key + '_route'], one[key + '_slice'])} |")
    lines += ["", H.setup_lines(figures)]
    return "window_features_vs_pandas.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("ss_pandas", "hos_pandas"))
