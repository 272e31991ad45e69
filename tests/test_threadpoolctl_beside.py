"""The package's thread scopes (the BLAS count it lowers for a small prediction or follows to the cap,
the LibTorch layer it opens, the intra-op threads of a network call) in one thread while another thread
calls threadpoolctl: threadpoolctl scans the loaded libraries holding the loader's lock and waits for the
GIL in its callback, so a scope that waited for the loader's lock with the GIL held would hang for good.
Each case runs in a child under a time-out."""
import os
import subprocess
import sys
import textwrap

import pytest

OTHER_THREAD = {
    "threadpool_info": "threadpool_info()",
    "threadpool_limits": "threadpool_limits(limits=1, user_api='blas').restore_original_limits()",
}

WORK = {
    "small sliding prediction": """
        from sklearn.linear_model import LinearRegression
        from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
        from zentra_ts_libs.deps.drell.time_series.pipeline import Forecaster
        X = np.random.default_rng(0).normal(size=(400, 2))
        f = Forecaster([("window", Flatten()), ("lr", LinearRegression())], feature_columns=[0, 1],
                       target_columns=[0], lookback_win=8, pred_win=1).fit(X[:300])
        def work():
            for _ in range(300):
                f.predict(X[:100], prediction_type="sliding")
    """,
    "cap changes": """
        from zentra_ts_libs import _runtime
        def work():
            for k in range(3000):
                _runtime.set_num_threads(1 + k % 3)
    """,
    "network calls": """
        from zentra_ts_libs import _nn
        x = np.random.default_rng(0).normal(size=(16, 4)).astype(np.float32)
        def work():
            net = _nn.Network([_nn.Input((4,)), _nn.Dense(3)], seed=0)   # opens the LibTorch layer
            for _ in range(300):
                net.predict(x)
    """,
}


@pytest.mark.parametrize("other", sorted(OTHER_THREAD))
@pytest.mark.parametrize("work", sorted(WORK))
def test_scopes_beside_threadpoolctl_end(work, other):
    code = "import threading\nimport numpy as np\nfrom threadpoolctl import threadpool_info, threadpool_limits\n"
    code += textwrap.dedent(WORK[work])
    code += textwrap.dedent(f"""
        t = threading.Thread(target=work)
        t.start()
        while t.is_alive():
            {OTHER_THREAD[other]}
        t.join()
        print("done")
    """)
    env = {k: v for k, v in os.environ.items() if k != "ZENTRA_NUM_THREADS"}
    env["ZENTRA_NUM_THREADS"] = "4"
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{work} beside {other} did not end within 90 s (a deadlock)")
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["done"]


def test_a_fitted_forecaster_predicts_without_importing_a_module():
    # A module first imported inside a call loads its shared object there, with the GIL held by
    # the import system: beside a threadpoolctl scan in another thread that can hang both, so a
    # prediction after fit checks the types of its steps without importing their modules.
    code = "import sys\nimport numpy as np\n" + textwrap.dedent(WORK["small sliding prediction"])
    code += "before = set(sys.modules)\nf.predict(X[:100], prediction_type='sliding')\n"
    code += "print(sorted(set(sys.modules) - before))\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["[]"]
