"""ModelTree: growth and numbering, the split search in its three modes, the losses,
prediction and explanation."""
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression

from zentra_ts_libs.deps.drell.tree import tree_of_models as T
from zentra_ts_libs.deps.drell.tree.tree_of_models import ModelTree


def piecewise(n=200, seed=0):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0, 10, n))
    y = np.where(x <= 4, 2 * x, 20 - 3 * x) + rng.normal(0, 0.01, n)
    return x.reshape(-1, 1), y


class Counting(BaseEstimator):
    """Mean model; counts fits over every copy."""
    fits = 0

    def fit(self, X, y):
        Counting.fits += 1
        self.mean_ = float(np.mean(y)) if len(y) else 0.0
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)


def node(X, y, depth=0, loss=np.inf):
    return {"data": (X, y), "depth": depth, "loss": loss}


def test_root_split_at_the_break_predict_and_explain():
    X, y = piecewise()
    tree = ModelTree(LinearRegression(), max_depth=1, min_samples_leaf=10)
    assert tree.tree_ is None and tree.fit(X, y) is tree
    root = tree.tree_
    assert list(root) == ["name", "index", "loss", "model", "n_samples", "j_feature", "threshold", "children", "depth"]
    assert abs(root["threshold"] - 4) < 0.2 and root["j_feature"] == 0
    left, right = root["children"]["left"], root["children"]["right"]
    assert (left["index"], right["index"], left["depth"]) == (1, 2, 1) and "data" in left and "data" not in root
    assert tree.predict(np.array([[2.0], [8.0]])) == pytest.approx([4, -4], abs=0.05)
    t = root["threshold"]
    texts = tree.explain(np.array([[t], [np.nan]]), ["load"])
    assert texts == [[f"load = {t:.6f} <= {t:.6f}"], [f"load = nan > {t:.6f}"]]
    assert tree.predict(np.empty((0, 1))).shape == (0,) and tree.explain(np.empty((0, 1)), ["a"]) == []
    g = pickle.loads(pickle.dumps(tree))
    np.testing.assert_array_equal(g.predict(X[:5]), tree.predict(X[:5]))
    assert clone(tree).tree_ is None and not hasattr(tree.base_model, "coef_")


def test_numbering_is_depth_first_with_children_numbered_at_their_parents_split():
    X = np.arange(64.0).reshape(-1, 1)
    tree = ModelTree(Counting(), max_depth=3, min_samples_leaf=1).fit(X, X.ravel() ** 2)
    order = []

    def walk(n, parent):
        order.append((n["index"], parent))
        if n["children"]["left"] is not None:
            walk(n["children"]["left"], n["index"])
            walk(n["children"]["right"], n["index"])

    walk(tree.tree_, None)
    assert sorted(order) == [(0, None), (1, 0), (2, 0), (3, 1), (4, 1), (5, 3), (6, 3), (7, 4), (8, 4), (9, 2),
                             (10, 2), (11, 9), (12, 9), (13, 10), (14, 10)]


@pytest.mark.parametrize("search_type, n, grid, candidates", [
    ("greedy", 6, 100, 6), ("grid", 6, 4, 5), ("adaptive", 5, 5, 5), ("adaptive", 6, 5, 6),
])
def test_candidate_and_fit_counts(search_type, n, grid, candidates):
    X = np.arange(float(n)).reshape(-1, 1)
    Counting.fits = 0
    result = T._splitter(node(X, X.ravel()), Counting(), max_depth=1, min_samples_leaf=0, search_type=search_type,
                         n_search_grid=grid, loss_criteria="gini")
    assert Counting.fits == 2 * candidates and list(result) == ["did_split", "loss", "models", "data", "j_feature",
                                                                  "threshold", "N"]


def test_size_test_ties_nan_and_depth():
    X = np.column_stack([np.arange(10.0), np.arange(10.0)])
    y = np.r_[np.zeros(5), np.ones(5)]
    Counting.fits = 0
    r = T._splitter(node(X, y), Counting(), min_samples_leaf=5)
    assert r["did_split"] and r["j_feature"] == 0 and r["threshold"] == 4.0 and Counting.fits == 4
    assert T._splitter(node(X, y, depth=5), Counting(), search_type="bad")["did_split"] is False
    with pytest.raises(Exception, match=r"err: invalid search_type = bad given!"):
        T._splitter(node(X, y), Counting(), search_type="bad")
    Xn = X.copy()
    Xn[0, 0] = np.nan
    assert T._splitter(node(Xn[:, :1], y), Counting(), min_samples_leaf=1, search_type="grid")["did_split"] is False
    (xl, yl), (xr, yr) = T._split_data(0, 4.0, Xn, y)
    assert len(xl) == 4 and np.isnan(xr[0, 0])
    const = np.ones((10, 1))
    assert T._splitter(node(const, y), Counting(), min_samples_leaf=1, search_type="grid")["did_split"] is False
    assert not T._splitter(node(X, y, loss=0.0), Counting(), min_samples_leaf=1)["did_split"]


def test_losses_and_their_errors():
    assert T._gini_impurity(["a", "a", "b"]) == pytest.approx(4 / 9)
    assert (T._gini_impurity([1]), T._gini_impurity([0, 1]), T._gini_impurity([])) == (0.0, 0.5, 1.0)
    assert T._calculate_loss(None, [0, 1], [5, 5], "gini") == 0.5
    with pytest.raises(Exception, match="Incorrect loss function"):
        T._calculate_loss(None, [0], [0], "mae")
    X, y = piecewise(40)
    tree = ModelTree(LinearRegression(), loss_criteria="mae")
    with pytest.raises(Exception, match="Incorrect loss function"):
        tree.fit(X, y)
    assert tree.tree_ is None
    with pytest.raises(ValueError, match="tree is None."):
        tree.predict(X)

    class Negative(LinearRegression):
        pass

    def negative_loss(X, y, y_pred, loss_criteria):
        return -1.0

    orig = T._calculate_loss
    try:
        T._calculate_loss = negative_loss
        with pytest.raises(ValueError, match="loss is less than 0."):
            T._fit_model(X, y, Negative(), "mse")
    finally:
        T._calculate_loss = orig


def test_small_trees_and_refits():
    X, y = piecewise(15)
    root_only = ModelTree(LinearRegression(), max_depth=3, min_samples_leaf=10).fit(X, y).tree_
    assert root_only["children"] == {"left": None, "right": None} and root_only["data"][0] is X
    X2, y2 = piecewise(100, seed=3)
    tree = ModelTree(LinearRegression(), max_depth=0).fit(X, y)
    first = tree.tree_
    tree.fit(X2, y2)
    assert tree.tree_ is not first and tree.tree_["n_samples"] == 100


def test_deep_trees_do_not_recurse():
    X = np.arange(3000.0).reshape(-1, 1)
    y = (X.ravel() % 2) * 1000.0 + X.ravel() ** 1.5
    tree = ModelTree(Counting(), max_depth=10_000, min_samples_leaf=1, search_type="grid", n_search_grid=2)
    tree.fit(X, y)
    assert tree.predict(X[:3]).shape == (3,)
