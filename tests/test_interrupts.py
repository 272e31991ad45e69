"""Ctrl-C in the long loops of the solvers and scans (covariance, Hawkes, MMPC, matrix profile, k-shape,
robust PCA): a child started on a huge count gets SIGINT one second into the call and ends with
KeyboardInterrupt within two seconds (the tests allow for a machine ten times slower), the estimator
left as a failed fit leaves it.  And the worker counts of the pools the package starts itself: above the
processor count, capped at it."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap

import joblib
import numpy as np
import pytest
from recording_backend import Recording

from interrupts import assert_stops

HUGE = 10 ** 10

TABLE = """
import numpy as np
X = np.random.default_rng(0).normal(size=(50, 3))
"""

# A wide table for the sparse precision solver: its sweeps settle in a few dozen on a small one, so
# the long run is a large dense first direction and many outer iterations.
WIDE = """
XW = np.random.default_rng(0).normal(size=(60, 600))
"""

# A long walk for the matrix profiles, on two threads: the caller and a pool worker both check.
WALK = """
import os
os.environ["ZENTRA_NUM_THREADS"] = "2"
import numpy as np
from zentra_ts_libs.deps.morva.ml import profile_matrices as pm
from zentra_ts_libs.deps.morva.time_series import time_series
ts = time_series(list(np.cumsum(np.random.default_rng(7).standard_normal(400000))))
"""

# (setup, call): `after`, when the setup defines it, tells whether the estimator is left as it was
# before the call (or as a failed fit of its kind leaves it)
CASES = {
    # the coordinate sweeps of the Newton direction; a refit keeps the previous solution
    "GraphQUIC sweeps": (TABLE + WIDE + """
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import GraphQUIC
model = GraphQUIC().fit(X)
before = model.precision_.copy(), model.costs, model.n_iter_
model.set_params(max_Newton_iter=HUGE)
after = lambda: (np.array_equal(model.precision_, before[0]) and model.costs is before[1]
                 and model.n_iter_ == before[2])
""", "model.fit(XW)"),
    "GraphQUIC first fit": (TABLE + WIDE + """
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import GraphQUIC
model = GraphQUIC(max_Newton_iter=HUGE)
after = lambda: not any(hasattr(model, a) for a in ("precision_", "covariance_", "costs", "n_iter_"))
""", "model.fit(XW)"),
    # the detector's guard around its learner's fit lets the interrupt through
    "GaussianGraphicalModel": (TABLE + WIDE + """
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import GraphQUIC
from zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector import GaussianGraphicalModel
model = GaussianGraphicalModel(base_learner=GraphQUIC(max_Newton_iter=HUGE), sliding_window_size=0)
after = lambda: model.model_train is None
""", "model.fit(XW)"),
    "graph_quic iterations": (TABLE + """
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import graph_quic
S = np.cov(X.T)
""", "graph_quic(S, max_iter=HUGE, tol=0.0)"),
    "PGSCPS homotopy": (TABLE + """
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver import homotopy_wrapper
S = np.cov(X.T)
""", "homotopy_wrapper(S, 10, num_runs=HUGE)"),
    "RobustGGM": ("""
import numpy as np
from zentra_ts_libs.deps.drell.preprocessing.robust_graphical_lasso import RobustGGM
M = np.cov(np.random.default_rng(0).normal(size=(400, 150)).T)
""", "RobustGGM(pho=0.1, lambda_=0.1, maxIteration=HUGE, epsilon=0.0).fit_transform(M)"),
    "RobustPCA": ("""
import numpy as np
from zentra_ts_libs.deps.drell.preprocessing.robust_principal_components import RobustPCA
X = np.random.default_rng(0).normal(size=(300, 60))
model = RobustPCA(max_iter=HUGE, tolerance=1e-300)
after = lambda: model.L is None
""", "model.fit_transform(X)"),
    "L0HawkesNh": ("""
import numpy as np, pandas as pd
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.l0hawkes import L0HawkesNh
rng = np.random.default_rng(0)
events = pd.DataFrame({"timestamp": np.cumsum(rng.exponential(1.0, 3000)), "value": rng.integers(0, 3, 3000)})
model = L0HawkesNh(itr_max=HUGE, err_threshold=-1.0, reporting_interval=0)
after = lambda: model.result is None and model.variable_names is None
""", "model.fit(events)"),
    # every subset of the candidate parents is tested: 23 strong parents of x0
    "MMPC": ("""
import numpy as np, pandas as pd
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.MMPC import MMPC
rng = np.random.default_rng(0)
d = rng.normal(size=(400, 24))
for t in range(1, 400):
    d[t, 0] += 0.3 * d[t - 1, 1:].sum()
frame = pd.DataFrame(d, columns=[f"x{i}" for i in range(24)])
model = MMPC()
after = lambda: not hasattr(model, "A_pred")
""", "model.fit(frame, K=HUGE)"),
    "STOMP": (WALK, "pm.stomp(ts, 64)"),
    "SCRIMP++": (WALK, "pm.scrimp_plus_plus(ts, 64, runtime=HUGE)"),
    "k-shape": ("""
import numpy as np
import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.ml.clustering import kshape
rng = np.random.default_rng(0)
t = np.linspace(0, 6.28, 64)
mts = morva.multi_time_series({f"s{i}": morva.time_series(list(np.roll(np.sin(t), i) + rng.normal(0, 0.3, 64)))
                               for i in range(40)})
""", "kshape.fit(mts, (2, 40), 10 ** 4)"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_long_run_stops_on_sigint(name):
    setup, call = CASES[name]
    result = assert_stops(f"HUGE = {HUGE}\n" + textwrap.dedent(setup), call)
    if "after = " in setup:
        assert result["after"] is True, result


def test_the_child_gets_sigint_where_the_tests_run_with_it_ignored():
    # a shell's background job (`nohup make test &`) starts the test run with SIGINT ignored, and an
    # ignored disposition survives exec: the helper's child must still take the Ctrl-C it is sent
    support = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support")
    script = textwrap.dedent(f"""
        import json, signal, sys
        assert signal.getsignal(signal.SIGINT) == signal.SIG_IGN
        sys.path.insert(0, {support!r})
        from interrupts import interrupted
        print(json.dumps(interrupted("import time", "time.sleep(60)", after_seconds=0.2, timeout=10)))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout)["raised"][0] == "KeyboardInterrupt"


# ---------------------------------------------------------------- worker counts

PROCESSORS = len(os.sched_getaffinity(0))


def _extended_column_transformer(n_jobs):
    from sklearn.preprocessing import StandardScaler

    from zentra_ts_libs.deps.drell.preprocessing.column_window_transformer import ExtendedColumnTransformer
    X = np.random.default_rng(0).normal(size=(30, 3))
    ct = ExtendedColumnTransformer([("a", StandardScaler(), [0]), ("b", StandardScaler(), [1, 2])], n_jobs=n_jobs)
    ct.fit(X)
    assert ct.fit_transform(X).shape == (30, 6)
    assert ct.transform(X).shape == (30, 6)
    return ct


def _random_time_series_features(n_jobs):
    from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import RandomTimeSeriesFeatures
    X = np.random.default_rng(0).normal(size=(40, 2))
    # the feature set comes from Python's `random`: one whose features go to the per-window pool
    state = random.getstate()
    random.seed(1)
    try:
        est = RandomTimeSeriesFeatures(n_jobs=n_jobs, random_state=0)
        est.fit(X)
        est.transform(X)
    finally:
        random.setstate(state)
    return est


class _Halves:
    """A synthetic-anomaly generator of two splits: (train, holdout, labels)."""

    def split(self, X):
        yield X[:20], X[20:], np.ones(20)
        yield X[20:], X[:20], np.ones(20)


def _cross_validate_anomaly(n_jobs):
    from sklearn.ensemble import IsolationForest

    from zentra_ts_libs.deps.drell.anomaly_detection.repeated_validation_scores import cross_validate_anomaly
    X = np.random.default_rng(0).normal(size=(40, 2))
    result = cross_validate_anomaly(IsolationForest(n_estimators=5, random_state=0), X,
                                    lambda est, X_test, y_test: float(np.mean(est.predict(X_test))), _Halves(),
                                    n_jobs=n_jobs)
    assert len(result["test_score"]) == 2


def _order_lookback(n_jobs):
    from zentra_ts_libs.deps.drell.utils.series_analysis_tools import order_lookback
    X = np.sin(np.arange(200.0) / 4).reshape(-1, 1) + np.random.default_rng(0).normal(0, 0.1, (200, 1))
    order_lookback(X, 0, [2, 4, 8], n_jobs=n_jobs)


def _wrapped_regressor(n_jobs):
    from sklearn.linear_model import LinearRegression

    from zentra_ts_libs.sklearn.windowed_wrapped_regressors import ZentraWindowedWrappedRegressor
    X = np.arange(40.0).reshape(20, 2)
    est = ZentraWindowedWrappedRegressor(LinearRegression(), n_jobs).fit(X, X @ np.ones((2, 3)))
    assert est.predict(X).shape == (20, 3)
    return est


@pytest.mark.parametrize("start", [_extended_column_transformer, _random_time_series_features,
                                   _cross_validate_anomaly, _order_lookback, _wrapped_regressor],
                         ids=["ExtendedColumnTransformer", "RandomTimeSeriesFeatures", "cross_validate_anomaly",
                              "order_lookback", "ZentraWindowedWrappedRegressor"])
@pytest.mark.parametrize("n_jobs", [HUGE, PROCESSORS + 1, 2])
def test_a_worker_count_above_the_processor_count_is_capped(start, n_jobs):
    backend = Recording()
    with joblib.parallel_backend(backend):
        est = start(n_jobs)
    # the pool of the call (the largest count: pools of the estimators inside it ask for fewer)
    assert backend.asked and max(backend.asked) == min(n_jobs, PROCESSORS), backend.asked
    if est is not None:
        assert est.get_params()["n_jobs"] == n_jobs  # the parameter stays as given
