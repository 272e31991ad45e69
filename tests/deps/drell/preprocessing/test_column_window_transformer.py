import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import MinMaxScaler, StandardScaler

from zentra_ts_libs.deps.drell.preprocessing.column_window_transformer import (
    ExponentialSmoothing, ExtendedColumnTransformer, TSColumnTransformer, TSColumnUnion)

TABLE = np.arange(15, dtype=float).reshape(5, 3) ** 1.5


# ------------------------------------------------------------------ TSColumnTransformer

@pytest.mark.parametrize("columns, replace, want_extra", [
    ([0], False, [0]),
    ([2, 0], False, [2, 0]),
    ([1, 1], False, [1, 1]),
    ([0, 2], True, []),
])
def test_base_layout(columns, replace, want_extra):
    t = TSColumnTransformer(feature_columns=columns, replace=replace)
    out = t.fit_transform(TABLE)
    np.testing.assert_array_equal(out, np.hstack([TABLE, TABLE[:, want_extra]]))
    assert (t.n_features_, t.n_features_created_) == (3, len(want_extra))
    # fewer rows at transform time are fine; y is ignored
    np.testing.assert_array_equal(t.transform(TABLE[:2], y=np.ones(2)), out[:2])
    np.testing.assert_array_equal(clone(t).fit(TABLE, np.ones(5)).transform(TABLE), out)


def test_base_validation_and_errors():
    t = TSColumnTransformer()
    assert t.get_params() == {"time_column": [0], "feature_columns": [0], "replace": False}
    assert TSColumnTransformer().feature_columns is not t.feature_columns
    with pytest.raises(NotFittedError):
        t.transform(TABLE)
    gappy = TABLE.copy()
    gappy[1, 2] = np.nan
    out = t.fit_transform(gappy)  # a gap outside the feature block passes through
    assert np.isnan(out[1, 2]) and out.shape == (5, 4)
    with pytest.raises(ValueError, match="Shape of input is different from what was seenin `fit`"):
        t.transform(TABLE[:, :2])
    with pytest.raises(ValueError, match="NaN"):
        TSColumnTransformer(feature_columns=[2]).fit(gappy)
    with pytest.raises(ValueError):
        TSColumnTransformer(feature_columns=[]).fit(TABLE)
    with pytest.raises(IndexError):
        TSColumnTransformer(feature_columns=[5]).fit(TABLE)


def test_caller_table_is_not_written():
    # the validated block is written into the transformer's own copy, never into the caller's table
    table = np.array([[1, "2"], [3, "4"]], dtype=object)
    out = TSColumnTransformer(feature_columns=[1]).fit_transform(table)
    assert table[0, 1] == "2" and isinstance(table[0, 1], str)
    assert out.shape == (2, 3) and out[1, 2] == 4.0


# ------------------------------------------------------------------ ExponentialSmoothing

def test_smoothing_continues_from_the_fit():
    s = ExponentialSmoothing(feature_columns=[1], alpha=0.5)
    fit_out = s.fit_transform(np.array([[9.0, 1.0], [8.0, 2.0], [7.0, 3.0]]))
    np.testing.assert_array_equal(fit_out[:, 2], [1.0, 1.5, 2.25])
    np.testing.assert_array_equal(fit_out[:, :2], [[9, 1], [8, 2], [7, 3]])
    np.testing.assert_array_equal(s.weights, [7.0, 2.25])
    np.testing.assert_array_equal(s.transform(np.array([[0.0, 4.0], [0.0, 5.0]]))[:, 2], [3.125, 4.0625])
    # every transform continues from the fit's end, not from an earlier transform
    np.testing.assert_array_equal(s.transform(np.array([[0.0, 4.0], [0.0, 5.0]]))[:, 2], [3.125, 4.0625])


@pytest.mark.parametrize("alpha, fit_col, tr_col, want_fit, want_tr", [
    (1.0, [1, 2, 3], [4, 5], [1, 2, 3], [4, 5]),
    (0.0, [1, 2, 3], [4, 5], [1, 1, 1], [1, 1]),
    (0.5, [0.0, 0.0], [4, 5], [0, 0], [2, 3.5]),      # a stored 0 is blended in like any value
    (0.5, [6.0], [4, 5], [6], [5, 5]),                 # one-row fit
])
def test_smoothing_cases(alpha, fit_col, tr_col, want_fit, want_tr):
    s = ExponentialSmoothing(feature_columns=[0], replace=True, alpha=alpha)
    out = s.fit_transform(np.array(fit_col, dtype=np.int64).reshape(-1, 1) if alpha == 1.0
                          else np.array(fit_col, dtype=float).reshape(-1, 1))
    assert out.dtype == np.float64 and s.n_features_created_ == 0
    np.testing.assert_array_equal(out[:, 0], want_fit)
    np.testing.assert_array_equal(s.transform(np.array(tr_col, dtype=float).reshape(-1, 1))[:, 0], want_tr)


def test_smoothing_other_columns_and_negative_positions():
    table = np.array([[1.0, np.nan, 2.0], [3.0, 5.0, 4.0]])
    s = ExponentialSmoothing(feature_columns=[-1], alpha=0.5)
    out = s.fit_transform(table)
    # -1 selects the last column for validation and appending, but no position equals it: nothing smoothed
    np.testing.assert_array_equal(out, np.hstack([table, table[:, [2]]]))
    assert s.get_params() == {"time_column": [0], "feature_columns": [-1], "replace": False, "alpha": 0.5}
    assert pickle.loads(pickle.dumps(s)).transform(table).shape == (2, 4)
    np.testing.assert_array_equal(s._exponential_smoothening(np.array([2.0, 4.0]), 0.5, 0.0), [1.0, 2.5])


# ------------------------------------------------------------------ TSColumnUnion

def _union():
    return TSColumnUnion([("a", ExponentialSmoothing(feature_columns=[0, 1], alpha=0.5)),
                          ("b", TSColumnTransformer(feature_columns=[4, 2]))], feature_columns=[2])


def test_union_layout():
    X = np.arange(20, dtype=float).reshape(4, 5)
    u = _union()
    out = u.fit_transform(X)
    assert out.shape == (4, 9)
    np.testing.assert_array_equal(out[:, :5], X)
    a = ExponentialSmoothing(feature_columns=[0, 1], alpha=0.5).fit_transform(X)
    np.testing.assert_array_equal(out[:, 5:7], a[:, 5:])
    np.testing.assert_array_equal(out[:, 7:], X[:, [4, 2]])
    assert u.transformer_list[0][1].feature_columns == [0, 1]  # construction pushes nothing
    t = u.transform(X[:2])
    np.testing.assert_array_equal(t[:, 7:], X[:2][:, [4, 2]])
    np.testing.assert_array_equal(TSColumnUnion([]).fit_transform(X), X)
    assert set(u.get_params(deep=False)) == {"transformer_list", "time_column", "feature_columns"}


def test_union_set_params_reaches_members():
    u = _union()
    assert u.set_params(feature_columns=[1, 3]) is u
    assert u.feature_columns == [1, 3]
    assert [m.feature_columns for _, m in u.transformer_list] == [[1, 3], [1, 3]]
    u.set_params(a__alpha=0.25)
    assert u.transformer_list[0][1].alpha == 0.25
    with pytest.raises(ValueError, match="n_jobs"):
        u.set_params(n_jobs=2)
    u.set_params(transformer_list=[("c", StandardScaler())])  # no item check on replacement
    assert u.transformer_list[0][0] == "c"


@pytest.mark.parametrize("items", [
    [["a", TSColumnTransformer()]],
    [("a", StandardScaler())],
    ["a"],
])
def test_union_refuses_bad_items(items):
    with pytest.raises(TypeError, match="Each item in `transformer_list` should be a tuple and 2nd element should "
                                        "be an instance of `TSColumnTransformer` class."):
        TSColumnUnion(items)


def test_union_refuses_replacing_members():
    u = TSColumnUnion([("r", TSColumnTransformer(replace=True))])
    with pytest.raises(ValueError, match="replaces its columns"):
        u.fit_transform(TABLE)


# ------------------------------------------------------------------ ExtendedColumnTransformer

@pytest.mark.parametrize("remainder, width, created, tail", [
    ("drop", 6, 2, None),
    ("passthrough", 8, 4, [2, 3]),
])
def test_extended_layout(remainder, width, created, tail):
    X = np.arange(24, dtype=float).reshape(6, 4) ** 1.2
    t = ExtendedColumnTransformer([("scale", MinMaxScaler(), [0, 1])], remainder=remainder)
    out = t.fit_transform(X)
    assert out.shape == (6, width) and (t.n_features_, t.n_features_created_) == (4, created)
    np.testing.assert_array_equal(out[:, :4], X)
    np.testing.assert_allclose(out[:, 4:6], MinMaxScaler().fit_transform(X[:, :2]))
    if tail:
        np.testing.assert_array_equal(out[:, 6:], X[:, tail])
    np.testing.assert_array_equal(clone(t).fit(X).transform(X), out)


def test_extended_params_errors_and_sparse_output():
    t = ExtendedColumnTransformer([("scale", StandardScaler(), [0])])
    assert set(t.get_params(deep=False)) == {"transformers", "remainder", "sparse_threshold", "n_jobs",
                                             "transformer_weights", "verbose"}
    assert t.get_params(deep=False)["remainder"] == "drop"
    with pytest.raises(NotFittedError):
        t.transform(TABLE)
    with pytest.raises(TypeError):
        ExtendedColumnTransformer([("s", StandardScaler(), [0])], "drop")  # remainder is keyword-only
    from sklearn.preprocessing import OneHotEncoder
    X = np.array([[0.0, 1.0], [1.0, 2.0], [2.0, 1.0], [0.0, 3.0]])
    sparse = ExtendedColumnTransformer([("oh", OneHotEncoder(), [0])], sparse_threshold=1.0)
    out = sparse.fit_transform(X)
    assert isinstance(out, np.ndarray) and out.shape == (4, 5)
    np.testing.assert_array_equal(out[:, 2:], np.eye(3)[[0, 1, 2, 0]])


@pytest.mark.parametrize("make, created", [(lambda: TSColumnTransformer(), 2), (lambda: ExponentialSmoothing(alpha=0.5), 2),
                                           (lambda: TSColumnTransformer(replace=True), 0)])
def test_feature_columns_set_after_construction_are_the_ones_used(make, created):
    t = make()
    t.set_params(feature_columns=[2, 0])
    X = np.arange(12.0).reshape(4, 3)
    out = t.fit_transform(X)
    assert t.n_features_created_ == created
    if created:
        assert out.shape == (4, 5)
        if isinstance(t, ExponentialSmoothing):
            # column 1 is not smoothed, columns 2 and 0 are, appended in feature_columns order
            np.testing.assert_allclose(out[:, 1], X[:, 1])
            assert not np.allclose(out[1:, 3], X[1:, 2])
        else:
            np.testing.assert_allclose(out[:, 3:], X[:, [2, 0]])
    else:
        assert out.shape == (4, 3)
