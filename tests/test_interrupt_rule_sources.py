"""An error that is not an `Exception` (KeyboardInterrupt, SystemExit, GeneratorExit) goes on as itself
wherever the package clears a Python error, falls back, converts it into another error, or logs it and
goes on: the check is said once, by the vocabulary of src/zentra/py/ (interrupts.hpp, objects.hpp), and
every site outside it uses that.

So outside the vocabulary
- no bare `PyErr_Clear()`: a pending error is let go with `zp::drop_error()` (or
  `zp::drop_error_in_cleanup()` where nothing can be raised);
- every `catch (... error_already_set ...)` block either begins with a check that lets a
  KeyboardInterrupt on, or hands every error on:
  - `throw;`, `zp::pass_interrupts(e);`, or a call of the vocabulary that holds the check itself
    (`zp::raise_from(e, ...)`, `zp::raise_unconvertible(e, ...)`, and `zp::keep_interrupt(e)` in a
    clean-up step that cannot raise);
  - `if (<check>) throw;` (or a branch that ends in `throw;`), where the check is
    `!zp::is_exception(e)`, `!e.matches(<an Exception class>)`, `!zp::module_missing(e)`, several of
    those joined by `&&`, or one of them `||` anything else;
  - an unconditional `throw;` at the end and no other way out (a clean-up step), or `e.restore();`
    first and a throw at the end (the error is Python's pending error again and goes on).

- no pybind11 call that clears every error of the object it reads, a KeyboardInterrupt raised by a
  `__getattr__`, a property or an `__array__` of the caller's included: `py::hasattr` and
  `PyObject_HasAttr(String)` (use `zp::attr_readable`), `py::getattr` with a default (use
  `zp::attr_or`), and an `::ensure` of pybind11's arrays (use `zp::array_from` / `zp::any_array_from`,
  or `zp::array_or_null` / `zp::any_array_or_null` where the step goes on without the array).

- no failure result dropped that leaves Python's error pending, to surface later as a SystemError
  ("returned a result with an exception set") or as the error of an unrelated call: pybind11's
  `py::set::add` answers false for an unhashable item (use `zp::set_add`, which raises the set's
  TypeError; a set is recognised by its `py::set` declaration in the same file), and a call of
  Python's C API that stores or deletes (`PySet_Add`, `PyList_Append`, `PyDict_SetItem(String)`,
  `PyDict_DelItem(String)`, `PyObject_SetAttr(String)`, `PyList_SetItem`, `PyTuple_SetItem`, ...) is
  never a statement of its own: its result is checked and a failure throws `py::error_already_set`.

The vocabulary itself and the plain C++ kernels (no Python header) are not scanned; the shared domain
code of src/zentra/domain/, the modules and the launchers are.
"""
import os
import re

import pytest

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
VOCABULARY = os.path.join(SRC, "zentra", "py")
KERNELS = os.path.join(SRC, "zentra")

# The Python classes that a KeyboardInterrupt or SystemExit matches: a `matches` of one of these lets
# the interrupt into the handler.
NOT_EXCEPTIONS = {"PyExc_BaseException", "PyExc_KeyboardInterrupt", "PyExc_SystemExit", "PyExc_GeneratorExit"}

# What makes a file of src/zentra/ Python code: a Python header (direct or through the vocabulary's),
# or a call of Python's C API.
PYTHON_CODE = re.compile(r"pybind11|Python\.h|zentra/py/|\bPy[A-Z][A-Za-z]*_\w+\s*\(|error_already_set")

RULE_CLEAR = "a bare PyErr_Clear (use zp::drop_error, or zp::drop_error_in_cleanup where nothing may be raised)"
RULE_CATCH = ("a catch of error_already_set that goes on without letting a KeyboardInterrupt through "
              "(begin it with zp::pass_interrupts(e); or an accepted check)")

RULE_ATTR = {
    "hasattr": "py::hasattr clears every error of the read, a KeyboardInterrupt included (use zp::attr_readable)",
    "HasAttr": "PyObject_HasAttr clears every error of the read, a KeyboardInterrupt included (use zp::attr_readable)",
    "getattr": ("py::getattr with a default clears every error of the read, a KeyboardInterrupt included "
                "(use zp::attr_or)"),
    "ensure": ("an ensure of pybind11's arrays clears numpy's error, a KeyboardInterrupt included (use "
               "zp::array_from / zp::any_array_from, or zp::array_or_null / zp::any_array_or_null)"),
}
RULE_SET_ADD = ("py::set::add answers false and leaves the set's error pending (a TypeError for an unhashable "
                "item): use zp::set_add")
RULE_DROPPED = ("a call of Python's C API whose failure result is dropped leaves its error pending "
                "(check it and throw py::error_already_set())")

# Python's C API calls that store into or delete from an object and answer a failure only by their result.
STORING_CALLS = ("PySet_Add", "PySet_Discard", "PyList_Append", "PyList_Insert", "PyList_SetItem", "PyList_SetSlice",
                 "PyTuple_SetItem", "PyDict_SetItem", "PyDict_SetItemString", "PyDict_DelItem", "PyDict_DelItemString",
                 "PyDict_Update", "PyDict_Merge", "PyObject_SetAttr", "PyObject_SetAttrString", "PyObject_DelAttr",
                 "PyObject_DelAttrString", "PyObject_SetItem", "PyObject_DelItem", "PySequence_SetItem",
                 "PySequence_DelItem", "PySequence_SetSlice", "PySequence_DelSlice")
_STORING_CALL = re.compile(r"\b(?:" + "|".join(STORING_CALLS) + r")\s*\(")
# A variable, parameter or member declared a pybind11 set (not a temporary `py::set(x)`), and the
# `auto s = py::set(...)` form.
_SET_DECLARATION = re.compile(r"\b(?:py|pybind11)::set\b(?!\s*\()\s*[&*]?\s*(\w+)\s*(?=[,;({=)\[])")
_AUTO_SET = re.compile(r"\bauto\s*&?\s*(\w+)\s*=\s*(?:py|pybind11)::set\s*[({]")
_FURTHER_DECLARATOR = re.compile(r"\s*[&*]?\s*(\w+)\s*(?=[,;({=\[])")
_ADD_CALL = re.compile(r"\b(\w+)\s*(?:\.|->)\s*add\s*\(")

_CLEARING_CALL = re.compile(r"\b(?:py|pybind11)::(?P<hasattr>hasattr)\s*\(|\b(?:py|pybind11)::(?P<getattr>getattr)\s*\(|"
                            r"\bPyObject_(?P<HasAttr>HasAttr)(?:String)?\s*\(|::(?P<ensure>ensure)\s*\(")


def scanned_sources():
    for folder, _, files in os.walk(SRC):
        if folder == VOCABULARY or folder.startswith(VOCABULARY + os.sep):
            continue
        in_kernels = folder.startswith(KERNELS + os.sep)
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(folder, name)
            if in_kernels:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                if not PYTHON_CODE.search(text):
                    continue
            yield path


# ------------------------------------------------------------------ reading C++

_RAW = re.compile(r'R"([^()\\ ]{0,16})\(')


def code_only(text):
    """`text` with comments blanked and the insides of string and character literals blanked (the
    quotes stay), newlines kept: offsets and line numbers are those of the source."""
    out = list(text)
    n = len(text)
    i = 0

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and (m := _RAW.match(text, i)) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', m.end())
            end = n if end < 0 else end
            blank(m.end(), end)
            i = end + len(m.group(1)) + 2
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):  # 1'000 is a number
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


def matching(code, at):
    """The offset of the bracket that closes the one at `at`."""
    opening = code[at]
    closing = {"(": ")", "{": "}", "[": "]"}[opening]
    depth = 0
    for k in range(at, len(code)):
        if code[k] == opening:
            depth += 1
        elif code[k] == closing:
            depth -= 1
            if depth == 0:
                return k
    raise ValueError(f"unbalanced {opening!r} at offset {at}")


def catch_blocks(code):
    """(offset, declaration, body) of every catch clause of `code`."""
    for m in re.finditer(r"\bcatch\s*\(", code):
        open_paren = m.end() - 1
        close_paren = matching(code, open_paren)
        brace = close_paren + 1
        while code[brace].isspace():
            brace += 1
        if code[brace] != "{":
            raise ValueError(f"a catch clause without a body at offset {m.start()}")
        end = matching(code, brace)
        yield m.start(), code[open_paren + 1:close_paren], code[brace + 1:end]


def top_level_split(text, sep):
    parts, depth, start, k = [], 0, 0, 0
    while k < len(text):
        c = text[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and text.startswith(sep, k):
            parts.append(text[start:k])
            start = k + len(sep)
            k += len(sep)
            continue
        k += 1
    parts.append(text[start:])
    return parts


def statements(body):
    """The top-level statements of a block (whitespace removed): `if (...) x;` is one statement."""
    squeezed = re.sub(r"\s+", " ", body).strip()
    out, depth, start = [], 0, 0
    for k, c in enumerate(squeezed):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0 and c == "}":
                out.append(squeezed[start:k + 1].strip())
                start = k + 1
        elif c == ";" and depth == 0:
            out.append(squeezed[start:k + 1].strip())
            start = k + 1
    return [s for s in out if s and s != ";"]


def _unwrap(cond):
    while cond.startswith("(") and matching(cond, 0) == len(cond) - 1:
        cond = cond[1:-1]
    return cond


def _matches_an_exception_class(term, var):
    m = re.fullmatch(re.escape(var) + r"\.matches\((.+)\)", term)
    return bool(m) and m.group(1) not in NOT_EXCEPTIONS


def _throws_for_an_interrupt(cond, var):
    """Whether the condition `cond` (whitespace removed) holds for every error that is not an Exception."""
    cond = _unwrap(cond)
    ors = top_level_split(cond, "||")
    if len(ors) > 1:
        return any(_throws_for_an_interrupt(part, var) for part in ors)
    ands = top_level_split(cond, "&&")
    if len(ands) > 1:
        return all(_throws_for_an_interrupt(part, var) for part in ands)
    if not cond.startswith("!"):
        return False
    inner = _unwrap(cond[1:])
    v = re.escape(var)
    if re.fullmatch(r"(zp::|zentra::py::)?(is_exception\(" + v + r"\)|module_missing\(" + v + r"(,[^()]+)?\))",
                    inner):
        return True
    # !(e.matches(A) || e.matches(B)) and !e.matches(A)
    return all(_matches_an_exception_class(_unwrap(t), var) for t in top_level_split(inner, "||"))


# The calls of the vocabulary that a handler may begin with: each lets an error that is not an
# Exception go on (keep_interrupt, for a clean-up step that cannot raise, keeps a KeyboardInterrupt
# for the interpreter's next check).
PASSING_CALLS = ("pass_interrupts", "keep_interrupt", "raise_from", "raise_unconvertible")


def _first_statement_passes(first, var):
    v = re.escape(var)
    if first == "throw;":
        return True
    if re.fullmatch(r"(zp::|zentra::py::)?(" + "|".join(PASSING_CALLS) + r")\(" + v + r"(,.*)?\);", first):
        return True
    if not first.startswith("if("):
        return False
    close = matching(first, 2)
    then = first[close + 1:]
    if then != "throw;" and not (then.startswith("{") and then.endswith("}") and _only_rethrows(then[1:-1])):
        return False
    return _throws_for_an_interrupt(first[3:close], var)


def _only_rethrows(body):
    """Whether a block always ends in `throw;` and cannot leave otherwise."""
    stmts = statements(body)
    if not stmts or re.sub(r"\s", "", stmts[-1]) != "throw;":
        return False
    if re.search(r"\b(return|co_return|goto|break|continue)\b", body):
        return False
    return all(re.fullmatch(r"throw\s*;", t) for t in re.findall(r"\bthrow\b[^;]*;", body))


def _restores_and_throws(stmts, body, var):
    """`e.restore();` first, a throw last and no other way out: the error is Python's pending error
    again, and what is thrown hands it on (error_already_set anew, or the marker a kernel lets through)."""
    return (len(stmts) >= 2 and stmts[0] == var + ".restore();" and stmts[-1].startswith("throw")
            and not re.search(r"\b(return|co_return|goto|break|continue)\b", body))


def set_names(code):
    """The names `code` declares as pybind11 sets: `py::set a, b(x);`, `py::set &s` parameters, members, and
    `auto s = py::set()`."""
    names = {m.group(1) for m in _AUTO_SET.finditer(code)}
    for m in _SET_DECLARATION.finditer(code):
        names.add(m.group(1))
        depth, k = 0, m.end()
        while k < len(code):  # the further declarators of the same declaration: `py::set seen, targets(t);`
            c = code[k]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0:
                    break  # the end of a parameter list
            elif c == ";" and depth == 0:
                break
            elif c == "," and depth == 0 and (d := _FURTHER_DECLARATOR.match(code, k + 1)):
                names.add(d.group(1))
            k += 1
    return names


def _dropped(code, m):
    """Whether the call `m` is a statement of its own: it begins the statement (after `;`, a brace, the
    condition of an `if`/`for`/`while`, a `(void)` cast, a label or `else`/`do`) and `;` follows it."""
    before = code[:m.start()].rstrip()
    begins = (not before or before[-1] in ";{})" or (before[-1] == ":" and not before.endswith("::"))
              or re.search(r"\b(?:else|do)$", before))
    if not begins:
        return False
    close = matching(code, m.end() - 1)
    return code[close + 1:].lstrip().startswith(";")


def offences_in_text(text):
    """(line, rule) of every offence in the C++ source `text`."""
    code = code_only(text)
    found = []

    def line_of(offset):
        return code.count("\n", 0, offset) + 1

    for m in re.finditer(r"\bPyErr_Clear\s*\(", code):
        found.append((line_of(m.start()), RULE_CLEAR))
    for at, decl, body in catch_blocks(code):
        if "error_already_set" not in decl:
            continue
        name = re.search(r"(\w+)\s*$", decl)
        var = name.group(1) if name and name.group(1) != "error_already_set" else ""
        stmts = [re.sub(r"\s", "", s) for s in statements(body)]
        if stmts and _first_statement_passes(stmts[0], var or "\0"):
            continue
        if _only_rethrows(body) or _restores_and_throws(stmts, body, var or "\0"):
            continue
        found.append((line_of(at), RULE_CATCH))
    for m in _CLEARING_CALL.finditer(code):
        kind = m.lastgroup
        if kind == "getattr":  # getattr(obj, name) raises; only the form with a default clears
            open_paren = m.end() - 1
            if len(top_level_split(code[open_paren + 1:matching(code, open_paren)], ",")) != 3:
                continue
        found.append((line_of(m.start()), RULE_ATTR[kind]))
    sets = set_names(code)
    for m in _ADD_CALL.finditer(code):
        if m.group(1) in sets:
            found.append((line_of(m.start()), RULE_SET_ADD))
    for m in _STORING_CALL.finditer(code):
        if _dropped(code, m):
            found.append((line_of(m.start()), RULE_DROPPED))
    return found


# ------------------------------------------------------------------ the checker on samples

def _catch(body, decl="const py::error_already_set &e"):
    return "void f() {\n    try {\n        g();\n    } catch (" + decl + ") {\n" + body + "\n    }\n}\n"


SAMPLES = {
    # name: (source, offending)
    "a bare clear": ("void f() {\n    if (!a) PyErr_Clear();\n}\n", True),
    "a clear in a comment": ("void f() {\n    // PyErr_Clear();\n    zp::drop_error();\n}\n", False),
    "a clear in a text": ('const char *k = "PyErr_Clear()";\n', False),
    "a fallback": (_catch("        return fallback();"), True),
    "a log and go on": (_catch('        log("failed: {}", e.what());\n        { nested(); }'), True),
    "a conversion": (_catch('        zp::raise(PyExc_ValueError, "bad");'), True),
    "a conversion by pybind11": (_catch('        py::raise_from(e, PyExc_ValueError, "bad");\n        throw py::error_already_set();'),
                                 True),
    "a check that lets the interrupt in": (_catch("        if (!e.matches(PyExc_BaseException)) throw;\n"
                                                  "        return 0;"), True),
    "a check of the wrong error": (_catch("        if (!other.matches(PyExc_ValueError)) throw;\n"
                                          "        return 0;"), True),
    "a cleanup that may return": (_catch("        undo();\n        if (x) return;\n        throw;"), True),
    "a cleanup that raises another": (_catch("        undo();\n        throw std::runtime_error(\"x\");\n"
                                             "        throw;"), True),
    "a condition that may skip the throw": (_catch("        if (!zp::is_exception(e) && x) throw;\n"
                                                   "        return 0;"), True),
    "a rethrow": (_catch("        throw;"), False),
    "a conversion by the vocabulary": (_catch('        zp::raise_from(e, PyExc_ValueError, "bad");', "py::error_already_set &e"),
                                       False),
    "a clean-up that cannot raise": (_catch("        zp::keep_interrupt(e);"), False),
    "a branch that ends in the rethrow": (_catch("        if (!zp::is_exception(e) || stop(e)) {\n"
                                                 "            note();\n            throw;\n        }\n"
                                                 "        failure.emplace(std::move(e));"), False),
    "a branch that may go on": (_catch("        if (!zp::is_exception(e)) {\n            note();\n        }\n"
                                       "        return 0;"), True),
    "the error restored for a kernel": (_catch("        e.restore();\n        throw PendingPythonError{};"), False),
    "the error restored and dropped": (_catch("        e.restore();\n        return 0;"), True),
    "the helper": (_catch("        zp::pass_interrupts(e);\n        return fallback();"), False),
    "is_exception": (_catch("        if (!zp::is_exception(e)) throw;  // interrupts pass\n"
                            "        return fallback();"), False),
    "one exception class": (_catch("        if (!e.matches(PyExc_ValueError)) throw;\n        return 0;"), False),
    "a class of a module": (_catch("        if (!e.matches(kLinAlgError())) throw;\n        return 0;"), False),
    "either of two classes": (_catch("        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))\n"
                                     "            throw;\n        return 0;"), False),
    "one of several classes": (_catch("        if (!(e.matches(PyExc_OSError) || e.matches(PyExc_KeyError)))"
                                      " throw;\n        return 0;"), False),
    "a check or more": (_catch("        if (!zp::is_exception(e) || attempt == 9) throw;\n        return 0;"), False),
    "a missing module": (_catch("        if (!zp::module_missing(e, PyExc_ModuleNotFoundError)) throw;\n"
                                "        return fallback();"), False),
    "a cleanup then the rethrow": (_catch("        if (state) undo(\"}\");\n        { more(); }\n        throw;"),
                                   False),
    "another name": (_catch("        if (!err.matches(PyExc_Exception)) throw;\n        return 0;",
                            "py::error_already_set &err"), False),
    "no name": (_catch("        throw;", "py::error_already_set &"), False),
    "another catch": (_catch("        return fallback();", "const std::out_of_range &e"), False),
    "a hasattr of pybind11": ('bool f(py::handle o) {\n    return py::hasattr(o, "fit");\n}\n', True),
    "a hasattr by its long name": ('bool f(py::handle o) {\n    return pybind11::hasattr(o, name);\n}\n', True),
    "Python's hasattr": ('bool f(PyObject *o) {\n    return PyObject_HasAttrString(o, "fit") == 1;\n}\n', True),
    "Python's hasattr of a name object": ("bool f(PyObject *o) {\n    return PyObject_HasAttr(o, n);\n}\n", True),
    "a getattr with a default": ('py::object f(py::handle o) {\n    return py::getattr(o, "shape", py::none());\n}\n',
                                 True),
    "a getattr with a default over lines": ("py::object f(py::handle o) {\n    return py::getattr(o,\n"
                                            "        name_of(a, b), py::make_tuple(1, 2));\n}\n", True),
    "a getattr that raises": ('py::object f(py::handle o) {\n    return py::getattr(o, name_of(a, "b, c"));\n}\n',
                              False),
    "an ensure of a typed array": ("void f(py::handle h) {\n    auto a = py::array_t<double, py::array::c_style>"
                                   "::ensure(h);\n}\n", True),
    "an ensure of an array": ("void f(py::handle h) {\n    auto a = F64::ensure(h), b = py::array::ensure(h);\n}\n",
                              True),
    "the checked forms": ('void f(py::handle o) {\n    if (zp::attr_readable(o, "fit")) g(zp::attr_or(o, "x", y));\n'
                          "    auto a = zp::array_or_null<double>(o);\n    auto b = zp::any_array_from(o);\n"
                          '    const bool h = zp::has_attr(o, "fit");\n'
                          '    if (py::object m = zp::callable_attr_or_null(o, "score"))\n'
                          '        m(zp::has_callable_attr(o, "x"));\n}\n', False),
    "the names in comments and texts": ('// py::hasattr(o, "fit") clears\nconst char *k = "py::getattr(o, n, d)";\n'
                                        "const char *e = \"F64::ensure(h)\";\n", False),
    "a taking of the GIL": ("void f() {\n    const PyGILState_STATE s = PyGILState_Ensure();\n}\n", False),
    "an add of a set": ("void f(py::handle x) {\n    py::set seen;\n    seen.add(x);\n}\n", True),
    "an add of a second declarator": ("void f(py::handle t, py::handle x) {\n    py::set seen, targets(t);\n"
                                      "    for (auto c : x)\n        if (!targets.contains(c)) targets.add(c);\n}\n", True),
    "an add of a set parameter": ("void f(py::set &s, py::handle x) {\n    s.add(x);\n}\n", True),
    "an add of a member set": ("struct S {\n    py::set names;\n};\nvoid f(S &p, py::handle x) {\n"
                               "    if (!p.names.add(x)) throw py::error_already_set();\n}\n", True),
    "an add of a set made by auto": ("void f(py::handle x) {\n    auto seen = py::set();\n    seen.add(x);\n}\n", True),
    "the vocabulary's add and other adds": ("void f(py::set &s, zp::Defaults d, py::handle x) {\n"
                                            "    zp::set_add(s, x);\n    d.add(x).add(x);\n"
                                            '    py::set(x).attr("issubset")(s);\n    acc.add(1.0, 2.0);\n}\n', False),
    "a dropped set add of the C API": ("void f(PyObject *s, PyObject *x) {\n    PySet_Add(s, x);\n}\n", True),
    "a dropped delete under a condition": ("void f(py::dict d, const char *k) {\n"
                                           "    if (d.contains(k)) PyDict_DelItemString(d.ptr(), k);\n}\n", True),
    "a dropped setattr cast to void": ('void f(PyObject *o, PyObject *v) {\n    (void)PyObject_SetAttrString(o, "x", v);\n}\n',
                                       True),
    "a dropped tuple fill after else": ("void f(PyObject *t, PyObject *v) {\n    if (!t) g();\n"
                                        "    else PyTuple_SetItem(t, 0, v);\n}\n", True),
    "the checked calls of the C API": ("int f(PyObject *s, PyObject *x) {\n"
                                       "    if (PySet_Add(s, x) < 0) throw py::error_already_set();\n"
                                       "    const int r = PyDict_SetItem(s, x, x);\n"
                                       "    if (r != 0 || PyList_Append(s, x) != 0) throw py::error_already_set();\n"
                                       "    return PyObject_SetAttrString(s, \"x\", x);\n}\n", False),
    "the storing calls in comments and texts": ('// PySet_Add(s, x);\nconst char *t = "PyList_Append(l, x);";\n'
                                                "// seen.add(x) of py::set seen;\n", False),
}


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_the_checker_reads_each_form(name):
    source, offending = SAMPLES[name]
    found = offences_in_text(source)
    assert bool(found) == offending, (name, found)
    for line, _ in found:  # the line of the clear, of the catch or of the call
        assert re.search(r"PyErr_Clear|catch|hasattr|HasAttr|getattr|ensure|\.add\(|" + "|".join(STORING_CALLS),
                         source.splitlines()[line - 1]), (name, line)


def test_the_scan_sees_the_modules():
    paths = list(scanned_sources())
    assert any(p.endswith(os.path.join("morva", "series_py.cpp")) for p in paths)
    assert any(p.endswith(os.path.join("algorithms", "damp.cpp")) for p in paths)
    assert not any(p.startswith(VOCABULARY + os.sep) for p in paths)


# ------------------------------------------------------------------ the tree

def test_every_site_lets_an_interrupt_go_on():
    offences = []
    for path in scanned_sources():
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for line, rule in offences_in_text(text):
            offences.append(f"{os.path.relpath(path, SRC)}:{line}: {rule}")
    assert not offences, "\n".join(offences)
