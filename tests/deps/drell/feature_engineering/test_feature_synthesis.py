"""Feature construction: rule tables, canonical names, rounds and the final selection."""
import logging
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs.deps.drell.feature_engineering.feature_synthesis as fs

RNG = np.random.default_rng(5)
ALL = 1.01  # a threshold every finite, non-constant candidate passes


def frame(**cols):
    return pd.DataFrame(cols)


# ---------------------------------------------------------------- rule tables

def test_tables_keys_and_texts():
    assert list(fs.transformations_rule_dict) == list(fs.func_transform) == list(fs.func_transform_expression) == [
        "exp", "exp-", "log", "abs", "sqrt", "sin", "cos", "2^", "^2", "^3", "1+", "1-", "1/"]
    assert list(fs.func_combinations) == list(fs.combination_rule_dict) == list(fs.func_combinations_expression) == [
        "x+y", "x*y", "x-y", "y-x", "y/x", "x/y"]
    assert list(fs.rolling_transform) == list(fs.rolling_transform_expression) == ["mean", "median"]
    assert fs.rolling_transform_param == {"win": [1, 4, 7]}
    texts = {k: fs.func_transform_expression[k]("a") for k in fs.func_transform_expression}
    assert texts == {"exp": "exp(a)", "exp-": "exp(-a)", "log": "log(a)", "abs": "Abs(a)", "sqrt": "Sqrt(a)",
                     "sin": "Sin(a)", "cos": "Cos(a)", "2^": "2 ** a", "^2": "a ** 2", "^3": "a ** 3",
                     "1+": "1 + a", "1-": "1 - a", "1/": "1 / a"}
    assert [fs.func_combinations_expression[k]("a", "b") for k in fs.func_combinations_expression] == [
        "a + b", "a * b", "a - b", "b - a", "b / a", "a / b"]
    assert fs.rolling_transform_expression["mean"](x="a", win=4) == "mean(a,4)"
    assert fs.LOGGER.name == fs.__name__
    for placeholder in (fs.construct_transformation_feature, fs.construct_combination_feature,
                        fs.construct_ts_rolling_feature):
        assert placeholder() is None
        with pytest.raises(TypeError):
            placeholder(1)


@pytest.mark.parametrize("key, values, ok", [
    ("exp", [1, 10], False), ("exp", [9.99], True), ("exp-", [-10], False), ("exp-", [-9.99], True),
    ("2^", [50], False), ("^2", [1000000], False), ("^2", [-1000000], False), ("^2", [999999], True),
    ("^3", [10000], False), ("^3", [-10000], False), ("^3", [9999], True), ("log", [0, 1], True),
    ("log", [-1, 1], False), ("sqrt", [0.0], True), ("sqrt", [-0.1], False), ("1/", [1, 0], False),
    ("abs", [3, -1], True), ("abs", [0, 2], False), ("exp", [np.nan, 1], False), ("1/", [np.nan, 1], True),
    ("abs", [np.nan, -1], True), ("exp", [], True), ("abs", [], False)])
def test_validity_checks_at_their_bounds(key, values, ok):
    assert bool(fs.transformations_rule_dict[key](pd.Series(values, dtype=float))) is ok


def test_numeric_rules_and_combination_checks():
    x, y = pd.Series([5.0, 7.0], index=[3, 4]), pd.Series([1.0, 2.0], index=[3, 4])
    got = {k: fs.func_combinations[k](x, y) for k in fs.func_combinations}
    np.testing.assert_allclose(got["x-y"], [4, 5])
    np.testing.assert_allclose(got["y-x"], [-4, -5])
    np.testing.assert_allclose(got["y/x"], [0.2, 2 / 7])
    np.testing.assert_allclose(got["x/y"], [5, 3.5])
    assert list(got["x*y"].index) == [3, 4]
    assert fs.combination_rule_dict["y/x"](pd.Series([1, 2]), pd.Series([0, 3]))
    assert not fs.combination_rule_dict["x/y"](pd.Series([1, 2]), pd.Series([0, 3]))
    assert fs.transformations_rule_dict["sin"](pd.Series(["text"]))
    with np.errstate(all="ignore"):
        assert np.isnan(fs.func_transform["log"](pd.Series([-1.0]))[0])
    s = pd.Series([1, 2, 3, 10, 5, 6.0])
    assert fs.rolling_transform["mean"](s, 4).tolist() == [4, 4, 4, 4, 5, 6]
    assert fs.rolling_transform["median"](s, 4).tolist() == [2.5, 2.5, 2.5, 2.5, 4, 5.5]
    assert fs.rolling_transform["mean"](s, 1).tolist() == s.tolist()
    assert fs.rolling_transform["median"](s, 7).isna().all()


# ---------------------------------------------------------------- the search

def two_columns(n=40):
    return frame(a=RNG.uniform(1, 5, n), b=RNG.uniform(-3, 3, n))


def test_round_one_names_and_order():
    df = two_columns()
    out = fs.construct_features(df, max_steps=1, correlation_threshold=ALL)
    assert list(out.columns) == [
        "a", "b", "1/a", "exp(a)", "log(a)", "Sqrt(a)", "a**2", "a**3", "1/b", "exp(b)", "Abs(b)", "b**2", "b**3",
        "a + b", "a - b", "a*b", "-a + b", "b/a", "a/b",
        *[f"{stat}({c},{w})" for c in "ab" for stat in ("mean", "median") for w in (1, 4, 7)]]
    np.testing.assert_allclose(out["-a + b"], df.b - df.a)
    np.testing.assert_allclose(out["mean(a,4)"], df.a.rolling(4).mean().bfill())


def test_pool_names_once_and_groups_compound_parents():
    df = two_columns()
    out = fs.construct_features(df, transformation=("log", "exp"), combination=(), rolling=(), max_steps=2,
                                correlation_threshold=ALL)
    assert list(out.columns).count("a") == 1  # exp(log(a)) is named a: skipped
    assert "log(a)" in out and "exp(a)" in out and "exp(exp(a))" not in out
    grouped = fs.construct_features(df, transformation=("1/",), combination=("x+y",), rolling=(), max_steps=2,
                                    correlation_threshold=ALL)
    assert "1/(a + b)" in grouped
    np.testing.assert_allclose(grouped["1/(a + b)"], 1 / (df.a + df.b))
    twice = fs.construct_features(df, transformation=("^2", "^2"), combination=(), rolling=(), max_steps=1,
                                  correlation_threshold=ALL)
    assert list(twice.columns) == ["a", "b", "a**2", "b**2"]


def test_rounds_and_final_selection():
    df = two_columns()
    before = df.copy()
    r1 = fs.construct_features(df, max_steps=1)
    r2 = fs.construct_features(df, max_steps=2)
    r3 = fs.construct_features(df, max_steps=5)
    pd.testing.assert_frame_equal(df, before)
    assert list(r2.columns[:len(r1.columns)]) == list(r1.columns) and len(r2.columns) > len(r1.columns)
    rolling = lambda c: re.search(r",[147]\)$", c) is not None  # the rolling rule's text: no blank
    assert not any(rolling(c) for c in r3.columns) and any(rolling(c) for c in r2.columns)
    assert list(r3.columns[:2]) == ["a", "b"] and set(r3.columns) <= set(r2.columns)
    corr = lambda c: max(abs(np.corrcoef(r2[c], df[k])[0, 1]) for k in df)
    constructed = [c for c in r2.columns[2:] if not rolling(c)]
    assert [c for c in constructed if corr(c) < 0.95] == list(r3.columns[2:])


def test_operands_categorical_and_starting_columns():
    binary = frame(a=[0, 1] * 10, b=[1.0, 2.0] * 10)
    for steps in (1, 2, 3):
        assert list(fs.construct_features(binary, max_steps=steps).columns) == ["a", "b"]
    with_nan = frame(a=[0, 1, np.nan] * 5)  # three distinct values: an operand (its candidates are not finite)
    assert list(fs.construct_features(with_nan, max_steps=1).columns) == [
        "a", *[f"{stat}(a,{w})" for stat in ("mean", "median") for w in (1, 4, 7)]]
    df = frame(a=RNG.uniform(1, 5, 30), b=RNG.uniform(1, 5, 30), c=RNG.uniform(1, 5, 30))
    for start in (None, []):
        assert list(fs.construct_features(df, feature_to_start_with=start, max_steps=1).columns) == list(
            fs.construct_features(df, max_steps=1).columns)
    only_a = fs.construct_features(df, feature_to_start_with=["a"], max_steps=1, correlation_threshold=ALL)
    assert "b" in only_a and not any("b" in c for c in only_a.columns[3:])
    with pytest.raises(KeyError):
        fs.construct_features(df, feature_to_start_with=["zz"])
    with pytest.raises(KeyError):
        fs.construct_features(df, transformation=("no_such_key",))


def test_column_names_are_data(tmp_path):
    marker = tmp_path / "ran"
    code = f"open({str(marker)!r}, 'w')"
    df = pd.DataFrame({code: RNG.uniform(1, 5, 30), "E": RNG.uniform(2, 5, 30), "pi": RNG.uniform(1, 5, 30)})
    out = fs.construct_features(df, combination=(), rolling=(), max_steps=2, correlation_threshold=ALL)
    assert not marker.exists()
    assert f"1/{code}" in out and "log(E)" in out and "exp(pi)" in out
    np.testing.assert_allclose(out["log(E)"], np.log(df["E"]))


def test_missing_values_in_df_keep_no_constructed_column_and_say_so(caplog):
    df = two_columns()
    df.loc[3, "a"] = np.nan
    with caplog.at_level(logging.WARNING, logger=fs.__name__):
        out = fs.construct_features(df)
    assert list(out.columns) == ["a", "b"]
    assert "not numbers" in caplog.text


def test_a_constructed_name_never_replaces_a_column():
    df = frame(a=RNG.uniform(1, 5, 30), b=RNG.uniform(1, 5, 30))
    df["a**2"] = 7.0 + RNG.normal(size=30)
    out = fs.construct_features(df, feature_to_start_with=["a"], transformation=("^2",), combination=(),
                                rolling=(), max_steps=1, correlation_threshold=ALL)
    pd.testing.assert_frame_equal(out, df)


def test_without_sympy():
    code = """
import logging, sys
logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s|")
sys.modules["sympy"] = None
import pandas as pd
import zentra_ts_libs.deps.drell.feature_engineering.feature_synthesis as fs
assert fs.transformations_rule_dict["exp"](pd.Series([1.0]))
try:
    fs.construct_features(pd.DataFrame({"a": [1.0, 2.0, 3.0]}))
except ImportError as e:
    print("raised:", e)
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=None, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("ImportError in feature_synthesis : sympy is not installed |") == 1
    assert "raised:" in r.stdout and "SymPy" in r.stdout


def test_runs_in_worker_processes():
    import joblib
    df = two_columns(20)
    local = fs.construct_features(df, max_steps=1)
    remote = joblib.Parallel(n_jobs=2, backend="loky")(
        joblib.delayed(fs.construct_features)(df, max_steps=1) for _ in range(2))
    pd.testing.assert_frame_equal(remote[1], local)
