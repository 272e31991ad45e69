import pickle

import numpy as np
import pandas as pd
import pytest
from imblearn.under_sampling import RandomUnderSampler, TomekLinks
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.svm import SVC

from zentra_ts_libs.deps.drell.classification.sampler_based_imbalanced_classifier import ImbalancedClassifier


def table(rows=90, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 3))
    y = (X[:, 0] > 0.8).astype(int)  # about a fifth of the rows
    return X, y


def test_bases_and_parameters():
    assert ImbalancedClassifier.__mro__[1:3] == (BaseEstimator, ClassifierMixin)
    sampler, model = RandomUnderSampler(random_state=0), LogisticRegression()
    est = ImbalancedClassifier(base_sampler=sampler, base_model=model)
    assert est.base_sampler is sampler and est.base_model is model
    assert est.get_params(deep=False) == {"base_sampler": sampler, "base_model": model}
    with pytest.raises(TypeError):
        ImbalancedClassifier(base_sampler=sampler)


def test_fit_resamples_clones_and_leaves_the_given_objects_alone():
    X, y = table()
    sampler, model = RandomUnderSampler(random_state=0), LogisticRegression()
    est = ImbalancedClassifier(base_sampler=sampler, base_model=model)
    assert est.fit(X, y) is est
    assert est.sampler_ is not sampler and est.model_ is not model
    assert vars(sampler) == vars(RandomUnderSampler(random_state=0)) and not hasattr(model, "coef_")
    # the model learnt from the balanced rows the sampler kept
    kept = est.sampler_.sample_indices_
    assert np.bincount(y[kept]).tolist() == [y.sum(), y.sum()]
    expected = LogisticRegression().fit(X[kept], y[kept])
    np.testing.assert_allclose(est.model_.coef_, expected.coef_)
    np.testing.assert_array_equal(est.predict(X), expected.predict(X))
    np.testing.assert_allclose(est.predict_proba(X), expected.predict_proba(X))
    np.testing.assert_array_equal(est.classes_, [0, 1])
    restored = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(restored.predict(X), est.predict(X))


def test_frames_and_text_labels():
    X, y = table()
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    labels = pd.Series(np.where(y == 1, "fail", "ok"))
    est = ImbalancedClassifier(base_sampler=TomekLinks(), base_model=LogisticRegression()).fit(frame, labels)
    assert list(est.classes_) == ["fail", "ok"]
    assert set(est.predict(frame)) <= {"fail", "ok"}


def test_unfitted_and_missing_probabilities():
    X, y = table()
    est = ImbalancedClassifier(base_sampler=RandomUnderSampler(), base_model=SVC())
    for method in (est.predict, est.predict_proba):
        with pytest.raises(NotFittedError):
            method(X)
    est.fit(X, y)
    assert est.predict(X).shape == (len(X),)
    with pytest.raises(AttributeError):
        est.predict_proba(X)


def test_a_sampler_without_fit_resample_is_refused():
    X, y = table()
    est = ImbalancedClassifier(base_sampler=LogisticRegression(), base_model=LogisticRegression())
    with pytest.raises(AttributeError, match="fit_resample"):
        est.fit(X, y)
    assert not hasattr(est, "model_")
    assert clone(est).get_params()["base_model__C"] == 1.0
