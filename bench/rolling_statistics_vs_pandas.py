"""advance_summary_statistics against the same table computed with pandas' grouped rolling apply.

Case: a seeded sensor table of 20 assets x 2,000 readings x 4 variables, the 13 default methods,
`min_periods` 10; once with a count window of 48 ("record") and once with "2D" over hourly
date-times ("time").  Peer: per feature, `groupby(asset).rolling(...).apply(g, raw=True)` with
numpy versions of the same 13 definitions, joined back in row order.  One core: both sides on one
CPU (our thread cap 1).  All cores: ours on the thread pool, the peer split by asset over a process
pool of the same size.  Also timed: the Parts' own route (`rolling(...).apply(f)`, raw=False, with
the window feature functions) on one asset, against ours on that asset.
"""
import multiprocessing
import os

import numpy as np
import pandas as pd

import _harness as H

ASSETS, READINGS, VARS, MIN_PERIODS = 20, 2_000, 4, 10
METHODS = ["rate_of_change", "sum_of_change", "absoluate_sum_of_changes", "trend_slop", "abs_energy",
           "mean_abs_change", "mean_change", "mean_second_derivate_central", "count_above_mean", "count_below_mean",
           "last_location_of_maximum", "first_location_of_maximum", "corr_coefficient"]
CASES = {"record": 48, "time": "2D"}
RUNS = 3


def table():
    rng = np.random.default_rng(45)
    start = pd.Timestamp("2022-01-01")
    frames = []
    for a in range(ASSETS):
        values = rng.normal(size=(READINGS, VARS)).cumsum(axis=0)
        f = pd.DataFrame(values, columns=[f"s{k}" for k in range(VARS)])
        f.insert(0, "t", start + pd.to_timedelta(np.arange(READINGS), unit="h"))
        f.insert(0, "asset", f"a{a:02d}")
        frames.append(f)
    df = pd.concat(frames, ignore_index=True)
    return df.sample(frac=1.0, random_state=3).reset_index(drop=True)  # readings in no particular order


# ------------------------------------------------------------------ numpy versions of the 13 definitions

def _slope_r(x):
    t = np.arange(len(x), dtype=float)
    tc, xc = t - t.mean(), x - x.mean()
    sxx, sxy, syy = tc @ tc, tc @ xc, xc @ xc
    return sxy / sxx, (0.0 if syy == 0 else max(-1.0, min(1.0, sxy / np.sqrt(sxx * syy))))


NUMPY = {
    "rate_of_change": lambda x: (x[-1] - x[0]) / len(x) if len(x) > 1 else np.nan,
    "sum_of_change": lambda x: np.sum(np.diff(x)) if len(x) > 1 else np.nan,
    "absoluate_sum_of_changes": lambda x: np.sum(np.abs(np.diff(x))) if len(x) > 1 else np.nan,
    "trend_slop": lambda x: _slope_r(x)[0],
    "abs_energy": lambda x: np.dot(x, x),
    "mean_abs_change": lambda x: np.mean(np.abs(np.diff(x))),
    "mean_change": lambda x: np.mean(np.diff(x)),
    "mean_second_derivate_central": lambda x: np.mean((x[:-2] - 2 * x[1:-1] + x[2:]) / 2),
    "count_above_mean": lambda x: np.sum(x > x.mean()),
    "count_below_mean": lambda x: np.sum(x < x.mean()),
    "last_location_of_maximum": lambda x: (len(x) - np.argmax(x[::-1])) / len(x),
    "first_location_of_maximum": lambda x: np.argmax(x) / len(x),
    "corr_coefficient": lambda x: _slope_r(x)[1],
}


def peer(df, window):
    """The result table a user would build: per feature, a grouped rolling apply, joined back by row."""
    out = df[["asset", "t"] + [f"s{k}" for k in range(VARS)]].rename(columns={"asset": "asset_id", "t": "datetime"})
    ordered = df.sort_values(["asset", "t"], kind="mergesort")
    grouped = ordered.groupby("asset")
    for m in METHODS:
        for k in range(VARS):
            v = f"s{k}"
            if isinstance(window, str):
                r = grouped.rolling(window, on="t", min_periods=MIN_PERIODS)[v]
            else:
                r = grouped[v].rolling(window, min_periods=MIN_PERIODS)
            # the grouped result comes in the order of `ordered`: assets ascending, dates within
            col = pd.Series(r.apply(NUMPY[m], raw=True).to_numpy(), index=ordered.index)
            out[f"{v}__{m}__{window}"] = col.reindex(df.index).to_numpy()
    return out


def _peer_part(args):
    return peer(*args)


def peer_pool(df, window, processes):
    parts = [(g, window) for _, g in df.groupby("asset")]
    with multiprocessing.get_context("fork").Pool(processes) as pool:
        results = pool.map(_peer_part, parts)
    return pd.concat(results).loc[df.index]


def ours(df, window):
    from zentra_ts_libs.deps.drell.feature_engineering.timeseries import rolling_statistics_features as rs
    return rs.advance_summary_statistics(df, window, [f"s{k}" for k in range(VARS)], "asset", "t",
                                         min_periods=MIN_PERIODS, aggregation_type="record" if not isinstance(
                                             window, str) else "time")


def parts_route(block, window):
    """The Parts' route on one asset: rolling(...).apply(f) with the window feature functions."""
    from zentra_ts_libs.deps.drell.feature_engineering.timeseries import functions as fn
    frame = block.sort_values("t", kind="mergesort").set_index("t")[[f"s{k}" for k in range(VARS)]]
    roll = frame.rolling(window, min_periods=MIN_PERIODS)
    return [roll.apply(getattr(fn, m)) for m in METHODS]


def measure(mode, args):
    H.quiet()
    df = table()
    processes = 1 if mode == "one" else H.all_cores()
    out = {}
    one_asset = df[df["asset"] == "a00"]
    for case, window in CASES.items():
        a = ours(df, window)
        t_ours, _ = H.median_time(lambda: ours(df, window), RUNS)
        if mode == "one":
            t_peer, b = H.median_time(lambda: peer(df, window), 1, warmup=False)
        else:
            t_peer, b = H.median_time(lambda: peer_pool(df, window, processes), 1, warmup=False)
        stats = [c for c in a.columns[6:]]
        diff = np.nanmax(np.abs(a[stats].to_numpy() - b[stats].to_numpy()) / np.maximum(1.0, np.abs(b[stats].to_numpy())))
        same_nan = bool((a[stats].isna().to_numpy() == b[stats].isna().to_numpy()).all())
        t_part, _ = H.median_time(lambda: parts_route(one_asset, window), 1, warmup=False)
        t_ours_one, _ = H.median_time(lambda: ours(one_asset, window), RUNS)
        out[case] = {"ours": t_ours, "peer": t_peer, "diff": float(diff), "same_nan": same_nan,
                     "part": t_part, "ours_one": t_ours_one}
    out["processes"] = processes
    return out


def report(figures, args):
    one, all_ = figures["one"], figures["all"]
    lines = [
        "# Rolling advanced statistics per asset against pandas' grouped rolling apply",
        "",
        f"`advance_summary_statistics` with its 13 default methods on a seeded sensor table of {ASSETS} assets x "
        f"{READINGS:,} readings x {VARS} variables (rows shuffled), `min_periods` {MIN_PERIODS}: a count window of "
        "48 ('record') and '2D' over hourly date-times ('time'). Peer: per feature, `groupby(asset).rolling(...)"
        ".apply(g, raw=True)` with numpy versions of the same 13 definitions, joined back in row order; on all "
        f"cores split by asset over a process pool of {all_['processes']} processes. Ours: medians of {RUNS} runs; "
        "the peer runs once.",
        "",
        H.setup_lines(figures),
        "",
        "| Window | Ours (one core) | Peer (one core) | Peer / ours | Ours (all cores) | Peer (all cores) | Peer / ours "
        "| Largest relative difference | Same missing cells |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for case, window in CASES.items():
        o, a = one[case], all_[case]
        lines.append(
            f"| {case} ({window}) | {H.fmt_time(o['ours'])} | {H.fmt_time(o['peer'])} | {H.fmt_ratio(o['peer'], o['ours'])} "
            f"| {H.fmt_time(a['ours'])} | {H.fmt_time(a['peer'])} | {H.fmt_ratio(a['peer'], a['ours'])} "
            f"| {o['diff']:.1e} | {'yes' if o['same_nan'] else 'no'} |")
    lines += [
        "",
        "The route of a plain rolling apply with the window feature functions (`rolling(...).apply(f)`, raw=False, "
        "one Series and one Python call per window, variable and method), on one asset (one core):",
        "",
        "| Window | Ours, one asset | rolling(...).apply(f), one asset | Ratio |",
        "|---|---|---|---|",
    ]
    for case, window in CASES.items():
        o = one[case]
        lines.append(f"| {case} ({window}) | {H.fmt_time(o['ours_one'])} | {H.fmt_time(o['part'])} "
                     f"| {H.fmt_ratio(o['part'], o['ours_one'])} |")
    lines += ["", "The simple, higher-order and pairwise statistics are pandas' own rolling statistics on both "
              "sides; no ratio is claimed for them."]
    return "rolling_statistics_vs_pandas.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("peer",))
