"""A Ctrl-C is never taken for another error: one that lands while a module of the package is being
imported reaches the importer as the KeyboardInterrupt it is (not as an ImportError that an `except
ImportError` fallback would swallow), and the module imports on the next try; one raised by a
caller's `__len__` or `__index__` while the package reads a value goes on as itself."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# The interrupt lands where a module's classes are made, as a Ctrl-C may (the class builder runs
# types.prepare_class for each class); numpy, pandas, scikit-learn and SciPy are loaded first, so
# that it lands in a module of ours.
IMPORT_INTERRUPTED = textwrap.dedent("""
    import importlib, sys, types
    import numpy, pandas, scipy, sklearn, zentra_ts_libs
    name = sys.argv[1]
    orig = types.prepare_class
    fired = []
    def boom(*a, **k):
        types.prepare_class = orig
        fired.append(1)
        raise KeyboardInterrupt
    types.prepare_class = boom
    try:
        importlib.import_module(name)
        print("imported")
    except KeyboardInterrupt as e:
        print("KeyboardInterrupt", type(e.__cause__).__name__ if e.__cause__ else "-")
    except BaseException as e:
        print("other", type(e).__name__, repr(e), repr(e.__cause__))
    types.prepare_class = orig
    print("fired" if fired else "not fired")
    module = importlib.import_module(name)
    print("again", module.__name__ == name)
""")

MODULES = [
    "zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector",
    "zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators",
    "zentra_ts_libs.deps.drell.pipeline.search_pipeline_core",
    "zentra_ts_libs.deps.drell.time_series.anomaly_run_driver",
    "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neural_negative_sampling",
    "zentra_ts_libs.tarvo.engine_forecaster_wrappers",
    # an entry point of its own, whose missing-library error passes as it is
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking",
]


@pytest.mark.parametrize("name", MODULES, ids=[m.rsplit(".", 1)[1] for m in MODULES])
def test_a_ctrl_c_during_a_module_import_stays_a_keyboard_interrupt(name):
    r = subprocess.run([sys.executable, "-c", IMPORT_INTERRUPTED, name], capture_output=True, text=True,
                       timeout=600, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[1] == "fired", r.stdout  # the interrupt did land inside the import
    assert lines[0] == "KeyboardInterrupt -", r.stdout
    assert lines[2] == "again True"


class Interrupting:
    """A value whose length, integer, float and array read as a Ctrl-C (or the error given) landing in
    them."""

    def __init__(self, error=KeyboardInterrupt):
        self.error = error

    def __len__(self):
        raise self.error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error

    def __array__(self, *args, **kwargs):
        raise self.error


class InterruptingArray(Interrupting):
    """A sized value whose conversion to an array is interrupted."""

    def __len__(self):
        return 2


def _lookback(what):
    from zentra_ts_libs.deps.drell.time_series.utils.lookback import intelligent_lookback_window

    X = np.random.default_rng(0).normal(size=(60, 2))
    return lambda: intelligent_lookback_window(X, **{what: [0, Interrupting()]})


def _sliding_trend():
    from zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster import TrendToResidualForecaster

    model = TrendToResidualForecaster(feature_columns=[0], target_columns=[0], lookback_win=3, pred_win=2)
    return lambda: model.predict(X=Interrupting(), prediction_type="sliding")


def _negative_sampling():
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neural_negative_sampling import NeuralNetworkNSA

    return lambda: NeuralNetworkNSA(scale=1.0, sample_ratio=1.0, sample_delta=0.1).fit(Interrupting())


def _window_metric():
    from zentra_ts_libs.deps.drell.utils.window_metric_tools import get_window_accuracy

    return lambda: get_window_accuracy(np.zeros(5), np.zeros(5), Interrupting())


def _worker_count():
    from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline

    return lambda: DRELLPipeline().execute_async(np.zeros((4, 1)), np.zeros(4), n_jobs=Interrupting())


def _time_column(error=KeyboardInterrupt):
    from zentra_ts_libs.deps.drell.anomaly_detection.metrics import accuracy_score_with_time_column

    labels = np.zeros((4, 2))
    return lambda: accuracy_score_with_time_column(labels, labels, time_column=Interrupting(error))


def _changepoint_ratio(error=KeyboardInterrupt):
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mSSA_sliding_window import MssaMw

    return lambda: MssaMw(overlap_ratio=Interrupting(error))


def _season_values(error=KeyboardInterrupt):
    import zentra_ts_libs.deps.morva as morva
    from zentra_ts_libs.deps.morva.data_structures.forecasting.SeasonSelector import SeasonSelector

    ctx = morva._get_context()
    selector = SeasonSelector(ctx, ctx.packages.time_series.forecasting.util.RegularFFTSeasonSelector(0.0))
    return lambda: selector.get_multi_season_length(2, [1.0, Interrupting(error)])


def _series_values(error=KeyboardInterrupt):
    from zentra_ts_libs.deps.morva.time_series import time_series

    return lambda: time_series(InterruptingArray(error))


# Calls whose conversion of the value refuses what it cannot read with a TypeError of its own: an
# interrupt (or an exit) in the conversion is no unreadable value.
CONVERSIONS = [_time_column, _changepoint_ratio, _season_values, _series_values]
CONVERSION_IDS = ["time column position", "change-point ratio", "morva values", "morva series"]


@pytest.mark.parametrize("make_call", [
    lambda: _lookback("feature_columns"), lambda: _lookback("target_columns"), _sliding_trend,
    _negative_sampling, _window_metric, _worker_count, *CONVERSIONS,
], ids=["lookback features", "lookback targets", "sliding rows", "synthetic count", "metric window",
        "worker count", *CONVERSION_IDS])
def test_an_interrupt_in_a_length_or_an_index_goes_on_as_itself(make_call):
    call = make_call()
    with pytest.raises(KeyboardInterrupt):
        call()


@pytest.mark.parametrize("raised, seen", [(SystemExit, SystemExit), (ValueError, TypeError)],
                         ids=["an exit goes on", "an error is a refused value"])
@pytest.mark.parametrize("make_call", CONVERSIONS, ids=CONVERSION_IDS)
def test_an_exit_in_a_conversion_goes_on_as_itself(make_call, raised, seen):
    with pytest.raises(seen) as e:
        make_call(raised)()
    assert type(e.value) is seen


class BrokenByCtrlC:
    """A finder of `name` whose import a Ctrl-C breaks the way an extension module's entry point may
    report it: an ImportError raised from the KeyboardInterrupt."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.name:
            return None
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt as interrupt:
            raise ImportError("initialization failed") from interrupt


def test_an_import_that_a_ctrl_c_broke_is_no_missing_library(monkeypatch):
    from zentra_ts_libs.deps.drell.utils import regressor_stage_graph as g

    # without the library, the stage list says that it needs it
    monkeypatch.setitem(sys.modules, "lightgbm", None)
    with pytest.raises(ImportError, match="needs LightGBM"):
        g.get_lgbm_dag()
    monkeypatch.delitem(sys.modules, "lightgbm")
    monkeypatch.setattr(sys, "meta_path", [BrokenByCtrlC("lightgbm")] + sys.meta_path)
    with pytest.raises(KeyboardInterrupt) as e:
        g.get_lgbm_dag()
    assert isinstance(e.value.__cause__, ImportError)


# Inside a caller's `except KeyboardInterrupt:` block (a handler that saves what it has, say) every
# call gives what it gives outside it: Python makes the caught interrupt the context of the errors
# raised meanwhile, which are still no interrupt.
CAUGHT_THEN_CALLED = textwrap.dedent("""
    import sys
    import numpy as np
    def outcome(call):
        try:
            call()
            return "ok"
        except BaseException as e:
            return type(e).__name__ + ": " + str(e).splitlines()[0][:60]
    def lgbm():
        from zentra_ts_libs.deps.drell.utils.regressor_stage_graph import get_lgbm_multi_dag
        get_lgbm_multi_dag(np.ones((1, 3)))
    def first_import():
        import zentra_ts_libs.drell.estimators.utils.time_series
    call = {"lgbm": lgbm, "first import": first_import}[sys.argv[1]]
    if sys.argv[2] == "caught":
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt:
            print(outcome(call))
    else:
        print(outcome(call))
""")


@pytest.mark.parametrize("call", ["lgbm", "first import"])
def test_a_caught_interrupt_changes_nothing_that_follows_it(call):
    def run(where):
        r = subprocess.run([sys.executable, "-c", CAUGHT_THEN_CALLED, call, where], capture_output=True,
                           text=True, timeout=600, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr
        return r.stdout.strip()

    outside = run("plain")
    assert not outside.startswith("KeyboardInterrupt"), outside
    assert run("caught") == outside
