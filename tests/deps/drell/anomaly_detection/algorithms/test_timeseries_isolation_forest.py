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
