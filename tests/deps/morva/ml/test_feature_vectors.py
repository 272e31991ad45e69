"""prepare_predictions: one function at two paths, the window rule on series and
multi-series, scalar and vector values, against a direct reading of the rule."""
import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.morva.data_structures.ml.data_preparation import FeatureVectors
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
from zentra_ts_libs.deps.morva.ml import feature_vectors
from zentra_ts_libs.deps.morva.multi_time_series import multi_time_series
from zentra_ts_libs.deps.morva.time_series import time_series


def series(ticks, values):
    return time_series(pd.DataFrame({"t": ticks, "v": values}), ts_column="t", value_column="v")


def windows(ts, T, s):
    """The keywords of the attention models for T samples s ticks apart."""
    return feature_vectors.prepare_predictions(
        data_time_series=ts, left_delta=s * (T - 1), right_delta=s,
        label_range=(s * (T - 1) + 1, s * T), feature_range=(0, s * (T - 1)))


def rule(key, ticks, values, left, right, label, feature):
    """The window rule read literally, for ticks in order."""
    out = []
    for t in ticks:
        if t - left < ticks[0] or t + right > ticks[-1]:
            continue
        s = t - left
        labels = [v for u, v in zip(ticks, values) if s + label[0] <= u <= s + label[1]]
        features = [v for u, v in zip(ticks, values) if s + feature[0] <= u <= s + feature[1]]
        out.append((key, labels, features))
    return out


def test_one_function_at_both_paths():
    assert feature_vectors.prepare_predictions is FeatureVectors.prepare_predictions


@pytest.mark.parametrize("T, s, n, first", [
    (5, 1, 6, (None, [50.0], [0.0, 10.0, 20.0, 30.0, 40.0])),
    (4, 3, 7, (None, [120.0], [0.0, 30.0, 60.0, 90.0])),
    (1, 2, 10, (None, [20.0], [0.0])),
])
def test_windows_hold_the_samples_and_the_one_following_label(T, s, n, first):
    ticks = list(range(0, 10 * s + 1, s))
    items = windows(series(ticks, [10.0 * t for t in ticks]), T, s)
    assert len(items) == n and items[0] == first
    assert all(len(f) == T and len(lab) == 1 for _, lab, f in items)
    assert items == windows(series(ticks, [10.0 * t for t in ticks]), T, s)  # deterministic
    assert all(lab[0] == f[-1] + 10.0 * s for _, lab, f in items)


def test_irregular_ticks_with_repeats_follow_the_rule():
    rng = np.random.default_rng(3)
    ticks = sorted(rng.integers(0, 40, 60).tolist())
    values = rng.normal(size=60).tolist()
    ts = series(ticks, values)
    for args in [(4, 1, (5, 5), (0, 4)), (3, 2, (1, 6), (-2, 2)), (0, 0, (0, 0), (0, 0)), (5, 3, (9, 2), (1, 0))]:
        got = FeatureVectors.prepare_predictions(ts, *args)
        assert [tuple(i) for i in got] == rule(None, ticks, values, *args)


def test_multi_series_members_in_key_order_with_vector_values():
    wide = pd.DataFrame({"t": [0, 1, 2, 3], "a": [1.0, 2.0, 3.0, 4.0], "b": [5.0, 6.0, 7.0, 8.0]})
    members = {10: series([0, 1, 2], [1.0, 2.0, 3.0]), 2: time_series(wide, ts_column="t")}
    items = windows(multi_time_series(members), 2, 1)
    assert items == [(10, [3.0], [1.0, 2.0]),
                     (2, [[3.0, 7.0]], [[1.0, 5.0], [2.0, 6.0]]),
                     (2, [[4.0, 8.0]], [[2.0, 6.0], [3.0, 7.0]])]


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(left_delta=1.5), TSErrorWithMessage, "left_delta must be a whole number"),
    (dict(right_delta="1"), TypeError, "'right_delta' must be int"),
    (dict(label_range=(1,)), TypeError, "'label_range' must be a pair"),
    (dict(feature_range=(0, 0.5)), TSErrorWithMessage, "feature_range must be a whole number"),
    (dict(data_time_series=[1.0, 2.0]), TypeError, "'data_time_series' must be a TimeSeries"),
])
def test_bad_arguments_are_refused(kwargs, error, text):
    call = dict(data_time_series=series([0, 1, 2], [1.0, 2.0, 3.0]), left_delta=1, right_delta=1,
                label_range=(2, 2), feature_range=(0, 1))
    call.update(kwargs)
    with pytest.raises(error, match=text):
        feature_vectors.prepare_predictions(**call)


def test_whole_floats_and_empty_series():
    assert windows(series([0, 1, 2], [1.0, 2.0, 3.0]), 2.0, 1.0) == [(None, [3.0], [1.0, 2.0])]
    assert windows(time_series([]), 3, 1) == []
