"""Series statistics and look-back recommendation."""
import inspect
import math
import pickle
import subprocess
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.feature_selection import f_regression, mutual_info_regression
from sklearn.linear_model import Ridge
from sklearn.model_selection import cross_val_score

from zentra_ts_libs.deps.drell.utils import series_analysis_tools as sat

SIGNATURES = {
    "check_model_type_is_dl": "(model)",
    "check_object_is_estimator": "(model)",
    "get_optimized_n_jobs": "(n_jobs=-1, no_outputs=1)",
    "kpss_stationarity_test": "(series, alpha)",
    "adf_stationarity_test": "(series, alpha)",
    "stationarity_test": "(series, alpha, test_name='kpss')",
    "is_constant": "(x)",
    "diff": "(x)",
    "seasonality_test": "(original_ts, ppy)",
    "acf": "(x, k)",
    "recommend_ndiffs": "(x, alpha=0.05, test_name='kpss', max_d=5)",
    "smape": "(A, F)",
    "update_best_score": "(best_score, score)",
    "check_duplicate": "(rSet, p, d, q)",
    "check_duplicate_all": "(rSet, p, d, q, P, D, Q, s)",
    "find": "(condition)",
    "get_frequency": "(ts)",
    "freq_zero_crossing": "(sig)",
    "frequency_spectrum": "(sig, fs)",
    "lookback_feature_importance": "(ts, lookback=1, step_ahead=1)",
    "order_lookback": "(X, data_column, rec_lookback, n_jobs=-1)",
    "recommend_seasonal_period": "(ts)",
    "recommend_lookback": "(X, value_column, time_column=None, user_lookback=-1, default_val=8, "
    "opt_order=True, max_lookback=200, n_jobs=-1)",
    "recommend_lookback_MTS": "(X, value_columns, time_col=None, user_lookback=-1, default_val=8, "
    "opt_order=True, max_lookback=200, option=1, n_jobs=-1)",
    "get_max_lookback": "(lookback_win)",
}


def sine(n, period, shift=0.0):
    return np.sin(2 * np.pi * (np.arange(n) + shift) / period)


def test_libraries_load_on_first_use():
    code = (
        "import sys\n"
        "import zentra_ts_libs.deps.drell.utils.series_analysis_tools as sat\n"
        "heavy = ['pandas', 'statsmodels', 'scipy.signal', 'sklearn.ensemble', 'sklearn.feature_selection', 'joblib']\n"
        "print([m for m in heavy if m in sys.modules])\n"
        "print('kpss' in dir(sat), 'kpss' in vars(sat))\n"
        "kpss = sat.kpss\n"
        "print(kpss.__module__, sat.kpss is kpss, 'kpss' in vars(sat))\n"
        "try:\n    sat.no_such_name\nexcept AttributeError as e:\n    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [
        "[]",
        "True False",
        "statsmodels.tsa.stattools True True",
        "module 'zentra_ts_libs.deps.drell.utils.series_analysis_tools' has no attribute 'no_such_name'",
    ]


def test_module_functions_signatures_and_pickling():
    for name, text in SIGNATURES.items():
        fn = getattr(sat, name)
        assert str(inspect.signature(fn)) == text, name
        assert pickle.loads(pickle.dumps(fn)) is fn
    for name in ["np", "pd", "Parallel", "delayed", "signal", "kpss", "adfuller", "cpu_count", "column_or_1d"]:
        assert hasattr(sat, name)
    assert not hasattr(sat, "KerasRegressor")


# ---- window settings and worker counts -------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (12, 12),
        ("auto", "auto"),
        ((3, 7), (3, 7)),
        ([], -1),
        ([3, 7, 2], 7),
        ([[0, 4], 2], 5),
        ([2, [0]], 2),
        ([[0, 1, 2], [5]], 6),
        ([3, [0, 2, 5]], 6),
        ([2, [1, 3]], 4),
        ([-4, -2], -1),
        ([2.5, 1], 2.5),
    ],
)
def test_get_max_lookback(value, expected):
    result = sat.get_max_lookback(value)
    assert result == expected and type(result) is type(expected)


def test_get_max_lookback_returns_non_lists_unchanged():
    window = (3, 7)
    assert sat.get_max_lookback(window) is window


@pytest.mark.parametrize("value, error", [([1, []], ValueError), ([1, "a"], TypeError), ([None], TypeError)])
def test_get_max_lookback_errors(value, error):
    with pytest.raises(error):
        sat.get_max_lookback(value)


@pytest.mark.parametrize(
    "cpus, n_jobs, no_outputs, expected",
    [(8, -1, 1, 1), (8, -1, 10, 7), (8, 4, 2, 2), (8, 0, 5, 1), (8, -3, 5, 1), (8, 3, 0, 0), (1, -1, 4, 1)],
)
def test_get_optimized_n_jobs(monkeypatch, cpus, n_jobs, no_outputs, expected):
    monkeypatch.setattr(sat, "cpu_count", lambda: cpus)
    assert sat.get_optimized_n_jobs(n_jobs, no_outputs) == expected


def test_get_optimized_n_jobs_defaults_and_errors(monkeypatch):
    monkeypatch.setattr(sat, "cpu_count", lambda: 8)
    assert sat.get_optimized_n_jobs() == 1
    assert sat.get_optimized_n_jobs(no_outputs=100) == 7
    for bad in [(None, 1), (2, None), (2.5, 1)]:
        with pytest.raises(TypeError):
            sat.get_optimized_n_jobs(*bad)


# ---- model checks ------------------------------------------------------------------------


@pytest.mark.parametrize("model, estimator", [(Ridge(), True), (print, False), (3, False), (Ridge, False)])
def test_model_checks_without_the_wrapper_library(model, estimator):
    assert "scikeras" not in sys.modules
    assert sat.check_object_is_estimator(model) is estimator
    assert sat.check_model_type_is_dl(model) is False


def test_model_checks_recognise_the_regressor_wrapper(monkeypatch):
    wrappers = types.ModuleType("scikeras.wrappers")
    wrappers.KerasRegressor = type("KerasRegressor", (), {})
    wrappers.KerasClassifier = type("KerasClassifier", (), {})
    package = types.ModuleType("scikeras")
    package.wrappers = wrappers
    monkeypatch.setitem(sys.modules, "scikeras", package)
    monkeypatch.setitem(sys.modules, "scikeras.wrappers", wrappers)
    sub = type("Sub", (wrappers.KerasRegressor,), {})()
    assert sat.check_model_type_is_dl(sub) and sat.check_object_is_estimator(sub)
    assert not sat.check_model_type_is_dl(wrappers.KerasClassifier())
    assert not sat.check_object_is_estimator(wrappers.KerasClassifier())
    assert not sat.check_model_type_is_dl(Ridge())


# ---- duplicates, scores and primitives ---------------------------------------------------


@pytest.mark.parametrize(
    "records, order, found",
    [
        ([((1, 1, 0), 0.5)], (1, 1, 0), True),
        ([((1, 1, 0), 0.5)], (1, 1, 1), False),
        ([((2, 0, 0), (1, 1, 0))], (1, 1, 0), False),
        ([], (1, 1, 0), False),
        ([((0, 0, 0),), ((1, 1, 0, 9),)], (1, 1, 0), True),
    ],
)
def test_check_duplicate(records, order, found):
    assert sat.check_duplicate(records, *order) is found


def test_check_duplicate_all_and_short_orders():
    records = [((1, 0, 1, 0, 1, 1, 12), 3.2)]
    assert sat.check_duplicate_all(records, 1, 0, 1, 0, 1, 1, 12)
    assert not sat.check_duplicate_all(records, 1, 0, 1, 0, 1, 1, 7)
    assert not sat.check_duplicate([((0,),)], 1, 1, 1)  # first position differs: no index error
    with pytest.raises(IndexError):
        sat.check_duplicate([((1,),)], 1, 1, 1)


@pytest.mark.parametrize(
    "best, score, expected", [(None, 0.3, 0.3), (0.5, 0.3, 0.5), (0.5, None, 0.5), (0, -2.0, -2.0), (0.5, 0.5, 0.5), (0.2, 0.7, 0.7)]
)
def test_update_best_score(best, score, expected):
    assert sat.update_best_score(best, score) == expected


@pytest.mark.parametrize(
    "x, constant",
    [([5.0], True), ([np.nan], False), ([1, 1, 1], True), ([1, 1, 2], False), (np.array([[2.0], [2.0]]), True)],
)
def test_is_constant(x, constant):
    assert bool(sat.is_constant(x)) is constant


def test_primitives():
    assert sat.diff([1, 4, 9]).tolist() == [3, 5]
    assert sat.diff([7]).shape == (0,)
    assert sat.diff(np.array([[1.0], [3.0]])).tolist() == [2.0]
    assert sat.find([[False, True], [True, False]]).tolist() == [1, 2]
    assert sat.find(np.array([0, 2, 0, -1])).tolist() == [1, 3]
    assert sat.find([]).tolist() == []
    with pytest.raises(IndexError):
        sat.is_constant([])
    for fn in (sat.is_constant, sat.diff):
        with pytest.raises(ValueError):
            fn(np.ones((3, 2)))


@pytest.mark.parametrize(
    "A, F, expected",
    [([1], [3], 100.0), ([2, 4], [2, 0], 100.0), ([1.5, 2, 3], [1.5, 2, 3], 0.0), ([0], [0], np.nan),
     ([0, 1], [0, 3], np.nan), ([0, 1], [1, 0], 200.0)],
)
def test_smape(A, F, expected):
    assert sat.smape(np.array(A, float), np.array(F, float)) == pytest.approx(expected, nan_ok=True)


def test_smape_matches_the_formula_and_rejects_bad_input():
    rng = np.random.default_rng(3)
    A = rng.normal(size=20000) + 5
    F = A + np.abs(rng.normal(size=20000))
    assert sat.smape(A, F) == 100.0 / len(A) * np.sum(2 * np.abs(F - A) / (np.abs(A) + np.abs(F)))
    for empty in (np.array([]), []):
        with pytest.raises(ZeroDivisionError) as got:
            sat.smape(empty, empty)
        assert str(got.value) == "float division" and isinstance(got.value, ValueError)
    with pytest.raises(ValueError):
        sat.smape(np.ones(3), np.ones(2))


# ---- stationarity --------------------------------------------------------------------------


class FakeTest:
    def __init__(self, p_value, size=4):
        self.p_value, self.size, self.calls = p_value, size, []

    def __call__(self, series, **kwargs):
        self.calls.append(kwargs)
        return (0.0, self.p_value, 1, {})[: self.size]


@pytest.mark.parametrize(
    "p_value, kpss_answer, adf_answer",
    [(0.01, True, False), (0.05, False, False), (0.06, False, True), (0.1, False, True), (0.5, False, True), (0.96, False, True)],
)
def test_test_answers_by_p_value(monkeypatch, p_value, kpss_answer, adf_answer):
    kpss, adf = FakeTest(p_value), FakeTest(p_value, size=6)
    monkeypatch.setattr(sat, "kpss", kpss)
    monkeypatch.setattr(sat, "adfuller", adf)
    x = np.arange(10.0)
    assert sat.kpss_stationarity_test(x, 0.05) is kpss_answer
    assert sat.adf_stationarity_test(x, 0.05) is adf_answer
    assert sat.stationarity_test(x, 0.05) is kpss_answer
    assert sat.stationarity_test(x, 0.05, "adf") is adf_answer
    assert kpss.calls == [{"regression": "c"}] * 2 and adf.calls == [{"autolag": "AIC"}] * 2


def test_unknown_test_names_answer_false_without_testing(monkeypatch):
    kpss = FakeTest(0.0)
    monkeypatch.setattr(sat, "kpss", kpss)
    for name in ["KPSS", "ADF", None, 3]:
        assert sat.stationarity_test(np.arange(10.0), 0.05, name) is False
        assert sat.recommend_ndiffs(np.arange(10.0), test_name=name) == 0
    assert kpss.calls == []
    monkeypatch.setattr(sat, "kpss", FakeTest(0.0, size=3))
    with pytest.raises(ValueError):
        sat.kpss_stationarity_test(np.arange(10.0), 0.05)


@pytest.mark.parametrize(
    "x, max_d, expected, tests_run",
    [
        ([4.0] * 6, 5, 0, 0),
        ([4.0], 5, 0, 0),
        (np.arange(1.0, 20), 5, 1, 1),
        (np.arange(1.0, 20) ** 2, 5, 2, 2),
        (np.arange(1.0, 20) ** 2, 0, 0, 1),
        (np.random.default_rng(0).normal(size=40), 3, 3, 4),
    ],
)
def test_recommend_ndiffs_loop(monkeypatch, x, max_d, expected, tests_run):
    always = FakeTest(0.0)  # the KPSS rule then always asks for another difference
    monkeypatch.setattr(sat, "kpss", always)
    assert sat.recommend_ndiffs(x, max_d=max_d) == expected
    assert len(always.calls) == tests_run


def test_recommend_ndiffs_on_real_tests():
    rng = np.random.default_rng(1)
    noise = rng.normal(size=300)
    walk = np.cumsum(noise)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert sat.recommend_ndiffs(noise) == 0
        assert sat.recommend_ndiffs(walk) == 1
        assert sat.recommend_ndiffs(noise, test_name="adf") == 0
        # a random walk keeps its unit root: the augmented Dickey-Fuller rule differences it
        assert sat.recommend_ndiffs(walk, test_name="adf") == 1


# ---- autocorrelation and seasonality --------------------------------------------------------


def reference_acf(x, k):
    m = np.mean(x)
    s1 = sum((x[i] - m) * (x[i - k] - m) for i in range(k, len(x)))
    s2 = sum((x[i] - m) ** 2 for i in range(len(x)))
    return float(s1 / s2)


@pytest.mark.parametrize("x, k, expected", [([1, 2, 3, 4], 1, 0.25), ([1, 2, 3, 4], 0, 1.0), ([1, 2, 3, 4], 5, 0.0)])
def test_acf_values(x, k, expected):
    assert sat.acf(x, k) == expected


@pytest.mark.parametrize("n", [9, 130, 9000])
def test_acf_matches_its_definition_exactly(n):
    x = np.random.default_rng(n).normal(size=n) * 100 + 3
    for k in (1, 3):
        assert sat.acf(x, k) == reference_acf(x, k)


def test_acf_degenerate_series():
    assert math.isnan(sat.acf(np.array([2.0, 2.0, 2.0]), 1))
    with pytest.raises(ZeroDivisionError):
        sat.acf([], 1)
    with pytest.raises(IndexError):
        sat.acf([1.0, 2.0], -1)


def reference_seasonality(x, ppy):
    s = reference_acf(x, 1)
    for i in range(2, ppy):
        s += reference_acf(x, i) ** 2
    return abs(reference_acf(x, ppy)) > 1.645 * math.sqrt((1 + 2 * s) / len(x))


def reference_freq_zero_crossing(sig):
    sig = np.asarray(sig, dtype=float)
    sig = sig - np.mean(sig)
    indices = np.nonzero((sig[1:] >= 0) & (sig[:-1] < 0))[0]
    crossings = [i - sig[i] / (sig[i + 1] - sig[i]) for i in indices]
    return np.mean(np.diff(crossings))


def outcome_and_warnings(fn, *args):
    """The result (or the error type) and every warning issued, as (category, text)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn(*args)
        except ZeroDivisionError:
            result = ZeroDivisionError
    return result, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize(
    "ours, reference, args",
    [
        (sat.acf, reference_acf, (np.full(4, 2.0), 1)),
        (sat.acf, reference_acf, ([3, 3, 3], 9)),  # lag beyond the series: 0 / 0.0 still
        (sat.acf, reference_acf, ([], 1)),  # the empty mean warns before the division fails
        (sat.seasonality_test, reference_seasonality, (np.full(6, 1.5), 5)),
        (sat.seasonality_test, reference_seasonality, (np.full(6, 1.5), 1)),
        (sat.seasonality_test, reference_seasonality, ([], 3)),
        (sat.freq_zero_crossing, reference_freq_zero_crossing, ([1.0, 2.0, 3.0],)),
        (sat.freq_zero_crossing, reference_freq_zero_crossing, (np.full(5, 2.0),)),
        (sat.freq_zero_crossing, reference_freq_zero_crossing, ([],)),
        (sat.freq_zero_crossing, reference_freq_zero_crossing, (np.r_[np.nan, sine(30, 12)],)),
        (sat.freq_zero_crossing, reference_freq_zero_crossing, (sine(120, 12),)),
    ],
)
def test_degenerate_series_warn_as_numpy_does(ours, reference, args):
    got, got_warnings = outcome_and_warnings(ours, *args)
    expected, expected_warnings = outcome_and_warnings(reference, *args)
    assert got_warnings == expected_warnings
    if expected is ZeroDivisionError:
        assert got is ZeroDivisionError
    elif math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected)


def test_numpy_error_state_governs_the_degenerate_division():
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("error")
        assert math.isnan(sat.acf(np.ones(3), 1))
    with np.errstate(invalid="raise"):
        with pytest.raises(FloatingPointError):
            sat.acf(np.ones(3), 1)
        with pytest.raises(FloatingPointError):
            sat.seasonality_test(np.ones(3), 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="^Mean of empty slice.$"):
            sat.freq_zero_crossing([1.0, 2.0, 3.0])


@pytest.mark.parametrize(
    "values",
    [
        ["a", "b", "c"],
        ["1", "2", "3"],  # a numeric text is still a text
        np.array(["1.5", "2", "3"]),
        [None, 1.0, 2.0],
        [b"1", b"2", b"3"],
        [object(), object(), object()],
        np.array(["2020-01-01", "2020-01-02", "2020-01-03"], dtype="datetime64[D]"),
    ],
)
def test_values_without_arithmetic_raise_type_error(values):
    with pytest.raises(TypeError):  # what the computation itself meets
        reference_acf(values, 1)
    for call in (
        lambda: sat.acf(values, 1),
        lambda: sat.seasonality_test(values, 2),
        lambda: sat.freq_zero_crossing(values),
        lambda: sat.frequency_spectrum(values, 1),
    ):
        with pytest.raises(TypeError, match=r"^\w+\(\): argument '\w+' must hold numbers, not "):
            call()


def test_self_containing_series_is_refused_by_the_array_library():
    box = [1.0, 2.0]
    box.append(box)
    for call in (lambda: sat.acf(box, 1), lambda: sat.seasonality_test(box, 2), lambda: sat.freq_zero_crossing(box)):
        with pytest.raises(ValueError, match="inhomogeneous"):
            call()


@pytest.mark.parametrize(
    "call",
    [lambda: sat.acf([1.0, 2.0], "1"), lambda: sat.seasonality_test([1.0, 2.0], None), lambda: sat.recommend_ndiffs([1.0, 2.0], max_d="5")],
)
def test_wrong_integer_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match=r"^\w+\(\): argument '\w+' must be int, not "):
        call()


@pytest.mark.parametrize(
    "x, ppy, seasonal",
    [
        (sine(120, 12), 12, True),
        (np.tile(np.arange(7.0), 10), 7, True),
        (np.arange(1.0, 9), 4, False),
        (np.arange(1.0, 9), 8, False),
        (np.arange(1.0, 9), 30, False),
        (np.r_[np.nan, np.arange(20.0)], 2, False),
        # strongly alternating: the signed lag-1 term would make the variance negative
        (np.tile([1.0, -1.0], 10), 2, True),
        (np.tile([1.0, -1.0, 0.5], 10), 3, True),
    ],
)
def test_seasonality_test(x, ppy, seasonal):
    assert sat.seasonality_test(x, ppy) is seasonal


# ---- dominant periods -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sig, expected",
    [(sine(120, 12), 12.0), (sine(120, 12, 0.5), 12.0), (np.arange(1.0, 4), np.nan), (np.full(5, 2.0), np.nan), ([], np.nan)],
)
def test_freq_zero_crossing(sig, expected):
    result = sat.freq_zero_crossing(sig)
    assert (math.isnan(result) and math.isnan(expected)) or result == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize(
    "sig, fs, expected",
    [
        (2 * sine(120, 12) + 1.5 * sine(120, 4), 1, 4.0),
        (2 * sine(120, 12) + 1.5 * sine(120, 4), 2, 2.0),
        (np.abs(np.arange(50.0) - 25), 1, 50.0),  # second bin is the zero frequency: n / fs
        (np.abs(np.arange(50.0) - 25), 5, 10.0),
        (np.array([3.0]), 1, None),
    ],
)
def test_frequency_spectrum(sig, fs, expected):
    result = sat.frequency_spectrum(sig, fs)
    assert result == (None if expected is None else pytest.approx(expected))


def test_period_estimates_leave_the_input_unchanged():
    x = sine(60, 12) + 5
    before = x.copy()
    sat.freq_zero_crossing(x)
    sat.frequency_spectrum(x, 1)
    assert np.array_equal(x, before)


# ---- seasonal periods of a time column ------------------------------------------------------


def stamps(n, freq):
    return pd.date_range("2001-01-01", periods=n, freq=freq).values


@pytest.mark.parametrize(
    "ts, expected",
    [
        (stamps(100, "D"), [30, 7, 1]),
        (stamps(730, "D"), [365, 30, 7, 1]),
        (stamps(729, "D"), [30, 7, 1]),
        (stamps(16, "QS"), [4, 1]),
        (stamps(15, "Q"), []),
        (stamps(60, "MS"), [12, 1]),
        (stamps(59, "M"), []),
        (stamps(108, "W"), [54, 4, 1]),
        (stamps(107, "W"), [4, 1]),
        (stamps(48, "H"), [24, 1]),
        (stamps(336, "H"), [168, 24, 1]),
        (stamps(100, "S"), []),
        (stamps(2880, "T"), [1440, 60, 1]),
        (stamps(30, "A"), [1]),
        (stamps(300, "B"), [1]),
        (stamps(50, "2D"), [1]),
        (list(pd.date_range("2001-01-01", periods=40, freq="D")), [7, 1]),
        (np.r_[stamps(10, "D"), stamps(90, "H") + np.timedelta64(30, "D")], [30, 7, 1]),
    ],
)
def test_recommend_seasonal_period(ts, expected):
    assert sat.recommend_seasonal_period(ts) == expected


@pytest.mark.parametrize(
    "ts, code",
    [
        (np.array([0.0, 2000.25, 2000.5]), "Q"),
        (np.array([0.0, 0.5, 0.5]), "A"),
        (np.array([0.0, 1 / 7, 2 / 7]), "W"),
        (np.array([0.0, 0.0, 1 / 4.5]), "Q"),
        (np.array([0.0, 0.0, 1 / 3.5]), "Q"),
        (np.array([0.0, 1 / 12, 2 / 12]), "M"),
        (np.array([0, 5, 3]), "A"),
        (np.array([0.0, 1.0, 0.5]), "A"),
        ([0.0, 2000.25, 2000.5], "A"),
        (["x", "y", "z"], "A"),
    ],
)
def test_get_frequency_fallback(ts, code):
    assert sat.get_frequency(ts) == code


def test_get_frequency_inference_and_errors():
    assert sat.get_frequency(stamps(20, "D")) == "D"
    assert sat.get_frequency(pd.Series(pd.date_range("2001-01-01", periods=5, freq="H"))) == "H"
    assert sat.get_frequency(["2001-01-01", "2001-01-02", "2001-01-03"]) == "D"
    with pytest.raises(IndexError):
        sat.get_frequency(np.array([1.5]))
    with pytest.raises(IndexError):
        sat.get_frequency(np.array([1.5, 2.5]))
    with pytest.raises(TypeError):
        sat.recommend_seasonal_period(5)


# ---- look-back scores --------------------------------------------------------------------------


class Recorder:
    """Stands in for a scoring function and keeps the tables it was given."""

    def __init__(self, fn):
        self.fn, self.calls = fn, []

    def __call__(self, X, y, **kwargs):
        self.calls.append((X.copy(), y.copy(), kwargs))
        return self.fn(X, y, **kwargs)


def test_lag_table_rows_and_columns(monkeypatch):
    f_test = Recorder(f_regression)
    monkeypatch.setattr(sat, "f_regression", f_test)
    ts = np.arange(10.0) ** 1.5
    row = sat.lookback_feature_importance(ts, 4)
    X, y, _ = f_test.calls[0]
    assert X.shape == (6, 4)
    assert X[0].tolist() == [ts[3], ts[2], ts[1], ts[0]] and y[0] == ts[4]
    assert X[-1, 0] == ts[8] and y[-1] == ts[9]
    assert row[3:] == [1, 4]

    sat.lookback_feature_importance(ts, 1, step_ahead=3)
    X, y, _ = f_test.calls[1]
    assert X.shape == (7, 1) and y.tolist() == ts[3:].tolist()

    gap = ts.copy()
    gap[5] = np.nan
    sat.lookback_feature_importance(gap, 2)
    X, y, _ = f_test.calls[2]
    assert X[:, 0].tolist() == [ts[1], ts[2], ts[3], ts[7], ts[8]]


def test_scores_are_those_of_the_named_estimators():
    ts = np.sin(np.arange(60) / 3.0) + np.random.default_rng(0).normal(size=60) * 0.1
    row = sat.lookback_feature_importance(ts, 3)
    X = np.column_stack([ts[2:-1], ts[1:-2], ts[:-3]])
    y = ts[3:]
    forest = RandomForestRegressor(n_estimators=20, max_depth=4, random_state=0)
    assert row[0] == np.max(f_regression(X, y)[0])
    assert row[1] == np.max(mutual_info_regression(X, y, random_state=0))
    assert row[2] == np.mean(cross_val_score(forest, X, y, cv=5, scoring="neg_mean_absolute_error"))
    assert row[3:] == [1, 3]


def test_long_series_use_a_fixed_sample(monkeypatch):
    f_test = Recorder(f_regression)
    monkeypatch.setattr(sat, "f_regression", f_test)
    monkeypatch.setattr(sat, "cross_val_score", lambda *a, **k: np.zeros(5))
    monkeypatch.setattr(sat, "mutual_info_regression", lambda X, y, **k: np.zeros(X.shape[1]))
    ts = np.random.default_rng(5).normal(size=10000)
    sat.lookback_feature_importance(ts, 2)
    sat.lookback_feature_importance(ts, 2)
    (X1, y1, _), (X2, y2, _) = f_test.calls
    assert X1.shape == (3000, 2) and np.array_equal(X1, X2) and np.array_equal(y1, y2)
    drawn = np.random.RandomState(1).choice(9998, size=3000, replace=False)
    assert np.array_equal(X1[:, 0], ts[1:-1][drawn])


def test_failed_scores_become_nan(monkeypatch):
    def broken(*args, **kwargs):
        raise ValueError("no")

    monkeypatch.setattr(sat, "f_regression", broken)
    row = sat.lookback_feature_importance(np.sin(np.arange(40.0)), 2)
    assert math.isnan(row[0]) and row[1] > 0 and row[2] <= 0
    monkeypatch.setattr(sat, "mutual_info_regression", broken)
    row = sat.lookback_feature_importance(np.sin(np.arange(40.0)), 2)
    assert math.isnan(row[0]) and math.isnan(row[1])


@pytest.mark.parametrize("lookback", [0, -3])
def test_lookbacks_below_one_use_the_signal_alone(lookback):
    row = sat.lookback_feature_importance(np.sin(np.arange(30.0)), lookback)
    assert row[3:] == [1, lookback] and not math.isnan(row[2])


@pytest.mark.parametrize("ts", [np.arange(5.0), np.array([]), np.full(10, np.nan)])
def test_too_few_complete_rows_fail_the_cross_validation(ts):
    with pytest.raises(ValueError):
        sat.lookback_feature_importance(ts, 1)


# ---- ranking --------------------------------------------------------------------------------


def fake_scores(table):
    """A scoring function giving fixed importance rows per look-back."""

    def score(ts, lookback=1, step_ahead=1):
        return list(table[lookback]) + [step_ahead, lookback]

    return score


@pytest.mark.parametrize(
    "table, candidates, expected",
    [
        ({5: (1, 1, -5), 7: (3, 3, -1), 9: (2, 2, -3)}, [5, 7, 9], [7, 9, 5]),
        ({5: (1, 2, -3), 7: (2, 1, -3)}, [5, 7], [5, 7]),  # equal average ranks keep their order
        ({5: (np.nan, 1, -1), 7: (1, np.inf, -1), 9: (1, 1, -1)}, [5, 7, 9], [9]),
        ({5: (np.nan, 1, -1), 7: (1, np.nan, -1)}, [7, 5], [7, 5]),  # nothing ranked: the candidates
        ({5: (1, 1, -1), 7: (2, 2, -1)}, [900, 5, 7, 801], [7, 5]),
        ({}, [900, 1000], []),
    ],
)
def test_order_lookback_ranking(monkeypatch, table, candidates, expected):
    monkeypatch.setattr(sat, "lookback_feature_importance", fake_scores(table))
    X = np.column_stack([np.zeros(40), np.sin(np.arange(40.0))])
    assert sat.order_lookback(X, 1, candidates, n_jobs=1) == expected


def test_order_lookback_skips_candidates_without_enough_rows(monkeypatch):
    monkeypatch.setattr(sat, "lookback_feature_importance", fake_scores({4: (1, 1, -1), 27: (9, 9, 0), 28: (9, 9, 0)}))
    X = np.sin(np.arange(32.0))[:, None]
    # 27 leaves exactly five complete rows, 28 only four
    assert sat.order_lookback(X, 0, [28, 4, 27], n_jobs=1) == [27, 4]
    assert sat.order_lookback(X, 0, [28], n_jobs=1) == [28]


def test_order_lookback_runs_in_a_process_pool():
    rng = np.random.default_rng(2)
    X = np.column_stack([np.arange(300.0), sine(300, 24) + 0.2 * rng.normal(size=300)])
    candidates = [6, 12, 24, 48]
    pooled = sat.order_lookback(X, 1, candidates, n_jobs=2)
    assert sorted(pooled) == candidates
    assert pooled == sat.order_lookback(X, 1, candidates, n_jobs=1)
    with pytest.raises(TypeError):
        sat.order_lookback(X, 1, candidates, n_jobs=None)


# ---- recommendation ----------------------------------------------------------------------------


def noisy_sine(n, period, seed=0):
    return (sine(n, period) + 0.1 * np.random.default_rng(seed).normal(size=n))[:, None]


def test_user_lookback_short_cuts_the_analysis():
    assert sat.recommend_lookback(np.ones((3, 1)), 0, user_lookback=24) == [24]
    assert sat.recommend_lookback(np.ones((1, 1)), 0, user_lookback=5) == [5]


@pytest.mark.parametrize(
    "n, max_lookback, expected_in, expected_out",
    [(1000, 200, [7, 30], [365]), (1000, 0, [7, 30, 365], []), (300, 200, [7, 30], [365]), (100, 20, [7], [30])],
)
def test_candidate_bounds(n, max_lookback, expected_in, expected_out):
    result = sat.recommend_lookback(noisy_sine(n, 12), 0, opt_order=False, max_lookback=max_lookback)
    assert result == sorted(result) and len(set(result)) == len(result)
    assert set(expected_in) <= set(result) and not set(expected_out) & set(result)
    assert 12 in result and all(1 < v < n for v in result)


@pytest.mark.parametrize(
    "X, kwargs, expected",
    [
        (np.ones((1, 1)), {}, [8]),  # a single row has no spectrum estimate
        (np.ones((1, 1)), {"default_val": 0}, [1]),
        (np.ones((5, 1)), {}, [8]),  # a constant series has no period
        (np.ones((5, 1)), {"default_val": -2}, [1]),
        (np.array([[0.0], [1.0], [0.0]]), {"default_val": 3}, [1]),  # a single candidate 0 becomes 1
    ],
)
def test_recommendation_defaults(X, kwargs, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert sat.recommend_lookback(X, 0, **kwargs) == expected


def test_ranked_recommendation_accepts_frames_and_time_columns():
    values = noisy_sine(400, 24)[:, 0]
    frame = pd.DataFrame({"t": pd.date_range("2020-01-01", periods=400, freq="H"), "v": values})
    result = sat.recommend_lookback(frame, 1, time_column=0, n_jobs=2)
    unranked = sat.recommend_lookback(frame, 1, time_column=0, opt_order=False)
    assert sorted(result) == unranked and 168 in unranked and 24 in unranked


def test_short_series_rank_what_can_be_scored():
    X = noisy_sine(32, 8)
    unranked = sat.recommend_lookback(X, 0, opt_order=False)
    assert 30 in unranked
    ranked = sat.recommend_lookback(X, 0, n_jobs=1)
    assert 30 not in ranked and set(ranked) < set(unranked)


def test_candidates_beyond_the_scoring_ceiling_give_the_default():
    X = np.column_stack([np.arange(8000.0), sine(8000, 2000)])
    assert sat.recommend_lookback(X, 1, time_column=0, max_lookback=0, opt_order=False) == [2000, 2667]
    assert sat.recommend_lookback(X, 1, time_column=0, max_lookback=0) == [8]
    assert sat.recommend_lookback_MTS(X, [1, 1], time_col=0, max_lookback=0) == [1, 1]


@pytest.mark.parametrize(
    "firsts, max_lookback, option, expected",
    [
        ([50, 12, 90], 200, 1, [66, 50, 12]),
        ([50, 12, 90], 200, 2, [50, 12]),
        ([100, 90, 80], 200, 2, [66]),
        ([3, 2, 5, 1], 2, 1, [1, 1, 1, 1]),
        ([3, 2], 0, 1, [1, 1]),
        ([3, 2], -5, 3, [1]),
        ([10, 10, 10], 200, 1, [10, 10, 10]),
    ],
)
def test_multivariate_budget(monkeypatch, firsts, max_lookback, option, expected):
    calls = []

    def single(X, column, *settings):
        calls.append((column, settings))
        return [firsts[column], 999]

    monkeypatch.setattr(sat, "recommend_lookback", single)
    X = np.zeros((10, len(firsts)))
    result = sat.recommend_lookback_MTS(X, list(range(len(firsts))), max_lookback=max_lookback, option=option)
    assert result == expected
    assert [c for c, _ in calls] == list(range(len(firsts)))
    assert calls[0][1] == (None, -1, 8, True, max_lookback, -1)


def test_multivariate_single_column_and_errors(monkeypatch):
    X = noisy_sine(200, 12)
    assert sat.recommend_lookback_MTS(X, [0], opt_order=False) == sat.recommend_lookback(X, 0, opt_order=False)
    assert sat.recommend_lookback_MTS(pd.DataFrame(np.hstack([X, X, X])), [0, 1, 2], user_lookback=10) == [10, 10, 10]
    with pytest.raises(ValueError, match="value_columns"):
        sat.recommend_lookback_MTS(X, [])
    monkeypatch.setattr(sat, "recommend_lookback", lambda *a: [])
    with pytest.raises(IndexError):
        sat.recommend_lookback_MTS(X, [0, 0])
