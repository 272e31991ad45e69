"""The engine client's spine: import paths, the context, the package tree, the
bridge, argument conversion, exceptions and engine states."""
import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva import _engine
from zentra_ts_libs.deps.morva.data_structures.context import get_or_create
from zentra_ts_libs.deps.morva.exceptions import TSError, TSErrorWithMessage

PATHS = [
    "zentra_ts_libs.deps.morva",
    "zentra_ts_libs.deps.morva.exceptions",
    "zentra_ts_libs.deps.morva.functions",
    "zentra_ts_libs.deps.morva.data_structures",
    "zentra_ts_libs.deps.morva.data_structures.context",
    "zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel",
    "zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingAlgorithm",
    "zentra_ts_libs.deps.morva.data_structures.forecasting.AnomalyDetector",
    "zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector",
    "zentra_ts_libs.deps.morva.data_structures.forecasting.SeasonSelector",
    "zentra_ts_libs.deps.morva.data_structures.time_series",
    "zentra_ts_libs.deps.morva.data_structures.observations",
    "zentra_ts_libs.deps.morva.data_structures.cross_language",
    "zentra_ts_libs.deps.morva.data_structures.ml.clustering",
    "zentra_ts_libs.deps.morva.data_structures.ml.sequence_mining",
    "zentra_ts_libs.deps.morva.ml.causal_modeling",
    "zentra_ts_libs.deps.morva.ml.dl",
    "zentra_ts_libs.deps.morva.sklearn_wrappers.utils",
    "zentra_ts_libs.deps.morva.sklearn_wrappers.forecasters",
    "zentra_ts_libs.deps.morva.sklearn_wrappers.transformers",
    "zentra_ts_libs.deps.morva.sklearn_wrappers.ad",
]


def run_fresh(code, **env):
    full_env = dict(os.environ)
    full_env.pop("MORVA_LAZY_JVM", None)
    full_env.update(env)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("path", PATHS)
def test_every_client_path_imports_in_a_fresh_interpreter(path):
    assert run_fresh(f"import importlib; importlib.import_module({path!r}); print('ok')") == "ok"


@pytest.mark.parametrize("value, started_at_import", [("true", False), (None, True), ("false", True), ("TRUE", True)])
def test_lazy_variable_decides_when_the_context_is_created(value, started_at_import):
    env = {} if value is None else {"MORVA_LAZY_JVM": value}
    out = run_fresh(
        "import zentra_ts_libs.deps.morva as m\n"
        "from zentra_ts_libs.deps.morva import _engine\n"
        "a = _engine._context_started()\n"
        "c = m._get_context()\n"
        "print(a, _engine._context_started())", **env)
    assert out == f"{started_at_import} True"


def test_one_context_per_process():
    ctx = morva._get_context()
    assert ctx is morva._get_context() is get_or_create()
    assert _engine._context_started()
    with pytest.raises(TypeError):
        pickle.dumps(ctx)


def test_package_tree_walk_and_unknown_names(ctx):
    forecasting = ctx.packages.time_series.forecasting
    assert forecasting.util.RegularFFTSeasonSelector is _engine.RegularFFTSeasonSelector
    assert forecasting.algorithms.HW.HWSAlgorithmBuilder is _engine.HWSAlgorithmBuilder
    assert {"algorithms", "errors", "util"} <= set(dir(forecasting))
    with pytest.raises(AttributeError, match="'time_series.forecasting.algorithms.no_such_family'"):
        forecasting.algorithms.no_such_family
    with pytest.raises(AttributeError, match="'nowhere'"):
        ctx.packages.nowhere


def test_jclass_resolves_nested_classes(ctx):
    bridge = ctx.java_bridge
    metric = bridge.jclass("com.nexo.research.time_series.forecasting.errors.ErrorMetricBuilder$ErrorMetric")
    assert metric is ctx.packages.time_series.forecasting.errors.ErrorMetricBuilder.ErrorMetric
    assert bridge.jclass("com.nexo.research.time_series.forecasting.util.RegularFFTSeasonSelector") is \
        _engine.RegularFFTSeasonSelector
    for name in ["com.nexo.research.time_series.forecasting.Nope", "java.lang.String", "com.nexo.research."]:
        with pytest.raises(TSErrorWithMessage):
            bridge.jclass(name)


def test_is_instance_of_java_class(ctx):
    bridge = ctx.java_bridge
    selector = ctx.packages.time_series.forecasting.util.RegularFFTSeasonSelector(0.0, 0)
    engine_list = bridge.convert_to_java_list([1, 2])
    cases = [
        (engine_list, "java.util.List", True),
        ([1.0, 2.0], "java.util.List", True),
        ((1.0,), "java.util.List", True),
        (np.array([1.0]), "java.util.List", False),
        (selector, "com.nexo.research.time_series.forecasting.util.RegularFFTSeasonSelector", True),
        (selector, "com.nexo.research.time_series.forecasting.algorithms.HW.HWSAlgorithm", False),
        (3, "com.nexo.research.time_series.forecasting.util.RegularFFTSeasonSelector", False),
    ]
    for value, name, expected in cases:
        assert bridge.is_instance_of_java_class(value, name) is expected, (value, name)


def test_convert_to_java_list_with_and_without_the_context(ctx):
    bridge = ctx.java_bridge
    items = [1, 2.5, np.int64(3), np.float64(0.5), None, True, [4, [5.0]], "x"]
    for converted in (bridge.convert_to_java_list(items), bridge.convert_to_java_list(ctx, items)):
        assert len(converted) == len(items)
        values = list(converted)
        assert values[:6] == [1, 2.5, 3, 0.5, None, True]
        assert type(values[0]) is int and type(values[1]) is float and type(values[2]) is int
        assert list(values[6])[0] == 4 and list(list(values[6])[1]) == [5.0]
        assert converted[-1] == "x"
    with pytest.raises(TypeError):
        bridge.convert_to_java_list()
    with pytest.raises(TypeError):
        bridge.convert_to_java_list([object()])


def nested(depth, inner=None):
    """`depth` lists around `inner` (an empty list when None), built without recursion."""
    x = [] if inner is None else [inner]
    for _ in range(depth - 1):
        x = [x]
    return x


def self_containing_list(bridge):
    a = [1]
    a.append(a)
    return a


def cycle_through_a_tuple(bridge):
    a = []
    a.append((1, [a]))
    return a


def array_holding_itself(bridge):
    a = np.empty(1, dtype=object)
    a[0] = a
    return [a]


@pytest.mark.parametrize("make, message", [
    (self_containing_list, "contains itself"),
    (cycle_through_a_tuple, "contains itself"),
    (array_holding_itself, "contains itself"),
    (lambda bridge: nested(100_000), "more than 1000 levels"),
    (lambda bridge: nested(1001), "more than 1000 levels"),
    # an engine list counts with its own depth
    (lambda bridge: [bridge.convert_to_java_list(nested(1000))], "more than 1000 levels"),
], ids=["self", "tuple-cycle", "array-cycle", "100000-deep", "1001-deep", "engine-list-inside"])
def test_convert_to_java_list_refuses_cycles_and_deep_nesting(ctx, make, message):
    bridge = ctx.java_bridge
    items = make(bridge)
    with pytest.raises(TSErrorWithMessage, match=message):
        bridge.convert_to_java_list(items)
    assert list(bridge.convert_to_java_list([1, [2]]))[0] == 1  # the interpreter goes on


def test_convert_to_java_list_takes_the_deepest_allowed_and_shared_items(ctx):
    bridge = ctx.java_bridge
    deepest = bridge.convert_to_java_list(nested(1000))
    inner = deepest
    for _ in range(999):
        (inner,) = list(inner)
    assert len(inner) == 0
    wrapped = bridge.convert_to_java_list(nested(999, inner=bridge.convert_to_java_list([])))
    assert len(wrapped) == 1
    shared = [1.5]
    converted = bridge.convert_to_java_list([shared, (shared, shared)])  # met twice, not a cycle
    assert list(converted[0]) == [1.5] and list(list(converted[1])[1]) == [1.5]


def builder(ctx):
    return ctx.packages.time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder()


HW_SETTINGS = {
    "multiplicative": False, "error_horizon_length": 1, "use_full_error_history": True, "num_held_out": 0,
    "season_selector": None, "samples_per_season": 0, "max_samples_per_season": 0, "training_season_count": 2,
    "training_sample_count": 0, "forced_initialization": True, "damped": False,
    "variance_scale_threshold_percent": 1.0, "training_error_metric": "MSE", "limit_parameter_search": True,
    "required_count": 32,
}


def comparable(settings):
    out = dict(settings)
    out["training_error_metric"] = out["training_error_metric"].name
    selector = out["season_selector"]
    if selector is not None:
        out["season_selector"] = (selector.sub_season_percent_delta, selector.max_season_length)
    return out


@pytest.mark.parametrize("setter, key, value, expected", [
    ("setMultiplicative", "multiplicative", 1, True),
    ("setErrorHorizonLength", "error_horizon_length", 3.7, 3),
    ("setUseFullErrorHistory", "use_full_error_history", 0, False),
    ("setNumHeldOut", "num_held_out", np.int64(2), 2),
    ("setSeasonSelector", "season_selector", "selector", (0.5, 24)),
    ("setSamplesPerSeason", "samples_per_season", 12, 12),
    ("setMaxSamplesPerSeason", "max_samples_per_season", 24, 24),
    ("setTrainingSeasonCount", "training_season_count", 3, 3),
    ("setTrainingSampleCount", "training_sample_count", 40, 40),
    ("setForcedInitialization", "forced_initialization", None, False),
    ("setDamped", "damped", "yes", True),
    ("setVarianceScaleOptimizationThresholdPercent", "variance_scale_threshold_percent", 2, 2.0),
    ("setTrainingErrorMetric", "training_error_metric", "SMAPE", "SMAPE"),
    ("setLimitParameterSearch", "limit_parameter_search", [], False),
])
def test_each_builder_setter_sets_its_own_setting_and_the_state_keeps_it(ctx, setter, key, value, expected):
    f = ctx.packages.time_series.forecasting
    if key == "season_selector":
        value = f.util.RegularFFTSeasonSelector(0.5, 24)
    elif key == "training_error_metric":
        value = getattr(f.errors.ErrorMetricBuilder.ErrorMetric, value)
    defaults = builder(ctx).build().settings()
    assert list(defaults) == list(HW_SETTINGS) and comparable(defaults) == HW_SETTINGS
    algorithm = getattr(builder(ctx), setter)(value).build()
    changed = comparable(algorithm.settings())
    assert changed.pop(key) == expected
    assert {k: v for k, v in changed.items() if k != "required_count"} == \
        {k: v for k, v in HW_SETTINGS.items() if k not in (key, "required_count")}
    assert comparable(pickle.loads(pickle.dumps(algorithm)).settings()) == comparable(algorithm.settings())


@pytest.mark.parametrize(
    "value, expected",
    [(7, 7), (True, 1), (np.int32(5), 5), (2.9, 2), (-2.9, -2), (0.999999, 0), (np.float64(4.5), 4)],
)
def test_integer_settings_convert(ctx, value, expected):
    algorithm = builder(ctx).setTrainingSampleCount(value).build()
    assert algorithm.settings()["training_sample_count"] == expected


@pytest.mark.parametrize("value, error", [(math.nan, TSErrorWithMessage), (math.inf, TSErrorWithMessage),
                                          ("3", TypeError), (None, TypeError), ([1], TypeError)])
def test_integer_settings_refuse(ctx, value, error):
    with pytest.raises(error):
        builder(ctx).setSamplesPerSeason(value)


@pytest.mark.parametrize("value, expected", [(None, False), (0, False), ([], False), ("x", True), (np.bool_(True), True)])
def test_boolean_settings_take_the_truth_value(ctx, value, expected):
    assert builder(ctx).setDamped(value).build().settings()["damped"] is expected


def test_real_enumeration_and_object_settings(ctx):
    metric = ctx.packages.time_series.forecasting.errors.ErrorMetricBuilder.ErrorMetric
    b = builder(ctx)
    assert b.setVarianceScaleOptimizationThresholdPercent(np.float32(2.5)) is b  # setters return the builder
    b.setTrainingErrorMetric(metric.SMAPE)
    settings = b.build().settings()
    assert settings["variance_scale_threshold_percent"] == 2.5 and settings["training_error_metric"] == metric.SMAPE
    with pytest.raises(TSErrorWithMessage):
        b.setTrainingErrorMetric("smape")
    with pytest.raises(TypeError, match="variance_scale_optimization"):
        b.setVarianceScaleOptimizationThresholdPercent("1.0")
    with pytest.raises(TypeError, match="season_selector"):
        b.setSeasonSelector(b)
    assert b.setSeasonSelector(None).build().settings()["season_selector"] is None
    with pytest.raises(TypeError):
        b.setDamped()
    with pytest.raises(TypeError):
        b.setDamped(True, False)


@pytest.mark.parametrize("args, delta, max_len", [((0.0,), 0.0, 0), ((0.1, 24), 0.1, 24), ((1, 12.7), 1.0, 12)])
def test_selector_constructor_takes_one_or_two_arguments(ctx, args, delta, max_len):
    selector = ctx.packages.time_series.forecasting.util.RegularFFTSeasonSelector(*args)
    assert (selector.sub_season_percent_delta, selector.max_season_length) == (delta, max_len)


def test_selector_constructor_refuses(ctx):
    cls = ctx.packages.time_series.forecasting.util.RegularFFTSeasonSelector
    for args in [(), (0.0, 0, 1)]:
        with pytest.raises(TypeError):
            cls(*args)
    with pytest.raises(TSErrorWithMessage):
        cls(-1.0, 0)


def engine_objects(ctx, hws, series):
    model = hws(samples_per_season=12, initial_training_seasons=3)
    model.update_model(list(range(50)), list(series(50)))
    f = ctx.packages.time_series.forecasting
    return [model._j_fm, f.util.RegularFFTSeasonSelector(0.5, 30), builder(ctx).setDamped(True).build(),
            f.errors.ErrorMetricBuilder.ErrorMetric.MAPES]


def test_engine_objects_pickle_one_by_one(ctx, hws, series):
    for obj in engine_objects(ctx, hws, series):
        copy = pickle.loads(pickle.dumps(obj))
        assert type(copy) is type(obj)
        if hasattr(obj, "to_bytes"):
            assert copy.to_bytes() == obj.to_bytes() and copy is not obj
        else:
            assert copy == obj


def test_engine_states_are_parsed_with_checks(ctx, hws, series):
    for obj in engine_objects(ctx, hws, series)[:3]:
        state = obj.to_bytes()
        assert state[:4] == b"ZTEN"
        for form in (bytearray(state), memoryview(state)):  # any bytes-like state reads
            assert type(obj).from_bytes(form).to_bytes() == state
        for cut in (0, 3, 8, len(state) // 2, len(state) - 1):
            with pytest.raises(TSErrorWithMessage):
                type(obj).from_bytes(state[:cut])
        with pytest.raises(TSErrorWithMessage, match=r"^unsupported engine state \(format 9\)$"):
            type(obj).from_bytes(state[:4] + b"\x09\x00" + state[6:])
        with pytest.raises(TSErrorWithMessage):
            type(obj).from_bytes(state + b"\x00")
    model = engine_objects(ctx, hws, series)[0]
    with pytest.raises(TSErrorWithMessage, match="^truncated engine state$"):
        type(model).from_bytes(model.to_bytes()[:-3])
    version = model.to_bytes()[4:6]
    tampered = pickle.dumps(model).replace(b"ZTEN" + version, b"ZTEN\x07\x00")
    assert tampered != pickle.dumps(model)
    with pytest.raises(TSErrorWithMessage, match=r"format 7"):
        pickle.loads(tampered)
    with pytest.raises(TSErrorWithMessage):
        type(model).from_bytes(b"\x80\x04\x95 not an engine state")
    with pytest.raises(TypeError):
        type(model).from_bytes("ZTEN")


def test_exception_types_carry_their_text():
    for cls in (TSError, TSErrorWithMessage):
        e = cls("engine said no")
        assert str(e) == "engine said no" and isinstance(e, Exception)
    assert issubclass(TSErrorWithMessage, TSError)
    assert TSErrorWithMessage.__module__ == "zentra_ts_libs.deps.morva.exceptions"
