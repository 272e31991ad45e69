"""The GIL is let go and taken back one way: zp::WithoutGil, zp::WithGil and the pair under them
(src/zentra/py/gil.hpp), which keep a thread that comes back while the interpreter ends from taking
it (CPython 3.11 would end the thread there with pthread_exit, whose unwind aborts the program).

So no other source of the package (the modules, the shared code, the launchers, the test modules)
lets the GIL go or takes it itself: no pybind11 guard (`gil_scoped_release`, `gil_scoped_acquire`, a
`call_guard`, which holds one), and no call of the C API that does (`PyEval_SaveThread`,
`PyEval_RestoreThread`, `PyGILState_Ensure`, the `Py_BEGIN_ALLOW_THREADS` family, ...).
"""
import os
import re

import pytest

import zentra_ts_libs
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
# (made_once.hpp) or a LibrarySymbol (package_library.hpp), or a handle filled in under the GIL.  The
# same holds for a static of a class or of a namespace, made as its shared object loads (under the
# loader's lock).  What a making calls is followed into the functions and the named lambdas of its own
# file, else of any file of the package (a helper declared in a header).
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
# values whose call runs Python code: a Python object, a lazy handle (libs.hpp), which imports
CALLED_RUN_PYTHON = {"object", "handle", "function", "module_", "LazyAttr", "LazyModule"}
NOT_A_CALL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "noexcept",
              "static_assert", "throw", "new", "delete", "requires", "operator", "defined"}
LAMBDA_BEFORE = ("=", ",", "{", "(", "return")
SPECIFIERS = {"const", "noexcept", "override", "mutable", "final"}


def _matching(toks, at, opening, closing):
    depth = 0
    for k in range(at, len(toks)):
        if toks[k].kind == "punct":
            depth += toks[k].value == opening
            depth -= toks[k].value == closing
            if depth == 0:
                return k
    return len(toks) - 1


def _lambda_at(toks, k):
    """(start, end) of the body of the lambda whose introducer `[` is at k, else None."""
    if not (toks[k].kind == "punct" and toks[k].value == "[" and (k == 0 or toks[k - 1].value in LAMBDA_BEFORE)):
        return None
    if k + 1 < len(toks) and toks[k + 1].value == "[":
        return None  # an attribute
    j = _matching(toks, k, "[", "]") + 1
    if j < len(toks) and toks[j].value == "(":
        j = _matching(toks, j, "(", ")") + 1
    while j < len(toks) and toks[j].value not in ("{", ";"):
        j += 1
    if j >= len(toks) or toks[j].value != "{":
        return None
    return j, _matching(toks, j, "{", "}")


class _Code:
    """What a file defines that a making may call: {name: [(tokens, start, end)]} of its functions and
    named lambdas, and {name: type} of its values whose call runs Python code (CALLED_RUN_PYTHON)."""

    def __init__(self, toks):
        self.toks, self.bodies, self.values, self.members = toks, {}, {}, set()
        classes = _in_class(toks)
        for k in range(len(toks) - 2):
            if toks[k].kind == "ident" and toks[k].value in CALLED_RUN_PYTHON and toks[k + 1].kind == "ident" and \
                    toks[k + 2].value in (";", "=", "{", ",", ")"):
                self.values[toks[k + 1].value] = toks[k].value
        k = 0
        while k < len(toks) - 1:
            t = toks[k]
            if t.kind == "ident" and toks[k + 1].value == "=" and k + 2 < len(toks):
                found = _lambda_at(toks, k + 2)
                if found:  # a named lambda
                    self.bodies.setdefault(t.value, []).append((toks, *found))
            if t.kind == "ident" and t.value not in NOT_A_CALL and toks[k + 1].value == "(" and \
                    (k == 0 or toks[k - 1].value not in (".", "->", "=", "(", ",", "return", "new")):
                j = _matching(toks, k + 1, "(", ")") + 1
                while j < len(toks) and not (toks[j].kind == "punct" and toks[j].value in ";{}=,)"):
                    j = _matching(toks, j, "(", ")") + 1 if toks[j].value == "(" else j + 1
                if j < len(toks) and toks[j].value == "{":
                    end = _matching(toks, j, "{", "}")
                    self.bodies.setdefault(t.value, []).append((toks, j, end))
                    if classes[k]:
                        self.members.add((t.value, j))
                    k = j + 1
                    continue
            k += 1

    def code_spans(self):
        """The spans of code: every function body and every lambda's body (at any scope)."""
        spans = [(start, end) for defs in self.bodies.values() for toks, start, end in defs if toks is self.toks]
        spans += [found for k in range(len(self.toks)) if (found := _lambda_at(self.toks, k))]
        return spans


def _in_class(toks):
    """Whether each token is in a class's body (a member)."""
    out, scopes, head = [False] * len(toks), [], 0
    for k, t in enumerate(toks):
        out[k] = bool(scopes and scopes[-1])
        if t.kind != "punct" or t.value not in ("{", "}", ";"):
            continue
        if t.value == "{":
            words = {u.value for u in toks[head:k]}
            scopes.append(bool(words & {"struct", "class", "union"}) and
                          toks[k - 1].value not in {")", "]"} | SPECIFIERS)
        elif t.value == "}" and scopes:
            scopes.pop()
        head = k + 1
    return out


def _everywhere(codes):
    """{name: [(tokens, start, end)]} of the functions (not the members of a class) and named lambdas
    of the files `codes`."""
    out = {}
    for code in codes:
        for name, defs in code.bodies.items():
            out.setdefault(name, []).extend(d for d in defs if (name, d[1]) not in code.members)
    return out


def _visible(files):
    """{file: the other files whose functions it may call}: the headers it includes (through others
    too) and the files that define what they declare (a header's .cpp beside it)."""
    includes = {}
    for relative, code in files.items():
        named = [t.value for k, t in enumerate(code.toks[:-1]) if t.kind == "str" and k >= 2 and
                 code.toks[k - 1].value == "include" and code.toks[k - 2].value == "#"]
        includes[relative] = {os.path.join("src", n) if os.path.join("src", n) in files else
                              os.path.join(os.path.dirname(relative), n) for n in named}
    out = {}
    for relative in files:
        seen, todo = set(), list(includes[relative])
        while todo:
            header = todo.pop()
            if header in seen or header not in files:
                continue
            seen.add(header)
            todo += includes[header]
            todo.append(os.path.splitext(header)[0] + ".cpp")
        seen.discard(relative)
        out[relative] = _everywhere(files[h] for h in sorted(seen))
    return out


def _run_at_making(toks):
    """The tokens of an initialiser that run when it runs: a lambda that is not called there is left out."""
    out, k = [], 0
    while k < len(toks):
        found = _lambda_at(toks, k)
        if found:
            end = found[1]
            if end + 1 < len(toks) and toks[end + 1].value == "(":
                out.extend(toks[k:end + 1])
            k = end + 1
            continue
        out.append(toks[k])
        k += 1
    return out


def _declaration(toks, k):
    """(end, index of its initialiser or None) of the declaration that begins at k, and whether a `(`
    at its top level comes before any initialiser (a function, or a direct initialisation)."""
    j, depth, init, paren_first = k, 0, None, False
    while j < len(toks) and not (depth == 0 and toks[j].kind == "punct" and toks[j].value in ";"):
        v = toks[j].value
        if toks[j].kind == "punct" and v in "({[":
            if depth == 0 and init is None and j > k + 1:
                init = j
                paren_first = v == "("
            depth += 1
        elif toks[j].kind == "punct" and v in ")}]":
            depth -= 1
            if depth < 0:
                break
        elif toks[j].kind == "punct" and v == "=" and depth == 0 and init is None:
            init = j
        j += 1
    return j, init, paren_first


def _call_once_run(args):
    """What a std::call_once with these arguments runs: its callable's body (a lambda, or a function
    given by name, called)."""
    depth, commas = 0, []
    for k, t in enumerate(args):
        if t.kind == "punct" and t.value in "([{":
            depth += 1
        elif t.kind == "punct" and t.value in ")]}":
            depth -= 1
        elif t.kind == "punct" and t.value == "," and depth == 1:
            commas.append(k)
    if not commas:
        return args
    found = _lambda_at(args, commas[0] + 1)
    if found:
        return _run_at_making(args[found[0] + 1:found[1]])
    arg = [t for t in args[commas[0] + 1:commas[1] if len(commas) > 1 else len(args) - 1] if t.value != "&"]
    if arg and arg[-1].kind == "ident" and all(t.kind == "ident" or t.value == "::" for t in arg):
        line = arg[-1].line
        return [arg[-1], type(arg[-1])("punct", "(", line), type(arg[-1])("punct", ")", line)]
    return args


def _makings(code):
    """(line, tokens) of what makes each static of a file (function-local, of a class, of a namespace)
    and each std::call_once."""
    toks = code.toks
    inside = [False] * len(toks)
    for start, end in code.code_spans():
        for k in range(start, end):
            inside[k] = True
    out = []
    for k, t in enumerate(toks):
        if t.kind != "ident":
            continue
        if t.value in ("static", "thread_local") and not (k and toks[k - 1].value == "static"):
            end, init, paren_first = _declaration(toks, k)
            if init is None:
                continue
            if not inside[k] and (paren_first or any(d.value in ("constexpr", "constinit") for d in toks[k:init])):
                continue  # outside code: a function, or a value made constant
            out.append((t.line, _run_at_making(toks[init:end])))
        elif t.value == "call_once" and inside[k] and k + 1 < len(toks) and toks[k + 1].value == "(":
            out.append((t.line, _call_once_run(toks[k + 1:_matching(toks, k + 1, "(", ")") + 1])))
    return out


def _lets_the_gil_go(run, code, everywhere, seen):
    """What in `run` lets the GIL go, following the calls of the file's own functions (else of the files
    it sees: `everywhere`)."""
    for k, t in enumerate(run):
        if t.kind != "ident":
            continue
        after = _matching(run, k + 1, "<", ">") + 1 if k + 1 < len(run) and run[k + 1].value == "<" else k + 1
        called = after < len(run) and (run[after].value in ("(", "{") or run[after].kind == "ident")
        member = k and run[k - 1].value in (".", "->")
        if called and (t.value in LETS_THE_GIL_GO or t.value.startswith(PYTHON_CODE_PREFIXES)):
            return t.value
        if t.value in PYTHON_CODE and k and run[k - 1].value in (".", "->", "::"):
            return t.value
        if t.value in code.values and not member and after < len(run) and run[after].value == "(":
            return f"{t.value} -> {code.values[t.value]}"
        # a function of another file: by a name of its own (not a member's, not the standard library's)
        qualified = k >= 2 and run[k - 1].value == "::" and run[k - 2].value == "std"
        defs = code.bodies.get(t.value) or ([] if member or qualified else everywhere.get(t.value, []))
        if defs and t.value not in seen and called:
            seen.add(t.value)
            for toks, start, end in defs:
                found = _lets_the_gil_go(_run_at_making(toks[start:end]), code if toks is code.toks else
                                         _Code(toks), everywhere, seen)
                if found:
                    return f"{t.value} -> {found}"
    return None


def _package_texts():
    out = {}
    for top in ("src", os.path.join("tests", "modules")):
        for path, _ in cpp_files(os.path.join(ROOT, top)):
            with open(path, encoding="utf-8") as f:
                out[os.path.relpath(path, ROOT)] = f.read()
    return out


def test_no_static_is_made_by_a_call_that_lets_the_gil_go():
    files = {relative: _Code(tokens(text)) for relative, text in _package_texts().items()}
    visible = _visible(files)
    found, makings = [], 0
    for relative, code in files.items():
        for line, run in _makings(code):
            makings += 1
            why = _lets_the_gil_go(run, code, visible[relative], set())
            if why:
                found.append(f"{relative}:{line}: {why}")
    assert makings > 50
    assert found == [], "\n".join(found)


# (source, what lets the GIL go); a second file, where given, is another file of the package
@pytest.mark.parametrize("source, why", [
    ("int f() { static void *p = package_library_symbol(\"a\", \"b\", \"c\"); return 0; }", "package_library_symbol"),
    ("int f() { static const bool on = zp::import_module(\"sys\").attr(\"flags\"); return on; }", "import_module"),
    ("py::object g() { return x.attr(\"y\"); }\nint f() { static py::object v = g(); return 0; }", "g -> attr"),
    ("int f() { static const int n = [] { const WithoutGil nogil; return 1; }(); return n; }", "WithoutGil"),
    ("int f() { static const auto &n = [] { return zp::declaration<P>().entries(); }(); return 0; }", "declaration"),
    ("void f() { static std::once_flag once; std::call_once(once, [] { g_x = py::cast(1); }); }", "cast"),
    ("template <class T> const D &d() { static const D *p = [] { auto *x = new D; T::declare(*x); return x; }(); }",
     "declare"),
    # a helper of another file, a lazy handle's call, a named lambda, a callable given by name
    (("int f() { static const int n = zp::helper(); return n; }", "int helper() { return zp::import_module(\"a\") ? 1 : 0; }"),
     "helper -> import_module"),
    ("const zp::LazyAttr kF{\"m\", \"f\"};\npy::object f() { static py::object v = kF(); return v; }", "kF -> LazyAttr"),
    ("const auto make = [] { return zp::import_module(\"a\"); };\nint f() { static auto v = make(); return 0; }",
     "make -> import_module"),
    ("void load() { g = zp::import_attr(\"a\", \"b\"); }\nvoid f() { static std::once_flag once; std::call_once(once, load); }",
     "load -> import_attr"),
    # a class's static, a static inside a lambda at namespace scope, a call of a Python object
    ("struct S { static inline const py::object v = zp::import_module(\"a\"); };", "import_module"),
    ("const auto get = [] { static py::object v = zp::import_attr(\"a\", \"b\"); return v; };", "import_attr"),
    ("py::object f(py::object fn) { static py::object v = fn(1); return v; }", "fn -> object"),
    # a table of makers that are called later, an interned name, a plain C++ value, a class's function
    ("int f() { static const std::vector<Entry> t = {{\"a\", [] { return G(\"A\").attr(\"b\"); }}}; return 0; }", None),
    ("int f() { static PyObject *const k = PyUnicode_InternFromString(\"k\"); return 0; }", None),
    ("int f() { static const unsigned n = [] { return std::getenv(\"N\") ? 1u : 0u; }(); return n; }", None),
    ("struct S { static inline int n = 0; static py::object f(const char *m) { return zp::import_module(m); } };",
     None),
    ("py::object f(py::object fn) { static const char *n = fn ? \"a\" : \"b\"; return fn(n); }", None),
])
def test_the_static_check_tells_the_shapes(source, why):
    sources = source if isinstance(source, tuple) else (source,)
    codes = [_Code(tokens(text)) for text in sources]
    makings = [run for code in codes[:1] for _, run in _makings(code)]
    assert len(makings) >= 1
    assert _lets_the_gil_go(makings[-1], codes[0], _everywhere(codes), set()) == why


# ---- the statics of pybind11's headers
#
# pybind11's headers make function-local statics of their own in each shared object of the package
# (one per object: its inlines are hidden).  Each static with a guard that the headers the package
# includes hold is named here with what keeps its making from letting the GIL go while a thread may
# wait in the guard.  NUMPY: its initialiser imports numpy's modules, which every call of a package
# function makes whole first (numpy_api.hpp), so that the import is a look-up that runs no Python
# code.  A static that holds a constant (a null pointer, a number) has no guard; those of pybind11's
# macros are named with the macros.
NUMPY = "made once numpy's modules are whole (numpy_api.hpp)"
PYBIND11_STATICS = {
    "numpy.h npy_api::get api": NUMPY,
    "numpy.h dtype::_dtype_from_pep3118 obj": NUMPY,
    "numpy.h npy_format_descriptor::format format_str": "only for a dtype registered by PYBIND11_NUMPY_DTYPE",
    "numpy.h npy_format_descriptor::dtype_ptr ptr": "only for a dtype registered by PYBIND11_NUMPY_DTYPE",
    "detail/internals.h get_local_internals locals": "C++ maps; it takes the GIL the thread holds (kept)",
    "detail/class.h enable_dynamic_attributes getset": "a table of C functions and names",
    "options.h options::global_state instance": "plain C++ flags",
    "pybind11.h cpp_function::destruct is_zero": "the interpreter's version text (Python 3.9 only)",
    "pybind11.h get_exception_object ex": "an empty handle (register_exception fills it in under the GIL)",
}
# pybind11's macros that the package uses whose expansion makes a static
MACRO_STATICS = {
    "PYBIND11_MODULE": "its module's definition, a plain C struct (no guard)",
    "PYBIND11_TYPE_CASTER": "a constant name, and static member functions",
}
# what the package never uses, for the statics that only it reaches
UNUSED = {"only for a dtype registered by PYBIND11_NUMPY_DTYPE": "PYBIND11_NUMPY_DTYPE"}
INCLUDE = re.compile(r'#\s*include\s*([<"])([^>"]+)[>"]')
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)((?:[^\n]*\\\n)*[^\n]*)", re.MULTILINE)


def _include_folder():
    """Where the build takes pybind11's headers from (its CMake cache), else the system's folder."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(zentra_ts_libs.__file__))))
    folders = []
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.isfile(cache):
        with open(cache, encoding="utf-8") as f:
            for line in f:
                if line.startswith("pybind11_INCLUDE_DIRS:"):
                    folders += line.split("=", 1)[1].strip().split(";")
    folders += ["/usr/include", "/usr/local/include"]
    return next(d for d in folders if os.path.isfile(os.path.join(d, "pybind11", "numpy.h")))


def _pybind11_headers(package):
    """{path below pybind11/: text} of pybind11's headers that the package's sources include, and what
    they include in turn."""
    folder = _include_folder()
    out, todo = {}, sorted({path for text in package.values() for kind, path in INCLUDE.findall(text)
                            if kind == "<" and path.startswith("pybind11/")})
    while todo:
        rel = todo.pop()
        if rel in out or not os.path.isfile(os.path.join(folder, rel)):
            continue
        with open(os.path.join(folder, rel), encoding="utf-8") as f:
            out[rel] = f.read()
        for kind, path in INCLUDE.findall(out[rel]):
            if kind == '"':
                todo.append(os.path.normpath(os.path.join(os.path.dirname(rel), path)))
            elif path.startswith("pybind11/"):
                todo.append(path)
    return {rel[len("pybind11/"):]: text for rel, text in out.items()}


def _matching_back(toks, at, opening, closing):
    depth = 0
    for k in range(at, -1, -1):
        if toks[k].kind == "punct":
            depth += toks[k].value == closing
            depth -= toks[k].value == opening
            if depth == 0:
                return k
    return 0


def _scope_name(toks, k, code):
    """The function (code) or the class whose body opens at the brace k; None for another scope."""
    j = k - 1
    if code:
        while j > 0 and toks[j].value in SPECIFIERS:
            j -= 1
        if toks[j].value == "]":
            return "lambda"
        j = _matching_back(toks, j, "(", ")") - 1
        return toks[j].value if toks[j].kind == "ident" else None
    while j > 0 and toks[j].value not in (";", "{", "}"):
        j -= 1
    head = toks[j + 1:k]
    for i, t in enumerate(head):
        if t.value in ("struct", "class", "union"):
            name, depth = None, 0
            for u in head[i + 1:]:
                depth += (u.value == "<") - (u.value == ">")
                if depth == 0 and u.value == ":":
                    break
                if depth == 0 and u.kind == "ident" and u.value != "final":
                    name = u.value
            return name
    return None


def _function_local_statics(toks):
    """(qualified function, variable, initialiser tokens) of each function-local static of a header whose
    value is not a constant, found by its braces: a function's body opens after `)` (or a lambda's `]`,
    or a specifier after them), and every brace inside one is code."""
    out, scopes = [], []  # one per open brace: (code, qualified name)
    for k, t in enumerate(toks):
        if t.kind == "punct" and t.value == "{":
            outer = scopes[-1] if scopes else (False, "")
            code = outer[0] or (k > 0 and toks[k - 1].value in {")", "]"} | SPECIFIERS)
            name = outer[1] if outer[0] else "::".join(filter(None, [outer[1], _scope_name(toks, k, code)]))
            scopes.append((code, name))
        elif t.kind == "punct" and t.value == "}":
            if scopes:
                scopes.pop()
        elif t.kind == "ident" and t.value in ("static", "thread_local") and scopes and scopes[-1][0] and \
                toks[k - 1].value != "static":
            end, init, _ = _declaration(toks, k)
            if any(d.value in ("constexpr", "constinit") for d in toks[k:end]):
                continue
            if init is None:
                name, value = toks[end - 1].value, []  # default-initialised
            else:
                j = init - 1
                if toks[j].value == "]":
                    j = _matching_back(toks, j, "[", "]") - 1
                name, value = toks[j].value, toks[init + (toks[init].value == "="):end]
            if value and all(v.kind != "ident" or v.value in ("nullptr", "true", "false") for v in value):
                continue  # a constant: no guard
            out.append((scopes[-1][1], name, value))
    return out


def _macros_with_statics(headers):
    """pybind11's macros whose expansion makes a static (through other macros too)."""
    bodies = {name: body for text in headers.values() for name, body in DEFINE.findall(text)}
    found = {name for name, body in bodies.items() if re.search(r"\b(static|thread_local)\b", body)}
    while True:
        more = {name for name, body in bodies.items() if name not in found and
                any(re.search(rf"\b{m}\b", body) for m in found)}
        if not more:
            return found
        found |= more


def test_the_statics_of_pybind11_that_the_package_includes_are_named_and_kept_safe():
    package = _package_texts()
    headers = _pybind11_headers(package)
    assert {"numpy.h", "pybind11.h", "detail/internals.h"} <= set(headers)
    found = {}
    for rel, text in headers.items():
        for function, name, value in _function_local_statics(tokens(DEFINE.sub("", text))):
            found[f"{rel} {function} {name}"] = value
    assert sorted(found) == sorted(PYBIND11_STATICS), "a static of pybind11's to name, with what keeps it safe"
    # the modules a NUMPY static's initialiser imports are those the package makes whole
    with open(os.path.join(ROOT, "src", "zentra", "py", "numpy_api.cpp"), encoding="utf-8") as f:
        made_whole = {t.value for t in tokens(f.read()) if t.kind == "str" and t.value.startswith("numpy")}
    for key, why in PYBIND11_STATICS.items():
        if why != NUMPY:
            continue
        run = found[key]
        if key == "numpy.h npy_api::get api":  # through its lookup()
            lookup = _Code(tokens(headers["numpy.h"])).bodies["lookup"]
            run = [t for toks, start, end in lookup for t in toks[start:end]]
        imported = {run[k + 2].value for k in range(len(run) - 2)
                    if run[k].value == "import" and run[k + 2].kind == "str"}
        assert imported and imported <= made_whole, key
    # a static that only something the package never uses reaches
    used = "\n".join(package.values())
    for why, what in UNUSED.items():
        assert why in PYBIND11_STATICS.values() and not re.search(rf"\b{what}\b", used), what
    # and the macros of pybind11's that make a static of their own
    macros = sorted(m for m in _macros_with_statics(headers) if re.search(rf"\b{m}\b", used))
    assert macros == sorted(MACRO_STATICS)
