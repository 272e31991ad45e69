import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from ombra_ts.blocks.augmentors.drell_jitter import Jitter
from ombra_ts.blocks.augmentors.drell_noise import Noise
from ombra_ts.blocks.augmentors.drell_trend_outlier import TrendOutlier

BLOCKS = [(Jitter, "random_state"), (Noise, "seed"), (TrendOutlier, "random_state")]


def table(n=200):
    t = np.arange(n)
    return np.c_[np.sin(t / 5.0), 10 + 0.1 * t, np.cos(t / 3.0)]


def make(cls, seed_name, seed=1, **kw):
    return cls(**{seed_name: seed}, **kw)


@pytest.mark.parametrize("cls, seed_name", BLOCKS)
def test_protocol_and_signature(cls, seed_name):
    assert list(inspect.signature(cls).parameters) == ["feature_columns", "target_columns", seed_name]
    block = make(cls, seed_name, 3, feature_columns=[0], target_columns=[1])
    assert block.fit(table()) is block
    assert clone(block).get_params() == block.get_params()
    x = table()
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(block)).transform(x), block.transform(x))


@pytest.mark.parametrize("cls, seed_name", BLOCKS)
def test_copies_are_seeded_and_leave_the_input(cls, seed_name):
    x = table()
    before = x.copy()
    a = make(cls, seed_name, 4, feature_columns=[0], target_columns=[2]).fit(x).transform(x)
    b = make(cls, seed_name, 4, feature_columns=[0], target_columns=[2]).fit(x).transform(x)
    c = make(cls, seed_name, 5, feature_columns=[0], target_columns=[2]).fit(x).transform(x)
    np.testing.assert_array_equal(x, before)
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)
    assert a.dtype == np.float64 and a.shape == x.shape
    np.testing.assert_array_equal(a[:, 1], x[:, 1])
    assert not np.array_equal(a[:, 0], x[:, 0]) and not np.array_equal(a[:, 2], x[:, 2])
    # no columns named: every column is perturbed
    every = make(cls, seed_name).transform(x)
    assert all(not np.array_equal(every[:, j], x[:, j]) for j in range(3))


def test_perturbation_sizes():
    x = table()
    jitter = Jitter(random_state=0).transform(x) - x
    step = np.abs(np.diff(x, axis=0)).mean(axis=0)
    assert (np.abs(jitter) <= step / 2 + 1e-12).all()
    drift = TrendOutlier(random_state=0, feature_columns=[0]).transform(x)[:, 0] - x[:, 0]
    changed = np.flatnonzero(drift)
    assert len(changed) == 20 and (np.diff(changed) == 1).all()  # one segment of a tenth of the rows
    assert np.isclose(np.abs(drift[changed[-1]]), 3 * x[:, 0].std())
    assert (np.abs(drift[changed]) == np.sort(np.abs(drift[changed]))).all()  # a growing ramp


def test_noise_spread_and_missing_values():
    rng = np.random.default_rng(0)
    x = rng.normal(scale=2.0, size=(20000, 1))
    added = Noise(seed=0).transform(x) - x
    assert abs(added.std() / x.std() - 0.1) < 0.005 and abs(added.mean()) < 0.01
    y = x[:50].copy()
    y[3] = np.nan
    out = Jitter(random_state=1).transform(y)
    assert np.isnan(out[3, 0]) and np.isfinite(np.delete(out, 3)).all()


def test_forms_and_bad_columns():
    x = table(30)
    one = Noise(seed=2).transform(x[:, 0])
    assert one.shape == (30,)
    frame = pd.DataFrame({"a": np.arange(30), "b": x[:, 1], "c": x[:, 2]})
    out = TrendOutlier(random_state=2, feature_columns=[0]).transform(frame)
    assert isinstance(out, pd.DataFrame) and list(out.columns) == ["a", "b", "c"]
    assert frame["a"].dtype == np.int64 and (frame["a"] == np.arange(30)).all()
    pd.testing.assert_series_equal(out["b"], frame["b"])
    assert not np.array_equal(out["a"].to_numpy(), frame["a"].to_numpy())
    with pytest.raises(IndexError):
        Jitter(random_state=0, feature_columns=[5]).transform(x)
    with pytest.raises(TypeError, match="random_state"):
        Jitter(random_state="x").transform(x)
    with pytest.raises(ValueError):
        Jitter(random_state=0).transform(np.zeros((2, 2, 2)))
