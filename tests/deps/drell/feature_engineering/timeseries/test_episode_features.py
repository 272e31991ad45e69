"""Episode feature extraction: presets, extract_features, the extractor and its group extractors."""
import logging
import os
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.feature_selection import SelectKBest, f_classif
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeClassifier

from zentra_ts_libs.deps.drell.feature_engineering.timeseries import episode_features as ef
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import feature_name_map as fnm
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import functions as fn
from zentra_ts_libs.deps.drell.utils import episode_feature_tools as tools

TWENTIETHS = [k * 0.05 for k in range(1, 20)]
GROUPS = [ef.StatisticalFeatureExtractor, ef.FFTFeatureExtractor, ef.EntropyFeatureExtractor,
          ef.CWTFeatureExtractor, ef.ExpensiveFeatureExtractor, ef.QuantileFeatureExtractor]
PARAMETERLESS = [k for k, v in ef.ComprehensiveFCParameters().items() if v is None] + ["sum", "length"]
PANDAS_NAMES = ["mean", "median", "std", "skew", "kurt", "sum", "max", "min", "count"]


def exact(a, b):
    """Equal values of equal type (NaN equal to NaN)."""
    assert type(a) is type(b), (a, b)
    assert a == b or (a != a and b != b), (a, b)


# ------------------------------------------------------------------ presets

@pytest.mark.parametrize("make, entries, dicts, pieces", [
    (ef.MinimalFCParameters, 8, 0, 8), (ef.EfficientFCParameters, 42, 99, 129),
    (ef.ComprehensiveFCParameters, 43, 104, 134)])
def test_preset_counts_and_fresh_structures(make, entries, dicts, pieces):
    a, b = make(), make()
    assert len(a) == entries and sum(len(v) for v in a.values() if v is not None) == dicts
    assert len(tools.breakdown_tsfresh_params(a)) == pieces
    assert a == b and a is not b
    for key, value in a.items():
        if value is not None:
            assert value is not b[key] and all(x is not y for x, y in zip(value, b[key]))
    first = next(iter(a))
    del a[first]
    assert first in make()


def test_minimal_preset_order():
    assert ef.MinimalFCParameters() == dict.fromkeys(
        ["sum", "median", "mean", "length", "std", "variance", "maximum", "minimum"])
    assert list(ef.MinimalFCParameters()) == ["sum", "median", "mean", "length", "std", "variance", "maximum",
                                              "minimum"]


def test_comprehensive_preset_table():
    p = ef.ComprehensiveFCParameters()
    assert list(p) == [
        "mean", "sum_values", "minimum", "maximum", "median", "std", "variance", "skew", "kurtosis", "quantile",
        "absoluate_sum_of_change", "abs_energy", "mean_abs_change", "mean_change", "mean_second_derivate_central",
        "count_above_mean", "count_below_mean", "last_location_of_maximum", "last_location_of_minimum",
        "first_location_of_maximum", "first_location_of_minimum", "ratio_beyond_r_sigma",
        "large_standard_deviation", "longest_strike_below_mean", "longest_strike_above_mean",
        "percentage_of_reoccurring_datapoints_to_all_datapoints", "percentage_of_reoccurring_values_to_all_values",
        "sum_of_reoccurring_values", "sum_of_reoccurring_data_points", "variance_larger_than_standard_deviation",
        "has_duplicate_max", "has_duplicate_min", "has_duplicate", "approximate_entropy",
        "time_reversal_asymmetry_statistic", "c3", "cid_ce", "ar_coefficient", "symmetry_looking",
        "energy_ratio_by_chunks", "index_mass_quantile", "friedrich_coefficients", "max_langevin_fixed_point"]
    quantiles = [0.1, 0.2, 0.3, 0.4, 0.6, 0.7, 0.8, 0.9]
    expected = {
        "quantile": [{"q": q} for q in quantiles],
        "ratio_beyond_r_sigma": [{"r": r} for r in (0.5, 1, 1.5, 2, 2.5, 3, 5, 6, 7, 10)],
        "large_standard_deviation": [{"r": r} for r in TWENTIETHS],
        "approximate_entropy": [{"m": 2, "r": r} for r in (0.1, 0.3, 0.5, 0.7, 0.9)],
        "time_reversal_asymmetry_statistic": [{"lag": 1}, {"lag": 2}, {"lag": 3}],
        "c3": [{"lag": 1}, {"lag": 2}, {"lag": 3}],
        "cid_ce": [{"normalize": True}, {"normalize": False}],
        "ar_coefficient": [{"coeff": c, "k": 10} for c in range(11)],
        "symmetry_looking": [{"r": 0.0}] + [{"r": r} for r in TWENTIETHS],
        "energy_ratio_by_chunks": [{"num_segments": 10, "segment_focus": s} for s in range(10)],
        "index_mass_quantile": [{"q": q} for q in quantiles],
        "friedrich_coefficients": [{"coeff": c, "m": 3, "r": 30} for c in range(4)],
        "max_langevin_fixed_point": [{"m": 3, "r": 30}],
    }
    for key, value in p.items():
        want = expected.get(key)
        assert (value is None) == (want is None), key
        if want is not None:
            assert len(value) == len(want)
            for got, w in zip(value, want):
                assert list(got) == list(w), key
                for k in w:
                    exact(got[k], w[k])
    assert p["large_standard_deviation"][2]["r"] == 0.15000000000000002
    assert type(p["ratio_beyond_r_sigma"][1]["r"]) is int and type(p["ratio_beyond_r_sigma"][2]["r"]) is float
    efficient = ef.ComprehensiveFCParameters()
    del efficient["approximate_entropy"]
    assert list(ef.EfficientFCParameters().items()) == list(efficient.items())


@pytest.mark.parametrize("make", [ef.MinimalFCParameters, ef.EfficientFCParameters, ef.ComprehensiveFCParameters])
def test_presets_take_no_arguments(make):
    with pytest.raises(TypeError):
        make(1)
    with pytest.raises(TypeError):
        make(x=1)


# ------------------------------------------------------------------ the functions stand-in

def test_every_parameterless_preset_name_is_a_mapper_key_of_one_value():
    assert len(PARAMETERLESS) == 32
    x = pd.Series([3.0, 1.0, 4.0, 1.0, 5.0], index=[9, 7, 5, 3, 1])
    texts = []
    for name in PARAMETERLESS:
        found = fnm.mapper(name)
        if isinstance(found, str):
            texts.append(found)
            continue
        value = found(x)
        assert isinstance(value, (float, int, bool, np.floating, np.integer, np.bool_)), name
    assert sorted(texts) == ["mean", "median", "skew", "std", "sum"]
    listing = dir(fn)
    assert listing == sorted(listing)
    for name in listing:
        assert getattr(fn, name).__doc__ is not None, name
    for name in PANDAS_NAMES:
        assert getattr(fn, name).__doc__.split("\n")[1], name


# ------------------------------------------------------------------ extract_features, hand-checked

def table():
    # episodes 2 and 1 interleaved, rows out of time order, one row without id
    return pd.DataFrame({
        "id": [2, 1, 1, 2, np.nan, 1],
        "time": [1, 2, 0, 0, 5, 1],
        "a": [10.0, 3.0, 1.0, 20.0, 100.0, 2.0],
        "b": [0.5, 6.0, 4.0, 1.5, 100.0, 5.0],
    }, index=[50, 40, 30, 20, 10, 0])


def test_table_mode_names_order_index_and_values(capsys):
    settings = {"mean": None, "quantile": [{"q": 0.1}], "maximum": None, "unknown_with_params": [{"x": 1}],
                "first_location_of_maximum": None}
    out = ef.extract_features(table(), "id", "time", None, None, settings, 4)
    assert list(out.columns) == ["a__mean", "b__mean", "a__maximum", "b__maximum", "a__first_location_of_maximum",
                                 "b__first_location_of_maximum"]
    assert out.index.name == "id" and list(out.index) == [1.0, 2.0]
    # episode 1 in time order: a 1, 2, 3; b 4, 5, 6; episode 2: a 20, 10; b 1.5, 0.5
    np.testing.assert_array_equal(out.to_numpy(), [[2.0, 5.0, 3.0, 6.0, 2 / 3, 2 / 3], [15.0, 1.0, 20.0, 1.5, 0.0, 0.0]])
    printed = capsys.readouterr().out
    assert "['id', 'a__mean', 'b__mean'," in printed and "[2 rows x 7 columns]" not in printed


def test_rows_reach_calculators_in_time_order_with_their_labels(monkeypatch):
    seen = []

    def spy(name):
        return lambda s: seen.append((list(s.index), list(s))) or 0.0

    monkeypatch.setattr(ef, "mapper", spy)
    ef.extract_features(table(), "id", "time", None, None, {"x": None}, 1)
    assert seen == [([30, 0, 40], [1.0, 2.0, 3.0]), ([30, 0, 40], [4.0, 5.0, 6.0]),
                    ([20, 50], [20.0, 10.0]), ([20, 50], [1.5, 0.5])]


def test_mapper_is_asked_anew_for_every_episode(monkeypatch):
    calls = []
    monkeypatch.setattr(ef, "mapper", lambda name: calls.append(name) or fnm.mapper(name))
    ef.extract_features(table(), "id", "time", None, None, {"mean": None, "length": None, "q": [{"q": 1}]}, 1)
    assert calls == ["mean", "length", "mean", "length"]


def test_missing_times_come_last_and_column_kind_n_jobs_change_nothing():
    X = pd.DataFrame({"id": [1, 1, 1], "time": [np.nan, 2.0, 1.0], "a": [9.0, 2.0, 1.0]})
    first = ef.extract_features(X, "id", "time", None, None, {"first_location_of_maximum": None}, 1)
    assert first.iloc[0, 0] == 2 / 3
    other = ef.extract_features(X, "id", "time", "a", "whatever", {"first_location_of_maximum": None}, 99)
    pd.testing.assert_frame_equal(first, other)


def test_no_parameterless_calculator_gives_rows_without_columns():
    out = ef.extract_features(table(), "id", "time", None, None, {"quantile": [{"q": 0.5}], "c3": []}, 1)
    assert out.shape == (2, 0) and list(out.index) == [1.0, 2.0]


def test_result_types_follow_the_functions():
    out = ef.extract_features(table(), "id", "time", None, None,
                              {"length": None, "has_duplicate": None, "sum": None, "mean": None}, 1)
    assert [str(t) for t in out.dtypes] == ["int64", "int64", "bool", "bool", "float64", "float64", "float64",
                                            "float64"]


@pytest.mark.parametrize("settings, X, error", [
    ({"no_such_calculator": None}, table(), KeyError),
    (None, table(), AttributeError),
    ({"mean": None}, table().rename(columns={"a": 5}), TypeError),
    ({"mean": None}, table().iloc[:0], ValueError),
])
def test_failures(settings, X, error):
    with pytest.raises(error):
        ef.extract_features(X, "id", "time", None, None, settings, 1)


def test_unknown_name_with_parameter_list_is_ignored():
    out = ef.extract_features(table(), "id", "time", None, None, {"no_such_calculator": [{"a": 1}], "mean": None}, 1)
    assert list(out.columns) == ["a__mean", "b__mean"]


def test_dictionary_mode(capsys):
    temp = pd.DataFrame({"id": [1.0, 1.0, 2.0], "time": [1.0, 0.0, 0.0], "value": [3.0, 1.0, 7.0]})
    flow = pd.DataFrame({"id": [1.0], "time": [0.0], "value": [5.0], "extra": ["x"]})
    out = ef.extract_features({"temp": temp, "flow": flow}, "id", "time", "value", None,
                              {"mean": None, "first_location_of_maximum": None}, 1)
    assert list(out.columns) == ["flow__first_location_of_maximum", "flow__mean", "temp__first_location_of_maximum",
                                 "temp__mean"]
    assert out.index.name == "id" and out.columns.name == "column"
    assert list(out.index) == [1.0, 2.0]
    assert out.loc[1.0, "temp__first_location_of_maximum"] == 0.5 and out.loc[2.0, "temp__mean"] == 7.0
    assert np.isnan(out.loc[2.0, "flow__mean"])
    assert "value" in capsys.readouterr().out


def test_dict_subclass_is_a_table():
    class Table(dict):
        pass

    with pytest.raises(Exception):  # not a data frame: its columns cannot be read
        ef.extract_features(Table(a=1), "id", "time", None, None, {"mean": None}, 1)


# ------------------------------------------------------------------ the C++ loop against the Series route

def random_table(seed, episodes=40, per=7):
    rng = np.random.default_rng(seed)
    n = episodes * per
    X = pd.DataFrame({
        "id": rng.integers(0, episodes, n).astype(float),
        "time": rng.permutation(n).astype(float),
        "a": rng.normal(size=n),
        "b": rng.integers(-2, 3, n) * rng.choice([-0.0, 0.5, 1.25], n),  # ties, both zeros, equal maxima
        "c": rng.normal(size=n),
    })
    X.loc[rng.random(n) < 0.1, "a"] = np.nan
    X.loc[rng.random(n) < 0.05, "id"] = np.nan
    X.loc[rng.random(n) < 0.05, "time"] = np.nan
    X.loc[X.index[:3], "c"] = [np.inf, -np.inf, 0.0]
    return X


def series_route(name):
    found = fnm.mapper(name)
    if isinstance(found, str):
        return lambda s: s.agg(found)
    return lambda s: found(s)


@pytest.mark.parametrize("seed, names", [(0, PARAMETERLESS + ["kurt", "max", "min", "count"]),
                                         (1, PARAMETERLESS), (2, ["median"]), (3, ["median", "has_duplicate"]),
                                         (4, PARAMETERLESS)])
def test_kernels_equal_the_series_route(seed, names, monkeypatch):
    settings = dict.fromkeys(names)
    X = random_table(seed, per=7 if seed < 4 else 300)  # long episodes: the sorts of many values
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fast = ef.extract_features(X, "id", "time", None, None, settings, 1)
        monkeypatch.setattr(ef, "mapper", series_route)
        slow = ef.extract_features(X, "id", "time", None, None, settings, 1)
    assert list(fast.columns) == list(slow.columns) and list(fast.index) == list(slow.index)
    for column in fast.columns:
        name = column.split("__")[1]
        a, b = fast[column], slow[column]
        assert a.dtype == b.dtype, column
        if name in PANDAS_NAMES:
            np.testing.assert_allclose(a.to_numpy(float), b.to_numpy(float), rtol=1e-12, atol=0, err_msg=column)
        else:
            np.testing.assert_array_equal(a.to_numpy(), b.to_numpy(), err_msg=column)


def test_thread_count_changes_nothing():
    from zentra_ts_libs import _runtime
    X = random_table(3, episodes=400)
    settings = dict.fromkeys(PARAMETERLESS)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        before = _runtime.get_num_threads() if hasattr(_runtime, "get_num_threads") else None
        _runtime.set_num_threads(1)
        one = ef.extract_features(X, "id", "time", None, None, settings, 1)
        _runtime.set_num_threads(before or 4)
        many = ef.extract_features(X, "id", "time", None, None, settings, 1)
    pd.testing.assert_frame_equal(one, many)


def test_integer_and_text_columns_take_the_series_route():
    X = pd.DataFrame({"id": [1, 1, 2], "time": [0, 1, 0], "n": [1, 2, 5], "s": ["x", "y", "z"]})
    out = ef.extract_features(X.drop(columns="s"), "id", "time", None, None, {"sum": None, "abs_energy": None}, 1)
    assert out["n__sum"].dtype == np.int64 and list(out["n__abs_energy"]) == [5, 25]
    out = ef.extract_features(X, "id", "time", None, None, {"sum": None}, 1)
    assert list(out["s__sum"]) == ["xy", "z"]


def test_empty_slice_warnings_as_the_functions_give_them():
    X = pd.DataFrame({"id": [1, 2, 2], "time": [0, 0, 1], "a": [1.0, 2.0, 3.0]})
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        out = ef.extract_features(X, "id", "time", None, None, {"mean_change": None}, 1)
    assert np.isnan(out.iloc[0, 0]) and out.iloc[1, 0] == 1.0


# ------------------------------------------------------------------ the extractor: construction and settings

def test_default_construction(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    e = ef.TSFreshFeatureExtractor()
    here = os.path.realpath(os.getcwd())
    assert e.settings == "efficient" and e.fc_params == ef.EfficientFCParameters()
    assert e.features_to_exclude == [] and e.intermediate_feature_extraction is False
    assert e.intermediate_result_path == os.getcwd() and e.n_jobs == 2
    assert e.distributor is None and e.extracted_features_columns is None
    assert e.result_file_name == os.path.join(here, "feature_extraction.csv")
    assert e.time_file_name == os.path.join(here, "time_taken_by_params.csv")
    assert list(e.get_params()) == sorted(["episode_id", "episode_data_column", "time_id", "features_to_exclude",
                                           "settings", "intermediate_feature_extraction",
                                           "intermediate_result_path", "n_jobs", "distributor", "save_suffix"])


def test_run_file_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    e = ef.TSFreshFeatureExtractor(intermediate_result_path="runs", save_suffix="_v2")
    assert e.result_file_name == os.path.join(os.path.realpath(tmp_path), "runs", "feature_extraction_v2.csv")
    assert e.time_file_name.endswith(os.path.join("runs", "time_taken_by_params_v2.csv"))
    assert not (tmp_path / "runs").exists()
    e = ef.TSFreshFeatureExtractor(intermediate_result_path="runs", save_suffix="../x")
    assert e.result_file_name == os.path.join(os.path.realpath(tmp_path), "runs", "x.csv")
    with pytest.raises(TypeError):
        ef.TSFreshFeatureExtractor(save_suffix=1)


@pytest.mark.parametrize("settings, message", [
    ("Minimal", "unknown settings_type. Please use premade strings - 'minimal', 'efficient' or 'comprehensive'"),
    ("", "unknown settings_type. Please use premade strings - 'minimal', 'efficient' or 'comprehensive'"),
    (None, "`settings_type` should either be in `dict` or `str` from the predefined format.s"),
    (["mean"], "`settings_type` should either be in `dict` or `str` from the predefined format.s"),
])
def test_bad_settings(settings, message):
    with pytest.raises(Exception) as info:
        ef.TSFreshFeatureExtractor(settings=settings)
    assert type(info.value) is Exception and str(info.value) == message
    e = ef.TSFreshFeatureExtractor(settings="minimal")
    before = e.fc_params
    with pytest.raises(Exception, match="settings_type"):
        e.set_fc_params(settings)
    assert e.fc_params is before and e.settings == "minimal"


def test_dictionary_settings_are_used_themselves():
    mine = {"mean": None, "median": None, "maximum": None}
    e = ef.TSFreshFeatureExtractor(settings=mine)
    assert e.fc_params is mine
    e.exclude_fc_params(["mean"])
    assert mine == {"median": None, "maximum": None}


def test_exclusion():
    e = ef.TSFreshFeatureExtractor(features_to_exclude=["max"])
    assert e.fc_params == ef.EfficientFCParameters()
    e.exclude_fc_params()
    gone = set(ef.EfficientFCParameters()) - set(e.fc_params)
    assert gone == {"maximum", "last_location_of_maximum", "first_location_of_maximum", "has_duplicate_max",
                    "max_langevin_fixed_point"}
    e.exclude_fc_params(["Mean"])  # case-sensitive: nothing
    assert len(e.fc_params) == 37 and e.features_to_exclude == ["Mean"]
    before = dict(e.fc_params)
    with pytest.raises(TypeError, match="^features_to_exclude should be list of str.$"):
        e.exclude_fc_params(("mean",))
    assert e.fc_params == before and e.features_to_exclude == ["Mean"]
    empty = []
    with pytest.warns(RuntimeWarning, match="features_to_exclude list is empty. No features were excluded."):
        e.exclude_fc_params(empty)
    assert e.features_to_exclude is empty and e.fc_params == before
    e.set_fc_params("minimal")
    assert e.fc_params == ef.MinimalFCParameters() and e.settings == "efficient"
    e.features_to_exclude = ["sum", 3]
    with pytest.raises(TypeError):
        e.exclude_fc_params()
    assert "sum" not in e.fc_params


@pytest.mark.parametrize("cls", GROUPS)
def test_group_extractors(cls):
    e = cls()
    assert e.settings == "efficient" and "settings" not in e.get_params() and len(e.get_params()) == 9
    lists = {ef.StatisticalFeatureExtractor: tools.STATISTICAL_FEATURES, ef.FFTFeatureExtractor: tools.FFT_FEATURES,
             ef.EntropyFeatureExtractor: tools.ENTROPY_FEATUES, ef.CWTFeatureExtractor: tools.CWT_FEATURES,
             ef.ExpensiveFeatureExtractor: tools.EXPENSIVE_FEATURES,
             ef.QuantileFeatureExtractor: tools.QUANTILE_FEATURES}
    assert e.fc_params == tools.generate_param_grid(lists[cls])
    assert isinstance(e, ef.TSFreshFeatureExtractor)
    assert "lempel_ziv_complexity" not in cls.__doc__


def test_group_settings_as_documented():
    assert ef.FFTFeatureExtractor().fc_params == {} and ef.CWTFeatureExtractor().fc_params == {}
    assert list(ef.EntropyFeatureExtractor().fc_params) == ["approximate_entropy"]
    assert list(ef.QuantileFeatureExtractor().fc_params) == ["quantile", "index_mass_quantile"]


# ------------------------------------------------------------------ transform

def episodes(ids=(1, 2, 3), extra=True):
    rows = []
    for k, episode in enumerate(ids):
        frame = pd.DataFrame({"t": [2.0, 0.0, 1.0], "x": [1.0 + k, 5.0, 3.0 * k], "y": [0.0, np.inf, 1.0]})
        rows.append({"eid": episode, "data": frame, "other": "ignored"})
    return pd.DataFrame(rows)


def extractor(**kw):
    params = dict(episode_id="eid", episode_data_column="data", time_id="t",
                  settings={"maximum": None, "mean": None})
    params.update(kw)
    return ef.TSFreshFeatureExtractor(**params)


def test_transform_frame_form():
    X = episodes()
    e = extractor()
    out = e.transform(X, unused=1)
    assert out.dtype == np.float64 and out.shape == (3, 4)
    assert e.extracted_features_columns == ["x__maximum", "y__maximum", "x__mean", "y__mean"]
    # y holds +inf: maximum and mean are infinite and become 0
    np.testing.assert_array_equal(out, [[5.0, 0.0, 2.0, 0.0], [5.0, 0.0, 10 / 3, 0.0], [6.0, 0.0, 14 / 3, 0.0]])
    assert all(list(f["eid"]) == [i] * 3 for i, f in zip((1, 2, 3), X["data"]))  # written into the caller's frames
    np.testing.assert_array_equal(e.transform(X), out)
    np.testing.assert_array_equal(extractor().fit(X, [0, 1, 2], extra=1).transform(X), out)
    np.testing.assert_array_equal(extractor().fit_transform(X), out)


def test_transform_dictionary_form():
    X = pd.DataFrame({"eid": [1, 2, 3], "data": [{"p": {0: 1.0, 1: 2.0}, "q": {0: 5.0}},
                                                 {"q": {3: 1.0}, "p": {1: 4.0}},
                                                 {"p": {0: 3.0}, "q": {0: np.nan}}]})
    e = extractor(time_id=None)
    out = e.transform(X)
    assert e.extracted_features_columns == ["p__maximum", "p__mean", "q__maximum", "q__mean"]
    np.testing.assert_array_equal(out, [[2.0, 1.5, 5.0, 5.0], [4.0, 4.0, 1.0, 1.0], [3.0, 3.0, 0.0, 0.0]])


@pytest.mark.parametrize("X, params, error, message, logged", [
    ([1, 2], {}, ValueError, "Input must be panda dataframe", "TSFreshFeatureExtractor needs pandas dataframe"),
    (np.zeros((2, 2)), {}, ValueError, "Input must be panda dataframe", "TSFreshFeatureExtractor needs pandas"),
    ({"eid": [1]}, {}, ValueError, "Input must be panda dataframe", "TSFreshFeatureExtractor needs pandas"),
    (episodes(), {"episode_id": None}, ValueError,
     "episode_id parameter not set in the TSFreshFeatureExtractor object", None),
    (episodes(), {"episode_data_column": None}, ValueError,
     "episode_data_column parameter not set in the TSFreshFeatureExtractor object", None),
    (pd.DataFrame({"eid": [1], "data": [[1, 2]]}), {}, TypeError,
     "Data in episode_data_column should either pandas dataframe or dict", None),
    (episodes(), {"time_id": None}, ValueError, "time_id parameter not set in the TSFreshFeatureExtractor object",
     None),
    (pd.DataFrame({"eid": [1, 2, 3], "data": [{"p": {0: 1}, "q": {0: 1}}, {"q": {0: 1}, "p": {0: 1}},
                                              {"p": {0: 1}, "q": {0: 1}, "r": {0: 1}}]}), {"time_id": None},
     ValueError, "Episode 2 has different attributes compared the previous episodes. Every episode should have "
                 "same attributes in the dataset.", "Episodes have different attributes"),
    (episodes((2, 1)), {}, ValueError, "Sort the input dataframe by episode ID (ascending) before transform",
     "input dataframe and ts fresh result - episode ordering not matching"),
    (episodes((1, 1)), {}, ValueError, "Sort the input dataframe by episode ID (ascending) before transform",
     "input dataframe and ts fresh result - episode ordering not matching"),
])
def test_transform_checks(X, params, error, message, logged, caplog):
    e = extractor(**params)
    e.extracted_features_columns = ["before"]
    with caplog.at_level(logging.INFO, logger=ef.__name__):
        with pytest.raises(error) as info:
            e.transform(X)
    assert type(info.value) is error and str(info.value) == message
    records = [r.getMessage() for r in caplog.records if r.name == ef.__name__]
    assert records == ([] if logged is None else [r for r in records if r.startswith(logged)]) and \
        (logged is None or len(records) == 1)
    assert e.extracted_features_columns == ["before"]


def test_order_check_uses_list_equality():
    X = pd.DataFrame({"eid": [1, 2], "data": [{"p": {0: 1.0}}, {"p": {0: 2.0}}]})
    e = extractor(time_id=None)
    e.transform(X)
    assert e.extracted_features_columns == ["p__maximum", "p__mean"]


def test_a_wrapper_without_table_raises_a_clear_error(tmp_path):
    e = extractor(settings={}, intermediate_feature_extraction=True, intermediate_result_path=str(tmp_path))
    e.extracted_features_columns = ["before"]
    with pytest.raises(ValueError, match="No calculator setting could be computed"):
        e.transform(episodes())
    assert e.extracted_features_columns == ["before"] and list(tmp_path.iterdir()) == []


def test_tsfresh_apply_is_the_wrapper():
    method = ef.TSFreshFeatureExtractor._tsfresh_apply
    assert method.__name__ == "_tsfresh_apply" and method.__wrapped__.__name__ == "_tsfresh_apply"
    assert method.__doc__ == method.__wrapped__.__doc__


@pytest.mark.parametrize("cls", [ef.TSFreshFeatureExtractor] + GROUPS)
def test_clone_pickle_pipeline(cls):
    params = dict(episode_id="eid", episode_data_column="data", time_id="t")
    if cls is ef.TSFreshFeatureExtractor:
        params["settings"] = "minimal"
    e = cls(**params)
    X = episodes((1, 2, 3, 4))
    out = e.transform(X)
    c = clone(e)
    assert c.get_params() == e.get_params() and c.fc_params == e.fc_params
    restored = pickle.loads(pickle.dumps(e))
    np.testing.assert_array_equal(restored.transform(X), out)
    assert restored.result_file_name == e.result_file_name
    if out.shape[1]:
        pipe = Pipeline([("features", cls(**params)), ("select", SelectKBest(f_classif, k=2)),
                         ("tree", DecisionTreeClassifier(random_state=0))])
        pipe.fit(X, [0, 1, 0, 1])
        assert pipe.predict(X).shape == (4,)
        assert len(pipe.steps[0][1].extracted_features_columns) == out.shape[1]


def test_run_file_names_use_the_settings_as_stored_after_set_fc_params(tmp_path):
    # the construction reads the path and the suffix after set_fc_params, which may change them
    class Relocating(ef.TSFreshFeatureExtractor):
        def set_fc_params(self, settings_type):
            super().set_fc_params(settings_type)
            self.save_suffix = "_moved"
            self.intermediate_result_path = str(tmp_path)

    e = Relocating(episode_id="eid", episode_data_column="data", save_suffix="_given")
    assert e.result_file_name == os.path.join(os.path.realpath(tmp_path), "feature_extraction_moved.csv")
    assert e.time_file_name == os.path.join(os.path.realpath(tmp_path), "time_taken_by_params_moved.csv")


def test_a_group_extractor_without_a_path_gets_the_working_directory():
    e = ef.StatisticalFeatureExtractor(episode_id="eid", save_suffix="_s")
    assert e.intermediate_result_path == os.getcwd() and e.settings == "efficient"
    assert e.result_file_name == os.path.join(os.path.realpath(os.getcwd()), "feature_extraction_s.csv")
    assert e.features_to_exclude == []
