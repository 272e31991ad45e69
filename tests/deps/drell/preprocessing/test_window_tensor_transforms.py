"""Look-back windows, flat layouts, target transforms and their inverses."""
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import sklearn
from numpy.lib.stride_tricks import sliding_window_view
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import zentra_ts_libs.deps.drell.feature_engineering.base as base
import zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms as wtt

SIX = np.arange(1.0, 7.0).reshape(-1, 1)
TEN2 = np.column_stack([np.arange(10.0), 100 + np.arange(10.0)])  # column 0: r, column 1: 100 + r


def fitted(cls, X, **params):
    return cls(**params).fit(X)


# ---------------------------------------------------------------- the module and the class tree

CLASS_PARAMS = {
    "TimeTensorTransformer": dict(feature_columns=[0], target_columns=[0], id_column=None, time_column=None,
                                  lookback_win=1, pred_win=1, skip_observation=0, mode="forecasting"),
    "Flatten": dict(feature_columns=[0], target_columns=[0], id_column=None, time_column="time", lookback_win=1,
                    pred_win=1, skip_observation=0, mode="forecasting"),
    **{name: dict(feature_columns=[0], target_columns=[0], lookback_win=1, pred_win=1, n_jobs=None,
                  apply_mean_imputation=True)
       for name in ["WaveletFeatures", "FFTFeatures", "SummaryStatistics", "AdvancedSummaryStatistics",
                    "HigherOrderStatistics"]},
    "TimeSeriesFeatureUnion": dict(feature_columns=[0], target_columns=[0], lookback_win=1, pred_win=1, n_jobs=None),
    "RandomTimeTensorTransformer": dict(feature_columns=[0], target_columns=[0], lookback_win=1, pred_win=1,
                                        n_intervals="sqrt", random_state=None),
    "RandomTimeSeriesFeatures": dict(feature_columns=[0], target_columns=[0], lookback_win=1, pred_win=1,
                                     n_intervals="sqrt", random_state=None, n_jobs=None, n_random_features=3,
                                     baseline_feature="identity"),
    **{name: dict(feature_columns=[0], target_columns=[0], lookback_win=1, pred_win=1, skip_observation=0)
       for name in ["NormalizedFlatten", "DifferenceFlatten", "LocalizedFlatten", "DivisionFlatten",
                    "DivisionFlattenX", "LocalizedFlattenX", "NormalizedFlattenX"]},
    **{name: dict(feature_columns=[0], target_columns=[0], lookback_win=1, pred_win=1)
       for name in ["DifferenceFlattenX", "DifferenceNormalizedFlatten", "TensorFlattenTransformer"]},
    "TensorAggregateTransformer": dict(feature_columns=[0], target_columns=[0], lookback_win=1, pred_win=1,
                                       flatten_type="summary_statistics"),
}
TARGET_FLATTENERS = {"NormalizedFlatten", "DifferenceFlatten", "DifferenceFlattenX", "DifferenceNormalizedFlatten",
                     "LocalizedFlatten", "DivisionFlatten", "DivisionFlattenX", "LocalizedFlattenX",
                     "NormalizedFlattenX"}


@pytest.mark.parametrize("name", sorted(CLASS_PARAMS))
def test_constructor_defaults_tree_and_pickling(name):
    cls = getattr(wtt, name)
    obj = cls(["f"], ["p"]) if name == "customTimeSeriesFeatures" else cls()
    assert obj.get_params() == CLASS_PARAMS[name]
    assert isinstance(obj, wtt.TimeTensorTransformer) and isinstance(obj, base.DataTransformer)
    assert isinstance(obj, wtt.TargetTransformer) == (name in TARGET_FLATTENERS)
    if name != "DifferenceFlattenX":  # the one class that stores its parameters itself
        assert (obj.id_column, obj.time_column, obj.mode) == (
            None, "time" if name == "Flatten" else None, "forecasting")
    assert clone(obj).get_params() == obj.get_params()
    assert pickle.loads(pickle.dumps(obj)).get_params() == obj.get_params()
    assert cls.__module__ == wtt.__name__


def test_custom_features_and_keyword_rules():
    c = wtt.customTimeSeriesFeatures(["mean_change"], ["mean"])
    assert c.get_params() == dict(func_list=["mean_change"], pd_func_list=["mean"], feature_columns=[0],
                                  target_columns=[0], lookback_win=1, pred_win=1, n_jobs=None)
    with pytest.raises(TypeError):
        wtt.customTimeSeriesFeatures()
    for cls in (wtt.DifferenceFlattenX, wtt.DifferenceNormalizedFlatten, wtt.TensorFlattenTransformer):
        with pytest.raises(TypeError):
            cls(skip_observation=1)
    for cls in (wtt.DifferenceFlatten, wtt.DivisionFlattenX, wtt.LocalizedFlattenX, wtt.NormalizedFlattenX):
        assert cls(skip_observation=2).skip_observation == 2
    assert wtt.RandomTimeSeriesFeatures().func_list is None
    assert not hasattr(wtt.DifferenceFlattenX(), "skip_observation")
    a, b = wtt.Flatten(), wtt.Flatten()
    assert a.feature_columns == b.feature_columns == [0]


@pytest.mark.parametrize("name", sorted(CLASS_PARAMS) + ["customTimeSeriesFeatures"])
def test_default_column_lists_are_fresh_per_instance(name):
    cls = getattr(wtt, name)
    make = (lambda: cls(["f"], ["p"])) if name == "customTimeSeriesFeatures" else cls
    a, b = make(), make()
    for attr in ("feature_columns", "target_columns"):
        assert getattr(a, attr) == getattr(b, attr) == [0] and getattr(a, attr) is not getattr(b, attr)
        getattr(a, attr).append(5)
        assert getattr(make(), attr) == [0]
    assert a.feature_columns is not a.target_columns


def test_module_names_and_lists():
    assert wtt.TargetTransformer is base.TargetTransformer
    assert wtt.DataTransformer is base.DataTransformer
    assert issubclass(wtt.DifferenceNormalizedFlatten, wtt.DifferenceFlatten)
    assert issubclass(wtt.RandomTimeSeriesFeatures, wtt.RandomTimeTensorTransformer)
    mro = wtt.NormalizedFlatten.__mro__
    assert mro[1] is wtt.TimeTensorTransformer and mro.index(wtt.TargetTransformer) > mro.index(wtt.DataTransformer)
    assert wtt.NormalizedFlatten.fit is wtt.TimeTensorTransformer.fit
    assert wtt.FUNC_LIST_UNION == wtt.FUNC_LIST_ASS + wtt.FUNC_LIST_FFT + wtt.FUNC_LIST_HOF
    assert len(wtt.FUNC_LIST_UNION) == 17 and wtt.FUNC_LIST_UNION[-1] == "quantile_range"
    assert wtt.PD_FUNC_LIST_UNION == ["mean", "max", "min", "median", "sum", "std", "var", "sum", "skew", "kurt"]
    assert wtt.FUNC_LIST_WT == ["wavelet_feature_haar"] and "wavelet_feature_haar" not in wtt.FUNC_LIST_UNION
    for name in wtt.FUNC_LIST_UNION:
        assert callable(wtt.mapper(name))


def test_pandas_loads_on_first_use():
    code = (
        "import sys\n"
        "import numpy as np\n"
        "import zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms as wtt\n"
        "import zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms\n"
        "wtt.NormalizedFlattenX(feature_columns=[0, 1], lookback_win=2).fit_transform(np.ones((6, 2)))\n"
        "print('pandas' in sys.modules, 'pd' in dir(wtt))\n"
        "print(wtt.pd.__name__, wtt.Parallel.__module__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["False True", "pandas joblib.parallel"]


# ---------------------------------------------------------------- forecasting windows

@pytest.mark.parametrize(
    "params, windows, targets",
    [
        (dict(lookback_win=2), [[1, 2], [2, 3], [3, 4], [4, 5]], [[3], [4], [5], [6]]),
        (dict(lookback_win=2, pred_win=2), [[1, 2], [2, 3], [3, 4]], [[[3], [4]], [[4], [5]], [[5], [6]]]),
        (dict(lookback_win=2, skip_observation=1), [[2, 3], [3, 4], [4, 5]], [[4], [5], [6]]),
        (dict(lookback_win=2, pred_win=0), [[1, 2], [2, 3], [3, 4], [4, 5], [5, 6]], [[2], [3], [4], [5], [6]]),
        (dict(lookback_win=5), [[1, 2, 3, 4, 5]], [[6]]),
        (dict(lookback_win=[2, [1, 3]], feature_columns=[0, 0]),
         [[[1, 1], [2, 2], [3, 3], [4, 4]], [[2, 2], [3, 3], [4, 4], [5, 5]]], [[5], [6]]),
    ],
)
def test_forecasting_windows(params, windows, targets):
    w, t = fitted(wtt.TimeTensorTransformer, SIX, **params).transform(SIX, y=np.zeros(6))
    expected = np.asarray(windows, dtype=float)
    np.testing.assert_array_equal(w, expected.reshape(len(expected), -1, 1) if expected.ndim == 2 else expected)
    np.testing.assert_array_equal(t, targets)


def test_targets_may_be_other_columns_and_shapes_follow_the_horizon():
    w, t = fitted(wtt.TimeTensorTransformer, TEN2, feature_columns=[1, 0], target_columns=[1], lookback_win=3,
                  pred_win=2).transform(TEN2)
    assert w.shape == (6, 3, 2) and t.shape == (6, 2, 1)
    np.testing.assert_array_equal(w[0], [[100, 0], [101, 1], [102, 2]])
    np.testing.assert_array_equal(t[-1, :, 0], [108, 109])


@pytest.mark.parametrize("lookback", [-1, -5, []])
def test_flat_form(lookback):
    t = fitted(wtt.TimeTensorTransformer, TEN2, feature_columns=[1, 0], lookback_win=lookback, skip_observation=7)
    w, y = t.transform(TEN2)
    np.testing.assert_array_equal(w, [107, 7, 108, 8, 109, 9])
    np.testing.assert_array_equal(y, w)
    assert y is not w and not np.shares_memory(y, w)


@pytest.mark.parametrize(
    "X, expected_dtype",
    [
        (np.arange(12).reshape(6, 2), np.int64),
        (np.arange(12, dtype=np.int32).reshape(6, 2), np.int32),
        (np.arange(12, dtype=np.float32).reshape(6, 2), np.float32),
        (np.arange(12).reshape(6, 2).astype(object), np.float64),
        (np.asfortranarray(np.arange(12.0).reshape(6, 2)), np.float64),
        (pd.DataFrame(np.arange(12.0).reshape(6, 2)), np.float64),
        (np.arange(24.0).reshape(6, 4)[:, ::2], np.float64),
    ],
)
def test_element_types_and_layouts(X, expected_dtype):
    t = fitted(wtt.TimeTensorTransformer, X, feature_columns=[1, 0], target_columns=[0, 1], lookback_win=2)
    w, y = t.transform(X)
    assert w.dtype == expected_dtype and y.dtype == expected_dtype
    values = np.asarray(X, dtype=float) if not isinstance(X, pd.DataFrame) else X.values
    np.testing.assert_array_equal(w[1], values[1:3][:, [1, 0]])
    np.testing.assert_array_equal(y[1], values[3])


def reference_windows(X, fcols, tcols, L, P, S):
    """The windows and targets computed with numpy's sliding windows."""
    W = len(X) - L - P - S + 1
    win = sliding_window_view(X[S:, fcols], L, axis=0)[:W].transpose(0, 2, 1)
    if P > 1:
        tgt = sliding_window_view(X[S + L:, tcols], P, axis=0)[:W].transpose(0, 2, 1)
    else:
        tgt = X[S + L + P - 1:, tcols][:W]
    return win, tgt


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("L, P, S", [(48, 12, 0), (7, 1, 3), (20, 0, 5)])
def test_large_tables_match_sliding_windows(order, L, P, S):
    rng = np.random.default_rng(0)
    X = np.asarray(rng.normal(size=(6000, 9)), order=order)
    fcols, tcols = [8, 0, 3, 4, 5, 1, 2], [2, 6]
    win, tgt = reference_windows(X, fcols, tcols, L, P, S)
    t = fitted(wtt.TimeTensorTransformer, X, feature_columns=fcols, target_columns=tcols, lookback_win=L,
               pred_win=P, skip_observation=S)
    w, y = t.transform(X)
    np.testing.assert_array_equal(w, win)
    np.testing.assert_array_equal(y, tgt)
    f, fy = wtt.Flatten(feature_columns=fcols, target_columns=tcols, lookback_win=L, pred_win=P,
                        skip_observation=S).fit_transform(X)
    np.testing.assert_array_equal(f, win.reshape(len(win), -1))
    np.testing.assert_array_equal(fy, tgt.reshape(len(tgt), -1))
    P1 = max(P, 1)
    rows, targets = wtt.LocalizedFlatten(feature_columns=tcols, target_columns=tcols, lookback_win=L,
                                         pred_win=P1, skip_observation=S).fit_transform(X)
    win_t, tgt_t = reference_windows(X, tcols, tcols, L, P1, S)
    np.testing.assert_array_equal(rows.reshape(len(win_t), 2, L), win_t.transpose(0, 2, 1))
    expected = tgt_t if P1 == 1 else tgt_t.transpose(0, 2, 1)
    np.testing.assert_array_equal(targets.reshape(expected.shape), expected)


def test_too_few_rows_message_and_check_order():
    t = wtt.TimeTensorTransformer(lookback_win=3)
    with pytest.raises(Exception) as e:
        t.fit(np.zeros((3, 1)))
    assert str(e.value) == ("sum of history window size (3) and prediction window size(1) and skip observations (0)"
                            " should be less than data set size(3)")
    with pytest.raises(Exception, match="sum of history"):
        t.transform(np.zeros((3, 1)))  # the length check comes before the fitted check
    assert len(t.fit(np.zeros((4, 1))).transform(np.zeros((4, 1)))[0]) == 1


@pytest.mark.parametrize(
    "params, X, fit_first, exc, text",
    [
        (dict(feature_columns=None), SIX, False, Exception,
         "`feature_columns` is set to `None`. Set the value for `feature_columns`"),
        (dict(target_columns=None), SIX, False, Exception,
         "`target_columns` is set to `None`. Set the value for `target_columns`"),
        (dict(lookback_win=0), SIX, True, Exception, "Not Supported..."),
        (dict(mode="regression"), SIX, True, ValueError, "mode is classification or forecasting"),
        (dict(), SIX, False, NotFittedError, None),
        (dict(lookback_win="auto"), SIX, False, TypeError, None),
        (dict(pred_win=-1, lookback_win=2), SIX, True, ValueError, "`pred_win` must be 0 or more"),
        (dict(skip_observation=-1, lookback_win=2), SIX, True, ValueError, "`skip_observation` must be 0 or more"),
        (dict(lookback_win=[[1.5]]), SIX, True, TypeError, "`lookback_win` must give a whole number"),
        (dict(feature_columns=[3]), SIX, True, IndexError, "index 3 is out of bounds for axis 1 with size 1"),
    ],
)
def test_transform_errors(params, X, fit_first, exc, text):
    t = wtt.TimeTensorTransformer(**params)
    if fit_first:
        t.fit(X)
    with pytest.raises(exc) as e:
        t.transform(X)
    if text:
        assert str(e.value).startswith(text)


@pytest.mark.parametrize(
    "name, params, wrong, text",
    [
        ("TimeTensorTransformer", {}, dict(pred_win="2"),
         "The 'pred_win' parameter of TimeTensorTransformer must be int. Got '2' instead."),
        ("Flatten", {}, dict(skip_observation=None),
         "The 'skip_observation' parameter of Flatten must be int. Got None instead."),
        ("NormalizedFlatten", {}, dict(pred_win=[1]),
         "The 'pred_win' parameter of NormalizedFlatten must be int. Got [1] instead."),
        ("LocalizedFlattenX", dict(feature_columns=[0, 1]), dict(pred_win=1.5),
         "The 'pred_win' parameter of LocalizedFlattenX must be int. Got 1.5 instead."),
    ],
)
def test_window_sizes_of_another_type_are_refused_by_name(name, params, wrong, text):
    # checked when fit and transform read them, before any arithmetic with them
    cls = getattr(wtt, name)
    t = cls(**params, **wrong)
    with pytest.raises(TypeError) as e:
        t.fit(TEN2)
    assert str(e.value) == text
    assert t.get_params()[next(iter(wrong))] == next(iter(wrong.values()))  # stored as given
    t = cls(**params).fit(TEN2).set_params(**wrong)
    with pytest.raises(TypeError) as e:
        t.transform(TEN2)
    assert str(e.value) == text


def test_fitted_state_and_validation():
    t = wtt.TimeTensorTransformer(lookback_win=2).fit(SIX)
    assert t.n_features_ == 1
    with pytest.raises(ValueError, match="^Shape of input is different from what was seenin `fit`$"):
        t.transform(np.zeros((6, 2)))
    frame = pd.DataFrame({"a": [1.0, np.nan, 3, 4]})
    t.fit(frame)  # a data frame passes fit unvalidated...
    with pytest.raises(ValueError, match="NaN"):
        t.transform(frame)  # ...and is refused at transform
    with pytest.raises(ValueError, match="NaN"):
        t.fit(frame.values)
    r = t.fit_transform(SIX, np.ones(6), sample_weight=np.ones(6))
    np.testing.assert_array_equal(r[1], [[3], [4], [5], [6]])


class FloatSubclass(np.ndarray):
    pass


def plain_and_general_inputs():
    """A C-contiguous float64 table (the validation short cut) and forms of the same values that take
    check_array's path."""
    X = np.random.default_rng(3).normal(size=(40, 3))
    return X, [np.asfortranarray(X), X.view(FloatSubclass), X.astype(">f8"), X.tolist(), pd.DataFrame(X),
               np.concatenate([X, X], axis=1)[:, ::2]]


@pytest.mark.parametrize("name, params", [
    ("TimeTensorTransformer", dict(feature_columns=[2, 0], target_columns=[1], lookback_win=5, pred_win=3)),
    ("Flatten", dict(feature_columns=[0, 1, 2], target_columns=[0, 1, 2], lookback_win=4, pred_win=1)),
    ("Flatten", dict(feature_columns=[1, 2], target_columns=[0], lookback_win=[2, [1, 3]], pred_win=2)),
    ("NormalizedFlatten", dict(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=6, pred_win=2)),
    ("TensorFlattenTransformer", dict(feature_columns=[0, 2], target_columns=[1], lookback_win=3, pred_win=1)),
])
def test_plain_tables_give_what_the_general_validation_gives(name, params):
    X, others = plain_and_general_inputs()
    cls = getattr(wtt, name)
    expected = cls(**params).fit_transform(X)
    for other in others[:-1]:
        got = cls(**params).fit_transform(other)
        for a, b in zip(got, expected):
            assert a.dtype.newbyteorder("=") == b.dtype and a.shape == b.shape
            np.testing.assert_array_equal(a, b)
    t = cls(**params).fit(others[0])  # fitted on one form, transforms the other
    for a, b in zip(t.transform(X), expected):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("cls", [wtt.Flatten, wtt.TimeTensorTransformer])
def test_fit_transform_is_fit_then_transform(cls):
    """On a plain table fit_transform checks once what fit and transform would each check, with the
    same outcome: the same windows, `n_features_`, the same errors, and a subclass's fit and
    transform still called."""
    X = np.random.default_rng(3).normal(size=(40, 3))
    params = dict(feature_columns=[0, 2], target_columns=[1], lookback_win=5, pred_win=2)
    want = cls(**params).fit(X).transform(X)
    t = cls(**params)
    for a, b in zip(t.fit_transform(X), want):
        np.testing.assert_array_equal(a, b)
    assert t.n_features_ == 3
    calls = []

    class Spy(cls):
        def fit(self, X, y=None):
            calls.append("fit")
            return super().fit(X, y)

        def transform(self, X, y=None):
            calls.append("transform")
            return super().transform(X, y)

    for a, b in zip(Spy(**params).fit_transform(X), want):
        np.testing.assert_array_equal(a, b)
    assert calls == ["fit", "transform"]
    for bad in (dict(params, lookback_win=39), dict(params, feature_columns=[0, 7]), dict(params, lookback_win=0)):
        with pytest.raises(Exception) as separate:
            cls(**bad).fit(X).transform(X)
        with pytest.raises(type(separate.value)) as together:
            cls(**bad).fit_transform(X)
        assert str(together.value) == str(separate.value)


@pytest.mark.parametrize("bad, exc, text", [
    (np.nan, ValueError, "Input contains NaN."),
    (np.inf, ValueError, "Input contains infinity or a value too large for dtype('float64')."),
    (-np.inf, ValueError, "Input contains infinity or a value too large for dtype('float64')."),
])
@pytest.mark.parametrize("where", [(0, 0), (39, 2), (17, 1)])
def test_non_finite_plain_tables_are_refused_as_check_array_refuses_them(bad, exc, text, where):
    X = np.random.default_rng(4).normal(size=(40, 3))
    X[where] = bad
    t = wtt.Flatten(feature_columns=[0], target_columns=[0], lookback_win=2)
    with pytest.raises(exc) as e:
        t.fit(X)
    assert str(e.value) == text
    t.fit(np.zeros((40, 3)))
    with pytest.raises(exc) as e:
        t.transform(X)
    assert str(e.value) == text
    t = wtt.Flatten(feature_columns=[0, 1, 2], target_columns=[2, 0], lookback_win=2).fit(np.zeros((40, 3)))
    with sklearn.config_context(assume_finite=True):  # the check switched off: the values pass through
        got, general = t.transform(X), t.transform(np.asfortranarray(X))
    for a, b in zip(got, general):
        np.testing.assert_array_equal(a, b)
    assert not all(np.isfinite(a).all() for a in got)


def test_plain_tables_keep_the_fitted_and_shape_checks():
    X = np.arange(30.0).reshape(10, 3)
    t = wtt.TimeTensorTransformer(lookback_win=2)
    with pytest.raises(NotFittedError):
        t.transform(X)
    t.fit(X)
    assert type(t.n_features_) is int and t.n_features_ == 3
    with pytest.raises(ValueError, match="^Shape of input is different from what was seenin `fit`$"):
        t.transform(np.zeros((10, 2)))
    del t.n_features_
    with pytest.raises(NotFittedError):
        t.transform(X)
    for empty in (np.zeros((0, 3)), np.zeros((10, 0))):
        with pytest.raises(Exception) as plain:
            wtt.TimeTensorTransformer(lookback_win=-1).fit(empty)
        with pytest.raises(Exception) as general:
            wtt.TimeTensorTransformer(lookback_win=-1).fit(np.asfortranarray(empty).view(FloatSubclass))
        assert type(plain.value) is type(general.value) and str(plain.value) == str(general.value)


def test_check_window_params():
    t = wtt.TimeTensorTransformer(lookback_win=[3, 2])
    with pytest.raises(Exception, match="^1 or more feature columns should have mapping lookback window$"):
        t._check_window_params()
    t.set_params(lookback_win=3, skip_observation=-1)
    with pytest.raises(Exception, match="^skip observation should be greater than 0$"):
        t._check_window_params()
    t.set_params(skip_observation=0)._check_window_params()


# ---------------------------------------------------------------- Flatten

X3 = np.arange(40.0).reshape(10, 4)[:, :3] * np.array([1, 10, 100])  # x(r, j) = (4r + j) * 10**j


@pytest.mark.parametrize(
    "lookback, expected_first_row",
    [
        (2, [X3[0, 0], X3[0, 1], X3[1, 0], X3[1, 1]]),
        ([2, 1], [X3[0, 0], X3[1, 0], X3[1, 1]]),
        ([[1, 3], 2], [X3[3, 0], X3[1, 0], X3[2, 1], X3[3, 1]]),
        ([0, 3], [X3[0, 0], X3[1, 0], X3[2, 0], X3[0, 1], X3[1, 1], X3[2, 1]]),
        ([2, [1, 3]], [X3[2, 0], X3[3, 0], X3[3, 1], X3[1, 1]]),
        ([1, [2]], [X3[2, 0], X3[1, 1]]),
        ([-1, [3]], [X3[1, 0], X3[2, 0], X3[3, 0], X3[1, 1]]),
    ],
)
def test_flatten_rows(lookback, expected_first_row):
    f = wtt.Flatten(feature_columns=[0, 1], target_columns=[2], lookback_win=lookback)
    rows, y = f.fit_transform(X3)
    np.testing.assert_array_equal(rows[0], expected_first_row)
    assert rows.dtype == np.float64 and y.shape == (len(rows), 1)


def test_flatten_list_lookback_with_three_columns_uses_the_first_only():
    rows, _ = wtt.Flatten(feature_columns=[0, 1, 2], lookback_win=[3]).fit_transform(X3)
    np.testing.assert_array_equal(rows[0], X3[:3, 0])


@pytest.mark.parametrize(
    "P, tcols, shape, first",
    [
        (1, [2], (8, 1), [X3[2, 2]]),
        (1, [2, 0], (8, 2), [X3[2, 2], X3[2, 0]]),
        (3, [2], (6, 3), X3[2:5, 2]),
        (3, [2, 0], (6, 6), [X3[2, 2], X3[2, 0], X3[3, 2], X3[3, 0], X3[4, 2], X3[4, 0]]),
        (0, [2, 0], (9, 2), [X3[1, 2], X3[1, 0]]),
    ],
)
def test_flatten_targets(P, tcols, shape, first):
    _, y = wtt.Flatten(feature_columns=[0], target_columns=tcols, lookback_win=2, pred_win=P).fit_transform(X3)
    assert y.shape == shape
    np.testing.assert_array_equal(y[0], first)


def test_flatten_element_types_and_flat_form():
    ints = np.arange(20).reshape(10, 2)
    rows, y = wtt.Flatten(feature_columns=[0, 1], lookback_win=2).fit_transform(ints)
    assert rows.dtype == np.int64 and y.dtype == np.int64
    rows, _ = wtt.Flatten(feature_columns=[0, 1], lookback_win=[2, 1]).fit_transform(ints)
    assert rows.dtype == np.float64
    rows, y = wtt.Flatten(feature_columns=[1], lookback_win=-1).fit_transform(ints)
    np.testing.assert_array_equal(rows, ints[:, 1:])
    rows, _ = wtt.Flatten(feature_columns=[1], lookback_win=[]).fit_transform(ints)
    assert rows.shape == (10, 0)


@pytest.mark.parametrize(
    "lookback, exc",
    [([2, [0]], IndexError), ([2, [-1]], IndexError), ([2, 2, 2], IndexError), ([2, 1.5], TypeError)],
)
def test_flatten_list_lookback_errors(lookback, exc):
    with pytest.raises(exc):
        wtt.Flatten(feature_columns=[0, 1], lookback_win=lookback).fit_transform(X3)


# ---------------------------------------------------------------- classification windows

def labelled(labels, ids=None):
    n = len(labels)
    ids = ids if ids is not None else [1] * n
    X = pd.DataFrame({"id": ids, "t": range(n), "v": np.arange(n) * 10.0})
    y = pd.DataFrame({"id": ids, "t": range(n), "label": labels})
    return X, y


def classifier(**params):
    return wtt.TimeTensorTransformer(feature_columns=["v"], target_columns=["label"], id_column="id",
                                     time_column="t", mode="classification", **params)


@pytest.mark.parametrize(
    "p, expected",
    [(2, [0, 1, 1, 1, 0, 0]), (-2, [0, 0, 0, 1, 1, 1]), (0, [0, 0, 0, 1, 0, 0])],
)
def test_classification_label_spread(p, expected):
    X, y = labelled([0, 0, 0, 1, 0, 0])
    w, labels = classifier(lookback_win=1, pred_win=p).transform(X, y)
    np.testing.assert_array_equal(labels, expected)


def test_classification_windows_per_series():
    X, y = labelled([0, 0, 1, 0, 0, 0, 0, 1], ids=[2, 2, 2, 2, 2, 1, 1, 1])
    t = classifier(lookback_win=3, pred_win=1)
    w, labels = t.transform(X, y)
    # series 1 (rows 5-7) first, then series 2 (rows 0-4); no spread across the boundary
    np.testing.assert_array_equal(w[:, :, 0], [[50, 60, 70], [0, 10, 20], [10, 20, 30], [20, 30, 40]])
    np.testing.assert_array_equal(labels, [1, 1, 0, 0])
    np.testing.assert_array_equal(t.context_[:, 0, :], [[1, 7], [2, 2], [2, 3], [2, 4]])
    w, labels = t.transform(X)
    assert w.shape == (4, 3, 1) and labels.shape == (0,)


def test_classification_edge_cases_and_errors():
    X, y = labelled([0, 1, 0])
    t = classifier(lookback_win=0)
    assert t.transform(X, y) == ([], []) and t.context_ == []
    short = classifier(lookback_win=3, pred_win=0)
    X, y = labelled([0, 1, 0], ids=[1, 1, 2])
    w, labels = short.transform(X, y)
    assert w.shape == labels.shape == short.context_.shape == (0,)
    with pytest.raises(ValueError, match=r"^X and y are not in same length\.$"):
        classifier(lookback_win=1).transform(X, y.iloc[:2])
    with pytest.raises(ValueError, match=r"^w is not in X\.$"):
        classifier(lookback_win=1).set_params(feature_columns=["w"]).transform(X, y)
    with pytest.raises(ValueError, match=r"^lab is not in y\.$"):
        classifier(lookback_win=1).set_params(target_columns=["lab"]).transform(X, y)
    with pytest.raises(ValueError, match=r"^target_columns needs to be a list with a single value\.$"):
        classifier(lookback_win=1).set_params(target_columns=["label", "label"]).transform(X, y)
    with pytest.raises(ValueError, match=r"^time is not in X\.$"):
        wtt.Flatten(mode="classification", id_column=0).transform(np.zeros((4, 2)))
    with pytest.raises(ValueError, match=r"^time is not in X\.$"):  # an absent id_column passes its presence check
        wtt.Flatten(mode="classification").transform(np.zeros((6, 2)))
    with pytest.raises(ValueError, match="needs id_column and time_column"):
        wtt.TimeTensorTransformer(mode="classification", id_column=0).transform(np.zeros((4, 2)))
    rows, labels = wtt.Flatten(feature_columns=[2], target_columns=[2], id_column=0, time_column=1, lookback_win=2,
                               mode="classification").transform(np.column_stack([[1, 1, 1], [0, 1, 2], [5, 6, 7]]),
                                                                np.column_stack([[1, 1, 1], [0, 1, 2], [0, 1, 0]]))
    np.testing.assert_array_equal(rows, [[5, 6], [6, 7]])
    np.testing.assert_array_equal(labels, [[1], [0]])


# ---------------------------------------------------------------- per-column target flatteners

@pytest.mark.parametrize(
    "cls, L, P, series, rows, targets, state",
    [
        (wtt.LocalizedFlatten, 3, 2, [5, 7, 4, 6, 9], [[5, 7, 4]], [[6, 9]], {}),
        (wtt.DifferenceFlatten, 3, 2, [5, 7, 4, 6, 9], [[2, -3]], [[2, 5]], {"_x_last": [[4]]}),
        (wtt.DivisionFlatten, 2, 1, [2, 4, 6], [[2, 4]], [[1.5]], {"_x_last": [[4]]}),
        (wtt.NormalizedFlatten, 2, 1, [1, 3, 5], [[-1, 1]], [[3]], {"_x_mean": [[2]], "_x_std": [[1]]}),
        (wtt.NormalizedFlatten, 2, 1, [10, 20, 25], [[-1, 1]], [[2]], {"_x_mean": [[15]], "_x_std": [[5]]}),
        (wtt.NormalizedFlatten, 3, 1, [5, 5, 5, 7], [[0, 0, 0]], [[2]], {"_x_mean": [[5]], "_x_std": [[1]]}),
        (wtt.DifferenceNormalizedFlatten, 3, 1, [1, 2, 4, 7], [[-1, 1]], [[3]],
         {"_x_last": [[4]], "_x_mean": [[1.5]], "_x_std": [[0.5]]}),
    ],
)
def test_target_flatteners_on_one_window(cls, L, P, series, rows, targets, state):
    X = np.asarray(series, dtype=float).reshape(-1, 1)
    t = cls(lookback_win=L, pred_win=P)
    r, y = t.fit_transform(X)
    np.testing.assert_allclose(r, rows)
    np.testing.assert_allclose(y, targets)
    for name, value in state.items():
        np.testing.assert_allclose(getattr(t, name), value)
    np.testing.assert_allclose(t.inverse_transform(y), np.asarray(series[L:L + P], dtype=float).reshape(1, -1))


def test_normalized_three_values():
    t = wtt.NormalizedFlatten(lookback_win=3)
    r, y = t.fit_transform(np.array([[1.0], [2], [3], [4]]))
    np.testing.assert_allclose(r, [[-1.224745, 0, 1.224745]], atol=1e-6)
    np.testing.assert_allclose(y, [[2.449490]], atol=1e-6)
    np.testing.assert_allclose(t.inverse_transform(y), [[4.0]])


def test_row_order_for_several_columns():
    t = wtt.LocalizedFlatten(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=3)
    r, y = t.fit_transform(TEN2)
    assert r.shape == (14, 3) and y.shape == (14, 1)
    np.testing.assert_array_equal(r[:3], [[0, 1, 2], [100, 101, 102], [1, 2, 3]])
    np.testing.assert_array_equal(y[:2, 0], [3, 103])
    assert t.inverse_transform(np.arange(14.0)).shape == (14, 1)
    r, y = wtt.LocalizedFlatten(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=[3, 5],
                                pred_win=2).fit_transform(TEN2)
    assert r.shape == (8, 5) and y.shape == (8, 2)
    np.testing.assert_array_equal(y[3], [106, 107])


@pytest.mark.parametrize("name", ["LocalizedFlatten", "NormalizedFlatten", "DifferenceFlatten", "DivisionFlatten",
                                  "DifferenceNormalizedFlatten"])
@pytest.mark.parametrize("columns", [([0, 1], [1, 0]), ([0, 1], [0]), ([0], [0, 1])])
def test_column_lists_must_match(name, columns):
    t = getattr(wtt, name)(feature_columns=columns[0], target_columns=columns[1], lookback_win=2)
    with pytest.raises(Exception, match="^Value of feature_columns and target_columns must match$"):
        t.fit(TEN2)


@pytest.mark.filterwarnings("ignore:Mean of empty slice")
@pytest.mark.parametrize("name", ["LocalizedFlatten", "NormalizedFlatten", "DifferenceFlatten", "DivisionFlatten",
                                  "DifferenceNormalizedFlatten", "DivisionFlattenX"])
@pytest.mark.parametrize("L, P", [(1, 1), (4, 1), (3, 3), ([2, [1, 3]], 2)])
def test_inverse_transform_recovers_the_future_values(name, L, P):
    X = np.random.default_rng(1).uniform(1, 2, size=(30, 2))
    t = getattr(wtt, name)(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=L, pred_win=P)
    _, y = t.fit_transform(X)
    Lmax = 4 if isinstance(L, list) else L
    _, future = wtt.LocalizedFlatten(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=Lmax,
                                     pred_win=P).fit_transform(X)
    if name == "DifferenceNormalizedFlatten" and Lmax == 1:
        assert np.isnan(y).all()  # no differences: mean and spread undefined
    else:
        np.testing.assert_allclose(t.inverse_transform(y.ravel()), future, rtol=1e-12)
    assert t.inverse_transform(y.ravel()).shape == future.shape


def test_inverse_needs_a_transform_and_y_is_ignored():
    for cls in (wtt.DivisionFlatten, wtt.DifferenceFlatten, wtt.NormalizedFlatten, wtt.DifferenceNormalizedFlatten):
        t = cls(lookback_win=2).fit(SIX)
        with pytest.raises(AttributeError):
            t.inverse_transform(np.ones(4))
        np.testing.assert_array_equal(t.transform(SIX)[1], t.transform(SIX, np.zeros((6, 1)))[1])
    np.testing.assert_array_equal(wtt.LocalizedFlatten(pred_win=2).inverse_transform(np.arange(4)), [[0, 1], [2, 3]])


def test_inverse_uses_the_latest_transform():
    t = wtt.NormalizedFlatten(lookback_win=2).fit(SIX)
    t.transform(SIX)
    _, y = t.transform(SIX[2:])
    assert t._x_mean.shape == (2, 1)
    np.testing.assert_allclose(t.inverse_transform(y), [[5], [6]])


@pytest.mark.filterwarnings("ignore:Mean of empty slice")
def test_defaults_with_lookback_one():
    r, y = wtt.DifferenceFlatten().fit_transform(SIX)
    assert r.shape == (5, 0)
    r, y = wtt.NormalizedFlatten().fit_transform(SIX)
    np.testing.assert_array_equal(r, np.zeros((5, 1)))
    np.testing.assert_array_equal(y, np.ones((5, 1)))
    with pytest.warns(RuntimeWarning):
        r, y = wtt.DifferenceNormalizedFlatten().fit_transform(SIX)
    assert r.shape == (5, 0) and np.isnan(y).all()


def test_integer_tables_keep_their_type_where_values_are_not_scaled():
    ints = np.array([[5], [7], [4], [6], [9]], dtype=np.int32)
    r, y = wtt.DifferenceFlatten(lookback_win=3, pred_win=2).fit_transform(ints)
    assert r.dtype == y.dtype == np.int32
    np.testing.assert_array_equal(y, [[2, 5]])
    r, y = wtt.LocalizedFlatten(lookback_win=3, pred_win=2).fit_transform(ints)
    assert r.dtype == np.int32
    r, y = wtt.NormalizedFlatten(lookback_win=3, pred_win=2).fit_transform(ints)
    assert r.dtype == np.float64
    r, y = wtt.DivisionFlatten(lookback_win=3, pred_win=2).fit_transform(ints)
    assert r.dtype == np.int32 and y.dtype == np.float64


@pytest.mark.parametrize("cls, series, row", [(wtt.DivisionFlatten, [1, 0, 5], 1), (wtt.DivisionFlattenX, [0, 1, 5], 0)])
def test_division_by_zero_is_refused(cls, series, row):
    t = cls(lookback_win=2).fit(np.array(series, dtype=float).reshape(-1, 1))
    with pytest.raises(ValueError, match=f"cannot divide by the value 0 of feature column 0 at table row {row}"):
        t.transform(np.array(series, dtype=float).reshape(-1, 1))
    assert not hasattr(t, "_x_last")
    with pytest.raises(ValueError, match="cannot divide by a window value of 0"):
        t.fit_transform(np.array(series, dtype=np.float32).reshape(-1, 1))  # float32: the numpy path


def test_division_x_rows_and_broadcasting():
    t = wtt.DivisionFlattenX(lookback_win=3, pred_win=3)
    x, y = t.fit_transform(np.array([[2.0], [4], [8], [16], [24], [32]]))
    np.testing.assert_allclose(x, [[2, 2]])
    np.testing.assert_allclose(y, [[2, 3, 4]])
    np.testing.assert_allclose(t.inverse_transform(y), [[16, 24, 32]])
    x, y = wtt.DivisionFlattenX(lookback_win=1).fit_transform(np.array([[2.0], [4], [8]]))
    assert x.shape == (2, 0)
    t = wtt.DivisionFlattenX(feature_columns=[0, 1], target_columns=[0], lookback_win=2).fit(TEN2 + 1)
    with pytest.raises(ValueError, match="broadcast"):
        t.transform(TEN2 + 1)  # 8 target rows against 16 last values


@pytest.mark.parametrize("tcols, exc", [([0], ValueError), ([0, 1], IndexError)])
def test_horizon_zero_cannot_be_arranged(tcols, exc):
    t = wtt.LocalizedFlatten(feature_columns=tcols, target_columns=tcols, lookback_win=2, pred_win=0)
    with pytest.raises(exc):
        t.fit_transform(TEN2)


# ---------------------------------------------------------------- the numpy path

class Overridden:
    """Mixin that hands the windowing to a Python override, so the classes build their
    layouts from the window tensor with numpy instead of cutting it with the kernels."""

    def _transform_forecasting(self, X, y=None):
        return wtt.TimeTensorTransformer._transform_forecasting(self, X, y)


CASES = [
    ("Flatten", dict(feature_columns=[2, 0], target_columns=[1], lookback_win=3, pred_win=2)),
    ("Flatten", dict(feature_columns=[2, 0], target_columns=[1, 0], lookback_win=[[1, 3], 2], pred_win=1)),
    ("Flatten", dict(feature_columns=[2, 0], target_columns=[1, 0], lookback_win=-1)),
    ("LocalizedFlatten", dict(feature_columns=[0, 2], target_columns=[0, 2], lookback_win=3, pred_win=2)),
    ("NormalizedFlatten", dict(feature_columns=[0, 2], target_columns=[0, 2], lookback_win=[2, 4], pred_win=1)),
    ("DifferenceFlatten", dict(feature_columns=[1], target_columns=[1], lookback_win=4, pred_win=3)),
    ("DifferenceNormalizedFlatten", dict(feature_columns=[1, 0], target_columns=[1, 0], lookback_win=3)),
    ("DivisionFlatten", dict(feature_columns=[1, 0], target_columns=[1, 0], lookback_win=3, pred_win=2)),
    ("DivisionFlattenX", dict(feature_columns=[1, 0], target_columns=[0, 1], lookback_win=3, pred_win=2)),
    ("TensorFlattenTransformer", dict(feature_columns=[1, 0], target_columns=[2], lookback_win=[2, [1, 4]])),
    ("TensorAggregateTransformer", dict(feature_columns=[1, 0], target_columns=[2], lookback_win=4, pred_win=2)),
    ("TensorAggregateTransformer", dict(feature_columns=[1, 0], lookback_win=1)),
    ("TensorAggregateTransformer", dict(feature_columns=[1, 0], lookback_win=3, flatten_type=None)),
]


@pytest.mark.parametrize("dtype", [np.float64, np.int64, np.float32])
@pytest.mark.parametrize("name, params", CASES)
def test_kernel_and_numpy_paths_agree(name, params, dtype):
    X = (np.random.default_rng(2).integers(1, 9, size=(25, 3))).astype(dtype)
    cls = getattr(wtt, name)
    slow_cls = type("Slow" + name, (Overridden, cls), {})
    fast, slow = cls(**params), slow_cls(**params)
    a, b = fast.fit_transform(X), slow.fit_transform(X)
    for u, v in zip(a, b):
        assert u.shape == v.shape
        np.testing.assert_allclose(u, v, rtol=1e-6)
        if name not in ("TensorAggregateTransformer",) or params.get("flatten_type", 1) is None:
            assert u.dtype == v.dtype
    for attr in ("_x_last", "_x_mean", "_x_std"):
        if hasattr(fast, attr):
            np.testing.assert_allclose(getattr(fast, attr), getattr(slow, attr), rtol=1e-6)
    if hasattr(fast, "inverse_transform"):
        np.testing.assert_allclose(fast.inverse_transform(a[1]), slow.inverse_transform(b[1]), rtol=1e-6)


@pytest.mark.parametrize("name", ["Flatten", "LocalizedFlatten", "NormalizedFlatten", "DifferenceFlatten",
                                  "DivisionFlattenX", "TensorFlattenTransformer", "TensorAggregateTransformer"])
def test_an_override_set_on_the_instance_is_used_like_one_of_the_class(name):
    X = np.arange(1.0, 21.0).reshape(10, 2)
    t = getattr(wtt, name)(lookback_win=3).fit(X)
    calls = []

    def windows(X, y=None):
        calls.append(1)
        w, targets = wtt.TimeTensorTransformer._transform_forecasting(t, X, y)
        return w + 1, targets + 1

    t._transform_forecasting = windows
    for u, v in zip(t.transform(X), getattr(wtt, name)(lookback_win=3).fit(X + 1).transform(X + 1)):
        np.testing.assert_allclose(u, v)
    assert calls == [1]


def test_exogenous_flatteners_use_the_inner_transformers_own_operations():
    t = wtt.LocalizedFlattenX(feature_columns=[0, 1], target_columns=[0], lookback_win=3).fit(TEN2)
    t.tmp_flatten_.transform = lambda X, y=None: (np.zeros((7, 3)), None)  # an override on the instance
    x, y = t.transform(TEN2)
    np.testing.assert_array_equal(x[:, :3], [[r, r + 1, r + 2] for r in range(7)])
    assert (x[:, 3:] == 0).all()
    t = wtt.NormalizedFlattenX(feature_columns=[0, 1], target_columns=[0], lookback_win=3).fit(TEN2)
    kernel = t.transform(TEN2)
    t.tmp_localized_flatten_ = type("Plain", (wtt.NormalizedFlatten,), {})(**t.tmp_localized_flatten_.get_params())
    t.tmp_localized_flatten_.fit(TEN2)  # a subclass without overrides: the same rows
    for u, v in zip(kernel, t.transform(TEN2)):
        np.testing.assert_allclose(u, v)


# ---------------------------------------------------------------- flatteners with exogenous columns

def test_localized_x_rows():
    t = wtt.LocalizedFlattenX(feature_columns=[0, 1], target_columns=[0], lookback_win=3)
    x, y = t.fit_transform(TEN2)
    assert x.shape == (7, 6) and y.shape == (7, 1)
    np.testing.assert_array_equal(x[0], [0, 1, 2, 100, 101, 102])
    np.testing.assert_array_equal(y[:, 0], np.arange(3, 10))
    np.testing.assert_array_equal(t.inverse_transform(y), y)


def test_two_targets_repeat_the_exogenous_row():
    X = np.column_stack([np.arange(10.0), 10 + np.arange(10.0), 100 + np.arange(10.0)])
    x, y = wtt.LocalizedFlattenX(feature_columns=[0, 1, 2], target_columns=[0, 1], lookback_win=2).fit_transform(X)
    assert x.shape == (16, 4)
    np.testing.assert_array_equal(x[:2], [[0, 1, 100, 101], [10, 11, 100, 101]])
    x, y = wtt.NormalizedFlattenX(feature_columns=[0, 1, 2], target_columns=[0, 1], lookback_win=2,
                                  pred_win=2).fit_transform(X)
    assert y.shape == (14, 2)
    np.testing.assert_array_equal(x[2], [-1, 1, 101, 102])


def test_list_lookback_split_and_alignment():
    X = np.column_stack([np.arange(12.0), 100 + np.arange(12.0), 200 + np.arange(12.0)])
    t = wtt.LocalizedFlattenX(feature_columns=[0, 1, 2], target_columns=[1], lookback_win=[3, 5, 2]).fit(X)
    assert t.flatten_features_ == [0, 2]
    assert t.diff_lookback_win_ == [5] and t.flatten_lookback_win_ == [3, 2]
    assert t.tmp_localized_flatten_.skip_observation == 0 and t.tmp_flatten_.skip_observation == 2
    x, y = t.transform(X)
    np.testing.assert_array_equal(x[0], [100, 101, 102, 103, 104, 2, 3, 4, 203, 204])
    np.testing.assert_array_equal(y[0], [105])
    t = wtt.LocalizedFlattenX(feature_columns=[0, 1], target_columns=[0], lookback_win=[4, 2]).fit(X)
    x, _ = t.transform(X)
    assert x.shape == (12 - 1 - 3, 6)
    np.testing.assert_array_equal(x[0], [0, 1, 2, 3, 102, 103])


def test_difference_x_and_normalized_x():
    X = np.column_stack([np.arange(10.0) ** 2, 100 + np.arange(10.0)])
    t = wtt.DifferenceFlattenX(feature_columns=[0, 1], target_columns=[0], lookback_win=3)
    x, y = t.fit_transform(X)
    np.testing.assert_array_equal(x[0], [1, 3, 100, 101, 102])
    np.testing.assert_array_equal(y[0], [9 - 4])
    np.testing.assert_array_equal(t.inverse_transform(y)[:, 0], X[3:, 0])
    t = wtt.NormalizedFlattenX(feature_columns=[0, 1], target_columns=[0], lookback_win=3, skip_observation=4)
    x, y = t.fit_transform(X)
    assert x.shape == (7, 6)
    np.testing.assert_array_equal(x[0, 3:], [100, 101, 102])
    np.testing.assert_allclose(t.inverse_transform(y)[:, 0], X[3:, 0])


@pytest.mark.parametrize("name", ["LocalizedFlattenX", "NormalizedFlattenX", "DifferenceFlattenX"])
@pytest.mark.parametrize(
    "params, text",
    [
        (dict(feature_columns=[0, 1], target_columns=[0, 1]), "^feature columns should be larger$"),
        (dict(feature_columns=[0, 1], target_columns=[2]),
         "^1 or more `target_columns` are not present in `feature_columns`$"),
        (dict(feature_columns=[0, 1], target_columns=[0], lookback_win=[1, 2, 3]),
         "^1 or more feature columns should have mapping lookback window$"),
        (dict(feature_columns=None), "^`feature_columns` is set to `None`"),
    ],
)
def test_exogenous_flattener_checks(name, params, text):
    t = getattr(wtt, name)(**params)
    with pytest.raises(Exception, match=text):
        t.fit(np.zeros((10, 3)))
    with pytest.raises(NotFittedError):
        t.transform(np.zeros((10, 3)))
    with pytest.raises(NotFittedError):
        t.inverse_transform(np.zeros(3))


def test_failed_fit_keeps_the_previous_state():
    X = np.column_stack([np.arange(10.0), 100 + np.arange(10.0)])
    t = wtt.LocalizedFlattenX(feature_columns=[0, 1], target_columns=[0], lookback_win=3).fit(X)
    before = t.transform(X)
    inner = t.tmp_localized_flatten_
    t.set_params(lookback_win=20)
    with pytest.raises(Exception, match="sum of history window size"):
        t.fit(X)  # fails inside the inner fit
    assert t.tmp_localized_flatten_ is inner and t.diff_lookback_win_ == 3
    for u, v in zip(before, t.transform(X)):
        np.testing.assert_array_equal(u, v)
    fresh = wtt.LocalizedFlattenX(feature_columns=[0, 1], target_columns=[0], lookback_win=20)
    with pytest.raises(Exception):
        fresh.fit(X)
    assert not hasattr(fresh, "tmp_localized_flatten_") and not hasattr(fresh, "flatten_features_")


@pytest.mark.parametrize("name", ["LocalizedFlattenX", "NormalizedFlattenX", "DifferenceFlattenX"])
@pytest.mark.parametrize("dtype, lookback", [(np.float64, [3, 4, [1, 2]]), (np.int64, 3), (np.int64, [3, 4, [2]])])
def test_exogenous_flatteners_match_their_inner_transformers(name, dtype, lookback):
    X = np.random.default_rng(3).integers(1, 50, size=(40, 3)).astype(dtype)
    t = getattr(wtt, name)(feature_columns=[0, 1, 2], target_columns=[1, 0], lookback_win=lookback, pred_win=2)
    x, y = t.fit_transform(X)
    inner = getattr(t, "tmp_difference_flatten_" if name == "DifferenceFlattenX" else "tmp_localized_flatten_")
    xt, yt = clone(inner).fit_transform(X)
    xe, _ = clone(t.tmp_flatten_).fit_transform(X)
    np.testing.assert_allclose(x, np.hstack([xt, np.repeat(xe, 2, axis=0)]))
    np.testing.assert_allclose(y, yt)
    assert x.dtype == np.result_type(xt.dtype, xe.dtype)
    np.testing.assert_allclose(t.inverse_transform(y), inner.inverse_transform(yt))
    restored = pickle.loads(pickle.dumps(t))
    np.testing.assert_allclose(restored.transform(X)[0], x)


# ---------------------------------------------------------------- tensor flatten and aggregate

def test_tensor_flatten():
    t = wtt.TensorFlattenTransformer(feature_columns=[0, 1], lookback_win=[2, [1, 4]])
    x, y = t.fit_transform(TEN2)
    assert x.shape == (5, 10) and y.shape == (5,)
    np.testing.assert_array_equal(x[0], TEN2[:5].ravel())
    x, y = wtt.TensorFlattenTransformer(target_columns=[0, 1], feature_columns=[1], lookback_win=2,
                                        pred_win=2).fit_transform(TEN2)
    np.testing.assert_array_equal(y[:4], [2, 102, 3, 103])


def test_tensor_aggregate():
    x, y = wtt.TensorAggregateTransformer(lookback_win=3).fit_transform(np.array([[1.0], [2], [4], [5]]))
    np.testing.assert_allclose(x, [[7 / 3, 2, 8, 7, np.sqrt(7 / 3), 7 / 3]])
    np.testing.assert_array_equal(y, [5])
    x, _ = wtt.TensorAggregateTransformer(feature_columns=[0, 1]).fit_transform(TEN2)
    np.testing.assert_array_equal(x[0], [0, 100] * 4)
    x, _ = wtt.TensorAggregateTransformer(feature_columns=[0, 1], lookback_win=2).fit_transform(TEN2)
    np.testing.assert_allclose(x[1], [1.5, 101.5, 1.5, 101.5, 2, 101 * 102, 3, 203, *[np.sqrt(0.5)] * 2, 0.5, 0.5])
    raw, _ = wtt.TensorAggregateTransformer(lookback_win=3, flatten_type="raw").fit_transform(TEN2)
    np.testing.assert_array_equal(raw, wtt.TensorFlattenTransformer(lookback_win=3).fit_transform(TEN2)[0])
    with pytest.raises(ValueError):
        wtt.TensorAggregateTransformer(lookback_win=-1).fit_transform(TEN2)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_tensor_aggregate_skips_missing_values_and_keeps_rows_aligned():
    X = np.column_stack([np.arange(8.0), np.arange(8.0)])
    X[2:6, 1] = np.nan  # one window of column 1 is all NaN, its neighbours partly
    t = wtt.TensorAggregateTransformer(feature_columns=[0, 1], lookback_win=3)
    with sklearn.config_context(assume_finite=True):
        x, _ = t.fit_transform(X)
    assert x.shape == (5, 12)
    frame = pd.DataFrame(X[2:5]).agg(["mean", "median", "prod", "sum", "std", "var"])
    np.testing.assert_allclose(x[2], frame.values.ravel(), equal_nan=True)
    frame = pd.DataFrame(X[0:3]).agg(["mean", "median", "prod", "sum", "std", "var"])
    np.testing.assert_allclose(x[0], frame.values.ravel(), equal_nan=True)


# ---------------------------------------------------------------- window feature application

def test_apply_transformer_func_names_and_order():
    t = wtt.TimeTensorTransformer()
    df = pd.DataFrame({0: [1.0, 2, 4], 1: [3.0, 3, 6]})
    r = t._apply_transformer_func(df, ["fft_coefficient_real", "abs_energy"], ["mean", "max"])
    assert list(r.columns) == ["c0_fft_coefficient_real_0", "c0_fft_coefficient_real_1", "c0_abs_energy", "c0_mean",
                               "c0_max", "c1_fft_coefficient_real_0", "c1_fft_coefficient_real_1", "c1_abs_energy",
                               "c1_mean", "c1_max"]
    np.testing.assert_allclose(r.iloc[0, [2, 3, 4, 7, 8, 9]], [21, 7 / 3, 4, 54, 4, 6])
    assert list(t._apply_transformer_func(df, None, ["mean", "max"]).columns) == ["c0_mean", "c0_max", "c1_mean",
                                                                                   "c1_max"]
    assert list(t._apply_transformer_func(df, [], ["sum", "sum"]).columns) == ["c0_sum", "c0_sum", "c1_sum", "c1_sum"]
    assert t._apply_transformer_func(df) is None
    assert t._apply_transformer_func(df.iloc[:, :0], ["mean_change"], ["mean"]) is None
    r = t._apply_custom_transformer_func(["moments", "length"], pd.Series([1.0, 2, 3]))
    assert list(r.columns) == ["moments_0", "moments_1", "moments_2", "moments_3", "length"]
    with pytest.raises(KeyError):
        t._apply_custom_transformer_func(["no_such_feature"], pd.Series([1.0]))
    with pytest.raises(TypeError, match="argument 'col_prefix' must be str, not int"):
        t._apply_custom_transformer_func(["length"], pd.Series([1.0]), 5)
    with pytest.raises(TypeError):
        t._apply_custom_transformer_func(["mean"], pd.Series([1.0]))
