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


# pybind11's array_t::ensure clears numpy's error and answers a null array: a null array thrown on
# as py::error_already_set has no error to raise ("Internal error: ... called while Python error
# indicator not set").  zp::array_from / zp::array_of (src/zentra/py/array.hpp) keep or name it.
ENSURE = re.compile(r"::ensure\s*\(")
THROW_UNSET = re.compile(r"throw\s+(py|pybind11)::error_already_set\s*\(\s*\)")


def thrown_after_ensure(path, reach=3):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    return [f"{os.path.relpath(path, SRC)}:{number}: {lines[number - 1].strip()}"
            for number in range(1, len(lines) + 1)
            if THROW_UNSET.search(lines[number - 1])
            and any(ENSURE.search(line) for line in lines[max(0, number - 1 - reach):number])]


def test_a_null_array_of_ensure_is_never_thrown_on_as_a_python_error(tmp_path):
    probe = tmp_path / "probe.cpp"
    probe.write_text("auto a = F64::ensure(x);\nif (!a) throw py::error_already_set();\n")
    assert thrown_after_ensure(str(probe)) == [f"{os.path.relpath(str(probe), SRC)}:2: "
                                               "if (!a) throw py::error_already_set();"]
    found = [hit for path in sources() for hit in thrown_after_ensure(path)]
    assert not found, "convert with zp::array_from or zp::array_of (zentra/py/array.hpp) instead of:\n" + \
        "\n".join(found)
