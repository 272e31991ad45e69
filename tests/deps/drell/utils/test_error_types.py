import pickle

import pytest

from zentra_ts_libs.deps.drell.utils import error_types as et

ALL = [
    (et.MissingParameterException, "param_name", "Exception class for missing parameter exception"),
    (et.InputDataParamMissingException, "param_names", "Exception class for input data missing parameters"),
    (et.InputDataParamBlankException, "param_names", "Exception class for input data blank parameters"),
    (et.IncorrectValueException, "message", "Exception class for incorrect value"),
]


@pytest.mark.parametrize(
    "cls, value, args, text",
    [
        (et.MissingParameterException, "lookback_win", ("Parameter lookback_win is missing in the function call",),
         "Parameter lookback_win is missing in the function call"),
        (et.MissingParameterException, 3, ("Parameter 3 is missing in the function call",),
         "Parameter 3 is missing in the function call"),
        (et.InputDataParamMissingException, ["a", "b"], (["a", "b"],), "['a', 'b']"),
        (et.InputDataParamBlankException, ("x",), (("x",),), "('x',)"),
        (et.IncorrectValueException, "", ("",), ""),
        (et.IncorrectValueException, None, (None,), "None"),
    ],
)
def test_message_is_the_only_argument(cls, value, args, text):
    e = cls(value)
    assert e.args == args and str(e) == text
    if isinstance(value, list):
        assert e.args[0] is value
    assert vars(e) == {}
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is cls and back.args == args


@pytest.mark.parametrize("cls, keyword, doc", ALL)
def test_constructor_shape_base_and_doc(cls, keyword, doc):
    assert cls.__bases__ == (Exception,) and cls.__doc__ == doc
    assert cls.__module__ == "zentra_ts_libs.deps.drell.utils.error_types"
    assert cls(**{keyword: "v"}).args == cls("v").args
    for bad in ((), ("a", "b")):
        with pytest.raises(TypeError):
            cls(*bad)
    with pytest.raises(TypeError):
        cls(other="v")
    with pytest.raises(Exception):
        raise cls("v")
    with pytest.raises(cls):  # not caught by a handler for value or type errors only
        try:
            raise cls("v")
        except (ValueError, TypeError):
            pytest.fail("caught as a value or type error")
