"""The module graph: which module of ours uses which, read from the dotted paths the C++ names.

The extension modules reach each other by name (`zp::import_attr("zentra_ts_libs.a.b", "Name")`,
`zp::LazyAttr{...}`, `py::module_::import(...)`, `zp::import_names`, `zp::lazy_globals`, tables of
class sources, ...), so no include graph shows these edges.  This module reads them from the
sources, without building or importing anything:

- the modules are the extension modules as the build makes them (one main .cpp per module under
  src/zentra_ts_libs/ and under the outside root src/outside/, with its parts folder) and the
  packages (folders with __init__.py, whose import lines are read too);
- every string literal that is a dotted path under one of our top-level packages is a use of the
  longest prefix that is a module of ours; the rest of the path, and the attribute names written
  beside it (`import_attr(path, "Name")`, `import_names(m, path, {"A", "B"})`, a lazy global's
  attribute, `import(path).attr("Name")`), must be names the module's sources define;
- a use is "at load" when it sits in the module's initialisation (the module body and the
  functions it reaches outside lambdas) and "at call" when it sits in a lazy handle, a lambda, a
  forwarding function's target or a function the body does not reach; a path held in a named constant takes the uses of the constant.

The tests fail on a path that names nothing of ours (unless in ALLOWED_UNKNOWN), on a cycle not in
ALLOWED_CYCLES, and when docs/module_graph.md or the drawing of the packages in docs/architecture.md
is not the one of the sources; ZENTRA_WRITE_MODULE_GRAPH=1 rewrites both
(`ZENTRA_WRITE_MODULE_GRAPH=1 make test-module-graph`).  C++ that belongs to no one module (src/zentra/,
the launchers) is checked the same way but draws no edge.
"""
import ast
import functools
import os
import re
from collections import defaultdict
from dataclasses import dataclass, field

from cpp_source import tokens

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(REPO, "docs", "module_graph.md")
REGENERATE = "ZENTRA_WRITE_MODULE_GRAPH=1 make test-module-graph"
# (tree, the folder module names are relative to): as the build reads them.
TREES = (("src/zentra_ts_libs", "src"), ("src/outside", "src/outside"))

# Cycles of the graph that are known and why they can stay, keyed by their modules.  A cycle
# is a strongly connected set of modules; one that grows or shrinks is a new cycle.
ALLOWED_CYCLES = {
    ("zentra_ts_libs._sru_net", "zentra_ts_libs.deps.morva.ml.causal_modeling.models.SruRecurrentNet"):
        "Both ways at call: the network module hands its class and its functions to the private module "
        "that links LibTorch when they are first read or run, and that module makes the class in the "
        "network module and reads it back there; neither imports the other at load.",
    ("zentra_ts_libs.deps.drell.feature_engineering.timeseries.episode_features",
     "zentra_ts_libs.deps.drell.utils.episode_feature_tools"):
        "The extractor takes the tools at load; the tools import the extractor only inside "
        "`generate_param_grid`, at call, when both modules are loaded.",
    ("zentra_ts_libs.deps.drell.time_series.pipeline",
     "zentra_ts_libs.deps.drell.time_series.pipeline._deep_detect",
     "zentra_ts_libs.deps.drell.time_series.pipeline._pred_detect"):
        "A cycle at load through the package: `_pred_detect` takes `Forecaster` and `_deep_detect` takes "
        "`PredAD` from the package while its `__init__.py` runs, which works because the import lines "
        "of `_forecaster` and `_pred_detect` come before the modules that need them; keep that order.",
    ("zentra_ts_libs.deps.morva",
     "zentra_ts_libs.deps.morva.forecasters",
     "zentra_ts_libs.deps.morva.functions._forecast_gap_interpolators"):
        "A cycle at load through the package: `forecasters` (and the interpolators it loads) take "
        "`_get_context` from the package while its `__init__.py` runs, which works because "
        "its first line imports `_get_context` from `._engine`; keep it first.",
}

# Dotted names that name nothing of ours, with the reason; keyed by the missing name.
_TF_ONLY = ("The network regressors are bound only when TensorFlow is installed (`tf_installed`); the "
            "stand-in module without TensorFlow defines `DNNRegressor` alone.")
ALLOWED_UNKNOWN = {
    f"zentra_ts_libs.deps.drell.deep_learning.regressor.{name}": _TF_ONLY
    for name in ("DeepCNNRegressor", "DeepDNNRegressor", "DeepLSTMRegressor", "SeriesNetRegressor",
                 "SimpleCNNRegressor", "SimpleLSTMRegressor", "WaveNetRegressor")
}

IDENT_PATH = re.compile(r"[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*")
IDENT = re.compile(r"[A-Za-z_]\w*")
# Calls and handles whose first argument is a module path.
IMPORTERS = {"import", "import_module", "import_attr", "try_import_attr", "require_import_attr", "import_names",
             "LazyAttr", "LazyModule"}
# Handles and hooks that import on first use, not where they are written.
# (a forwarding function imports its target when it first runs)
LAZY = {"LazyAttr", "LazyModule", "lazy_globals", "LazyGlobal", "def_forwarding"}
# The entry points of a module body.
ENTRIES = {"ZENTRA_MODULE", "PYBIND11_MODULE", "PYBIND11_PLUGIN_IMPL"}
CONTROL = {"if", "for", "while", "switch", "catch", "sizeof", "decltype", "alignof", "return"}
QUALIFIERS = {"const", "mutable", "noexcept", "override", "final", "volatile"}
OPEN, CLOSE = "({[", ")}]"


# ---------------------------------------------------------------- the modules

@dataclass
class Module:
    name: str
    kind: str  # "extension" or "package"
    files: list = field(default_factory=list)  # C++ sources, relative to the repository
    init: str = None  # a package's __init__.py, relative to the repository


def discover(root=REPO):
    """Every module of ours under the repository `root`: {dotted name: Module}, and the C++ files
    under src/ that belong to none (paths relative to `root`)."""

    def rel(path):
        return os.path.relpath(path, root)

    modules, owned = {}, set()
    for tree, base in TREES:
        tree, base = os.path.join(root, tree), os.path.join(root, base)
        mains, parts = [], []
        for folder, dirs, files in os.walk(tree):
            dirs.sort()
            if "__init__.py" in files:
                name = os.path.relpath(folder, base).replace(os.sep, ".")
                modules[name] = Module(name, "package", init=rel(os.path.join(folder, "__init__.py")))
            for f in sorted(files):
                path = os.path.join(folder, f)
                if f.endswith(".cpp") and not f.endswith("_torch.cpp"):
                    is_part = os.path.exists(folder + ".cpp") and not os.path.exists(os.path.join(folder, "__init__.py"))
                    (parts if is_part else mains).append(path)
        for main in mains:
            stem = main[: -len(".cpp")]
            name = os.path.relpath(stem, base).replace(os.sep, ".")
            files = [main] + [p for p in parts if os.path.dirname(p) == stem]
            if os.path.isdir(stem) and not os.path.exists(os.path.join(stem, "__init__.py")):
                files += [os.path.join(stem, f) for f in sorted(os.listdir(stem)) if f.endswith(".hpp")]
            if os.path.exists(stem + ".hpp"):
                files.append(stem + ".hpp")
            modules[name] = Module(name, "extension", files=[rel(f) for f in files])
            owned.update(rel(f) for f in files)
    shared = []
    for folder, dirs, files in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for f in sorted(files):
            path = rel(os.path.join(folder, f))
            if f.endswith((".cpp", ".hpp")) and path not in owned:
                shared.append(path)
    return dict(sorted(modules.items())), shared


# ---------------------------------------------------------------- the uses in C++

@dataclass
class Use:
    path: str  # the dotted path as written
    attrs: tuple  # attribute names written beside it
    when: str  # "load" or "call"
    file: str
    line: int


@dataclass
class _Frame:
    kind: str  # "function", "lambda", "namespace" or "brace"
    name: str = ""
    start: int = 0
    end: int = 0
    init: bool = False


def _matching_open(toks, close_at):
    depth = 0
    for j in range(close_at, -1, -1):
        v = toks[j].value if toks[j].kind == "punct" else None
        if v in (")", "]", "}"):
            depth += 1
        elif v in ("(", "[", "{"):
            depth -= 1
            if depth == 0:
                return j
    return None


def _matching_close(toks, open_at):
    depth = 0
    for j in range(open_at, len(toks)):
        v = toks[j].value if toks[j].kind == "punct" else None
        if v in ("(", "[", "{"):
            depth += 1
        elif v in (")", "]", "}"):
            depth -= 1
            if depth == 0:
                return j
    return len(toks)


def _opener(toks, i):
    """What the `{` at i opens: (kind, name)."""
    j = i - 1
    while j >= 0 and toks[j].kind == "ident" and toks[j].value in QUALIFIERS:
        j -= 1
    if j >= 0 and toks[j].value != ")" and toks[j].kind != "str":
        # a trailing return type: `) -> py::object {`
        k = j
        while k > 0 and k > j - 12 and (toks[k].kind == "ident" or toks[k].value in ("::", "<", ">", "*", "&", ",")):
            k -= 1
        if toks[k].value == "->":
            j = k - 1
            while j >= 0 and toks[j].kind == "ident" and toks[j].value in QUALIFIERS:
                j -= 1
    if j < 0:
        return "brace", ""
    prev = toks[j]
    if prev.kind == "punct" and prev.value == ")":
        o = _matching_open(toks, j)
        if o is None or o == 0:
            return "brace", ""
        head = toks[o - 1]
        if head.value == "]":
            return "lambda", ""
        if head.kind == "ident" and head.value not in CONTROL:
            return "function", head.value
        return "brace", ""
    if prev.kind == "punct" and prev.value == "]":
        return "lambda", ""
    if prev.kind == "ident" and (prev.value == "namespace" or (j > 0 and toks[j - 1].value in ("namespace", "::"))):
        k = j
        while k > 0 and (toks[k].kind == "ident" or toks[k].value == "::") and toks[k].value != "namespace":
            k -= 1
        if toks[k].value == "namespace":
            return "namespace", ""
    if prev.kind == "str" and j > 0 and toks[j - 1].value == "extern":
        return "namespace", ""
    return "brace", ""


class _File:
    """One C++ file of a module: its tokens, its braces (functions, lambdas, namespaces, the others)
    and for each string and identifier its innermost function or lambda."""

    def __init__(self, path, text):
        self.path = path
        self.toks = toks = tokens(text)
        self.frames = []
        self.frame_at = {}  # token index of a `{` -> its frame
        self.owner = {}  # token index of a string or identifier -> index of its innermost function or lambda
        stack, owners = [], [None]  # open braces, their functions / lambdas
        for i, t in enumerate(toks):
            kind = t.kind
            if kind == "punct":
                v = t.value
                if v == "{":
                    fkind, name = _opener(toks, i)
                    self.frame_at[i] = len(self.frames)
                    stack.append(len(self.frames))
                    self.frames.append(_Frame(fkind, name, i))
                    owners.append(len(self.frames) - 1 if fkind in ("function", "lambda") else owners[-1])
                elif v == "}" and stack:
                    self.frames[stack.pop()].end = i
                    owners.pop()
            elif kind == "ident" or kind == "str":
                self.owner[i] = owners[-1]
        for f in stack:  # an unbalanced file: its open frames run to the end
            self.frames[f].end = len(toks)

    def brackets(self, k):
        """The brackets open around token k inside its function or lambda (at namespace scope: inside
        its namespaces), innermost first: (index, identifier before it, identifier before that)."""
        toks, out, depth = self.toks, [], 0
        own = self.owner.get(k)
        stop = self.frames[own].start if own is not None else -1
        for j in range(k - 1, stop, -1):
            t = toks[j]
            if t.kind != "punct":
                continue
            if t.value in CLOSE:
                depth += 1
            elif t.value in OPEN:
                if depth:
                    depth -= 1
                    continue
                fi = self.frame_at.get(j)
                if fi is not None and self.frames[fi].kind == "namespace":
                    continue
                head = toks[j - 1].value if j and toks[j - 1].kind == "ident" else ""
                head2 = toks[j - 2].value if head and j > 1 and toks[j - 2].kind == "ident" else ""
                out.append((j, head, head2))
        return out


ATTR_TAKERS = {"import_attr", "try_import_attr", "require_import_attr", "LazyAttr"}


def _names_after(pf, at):
    """The attribute names written with the path at `at` (its literal, or a variable holding it):
    `import_attr(path, "Name")`, `import_names(m, path, {"A", "B"})`, `{"name", path, "Name"}`,
    `{path, {"A", "B"}}`, `import(path).attr("Name")`."""
    toks, n = pf.toks, len(pf.toks)

    def s(k):
        return k < n and toks[k].kind == "str" and IDENT.fullmatch(toks[k].value)

    def p(k, v):
        return 0 <= k < n and toks[k].kind == "punct" and toks[k].value == v

    # the bracket the path is written in, and whether it opens an entry of a table
    j = at - 1
    if p(j, "{"):
        in_table = True
    elif p(j, ",") and j > 0 and toks[j - 1].kind == "str" and p(j - 2, "{"):
        in_table = True
    else:
        in_table = False
    head = ""
    if p(j, "(") or p(j, "{"):
        head = toks[j - 1].value if j > 0 and toks[j - 1].kind == "ident" else ""
    elif p(j, ","):
        # `import_names(m, path, ...)`: the second argument
        if j > 2 and toks[j - 1].kind == "ident" and p(j - 2, "("):
            head = toks[j - 3].value if toks[j - 3].kind == "ident" else ""
    takes_name = head in ATTR_TAKERS or in_table
    if p(at + 1, ","):
        if s(at + 2) and takes_name:
            return (toks[at + 2].value,)
        if p(at + 2, "{") and (head == "import_names" or p(j, "{")):
            out, k = [], at + 3
            while s(k):
                out.append(toks[k].value)
                k += 1
                if p(k, ","):
                    k += 1
            if p(k, "}") and out:
                return tuple(out)
    if head in ("import", "import_module") and p(at + 1, ")") and p(at + 2, ".") and at + 3 < n and toks[at + 3].value == "attr" \
            and p(at + 4, "(") and s(at + 5) and p(at + 6, ")"):
        return (toks[at + 5].value,)
    return ()


def _is_path(toks, i, roots):
    """The string at i is a module path of ours: dotted under a root, or a bare root being imported."""
    value = toks[i].value
    if not IDENT_PATH.fullmatch(value):
        return False
    top = value.split(".")[0]
    if top not in roots:
        return False
    if "." in value:
        return True
    prev = toks[i - 1] if i else None
    if prev is None or prev.kind != "punct":
        return False
    if prev.value in ("(", "{") and i > 1 and toks[i - 2].kind == "ident" and toks[i - 2].value in IMPORTERS:
        return True
    # the module of a pair in a table: {"name", "module", ...}
    return prev.value == "," and i > 2 and toks[i - 2].kind == "str" and toks[i - 3].value == "{"


def scan_module(texts, roots):
    """The uses of module paths in a module's C++ files, `texts` {file: source text}; `roots`: our
    top-level packages."""
    parsed = [_File(path, text) for path, text in texts.items()]
    # the functions the module body reaches: called from it (outside lambdas), or from a function it
    # reaches; a function handed over as a value (a method's implementation) runs at call time
    by_name = defaultdict(list)
    for pf in parsed:
        for fi, fr in enumerate(pf.frames):
            if fr.kind == "function":
                by_name[fr.name].append((pf, fi))
    work = []
    for pf in parsed:
        for fi, fr in enumerate(pf.frames):
            if fr.kind == "function" and fr.name in ENTRIES:
                fr.init = True
                work.append((pf, fi))
        for k, t in enumerate(pf.toks):  # the body handed to the module's own entry point
            if t.kind == "ident" and t.value in ("run_module_body", "ZENTRA_MODULE_ENTRY"):
                close = _matching_close(pf.toks, k + 1)
                for j in range(k + 1, close):
                    for of, oi in by_name.get(pf.toks[j].value, ()) if pf.toks[j].kind == "ident" else ():
                        if not of.frames[oi].init:
                            of.frames[oi].init = True
                            work.append((of, oi))
    while work:
        pf, fi = work.pop()
        fr = pf.frames[fi]
        toks = pf.toks
        for k in range(fr.start, fr.end):
            t = toks[k]
            if t.kind == "ident" and t.value in by_name and pf.owner.get(k) == fi \
                    and k + 1 < len(toks) and toks[k + 1].value == "(":
                for of, oi in by_name[t.value]:
                    if not of.frames[oi].init:
                        of.frames[oi].init = True
                        work.append((of, oi))

    def when_at(pf, k):
        if any(h in LAZY for b in pf.brackets(k) for h in b[1:]):
            return "call"
        own = pf.owner.get(k)
        if own is not None:
            fr = pf.frames[own]
            return "load" if fr.kind == "function" and fr.init else "call"
        return None  # namespace scope: the uses of what it declares decide

    def when_of(pf, k, depth=0):
        """At load when any road from the token at k to a use runs at load; a declaration at
        namespace scope (a table, a handle, another constant) takes the uses of what it declares."""
        when = when_at(pf, k)
        if when is not None:
            return when
        decl = _declared_name(pf, k) if depth < 4 else None
        if decl is None:
            return "call"
        more = [site for site in _alias_uses(parsed, pf, k, decl) if site != (pf, k)]
        return "load" if any(when_of(mf, mk, depth + 1) == "load" for mf, mk in more) else "call"

    uses = []
    for pf in parsed:
        toks = pf.toks
        for i, t in enumerate(toks):
            if t.kind != "str" or not _is_path(toks, i, roots):
                continue
            # a path that is the value of a variable is used where the variable is read; one in the
            # table a declaration at namespace scope holds takes its time from the uses of the table
            # and its names from its entry
            sites = [(pf, i)]
            alias = _declared_name(pf, i)
            if alias is not None:
                found = _alias_uses(parsed, pf, i, alias)
                if found:
                    sites = found
            value_of = alias is not None and toks[i - 1].value == "="
            for sf, k in sites:
                when = when_of(sf, k)
                names = _names_after(sf, k) if value_of else _names_after(pf, i)
                uses.append(Use(t.value, names, when, pf.path, t.line))
    return uses


def _declared_name(pf, i):
    """The variable a path literal is the value of: `name = "path";` anywhere, or the namespace-scope
    declaration (a table, a handle) whose initialiser holds it."""
    toks = pf.toks
    if i >= 2 and toks[i - 1].value == "=" and toks[i - 2].kind == "ident" and i + 1 < len(toks) and toks[i + 1].value == ";":
        return i - 2
    if pf.owner.get(i) is not None:
        return None
    around = pf.brackets(i)
    if not around:
        return None
    j = around[-1][0] - 1
    if j >= 0 and toks[j].value == "=":
        j -= 1
    while j >= 0 and toks[j].value in ("]", "["):
        j -= 1
    return j if j >= 0 and toks[j].kind == "ident" else None


def _alias_uses(parsed, pf, i, decl):
    """The places a declared variable is read: in its function, its file, or (declared in a header)
    in every file of the module."""
    name = pf.toks[decl].value
    own = pf.owner.get(i)
    out = []
    for of in parsed:
        if of is not pf and not (pf.path.endswith(".hpp") and own is None):
            continue
        for k, t in enumerate(of.toks):
            if t.kind != "ident" or t.value != name or (of is pf and k == decl):
                continue
            if of is pf and own is not None:
                fr = pf.frames[own]
                if not fr.start < k < fr.end:
                    continue
            if k + 1 < len(of.toks) and of.toks[k + 1].value == "=":
                continue
            out.append((of, k))
    return out


# ---------------------------------------------------------------- the uses in __init__.py

# A package's body imports through the runtime's `_import_from(__name__, ".x", "Name", ...)`, which
# is `from .x import Name, ...`; its own import line is no use of the runtime.
IMPORT_FROM = ("zentra_ts_libs._runtime", "_import_from")


def package_imports(text):
    """The import lines of a package's __init__.py, as (node, level, module, names)."""
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, ast.ImportFrom):
            if (node.module, [a.name for a in node.names]) != (IMPORT_FROM[0], [IMPORT_FROM[1]]):
                yield node, node.level, node.module, [a.name for a in node.names]
        elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == IMPORT_FROM[1]
              and len(node.args) >= 2 and isinstance(node.args[1], ast.Constant)):
            module = node.args[1].value
            level = len(module) - len(module.lstrip("."))
            yield node, level, module[level:] or None, [a.value for a in node.args[2:]]


def package_uses(package, init_path, text):
    """The modules a package's __init__.py imports (at load), relative imports resolved."""
    out = []
    for node in ast.walk(ast.parse(text, init_path)):
        if isinstance(node, ast.Import):
            out += [Use(a.name, (), "load", init_path, node.lineno) for a in node.names]
    for node, level, module, names in package_imports(text):
        if level:
            base = package.split(".")
            base = base[: len(base) - level + 1]
            path = ".".join(base + ([module] if module else []))
        else:
            path = module
        out.append(Use(path, tuple(n for n in names if n != "*"), "load", init_path, node.lineno))
    return out


def package_names(text):
    """The names a package's __init__.py binds."""
    out = set()
    for node in ast.parse(text).body:
        if isinstance(node, ast.Import):
            out.update((a.asname or a.name).split(".")[0] for a in node.names)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out.add(node.name)
        elif isinstance(node, ast.Assign):
            out.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.ImportFrom) and (node.module, node.names[0].name) != IMPORT_FROM:
            out.update((a.asname or a.name).split(".")[0] for a in node.names)
        elif (isinstance(node, ast.Expr) and isinstance(node.value, ast.Call)
              and isinstance(node.value.func, ast.Name) and node.value.func.id == IMPORT_FROM[1]):
            out.update(a.value for a in node.value.args[2:])
    return out


# ---------------------------------------------------------------- the graph

CANDIDATE = re.compile(r'"(?:%s)[".]')
NAME_LITERAL = re.compile(r'"([A-Za-z_]\w*)"')
INCLUDE = re.compile(r'#\s*include\s*"(zentra/[^"]+)"')


@functools.lru_cache(maxsize=None)
def _read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


@dataclass
class Graph:
    modules: dict  # name -> Module
    uses: dict  # module name, or a shared file -> [Use]
    edges: dict  # module -> {used module: "load" or "call"}
    unknown: list  # (file:line, the dotted name that names nothing, why)
    self_uses: int = 0


def resolve(path, modules):
    """(the longest prefix of `path` that is a module of ours, the rest of the path) or (None, path)."""
    parts = path.split(".")
    for cut in range(len(parts), 0, -1):
        name = ".".join(parts[:cut])
        if name in modules:
            return name, parts[cut:]
    return None, parts


class _Names:
    """The names each module defines, as far as its sources show them: the identifier-like string
    literals of its files and of the shared helpers they include (`m.attr("X")`, a class builder's
    name, `def(m, "f", ...)`), a package's bindings and its submodules."""

    def __init__(self, modules, root):
        self.modules, self.root = modules, root
        self.cache = {}
        self.children = defaultdict(set)
        for name in modules:
            if "." in name:
                parent, child = name.rsplit(".", 1)
                self.children[parent].add(child)

    def _implementers(self):
        """header under src/ -> the .cpp files of src/zentra/ that include it."""
        if not hasattr(self, "_impl"):
            self._impl = defaultdict(set)
            for folder, _, files in os.walk(os.path.join(self.root, "src", "zentra")):
                for f in files:
                    if f.endswith(".cpp"):
                        path = os.path.relpath(os.path.join(folder, f), self.root)
                        for inc in INCLUDE.findall(_read(self.root, path)):
                            self._impl[os.path.join("src", inc)].add(path)
        return self._impl

    @functools.lru_cache(maxsize=None)
    def _file_names(self, path, depth):
        """The names of a file, of the shared headers it includes and of their implementations,
        `depth` includes deep (the vocabulary every module includes, module.hpp, left out)."""
        if not os.path.exists(os.path.join(self.root, path)):
            return frozenset()
        text = _read(self.root, path)
        out = set(NAME_LITERAL.findall(text))
        if depth:
            for inc in INCLUDE.findall(text):
                header = os.path.join("src", inc)
                if inc != "zentra/py/module.hpp":
                    for f in [header, *sorted(self._implementers()[header])]:
                        out |= self._file_names(f, depth - 1)
        return frozenset(out)

    def of(self, name):
        if name not in self.cache:
            mod = self.modules[name]
            out = set(self.children[name])
            for f in mod.files:
                out |= self._file_names(f, 2)
            if mod.init:
                out |= package_names(_read(self.root, mod.init))
            self.cache[name] = out
        return self.cache[name]

    def has(self, name, attr):
        return attr.startswith("__") or attr in self.of(name)


def build_graph(root=REPO):
    """The uses and the edges of the sources under the repository `root`."""
    modules, shared = discover(root)
    roots = sorted({n.split(".")[0] for n in modules})
    candidate = re.compile(CANDIDATE.pattern % "|".join(roots))
    names = _Names(modules, root)
    graph = Graph(modules, {}, {}, [])
    sources = [(m.name, m.files) for m in modules.values() if m.files] + [(f, [f]) for f in shared]
    for owner, files in sources:
        texts = {f: _read(root, f) for f in files}
        if any(candidate.search(t) for t in texts.values()):
            graph.uses[owner] = scan_module(texts, set(roots))
    for m in modules.values():
        if m.init:
            graph.uses.setdefault(m.name, []).extend(package_uses(m.name, m.init, _read(root, m.init)))
    for owner, uses in graph.uses.items():
        for use in uses:
            target, rest = resolve(use.path, modules)
            where = f"{use.file}:{use.line}"
            if target is None:
                graph.unknown.append((where, use.path, "names no module of ours"))
                continue
            # the path's own attribute, else the names written beside it (beside a path that goes on
            # into an attribute, they are names of that object, not of the module)
            for attr in rest[:1] or use.attrs:
                if not names.has(target, attr):
                    graph.unknown.append((where, f"{target}.{attr}", f"{target} defines no {attr!r}"))
            if rest and not names.has(target, rest[0]):
                continue  # a broken path draws no edge (to a package above the module it meant)
            if owner not in modules:
                continue
            # `from package import submodule` (or import_names of one) uses the submodule
            subs = [f"{target}.{a}" for a in use.attrs if not rest and f"{target}.{a}" in modules]
            for used in subs or [target]:
                if used == owner:
                    graph.self_uses += 1
                    continue
                edges = graph.edges.setdefault(owner, {})
                if edges.get(used) != "load":
                    edges[used] = use.when
    return graph


def cycles(edges, only=None):
    """The strongly connected sets of more than one module (or of one module that uses itself),
    over the edges of kind `only` ("load" or "call"; None: all), each as a sorted tuple."""
    graph = {a: sorted(b for b, w in bs.items() if only is None or w == only) for a, bs in edges.items()}
    index, low, on, stack, out, counter = {}, {}, set(), [], [], [0]

    def visit(start):  # Tarjan's algorithm, iteratively
        work = [(start, 0)]
        while work:
            v, i = work.pop()
            if i == 0:
                index[v] = low[v] = counter[0]
                counter[0] += 1
                stack.append(v)
                on.add(v)
            succ = graph.get(v, [])
            if i < len(succ):
                work.append((v, i + 1))
                w = succ[i]
                if w not in index:
                    work.append((w, 0))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1 or v in graph.get(v, []):
                    out.append(tuple(sorted(comp)))
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[v])

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(out)


# ---------------------------------------------------------------- the table and the drawing

def package_group(name, packages):
    """The package a module is drawn in: the longest package of its path at most two levels deep
    (three under zentra_ts_libs.deps): zentra_ts_libs.<a>, zentra_ts_libs.deps.<a>, and the package's
    own top-level modules as zentra_ts_libs; an outside package or module by its top level."""
    parts = name.split(".")
    if parts[0] != "zentra_ts_libs":
        return parts[0]
    depth = 3 if parts[1:2] == ["deps"] else 2
    for cut in range(min(depth, len(parts)), 0, -1):
        prefix = ".".join(parts[:cut])
        if prefix in packages:
            return prefix
    return parts[0]


def _short(name):
    return name[len("zentra_ts_libs."):] if name.startswith("zentra_ts_libs.") else name


def _node(group):
    return "g_" + group.replace(".", "_")


def render_diagram(graph):
    """The packages (package_group) and the uses between them, as a mermaid flowchart: an arrow per
    pair of packages with the number of module edges, dotted when every one of them is at call."""
    packages = {n for n, m in graph.modules.items() if m.kind == "package"}
    groups = sorted({package_group(n, packages) for n in graph.modules})
    between = defaultdict(list)
    for a, bs in graph.edges.items():
        for b, when in bs.items():
            ga, gb = package_group(a, packages), package_group(b, packages)
            if ga != gb:
                between[(ga, gb)].append(when)
    # a package that only holds packages (zentra_ts_libs.deps) and draws no arrow is left out
    linked = {g for pair in between for g in pair}
    holds_modules = {package_group(n, packages) for n, m in graph.modules.items() if m.kind == "extension"}
    groups = [g for g in groups if g in linked or g in holds_modules]
    lines = ["```mermaid", "flowchart LR"]
    ours = [g for g in groups if g.split(".")[0] == "zentra_ts_libs"]
    lines.append("    subgraph zentra_ts_libs")
    for g in ours:
        label = "zentra_ts_libs (top-level modules)" if g == "zentra_ts_libs" else _short(g)
        lines.append(f'        {_node(g)}["{label}"]')
    lines.append("    end")
    lines.append("    subgraph outside [outside stand-ins]")
    for g in groups:
        if g not in ours:
            lines.append(f'        {_node(g)}["{g}"]')
    lines.append("    end")
    for (ga, gb), whens in sorted(between.items()):
        arrow = "-.->" if all(w == "call" for w in whens) else "-->"
        lines.append(f"    {_node(ga)} {arrow}|{len(whens)}| {_node(gb)}")
    lines.append("```")
    return "\n".join(lines) + "\n"


def render_drawing(graph):
    """The block of docs/architecture.md: the drawing of the packages and the cycles with their reasons."""
    out = [render_diagram(graph), "The cycles (`ALLOWED_CYCLES` of the test, with their reasons):", ""]
    for cyc in cycles(graph.edges):
        out.append(f"- {', '.join(f'`{_short(n)}`' for n in cyc)}: {ALLOWED_CYCLES.get(cyc, 'NOT ALLOWED')}")
    return "\n".join(out) + "\n"


def _names_cell(names):
    return ", ".join(f"`{n}`" for n in sorted(names)) or "-"


def render_table(graph):
    """docs/module_graph.md."""
    modules, edges = graph.modules, graph.edges
    packages = {n for n, m in modules.items() if m.kind == "package"}
    users = defaultdict(set)
    for a, bs in edges.items():
        for b in bs:
            users[b].add(a)
    n_ext = sum(m.kind == "extension" for m in modules.values())
    def strings(uses):  # a path written once and read in several places is one string
        return len({(u.file, u.line, u.path) for u in uses})

    module_uses = [u for o, us in graph.uses.items() if o in modules for u in us]
    cpp_uses = [u for u in module_uses if not u.file.endswith(".py")]
    shared_uses = [u for o, us in graph.uses.items() if o not in modules for u in us]
    n_edges = sum(len(bs) for bs in edges.values())
    n_load = sum(w == "load" for bs in edges.values() for w in bs.values())
    found = cycles(edges)
    out = [
        "# The module graph",
        "",
        "Which module of ours uses which: the dotted paths (`\"zentra_ts_libs.a.b\"`, `\"ombra_ts.blocks...\"`)",
        "each extension module's C++ sources name, resolved to the longest prefix that is a module of",
        "ours, and the import lines of the packages' `__init__.py`.  Written by `tests/test_module_graph.py`,",
        "which fails when this file is not the table of the sources; after a change of the uses run",
        "",
        f"    {REGENERATE}",
        "",
        "\"At load\": the use runs when the module is imported (its body, the functions the body calls,",
        "an `__init__.py` import line).  \"At call\": on first use (a `LazyAttr` / `LazyModule`, a lazy",
        "global, a function or lambda the body does not run).  A module used both ways is listed at load.",
        "",
        "## Summary",
        "",
        "| | |",
        "|---|---|",
        f"| modules | {len(modules)} ({n_ext} extension modules, {len(modules) - n_ext} packages) |",
        f"| modules that use others | {len(edges)} |",
        f"| dotted paths of ours | {strings(cpp_uses)} strings in the modules' C++ (read in {len(cpp_uses)} places), "
        f"{len(module_uses) - len(cpp_uses)} import lines of `__init__.py` files, {strings(shared_uses)} strings in "
        f"shared code and launchers |",
        f"| edges | {n_edges}: {n_load} at load, {n_edges - n_load} at call |",
        f"| uses of a module's own path | {graph.self_uses} |",
        f"| cycles | {len(found)} |",
        "",
        "## Cycles",
        "",
    ]
    for cyc in found:
        inner = [f"`{_short(a)}` -> `{_short(b)}` ({w})" for a in cyc for b, w in sorted(edges[a].items()) if b in cyc]
        reason = ALLOWED_CYCLES.get(cyc, "NOT ALLOWED")
        out.append(f"- {'; '.join(inner)}.  {reason}")
    if not found:
        out.append("None.")
    out += ["", "## Paths that name nothing of ours", "",
            "Allowed by `ALLOWED_UNKNOWN` of the test, with their reasons (any other fails the test):", ""]
    allowed = defaultdict(set)  # (reason, file) -> names; no line numbers, so an edit elsewhere keeps the table
    for where, name, _ in graph.unknown:
        if name in ALLOWED_UNKNOWN:
            allowed[(ALLOWED_UNKNOWN[name], where.rsplit(":", 1)[0])].add(name)
    out += [f"- {_names_cell(names)} (`{file}`): {reason}" for (reason, file), names in sorted(allowed.items())] \
        or ["None."]
    out += ["", "## The packages", "", render_diagram(graph).rstrip("\n"), "",
            "## The most used modules", "", "| module | used by |", "|---|---|"]
    top = sorted(users, key=lambda n: (-len(users[n]), n))[:20]
    out += [f"| `{n}` | {len(users[n])} |" for n in top]
    out += ["", "## Modules", ""]
    by_group = defaultdict(list)
    for n in modules:
        by_group[package_group(n, packages)].append(n)
    for g in sorted(by_group):
        out += [f"### {g}", "", "| module | uses at load | uses at call | used by |", "|---|---|---|---|"]
        for n in sorted(by_group[g]):
            bs = edges.get(n, {})
            load = [b for b, w in bs.items() if w == "load"]
            call = [b for b, w in bs.items() if w == "call"]
            out.append(f"| `{n}` | {_names_cell(load)} | {_names_cell(call)} | {len(users[n])} |")
        out.append("")
    out += ["## Shared code and launchers", "",
            "Paths named by the C++ that belongs to no one module (`src/zentra/`, `src/launchers/`, the LibTorch",
            "libraries): checked like the others, not drawn as edges (the code is linked into many modules).", "",
            "| file | names |", "|---|---|"]
    for owner in sorted(o for o in graph.uses if o not in modules):
        targets = {resolve(u.path, modules)[0] or u.path for u in graph.uses[owner]}
        out.append(f"| `{owner}` | {_names_cell(targets)} |")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------- the scanner on small sources

MAIN = r"""
#include "zentra/py/module.hpp"
namespace zp = zentra::py;
namespace {
const zp::LazyAttr kLazy{"pkg.lazy_target", "Lazy"};
constexpr const char *kConst = "pkg.const_target";  // read by the body: at load
constexpr const char *kUnread = "pkg.unread_target";
const std::vector<ClassSource> kTable = {
    {"pkg.table_target", {"A", "B"}},
};
const std::vector<ClassSource> kLaterTable = {{"pkg.later_table_target", {"T"}}};
py::object helper() { return zp::import_attr("pkg.helper_target", "H"); }
py::object method_body(py::object self) { return py::module_::import("pkg.method_target").attr("M"); }
py::object later() { for (auto &s : kLaterTable) bind_later(s); return py::none(); }
}  // namespace

ZENTRA_MODULE(m) {
    m.attr("X") = zp::import_attr("pkg.load_target", "X");
    zp::import_names(m, kConst, {"C1", "C2"});
    zp::lazy_globals(m, {{"np", "numpy"}, {"G", "pkg.global_target", "G"}});
    m.attr("h") = helper();
    zp::def(m, "f", method_body);
    c.def("g", [](py::object) -> py::object { return py::module_::import("pkg.lambda_target"); });
    for (const auto &source : kTable) bind_classes(m, source);
    m.attr("pkg") = py::module_::import("pkg");
    m.attr("also") = m.attr("pkg");
    m.attr("text") = py::str("pkg.is only a message here");
    if (m.attr("flag")) { m.attr("Y") = zp::import_attr("pkg.in_a_branch", "Y"); }
    define_part(m);
}
"""

PART = r"""
#include "part/part.hpp"
namespace {
py::object unreached() { return zp::import_attr("pkg.part_later_target", "L"); }
}
void define_part(py::module_ &m) {
    m.attr("P") = zp::import_attr(kShared, "P");
    m.attr("q") = zp::import_attr("pkg.part_target", "Q");
}
"""

HEADER = r"""
#pragma once
constexpr const char *kShared = "pkg.header_target";
void define_part(py::module_ &m);
"""


def test_the_scan_reads_each_form_and_when_it_runs():
    texts = {"m.cpp": MAIN, "m/part.cpp": PART, "m/part.hpp": HEADER}
    got = sorted((u.path, u.attrs, u.when) for u in scan_module(texts, {"pkg"}))
    assert got == sorted([
        ("pkg.lazy_target", ("Lazy",), "call"),  # a handle imports on first use
        ("pkg.const_target", ("C1", "C2"), "load"),  # a constant takes the time and the names of its reader
        ("pkg.unread_target", (), "call"),
        ("pkg.table_target", ("A", "B"), "load"),  # a table entry: its names, the time of the table's reader
        ("pkg.later_table_target", ("T",), "call"),
        ("pkg.helper_target", ("H",), "load"),  # a function the body calls
        ("pkg.method_target", ("M",), "call"),  # a function handed over as a method runs at call
        ("pkg.load_target", ("X",), "load"),
        ("pkg.global_target", ("G",), "call"),  # a lazy global
        ("pkg.lambda_target", (), "call"),
        ("pkg", (), "load"),  # the bare top level, imported; not the attribute name "pkg"
        ("pkg.in_a_branch", ("Y",), "load"),  # a block of the body is still the body
        ("pkg.header_target", ("P",), "load"),  # a header's constant, read by a part the body calls
        ("pkg.part_target", ("Q",), "load"),
        ("pkg.part_later_target", ("L",), "call"),
    ])


def _tree(tmp_path, files):
    for path, text in files.items():
        full = tmp_path / path
        full.parent.mkdir(parents=True, exist_ok=True)
        full.write_text(text)
    return str(tmp_path)


def test_the_graph_of_a_small_tree(tmp_path):
    root = _tree(tmp_path, {
        "src/zentra_ts_libs/__init__.py": "",
        # a module with parts: a/a.cpp is compiled into it, the folder is no package
        "src/zentra_ts_libs/a.cpp": 'ZENTRA_MODULE(m) { define_a(m); '
                                    'm.attr("n") = zp::import_attr("zentra_ts_libs.pkg", "C"); }',
        "src/zentra_ts_libs/a/a.cpp": 'void define_a(py::module_ &m) { m.attr("B") = zp::import_attr('
                                      '"zentra_ts_libs.b", "B"); m.attr("x") = zp::import_attr("zentra_ts_libs.b", '
                                      '"Missing"); }',
        "src/zentra_ts_libs/a/a_torch.cpp": 'auto x = "zentra_ts_libs.not_a_module_either";',
        # b uses a back, at call: a cycle broken at call time
        "src/zentra_ts_libs/b.cpp": 'const zp::LazyAttr kA{"zentra_ts_libs.a", "n"}; '
                                    'ZENTRA_MODULE(m) { zp::ClassBuilder c(m, "B"); '
                                    'm.attr("own") = py::str("zentra_ts_libs.b"); }',
        "src/zentra_ts_libs/pkg/__init__.py": "from .c import C\nfrom zentra_ts_libs.pkg import c as _c\n",
        "src/zentra_ts_libs/pkg/c.cpp": 'ZENTRA_MODULE(m) { m.attr("C") = py::none(); '
                                        'm.attr("d") = py::module_::import("ext.d"); }',
        "src/outside/ext/__init__.py": "",
        "src/outside/ext/d.cpp": 'ZENTRA_MODULE(m) { m.attr("z") = zp::import_attr("zentra_ts_libs.nothere.x", "y"); }',
        "src/zentra/py/shared.cpp": 'const LazyModule kM{"zentra_ts_libs.pkg.c"};',
    })
    graph = build_graph(root)
    assert {n: m.kind for n, m in graph.modules.items()} == {
        "zentra_ts_libs": "package", "zentra_ts_libs.a": "extension", "zentra_ts_libs.b": "extension",
        "zentra_ts_libs.pkg": "package", "zentra_ts_libs.pkg.c": "extension", "ext": "package", "ext.d": "extension"}
    assert graph.modules["zentra_ts_libs.a"].files == ["src/zentra_ts_libs/a.cpp", "src/zentra_ts_libs/a/a.cpp"]
    assert graph.edges == {
        "zentra_ts_libs.a": {"zentra_ts_libs.b": "load", "zentra_ts_libs.pkg": "load"},
        "zentra_ts_libs.b": {"zentra_ts_libs.a": "call"},
        "zentra_ts_libs.pkg": {"zentra_ts_libs.pkg.c": "load"},
        "zentra_ts_libs.pkg.c": {"ext.d": "load"},
    }
    assert graph.self_uses == 1
    assert sorted((where, name) for where, name, _ in graph.unknown) == [
        ("src/outside/ext/d.cpp:1", "zentra_ts_libs.nothere"),
        ("src/zentra_ts_libs/a/a.cpp:1", "zentra_ts_libs.b.Missing"),
        ("src/zentra_ts_libs/a/a_torch.cpp:1", "zentra_ts_libs.not_a_module_either"),  # shared code is checked too
    ]
    # the shared file is read and checked, but draws no edge
    assert [u.path for u in graph.uses["src/zentra/py/shared.cpp"]] == ["zentra_ts_libs.pkg.c"]
    assert cycles(graph.edges) == [("zentra_ts_libs.a", "zentra_ts_libs.b")]
    assert cycles(graph.edges, only="load") == []
    table = render_table(graph)
    assert "| `zentra_ts_libs.a` | `zentra_ts_libs.b`, `zentra_ts_libs.pkg` | - | 1 |" in table
    assert "g_zentra_ts_libs -.->" not in render_diagram(graph)  # one package: no arrow between packages


def test_cycles_finds_every_strongly_connected_set():
    edges = {"a": {"b": "load"}, "b": {"c": "call"}, "c": {"a": "load", "d": "load"}, "d": {"d": "load"},
             "e": {"f": "load"}, "f": {"e": "load"}, "g": {"a": "load"}}
    assert cycles(edges) == [("a", "b", "c"), ("d",), ("e", "f")]
    assert cycles(edges, only="load") == [("d",), ("e", "f")]


def test_a_path_resolves_to_its_longest_module_prefix():
    modules = {"p": None, "p.a": None, "p.a.b": None}
    assert resolve("p.a.b.Cls.method", modules) == ("p.a.b", ["Cls", "method"])
    assert resolve("p.a.c", modules) == ("p.a", ["c"])
    assert resolve("q.a", modules) == (None, ["q", "a"])


# ---------------------------------------------------------------- the checks of the sources

@functools.lru_cache(maxsize=None)
def source_graph():
    return build_graph()


def _write_or_compare(path, text, what):
    with open(path, encoding="utf-8") as f:
        current = f.read()
    if os.environ.get("ZENTRA_WRITE_MODULE_GRAPH") == "1":
        if current != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return
    assert current == text, f"{os.path.relpath(path, REPO)}: {what} is not the one of the sources; regenerate it with\n    {REGENERATE}"


DIAGRAM_BEGIN = "<!-- module graph: begin (generated, see docs/module_graph.md) -->\n"
DIAGRAM_END = "<!-- module graph: end -->\n"


def test_the_checked_in_table_and_drawing_are_current():
    graph = source_graph()
    _write_or_compare(TABLE, render_table(graph), "the module table")
    architecture = os.path.join(REPO, "docs", "architecture.md")
    with open(architecture, encoding="utf-8") as f:
        text = f.read()
    assert DIAGRAM_BEGIN in text and DIAGRAM_END in text, "docs/architecture.md lost the markers of the module drawing"
    head, rest = text.split(DIAGRAM_BEGIN, 1)
    _, tail = rest.split(DIAGRAM_END, 1)
    _write_or_compare(architecture, head + DIAGRAM_BEGIN + render_drawing(graph) + DIAGRAM_END + tail,
                      "the drawing of the packages")


def test_every_path_names_a_module_or_an_attribute_of_ours():
    graph = source_graph()
    wrong = [f"{where}: {name}: {why}" for where, name, why in graph.unknown if name not in ALLOWED_UNKNOWN]
    assert not wrong, "dotted paths that name nothing of ours:\n" + "\n".join(wrong)
    # an allowance nobody needs any more goes, so the list stays the list of the known gaps
    unused = set(ALLOWED_UNKNOWN) - {name for _, name, _ in graph.unknown}
    assert not unused, f"ALLOWED_UNKNOWN entries that no source names any more: {sorted(unused)}"


def test_no_cycle_but_the_allowed_ones():
    graph = source_graph()
    found = cycles(graph.edges)
    new = [c for c in found if c not in ALLOWED_CYCLES]
    described = []
    for cyc in new:
        inner = [f"  {a} -> {b} (at {w})" for a in cyc for b, w in sorted(graph.edges[a].items()) if b in cyc]
        described.append("\n".join(inner))
    assert not new, ("modules that use each other (break the cycle with a use at call time, or add it to "
                     "ALLOWED_CYCLES with its reason):\n" + "\n\n".join(described))
    gone = set(ALLOWED_CYCLES) - set(found)
    assert not gone, f"ALLOWED_CYCLES entries that are no cycle of the sources any more: {sorted(gone)}"
