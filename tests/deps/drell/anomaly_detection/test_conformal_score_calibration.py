"""Conformal calibration: quantiles, the two calibrators, and the conformal threshold against
the quadratic route of its definition."""
import numpy as np
import pytest
from sklearn.base import TransformerMixin, BaseEstimator

from zentra_ts_libs.deps.drell.anomaly_detection.conformal_score_calibration import (
    ConformalAnomalyScore2Prob, VanillaAnomalyScore2Prob, conformal_percentile, get_ad_threshold)


def quadratic_threshold(train_score, prob=0.99):
    """The definition: one level per distinct score, every score against every quantile."""
    m = len(np.unique(train_score))
    levels = np.linspace(0, 1, m)
    n = len(train_score)
    quantiles = [np.quantile(train_score, min(np.ceil((n + 1) * ((100 * (1 - a)) / 100)) / n, 1), method="higher")
                 for a in levels]
    values = []
    for s in train_score:
        exceeded = np.array([s > q for q in quantiles])
        exceeded[-1] = True
        values.append(np.min(levels[exceeded]))
    p = 1 - np.array(values)
    if np.any(p > prob):
        return np.min(train_score[p >= prob])
    return np.max(train_score)


@pytest.mark.parametrize("percentile,expected", [(90, 10), (50, 7), (0, 1), (100, 10)])
def test_conformal_percentile(percentile, expected):
    assert conformal_percentile(np.arange(1, 11), percentile) == expected
    assert conformal_percentile([4.5], percentile) == 4.5
    np.testing.assert_array_equal(conformal_percentile(np.arange(1, 11), np.array([90, 0])), [10, 1])


def test_calibrators():
    healthy = np.arange(1, 10)
    conf = ConformalAnomalyScore2Prob()
    assert type(conf).__bases__ == (TransformerMixin, BaseEstimator)
    np.testing.assert_array_equal(conf.outlier_levels, np.linspace(0, 1, 121))
    assert conf.fit(healthy) is conf and len(conf.quantile_list_) == len(conf.alpha_list_) == 121
    out = conf.transform([10, 1, 0, 9])
    assert out.dtype == np.float64 and out[0] == 0.0 and out[1] == 1.0 and out[2] == 1.0 and out[3] > 0
    np.testing.assert_array_equal(conf.fit_transform(healthy), conf.transform(healthy))
    empty = ConformalAnomalyScore2Prob(outlier_levels=[]).fit(healthy)
    assert empty.alpha_list_ == [] and empty.quantile_list_ == []
    with pytest.raises(IndexError):
        empty.transform([1.0])
    unordered = ConformalAnomalyScore2Prob(outlier_levels=[0.5, 0.1, 0.9]).fit(healthy)
    assert list(unordered.transform([100, -1])) == [0.1, 0.9]  # the smallest exceeded; else the last listed
    van = VanillaAnomalyScore2Prob().fit(healthy)
    np.testing.assert_array_equal(van.transform([5, 100]), [0.5, 0.9])
    np.testing.assert_array_equal(VanillaAnomalyScore2Prob(conformal=False).fit(healthy).transform([5, 100]),
                                  [5 / 9, 1.0])
    with pytest.raises(TypeError):
        VanillaAnomalyScore2Prob().fit(list(healthy)).transform([1.0])
    with pytest.raises(AttributeError):
        ConformalAnomalyScore2Prob().transform([1.0])
    a, b = ConformalAnomalyScore2Prob(), ConformalAnomalyScore2Prob()
    assert a.outlier_levels is not b.outlier_levels and "outlier_levels" not in repr(a)


@pytest.mark.parametrize("prob,expected", [(0.99, 994), (0.95, 954), (1.0, 1000), (1.5, 1000), (-0.1, 1)])
def test_thresholds_of_the_examples(prob, expected):
    assert get_ad_threshold(np.arange(1, 1001), prob=prob) == expected


@pytest.mark.parametrize("case", ["continuous", "repeats", "few", "constant", "single"])
def test_threshold_equals_the_quadratic_route(case):
    rng = np.random.default_rng(5)
    scores = {"continuous": rng.normal(size=700), "repeats": np.round(rng.exponential(size=600), 1),
              "few": rng.integers(0, 100, size=300).astype(float), "constant": np.full(50, 3.25),
              "single": np.array([7.0])}[case]
    for prob in (0.99, 0.9, 0.5):
        got = get_ad_threshold(scores, prob)
        assert got == quadratic_threshold(scores, prob) and got in scores
    if case == "few":
        assert get_ad_threshold(scores) == scores.max()  # at most 100 distinct scores at 0.99
    with pytest.raises(ValueError):
        get_ad_threshold(np.array([]))
