"""Estimators whose every fit takes a set time: searches, budgets and Ctrl-C see a fit that lasts.

With on_clock=True a fit sleeps not at all and moves the package's budget clock on by its delay
instead (the clock the held_clock fixture holds; tests/modules/budget_clock.cpp): every rule of a
time budget then sees exactly the times the test gives, however fast the machine."""
import time

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin


class Sleepy(BaseEstimator, RegressorMixin):
    """A mean regressor whose every fit takes `delay` seconds: of sleep, or of the held budget clock
    (on_clock=True)."""

    def __init__(self, delay=0.0, on_clock=False):
        self.delay = delay
        self.on_clock = on_clock

    def fit(self, X, y):
        if self.on_clock:
            import budget_clock
            budget_clock.advance(self.delay)
        else:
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
