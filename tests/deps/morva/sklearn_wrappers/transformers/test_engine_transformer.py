import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin

from zentra_ts_libs.deps.morva.functions import transformers as engine_transformers
from zentra_ts_libs.deps.morva.sklearn_wrappers.transformers import engine_transformer as et
from zentra_ts_libs.deps.morva.sklearn_wrappers.transformers.engine_transformer import TarvoTransformer

NAN = np.nan
NAMES = ["difference", "fill_na", "shift", "awgn_noise", "mwgn_noise", "z_score"]


def table():
    """(time, a, b)"""
    return np.array([[100.0, 5.0, 1.0], [101.0, 7.0, NAN], [102.0, 10.0, 4.0]])


def test_construction_and_spaces():
    t = TarvoTransformer()
    assert type(t).__mro__[1] is TransformerMixin and not isinstance(t, BaseEstimator)
    assert not hasattr(t, "get_params")
    assert (t.transform_name, t.append_tranform, t.ts_icol_loc, t.ts_ocol_loc, t.debug) == ("awgn_noise", True, -1, -1, False)
    assert t.get_model_params() == {"transform_name": "awgn_noise", "append_transform": True}
    assert t._timeseries is None and t._timestamps is None
    assert TarvoTransformer(append_transform=False).all_args["append_transform"] is True
    d = TarvoTransformer.get_param_dist(size=10)
    assert d["transform_name"] == NAMES and len(d["shift_amount"]) == 1500 and d is not TarvoTransformer.get_param_dist()
    np.testing.assert_allclose(d["shift_amount"][[0, 1, -1]], [0.0, 0.0001, 0.1499])
    assert TarvoTransformer.get_param_ranges() == ({"transform_name": NAMES, "shift_amount": (0.0, 0.15, 0.0001)},
                                                   {"transform_name": (0, 5, 0)})
    assert et.logger.name == et.__name__ and et.logger.level == logging.WARNING


@pytest.mark.parametrize("name,expected", [
    ("difference", [[5, 1], [2, NAN], [3, NAN]]),
    ("fill_na", [[5, 1], [7, 0], [10, 4]]),
    ("shift", [[0, 0], [5, 1], [7, NAN]]),
])
def test_deterministic_transforms(name, expected):
    t = TarvoTransformer(name, append_tranform=False, ts_icol_loc=[0])
    np.testing.assert_array_equal(t.fit_transform(table()), expected)
    assert t._timestamps == [100, 101, 102] and t.n_features_ == 3


def test_difference_restores_a_missing_first_cell():
    X = np.array([[NAN], [7.0], [10.0]])
    out = TarvoTransformer("difference", append_tranform=False).transform(X)
    assert np.isnan(out[0, 0]) and out[2, 0] == 3.0


def test_z_score_and_noise_go_through_the_engine(monkeypatch):
    col = np.array([[1.0], [2.0], [4.0], [9.0]])
    z = TarvoTransformer("z_score", append_tranform=False).transform(col)
    assert abs(z.mean()) < 1e-12
    built = []
    real = engine_transformers.awgn

    def spy(**kw):
        built.append(kw)
        return real(**kw)

    monkeypatch.setattr(engine_transformers, "awgn", spy)
    TarvoTransformer(stdev=0.2).transform(col)
    TarvoTransformer(mean="1", stdev=0).transform(col)
    TarvoTransformer(mean=1).transform(col)
    TarvoTransformer().transform(col)
    assert built == [{"sd": 0.2}, {"mean": 1.0, "sd": 0.0}, {"mean": 1.0}, {}]
    out = TarvoTransformer("awgn_noise", mean=100.0, stdev=0.0).transform(col)
    np.testing.assert_allclose(out[:, 1], col[:, 0] + 100.0)
    out = TarvoTransformer("mwgn_noise", mean=5, stdev=5).transform(col)
    assert out.shape == (4, 2) and np.isfinite(out).all()


def test_default_layout_appends_and_integers_become_floats():
    X = np.array([[1, 2], [3, 4], [5, 6]])
    out = TarvoTransformer("fill_na").transform(X)
    assert out.dtype == np.float64 and out.shape == (3, 4)
    np.testing.assert_array_equal(out, [[1, 2, 1, 2], [3, 4, 3, 4], [5, 6, 5, 6]])


@pytest.mark.parametrize("amount,rows,stored", [(0.1, 50, 5), (0.15, 7, 1), (0.29, 100, 28), (0.01, 50, 0)])
def test_fractional_shift_is_converted_once(amount, rows, stored):
    t = TarvoTransformer("shift", shift_amount=amount, append_tranform=False)
    out = t.transform(np.arange(1.0, rows + 1)[:, None])
    assert t.all_args["shift_amount"] == stored and "default_value" not in t.all_args
    np.testing.assert_array_equal(out[:stored, 0], 0.0)
    later = t.transform(np.arange(1.0, 201)[:, None])
    assert later[stored, 0] == 1.0 and t.all_args["shift_amount"] == stored


def test_whole_shift_amounts_pass_unchanged():
    t = TarvoTransformer("shift", shift_amount=2, default_value=-1, append_tranform=False)
    np.testing.assert_array_equal(t.transform(np.arange(4.0)[:, None])[:, 0], [-1, -1, 0, 1])
    assert t.all_args["shift_amount"] == 2
    with pytest.raises(Exception):
        TarvoTransformer("shift", shift_amount=2.5).transform(np.arange(4.0)[:, None])


@pytest.mark.parametrize("name", ["Difference", "zscore", "", "fill-na"])
def test_unknown_names(name):
    t = TarvoTransformer(name)
    with pytest.raises(ValueError) as e:
        t.transform(np.ones((3, 1)))
    assert str(e.value) == f"Invalid 'transform_name' {name} specified."
    assert t.n_features_ == 1 and t._timestamps == [0, 1, 2] and t._timeseries is not None


def test_time_column_checks_and_output_position(capsys, caplog):
    X = np.column_stack([table(), table()[:, 1]])
    with pytest.raises(RuntimeError) as e:
        TarvoTransformer("fill_na", ts_icol_loc=[4]).transform(X)
    assert str(e.value) == "Improper timestamp column(<0 or >#featurs) for input data. Input timestamp col=4."
    assert TarvoTransformer("fill_na", ts_icol_loc=[3]).transform(X).shape == (3, 6)
    with caplog.at_level(logging.WARNING, logger=et.__name__):
        out = TarvoTransformer("fill_na", ts_ocol_loc=[-1]).transform(table())
    text = "Timestamp output location is outside range ts_ocol_loc=-1"
    assert capsys.readouterr().out == text + "\n" and [r.getMessage() for r in caplog.records] == [text]
    np.testing.assert_array_equal(out[:, 0], [0, 1, 2])


def test_difference_with_time_stamps_keeps_the_first_tick():
    t = TarvoTransformer("difference", append_tranform=False, ts_icol_loc=[0], ts_ocol_loc=[0])
    out = t.transform(table())
    np.testing.assert_array_equal(out[0], [100, 5, 1])


def test_debug_prints(capsys):
    t = TarvoTransformer("fill_na", debug=True)
    assert t.debug is True and t.all_args["debug"] is True
    t.transform(np.ones((2, 1)))
    out = capsys.readouterr().out
    assert out.count(" transform \n TimeSeries==") == 1 and out.count(" transform \n ==fill_na") == 1
    assert " transform \n X==" in out


def test_settings_read_at_transform_time():
    t = TarvoTransformer("fill_na", append_tranform=False)
    t.get_model_params()["default_value"] = 9
    np.testing.assert_array_equal(t.transform(np.array([[NAN], [1.0]])), [[9.0], [1.0]])
    frame = pd.DataFrame({"timestamp": [0, 1], "value": [NAN, 2.0]})
    series = t._transform(ts_val_df=frame)
    assert list(series.to_df()["value"]) == [9.0, 2.0]


PROBE = """
import logging, sys
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name == "zentra_ts_libs.deps.morva.functions.transformers":
            raise ImportError("no engine transformers")
sys.meta_path.insert(0, Refuse())
logging.basicConfig(format="%(levelname)s:%(name)s:%(message)s")
from zentra_ts_libs.deps.morva.sklearn_wrappers.transformers import engine_transformer as et
import numpy as np
print(hasattr(et, "morva"), hasattr(et, "morva_interpolators"), hasattr(et, "morva_transformers"))
print(et.TarvoTransformer("fill_na").transform(np.array([[np.nan]])).tolist())
try:
    et.TarvoTransformer("z_score").transform(np.ones((2, 1)))
except NameError as e:
    print(e)
"""


def test_failed_engine_import_is_logged_and_the_class_still_loads():
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=120)
    assert run.stdout.splitlines() == ["True True False", "[[nan, 0.0]]", "name 'morva_transformers' is not defined"]
    name = et.__name__
    assert run.stderr.splitlines() == [f"WARNING:{name}:Exception importing zentra_ts_libs.deps.morva",
                                       f"WARNING:{name}:no engine transformers"]
