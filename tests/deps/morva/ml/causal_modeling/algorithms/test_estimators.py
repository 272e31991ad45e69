"""CausalityEstimator: the base of the causal estimators, with abstract markers that are reported
but not enforced and a constructor that accepts anything and lists no parameter."""
import abc
import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone

from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.estimators import CausalityEstimator


def test_class_shape_bases_metaclass_and_operation_order():
    assert CausalityEstimator.__bases__ == (BaseEstimator,)
    assert type(CausalityEstimator) is type and not isinstance(CausalityEstimator, abc.ABCMeta)
    own = [k for k in vars(CausalityEstimator) if not k.startswith("__") or k == "__init__"]
    assert own == ["__init__", "fit", "get_weighted_causes"]
    for name in ("fit", "get_weighted_causes"):
        assert str(inspect.signature(getattr(CausalityEstimator, name))) == "(self, *argv, **kwargs)"
        assert getattr(CausalityEstimator, name).__isabstractmethod__ is True
    assert not inspect.isabstract(CausalityEstimator)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, "two"), {"three": 3})])
def test_constructor_accepts_anything_and_stores_nothing(args, kwargs):
    est = CausalityEstimator(*args, **kwargs)
    assert vars(est) == {}


@pytest.mark.parametrize("method, args, kwargs", [
    ("fit", (np.zeros((4, 2)),), {}),
    ("fit", (), {"anything": object()}),
    ("get_weighted_causes", (), {}),
    ("get_weighted_causes", (1, 2), {"k": 3}),
])
def test_operations_raise_the_bare_not_implemented_error(method, args, kwargs):
    with pytest.raises(NotImplementedError) as info:
        getattr(CausalityEstimator(), method)(*args, **kwargs)
    assert info.value.args == () and str(info.value) == ""


def test_protocol_of_the_base_lists_no_parameter():
    est = CausalityEstimator(5, a=1)
    assert est.get_params() == {} and repr(est) == "CausalityEstimator()"
    twin = clone(est)
    assert type(twin) is CausalityEstimator and twin is not est
    restored = pickle.loads(pickle.dumps(est))
    assert type(restored) is CausalityEstimator and vars(restored) == {}


class FitOnly(CausalityEstimator):
    def __init__(self, alpha=0.05, depth=2):
        super().__init__()
        self.alpha = alpha
        self.depth = depth

    def fit(self, X):
        self.A_pred = np.asarray(X).sum()
        return self


class NoConstructor(CausalityEstimator):
    pass


def test_incomplete_subclasses_instantiate_fit_and_keep_the_raising_operation():
    est = FitOnly(alpha=0.1)
    assert est.fit([[1, 2]]) is est and est.A_pred == 3
    with pytest.raises(NotImplementedError):
        est.get_weighted_causes(0)
    assert est.get_params() == {"alpha": 0.1, "depth": 2} and repr(est) == "FitOnly(alpha=0.1)"
    assert clone(est).get_params() == {"alpha": 0.1, "depth": 2}
    assert pickle.loads(pickle.dumps(est)).A_pred == 3
    bare = NoConstructor(1, x=2)
    assert bare.get_params() == {} and repr(bare) == "NoConstructor()" and type(clone(bare)) is NoConstructor
    with pytest.raises(NotImplementedError):
        bare.fit(None)
