"""Minimal in-test stand-ins for the Keras wrapper library and TensorFlow's clone_model.

Neither library is installable here; these classes only let the tests reach the code
paths that use them and check what is called with what.  Test modules import the
fixtures by name: `from keras_fakes import fake_scikeras, fake_tensorflow`.
"""
import sys
import types

import pytest


class FakeNetwork:
    """A network whose class text holds "keras.engine"."""

    def __init__(self, layers, weights=None, optimizer=None, loss=None):
        self.layers = layers
        self.weights = weights
        self.optimizer = optimizer
        self.loss = loss
        self.compiled_with = None

    def get_weights(self):
        return list(self.weights)

    def set_weights(self, weights):
        self.weights = weights

    def compile(self, *args, **kwargs):
        self.compiled_with = (args, kwargs)


FakeNetwork.__module__ = "keras.engine.sequential"


def clone_model(network):
    return FakeNetwork(list(network.layers))


class KerasRegressor:
    def __init__(self, build_fn=None, **params):
        self.build_fn = build_fn
        self.params = params


class KerasClassifier(KerasRegressor):
    pass


for _cls in (KerasRegressor, KerasClassifier):
    _cls.__module__ = "scikeras.wrappers"


def _install(monkeypatch, name, **attrs):
    module = types.ModuleType(name)
    for key, value in attrs.items():
        setattr(module, key, value)
    monkeypatch.setitem(sys.modules, name, module)
    return module


@pytest.fixture
def fake_scikeras(monkeypatch):
    """scikeras.wrappers with KerasRegressor and KerasClassifier (class text "scikeras.wrappers...")."""
    _install(monkeypatch, "scikeras")
    return _install(monkeypatch, "scikeras.wrappers", KerasRegressor=KerasRegressor, KerasClassifier=KerasClassifier)


@pytest.fixture
def fake_tensorflow(monkeypatch):
    """tensorflow.keras.models.clone_model."""
    _install(monkeypatch, "tensorflow")
    _install(monkeypatch, "tensorflow.keras")
    return _install(monkeypatch, "tensorflow.keras.models", clone_model=clone_model)
