"""Translation_residual_detector: source columns per target, the residual score, the printed
fallback to MLPRegressor and the refused settings."""
import warnings

import numpy as np
import pytest
from sklearn.exceptions import DataConversionWarning

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.translation_residual_detector import (
    Translation_residual_detector)


class Exact:
    """Predicts the target column exactly, except `off` added to row `row`."""

    def __init__(self, truth, off=0.0, row=0, two_d=False):
        self.truth, self.off, self.row, self.two_d = truth, off, row, two_d

    def predict(self, src):
        out = self.truth.copy()
        out[self.row] += self.off
        return out.reshape(-1, 1) if self.two_d else out


@pytest.mark.parametrize("two_d", [False, True])
def test_a_row_off_by_three_scores_three(two_d):
    X = np.random.default_rng(0).normal(size=(6, 4))
    det = Translation_residual_detector(target_columns=[3, 0, 2])
    det.graph = {3: (Exact(X[:, 3], two_d=two_d), None), 0: (Exact(X[:, 0], 3.0, 4, two_d), None),
                 2: (Exact(X[:, 2], two_d=two_d), None)}
    out = det.predict(X)
    assert out.shape == (6,) and out.dtype == np.float64
    np.testing.assert_allclose(out, [0, 0, 0, 0, 3.0, 0], atol=1e-12)
    np.testing.assert_array_equal(det.anomaly_score(X), out)


def test_fit_trains_on_the_other_targets_and_prints_the_fallback(capsys):
    rng = np.random.default_rng(1)
    base = rng.normal(size=(80, 1))
    X = np.hstack([base, rng.normal(size=(80, 1)), 2 * base, -base])
    det = Translation_residual_detector(target_columns=[3, 0, 2])
    seen = []
    original = type(det)._covariate_model

    def recording(self, src, tgt):
        seen.append((src.copy(), tgt.copy()))
        return original(self, src, tgt)

    det._covariate_model = recording.__get__(det)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert det.fit(X, "ignored") is det
    # the one-column target is the design: the perceptron's word on it is not passed on
    assert not [w for w in caught if issubclass(w.category, DataConversionWarning)]
    np.testing.assert_array_equal(seen[1][0], X[:, [3, 2]])  # column 0 from 3 and 2, in that order
    np.testing.assert_array_equal(seen[2][0], X[:, [3, 0]])
    assert seen[0][1].shape == (80, 1)
    assert list(det.graph) == [3, 0, 2]
    printed = capsys.readouterr().out.splitlines()
    assert len(printed) == 3 and all("TensorFlow" in line for line in printed)
    assert type(det.graph[0][0]).__name__ == "MLPRegressor"
    scores = det.anomaly_score(X)
    changed = X.copy()
    changed[:, 1] = 100.0  # not a target: no effect
    np.testing.assert_array_equal(det.anomaly_score(changed), scores)
    broken = X.copy()
    broken[5, 0] += 3.0
    assert det.anomaly_score(broken)[5] > scores[5]


@pytest.mark.parametrize("targets, error", [(None, TypeError), ([1], ValueError), ((0, 1), TypeError)])
def test_refused_target_settings(targets, error):
    with pytest.raises(error, match="target_columns"):
        Translation_residual_detector(target_columns=targets).fit(np.zeros((5, 3)))


def test_scoring_before_fit_and_unknown_target():
    with pytest.raises(AttributeError):
        Translation_residual_detector(target_columns=[0, 1]).predict(np.zeros((3, 2)))
    det = Translation_residual_detector(target_columns=[0, 1])
    det.graph = {0: (Exact(np.zeros(3)), None)}
    with pytest.raises(KeyError):
        det.predict(np.zeros((3, 2)))
