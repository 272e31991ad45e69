"""Inputdata, tes and mts: one data dictionary per object, zero arrays handed to numpy as given,
the column normalisation of set_ts / set_eid, and nothing copied on the way in or out."""
import abc
import inspect
import pickle

import numpy as np
import pytest

from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_data_model import Inputdata, mts, tes


def own(cls):
    """The operations the class body defines, in order (ABCMeta adds its cache `_abc_impl`)."""
    return [k for k in vars(cls) if (not k.startswith("__") or k == "__init__") and k != "_abc_impl"]


def test_classes_bases_and_metaclass():
    assert Inputdata.__bases__ == (abc.ABC,) and type(Inputdata) is abc.ABCMeta
    assert tes.__bases__ == (Inputdata,) and mts.__bases__ == (Inputdata,)
    assert not inspect.isabstract(Inputdata) and Inputdata.__abstractmethods__ == frozenset()
    assert own(mts) == ["__init__"]
    assert own(tes) == [
        "__init__", "create_ts", "set_ts", "get_ts", "create_eid", "set_eid", "get_eid"]


@pytest.mark.parametrize("cls, content", [(Inputdata, {"dm": None}), (mts, {"dm": None}),
                                          (tes, {"dm": None, "ts": None})])
def test_new_objects_hold_one_fresh_dictionary(cls, content):
    a, b = cls(), cls()
    assert list(vars(a)) == ["_datadict"] and a.get_datadict() == content
    assert a.get_datadict() is a.get_datadict() and a.get_datadict() is not b.get_datadict()
    assert a.get_dm() is None
    a.get_datadict()["extra"] = 1
    assert "extra" not in b.get_datadict() and a.get_datadict()["extra"] == 1


def test_new_tes_has_no_event_ids():
    seq = tes()
    assert seq.get_ts() is None
    with pytest.raises(KeyError, match="'eid'"):
        seq.get_eid()


def test_subclass_naming_itself_runs_the_whole_constructor_chain():
    class Marked(tes):
        def __init__(self):
            super().__init__()
            self._datadict["mark"] = True

    assert Marked().get_datadict() == {"dm": None, "ts": None, "mark": True}


@pytest.mark.parametrize("call, shape, dtype", [
    (lambda o: o.create_dm(5, 3), (5, 3), np.float64),
    (lambda o: o.create_dm(5, 3, 2), (5, 6), np.float64),
    (lambda o: o.create_dm(5, 3, dtype=int), (5, 3), np.int64),
    (lambda o: o.create_dm3d(5, 3, 2), (5, 3, 2), np.float64),
    (lambda o: o.create_dm3d(5, 3, 2, np.int32), (5, 3, 2), np.int32),
    (lambda o: o.create_dm(0, 3), (0, 3), np.float64),
])
def test_create_dm_shapes_and_types(call, shape, dtype):
    obj = Inputdata()
    assert call(obj) is None
    dm = obj.get_dm()
    assert dm.shape == shape and dm.dtype == dtype and not dm.any()


@pytest.mark.parametrize("call, key, dtype", [
    (lambda o: o.create_ts(4), "ts", np.float64),
    (lambda o: o.create_eid(4), "eid", np.int64),
    (lambda o: o.create_ts(4, dtype=np.int16), "ts", np.int16),
    (lambda o: o.create_eid(4, float), "eid", np.float64),
])
def test_create_ts_and_eid_give_zero_columns(call, key, dtype):
    seq = tes()
    call(seq)
    col = seq.get_datadict()[key]
    assert col.shape == (4, 1) and col.dtype == dtype and not col.any()


def test_default_element_types_are_the_builtin_types():
    assert inspect.signature(Inputdata.create_dm).parameters["dtype"].default is float
    assert inspect.signature(Inputdata.create_dm3d).parameters["dtype"].default is float
    assert inspect.signature(tes.create_ts).parameters["dtype"].default is float
    assert inspect.signature(tes.create_eid).parameters["dtype"].default is int


@pytest.mark.parametrize("call", [lambda o: o.create_dm(-1, 2), lambda o: o.create_dm(2.5, 2),
                                  lambda o: o.create_dm3d(2, 2, 2, "no-such-type")])
def test_numpy_errors_pass_and_the_earlier_matrix_stays(call):
    obj = Inputdata()
    obj.set_dm("before")
    with pytest.raises((ValueError, TypeError)):
        call(obj)
    assert obj.get_dm() == "before"


def test_set_dm_stores_the_object_itself():
    obj, mat = Inputdata(), object()
    obj.set_dm(mat)
    assert obj.get_dm() is mat


@pytest.mark.parametrize("setter, value, expected, dtype", [
    ("set_ts", [0.5, 1.5, 2.5], [[0.5], [1.5], [2.5]], np.float64),
    ("set_eid", [[1, 2], [3, 4]], [[1], [2], [3], [4]], np.int64),
    ("set_ts", np.arange(6.0).reshape(2, 3), [[0.0], [1.0], [2.0], [3.0], [4.0], [5.0]], np.float64),
    ("set_eid", ["a", "b"], [["a"], ["b"]], np.dtype("<U1")),
    ("set_ts", [], np.zeros((0, 1)), np.float64),
])
def test_column_normalisation(setter, value, expected, dtype):
    seq = tes()
    getattr(seq, setter)(value)
    col = seq.get_datadict()["ts" if setter == "set_ts" else "eid"]
    assert col.shape == np.shape(expected) and col.dtype == dtype
    np.testing.assert_array_equal(col, expected)


class ListKind(list):
    pass


@pytest.mark.parametrize("setter", ["set_ts", "set_eid"])
@pytest.mark.parametrize("value", [(1.0, 2.0), ListKind([1.0, 2.0]), 3.0])
def test_values_without_reshape_fail_and_the_earlier_value_stays(setter, value):
    seq = tes()
    getattr(seq, setter)([9.0])
    before = seq.get_datadict()["ts" if setter == "set_ts" else "eid"]
    with pytest.raises(AttributeError, match="reshape"):
        getattr(seq, setter)(value)
    assert seq.get_datadict()["ts" if setter == "set_ts" else "eid"] is before


def test_ragged_list_raises_numpys_error_and_keeps_the_value():
    seq = tes()
    seq.set_ts([1.0])
    with pytest.raises(ValueError):
        seq.set_ts([[1.0, 2.0], [3.0]])
    np.testing.assert_array_equal(seq.get_ts(), [[1.0]])


def test_a_contiguous_array_stays_shared_and_a_strided_one_is_copied():
    given = np.array([1.0, 2.0, 3.0])
    seq = tes()
    seq.set_ts(given)
    given[1] = 20.0
    assert seq.get_ts()[1, 0] == 20.0 and np.shares_memory(seq.get_ts(), given)
    strided = np.arange(6.0).reshape(2, 3).T  # column-major view: row-major order needs a copy
    seq.set_eid(strided)
    np.testing.assert_array_equal(seq.get_eid().ravel(), [0.0, 3.0, 1.0, 4.0, 2.0, 5.0])
    assert seq.get_ts() is seq.get_ts()


def test_wrong_argument_counts_raise_type_error():
    with pytest.raises(TypeError):
        tes().set_ts()
    with pytest.raises(TypeError):
        Inputdata(1)
    with pytest.raises(TypeError):
        tes().get_ts(1)


@pytest.mark.parametrize("cls", [Inputdata, tes, mts])
def test_pickle_round_trips_the_dictionary(cls):
    obj = cls()
    obj.create_dm(2, 2)
    if cls is tes:
        obj.set_ts([1.0, 2.0])
        obj.set_eid([3, 4])
    restored = pickle.loads(pickle.dumps(obj))
    assert type(restored) is cls and list(restored.get_datadict()) == list(obj.get_datadict())
    for key, value in obj.get_datadict().items():
        np.testing.assert_array_equal(restored.get_datadict()[key], value)
