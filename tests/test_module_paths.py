"""Every dotted package path written as a string in the C++ sources names something that exists.

The modules import each other by name at run time (`py::module_::import("zentra_ts_libs.x.y")`,
type names, logger names, class paths): a typo there only shows when that road runs.  This test
reads every string literal of src/**/*.cpp and src/**/*.hpp that starts with "zentra_ts_libs.",
imports the longest prefix that is a module and reads the rest as attributes.
"""
import importlib
import importlib.util
import os

import pytest
from cpp_source import string_literals
from program_modules import RUN_ON_IMPORT

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
ROOT = "zentra_ts_libs."


def wanted(value):
    """A dotted path of the package, not a message text or a prefix that code completes."""
    return value.startswith(ROOT) and not any(c in value for c in " {%") and not value.endswith(".")


def collect():
    found = {}
    for folder, _, files in os.walk(SRC):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            rel = os.path.relpath(path, os.path.dirname(SRC))
            for line, value in string_literals(text):
                if wanted(value):
                    found.setdefault(value, []).append(f"{rel}:{line}")
    return dict(sorted(found.items()))


LITERALS = collect()


def resolve(path):
    """Imports the longest prefix of `path` that is a module and reads the rest as attributes."""
    if path in RUN_ON_IMPORT:  # loading it runs its program: found, not imported
        found = importlib.util.find_spec(path)
        if found is None:
            raise ModuleNotFoundError(path)
        return found
    parts = path.split(".")
    for cut in range(len(parts), 0, -1):
        name = ".".join(parts[:cut])
        try:
            obj = importlib.import_module(name)
        except ModuleNotFoundError as e:
            # Only "this prefix is not a module" moves on; a module that fails to import is a fault.
            if e.name is not None and (name == e.name or name.startswith(e.name + ".")):
                continue
            raise
        for attr in parts[cut:]:
            obj = getattr(obj, attr)
        return obj
    raise ModuleNotFoundError(path)


def test_the_scan_reads_cpp_literals():
    text = r'''
        // "zentra_ts_libs.in.a.comment"
        /* "zentra_ts_libs.in.a.block"
           comment */
        char q = '"'; int n = 1'000'000;
        auto a = "zentra_ts_libs.utils."
                 /* glued */ "score";
        auto b = u8"x"; auto c = R"delim(zentra_ts_libs.raw)delim";
        auto d = "say \"hi\"", e = "zentra_ts_libs.utils.messages.messages";
    '''
    got = string_literals(text)
    assert got == [(6, "zentra_ts_libs.utils.score"), (8, "x"), (8, "zentra_ts_libs.raw"), (9, r"say \"hi\""),
                   (9, "zentra_ts_libs.utils.messages.messages")]
    assert [wanted(v) for v in ("zentra_ts_libs.a", "zentra_ts_libs.", "zentra_ts_libs.a has {}", "zentra_ts_libs.%s",
                                "zentra_ts_libs.a.b {0}", "other.zentra_ts_libs.a")] == [
        True, False, False, False, False, False]
    # The sources do name package paths: an empty table would pass every case below without a check.
    assert "zentra_ts_libs.utils.messages.messages" in LITERALS and len(LITERALS) > 20


@pytest.mark.parametrize("literal", list(LITERALS))
def test_literal_resolves(literal):
    where = ", ".join(LITERALS[literal])
    try:
        resolve(literal)
    except Exception as e:  # noqa: BLE001 - any failure is reported with its places
        pytest.fail(f"{literal!r} at {where} does not resolve: {type(e).__name__}: {e}")
