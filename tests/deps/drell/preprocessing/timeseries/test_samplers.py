"""The approximation samplers: the identity base, percentile edges, symbols and segment
means, against the window feature functions they are built on."""
import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import TransformerMixin

from zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions import (get_symbolicaggregation,
                                                                               piecewise_aggregate_mean)
from zentra_ts_libs.deps.drell.preprocessing.timeseries.percentile_approximation import PercentileApproximator
from zentra_ts_libs.deps.drell.preprocessing.timeseries.piecewise_aggregate_approximation import \
    PiecewiseAggregateApproximation
from zentra_ts_libs.deps.drell.preprocessing.timeseries.sampler import Sampler
from zentra_ts_libs.deps.drell.preprocessing.timeseries.symbolic_approximation import SymbolicAggregateApproximation


def test_bases_signatures_and_the_identity_base():
    assert Sampler.__bases__ == (TransformerMixin,) and not hasattr(Sampler, "get_params")
    for cls in (PercentileApproximator, SymbolicAggregateApproximation, PiecewiseAggregateApproximation):
        assert cls.__bases__ == (Sampler,)
    assert str(inspect.signature(SymbolicAggregateApproximation)) == "(n_bins=5, encode='ordinal', inverse=False)"
    X = np.arange(6.0).reshape(3, 2)
    s = Sampler()
    assert s.fit(None) is s and s.transform(X) is X and s.inverse_transform(s.transform(X)) is X
    assert s.fit_transform(X, [1, 2, 3], extra=1) is X

    class Doubling(Sampler):
        def fit(self, X):
            self.seen = X
            return self

        def transform(self, X):
            return X * 2

    d = Doubling()
    assert d.fit_transform(X).tolist() == (X * 2).tolist() and d.seen is X


@pytest.mark.parametrize("column, n_bins, edges, out", [
    ([1, 2, 3, 4, 5], 2, [1, 3, 5], [1, 1, 3, 3, 5]),
    ([1, 2, 3, 4, 5], 4, [1, 2, 3, 4, 5], [1, 2, 3, 4, 5]),
    (list(range(101)), 3, [0, 33, 66, 99], None),
])
def test_percentile_edges_and_nearest_edge(column, n_bins, edges, out):
    X = np.array(column, dtype=float).reshape(-1, 1)
    p = PercentileApproximator(n_bins).fit(X)
    assert p.buckets.tolist() == [edges] and p.segments == list(range(n_bins))
    result = p.transform(X)
    if out is not None:
        assert result.ravel().tolist() == out
    else:
        assert result[-1, 0] == 99


def test_percentile_special_values_types_and_failures():
    rng = np.random.default_rng(0)
    train = rng.normal(size=(50, 3))
    train[3, 1] = np.nan
    p = PercentileApproximator().fit(train)
    assert np.allclose(p.buckets[1], np.nanpercentile(train[:, 1], [0, 20, 40, 60, 80, 100]))
    X = rng.normal(size=(20, 3))
    X[0, 0], X[1, 1], X[2, 2] = np.nan, np.inf, -np.inf
    out = p.transform(X)
    assert out[0, 0] == p.buckets[0, 0] and out[1, 1] == p.buckets[1, 0] and out[2, 2] == p.buckets[2, 0]
    expect = p.buckets[np.arange(3)[None, :], np.abs(X[:, :, None] - p.buckets[None]).argmin(-1)]
    np.testing.assert_array_equal(out, expect)
    assert np.isnan(X[0, 0]) and out is not X
    assert (PercentileApproximator(150).fit(train).transform(train) == np.nanmin(train, axis=0)).all()
    ints = np.array([[1], [5], [9]])
    r = PercentileApproximator(2).fit(ints).transform(np.array([[3], [8]]))
    assert r.dtype == ints.dtype and r.ravel().tolist() == [1, 9]
    np.testing.assert_array_equal(PercentileApproximator(3, inverse=True).fit(train).transform(X),
                                  PercentileApproximator(3).fit(train).transform(X))
    with pytest.raises(IndexError):
        p.transform(np.zeros((2, 4)))
    with pytest.raises(AttributeError):
        PercentileApproximator().transform(X)
    assert PercentileApproximator().transform(np.zeros((0, 3))).shape == (0, 3)
    with pytest.raises(ValueError):
        p.fit(np.arange(4.0))
    with pytest.raises(ZeroDivisionError):
        PercentileApproximator(0).fit(train)
    back = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(back.transform(X), out)


def test_symbolic_sampler():
    rng = np.random.default_rng(1)
    X5, X3 = rng.normal(size=(30, 5)), rng.normal(size=(30, 3))
    s = SymbolicAggregateApproximation(n_bins=3)
    assert (s.n_bins, s.encode, s.inverse) == (3, "ordinal", False)
    assert s.fit(X5) is s and s.X_shape == (30, 5) and not hasattr(s, "bins")
    symbols = s.transform(X5)
    ref, _ = get_symbolicaggregation(X5[:, 2], n_bins=3, encode="ordinal", return_trained_bins=True)
    assert symbols.dtype == np.float64 and list(s.bins) == [0, 1, 2, 3, 4]
    np.testing.assert_array_equal(symbols[:, 2], ref)
    s.transform(X3)
    assert list(s.bins) == [0, 1, 2]
    back = s.inverse_transform(symbols)
    assert (back[:, 3:] == 0).all() and np.allclose(back[:, 0], s.bins[0].inverse_transform(symbols[:, :1]).ravel())
    bins = s.bins
    assert np.isnan(s.transform(np.zeros((0, 3)))) and s.bins is bins
    inv = SymbolicAggregateApproximation(n_bins=3, inverse=True)
    np.testing.assert_array_equal(inv.transform(X3), inv.inverse_transform(s.transform(X3)))
    restored = pickle.loads(pickle.dumps(s))
    np.testing.assert_array_equal(restored.inverse_transform(symbols[:, :3]), s.inverse_transform(symbols[:, :3]))
    with pytest.raises(ValueError):
        SymbolicAggregateApproximation(n_bins=1).transform(X3)


def test_piecewise_sampler():
    X = np.arange(60.0).reshape(20, 3)
    p = PiecewiseAggregateApproximation()
    reduced = p.transform(X)
    assert reduced.shape == (5, 3) and not hasattr(p, "X_shape")
    np.testing.assert_array_equal(reduced[:, 1], piecewise_aggregate_mean(X[:, 1], n_segments=5))
    p.fit(X)
    expanded = p.inverse_transform(reduced)
    assert expanded.shape == (20, 3) and (expanded[0:4] == reduced[0]).all() and (expanded[16:20] == reduced[4]).all()
    assert p.fit_transform(X, y=1, extra=2).shape == (5, 3)
    q = PiecewiseAggregateApproximation(inverse=True).fit(np.zeros((10, 3)))
    wide = q.transform(np.arange(120.0).reshape(40, 3))
    assert wide.shape == (10, 3) and (wide[0] == wide[1]).all() and not (wide[1] == wide[2]).all()
    partial = p.inverse_transform(reduced[:, :2])
    assert (partial[:, 2] == 0).all()
    r = PiecewiseAggregateApproximation(n_segments=3).fit(np.zeros((10, 1)))
    out = r.inverse_transform(np.array([[1.0], [2.0], [3.0]]))
    assert out.ravel().tolist() == [1, 1, 1, 2, 2, 2, 3, 3, 3, 3]  # the remainder repeats the last segment
    assert np.isnan(r.inverse_transform(np.ones((12, 1)))).all()
    with pytest.raises(AttributeError):
        PiecewiseAggregateApproximation().inverse_transform(reduced)
    with pytest.raises(IndexError):
        PiecewiseAggregateApproximation().fit(np.zeros((20, 2))).inverse_transform(reduced)
    restored = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(restored.inverse_transform(reduced), expanded)


# `inverse` is read for its truth: an array of several values has none (numpy's ValueError),
# which once left its error set behind a normal return (SystemError).
@pytest.mark.parametrize("make", [
    lambda inverse: SymbolicAggregateApproximation(inverse=inverse),
    lambda inverse: PiecewiseAggregateApproximation(inverse=inverse),
    lambda inverse: PercentileApproximator(inverse=inverse),
])
def test_inverse_without_a_truth_value(make):
    X = np.random.default_rng(0).normal(size=(20, 3))
    with pytest.raises(ValueError, match="truth value of an array with more than one element is ambiguous"):
        make(np.ones((20, 3))).fit(X).transform(X)
