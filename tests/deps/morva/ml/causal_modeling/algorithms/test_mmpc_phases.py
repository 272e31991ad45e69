"""mmpcBase: construction and data set-up, set_params, the single tests, and the two phases run
with a scripted tester (every test answered from a table) and with the package's own tester."""
import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.metaestimators import _BaseComposition

from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.mmpc_phases import mmpcBase
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.PartialCorrelationTest import (
    PartialCorrelationTest,
)


class Scripted:
    """A tester whose p-values come from a table keyed by (x, y, tuple(z)); it records every call."""
    measure = "scripted test"

    def __init__(self, pvalues=None, default=0.9):
        self.pvalues, self.default, self.calls, self.params = dict(pvalues or {}), default, [], []

    def set_data(self, data):
        self.data = data

    def run_test(self, x, y, z, tau_max):
        self.calls.append((x, y, z, tau_max))
        value = self.pvalues.get((x, y, tuple(z)), self.default)
        if isinstance(value, BaseException):
            raise value
        return value

    def set_params(self, **params):
        self.params.append(params)


def core(N=4, T=30, tester=None, **kw):
    return mmpcBase(np.zeros((T, N)), tester if tester is not None else Scripted(), **kw)


def test_bases_parameters_and_fields():
    assert mmpcBase.__bases__ == (_BaseComposition, BaseEstimator, TransformerMixin)
    t = Scripted()
    c = mmpcBase(np.zeros((100, 4)), t, seed=3)
    assert (c.T, c.N) == (100, 4) and c.pvalues_of_edges is None and t.data.shape == (100, 4)
    np.testing.assert_array_equal(c.selected_variables, [0, 1, 2, 3])
    params = c.get_params(deep=False)
    assert list(params) == ["K", "cond_ind_test", "dataset", "ground_truth", "phase1_alpha", "seed",
                            "selected_parents", "selected_variables", "subsample", "tau_max", "verbosity"]
    assert params["dataset"] is None and params["cond_ind_test"] is t
    stored = [k for k in vars(c)]
    assert stored[:10] == ["verbosity", "K", "tau_max", "phase1_alpha", "selected_variables", "selected_parents",
                           "cond_ind_test", "ground_truth", "subsample", "seed"]


@pytest.mark.parametrize("selected, ok", [([3, 0], True), ([], True), ([4], False), ([-1], False)])
def test_selected_variables_checked_and_kept(selected, ok):
    if ok:
        assert core(selected_variables=selected).selected_variables is selected
    else:
        with pytest.raises(ValueError, match="^selected_variables must be within 0..N-1$"):
            core(selected_variables=selected)


def test_construction_errors():
    with pytest.raises(AttributeError):
        mmpcBase(np.zeros((10, 2)))  # no tester
    t = Scripted()
    with pytest.raises(ValueError):
        mmpcBase(np.zeros((4, 2, 2)), t)
    assert t.data.shape == (4, 2, 2)  # the tester got the data set first


def test_dataframe_idx_is_a_seeded_shuffle():
    c = core(T=10, tau_max=1, subsample=0.55, seed=7)
    np.random.seed(7)
    expected = np.arange(8)
    np.random.shuffle(expected)
    np.testing.assert_array_equal(c.dataframe_idx, expected[:4])
    assert len(set(c.dataframe_idx)) == 4
    assert core(T=4, tau_max=2).dataframe_idx.size == 0
    np.testing.assert_array_equal(core(T=50, seed=1).dataframe_idx, core(T=50, seed=1).dataframe_idx)


def test_set_params_routes_and_words_its_error():
    c = core()
    assert c.set_params(cond_ind_test__x=3, foo__tau_max=2) is c
    assert c.cond_ind_test.params == [{"x": 3}] and c.tau_max == 2
    assert c.set_params(a__cond_ind_test__b__cond_ind_test__c=1).cond_ind_test.params[-1] == {"b__": 1}
    with pytest.raises(ValueError) as err:
        c.set_params(K=5, bar=1)
    text = str(err.value)
    assert text.startswith("Invalid parameter bar for estimator mmpcBase(") and text.endswith(
        "). Check the list of available parameters with `estimator.get_params().keys()`.")
    assert c.K == 5 and len(c.cond_ind_test.params) == 2  # earlier names set, tester not called
    own = mmpcBase(np.zeros((20, 2)), PartialCorrelationTest())
    with pytest.raises(AttributeError):
        own.set_params(K=0)
    assert own.K == 0


def test_pval_fallback_and_assoc(capsys):
    t = Scripted({(1, 0, ()): RuntimeError("boom"), (2, 0, ()): 0.05, (3, 0, ()): float("nan")})
    c = core(tester=t)
    assert c._pval(1, 0, [], 1) == 1.0
    assert capsys.readouterr().out == "exception found: boom. skipping test.\n"
    assert c._assoc(2, 0, [], 0.2, 1) == pytest.approx(0.15)
    assert c._assoc(1, 0, [], 0.2, 1) == 0.0
    assert np.isnan(c._assoc(3, 0, [], 0.2, 1))
    for p in (0.2, 0.7):
        t.default = p
        assert c._assoc(0, 1, [], 0.2, 1) == 0.0
    t.pvalues[(1, 0, ())] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        c._pval(1, 0, [], 1)
    c.cond_ind_test = object()  # no run_test at all
    assert c._pval(1, 0, [], 1) == 1.0
    assert "exception found: 'object' object has no attribute 'run_test'. skipping test." in capsys.readouterr().out


def test_tie_goes_to_the_earlier_candidate_and_alpha_is_not_below_alpha():
    t = Scripted({(1, 0, ()): 0.0, (2, 0, ()): 0.0, (2, 0, (1,)): 0.0, (3, 0, ()): 0.2})
    c = core(tester=t, selected_variables=[0])
    res = c.run_phase1(0.2, tau_max=1)
    assert res["parents"] == {0: [1, 2]} and c.CPC == {0: [1, 2]}
    assert c.minassocs == {0: {1: 0.2, 2: 0.2, 3: 0.0}} and res["minassocs"] is not c.minassocs
    assert c.last_node_added == 2
    # the empty set only while the list is empty; then only subsets holding the last addition
    # a carried minimum of 0 costs no further test
    assert [(x, z) for x, _, z, _ in t.calls] == [(1, []), (2, []), (3, []), (2, [1])]


def test_phase1_with_alpha_zero_adds_nothing():
    t = Scripted(default=0.0)
    c = core(tester=t, selected_variables=[0, 2])
    assert c.run_phase1(0.0)["parents"] == {0: [], 2: []}


@pytest.mark.parametrize("K, cand, sizes", [
    (2, [1, 2, 3, 4, 5], [5] + [4] * 4 + [3] * 6),
    (2, [1], [1]),
    (0, [1, 2, 3], [3]),
    (-1, [1, 2], []),
])
def test_minassoc_size_window(K, cand, sizes):
    t = Scripted(default=0.05)
    c = core(N=7, tester=t, K=K)
    c._minassocs = {6: 0.18}
    c.last_node_added = cand[-1]
    m = c._minassoc(6, 0, cand, 0.2, 1)
    assert [len(z) for _, _, z, _ in t.calls] == sizes
    assert all(cand[-1] in z and type(z) is list for _, _, z, _ in t.calls)
    assert m == (pytest.approx(0.15) if sizes else 0.18)


def test_minassoc_stops_at_zero_once_per_size():
    t = Scripted(default=0.9)
    c = core(N=5, tester=t, K=2)
    c._minassocs, c.last_node_added = {4: 0.2}, 3
    assert c._minassoc(4, 0, [1, 2, 3], 0.2, 1) == 0.0
    assert [z for _, _, z, _ in t.calls] == [[1, 2, 3]]


def test_phase2_rotation_early_stop_and_its_line(capsys):
    t = Scripted({(2, 0, (3,)): 1.0, (1, 0, (2, 3)): 0.01, (3, 0, ()): 0.03}, default=0.02)
    c = core(tester=t, selected_variables=[0], verbosity=1)
    c.CPC = {0: [1, 2, 3]}
    res = c.run_phase2(tau_max=2)
    assert res == {"parents": {0: [1, 3]}, "pvalues": {0: {1: 0.02, 3: 0.03}}}
    assert c.CPC == {0: [1, 2, 3]} and list(c.pvalues_of_edges[0]) == [1, 3]
    assert [(x, z) for x, _, z, _ in t.calls] == [
        (1, (2, 3)), (1, (2,)), (1, (3,)), (1, []),
        (2, (3, 1)), (2, (3,)), (2, (1,)),       # 1.0 at size 1: size 0 is not tested
        (3, (1,)), (3, [])]
    assert all(tau == 2 for *_, tau in t.calls)
    assert capsys.readouterr().out.splitlines() == [
        "##########################", "# Starting phase 2 of MMPC", "##########################",
        "## Variable $X^0$",
        "\t\t no link X2 --> X0 , S: [1], pval: 1.0",
        "p-value of no edge between X^1 --> X^0 : 0.020000",
        "p-value of no edge between X^3 --> X^0 : 0.030000"]


def test_phase2_one_candidate_and_empty_set_one():
    t = Scripted({(1, 0, ()): 0.9, (2, 1, ()): 1})
    c = core(tester=t, selected_variables=[0, 1])
    c.CPC = {0: [1], 1: [2]}
    assert c.run_phase2() == {"parents": {0: [1], 1: []}, "pvalues": {0: {1: 0.9}, 1: {}}}


def test_empty_pool_target_in_parents_and_phase_order():
    t = Scripted()
    c = mmpcBase(np.zeros((20, 1)), t)
    assert c.run_phase1(0.2) == {"parents": {0: []}, "minassocs": {0: {}}}
    assert c.run_phase2() == {"parents": {0: []}, "pvalues": {0: {}}} and t.calls == []
    t = Scripted({(0, 0, ()): 0.01})
    c = core(tester=t, selected_variables=[0], selected_parents=[0, 1])
    assert c.run_phase1(0.2)["parents"] == {0: [0]}
    with pytest.raises(AttributeError):
        core().run_phase2()


def test_fit_and_predict():
    t = Scripted({(1, 0, ()): 0.01})
    c = core(tester=t, selected_variables=[0])
    with pytest.raises(Exception) as err:
        c.predict()
    assert type(err.value) is Exception and str(err.value) == "please provide data"
    result = c.predict(np.ones((3, 3)))
    assert result is c.pvalues_of_edges and result == {0: {1: 0.01}}
    calls = len(t.calls)
    assert c.predict() is result and c.predict("anything") is result and len(t.calls) == calls
    assert c.fit(None) is c


def test_condition_set_objects_passed_to_a_foreign_tester():
    t = Scripted({(1, 0, ()): 0.0, (2, 0, ()): 0.0, (2, 0, (1,)): 0.0})
    c = core(N=3, tester=t, selected_variables=[0])
    c.fit(None)
    phase1 = [z for _, _, z, _ in t.calls[:3]]
    assert all(type(z) is list for z in phase1) and len({id(z) for z in phase1}) == len(phase1)
    phase2 = [z for _, _, z, _ in t.calls[3:]]
    assert [type(z) for z in phase2] == [tuple, list, tuple, list] and phase2[0] == (2,)


def test_verbose_output_of_a_small_fit(capsys):
    t = Scripted({(1, 0, ()): 0.01, (0, 1, ()): 0.5}, default=0.9)
    c = mmpcBase(np.zeros((30, 2)), t, verbosity=2)
    c.fit(None)
    assert capsys.readouterr().out.split("\n") == [
        "##########################", "# Starting phase 1 of MMPC", "##########################", "", "",
        "Parameters:", "independence test = scripted test", "tau_max = 1", "phase1_alpha = 0.2", "", "",
        "", "## Variable 0",
        "\t\t link X1 --> X0 , S: [], assoc: {}".format(0.2 - 0.01),
        "Node X1 added to candidate parents of X0",
        "#candidate parents of variable X0 after Phase 1:", "variable: 1 minassoc=0.190000", "",
        "", "## Variable 1",
        "\t\t link X0 --> X1 , S: [], assoc: 0.0",
        "#candidate parents of variable X1 after Phase 1:", "",
        "##########################", "# Starting phase 2 of MMPC", "##########################",
        "## Variable $X^0$",
        "\t\t no link X1 --> X0 , S: [], pval: 0.01",
        "p-value of no edge between X^1 --> X^0 : 0.010000",
        "## Variable $X^1$", ""]
    c = mmpcBase(np.zeros((30, 3)), Scripted(), selected_variables=[1], verbosity=1)
    c.run_phase1(0.1, tau_max=3)
    assert capsys.readouterr().out.split("\n")[4:9] == [
        "", "Parameters:", "selected_variables = [1]", "independence test = scripted test", "tau_max = 3"]


def lagged_system(T=400, seed=2):
    rng = np.random.default_rng(seed)
    d = rng.normal(size=(T, 4))
    for t in range(1, T):
        d[t, 1] += 0.5 * d[t - 1, 0]
        d[t, 2] += 0.4 * d[t - 1, 1] + 0.3 * d[t - 1, 3]
    return d


@pytest.mark.parametrize("tau", [1, 2])
def test_own_tester_in_cpp_equals_the_route_through_python(capsys, tau):
    data = lagged_system()
    fast = mmpcBase(data, PartialCorrelationTest(), verbosity=2, tau_max=tau, seed=4)
    fast.fit(None)
    out_fast, state_fast = capsys.readouterr().out, np.random.get_state()
    slow_tester = PartialCorrelationTest()
    own = slow_tester.run_test
    slow_tester.run_test = lambda x, y, z, tau_max: own(x, y, z, tau_max)  # replaced: the Python route
    slow = mmpcBase(data, slow_tester, verbosity=2, tau_max=tau, seed=4)
    slow.fit(None)
    out_slow, state_slow = capsys.readouterr().out, np.random.get_state()
    assert out_fast == out_slow and "link X" in out_fast
    assert fast.CPC == slow.CPC and fast.minassocs == slow.minassocs
    assert fast.trimmed_CPC == slow.trimmed_CPC and fast.pvalues_of_edges == slow.pvalues_of_edges
    assert fast._minassocs == slow._minassocs and fast.last_node_added == slow.last_node_added
    np.testing.assert_array_equal(state_fast[1], state_slow[1])
    if tau == 1:  # only lag tau_max of a candidate is tested: these lag-1 causes show at tau_max 1
        assert 0 in fast.trimmed_CPC[1] and 1 in fast.trimmed_CPC[2]


def test_own_tester_failure_is_reported_and_skipped(capsys):
    data = lagged_system(T=40)
    data[:, 3] = 1.0  # a constant series: its tests cannot be made
    c = mmpcBase(data, PartialCorrelationTest(), selected_variables=[2])
    c.fit(None)
    out = capsys.readouterr().out
    assert "exception found: the residual of x (column 0) on the conditioning columns has no variance. " \
           "skipping test." in out
    assert 3 not in c.CPC[2]


def test_core_tests_its_own_data_even_when_the_tester_moves_on():
    data = lagged_system()
    shared = PartialCorrelationTest()
    a = mmpcBase(data, shared, selected_variables=[1])
    mmpcBase(np.random.default_rng(0).normal(size=(50, 4)), shared)  # the tester now holds other data
    a.fit(None)
    alone = mmpcBase(data, PartialCorrelationTest(), selected_variables=[1]).fit(None)
    assert a.pvalues_of_edges == alone.pvalues_of_edges and 0 in a.trimmed_CPC[1]
