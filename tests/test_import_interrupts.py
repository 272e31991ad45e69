"""A Ctrl-C is never taken for another error: one that lands while a module of the package is being
imported reaches the importer as the KeyboardInterrupt it is (not as an ImportError that an `except
ImportError` fallback would swallow), and the module imports on the next try; one raised by a
caller's `__len__` or `__index__` while the package reads a value, or by a lookup of an attribute of
the caller's object, goes on as itself."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from interrupts import run_to_end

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
    status, out, err = run_to_end([sys.executable, "-c", IMPORT_INTERRUPTED, name], timeout=600)
    assert status == 0, err
    lines = out.splitlines()
    assert lines[1] == "fired", out  # the interrupt did land inside the import
    assert lines[0] == "KeyboardInterrupt -", out
    assert lines[2] == "again True"


# The interrupt lands at each import that the module's import makes (builtins.__import__, through
# which the modules' bodies import too), one attempt after another, each in a fresh attempt at the
# same import: an import is known by what it imports, the import it is made inside and how many alike
# came before it there, and each attempt lands at the first import not landed at before.  An attempt
# that lands nowhere is the import that must work.  Inside another library's import nothing lands (a
# Ctrl-C may leave a library that is not ours broken for the process): the interrupt lands at the
# import of that library from ours.  Each attempt must end in the KeyboardInterrupt, the last import
# give a module that works (`use`, run with it as `m`), and its classes be the ones its functions make.
IMPORT_INTERRUPTED_EVERYWHERE = textwrap.dedent("""
    import builtins, faulthandler, gc, importlib, json, signal, sys, threading
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    import numpy, pandas, scipy, sklearn, zentra_ts_libs
    name, use = sys.argv[1], sys.argv[2]
    OURS = {"zentra_ts_libs", "fenna", "ombra_ts", "nexo_boto3", "nexo_botocore", "mmd", "modified_multi_rnn"}
    orig = builtins.__import__
    main = threading.main_thread()
    landed = set()

    class Attempt:
        def __init__(self):
            self.under_way = []  # (its key, {key of an import made inside it: how many}); None: not ours
            self.at_top = {}
            self.landed = None
        def __call__(self, name, globals=None, locals=None, fromlist=(), level=0):
            if threading.current_thread() is not main or (self.under_way and self.under_way[-1] is None):
                return orig(name, globals, locals, fromlist, level)
            outer, alike = self.under_way[-1] if self.under_way else (None, self.at_top)
            what = (name, level, tuple(fromlist or ()))
            alike[what] = alike.get(what, 0) + 1
            key = (outer, what, alike[what])
            if self.landed is None and key not in landed:
                landed.add(key)
                self.landed = name
                raise KeyboardInterrupt
            ours = level > 0 or name.partition(".")[0] in OURS
            self.under_way.append((key, {}) if ours else None)
            try:
                return orig(name, globals, locals, fromlist, level)
            finally:
                self.under_way.pop()

    landings = []
    while len(landings) < 2000:
        attempt = Attempt()
        builtins.__import__ = attempt
        try:
            importlib.import_module(name)
            outcome = None
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        except BaseException as e:
            outcome = repr(e)
        finally:
            builtins.__import__ = orig
        if attempt.landed is None:
            if outcome is not None:
                sys.exit(f"the import failed without an interrupt: {outcome}")
            break
        landings.append(attempt.landed)
        if outcome != "KeyboardInterrupt":
            sys.exit(f"attempt {len(landings)}, at the import of {attempt.landed}: {outcome}; before: {landings}")
    else:
        sys.exit(f"no attempt without an interrupt in {len(landings)}")
    gc.collect()  # what is left of the failed attempts goes, as it may at any time
    exec(use, {"m": importlib.import_module(name)})
    print(json.dumps(landings))
""")

X_LINE = "import numpy as np; X = (10 + np.sin(np.arange(120.0) / 4)).reshape(-1, 1)\n"

# module: what shows that it works after the interrupted attempts
USES = {
    "zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector":
        "import numpy as np; m.GaussianGraphicalModel().fit(np.random.default_rng(0).normal(size=(40, 3)))",
    "zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators":
        "assert m.FlattenAutoEnsembler([0], [0], 6, 1).get_params()['lookback_win'] == 6",
    "zentra_ts_libs.deps.drell.pipeline.search_pipeline_core": "repr(m.DRELLPipeline())",
    "zentra_ts_libs.deps.drell.time_series.anomaly_run_driver":
        "assert m.get_sklearn_str_repr(type('Steps', (), {'steps': []})()) == '[]'",
    "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neural_negative_sampling":
        "assert m.NeuralNetworkNSA(scale=1.0, sample_ratio=1.0, sample_delta=0.1).scale == 1.0",
    "zentra_ts_libs.tarvo.engine_forecaster_wrappers":
        X_LINE + "assert m.TarvoForecaster().fit(X).predict(X[:3]).shape == (1, 1)",
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking":
        "try:\n"
        "    m.SearchAndRankWindowedEmbeddings({}, 'alerts.json', emb_database_output_cache_file='a',\n"
        "                                      emb_database_input_cache_file='b')\n"
        "except ValueError as e:\n"
        "    assert 'only one of the cache file options' in str(e)\n"
        "else:\n"
        "    raise AssertionError('no ValueError')",
    # the modules that register C++ classes (all of them the engine's) and one of the modules above it
    "zentra_ts_libs.deps.morva._engine":
        "bridge = m._get_context().java_bridge\n"
        "assert type(bridge) is m.JavaBridge and type(bridge.convert_to_java_list([1, 2])) is m.EngineList\n"
        "assert type(m.HWSAlgorithmBuilder().build()) is m.HWSAlgorithm\n"
        "assert bridge.jclass('com.nexo.research.time_series.forecasting.algorithms.HW.HWSAlgorithm')"
        " is m.HWSAlgorithm\n"
        "from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage\n"
        "try:\n"
        "    bridge.jclass('no.such.class')\n"
        "except TSErrorWithMessage:\n"  # an engine error, as the body's translator gives it
        "    pass",
    "zentra_ts_libs.anomaly_detection.estimators.tarvo.forecast_interval_detector":
        X_LINE + "assert m.PointwiseBoundedForecastingDetector().fit(X).predict(X[:10]).shape == (10, 1)",
}


EVERYWHERE = MODULES + ["zentra_ts_libs.deps.morva._engine",
                        "zentra_ts_libs.anomaly_detection.estimators.tarvo.forecast_interval_detector"]


@pytest.mark.parametrize("name", EVERYWHERE, ids=[m.rsplit(".", 1)[1] for m in EVERYWHERE])
def test_a_module_imports_after_a_ctrl_c_at_any_import_its_import_makes(name):
    status, out, err = run_to_end([sys.executable, "-c", IMPORT_INTERRUPTED_EVERYWHERE, name, USES[name]],
                                  timeout=600)
    assert status == 0, err[-6000:]
    landings = json.loads(out.splitlines()[-1])
    assert len(landings) > 1, landings
    if name.endswith("._engine"):
        assert "os" in landings  # the body's last import, made once every class of it is registered


# A Ctrl-C that lands after a submodule's body has run and before the import system binds it to its
# package leaves it in sys.modules, importable, and the package without the attribute for the rest of
# the process (`import a.b` again does not bind it).  The modules that use it import and work in that
# state: they take it from its own import, never from the package's attribute.  Each case runs in a
# fresh child: the libraries first (so that the state is the one of our modules' imports), then the
# submodule, unbound from its package, then every module of the case, imported and used (`use`, run
# with the module as `m` and the submodule as `sub`).
UNBOUND_SUBMODULE = textwrap.dedent("""
    import importlib, sys
    import numpy, pandas, scipy, sklearn, zentra_ts_libs
    submodule, modules, use = sys.argv[1], sys.argv[2].split(","), sys.argv[3]
    package, _, name = submodule.rpartition(".")
    sub = importlib.import_module(submodule)
    delattr(sys.modules[package], name)  # the state the Ctrl-C leaves
    importlib.import_module(submodule)
    assert not hasattr(sys.modules[package], name)
    for module in modules:
        exec(use, {"m": importlib.import_module(module), "sub": sub})
    assert not hasattr(sys.modules[package], name), "something bound the submodule again"
    print("worked")
""")

OPERATOR_MODULES = ["zentra_ts_libs.fenna." + name for name in (
    "compact_window_op", "engine_forecaster_op", "fill", "flatten_ensembler_op", "forecast_pipeline_operator",
    "graph_lasso_detector_op", "multi_trend_forecaster", "regressor_ensemble_op", "row_centering_op",
    "window_row_centering_multi_op", "window_row_centering_single_op", "windowed_isolation_op",
    "windowed_neighbours_op", "windowed_regressor_op")]
# the operators a module publishes, each with the text its schema documents give it
PUBLISHED = ("import sys\nops = [v for v in vars(m).values() if isinstance(v, sys.modules['fenna.operators'].IndividualOp)]\n"
             "assert ops and all(op.__doc__ and op._schemas is m._combined_schemas for op in ops), m.__name__")
TABLE_LINE = "import numpy as np; X = np.column_stack([10 + np.sin(np.arange(120.0) / 4), np.cos(np.arange(120.0) / 5)])\n"
SRU_FIT = ("import numpy as np\n"
           "model = m.SRU(num_nodes=2, num_features=1, dim_stats=4, batch_size=20, block_size=10, max_iters=1)\n"
           "model.fit(np.random.default_rng(0).normal(size=(30, 2)), labels=['a', 'b'], labels_kind='single_feature')")

# id: (submodule, the modules that use it, use)
UNBOUND = {
    "fenna.docstrings": ("fenna.docstrings", OPERATOR_MODULES, PUBLISHED),
    "fenna.operators": ("fenna.operators", OPERATOR_MODULES, PUBLISHED),
    "fenna.operators in a regressor operator": (
        "fenna.operators", ["zentra_ts_libs.fenna.windowed_regressor_op"],
        "from sklearn.linear_model import LinearRegression\n"
        "op = sub.make_operator(LinearRegression, {})()\n"
        "impl = m._ZentraWindowedWrappedRegressorImpl(op)\n"
        "assert impl._hyperparams['regressor'].steps[0][1] is op.impl\n"
        "pipe = m._ZentraWindowedWrappedRegressorImpl(sub.BasePipeline([op]))\n"
        "assert pipe._hyperparams['regressor'].steps[0][1] is op.impl"),
    "morva.forecasters in a forecaster": (
        "zentra_ts_libs.deps.morva.forecasters",
        ["zentra_ts_libs.deps.morva.sklearn_wrappers.forecasters.engine_forecaster_wrappers"],
        X_LINE + "assert m.TarvoForecaster().fit(X).predict(X[:3]).shape == (1, 1)"),
    "morva.forecasters in the interval detectors": (
        "zentra_ts_libs.deps.morva.forecasters",
        ["zentra_ts_libs.anomaly_detection.estimators.tarvo.forecast_interval_detector"],
        X_LINE + "assert m.PointwiseBoundedForecastingDetector().fit(X).predict(X[:10]).shape == (10, 1)"),
    "morva.forecasters in the bounded detector": (
        "zentra_ts_libs.deps.morva.forecasters", ["zentra_ts_libs.deps.morva.sklearn_wrappers.ad.interval_bound_detector"],
        TABLE_LINE + "assert m.PointwiseBoundedAnomalyDetector().fit(X).predict(X[:10]).shape[0] == 10"),
    "numpy.random": (
        "numpy.random", ["zentra_ts_libs.sklearn.row_centering_transformers"],
        "assert m.StandardRowMeanCenter(random_state=0).rng.integers(10) == sub.default_rng(0).integers(10)"),
    "numpy.linalg": (
        "numpy.linalg", ["zentra_ts_libs.deps.drell.anomaly_detection.algorithms.hotelling_squared_detector"],
        TABLE_LINE + "assert m.HotellingT2().fit(X).anomaly_score(X[:10] + 1.0) > 0"),
    "pandas.api.types": (
        "pandas.api.types", ["zentra_ts_libs.deps.drell.failure_prediction.preprocessing"],
        "import pandas as pd\n"
        "points = pd.DataFrame({'asset_id': [1, 1], 'datetime': pd.to_datetime(['2021-01-01', '2021-01-02'])})\n"
        "failures = pd.DataFrame({'a': [1], 'ft': pd.to_datetime(['2021-01-02 03:00']), 'kind': ['F1']})\n"
        "out = m.generate_failure_targets(failures, points, '4D', 'a', 'ft', 'kind')\n"
        "assert list(out['target_label']) == ['F1', 'F1']"),
    "joblib.logger": (
        "joblib.logger", ["zentra_ts_libs.deps.drell.imputation.pipe_tools"], "assert m.logger is sub"),
    "torch.nn": (
        "torch.nn", ["zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru"], SRU_FIT),
    "torch.cuda": ("torch.cuda", ["zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru"], SRU_FIT),
}


@pytest.mark.parametrize("case", list(UNBOUND))
def test_a_module_works_beside_a_submodule_its_package_lost(case):
    submodule, modules, use = UNBOUND[case]
    status, out, err = run_to_end([sys.executable, "-c", UNBOUND_SUBMODULE, submodule, ",".join(modules), use],
                                  timeout=600)
    assert status == 0 and out.splitlines()[-1:] == ["worked"], err[-6000:]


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


# Values that the package reads where a conversion used to clear the error it met and answer "not a
# number" (pybind11's casters, numpy's, torch's and the interpreter's open()), or where a search took
# the error for a failed path.
def _searched(module, function, error=KeyboardInterrupt, **kwargs):
    import importlib

    search = getattr(importlib.import_module("zentra_ts_libs.deps.drell.pipeline.execution_types." + module), function)
    return lambda: search(Interrupting(error), **kwargs)


class InterruptingFit:
    """An estimator whose fit a Ctrl-C (or the error given) ends."""

    def __init__(self, error=KeyboardInterrupt):
        self.error = error

    def get_params(self, deep=True):
        return {"error": self.error}

    def set_params(self, **params):
        return self

    def fit(self, X, y=None):
        raise self.error


def _searched_path(error=KeyboardInterrupt):
    from sklearn.model_selection import KFold

    from zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search import drell_single_node_search

    X = np.random.default_rng(0).normal(size=(30, 3))
    return lambda: drell_single_node_search(X, X[:, 0], paths=[[("fit", InterruptingFit(error))]], cv=KFold(3))


def _vadizer(error=KeyboardInterrupt, what="season"):
    from zentra_ts_libs.deps.morva.sklearn_wrappers.utils.detect_utils import TarvoVADizer

    if what == "season":
        return lambda: TarvoVADizer().get_regular_season_periodicity(Interrupting(error))
    return lambda: TarvoVADizer.get_arima_init_size(0, Interrupting(error))


def _fitted(make, error=KeyboardInterrupt, missing=False, then=None):
    X = np.random.default_rng(0).normal(size=(40, 2))
    if missing:
        X[3, 1] = np.nan

    def call():
        model = make(Interrupting(error)).fit(X)
        if then:
            getattr(model, then)(X)
    return call


def _mssa(error=KeyboardInterrupt, sliding=False):
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mSSA import Mssa
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mSSA_sliding_window import MssaMw

    return _fitted(lambda v: (MssaMw if sliding else Mssa)(training_ratio=v), error)


def _ensembler(error=KeyboardInterrupt):
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.weighted_score_ensembler import WeightedEnsembler

    return _fitted(lambda v: WeightedEnsembler(N=v), error)


def _imputer(error=KeyboardInterrupt):
    from zentra_ts_libs.drell.imputers.interpolators import PreMLImputer

    return _fitted(lambda v: PreMLImputer(random_sample_size=v), error, missing=True, then="transform")


def _forecaster(error=KeyboardInterrupt):
    from zentra_ts_libs.deps.morva.sklearn_wrappers.forecasters.engine_forecaster_wrappers import TarvoForecaster

    return _fitted(lambda v: TarvoForecaster(prediction_horizon=v), error, then="predict")


def _series_element(error=KeyboardInterrupt):
    from zentra_ts_libs.deps.morva.time_series import time_series

    return lambda: time_series([0, Interrupting(error)])


def _uncertainty(error=KeyboardInterrupt):
    from zentra_ts_libs.drell.estimators.regression.prediction_interval_estimation import (
        PredictiveUncertaintyEstimator)

    return lambda: PredictiveUncertaintyEstimator().predict(Interrupting(error))


def _sru_size(error=KeyboardInterrupt):
    from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRU

    model = SRU(num_nodes=2, num_features=1, dim_stats=4, batch_size=20, block_size=10, max_iters=1,
                dim_final_stats=Interrupting(error))
    X = np.random.default_rng(0).normal(size=(30, 2))
    return lambda: model.fit(X, labels=["a", "b"], labels_kind="single_feature")


def _opened(error=KeyboardInterrupt, what="network"):
    if what == "network":
        from zentra_ts_libs._nn import load_network as read
    else:
        from zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.incident_similarity_runner \
            import read_task_file as read
    return lambda: read(Interrupting(error))


VALUE_READS = [
    lambda e=KeyboardInterrupt: _searched("drell_single_node_search", "drell_single_node_search", e),
    lambda e=KeyboardInterrupt: _searched("drell_single_node_search", "drell_single_node_search_async", e,
                                          result_queue=None),
    lambda e=KeyboardInterrupt: _searched("bayesian_model_selection", "bayesian_search", e),
    lambda e=KeyboardInterrupt: _searched("evolutionary_model_selection", "evolutionary_search", e),
    lambda e=KeyboardInterrupt: _searched("hyperband_model_selection", "hyperband_search", e),
    lambda e=KeyboardInterrupt: _searched("rbfopt_model_selection", "rbfopt_search", e),
    _searched_path, _vadizer, lambda e=KeyboardInterrupt: _vadizer(e, "arima"), _mssa,
    lambda e=KeyboardInterrupt: _mssa(e, sliding=True), _ensembler, _imputer, _forecaster, _series_element,
    _uncertainty, _sru_size, _opened, lambda e=KeyboardInterrupt: _opened(e, "tasks"),
]
VALUE_READ_IDS = ["single-node search", "single-node search async", "bayesian search", "evolutionary search",
                  "hyperband search", "rbfopt search", "search path fit", "season periodicity", "arima init size",
                  "mssa training ratio", "mssa-mw training ratio", "ensembler N", "imputer sample size",
                  "forecaster horizon", "morva series element", "uncertainty table", "sru size", "network path",
                  "task file path"]


@pytest.mark.parametrize("make_call", VALUE_READS, ids=VALUE_READ_IDS)
def test_an_exit_in_a_read_value_goes_on_as_itself(make_call):
    with pytest.raises(SystemExit):
        make_call(SystemExit)()


@pytest.mark.parametrize("make_call", [
    lambda: _lookback("feature_columns"), lambda: _lookback("target_columns"), _sliding_trend,
    _negative_sampling, _window_metric, _worker_count, *CONVERSIONS, *VALUE_READS,
], ids=["lookback features", "lookback targets", "sliding rows", "synthetic count", "metric window",
        "worker count", *CONVERSION_IDS, *VALUE_READ_IDS])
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


class InterruptingLookup:
    """A value whose attributes (those its class has not: `shape`, `__iter__`, `__index__`, `__name__`)
    read as a Ctrl-C (or the error given) landing in a `__getattr__`."""

    def __init__(self, error=KeyboardInterrupt):
        self.error = error

    def __getattr__(self, name):
        raise self.error


class InterruptingMetric(InterruptingLookup):
    def __call__(self, y_true, y_pred):
        return 0.0


def _window_lookup(error):
    from zentra_ts_libs.deps.drell.utils.window_metric_tools import get_window_accuracy

    return lambda: get_window_accuracy(np.zeros(5), np.zeros(5), InterruptingLookup(error))


def _itemsets_lookup(error):
    from zentra_ts_libs.deps.morva.data_structures.ml.sequence_mining.ItemSetSequence import ItemSetSequence

    return lambda: ItemSetSequence(InterruptingLookup(error))


def _table_lookup(error):
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.univariate_hotelling_detector import (
        UnivariateHotteling)

    return lambda: UnivariateHotteling(threshold=0.95).fit(InterruptingLookup(error))


def _metric_lookup(error):
    from zentra_ts_libs.anomaly_detection.utils.metrics import score_with_time_column

    return lambda: score_with_time_column(InterruptingMetric(error)).__name__


def _weights_conversion(error):
    from zentra_ts_libs.deps.drell.deep_learning.anomaly_detector import DNNAutoEncoder

    rows = np.random.default_rng(0).normal(size=(20, 3))
    model = DNNAutoEncoder(random_state=0, epochs=1).fit(rows)
    model.weights_ = Interrupting(error)
    return lambda: model.predict(rows)


# (make_call, what an ordinary error gives: the value is taken to lack the attribute, or the weights
# numpy cannot convert are refused as damaged)
LOOKUPS = {
    "fitted weights' __array__": (_weights_conversion, ValueError),
    "metric window's __index__": (_window_lookup, TypeError),
    "item-sets' __iter__": (_itemsets_lookup, TypeError),
    "table's shape": (_table_lookup, TypeError),
    "metric's __name__": (_metric_lookup, "metric_with_time_column"),
}


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("name", sorted(LOOKUPS))
def test_an_interrupt_in_an_attribute_lookup_or_an_array_goes_on_as_itself(name, raised):
    make_call, ordinary = LOOKUPS[name]
    with pytest.raises(raised) as e:
        make_call(raised)()
    assert type(e.value) is raised
    # an Exception of the lookup is an attribute the value has not, as before
    if isinstance(ordinary, str):
        assert make_call(ValueError)() == ordinary
    else:
        with pytest.raises(ordinary):
            make_call(ValueError)()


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
            raise ImportError(f"cannot import {fullname}: KeyboardInterrupt", name=fullname) from interrupt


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


# A Ctrl-C that a library's own import loses: numpy's first import, broken by the interrupt in its
# import of `datetime`, fails with numpy's "Importing the numpy C-extensions failed", raised from
# "PyCapsule_Import could not import module "datetime"": an ImportError that no longer carries the
# KeyboardInterrupt.  The importer still gets the KeyboardInterrupt: through a module body of ours
# that imports numpy, through the lazy name whose maker makes that import (read by its package's
# body), and through the module above them both (whose `from ... import` of that lazy name took the
# maker's failure for a name that is not there).  A wakeup descriptor that the caller set (an event
# loop's) is in place again afterwards and was handed the signal; none is left in place otherwise.
LOST_BY_A_LIBRARY = textwrap.dedent("""
    import _thread, importlib, os, signal, socket, sys
    name, caller_fd = sys.argv[1], sys.argv[2] == "1"
    fired = []
    class Interrupts:
        def find_spec(self, fullname, path=None, target=None):
            if fullname == "datetime" and not fired:
                fired.append(fullname)
                _thread.interrupt_main()
                (lambda: None)()  # a Python call: the interrupt is raised here
            return None
    sys.meta_path.insert(0, Interrupts())
    if caller_fd:
        ours, theirs = socket.socketpair()
        ours.setblocking(False)
        theirs.setblocking(False)
        signal.set_wakeup_fd(ours.fileno())
    try:
        importlib.import_module(name)
        outcome = "imported"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except BaseException as e:
        chain = []
        while e is not None:
            chain.append(f"{type(e).__name__}: {str(e)[:80]}")
            e = e.__cause__ or e.__context__
        outcome = " <- ".join(chain)
    print(outcome)
    print("fired" if fired else "not fired")
    found = signal.set_wakeup_fd(-1)
    if caller_fd:
        print("theirs again", found == ours.fileno(), theirs.recv(16) == bytes([signal.SIGINT]))
    else:
        print("none left", found == -1)
""")

LOST_CASES = {
    "a module body": ("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", False),
    "a lazy name's maker": ("zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad", False),
    "the module above them": ("zentra_ts_libs.fenna.graph_lasso_detector_op", False),
    "beside a caller's wakeup descriptor": ("zentra_ts_libs.fenna.graph_lasso_detector_op", True),
}


@pytest.mark.parametrize("case", LOST_CASES)
def test_a_ctrl_c_that_a_librarys_import_loses_reaches_the_importer(case):
    name, caller_fd = LOST_CASES[case]
    status, out, err = run_to_end([sys.executable, "-c", LOST_BY_A_LIBRARY, name, "1" if caller_fd else "0"],
                                  timeout=600)
    assert status == 0, err[-3000:]
    outcome, fired, wakeup = out.splitlines()[-3:]
    assert fired == "fired", out  # the interrupt landed in numpy's import of datetime
    assert outcome == "KeyboardInterrupt", out
    assert wakeup == ("theirs again True True" if caller_fd else "none left True")
