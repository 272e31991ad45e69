"""The GIL is let go and taken back one way: zp::WithoutGil, zp::WithGil and the pair under them
(src/zentra/py/gil.hpp), which keep a thread that comes back while the interpreter ends from taking
it (CPython 3.11 would end the thread there with pthread_exit, whose unwind aborts the program).

So no other source of the package (the modules, the shared code, the launchers, the test modules)
lets the GIL go or takes it itself: no pybind11 guard (`gil_scoped_release`, `gil_scoped_acquire`, a
`call_guard`, which holds one), and no call of the C API that does (`PyEval_SaveThread`,
`PyEval_RestoreThread`, `PyGILState_Ensure`, the `Py_BEGIN_ALLOW_THREADS` family, ...).
"""
import os

import pytest

from cpp_source import cpp_files, tokens

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
THE_ONE_WAY = {os.path.join("src", "zentra", "py", "gil.cpp"), os.path.join("src", "zentra", "py", "gil.hpp")}
OTHER_WAYS = {
    "gil_scoped_release", "gil_scoped_acquire", "call_guard",
    "PyEval_SaveThread", "PyEval_RestoreThread", "PyEval_AcquireThread", "PyEval_ReleaseThread",
    "PyEval_AcquireLock", "PyEval_ReleaseLock", "PyGILState_Ensure", "PyGILState_Release",
    "Py_BEGIN_ALLOW_THREADS", "Py_END_ALLOW_THREADS", "Py_BLOCK_THREADS", "Py_UNBLOCK_THREADS",
}


def test_every_release_and_take_of_the_gil_goes_the_one_way():
    found, scanned = [], 0
    for top in ("src", os.path.join("tests", "modules"), os.path.join("tests", "preload")):
        for path, _ in cpp_files(os.path.join(ROOT, top)):
            relative = os.path.relpath(path, ROOT)
            if relative in THE_ONE_WAY:
                continue
            scanned += 1
            with open(path, encoding="utf-8") as f:
                text = f.read()
            found += [f"{relative}:{t.line}: {t.value}" for t in tokens(text)
                      if t.kind == "ident" and t.value in OTHER_WAYS]
    assert scanned > 100
    assert found == [], "\n".join(found)


# ---- a C++ static whose making lets the GIL go
#
# A function-local static (and a std::call_once) is made by the first thread that reaches it; a second
# thread that reaches it meanwhile waits in its guard, with the GIL when it holds it.  So what makes
# one never lets the GIL go: not the one way (nor a Blocking scope, which takes it), not a wait of the
# package's that lets it go (an import, the libraries' import lock, the open of a library of the
# package, another thread's lazy name), not a declaration's reading of its defaults, and no Python code
# (whose evaluation loop hands the GIL to the other threads).  A value made so is a MadeOnce
# (made_once.hpp) or a LibrarySymbol (package_library.hpp), or a handle filled in under the GIL.
LETS_THE_GIL_GO = {
    # the one way, and the scopes over it
    "WithoutGil", "WithGil", "Blocking", "let_go_of_gil", "take_back_gil", "ensure_gil",
    # the package's waits for another thread, and what waits in them
    "package_library_symbol", "import_module", "import_attr", "import_names", "import_into_package",
    "submodule", "require_module", "LibraryImport", "declare", "declaration",
}
# calls into Python: an attribute of a Python object, a call of the C API that runs Python code
PYTHON_CODE = {"attr", "getattr", "import", "cast"}
PYTHON_CODE_PREFIXES = ("PyObject_Call", "PyObject_Vectorcall", "PyObject_GetAttr", "PyImport_", "PyRun_",
                        "PyEval_", "PyGILState_")
NOT_A_CALL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "noexcept",
              "static_assert", "throw", "new", "delete", "requires", "operator", "defined"}


def _matching(toks, at, opening, closing):
    depth = 0
    for k in range(at, len(toks)):
        if toks[k].kind == "punct":
            depth += toks[k].value == opening
            depth -= toks[k].value == closing
            if depth == 0:
                return k
    return len(toks) - 1


def _function_bodies(toks):
    """{name: [(start, end)]} of the definitions `name (...) ... { ... }` of a file (lambdas inside theirs)."""
    bodies, k = {}, 0
    while k < len(toks) - 1:
        t = toks[k]
        if t.kind == "ident" and t.value not in NOT_A_CALL and toks[k + 1].value == "(" and \
                (k == 0 or toks[k - 1].value not in (".", "->", "=", "(", ",", "return", "new")):
            j = _matching(toks, k + 1, "(", ")") + 1
            while j < len(toks) and not (toks[j].kind == "punct" and toks[j].value in ";{}=,)"):
                j = _matching(toks, j, "(", ")") + 1 if toks[j].value == "(" else j + 1
            if j < len(toks) and toks[j].value == "{":
                end = _matching(toks, j, "{", "}")
                bodies.setdefault(t.value, []).append((j, end))
                k = j + 1
                continue
        k += 1
    return bodies


def _run_at_making(toks):
    """The tokens of an initialiser that run when it runs: a lambda that is not called there is left out."""
    out, k = [], 0
    while k < len(toks):
        t = toks[k]
        if t.kind == "punct" and t.value == "[" and (k == 0 or toks[k - 1].value in ("=", ",", "{", "(", "return")):
            j = _matching(toks, k, "[", "]") + 1
            if j < len(toks) and toks[j].value == "(":
                j = _matching(toks, j, "(", ")") + 1
            while j < len(toks) and toks[j].value != "{":
                j += 1
            end = _matching(toks, j, "{", "}")
            if end + 1 < len(toks) and toks[end + 1].value == "(":
                out.extend(toks[k:end + 1])
            k = end + 1
            continue
        out.append(t)
        k += 1
    return out


def _makings(toks, bodies):
    """(line, tokens) of what makes each function-local static and each std::call_once of a file."""
    inside = [False] * len(toks)
    for spans in bodies.values():
        for start, end in spans:
            for k in range(start, end):
                inside[k] = True
    out = []
    for k, t in enumerate(toks):
        if t.kind != "ident" or not inside[k]:
            continue
        if t.value in ("static", "thread_local") and not (k and toks[k - 1].value == "static"):
            j, depth, init = k, 0, None
            while j < len(toks) and not (depth == 0 and toks[j].value == ";" and toks[j].kind == "punct"):
                if toks[j].kind == "punct" and toks[j].value in "({[":
                    if depth == 0 and init is None and j > k + 1:
                        init = j
                    depth += 1
                elif toks[j].kind == "punct" and toks[j].value in ")}]":
                    depth -= 1
                elif toks[j].kind == "punct" and toks[j].value == "=" and depth == 0 and init is None:
                    init = j
                j += 1
            if init is not None:
                out.append((t.line, _run_at_making(toks[init:j])))
        elif t.value == "call_once" and k + 1 < len(toks) and toks[k + 1].value == "(":
            out.append((t.line, toks[k + 1:_matching(toks, k + 1, "(", ")") + 1]))  # (its callable runs there)
    return out


def _lets_the_gil_go(run, toks, bodies, seen):
    """What in `run` lets the GIL go, following the calls of the file's own functions."""
    for k, t in enumerate(run):
        if t.kind != "ident":
            continue
        after = _matching(run, k + 1, "<", ">") + 1 if k + 1 < len(run) and run[k + 1].value == "<" else k + 1
        called = after < len(run) and (run[after].value in ("(", "{") or run[after].kind == "ident")
        if called and (t.value in LETS_THE_GIL_GO or t.value.startswith(PYTHON_CODE_PREFIXES)):
            return t.value
        if t.value in PYTHON_CODE and k and run[k - 1].value in (".", "->", "::"):
            return t.value
        if t.value in bodies and t.value not in seen and called:
            seen.add(t.value)
            for start, end in bodies[t.value]:
                found = _lets_the_gil_go(_run_at_making(toks[start:end]), toks, bodies, seen)
                if found:
                    return f"{t.value} -> {found}"
    return None


def test_no_static_is_made_by_a_call_that_lets_the_gil_go():
    found, makings = [], 0
    for top in ("src", os.path.join("tests", "modules")):
        for path, _ in cpp_files(os.path.join(ROOT, top)):
            with open(path, encoding="utf-8") as f:
                toks = tokens(f.read())
            bodies = _function_bodies(toks)
            for line, run in _makings(toks, bodies):
                makings += 1
                why = _lets_the_gil_go(run, toks, bodies, set())
                if why:
                    found.append(f"{os.path.relpath(path, ROOT)}:{line}: {why}")
    assert makings > 50
    assert found == [], "\n".join(found)


@pytest.mark.parametrize("source, why", [
    ("int f() { static void *p = package_library_symbol(\"a\", \"b\", \"c\"); return 0; }", "package_library_symbol"),
    ("int f() { static const bool on = zp::import_module(\"sys\").attr(\"flags\"); return on; }", "import_module"),
    ("py::object g() { return x.attr(\"y\"); }\nint f() { static py::object v = g(); return 0; }", "g -> attr"),
    ("int f() { static const int n = [] { const WithoutGil nogil; return 1; }(); return n; }", "WithoutGil"),
    ("int f() { static const auto &n = [] { return zp::declaration<P>().entries(); }(); return 0; }", "declaration"),
    ("void f() { static std::once_flag once; std::call_once(once, [] { g_x = py::cast(1); }); }", "cast"),
    ("template <class T> const D &d() { static const D *p = [] { auto *x = new D; T::declare(*x); return x; }(); }",
     "declare"),
    # a table of makers that are called later, an interned name, a plain C++ value
    ("int f() { static const std::vector<Entry> t = {{\"a\", [] { return G(\"A\").attr(\"b\"); }}}; return 0; }", None),
    ("int f() { static PyObject *const k = PyUnicode_InternFromString(\"k\"); return 0; }", None),
    ("int f() { static const unsigned n = [] { return std::getenv(\"N\") ? 1u : 0u; }(); return n; }", None),
])
def test_the_static_check_tells_the_shapes(source, why):
    toks = tokens(source)
    bodies = _function_bodies(toks)
    makings = _makings(toks, bodies)
    assert len(makings) >= 1
    assert _lets_the_gil_go(makings[-1][1], toks, bodies, set()) == why
