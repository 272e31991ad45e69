"""Label-free scores: excess mass, mass volume and AL against literal references under a
seeded numpy generator, their closed forms for a constant detector, the factories and the
cross-validation driver."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import auc
from sklearn.model_selection import cross_val_score
from sklearn.svm import OneClassSVM

from zentra_ts_libs.deps.drell.anomaly_detection import unlabeled_score_evaluation as U


class Constant:
    def fit(self, X, y=None):
        return self

    def predict(self, X):
        return np.full(len(X), 2.0)


class Recorder:
    """Fits nothing; records what it is given and scores rows by their first column."""

    def __init__(self):
        self.fits, self.predicted = [], []

    def fit(self, X, y=None):
        self.fits.append(np.array(X))
        return self

    def predict(self, X):
        X = np.asarray(X)
        self.predicted.append(X.shape)
        return -np.abs(X[:, 0])


# ------------------------------------------------------------------ literal references

def literal_em(clf, X, lim_inf, lim_sup, n_features, n_generated, t_max):
    volume_support = (lim_sup - lim_inf).prod()
    t = np.arange(0, 100 / volume_support, 0.01 / volume_support)
    unif = np.random.uniform(lim_inf, lim_sup, size=(n_generated, n_features))
    s_X, s_unif = clf.predict(X), clf.predict(unif)
    EM_t = np.zeros(t.shape[0])
    n_samples = s_X.shape[0]
    EM_t[0] = 1.0
    for u in np.unique(s_X):
        EM_t = np.maximum(EM_t, 1.0 / n_samples * (s_X > u).sum() - t * (s_unif > u).sum() / n_generated
                          * volume_support)
    amax = np.argmax(EM_t <= t_max) + 1
    if amax == 1:
        amax = -1
    return auc(t[:amax], EM_t[:amax])


def literal_mv(clf, X, lim_inf, lim_sup, n_features, n_generated, alpha_min, alpha_max):
    axis_alpha = np.arange(alpha_min, alpha_max, 0.0001)
    volume_support = (lim_sup - lim_inf).prod()
    unif = np.random.uniform(lim_inf, lim_sup, size=(n_generated, n_features))
    s_X, s_unif = clf.predict(X), clf.predict(unif)
    n_samples = s_X.shape[0]
    order = s_X.argsort()
    mass, cpt, u = 0, 0, s_X[order[-1]]
    mv = np.zeros(axis_alpha.shape[0])
    for i in range(axis_alpha.shape[0]):
        while mass < axis_alpha[i]:
            cpt += 1
            u = s_X[order[-cpt]]
            mass = 1.0 / n_samples * cpt
        mv[i] = float((s_unif >= u).sum()) / n_generated * volume_support
    return auc(axis_alpha, mv)


def literal_al(clf, X, low, high, n_generated, alpha_min, alpha_max, volume):
    d = len(low)
    U_ = np.zeros((n_generated, d))
    for l in range(d):
        U_[:, l] = np.random.uniform(low[l], high[l], n_generated)
    score_U, score_test = clf.predict(U_), clf.predict(X)
    alphas = np.arange(alpha_min, alpha_max, 0.05)
    offsets = np.percentile(score_test, 100 * (1 - alphas))
    vol_p = np.array([np.mean(score_U >= off) * volume for off in offsets])
    return auc(alphas, vol_p)


@pytest.fixture
def fitted():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(150, 2)) * [1.0, 3.0]
    return OneClassSVM(gamma=0.3).fit(X), X[:60]


def seeded(fn, *args):
    np.random.seed(7)
    return fn(*args)


def test_factory_scorers_equal_the_literal_definitions(fitted):
    clf, X = fitted
    lo, hi = np.array([-4.0, -9.0]), np.array([4.0, 9.0])
    em = U.EM_score_parameter(lo, hi, 2, 2000, 0.9)
    assert seeded(em, clf, X) == seeded(literal_em, clf, X, lo, hi, 2, 2000, 0.9)
    mv = U.MV_score_parameter(lo, hi, 2, 2000, 0.9, 0.999)
    assert seeded(mv, clf, X, "ignored") == seeded(literal_mv, clf, X, lo, hi, 2, 2000, 0.9, 0.999)
    box = np.array([lo, hi])
    al = U.AL_score_parameter(box, 2, 2000, 0.8, 0.999)
    assert seeded(al, clf, X) == seeded(literal_al, clf, X, lo, hi, 2000, 0.8, 0.999, np.prod(hi - lo))
    # the scorers keep the arrays themselves, and pickle as their factory call
    lo[0] = -5.0
    assert em.lim_inf is lo and seeded(em, clf, X) == seeded(literal_em, clf, X, lo, hi, 2, 2000, 0.9)
    again = pickle.loads(pickle.dumps(mv))
    assert type(again) is type(mv) and seeded(again, clf, X) == seeded(mv, clf, X) and em.__name__ == "EM_score"


def test_nested_scorers_through_the_driver_equal_the_literal_definitions(fitted):
    clf, X = fitted

    class OneFold:
        def split(self, X):
            yield np.arange(60, 150), np.arange(60)

    data = np.random.default_rng(0).normal(size=(150, 2)) * [1.0, 3.0]
    test = data[:60]
    lo, hi = np.min(test), np.max(test)
    col_lo, col_hi = test.min(axis=0), test.max(axis=0)
    for scoring, reference in [
        ("em_score", lambda c: literal_em(c, test, lo, hi, 2, 10000, 0.9)),
        ("mv_score", lambda c: literal_mv(c, test, lo, hi, 2, 10000, 0.9, 0.999)),
        ("al_score", lambda c: literal_al(c, test, col_lo, col_hi, 10000, 0.9, 0.999, np.prod(col_hi - col_lo))),
    ]:
        model = OneClassSVM(gamma=0.3)
        np.random.seed(11)
        got = U.unsupervised_anomaly_cross_val_score(model, data, cv=OneFold(), scoring=scoring)["test_score"][0]
        np.random.seed(11)  # the SVM's fit draws its own seed from the global generator too
        assert got == reference(OneClassSVM(gamma=0.3).fit(data[60:])), scoring


@pytest.mark.parametrize("scoring,closed_form", [
    ("em_score", lambda vol: 0.005 / vol),
    ("mv_score", lambda vol: 0.0989 * vol),
    ("al_score", lambda vol: 0.05 * vol),
])
def test_closed_forms_for_a_constant_detector(scoring, closed_form):
    X = np.column_stack([np.linspace(0, 2, 20), np.linspace(1, 5, 20)])
    out = U.unsupervised_anomaly_cross_val_score(Constant(), X, cv=2, scoring=scoring)
    for fold in (X[:10], X[10:]):
        vol = (fold.max() - fold.min()) if scoring != "al_score" else np.prod(fold.max(0) - fold.min(0))
        assert out["test_score"].pop(0) == pytest.approx(closed_form(vol), rel=1e-9)


def test_driver_folds_errors_and_reproducibility():
    X = np.arange(20.0).reshape(10, 2)
    for cv in (None, 0):
        rec = Recorder()
        out = U.unsupervised_anomaly_cross_val_score(rec, pd.DataFrame(X), cv=cv, scoring="mv_score")
        assert list(out) == ["test_score", "fit_time", "score_time"] and all(len(v) == 5 for v in out.values())
        # contiguous held-out blocks: the training rows leave out rows 0-1, 2-3, ...
        for k, train in enumerate(rec.fits):
            np.testing.assert_array_equal(train, np.delete(X, [2 * k, 2 * k + 1], axis=0))
        assert rec.predicted[0] == (2, 2) and rec.predicted[1] == (10000, 2)
    assert len(U.unsupervised_anomaly_cross_val_score(Recorder(), X, cv=3)["test_score"]) == 3
    for bad in ("EM_score", "", None, U.EM_score_parameter):
        rec = Recorder()
        with pytest.raises(Exception, match=r"^scorer not supported$"):
            U.unsupervised_anomaly_cross_val_score(rec, X, scoring=bad)
        assert rec.fits == []
    with pytest.raises(ValueError):
        U.unsupervised_anomaly_cross_val_score(Recorder(), X[:3])  # fewer rows than folds
    with pytest.raises(ValueError):  # constant rows: zero volume, numpy's arange fails
        U.unsupervised_anomaly_cross_val_score(Constant(), np.ones((10, 2)))
    np.random.seed(3)
    a = U.unsupervised_anomaly_cross_val_score(Recorder(), X + np.arange(10)[:, None] ** 2, scoring="em_score")
    np.random.seed(3)
    b = U.unsupervised_anomaly_cross_val_score(Recorder(), X + np.arange(10)[:, None] ** 2, scoring="em_score")
    assert a["test_score"] == b["test_score"]
    # the search back-ends ship the driver to worker processes by name
    assert pickle.loads(pickle.dumps(U.unsupervised_anomaly_cross_val_score)) is U.unsupervised_anomaly_cross_val_score


def test_edge_cases_of_the_curves():
    X = np.column_stack([np.linspace(0, 1, 30), np.linspace(0, 1, 30)])
    labels = type("Labels", (), {"predict": lambda self, Z: np.where(np.asarray(Z)[:, 0] < 0.5, 1, -1)})()
    lo, hi = np.zeros(2), np.ones(2)
    # labels 1 / -1, and t_max 1.0 (the area covers every level but the last)
    for t_max in (0.9, 1.0):
        em = U.EM_score_parameter(lo, hi, 2, 500, t_max)
        assert seeded(em, labels, X) == seeded(literal_em, labels, X, lo, hi, 2, 500, t_max)
    with pytest.raises(IndexError):  # levels above the reachable mass
        U.MV_score_parameter(lo, hi, 2, 100, 0.9, 1.01)(labels, X)
    assert U.MV_score_parameter(lo, lo, 2, 100, 0.9, 0.999)(labels, X) == 0.0  # zero volume
    with pytest.raises(AttributeError):  # plain numbers have no product
        U.EM_score_parameter(0.0, 1.0, 2, 100, 0.9)(labels, X)


def test_factory_scorer_serves_scikit_learn_cross_validation(fitted):
    clf, X = fitted
    scorer = U.EM_score_parameter(np.array([-4.0, -9.0]), np.array([4.0, 9.0]), 2, 500, 0.9)
    scores = cross_val_score(OneClassSVM(gamma=0.3), X, cv=3, scoring=scorer, n_jobs=2)
    assert scores.shape == (3,) and np.all(scores > 0)
