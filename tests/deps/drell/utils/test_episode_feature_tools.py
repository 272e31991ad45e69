"""Episode feature tools: groups, descriptions, parameter grids and the split execution."""
import logging
import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs._runtime as rt
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import episode_features as ef
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import functions as fn
from zentra_ts_libs.deps.drell.utils import episode_feature_tools as tools


def test_lists():
    assert tools.AVOID_FUNC == [
        "set_property", "_fft_aggregated", "_tmp_acf", "_time_delay_embed", "_revese_time_delay_embed",
        "_multivariate_time_delay_embed", "_multivariate_reverse_time_delay_embed",
        "_estimate_friedrich_coefficients", "_get_length_sequences_where", "_into_subchunks", "_roll"]
    assert [len(getattr(tools, n)) for n in ("EXPENSIVE_FEATURES", "ENTROPY_FEATUES", "CWT_FEATURES",
                                             "QUANTILE_FEATURES", "FFT_FEATURES", "STATISTICAL_FEATURES")] == \
        [2, 3, 2, 3, 2, 52]
    assert not hasattr(tools, "ENTROPY_FEATURES")
    assert tools.STATISTICAL_FEATURES[:3] == ["variance_larger_than_standard_deviation", "lempel_ziv_complexity",
                                              "count_below_mean"]
    assert tools.STATISTICAL_FEATURES[-1] == "agg_linear_trend" and len(set(tools.STATISTICAL_FEATURES)) == 52
    assert tools.FFT_FEATURES == ["fft_coefficient", "fft_aggregated"]


def test_extractors_list_and_mapper():
    names = [n for n, _ in tools.extractors_list]
    assert names == sorted(n for n in dir(fn) if rt.is_function(getattr(fn, n)))
    assert all(f is getattr(fn, n) for n, f in tools.extractors_list)
    assert list(tools.FEATURE_CALC_MAPPER) == [n for n in names if n not in tools.AVOID_FUNC]
    assert "mean" in tools.FEATURE_CALC_MAPPER and "__doc__" not in tools.FEATURE_CALC_MAPPER


def test_descriptions_of_the_functions_module():
    d = tools.get_feature_calc_mapper()
    assert list(d) == dir(fn) and d is not tools.get_feature_calc_mapper() and d == tools.get_feature_calc_mapper()
    for name in ("mean", "median", "std", "skew", "sum", "max", "min", "kurt", "count", "length"):
        assert d[name] == fn.__dict__[name].__doc__.split("\n")[1] and d[name]
    assert d["__name__"] == str.__doc__.split("\n")[1]


class Member:
    def __init__(self, doc):
        self.__doc__ = doc


class Listing:
    """A module stand-in whose listing is exactly its given members."""

    def __init__(self, **members):
        self.__dict__.update(members)

    def __dir__(self):
        return list(self.__dict__)


@pytest.mark.parametrize("doc, description", [
    ("\n    One sentence.\n    More.", "    One sentence."),
    ("Only one line", ""),
    ("First.\nSecond.", "Second."),
    ("First.\n", ""),
])
def test_second_line_rule(doc, description, monkeypatch):
    module = Listing(x=Member(doc), set_property=Member("a\nb"))
    monkeypatch.setattr(tools, "tsf", module)
    assert tools.get_feature_calc_mapper() == {"set_property": "b", "x": description}


def test_a_member_without_documentation_fails_the_call(monkeypatch):
    monkeypatch.setattr(tools, "tsf", Listing(a=Member("x\ny"), b=Member(None)))
    with pytest.raises(AttributeError):
        tools.get_feature_calc_mapper()


def test_generate_param_grid():
    grid = tools.generate_param_grid(["fft_coefficient", "std", "standard_deviation", "mean"])
    assert list(grid.items()) == [("mean", None), ("std", None)]
    q = tools.generate_param_grid(["quantile"])
    assert q == {"quantile": ef.ComprehensiveFCParameters()["quantile"]} and len(q["quantile"]) == 8
    assert tools.generate_param_grid([]) == {}
    a, b = tools.generate_param_grid(["c3"]), tools.generate_param_grid(["c3"])
    a["c3"].append({"lag": 9})
    assert len(b["c3"]) == 3


def test_breakdown():
    q1, q2 = {"q": 0.1}, {"q": 0.2}
    settings = {"mean": None, "quantile": [q1, q2], "empty": [], "odd": 5}
    pieces = tools.breakdown_tsfresh_params(settings)
    assert pieces == [{"mean": None}, {"quantile": [q1]}, {"quantile": [q2]}, {"odd": 5}]
    assert pieces[1]["quantile"][0] is q1 and settings["quantile"] == [q1, q2]
    assert tools.breakdown_tsfresh_params({}) == []
    with pytest.raises(AttributeError):
        tools.breakdown_tsfresh_params(None)


# ------------------------------------------------------------------ split execution

class Holder:
    def __init__(self, tmp_path, fc_params, intermediate=True):
        self.intermediate_feature_extraction = intermediate
        self.fc_params = fc_params
        self.result_file_name = str(tmp_path / "features.csv")
        self.time_file_name = str(tmp_path / "times.csv")


def recording(tmp_path, widths=None, fail=()):
    """A step whose feature table has one column per parameter dictionary (width given by name) and
    that records what each run file held before it ran."""
    calls, snapshots = [], []

    def step(self, X, fc_params=None, **kw):
        snapshots.append(tuple((tmp_path / f).read_text() if (tmp_path / f).exists() else None
                               for f in ("features.csv", "times.csv")))
        calls.append((X, dict(fc_params), kw))
        (name, value), = fc_params.items()
        if name in fail:
            raise RuntimeError("boom " + name)
        width = (widths or {}).get(name, 1)
        return pd.DataFrame({f"{name}_{i}": [float(i), 2.0] for i in range(width)}, index=[1, 2])

    return step, calls, snapshots


def test_direct_mode_passes_the_extractors_settings(tmp_path):
    step, calls, _ = recording(tmp_path)
    wrapper = tools.split_params_and_execute(step)
    assert wrapper.__name__ == "step" and wrapper.__wrapped__ is step
    h = Holder(tmp_path, {"mean": None}, intermediate=False)
    kwargs = {"fc_params": {"ignored": None}, "column_id": "id"}
    out = wrapper(h, "X", **kwargs)
    assert list(out.columns) == ["mean_0"] and calls == [("X", {"mean": None}, {"column_id": "id"})]
    assert kwargs == {"fc_params": {"ignored": None}, "column_id": "id"} and list(tmp_path.iterdir()) == []


def test_intermediate_mode_writes_both_files_after_every_piece(tmp_path):
    step, calls, snapshots = recording(tmp_path, widths={"a": 1, "b": 2, "c": 1})
    h = Holder(tmp_path, {"a": None, "b": None, "c": [{"k": 1}]})
    kwargs = {"fc_params": None, "column_id": "id"}
    out = tools.split_params_and_execute(step)(h, "X", **kwargs)
    assert list(out.columns) == ["a_0", "b_0", "b_1", "c_0"] and kwargs["fc_params"] is None
    assert [c[1] for c in calls] == [{"a": None}, {"b": None}, {"c": [{"k": 1}]}]
    times = pd.read_csv(h.time_file_name, index_col=0)
    assert list(times.columns) == ["param", "time", "num_features_added"] and list(times.index) == [0, 1, 2]
    assert list(times["num_features_added"]) == [1, 2, 1] and (times["time"] >= 0).all()
    assert list(times["param"]) == ["{'a': None}", "{'b': None}", "{'c': [{'k': 1}]}"]
    assert snapshots[0] == (None, None) and snapshots[1][1].count("\n") == 2 and snapshots[2][1].count("\n") == 3
    assert (tmp_path / "features.csv").read_text() == out.to_csv()


def test_a_failing_piece_is_recorded_and_logged(tmp_path, caplog):
    step, calls, snapshots = recording(tmp_path, fail=("b",))
    h = Holder(tmp_path, {"a": None, "b": None, "c": None})
    with caplog.at_level(logging.WARNING, logger=tools.__name__):
        out = tools.split_params_and_execute(step)(h, "X", fc_params=None)
    assert list(out.columns) == ["a_0", "c_0"]
    times = pd.read_csv(h.time_file_name, index_col=0)
    assert list(times["time"])[1] == -1 and list(times["num_features_added"]) == [1, 0, 1]
    assert snapshots[2][0] == snapshots[1][0]  # rewritten after the failed piece, unchanged
    assert any("boom b" in r.getMessage() and "{'b': None}" in r.getMessage() for r in caplog.records)


def test_a_failing_first_piece(tmp_path):
    step, _, snapshots = recording(tmp_path, fail=("a",))
    h = Holder(tmp_path, {"a": None, "b": None})
    out = tools.split_params_and_execute(step)(h, "X", fc_params=None)
    assert list(out.columns) == ["b_0"]
    assert snapshots[1] == (None, snapshots[1][1]) and snapshots[1][1] is not None
    assert list(pd.read_csv(h.time_file_name, index_col=0)["num_features_added"]) == [0, 1]


def test_interruptions_pass(tmp_path):
    def step(self, X, fc_params=None):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        tools.split_params_and_execute(step)(Holder(tmp_path, {"a": None}), "X", fc_params=None)


@pytest.mark.parametrize("intermediate", [True, False])
def test_fc_params_keyword_is_required(tmp_path, intermediate):
    step, calls, _ = recording(tmp_path)
    with pytest.raises(KeyError):
        tools.split_params_and_execute(step)(Holder(tmp_path, {"a": None}, intermediate), "X")
    assert calls == []


def test_no_piece_returns_none_and_writes_nothing(tmp_path):
    step, calls, _ = recording(tmp_path)
    assert tools.split_params_and_execute(step)(Holder(tmp_path, {"q": []}), "X", fc_params=None) is None
    assert calls == [] and list(tmp_path.iterdir()) == []
    with pytest.raises(AttributeError):
        tools.split_params_and_execute(step)(Holder(tmp_path, None), "X", fc_params=None)


def test_extractor_intermediate_mode_equals_direct_mode(tmp_path):
    rows = [{"eid": i, "data": pd.DataFrame({"t": [1.0, 0.0, 2.0], "x": [i, 2.0 * i, 1.0], "y": [0.0, 1.0, i]})}
            for i in (1, 2, 3)]
    X = pd.DataFrame(rows)
    common = dict(episode_id="eid", episode_data_column="data", time_id="t", settings="efficient")
    direct = ef.TSFreshFeatureExtractor(**common)
    split = ef.TSFreshFeatureExtractor(**common, intermediate_feature_extraction=True,
                                       intermediate_result_path=str(tmp_path), save_suffix="_run")
    a, b = direct.transform(X), split.transform(X)
    np.testing.assert_array_equal(a, b)
    assert direct.extracted_features_columns == split.extracted_features_columns
    times = pd.read_csv(tmp_path / "time_taken_by_params_run.csv", index_col=0)
    assert len(times) == 129 and times["num_features_added"].sum() == a.shape[1] == 60
    saved = pd.read_csv(tmp_path / "feature_extraction_run.csv", index_col=0)
    assert list(saved.columns) == split.extracted_features_columns and saved.index.name == "eid"
    table = direct._tsfresh_apply(direct._prepare_ts_dataframe(X), column_id="eid", column_sort="t",
                                  column_value=None, column_kind=None, fc_params=None)
    pd.testing.assert_frame_equal(table, split._tsfresh_apply(
        split._prepare_ts_dataframe(X), column_id="eid", column_sort="t", column_value=None, column_kind=None,
        fc_params=None))
