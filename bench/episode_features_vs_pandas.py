"""extract_features against the same extraction written with pandas.

Case: a seeded long table of 2,000 episodes x 500 observations x 8 data columns (rows shuffled,
values rounded to two decimals so that the recurrence features have something to count).

Row 1, minimal preset (8 calculators).  Peer: a sort by (id, time), then
`groupby(id)[columns].agg(["sum", "median", "mean", "size", "std", "max", "min"])` and
`var(ddof=0)`: pandas' cythonised aggregations.
Row 2, the efficient preset's 30 parameterless calculators.  Peer: the same sort, then
`groupby(id)[columns].agg([...])` with pandas' names where pandas has them (sum, min, max,
median, std, mean, skew) and numpy functions of the same definitions for the rest.
Both sides must agree to 1e-9 relative on every feature.

One core: ours with one thread, the peer in one process.  All cores: ours on the thread pool,
the peer split by episode over a process pool of the same size (the split is not timed: each
worker holds its share of the table already).  Row 3 times the extractor's `transform` on the
same episodes given as one data frame per episode (stacking them is pandas' work), minimal preset.
"""
import contextlib
import io
import os
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pandas as pd

import _harness as H

EPISODES, LENGTH, COLUMNS = 2_000, 500, 8
NAMES = [f"c{k}" for k in range(COLUMNS)]
RUNS = 3


def table():
    rng = np.random.default_rng(7)
    n = EPISODES * LENGTH
    data = {"id": np.repeat(np.arange(EPISODES), LENGTH), "time": np.tile(np.arange(LENGTH, dtype=float), EPISODES)}
    for name in NAMES:
        data[name] = np.round(rng.normal(size=n), 2)
    return pd.DataFrame(data).sample(frac=1.0, random_state=1).reset_index(drop=True)


# ------------------------------------------------------------------ the numpy definitions

def _strike(mask):
    best = run = 0
    for v in mask:
        run = run + 1 if v else 0
        best = max(best, run)
    return best


def _mean(x):
    # the left-to-right sum (numpy's cumulative sum), so that values tied with the mean compare alike
    return np.cumsum(x)[-1] / len(x)


def _recurrence(x):
    return np.unique(x, return_counts=True)


def kurtosis(x):
    d = x - x.mean()
    m2 = np.mean(d * d)
    return np.mean(d ** 4) / (m2 * m2) - 3.0


def absoluate_sum_of_change(x):
    return np.sum(np.abs(np.diff(x)))


def abs_energy(x):
    return np.dot(x, x)


def mean_abs_change(x):
    return np.mean(np.abs(np.diff(x)))


def mean_change(x):
    return np.mean(np.diff(x))


def mean_second_derivate_central(x):
    return np.mean((x[2:] - 2 * x[1:-1] + x[:-2]) / 2.0)


def count_above_mean(x):
    return int(np.sum(x > _mean(x)))


def count_below_mean(x):
    return int(np.sum(x < _mean(x)))


def last_location_of_maximum(x):
    return 1.0 - np.argmax(x[::-1]) / len(x)


def last_location_of_minimum(x):
    return 1.0 - np.argmin(x[::-1]) / len(x)


def first_location_of_maximum(x):
    return np.argmax(x) / len(x)


def first_location_of_minimum(x):
    return np.argmin(x) / len(x)


def longest_strike_below_mean(x):
    return _strike(x < _mean(x))


def longest_strike_above_mean(x):
    return _strike(x > _mean(x))


def percentage_of_reoccurring_datapoints_to_all_datapoints(x):
    _, c = _recurrence(x)
    return np.sum(c > 1) / len(c)


def percentage_of_reoccurring_values_to_all_values(x):
    _, c = _recurrence(x)
    return np.sum(c[c > 1]) / len(x)


def sum_of_reoccurring_values(x):
    u, c = _recurrence(x)
    return np.sum(u[c > 1])


def sum_of_reoccurring_data_points(x):
    u, c = _recurrence(x)
    return np.sum(u[c > 1] * c[c > 1])


def variance(x):
    return np.var(x)


def variance_larger_than_standard_deviation(x):
    v = np.var(x)
    return bool(v > np.sqrt(v))


def has_duplicate_max(x):
    return bool(np.sum(x == np.max(x)) >= 2)


def has_duplicate_min(x):
    return bool(np.sum(x == np.min(x)) >= 2)


def has_duplicate(x):
    return bool(len(np.unique(x)) != len(x))


def numpy_calc(f):
    def g(s):
        return f(s.to_numpy())
    g.__name__ = f.__name__
    return g


PANDAS_NAME = {"mean": "mean", "sum_values": "sum", "minimum": "min", "maximum": "max", "median": "median",
               "std": "std", "skew": "skew"}


def efficient_names():
    from zentra_ts_libs.deps.drell.feature_engineering.timeseries import episode_features as ef
    return [k for k, v in ef.EfficientFCParameters().items() if v is None]


def peer_minimal(X):
    g = X.sort_values(["id", "time"], kind="stable").groupby("id")[NAMES]
    a = g.agg(["sum", "median", "mean", "size", "std", "max", "min"])
    v = g.var(ddof=0)
    v.columns = pd.MultiIndex.from_product([NAMES, ["variance"]])
    return pd.concat([a, v], axis=1)


def peer_efficient(X):
    funcs = []
    for name in efficient_names():
        funcs.append(PANDAS_NAME.get(name) or numpy_calc(globals()[name]))
    return X.sort_values(["id", "time"], kind="stable").groupby("id")[NAMES].agg(funcs)


PEERS = {"minimal": peer_minimal, "efficient": peer_efficient}


def _peer_part(args):
    kind, part = args
    return PEERS[kind](part)


# ------------------------------------------------------------------ comparison

def compare(ours, peer, kind):
    """Largest relative difference over every feature (values near 0 measured against the column's
    median size); the peer's labels follow pandas' names."""
    rename = {"sum": "sum", "median": "median", "mean": "mean", "size": "length", "std": "std", "max": "maximum",
              "min": "minimum", "variance": "variance"}
    worst = 0.0
    for (column, calc) in peer.columns:
        if kind == "minimal":
            name = rename[calc]
        else:
            reverse = {v: k for k, v in PANDAS_NAME.items()}
            name = reverse.get(calc, calc)
        a = ours[f"{column}__{name}"].to_numpy(float)
        b = peer[(column, calc)].to_numpy(float)
        # relative to the value, or to the column's typical size where a sum cancels to about 0
        scale = np.maximum(np.abs(b), max(float(np.median(np.abs(b))), 1e-300))
        diff = np.where(a == b, 0.0, np.abs(a - b) / scale)
        worst = max(worst, float(np.max(diff)))
    assert worst < 1e-9, f"{kind}: the two sides differ by {worst}"
    return worst


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.drell.feature_engineering.timeseries import episode_features as ef
    X = table()
    workers = 1 if mode == "one" else H.all_cores()
    settings = {"minimal": ef.MinimalFCParameters(), "efficient": dict.fromkeys(efficient_names())}

    def ours(kind):
        with contextlib.redirect_stdout(io.StringIO()):
            return ef.extract_features(X, "id", "time", None, None, settings[kind], 1)

    out = {}
    pool = ProcessPoolExecutor(workers) if workers > 1 else None
    try:
        parts = None
        if pool is not None:
            ids = np.array_split(np.arange(EPISODES), workers)
            parts = [X[X["id"].isin(chunk)] for chunk in ids]
            list(pool.map(_peer_part, [("minimal", p.iloc[:1000]) for p in parts]))  # start the workers
        for kind in ("minimal", "efficient"):
            runs = RUNS if kind == "minimal" else 1
            if pool is None:
                peer_t, peer = H.median_time(lambda: PEERS[kind](X), runs, warmup=kind == "minimal")
            else:
                peer_t, pieces = H.median_time(lambda: list(pool.map(_peer_part, [(kind, p) for p in parts])), runs,
                                               warmup=kind == "minimal")
                peer = pd.concat(pieces)
            ours_t, mine = H.median_time(lambda: ours(kind), RUNS)
            out[kind] = dict(ours=ours_t, peer=peer_t, diff=compare(mine, peer, kind), features=mine.shape[1])
    finally:
        if pool is not None:
            pool.shutdown()

    frames = pd.DataFrame({"eid": np.arange(EPISODES),
                           "data": [g.drop(columns="id") for _, g in X.sort_values(["id", "time"]).groupby("id")]})
    e = ef.TSFreshFeatureExtractor(episode_id="eid", episode_data_column="data", time_id="time", settings="minimal")

    def transform():
        with contextlib.redirect_stdout(io.StringIO()):
            return e.transform(frames)

    t_transform, result = H.median_time(transform, RUNS)
    out["transform"] = dict(ours=t_transform, shape=list(result.shape))
    return out


def report(figures, args):
    lines = ["# Episode feature extraction against pandas", "",
             f"{EPISODES:,} episodes x {LENGTH} observations x {COLUMNS} data columns (rows shuffled).", "",
             "| case | one core: ours | pandas | ratio | all cores: ours | pandas (process pool) | ratio | "
             "largest relative difference |",
             "|---|---|---|---|---|---|---|---|"]
    for kind, label in (("minimal", "minimal preset (8 calculators)"),
                        ("efficient", "efficient preset, 30 parameterless calculators")):
        one, all_ = figures["one"][kind], figures["all"][kind]
        lines.append(f"| {label}, {one['features']} features | {H.fmt_time(one['ours'])} | "
                     f"{H.fmt_time(one['peer'])} | {H.fmt_ratio(one['peer'], one['ours'])} | "
                     f"{H.fmt_time(all_['ours'])} | {H.fmt_time(all_['peer'])} | "
                     f"{H.fmt_ratio(all_['peer'], all_['ours'])} | {max(one['diff'], all_['diff']):.1e} |")
    t1, ta = figures["one"]["transform"], figures["all"]["transform"]
    lines.append(f"| `transform` end to end, minimal preset, {t1['shape'][0]} x {t1['shape'][1]} | "
                 f"{H.fmt_time(t1['ours'])} | - | - | {H.fmt_time(ta['ours'])} | - | - | - |")
    lines += ["", "The peer's time includes its sort; ours includes the sort, the kernels, the feature table and "
              "the two prints (sent to a buffer).  `transform` adds the stacking of the 2,000 episode frames with "
              "`pandas.concat` before the extraction.", "", H.setup_lines(figures)]
    return "episode_features_vs_pandas.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("peer",))
