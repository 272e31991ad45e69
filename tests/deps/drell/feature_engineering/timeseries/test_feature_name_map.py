"""The feature-name table, its lookup and random feature sets."""
import random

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
    pd_names, np_names = fnm.get_random_featureset(147)
    assert sorted(pd_names) == sorted(PANDAS)
    assert sorted(np_names) == sorted(set(fnm.MAPPING) - set(PANDAS) - set(HELPERS))
    for _ in range(50):
        pd_names, np_names = fnm.get_random_featureset(3)
        assert not set(np_names or []) & set(PANDAS + HELPERS) and set(pd_names or []) <= set(PANDAS)
        assert len(pd_names or []) + len(np_names or []) == 3


def test_draw_results_with_one_kind_only():
    random.seed(0)
    seen_pd_only = seen_np_only = False
    for _ in range(400):
        pd_names, np_names = fnm.get_random_featureset(1)
        seen_pd_only |= np_names is None and pd_names is not None
        seen_np_only |= pd_names is None and np_names is not None
    assert seen_pd_only and seen_np_only


@pytest.mark.parametrize("size, exc", [(148, ValueError), (-1, ValueError), (1.5, TypeError)])
def test_bad_sizes(size, exc):
    with pytest.raises(exc):
        fnm.get_random_featureset(size)
