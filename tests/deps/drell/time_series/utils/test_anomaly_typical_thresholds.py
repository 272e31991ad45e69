"""The anomaly score functions at their typical thresholds: a clear spike is flagged, little else is."""
import numpy as np
import pytest

from zentra_ts_libs.deps.drell.time_series.utils import anomaly


@pytest.mark.parametrize("func, setting", [(anomaly.chi_square_score, 10), (anomaly.q_score, 1e-5),
                                           (anomaly.window_score, 4), (anomaly.adaptive_window_score, 4)],
                         ids=["chi_square", "q", "window", "adaptive_window"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_spike_is_flagged_and_at_most_two_percent_of_the_rest(func, setting, seed):
    e = np.random.default_rng(seed).normal(size=(1000, 1))
    e[:5] = np.nan
    e[600] += 8.0
    scores, thresholds = func(e, 10, setting)
    flagged = scores[:, 0] > thresholds.reshape(scores.shape)[:, 0]
    assert flagged[600]
    assert np.delete(flagged, 600).mean() <= 0.02
    assert np.isnan(scores[:5]).all() and not flagged[:5].any()


@pytest.mark.parametrize("tail", [0, 1, 4, -1e-3])
def test_q_score_takes_a_tail_probability(tail):
    with pytest.raises(ValueError, match="tail probability"):
        anomaly.q_score(np.ones((5, 1)), 3, tail)


def test_the_chi_square_level_is_local_and_its_scale_global():
    e = np.concatenate([np.random.default_rng(0).normal(size=200), np.full(20, 5.0)]).reshape(-1, 1)
    s, _ = anomaly.chi_square_score(e, 10, 10)
    assert s[200, 0] > 10 and (s[212:, 0] < 1e-6).all()  # the shifted level is followed within a window
