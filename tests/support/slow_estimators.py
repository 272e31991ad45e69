"""Estimators whose every fit takes a set time: searches, budgets and Ctrl-C see a fit that lasts."""
import time

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin


class Sleepy(BaseEstimator, RegressorMixin):
    """A mean regressor whose every fit takes `delay` seconds."""

    def __init__(self, delay=0.0):
        self.delay = delay

    def fit(self, X, y):
        time.sleep(self.delay)
        self.mean_ = float(np.mean(y))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)


class SleepyClassifier(Sleepy, ClassifierMixin):
    """The same as a classifier: it predicts its first class."""

    def fit(self, X, y):
        self.classes_ = np.unique(y)
        return super().fit(X, y)

    def predict(self, X):
        return np.full(len(X), self.classes_[0])
