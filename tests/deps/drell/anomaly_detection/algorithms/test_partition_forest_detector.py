import inspect
import pickle
import random
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.metrics import roc_auc_score

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms import partition_forest_detector as pf
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.partition_forest_detector import (
    LeafNode, RandomPartitionForest, empirical_entropy, generateNormalizedFeature, getSplit, iTree,
    obtainFeatureWeight, similarityScore, traverse_tree)


def table(n=300, p=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[:, 1] = np.round(X[:, 1])  # a concentrated column
    return X


def seed(s=7):
    random.seed(s)
    np.random.seed(s)


# ------------------------------------------------------------------ a reference written from the rules

def ref_entropy(hist):
    h = np.asarray(hist, dtype=float)
    if h.sum() <= 0 or np.any(h < 0):
        return 0
    q = h / h.sum()
    q = q[q > 0]
    return -np.sum(q * np.log2(q))


def ref_weight(s, nbins):
    ent = ref_entropy(np.histogram(s, bins=nbins)[0]) / np.log2(nbins)
    return max(1 - ent, 0.02) if np.isfinite(ent) else 0.02


def ref_weights(X):
    nbins = int(X.shape[0] * 0.125) + 2
    w = np.array([ref_weight(X[:, j], nbins) for j in range(X.shape[1])])
    return w / (w.sum() + 1e-05)


class RefLeaf:
    def __init__(self, X, depth, Xp, sample_size):
        self.depth, self.size, self.freq = depth + 1, len(X), len(X) / sample_size
        R = X if len(X) else Xp
        self.M = np.mean(R, axis=0)
        if len(R) > 10:
            self.Mstd = np.std(R, axis=0)
            self.Mstd[self.Mstd == 0] = 0.01
        else:
            self.Mstd = np.ones(X.shape[1])


class RefTree:
    def __init__(self, X, w, max_depth, sample_size, current_depth):
        self.size, self.depth = len(X), current_depth + 1
        nd = current_depth + 1
        if len(X) > 32:
            w = ref_weights(X)
        self.featureDistrib = w
        self.splitAtt = random.choices(range(X.shape[1]), weights=w)[0]
        self.splitValue = np.random.uniform(np.min(X[:, self.splitAtt]), np.max(X[:, self.splitAtt]))
        go = X[:, self.splitAtt] <= self.splitValue
        kids = []
        for rows in (X[go], X[~go]):
            if max_depth > nd and len(rows) > 5 and np.any(rows.max(0) != rows.min(0)):
                kids.append(RefTree(rows, w, max_depth, sample_size, nd))
            else:
                kids.append(RefLeaf(rows, max_depth, X, sample_size))
        self.left, self.right = kids
        self.n_nodes = 1 + getattr(self.left, "n_nodes", 1) + getattr(self.right, "n_nodes", 1)


def same_tree(a, b):
    if isinstance(a, LeafNode):
        assert isinstance(b, RefLeaf)
        assert (a.depth, a.size, a.freq, a.n_nodes, a.freqs) == (b.depth, b.size, b.freq, 1, 0)
        np.testing.assert_allclose(a.M, b.M, rtol=1e-12)
        np.testing.assert_allclose(a.Mstd, b.Mstd, rtol=1e-12)
        return
    assert isinstance(b, RefTree)
    assert (a.size, a.depth, a.splitAtt, a.splitValue, a.n_nodes) == (b.size, b.depth, b.splitAtt, b.splitValue,
                                                                      b.n_nodes)
    np.testing.assert_allclose(a.featureDistrib, b.featureDistrib, rtol=1e-13)
    same_tree(a.left, b.left)
    same_tree(a.right, b.right)


def ref_scores(forest, X):
    N, T = len(X), len(forest.Trees)
    LD, LF, LDF = np.zeros((N, T)), np.zeros((N, T)), np.zeros((N, T))

    def walk(node, t, mask):
        if isinstance(node, LeafNode):
            rows = X[mask]
            f = ((node.size + 1) / forest.max_samples_) / ((len(rows) + 1) / N)
            z = 2.0 ** (-forest.alpha * np.mean(((rows - node.M) / node.Mstd) ** 2, axis=1))
            LD[mask, t], LF[mask, t], LDF[mask, t] = z, -f, z * f
            return
        c = X[:, node.splitAtt]
        walk(node.left, t, (c <= node.splitValue) & mask)
        walk(node.right, t, (c > node.splitValue) & mask)

    for t, root in enumerate(forest.Trees):
        walk(root, t, np.ones(N, dtype=bool))
    return -LD.mean(1), LF.mean(1), -LDF.mean(1)


# ------------------------------------------------------------------ the tree functions

def test_signatures_and_classes():
    assert str(inspect.signature(iTree)) == "(X, featureDistrib, max_depth, sample_size, current_depth)"
    assert str(inspect.signature(LeafNode)) == "(X, depth, Xp, sample_size)"
    assert str(inspect.signature(traverse_tree)) == (
        "(forest, node, treeIdx, obsIdx, X, featureDistrib, depth=0, alpha=0.01)")
    assert list(inspect.signature(RandomPartitionForest).parameters) == [
        "n_estimators", "max_samples", "anomaly_type", "alpha", "threshold"]
    assert iTree.__bases__ == (object,) and LeafNode.__bases__ == (object,)


@pytest.mark.parametrize("hist, expected", [([3, 1], 0.81128), ([2, 2], 1.0), ([4, 0], 0.0)])
def test_entropy_values(hist, expected):
    assert empirical_entropy(np.array(hist)) == pytest.approx(expected, abs=1e-5)


@pytest.mark.parametrize("hist", [[0, 0], [], [2, -1]])
def test_entropy_degenerate_is_the_integer_zero(hist):
    value = empirical_entropy(np.array(hist, dtype=float))
    assert value == 0 and type(value) is int


def test_worked_weights():
    assert obtainFeatureWeight(np.arange(8.0), 2) == pytest.approx(0.02)
    assert obtainFeatureWeight(np.array([0, 0, 0, 1.0]), 2) == pytest.approx(1 - 0.81128, abs=1e-5)
    assert obtainFeatureWeight(np.arange(8.0), 1) == 0.02
    X = np.column_stack([np.ones(8), np.arange(8.0)])
    w = generateNormalizedFeature(X)
    np.testing.assert_allclose(w, [0.98038, 0.01961], atol=1e-5)
    assert w.sum() == pytest.approx(0.9999902, abs=1e-7)
    X = table(200)
    np.testing.assert_allclose(generateNormalizedFeature(X), ref_weights(X), rtol=1e-13)


def test_weights_reject_non_finite_columns():
    X = table(50)
    X[3, 2] = np.nan
    with pytest.raises(ValueError, match=r"autodetected range of \[nan, nan\] is not finite"):
        generateNormalizedFeature(X)


def test_similarity_worked_example():
    leaf = LeafNode(np.zeros((2, 2)), 1, np.zeros((2, 2)), 4)
    np.testing.assert_allclose(similarityScore(np.array([[0, 0], [1, 1], [2, 0.0]]), leaf, 1.0), [1, 0.5, 0.25])
    empty = similarityScore(np.zeros((0, 2)), leaf, 1.0)
    assert empty == 0 and type(empty) is int


def test_leaf_fields():
    rows = np.column_stack([np.arange(11.0), np.full(11, 3.0)])
    leaf = LeafNode(rows, 4, rows, 22)
    assert (leaf.depth, leaf.size, leaf.n_nodes, leaf.freq, leaf.freqs) == (5, 11, 1, 0.5, 0)
    np.testing.assert_allclose(leaf.Mstd, [np.std(np.arange(11.0)), 0.01])
    empty = LeafNode(np.zeros((0, 2)), 4, rows[:10], 22)
    assert empty.size == 0 and empty.freq == 0.0
    np.testing.assert_allclose(empty.M, rows[:10].mean(0))
    np.testing.assert_array_equal(empty.Mstd, [1.0, 1.0])


def test_get_split_draws_from_numpy_between_min_and_max():
    np.random.seed(3)
    v = getSplit(np.array([2.0, 5.0, 3.0]))
    np.random.seed(3)
    assert v == np.random.uniform(2.0, 5.0)
    assert getSplit(np.array([4.0, 4.0])) == 4.0


@pytest.mark.parametrize("max_depth", [1, 2, 3, 8])
def test_tree_equals_the_rules_under_the_same_draws(max_depth):
    X = table(120)
    w = generateNormalizedFeature(X)
    seed(11)
    tree = iTree(X, w, max_depth, 120, 0)
    after = (random.random(), np.random.random())
    seed(11)
    ref = RefTree(X, w, max_depth, 120, 0)
    same_tree(tree, ref)
    assert after == (random.random(), np.random.random())  # as many draws of each generator
    if max_depth == 1:
        assert tree.n_nodes == 3 and isinstance(tree.left, LeafNode) and isinstance(tree.right, LeafNode)


def test_constant_split_column_leaves_an_empty_right_leaf():
    X = np.column_stack([np.full(20, 4.0), np.arange(20.0)])
    seed(0)
    tree = iTree(X, np.array([0.98, 1e-9]), 1, 20, 0)
    assert tree.splitAtt == 0 and tree.splitValue == 4.0
    assert tree.left.size == 20 and tree.right.size == 0
    np.testing.assert_allclose(tree.right.M, X.mean(0))


def test_nan_split_column_fails_the_draw():
    X = table(20)
    X[:, 0] = np.nan
    with pytest.raises(OverflowError):
        iTree(X, np.array([1.0, 0, 0, 0]), 3, 20, 0)


# ------------------------------------------------------------------ the forest

@pytest.mark.parametrize("max_samples, rows, count, depth", [
    ("auto", 100, 100, 7), ("auto", 1000, 256, 8), (0.5, 11, 5, 3), (1, 30, 1, 1), (2, 30, 2, 1)])
def test_rows_per_tree(max_samples, rows, count, depth):
    f = RandomPartitionForest(n_estimators=2, max_samples=max_samples).fit(table(rows))
    assert (f.max_samples_, f.max_depth_, len(f.Trees)) == (count, depth, 2)


def test_too_large_count_warns_and_uses_all_rows():
    with pytest.warns(UserWarning) as record:
        f = RandomPartitionForest(n_estimators=1, max_samples=500).fit(table(300))
    assert str(record[0].message) == ("max_samples (500) is greater than the total number of samples (300). "
                                      "max_samples will be set to n_samples for estimation.")
    assert (f.max_samples_, f.max_depth_) == (300, 9)


@pytest.mark.parametrize("value, text", [
    (1.5, "max_samples must be in (0, 1], got 1.5"), (0.0, "max_samples must be in (0, 1], got 0.0"),
    ("all", 'max_samples (all) is not supported.Valid choices are: "auto", int orfloat')])
def test_max_samples_errors(value, text):
    f = RandomPartitionForest(max_samples=value)
    with pytest.raises(ValueError) as e:
        f.fit(table(20))
    assert str(e.value) == text and not hasattr(f, "Trees")


@pytest.mark.parametrize("alpha", [1.0, 0.3, 0])
def test_forest_reproduces_the_rules(alpha):
    X, Y = table(400), table(150, seed=5)
    gappy = Y.copy()
    gappy[3, 2] = np.nan  # scoring refuses it; the routing itself takes it
    seed(21)
    f = RandomPartitionForest(n_estimators=12, alpha=alpha).fit(X)
    seed(21)
    n, k = len(X), 256
    trees = []
    for _ in range(12):
        idx = random.sample(range(n), k)
        trees.append(RefTree(X[idx], ref_weights(X), 8, k, 0))
    for a, b in zip(f.Trees, trees):
        same_tree(a, b)
    scD, scF, scDF = ref_scores(f, Y) if alpha else (None, None, None)
    for kind, expected in [("point_wise", scD), ("visit_frequency", scF), ("collective_anomaly", scDF)]:
        f.set_params(anomaly_type=kind)
        got = f.anomaly_score(Y)
        if alpha:
            np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert f.XtestSize == 150 and f.LD.shape == (150, 12)
    if alpha:
        f.XtestSize = len(gappy)
        f._traverse(gappy)
        for got, expected in zip((-f.LD.mean(1), f.LF.mean(1), -f.LDF.mean(1)), ref_scores(f, gappy)):
            np.testing.assert_allclose(got, expected, rtol=1e-12)
    if alpha == 0:
        f.set_params(anomaly_type="collective_anomaly")
        collective = f.anomaly_score(Y)
        f.set_params(anomaly_type="visit_frequency")
        np.testing.assert_array_equal(collective, -f.anomaly_score(Y))
        f.set_params(anomaly_type="point_wise")
        np.testing.assert_array_equal(f.anomaly_score(Y), np.zeros(150))


def test_seeded_forests_repeat_and_unseeded_differ():
    X, Y = table(600), table(100, seed=1)
    seed(5)
    a = RandomPartitionForest(n_estimators=5).fit(X).anomaly_score(Y)
    seed(5)
    b = RandomPartitionForest(n_estimators=5).fit(X).anomaly_score(Y)
    c = RandomPartitionForest(n_estimators=5).fit(X).anomaly_score(Y)
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)


def test_scores_labels_and_frames():
    X = table(200, seed=1)
    f = RandomPartitionForest(n_estimators=8).fit(pd.DataFrame(table(600)))
    s = f.anomaly_score(pd.DataFrame(X))
    np.testing.assert_array_equal(f.decision_function(X), s)
    assert np.all(s < 0)
    with pytest.warns(UserWarning, match="threshold 0.1 lies above every score"):
        np.testing.assert_array_equal(f.predict(X), np.ones(200, dtype=int))  # the default threshold lies above
    f.set_params(threshold=float(np.median(s)))
    labels = f.predict(X)
    assert set(labels) == {-1, 1} and np.all(labels[s == np.median(s)] == -1)


def test_nan_row_reaches_no_leaf_but_is_not_scored():
    X = table(200)
    f = RandomPartitionForest(n_estimators=4).fit(X)
    Y = X[:10].copy()
    Y[0, :] = np.nan
    f.XtestSize = len(Y)
    f._traverse(Y)
    assert np.all(f.LF[0] == 0) and np.all(f.LD[0] == 0) and np.all(f.LF[1:] != 0)
    with pytest.raises(ValueError, match="Input X contains NaN"):
        f.anomaly_score(Y)


def test_single_row_ratio():
    f = RandomPartitionForest(n_estimators=3, alpha=0).fit(table(100))
    f.anomaly_score(table(1, seed=9))
    sizes = []
    for root in f.Trees:
        node = root
        row = table(1, seed=9)[0]
        while not isinstance(node, LeafNode):
            node = node.left if row[node.splitAtt] <= node.splitValue else node.right
        sizes.append(node.size)
    np.testing.assert_allclose(-f.LF[0], [(s + 1) / (2 * f.max_samples_) for s in sizes])


def test_unsupported_type_raises_after_the_matrices_are_set():
    f = RandomPartitionForest(n_estimators=2, anomaly_type="other").fit(table(50))
    with pytest.raises(Exception, match="^Unsupported Anomaly Type$") as e:
        f.anomaly_score(table(7))
    assert type(e.value) is Exception and f.XtestSize == 7 and f.LDF.shape == (7, 2)


def test_column_mismatch_and_changed_tree_count_are_refused():
    f = RandomPartitionForest(n_estimators=2).fit(table(50))
    with pytest.raises(ValueError, match="columns"):
        f.anomaly_score(table(5, p=3))
    f.set_params(n_estimators=3)
    with pytest.raises(ValueError, match="holds 2 trees"):
        f.anomaly_score(table(5))


def test_traverse_tree_writes_one_column():
    f = RandomPartitionForest(n_estimators=2).fit(table(100))
    X = table(30, seed=2)
    f.anomaly_score(X)
    expected = f.LDF.copy()
    f.LDF[:] = 0
    f.LD[:] = 0
    f.LF[:] = 0
    for t, root in enumerate(f.Trees):
        traverse_tree(f, root, t, np.ones(30, dtype=bool), X, f.featureDistrib, alpha=f.alpha)
    np.testing.assert_array_equal(f.LDF, expected)


def test_pickle_and_clone_keep_the_trees():
    X = table(150)
    f = RandomPartitionForest(n_estimators=6).fit(X)
    g = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(g.anomaly_score(X), f.anomaly_score(X))
    assert isinstance(g.Trees[0], iTree) and g.Trees[0].n_nodes == f.Trees[0].n_nodes
    assert not hasattr(clone(f), "Trees")


def test_scores_do_not_depend_on_the_thread_count():
    from zentra_ts_libs import _runtime
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.hbos import HBOS
    saved = _runtime.get_num_threads()
    X = table(3000)
    f = RandomPartitionForest(n_estimators=40).fit(X)
    h = HBOS().fit(X)
    results = []
    try:
        for threads in (1, 4):
            _runtime.set_num_threads(threads)
            results.append((f.anomaly_score(X).copy(), f.LDF.copy(), h.anomaly_score(X)))
    finally:
        _runtime.set_num_threads(saved)
    for a, b in zip(*results):
        np.testing.assert_array_equal(a, b)


# ------------------------------------------------------------------ which end of the scores is anomalous

def planted(n, seed, p=5):
    """n rows of noise, 1 % of them (at least 3) shifted far out in every column; labels 1 there."""
    rng = np.random.default_rng(seed)
    X, y = rng.normal(size=(n, p)), np.zeros(n, dtype=int)
    at = rng.choice(n, max(n // 100, 3), replace=False)
    X[at] += rng.choice([-1.0, 1.0], size=(len(at), p)) * rng.uniform(4, 8, size=(len(at), p))
    y[at] = 1
    return X, y


# sign: +1 where the docstring says higher is more anomalous, -1 where it says lower is.
# "table" scores the 2,000 training rows themselves (several times max_samples_ = 256),
# "batch" scores 100 new rows (under half of max_samples_).
@pytest.mark.parametrize("kind, alpha, scored, sign", [
    ("visit_frequency", 1.0, "table", -1), ("visit_frequency", 1.0, "batch", 1),
    ("point_wise", 1.0, "table", 1), ("point_wise", 1.0, "batch", 1),
    ("collective_anomaly", 1.0, "table", 1), ("collective_anomaly", 1.0, "batch", 1),
    ("visit_frequency", 0, "table", -1), ("visit_frequency", 0, "batch", 1),
    ("collective_anomaly", 0, "table", 1), ("collective_anomaly", 0, "batch", -1),
])
def test_the_documented_direction_ranks_planted_outliers_first(kind, alpha, scored, sign):
    X, y = planted(2000, 0)
    seed(0)
    f = RandomPartitionForest(anomaly_type=kind, alpha=alpha).fit(X)
    Z, truth = (X, y) if scored == "table" else planted(100, 100)
    s = f.anomaly_score(Z)
    assert roc_auc_score(truth, sign * s) > 0.9
    if sign == 1:  # predict flags the high end: with a threshold among the scores it finds the outliers
        f.set_params(threshold=float(np.sort(s)[-truth.sum()]))
        labels = f.predict(Z)
        np.testing.assert_array_equal(labels == -1, s >= f.threshold)
        assert (truth[labels == -1] == 1).mean() > 0.6


@pytest.mark.parametrize("kind, alpha, threshold, warns", [
    ("visit_frequency", 1.0, 0.1, True), ("visit_frequency", 0, 0.1, True), ("point_wise", 1.0, 0.1, True),
    ("point_wise", 0, 0.1, True), ("collective_anomaly", 1.0, 0.1, True),
    ("collective_anomaly", 0, 0.1, False), ("point_wise", 1.0, -0.2, False), ("visit_frequency", 1.0, 0.0, False),
])
def test_predict_warns_when_no_score_can_reach_the_threshold(kind, alpha, threshold, warns):
    f = RandomPartitionForest(n_estimators=5, anomaly_type=kind, alpha=alpha, threshold=threshold).fit(table(300))
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        labels = f.predict(table(40, seed=3))
    texts = [str(w.message) for w in record if "lies above every score" in str(w.message)]
    assert len(texts) == int(warns) and labels.shape == (40,)
    if warns:
        assert np.all(labels == 1) and texts[0].startswith(f"RandomPartitionForest.predict(): threshold {threshold!r}")


# ------------------------------------------------------------------ the draws, taken without a Python call each

def reference_forest(X, n_estimators, k):
    """The trees of the rules and the draws the process generators give next."""
    w = ref_weights(X)
    depth = int(np.ceil(np.log2(max(k, 2))))
    trees = [RefTree(X[random.sample(range(len(X)), k)], w, depth, k, 0) for _ in range(n_estimators)]
    return trees, (random.random(), np.random.random())


# (rows, rows per tree): random.sample draws from a shrinking pool for small tables and by
# repeated draws that skip repeats for large ones (the set route), with its smaller size rule
# up to 5 rows per tree.
@pytest.mark.parametrize("rows, per_tree", [(400, 256), (1500, 100), (30, 5), (20, 5), (2000, 256), (9, 9)])
def test_fit_takes_the_draws_the_generators_would_give(rows, per_tree):
    X = table(rows, seed=4)
    seed(13)
    f = RandomPartitionForest(n_estimators=6, max_samples=per_tree).fit(X)
    mine = (random.random(), np.random.random())
    seed(13)
    trees, after = reference_forest(X, 6, per_tree)
    for a, b in zip(f.Trees, trees):
        same_tree(a, b)
    assert mine == after  # the generators were left where the Python draws leave them


def test_replaced_generators_are_called_and_give_the_same_forest(monkeypatch):
    X = table(300, seed=6)
    seed(2)
    plain = RandomPartitionForest(n_estimators=4).fit(X)
    calls = {"random": 0, "sample": 0, "numpy": 0}
    inner_random, inner_sample, inner_numpy = random.random, random.sample, np.random.random_sample

    def counted(name, fn):
        def call(*a, **k):
            calls[name] += 1
            return fn(*a, **k)
        return call

    monkeypatch.setattr(random, "random", counted("random", inner_random))
    monkeypatch.setattr(random, "sample", counted("sample", inner_sample))
    monkeypatch.setattr(np.random, "random_sample", counted("numpy", inner_numpy))
    seed(2)
    patched = RandomPartitionForest(n_estimators=4).fit(X)
    assert calls["sample"] == 4 and calls["random"] > 4 and calls["numpy"] > 4
    for a, b in zip(plain.Trees, patched.Trees):
        assert a.n_nodes == b.n_nodes and a.splitValue == b.splitValue and a.left.size == b.left.size


def test_a_failed_construction_keeps_the_draws_it_took():
    X = table(20)
    X[:, 0] = np.nan
    seed(8)
    with pytest.raises(OverflowError, match="Range exceeds valid bounds"):
        iTree(X, np.array([1.0, 0, 0, 0]), 3, 20, 0)
    after = (random.random(), np.random.random())
    seed(8)
    random.random()  # the split column was drawn; the split value was refused before its draw
    assert after == (random.random(), np.random.random())


def test_a_refused_scoring_leaves_zero_matrices():
    f = RandomPartitionForest(n_estimators=2).fit(table(50))
    f.anomaly_score(table(5))
    f.set_params(n_estimators=3)
    with pytest.raises(ValueError, match="holds 2 trees"):
        f.anomaly_score(table(5))
    for m in (f.LD, f.LF, f.LDF):
        assert m.shape == (5, 3) and not m.any()
