"""OOB: out-of-bag errors against a literal accumulation, training errors reproduced by
scoring the training table, the labels, and the failure cases."""
import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.ensemble._forest import _generate_unsampled_indices
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.oob import OOB


def literal_errors(model, X, y):
    X32 = np.array(X, dtype=np.float32)
    n = y.shape[0]
    preds = [[] for _ in range(n)]
    for member in model:
        rows = _generate_unsampled_indices(member.random_state, n, n)
        for r, p in zip(rows, member.predict(X32[rows], check_input=False)):
            preds[r].append(p)
    # the square as the correctly rounded product (a power function may be off by one unit)
    return np.array([sum((p - y[r]) * (p - y[r]) / len(v) for p in v) if v else 0.0 for r, v in enumerate(preds)])


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(8)
    base = rng.normal(size=(200, 1))
    return np.hstack([base, 2 * base + 0.1 * rng.normal(size=(200, 1)), rng.normal(size=(200, 1))])


@pytest.fixture(scope="module")
def fitted(table):
    return OOB().fit(table)


def test_errors_equal_the_literal_accumulation_and_the_training_errors_come_back(table, fitted):
    assert len(fitted._internal_trained_model) == 3 and all(len(m.estimators_) == 10 for m in
                                                            fitted._internal_trained_model)
    scores = fitted.anomaly_score(table)
    total = 0
    for i, (model, scaler) in enumerate(zip(fitted._internal_trained_model, fitted._internal_minmax_scaler_error)):
        inputs, target = np.delete(table, i, axis=1), table[:, i]
        errors = fitted._get_per_sample_oob_error(i, inputs, target)
        np.testing.assert_array_equal(errors, literal_errors(model, inputs, target))  # bit for bit
        scaled = scaler.transform(errors.reshape(-1, 1))
        assert scaled.min() == pytest.approx(0) and scaled.max() == pytest.approx(1)
        total = total + scaled
    np.testing.assert_array_equal(scores, total / 3)
    assert scores.shape == (200, 1)
    np.testing.assert_array_equal(fitted.decision_function(table), scores)
    frame = OOB().fit(pd.DataFrame(table, columns=list("abc")))
    np.testing.assert_array_equal(frame.anomaly_score(pd.DataFrame(table)), scores)


def test_labels_threshold_and_lone_rows(table, fitted):
    det = OOB(anomaly_threshold=0.3)
    det.__dict__.update({k: v for k, v in vars(fitted).items() if k.startswith("_internal")})
    s = det.anomaly_score(table)
    labels = det.predict(table)
    assert labels.shape == (200, 1) and labels.dtype == np.float64 and set(np.unique(labels)) <= {-1.0, 1.0}
    np.testing.assert_array_equal(labels, np.where(s > 0.3, -1.0, 1.0))
    det.anomaly_threshold = float(np.sort(s.ravel())[-3])  # equal to the threshold: normal
    assert (det.predict(table) == -1).sum() == 2
    # a lone row: every replayed draw takes it, so no member leaves it out
    assert det._get_per_sample_oob_error(0, table[:1, 1:], table[:1, 0])[0] == 0.0


def test_failures_keep_the_previous_model(table, fitted):
    det = OOB().fit(table)
    models = det._internal_trained_model
    bad = table.copy()
    bad[3, 2] = np.nan
    with pytest.raises(ValueError):
        det.fit(bad)
    assert det._internal_trained_model is models
    np.testing.assert_array_equal(det.anomaly_score(table), fitted.anomaly_score(table))
    with pytest.raises(ValueError, match="at least two columns"):
        OOB().fit(table[:, :1])
    with pytest.raises(ValueError, match="X has 2 columns, but OOB was fitted on 3 columns"):
        det.anomaly_score(table[:, :2])
    with pytest.raises(NotFittedError):
        OOB().predict(table)


def test_default_base_model():
    a, b = OOB(), OOB()
    forest = a.base_model
    assert isinstance(forest, RandomForestRegressor) and forest.get_params()["max_features"] == 0.333333
    assert forest.get_params()["min_samples_leaf"] == 30 and forest.oob_score and forest.random_state == 42
    assert not hasattr(forest, "estimators_") and "base_model" not in repr(a) and a.base_model is not b.base_model
