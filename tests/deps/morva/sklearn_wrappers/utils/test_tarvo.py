"""The engine name catalogue and the save-file names of engine models."""
import pytest

from zentra_ts_libs.deps.morva.sklearn_wrappers.utils.tarvo import Accessors, Forecasters, Interpolators, Transforms


def test_members_are_their_own_names():
    assert [Forecasters.bats, Forecasters.arima, Forecasters.arma, Forecasters.hw, Forecasters.autoforecaster] == \
        ["bats", "arima", "arma", "hw", "autoforecaster"]
    assert (Transforms.z_score, Transforms().fill_na, Interpolators.prev, Interpolators().next) == \
        ("z_score", "fill_na", "prev", "next")
    assert Transforms._tarvo_transform(lambda: "x") == "x" and Accessors.TARVO_FILENAME_APPEND == "_ZEMOKX"


@pytest.mark.parametrize("name, expected", [
    ("model.pkl", "model_ZEMOKX.pkl"), ("model.pickle", "model_ZEMOKX.pickle"), ("model", "model_ZEMOKX"),
    ("model.bin", "model.bin_ZEMOKX"), ("model.pkl.bak", "model.pkl.bak_ZEMOKX"),
    ("my.model.pkl", "my.model_ZEMOKX.pkl"), ("run.2/model.pkl", "run.2/model_ZEMOKX.pkl"),
    ("a.pklb.pkl", "ab_ZEMOKX.pkl"), ("runs.pkl/y.pickle", "runs/y_ZEMOKX.pickle"),
    ("a.pkl.pickle", "a_ZEMOKX.pickle"), ("x.pickle.pkl", "x_ZEMOKX.pkl"), ("Model.PKL", "Model.PKL_ZEMOKX.PKL"),
    ("model.Pickle", "model.Pickle_ZEMOKX.Pickle"), ("model.PKL.pkl", "model.PKL_ZEMOKX.pkl"),
    (".pkl", "_ZEMOKX.pkl"), ("pkl", "pkl_ZEMOKX"), ("", "_ZEMOKX"),
])
def test_save_file_names(name, expected):
    assert Accessors.make_tarvo_save_filename(name) == expected


def test_the_marker_is_read_from_accessors_itself():
    class Derived(Accessors):
        TARVO_FILENAME_APPEND = "_OTHER"

    assert Derived.make_tarvo_save_filename("m.pkl") == "m_ZEMOKX.pkl"
    with pytest.raises(AttributeError):
        Accessors.make_tarvo_save_filename(3)
