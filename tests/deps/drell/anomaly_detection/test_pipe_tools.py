import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from zentra_ts_libs.deps.drell.anomaly_detection import pipe_tools as pt

ALL = {
    "DeviationbasedExtremeOutlier": ["anomaly_factor"],
    "LocalizedExtremeOutlier": ["anomaly_factor"],
    "TrendOutlier": ["anomaly_factor", "n_consecutive"],
    "VarianceOutlier": ["n_consecutive"],
    "FlatLineOutlier": ["n_consecutive"],
    "ExtremeOutlier": ["anomaly_factor"],
    "JitterOutlier": ["anomaly_factor", "n_consecutive"],
    "LevelShiftOutlier": ["anomaly_factor", "n_consecutive"],
}
SEGMENT = {"TrendOutlier", "VarianceOutlier", "FlatLineOutlier", "JitterOutlier", "LevelShiftOutlier"}


def frame(h=100):
    rng = np.random.default_rng(0)
    return pd.DataFrame({"t": np.arange(h), "a": rng.normal(size=h), "b": rng.normal(size=h) + 5})


@pytest.mark.parametrize("name", sorted(ALL))
def test_keyword_only_constructor(name):
    cls = getattr(pt, name)
    params = inspect.signature(cls).parameters
    assert list(params) == ["n_iteration", "random_state", "columns_to_ignore", "anomaly_size"] + ALL[name]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    with pytest.raises(TypeError):
        cls(3)
    g = cls(n_iteration=2, random_state=4)
    assert clone(g).get_params() == g.get_params()
    assert pickle.loads(pickle.dumps(g)).get_params() == g.get_params()


@pytest.mark.parametrize("name", sorted(ALL))
def test_split_injects_and_labels(name):
    train, hold = frame(40), frame(100)
    before = hold.copy()
    kw = {"n_consecutive": 5} if "n_consecutive" in ALL[name] else {}
    g = getattr(pt, name)(n_iteration=3, random_state=11, columns_to_ignore=["t"], anomaly_size=0.1, **kw)
    assert g.get_n_splits() == 3
    out = list(g.split((train, hold)))
    assert len(out) == 3
    pd.testing.assert_frame_equal(hold, before)
    for tr, ho, lab in out:
        assert tr is train
        assert ho is not hold and list(ho.columns) == ["t", "a", "b"]
        assert set(np.unique(lab)) <= {-1, 1} and len(lab) == 100
        assert (lab == -1).sum() == 10
        np.testing.assert_array_equal(ho["t"], hold["t"])
        changed = (ho[["a", "b"]].to_numpy() != hold[["a", "b"]].to_numpy()).any(axis=1)
        assert not changed[lab == 1].any()
        if name not in {"FlatLineOutlier"}:
            assert changed[lab == -1].mean() > 0.5
        if name in SEGMENT:
            starts = np.flatnonzero(np.diff(np.r_[1, lab]) == -2)
            assert len(starts) == 2
    # repetition i is seeded with random_state + i
    again = list(getattr(pt, name)(n_iteration=1, random_state=12, columns_to_ignore=["t"], anomaly_size=0.1,
                                   **kw).split((train, hold)))
    pd.testing.assert_frame_equal(again[0][1], out[1][1])
    np.testing.assert_array_equal(again[0][2], out[1][2])


def test_array_holdout_and_limits():
    hold = np.arange(30.0).reshape(15, 2)
    keep = hold.copy()
    (_, ho, lab), = pt.LevelShiftOutlier(n_iteration=1, random_state=0, columns_to_ignore=[0],
                                         anomaly_size=0.001, n_consecutive=100).split((None, hold))
    np.testing.assert_array_equal(hold, keep)
    np.testing.assert_array_equal(ho[:, 0], hold[:, 0])
    assert (lab == -1).all()  # a segment longer than the holdout covers it all
    (_, ho1, lab1), = pt.ExtremeOutlier(n_iteration=1, random_state=0, anomaly_size=0.0001).split((None, np.ones(12)))
    assert ho1.shape == (12,) and (lab1 == -1).sum() == 1


@pytest.mark.parametrize("kw, message", [
    ({"anomaly_size": 0}, "anomaly_size"),
    ({"anomaly_size": 1.5}, "anomaly_size"),
    ({"n_iteration": -1}, "n_iteration"),
    ({"n_consecutive": 0}, "n_consecutive"),
])
def test_bad_settings(kw, message):
    g = pt.TrendOutlier(**kw)
    with pytest.raises(ValueError, match=message):
        g.split((frame(), frame()))


def test_bad_data():
    with pytest.raises(ValueError, match="tuple of length two"):
        pt.TrendOutlier().split((frame(),))
    with pytest.raises(ValueError, match="3 dimensions"):
        list(pt.TrendOutlier().split((None, np.zeros((4, 4, 4)))))
