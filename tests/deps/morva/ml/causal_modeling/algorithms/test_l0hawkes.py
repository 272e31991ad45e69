"""L0HawkesNh and L0HawkesInputDatatypeAdapter: the adapter's dispatch and converters, the estimator
wired to a replaced fitting library (arguments, keyword order, effective_Nh, accessors, the event-type
order check), the figure methods, pickling and cloning, and one fit through the real library."""
import collections
import inspect
import pickle

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from sklearn.base import clone  # noqa: E402

from zentra_ts_libs.deps import morva  # noqa: E402
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms import hawkes_report_tools as hrt  # noqa: E402
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms import l0hawkes, l0hawkeslib  # noqa: E402
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.estimators import CausalityEstimator  # noqa: E402
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_data_model import tes  # noqa: E402

L0HawkesNh = l0hawkes.L0HawkesNh
Adapter = l0hawkes.L0HawkesInputDatatypeAdapter

PARAMS = ["Nh", "sparse_level", "decayfunc", "prior", "itr_max", "err_threshold", "reporting_interval", "nu_mu",
          "nu_beta", "nu_A", "epsilon", "a_mu", "b_mu", "a_beta", "b_beta", "eta"]
DEFAULTS = [None, 0.75, "power", "gg", 50, 0.0001, 10, 0.1, 0.1, 0.1, 0.01, 1.001, 0.01, 1.01, 0.01, 2]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


# ------------------------------------------------------------------ the adapter

def frame():
    return pd.DataFrame({"timestamp": [3, 1, 2, 2], "value": [7, 5, 7, 9], "other": list("abcd")})


@pytest.mark.parametrize("make, ts_col, val_col, ts, types, dtype_kind", [
    (frame, "timestamp", "value", [3, 1, 2, 2], [7, 5, 7, 9], "i"),
    (lambda: frame().assign(value=list("xyzx")), "timestamp", "value", [3, 1, 2, 2], list("xyzx"), "O"),
    (lambda: np.array([[0.0, 3.0], [1.0, 4.0], [np.nan, 3.0]]), 0, 1, [0.0, 1.0, np.nan], [3.0, 4.0, 3.0], "f"),
    (lambda: np.array([[0.0, 3.0], [1.0, 4.0]]), "0", "1", [0.0, 1.0], [3.0, 4.0], "f"),
    (lambda: np.array([[5, 0.0, 3.0], [6, 1.0, 4.0]]), -2, -1, [0.0, 1.0], [3.0, 4.0], "f"),
    (lambda: ([1, 2, 3], ["a", "b", "c"]), 0, 1, [1, 2, 3], ["a", "b", "c"], "U"),
    (lambda: (["a", "b", "c"], [1, 2, 3], "ignored"), "1", "0", [1, 2, 3], ["a", "b", "c"], "U"),
    (lambda: ([1, 2, 3], [4, 5]), 0, 1, [1, 2, 3], [4, 5], "i"),
    (lambda: collections.namedtuple("Stream", "t e")([1, 2], [8, 9]), 0, 1, [1, 2], [8, 9], "i"),
])
def test_from_data_converts_every_form(make, ts_col, val_col, ts, types, dtype_kind):
    pair = Adapter.from_data(make(), ts_col, val_col)
    assert type(pair) is tuple and len(pair) == 2
    t, e = pair
    assert t.dtype == np.float64 and np.array_equal(t, np.array(ts, dtype=float), equal_nan=True)
    assert e.dtype.kind == dtype_kind and list(e) == types
    pair2 = Adapter.from_data(data=make(), ts_column=ts_col, value_column=val_col)
    assert np.array_equal(pair2[0], t, equal_nan=True)


def test_from_data_frame_subclass_and_timeseries():
    class Sub(pd.DataFrame):
        pass
    t, e = Adapter.from_data(Sub(frame()), "timestamp", "value")
    assert list(t) == [3.0, 1.0, 2.0, 2.0]
    series = morva.time_series(pd.DataFrame({"t": [0, 5, 9], "v": [2, 1, 2]}), "t", "v")
    for cols in (("x", "y"), ("timestamp", "value")):
        t, e = Adapter.from_data(series, *cols)
        assert t.dtype == np.float64 and list(t) == [0.0, 5.0, 9.0] and list(e) == [2, 1, 2]


def test_from_tes_squeezes_columns_and_one_event_gives_scalars():
    s = tes()
    s.set_ts([1, 2, 3])
    s.set_eid(["a", "b", "a"])
    t, e = Adapter.from_data(s, None, None)
    assert t.shape == (3,) and t.dtype == np.float64 and list(e) == ["a", "b", "a"] and e.shape == (3,)
    one = tes()
    one.set_ts([4])
    one.set_eid([7])
    t, e = Adapter.from_tes(one, "a", "b")
    assert t.shape == () and e.shape == () and float(t) == 4.0 and int(e) == 7
    missing = tes()
    missing.set_ts([1, 2])
    with pytest.raises(KeyError):
        Adapter.from_data(missing, None, None)


def test_dispatch_order_and_unsupported_types():
    class ArrayTuple(tuple):
        pass
    # a tuple subclass is a tuple; an ndarray is tried before a tuple
    assert list(Adapter.from_data(ArrayTuple(([1, 2], [3, 4])), 0, 1)[0]) == [1.0, 2.0]
    for bad in ([np.array([1.0]), np.array([2])], {"timestamp": [1]}, frame()["timestamp"],
                morva.multi_time_series({"a": morva.time_series([1.0, 2.0])})):
        with pytest.raises(TypeError, match=type(bad).__name__):
            Adapter.from_data(bad, 0, 1)
    assert Adapter.from_multitimeseries(morva.multi_time_series({"a": morva.time_series([1.0])}), 0, 1) is None
    assert Adapter.from_multitimeseries(None, None, None) is None


@pytest.mark.parametrize("data, ts_col, val_col, error", [
    (frame(), "missing", "value", KeyError),
    (np.zeros((3, 2)), "timestamp", "value", ValueError),
    (np.zeros((3, 2)), 0, 5, IndexError),
    (np.zeros(3), 0, 1, IndexError),
    (([1, 2],), 0, 1, IndexError),
    (np.array([["a", "x"]]), 0, 1, ValueError),
    (np.zeros((3, 2)), 0.5, 1, TypeError),
])
def test_converter_failures_pass_through(data, ts_col, val_col, error):
    with pytest.raises(error):
        Adapter.from_data(data, ts_col, val_col)


def test_adapter_signatures_and_show_points(monkeypatch):
    for name in ("from_data", "from_dataframe", "from_array", "from_tuple", "from_timeseries", "from_tes",
                 "from_multitimeseries"):
        assert str(inspect.signature(getattr(Adapter, name))) == "(data, ts_column, value_column)"
    with pytest.raises(TypeError):
        Adapter.from_data(frame(), "timestamp", "value", 1)
    calls = []
    monkeypatch.setattr(hrt, "show_multivariate_points", lambda *a, **k: calls.append((a, k)) or "drawn")
    assert Adapter.show_multivariate_points(frame(), "timestamp", "value", alpha=0.2) == "drawn"
    (args, kwargs), = calls
    assert list(args[0]) == [3.0, 1.0, 2.0, 2.0] and list(args[1]) == [7, 5, 7, 9] and kwargs == {"alpha": 0.2}
    monkeypatch.undo()
    event_list, _, _, axes = Adapter.show_multivariate_points(frame(), "timestamp", "value")
    assert list(event_list) == [5, 7, 9] and len(axes) == 3
    with pytest.raises(TypeError):
        Adapter.show_multivariate_points(frame(), "timestamp", "value", colour="red")


# ------------------------------------------------------------------ the estimator over a replaced library

class FakeLibrary:
    """Answers like the library: event_list ascending, A[e, c] = 10 e + c, mu = index, beta = index + 0.5."""

    def __init__(self, reverse=False):
        self.calls = []
        self.reverse = reverse

    def __call__(self, timestamps, event_types, Nh, **kwargs):
        self.calls.append((timestamps, event_types, Nh, kwargs))
        names = sorted(set(np.asarray(event_types).tolist()))
        if self.reverse:
            names = names[::-1]
        k = len(names)
        A = np.array([[10.0 * e + c for c in range(k)] for e in range(k)])
        A_eps = A + 0.5
        n = len(timestamps)
        return {"event_list": names,
                "learned_params": {"A": A, "A_epsilon": A_eps, "mu": np.arange(k, dtype=float),
                                   "beta": np.arange(k) + 0.5, "loglik": [1.0, 2.0],
                                   "qself": np.arange(n) / 10.0, "qhist": np.arange(n * 2.0).reshape(n, 2)},
                "regularizer_params": {}, "training_data": {"timestamps": timestamps, "event_types": event_types}}


@pytest.fixture
def fake(monkeypatch):
    lib = FakeLibrary()
    monkeypatch.setattr(l0hawkeslib, "L0HawkesNh", lib)
    return lib


def stream(n=101, types=(3, 1, 2)):
    t = np.arange(n, dtype=np.int64) * 60
    e = np.array([types[i % len(types)] for i in range(n)])
    return pd.DataFrame({"timestamp": t, "value": e})


def test_constructor_parameters_and_initial_state():
    assert L0Hawkes_is_same()
    sig = inspect.signature(L0HawkesNh.__init__)
    assert list(sig.parameters)[1:] == PARAMS
    assert [p.default for p in list(sig.parameters.values())[1:]] == DEFAULTS
    assert type(sig.parameters["eta"].default) is int
    est = L0HawkesNh()
    assert est.valid_keys == PARAMS
    assert est.variable_names is None and est.weighted_causal_array is None and est.result is None
    assert not hasattr(est, "raw_weighted_causal_array") and not hasattr(est, "effective_Nh")
    assert L0HawkesNh.__bases__ == (CausalityEstimator,)
    values = [object() for _ in PARAMS]
    est = L0HawkesNh(*values)
    assert all(getattr(est, p) is v for p, v in zip(PARAMS, values))
    with pytest.raises(TypeError):
        L0HawkesNh(unknown=1)


def L0Hawkes_is_same():
    return l0hawkes.L0Hawkes is L0HawkesNh


def test_fit_calls_the_library_once_in_the_order_of_the_parameters(fake):
    est = L0HawkesNh(sparse_level=0.9)
    est.sparse_level = 0.8
    data = stream(4)
    data.loc[:, "timestamp"] = [0, 60, 180, 240]
    assert est.fit(data, scaling_factor=60) is est
    (t, e, nh, kwargs), = fake.calls
    assert t.dtype == np.float64 and list(t) == [0.0, 1.0, 3.0, 4.0]
    assert list(e) == [3, 1, 2, 3] and nh == 3 and est.effective_Nh == 3
    assert list(kwargs) == PARAMS[1:]
    assert kwargs["sparse_level"] == 0.8 and type(kwargs["eta"]) is int
    assert est.result["training_data"]["timestamps"] is t
    assert est.variable_names == ["1", "2", "3"]
    assert est.weighted_causal_array is est.result["learned_params"]["A"]
    assert est.raw_weighted_causal_array is est.result["learned_params"]["A_epsilon"]


@pytest.mark.parametrize("Nh, expected", [(None, 100), (20, 20), (0, 0), (500, 500)])
def test_effective_history(fake, Nh, expected):
    est = L0HawkesNh(Nh=Nh).fit(stream(101))
    assert fake.calls[-1][2] == expected and est.effective_Nh == expected


def test_default_scaling_gives_reals(fake):
    L0HawkesNh().fit(stream(5))
    assert fake.calls[-1][0].dtype == np.float64


def test_accessors_read_the_result(fake):
    est = L0HawkesNh().fit(stream(7))
    assert est.get_weighted_causes() == {
        "1": {"1": 0.0, "2": 1.0, "3": 2.0}, "2": {"1": 10.0, "2": 11.0, "3": 12.0},
        "3": {"1": 20.0, "2": 21.0, "3": 22.0}}
    assert list(est.get_weighted_causes()) == ["1", "2", "3"]
    assert est.get_weighted_causes("3") == {"3": {"1": 20.0, "2": 21.0, "3": 22.0}}
    assert est.get_weighted_causes("2", sparse=False) == {"2": {"1": 10.5, "2": 11.5, "3": 12.5}}
    assert est._get_single_variable_weighted_causes("1", False) == {"1": {"1": 0.5, "2": 1.5, "3": 2.5}}
    with pytest.raises(ValueError):
        est.get_weighted_causes(3)
    assert est.get_base_intensities() == {"1": 0.0, "2": 1.0, "3": 2.0}
    assert list(est.get_decay_parameters().items()) == [("1", 0.5), ("2", 1.5), ("3", 2.5)]
    assert list(est.get_instance_triggering_probabilities(3)) == [6.0, 7.0]
    assert est.get_instance_self_triggering_probability(0) == 0.0
    with pytest.raises(IndexError):
        est.get_instance_self_triggering_probability(99)


def test_subclass_override_of_the_single_effect_step(fake):
    class Sub(L0HawkesNh):
        def _get_single_variable_weighted_causes(self, variable_name, sparse=True):
            return {variable_name: "own"}
    est = Sub().fit(stream(4))
    assert est.get_weighted_causes() == {"1": "own", "2": "own", "3": "own"}


def test_text_event_types_and_a_second_fit_replace_everything(fake):
    est = L0HawkesNh().fit(stream(6, types=("b", "a")))
    assert est.variable_names == ["a", "b"]
    est.fit(stream(6, types=(9, 8, 7)))
    assert est.variable_names == ["7", "8", "9"] and est.weighted_causal_array.shape == (3, 3)
    assert est.raw_weighted_causal_array.shape == (3, 3)


def test_library_order_other_than_ascending_is_refused(monkeypatch):
    monkeypatch.setattr(l0hawkeslib, "L0HawkesNh", FakeLibrary(reverse=True))
    est = L0HawkesNh()
    with pytest.raises(ValueError, match="event_list"):
        est.fit(stream(5))
    assert est.result is None and est.variable_names is None and est.effective_Nh == 4


def test_failing_library_call_keeps_the_previous_result(fake, monkeypatch):
    est = L0HawkesNh().fit(stream(5))
    previous = est.result

    def broken(*args, **kwargs):
        raise RuntimeError("library failed")
    monkeypatch.setattr(l0hawkeslib, "L0HawkesNh", broken)
    est.Nh = 2
    with pytest.raises(RuntimeError, match="library failed"):
        est.fit(stream(5))
    assert est.effective_Nh == 2 and est.result is previous


def test_unfitted_accessors_fail():
    est = L0HawkesNh()
    for call in (est.get_weighted_causes, est.get_base_intensities, est.get_decay_parameters,
                 lambda: est.get_instance_self_triggering_probability(1), lambda: est.show_causal_triggers_of(1)):
        with pytest.raises((AttributeError, TypeError)):
            call()
    with pytest.raises(TypeError):
        est.show_model()


def test_adapter_failures_pass_through_fit(fake):
    with pytest.raises(TypeError):
        L0HawkesNh().fit([1, 2, 3])
    with pytest.raises(ValueError):
        L0HawkesNh().fit(np.zeros((3, 2)))  # the default column names are not positions
    assert fake.calls == []


def test_figure_methods_hand_over_the_result(fake, monkeypatch):
    est = L0HawkesNh().fit(stream(8), scaling_factor=60)
    seen = {}
    monkeypatch.setattr(hrt, "show_causal_triggers_of", lambda *a, **k: seen.setdefault("t", (a, k)))
    monkeypatch.setattr(hrt, "show_model", lambda *a, **k: seen.setdefault("m", (a, k)))
    options = {"num_bars": 3, "time_unit": "m"}
    est.show_causal_triggers_of(0, **options)
    args, kwargs = seen["t"]
    lp, td = est.result["learned_params"], est.result["training_data"]
    assert args[0] == 0 and args[1] is lp["qself"] and args[2] is lp["qhist"]
    assert args[3] is td["timestamps"] and args[4] is td["event_types"] and kwargs == options
    est.show_model(note="x", show_diagonal=True)
    assert seen["m"] == ((est.result,), {"note": "x", "show_diagonal": True})


def test_pickle_and_clone(fake):
    est = L0HawkesNh(Nh=5, prior="gauss").fit(stream(9))
    back = pickle.loads(pickle.dumps(est))
    assert back.variable_names == est.variable_names and back.effective_Nh == 5
    assert np.array_equal(back.weighted_causal_array, est.weighted_causal_array)
    c = clone(est)
    assert c.get_params() == est.get_params() and c.result is None
    assert repr(L0HawkesNh(Nh=3)) == "L0HawkesNh(Nh=3)"


# ------------------------------------------------------------------ through the real library

def test_fit_and_figures_through_the_library():
    rng = np.random.default_rng(4)
    t = np.cumsum(rng.exponential(1.0, 300))
    e = rng.choice(["db-x", "app-y", "web-z"], 300)
    est = L0HawkesNh(Nh=20, itr_max=15, reporting_interval=0).fit((t, e), 0, 1)
    assert est.variable_names == ["app-y", "db-x", "web-z"] == est.result["event_list"]
    causes = est.get_weighted_causes()
    assert all(list(v) == est.variable_names for v in causes.values())
    q = est.result["learned_params"]
    assert np.allclose(q["qself"][1:] + q["qhist"][1:].sum(axis=1), 1.0)
    fig, ax = est.show_causal_triggers_of(50, num_bars=5)
    assert len(ax.patches) == 5
    out = est.show_model(note=" x", shorten_mode=1)
    direct = hrt.show_model(est.result, note=" x", shorten_mode=1)
    assert out["A"]["ax"].get_title() == direct["A"]["ax"].get_title() == "A  x"
    assert np.array_equal(np.asarray(out["A"]["ax"].collections[0].get_array()),
                          np.asarray(direct["A"]["ax"].collections[0].get_array()))


@pytest.mark.parametrize("factor, message", [(0, "finite"), (0.0, "finite"), (-1.0, "must not decrease")])
def test_zero_or_negative_scaling_is_refused_by_the_library(factor, message):
    data = pd.DataFrame({"timestamp": [0.0, 1.0, 2.0, 4.0], "value": [1, 2, 1, 2]})
    est = L0HawkesNh(Nh=2)
    with pytest.raises((ValueError, ZeroDivisionError), match=message):
        est.fit(data, scaling_factor=factor)
    assert est.result is None
