"""The second windowing family: the package's flatten transformers under the parameter
names feature_col_index / target_col_index / lookback_win / pred_win / look_ahead_fcol_index."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone

import zentra_ts_libs.deps.drell.feature_engineering.base as base1
import zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms as w1
import zentra_ts_libs.drell.transformers.feature_engineering.base as base2
import zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms as w2

ALL = ["Flatten", "LocalizedFlatten", "DifferenceFlatten", "NormalizedFlatten", "DifferenceNormalizedFlatten",
       "LocalizedFlattenX", "DifferenceFlattenX"]
TARGET_TRANSFORMERS = ALL[1:]


def table(rows=12, cols=3):
    t = np.arange(rows, dtype=float)
    return np.column_stack([t ** 1.5 + 10 * c + (c * t) % 3 for c in range(cols)])


def test_classes_derive_from_the_package_transformers_and_share_the_marker():
    assert base2.TargetTransformer is base1.TargetTransformer is w2.TargetTransformer
    assert base2.TargetTransformer.__bases__ == (object,)
    for name in ALL:
        cls = getattr(w2, name)
        assert issubclass(cls, getattr(w1, name)) and cls is not getattr(w1, name)
        assert issubclass(cls, base2.TargetTransformer) == (name in TARGET_TRANSFORMERS)


@pytest.mark.parametrize("name", ALL)
def test_parameters_clone_and_pickle(name):
    cls = getattr(w2, name)
    keys = ["feature_col_index", "lookback_win", "pred_win", "target_col_index"]
    if name in ("Flatten", "LocalizedFlattenX", "DifferenceFlattenX"):
        keys.insert(1, "look_ahead_fcol_index")
    t = cls(feature_col_index=[0, 1, 2], target_col_index=[0, 1], lookback_win=3, pred_win=2)
    assert sorted(t.get_params()) == keys
    assert t.feature_columns == [0, 1, 2] and t.target_columns == [0, 1]
    t.set_params(lookback_win=4)
    t.target_columns = [1]
    c = clone(t)
    assert c.lookback_win == 4 and c.target_col_index == [1] and c.feature_columns == [0, 1, 2]
    t._adjust_indices(target_columns=[2], feature_columns=[2])
    assert (t.target_col_index, t.feature_col_index) == ([2], [2])
    assert pickle.loads(pickle.dumps(t)).get_params() == t.get_params()


@pytest.mark.parametrize(
    "name, features, targets, lookback, horizon",
    [
        ("Flatten", [0, 2], [1], 3, 1),
        ("Flatten", [0, 1], [0, 1], [2, [1, 3]], 2),
        ("LocalizedFlatten", [0, 1], [0, 1], 3, 2),
        ("DifferenceFlatten", [1], [1], 4, 1),
        ("NormalizedFlatten", [0, 1], [0, 1], 3, 3),
        ("DifferenceNormalizedFlatten", [2], [2], 3, 2),
        ("LocalizedFlattenX", [0, 1, 2], [1], 3, 2),
        ("DifferenceFlattenX", [0, 1, 2], [0, 2], [3, 2, 4], 1),
    ],
)
def test_windows_are_those_of_the_package_transformer(name, features, targets, lookback, horizon):
    X = table()
    ours = getattr(w2, name)(feature_col_index=features, target_col_index=targets, lookback_win=lookback,
                             pred_win=horizon)
    theirs = getattr(w1, name)(feature_columns=features, target_columns=targets, lookback_win=lookback,
                               pred_win=horizon)
    got, expected = ours.fit_transform(X), theirs.fit_transform(X)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])
    if name in TARGET_TRANSFORMERS:
        np.testing.assert_allclose(ours.inverse_transform(got[1]), theirs.inverse_transform(expected[1]))


def test_flatten_appends_the_look_ahead_values_of_each_horizon():
    # Column 2 is known ahead: each window row ends with its values on the horizon rows.
    X = np.column_stack([np.arange(8.0), 10 + np.arange(8.0), 100 + np.arange(8.0)])
    t = w2.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=3, pred_win=2,
                   look_ahead_fcol_index=[2])
    rows, targets = t.fit_transform(X)
    np.testing.assert_array_equal(rows[0], [0, 1, 2, 103, 104])
    np.testing.assert_array_equal(rows[-1], [3, 4, 5, 106, 107])
    np.testing.assert_array_equal(targets[0], [3, 4])
    # Two look-ahead columns, horizon 2: step-major (step 1 of both, then step 2).
    t = w2.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=2, pred_win=2,
                   look_ahead_fcol_index=[2, 1])
    rows, _ = t.fit_transform(X)
    np.testing.assert_array_equal(rows[0], [0, 1, 102, 12, 103, 13])
    # An empty look-ahead list windows exactly as without it.
    plain = w2.Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=3, look_ahead_fcol_index=[])
    np.testing.assert_array_equal(plain.fit_transform(X)[0],
                                  w1.Flatten(feature_columns=[0, 1], lookback_win=3).fit_transform(X)[0])


@pytest.mark.parametrize("name", ["LocalizedFlattenX", "DifferenceFlattenX"])
def test_exogenous_flatteners_repeat_the_look_ahead_block_per_target(name):
    X = table(10, 4)
    t = getattr(w2, name)(feature_col_index=[0, 1, 2], target_col_index=[0, 1], lookback_win=3, pred_win=1,
                          look_ahead_fcol_index=[3])
    rows, targets = t.fit_transform(X)
    inner = getattr(w1, name)(feature_columns=[0, 1, 2], target_columns=[0, 1], lookback_win=3, pred_win=1)
    base_rows, base_targets = inner.fit_transform(X)
    np.testing.assert_array_equal(rows[:, :-1], base_rows)
    np.testing.assert_array_equal(rows[:, -1], np.repeat(X[3:, 3], 2))
    np.testing.assert_array_equal(targets, base_targets)


@pytest.mark.parametrize("name, plain", [("LocalizedFlattenX", "LocalizedFlatten"),
                                         ("DifferenceFlattenX", "DifferenceFlatten")])
def test_exogenous_flatteners_without_exogenous_feature_columns(name, plain):
    # Only look-ahead columns besides the targets: the per-target rows are the plain
    # flattener's (the package's X flatteners need exogenous feature columns).
    X = table(10, 3)
    t = getattr(w2, name)(feature_col_index=[1, 0], target_col_index=[0, 1], lookback_win=[3, 2], pred_win=2,
                          look_ahead_fcol_index=[2])
    rows, targets = t.fit_transform(X)
    p = getattr(w1, plain)(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=[2, 3], pred_win=2)
    p_rows, p_targets = p.fit_transform(X)
    np.testing.assert_array_equal(rows[:, : p_rows.shape[1]], p_rows)
    np.testing.assert_array_equal(targets, p_targets)
    np.testing.assert_array_equal(rows[0, p_rows.shape[1]:], X[3:5, 2])
    np.testing.assert_allclose(t.inverse_transform(targets), p.inverse_transform(p_targets))


def test_look_ahead_needs_a_positive_look_back():
    with pytest.raises(ValueError, match="look-back"):
        w2.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=-1,
                   look_ahead_fcol_index=[1]).fit(table())


@pytest.mark.parametrize("name", ALL)
def test_default_column_lists_are_fresh_per_instance(name):
    cls = getattr(w2, name)
    a, b = cls(), cls()
    lists = ["feature_col_index", "target_col_index"]
    if "look_ahead_fcol_index" in a.get_params():
        lists.append("look_ahead_fcol_index")
    for attr in lists:
        assert getattr(a, attr) == getattr(b, attr) and getattr(a, attr) is not getattr(b, attr)
        getattr(a, attr).append(5)
        assert getattr(cls(), attr) == getattr(b, attr)
    assert b.feature_col_index == b.target_col_index == [0] and b.feature_col_index is not b.target_col_index


@pytest.mark.parametrize("name, wrong, text", [
    ("Flatten", dict(pred_win="2", look_ahead_fcol_index=[2]),
     "The 'pred_win' parameter of Flatten must be int. Got '2' instead."),
    ("LocalizedFlattenX", dict(feature_col_index=[0, 1], pred_win=None),
     "The 'pred_win' parameter of LocalizedFlattenX must be int. Got None instead."),
    ("NormalizedFlatten", dict(pred_win=[2]),
     "The 'pred_win' parameter of NormalizedFlatten must be int. Got [2] instead."),
])
def test_window_sizes_of_another_type_are_refused_by_name(name, wrong, text):
    with pytest.raises(TypeError) as e:
        getattr(w2, name)(**wrong).fit(table())
    assert str(e.value) == text
