"""The feature-name table, its lookup and random feature sets."""
import random

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.feature_engineering.timeseries import feature_name_map as fnm
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import functions as fn

PANDAS = ["mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt"]
HELPERS = ["check_single_dimensional_array", "remove_nan_single_dimensional_array",
           "remove_zero_single_dimensional_array"]


def test_table_layout():
    keys = list(fnm.MAPPING)
    assert len(keys) == len(set(keys)) == 150
    assert keys[0] == "check_single_dimensional_array" and keys[11:20] == PANDAS and keys[-1] == "length"
    assert keys[25:27] == ["absoluate_sum_of_change", "trend_slop"] and keys[147:149] == ["haar_band_features",
                                                                                       "identity"]
    for key, value in fnm.MAPPING.items():
        if key in PANDAS:
            assert value == key
        else:
            expected = "absoluate_sum_of_changes" if key == "absoluate_sum_of_change" else key
            assert value is getattr(fn, expected) and getattr(fnm, expected) is value


@pytest.mark.parametrize(
    "name, expected",
    [("mean", "mean"), ("kurt", "kurt"), ("kurtosis", fn.kurtosis), ("sum_values", fn.sum_values),
     ("minimum", fn.minimum), ("maximum", fn.maximum), ("absoluate_sum_of_change", fn.absoluate_sum_of_changes),
     ("mean_second_derivate_central", fn.mean_second_derivate_central), ("identity", fn.identity),
     ("length", fn.length)],
)
def test_mapper(name, expected):
    assert fnm.mapper(name) == expected
    assert fnm.mapper(name=name) is fnm.mapper(name)


@pytest.mark.parametrize("name", ["absoluate_sum_of_changes", "mean_second_derivative_central", "Mean", "var"])
def test_mapper_unknown_names(name):
    with pytest.raises(KeyError) as e:
        fnm.mapper(name)
    assert e.value.args == (name,)


def test_module_attributes():
    assert fnm.random is random
    assert fnm.mean is fn.mean and fnm.mean_second_derivative_central is fn.mean_second_derivative_central
    assert not hasattr(fnm, "kurt")
    with pytest.raises(TypeError):
        fnm.mapper()
    with pytest.raises(TypeError):
        fnm.get_random_featureset(1, 2)


@pytest.mark.parametrize("size", [0, 0.0])
def test_empty_draw_leaves_the_generator(size):
    random.seed(3)
    state = random.getstate()
    assert fnm.get_random_featureset(size) == (None, None)
    assert random.getstate() == state


def test_draws():
    random.seed(11)
    first = fnm.get_random_featureset(12)
    random.seed(11)
    assert fnm.get_random_featureset(feature_set_size=12) == first
    pd_names, np_names = fnm.get_random_featureset(150)
    assert sorted(pd_names) == sorted(PANDAS)
    assert sorted(np_names) == sorted(set(fnm.MAPPING) - set(PANDAS)) and set(HELPERS) <= set(np_names)
    for _ in range(50):
        pd_names, np_names = fnm.get_random_featureset(3)
        assert not set(np_names or []) & set(PANDAS) and set(pd_names or []) <= set(PANDAS)
        assert len(pd_names or []) + len(np_names or []) == 3


@pytest.mark.parametrize("seed, size", [(0, 1), (5, 12), (7, 147), (9, 150)])
def test_draw_is_random_sample_of_every_key_in_map_order(seed, size):
    random.seed(seed)
    drawn = random.sample(list(fnm.MAPPING), size)
    after = random.getstate()
    random.seed(seed)
    pd_names, np_names = fnm.get_random_featureset(size)
    assert pd_names == ([n for n in drawn if n in PANDAS] or None)
    assert np_names == ([n for n in drawn if n not in PANDAS] or None)
    assert random.getstate() == after


def test_draw_results_with_one_kind_only():
    random.seed(0)
    seen_pd_only = seen_np_only = False
    for _ in range(400):
        pd_names, np_names = fnm.get_random_featureset(1)
        seen_pd_only |= np_names is None and pd_names is not None
        seen_np_only |= pd_names is None and np_names is not None
    assert seen_pd_only and seen_np_only


@pytest.mark.parametrize("size, exc", [(151, ValueError), (-1, ValueError), (1.5, TypeError)])
def test_bad_sizes_raise_the_sampling_routines_error(size, exc):
    with pytest.raises(exc) as own:
        random.sample(list(fnm.MAPPING), size)
    with pytest.raises(exc) as got:
        fnm.get_random_featureset(size)
    assert got.value.args == own.value.args


def two_windows():
    steps = np.arange(16)
    return (pd.Series(np.linspace(1, 3, 16) + np.sin(steps)), pd.Series(np.linspace(5, 9, 16) + 0.5 * np.cos(steps)))


def test_every_drawn_name_gives_numbers_of_a_fixed_width_per_window():
    pd_names, np_names = fnm.get_random_featureset(150)
    widths = {}
    for window in two_windows():
        for name in pd_names + np_names:
            value = fnm.mapper(name)
            result = window.agg(value) if name in PANDAS else value(window)
            numbers = np.asarray(result, dtype=float)  # numbers only (NaN allowed)
            assert widths.setdefault(name, numbers.size) == numbers.size, name
    assert all(widths[name] == 1 for name in HELPERS + PANDAS)


def test_window_feature_frame_of_every_name():
    from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import TimeTensorTransformer

    pd_names, np_names = fnm.get_random_featureset(150)
    frames = [TimeTensorTransformer()._apply_transformer_func(pd.DataFrame({0: w}), np_names, pd_names)
              for w in two_windows()]
    assert frames[0].shape[0] == 1 and list(frames[0].columns) == list(frames[1].columns)
    assert np.asarray(frames[0], dtype=float).shape == frames[0].shape
    for name in HELPERS:
        assert "c0_" + name in frames[0].columns
    window = two_windows()[0].to_numpy()
    assert frames[0]["c0_remove_nan_single_dimensional_array"].item() == 16
    assert frames[0]["c0_check_single_dimensional_array"].item() == 1.0
    assert frames[0]["c0_remove_zero_single_dimensional_array"].item() == np.count_nonzero(window)
