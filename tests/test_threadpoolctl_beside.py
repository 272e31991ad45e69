"""The package's thread scopes (the BLAS count it lowers for a small prediction or follows to the cap,
the LibTorch layer it opens, the intra-op threads of a network call) and a forecaster's first fit in one
thread while another thread calls threadpoolctl: threadpoolctl scans the loaded libraries holding the
loader's lock and waits for the GIL in its callback, so a scope that waited for the loader's lock with
the GIL held, or a call that loaded a shared object, would hang for good.  Each case runs in a child
under a time-out; each side keeps calling until the other has made many calls."""
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

OTHER_THREAD = {
    "threadpool_info": "threadpool_info()",
    "threadpool_limits": "threadpool_limits(limits=1, user_api='blas').restore_original_limits()",
}

FORECASTER = """
    from sklearn.linear_model import LinearRegression
    from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
    from zentra_ts_libs.deps.drell.time_series.pipeline import Forecaster
    X = np.random.default_rng(0).normal(size=(400, 2))
    def forecaster():
        return Forecaster([("window", Flatten()), ("lr", LinearRegression())], feature_columns=[0, 1],
                          target_columns=[0], lookback_win=8, pred_win=1)
"""

# Each work: how many fresh processes run it, and its set-up, which defines step(k), its k-th call,
# run in a thread beside the other thread's calls.
WORK = {
    "small sliding prediction": (1, FORECASTER, """
        f = forecaster().fit(X[:300])
        def step(k):
            f.predict(X[:100], prediction_type="sliding")
    """),
    "first fit and prediction": (3, FORECASTER, """
        def step(k):
            global f
            if k == 0:
                while calls["other"] < 1:   # the fit starts beside the other thread's calls
                    time.sleep(0.001)
                f = forecaster().fit(X[:300])
            f.predict(X[:100], prediction_type="sliding")
    """),
    "cap changes": (4, "", """
        from zentra_ts_libs import _runtime
        # nothing else of the package is loaded: the runtime module alone lets go of the GIL
        assert sorted(m for m in sys.modules if m.startswith("zentra_ts_libs")) == \\
            ["zentra_ts_libs", "zentra_ts_libs._runtime"], sorted(sys.modules)
        def step(k):
            _runtime.set_num_threads(1 + k % 3)
    """),
    "network calls": (1, "", """
        from zentra_ts_libs import _nn
        x = np.random.default_rng(0).normal(size=(16, 4)).astype(np.float32)
        def step(k):
            global net
            if k == 0:
                net = _nn.Network([_nn.Input((4,)), _nn.Dense(3)], seed=0)   # opens the LibTorch layer
            net.predict(x)
    """),
}

# The calls each side makes at least, and at least until the other side has made as many.
MANY = 200


@pytest.mark.parametrize("other", sorted(OTHER_THREAD))
@pytest.mark.parametrize("work", sorted(WORK))
def test_scopes_beside_threadpoolctl_end(work, other):
    runs, common, body = WORK[work]
    code = "import sys, threading, time\nimport numpy as np\n"
    code += "from threadpoolctl import threadpool_info, threadpool_limits\n"
    code += f"MANY = {MANY}\ncalls = {{'work': 0, 'other': 0}}\nfailed = []\n"
    code += textwrap.dedent(common) + textwrap.dedent(body)
    code += textwrap.dedent(f"""
        def work():
            try:
                k = 0
                while k < MANY or calls["other"] < MANY:
                    step(k)
                    k += 1
                    calls["work"] = k
            except BaseException as e:
                failed.append(e)
        t = threading.Thread(target=work)
        t.start()
        while t.is_alive():
            {OTHER_THREAD[other]}
            calls["other"] += 1
        t.join()
        if failed:
            raise failed[0]
        print("done", calls["work"] >= MANY, calls["other"] >= MANY)
    """)
    env = {k: v for k, v in os.environ.items() if k != "ZENTRA_NUM_THREADS"}
    env["ZENTRA_NUM_THREADS"] = "4"
    for run in range(runs):
        try:
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                                  timeout=90)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{work} beside {other} did not end within 90 s in run {run + 1} (a deadlock)")
        assert done.returncode == 0, done.stderr[-3000:]
        assert done.stdout.split() == ["done", "True", "True"]


# What a call imports: a module first imported inside a call loads its shared object there, with the
# GIL held by the import system, which beside a threadpoolctl scan in another thread can hang both.
CALLS = {
    # a fitted forecaster checks the types of its steps without importing their modules
    "prediction after fit": ("f = forecaster().fit(X[:300])",
                             "f.predict(X[:100], prediction_type='sliding')"),
    # the type checks of the first fit import no estimator family it was not given, and the modules of
    # ours its methods need came with the forecaster's module
    "first fit": ("f = forecaster()", "f.fit(X[:300])"),
}


@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_forecaster_call_imports_no_module(call):
    before_call, measured = CALLS[call]
    code = "import sys\nimport numpy as np\n" + textwrap.dedent(FORECASTER) + before_call + "\n"
    code += f"before = set(sys.modules)\n{measured}\nprint(sorted(set(sys.modules) - before))\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["[]"]


# Every windowed ensemble forecaster, at every granularity that a one-output table (one column, horizon 1)
# and a two-column table (both columns targets, horizon 2) can fit: constructed and fitted for the first
# time in a fresh process (search, leaders, bagged members), it imports no module of ours, for the modules
# of ours that a stage list names load with the stage-list module; the scikit-learn and XGBoost modules
# its stage list reaches may load.
FLAT = "zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators"
MODEL = "zentra_ts_libs.deps.drell.time_series.models.difference_ensembler_model"
LIGHTGBM = importlib.util.find_spec("lightgbm") is not None
TABLES = {"one output": (1, 1), "two columns": (2, 2), "three steps": (1, 3)}  # columns, horizon
ONE_OUTPUT = ["default", "tiny", "flat", "optimised_multioutput_flat", "MIMO_flat", "MINO_complete_flat", "xgboost",
              "lgbm"]  # without LightGBM "lgbm" searches the default list
SEVERAL_OUTPUTS = ONE_OUTPUT[:-1] + ["multioutput_tiny", "multioutput_flat", "regression_chain_flat",
                                     "regression_chain_tiny", "multi_xgboost"] + (["multi_lgbm"] if LIGHTGBM else ["lgbm"])
ENSEMBLER_CASES = [
    (cls, granularity, table, None)
    for cls in ("FlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler")
    for table, granularities in (("one output", ONE_OUTPUT), ("two columns", SEVERAL_OUTPUTS))
    for granularity in granularities
] + [
    (cls, granularity, table, strategy)
    for cls in ("FlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler")
    for granularity, table, strategy in (("default", "one output", "multioutput"), ("flat", "three steps", None))
] + [
    # the model module's forecaster takes the flat list for one output, the multi-output list otherwise
    ("DifferenceFlattenAutoEnsembler (model module)", None, table, None) for table in TABLES
]


@pytest.mark.parametrize("name, granularity, table, strategy", ENSEMBLER_CASES,
                         ids=["-".join(str(v) for v in case if v) for case in ENSEMBLER_CASES])
def test_a_first_ensembler_fit_imports_no_module_of_ours(name, granularity, table, strategy):
    cls = name.split()[0]
    columns, horizon = TABLES[table]
    targets = list(range(columns))
    if granularity is None:
        module = MODEL
        make = (f"{cls}(feature_columns={targets}, target_columns={targets}, lookback_win=6, pred_win={horizon}, "
                "**SETTINGS)")
    else:
        module = FLAT
        make = (f"{cls}({targets}, {targets}, 6, {horizon}, dag_granularity={granularity!r}, "
                f"multistep_prediction_strategy={strategy!r}, **SETTINGS)")
    code = textwrap.dedent(f"""
        import sys, warnings
        import numpy as np
        from {module} import {cls}
        SETTINGS = dict(total_execution_time=0.05, n_leaders_for_ensemble=2, n_estimators_for_pred_interval=3,
                        n_jobs=1)
        t = np.arange(120)
        X = np.column_stack([np.sin(t / 5.0) + 0.01 * t, np.cos(t / 7.0)])[:, :{columns}]
        before = set(sys.modules)
        f = {make}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            f.fit(X)
        print(sorted(m for m in set(sys.modules) - before if m.startswith("zentra_ts_libs")))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["[]"]
