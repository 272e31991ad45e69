import pickle

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeRegressor

from zentra_ts_libs.deps.drell.utils.estimator_type_checks import (
    BuildFnWrapper,
    check_model_type_is_dl,
    check_object_is_estimator,
    get_estimator_meta_attributes,
)
from zentra_ts_libs.deps.drell.utils.pass_through import NoOp

from keras_fakes import KerasClassifier, KerasRegressor, fake_scikeras  # noqa: F401


class SubRegressor(KerasRegressor):
    pass


@pytest.mark.parametrize(
    "obj, is_estimator",
    [(Ridge(), True), (Pipeline([("n", NoOp())]), True), (NoOp(), True), ("Ridge", False), (None, False),
     (KerasRegressor(), False)],
)
def test_without_scikeras(obj, is_estimator):
    assert check_model_type_is_dl(obj) is False
    assert check_object_is_estimator(obj) is is_estimator


@pytest.mark.parametrize(
    "obj, is_dl, is_estimator",
    [
        (KerasClassifier(), True, True),
        (KerasRegressor(), True, True),
        (SubRegressor(), True, True),
        (Ridge(), False, True),
        ("text", False, False),
        (3, False, False),
    ],
)
def test_with_scikeras(fake_scikeras, obj, is_dl, is_estimator):
    assert check_model_type_is_dl(obj) is is_dl
    assert check_object_is_estimator(obj) is is_estimator


def test_instance_test_errors_pass_to_the_caller(fake_scikeras):
    class Meta(type):
        def __instancecheck__(cls, obj):
            raise RuntimeError("instance test failed")

    fake_scikeras.KerasRegressor = Meta("KerasRegressor", (), {})
    with pytest.raises(RuntimeError, match="instance test failed"):
        check_model_type_is_dl(object())


def test_build_fn_wrapper():
    def build(a, b=0):
        return ("built", a, b)

    holder = BuildFnWrapper(build)
    assert holder.func is build and holder.__call__ is build
    assert holder(1, b=2) == build(1, b=2) == ("built", 1, 2)
    assert callable(holder) and type(holder).__bases__ == (object,)
    with pytest.raises(TypeError):
        holder()
    with pytest.raises(AttributeError):
        holder.__call__ = len
    assert pickle.loads(pickle.dumps(BuildFnWrapper(len)))([1, 2]) == 2


class Holder:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Raising:
    @property
    def coef_(self):
        raise RuntimeError("unreadable")

    alpha_ = 0.5


class BadArray(np.ndarray):
    def tolist(self):
        raise RuntimeError("no list")


def test_meta_attributes_absent():
    assert get_estimator_meta_attributes(LinearRegression()) is None
    assert get_estimator_meta_attributes(5) is None
    assert get_estimator_meta_attributes(Raising()) == {"alpha_": 0.5}


def test_meta_attributes_values_and_order():
    tree = object()
    est = Holder(intercept_=1.5, coef_=np.array([[1.0, 2.0], [3.0, 4.0]]), tree_=tree, n_outputs_=[1])
    out = get_estimator_meta_attributes(est)
    assert list(out) == ["coef_", "intercept_", "tree_", "n_outputs_"]
    assert out["coef_"] == [[1.0, 2.0], [3.0, 4.0]] and out["intercept_"] == 1.5
    assert out["tree_"] is tree and out["n_outputs_"] is est.n_outputs_


def test_meta_attributes_of_fitted_estimators():
    X = np.arange(20.0).reshape(10, 2)
    y = X @ [1.0, -1.0] + 3
    lin = get_estimator_meta_attributes(LinearRegression().fit(X, y))
    assert set(lin) == {"coef_", "intercept_"} and isinstance(lin["coef_"], list)
    fitted = DecisionTreeRegressor(random_state=0).fit(X, y)
    tree = get_estimator_meta_attributes(fitted)
    assert list(tree) == ["tree_", "feature_importances_", "n_outputs_"]
    assert tree["tree_"] is fitted.tree_ and isinstance(tree["feature_importances_"], list)


def test_meta_attributes_list_conversion_error_passes():
    with pytest.raises(RuntimeError, match="no list"):
        get_estimator_meta_attributes(Holder(coef_=np.zeros(2).view(BadArray)))
