"""The anomaly score functions: the call forms and result shapes the anomaly pipelines rely on."""
import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.time_series.utils import anomaly

PAIRED = [anomaly.chi_square_score, anomaly.q_score, anomaly.window_score, anomaly.adaptive_window_score]


def errors(rows=60, cols=1, head=5, seed=0):
    rng = np.random.default_rng(seed)
    e = np.abs(rng.normal(size=(rows, cols))) * 0.1
    e[40] += 3.0  # one clear anomaly
    e[:head] = np.nan
    return e


@pytest.mark.parametrize("func", PAIRED, ids=lambda f: f.__name__)
@pytest.mark.parametrize("cols", [1, 3])
def test_two_members_row_aligned_nan_head_kept_and_harmless(func, cols):
    e = errors(cols=cols)
    setting = 1e-3 if func is anomaly.q_score else 3  # q_score takes a tail probability
    result = func(e, 10, setting)
    assert isinstance(result, tuple) and len(result) == 2
    scores, thresholds = result
    assert scores.shape == (60, 1) and thresholds.size == scores.size
    assert np.isnan(scores[:5]).all() and not np.isnan(scores[7:]).any()
    # the NaN head does not enter the windows: scoring the rows without it gives the same values
    tail_scores, tail_thr = func(e[5:], 10, setting)
    np.testing.assert_allclose(scores[5:], tail_scores, equal_nan=True)
    np.testing.assert_allclose(thresholds.reshape(scores.shape)[7:], tail_thr[2:])
    assert scores[40, 0] > thresholds.reshape(scores.shape)[40, 0]  # the spike is anomalous


def test_a_nan_row_in_the_middle_scores_nan_and_is_skipped_by_later_windows():
    e = errors(head=0)
    with_gap = e.copy()
    with_gap[20] = np.nan
    s, _ = anomaly.chi_square_score(with_gap, 10, 10)
    assert np.isnan(s[20, 0])
    assert np.isfinite(s[21:]).all()


def test_one_dimensional_errors_are_one_column_and_bad_arguments_are_refused():
    e = errors()
    np.testing.assert_array_equal(anomaly.q_score(e[:, 0], 10, 1e-5)[0], anomaly.q_score(e, 10, 1e-5)[0])
    with pytest.raises(ValueError, match="observation_window must not be negative"):
        anomaly.window_score(e, -1, 4)
    with pytest.raises(ValueError, match="one- or two-dimensional"):
        anomaly.chi_square_score(np.zeros((2, 2, 2)), 10, 10)


def test_contextual_segments_by_position_and_by_keyword():
    e = errors()
    positional = anomaly.contextual_score(e, 10, 8.0)
    keywords = anomaly.contextual_score(e, scoring_threshold=8.0, observation_window=10)
    assert len(anomaly.contextual_score(e, 10)) >= len(positional)  # default threshold 3
    assert positional == keywords
    assert [(a, b) for a, b, _ in positional] == [(40, 40)]
    assert positional[0][2] > 8.0
    frame = pd.DataFrame(positional)  # a data-frame constructor accepts it
    assert frame.shape == (1, 3)
    assert anomaly.contextual_score(np.zeros((0, 1)), 10) == []
