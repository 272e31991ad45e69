"""The modules speak the binding vocabulary of src/zentra/py/ and keep no private copy of it.

A module-level `np()`, `text_is`, `truth` or `equals`, a `raise_general`-style helper, a raw
`PyErr_SetString` / `PyErr_SetObject` followed by a throw, or a `throw py::key_error(...)` is a
second spelling of something `libs.hpp`, `values.hpp` and `errors.hpp` already say once
(`zp::np()`, `zp::text_is`, `zp::py_truth`, `zp::py_eq`, `zp::raise`, `zp::raise_instance`,
`zp::raise_object`, `zp::raise_from`).  The vocabulary itself and the plain C++ kernels (no
Python header) are not scanned; the shared domain code of src/zentra/domain/ is.

A module (src/zentra_ts_libs/, src/outside/) keeps no `[[noreturn]]` raise helper of its own
either: it builds its message and raises it where the error arises, with zp::raise and the
shared forms of zentra/py/shared_errors.hpp (bare errors, `from None`, numpy's index texts, ...).

A class calls its own methods through their handles (zp::Method, zp::StaticMethod of
zentra/py/method.hpp), never by name: the handle runs the C++ function directly unless a
subclass or the instance overrides it.
"""
import os
import re

import pytest

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
VOCABULARY = os.path.join(SRC, "zentra", "py")
DOMAIN = os.path.join(SRC, "zentra", "domain")
KERNELS = os.path.join(SRC, "zentra")
MODULE_ROOTS = (os.path.join(SRC, "zentra_ts_libs"), os.path.join(SRC, "outside"))

RULES = {
    "a private numpy handle (use zp::np())": re.compile(r"^\s*py::object np\(\)\s*\{"),
    "a private text test (use zp::text_is)": re.compile(r"^\s*bool text_is\("),
    "a private truth test (use zp::py_truth)": re.compile(r"^\s*bool (truth|truthy)\(py::handle"),
    "a private equality (use zp::py_eq)": re.compile(r"^\s*bool equals\(py::handle"),
    "a private raise helper (use zp::raise / raise_from)":
        re.compile(r"^\s*\[\[noreturn\]\] void (raise_general|fail_from|index_error|raise_ts_error)\("),
    "a raw error setter (use zp::raise / raise_instance / raise_object)":
        re.compile(r"\bPyErr_Set(String|Object)\s*\("),
    "a pybind11 error type thrown (use zp::raise)":
        re.compile(r"\bthrow py::(key|index|value|type|attribute|stop_iteration)_error\b"),
}


# Lines that keep a raw form for a reason: (path below src/, text of the line) -> reason.
ALLOWED = {
    ("zentra_ts_libs/deps/drell/anomaly_detection/algorithms/partition_forest_detector.cpp",
     'PyErr_SetString(PyExc_OverflowError, "Range exceeds valid bounds");'):
        "a draw callback of the forest kernel sets the error and throws the kernel's own PendingPythonError, "
        "which the kernel lets through and the binding turns back into the Python error",
}


def scanned_sources():
    for folder, _, files in os.walk(SRC):
        if folder == VOCABULARY or folder.startswith(VOCABULARY + os.sep):
            continue  # the vocabulary itself (the domain code beside it is scanned)
        in_kernels = folder.startswith(KERNELS + os.sep)
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(folder, name)
            if in_kernels:
                with open(path, encoding="utf-8") as f:
                    if "pybind11" not in f.read():
                        continue
            yield path


def test_the_allowed_lines_still_exist():
    for (path, text), reason in ALLOWED.items():
        with open(os.path.join(SRC, path), encoding="utf-8") as f:
            assert text in f.read(), f"{path} no longer holds {text!r}: drop it from ALLOWED ({reason})"


def test_the_scan_sees_the_modules():
    paths = list(scanned_sources())
    assert any(p.endswith(os.path.join("fenna", "fill.cpp")) for p in paths)
    assert not any(p.startswith(VOCABULARY + os.sep) for p in paths)


@pytest.mark.parametrize("rule", sorted(RULES))
def test_no_module_keeps_its_own_copy_of_the_vocabulary(rule):
    pattern = RULES[rule]
    found = []
    for path in scanned_sources():
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if pattern.search(line) and (os.path.relpath(path, SRC), line.strip()) not in ALLOWED:
                    found.append(f"{os.path.relpath(path, SRC)}:{number}: {line.strip()}")
    assert not found, f"{rule}:\n" + "\n".join(found)


NORETURN = re.compile(r"\[\[noreturn\]\]\s*(?:(?:inline|static)\s+)*[\w:<>]+\s+(\w+)\s*\(")

# Raise helpers that stay in a module for now: (path below src/, function name) -> reason.
ALLOWED_NORETURN = {}


def module_sources():
    for root in MODULE_ROOTS:
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                if name.endswith((".cpp", ".hpp")):
                    yield os.path.join(folder, name)


def noreturn_functions(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for match in NORETURN.finditer(text):
        yield text.count("\n", 0, match.start()) + 1, match.group(1)


@pytest.mark.parametrize("source, expected", [
    ("[[noreturn]] void bad_entry(py::handle name) {", ["bad_entry"]),
    ("[[noreturn]] inline void raise_it() {", ["raise_it"]),
    ("[[noreturn]]\nvoid\nrefuse(py::handle name, const char *why) {", ["refuse"]),
    ("[[noreturn]] static void zp_fail(int) {", ["zp_fail"]),
    ("[[noreturn]] void assertion_failed();", ["assertion_failed"]),
    ("void ordinary() { zp::raise(PyExc_ValueError, \"x\"); }", []),
])
def test_the_noreturn_scan_finds_declarations_and_definitions(source, expected):
    assert [m.group(1) for m in NORETURN.finditer(source)] == expected


def test_the_allowed_noreturn_helpers_still_exist():
    for (path, name), reason in ALLOWED_NORETURN.items():
        found = [n for _, n in noreturn_functions(os.path.join(SRC, path))]
        assert name in found, f"{path} no longer holds the helper {name}: drop it from ALLOWED_NORETURN ({reason})"


def test_no_module_keeps_a_raise_helper_of_its_own():
    found = []
    for path in module_sources():
        rel = os.path.relpath(path, SRC)
        for number, name in noreturn_functions(path):
            if (rel, name) not in ALLOWED_NORETURN:
                found.append(f"{rel}:{number}: [[noreturn]] {name}")
    assert not found, "raise helpers of a module's own (raise with zp::raise / zentra/py/shared_errors.hpp):\n" + \
        "\n".join(found)


# A call of a method the same file defines, by its name: `self.attr("_step")(x)`.
OWN_CALL = re.compile(r"([\w()]+)\.attr\(\"(_\w+)\"\)\(")
# A method is defined by a builder call or by a handle (its name, then its signature text).
DEFINED = re.compile(r"\b(?:def|def_static|def_classmethod|abstract_method|def_abstract)\(\s*\"(_\w+)\"|"
                     r"\{\s*\"(_\w+)\",\s*\"\(")
# Python's own protocol: calls of these on a base class or another object are the language's, not a
# class calling itself.
PROTOCOL = {"__init__", "__new__", "__str__", "__repr__", "__setstate__", "__getstate__", "__reduce__", "__iter__", "__next__",
            "__call__", "__len__", "__getitem__", "__setitem__", "__contains__", "__enter__", "__exit__"}


def own_method_calls(text):
    defined = {a or b for a, b in DEFINED.findall(text)}
    for match in OWN_CALL.finditer(text):
        name = match.group(2)
        if name in defined and name not in PROTOCOL:
            yield text.count("\n", 0, match.start()) + 1, match.group(0)


@pytest.mark.parametrize("source, expected", [
    ('c.def("_step", "(self, x)", step);\nreturn self.attr("_step")(x);', ['self.attr("_step")(']),
    ('c.def_static("__get_layer__", "(layer)", f);\ncls().attr("__get_layer__")(entry);',
     ['cls().attr("__get_layer__")(']),
    ('c.def("__init__", "(self)", f);\nG("Base").attr("__init__")(self);', []),
    ('return self.attr("_other")(x);', []),
    ('const zp::Method kStep{"_step", "(self, x)", step};\nreturn kStep(self, x);', []),
    ('const Handle kStep{\n    "_step", "(self, x)", step};\nreturn self.attr("_step")(x);', ['self.attr("_step")(']),
])
def test_the_own_call_scan_finds_calls_by_name(source, expected):
    assert [text for _, text in own_method_calls(source)] == expected


def test_classes_call_their_own_methods_through_handles():
    found = []
    for path in module_sources():
        with open(path, encoding="utf-8") as f:
            text = f.read()
        found += [f"{os.path.relpath(path, SRC)}:{n}: {t}" for n, t in own_method_calls(text)]
    assert not found, "calls of a class's own method by name (use a zp::Method / zp::StaticMethod handle):\n" + \
        "\n".join(found)
