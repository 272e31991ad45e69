"""The Function type and the class builder behave like Python functions and classes."""
import abc
import copy
import inspect
import math
import pickle
import subprocess
import sys

import numpy as np
import pytest
from joblib import Parallel, delayed
from sklearn.base import clone
from sklearn.linear_model import Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline

import builder_probe as bp
import zentra_ts_libs._runtime as rt


def test_signature_matches_python():
    def add(a, b=2, /, *rest, scale=1.0, **extra):
        pass

    assert str(inspect.signature(bp.add)) == str(inspect.signature(add))
    sig = inspect.signature(bp.Probe.__init__)
    assert list(sig.parameters) == ["self", "alpha", "items", "model", "mode"]
    assert sig.parameters["mode"].kind is inspect.Parameter.KEYWORD_ONLY
    assert isinstance(sig.parameters["model"].default, Ridge)
    assert str(inspect.signature(bp.Probe().fit)) == "(X, y=None)"


def add(a, b=2, /, *rest, scale=1.0, **extra):
    pass


def need_key(x, *, key, flag=False):
    pass


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("add", (), {}),
        ("add", (), {"a": 1}),
        ("need_key", (1,), {}),
        ("need_key", (1, 2), {"key": 3}),
        ("need_key", (1,), {"key": 1, "x": 2}),
        ("need_key", (1,), {"key": 1, "other": 2}),
        ("need_key", (), {"flag": 1}),
    ],
)
def test_binding_errors_are_pythons(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        globals()[name](*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(bp, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_method_binding_errors_name_the_qualified_method():
    with pytest.raises(TypeError, match=r"^Probe.__init__\(\) takes from 1 to 4 positional arguments but 5 were given$"):
        bp.Probe(1, 2, 3, 4)
    with pytest.raises(TypeError, match=r"^Probe.predict\(\) missing 1 required positional argument: 'X'$"):
        bp.Probe().predict()


def test_argument_binding_values():
    assert bp.plain(1) == (None, 1) and bp.plain(b=2, a=3) == (2, 3)
    assert bp.add(1) == {"sum": 3.0, "extra": {}}
    assert bp.add(1, 1, 1, 1, scale=2.0, z=5) == {"sum": 8.0, "extra": {"z": 5}}
    assert bp.need_key("x", key=None) == ("x", None, False)


@pytest.mark.parametrize("kind, exc", [("value", ValueError), ("std", RuntimeError), ("index", IndexError)])
def test_cpp_exceptions_become_python_exceptions(kind, exc):
    with pytest.raises(exc):
        bp.fails(kind)


def test_init_stores_arguments_and_fresh_defaults():
    items = [1]
    p = bp.Probe(alpha=0.5, items=items, mode="slow")
    assert p.items is items and p.alpha == 0.5 and p.mode == "slow" and p._seen == 1
    a, b = bp.Probe(), bp.Probe()
    assert a.items == [] and a.items is not b.items
    assert a.model is b.model  # a plain default object is shared, as in Python


def test_sklearn_protocol():
    p = bp.Probe(alpha=3.0, mode="slow")
    assert p.get_params(deep=False)["alpha"] == 3.0
    assert repr(p) == "Probe(alpha=3.0, mode='slow')"
    c = clone(p)
    assert c is not p and c.get_params(deep=False)["mode"] == "slow"
    X = np.arange(20.0).reshape(10, 2)
    y = np.full(10, 2.0)
    g = GridSearchCV(Pipeline([("p", bp.Probe())]), {"p__alpha": [1.0, 2.0]}, cv=2).fit(X, y)
    assert g.best_params_ == {"p__alpha": 2.0}
    restored = pickle.loads(pickle.dumps(g.best_estimator_))
    assert restored.predict(X[:2]) == [2.0, 2.0]


def test_methods_properties_and_class_attributes():
    p = bp.Probe(alpha=1.5)
    assert p.double_alpha == 3.0
    p.label = "x"
    assert p.label == "x"
    assert bp.Probe.twice(2) == 4 and p.twice(1) == 2
    made = bp.Probe.make(7.0)
    assert isinstance(made, bp.Probe) and made.alpha == 7.0
    assert bp.Probe.KIND == "probe"
    assert p.call_hidden() == "private" and not hasattr(p, "__hidden")
    assert bp.Probe.fit.__qualname__ == "Probe.fit"
    assert bp.Probe.__module__ == "builder_probe"


def test_abstract_methods_and_exceptions():
    assert isinstance(bp.AbstractProbe, abc.ABCMeta)
    with pytest.raises(TypeError, match="abstract"):
        bp.AbstractProbe()
    assert bp.AbstractProbe.__abstractmethods__ == frozenset({"run", "step"})

    class OnlyRun(bp.AbstractProbe):
        def run(self):
            return 1

    with pytest.raises(TypeError, match="step"):
        OnlyRun()

    class Both(OnlyRun):
        def step(self, x):
            return super().step(x) + 1  # an abstract method with a body can be called

    assert Both().step(1) == 2
    assert issubclass(bp.ProbeError, ValueError) and bp.ProbeError.__doc__ == "Raised by the probe."
    assert bp.Probe.double_alpha.__doc__ == "Twice alpha."


def test_unlisted_constructor_and_an_abstract_marker_under_the_ordinary_metaclass():
    p = bp.UnlistedProbe(1, 2, key=3)
    assert vars(p) == {} and str(inspect.signature(bp.UnlistedProbe.__init__)) == "(self)"
    assert p.get_params() == {} and repr(p) == "UnlistedProbe()" and type(clone(p)) is bp.UnlistedProbe
    assert type(bp.UnlistedProbe) is type and not inspect.isabstract(bp.UnlistedProbe)
    assert bp.UnlistedProbe.run.__isabstractmethod__ is True and p.run(4, 5) == (4, 5)


def test_exception_with_message_hook():
    e = bp.ProbeCodeError(7, detail="lost")
    assert isinstance(e, LookupError) and e.args == ("code 7: lost",) and str(e) == "code 7: lost"
    assert str(inspect.signature(bp.ProbeCodeError)) == "(code, detail='none')"
    e.extra = 1
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is bp.ProbeCodeError and back.args == e.args and back.extra == 1
    assert copy.copy(e).args == e.args
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'code'"):
        bp.ProbeCodeError()


def test_update_wrapper_carries_name_doc_and_signature():
    def scaled(x, factor=2):
        """Scales x."""
        return x * factor

    wrapped = bp.counting_decorator(scaled)
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == ("scaled", "Scales x.", scaled)
    assert wrapped.__qualname__ == scaled.__qualname__ and wrapped.__module__ == __name__
    assert str(inspect.signature(wrapped)) == "(x, factor=2)"
    assert wrapped(3) == (1, 6) and wrapped(3, factor=1) == (2, 3)
    assert inspect.signature(bp.counting_decorator(len)).parameters.keys() == {"obj"}


def test_optional_imports():
    assert bp.optional_attr("math", "pi") == math.pi
    assert bp.optional_attr("math", "no_such_name") is None
    assert bp.optional_attr("no_such_module_zz", "x") is None
    with pytest.raises(ImportError, match=r"^The probe needs the library no_such_module_zz, which cannot be imported") as got:
        bp.required_attr("no_such_module_zz", "x")
    assert isinstance(got.value.__cause__, ModuleNotFoundError)
    with pytest.raises(ImportError, match="no_such_name"):
        bp.required_attr("math", "no_such_name")


def test_functions_pickle_by_name_and_run_in_process_pools():
    assert pickle.loads(pickle.dumps(bp.add)) is bp.add
    assert pickle.loads(pickle.dumps(bp.Probe.fit)) is bp.Probe.fit
    assert copy.deepcopy(bp.add) is bp.add
    out = Parallel(n_jobs=2, backend="loky")(delayed(bp.add)(i) for i in range(4))
    assert [o["sum"] for o in out] == [2.0, 3.0, 4.0, 5.0]


def test_is_function_predicate():
    assert rt.is_function(bp.add) and rt.is_function(lambda: 0)
    assert not rt.is_function(len) and not rt.is_function(math) and not rt.is_function(bp.Probe)


@pytest.mark.parametrize(
    "args, message",
    [
        ((1,), "typed(): argument 'name' must be str, not int"),
        ((None,), "typed(): argument 'name' must be str, not NoneType"),
        (("a", (1,)), "typed(): argument 'items' must be list, dict or None, not tuple"),
        (("a", np.arange(2)), "typed(): argument 'items' must be list, dict or None, not ndarray"),
    ],
)
def test_argument_type_checks_name_argument_expected_and_given_types(args, message):
    with pytest.raises(TypeError) as got:
        bp.typed(*args)
    assert str(got.value) == message


@pytest.mark.parametrize("args", [("a",), ("a", None), ("a", []), ("a", {}), (np.str_("a"), [1])])
def test_argument_type_checks_accept_instances_and_none_where_allowed(args):
    assert bp.typed(*args)[0] == args[0]


# ---------------------------------------------------------------- declared parameters

def test_declared_parameters_make_signature_docs_and_fresh_defaults():
    sig = inspect.signature(bp.DeclaredProbe)
    assert str(sig) == "(k=3, mode='a', alpha=None, columns=[0, 1], estimator=None, *, flag=False)"
    doc = bp.DeclaredProbe.__doc__
    assert doc.startswith("A class with declared parameters.")
    assert "mode : {'a', 'b'}, default='a'\n    The mode." in doc
    assert "alpha : float or None, default=None" in doc
    a, b = bp.DeclaredProbe(), bp.DeclaredProbe()
    assert a.columns == [0, 1] and a.columns is not b.columns
    a.columns.append(2)
    assert bp.DeclaredProbe().columns == [0, 1]
    given = [5]
    p = bp.DeclaredProbe(columns=given, alpha=2, flag=True)
    assert p.columns is given  # stored unchanged, as clone requires
    assert p.view() == (3, "a", 2.0, [5], True)
    assert clone(p).get_params() == p.get_params()


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(k="a"), TypeError, "The 'k' parameter of DeclaredProbe must be int. Got 'a' instead."),
    (dict(k=1.5), TypeError, "The 'k' parameter of DeclaredProbe must be int. Got 1.5 instead."),
    (dict(mode="c"), ValueError, "The 'mode' parameter of DeclaredProbe must be a str among {'a', 'b'}. Got 'c' instead."),
    (dict(mode=3), TypeError, "The 'mode' parameter of DeclaredProbe must be str. Got 3 instead."),
    (dict(alpha="x"), TypeError, "The 'alpha' parameter of DeclaredProbe must be float or None. Got 'x' instead."),
    (dict(columns=[0, "a"]), TypeError,
     "The 'columns' parameter of DeclaredProbe must be list of int. Got [0, 'a'] instead."),
    (dict(columns=3), TypeError, "The 'columns' parameter of DeclaredProbe must be list of int. Got 3 instead."),
    (dict(flag="yes"), TypeError, "The 'flag' parameter of DeclaredProbe must be bool. Got 'yes' instead."),
])
def test_declared_parameter_errors_name_class_parameter_and_value(kwargs, exc, message):
    p = bp.DeclaredProbe(**kwargs)  # construction stores; reading checks
    with pytest.raises(exc) as e:
        p.view()
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(k=2 ** 64), OverflowError,
     "The 'k' parameter of DeclaredProbe must be an int that fits in 64 bits. Got 18446744073709551616 instead."),
    (dict(k=-2 ** 63 - 1), OverflowError,
     "The 'k' parameter of DeclaredProbe must be an int that fits in 64 bits. Got -9223372036854775809 instead."),
    (dict(k=1e19), OverflowError, "The 'k' parameter of DeclaredProbe must be an int that fits in 64 bits. Got 1e+19 instead."),
    (dict(k=np.arange(2)), TypeError, "The 'k' parameter of DeclaredProbe must be int. Got array([0, 1]) instead."),
    (dict(alpha=np.ones(2)), TypeError,
     "The 'alpha' parameter of DeclaredProbe must be float or None. Got array([1., 1.]) instead."),
    (dict(alpha=10 ** 400), OverflowError,
     f"The 'alpha' parameter of DeclaredProbe must be a float within the range of a double. Got {10 ** 400} instead."),
    (dict(columns=[0, 2 ** 64]), OverflowError,
     "The 'columns[1]' parameter of DeclaredProbe must be an int that fits in 64 bits. Got 18446744073709551616 instead."),
])
def test_declared_parameters_out_of_range_or_arrays_are_named(kwargs, exc, message):
    with pytest.raises(exc) as e:
        bp.DeclaredProbe(**kwargs).view()
    assert type(e.value) is exc and str(e.value) == message


def test_declared_parameters_take_whole_numbers_of_any_kind_within_64_bits():
    assert bp.DeclaredProbe(k=np.int64(2 ** 63 - 1), alpha=np.float32(0.5)).view()[:3] == (2 ** 63 - 1, "a", 0.5)
    assert bp.DeclaredProbe(k=np.array(4), alpha=np.array([2.0])).view()[:3] == (4, "a", 2.0)  # one value each


@pytest.mark.parametrize("args, exc, message", [
    ((2 ** 64, 1.0), OverflowError, "typed_args(): argument 'n' must be an int that fits in 64 bits, not 18446744073709551616"),
    ((np.arange(3), 1.0), TypeError, "typed_args(): argument 'n' must be int, not ndarray"),
    ((1, np.ones(2)), TypeError, "typed_args(): argument 'q' must be float, not ndarray"),
    ((1, 10 ** 400), OverflowError, f"typed_args(): argument 'q' must be a float within the range of a double, not {10 ** 400}"),
])
def test_typed_arguments_out_of_range_or_arrays_are_named(args, exc, message):
    with pytest.raises(exc) as e:
        bp.typed_args(*args)
    assert type(e.value) is exc and str(e.value) == message


@pytest.mark.parametrize("value", ["a", 2 ** 64, np.arange(2)])
def test_a_raw_conversion_that_fails_is_a_type_error_naming_the_call(value):
    with pytest.raises(TypeError) as e:
        bp.raw_cast(value)
    assert str(e.value) == ("raw_cast(): a value given to it, or taken from the object, has a type or size that "
                            "this operation cannot convert")
    assert bp.raw_cast(7) == 7


@pytest.mark.parametrize("value, kind", [([1.0, "a"], ValueError), ([[1.0], [{}]], TypeError),
                                         (np.array(["x"]), ValueError)])
def test_an_array_numpy_cannot_convert_is_refused_naming_the_argument_and_the_value(value, kind):
    with pytest.raises(kind) as e:
        bp.numbers_of(value)
    assert type(e.value) is kind
    assert str(e.value) == f"numbers_of(): argument 'X' must be a table of numbers, not {value!r}"
    assert type(e.value.__cause__) is kind  # numpy's own error, as the cause
    # the package's own conversion keeps numpy's error (pybind11's ensure would clear it)
    with pytest.raises(kind) as raw:
        bp.ints_from(value)
    assert "indicator not set" not in str(raw.value) and type(raw.value) is kind
    np.testing.assert_array_equal(bp.numbers_of([[1, 2]]), [[1.0, 2.0]])
    assert bp.ints_from(np.arange(3)).dtype == np.int64


@pytest.mark.parametrize("args, message", [
    (("a", 1.0), "typed_args(): argument 'n' must be int, not str"),
    ((1, "q"), "typed_args(): argument 'q' must be float, not str"),
    ((1, 2.0, 3), "typed_args(): argument 'name' must be str, not int"),
    ((1, 2.0, "n", [1, "b"]), "typed_args(): argument 'values[1]' must be float, not str"),
    ((1, 2.0, "n", 5), "typed_args(): argument 'values' must be list of float or None, not int"),
])
def test_typed_arguments_raise_type_errors_naming_function_and_parameter(args, message):
    with pytest.raises(TypeError) as e:
        bp.typed_args(*args)
    assert str(e.value) == message
    assert bp.typed_args(2, 1, "n", (1.5, 2)) == (2, 1.0, "n", 3.5)


def test_method_handles_call_cpp_directly_unless_overridden():
    assert bp.DeclaredProbe(k=3).run(1) == [10, 20, 30]

    class Sub(bp.DeclaredProbe):
        def _step(self, x):
            return -x

    assert Sub(k=2).run(1) == [-1, -2]
    inst = bp.DeclaredProbe(k=1)
    inst._step = lambda x: "own"
    assert inst.run(0) == ["own"]

    class Narrow(bp.DeclaredProbe):  # an override may leave out parameters the caller leaves at their defaults
        def _scale(self, x):
            return ("narrow", x)

    assert bp.DeclaredProbe().scaled(3) == 6
    assert Narrow().scaled(3) == ("narrow", 3)


def test_static_and_keyword_method_handles_follow_the_same_override_rule():
    assert isinstance(bp.DeclaredProbe.__dict__["_twice"], staticmethod)
    options = {"a": 1}
    assert bp.DeclaredProbe().statics(4, options) == (8, 8, {"a": 1, "seen": True}, {"a": 1})

    class Sub(bp.DeclaredProbe):
        @staticmethod
        def _twice(x):
            return ("sub", x)

        def _collect(self, **options):
            return sorted(options)

    assert Sub().statics(4, {"b": 2, "a": 1}) == (("sub", 4), ("sub", 4), ["a", "b"], {"b": 2, "a": 1})
    inst = bp.DeclaredProbe()
    inst._twice = lambda x: "own"  # the instance's attribute shadows the class's, the class call keeps it
    assert inst.statics(1, {})[:2] == ("own", 2)


def test_attr_scope_puts_back_what_was_there_also_on_error():
    class Holder:
        pass

    h = Holder()
    assert bp.attr_scope(h, "z", 5, False) == 5 and not hasattr(h, "z")
    h.z = 1
    with pytest.raises(RuntimeError, match="failed inside the scope"):
        bp.attr_scope(h, "z", 5, True)
    assert h.z == 1


# a lazy global of the module, and a LazyAttr handle: the same rule
@pytest.mark.parametrize("check", ["is_instance_of_global", "is_instance_of_lazy_attr"])
def test_a_type_check_against_a_lazy_class_imports_only_a_module_whose_class_can_be_in_the_bases(tmp_path, check):
    (tmp_path / "lazy_probe_defines.py").write_text("class Thing:\n    pass\n")
    (tmp_path / "lazy_probe_base.py").write_text("class Thing:\n    pass\n")
    (tmp_path / "lazy_probe_takes.py").write_text("from lazy_probe_base import Thing\n")
    code = f"""
import sys
sys.path.insert(0, {str(tmp_path)!r})
import builder_probe as bp
is_instance = bp.{check}
# no object can be of a class whose module never ran: nothing is imported for the answer
print(is_instance(1, "ProbeDefined"), "lazy_probe_defines" in sys.modules)
# the class of a module that takes it from one already loaded: that module is imported
import lazy_probe_base
print(is_instance(lazy_probe_base.Thing(), "ProbeTaken"), "lazy_probe_takes" in sys.modules)
import lazy_probe_defines
print(is_instance(lazy_probe_defines.Thing(), "ProbeDefined"), is_instance(2, "ProbeDefined"))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n")[:3] == ["False False", "True True", "True False"]
