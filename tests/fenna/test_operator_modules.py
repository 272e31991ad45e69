"""The operator modules of zentra_ts_libs.fenna: layout, documents and their use through fenna."""
import importlib
import json
import math
import os
import pickle

import numpy as np
import pytest

import fenna.operators

jsonschema = pytest.importorskip("jsonschema")

P = "zentra_ts_libs."
TRANSFORMER = ["input_fit", "input_transform", "output_transform"]
PREDICTOR = ["input_fit", "input_predict", "output_predict"]
PROBA = PREDICTOR + ["input_predict_proba", "output_predict_proba"]

# module, operator, implementation class (None: the wrapped class itself), wrapped module,
# "import_from", "op" tags, method documents, blank line in the description
LAYOUT = [
    ("row_centering_op", "StandardRowMeanCenter", "_StandardRowMeanCenterImpl",
     P + "sklearn.row_centering_transformers", ["transformer"], TRANSFORMER, True),
    ("window_row_centering_multi_op", "WindowStandardRowMeanCenterMTS", "_WindowStandardRowMeanCenterMTSImpl",
     P + "sklearn.row_centering_transformers", ["transformer"], TRANSFORMER, True),
    ("window_row_centering_single_op", "WindowStandardRowMeanCenterUTS", "_WindowStandardRowMeanCenterUTSImpl",
     P + "sklearn.row_centering_transformers", ["transformer"], TRANSFORMER, True),
    ("compact_window_op", "SmallDataWindowTransformer", "_SmallDataWindowTransformerImpl",
     P + "sklearn.compact_window_transformers", ["transformer"], TRANSFORMER, True),
    ("windowed_regressor_op", "ZentraWindowedWrappedRegressor", "_ZentraWindowedWrappedRegressorImpl",
     P + "sklearn.windowed_wrapped_regressors", ["estimator", "regressor"], PREDICTOR, True),
    ("regressor_ensemble_op", "EnsembleRegressor", None,
     P + "drell.estimators.regression.ensemble_regression", ["estimator", "forecaster"], PROBA, True),
    ("engine_forecaster_op", "TarvoForecaster", "_TarvoForecasterImpl",
     P + "tarvo.engine_forecaster_wrappers", ["estimator", "forecaster"], PROBA, True),
    ("multi_trend_forecaster", "MultiTrendToResidualForecaster", "_MultiTrendToResidualForecasterImpl",
     P + "drell.estimators.time_series.models.MultiTrendToResidualForecaster", ["estimator", "forecaster"], PROBA,
     True),
    ("flatten_ensembler_op", "FlattenAutoEnsembler", "_FlattenAutoEnsemblerImpl",
     P + "drell.estimators.time_series.models.flatten_ensemble_estimators", ["estimator", "forecaster"], PROBA, True),
    ("forecast_pipeline_operator", "ZentraTSPipeline", "_ZentraTSPipelineImpl",
     P + "sklearn.forecast_pipeline_operator", ["classifer", "regressor", "estimator"], PREDICTOR, False),
    ("fill", "fill", None, P + "transforms.imputers", ["transformer", "imputer"], TRANSFORMER, True),
    ("windowed_neighbours_op", "WindowedNN", "_WindowedNNImpl", P + "anomaly_detection.estimators.ombra_ts.window_ad",
     ["classifer", "regressor", "estimator"], PREDICTOR, False),
    ("windowed_isolation_op", "WindowedIsolationForest", "_WindowedIsolationForestImpl",
     P + "anomaly_detection.estimators.ombra_ts.window_ad", ["classifer", "regressor", "estimator"], PREDICTOR, False),
    ("graph_lasso_detector_op", "UnivariateGraphLassoAD", "_UnivariateGraphLassoADImpl",
     P + "anomaly_detection.estimators.ombra_ts.relationship_ad", ["classifer", "regressor", "estimator"], PREDICTOR,
     False),
]
IDS = [row[0] for row in LAYOUT]
# the methods of the implementation classes besides __init__, where they differ from the method documents
METHODS = {"engine_forecaster_op": ["fit", "predict", "predict_proba", "viz_label"],
           "windowed_neighbours_op": ["fit", "predict", "anomaly_score", "decision_function"]}
FIRST_OBJECT = ("This first object lists all constructor arguments with their types, but omits constraints for "
                "conditional hyperparameters.")
A1 = {"type": "array", "items": {"fennaType": "Any"}}
A2 = {"type": "array", "items": {"type": "array", "items": {"fennaType": "Any"}}}


def load(name):
    return importlib.import_module(P + "fenna." + name)


def documents(module, methods):
    return ["_hyperparams_schema"] + ["_%s_schema" % m for m in methods]


def hyper(module):
    return load(module)._hyperparams_schema["allOf"][0]


def test_package_initialiser_loads_no_operator():
    import subprocess
    import sys
    code = ("import sys, zentra_ts_libs.fenna; "
            "print(sorted(n for n in sys.modules if n.startswith('zentra_ts_libs.fenna.')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**__import__("os").environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize("module,op,impl,wrapped_from,tags,methods,blank", LAYOUT, ids=IDS)
def test_module_layout(module, op, impl, wrapped_from, tags, methods, blank):
    m = load(module)
    wrapped = getattr(importlib.import_module(wrapped_from), op)
    assert m.model_to_be_wrapped is wrapped
    assert m.fenna is fenna
    operator = getattr(m, op)
    assert isinstance(operator, fenna.operators.IndividualOp) and operator is not wrapped
    assert operator._impl_class is (wrapped if impl is None else getattr(m, impl))
    assert operator._schemas is m._combined_schemas
    if impl is not None:
        cls = getattr(m, impl)
        assert cls.__bases__ == (object,) and cls.__module__ == m.__name__ and cls.__qualname__ == impl
        own = {n for n in vars(cls) if not n.startswith("__")}
        assert own == set(METHODS.get(module, [r[len("input_"):] for r in methods if r.startswith("input_")]))
    names = documents(module, methods)
    c = m._combined_schemas
    assert list(c) == ["$schema", "description", "documentation_url", "import_from", "type", "tags", "properties"]
    assert c["$schema"] == "http://json-schema.org/draft-04/schema#"
    assert c["import_from"] == wrapped_from and c["type"] == "object"
    assert c["tags"] == {"pre": [], "op": tags, "post": []} and list(c["tags"]) == ["pre", "op", "post"]
    assert list(c["properties"]) == ["hyperparams"] + methods
    for role, name in zip(c["properties"], names):
        assert c["properties"][role] is getattr(m, name)
    assert c["description"].startswith("Operator from `zentra_ts_libs`_.\n" + ("\n" if blank else "") + ".. _`")
    assert c["documentation_url"].startswith("https://")
    first = hyper(module)
    assert first["description"] == FIRST_OBJECT and first["type"] == "object"
    assert operator.__doc__.startswith("Operator from")


@pytest.mark.parametrize("module,op,impl,wrapped_from,tags,methods,blank", LAYOUT, ids=IDS)
def test_documents_are_draft4(module, op, impl, wrapped_from, tags, methods, blank):
    m = load(module)
    validator = jsonschema.Draft4Validator
    validator.check_schema(m._combined_schemas)
    for name in documents(module, methods):
        validator.check_schema(getattr(m, name))
    # the defaults the documents state are valid for their own schemas (NaN and null aside)
    first = hyper(module)
    for name, prop in first["properties"].items():
        if "default" in prop and not (isinstance(prop["default"], float) and math.isnan(prop["default"])):
            assert validator(prop).is_valid(prop["default"]) or prop["default"] is None, name
    for name in first.get("required", []):
        assert name in first["properties"]
    assert set(first["relevantToOptimizer"]) <= set(first["properties"])


# required names, relevantToOptimizer, additionalProperties of the first hyper-parameter object
HYPER = [
    ("row_centering_op", ["add_noise", "noise_var"], [], False),
    ("window_row_centering_multi_op", ["prediction_horizon"], ["lookback_window"], False),
    ("window_row_centering_single_op", ["prediction_horizon"], ["lookback_window"], False),
    ("compact_window_op", ["lookback_window", "cache_last_window_trainset"], ["lookback_window"], False),
    ("windowed_regressor_op", ["regressor", "n_jobs"], [], False),
    ("regressor_ensemble_op", None, [], True),
    ("multi_trend_forecaster", ["time_column", "feature_columns", "target_columns", "trend", "residual",
                                "lookback_win", "prediction_win", "n_jobs"], ["trend", "residual"], False),
    ("forecast_pipeline_operator", ["steps", "memory", "verbose"], [], False),
    ("fill", ["append_tranform", "ts_icol_loc", "ts_ocol_loc", "missing_val_identifier", "default_value",
              "imputer_fill_type", "imputer_fill_value"], [], False),
]


@pytest.mark.parametrize("module,required,relevant,additional", HYPER, ids=[h[0] for h in HYPER])
def test_hyperparameter_object(module, required, relevant, additional):
    first = hyper(module)
    keys = ["description", "type", "additionalProperties", "required", "relevantToOptimizer", "properties"]
    if required is None:
        keys.remove("required")
        assert first["properties"] == {}
    else:
        assert first["required"] == required
    assert list(first) == keys
    assert first["relevantToOptimizer"] == relevant and first["additionalProperties"] is additional
    assert len(load(module)._hyperparams_schema["allOf"]) == 1


def test_row_centering_documents_and_forwarding():
    m = load("row_centering_op")
    props = hyper("row_centering_op")["properties"]
    assert list(props) == ["add_noise", "noise_var"]
    assert props["add_noise"] == {
        "description": "Whether zero-mean Gaussian noise should be added to the data rows before standardizing. "
                       "Only affects rows which have zero standard deviation.",
        "type": "boolean", "default": True}
    assert list(props["noise_var"]) == ["description", "type", "default"] and props["noise_var"]["default"] == 1e-05
    assert m._input_fit_schema == {"type": "object", "required": ["X"], "additionalProperties": False,
                                   "properties": {"X": {"anyOf": [A1, A2]}, "y": {"fennaType": "Any"}}}
    assert m._input_transform_schema["required"] == ["X", "y"]
    assert m._input_transform_schema["properties"] == m._input_fit_schema["properties"]
    assert m._output_transform_schema == {"description": "Features; the outer array is over samples.",
                                          "type": "array", "items": A2["items"]}

    impl = m._StandardRowMeanCenterImpl()
    assert list(impl._hyperparams.items()) == [("add_noise", True), ("noise_var", 1e-05)]
    assert impl._wrapped_model.get_params() == {"add_noise": True, "noise_var": 1e-05, "random_state": 42}
    assert set(vars(impl)) == {"_hyperparams", "_wrapped_model"}
    unchecked = m._StandardRowMeanCenterImpl(False, "x")
    assert unchecked._hyperparams == {"add_noise": False, "noise_var": "x"}
    assert m._StandardRowMeanCenterImpl()._hyperparams is not impl._hyperparams
    X = np.arange(12.0).reshape(3, 4)
    assert impl.fit(X) is impl
    Xt, yt = impl.transform(X)
    assert yt is None
    np.testing.assert_allclose(Xt.mean(axis=1), 0.0, atol=1e-12)
    with pytest.raises(TypeError):
        m._StandardRowMeanCenterImpl(random_state=1)
    restored = pickle.loads(pickle.dumps(impl))
    np.testing.assert_allclose(restored.transform(X)[0], Xt)


def test_wrapped_class_is_looked_up_at_construction(monkeypatch):
    m = load("row_centering_op")
    seen = []
    monkeypatch.setattr(m, "model_to_be_wrapped", lambda **kw: seen.append(kw) or "made")
    assert m._StandardRowMeanCenterImpl(noise_var=2.0)._wrapped_model == "made"
    assert seen == [{"add_noise": True, "noise_var": 2.0}]


@pytest.mark.parametrize("module", ["window_row_centering_multi_op", "window_row_centering_single_op"])
def test_window_row_centering(module):
    m = load(module)
    props = hyper(module)["properties"]
    assert props == {
        "lookback_window": {"description": "The number of time points to include in each of the generated "
                                           "feature windows.", "type": "integer", "default": 10},
        "prediction_horizon": {"description": "The number of time points to include in each of the generated "
                                              "target windows.", "type": "integer", "default": 1}}
    impl_cls = getattr(m, "_%sImpl" % m.model_to_be_wrapped.__name__)
    impl = impl_cls()
    assert list(impl._hyperparams.items()) == [("lookback_window", 10), ("prediction_horizon", 1)]
    assert impl._wrapped_model.random_state == 42
    impl = impl_cls(3, 1)
    X = np.sin(np.arange(20.0))[:, None] + 2.0
    if module.endswith("multi_op"):
        assert m._output_transform_schema["type"] == "array"
    else:
        assert m._output_transform_schema == {"description": "Features; the outer array is over samples.",
                                              "fennaType": "Any"}
    assert impl.fit(X) is impl
    Xt, yt = impl.transform(X, X)
    assert Xt.shape[1] == 3 and yt.shape[1] == 1
    np.testing.assert_allclose(Xt.mean(axis=1), 0.0, atol=1e-9)


def test_two_window_modules_share_their_argument_documents():
    a, b = load("window_row_centering_multi_op"), load("window_row_centering_single_op")
    for name in ("_hyperparams_schema", "_input_fit_schema", "_input_transform_schema"):
        assert getattr(a, name) == getattr(b, name) and getattr(a, name) is not getattr(b, name)
    assert a._combined_schemas["documentation_url"] != b._combined_schemas["documentation_url"]


def test_compact_window_operator():
    m = load("compact_window_op")
    props = hyper("compact_window_op")["properties"]
    assert props["lookback_window"] == {
        "description": "The number of time points to include in each of the generated feature windows.",
        "anyOf": [{"type": "integer"}, {"enum": [None]}], "default": None}
    assert props["cache_last_window_trainset"] == {
        "description": "Cache the last window of train set to prepend the test set, if True",
        "type": "boolean", "default": False}
    assert m._input_transform_schema == {"type": "object", "required": ["X"], "additionalProperties": False,
                                         "properties": {"X": {"anyOf": [A1, A2]}}}
    impl = m._SmallDataWindowTransformerImpl()
    assert impl._hyperparams == {"lookback_window": None, "cache_last_window_trainset": False}
    wide, narrow = np.ones((40, 6)), np.ones((40, 2))
    assert impl.fit(wide) is impl
    assert impl._hyperparams["lookback_window"] is None and impl._wrapped_model.lookback_window is None
    assert impl._wrapped_model.lookback_window_ == 20
    other = m._SmallDataWindowTransformerImpl().fit(narrow)
    assert other._wrapped_model.lookback_window_ == 30
    small = m._SmallDataWindowTransformerImpl(2).fit(narrow)
    assert small.transform(np.arange(6.0).reshape(3, 2)).shape == (3, 4)
    with pytest.raises(TypeError):
        small.transform(narrow, narrow)


def _regression_data(targets=1):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    y = X @ rng.normal(size=(3, targets))
    return X, (y[:, 0] if targets == 1 else y)


def test_windowed_regressor_documents():
    m = load("windowed_regressor_op")
    props = hyper("windowed_regressor_op")["properties"]
    assert props["regressor"] == {
        "description": "Regressor object.\nFor a multi-variate case, this is wrapped in "
                       "sklearn.multioutput.MultiOutputRegressor.",
        "anyOf": [{"fennaType": "operator"}, {"enum": [None]}], "default": None}
    assert props["n_jobs"]["description"] == ("Number of CPU cores when parallelizing over targets in the case of "
                                              "a  multivariate time series.")
    assert props["n_jobs"]["anyOf"] == [
        {"description": "1 unless in joblib.parallel_backend context.", "enum": [None]},
        {"description": "Use all processors.", "enum": [-1]},
        {"description": "Number of CPU cores.", "type": "integer", "minimum": 1}]
    assert m._input_fit_schema["required"] == ["X", "y"]
    assert m._output_predict_schema == {"description": "Features; the outer array is over samples.",
                                        "anyOf": [A1, A2]}
    assert m.make_pipeline is importlib.import_module("sklearn.pipeline").make_pipeline


def test_windowed_regressor_around_operators():
    from sklearn.linear_model import LinearRegression
    from sklearn.multioutput import MultiOutputRegressor
    from sklearn.pipeline import Pipeline
    m = load("windowed_regressor_op")
    rc = load("compact_window_op")  # noqa: F841 - an operator module besides the regressor
    impl = m._ZentraWindowedWrappedRegressorImpl()
    assert impl._hyperparams == {"regressor": None, "n_jobs": None}
    X, y = _regression_data()
    with pytest.raises(Exception):
        impl.fit(X, y)
    inner = m.ZentraWindowedWrappedRegressor(regressor=None)
    assert isinstance(inner, fenna.operators.TrainableIndividualOp)

    linear = fenna.operators.make_operator(LinearRegression, {})
    single = linear(fit_intercept=False)
    impl = m._ZentraWindowedWrappedRegressorImpl(single, -1)
    converted = impl._hyperparams["regressor"]
    assert isinstance(converted, Pipeline) and converted.steps[0][1] is single.impl
    assert impl._wrapped_model.regressor is converted and impl._wrapped_model.n_jobs == -1
    assert impl.fit(X, y) is impl
    np.testing.assert_allclose(impl.predict(X), y, atol=1e-8)
    with pytest.raises(TypeError):
        impl.predict(X, extra=1)
    with pytest.raises(TypeError):
        impl.fit(X)

    pipe = fenna.operators.BasePipeline([load("row_centering_op").StandardRowMeanCenter(), linear()])
    impl = m._ZentraWindowedWrappedRegressorImpl(fenna.operators.BasePipeline([linear()]), 2)
    assert isinstance(impl._hyperparams["regressor"], Pipeline)
    X2, y2 = _regression_data(2)
    impl.fit(X2, y2)
    assert isinstance(impl._wrapped_model.regressor_, MultiOutputRegressor)
    # the count given, capped at the permitted processors
    assert impl._wrapped_model.regressor_.n_jobs == min(2, len(os.sched_getaffinity(0)))
    np.testing.assert_allclose(impl.predict(X2), y2, atol=1e-8)
    assert len(pipe) == 2 and isinstance(pipe[1], fenna.operators.TrainableIndividualOp)
    assert [type(s) for s in pipe.export_to_sklearn_pipeline().named_steps.values()] == [
        type(step.impl) for step in pipe]

    # through the operator itself
    trained = m.ZentraWindowedWrappedRegressor(regressor=linear()).fit(X, y)
    np.testing.assert_allclose(trained.predict(X), y, atol=1e-8)


def test_windowed_regressor_other_values():
    from sklearn.linear_model import LinearRegression
    m = load("windowed_regressor_op")
    plain = LinearRegression()
    impl = m._ZentraWindowedWrappedRegressorImpl(plain)
    assert impl._hyperparams["regressor"] is plain
    X, y = _regression_data()
    np.testing.assert_allclose(impl.fit(X, y).predict(X), y, atol=1e-8)
    with pytest.raises(TypeError, match="regressor"):
        m._ZentraWindowedWrappedRegressorImpl("linear")


def test_regressor_ensemble_operator():
    m = load("regressor_ensemble_op")
    assert m._input_predict_schema == {"type": "object", "additionalProperties": False, "required": ["X"],
                                       "properties": {"X": {"anyOf": [{"enum": [None]}, A1, A2]}}}
    assert list(m._input_predict_schema) == ["type", "additionalProperties", "required", "properties"]
    assert m._input_predict_proba_schema == m._input_predict_schema
    assert m._input_predict_proba_schema is not m._input_predict_schema
    assert m._output_predict_proba_schema == m._output_predict_schema
    assert m._output_predict_proba_schema is not m._output_predict_schema
    op = m.EnsembleRegressor()
    assert isinstance(op.impl, m.model_to_be_wrapped)
    assert op.impl.ensemble_type == "voting" and op.impl.n_leaders_for_ensemble == 5
    assert isinstance(m.EnsembleRegressor(unknown_keyword=3).impl, m.model_to_be_wrapped)


ENGINE_NAMES = ["algorithm", "use_full_error_history", "error_horizon_length", "force_model", "min_training_data",
                "p_min", "p_max", "q_min", "q_max", "algorithm_type", "samples_per_season",
                "initial_training_seasons", "compute_seasonality", "error_history_length", "box_cox_transform",
                "ts_icol_loc", "prediction_horizon", "log_transform", "lookback_win", "target_column_indices",
                "debug"]
ENGINE_DEFAULTS = ["hw", True, 1, False, -1, 0, -1, 0, 0, "additive", 2, 2, False, 1, False, -1, 1, True, 1, -1,
                   False]


def test_engine_forecaster_documents():
    m = load("engine_forecaster_op")
    first = hyper("engine_forecaster_op")
    assert first["required"] == ENGINE_NAMES and first["additionalProperties"] is True
    assert first["relevantToOptimizer"] == []
    props = first["properties"]
    assert list(props) == ENGINE_NAMES
    assert [props[n]["default"] for n in ENGINE_NAMES] == ENGINE_DEFAULTS
    assert [type(props[n]["default"]) for n in ENGINE_NAMES] == [type(v) for v in ENGINE_DEFAULTS]
    assert list(props["p_min"]) == ["description", "type", "default", "minimum"]
    assert props["initial_training_seasons"]["minimum"] == 2
    assert props["algorithm_type"]["enum"] == ["additive", "multiplicative", None]
    assert props["error_history_length"]["description"] == " (hw ONLY)"
    assert props["debug"]["description"] == ""
    assert "Box-Conx" in props["algorithm"]["description"]
    assert "algroithm='arima'" in props["error_horizon_length"]["description"]
    assert props["algorithm"]["description"].count("\n") == 15
    assert "\ny(t+h) = L(t) + t*H(t) + S(t+h)\nwhere\n" in props["algorithm_type"]["description"]
    assert props["algorithm_type"]["description"].endswith(").\ny(t+h) = (L(t) + t* H(t)) * S(t+h)")
    assert props["samples_per_season"]["anyOf"] == [{"type": "integer"}, {"type": "number"}]


@pytest.mark.parametrize("kwargs,algorithm,algorithm_type", [
    ({}, "hw", "additive"),
    ({"algorithm": "hw_multiplicative"}, "hw", "multiplicative"),
    ({"algorithm": "hw_additive", "algorithm_type": "multiplicative"}, "hw", "additive"),
    ({"algorithm": "arimax_palr"}, "arimax_palr", "additive"),
    ({"algorithm": "arima", "algorithm_type": None}, "arima", None),
])
def test_engine_forecaster_algorithm_values(kwargs, algorithm, algorithm_type):
    m = load("engine_forecaster_op")
    impl = m._TarvoForecasterImpl(**kwargs)
    assert list(impl._hyperparams) == ENGINE_NAMES
    assert impl._hyperparams["algorithm"] == algorithm and impl._hyperparams["algorithm_type"] == algorithm_type
    assert impl.viz_label() == "TarvoForecaster_" + algorithm
    assert impl._wrapped_model.algorithm == algorithm


def test_engine_forecaster_construction_rules():
    m = load("engine_forecaster_op")
    impl = m._TarvoForecasterImpl(feature_column_indices=[2, 3])
    assert list(impl._hyperparams)[-1] == "feature_column_indices"
    assert impl._hyperparams["feature_column_indices"] == [2, 3]
    assert impl._wrapped_model.feature_column_indices == [2, 3]
    with pytest.raises(TypeError):
        m._TarvoForecasterImpl(algorithm=None)
    with pytest.raises(TypeError):
        m._TarvoForecasterImpl().fit(np.ones((5, 1)))
    with pytest.raises(AttributeError):
        m._TarvoForecasterImpl().predict_proba()


def test_engine_forecaster_schema_defaults_forecast_a_seasonal_series():
    m = load("engine_forecaster_op")
    t = np.arange(120.0)
    X = (10.0 + np.sin(2 * np.pi * t / 12.0) + 0.01 * t)[:, None]
    defaults = {n: p["default"] for n, p in hyper("engine_forecaster_op")["properties"].items()}
    trained = m.TarvoForecaster(**defaults).fit(X, X)
    forecast = np.asarray(trained.predict(None))
    assert forecast.shape[0] == 1 and np.all(np.isfinite(forecast))
    impl = m._TarvoForecasterImpl()  # the constructor's own defaults, season length 2
    assert impl.fit(X, X) is impl
    assert np.all(np.isfinite(np.asarray(impl.predict())))


def test_multi_trend_forecaster():
    m = load("multi_trend_forecaster")
    props = hyper("multi_trend_forecaster")["properties"]
    assert props["feature_columns"]["default"] is None and props["target_columns"]["default"] == [0]
    assert props["residual"]["description"] == "Estimator to use for the residuals"
    assert props["n_jobs"]["anyOf"][1] == {"description": "Number of CPU cores.", "type": "integer", "minimum": 1}
    cls = m._MultiTrendToResidualForecasterImpl
    impl = cls()
    assert list(impl._hyperparams.items()) == [
        ("time_column", -1), ("feature_columns", [0]), ("target_columns", [0]), ("trend", "Linear"),
        ("residual", "Linear"), ("lookback_win", "auto"), ("prediction_win", 12), ("n_jobs", -1)]
    other = cls()
    impl._hyperparams["feature_columns"].append(5)
    assert other._hyperparams["feature_columns"] == [0] and cls()._hyperparams["target_columns"] == [0]
    import inspect
    assert [p.default for p in inspect.signature(cls).parameters.values()] == [
        -1, [0], [0], "Linear", "Linear", "auto", 12, -1]
    poly = cls(trend="Poly", residual="GeneralizedMean", prediction_win=2, lookback_win=3)
    assert poly._wrapped_model.trend == "Poly" and poly._wrapped_model.residual == "GeneralizedMean"
    with pytest.raises(TypeError):
        cls(other=1)
    X = (np.arange(60.0) + np.sin(np.arange(60.0)))[:, None]
    assert poly.fit(X, X) is poly
    assert np.all(np.isfinite(np.asarray(poly.predict(X))))


FLATTEN_NAMES = ["feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
                 "init_time_optimization", "data_transformation_scheme", "total_execution_time",
                 "execution_time_per_pipeline", "dag_granularity", "execution_platform", "n_leaders_for_ensemble",
                 "n_estimators_for_pred_interval", "max_samples_for_pred_interval", "multistep_prediction_strategy",
                 "multistep_prediction_win", "ensemble_type", "store_lookback_history", "n_jobs",
                 "look_ahead_fcolumns", "estimator"]


def test_flatten_ensembler_documents():
    first = hyper("flatten_ensembler_op")
    assert first["required"] == FLATTEN_NAMES and list(first["properties"]) == FLATTEN_NAMES
    assert first["relevantToOptimizer"] == ["lookback_win", "data_transformation_scheme"]
    for name in FLATTEN_NAMES[:4]:
        assert "default" not in first["properties"][name]
    validator = jsonschema.Draft4Validator(load("flatten_ensembler_op")._hyperparams_schema)
    base = {n: p.get("default") for n, p in first["properties"].items()}
    base.update(feature_columns=[0], target_columns=[0], lookback_win=3, pred_win=1)
    assert validator.is_valid(base)
    for bad in ({"n_jobs": 0}, {"execution_platform": "other"}, {"feature_columns": [-1]}):
        assert not validator.is_valid({**base, **bad})


def test_flatten_ensembler_impl(monkeypatch):
    m = load("flatten_ensembler_op")
    cls = m._FlattenAutoEnsemblerImpl
    impl = cls([0], [0], 3, 1)
    assert list(impl._hyperparams) == FLATTEN_NAMES
    assert impl._hyperparams["estimator"] is None and impl._hyperparams["look_ahead_fcolumns"] == []
    assert cls([0], [0], 3, 1)._hyperparams["look_ahead_fcolumns"] is not impl._hyperparams["look_ahead_fcolumns"]
    assert impl._wrapped_model.estimator is None and impl._wrapped_model.lookback_win == 3
    seen = {}
    monkeypatch.setattr(m, "model_to_be_wrapped", lambda **kw: seen.update(kw) or _Recorder())
    impl = cls([0], [0], 3, 1)
    assert list(seen) == FLATTEN_NAMES
    with pytest.raises(TypeError):
        impl.fit(1)
    assert impl.fit(1, 2) is impl
    assert impl.predict() == ("predict", (None,), {})
    assert impl.predict(5, prediction_type="sliding") == ("predict", (5,), {"prediction_type": "sliding"})
    assert impl.predict_proba() == ("predict_proba", (None,), {})
    with pytest.raises(TypeError):
        impl.predict_proba(None, alpha=1)


class _Recorder:
    def __getattr__(self, name):
        return lambda *args, **kwargs: (name, args, kwargs)


MEMORY = ("str or object with the joblib.Memory interface.\nUsed to cache the fitted transformers of the pipeline. "
          "By default,\nno caching is performed. If a string is given, it is the path to\nthe caching directory. "
          "Enabling caching triggers a clone of\nthe transformers before fitting. Therefore, the transformer\n"
          "instance given to the pipeline cannot be inspected\ndirectly. Use the attribute ``named_steps`` or "
          "``steps`` to\ninspect estimators within the pipeline. Caching the\ntransformers is advantageous when "
          "fitting is time consuming.")


def test_series_pipeline_operator(monkeypatch):
    from sklearn.linear_model import LinearRegression
    from sklearn.preprocessing import StandardScaler
    m = load("forecast_pipeline_operator")
    props = hyper("forecast_pipeline_operator")["properties"]
    assert props["memory"] == {"description": MEMORY, "fennaType": "Any", "default": None}
    assert props["steps"] == {"description": "The pipeline steps.", "type": "array", "items": {"fennaType": "Any"}}
    assert m._input_fit_schema["required"] == ["X"]
    steps = [("scale", StandardScaler()), ("model", LinearRegression())]
    impl = m._ZentraTSPipelineImpl(steps)
    assert impl._hyperparams == {"steps": steps, "memory": None, "verbose": False}
    assert impl._hyperparams["steps"] is steps and impl._wrapped_model.steps is steps
    X, y = _regression_data()
    assert impl.fit(X, y) is impl
    np.testing.assert_allclose(impl.predict(X), y, atol=1e-8)
    with pytest.raises(TypeError):
        m._ZentraTSPipelineImpl()
    monkeypatch.setattr(m, "model_to_be_wrapped", lambda **kw: _Recorder())
    rec = m._ZentraTSPipelineImpl(steps)
    assert rec.fit(1) is rec
    assert rec.predict() == ("predict", (None,), {})
    assert rec._wrapped_model.fit(1, None, a=1) == ("fit", (1, None), {"a": 1})


FILL_DESCRIPTION_LINES = {"append_tranform": 15, "ts_icol_loc": 3, "ts_ocol_loc": 3, "default_value": 1,
                          "imputer_fill_value": 1}


def test_fill_operator_documents():
    m = load("fill")
    assert m.np is np
    first = hyper("fill")
    props = first["properties"]
    assert math.isnan(props["missing_val_identifier"]["default"])
    assert props["missing_val_identifier"]["default"] is np.nan
    assert props["default_value"]["default"] == 0 and type(props["default_value"]["default"]) is int
    assert type(props["imputer_fill_value"]["default"]) is float
    assert props["imputer_fill_type"]["enum"] == ["value", "median", "mean"]
    assert props["ts_icol_loc"]["anyOf"] == [{"type": "array", "items": {"type": "integer"}}, {"enum": [-1]}]
    for name, breaks in FILL_DESCRIPTION_LINES.items():
        assert props[name]["description"].count("\n") == breaks, name
    assert "\n                timestamp, transformed_col_b, col_a, col_b\nIf append_tranform" in \
        props["append_tranform"]["description"]
    assert "includeded" in props["ts_ocol_loc"]["description"]
    assert props["imputer_fill_value"]["description"].startswith("A single numeric value to be filled for all "
                                                                 "missings. \nONLY works")
    assert m._input_fit_schema["additionalProperties"] is True
    assert m._input_transform_schema["additionalProperties"] is False
    # the rendered text writes the NaN default the same way every time
    assert json.dumps(m._combined_schemas) == json.dumps(load("fill")._combined_schemas)
    assert '"default": NaN' in json.dumps(m._hyperparams_schema)


def test_fill_operator_fills():
    m = load("fill")
    trained = m.fill(imputer_fill_value=7.0).fit(np.array([[1.0], [np.nan], [3.0]]))
    out = np.asarray(trained.transform(np.array([[1.0], [np.nan], [3.0]])))
    assert out.ravel().tolist() == [1.0, 7.0, 3.0]


ANOMALY = ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
           "store_lookback_history", "distance_metric", "observation_window", "scoring_method", "scoring_threshold"]
STEPS_LINES = [(0, ""), (28, "["), (32, "("), (36, '"Flatten",'), (36, "Flatten(),"), (32, "),"), (32, "("),
               (36, None), (36, "GeneralizedAnomalyModel("), (40, None), (40, 'fit_function="fit",'),
               (40, 'predict_function="decision_function",'), (40, None), (36, "),"), (32, "),"), (28, "]"),
               (28, "")]


def steps_text(name, learner, sign):
    lines = list(STEPS_LINES)
    lines[7], lines[9], lines[12] = (36, '"%s",' % name), (40, "base_learner=%s," % learner), (40, "score_sign=%s," % sign)
    return "\n".join(" " * blanks + text for blanks, text in lines)


def test_common_schemas():
    c = importlib.import_module(P + "fenna._common_schemas")
    assert sorted(c.__all__) == sorted(n for n in vars(c) if n.startswith(("get_schema", "schema_")))
    for fn in ("get_schema_feature_columns", "get_schema_target_columns", "get_schema_lookback_win",
               "get_schema_pred_win", "get_schema_time_column"):
        assert getattr(c, fn)(7)["default"] == 7
        with pytest.raises(TypeError):
            getattr(c, fn)()
    assert c.get_schema_two_steps("\nTEXT").get("description", "").endswith("\nTEXT")
    assert c.get_schema_scoring_method()["default"] == "otsu_label"
    with pytest.raises(TypeError):
        c.get_schema_scoring_method(1)
    defaults = {"schema_store_lookback_history": True, "schema_distance_metric": "mse",
                "schema_observation_window": 10, "schema_scoring_threshold": 2}
    for name, value in defaults.items():
        fragment = getattr(c, name)
        assert fragment["default"] == value
        jsonschema.Draft4Validator.check_schema(fragment)
        assert jsonschema.Draft4Validator(fragment).is_valid(value)


# module, operator, default look-back, default horizon, steps text
DETECTORS = [
    ("windowed_neighbours_op", "WindowedNN", 10, 1, steps_text("NN", "NearestNeighborAnomalyModel(n_neighbors=1)", 1),
     752),
    ("windowed_isolation_op", "WindowedIsolationForest", None, 0,
     steps_text("IsolationForest", "IsolationForest(random_state=RANDOM_STATE)", -1), 766),
    ("graph_lasso_detector_op", "UnivariateGraphLassoAD", None, 0,
     "\n".join(" " * b + t for b, t in [
         (0, ""), (28, "["), (32, '("flatten", Flatten()),'), (32, "("), (36, '"GGM_GraphLasso",'),
         (36, "GeneralizedAnomalyModel("),
         (40, "base_learner=GaussianGraphicalModel(sliding_window_size=0, base_learner=GraphQUIC(), scale=True),"),
         (40, 'predict_function="predict",'), (40, "score_sign=1,"), (36, "),"), (32, "),"), (28, "]"), (28, "")]),
     628),
]


@pytest.mark.parametrize("module,op,lookback,pred_win,text,length", DETECTORS, ids=[d[0] for d in DETECTORS])
def test_detector_documents(module, op, lookback, pred_win, text, length):
    m = load(module)
    c = importlib.import_module(P + "fenna._common_schemas")
    for name in c.__all__:
        assert getattr(m, name) is getattr(c, name)
    assert len(text) == length and text.startswith("\n") and text.endswith("\n" + " " * 28)
    first = hyper(module)
    assert list(first["properties"]) == ANOMALY
    assert first["required"] == [n for n in ANOMALY if n != "pred_win"]
    assert first["relevantToOptimizer"] == [] and first["additionalProperties"] is False
    props = first["properties"]
    assert props["steps"] == c.get_schema_two_steps(text)
    assert props["lookback_win"] == c.get_schema_lookback_win(lookback)
    assert props["pred_win"] == c.get_schema_pred_win(pred_win)
    for shared in ("store_lookback_history", "distance_metric", "observation_window", "scoring_threshold"):
        assert props[shared] is getattr(c, "schema_" + shared)
    assert m._input_fit_schema["required"] == ["X"] and m._input_predict_schema["required"] == ["X"]


def _series(n=120, spike=100):
    x = np.sin(np.arange(n) / 3.0)
    if spike is not None:
        x[spike] = 8.0
    return x[:, None]


@pytest.mark.parametrize("module", ["windowed_neighbours_op", "windowed_isolation_op", "graph_lasso_detector_op"])
def test_detector_default_steps(module):
    m = load(module)
    cls = getattr(m, "_%sImpl" % m.model_to_be_wrapped.__name__)
    a, b = cls(), cls(steps=None)
    assert set(vars(a)) == {"_wrapped_model"}
    sa, sb = a._wrapped_model.steps, b._wrapped_model.steps
    first = "flatten" if module == "graph_lasso_detector_op" else "Flatten"
    assert [name for name, _ in sa] == [name for name, _ in sb] == [first, sa[1][0]]
    assert sa is not sb and sa[0][1] is not sb[0][1] and sa[1][1] is not sb[1][1]
    assert sa[1][1].base_learner is not sb[1][1].base_learner
    if module == "graph_lasso_detector_op":
        assert sa[1][0] == "GGM_GraphLasso" and sa[1][1].score_sign == 1 and sa[1][1].predict_function == "predict"
        ggm = sa[1][1].base_learner
        assert ggm.sliding_window_size == 0 and ggm.scale is True
        assert type(ggm.base_learner).__name__ == "GraphQUIC"
        assert ggm.base_learner is not sb[1][1].base_learner.base_learner
    elif module == "windowed_isolation_op":
        assert sa[1][0] == "IsolationForest" and sa[1][1].score_sign == -1
        assert sa[1][1].base_learner.random_state == 42 == m.RANDOM_STATE
    else:
        assert sa[1][0] == "NN" and sa[1][1].score_sign == 1 and sa[1][1].base_learner.n_neighbors == 1
        assert sa[1][1].predict_function == "decision_function"
    empty = []
    assert cls(empty)._wrapped_model.steps is empty
    with pytest.raises(TypeError):
        cls(None, [0])
    if module == "graph_lasso_detector_op":  # passed on; the relationship base refuses it
        with pytest.raises(TypeError, match="extra_setting"):
            cls(extra_setting=1)
    else:
        assert isinstance(cls(extra_setting=1)._wrapped_model, m.model_to_be_wrapped)


def test_windowed_nn_forwarding(monkeypatch):
    m = load("windowed_neighbours_op")
    impl = m._WindowedNNImpl(feature_columns=[0], lookback_win=5)
    X = _series()
    assert impl.fit(_series(spike=None)) is impl
    labels = impl.predict(X)
    # the windows that hold the spike score their following rows
    flagged = set(np.flatnonzero(labels == -1))
    assert labels.shape == (120,) and flagged and flagged <= set(range(100, 106))
    scores = impl.anomaly_score(X)
    assert np.nanargmax(scores) in flagged
    np.testing.assert_array_equal(impl.anomaly_score(X, "batch"), scores)
    assert np.all(np.isfinite(impl.decision_function(X)))
    with pytest.raises(ValueError, match="prediction_type"):
        impl.predict(X, "other")
    seen = []
    monkeypatch.setattr(m, "model_to_be_wrapped",
                        lambda **kw: seen.append(kw) or _Recorder())
    rec = m._WindowedNNImpl(extra=3)
    assert list(seen[0]) == ANOMALY + ["extra"] and seen[0]["lookback_win"] == 10 and seen[0]["pred_win"] == 1
    assert rec.predict() == ("predict", (None, "sliding"), {})
    assert rec.anomaly_score(X) == ("anomaly_score", (X, "sliding"), {})
    assert rec.fit(1, key=2) is rec


def test_windowed_isolation_forwarding(monkeypatch):
    m = load("windowed_isolation_op")
    X = _series()
    impl = m._WindowedIsolationForestImpl(feature_columns=[0], lookback_win=5)
    assert impl.fit(X) is impl
    labels = impl.predict(X)
    assert labels.shape == (120,) and -1 in labels[100:106]
    with pytest.raises(ValueError, match="lookback_win"):
        m._WindowedIsolationForestImpl().fit(X)
    with pytest.raises(TypeError):
        impl.predict(X, unknown=1)
    seen = []
    monkeypatch.setattr(m, "model_to_be_wrapped", lambda **kw: seen.append(kw) or _Recorder())
    rec = m._WindowedIsolationForestImpl()
    assert seen[0]["lookback_win"] is None and seen[0]["pred_win"] == 0
    assert rec.predict() == ("predict", (None,), {})
    assert rec.predict(X, prediction_type="batch") == ("predict", (X,), {"prediction_type": "batch"})
    assert rec.fit(X) is rec


def test_detector_operators_end_to_end():
    X = _series()
    for module, op in (("windowed_neighbours_op", "WindowedNN"), ("windowed_isolation_op", "WindowedIsolationForest")):
        trained = getattr(load(module), op)(feature_columns=[0], target_columns=[0], lookback_win=4)
        trained = trained.fit(_series(spike=None))
        labels = trained.predict(X)
        assert labels.shape == (120,) and -1 in labels[100:106]


APPEND_TRANSFORM = (
    "When set to True applies transformation on the last column and appends all\n"
    "original columns to the right of the transformed column. So output will have columns in order,\n"
    "                input:\n                timestamp, col_a\n                output\n"
    "                timestamp, transformed_col_a, col_a\n                input:\n"
    "                timestamp, col_a, col_b\n                output\n"
    "                timestamp, transformed_col_b, col_a, col_b\n"
    "If append_tranform is set to False, on transformed column along with timestamp will be returned and original "
    "columns\nwill be dropped.\n                input:\n                timestamp, col_a\n                output\n"
    "                timestamp, transformed_col_a")
TS_OCOL_LOC = (
    "This parameter tells the interpolator the absolute location of the timestamp column location in the output of "
    "the\ninterpolator, if set to -1 then timestamp will not be includeded otherwise it will be included on "
    "specified column\nnumber. if ts_ocol_loc is specified outside range i.e., < 0 or > 'total number of columns' "
    "then timestamp is\nappended at 0 i.e., the first column in the output of the interpolator.")


def test_fill_long_texts_exact():
    props = hyper("fill")["properties"]
    assert props["append_tranform"]["description"] == APPEND_TRANSFORM
    assert props["ts_ocol_loc"]["description"] == TS_OCOL_LOC


def test_graph_lasso_operator(monkeypatch):
    m = load("graph_lasso_detector_op")
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names.index("GraphQUIC") < names.index("get_schema_two_steps") < names.index("fenna")
    rng = np.random.default_rng(0)
    base = rng.normal(size=200)
    X = np.column_stack([base, base + 0.05 * rng.normal(size=200)])
    test = X.copy()
    test[150, 1] = -base[150] + 6.0
    trained = m.UnivariateGraphLassoAD(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=3).fit(X)
    np.testing.assert_array_equal(trained.predict(test), trained.impl._wrapped_model.predict(test))
    order = []
    for name in ("Flatten", "GraphQUIC", "GaussianGraphicalModel", "GeneralizedAnomalyModel"):
        real = getattr(m, name)
        monkeypatch.setattr(m, name, lambda *a, _n=name, _r=real, **k: order.append(_n) or _r(*a, **k))
    seen = []
    monkeypatch.setattr(m, "model_to_be_wrapped", lambda **kw: seen.append(kw) or _Recorder())
    rec = m._UnivariateGraphLassoADImpl(other=5)
    assert order == ["Flatten", "GraphQUIC", "GaussianGraphicalModel", "GeneralizedAnomalyModel"]
    assert list(seen[0]) == ANOMALY + ["other"]
    assert rec.fit(X) is rec
    assert rec.predict() == ("predict", (None,), {})
    assert rec.predict(X, k=1) == ("predict", (X,), {"k": 1})
    assert set(vars(rec)) == {"_wrapped_model"}


@pytest.mark.parametrize("module,impl,args", [
    ("row_centering_op", "_StandardRowMeanCenterImpl", ()),
    ("window_row_centering_multi_op", "_WindowStandardRowMeanCenterMTSImpl", ()),
    ("compact_window_op", "_SmallDataWindowTransformerImpl", (3,)),
    ("windowed_regressor_op", "_ZentraWindowedWrappedRegressorImpl", ()),
    ("engine_forecaster_op", "_TarvoForecasterImpl", ()),
    ("multi_trend_forecaster", "_MultiTrendToResidualForecasterImpl", ()),
    ("flatten_ensembler_op", "_FlattenAutoEnsemblerImpl", ([0], [0], 3, 1)),
    ("windowed_neighbours_op", "_WindowedNNImpl", ()),
    ("windowed_isolation_op", "_WindowedIsolationForestImpl", ()),
    ("graph_lasso_detector_op", "_UnivariateGraphLassoADImpl", ()),
])
def test_implementation_objects_pickle(module, impl, args):
    obj = getattr(load(module), impl)(*args)
    restored = pickle.loads(pickle.dumps(obj))
    assert type(restored) is type(obj) and set(vars(restored)) == set(vars(obj))
    assert type(restored._wrapped_model) is type(obj._wrapped_model)
    if hasattr(obj, "_hyperparams"):
        assert list(restored._hyperparams) == list(obj._hyperparams)
