"""The truth tests and rich comparisons of the C API run only through the checked calls of
the binding vocabulary (src/zentra/py/: py_truth, py_lt, py_eq, ..., py_compare and
py_compare_object), or in the shared domain code beside it (src/zentra/domain/), whose few
raw calls check their result where they stand.

The raw calls report an error by -1 (PyObject_IsTrue, PyObject_RichCompareBool) or by a null
result (PyObject_RichCompare).  A module that reads -1 as "false" leaves the error set behind
a normal return, which the interpreter reports as "SystemError: ... returned a result with an
exception set" (the truth of an ambiguous numpy array), and a null result used as an object
ends the process.
"""
import os
import re

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
VOCABULARY = os.path.join(SRC, "zentra", "py")
DOMAIN = os.path.join(SRC, "zentra", "domain")
RAW_CALLS = re.compile(r"\b(PyObject_IsTrue|PyObject_Not|PyObject_RichCompareBool|PyObject_RichCompare)\s*\(")


def sources():
    for folder, _, files in os.walk(SRC):
        for name in sorted(files):
            if name.endswith((".cpp", ".hpp", ".h", ".cc")):
                yield os.path.join(folder, name)


def raw_calls(path):
    with open(path, encoding="utf-8") as f:
        return [f"{os.path.relpath(path, SRC)}:{number}: {line.strip()}"
                for number, line in enumerate(f, 1) if RAW_CALLS.search(line)]


def test_the_source_tree_is_found():
    assert os.path.isfile(os.path.join(VOCABULARY, "values.hpp"))
    assert raw_calls(os.path.join(VOCABULARY, "values.cpp")), "the checked calls themselves are seen"


def test_raw_truth_tests_and_comparisons_stay_in_the_vocabulary():
    found = [hit for path in sources()
             if not path.startswith((VOCABULARY + os.sep, DOMAIN + os.sep)) for hit in raw_calls(path)]
    assert not found, "use zp::py_truth / py_compare / py_compare_object (src/zentra/py/) instead of:\n" + \
        "\n".join(found)
