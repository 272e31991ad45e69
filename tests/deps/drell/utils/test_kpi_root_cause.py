"""The root-cause KPI pipeline: the layout check, the pipeline builder and the explained predictions."""
import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import RandomForestClassifier
from sklearn.feature_selection import SelectKBest, f_classif
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

from zentra_ts_libs.deps.drell.feature_engineering.timeseries import episode_features as ef
from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline
from zentra_ts_libs.deps.drell.utils import episode_feature_tools as tools
from zentra_ts_libs.deps.drell.utils import kpi_root_cause as krc
from zentra_ts_libs.deps.drell.utils.kpi_root_cause import RootCauseKPI

SETTINGS = {"mean": None, "maximum": None, "std": None}


def episodes(n=12, seed=2):
    """One row per episode (ids ascending); label 1 episodes have a higher level in column a."""
    rng = np.random.default_rng(seed)
    rows, labels = [], []
    for k in range(n):
        label = k % 2
        t = np.arange(6.0)
        a = rng.normal(size=6) + 0.5 * label + 0.1 * k
        b = rng.normal(size=6)
        rows.append({"eid": k + 1, "data": pd.DataFrame({"t": t, "a": a, "b": b})})
        labels.append(label)
    return pd.DataFrame(rows), np.array(labels)


def extractor():
    return ef.TSFreshFeatureExtractor(episode_id="eid", episode_data_column="data", time_id="t", settings=dict(SETTINGS))


@pytest.fixture
def fitted(capsys):
    """A fitted extractor, and a selector and a tree fitted on its output (the tree uses several features)."""
    X, y = episodes()
    ext = extractor()
    features = ext.transform(X)
    selector = SelectKBest(f_classif, k=4).fit(features, y)
    tree = DecisionTreeClassifier(random_state=0, max_depth=3).fit(selector.transform(features), y)
    capsys.readouterr()  # the extraction prints its tables
    return X, y, ext, selector, tree


def kpi_of(ext, selector, tree, **kwargs):
    kpi = RootCauseKPI(["eid", "data"], **kwargs)
    kpi.generate_root_cause_pipeline(ext, Pipeline([("select", selector), ("tree", tree)]))
    return kpi


def drell_with(best):
    core = DRELLPipeline()
    core.set_best_estimator(best)
    return core


# ------------------------------------------------------------------ the class

def test_construction_stores_the_arguments_in_order():
    spc, mp, epf = DRELLPipeline(), Pipeline([("s", StandardScaler())]), extractor()
    kpi = RootCauseKPI(["a"], spc, mp, epf)
    assert list(vars(kpi)) == ["search_pipeline_core", "column_names", "episode_features", "feature_selector",
                               "model", "model_pipeline"]
    assert (kpi.search_pipeline_core, kpi.model_pipeline, kpi.episode_features) == (spc, mp, epf)
    assert kpi.feature_selector is None and kpi.model is None
    assert list(kpi.get_params(deep=False)) == ["column_names", "episode_features", "model_pipeline",
                                                "search_pipeline_core"]
    # none of the base's search state
    assert not hasattr(kpi, "pipeline_id") and not hasattr(kpi, "_drellgraph")


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2, 3, 4, 5), {}), ((), {"search_pipeline_core": None})])
def test_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        RootCauseKPI(*args, **kwargs)


def test_text_forms_clone_and_pickle_without_search_state(fitted):
    X, y, ext, selector, tree = fitted
    bare = RootCauseKPI(column_names=["eid", "data"])
    assert repr(bare) == "RootCauseKPI(column_names=['eid', 'data'])" and str(bare) == repr(bare)
    assert "RootCauseKPI" in bare._repr_html_()
    c = clone(bare)
    assert c is not bare and c.column_names == bare.column_names

    kpi = kpi_of(ext, selector, tree)
    assert repr(kpi).startswith("RootCauseKPI(")
    restored = pickle.loads(pickle.dumps(kpi))
    assert type(restored) is RootCauseKPI and type(restored.search_pipeline_core) is DRELLPipeline
    a, b = kpi.predict(X), restored.predict(X)
    assert [r["tree_path"] for r in a] == [r["tree_path"] for r in b]


def test_importing_loads_no_tree_or_forest_library():
    code = ("import sys, zentra_ts_libs.deps.drell.utils.kpi_root_cause as m; "
            "print(sorted(k for k in ('sklearn.tree', 'sklearn.ensemble', 'sklearn.feature_selection', "
            "'zentra_ts_libs.deps.drell.feature_engineering.timeseries.episode_features') if k in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    assert out.stdout.strip() == "[]"


# ------------------------------------------------------------------ check_search_pipeline_core

SEL, TREE = SelectKBest(k=1), DecisionTreeClassifier()


def model_pipe(first=("select", SEL), second=("tree", TREE)):
    p = Pipeline([("x", StandardScaler()), ("y", StandardScaler())])
    p.steps = [first, second]  # any layout, as a searched pipeline may hold
    return p


def best(first, second):
    p = Pipeline([("x", StandardScaler()), ("y", StandardScaler())])
    p.steps = [first, second]
    return p


EXT = extractor()
LAYOUTS = [
    ("no pipeline", None, "DRELL pipeline not provided in the Root Cause KPI.", None),
    ("sklearn pipeline", Pipeline([("s", StandardScaler())]), "Pipeline object provided is not a valid DRELL pipeline.",
     None),
    ("pair of another transformer", drell_with(best(("e", StandardScaler()), ("model", model_pipe())))),
    ("bare other first step", drell_with(best(StandardScaler(), ("model", model_pipe()))),
     "episode_features object should be first item in the pipeline stages.", None),
    ("model step as list", drell_with(best(("e", EXT), ["model", model_pipe()])),
     "search_pipeline_core object or its tuple containing fitted feature_selector and model should be second item in "
     "the pipeline stages.", "episode_features"),
    ("selector pair of another type", drell_with(best(("e", EXT), ("model", model_pipe(first=("s", StandardScaler())))))),
    ("bare other selector", drell_with(best(("e", EXT), ("model", model_pipe(first=StandardScaler())))),
     "feature_selector object not present at the right place in the modelling pipeline.", "episode_features"),
    ("model pair of another type",
     drell_with(best(("e", EXT), ("model", model_pipe(second=("m", LogisticRegression())))))),
    ("bare other model", drell_with(best(("e", EXT), ("model", model_pipe(second=LogisticRegression())))),
     "Decision Tree model should second item in the pipeline stages.", "feature_selector"),
]
PAIR_TEXTS = {
    "pair of another transformer": (
        "Not valid episode_features object inside pipeline.best_estimator.steps tuple. Provide a valid object - \n"
        " eg: `('Episode Feature Extractor', episodic_extractor)`", None),
    "selector pair of another type": (
        "Not valid SelectKBest object     inside pipeline.best_estimator.steps tuple. Provide a valid object - \n"
        " eg:     `('Episode Feature Extractor', episodic_extractor)`", "episode_features"),
    "model pair of another type": (
        "Not valid model object     inside pipeline.best_estimator.steps tuple. Provide a sklearn's "
        "DecisionTreesClassfier or    RandomForestClassifier", "feature_selector"),
}


@pytest.mark.parametrize("layout", LAYOUTS, ids=[layout[0] for layout in LAYOUTS])
def test_check_messages_and_partial_storing(layout):
    name, core = layout[:2]
    text, stored_up_to = layout[2:] if len(layout) == 4 else PAIR_TEXTS[name]
    kpi = RootCauseKPI(["a"], search_pipeline_core=core)
    marker = object()
    kpi.episode_features = kpi.feature_selector = kpi.model = marker
    with pytest.raises(Exception) as info:
        kpi.check_search_pipeline_core()
    assert type(info.value) is Exception and str(info.value) == text
    order = ["episode_features", "feature_selector", "model"]
    reached = order.index(stored_up_to) + 1 if stored_up_to else 0
    for k, attr in enumerate(order):
        assert (getattr(kpi, attr) is marker) == (k >= reached), attr


@pytest.mark.parametrize("core, text", [
    (DRELLPipeline(), "no best estimator"),
    (drell_with(StandardScaler()), "has no list of steps"),
    (drell_with(best(("e", EXT), ("model", model_pipe())).set_params(steps=[("e", EXT)])), "at least 2 steps"),
    (drell_with(best(("e",), ("model", model_pipe()))), "tuple without an estimator"),
    (drell_with(best(("e", EXT), ("model", drell_with(None)))), "no best estimator"),
    (drell_with(best(("e", EXT), ("model", model_pipe(first=("s",))))), "tuple without an estimator"),
], ids=["never searched", "best without steps", "one step", "short pair", "inner search without best",
        "short selector pair"])
def test_check_refuses_incomplete_layouts(core, text):
    kpi = RootCauseKPI(["a"], search_pipeline_core=core)
    with pytest.raises(Exception, match=text):
        kpi.check_search_pipeline_core()
    assert kpi.feature_selector is None and kpi.model is None


class SubExtractor(ef.TSFreshFeatureExtractor):
    pass


@pytest.mark.parametrize("first, model_step, model", [
    (EXT, ("model", model_pipe(first=SEL, second=TREE)), TREE),
    (("e", SubExtractor(settings=dict(SETTINGS))), ("model", model_pipe()), TREE),
    (("e", EXT), ("model", model_pipe(second=("forest", RandomForestClassifier()))), None),
    (("e", EXT), ("model", drell_with(model_pipe())), TREE),
    (("e", EXT), drell_with(model_pipe()), TREE),
], ids=["bare steps", "extractor subclass", "forest", "search pipeline in the model pair", "search pipeline as model step"])
def test_check_accepts_the_layouts(first, model_step, model):
    b = best(first, model_step)
    b.steps.append(("third", "ignored"))
    kpi = RootCauseKPI(["a"], search_pipeline_core=drell_with(b))
    assert kpi.check_search_pipeline_core() is None
    assert kpi.episode_features is (first if not isinstance(first, tuple) else first[1])
    assert kpi.feature_selector is SEL
    assert kpi.model is model or isinstance(kpi.model, RandomForestClassifier)


# ------------------------------------------------------------------ generate_root_cause_pipeline

def test_generate_without_arguments_clears_both():
    core = DRELLPipeline()
    kpi = RootCauseKPI(["a"], search_pipeline_core=core, model_pipeline=model_pipe(), episode_features=EXT)
    with pytest.raises(Exception) as info:
        kpi.generate_root_cause_pipeline()
    assert str(info.value) == ("episode_feature_ectractor object not provided. Provide a valid episode_features "
                               "object before calling generate_root_cause_pipeline.")
    assert kpi.episode_features is None and kpi.model_pipeline is None and kpi.search_pipeline_core is core


def test_generate_without_model_pipeline():
    core = DRELLPipeline()
    kpi = RootCauseKPI(["a"], search_pipeline_core=core)
    with pytest.raises(Exception) as info:
        kpi.generate_root_cause_pipeline(EXT)
    assert str(info.value) == ("model_pipeline object not provided. Provide a valid model_pipeline before calling "
                               "generate_root_cause_pipeline.")
    assert kpi.episode_features is EXT and kpi.search_pipeline_core is core


def test_generate_builds_the_two_step_pipeline_the_check_reads():
    mp = model_pipe()
    kpi = RootCauseKPI(["a"])
    assert kpi.generate_root_cause_pipeline(model_pipeline=mp, episode_features=EXT) is None
    core = kpi.search_pipeline_core
    assert type(core) is DRELLPipeline and core.best_score is None
    assert isinstance(core.best_estimator, Pipeline)
    assert [(n, e) for n, e in core.best_estimator.steps] == [("feature engg", EXT), ("model", mp)]
    kpi.check_search_pipeline_core()
    assert (kpi.episode_features, kpi.feature_selector, kpi.model) == (EXT, SEL, TREE)
    # a wrong extractor is accepted here and refused by the next check
    kpi.generate_root_cause_pipeline(StandardScaler(), mp)
    with pytest.raises(Exception, match="Not valid episode_features object"):
        kpi.check_search_pipeline_core()


# ------------------------------------------------------------------ predict

def expected_records(X, ext, selector, tree, columns, mapper):
    """The records by the library calls, one episode at a time."""
    used = [name for name, keep in zip(columns, selector.get_support()) if keep]
    out = []
    for i in range(len(X)):
        row = X.iloc[[i]][["eid", "data"]]
        features = pd.DataFrame(ext.transform(row), columns=ext.extracted_features_columns)[columns]
        selected = selector.transform(features.to_numpy())
        path = []
        for node in tree.decision_path(selected).indices:
            f = tree.tree_.feature[node]
            leaf = f < 0
            path.append({"treenode_id": int(node), "feature": None if leaf else used[f],
                         "feature_imp": None if leaf else tree.feature_importances_[f],
                         "record_feature_val": None if leaf else selected[0, f],
                         "feature_decision_threshold": tree.tree_.threshold[node],
                         "feature_desc": None if leaf else
                         mapper[used[f].split("__")[1]].replace("    ", "").replace("\n\n", "")})
        out.append({"episode_id": str(X["eid"].iloc[i]), "prediction": tree.predict(selected).tolist(),
                    "prediction_proba": tree.predict_proba(selected).tolist(), "tree_path": path})
    ext.extracted_features_columns = columns
    return out


def test_predict_explains_every_episode(fitted, capsys):
    X, y, ext, selector, tree = fitted
    columns = ext.extracted_features_columns
    kpi = kpi_of(ext, selector, tree)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a selector fitted on arrays is not handed feature names
        got = kpi.predict(X)
    assert isinstance(got, np.ndarray) and got.dtype == object and got.shape == (len(X),)
    assert ext.extracted_features_columns is columns
    expected = expected_records(X, ext, selector, tree, list(columns), tools.get_feature_calc_mapper())
    assert list(got) == expected
    depth_of = {0: 0}
    t = tree.tree_
    for node in range(t.node_count):
        for child in (t.children_left[node], t.children_right[node]):
            if child >= 0:
                depth_of[child] = depth_of[node] + 1
    leaves_seen = set()
    for record in got:
        assert list(record) == ["episode_id", "prediction", "prediction_proba", "tree_path"]
        path = record["tree_path"]
        assert all(list(n) == ["treenode_id", "feature", "feature_imp", "record_feature_val",
                               "feature_decision_threshold", "feature_desc"] for n in path)
        assert path[0]["treenode_id"] == 0 and t.children_left[path[-1]["treenode_id"]] == -1
        assert len(path) == depth_of[path[-1]["treenode_id"]] + 1
        leaf = path[-1]
        assert leaf["feature"] is leaf["feature_imp"] is leaf["record_feature_val"] is leaf["feature_desc"] is None
        assert leaf["feature_decision_threshold"] == -2.0
        for n in path[:-1]:
            assert type(n["feature_imp"]) is np.float64 and type(n["record_feature_val"]) is np.float64
            assert type(n["feature_decision_threshold"]) is np.float64
            assert "    " not in n["feature_desc"] and n["feature"].split("__")[0] in ("a", "b")
        leaves_seen.add(leaf["treenode_id"])
        assert record["prediction"] in ([0], [1]) and len(record["prediction_proba"]) == 1
    assert len(leaves_seen) > 1 and max(len(r["tree_path"]) for r in got) >= 3
    # nodes testing the same feature carry the same importance
    by_feature = {}
    for record in got:
        for n in record["tree_path"][:-1]:
            by_feature.setdefault(n["feature"], set()).add(float(n["feature_imp"]))
    assert all(len(v) == 1 for v in by_feature.values())
    # the model's own predictions, episode by episode
    assert [r["prediction"][0] for r in got] == list(Pipeline([("e", ext), ("s", selector), ("t", tree)]).predict(X))
    capsys.readouterr()


class ReversingExtractor(ef.TSFreshFeatureExtractor):
    """Gives its features in the reverse column order."""

    def transform(self, X, **kwargs):
        out = super().transform(X)
        self.extracted_features_columns = self.extracted_features_columns[::-1]
        return out[:, ::-1]


def test_features_come_back_in_training_order(fitted):
    X, y, ext, selector, tree = fitted
    plain = kpi_of(ext, selector, tree).predict(X)
    rev = ReversingExtractor(episode_id="eid", episode_data_column="data", time_id="t", settings=dict(SETTINGS))
    columns = list(ext.extracted_features_columns)
    rev.extracted_features_columns = columns
    got = kpi_of(rev, selector, tree).predict(X)
    assert rev.extracted_features_columns is columns
    assert [r["tree_path"] for r in got] == [r["tree_path"] for r in plain]


def test_a_selector_fitted_with_names_gets_the_named_frame(fitted):
    X, y, ext, selector, tree = fitted
    columns = list(ext.extracted_features_columns)
    named = SelectKBest(f_classif, k=4).fit(pd.DataFrame(ext.transform(X), columns=columns), y)
    ext.extracted_features_columns = columns
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = kpi_of(ext, named, tree).predict(X)
    assert [r["tree_path"] for r in got] == [r["tree_path"] for r in kpi_of(ext, selector, tree).predict(X)]


def test_descriptions_are_cleaned(fitted, monkeypatch):
    X, y, ext, selector, tree = fitted
    texts = {"mean": "a      b", "maximum": "x\n\n\ny\nz", "std": "p\n    \nq" + " " * 8}
    monkeypatch.setattr(krc, "get_feature_calc_mapper", lambda: dict(texts))
    got = kpi_of(ext, selector, tree).predict(X)
    cleaned = {"a  b", "x\ny\nz", "pq"}
    descs = {n["feature_desc"] for r in got for n in r["tree_path"][:-1]}
    assert descs and descs <= cleaned


@pytest.mark.parametrize("kind", ["list", "array"])
def test_list_and_array_inputs_take_column_names(fitted, kind):
    X, y, ext, selector, tree = fitted
    rows = [[X["eid"][i], X["data"][i]] for i in range(len(X))]
    if kind == "array":
        arr = np.empty((len(rows), 2), dtype=object)
        for i, r in enumerate(rows):
            arr[i, 0], arr[i, 1] = r
        rows = arr
    kpi = kpi_of(ext, selector, tree)
    got = kpi.predict(rows)
    assert [r["episode_id"] for r in got] == [str(i) for i in X["eid"]]
    assert [r["tree_path"] for r in got] == [r["tree_path"] for r in kpi.predict(X)]


def test_size_error_only_for_lists_and_arrays(fitted):
    X, y, ext, selector, tree = fitted
    kpi = kpi_of(ext, selector, tree)
    three = np.empty((2, 3), dtype=object)
    with pytest.raises(Exception) as info:
        kpi.predict(three)
    assert type(info.value) is Exception
    assert str(info.value) == "Size of column_names must be equal to n_features in the input"
    wide = X.assign(extra=1.0)  # a frame keeps its own names
    assert len(kpi.predict(wide)) == len(X)


@pytest.mark.parametrize("empty", [lambda X: X.iloc[:0], lambda X: np.empty((0, 2), dtype=object)],
                         ids=["frame", "array"])
def test_no_rows_give_an_empty_array(fitted, empty):
    X, y, ext, selector, tree = fitted
    got = kpi_of(ext, selector, tree).predict(empty(X))
    assert isinstance(got, np.ndarray) and got.shape == (0,) and got.dtype == object


def test_predict_errors(fitted, monkeypatch):
    X, y, ext, selector, tree = fitted
    kpi = kpi_of(ext, selector, tree)
    with pytest.raises(Exception, match="DRELL pipeline not provided"):
        RootCauseKPI(["eid", "data"]).predict(X)
    with pytest.raises(TypeError, match="RandomForestClassifier"):
        forest = RandomForestClassifier(n_estimators=2, random_state=0).fit(selector.transform(ext.transform(X)), y)
        kpi_of(ext, selector, forest).predict(X)
    with pytest.raises(ValueError, match="index labels of X repeat"):
        kpi.predict(X.set_axis([0] * len(X)))
    with pytest.raises(KeyError):
        kpi.predict(X.drop(columns="data"))
    with pytest.raises(TypeError, match="X must be"):
        kpi.predict(X["data"])
    monkeypatch.setattr(krc, "get_feature_calc_mapper", lambda: {})
    with pytest.raises(KeyError):
        kpi.predict(X)
    monkeypatch.undo()
    fresh = extractor()
    with pytest.raises(Exception) as info:
        kpi_of(fresh, selector, tree).predict(X)
    assert str(info.value) == ("Column names of extracted features not provided. Run episodic feature extractor in "
                               "pipeline")
    short = extractor()
    short.extracted_features_columns = list(ext.extracted_features_columns)[:-1]
    with pytest.raises(ValueError, match="not fitted on the extractor's output"):
        kpi_of(short, selector, tree).predict(X)


def test_columns_are_restored_when_an_episode_fails(fitted):
    X, y, ext, selector, tree = fitted
    columns = ext.extracted_features_columns
    broken = X.copy()
    broken.at[3, "data"] = broken.at[3, "data"].rename(columns={"a": "c"})  # the output lacks a training name
    with pytest.raises(KeyError):
        kpi_of(ext, selector, tree).predict(broken)
    assert ext.extracted_features_columns is columns
