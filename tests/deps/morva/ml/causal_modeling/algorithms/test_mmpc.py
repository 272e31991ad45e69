"""MMPC: the causal graph of a data frame, its result dictionaries, beta, the shared default tester,
the graph exports, the input adapter, clone and pickle."""
import inspect
import pickle
import threading

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.estimators import CausalityEstimator
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.MMPC import MMPC, MMPCInputDatatypeAdapter
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.mmpc_phases import mmpcBase
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.PartialCorrelationTest import (
    PartialCorrelationTest,
)


def lagged_frame(T=1500, seed=0, columns=("a", "b", "c", "d")):
    """b <- a, c <- b, d <- c at lag 1; a is noise."""
    rng = np.random.default_rng(seed)
    d = rng.normal(size=(T, 4))
    for t in range(1, T):
        d[t, 1] += 0.6 * d[t - 1, 0]
        d[t, 2] += 0.5 * d[t - 1, 1]
        d[t, 3] += 0.5 * d[t - 1, 2]
    return pd.DataFrame(d, columns=list(columns))


class Scripted:
    measure = "scripted"

    def __init__(self, pvalues, default=0.9):
        self.pvalues, self.default = pvalues, default

    def set_data(self, data):
        self.data = data

    def run_test(self, x, y, z, tau_max):
        return self.pvalues.get((x, y, tuple(z)), self.default)


def test_lag1_causes_found_with_the_default_tester():
    frame = lagged_frame()
    est = MMPC()
    assert est.fit(frame) is est
    A = est.causalgraph_as_adjmatrix()
    assert A is est.A_pred and A is est.causalgraph_as_adjmatrix()
    assert A.dtype == np.int64 and A.shape == (4, 4)
    assert A[1, 0] == 1 and A[2, 1] == 1 and A[3, 2] == 1
    assert A.sum() == 3 and np.all(np.diag(A) == 0)
    assert list(est.vars) == ["a", "b", "c", "d"] and est.vars is not None
    np.testing.assert_array_equal(est.targets, [0, 1, 2, 3])
    assert list(est.mmpc_parcorr_phase1_results) == ["CPC", "minassocs"]
    assert list(est.mmpc_parcorr_phase2_results) == ["trimmed_CPC", "pvalues"]
    assert list(est.mmpc_parcorr_phase2_results["trimmed_CPC"]) == [0, 1, 2, 3]
    assert isinstance(est.mmpc, mmpcBase) and list(est.mmpc.selected_variables) == [3]
    assert est.get_weighted_causes() is None and est.get_weighted_causes(1, k=2) is None


def test_fit_signature_and_the_shared_default_tester():
    sig = inspect.signature(MMPC.fit)
    assert list(sig.parameters) == ["self", "data", "cond_ind_test", "K", "verbosity", "phase1_alpha", "beta",
                                    "tau_max", "seed"]
    default = sig.parameters["cond_ind_test"].default
    assert isinstance(default, PartialCorrelationTest)
    a, b = MMPC().fit(lagged_frame(T=200)), MMPC().fit(lagged_frame(T=300, seed=1))
    assert a.mmpc.cond_ind_test is default and b.mmpc.cond_ind_test is default
    assert issubclass(MMPC, CausalityEstimator) and MMPC().get_params() == {}


def test_edge_kept_at_beta_and_beta_changes_only_a_pred():
    frame = pd.DataFrame(np.zeros((20, 3)), columns=["x", "y", "z"])
    tester = Scripted({(2, 0, ()): 0.05, (1, 2, ()): 0.01})
    at = MMPC().fit(frame, cond_ind_test=tester, beta=0.05)
    below = MMPC().fit(frame, cond_ind_test=tester, beta=0.04999)
    assert at.A_pred[0, 2] == 1 and at.A_pred[2, 1] == 1 and at.A_pred.sum() == 2
    assert below.A_pred[0, 2] == 0 and below.A_pred[2, 1] == 1
    assert at.mmpc_parcorr_phase1_results == below.mmpc_parcorr_phase1_results
    assert at.mmpc_parcorr_phase2_results == below.mmpc_parcorr_phase2_results
    assert at.mmpc_parcorr_phase2_results["pvalues"][0] == {2: 0.05}


def test_every_core_gets_the_same_float64_array():
    class Recording(Scripted):
        def set_data(self, data):
            self.seen = getattr(self, "seen", []) + [data]

    frame = pd.DataFrame(np.arange(60).reshape(20, 3), columns=["x", "y", "z"])  # int64 columns
    tester = Recording({})
    MMPC().fit(frame, cond_ind_test=tester, seed=9)
    assert len(tester.seen) == 3 and all(a is tester.seen[0] for a in tester.seen)
    assert tester.seen[0].dtype == np.float64 and tester.seen[0].base is not frame.values.base


def test_refit_on_fewer_columns_and_string_labels():
    est = MMPC().fit(lagged_frame(T=300))
    old = est.A_pred
    est.fit(lagged_frame(T=300)[["c", "b"]])
    assert est.A_pred is not old and est.A_pred.shape == (2, 2) and list(est.vars) == ["c", "b"]
    for results in (est.mmpc_parcorr_phase1_results, est.mmpc_parcorr_phase2_results):
        assert all(list(d) == [0, 1] for d in results.values())
    assert est.A_pred[0, 1] == 1 and est.A_pred[1, 0] == 0  # b (position 1) causes c (position 0)


def test_failures_keep_the_previous_graph():
    est = MMPC().fit(lagged_frame(T=200))
    A = est.A_pred
    with pytest.raises(AttributeError):
        MMPC().fit(np.zeros((10, 2)))
    with pytest.raises(ValueError):
        est.fit(pd.DataFrame({"t": ["x"] * 10, "v": np.arange(10.0)}))
    assert est.A_pred is A and list(est.vars) == ["t", "v"]
    with pytest.raises(AttributeError):
        MMPC().causalgraph_as_adjmatrix()


def test_concurrent_fits_with_the_shared_tester_stay_correct():
    frames = [lagged_frame(T=600, seed=s) for s in range(4)]
    expected = [MMPC().fit(f).A_pred for f in frames]
    got = [None] * 4

    def work(i):
        got[i] = MMPC().fit(frames[i]).A_pred

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for e, g in zip(expected, got):
        np.testing.assert_array_equal(e, g)


def test_clone_and_pickle():
    est = MMPC()
    assert type(clone(est)) is MMPC and repr(est) == "MMPC()"
    est.fit(lagged_frame(T=300))
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.A_pred, est.A_pred)
    assert back.mmpc_parcorr_phase2_results == est.mmpc_parcorr_phase2_results
    assert isinstance(back.mmpc.cond_ind_test, PartialCorrelationTest)
    np.testing.assert_array_equal(back.mmpc.cond_ind_test.data, est.mmpc.cond_ind_test.data)
    assert back.mmpc.cond_ind_test.data is back.mmpc._data  # one array, shared as before
    assert back.mmpc.predict() == est.mmpc.pvalues_of_edges


def hand_set(A, labels=("a", "b", "c")):
    est = MMPC()
    est.vars = pd.Index(list(labels))
    est.targets = np.arange(len(labels))
    est.A_pred = np.array(A, dtype=np.int64)
    return est


@pytest.mark.parametrize("A, edges", [
    ([[0, 0, 0], [0, 0, 0], [0, 0, 0]], []),
    ([[0, 0, 0], [0, 0, 0], [1, 0, 0]], [("a", "c")]),
    ([[0, 0, 0], [0, 0, 0], [1, 1, 0]], [("a", "c"), ("b", "c")]),
    ([[0, 1, 0], [1, 0, 0], [0, 0, 0]], [("b", "a"), ("a", "b")]),
])
def test_exports(A, edges):
    est = hand_set(A)
    g = est.causalgraph_as_networkx()
    assert list(g.nodes) == ["a", "b", "c"] and sorted(g.edges) == sorted(edges) and len(g.edges) == len(edges)
    assert est.causalgraph_as_networkx() is not g
    d = est.causalgraph_as_graphviz()
    assert d.body == ["\ta\n", "\tb\n", "\tc\n"] + ["\t{} -> {}\n".format(*e) for e in edges]
    assert type(d).__name__ == "Digraph" and d.name is None and d.graph_attr == {}


def test_exports_keep_labels_and_need_a_fit():
    est = hand_set([[0, 1], [0, 0]], labels=(10, 20))
    assert list(est.causalgraph_as_networkx().edges) == [(20, 10)]
    for export in ("causalgraph_as_networkx", "causalgraph_as_graphviz"):
        with pytest.raises(AttributeError):
            getattr(MMPC(), export)()


def test_adapter():
    frame = pd.DataFrame({"timestamp": [1, 2, 3], "v": [1.0, 2.0, 3.0], "w": [4.0, 5.0, 6.0]})
    assert MMPCInputDatatypeAdapter.from_dataframe(frame) is frame
    assert MMPCInputDatatypeAdapter.from_data(frame) is frame
    out = MMPCInputDatatypeAdapter.from_data(frame, "timestamp")
    assert list(out) == ["v", "w"] and "timestamp" in frame
    with pytest.raises(KeyError):
        MMPCInputDatatypeAdapter.from_dataframe(frame, "nope")

    arr = np.arange(9.0).reshape(3, 3)
    out = MMPCInputDatatypeAdapter.from_data(arr, 0)
    assert list(out.columns) == [0, 1] and out.values.tolist() == arr[:, 1:].tolist()
    assert MMPCInputDatatypeAdapter.from_array(arr, ts_column=-1).values.tolist() == arr[:, :2].tolist()
    full = MMPCInputDatatypeAdapter.from_array(arr)
    full.iloc[0, 0] = 99.0
    assert list(full.columns) == [0, 1, 2] and arr[0, 0] == 0.0
    with pytest.raises(IndexError):
        MMPCInputDatatypeAdapter.from_array(arr, 5)

    series = morva.time_series(frame, ts_column="timestamp")
    out = MMPCInputDatatypeAdapter.from_data(series)
    assert "timestamp" not in out and len(out) == 3
    kept = MMPCInputDatatypeAdapter.from_data(series, "v")
    assert "timestamp" in kept and "v" not in kept
    assert "timestamp" in MMPCInputDatatypeAdapter.from_timeseries(series, None)

    with pytest.raises(TypeError, match="not list"):
        MMPCInputDatatypeAdapter.from_data([[1.0, 2.0], [3.0, 4.0]])
