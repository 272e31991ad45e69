"""A module takes a module it imports from what the import gives, never from its package's attribute.

The import system binds a submodule to its package (`fenna.operators` as the attribute `operators` of
`fenna`) only after the submodule's body has run: a Ctrl-C that lands in between leaves the submodule in
`sys.modules`, importable again, and its package without the attribute for the rest of the process.  So
every read of a module of the package's or of a library's goes through its own import:
`py::module_::import("fenna.operators")`, `zp::import_attr("fenna.operators", "make_operator")`,
`zp::LazyModule kOperators{"fenna.operators"}` (or `zp::submodule(package, "operators")`, imports.hpp,
where the package comes as an object).

Outside src/zentra/py/imports.* the source never reads a submodule as an attribute of its package:
- `<module>.attr("sub")` where `<module>` is a module expression of `pkg` (`py::module_::import("pkg")`,
  `PyImport_ImportModule("pkg")`, a `zp::LazyModule` of it, `zp::np()` and the other libraries of
  `zp::lib`, a variable set from one of them, a module attribute or lazy global bound to `pkg` anywhere
  in the sources and read as `.attr("name")` or `G("name")`) and `pkg.sub` is a module;
- `PyObject_GetAttrString(<module>, "sub")` of such an expression;
- the attribute forms that take a module path and a name, `zp::import_attr("pkg", "sub")` (and
  `try_import_attr` / `require_import_attr`), `zp::LazyAttr k{"pkg", "sub"}`, a lazy global
  `{"name", "pkg", "sub"}` and `zp::import_names(m, "pkg", {"sub"})`;
- `__import__` and the C API calls that answer the top package of a dotted name
  (`PyImport_ImportModuleLevel(Object)`, `PyImport_ImportModuleEx`): what they give is read by attribute.

Whether `pkg.sub` is a module is told without importing anything: for our packages (src/zentra_ts_libs/,
src/outside/) from the source tree (a package's `__init__.py` that binds the name to something else,
`from .sub import sub`, makes it no module read), for a library from its files, through the finders of
the import system.
"""
import functools
import importlib.machinery
import importlib.util
import os
import re

import pytest
from cpp_source import tokens

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
OUTSIDE = os.path.join(SRC, "outside")
# The vocabulary's helpers that read a submodule of a package object the rule's way.
EXEMPT = {os.path.join(SRC, "zentra", "py", name) for name in ("imports.hpp", "imports.cpp")}

RULE = ("reads the submodule {sub} as an attribute of its package: a Ctrl-C between its import and its binding "
        "leaves the package without it (import \"{sub}\" itself: py::module_::import, zp::import_attr(\"{sub}\", "
        "...), zp::LazyModule, zp::submodule)")
RULE_TOP = ("{call} answers the top package of a dotted name, whose submodule is then read as its attribute "
            "(use py::module_::import, which answers the submodule)")

# The modules the vocabulary's library handles give.
LIBRARY_CALLS = {"np": "numpy", "numpy": "numpy", "numpy_random": "numpy.random", "numpy_linalg": "numpy.linalg",
                 "pandas": "pandas", "joblib": "joblib", "sklearn_base": "sklearn.base", "builtins": "builtins"}
# The calls that read an attribute of a module named by its path, the path first.
ATTRIBUTE_CALLS = {"import_attr", "try_import_attr", "require_import_attr"}
TOP_PACKAGE_CALLS = {"PyImport_ImportModuleLevel", "PyImport_ImportModuleLevelObject", "PyImport_ImportModuleEx"}


# ------------------------------------------------------------------ what is a module

def _our_base(top):
    if top == "zentra_ts_libs":
        return SRC
    if os.path.isdir(os.path.join(OUTSIDE, top)) or os.path.isfile(os.path.join(OUTSIDE, top + ".cpp")):
        return OUTSIDE
    return None


_FROM_OWN = re.compile(r"^from\s+\.(\w*)\s+import\s+\(?([^)\n]+)\)?", re.M)


_IMPORT_FROM = re.compile(r'^_import_from\(__name__, "(\.\w*)", ([^)\n]+)\)', re.M)


def _bound_elsewhere(package_dir, name):
    """Whether a package's `__init__.py` binds `name` to something other than its submodule
    (`from .name import name`, `from .other import name`)."""
    init = os.path.join(package_dir, "__init__.py")
    with open(init, encoding="utf-8") as f:
        text = f.read()
    # (a package body's `_import_from(__name__, ".x", "a", "b")` is `from .x import a, b`)
    text += "".join(f"\nfrom {source} import {names.replace(chr(34), '')}"
                    for source, names in _IMPORT_FROM.findall(text))
    for source, names in _FROM_OWN.findall(text):
        for item in names.split(","):
            parts = item.split()
            if not parts:
                continue
            bound = parts[-1] if len(parts) == 3 and parts[1] == "as" else parts[0]
            if bound == name and source:  # `from .x import name`: the attribute is x's name
                return True
    return False


def _our_kind(path):
    parts = path.split(".")
    base = _our_base(parts[0])
    folder = base
    for k, part in enumerate(parts):
        last = k == len(parts) - 1
        here = os.path.join(folder, part)
        if os.path.isfile(os.path.join(here, "__init__.py")):
            if k and _bound_elsewhere(folder, part):
                return None
            folder = here
            if last:
                return "package"
            continue
        if last and os.path.isfile(here + ".cpp"):
            return None if k and _bound_elsewhere(folder, part) else "module"
        return None
    return None


@functools.lru_cache(maxsize=None)
def _library_finding(path):
    parent, _, name = path.rpartition(".")
    try:
        if not parent:
            return importlib.util.find_spec(path)  # a top-level name: nothing is imported for it
        above = _library_finding(parent)
        if above is None or not above.submodule_search_locations:
            return None
        return importlib.machinery.PathFinder.find_spec(path, list(above.submodule_search_locations))
    except (ImportError, ValueError):
        return None


@functools.lru_cache(maxsize=None)
def module_kind(path):
    """"package", "module" or None: what the dotted `path` names, told without importing it."""
    if not re.fullmatch(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*)*", path):
        return None
    if _our_base(path.split(".")[0]):
        return _our_kind(path)
    found = _library_finding(path)
    if found is None:
        return None
    return "package" if found.submodule_search_locations else "module"


def is_submodule(path):
    return "." in path and module_kind(path) is not None


# ------------------------------------------------------------------ reading the source

def _text(t, constants):
    """The text a token stands for: a string literal, or a name of a string constant."""
    if t.kind == "str":
        return t.value
    if t.kind == "ident" and t.value in constants:
        return constants[t.value]
    return None


def bindings(text):
    """{name: module path} of the module attributes and lazy globals that `text` binds to a module:
    `m.attr("name") = <module expression>` and the lazy global `{"name", "module"}`."""
    found = {}
    scan(text, {}, found)
    return found


def scan(text, bound, found_bindings=None):
    """(line, rule) of every read of a submodule as its package's attribute in C++ source `text`;
    `bound` maps the module attributes bound anywhere in the sources to their modules.  With
    `found_bindings`, the bindings of `text` are added to it."""
    toks = tokens(text)
    n = len(toks)
    v = [t.value if t.kind in ("ident", "punct") else None for t in toks]
    constants = {}
    for i in range(n - 3):  # const char *kName = "..."; and constexpr const char *kName = "...";
        if toks[i].kind == "ident" and v[i + 1] == "=" and toks[i + 2].kind == "str" and v[i + 3] == ";":
            constants[toks[i].value] = toks[i + 2].value
    handles = {}  # name of a LazyModule or of a variable: module path
    offences = []

    def seq(i, *want):
        """Whether the tokens from i are `want` ("S": a text, any other: that identifier or punctuation)."""
        if i + len(want) > n:
            return False
        for k, w in enumerate(want):
            t = toks[i + k]
            if w == "S":
                if _text(t, constants) is None:
                    return False
            elif v[i + k] != w:
                return False
        return True

    def module_at(i):
        """(module path, index after it) of a module expression that starts at token i, else None."""
        qualifiers = []
        while i + 2 < n and toks[i].kind == "ident" and v[i + 1] == "::" and v[i] not in ("module_", "module"):
            qualifiers.append(v[i])
            i += 2
        t = toks[i]
        if t.kind != "ident":
            return None
        name = t.value
        if name in ("module_", "module") and seq(i, name, "::", "import", "(", "S", ")"):
            return _text(toks[i + 4], constants), i + 6
        if name == "import_module" and seq(i, name, "(", "S", ")"):
            return _text(toks[i + 2], constants), i + 4
        if name == "PyImport_ImportModule" and seq(i, name, "(", "S", ")"):
            return _text(toks[i + 2], constants), i + 4
        if name == "G" and seq(i, "G", "(", "S", ")") and _text(toks[i + 2], constants) in bound:
            return bound[_text(toks[i + 2], constants)], i + 4
        if not qualifiers and i and v[i - 1] in (".", "->", "::"):
            return None  # a member, or a name qualified by a class: only a bound attribute (below) is known
        if name == "submodule" and seq(i, name, "(") and (inner := module_at(i + 2)) and seq(inner[1], ",", "S", ")"):
            return inner[0] + "." + _text(toks[inner[1] + 1], constants), inner[1] + 3  # zp::submodule(pkg, "sub")
        if name in LIBRARY_CALLS and seq(i, name, "(", ")") and (not qualifiers or qualifiers[-1] in ("lib", "zp", "py")):
            return LIBRARY_CALLS[name], i + 3
        if seq(i + 1, ".", "attr", "(", "S", ")") and _text(toks[i + 4], constants) in bound:
            return bound[_text(toks[i + 4], constants)], i + 6  # m.attr("fenna"), bound to fenna
        if name in handles and not qualifiers:
            if seq(i, name, "(", ")") and handles[name][1]:
                return handles[name][0], i + 3
            if not (i + 1 < n and v[i + 1] == "("):
                return handles[name][0], i + 1
        return None

    def attribute_at(i):
        """(name, index after) of `.attr("name")` / `->attr("name")` at i."""
        if seq(i, ".", "attr", "(", "S", ")") or seq(i, "->", "attr", "(", "S", ")"):
            return _text(toks[i + 3], constants), i + 5
        return None

    def chain(path, j):
        """Follows `.attr(...)` reads after a module expression of `path` ending at j: (path, end)."""
        while (a := attribute_at(j)) is not None:
            sub = path + "." + a[0]
            if not is_submodule(sub):
                return None, j
            offences.append((toks[j].line, RULE.format(sub=sub)))
            path, j = sub, a[1]
        return path, j

    i = 0
    while i < n:
        t = toks[i]
        # a module attribute bound to a module (anywhere): `.attr("name")` reads it
        if t.kind == "punct" and t.value in (".", "->") and (a := attribute_at(i)) is not None:
            name, after = a
            if after < n and v[after] == "=" and (after + 1 >= n or v[after + 1] != "="):
                got = module_at(after + 1)
                if got and found_bindings is not None and module_kind(got[0]) == "package":
                    found_bindings[name] = got[0]
                i = after
                continue
            if name in bound:
                i = max(chain(bound[name], after)[1], after)
                continue
        if t.kind == "ident":
            # LazyModule kName{"pkg"} / ("pkg")
            if t.value == "LazyModule" and i + 3 < n and toks[i + 1].kind == "ident" and v[i + 2] in ("{", "(") \
                    and _text(toks[i + 3], constants):
                handles[toks[i + 1].value] = (_text(toks[i + 3], constants), True)
                i += 4
                continue
            # a function that answers a module expression: `py::object torch() { return G("torch"); }`
            if seq(i + 1, "(", ")", "{", "return") and (got := module_at(i + 5)):
                path, end = chain(*got)
                if path and seq(end, ";", "}"):
                    handles[t.value] = (path, True)
                i = max(end, i + 1)
                continue
            # a variable set from a module expression: `py::object os = kOs();`, `auto np = zp::np();`
            if v[i + 1:i + 2] == ["="] and (i == 0 or v[i - 1] not in (".", "->", "::")):
                got = module_at(i + 2)
                if got:
                    path, end = chain(*got)
                    if path and end < n and v[end] in (";", ",", ")"):
                        handles[t.value] = (path, False)
                    elif t.value in handles and not handles[t.value][1]:
                        del handles[t.value]
                    i = end
                    continue
                if t.value in handles and not handles[t.value][1]:
                    del handles[t.value]
            # zp::import_attr("pkg", "sub"), zp::LazyAttr k{"pkg", "sub"}
            if t.value in ATTRIBUTE_CALLS and seq(i, t.value, "(", "S", ",", "S"):
                _pair(toks[i + 2], toks[i + 4], constants, offences)
            if t.value == "LazyAttr" and i + 5 < n and toks[i + 1].kind == "ident" and v[i + 2] in ("{", "(") \
                    and seq(i + 3, "S", ",", "S"):
                _pair(toks[i + 3], toks[i + 5], constants, offences)
            # zp::import_names(m, "pkg", {"a", "sub"})
            if t.value == "import_names" and seq(i, "import_names", "(") and i + 5 < n and v[i + 3] == "," \
                    and _text(toks[i + 4], constants) and v[i + 5] == "," and v[i + 6] == "{":
                k = i + 7
                while k < n and v[k] != "}":
                    if _text(toks[k], constants):
                        _pair(toks[i + 4], toks[k], constants, offences)
                    k += 1
            if t.value in TOP_PACKAGE_CALLS and seq(i, t.value, "("):
                offences.append((t.line, RULE_TOP.format(call=t.value)))
            if t.value == "PyObject_GetAttrString" and seq(i, t.value, "("):
                got = module_at(i + 2)
                if got:
                    end = got[1]
                    if seq(end, ".", "ptr", "(", ")"):
                        end += 4
                    if seq(end, ",", "S") and is_submodule(got[0] + "." + _text(toks[end + 1], constants)):
                        offences.append((t.line, RULE.format(sub=got[0] + "." + _text(toks[end + 1], constants))))
            got = module_at(i)
            if got:
                path, end = chain(*got)
                i = max(end, i + 1)
                continue
        if t.kind == "str" and t.value == "__import__":
            offences.append((t.line, RULE_TOP.format(call="__import__")))
        # a lazy global {"name", "pkg"} binds the module; {"name", "pkg", "sub"} reads sub of pkg
        if t.kind == "punct" and t.value == "{" and seq(i + 1, "S", ",", "S") and toks[i + 1].kind == "str":
            if seq(i + 4, "}") and found_bindings is not None and re.fullmatch(r"\w+", toks[i + 1].value) \
                    and module_kind(_text(toks[i + 3], constants) or "") == "package":
                found_bindings[toks[i + 1].value] = _text(toks[i + 3], constants)
            elif seq(i + 4, ",", "S", "}"):
                _pair(toks[i + 3], toks[i + 5], constants, offences)
        i += 1
    return offences


def _pair(module_token, name_token, constants, offences):
    module, name = _text(module_token, constants), _text(name_token, constants)
    if module and name and module_kind(module) == "package" and is_submodule(module + "." + name):
        offences.append((name_token.line, RULE.format(sub=module + "." + name)))


def scanned_sources():
    for folder, _, files in os.walk(SRC):
        for name in sorted(files):
            path = os.path.join(folder, name)
            if name.endswith((".cpp", ".hpp", ".h", ".cc")) and path not in EXEMPT:
                yield path


@functools.lru_cache(maxsize=None)
def tree_bindings():
    """The module attributes and lazy globals of every source bound to a module."""
    found = {}
    for path in scanned_sources():
        with open(path, encoding="utf-8") as f:
            scan(f.read(), {}, found)
    return found


# ------------------------------------------------------------------ the checker on samples

SAMPLES = {
    # name: (source, flagged)
    "an import of the package read for its submodule": (
        'void f() {\n    py::module_::import("fenna").attr("operators").attr("make_operator")(x);\n}\n', True),
    "the submodule imported, then read off its package": (
        'void f(py::module_ &m) {\n    py::module_::import("fenna.docstrings");\n'
        '    m.attr("fenna") = py::module_::import("fenna");\n}\n'
        'void g(py::module_ &m) {\n    py::object fenna = m.attr("fenna");\n'
        '    fenna.attr("docstrings").attr("set_docstrings")(op);\n}\n', True),
    "a bound package read in another function": (
        'void f(py::module_ &m) {\n    m.attr("fenna") = py::module_::import("fenna");\n}\n'
        'py::object g(py::module_ &m) {\n    return m.attr("fenna").attr("operators");\n}\n', True),
    "a package held in a variable": (
        'void f() {\n    py::module_ sk = py::module_::import("sklearn");\n'
        '    py::object p = sk.attr("pipeline").attr("make_pipeline");\n}\n', True),
    "a library handle": ('void f() {\n    zp::np().attr("random").attr("seed")(0);\n}\n', True),
    "a lazy module": ('const zp::LazyModule kTorch{"torch"};\nvoid f() {\n    kTorch().attr("nn").attr("Module");\n'
                      '}\n', True),
    "a function that answers the package": ('zp::Globals G;\nvoid f(py::module_ &m) {\n'
                                            '    zp::lazy_globals(m, {{"torch", "torch"}});\n}\n'
                                            'py::object torch() { return G("torch"); }\n'
                                            'void g() {\n    py::object t = torch();\n    t.attr("cuda");\n}\n', True),
    "a lazy module's attr": ('const zp::LazyModule kTorch{"torch"};\nvoid f() {\n    kTorch.attr("nn");\n}\n', True),
    "the path in a constant": ('constexpr const char *kPkg = "fenna";\nvoid f() {\n'
                               '    py::module_::import(kPkg).attr("operators");\n}\n', True),
    "the C API's attribute read": ('void f() {\n    PyObject *m = PyImport_ImportModule("fenna");\n'
                                   '    PyObject *o = PyObject_GetAttrString(m, "operators");\n}\n', True),
    "an attribute form over a package": ('void f() {\n    zp::import_attr("fenna", "docstrings");\n}\n', True),
    "a lazy attribute over a package": ('const zp::LazyAttr kOps{"zentra_ts_libs.deps.morva", "forecasters"};\n', True),
    "a lazy global over a package": ('void f(py::module_ &m) {\n    zp::lazy_globals(m, {{"signal", "scipy", "signal"}});\n'
                                     '}\n', True),
    "a name taken over a package": ('void f(py::module_ &m) {\n    zp::import_names(m, "fenna", {"operators"});\n}\n',
                                    True),
    "Python's __import__": ('void f() {\n    zp::lib::builtins().attr("__import__")("fenna.operators");\n}\n', True),
    "the top package of the C API": ('void f() {\n    PyImport_ImportModuleLevel("fenna.operators", g, l, nullptr, 0);\n'
                                     '}\n', True),
    # not flagged
    "the submodule's own import": ('void f() {\n    py::module_::import("fenna.operators").attr("make_operator")(x);\n'
                                   '    zp::import_attr("fenna.operators", "IndividualOp");\n}\n', False),
    "an attribute that is no module": ('void f() {\n    zp::np().attr("asarray")(x);\n'
                                       '    py::module_::import("fenna").attr("__doc__");\n}\n', False),
    "a submodule of a module that is no package": ('void f() {\n    kOs().attr("path").attr("join")(a, b);\n'
                                                   '    py::module_::import("os").attr("path");\n}\n', False),
    "a name the package binds to another object": (
        'void f() {\n    py::module_::import("zentra_ts_libs.deps.morva").attr("time_series")(x);\n}\n', False),
    "the library's own submodule handle": ('const zp::LazyModule kRandom{"numpy.random"};\nvoid f() {\n'
                                           '    kRandom().attr("seed")(0);\n}\n', False),
    "a variable set to something else": ('void f() {\n    py::object np = zp::np();\n    np = other();\n'
                                         '    np.attr("random");\n}\n', False),
    "a lazy global of the submodule": ('void f(py::module_ &m) {\n    zp::lazy_globals(m, {{"signal", "scipy.signal"},'
                                       ' {"kpss", "statsmodels.tsa.stattools", "kpss"}});\n}\n', False),
    "the forms in comments and texts": ('// py::module_::import("fenna").attr("operators")\n'
                                        'const char *t = "zp::np().attr(\\"random\\")";\n', False),
    "a name in the vocabulary's helper": ('void f() {\n    zp::submodule(zp::np(), "random").attr("seed")(0);\n}\n',
                                          False),
}


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_the_checker_reads_each_form(name):
    source, flagged = SAMPLES[name]
    found = scan(source, bindings(source))
    assert bool(found) == flagged, (name, found)


def test_modules_are_told_without_an_import():
    assert module_kind("fenna") == "package" and module_kind("fenna.operators") == "module"
    assert module_kind("zentra_ts_libs.deps.morva.forecasters") == "module"
    assert module_kind("zentra_ts_libs.deps.morva.time_series") is None  # the package binds its function
    assert module_kind("numpy.random") == "package" and module_kind("numpy.asarray") is None
    assert module_kind("os") == "module" and module_kind("os.path") is None


# ------------------------------------------------------------------ the tree

def test_no_module_reads_a_submodule_off_its_package():
    bound = tree_bindings()
    assert bound.get("fenna") == "fenna"  # the operator modules' binding is seen
    offences = []
    for path in scanned_sources():
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for line, rule in scan(text, bound):
            offences.append(f"{os.path.relpath(path, SRC)}:{line}: {rule}")
    assert not offences, "\n".join(offences)
