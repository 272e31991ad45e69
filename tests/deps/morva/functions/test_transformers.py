"""Series transformers: difference and z-score against numpy, reproducible noise with
the requested moments."""
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.functions import transformers
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage


def frame_of(ts):
    df = ts.to_df()
    return df["timestamp"].to_numpy(), df["value"].to_numpy()


def test_difference_drops_the_first_tick():
    rng = np.random.default_rng(1)
    values = rng.normal(size=50)
    ticks = np.arange(100, 150)
    ts = morva.time_series(pd.DataFrame({"timestamp": ticks, "value": values}), ts_column="timestamp",
                           value_column="value")
    t, v = frame_of(ts.transform(transformers.difference()))
    np.testing.assert_array_equal(t, ticks[1:])
    np.testing.assert_allclose(v, np.diff(values), rtol=0, atol=1e-12)


def test_z_score_uses_the_sample_deviation_and_ignores_nan():
    values = np.random.default_rng(2).normal(3.0, 2.0, size=40)
    values[[4, 9]] = np.nan
    _, v = frame_of(morva.time_series(values).transform(transformers.z_score()))
    expected = (values - np.nanmean(values)) / np.nanstd(values, ddof=1)
    np.testing.assert_allclose(v, expected, rtol=0, atol=1e-12, equal_nan=True)
    _, flat = frame_of(morva.time_series([4.0, 4.0, math.nan]).transform(transformers.z_score()))
    np.testing.assert_array_equal(flat, [0.0, 0.0, math.nan])


@pytest.mark.parametrize("make, base, mean, sd", [
    (lambda: transformers.awgn(), 0.0, 0.0, 1.0),
    (lambda: transformers.awgn(mean=1.0, sd=0.2), 0.0, 1.0, 0.2),
    (lambda: transformers.mwgn(), 1.0, 1.0, 0.1),
])
def test_noise_moments(make, base, mean, sd):
    n = 100_000
    _, v = frame_of(morva.time_series(np.full(n, base)).transform(make()))
    assert abs(v.mean() - mean) < 3 * sd / math.sqrt(n)
    assert abs(v.std(ddof=1) - sd) < 3 * sd / math.sqrt(2 * n)


def test_noise_is_reproducible_from_process_start():
    code = ("import zentra_ts_libs.deps.morva as m\n"
            "from zentra_ts_libs.deps.morva.functions import transformers as T\n"
            "ts = m.time_series([0.0] * 4)\n"
            "print(ts.transform(T.awgn()).to_df().value.tolist(), ts.transform(T.mwgn(sd=1.0)).to_df().value.tolist())")
    runs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                           timeout=120) for _ in range(2)]
    assert runs[0].returncode == 0, runs[0].stderr
    assert runs[0].stdout == runs[1].stdout
    first = morva.time_series([0.0] * 4)
    assert not np.array_equal(frame_of(first.transform(transformers.awgn()))[1],
                              frame_of(first.transform(transformers.awgn()))[1])  # the generator advances


def test_bad_transformer_arguments():
    with pytest.raises(TSErrorWithMessage):
        transformers.awgn(sd=-1.0)
    with pytest.raises(TSErrorWithMessage):
        transformers.mwgn(mean=math.inf)
    with pytest.raises(TypeError):
        transformers.awgn(mean="1")
    with pytest.raises(TypeError, match="transformer"):
        morva.time_series([1.0]).transform(transformers)
