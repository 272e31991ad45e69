import importlib

import pytest

prep = importlib.import_module("zentra_ts_libs.deps.drell.utils.classifier_preparation")
csg = importlib.import_module("zentra_ts_libs.deps.drell.utils.classifier_stage_graph")
from zentra_ts_libs.deps.drell.auto.auto_classification import AutoClassification  # noqa: E402
from zentra_ts_libs.deps.drell.auto.auto_imbalanced_classification import AutoImbalancedClassification  # noqa: E402

TEXT = "multi-class prediction is not supported"


@pytest.fixture
def calls(monkeypatch):
    """Both search classes replaced by recorders of (class name, args, kwargs)."""
    seen = []
    for name in ("AutoClassification", "AutoImbalancedClassification"):
        monkeypatch.setattr(prep, name, lambda *a, _n=name, **k: seen.append((_n, a, k)) or object())
    return seen


def test_module_values():
    assert prep.AutoClassification is AutoClassification
    assert prep.AutoImbalancedClassification is AutoImbalancedClassification
    assert prep.auto_classifier_stage_graph is csg.auto_classifier_stage_graph
    assert prep.auto_imbalanced_classifier_stage_graph is csg.auto_imbalanced_classifier_stage_graph


@pytest.mark.parametrize("args,kwargs,expected", [
    ((), {}, ("AutoClassification", "auto_classifier_stage_graph")),
    (("1",), {}, ("AutoClassification", "auto_classifier_stage_graph")),
    (("2",), {}, ("AutoImbalancedClassification", "auto_imbalanced_classifier_stage_graph")),
    ((), {"mode": "2"}, ("AutoImbalancedClassification", "auto_imbalanced_classifier_stage_graph")),
    ((), {"mode": "1", "stages": None}, ("AutoClassification", "auto_classifier_stage_graph")),
    (("2",), {"stages": None}, ("AutoImbalancedClassification", "auto_imbalanced_classifier_stage_graph")),
])
def test_the_default_list_is_the_very_module_list(calls, args, kwargs, expected):
    prep.prepare_classifier(*args, **kwargs)
    cls, default = expected
    assert len(calls) == 1 and calls[0][0] == cls and calls[0][1] == ()
    assert list(calls[0][2]) == ["stages"] and calls[0][2]["stages"] is getattr(csg, default)


@pytest.mark.parametrize("mode", ["1", "2"])
@pytest.mark.parametrize("stages", [[], [[("a", None)]], "anything"])
def test_a_given_list_passes_unchanged_with_the_other_keywords(calls, mode, stages):
    prep.prepare_classifier(mode, stages=stages, cv=4, scoring="f1")
    assert calls[0][2] == {"stages": stages, "cv": 4, "scoring": "f1"} and calls[0][2]["stages"] is stages


def test_other_keywords_with_the_default(calls):
    prep.prepare_classifier(cv=[(0, 1)], max_paths=2)
    assert calls[0][2] == {"cv": [(0, 1)], "max_paths": 2, "stages": csg.auto_classifier_stage_graph}


@pytest.mark.parametrize("mode", ["3", 1, 2, None, "", "1 ", b"1", ["1"]])
@pytest.mark.parametrize("extra", [{}, {"stages": []}, {"stages": None}])
def test_other_modes_are_refused_first(calls, mode, extra):
    with pytest.raises(NotImplementedError) as info:
        prep.prepare_classifier(mode, **extra)
    assert str(info.value) == TEXT and calls == []


def test_mode_compared_by_equality(calls):
    class Equal:
        def __eq__(self, other):
            return other == "2"

        __hash__ = None

    prep.prepare_classifier(Equal())
    assert calls[0][0] == "AutoImbalancedClassification"


def test_the_callers_mapping_is_not_written(calls):
    options = {"cv": 3}
    prep.prepare_classifier("2", **options)
    assert options == {"cv": 3}


@pytest.mark.parametrize("args,kwargs", [(("1", "2"), {}), (("1",), {"mode": "1"})])
def test_call_binding_errors(calls, args, kwargs):
    with pytest.raises(TypeError):
        prep.prepare_classifier(*args, **kwargs)
    assert calls == []


def test_real_searches_are_built_unfitted_and_share_the_list():
    a, b = prep.prepare_classifier(), prep.prepare_classifier("1", cv=2)
    assert type(a) is AutoClassification and a.stages is b.stages is csg.auto_classifier_stage_graph
    assert b.cv == 2 and not hasattr(a, "best_estimator_")
    c = prep.prepare_classifier("2", random_state=5)
    assert type(c) is AutoImbalancedClassification and c.random_state == 5
    assert c.stages is csg.auto_imbalanced_classifier_stage_graph
    with pytest.raises(TypeError, match="no_such_setting"):
        prep.prepare_classifier("2", no_such_setting=1)
