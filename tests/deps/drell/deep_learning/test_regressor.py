"""The deep-learning regressor stand-in: construction raises an ImportError naming TensorFlow."""
import inspect

import pytest

from zentra_ts_libs.deps.drell.deep_learning.regressor import DNNRegressor


def test_construction_names_tensorflow():
    assert list(inspect.signature(DNNRegressor).parameters)[:2] == ["input_dimension", "output_dimension"]
    with pytest.raises(ImportError, match="TensorFlow"):
        DNNRegressor(input_dimension=(2,), output_dimension=1)
