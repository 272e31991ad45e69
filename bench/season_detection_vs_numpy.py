"""Season detection: the engine's FFT season selector against the same rule written with
numpy.

The rule on both sides: remove the least-squares line; periodogram on N points (N the power
of two >= n, zero-padded); candidate peaks are local maxima of bins 1..N/2 at or above
max(10 % of the highest, 5 x the median, the 0.1 % false-alarm level of white noise); each
peak's period N / k is refined to the lag with the highest autocorrelation within
[0.9, 1.1] x N / k, kept when that autocorrelation exceeds 2 / sqrt(n); periods sorted by
peak power, and a period dividing a longer one found is dropped (a sub-season).  The
engine refines with the autocorrelation of the spectrum band around the peak; the numpy
side with the full autocorrelation (one FFT).  Both must report the same seasons; the
table says when they do not.
"""
import numpy as np

import _harness as H
from _series import SEED, context, s1

MAX_SEASONS = 2


def numpy_seasons(y, max_num=MAX_SEASONS):
    n = len(y)
    t = np.arange(n)
    x = y - np.polyval(np.polyfit(t, y, 1), t)
    N = 1 << (n - 1).bit_length()
    spectrum = np.fft.rfft(x, 2 * N)
    power = (spectrum.real ** 2 + spectrum.imag ** 2)[: N + 1: 2]  # the N-point periodogram, bins 0..N/2
    K = N // 2
    body = power[1:K + 1]
    median = float(np.median(body))
    threshold = max(0.1 * body.max(), 5 * median, median / np.log(2) * np.log(1000 * K))
    # local maxima: above the left neighbour, not below the right one (the last bin has none)
    right = np.r_[power[2:K + 1], -1.0]
    peaks = np.nonzero((body > power[:K]) & (body >= right) & (body >= threshold) & (body > 0))[0] + 1
    acf = np.fft.irfft(spectrum.real ** 2 + spectrum.imag ** 2)[:n] / float(np.dot(x, x))
    found = []
    for k in peaks:
        period = N / k
        first, last = max(int(np.floor(0.9 * period)), 2), min(int(np.ceil(1.1 * period)), n // 2)
        if first > last:
            continue
        lag = first + int(np.argmax(acf[first:last + 1]))
        if 2 * lag <= n and acf[lag] > 2 / np.sqrt(n):
            found.append((power[k], lag))
    found.sort(key=lambda c: -c[0])
    unique = list(dict.fromkeys(lag for _, lag in found))
    out = [L for L in unique if not any(P > L and P % L == 0 for P in unique)]
    return out[:max_num]


def single(n, period, seed=SEED):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 20 + 0.002 * t + 3 * np.sin(2 * np.pi * t / period) + rng.normal(0, 1, n)


CASES = (
    ("S1 (seasons 24 and 168; 24 divides 168)", 100_000, lambda n: s1(n)),
    ("S1 (seasons 24 and 168; 24 divides 168)", 10_000, lambda n: s1(n)),
    ("one season of 24 + noise N(0, 1)", 100_000, lambda n: single(n, 24)),
    ("one season of 37 + noise N(0, 1)", 100_000, lambda n: single(n, 37)),
)


def measure(mode, args):
    from zentra_ts_libs.deps.morva.data_structures.forecasting.SeasonSelector import SeasonSelector
    ctx = context()
    selector = SeasonSelector(ctx, ctx.packages.time_series.forecasting.util.RegularFFTSeasonSelector(0.0, 0))
    rows = []
    for name, n, make in CASES:
        y = make(n)
        t_eng, found = H.median_time(lambda: selector.get_multi_season_length(MAX_SEASONS, y), 7)
        t_np, period = H.median_time(lambda: numpy_seasons(y), 7)
        rows.append({"name": name, "n": n, "engine": t_eng, "numpy": t_np,
                     "found": [int(v) for v in found], "numpy_found": [int(v) for v in period]})
        print(f"  {name}, n={n}: engine {H.fmt_time(t_eng)} -> {rows[-1]['found']}, numpy {H.fmt_time(t_np)} "
              f"-> {rows[-1]['numpy_found']}", flush=True)
    return {"rows": rows}


def report(figures, args):
    lines = [
        "# Season detection: engine against the same rule in numpy",
        "",
        "Engine: `SeasonSelector(RegularFFTSeasonSelector(0.0, 0)).get_multi_season_length(2, y)`. numpy: the same "
        "rule (line removed; N-point periodogram, N the power of two >= n; local maxima of bins 1..N/2 at or above "
        "max(10 % of the highest, 5 x median, white-noise 0.1 % false-alarm level); each period refined to the "
        "autocorrelation maximum within +-10 % and kept when that autocorrelation exceeds 2 / sqrt(n); strongest "
        "first; a period dividing a longer one dropped), the autocorrelation by one FFT. The engine refines on the "
        "spectrum band around the peak instead of the "
        "full autocorrelation. Times: medians of 7 runs after a warm-up in one process, one pinned CPU (both "
        "sides serial).",
        "",
        H.setup_lines(figures),
        "",
        "| Series | n | Engine | numpy | Speed-up | Seasons: engine / numpy | Same? |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in figures["one"]["rows"]:
        same = "yes" if r["found"] == r["numpy_found"] else "no: the two rules' refinements disagree"
        lines.append(f"| {r['name']} | {r['n']:,} | {H.fmt_time(r['engine'])} | {H.fmt_time(r['numpy'])} "
                     f"| {H.fmt_ratio(r['numpy'], r['engine'])} | {r['found']} / {r['numpy_found']} | {same} |")
    return "season_detection_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, modes=("one",))
