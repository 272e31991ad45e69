"""Window feature transformers: feature rows per look-back window, targets, learned means and filling,
random windows and random feature bundles."""
import pickle
import random
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions as functions
import zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms as wtt

RNG = np.random.default_rng(7)
TABLE = RNG.normal(size=(40, 5)) * np.array([1.0, 10.0, 0.1, 3.0, 1e3])
IMPUTING = ["SummaryStatistics", "AdvancedSummaryStatistics", "HigherOrderStatistics", "FFTFeatures",
            "WaveletFeatures"]
PANDAS = {"SummaryStatistics", "HigherOrderStatistics", "TimeSeriesFeatureUnion"}


def quiet(f, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return f(*args, **kwargs)


def per_window(cls):
    """The class on the per-window route: an override of `_apply_transformer_func` keeps the C++ rows out."""
    class PerWindow(cls):
        def _apply_transformer_func(self, df, func_list=None, pd_func_list=None):
            return super()._apply_transformer_func(df, func_list=func_list, pd_func_list=pd_func_list)
    return PerWindow


def expected_row(window, func_list, pd_func_list):
    """The Part's feature row of one window (rows x columns), from the functions and pandas directly."""
    row = []
    for j in range(window.shape[1]):
        col = pd.Series(window[:, j])
        for name in func_list or []:
            v = functions.wavelet_feature_haar(col) if name == "wavelet_feature_haar" else \
                getattr(functions, "absoluate_sum_of_changes" if name == "absoluate_sum_of_change" else name)(col)
            row.extend(np.ravel(v).tolist())
        row.extend(col.agg(list(pd_func_list)).tolist() if pd_func_list else [])
    return np.array(row, dtype=float)


LISTS = {"SummaryStatistics": (None, wtt.PD_FUNC_LIST_SS),
         "AdvancedSummaryStatistics": (wtt.FUNC_LIST_ASS, None),
         "HigherOrderStatistics": (wtt.FUNC_LIST_HOF, wtt.PD_FUNC_LIST_HOF),
         "FFTFeatures": (wtt.FUNC_LIST_FFT, None),
         "WaveletFeatures": (wtt.FUNC_LIST_WT, None),
         "TimeSeriesFeatureUnion": (wtt.FUNC_LIST_UNION, wtt.PD_FUNC_LIST_UNION)}


# ---------------------------------------------------------------- the C++ rows against the per-window route

@pytest.mark.parametrize("lookback", [1, 2, 3, 4, 5])
@pytest.mark.parametrize("name", sorted(LISTS))
def test_kernel_rows_agree_with_the_per_window_route(name, lookback):
    cls = getattr(wtt, name)
    params = dict(feature_columns=[3, 0, 4], target_columns=[1], lookback_win=lookback, pred_win=2)
    fast = quiet(cls(**params).fit, TABLE)
    slow = quiet(per_window(cls)(**params).fit, TABLE)
    (fa, ta), (fb, tb) = quiet(fast.transform, TABLE), quiet(slow.transform, TABLE)
    assert fa.shape == fb.shape and fa.dtype == np.float64
    if name in PANDAS:  # pandas' own arithmetic may differ in the last bits
        np.testing.assert_allclose(fa, fb, rtol=1e-12, atol=1e-9)
    else:  # one shared kernel: the very values the functions give
        np.testing.assert_array_equal(fa, fb)
    np.testing.assert_array_equal(ta, tb)
    if hasattr(fast, "learned_x_mean_"):
        np.testing.assert_allclose(fast.learned_x_mean_, slow.learned_x_mean_, rtol=1e-12, atol=1e-9)
    # and the unfilled rows against the functions and pandas called directly on some windows
    raw = quiet(getattr(fast, "_transform", fast.transform), TABLE)[0]
    func_list, pd_func_list = LISTS[name]
    for w in (0, len(fa) // 2, len(fa) - 1):
        window = TABLE[w:w + lookback][:, [3, 0, 4]]
        want = quiet(expected_row, window, func_list, pd_func_list)
        np.testing.assert_allclose(raw[w], want, rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("pd_func_list", [["mean", "max", "min", "median", "sum", "std", "var", "count", "skew",
                                           "kurt"]])
@pytest.mark.parametrize("table", ["constant", "integers", "two values", "large offset"])
def test_pandas_rules_on_awkward_windows(table, pd_func_list):
    X = {"constant": np.full((12, 1), 3.25), "integers": np.arange(24, dtype=np.int64).reshape(12, 2) ** 2,
         "two values": np.tile([[0.0], [1.0]], (6, 1)), "large offset": 1e8 + RNG.normal(size=(12, 1))}[table]
    for L in (1, 3, 4, 6):
        t = wtt.customTimeSeriesFeatures(None, pd_func_list, lookback_win=L).fit(X)
        got, _ = t.transform(X)
        for w in range(len(got)):
            want = pd.Series(X[w:w + L, 0]).agg(pd_func_list).to_numpy(dtype=float)
            np.testing.assert_allclose(got[w], want, rtol=1e-12, atol=0, equal_nan=True)


# ---------------------------------------------------------------- hand-checked tables

def test_summary_statistics_of_three_row_windows():
    X = np.array([1.0, 4, 2, 8, 5, 7, 3, 9, 6, 0]).reshape(-1, 1)
    t = wtt.SummaryStatistics(lookback_win=3)
    F, y = t.fit_transform(X)
    assert F.shape == (7, 7) and y.shape == (7, 1)
    np.testing.assert_array_equal(y[:, 0], X[3:, 0])
    w = X[1:4, 0]  # window 1: 4, 2, 8
    np.testing.assert_allclose(F[1], [14 / 3, 8, 2, 4, 14, np.std(w, ddof=1), np.var(w, ddof=1)])
    assert t._output_data_dim == (None, 7)


def test_column_order_and_array_spreading():
    X = np.arange(20.0).reshape(10, 2) ** 1.5
    t = wtt.customTimeSeriesFeatures(["identity", "mean_change"], ["max"], feature_columns=[1, 0],
                                     lookback_win=3).fit(X)
    F, _ = t.transform(X)
    w = X[2:5]
    np.testing.assert_allclose(F[2], [*w[:, 1], np.mean(np.diff(w[:, 1])), w[:, 1].max(),
                                      *w[:, 0], np.mean(np.diff(w[:, 0])), w[:, 0].max()])


def test_feature_columns_order_blocks_the_matrix():
    X = TABLE[:, :3]
    F, _ = wtt.SummaryStatistics(feature_columns=[2, 0], lookback_win=4).fit_transform(X)
    one = lambda c: wtt.SummaryStatistics(feature_columns=[c], lookback_win=4).fit_transform(X)[0]
    np.testing.assert_array_equal(F[:, :7], one(2))
    np.testing.assert_array_equal(F[:, 7:], one(0))


@pytest.mark.parametrize("pred_win, targets, shape", [(1, [0], (7, 1)), (1, [1, 4], (7, 2)), (2, [0], (6, 2)),
                                                      (3, [1, 4], (5, 6))])
def test_target_layouts(pred_win, targets, shape):
    X = np.arange(50.0).reshape(10, 5)
    _, y = wtt.HigherOrderStatistics(target_columns=targets, lookback_win=3, pred_win=pred_win).fit_transform(X)
    assert y.shape == shape
    if pred_win == 3:  # step after step, both targets inside a step
        np.testing.assert_array_equal(y[0], [X[3, 1], X[3, 4], X[4, 1], X[4, 4], X[5, 1], X[5, 4]])
    else:
        np.testing.assert_array_equal(y[:, :len(targets)], X[3:3 + shape[0]][:, targets])


def test_window_count_and_the_length_check():
    X = TABLE[:5, :1]
    F, _ = wtt.SummaryStatistics(lookback_win=3, pred_win=2).fit_transform(X)
    assert F.shape == (1, 7)
    with pytest.raises(Exception, match=r"^sum of history window size \(3\) and prediction window size\(3\) and "
                                        r"skip observations \(0\) should be less than data set size\(5\)$"):
        wtt.SummaryStatistics(lookback_win=3, pred_win=3).fit(X)


# ---------------------------------------------------------------- learned means and filling

def test_one_row_windows_leave_std_and_var_missing():
    X = TABLE[:10, :1]
    t = wtt.SummaryStatistics()
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        F, _ = t.fit_transform(X)
    assert np.isnan(F[:, 5:]).all() and np.isnan(t.learned_x_mean_[5:]).all()
    np.testing.assert_array_equal(F[:, :5], np.repeat(X[:9], 5, axis=1))
    assert isinstance(t.learned_x_mean_, np.ndarray) and t.learned_x_mean_.dtype == np.float64


class Planted(wtt.AdvancedSummaryStatistics):
    """Fixed feature rows with NaN and infinities, to follow the means and the filling."""
    ROWS = np.array([[1.0, np.nan, np.inf, np.inf, np.nan],
                     [3.0, 2.0, 1.0, -np.inf, np.nan],
                     [np.nan, 4.0, 5.0, 0.0, np.nan]])

    def _transform(self, X, y=None):
        return self.ROWS.copy(), np.zeros((3, 1))


def test_means_keep_infinities_and_fill_only_nan():
    t = Planted()
    with pytest.warns(RuntimeWarning):
        t.fit(TABLE)
    np.testing.assert_array_equal(t.learned_x_mean_, [2.0, 3.0, np.inf, np.nan, np.nan])
    F, _ = t.transform(TABLE)
    np.testing.assert_array_equal(F[:, :3], [[1, 3, np.inf], [3, 2, 1], [2, 4, 5]])
    assert np.isnan(F[:, 4]).all() and F[0, 3] == np.inf
    with pytest.warns(RuntimeWarning):
        G, _ = t.set_params(apply_mean_imputation=False).fit_transform(TABLE)
    assert np.isnan(G[0, 1])


def test_fitted_checks_in_order(monkeypatch):
    X = TABLE[:20]
    with pytest.raises(NotFittedError, match="learned_x_mean_|not fitted"):
        wtt.FFTFeatures().transform(X)
    t = wtt.FFTFeatures()
    t.n_features_ = 5  # base fit only: the filling transform still needs the means
    with pytest.raises(NotFittedError):
        t.transform(X)
    with pytest.raises(NotFittedError, match="n_features_|not fitted"):
        wtt.FFTFeatures(apply_mean_imputation=False).transform(X)
    # a fit that fails in its features leaves no means: a filling transform refuses to run
    monkeypatch.setattr(wtt, "FUNC_LIST_FFT", ["no_such_feature"])
    t = wtt.FFTFeatures(lookback_win=4)
    with pytest.raises(KeyError, match="no_such_feature"):
        t.fit(X)
    assert t.n_features_ == 5 and list(t.learned_x_mean_) == []
    monkeypatch.undo()
    with pytest.raises(NotFittedError, match="last fit failed"):
        t.transform(X)
    assert t.set_params(apply_mean_imputation=False).transform(X)[0].shape == (16, 3)


def test_fit_then_transform_equals_fit_transform_and_inputs_are_equivalent():
    X = TABLE[:25, :3]
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    for name in IMPUTING:
        cls = getattr(wtt, name)
        params = dict(feature_columns=[0, 2], target_columns=[1], lookback_win=4, pred_win=2)
        a = quiet(cls(**params).fit_transform, X, X[:, 0])
        b = quiet(cls(**params).fit(X).transform, X)
        c = quiet(cls(**params).fit_transform, frame)
        for u, v in ((a, b), (a, c)):
            np.testing.assert_array_equal(u[0], v[0])
            np.testing.assert_array_equal(u[1], v[1])


def test_shape_and_value_errors_pass_through():
    t = wtt.SummaryStatistics(lookback_win=3).fit(TABLE)
    with pytest.raises(ValueError, match="^Shape of input is different from what was seenin `fit`$"):
        t.transform(np.hstack([TABLE, TABLE[:, :1]]))
    bad = TABLE.copy()
    bad[4, 0] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        t.transform(bad)
    with pytest.raises(Exception, match=r"^Not Supported\.\.\.$"):
        wtt.SummaryStatistics(lookback_win=0).fit(TABLE)
    with pytest.raises(ValueError, match="lookback_win"):
        wtt.SummaryStatistics(lookback_win=-2).fit(TABLE)
    with pytest.raises(ValueError, match="feature_columns` is empty"):
        wtt.SummaryStatistics(feature_columns=[]).fit(TABLE)


# ---------------------------------------------------------------- spectral, union and custom lists

def test_fft_and_wavelet_widths_and_values_after_set_params():
    X = TABLE[:30, :2]
    for L in (5, 8):
        fft = wtt.FFTFeatures(feature_columns=[0, 1]).set_params(lookback_win=L)
        wav = wtt.WaveletFeatures(feature_columns=[0, 1]).set_params(lookback_win=L)
        F, _ = fft.fit_transform(X)
        W, _ = wav.fit_transform(X)
        r = L // 2 + 1
        assert F.shape == (30 - L, 2 * r)
        np.testing.assert_array_equal(F[3, r:], np.fft.rfft(X[3:3 + L, 1]).real)
        haar = np.asarray(functions.wavelet_feature_haar(pd.Series(X[3:3 + L, 1])))
        assert W.shape == (30 - L, 2 * len(haar))
        np.testing.assert_array_equal(W[3, len(haar):], haar)


def test_union_and_custom_lists():
    X = TABLE[:12, :1]
    F, _ = wtt.TimeSeriesFeatureUnion(lookback_win=5).fit_transform(X)
    assert F.shape == (7, 16 + 3 + 10)  # the Fourier feature gives 5 // 2 + 1 values
    np.testing.assert_array_equal(F[:, 19 + 4], F[:, 19 + 7])  # "sum" twice
    c = wtt.customTimeSeriesFeatures(None, ["mean"], lookback_win=3).fit(X)
    np.testing.assert_allclose(c.transform(X)[0][:, 0], pd.Series(X[:, 0]).rolling(3).mean()[2:-1])
    c.set_params(func_list=[], pd_func_list=["max"])
    assert c.transform(X)[0].shape == (9, 1)
    c.set_params(func_list=["quantile_25"], pd_func_list=None)
    np.testing.assert_allclose(c.transform(X)[0][0, 0], np.quantile(X[:3, 0], 0.25))
    c.set_params(func_list=None, pd_func_list=None)
    with pytest.raises(ValueError, match="both are None"):
        c.transform(X)
    with pytest.raises(TypeError):
        c.set_params(func_list=["mean"]).transform(X)
    with pytest.raises(KeyError, match="no_such_feature"):
        c.set_params(func_list=["no_such_feature"]).transform(X)
    with pytest.raises(NotFittedError):
        wtt.TimeSeriesFeatureUnion().transform(X)


def test_names_without_a_kernel_take_the_per_window_route():
    X = TABLE[:15, :2]
    t = wtt.customTimeSeriesFeatures(["length", "rate_of_change"], ["mean", "nunique"], feature_columns=[0, 1],
                                     lookback_win=4).fit(X)
    F, _ = t.transform(X)
    want = [4, functions.rate_of_change(pd.Series(X[2:6, 1])), X[2:6, 1].mean(), 4]
    np.testing.assert_allclose(F[2, 4:], want)


@pytest.mark.parametrize("n_jobs", [None, 1, 2, -1])
def test_outputs_do_not_depend_on_n_jobs(n_jobs):
    X = RNG.normal(size=(3000, 4))
    base = [wtt.HigherOrderStatistics(feature_columns=[0, 1, 2, 3], lookback_win=24).fit_transform(X)[0],
            wtt.customTimeSeriesFeatures(["length"], ["mean"], lookback_win=3).fit(X[:40]).transform(X[:40])[0]]
    got = [wtt.HigherOrderStatistics(feature_columns=[0, 1, 2, 3], lookback_win=24, n_jobs=n_jobs)
           .fit_transform(X)[0],
           wtt.customTimeSeriesFeatures(["length"], ["mean"], lookback_win=3, n_jobs=n_jobs).fit(X[:40])
           .transform(X[:40])[0]]
    for a, b in zip(base, got):
        np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------- random windows

def draws(seed, L, n, P, count):
    return np.sort(np.random.RandomState(seed).randint(L, n - P + 1, size=count))


@pytest.mark.parametrize("n_intervals, rows, count", [("sqrt", 100, 10), ("log", 100, 4), ("log", 1000, 6),
                                                      ("log", 2, 1), (0.5, 101, 50), (0.001, 100, 1),
                                                      (1.0, 100, 100), (0.29, 100, 28), (5, 100, 5),
                                                      (np.int64(3), 100, 3), (np.float32(0.5), 100, 50)])
def test_random_window_counts_and_positions(n_intervals, rows, count):
    X = np.arange(rows * 3, dtype=float).reshape(rows, 3)
    L = 1 if rows == 2 else 5
    t = wtt.RandomTimeTensorTransformer(feature_columns=[2, 0], target_columns=[1], lookback_win=L,
                                        n_intervals=n_intervals, random_state=3).fit(X)
    x, y = t.transform(X)
    assert x.shape == (count, L, 2) and y.shape == (count, 1)
    for k, i in enumerate(draws(3, L, rows, 1, count)):
        np.testing.assert_array_equal(x[k], X[i - L:i][:, [2, 0]])
        np.testing.assert_array_equal(y[k], X[i, [1]])
    again = t.transform(X)
    np.testing.assert_array_equal(again[0], x)


@pytest.mark.parametrize("value, text", [(0, "0"), (5.0, "5.0"), (1.5, "1.5"), ("auto", "auto"), ("SQRT", "SQRT"),
                                         (None, "None"), (-2, "-2")])
def test_random_window_count_errors(value, text):
    t = wtt.RandomTimeTensorTransformer(n_intervals=value).fit(TABLE)
    with pytest.raises(ValueError) as e:
        t.transform(TABLE)
    assert str(e.value) == ('Number of intervals must be either "sqrt", a positive integer, or a float value '
                            f'between 0 and 1, but found {text}.')


def test_random_windows_layouts_and_errors():
    X = np.arange(300.0).reshape(100, 3)
    t = wtt.RandomTimeTensorTransformer(target_columns=[0, 2], lookback_win=5, pred_win=3, random_state=1).fit(X)
    x, y = t.transform(X)
    assert x.shape == (10, 5, 1) and y.shape == (10, 3, 2)
    i = draws(1, 5, 100, 3, 10)[0]
    np.testing.assert_array_equal(y[0], X[i:i + 3][:, [0, 2]])
    px, py = t.predict_transform(X)
    assert px.shape == (93, 5, 1) and py.shape == (93, 3, 2)
    ints = np.arange(60, dtype=np.int32).reshape(20, 3)
    assert wtt.RandomTimeTensorTransformer(lookback_win=2).fit(ints).transform(ints)[0].dtype == np.int32
    frame = pd.DataFrame(X)
    np.testing.assert_array_equal(t.fit(frame).transform(frame)[0], x)
    with pytest.raises(Exception, match=r"^Not Supported\.\.\.$"):
        wtt.RandomTimeTensorTransformer(lookback_win=0).fit(X).transform(X)
    with pytest.raises(ValueError, match="pred_win"):
        wtt.RandomTimeTensorTransformer(pred_win=-2).fit(X).transform(X)
    with pytest.raises(NotFittedError):
        wtt.RandomTimeTensorTransformer().transform(X)
    with pytest.raises(ValueError, match="seenin"):
        wtt.RandomTimeTensorTransformer().fit(X).transform(X[:, :2])
    state = np.random.RandomState(4)
    a = wtt.RandomTimeTensorTransformer(random_state=state).fit(X)
    assert not np.array_equal(a.transform(X)[0], a.transform(X)[0])  # a generator advances


# ---------------------------------------------------------------- random feature bundles

def test_random_feature_bundle_draw_and_lifecycle():
    t = wtt.RandomTimeSeriesFeatures(n_random_features=0)
    assert t.func_list is None and t.pd_func_list is None and "func_list" not in t.get_params()
    t.fit(TABLE)
    assert t.func_list == ["identity"] and t.pd_func_list is None
    random.seed(11)
    a = wtt.RandomTimeSeriesFeatures(n_random_features=6).fit(TABLE)
    random.seed(11)
    b = wtt.RandomTimeSeriesFeatures(n_random_features=6).fit(TABLE)
    assert (a.func_list, a.pd_func_list) == (b.func_list, b.pd_func_list)
    names = (a.func_list or []) + (a.pd_func_list or [])
    assert len(names) == len(set(names)) and a.func_list.count("identity") == 1
    bundle = (list(a.func_list), a.pd_func_list)
    a.set_params(n_random_features=2).fit(TABLE)
    assert (a.func_list, a.pd_func_list) == bundle
    assert clone(a).func_list is None
    restored = pickle.loads(pickle.dumps(a))
    assert (restored.func_list, restored.pd_func_list) == bundle


@pytest.mark.parametrize("params, error", [(dict(n_random_features=151), ValueError),
                                           (dict(n_random_features=0, baseline_feature=None), ValueError),
                                           (dict(n_random_features=0, baseline_feature=""), ValueError),
                                           (dict(baseline_feature="mean"), ValueError)])
def test_random_feature_bundle_errors(params, error):
    with pytest.raises(error):
        wtt.RandomTimeSeriesFeatures(**params).fit(TABLE)


def test_random_features_rows_and_targets():
    X = np.random.default_rng(2).normal(size=(50, 5))
    t = wtt.RandomTimeSeriesFeatures(feature_columns=[0, 3], target_columns=[1, 2], lookback_win=4, pred_win=3,
                                     random_state=5)
    t.func_list, t.pd_func_list = ["quantile_25"], ["mean", "max"]
    t.fit(X)
    F, y = t.predict_transform(X)
    assert F.shape == (44, 6) and y.shape == (44, 6)
    w = X[0:4]
    np.testing.assert_allclose(F[0], [np.quantile(w[:, 0], 0.25), w[:, 0].mean(), w[:, 0].max(),
                                      np.quantile(w[:, 3], 0.25), w[:, 3].mean(), w[:, 3].max()])
    np.testing.assert_array_equal(y[0], X[4:7][:, [1, 2]].ravel())
    G, z = t.transform(X)
    assert G.shape == (7, 6) and z.shape == (7, 6)  # sqrt(50) windows
    i = draws(5, 4, 50, 3, 7)[0]
    np.testing.assert_allclose(G[0], F[i - 4])
    with pytest.raises(Exception, match=r"^Not Supported\.\.\.$"):
        t._transform(X, mode="test")
    with pytest.raises(NotFittedError):
        wtt.RandomTimeSeriesFeatures().transform(X)
    one = wtt.RandomTimeSeriesFeatures(n_random_features=0, lookback_win=3).fit(X)
    assert one.transform(X)[1].shape == (7, 1)


# ---------------------------------------------------------------- processes

def fit_and_transform(t, X):
    return t.fit_transform(X) if not hasattr(t, "predict_transform") else t.fit(X).predict_transform(X)


def all_classes():
    made = [getattr(wtt, n)(feature_columns=[0, 1], lookback_win=4) for n in sorted(LISTS)]
    made.append(wtt.customTimeSeriesFeatures(["length"], ["nunique"], feature_columns=[0, 1], lookback_win=4))
    made.append(wtt.RandomTimeTensorTransformer(feature_columns=[0, 1], lookback_win=4, random_state=0))
    r = wtt.RandomTimeSeriesFeatures(feature_columns=[0, 1], lookback_win=4, random_state=0)
    r.func_list, r.pd_func_list = ["length", "identity"], ["mean"]
    return made + [r]


def test_every_class_clones_pickles_and_runs_in_worker_processes():
    X = TABLE[:30]
    local = [quiet(fit_and_transform, clone(t) if not isinstance(t, wtt.RandomTimeSeriesFeatures) else t, X)
             for t in all_classes()]
    remote = joblib.Parallel(n_jobs=2, backend="loky")(
        joblib.delayed(fit_and_transform)(pickle.loads(pickle.dumps(t)), X) for t in all_classes())
    for a, b in zip(local, remote):
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])
    # the per-window route in worker processes
    c = wtt.customTimeSeriesFeatures(["length"], ["nunique"], lookback_win=3, n_jobs=2).fit(X)
    np.testing.assert_array_equal(c.transform(X)[0], c.set_params(n_jobs=None).transform(X)[0])
