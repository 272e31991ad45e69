"""AnomalyEnsembler: the stacked table of the first-level detectors, the second-level scores and
labels, repeatability and the unchanged input."""
import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector import (
    NearestNeighborAnomalyModel)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.score_ensembler import AnomalyEnsembler


@pytest.fixture(scope="module")
def table():
    return np.random.default_rng(6).normal(size=(70, 3))


@pytest.mark.parametrize("predict_only, width", [(False, 3 + 7), (True, 3 + 3)])
def test_stacked_widths_and_columns(table, predict_only, width):
    ens = AnomalyEnsembler(predict_only=predict_only)
    before = table.copy()
    assert ens.fit(table, y=np.ones(70)) is ens
    assert ens.tree_.n_features_in_ == width
    assert isinstance(ens.mdl3_, NearestNeighborAnomalyModel) and hasattr(ens.mdl3_, "train_score_")
    assert ens.mdl1_.random_state == 42 and ens.tree_.random_state == 42 and ens.mdl4_.novelty is True
    m1, m2, m3, m4 = ens.mdl1_, ens.mdl2_, ens.mdl3_, ens.mdl4_
    cols = [table, m1.predict(table)[:, None]]
    if not predict_only:
        cols.append(m1.decision_function(table)[:, None])
    cols.append(m2.predict(table)[:, None])
    if not predict_only:
        cols += [m2.decision_function(table)[:, None], m3.decision_function(table)[:, None]]
    cols.append(m4.predict(table)[:, None])
    if not predict_only:
        cols.append(m4.decision_function(table)[:, None])
    stacked = np.hstack(cols)
    np.testing.assert_allclose(ens.anomaly_score(table), -ens.tree_.decision_function(stacked))
    np.testing.assert_array_equal(table, before)


def test_predict_only_without_a_truth_value(table):
    with pytest.raises(ValueError, match="truth value of an array with more than one element is ambiguous"):
        AnomalyEnsembler(predict_only=np.array([True, False])).fit(table)


def test_scores_labels_and_repeatability(table):
    ens = AnomalyEnsembler(random_state=42).fit(table)
    X = np.vstack([table[:10], [[5.0, -5.0, 5.0]]])
    s = ens.anomaly_score(X)
    np.testing.assert_array_equal(ens.decision_function(X), s)
    np.testing.assert_array_equal(ens._internal_score(X, mode="anything"), s)
    labels = ens.predict(X)
    assert labels.dtype.kind == "i" and set(labels) <= {-1, 1}
    np.testing.assert_array_equal(labels == -1, s > 0)
    assert labels[-1] == -1
    np.testing.assert_array_equal(AnomalyEnsembler(random_state=42).fit(table).anomaly_score(X), s)
    np.testing.assert_allclose(AnomalyEnsembler().fit(pd.DataFrame(table)).anomaly_score(pd.DataFrame(X)), s)


def test_changed_predict_only_and_unfitted_scoring_fail(table):
    ens = AnomalyEnsembler().fit(table)
    ens.set_params(predict_only=True)
    with pytest.raises(ValueError):
        ens.anomaly_score(table)
    with pytest.raises(AttributeError):
        AnomalyEnsembler().anomaly_score(table)
