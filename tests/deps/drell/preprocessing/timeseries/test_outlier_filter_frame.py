"""The window frame shared by the seven sliding-window outlier filters: input conversion and checks,
the windows and their row mapping, ignored columns, the fast path against the frame's own calls, and the
estimator protocol (clone, search, pickle, set_params)."""
import importlib
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline

import window_rule_reference as ref

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
P = "zentra_ts_libs.deps.drell.preprocessing.timeseries."
CLASSES = {
    "GaussianProcessFilter": ("gp_outlier_filter", {"confidence_threshold": 2.3}),
    "LocalHistogramFilter": ("histogram_outlier_filter", {"threshold": 0.005, "no_histogram_bins": "auto"}),
    "FFTFilter": ("spectral_outlier_filter", {"max_frequency_component": 1, "scale": False}),
    "GrubbsTestFilter": ("grubbs_outlier_filter", {"test_type": "two-sided", "alpha": 0.05}),
    "MedianFilter": ("median_outlier_filter", {"median_threshold": 3}),
    "IQRFilter": ("quartile_outlier_filter", {"iqr_threshold": 1.5}),
    "GaussianWindowFilter": ("gaussian_window_outlier_filter", {"probability_threshold": 0.01}),
}


def cls_of(name):
    return getattr(importlib.import_module(P + CLASSES[name][0]), name)


each_class = pytest.mark.parametrize("name", list(CLASSES))
# the fast rules (the Gaussian process is checked on a small table of its own)
FAST = [n for n in CLASSES if n != "GaussianProcessFilter"]


def spiky(n=120, m=3, seed=0):
    rng = np.random.default_rng(seed)
    X = np.sin(np.arange(n)[:, None] / 4.0 + np.arange(m)) + 0.1 * rng.normal(size=(n, m))
    X[rng.random(X.shape) < 0.05] += 8.0
    X[rng.random(X.shape) < 0.05] = np.nan
    return X


# ---- classes: bases, signatures, defaults, protocol ------------------------------------------------

@each_class
def test_class_bases_signature_and_defaults(name):
    from sklearn.base import BaseEstimator, TransformerMixin
    cls = cls_of(name)
    assert cls.__bases__ == (BaseEstimator, TransformerMixin)
    import inspect
    params = list(inspect.signature(cls.__init__).parameters)[1:]
    own = CLASSES[name][1]
    assert params == ["columns_to_be_ignored", "sliding_window_size"] + list(own)
    est = cls()
    assert est.columns_to_be_ignored == [] and est.sliding_window_size == 10
    for k, v in own.items():
        assert getattr(est, k) == v and type(getattr(est, k)) is type(v)
    # positional construction in declared order
    est = cls(["a"], 4, *own.values())
    assert est.columns_to_be_ignored == ["a"] and est.sliding_window_size == 4


@each_class
def test_ignored_default_is_fresh_and_a_given_list_is_kept(name):
    cls = cls_of(name)
    a, b = cls(), cls(columns_to_be_ignored=None)
    assert a.columns_to_be_ignored == [] and a.columns_to_be_ignored is not b.columns_to_be_ignored
    given = []
    assert cls(columns_to_be_ignored=given).columns_to_be_ignored is given
    assert cls(columns_to_be_ignored=()).columns_to_be_ignored == []  # another falsy value: a new list


@each_class
def test_clone_repr_and_pickle(name):
    cls = cls_of(name)
    est = cls()
    assert clone(est).get_params() == est.get_params()
    assert repr(est).startswith(name + "(")
    X = spiky(60, 2) if name == "GaussianProcessFilter" else spiky()
    restored = pickle.loads(pickle.dumps(est))
    assert type(restored) is cls
    np.testing.assert_array_equal(restored.transform(X), est.transform(X))


@each_class
def test_set_params_stores_declared_keys_and_returns_the_filter(name):
    cls = cls_of(name)
    est = cls()
    key, value = list(CLASSES[name][1].items())[-1]
    new = "one-sided-max" if key == "test_type" else (not value if isinstance(value, bool) else
                                                       ("sturges" if isinstance(value, str) else value * 2))
    assert est.set_params(**{key: new, "sliding_window_size": 7, "no_such_key": 1}) is est
    assert getattr(est, key) == new and est.sliding_window_size == 7 and not hasattr(est, "no_such_key")
    assert est.get_params()[key] == new
    # no value and an empty list are stored unchanged
    est.set_params(columns_to_be_ignored=None)
    assert est.columns_to_be_ignored is None
    with pytest.raises(TypeError):
        est.transform(spiky(30, 1))


def test_grid_search_over_a_pipeline_and_over_a_filter():
    from sklearn.linear_model import LinearRegression
    cls = cls_of("MedianFilter")
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(80, 2)), rng.normal(size=80)
    pipe = Pipeline([("mask", cls()), ("lr", LinearRegression())])
    search = GridSearchCV(pipe, {"mask__median_threshold": [2, 4]}, cv=2).fit(X, y)
    assert search.best_params_["mask__median_threshold"] in (2, 4)

    def score(est, X, y=None):
        return -float(est.transform(X).sum())
    search = GridSearchCV(cls(), {"median_threshold": [1, 5]}, cv=2, scoring=score).fit(X)
    assert search.best_params_ == {"median_threshold": 5}


# ---- input conversion and checks ---------------------------------------------------------------------

@pytest.mark.parametrize("X", [[[1.0, 2.0]] * 30, pd.Series(np.arange(30.0)), None, 5.0])
def test_input_that_is_no_table_is_refused(X):
    with pytest.raises(Exception) as e:
        cls_of("MedianFilter")().transform(X)
    assert type(e.value) is Exception and str(e.value) == \
        "Training set must be either pandas dataframe or numpy ndarray."


@pytest.mark.parametrize("rows", [0, 9, 10])
@pytest.mark.parametrize("frame", [False, True])
def test_window_not_below_the_row_count_is_refused(rows, frame):
    X = np.ones((rows, 2))
    with pytest.raises(Exception) as e:
        cls_of("IQRFilter")().transform(pd.DataFrame(X) if frame else X)
    assert type(e.value) is Exception and str(e.value) == "Sliding Window should be less than the number of samples"


@pytest.mark.parametrize("w, error", [(0, ValueError), (2.0, TypeError), ("3", TypeError)])
def test_bad_window_sizes_raise_the_host_errors(w, error):
    with pytest.raises(error):
        cls_of("MedianFilter")(sliding_window_size=w).transform(spiky(30, 2))


def test_negative_window_forms_no_window():
    assert not cls_of("IQRFilter")(sliding_window_size=-3).transform(spiky(30, 2)).any()


class Recorder:
    """A mixin whose rule records each window's row labels and flags position 3."""
    def _find_outlier_index_in_window(self, Xwin):
        self.seen.append(list(Xwin.index))
        return [3]


@pytest.mark.parametrize("rows, windows", [
    (11, [(0, 11)]), (20, [(0, 20)]), (21, [(0, 20), (10, 21)]), (25, [(0, 20), (10, 25)]),
    (30, [(0, 20), (10, 30)])])
def test_windows_and_row_mapping(rows, windows):
    sub = type("Rec", (Recorder, cls_of("MedianFilter")), {})
    est = sub()
    est.seen = []
    mask = est.transform(np.zeros(rows))
    assert est.seen == [list(range(a, b)) for a, b in windows]
    assert mask.shape == (rows, 1)
    assert sorted(np.flatnonzero(mask[:, 0])) == sorted({a + 3 for a, _ in windows})


def test_a_value_flagged_in_one_of_two_windows_is_an_outlier():
    class Second(cls_of("MedianFilter")):
        def _find_outlier_index_in_window(self, Xwin):
            return [0, 0] if Xwin.index[0] == 10 else None  # row 10 in the second window only, twice
    est = Second()
    assert Second()._find_outliers(pd.Series(np.zeros(30))) == [10]
    mask = est.transform(np.zeros((30, 2)))
    assert np.flatnonzero(mask[:, 0]).tolist() == [10] and np.flatnonzero(mask[:, 1]).tolist() == [10]


@pytest.mark.parametrize("frame", [False, True])
def test_ignored_columns_by_position_or_label(frame):
    X = spiky(60, 3)
    labels = ["a", "b", "c"]
    full = cls_of("MedianFilter")(median_threshold=2).transform(X)
    assert full[:, 1].any()
    if frame:
        est = cls_of("MedianFilter")(columns_to_be_ignored=["b", "zz"], median_threshold=2)
        got = est.transform(pd.DataFrame(X, columns=labels, index=np.arange(60) * 7 + 3))
    else:
        got = cls_of("MedianFilter")(columns_to_be_ignored=[1, 9], median_threshold=2).transform(X)
    assert not got[:, 1].any()
    np.testing.assert_array_equal(got[:, [0, 2]], full[:, [0, 2]])


def test_repeated_labels_are_judged_by_position():
    X = spiky(60, 2)
    est = cls_of("IQRFilter")()
    got = est.transform(pd.DataFrame(X, columns=["x", "x"]))
    np.testing.assert_array_equal(got, est.transform(X))


@each_class
def test_mask_shape_type_and_the_table_untouched(name):
    est = cls_of(name)()
    X = (spiky(40, 2) * 10).round()
    X[np.isnan(X)] = 0
    Xi = X.astype(np.int64)
    kept = Xi.copy()
    for table in (Xi, pd.DataFrame(Xi, index=list(range(100, 140)))):
        mask = est.transform(table)
        assert type(mask) is np.ndarray and mask.dtype == np.float64 and mask.shape == (40, 2)
        assert set(np.unique(mask)) <= {0.0, 1.0}
        np.testing.assert_array_equal(mask, est.transform(Xi.astype(float)))
    np.testing.assert_array_equal(Xi, kept)
    np.testing.assert_array_equal(est.fit_transform(Xi, y=np.ones(40), anything=1), est.transform(Xi))
    assert est.fit(Xi) is est


def test_one_dimensional_array_gives_one_column():
    x = spiky(50, 1)[:, 0]
    mask = cls_of("MedianFilter")().transform(x)
    assert mask.shape == (50, 1)
    np.testing.assert_array_equal(mask, cls_of("MedianFilter")().transform(x[:, None]))


@pytest.mark.parametrize("name", FAST)
def test_nan_values_are_never_flagged(name):
    X = spiky(200, 3, seed=4)
    mask = cls_of(name)(**({"threshold": 0.2, "no_histogram_bins": 4} if name == "LocalHistogramFilter" else {})
                        ).transform(X)
    assert not mask[np.isnan(X)].any()
    col = np.full((30, 1), np.nan)
    assert not cls_of(name)().transform(col).any()


# ---- fast path against the frame's own calls --------------------------------------------------------

RULES = {
    "MedianFilter": (ref.median_rule, {"median_threshold": 2}),
    "IQRFilter": (ref.iqr_rule, {"iqr_threshold": 1.0}),
    "GaussianWindowFilter": (ref.gaussian_rule, {"probability_threshold": 0.05}),
    "LocalHistogramFilter": (ref.histogram_rule, {"threshold": 0.15, "no_histogram_bins": 5}),
    "GrubbsTestFilter": (ref.grubbs_rule, {"alpha": 0.1}),
    "FFTFilter": (ref.fft_rule, {"max_frequency_component": 2}),
}


def python_rule_subclass(name):
    rule, params = RULES[name]

    class Sub(cls_of(name)):
        def _find_outlier_index_in_window(self, Xwin):
            return rule(Xwin, **{k: getattr(self, k) for k in params})
    return Sub


@pytest.mark.parametrize("name", list(RULES))
def test_fast_path_equals_an_overriding_subclass(name):
    rule, params = RULES[name]
    rng = np.random.default_rng(7)
    X = spiky(333, 3, seed=7)
    X[:, 2] = np.round(X[:, 2] * 3)
    skip = (lambda win: ref.fft_mirror_tie(win, 2)) if name == "FFTFilter" else None
    if name == "FFTFilter":
        X[:, 2] += rng.normal(size=333) * 1e-3  # integer windows tie by construction
    for w in (3, 10):
        fast = cls_of(name)(sliding_window_size=w, **params).transform(X)
        slow = python_rule_subclass(name)(sliding_window_size=w, **params).transform(X)
        frame = cls_of(name)(sliding_window_size=w, **params).transform(pd.DataFrame(X, columns=list("abc")))
        np.testing.assert_array_equal(fast, frame)
        if skip is None:
            np.testing.assert_array_equal(fast, slow)
        else:
            _, skipped = ref.mask(X, lambda win: rule(win, **params), w, skip=skip)
            assert (~skipped).sum() > 100
            np.testing.assert_array_equal(fast[~skipped], slow[~skipped])


@pytest.mark.parametrize("name", list(RULES))
def test_overridden_find_outliers_gets_columns_by_label(name):
    base = cls_of(name)
    seen = []

    class Sub(base):
        def _find_outliers(self, Xclm):
            seen.append((Xclm.name, type(Xclm).__name__))
            return super()._find_outliers(Xclm)
    X = spiky(80, 2)
    np.testing.assert_array_equal(Sub(**RULES[name][1]).transform(X), base(**RULES[name][1]).transform(X))
    assert seen == [(0, "Series"), (1, "Series")]


def test_object_columns_take_the_frame_path_with_numpy_errors():
    df = pd.DataFrame({"x": np.arange(30.0), "s": ["a"] * 30})
    with pytest.raises(TypeError, match="isnan"):
        cls_of("MedianFilter")().transform(df)
    got = cls_of("MedianFilter")(columns_to_be_ignored=["s"]).transform(df)
    assert got.shape == (30, 2) and not got.any()
    mixed = pd.DataFrame({"x": spiky(40, 1)[:, 0], "o": pd.Series(spiky(40, 1, seed=3)[:, 0], dtype=object)})
    got = cls_of("IQRFilter")().transform(mixed)
    np.testing.assert_array_equal(got, cls_of("IQRFilter")().transform(mixed.astype(float).to_numpy()))


def test_gaussian_window_filter_with_an_overridden_probability():
    base = cls_of("GaussianWindowFilter")
    calls = []

    class Sub(base):
        def _normalProbability(self, x, mean, std):
            calls.append(x)
            return super()._normalProbability(x, mean, std)
    X = spiky(60, 2)
    np.testing.assert_array_equal(Sub().transform(X), base().transform(X))
    assert calls


def test_an_array_is_judged_without_pandas_and_the_process_module_loads_on_first_use():
    code = ("import sys, numpy as np\n"
            "import zentra_ts_libs.deps.drell.preprocessing.timeseries.median_outlier_filter as m\n"
            "import zentra_ts_libs.deps.drell.preprocessing.timeseries.gp_outlier_filter as g\n"
            "print('pandas' in sys.modules, 'sklearn.gaussian_process' in sys.modules)\n"
            "m.MedianFilter().transform(np.random.default_rng(0).normal(size=(50, 2)))\n"
            "print('pandas' in sys.modules)\n"
            "g.GaussianProcessFilter().transform(np.random.default_rng(0).normal(size=(12, 1)))\n"
            "print('sklearn.gaussian_process' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert out == ["False", "False", "False", "True"]


def test_every_column_ignored_forms_no_window():
    # the stride is only read when a column is scanned
    est = cls_of("MedianFilter")(columns_to_be_ignored=[0, 1], sliding_window_size=0)
    assert not est.transform(np.ones((5, 2))).any()


def test_unusual_array_layouts_give_the_same_mask():
    X = spiky(90, 2, seed=8)
    est = cls_of("IQRFilter")()
    expected = est.transform(X)
    records = np.zeros(90, dtype=[("a", "f8"), ("pad", "i4"), ("b", "f8")])  # fields 20 bytes apart
    records["a"], records["b"] = X[:, 0], X[:, 1]
    np.testing.assert_array_equal(est.transform(records["a"])[:, 0], expected[:, 0])
    np.testing.assert_array_equal(est.transform(records["b"])[:, 0], expected[:, 1])  # unaligned too
    np.testing.assert_array_equal(est.transform(np.asfortranarray(X)), expected)
    np.testing.assert_array_equal(est.transform(np.repeat(X, 3, axis=1)[:, ::3]), expected)
    np.testing.assert_array_equal(est.transform(X[::-1]), est.transform(X[::-1].copy()))
