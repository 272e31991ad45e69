import json
import os
import subprocess
import sys

import pytest

import zentra_ts_libs.utils.messages as package
from zentra_ts_libs.utils.messages import messages as mm
from zentra_ts_libs.utils.messages.language_selection import GlobalizationUtil
from zentra_ts_libs.utils.messages.messages import Messages, get_message_dict, replace_args_in_message


class Custom(Exception):
    pass


@pytest.mark.parametrize(
    "template, args, expected",
    [
        ("a {0} b", (None, "x"), "a x b"),
        ("{0}", (Exception("dropped"), Custom("kept")), "kept"),
        ("{1} and %s", ("v",), "{1} and v"),
        ("{0} {1}", (1, 2, 3), "1 2"),
        ("{0} {0:.2f}", (1.0 / 3,), "0.3333333333333333 0.33"),
        ("100%% of %s", ("x",), "100% of x"),
        ("no placeholders %%", (None,), "no placeholders %"),
        ("{{0}} {0}", (7,), "{0} 7"),
    ],
)
def test_replace_args(template, args, expected):
    assert replace_args_in_message(template, *args) == expected


@pytest.mark.parametrize(
    "template, args, exc",
    [
        ("{0} {1}", (1,), IndexError),
        ("plain", (1,), TypeError),
        ("%s %s", (1,), TypeError),
        ("{0:.2f}", (1.0,), TypeError),  # no "{0}": the printf rule applies
    ],
)
def test_replace_args_errors_are_the_hosts(template, args, exc):
    with pytest.raises(exc):
        replace_args_in_message(template, *args)


def test_get_message(monkeypatch):
    monkeypatch.setattr(mm, "MESSAGE_DICT", {"T0001E": "value {0}", "T0002E": "", "T0003W": "x %s"})
    assert Messages.get_message(None, 5, message_id="T0001E") == "value 5"
    assert Messages.get_message(message_id="T0001E") == "value {0}"
    assert Messages.get_message(1, message_id="T0002E") == ""
    assert Messages.get_message(1, message_id="unknown") is None
    assert Messages.get_message(message_id="unknown") is None
    with pytest.raises(TypeError):
        Messages.get_message(1)
    assert GlobalizationUtil.get_language() == "en"
    with pytest.raises(TypeError):
        GlobalizationUtil.get_language(1)


def _catalogue(tmp_path, monkeypatch, files):
    for name, content in files.items():
        (tmp_path / name).write_text(content, encoding="utf-8")
    monkeypatch.setattr(package, "__file__", str(tmp_path / "__init__.py"))


def test_loading_later_code_wins_and_fallback(tmp_path, monkeypatch):
    en = [{"code": "A", "message": "first"}, {"code": "A", "message": "second", "x": 1}]
    _catalogue(tmp_path, monkeypatch, {"messages_en.json": json.dumps(en), "messages_de.json": "not json"})
    assert get_message_dict("en") == {"A": "second"}
    assert get_message_dict("fr") == {"A": "second"}
    assert get_message_dict("de") == {"A": "second"}


@pytest.mark.parametrize("content, exc", [("[1]", TypeError), ('[{"code": "A"}]', KeyError), ("5", TypeError)])
def test_wrong_shape_propagates_without_fallback(tmp_path, monkeypatch, content, exc):
    _catalogue(tmp_path, monkeypatch, {"messages_en.json": "[]", "messages_xx.json": content})
    with pytest.raises(exc):
        get_message_dict("xx")


def test_no_catalogue_at_all_names_the_requested_locale(tmp_path, monkeypatch):
    _catalogue(tmp_path, monkeypatch, {"messages_en.json": "[1]"})
    with pytest.raises(Exception) as err:
        get_message_dict("fr")
    assert type(err.value) is Exception
    assert str(err.value).startswith("An error occurred while trying to load the message json file for the fr locale.")


def test_shipped_catalogue_is_well_formed():
    path = os.path.join(os.path.dirname(package.__file__), "messages_en.json")
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)
    codes = [e["code"] for e in entries]
    assert len(codes) == len(set(codes)), "duplicate message ids"
    assert mm.MESSAGE_DICT == {e["code"]: e["message"] for e in entries}


def test_logger_configuration_in_a_fresh_process():
    code = (
        "import logging, sys\n"
        "from zentra_ts_libs.utils.logs import tslogger\n"
        "assert logging.getLogger('zentra-ts-libs') is tslogger and tslogger.level == logging.DEBUG\n"
        "tslogger.debug('probe line')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert " - zentra-ts-libs - DEBUG - probe line" in out.stderr


def test_logger_keeps_an_existing_root_handler():
    code = (
        "import logging\n"
        "logging.basicConfig(format='OWN %(message)s')\n"
        "from zentra_ts_libs.utils.logs import tslogger\n"
        "assert len(logging.getLogger().handlers) == 1\n"
        "tslogger.debug('x')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stderr.strip() == "OWN x"
