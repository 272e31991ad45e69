import collections
import copy

import numpy as np
import pytest
from sklearn.linear_model import Ridge

from zentra_ts_libs.deps.drell.utils.deep_copying import deeper_copy

from keras_fakes import FakeNetwork, KerasClassifier, KerasRegressor, fake_scikeras, fake_tensorflow  # noqa: F401


def network():
    return FakeNetwork(["dense", "dense"], weights=[np.ones(2), np.zeros(1)], optimizer=object(), loss="mse")


def fitted(cls=KerasRegressor):
    wrapper = cls(epochs=3)
    wrapper.model_ = network()
    return wrapper


def assert_compiled_clone(clone, source):
    assert isinstance(clone, FakeNetwork) and clone is not source
    assert clone.layers == source.layers and clone.layers is not source.layers
    assert all(np.array_equal(a, b) for a, b in zip(clone.weights, source.weights))
    assert clone.compiled_with == ((source.optimizer, source.loss), {})
    assert clone.compiled_with[0][0] is source.optimizer


class Step:
    """An estimator-like object whose class text holds "keras.wrappers"."""

    def __init__(self, fitted):
        if fitted:
            self.model_ = network()


Step.__module__ = "tests.keras.wrappers"


class UnreadableModel(KerasRegressor):
    @property
    def model_(self):
        raise RuntimeError("not readable")


@pytest.mark.parametrize(
    "model_type, wrapper",
    [("regression", KerasRegressor), ("classification", KerasClassifier), ("other", None), (None, None)],
)
def test_fitted_wrapper_is_rebuilt_around_a_cloned_network(fake_scikeras, fake_tensorflow, model_type, wrapper):
    source = fitted(KerasClassifier)
    name, out = deeper_copy(("step", source), model_type)
    assert name == "step"
    if wrapper is None:
        assert_compiled_clone(out, source.model_)
        return
    assert type(out) is wrapper and out.params == {} and not hasattr(out, "model_")
    built = out.build_fn()
    assert_compiled_clone(built, source.model_)
    assert out.build_fn() is built


def test_default_model_type_is_regression(fake_scikeras, fake_tensorflow):
    assert type(deeper_copy(fitted(KerasClassifier))) is KerasRegressor
    assert type(deeper_copy(option=fitted(), model_type="classification")) is KerasClassifier


@pytest.mark.parametrize("model_type", ["regression", "classification", "x"])
def test_bare_network_is_cloned_whatever_the_model_type(fake_tensorflow, model_type):
    source = network()
    assert_compiled_clone(deeper_copy(source, model_type), source)


def test_wrappers_without_a_fitted_network_are_deep_copied(fake_scikeras, fake_tensorflow):
    for source in (KerasRegressor(epochs=2), UnreadableModel(), Step(fitted=False)):
        out = deeper_copy(source)
        assert type(out) is type(source) and out is not source


@pytest.mark.parametrize(
    "source, library",
    [(network(), "TensorFlow"), (Step(fitted=True), "TensorFlow")],
)
def test_neural_paths_need_their_libraries(source, library):
    with pytest.raises(ImportError, match="^Copying a Keras network needs %s, which cannot be imported" % library):
        deeper_copy(("step", source))


@pytest.mark.parametrize("model_type", ["regression", "other"])
def test_rebuilding_a_wrapper_needs_scikeras(fake_tensorflow, model_type):
    with pytest.raises(ImportError, match="needs scikeras"):
        deeper_copy(Step(fitted=True), model_type)


def test_generic_deep_copy():
    source = Ridge(alpha=2.0)
    out = deeper_copy(source)
    out.set_params(alpha=5.0)
    assert source.alpha == 2.0 and type(out) is Ridge
    data = ["name", Ridge()]
    out = deeper_copy(data)
    assert type(out) is list and out is not data and out[1] is not data[1]
    assert deeper_copy(Step(fitted=False)).__class__ is Step  # no library needed


def test_tuples_split_into_a_name_and_a_model():
    first, second = Ridge(), Ridge()
    out = deeper_copy(("a", first, second))
    assert len(out) == 2 and out[0] == "a" and isinstance(out[1], Ridge) and out[1] is not first
    Pair = collections.namedtuple("Pair", "name model")
    out = deeper_copy(Pair("b", first))
    assert type(out) is tuple and out[0] == "b" and out[1] is not first
    for short in ((), ("only",)):
        with pytest.raises(IndexError):
            deeper_copy(short)


def test_self_containing_lists_are_copied_with_their_loop():
    box = [Ridge()]
    box.append(box)
    out = deeper_copy(box)
    assert out is not box and out[1] is out and out[0] is not box[0]
    name, copied = deeper_copy(("loop", box))
    assert name == "loop" and copied[1] is copied


def test_copy_errors_pass_unchanged():
    class NoCopy:
        def __deepcopy__(self, memo):
            raise RuntimeError("no copy")

    with pytest.raises(RuntimeError, match="no copy"):
        deeper_copy(("x", NoCopy()))
    assert copy.deepcopy(np.ones(2)).sum() == 2
