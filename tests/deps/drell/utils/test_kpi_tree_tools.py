"""The temporal feature tree report and the parsing of episode feature names."""
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.feature_selection import SelectKBest, f_classif
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeClassifier

from zentra_ts_libs.deps.drell.feature_engineering.timeseries import episode_features as ef
from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline
from zentra_ts_libs.deps.drell.utils import episode_feature_tools as tools
from zentra_ts_libs.deps.drell.utils import kpi_tree_tools as ktt
from zentra_ts_libs.deps.drell.utils.kpi_tree_tools import get_config_from_string, temporal_feature_tree_kpi
from zentra_ts_libs.deps.drell.utils.table_formatter import tabulate

COLUMN_MESSAGE = ('Column names of extracted features not provided.               Either run episodic feature '
                  'extractor in pipeline or provide the                column names using '
                  '"episodic_extractor.extracted_features_columns" from the object.)')
ALL_ZERO = ("The feature importance in the data for all the columns is 0. Please check if you data has 2 or more "
            "disctinct classes.")


# ------------------------------------------------------------------ get_config_from_string

def same(a, b):
    assert type(a) is type(b), (a, b)
    assert a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b)), (a, b)


@pytest.mark.parametrize("parts, expected", [
    ([], None), (["a"], None), (["a", "mean"], None),
    (["a", "c", "lag_3"], {"lag": 3}), (["a", "c", "lag_-1"], {"lag": -1}), (["a", "c", "q_0.1"], {"q": 0.1}),
    (["a", "c", "c_1e-05"], {"c": 1e-05}), (["a", "c", 'f_agg_"mean"'], {"f_agg": "mean"}),
    (["a", "c", "x_NaN", "y_NAN", "z_nan"], {"x": float("nan"), "y": float("nan"), "z": float("nan")}),
    (["a", "c", "lo_-Inf", "hi_INF"], {"lo": -math.inf, "hi": math.inf}),
    (["a", "c", "t_True", "f_False", "n_None"], {"t": True, "f": False, "n": None}),
    (["a", "c", "p_(1, 2)", "s_'x'"], {"p": (1, 2), "s": "x"}),
    (["a", "c", "k_1", "m_5", "k_2"], {"k": 2, "m": 5}),
    ([1, None, "r_2"], {"r": 2}), (["a", "c", "v_1_5"], {"v_1": 5}),
])
def test_config_table(parts, expected):
    got = get_config_from_string(parts)
    if expected is None:
        assert got is None
        return
    assert list(got) == list(expected)
    for key in expected:
        same(got[key], expected[key])


@pytest.mark.parametrize("parts, error", [
    (["a", "c", "lag_1", "plain"], IndexError), (["a", "c", "x_+inf"], ValueError), (["a", "c", "x_word"], ValueError),
    (["a", "c", "x_'open"], SyntaxError), (["a", "c", "x_"], SyntaxError), (["a", "c", 3], AttributeError),
    (["a", "c", "v_1_word"], ValueError),
])
def test_config_errors(parts, error):
    with pytest.raises(error):
        get_config_from_string(parts)


@pytest.mark.parametrize("value", ["sys.modules.setdefault('kpiprobe',0)", "exec('import kpiprobe')",
                                   "[x for x in sys.modules.setdefault('kpiprobe', [1])]"])
def test_code_in_a_label_is_never_run(value):
    with pytest.raises((ValueError, SyntaxError)):
        get_config_from_string(["a", "c", "p_" + value])
    assert "kpiprobe" not in sys.modules


def test_values_go_through_the_literal_reader(monkeypatch):
    calls = []

    class Reader:
        @staticmethod
        def literal_eval(text):
            calls.append(text)
            return "read"

    monkeypatch.setattr(ktt, "ast", Reader)
    assert get_config_from_string(["a", "c", "x_1", "y_nan"])["x"] == "read"
    assert calls == ["1"]


# ------------------------------------------------------------------ the report

class FixedSelector(SelectKBest):
    def __init__(self, mask):
        super().__init__()
        self.mask = mask

    def get_support(self, indices=False):
        return np.array(self.mask)


class FixedTree(DecisionTreeClassifier):
    """A fitted tree whose importances are given."""

    def __init__(self, importances=None):
        super().__init__(random_state=0)
        self.importances = importances
        n = len(importances)
        rng = np.random.default_rng(0)
        X = rng.normal(size=(40, n))
        self.fit(X, (X[:, 0] + X[:, -1] > 0).astype(int))

    @property
    def feature_importances_(self):
        return np.array(self.importances, dtype=float)


class Holder:
    def __init__(self, best):
        self.best_estimator = best


def pipeline(importances, mask=None, columns=None, extractor_columns=None):
    n = len(mask) if mask else len(importances)
    ext = ef.TSFreshFeatureExtractor(settings={"mean": None})
    ext.extracted_features_columns = extractor_columns
    steps = [("features", ext), ("select", FixedSelector(mask or [True] * n)), ("tree", FixedTree(importances))]
    p = Pipeline([("x", None)])
    p.steps = steps
    return Holder(p)


@pytest.fixture
def shown(monkeypatch):
    out = []
    monkeypatch.setattr(ktt, "display", out.append)
    monkeypatch.setattr(ktt, "HTML", lambda text: ("HTML", text))
    return out


def desc(name):
    return tools.get_feature_calc_mapper()[name].replace("    ", "").replace("\n\n", "")


def html(rows, headers):
    return ("HTML", tabulate(rows, headers=headers, tablefmt="html"))


FIVE = ["Node", "feature", "feature importance", "feature calculation method", "parameters"]
COLUMNS = ["a__mean", "a__maximum", "b__mean", "b__quantile__q_0.1"]


def test_high_verbosity_shows_descriptions_then_features(shown):
    graph, table = temporal_feature_tree_kpi(pipeline([0.25, 0.0, 0.75], mask=[True, True, False, True]), COLUMNS)
    rows = [["X2", "b__quantile__q_0.1", "0.75", "quantile", "{'q': 0.1}"], ["X0", "a__mean", "0.25", "mean", "None"]]
    assert shown == [html([["mean", desc("mean")], ["quantile", desc("quantile")]],
                          ["feature calculation method", "description"]), html(rows, FIVE)]
    assert list(table.columns) == FIVE and list(table.index) == [1, 0]
    assert table["parameters"].tolist() == [{"q": 0.1}, None]
    assert type(graph).__name__ == "Dot" and len([n for n in graph.get_nodes() if n.get_name().isdigit()]) == \
        FixedTree([1, 1, 1]).tree_.node_count


@pytest.mark.parametrize("verbosity, n_tables, columns", [
    ("low", 1, FIVE[:3]), ("medium", 1, FIVE), ("High", 1, FIVE), ("LOW", 1, FIVE), (None, 1, FIVE), ("high", 2, FIVE)])
def test_verbosity_is_compared_exactly(shown, verbosity, n_tables, columns):
    _, table = temporal_feature_tree_kpi(pipeline([0.5, 0.0, 0.5]), COLUMNS[:3], verbosity)
    assert len(shown) == n_tables and list(table.columns) == columns
    assert shown[-1] == html([["X0", "a__mean", "0.5", "mean", "None"][:len(columns)],
                              ["X2", "b__mean", "0.5", "mean", "None"][:len(columns)]], columns)


def test_rounding_ties_and_one_description_per_calculator(shown):
    _, table = temporal_feature_tree_kpi(pipeline([0.123456, 0.3, 0.3, 0.276544]),
                                         ["a__mean", "b__mean", "c__maximum", "d__maximum"])
    desc_table, feature_table = shown
    assert desc_table == html([["mean", desc("mean")], ["maximum", desc("maximum")]],
                              ["feature calculation method", "description"])
    assert feature_table == html([["X1", "b__mean", "0.3", "mean", "None"], ["X2", "c__maximum", "0.3", "maximum", "None"],
                                  ["X3", "d__maximum", "0.27654", "maximum", "None"],
                                  ["X0", "a__mean", "0.12346", "mean", "None"]], FIVE)
    assert table["feature importance"].tolist() == [0.3, 0.3, 0.27654, 0.12346]


def test_a_nan_importance_is_reported(shown):
    _, table = temporal_feature_tree_kpi(pipeline([float("nan"), 0.0, 0.5]), COLUMNS[:3], "low")
    assert sorted(table["Node"]) == ["X0", "X2"]


def test_markup_in_a_label_is_escaped(shown, monkeypatch):
    label = "<script>alert(1)</script>&x"
    monkeypatch.setattr(ktt, "get_feature_calc_mapper", lambda: {"mean": "the <b>mean</b> & more"})
    _, table = temporal_feature_tree_kpi(pipeline([1.0]), [label + "__mean"])
    text = "".join(t for _, t in shown)
    assert "<script>" not in text and "<b>" not in text
    assert "&lt;script&gt;alert(1)&lt;/script&gt;&amp;x__mean" in text and "the &lt;b&gt;mean&lt;/b&gt; &amp; more" in text
    assert table["feature"].tolist() == [label + "__mean"]  # the returned table keeps the label


def test_column_names_come_from_the_last_extractor(shown):
    p = pipeline([0.5, 0.5], extractor_columns=["a__mean", "b__mean"])
    assert temporal_feature_tree_kpi(p)[1]["feature"].tolist() == ["a__mean", "b__mean"]
    # a given list wins, even over an extractor without names
    p = pipeline([0.5, 0.5])
    assert temporal_feature_tree_kpi(p, ["c__mean", "d__mean"])[1]["feature"].tolist() == ["c__mean", "d__mean"]
    later = ef.TSFreshFeatureExtractor(settings={"mean": None})
    p = pipeline([0.5, 0.5], extractor_columns=["a__mean", "b__mean"])
    p.best_estimator.steps.append(("again", later))
    shown.clear()
    with pytest.raises(Exception) as info:
        temporal_feature_tree_kpi(p)
    assert str(info.value) == COLUMN_MESSAGE and shown == []


def no_step(kind):
    p = pipeline([0.5, 0.5])
    p.best_estimator.steps = [s for s in p.best_estimator.steps if s[0] != kind]
    return p


@pytest.mark.parametrize("make, columns, error, text", [
    (lambda: Holder(None), None, Exception, "Train the model first by calling execute/fit method"),
    (lambda: pipeline([0.5, 0.5]), None, Exception, COLUMN_MESSAGE),
    (lambda: no_step("select"), COLUMNS[:2], ValueError, ALL_ZERO),
    (lambda: pipeline([0.0, 0.0]), COLUMNS[:2], ValueError, ALL_ZERO),
    (lambda: pipeline([0.5, 0.5], mask=[False, False]), COLUMNS[:2], ValueError, ALL_ZERO),
    (lambda: no_step("tree"), COLUMNS[:2], ValueError, "The best estimator has no DecisionTreeClassifier step"),
], ids=["not trained", "no names", "no selector", "zero importances", "nothing selected", "no tree"])
def test_errors_come_before_any_table(shown, make, columns, error, text):
    with pytest.raises(error) as info:
        temporal_feature_tree_kpi(make(), columns)
    assert type(info.value) is error and shown == []
    assert str(info.value) == text if text != "The best estimator has no DecisionTreeClassifier step" \
        else str(info.value).startswith(text)


def test_lookup_errors_before_any_table(shown):
    with pytest.raises(KeyError):
        temporal_feature_tree_kpi(pipeline([0.5, 0.5]), ["a__nosuchcalculator", "b__mean"])
    with pytest.raises(IndexError):
        temporal_feature_tree_kpi(pipeline([0.5, 0.5]), ["plain", "b__mean"])
    with pytest.raises(IndexError):
        temporal_feature_tree_kpi(pipeline([0.5, 0.5], mask=[True]), ["a__mean", "b__mean"])
    assert shown == []


def test_a_real_episode_pipeline(shown, capsys):
    rng = np.random.default_rng(0)
    rows, labels = [], []
    for k in range(10):
        t = np.arange(6.0)
        rows.append({"eid": k, "data": pd.DataFrame({"t": t, "a": rng.normal(size=6) + 2 * (k % 2),
                                                     "b": rng.normal(size=6)})})
        labels.append(k % 2)
    X = pd.DataFrame(rows)
    best = Pipeline([("features", ef.TSFreshFeatureExtractor(episode_id="eid", episode_data_column="data",
                                                             time_id="t", settings={"mean": None, "maximum": None})),
                     ("select", SelectKBest(f_classif, k=3)), ("tree", DecisionTreeClassifier(random_state=0))])
    best.fit(X, labels)
    core = DRELLPipeline()
    core.set_best_estimator(best)
    graph, table = temporal_feature_tree_kpi(core)
    assert len(shown) == 2 and len(table) >= 1
    assert graph.get_node("0") and table["feature"].iloc[0] in best.steps[0][1].extracted_features_columns
    # the real notebook classes
    from IPython.display import HTML
    assert HTML("<p>x</p>").data == "<p>x</p>"
    capsys.readouterr()


def test_without_a_library_the_report_names_it(shown, monkeypatch):
    monkeypatch.delattr(ktt, "pydotplus", raising=False)
    monkeypatch.setitem(sys.modules, "pydotplus", None)
    with pytest.raises(ImportError, match="pydotplus"):
        temporal_feature_tree_kpi(pipeline([0.5, 0.5]), ["a__mean", "b__mean"])
    assert shown == []
    assert get_config_from_string(["a", "b", "k_1"]) == {"k": 1}


def test_importing_loads_no_notebook_or_drawing_library():
    code = ("import sys, zentra_ts_libs.deps.drell.utils.kpi_tree_tools as m; "
            "print(sorted(k for k in ('IPython', 'pydotplus', 'sklearn.tree', 'sklearn.feature_selection') "
            "if k in sys.modules)); print(m.get_config_from_string(['a', 'b', 'q_0.5']))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    assert out.stdout.split("\n")[:2] == ["[]", "{'q': 0.5}"]
