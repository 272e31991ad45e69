import inspect
import logging
import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import special, stats
from sklearn.base import BaseEstimator, clone
from sklearn.cluster import KMeans
from sklearn.ensemble import IsolationForest
from sklearn.metrics import make_scorer
from sklearn.neighbors import LocalOutlierFactor
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
from zentra_ts_libs.deps.drell.anomaly_detection.labeled_score_evaluation import AnomalyScoreEvaluator
from zentra_ts_libs.deps.drell.anomaly_detection.unlabeled_score_evaluation import unsupervised_anomaly_cross_val_score
from zentra_ts_libs.deps.drell.pipeline import anomaly_search_pipeline as asp
from zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline import AnomalyPipeline, custom_loss_func
from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline

PARAMS = dict(anomaly_threshold_method="default", std_threshold=2.0, contamination=0.05, qfunction_threshold=0.95,
              medianabsolutedev_threshold=2.5, adaptivecontamination_threshold=0.05)
SCORER = "_AnomalyPipeline__anomaly_scorer_obj"
THRESHOLDS = "_AnomalyPipeline__best_thresholds"


class Scores(BaseEstimator):
    """A detector whose predict returns fixed scores; counts its fits."""

    def __init__(self, scores=None):
        self.scores = scores

    def fit(self, X, y=None):
        self.fits_ = getattr(self, "fits_", 0) + 1
        return self

    def predict(self, X):
        return self.scores


def with_scores(scores, **params):
    p = AnomalyPipeline(**params)
    p.best_estimator = Scores(scores)
    return p


# ------------------------------------------------------------------ class, construction, scoring set-up

def test_module_order_signature_and_new_state():
    names = list(vars(asp))
    assert names.index("LOGGER") < names.index("custom_loss_func") < names.index("AnomalyPipeline")
    assert asp.LOGGER.name == asp.__name__
    assert AnomalyPipeline.__bases__ == (DRELLPipeline,)
    sig = inspect.signature(AnomalyPipeline)
    assert {k: v.default for k, v in sig.parameters.items()} == PARAMS
    p = AnomalyPipeline()
    assert p.get_params() == PARAMS
    assert p.scoring is None and p.cv is None and getattr(p, SCORER) is None and p.get_best_thresholds() is None
    assert not hasattr(p, "execution_model") and p.best_estimator is None
    assert list(vars(p))[-8:] == [SCORER, THRESHOLDS, "contamination", "anomaly_threshold_method", "std_threshold",
                                  "qfunction_threshold", "medianabsolutedev_threshold",
                                  "adaptivecontamination_threshold"]
    odd = AnomalyPipeline("x", "two", None)  # nothing is validated
    assert odd.std_threshold == "two" and clone(odd).get_params() == odd.get_params()
    restored = pickle.loads(pickle.dumps(odd))
    assert restored.get_params() == odd.get_params() and restored.cv is None
    ordered = [n for n in inspect.signature(AnomalyPipeline.execute).parameters][1:]
    assert ordered == ["trainX", "validX", "validy", "exectype", "n_jobs", "pre_dispatch", "verbosity", "param_grid",
                       "max_eval_time_minute", "num_option_per_pipeline", "random_state", "total_execution_time"]


def test_set_scoring_states():
    p = AnomalyPipeline()
    p.set_scoring()
    ev = getattr(p, SCORER)
    assert isinstance(ev, AnomalyScoreEvaluator)
    assert (ev.scoring_method, ev.scoring_metric, ev.scoring_topk_param, ev.score_validation) == (
        "average", "anomaly_f1", 5, 0.5)
    assert p.scoring._score_func is custom_loss_func and p.scoring._sign == 1
    p.set_scoring("", scoring_metric="anomaly_acc")  # a false scoring: the anomaly scorer again
    assert getattr(p, SCORER) is not ev and getattr(p, SCORER).scoring_metric == "anomaly_acc"
    assert p.scoring._score_func is custom_loss_func
    p.set_best_thresholds(np.array([1.0]))
    p.set_scoring("roc_auc")
    assert p.scoring == "roc_auc" and getattr(p, SCORER) is None and p.get_best_thresholds()[0] == 1.0 and p.cv is None


def test_custom_loss_func_is_stateless_and_pickles_by_name():
    y = np.array([0, 0, 0, 1, 0, 1, 0, 0])
    s = np.array([0.1, 0.2, 0.1, 0.9, 0.3, 0.8, 0.2, 0.1])
    expected = AnomalyScoreEvaluator().score(s, y)
    p = AnomalyPipeline()
    p.set_scoring(scoring_metric="anomaly_acc")
    assert custom_loss_func(y, s) == custom_loss_func(y, s) == expected
    assert pickle.loads(pickle.dumps(custom_loss_func)) is custom_loss_func
    scorer = pickle.loads(pickle.dumps(p.scoring))
    assert scorer(Scores(s), None, y) == expected
    # labels carrying another index than the scores' row numbers are paired by position
    shifted = pd.Series(y, index=np.arange(100, 108))
    assert custom_loss_func(shifted, s) == expected


# ------------------------------------------------------------------ statistical threshold methods

NAN = float("nan")


@pytest.mark.parametrize("method, x, arg, expected", [
    ("_std_threshold", [1, 2, NAN, 3], (), 2 + math.sqrt(2 / 3)),
    ("_medianabsolutedev_threshold", [1, 2, 3, 4, 100], (2.5,), 3 + 2.5 / 0.6745),
    ("_contamination_threshold", list(range(1, 101)), (), 95.05),
    ("_max_threshold", [-2, -1, NAN], (), -1.1),
    ("_qfunction_threshold", [1, 2, NAN, 6], (0.5,), 3.0),
    ("_qfunction_threshold", [1, 2, 3], (0.01,), 2 + 2.3263478740408408 * math.sqrt(2 / 3)),
    ("_std_threshold", [5.0], (3.0,), 5.0),
    ("_qfunction_threshold", [4.0, 4.0], (0.0,), NAN),  # z = inf, sigma = 0
    ("_qfunction_threshold", [1.0, 3.0], (1.5,), NAN),
    ("_qfunction_threshold", [1.0, 3.0], (0.0,), math.inf),
    ("_qfunction_threshold", [1.0, 3.0], (1.0,), -math.inf),
])
def test_statistical_methods_worked_examples(method, x, arg, expected):
    got = getattr(AnomalyPipeline(), method)(np.array(x, dtype=float), *arg)
    assert isinstance(got, np.float64)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=1e-12, abs=0)


@pytest.mark.parametrize("method", ["_std_threshold", "_medianabsolutedev_threshold", "_qfunction_threshold",
                                    "_contamination_threshold", "_max_threshold"])
def test_no_value_gives_nan_and_empty_max_raises(method):
    p = AnomalyPipeline()
    assert math.isnan(getattr(p, method)(np.array([NAN, NAN])))
    if method == "_max_threshold":
        with pytest.raises(ValueError, match="zero-size array"):
            p._max_threshold(np.array([]))
    else:
        assert math.isnan(getattr(p, method)(np.array([])))


def test_percentile_level_outside_range_and_nan_insensitivity():
    p = AnomalyPipeline()
    for bad in (-0.5, 1.5):
        with pytest.raises(ValueError, match=r"Percentiles must be in the range \[0, 100\]"):
            p._contamination_threshold(np.arange(5.0), bad)
    x = np.arange(50.0)
    with_nan = np.insert(x, 7, NAN)
    assert p._contamination_threshold(with_nan, 0.2) == p._contamination_threshold(x, 0.2)
    assert p._max_threshold(with_nan, 2.0) == p._max_threshold(x, 2.0)


def scores_fixture(seed, n=997):
    rng = np.random.default_rng(seed)
    x = rng.standard_t(3, size=n) * 2.5 + 1.0
    x[rng.integers(0, n, 20)] = np.nan
    return x


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_statistical_methods_equal_numpy_and_scipy(seed):
    x = scores_fixture(seed)
    before = x.copy()
    v = x[~np.isnan(x)]
    p = AnomalyPipeline()
    mad = np.median(np.abs(v - np.median(v)))
    expected = {
        "_std_threshold": (1.7, np.mean(v) + 1.7 * np.std(v)),
        "_medianabsolutedev_threshold": (2.5, np.median(v) + (2.5 * mad) / 0.6745),
        "_contamination_threshold": (0.07, np.nanpercentile(x, (1 - 0.07) * 100)),
        "_max_threshold": (1.1, np.nanmax(x) * 1.1),
        "_qfunction_threshold": (0.03, np.nanmean(v) + special.erfcinv(2.0 * 0.03) * np.sqrt(2) * np.nanstd(v)),
    }
    for method, (arg, want) in expected.items():
        assert getattr(p, method)(x, arg) == pytest.approx(want, rel=1e-12, abs=0), method
    np.testing.assert_array_equal(x, before)
    # a two-dimensional table is pooled; an integer vector is read as floats
    assert p._std_threshold(v[:970].reshape(97, 10)) == pytest.approx(np.mean(v[:970]) + np.std(v[:970]), rel=1e-12)
    ints = np.arange(20)
    assert p._std_threshold(ints) == pytest.approx(np.mean(ints) + np.std(ints), rel=1e-12)


def test_qfunction_quantile_equals_scipy():
    p = AnomalyPipeline()
    x = np.array([0.0, 1.0])  # mean 0.5, std 0.5: threshold = 0.5 + z / 2
    for c in (1e-9, 0.001, 0.01, 0.05, 0.3, 0.5, 0.77, 0.95, 0.999):
        assert p._qfunction_threshold(x, c) == pytest.approx(0.5 + special.erfcinv(2 * c) * np.sqrt(2) / 2, rel=1e-13)


def test_conformal_threshold_imports_the_calibration_at_call(monkeypatch):
    import zentra_ts_libs.deps.drell.anomaly_detection.conformal_score_calibration as cal
    seen = []
    monkeypatch.setattr(cal, "get_ad_threshold", lambda s, prob=0.99: seen.append((s, prob)) or 7.0)
    x = np.array([1.0, NAN, 3.0])
    assert AnomalyPipeline()._conformal_anomaly_threshold(x, 0.5) == 7.0
    assert seen[0][0] is x and seen[0][1] == 0.5
    monkeypatch.undo()
    assert AnomalyPipeline()._conformal_anomaly_threshold(np.arange(10.0)) == 9.0


def test_wrong_score_types_are_refused():
    p = AnomalyPipeline()
    with pytest.raises(TypeError, match="real numbers"):
        p._std_threshold(np.array(["a", "b"]))
    with pytest.raises(TypeError, match="threshold"):
        p._std_threshold(np.arange(3.0), "x")


# ------------------------------------------------------------------ Grubbs


def numpy_grubbs(x, confidence_score):
    """The repeated test as a user writes it with numpy and SciPy."""
    v = x[~np.isnan(x)]
    passes = 0
    for _ in range(int(len(v) * confidence_score)):
        n = len(v)
        t = stats.t.ppf(1 - 0.05 / (2 * n), n - 2)
        gc = ((n - 1) * np.sqrt(np.square(t))) / (np.sqrt(n) * np.sqrt(n - 2 + np.square(t)))
        d = np.abs(v - np.mean(v))
        i = np.argmax(d)
        if not d[i] / np.std(v) > gc:
            break
        v = np.delete(v, i)
        passes += 1
    return v.max(), passes


@pytest.mark.parametrize("x, c, expected", [
    ([1, 2, 3, 4, 100], 0.4, 4),
    ([1, 2, 3, 4, 100], 0.05, 100),
    ([0, 1, 2, 3, 9], 0.2, 3),
    ([-100, 1, 2, 3, 4], 0.2, 4),
    ([3, 3, 3, 3, 3, 3], 0.5, 3),
    ([1, 2, NAN, 3, 100], 0.05, 100),
])
def test_adaptive_contamination_worked_examples(x, c, expected):
    assert AnomalyPipeline()._adaptive_contamination_threshold(np.array(x, dtype=float), c) == expected


def test_grubbs_steps():
    p = AnomalyPipeline()
    g, i = p._grubbs_stat(np.array([1, 2, 3, 4, 100.0]))
    assert g == pytest.approx(1.9993, abs=1e-4) and i == 4
    assert p._grubbs_stat(np.array([-5.0, 0, 0, 0, 5]))[1] == 0
    assert math.isnan(p._grubbs_stat(np.array([2.0, 2.0, 2.0]))[0])
    table = {3: 1.1543, 4: 1.4812, 5: 1.7150, 10: 2.2900, 20: 2.7082, 100: 3.3841}
    for n, gc in table.items():
        assert p._calculate_critical_value(n, 0.05) == pytest.approx(gc, abs=5e-5)
    assert math.isnan(p._calculate_critical_value(1, 0.05)) and math.isnan(p._calculate_critical_value(2, 0.05))
    with pytest.raises(ZeroDivisionError):
        p._calculate_critical_value(0, 0.05)
    assert p._check_G_values(2.0, 1.0) is True and p._check_G_values(1.0, 1.0) is False
    assert p._check_G_values(NAN, 1.0) is False and p._check_G_values(1.0, NAN) is False
    assert p._get_anomaly_threshold_based_on_grubbs(np.array([NAN, 1.0, 5.0]), 0.05, 0) != 1.0  # NaN first
    with pytest.raises(ValueError):
        p._adaptive_contamination_threshold(np.array([NAN]))
    with pytest.raises(ZeroDivisionError):
        p._get_anomaly_threshold_based_on_grubbs(np.array([]), 0.05, 1)


def test_critical_value_equals_a_forty_digit_reference():
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 40
    p = AnomalyPipeline()
    for n in (5, 20, 137, 2000):
        df, tail = mpmath.mpf(n - 2), mpmath.mpf("0.05") / (2 * n)
        # the upper quantile: the t whose tail I_{df/(df+t^2)}(df/2, 1/2) / 2 equals `tail`
        t = mpmath.findroot(lambda t: mpmath.betainc(df / 2, 0.5, 0, df / (df + t * t), regularized=True) / 2 - tail,
                            float(stats.t.isf(float(tail), n - 2)))
        gc = (n - 1) * abs(t) / (mpmath.sqrt(n) * mpmath.sqrt(n - 2 + t * t))
        assert p._calculate_critical_value(n, 0.05) == pytest.approx(float(gc), rel=1e-13)
        # SciPy's quantile is close, not exact
        assert p._calculate_critical_value(n, 0.05) == pytest.approx(float(gc), rel=1e-8)


@pytest.mark.parametrize("seed, n, c", [(0, 400, 0.3), (1, 5000, 0.05), (2, 20000, 0.05), (3, 3000, 0.5)])
def test_grubbs_equals_the_numpy_transcription(seed, n, c):
    rng = np.random.default_rng(seed)
    x = rng.standard_t(3, size=n)
    if seed == 3:
        x = np.round(x * 4) / 4  # ties at both ends
    x[::97] = np.nan
    before = x.copy()
    want, passes = numpy_grubbs(x, c)
    got = AnomalyPipeline()._adaptive_contamination_threshold(x, c)
    assert passes > 0 and got == want
    np.testing.assert_array_equal(x, before)


def test_grubbs_runs_overridden_steps_and_keeps_the_element_type():
    class Counting(AnomalyPipeline):
        calls = 0

        def _grubbs_stat(self, y):
            Counting.calls += 1
            return super()._grubbs_stat(y)

    x = np.array([1, 2, 3, 4, 100])
    assert Counting()._adaptive_contamination_threshold(x, 0.4) == 4 and Counting.calls == 2
    got = AnomalyPipeline()._get_anomaly_threshold_based_on_grubbs(x, 0.05, 2)
    assert got == 4 and isinstance(got, np.int64)


# ------------------------------------------------------------------ Otsu and k-means


def numpy_otsu(x, bins=256):
    hist, edges = np.histogram(np.asarray(x).ravel(), bins=bins)
    mids = (edges[:-1] + edges[1:]) / 2.0
    w1 = np.cumsum(hist)
    w2 = np.cumsum(hist[::-1])[::-1]
    with np.errstate(divide="ignore", invalid="ignore"):
        m1 = np.cumsum(hist * mids) / w1
        m2 = (np.cumsum((hist * mids)[::-1]) / w2[::-1])[::-1]
        var = w1[:-1] * w2[1:] * (m1[:-1] - m2[1:]) ** 2
    return mids[:-1][np.argmax(var)]


@pytest.mark.parametrize("x, bins, expected", [
    ([0.0, 1.0, 1.0, 0.0, 0.0], 256, 1 / 512),
    ([5.0, 5.0, 5.0], 256, 4.5 + 1 / 512),
    ([], 256, 1 / 512),
    ([[0.0, 3.0], [1.0, 3.0]], 2, 0.75),
    ([2.0, 7.0, 7.5], 2, 3.375),
])
def test_otsu_worked_examples(x, bins, expected):
    p = AnomalyPipeline()
    assert p._otsu_threshold(np.array(x), False, bins) == pytest.approx(expected, rel=1e-15)
    assert p._otsu_threshold(np.array(x), True, bins) == p._otsu_threshold(np.array(x), bins_num=bins)


@pytest.mark.parametrize("seed, bins", [(0, 256), (1, 7), (2, 1000), (3, 256)])
def test_otsu_equals_the_numpy_transcription(seed, bins):
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(0, 1, 700), rng.normal(6, 0.5, 60)])
    if seed == 3:
        x = np.round(x * 8) / 8  # values on bin edges
        x = x.reshape(-1, 4)
    assert AnomalyPipeline()._otsu_threshold(x, bins_num=bins) == numpy_otsu(x, bins)
    ints = rng.integers(0, 50, 300)
    assert AnomalyPipeline()._otsu_threshold(ints, bins_num=bins) == numpy_otsu(ints, bins)
    single = x.astype(np.float32)  # other element types take numpy's histogram
    assert AnomalyPipeline()._otsu_threshold(single, bins_num=bins) == pytest.approx(numpy_otsu(single, bins), rel=1e-6)


@pytest.mark.parametrize("x, bins, error, match", [
    ([1.0, NAN], 256, ValueError, r"autodetected range of \[nan, nan\] is not finite"),
    ([1.0, np.inf], 256, ValueError, r"autodetected range of \[1.0, inf\] is not finite"),
    ([1.0, 2.0], 1, ValueError, "argmax of an empty sequence"),
    ([1.0, 2.0], 0, ValueError, "must be positive"),
    ([1.0, 2.0], 2.5, TypeError, ""),
])
def test_otsu_failures(x, bins, error, match):
    with pytest.raises(error, match=match):
        AnomalyPipeline()._otsu_threshold(np.array(x), bins_num=bins)


def test_kmean_threshold_labels():
    rng = np.random.default_rng(0)
    x = np.concatenate([rng.normal(0, 1, 40), rng.normal(9, 1, 5)]).reshape(-1, 1)
    p = AnomalyPipeline()
    labels = p._kmean_threshold(x)
    want = KMeans(n_clusters=2, random_state=0, n_init=1).fit(x).labels_
    np.testing.assert_array_equal(labels, want)
    np.testing.assert_array_equal(p._kmean_threshold(x, test_length=99), labels)
    assert set(labels[:40]) != set(labels[40:])
    with pytest.raises(ValueError):
        p._kmean_threshold(x.ravel())


# ------------------------------------------------------------------ validation split


@pytest.mark.parametrize("validy, error", [
    ([0, 1, 1, 0], None), ([0.0, 1.0], None), ([True, False], None),
    ([1, 1, 1], "validy must have some samples from positive and negative classes"),
    ([0, 1, 2], "validy must have some samples from positive and negative classes"),
    ([], "validy must have some samples from positive and negative classes"),
    ([-1, 1], "validy must have 0 and 1 class labels"),
    ([1, 2], "validy must have 0 and 1 class labels"),
])
def test_check_validation_label(validy, error):
    p = AnomalyPipeline()
    if error is None:
        assert p._check_validation_label(validy) is None
    else:
        with pytest.raises(Exception, match=error) as e:
            p._check_validation_label(validy)
        assert type(e.value) is Exception


def test_fold_vector_and_split():
    assert AnomalyPipeline._get_anomaly_db_label(3, 2) == [-1.0, -1.0, -1.0, 1.0, 1.0]
    p = AnomalyPipeline()
    p._set_train_validation_cv(p._get_anomaly_db_label(3, 2))
    assert isinstance(p.cv, list) and len(p.cv) == 1
    train, test = p.cv[0]
    assert train.tolist() == [0, 1, 2] and test.tolist() == [3, 4]


def test_anomaly_db_cases():
    a = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
    b = pd.DataFrame({"a": [7, 8], "b": [9, 10]})
    p = AnomalyPipeline()
    db = p._get_anomaly_db(a, b, [1, 0], None)
    assert list(db.columns) == ["a", "b", "drell_anomaly_label"] and len(db) == 5
    assert db["drell_anomaly_label"].tolist() == [0, 0, 0, 1, 0] and p.label_column == "drell_anomaly_label"
    assert list(a.columns) == ["a", "b"]  # the caller's frames are unchanged
    a2, b2 = a.assign(target=[5, 5, 5]), b.assign(target=[5, 5])
    p2 = AnomalyPipeline()
    p2.label_column = "target"
    db = p2._get_anomaly_db(a2, b2, np.array([1, 0]), "target")
    assert list(db.columns) == ["a", "b", "target"] and db["target"].tolist() == [0, 0, 0, 1, 0]
    assert p2.label_column == "target"
    p3 = AnomalyPipeline()
    p3.label_column = "missing"
    db = p3._get_anomaly_db(a, b, [1, 0], "missing")
    assert "drell_anomaly_label" in db and p3.label_column == "drell_anomaly_label"
    with pytest.raises(ValueError, match="The number of classes has to be greater than one; got 1 class"):
        AnomalyPipeline()._get_anomaly_db(a, b, [1, 1], None)
    q = AnomalyPipeline()
    with pytest.raises(ValueError):
        q._get_anomaly_db(a, b, [1, 0, 1], None)
    with pytest.raises(TypeError):
        q._get_anomaly_db(a.values, b.values, [1, 0], None)
    assert q.label_column is None
    with pytest.raises(Exception, match=r"best_estimator not found\. Please execute the pipeline\."):
        q._train_and_score(a)


# ------------------------------------------------------------------ label-free thresholds and statistics

ONE_TO_SIX = np.arange(1.0, 7.0)


@pytest.mark.parametrize("method, params, expected", [
    ("std", dict(std_threshold=2.0), [3.5 + 2 * math.sqrt(17.5 / 6)]),
    ("default", dict(std_threshold=2.0), [3.5 + 2 * math.sqrt(17.5 / 6)]),
    ("medianabsolutedev", dict(medianabsolutedev_threshold=2.5), [3.5 + 2.5 * 2.25 / 0.6745]),
    ("contamination", dict(contamination=0.05), [5.75]),
    ("contamination", dict(contamination=0.5), [3.5]),
    ("qfunction", dict(qfunction_threshold=0.95), [3.5 - 1.6448536269514729 * math.sqrt(17.5 / 6)]),
    ("adaptivecontamination", dict(adaptivecontamination_threshold=0.5), [6.0]),
    ("otsu", {}, "numpy"),
])
def test_unsupervised_thresholds_worked_examples(method, params, expected):
    p = with_scores(ONE_TO_SIX, anomaly_threshold_method=method, **params)
    p._generate_anomaly_threshold_for_unsupervised_modeling(None)
    got = p.get_best_thresholds()
    assert isinstance(got, np.ndarray) and got.ndim == 1
    np.testing.assert_allclose(got, [numpy_otsu(ONE_TO_SIX)] if expected == "numpy" else expected, rtol=1e-12)
    assert p.best_estimator.fits_ == 1


def test_statistics_attributes_and_pairing():
    S = np.column_stack([ONE_TO_SIX, ONE_TO_SIX * 10, ONE_TO_SIX[::-1]])
    counts = {}
    for method in ("qfunction", "default", "std", "medianabsolutedev", "contamination", "adaptivecontamination",
                   "otsu"):
        p = with_scores(S, anomaly_threshold_method=method)
        p._generate_anomaly_threshold_for_unsupervised_modeling(None)
        counts[method] = len(p.get_best_thresholds())
    assert counts == {"qfunction": 3, "default": 3, "std": 3, "medianabsolutedev": 1, "contamination": 1,
                      "adaptivecontamination": 1, "otsu": 1}
    p = with_scores(S, anomaly_threshold_method="qfunction")
    p._generate_anomaly_threshold_for_unsupervised_modeling(None)
    np.testing.assert_allclose(p.train_mean, np.nanmean(S, axis=0), rtol=1e-15)
    np.testing.assert_allclose(p.train_std, np.nanstd(S, axis=0), rtol=1e-15)
    assert not hasattr(p, "train_median")
    p.anomaly_threshold_method = "medianabsolutedev"
    p._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert p.train_median == np.median(S, axis=0).tolist()
    assert p.train_mad == [np.median(np.sum((S - np.median(S, axis=0)) ** 2, axis=1))]
    assert isinstance(p.train_mean, list) and isinstance(p.train_mad[0], float)


def test_statistics_with_nan_and_seeded_columns():
    rng = np.random.default_rng(4)
    S = rng.standard_t(4, size=(500, 3))
    S[rng.integers(0, 500, 30), rng.integers(0, 3, 30)] = np.nan
    p = with_scores(S)
    means, stds = p.generate_base_anomaly_score_statistics(None)
    np.testing.assert_allclose(means, np.nanmean(S, axis=0), rtol=1e-12)
    np.testing.assert_allclose(stds, np.nanstd(S, axis=0), rtol=1e-12)
    medians, spread = p.generate_base_anomaly_score_statistics(None, robust=True)
    assert all(math.isnan(m) for m in medians) and math.isnan(spread[0])
    clean = np.nan_to_num(S)
    medians, spread = with_scores(clean).generate_base_anomaly_score_statistics(None, True)
    np.testing.assert_allclose(medians, np.median(clean, axis=0), rtol=1e-15)
    assert spread[0] == pytest.approx(np.median(np.sum((clean - np.median(clean, axis=0)) ** 2, axis=1)), rel=1e-12)


@pytest.mark.parametrize("scores, error", [
    (np.arange(5.0), "Cannot Generate Statistics for single record, requiered atleast 6 records"),
    (np.array([-1.0, 1.0] * 5), "Seems like anomaly score is label not a real value"),
    (np.array([1.0, 2.0] * 2), "Seems like anomaly score is label not a real value"),  # the label test comes first
])
def test_statistics_refusals(scores, error):
    for method in ("qfunction", "medianabsolutedev", "default", "std"):
        p = with_scores(scores, anomaly_threshold_method=method)
        with pytest.raises(Exception, match=error):
            p._generate_anomaly_threshold_for_unsupervised_modeling(None)
        assert not hasattr(p, "train_mean") and not hasattr(p, "train_median") and p.get_best_thresholds() is None
    p = with_scores(np.array([-1.0, 1.0] * 5).reshape(-1, 1))  # a column of labels passes
    assert len(p.generate_base_anomaly_score_statistics(None)[0]) == 1
    assert len(with_scores(np.arange(6.0)).generate_base_anomaly_score_statistics(None)[0]) == 1


@pytest.mark.parametrize("params, error", [
    (dict(anomaly_threshold_method="Otsu"), "Wrong anomaly_threshold_method option"),
    (dict(anomaly_threshold_method=None), "Wrong anomaly_threshold_method option"),
    (dict(anomaly_threshold_method="contamination", contamination=0), "should be between 0. to 0.5, excluding 0"),
    (dict(anomaly_threshold_method="contamination", contamination=0.6), "should be between 0. to 0.5, excluding 0"),
    (dict(anomaly_threshold_method="adaptivecontamination", adaptivecontamination_threshold=0.7),
     "should be between 0. to 0.5, excluding 0"),
    (dict(anomaly_threshold_method="std", std_threshold=0), "The value of std_threshold should be greater than 0"),
])
def test_settings_refused_before_fitting(params, error):
    p = with_scores(ONE_TO_SIX, **params)
    p.set_best_thresholds(np.array([9.0]))
    with pytest.raises(Exception, match=error):
        p._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert not hasattr(p.best_estimator, "fits_") and p.get_best_thresholds()[0] == 9.0


def test_edge_settings_of_the_statistical_rules():
    p = with_scores(ONE_TO_SIX, anomaly_threshold_method="qfunction", qfunction_threshold=0)
    with pytest.raises(Exception, match="The value of qfunction_threshold should be greater than 0"):
        p._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert p.best_estimator.fits_ == 1 and len(p.train_mean) == 1 and p.get_best_thresholds() is None
    p = with_scores(ONE_TO_SIX, anomaly_threshold_method="medianabsolutedev", medianabsolutedev_threshold=0)
    p._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert p.get_best_thresholds().tolist() == [0] and p.train_median == [3.5] and p.train_mad == [2.25]
    for q, check in ((1, lambda t: t == -math.inf), (1.5, math.isnan)):
        p = with_scores(ONE_TO_SIX, anomaly_threshold_method="qfunction", qfunction_threshold=q)
        p._generate_anomaly_threshold_for_unsupervised_modeling(None)
        assert check(p.get_best_thresholds()[0])
    p = with_scores(np.array([1.0, np.nan, 3.0, 4, 5, 6, 7]), anomaly_threshold_method="otsu")
    with pytest.raises(ValueError, match="not finite"):
        p._generate_anomaly_threshold_for_unsupervised_modeling(None)
    with pytest.raises(Exception, match="best_estimator not found"):
        AnomalyPipeline()._generate_anomaly_threshold_for_unsupervised_modeling(None)


# ------------------------------------------------------------------ labels, probabilities, scores


@pytest.mark.parametrize("scores, thresholds, expected, dtype", [
    (np.array([0.2, 0.5, 0.9]), [0.5], [[1], [1], [-1]], np.int64),
    (np.array([0.2, NAN, 0.9]), [0.5], [[1.0], [NAN], [-1.0]], np.float64),
    (np.array([[0.5, 4.0], [2.0, 5.0], [1.0, 6.0], [0.0, 5.5]]), [1.0, 5.0], [[1, 1], [-1, 1], [1, -1], [1, -1]],
     np.int64),
    (pd.Series([0.2, 0.9]), [0.5], [1, -1], np.int64),
])
def test_predict_labels(scores, thresholds, expected, dtype):
    before = scores.copy()
    p = with_scores(scores)
    p.set_best_thresholds(np.array(thresholds))
    got = p.predict("X", ignored=1)
    assert isinstance(got, np.ndarray) and got.dtype == dtype
    np.testing.assert_array_equal(got, np.array(expected, dtype=dtype))
    pd.testing.assert_series_equal(scores, before) if isinstance(scores, pd.Series) else np.testing.assert_array_equal(
        scores, before)


def test_predict_and_predict_proba_require_a_model_and_thresholds():
    p = AnomalyPipeline()
    for call in (lambda: p.predict([[1]]), lambda: p.predict_proba([[1]])):
        with pytest.raises(Exception, match=r"Train the model first by calling execute/fit method\."):
            call()
    calls = []

    class Seen(Scores):
        def predict(self, X):
            calls.append(X)
            return self.scores

    p.best_estimator = Seen(np.array([1.0]))
    with pytest.raises(Exception, match="No thresholds set."):
        p.predict("rows")
    assert calls == ["rows"] and p.get_best_thresholds() is None
    raw = pd.DataFrame({"s": [1.0, 2.0]})
    p.best_estimator = Scores(raw)
    assert p.predict_proba("X") is raw


class Stubborn(pd.Series):
    """A series whose conversion fails."""

    @property
    def _constructor(self):
        return Stubborn

    def astype(self, *args, **kwargs):
        raise TypeError("refused")


def test_predict_logs_and_raises_a_failed_conversion(caplog):
    p = with_scores(Stubborn([0.2, 0.9]))
    p.set_best_thresholds(np.array([0.5]))
    with caplog.at_level(logging.ERROR, logger=asp.__name__), pytest.raises(TypeError, match="refused"):
        p.predict("X")
    assert caplog.records and caplog.records[0].exc_info is not None


@pytest.mark.parametrize("value, ok", [
    (np.array([1, 2.5]), True), (np.array([True]), True), (np.array([NAN]), True), (None, True),
    ([0.5], False), ((0.5,), False), (np.array([]), False), (np.array([[0.5]]), False), (np.array(["a"]), False),
    (np.array(0.5), False), (np.array([1 + 2j]), False),
])
def test_set_best_thresholds_checks(value, ok):
    p = AnomalyPipeline()
    p.set_best_thresholds(np.array([3.0]))
    if ok:
        p.set_best_thresholds(value)
        assert p.get_best_thresholds() is value
    else:
        with pytest.raises(TypeError, match="best_threshold should be None or numpy.ndarray of int/float"):
            p.set_best_thresholds(value)
        assert p.get_best_thresholds()[0] == 3.0


def test_score_paths():
    y = np.array([0, 0, 1, 0, 1, 0])
    s = np.array([0.1, 0.2, 0.9, 0.3, 0.7, 0.2])
    p = with_scores(s)
    p.set_scoring()
    p.execution_model = "anything"
    assert p.score("X", y) == AnomalyScoreEvaluator().score(s, y)
    p = with_scores(s)
    with pytest.raises(AttributeError):
        p.score("X", y)  # no search yet
    p.execution_model = "un-supervised"
    with pytest.raises(Exception, match="Either best_estimator is not set or scoring is not set"):
        p.score("X", y)
    p.set_scoring(make_scorer(custom_loss_func))
    with pytest.raises(Exception, match="scoring should be string : https://"):
        p.score("X", y)
    p.set_scoring("neg_mean_absolute_error")
    p.set_best_thresholds(np.array([0.5]))
    labels = np.where(s > 0.5, -1, 1)
    assert p.score("X", y) == pytest.approx(np.mean(np.abs(y - labels)))  # the positive error
    p.execution_model = "semi-supervised"
    p.set_scoring(lambda est, X, y: 42.0)
    assert p.score("X", y) == 42.0


def test_printed_forms():
    p = AnomalyPipeline()
    text = str(p)
    assert text.startswith("AnomalyPipeline(Pipeline Id=") and text.endswith(", Best Score=None, Best Thresholds=None)")
    assert text == DRELLPipeline.__str__(p)[:-1] + ", Best Thresholds=None)"

    class Sub(AnomalyPipeline):
        pass

    assert str(Sub()).startswith("Sub(")
    p.set_environment_config({"SPARK": {"spark.hadoop.fs.s3a.secret.key": "s3cr3t", "API_TOKEN": "tok",
                                        "master": "local"}, "TUNING_PARAM": {"n_jobs": 2}})
    form = repr(p)
    assert form.startswith(str(AnomalyPipeline) + "({") and form.endswith("})")
    assert THRESHOLDS in form and SCORER in form and "'master': 'local'" in form
    assert "s3cr3t" not in form and "tok'" not in form and "'***'" in form
    assert p._evn_config["SPARK"]["API_TOKEN"] == "tok"


# ------------------------------------------------------------------ the search


def test_label_free_search_refusals(monkeypatch):
    p = AnomalyPipeline()
    with pytest.warns(UserWarning, match="random_state argument not set, setting it to 42."), \
            pytest.raises(Exception, match="training of unsupervised model is not supported for "
                                           "single_node_complete_search"):
        p.execute(np.zeros((10, 1)), None, None)
    assert p.execution_model == "un-supervised" and p.scoring is None
    with pytest.raises(ImportError, match="pyspark"):
        p.execute(np.zeros((10, 1)), None, None, exectype="spark_node_random_search", random_state=0)
    assert p.scoring == "em_score" and p._cross_val_score is unsupervised_anomaly_cross_val_score


def test_label_free_search_arguments_and_thresholds(monkeypatch):
    seen = {}

    def fake_execute(self, **kw):
        seen.update(kw)
        return Scores(np.arange(1.0, 11.0)), 0.5

    monkeypatch.setattr(DRELLPipeline, "execute", fake_execute)
    p = AnomalyPipeline(anomaly_threshold_method="contamination", contamination=0.5)
    with pytest.warns(UserWarning, match="random_state"):
        assert p.execute("rows", None, None, exectype="spark_node_complete_search") is p
    assert seen["X"] == "rows" and seen["random_state"] == 42 and seen["num_option_per_pipeline"] == 10
    assert seen["total_execution_time"] == 10 and seen["max_eval_time_minute"] == 5 and seen["param_grid"] is None
    assert p.best_score == 0.5 and p.get_best_thresholds().tolist() == [5.5] and p.best_estimator.fits_ == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p.execute("rows", None, None, exectype="spark_node_random_search", random_state=7)
    assert seen["random_state"] == 7


def test_semi_supervised_refusals_and_budget(monkeypatch):
    seen = {}
    monkeypatch.setattr(DRELLPipeline, "execute", lambda self, **kw: seen.update(kw) or (None, None))
    a = pd.DataFrame({"v": np.arange(6.0)})
    for bad in ([1, 1], [1, 2]):
        p = AnomalyPipeline()
        with pytest.raises(Exception, match="validy must have"):
            p.execute(a, a.iloc[:2], bad, random_state=0)
        assert seen == {} and p.execution_model == "semi-supervised"
    p = AnomalyPipeline()
    p.set_best_thresholds(np.array([1.0]))
    assert p.execute(a, a.iloc[:2], [0, 1], random_state=0, total_execution_time=60) is p
    assert seen["total_execution_time"] == 60 and seen["X"].shape == (8, 2) and p.get_best_thresholds() is None
    assert "y" not in seen and p.label_column == "drell_anomaly_label" and len(p.cv) == 1


def series_with_anomalies(seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(400)

    def frame(rows):
        return pd.DataFrame({"level": np.sin(2 * np.pi * rows / 50) + 0.1 * rng.normal(size=len(rows)),
                             "noise": 0.1 * rng.normal(size=len(rows))})

    train, valid = frame(t[:300]), frame(t[300:])
    labels = np.zeros(100)
    at = [12, 37, 58, 81, 95]
    valid.loc[valid.index[at], "noise"] = [2.5, -2.0, 3.0, -2.8, 2.2]
    labels[at] = 1
    return train, valid, labels


def detectors():
    return [("iforest", GeneralizedAnomalyModel(IsolationForest(n_estimators=50, random_state=0),
                                                 predict_function="decision_function", score_sign=-1)),
            ("lof", GeneralizedAnomalyModel(LocalOutlierFactor(novelty=True, n_neighbors=20),
                                             predict_function="decision_function", score_sign=-1))]


def test_semi_supervised_search_finds_and_flags_the_anomalies():
    train, valid, labels = series_with_anomalies()
    p = AnomalyPipeline()
    p.set_stages([detectors()])
    assert p.execute(train, valid, labels, n_jobs=1, random_state=0) is p
    assert p.execution_model == "semi-supervised" and isinstance(getattr(p, SCORER), AnomalyScoreEvaluator)
    assert p.label_column == "drell_anomaly_label" and len(p.cv) == 1 and p.best_score > 0.9
    assert p.best_estimator is not None and p.get_best_thresholds().shape == (1,)
    labelled = p.predict(valid)
    assert labelled.shape == (100, 1) and labelled.dtype == np.int64
    # predict labels the validation rows as the evaluator decided, a score equal to its threshold anomalous:
    # the stored threshold is the largest float below the evaluator's
    cut = getattr(p, SCORER).get_best_thresholds()
    assert p.get_best_thresholds()[0] == np.nextafter(cut[0], -np.inf)
    np.testing.assert_array_equal(labelled[:, 0] == -1, p.predict_proba(valid)[:, 0] >= cut[0])
    missed = labels.astype(bool) & (labelled[:, 0] == 1)
    assert missed.sum() == 0 and (labelled == -1).sum() <= 6
    assert p.predict(train).mean() > 0.9
    _, new, new_labels = series_with_anomalies(5)
    new.loc[new_labels == 1, "noise"] *= 1.5
    flagged = p.predict(new)[:, 0] == -1
    assert flagged[new_labels == 1].all() and flagged.sum() <= 8
    # a second search reuses the split; the thresholds come back from the new search
    p.execute(train, valid, labels, n_jobs=1, random_state=0)
    assert p.get_best_thresholds() is not None


def test_semi_supervised_search_with_a_named_scoring_sets_no_thresholds(caplog):
    train, valid, labels = series_with_anomalies(1)
    p = AnomalyPipeline()
    p.set_stages([detectors()])
    p.set_scoring("roc_auc")
    with caplog.at_level(logging.WARNING, logger=asp.__name__):
        p.execute(train, valid, labels, n_jobs=1, random_state=0)
    assert "Please set threshold using set_best_thresholds() before calling predict()." in caplog.text
    assert p.best_estimator is not None and p.get_best_thresholds() is None and getattr(p, SCORER) is None
    with pytest.raises(Exception, match="No thresholds set."):
        p.predict(valid)


def test_semi_supervised_search_with_an_area_metric_evaluator_fails_after_fitting():
    train, valid, labels = series_with_anomalies(2)
    p = AnomalyPipeline()
    p.set_stages([detectors()[:1]])
    p.set_scoring(scoring_metric="roc_auc")
    with pytest.raises(Exception, match="Not Applicable for roc_auc."):
        p.execute(train, valid, labels, n_jobs=1, random_state=0)
    assert p.best_estimator is not None and p.best_score is not None and p.get_best_thresholds() is None


class OnClock(BaseEstimator):
    """A detector whose every fit takes `delay` seconds of the held budget clock; a row's score is its first value."""

    def __init__(self, delay=1.0):
        self.delay = delay

    def fit(self, X, y=None):
        import budget_clock
        budget_clock.advance(self.delay)
        return self

    def predict(self, X):
        return np.asarray(X, dtype=float)[:, 0]


# six paths whose fits take 1 s each: an evaluation, then the refit of a scored path
@pytest.mark.parametrize("minutes, warned, chosen", [
    (1.0, None, True),  # 12 s of fits fit in 60 s
    # path 0 is scored and refitted (2 s); path 1's evaluation ends at 3 s, and its refit no longer fits
    (0.05, "the time budget (total_execution_time) ran out: the search evaluated 2 of its 6 paths (1 scored)", True),
    # path 0's evaluation ends past 0.3 s: it loses its score and nothing else starts
    (0.005, "the time budget (total_execution_time) ran out: the search evaluated 1 of its 6 paths (0 scored): "
            "no best estimator was chosen", False),
])
def test_a_search_cut_by_its_time_budget_says_how_far_it_got(held_clock, caplog, minutes, warned, chosen):
    train = pd.DataFrame({"v": np.zeros(20)})
    valid = pd.DataFrame({"v": [0.0] * 8 + [5.0, 6.0]})
    p = AnomalyPipeline()
    p.set_stages([[(f"d{k}", OnClock()) for k in range(6)]])
    with warnings.catch_warnings(record=True) as seen, caplog.at_level(logging.WARNING):
        warnings.simplefilter("always")
        p.execute(train, valid, [0] * 8 + [1, 1], n_jobs=1, random_state=0, total_execution_time=minutes,
                  max_eval_time_minute=minutes)
    budget = [str(w.message) for w in seen if "time budget" in str(w.message)]
    assert budget == ([warned] if warned else [])
    assert "failed or scored NaN" not in caplog.text
    assert (p.best_estimator is not None) == chosen and (p.get_best_thresholds() is not None) == chosen


# ------------------------------------------------------------------ the thresholds and the candidates of the search

def labelled_rows(n_train=40, n_valid=10):
    rng = np.random.default_rng(0)
    train = pd.DataFrame(rng.normal(size=(n_train, 2)), columns=["a", "b"])
    valid = pd.DataFrame(rng.normal(size=(n_valid, 2)), columns=["a", "b"])
    return train, valid


@pytest.mark.parametrize("scores", [
    np.array([0.1, 0.2, 0.9, 0.3, 0.9, 0.15, 0.25, 0.9, 0.05, 0.35]),  # the three anomalies tie
    np.array([1, 2, 9, 3, 9, 1, 2, 9, 0, 3]),  # integer scores
    np.array([0.1, 0.2, 0.6, 0.3, 0.8, 0.15, 0.25, 0.7, 0.05, 0.35]),  # the weakest anomaly sets the cut
    np.column_stack([[0.1, 0.2, 0.9, 0.3, 0.9, 0.15, 0.25, 0.9, 0.05, 0.35],
                     [5.0, 4.0, 7.0, 3.0, 8.0, 2.0, 1.0, 7.0, 0.0, 6.0]]),  # one threshold per column
])
def test_anomalies_scoring_exactly_the_evaluators_threshold_are_flagged(scores):
    train, valid = labelled_rows()
    labels = np.zeros(10, dtype=int)
    labels[[2, 4, 7]] = 1
    p = AnomalyPipeline()
    p.set_stages([[("fixed", Scores(scores))]])
    p.execute(train, valid, labels, n_jobs=1, random_state=0)
    cut = getattr(p, SCORER).get_best_thresholds()
    assert p.best_score == 1.0 and np.all(cut == scores[labels == 1].min(axis=0))
    np.testing.assert_array_equal(p.get_best_thresholds(), np.nextafter(cut, -np.inf))
    flags = p.predict(valid)
    assert flags.shape == (10, 1 if scores.ndim == 1 else 2)
    np.testing.assert_array_equal(flags == -1, np.broadcast_to((labels == 1)[:, None], flags.shape))


class Labeller(BaseEstimator):
    """A detector whose predict gives labels: -1 for rows far from the origin, else 1 (or 0 / 1 with `zero_one`)."""

    def __init__(self, zero_one=False):
        self.zero_one = zero_one

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        far = np.abs(np.asarray(X)).max(axis=1) > 3
        return far.astype(int) if self.zero_one else np.where(far, -1, 1)


@pytest.mark.parametrize("stages, text", [
    ([[("iforest", IsolationForest())]], r"candidate 'iforest' \(IsolationForest\): predict gives labels"),
    ([[("gm", detectors()[0][1]), ("lof", LocalOutlierFactor(novelty=True))]],
     r"candidate 'lof' \(LocalOutlierFactor\): predict gives labels"),
    ([[("scale", StandardScaler())], [IsolationForest()]],
     r"candidate 'IsolationForest' \(IsolationForest\): predict gives labels"),
    ([[("piped", Pipeline([("scale", StandardScaler()), ("forest", IsolationForest())]))]],
     r"candidate 'piped' \(Pipeline\): predict gives labels"),
])
def test_outlier_detectors_are_refused_before_the_search(monkeypatch, stages, text):
    searched = []
    monkeypatch.setattr(DRELLPipeline, "execute", lambda self, **kw: searched.append(kw) or (None, None))
    train, valid = labelled_rows()
    p = AnomalyPipeline()
    p.set_stages(stages)
    with pytest.raises(TypeError, match=text) as e:
        p.execute(train, valid, [0] * 9 + [1], random_state=0)
    assert "wrap it in GeneralizedAnomalyModel(" in str(e.value) and "score_sign=-1" in str(e.value)
    assert searched == [] and p.cv is None and p.get_best_thresholds() is None


@pytest.mark.parametrize("zero_one", [False, True])
def test_a_best_model_whose_predict_returns_labels_is_named(zero_one):
    train, valid = labelled_rows()
    valid.iloc[[3, 8]] += 6.0
    labels = np.zeros(10, dtype=int)
    labels[[3, 8]] = 1
    p = AnomalyPipeline()
    p.set_stages([[("labeller", Labeller(zero_one))]])
    if zero_one:  # 0 / 1 with 1 for an anomaly are scores in the right sense
        p.execute(train, valid, labels, n_jobs=1, random_state=0)
        np.testing.assert_array_equal(p.predict(valid)[:, 0] == -1, labels == 1)
        return
    with pytest.raises(ValueError, match=r"candidate 'labeller' \(Labeller\): predict returned labels "
                                         r"\(only the values -1 and 1\), but the search needs anomaly scores"):
        p.execute(train, valid, labels, n_jobs=1, random_state=0)
    assert p.get_best_thresholds() is None


TRAIN, VALID = labelled_rows(6, 4)
LABELS = np.array([0, 1, 0, 1])


@pytest.mark.parametrize("trainX, validX, validy, error, text", [
    (TRAIN.values, VALID, LABELS, TypeError, r"execute\(\): argument 'trainX' must be DataFrame, not ndarray"),
    (TRAIN, VALID.values, LABELS, TypeError, r"argument 'validX' must be DataFrame, not ndarray"),
    (TRAIN, VALID["a"], LABELS, TypeError, r"argument 'validX' must be DataFrame, not Series"),
    (TRAIN, VALID, pd.DataFrame({"y": LABELS}), ValueError,
     r"argument 'validy' must be one-dimensional \(one 0/1 label per row of validX\), not a DataFrame of shape "
     r"\(4, 1\); pass its label column, e\.g\. validy\.iloc\[:, 0\]"),
    (TRAIN, VALID, LABELS.reshape(-1, 1), ValueError,
     r"'validy' must be one-dimensional .*got ndarray of shape \(4, 1\)"),
    # the labels' own check first: None has neither class
    (TRAIN, VALID, None, Exception, r"^validy must have some samples from positive and negative classes$"),
    (TRAIN, VALID.values, [1, 1, 1, 1], Exception, r"^validy must have some samples from positive and negative "
                                                   r"classes$"),
    (TRAIN, VALID, np.array([[-1], [1]]), Exception, r"^validy must have 0 and 1 class labels$"),
    (TRAIN, None, LABELS, TypeError, r"argument 'validX' must be DataFrame, not NoneType"),
    (TRAIN, VALID, [0, 1, 0], ValueError, r"execute\(\): validy has 3 labels but validX has 4 rows"),
    (TRAIN, VALID, [0, 1, 0, 1, 1], ValueError, r"validy has 5 labels but validX has 4 rows"),
])
def test_search_inputs_are_checked_before_any_state_is_kept(monkeypatch, trainX, validX, validy, error, text):
    searched = []
    monkeypatch.setattr(DRELLPipeline, "execute", lambda self, **kw: searched.append(kw) or (None, None))
    p = AnomalyPipeline()
    with pytest.raises(error, match=text):
        p.execute(trainX, validX, validy, random_state=0)
    assert searched == [] and p.cv is None and p.label_column is None and p.scoring is None


@pytest.mark.parametrize("validy", [
    list(LABELS), tuple(LABELS), LABELS.astype(float), pd.Series(LABELS, index=[9, 7, 5, 3]),
    [False, True, False, True]])
def test_search_accepts_one_dimensional_labels(monkeypatch, validy):
    searched = []
    monkeypatch.setattr(DRELLPipeline, "execute", lambda self, **kw: searched.append(kw) or (None, None))
    AnomalyPipeline().execute(TRAIN, VALID, validy, random_state=0)
    assert searched[0]["X"]["drell_anomaly_label"].tolist() == [0] * 6 + [0, 1, 0, 1]


def test_anomaly_db_names_its_own_arguments():
    with pytest.raises(TypeError, match=r"_get_anomaly_db\(\): argument 'X_test' must be DataFrame, not ndarray"):
        AnomalyPipeline()._get_anomaly_db(TRAIN, VALID.values, LABELS, None)
    with pytest.raises(ValueError, match=r"argument 'y_test' must be one-dimensional .* not a DataFrame"):
        AnomalyPipeline()._get_anomaly_db(TRAIN, VALID, pd.DataFrame({"y": LABELS}), None)


# ------------------------------------------------------------------ the README's search example

def test_readme_search_example_flags_the_injected_anomalies():
    import numpy as np, pandas as pd
    from sklearn.ensemble import IsolationForest
    from sklearn.neighbors import LocalOutlierFactor
    from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
    from zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline import AnomalyPipeline

    rng = np.random.default_rng(0)
    train = pd.DataFrame(rng.normal(size=(400, 2)), columns=["a", "b"])  # normal rows only
    valid = pd.DataFrame(rng.normal(size=(200, 2)), columns=["a", "b"])
    labels = np.zeros(200, dtype=int)  # 1 anomaly, 0 normal
    labels[[20, 60, 100, 140, 180]] = 1
    valid.loc[labels == 1] += 8.0  # five large anomalies
    search = AnomalyPipeline()
    search.set_stages([[  # models whose predict gives scores, higher meaning more anomalous
        ("iforest", GeneralizedAnomalyModel(IsolationForest(random_state=0),
                                            predict_function="decision_function", score_sign=-1)),
        ("lof", GeneralizedAnomalyModel(LocalOutlierFactor(novelty=True),
                                        predict_function="decision_function", score_sign=-1))]])
    search.execute(train, valid, labels, n_jobs=1, random_state=0)
    flags = search.predict(valid)  # (200, 1) int64: -1 anomaly, 1 normal
    print(np.flatnonzero(flags[:, 0] == -1))  # [ 20  60 100 140 180]

    assert flags.shape == (200, 1) and flags.dtype == np.int64
    flagged = flags[:, 0] == -1
    assert flagged[labels == 1].sum() >= 4 and flagged[labels == 0].sum() <= 3
