"""The iterative imputer whose fitted sequence is kept as plain dictionaries."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer
from sklearn.impute._iterative import _ImputerTriplet

from zentra_ts_libs.drell.imputers.iterative_imputer_extension import ExtendedIterativeImputer


@pytest.fixture
def tables():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 4))
    X[:, 3] = X[:, 0] + X[:, 1]
    X[rng.random(X.shape) < 0.15] = np.nan
    Y = rng.normal(size=(20, 4))
    Y[rng.random(Y.shape) < 0.2] = np.nan
    return X, Y


def test_is_the_library_class_with_its_constructor():
    assert ExtendedIterativeImputer.__bases__ == (IterativeImputer,)
    assert "__init__" not in vars(ExtendedIterativeImputer)
    assert ExtendedIterativeImputer(random_state=1).get_params() == IterativeImputer(random_state=1).get_params()


def test_fit_keeps_the_sequence_as_dictionaries(tables):
    X, Y = tables
    ours = ExtendedIterativeImputer(random_state=0, max_iter=3).fit(X)
    theirs = IterativeImputer(random_state=0, max_iter=3).fit(X)
    assert ours.imputation_sequence_ == []
    stored = ours.new_imputation_sequence_
    assert [type(d) for d in stored] == [dict] * len(theirs.imputation_sequence_)
    assert [(d["feat_idx"], list(d["neighbor_feat_idx"])) for d in stored] == [
        (t.feat_idx, list(t.neighbor_feat_idx)) for t in theirs.imputation_sequence_]
    assert all(set(d) == set(_ImputerTriplet._fields) for d in stored)
    np.testing.assert_array_equal(ours.transform(Y), theirs.transform(Y))
    assert ours.imputation_sequence_ == [] and ours.new_imputation_sequence_ is not stored
    np.testing.assert_array_equal(ours.transform(Y), theirs.transform(Y))  # two in a row: identical
    restored = pickle.loads(pickle.dumps(ours))
    np.testing.assert_array_equal(restored.transform(Y), theirs.transform(Y))
    fresh = clone(ours)
    assert not hasattr(fresh, "new_imputation_sequence_") and fresh.get_params() == ours.get_params()


def test_fit_transform_is_the_library_result(tables):
    X, _ = tables
    ours = ExtendedIterativeImputer(random_state=0)
    np.testing.assert_array_equal(ours.fit_transform(X), IterativeImputer(random_state=0).fit_transform(X))
    assert ours.imputation_sequence_ == [] and len(ours.new_imputation_sequence_) > 0


def test_unfitted_no_iterations_and_failed_transforms(tables):
    X, Y = tables
    with pytest.raises(NotFittedError):
        ExtendedIterativeImputer().transform(Y)
    none = ExtendedIterativeImputer(max_iter=0).fit(X)
    assert not hasattr(none, "new_imputation_sequence_")
    np.testing.assert_array_equal(none.transform(Y), IterativeImputer(max_iter=0).fit(X).transform(Y))
    ours = ExtendedIterativeImputer(random_state=0, max_iter=2).fit(X)
    expected = IterativeImputer(random_state=0, max_iter=2).fit(X).transform(Y)
    with pytest.raises(ValueError):
        ours.transform(Y[:, :3])
    assert ours.new_imputation_sequence_ == [] and len(ours.imputation_sequence_) > 0  # left restored
    np.testing.assert_array_equal(ours.transform(Y), expected)  # and recovers without a refit
    assert ours.imputation_sequence_ == [] and len(ours.new_imputation_sequence_) > 0
