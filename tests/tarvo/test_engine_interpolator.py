import logging
import pickle
import sys

import numpy as np
import pytest
from sklearn.base import clone

from zentra_ts_libs.tarvo import engine_interpolator as ei
from zentra_ts_libs.tarvo.engine_interpolator import TarvoInterpolator
from zentra_ts_libs.utils.messages.messages import Messages

NAN = np.nan


def text(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


def table():
    """(time, a, b): a has a gap inside, b at both ends."""
    return np.array([[10.7, 1.0, NAN], [11.2, NAN, 5.0], [12.0, 3.0, 6.0], [13.0, NAN, NAN]])


def test_module_names_and_logger():
    assert ei.morva is sys.modules["zentra_ts_libs.deps.morva"]
    assert ei.morva_interpolators is sys.modules["zentra_ts_libs.deps.morva.functions.interpolators"]
    assert ei.logger.name == ei.__name__ and ei.logger.level == logging.WARNING
    import os
    assert os.environ["MORVA_LAZY_JVM"] == "true"


def test_defaults():
    t = TarvoInterpolator()
    assert (t.interpolator_type, t.append_tranform, t.ts_icol_loc, t.ts_ocol_loc, t.debug) == ("nearest", False, -1, -1, False)
    assert np.isnan(t.input_missing_val_identifier) and t.default_value == 0.0
    assert (t.imputer_fill_type, t.imputer_fill_value) == ("value", 0.0)
    assert t.all_args == {"interpolator_type": "nearest", "append_transform": False}
    assert t._timeseries is None and t._timestamps is None and not hasattr(t, "model")
    assert t.morva_interpolators is ei.morva_interpolators


@pytest.mark.parametrize("kind,expected", [
    ("linear", [[1, 5], [2, 5], [3, 6], [3, 6]]),
    ("nearest", [[1, 5], [1, 5], [3, 6], [3, 6]]),
    ("next", [[1, 5], [3, 5], [3, 6], [-1, -1]]),
    ("prev", [[1, -1], [1, 5], [3, 6], [3, 6]]),
    ("fill", [[1, 0], [0, 5], [3, 6], [0, 0]]),
    ("CUBIC", [[1, -1], [2, 5], [3, 6], [-1, -1]]),
])
def test_each_type_fills_through_the_engine(kind, expected):
    t = TarvoInterpolator(kind, ts_icol_loc=[0], default_value=-1)
    out = t.fit_transform(table())
    np.testing.assert_allclose(out, expected)
    assert t._timestamps == [10, 11, 12, 13] and t.n_features_ == 3
    assert type(t._timeseries).__name__ == "TimeSeries" and t.model is not None


@pytest.mark.parametrize("append,ocol,columns", [
    (False, -1, ["fa", "fb"]), (False, [0], ["t", "fa", "fb"]), (False, [2], ["fa", "fb", "t"]),
    (True, -1, ["a", "b", "fa", "fb"]), (True, [0], ["t", "a", "b", "fa", "fb"]), (True, [4], ["a", "b", "fa", "fb", "t"]),
])
def test_layouts(append, ocol, columns):
    X = table()
    filled = {"t": [10, 11, 12, 13], "a": X[:, 1], "b": X[:, 2], "fa": [1, 2, 3, 3], "fb": [5, 5, 6, 6]}
    out = TarvoInterpolator("linear", append_tranform=append, ts_icol_loc=[0], ts_ocol_loc=ocol).transform(X)
    np.testing.assert_array_equal(out, np.column_stack([filled[c] for c in columns]))
    assert out.dtype == np.float64


@pytest.mark.parametrize("ocol", [[3], [-1]])
def test_output_position_out_of_range_puts_the_stamps_first(ocol, capsys):
    out = TarvoInterpolator("linear", ts_ocol_loc=ocol).transform(table()[:, 1:])
    assert capsys.readouterr().out == f"Timestamp output location is outside range ts_ocol_loc={ocol[0]}\n"
    np.testing.assert_array_equal(out[:, 0], [0, 1, 2, 3])


@pytest.mark.parametrize("icol", [[4], [-1]])
def test_time_column_out_of_range(icol):
    X = np.column_stack([table(), np.arange(4.0)])
    t = TarvoInterpolator(ts_icol_loc=icol)
    with pytest.raises(AssertionError) as e:
        t.transform(X)
    assert e.value.args == (text("ZENTRATS0029E", str(icol[0])),) and e.value.args[0]
    assert t._timestamps == []
    assert TarvoInterpolator(ts_icol_loc=[3]).transform(X).shape == (4, 3)


def test_marker_cells_are_missing_and_the_input_is_left_alone():
    X = table()
    X[0, 2] = -999
    X[2, 1] = -999
    before = X.copy()
    t = TarvoInterpolator("prev", append_tranform=True, missing_val_identifier=-999, ts_icol_loc=[0])
    out = t.transform(X)
    np.testing.assert_array_equal(X, before)
    assert np.isnan(out[2, 0]) and np.isnan(out[0, 1])
    np.testing.assert_array_equal(out[:, 2:], [[1, 0], [1, 5], [1, 6], [1, 6]])
    # the marker survives a clone (searches and pipelines clone)
    again = clone(t)
    assert again.missing_val_identifier == -999
    np.testing.assert_array_equal(again.transform(X), out)


def test_a_table_without_gaps_keeps_the_layout_of_one_with_gaps():
    X = np.array([[0.0, 1.0, 2.0], [1.0, 3.0, 4.0]])
    t = TarvoInterpolator(ts_icol_loc=[0])
    np.testing.assert_array_equal(t.transform(X), X[:, 1:])


@pytest.mark.parametrize("kind", ["mean", "median"])
def test_fill_with_each_columns_statistic(kind):
    X = np.array([[1.0, NAN, NAN], [NAN, 2.0, NAN], [5.0, 10.0, NAN], [6.0, 3.0, NAN]])
    t = TarvoInterpolator("fill", imputer_fill_type=kind)
    assert t.imputer_fill_value is None
    with pytest.warns(RuntimeWarning):
        out = t.transform(X)
    stat = {"mean": (4.0, 5.0), "median": (5.0, 3.0)}[kind]
    assert out[1, 0] == stat[0] and out[0, 1] == stat[1] and np.isnan(out[:, 2]).all()
    assert np.isnan(t.imputer_fill_value)


@pytest.mark.parametrize("args,kw,message_id", [
    (("fill",), {"imputer_fill_type": "max"}, "VERERIVEZIRU0062E"),
    (("linear",), {"imputer_fill_value": 1.0}, "VERERIVEZIRU0064E"),
    (("Fill",), {"imputer_fill_type": "value"}, "VERERIVEZIRU0064E"),
    (("fill",), {"imputer_fill_type": "value", "imputer_fill_value": "3"}, "VERERIVEZIRU0066E"),
    (("fill",), {"imputer_fill_type": "value", "imputer_fill_value": None}, "VERERIVEZIRU0066E"),
    (("fill",), {"imputer_fill_type": "value", "imputer_fill_value": np.int64(3)}, "VERERIVEZIRU0066E"),
])
def test_fill_option_errors(args, kw, message_id):
    with pytest.raises(Exception) as e:
        TarvoInterpolator(*args, **kw)
    assert type(e.value) is Exception and e.value.args == (text(message_id),) and e.value.args[0]


@pytest.mark.parametrize("kw,value", [
    ({"imputer_fill_type": "value", "imputer_fill_value": 3}, 3),
    ({"imputer_fill_type": "value", "imputer_fill_value": True}, True),
    ({"imputer_fill_type": "value", "imputer_fill_value": np.float64(2.5)}, 2.5),
    ({"imputer_fill_type": "value"}, 0.0),
    ({"imputer_fill_value": 5.0}, 0.0),
])
def test_accepted_fill_values(kw, value):
    t = TarvoInterpolator("fill", **kw)
    assert t.imputer_fill_type == "value" and t.imputer_fill_value == value


def test_default_value_normalisation():
    assert TarvoInterpolator(default_value=None).default_value == 0.0
    assert TarvoInterpolator(default_value=-999, missing_val_identifier=-999).default_value == 0.0
    assert np.isnan(TarvoInterpolator(default_value=NAN).default_value)


def test_fill_upper_case_builds_fill_with_zero():
    t = TarvoInterpolator("FILL")
    np.testing.assert_array_equal(t.transform(np.array([[NAN], [1.0]])), [[0.0], [1.0]])


def test_get_transform_and_unknown_types(monkeypatch):
    t = TarvoInterpolator(default_value=7)
    calls = []
    fake = type("Fns", (), {name: staticmethod(lambda *a, _n=name, **k: calls.append((_n, a, k)) or _n)
                            for name in ("linear", "cubic", "nearest", "next", "prev", "fill")})
    t.morva_interpolators = fake
    assert t._getTransform({"interpolator_type": "PREV"}) == "prev"
    assert t._getTransform({"interpolator_type": "cubic"}) == "cubic"
    assert calls == [("prev", (), {"default_value": 7}), ("cubic", (), {"fill_value": 7.0})]
    assert t._getTransform({"interpolator_type": "spline"}) is None
    with pytest.raises(KeyError):
        t._getTransform({})
    with pytest.raises(Exception, match="fillna needs an interpolator"):
        TarvoInterpolator("spline").transform(np.array([[NAN], [1.0]]))


def test_parameters_live_in_all_args():
    t = TarvoInterpolator("nearest", append_transform=True)
    assert t.all_args["append_transform"] is False
    assert t.set_params(interpolator_type="linear") is t
    assert t.get_model_params() == {"interpolator_type": "linear"} and t.get_params()["interpolator_type"] == "nearest"
    np.testing.assert_array_equal(t.transform(np.array([[0.0], [NAN], [2.0]])), [[0.0], [1.0], [2.0]])
    t.get_model_params()["interpolator_type"] = "prev"
    np.testing.assert_array_equal(t.transform(np.array([[0.0], [NAN], [2.0]])), [[0.0], [0.0], [2.0]])
    t.set_params()
    assert t.all_args == {}
    with pytest.raises(KeyError):
        t.transform(np.array([[NAN]]))


def test_search_spaces():
    six = ["linear", "cubic", "prev", "next", "nearest", "fill"]
    a, b = TarvoInterpolator.get_param_dist(), TarvoInterpolator.get_param_dist(10)
    assert a == b == {"interpolator_type": six} and a is not b
    assert TarvoInterpolator.get_param_ranges() == ({"interpolator_type": six}, {"interpolator_type": (0, 5, 0)})


def test_pickle_drops_engine_objects_and_works_again():
    t = TarvoInterpolator("linear", ts_icol_loc=[0])
    first = t.transform(table())
    state = t.__getstate__()
    assert state["_timeseries"] is None and state["model"] is None and state["morva_interpolators"] is None
    assert state["_timestamps"] == [10, 11, 12, 13] and state["n_features_"] == 3
    back = pickle.loads(pickle.dumps(t))
    assert back.model is None and back.morva_interpolators is ei.morva_interpolators
    np.testing.assert_array_equal(back.transform(table()), first)


def test_debug_prints_and_logs(capsys, caplog):
    t = TarvoInterpolator("linear", debug=True)
    with caplog.at_level(logging.DEBUG, logger=ei.__name__):
        ei.logger.setLevel(logging.DEBUG)
        try:
            t.transform(np.array([[NAN], [1.0]]))
            TarvoInterpolator("linear", debug=True)
        finally:
            ei.logger.setLevel(logging.WARNING)
    assert capsys.readouterr().out.startswith(str(TarvoInterpolator) + " transform \n X==")
    assert any(r.getMessage().startswith("Interpolator called with ") for r in caplog.records)


PROBE = """
import logging, sys
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("zentra_ts_libs.deps.morva"):
            raise ImportError("no engine")
sys.meta_path.insert(0, Refuse())
logging.basicConfig(format="%(levelname)s:%(name)s:%(message)s")
from zentra_ts_libs.tarvo import engine_interpolator as ei
print(hasattr(ei, "morva"), hasattr(ei, "morva_interpolators"))
try:
    ei.TarvoInterpolator()
except NameError:
    print("construction fails")
"""


def test_failed_engine_import_is_logged():
    import subprocess
    run = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=120)
    assert run.stdout.splitlines() == ["False False", "construction fails"]
    name = "zentra_ts_libs.tarvo.engine_interpolator"
    assert run.stderr.splitlines() == [f"WARNING:{name}:Exception importing morva", f"WARNING:{name}:no engine",
                                       f"WARNING:{name}:Exception importing morva twice", f"WARNING:{name}:no engine"]
