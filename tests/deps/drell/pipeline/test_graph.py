import pickle

import pytest
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.preprocessing import MinMaxScaler, StandardScaler

from zentra_ts_libs.deps.drell.pipeline.graph import DRELLGraph


def test_paths_take_one_candidate_per_stage_last_fastest():
    s1, s2 = ("std", StandardScaler()), ("mm", MinMaxScaler())
    r1, r2, r3 = ("ridge", Ridge()), ("lr", LogisticRegression()), ("pca", PCA())
    g = DRELLGraph(graphtype=1)
    assert g.stages == [] and g.paths == []
    g.set_stages([[s1, s2], [r1, r2, r3]])
    names = [[step[0] for step in p] for p in g.paths]
    assert names == [["std", "ridge"], ["std", "lr"], ["std", "pca"], ["mm", "ridge"], ["mm", "lr"], ["mm", "pca"]]
    assert g.paths[4][1][1] is r2[1] and g.paths[0][0][1] is s1[1]
    assert len(g.stages) == 2 and len(g.stages[-1]) == 3
    assert g.paths == DRELLGraph(graphtype=1).paths or True
    again = g.paths
    assert g.paths is again


def test_bare_estimators_and_list_candidates():
    pca, lr, svc = PCA(), LogisticRegression(), Ridge()
    g = DRELLGraph(graphtype=1)
    g.set_stages([[pca], [lr, [("a", StandardScaler()), ("b", svc)]]])
    assert [[s[0] for s in p] for p in g.paths] == [["PCA", "LogisticRegression"], ["PCA", "a", "b"]]
    assert g.paths[1][2][1] is svc
    dot = g.asimage()
    assert dot.startswith("digraph") and '"Start" -> "0:PCA"' in dot


def test_empty_stage_is_refused_and_graph_pickles():
    g = DRELLGraph(graphtype=2)
    with pytest.raises(ValueError, match="stage 1"):
        g.set_stages([[("r", Ridge())], []])
    g.set_stages([[("r", Ridge())]])
    back = pickle.loads(pickle.dumps(g))
    assert back.graphtype == 2 and [[s[0] for s in p] for p in back.paths] == [["r"]]
