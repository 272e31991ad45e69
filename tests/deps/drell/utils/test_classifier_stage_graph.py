import importlib
import re
import warnings

import numpy as np
import pytest
from sklearn.base import ClassifierMixin, clone
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline

csg = importlib.import_module("zentra_ts_libs.deps.drell.utils.classifier_stage_graph")

SEEDED = "seeded"

# The expected stage tables: (name, class, keyword arguments), SEEDED among the arguments for
# random_state = RANDOM_STATE.
TRANSFORMATION = [
    ("skiptransformation", "NoOp", {}),
    ("discretizer", "KBinsDiscretizer", {}),
    ("powertransformer", "PowerTransformer", {}),
    ("onehotencoder", "OneHotEncoder", {"sparse": False}),
    ("polynomialfeatures", "PolynomialFeatures", {}),
    ("normalizer", "Normalizer", {}),
]
SCALING = [
    ("skipscaling", "NoOp", {}),
    ("standardscaler", "StandardScaler", {}),
    ("minmaxscaler", "MinMaxScaler", {}),
    ("maxabsscaler", "MaxAbsScaler", {}),
    ("robustscaler", "RobustScaler", {"quantile_range": (25, 75)}),
    ("quantilescalinguniform", "QuantileTransformer", {"output_distribution": "uniform", SEEDED: True}),
    ("quantilescalingnormal", "QuantileTransformer", {"output_distribution": "normal", SEEDED: True}),
]
PREPROCESSING = [
    ("skipfeaturepreprocessing", "NoOp", {}),
    ("pca", "PCA", {SEEDED: True}),
    ("fastica", "FastICA", {SEEDED: True}),
    ("kernelpca", "KernelPCA", {SEEDED: True}),
    ("selectkbest", "SelectKBest", {}),
    ("variancethreshold", "VarianceThreshold", {}),
    ("lowvariancefeatureelimination", "LowVarianceFeatureElimination", {}),
    ("selectpercentile", "SelectPercentile", {}),
    ("rbfsampler", "RBFSampler", {SEEDED: True}),
    ("additivechi2sampler", "AdditiveChi2Sampler", {}),
    ("nmf", "NMF", {SEEDED: True}),
    ("nystroem", "Nystroem", {SEEDED: True}),
    ("truncatedsvd", "TruncatedSVD", {SEEDED: True}),
    ("skewedchi2sampler", "SkewedChi2Sampler", {SEEDED: True}),
    ("sparsepca", "SparsePCA", {SEEDED: True}),
    ("isomap", "Isomap", {}),
    ("locallylinearembedding", "LocallyLinearEmbedding", {SEEDED: True}),
    ("featureagglomeration", "FeatureAgglomeration", {}),
]
# The classifiers of the plain list, in order; the generator stage wraps the same classes
# (plus KMeans before NuSVC) with probability estimates off.
CLASSIFIERS = [
    ("bernoullinb", "BernoulliNB", {}),
    ("multinomialnb", "MultinomialNB", {}),
    ("decisiontreeclassifier", "DecisionTreeClassifier", {SEEDED: True}),
    ("extratreesclassifier", "ExtraTreesClassifier", {SEEDED: True}),
    ("randomforestclassifier", "RandomForestClassifier", {SEEDED: True}),
    ("gradientboostingclassifier", "GradientBoostingClassifier", {SEEDED: True}),
    ("kneighborsclassifier", "KNeighborsClassifier", {}),
    ("logisticregression", "LogisticRegression", {SEEDED: True}),
    ("xgbclassifier", "XGBClassifier", {}),
    ("svc", "SVC", {"probability": True, SEEDED: True}),
    ("mlpclassifier", "MLPClassifier", {SEEDED: True}),
    ("adaboostclassifier", "AdaBoostClassifier", {SEEDED: True}),
    ("gaussiannb", "GaussianNB", {}),
    ("quadraticdiscriminantanalysis", "QuadraticDiscriminantAnalysis", {}),
    ("gaussianprocessclassifier", "GaussianProcessClassifier", {SEEDED: True}),
    ("baggingclassifier", "BaggingClassifier", {SEEDED: True}),
    ("nusvc", "NuSVC", {"probability": True, SEEDED: True}),
]
GENERATED = [(n + "feature", c, {k: v for k, v in a.items() if k != "probability"}) for n, c, a in CLASSIFIERS]
GENERATED.insert(len(GENERATED) - 1, ("kmeanclusterfeature", "KMeans", {SEEDED: True}))
GENERATION = [("skipmodelfeaturegeneration", "NoOp", {})] + GENERATED

PLAIN_IMBALANCED = [
    ("decisiontreeclassifier", "DecisionTreeClassifier", {SEEDED: True}),
    ("extratreesclassifier", "ExtraTreesClassifier", {SEEDED: True}),
    ("randomforestclassifier", "RandomForestClassifier", {SEEDED: True}),
    ("logisticregression", "LogisticRegression", {SEEDED: True}),
    ("xgbclassifier", "XGBClassifier", {}),
]
SAMPLERS = [("allknn", "AllKNN", {}), ("nearmiss", "NearMiss", {}),
            ("editednearestneighbours", "EditedNearestNeighbours", {}),
            ("repeatededitednearestneighbours", "RepeatedEditedNearestNeighbours", {}),
            ("neighbourhoodcleaningrule", "NeighbourhoodCleaningRule", {}), ("tomeklinks", "TomekLinks", {}),
            ("onesidedselection", "OneSidedSelection", {SEEDED: True}),
            ("randomundersampler", "RandomUnderSampler", {SEEDED: True})]
MODELS = [("decisiontreeclassifier", "DecisionTreeClassifier", {SEEDED: True}),
          ("kneighborsclassifier", "KNeighborsClassifier", {}),
          ("logisticregression", "LogisticRegression", {SEEDED: True}),
          ("xgbclassifier", "XGBClassifier", {})]

LEADING = [TRANSFORMATION, SCALING, PREPROCESSING, GENERATION]
CROSSED_NAMES = [s + "_" + m for s, _, _ in SAMPLERS for m, _, _ in MODELS]

CLASS_MODULES = {"NoOp": "zentra_ts_libs.deps.drell.utils.pass_through",
                 "LowVarianceFeatureElimination":
                     "zentra_ts_libs.deps.drell.feature_selection.variance_based_feature_selection",
                 "ImbalancedClassifier": "zentra_ts_libs.deps.drell.classification.sampler_based_imbalanced_classifier",
                 "ModelbasedFeatureGenerator": "zentra_ts_libs.deps.drell.feature_engineering.model_feature_generator",
                 "XGBClassifier": "xgboost"}


def expected_params(cls_name, args, seed):
    cls = getattr(csg, cls_name)
    params = cls().get_params(deep=False)
    params.update({k: v for k, v in args.items() if k != SEEDED})
    if args.get(SEEDED):
        params["random_state"] = seed
    return params


def check_candidate(pair, row, seed, generator=False):
    name, cls_name, args = row
    assert type(pair) is tuple and len(pair) == 2 and pair[0] == name
    est = pair[1]
    if generator:
        assert type(est) is csg.ModelbasedFeatureGenerator and list(est.get_params(deep=False)) == ["estimator"]
        est = est.estimator
    assert type(est) is getattr(csg, cls_name), name
    assert est.get_params(deep=False) == expected_params(cls_name, args, seed), name


def check_leading(stages, seed=42):
    for table, stage in zip(LEADING, stages):
        assert len(stage) == len(table)
        for row, pair in zip(table, stage):
            check_candidate(pair, row, seed, generator=table is GENERATION and row[1] != "NoOp")


def objects_of(stages):
    """Every estimator object of a stage list, nested ones included, with repetitions."""
    found = []
    for stage in stages:
        for _, est in stage:
            found.append(est)
            if type(est) is csg.ModelbasedFeatureGenerator:
                found.append(est.estimator)
            if type(est) is csg.ImbalancedClassifier:
                found += [est.base_sampler, est.base_model]
    return found


def unfitted(est):
    """True when the estimator holds no state beyond what a new clone holds (nested ones too)."""
    if set(vars(est)) != set(vars(clone(est))):
        return False
    return all(unfitted(v) for v in est.get_params(deep=False).values() if hasattr(v, "get_params"))


# ------------------------------------------------------------------ the tables

def test_module_values_in_load_order():
    # the lists are made on first read; reading either makes both, in load order
    csg.auto_imbalanced_classifier_stage_graph
    names = list(vars(csg))
    order = ["RANDOM_STATE", "get_ac_dag", "get_aic_dag", "auto_classifier_stage_graph",
             "auto_imbalanced_classifier_stage_graph"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert csg.RANDOM_STATE == 42 and type(csg.RANDOM_STATE) is int


@pytest.mark.parametrize("name,module", sorted(CLASS_MODULES.items()))
def test_classes_are_module_attributes(name, module):
    assert getattr(csg, name) is getattr(importlib.import_module(module), name)


@pytest.mark.parametrize("build", ["get_ac_dag", "get_aic_dag", "auto_classifier_stage_graph",
                                   "auto_imbalanced_classifier_stage_graph"])
def test_leading_stages_match_the_tables(build):
    stages = getattr(csg, build)
    stages = stages() if callable(stages) else stages
    assert type(stages) is list and [type(s) for s in stages] == [list] * 5
    imbalanced = "aic" in build or "imbalanced" in build
    assert [len(s) for s in stages] == [6, 7, 18, 19, 37 if imbalanced else 17]
    check_leading(stages)
    names = [n for s in stages for n, _ in s]
    assert len(set(names)) == len(names)
    assert all(re.fullmatch("[a-z0-9]+(_[a-z0-9]+)?", n) for n in names)
    assert sum("_" in n for n in names) == (32 if imbalanced else 0)


def test_plain_classifier_stage():
    last = csg.get_ac_dag()[4]
    for row, pair in zip(CLASSIFIERS, last):
        check_candidate(pair, row, 42)
    assert [n for n, _ in last][0] == "bernoullinb" and last[-1][0] == "nusvc"
    assert last[9][1].probability is True and last[16][1].probability is True


def test_generator_stage_details():
    gen = dict(csg.get_ac_dag()[3])
    assert gen["svcfeature"].estimator.probability is False and gen["nusvcfeature"].estimator.probability is False
    assert type(gen["kmeanclusterfeature"].estimator).__name__ == "KMeans"
    assert "kmeansfeature" not in gen and list(gen)[-1] == "nusvcfeature"


def test_argument_details():
    stages = csg.get_ac_dag()
    robust = dict(stages[1])["robustscaler"].quantile_range
    assert type(robust) is tuple and robust == (25, 75) and all(type(v) is int for v in robust)
    assert dict(stages[0])["onehotencoder"].sparse is False
    uniform, normal = dict(stages[1])["quantilescalinguniform"], dict(stages[1])["quantilescalingnormal"]
    assert {k for k, v in uniform.get_params().items() if normal.get_params()[k] != v} == {"output_distribution"}
    seeded = [n for s in stages[:3] for n, e in s if e.get_params().get("random_state") == 42]
    assert len(seeded) == 12


def test_imbalanced_classifier_stage():
    last = csg.get_aic_dag()[4]
    for row, pair in zip(PLAIN_IMBALANCED, last[:5]):
        check_candidate(pair, row, 42)
    assert [n for n, _ in last[5:]] == CROSSED_NAMES
    for i, (_, sampler_cls, sampler_args) in enumerate(SAMPLERS, start=1):
        for j, (_, model_cls, model_args) in enumerate(MODELS, start=1):
            name, est = last[5 + 4 * (i - 1) + j - 1]
            assert name == SAMPLERS[i - 1][0] + "_" + MODELS[j - 1][0]
            assert type(est) is csg.ImbalancedClassifier
            assert set(est.get_params(deep=False)) == {"base_sampler", "base_model"}
            check_candidate((name, est.base_sampler), (name, sampler_cls, sampler_args), 42)
            check_candidate((name, est.base_model), (name, model_cls, model_args), 42)
    names = [n for n, _ in last]
    assert names[5] == "allknn_decisiontreeclassifier" and names[8] == "allknn_xgbclassifier"
    assert names[9] == "nearmiss_decisiontreeclassifier" and names[36] == "randomundersampler_xgbclassifier"
    assert len(set(names)) == 37 and not any(n.startswith("skip") for n in names)


# ------------------------------------------------------------------ sharing

def test_sharing_within_the_imbalanced_stage():
    last = dict(csg.get_aic_dag()[4])
    for s, _, _ in SAMPLERS:
        held = {id(last[s + "_" + m].base_sampler) for m, _, _ in MODELS}
        assert len(held) == 1
    for m, _, _ in MODELS:
        held = {id(last[s + "_" + m].base_model) for s, _, _ in SAMPLERS}
        assert len(held) == 1
    samplers = {id(last[s + "_decisiontreeclassifier"].base_sampler) for s, _, _ in SAMPLERS}
    models = {id(last["allknn_" + m].base_model) for m, _, _ in MODELS}
    plain = {id(last[n]) for n, _, _ in PLAIN_IMBALANCED}
    assert len(samplers) == 8 and len(models) == 4 and len(plain) == 5
    assert not plain & models and not plain & samplers
    # a setting changed through one candidate is seen by the other three of its sampler
    last["allknn_xgbclassifier"].base_sampler.set_params(n_neighbors=7)
    assert all(last["allknn_" + m].base_sampler.n_neighbors == 7 for m, _, _ in MODELS)


@pytest.mark.parametrize("build", ["get_ac_dag", "get_aic_dag"])
def test_no_object_is_shared_between_calls_or_with_the_module_lists(build):
    a, b = getattr(csg, build)(), getattr(csg, build)()
    module_list = csg.auto_classifier_stage_graph if build == "get_ac_dag" else \
        csg.auto_imbalanced_classifier_stage_graph
    ids = [{id(o) for o in objects_of(s)} for s in (a, b, module_list)]
    assert not ids[0] & ids[1] and not ids[0] & ids[2] and not ids[1] & ids[2]
    objects = objects_of(a)
    if build == "get_ac_dag":  # 67 candidates and 18 inner estimators, all distinct
        assert len(objects) == len(ids[0]) == 85
    else:  # 31 + 19 + 18 inner, 5 plain, 32 crossed with 8 samplers and 4 models
        assert len(ids[0]) == 31 + 19 + 18 + 5 + 32 + 8 + 4
    assert [n for s in a for n, _ in s] == [n for s in b for n, _ in s]


def test_the_generators_own_their_estimators():
    stages = csg.get_ac_dag()
    inner = {id(e.estimator) for _, e in stages[3][1:]}
    assert len(inner) == 18 and not inner & {id(e) for _, e in stages[4]}


# ------------------------------------------------------------------ look-ups at call time

def test_random_state_is_read_at_every_call(monkeypatch):
    monkeypatch.setattr(csg, "RANDOM_STATE", 7)
    ac, aic = csg.get_ac_dag(), csg.get_aic_dag()
    check_leading(ac, seed=7)
    check_leading(aic, seed=7)
    for row, pair in zip(CLASSIFIERS, ac[4]):
        check_candidate(pair, row, 7)
    last = dict(aic[4])
    assert last["randomundersampler_logisticregression"].base_sampler.random_state == 7
    assert last["randomundersampler_logisticregression"].base_model.random_state == 7
    check_leading(csg.auto_classifier_stage_graph, seed=42)
    check_leading(csg.auto_imbalanced_classifier_stage_graph, seed=42)
    assert dict(csg.auto_imbalanced_classifier_stage_graph[4])["onesidedselection_xgbclassifier"] \
        .base_sampler.random_state == 42


def test_classes_are_resolved_in_the_module_namespace(monkeypatch):
    class Marker(csg.NoOp):
        pass

    monkeypatch.setattr(csg, "NoOp", Marker)
    stages = csg.get_ac_dag()
    assert [type(s[0][1]) for s in stages[:4]] == [Marker] * 4
    monkeypatch.delattr(csg, "KMeans")
    for build in (csg.get_ac_dag, csg.get_aic_dag):
        with pytest.raises(NameError, match="name 'KMeans' is not defined"):
            build()


def record_constructions(monkeypatch):
    log = []
    names = {c for table in LEADING + [CLASSIFIERS, PLAIN_IMBALANCED, SAMPLERS, MODELS] for _, c, _ in table}
    for name in names | {"ModelbasedFeatureGenerator", "ImbalancedClassifier"}:
        original = getattr(csg, name)
        monkeypatch.setattr(csg, name, lambda *a, _n=name, _c=original, **k: log.append(_n) or _c(*a, **k))
    return log


def test_construction_order(monkeypatch):
    log = record_constructions(monkeypatch)

    def leading():
        out = []
        for table in LEADING:
            for _, cls, _ in table:
                out += [cls, "ModelbasedFeatureGenerator"] if table is GENERATION and cls != "NoOp" else [cls]
        return out

    csg.get_ac_dag()
    assert log == leading() + [c for _, c, _ in CLASSIFIERS]
    log.clear()
    csg.get_aic_dag()
    assert log == (leading() + [c for _, c, _ in SAMPLERS] + [c for _, c, _ in MODELS] + ["ImbalancedClassifier"] * 32
                   + [c for _, c, _ in PLAIN_IMBALANCED])


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"x": 1}), ((None, None), {})])
@pytest.mark.parametrize("build", ["get_ac_dag", "get_aic_dag"])
def test_arguments_are_refused_before_anything_is_built(monkeypatch, build, args, kwargs):
    log = record_constructions(monkeypatch)
    with pytest.raises(TypeError):
        getattr(csg, build)(*args, **kwargs)
    assert log == []


def test_a_failing_constructor_ends_the_builder(monkeypatch):
    def broken(**kwargs):
        raise ValueError("no PCA today")

    monkeypatch.setattr(csg, "PCA", broken)
    for build in (csg.get_ac_dag, csg.get_aic_dag):
        with pytest.raises(ValueError, match="no PCA today"):
            build()


# ------------------------------------------------------------------ the candidates at work

def binary_table(rows=80, columns=12, seed=3):
    """Non-negative features, imbalanced 0/1 labels that depend on the first columns."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(0.0, 1.0, size=(rows, columns))
    y = (X[:, 0] + X[:, 1] + 0.3 * rng.uniform(size=rows) > 1.3).astype(int)
    assert rows * 0.3 <= y.sum() <= rows * 0.45  # NuSVC's default nu needs a minority of a quarter
    return X, y


LEADING_CANDIDATES = [(n, i) for i, table in enumerate(LEADING) for n, _, _ in table]


@pytest.mark.parametrize("name,stage", LEADING_CANDIDATES)
def test_every_leading_candidate_works_in_a_pipeline(name, stage):
    X, y = binary_table()
    for stages in (csg.get_ac_dag(), csg.get_aic_dag()):
        est = dict(stages[stage])[name]
        pipe = Pipeline([(name, clone(est)), ("lr", LogisticRegression(max_iter=2000))])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pipe.fit(X, y)
            out = pipe[:-1].transform(X)
            predicted = pipe.predict(X)
        out = out.toarray() if hasattr(out, "toarray") else out  # the discretizer's one-hot output is sparse
        assert out.shape[0] == len(X) and np.isfinite(np.asarray(out, dtype=float)).all()
        assert set(predicted) <= {0, 1}
        assert unfitted(est)


@pytest.mark.parametrize("name", [n for n, _, _ in GENERATED])
def test_generator_layout(name):
    """Predictions, then class probabilities where the estimator offers them, then X."""
    X, y = binary_table()
    gen = clone(dict(csg.get_ac_dag()[3])[name])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = gen.fit(X, y).transform(X)
        predicted = gen.estimator.predict(X)
    with_proba = name not in ("svcfeature", "nusvcfeature", "kmeanclusterfeature")
    assert isinstance(gen.estimator, ClassifierMixin) == (name != "kmeanclusterfeature")
    assert out.shape == (len(X), 1 + (2 if with_proba else 0) + X.shape[1])
    np.testing.assert_array_equal(out[:, 0], predicted)
    if with_proba:
        np.testing.assert_allclose(out[:, 1:3], gen.estimator.predict_proba(X))
    np.testing.assert_array_equal(out[:, -X.shape[1]:], X)


def test_skip_candidates_pass_the_table_through():
    X, _ = binary_table()
    for stage in csg.get_aic_dag()[:4]:
        assert stage[0][1].fit(X).transform(X) is X


LAST = [("ac", n) for n, _, _ in CLASSIFIERS] + [("aic", n) for n, _, _ in PLAIN_IMBALANCED] + [
    ("aic", n) for n in CROSSED_NAMES]


@pytest.mark.parametrize("which,name", LAST)
def test_every_last_stage_candidate_fits_a_clone(which, name):
    X, y = binary_table()
    stages = csg.get_ac_dag() if which == "ac" else csg.get_aic_dag()
    est = dict(stages[4])[name]
    model = clone(est)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        predicted = model.fit(X, y).predict(X)
        proba = model.predict_proba(X)
    assert predicted.shape == (len(X),) and set(predicted) <= {0, 1}
    assert proba.shape == (len(X), 2)
    if type(est) is csg.ImbalancedClassifier:
        assert type(model.sampler_) is type(est.base_sampler) and model.sampler_ is not model.base_sampler
        assert hasattr(model.sampler_, "sampling_strategy_")  # it resampled
        np.testing.assert_array_equal(model.classes_, [0, 1])
    assert unfitted(est)


def test_fitting_one_crossed_candidate_leaves_the_shared_objects_unfitted():
    X, y = binary_table()
    last = dict(csg.get_aic_dag()[4])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        last["randomundersampler_decisiontreeclassifier"].fit(X, y)
    assert unfitted(last["randomundersampler_decisiontreeclassifier"].base_sampler)
    assert unfitted(last["randomundersampler_decisiontreeclassifier"].base_model)
    for name in CROSSED_NAMES:
        if name.startswith("randomundersampler_") or name.endswith("_decisiontreeclassifier"):
            if name != "randomundersampler_decisiontreeclassifier":
                assert unfitted(last[name]), name
