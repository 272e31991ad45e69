"""The detector base: scikit-learn's parameter protocol from the subclass and the
exogenous rows."""
import numpy as np

from zentra_ts_libs.anomaly_detection.estimators.api.base import TSADEstimator


class Detector(TSADEstimator):
    def __init__(self, a=1, **kwargs):
        self.a = a


def test_parameters_come_from_the_subclass_signature():
    assert Detector(a=3).get_params() == {"a": 3}
    assert vars(TSADEstimator()) == {}


def test_exogenous_matrix_has_one_row_per_table_row():
    X = np.arange(12).reshape(4, 3)
    m = Detector()._get_exogenous_matrix(X.tolist(), [2, 0], -1)
    np.testing.assert_array_equal(m, X[:, [2, 0]])
    np.testing.assert_array_equal(m[-1], [11, 9])
