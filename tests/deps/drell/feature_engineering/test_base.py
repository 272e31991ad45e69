"""The transformer base classes."""
import pickle

from sklearn.base import BaseEstimator, TransformerMixin, clone

from zentra_ts_libs.deps.drell.feature_engineering.base import DataTransformer, TargetTransformer


class Scaled(DataTransformer):
    def __init__(self, factor=2):
        self.factor = factor  # the base constructor is never called

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return [v * self.factor for v in X]


class Marked(Scaled, TargetTransformer):
    pass


def test_data_transformer_protocol():
    assert DataTransformer.__bases__ == (BaseEstimator, TransformerMixin)
    s = Scaled(3)
    assert s.get_params() == {"factor": 3} and clone(s).factor == 3
    assert s.fit_transform([1, 2]) == [3, 6]
    assert repr(s) == "Scaled(factor=3)"
    assert vars(DataTransformer()) == {}


def test_target_transformer_is_a_plain_marker():
    assert TargetTransformer.__bases__ == (object,)
    assert [n for n in vars(TargetTransformer) if not n.startswith("__")] == []
    m = Marked()
    assert isinstance(m, TargetTransformer) and m.get_params() == {"factor": 2}
    assert isinstance(pickle.loads(pickle.dumps(m)), TargetTransformer)
