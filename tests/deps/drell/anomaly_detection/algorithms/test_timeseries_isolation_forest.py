import json
import os
import subprocess
import sys

import numpy as np
import pytest

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.timeseries_isolation_forest import TSIsolationForest

# Run in a fresh interpreter: the thread cap of library pools is read from the environment once
# per process, and the test processes cap OpenMP at one thread.
PROBE = """
import json, sys
import numpy as np
from zentra_ts_libs import _runtime
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.timeseries_isolation_forest import TSIsolationForest
X = np.random.default_rng(0).normal(size=(400, 3))
out = {}
for cap in (3, 1):
    _runtime.set_num_threads(cap)
    f = TSIsolationForest(random_state=4, n_extra_estimators=30).fit(X)
    out[cap] = {"n_jobs": f.forest_.n_jobs, "scores": f.decision_function(X).tolist()}
print(json.dumps(out))
"""


def probe(env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "ZENTRA_NUM_THREADS")}
    env.update(env_changes)
    done = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("env", [{}, {"OMP_NUM_THREADS": "2"}])
def test_the_forest_builds_on_one_thread_whatever_the_package_threads(env):
    """Its small trees build faster on one thread than on several (they hold the interpreter's lock),
    so the forest takes one at any thread cap, and the same forest."""
    out = probe(env)
    assert {cap: r["n_jobs"] for cap, r in out.items()} == {"3": 1, "1": 1}
    assert out["3"]["scores"] == out["1"]["scores"]


def test_the_forest_equals_scikit_learns_with_the_same_settings():
    from sklearn.ensemble import IsolationForest
    X = np.random.default_rng(1).normal(size=(300, 4))
    ours = TSIsolationForest(random_state=42, n_extra_estimators=50).fit(X)
    peer = IsolationForest(n_estimators=50, random_state=42).fit(X)
    np.testing.assert_array_equal(ours.decision_function(X), peer.decision_function(X))
    assert ours.n_features_in_ == 4 and sorted(ours.get_params()) == ["fit_mode", "n_extra_estimators",
                                                                        "random_state"]


def _forests(rows, cols, trees, seed):
    from sklearn.ensemble import IsolationForest
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, cols)) * 100
    X[:5] = np.round(X[:5], 1)  # values near the trees' split points
    ours = TSIsolationForest(random_state=seed, n_extra_estimators=trees).fit(X)
    return X, ours, IsolationForest(n_estimators=trees, random_state=seed).fit(X)


@pytest.mark.parametrize("rows, cols, trees", [(3000, 6, 100), (40, 1, 7), (3, 2, 5)])
def test_scores_are_the_forests_own_bit_for_bit(rows, cols, trees, package_threads):
    """The path lengths through the fitted trees on the package's threads give the forest's own scores,
    for every layout of the table the forest takes."""
    import scipy.sparse
    X, ours, peer = _forests(rows, cols, trees, rows + cols)
    # rows just above each tree's first split point in double precision, which single precision (the
    # trees' own input type) may round to it or below
    edge = np.repeat(X[:1], trees, axis=0)
    for i, estimator in enumerate(peer.estimators_):
        root = estimator.tree_
        if root.children_left[0] >= 0:
            edge[i, root.feature[0]] = np.nextafter(root.threshold[0], np.inf)
    Y = np.vstack([X[: max(1, rows // 3)], np.random.default_rng(9).normal(size=(7, cols)) * 1e3, edge])
    for table in (X, Y, Y.astype(np.float32), np.asfortranarray(Y), Y[::2], Y.tolist(), scipy.sparse.csr_matrix(Y)):
        np.testing.assert_array_equal(ours.decision_function(table), peer.decision_function(table))


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
def test_refusals_and_feature_names_are_the_forests():
    import pandas as pd
    _, ours, peer = _forests(200, 3, 10, 2)
    for bad, text in ((np.array([[np.nan, 0.0, 0.0]]), "NaN"), (np.full((2, 3), 1e39), "too large for dtype"),
                      (np.ones((2, 4)), "X has 4 features, but IsolationForest is expecting 3")):
        for model in (ours, peer):
            with pytest.raises(ValueError, match=text):
                model.decision_function(bad)
    frame = pd.DataFrame(np.random.default_rng(3).normal(size=(100, 3)), columns=["a", "b", "c"])
    ours = TSIsolationForest(random_state=1, n_extra_estimators=10).fit(frame)
    np.testing.assert_array_equal(ours.decision_function(frame), ours.forest_.decision_function(frame))
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        ours.decision_function(frame.values)
