#include "zentra/py/imports.hpp"

#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/objects.hpp"

#include <string>

// the instruction numbers of the interpreter built against (last: its names are plain macros)
#include <opcode.h>

namespace zentra::py {

namespace {

// `mapping[key]`, borrowed from a dict, else held in `owned`; null with the error set.
py::handle item(PyObject *mapping, PyObject *key, py::object &owned) {
    if (PyDict_CheckExact(mapping)) {
        PyObject *value = PyDict_GetItemWithError(mapping, key);  // borrowed
        if (!value && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return value;
    }
    owned = py::reinterpret_steal<py::object>(PyObject_GetItem(mapping, key));
    return owned;
}

}  // namespace

void import_names(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ source = zentra::py::import_module(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

py::module_ submodule(py::handle package, const char *name) {
    const std::string path = py::str(package.attr("__name__")).cast<std::string>() + "." + name;
    return zentra::py::import_module(path.c_str());
}

void import_into_package(const std::string &package, const std::string &module, const std::vector<std::string> &names) {
    std::size_t level = 0;
    while (level < module.size() && module[level] == '.') ++level;
    if (level == 0) raise(PyExc_ValueError, "a package's import names a module relative to the package, got '" + module + "'");
    std::string base = package;
    for (std::size_t up = 1; up < level; ++up) {
        const std::size_t dot = base.rfind('.');
        if (dot == std::string::npos) raise(PyExc_ImportError, "attempted relative import beyond top-level package");
        base.resize(dot);
    }
    const std::string path = level == module.size() ? base : base + "." + module.substr(level);
    // the package whose body runs, as sys.modules holds it
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *running = modules ? PyDict_GetItemString(modules, package.c_str()) : nullptr;  // borrowed
    if (!running) raise(PyExc_ImportError, "the package '" + package + "' is not being imported");
    py::object target = py::reinterpret_borrow<py::object>(running);
    py::object source = path == package ? target : py::object(zentra::py::import_module(path.c_str()));
    for (const std::string &name : names) {
        auto value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(source.ptr(), name.c_str()));
        if (!value) {
            // as the statement: only a name the module does not have is looked for further
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            py::error_already_set missing;
            if (!has_attr(source, "__path__"))
                raise_from(missing, PyExc_ImportError, "cannot import name '" + name + "' from '" + path + "'");
            value = zentra::py::import_module((path + "." + name).c_str());
        }
        target.attr(name.c_str()) = value;
    }
}

namespace {

// The argument of the instruction at `at`: its own byte, with the higher bytes of the EXTENDED_ARG
// units before it.
std::size_t argument_at(const unsigned char *units, Py_ssize_t at) {
    std::size_t value = units[at + 1];
    for (Py_ssize_t unit = at - 2, shift = 8; unit >= 0 && units[unit] == EXTENDED_ARG && shift < 32; unit -= 2, shift += 8)
        value |= static_cast<std::size_t>(units[unit + 1]) << shift;
    return value;
}

// The start of the instruction before the one at `at` (its EXTENDED_ARG units skipped), or -1.
Py_ssize_t before(const unsigned char *units, Py_ssize_t at) {
    Py_ssize_t unit = at - 2;
    while (unit >= 2 && units[unit - 2] == EXTENDED_ARG) unit -= 2;
    return unit;
}

// The name of the module that the IMPORT_FROM at `at` reads from, as the statement's instructions
// give it: the IMPORT_NAME the statement begins with (the names taken before this one, their stores,
// in between), its module resolved against the frame's package for a relative statement; for an
// `import a.b.c as d` (no from-list), the package of the chain that this IMPORT_FROM reads (`a` for
// `b`, `a.b` for `c`).  None where the instructions are of another shape.
py::object source_module_name(const py::object &code, const unsigned char *units, Py_ssize_t at) {
    Py_ssize_t unit = before(units, at);
    std::size_t taken_before = 0;
    for (; unit >= 0; unit = before(units, unit)) {
        const unsigned char op = units[unit];
        if (op == IMPORT_NAME) break;
        if (op == IMPORT_FROM) {
            ++taken_before;
        } else if (op != STORE_NAME && op != STORE_FAST && op != STORE_GLOBAL && op != STORE_DEREF && op != SWAP &&
                   op != POP_TOP) {
            return py::none();
        }
    }
    if (unit < 4) return py::none();
    // LOAD_CONST level, LOAD_CONST from-list, IMPORT_NAME module
    const Py_ssize_t list_at = before(units, unit), level_at = before(units, list_at);
    if (level_at < 0 || units[list_at] != LOAD_CONST || units[level_at] != LOAD_CONST) return py::none();
    py::tuple names = code.attr("co_names"), constants = code.attr("co_consts");
    const std::size_t module_index = argument_at(units, unit), list_index = argument_at(units, list_at),
                      level_index = argument_at(units, level_at);
    if (module_index >= names.size() || list_index >= constants.size() || level_index >= constants.size())
        return py::none();
    py::object module = names[module_index], level = constants[level_index];
    if (!PyLong_Check(level.ptr())) return py::none();
    if (constants[list_index].is_none()) {
        // import a.b.c as d: the chain's packages, from the top one on
        py::list parts = module.attr("split")(".");
        if (taken_before + 1 >= parts.size()) return py::none();
        return py::str(".").attr("join")(parts[py::slice(0, static_cast<Py_ssize_t>(taken_before) + 1, 1)]);
    }
    if (level.cast<long>() == 0) return module;
    PyObject *globals = PyEval_GetGlobals();  // borrowed
    if (!globals) return py::none();
    py::object bootstrap = zentra::py::import_module("importlib._bootstrap");
    py::object package = bootstrap.attr("_calc___package__")(py::reinterpret_borrow<py::object>(globals));
    return bootstrap.attr("_resolve_name")(module, package, level);
}

// Whether sys.modules holds the module `<package>.<name>` (`package` a str), read as it stands.
bool holds_submodule(const py::object &package, const char *name) {
    py::str full(py::str(package).cast<std::string>() + "." + name);
    PyObject *modules = PyImport_GetModuleDict();                                            // borrowed
    PyObject *found = modules ? PyDict_GetItemWithError(modules, full.ptr()) : nullptr;  // borrowed
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found != nullptr;
}

}  // namespace

bool at_from_import(const char *name, const py::dict &module_namespace) {
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    if (!frame) return false;
    const int at = PyFrame_GetLasti(frame);  // the offset in bytes of the instruction that runs
    if (at < 0) return false;
    auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetCode(frame)));
    // the instructions as compiled (the interpreter's own forms of them undone)
    auto bytes = py::reinterpret_steal<py::object>(PyCode_GetCode(reinterpret_cast<PyCodeObject *>(code.ptr())));
    if (!bytes) throw py::error_already_set();
    const auto *units = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytes.ptr()));
    const Py_ssize_t size = PyBytes_GET_SIZE(bytes.ptr());
    if (at + 1 >= size || units[at] != IMPORT_FROM) return false;
    py::tuple names = code.attr("co_names");
    const std::size_t index = argument_at(units, at);
    if (index >= names.size() || !py::str(names[index]).equal(py::str(name))) return false;
    // the statement reads from this module: the module of that name in sys.modules has this namespace
    py::object source;
    try {
        source = source_module_name(code, units, at);
    } catch (py::error_already_set &e) {
        pass_interrupts(e);
        return true;  // a name that cannot be resolved here: taken as this module's statement
    }
    if (source.is_none()) return true;
    // sys.modules' entry, read as it stands (no wait for a module another thread is making)
    PyObject *modules = PyImport_GetModuleDict();                                            // borrowed
    PyObject *module = modules ? PyDict_GetItemWithError(modules, source.ptr()) : nullptr;  // borrowed
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // none under the statement's name: an import hook handed a module over for it, which the
        // statement reads from and this hook runs for; but where sys.modules holds the submodule of
        // that name the handed module is one of that name (one that passes its reads on to this
        // module), whose statement takes the submodule
        return !holds_submodule(source, name);
    }
    if (!PyModule_Check(module)) return false;
    PyObject *found = PyModule_GetDict(module);  // borrowed
    if (found == module_namespace.ptr()) return true;
    // the module imported anew (a fresh import of an extension module copies its first namespace,
    // whose attribute hook it keeps): the same hook under this module's own name.  A module of
    // another name that holds this hook passes its reads on to this module: its statement is its own
    PyObject *hook = PyDict_GetItemString(found, "__getattr__");                   // borrowed; sets no error
    PyObject *ours = PyDict_GetItemString(module_namespace.ptr(), "__getattr__");  // borrowed; sets no error
    if (!hook || hook != ours) return false;
    PyObject *its_name = PyDict_GetItemString(found, "__name__");                   // borrowed; sets no error
    PyObject *our_name = PyDict_GetItemString(module_namespace.ptr(), "__name__");  // borrowed; sets no error
    if (!its_name || !our_name || !PyUnicode_Check(its_name) || !PyUnicode_Check(our_name) ||
        PyUnicode_Compare(its_name, our_name) != 0)
        return false;
    return !holds_submodule(source, name);
}

py::object imported_from(py::error_already_set &missing, const py::dict &module_namespace, const char *name) {
    // as the interpreter's import_from (ceval.c) goes on after the read failed
    const auto entry = [&](const char *key) {
        PyObject *value = PyDict_GetItemString(module_namespace.ptr(), key);  // borrowed; sets no error
        return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
    };
    py::object module_name = entry("__name__");
    if (!PyUnicode_Check(module_name.ptr())) module_name = py::object();
    if (module_name) {
        py::str full(py::str(module_name).cast<std::string>() + "." + name);
        if (PyObject *found = PyImport_GetModule(full.ptr())) return py::reinterpret_steal<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object file = entry("__file__");
    const bool located = PyUnicode_Check(file.ptr());
    py::object shown = module_name ? module_name : py::str("<unknown module name>");
    py::str text;
    if (!located) {
        text = py::str("cannot import name {!r} from {!r} (unknown location)").format(name, shown);
    } else {
        // a module whose body still runs (its record's `_initializing`, any error of its read let go)
        bool initializing = false;
        if (py::object found_by = entry("__spec__"); !found_by.is_none()) {
            auto flag = py::reinterpret_steal<py::object>(PyObject_GetAttrString(found_by.ptr(), "_initializing"));
            const int truth = flag ? PyObject_IsTrue(flag.ptr()) : -1;
            if (truth < 0) drop_error();
            initializing = truth == 1;
        }
        text = py::str(initializing ? "cannot import name {!r} from partially initialized module {!r} "
                                      "(most likely due to a circular import) ({})"
                                    : "cannot import name {!r} from {!r} ({})")
                   .format(name, shown, file);
    }
    PyErr_SetImportError(text.ptr(), module_name ? module_name.ptr() : nullptr, located ? file.ptr() : nullptr);
    py::error_already_set statement;
    raise_object_from(missing, statement.value());
}

py::object Globals::operator()(const char *name) const {
    PyObject *value = PyObject_GetAttrString(module_.get().ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    py::error_already_set missing;
    py::object cause = py::getattr(missing.value(), "__cause__", py::none());
    const int from_import = PyObject_IsInstance(cause.ptr(), PyExc_ImportError);
    if (from_import < 0) PyErr_Clear();
    if (from_import != 1) throw missing;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())), cause.ptr());
    throw py::error_already_set();
}

py::object Globals::global(const char *name) const {
    // the namespace first, as the module's own code reads a global: the attribute read (the module
    // type's attributes, then the lazy names' hook) only for a name the namespace does not hold
    PyObject *module = module_.get().ptr();
    if (PyModule_Check(module))
        if (PyObject *value = PyDict_GetItemString(PyModule_GetDict(module), name))  // borrowed; sets no error
            return py::reinterpret_borrow<py::object>(value);
    try {
        return (*this)(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError) || is_lazy_name(module_.get(), name)) throw;
    }
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

bool Globals::is_instance(py::handle obj, const char *name) const {
    return is_instance_of_global(py::reinterpret_borrow<py::module_>(module_.get()), obj, name);
}

namespace detail {

// The import of `name` (a str), a module that sys.modules holds whole, as PyImport_Import makes it:
// the import statement's hook (`__import__` of the builtins that the caller's globals name) is
// called for it, with those globals, an empty from-list and level 0, and sys.modules' entry is the
// module.  The call is made without building its arguments from a format (the from-list is the
// empty tuple, which no hook can change), and the entry is read without a second look at a record
// already seen whole.
py::module_ import_whole(PyObject *name) {
    static PyObject *const builtins_key = PyUnicode_InternFromString("__builtins__");
    static PyObject *const import_key = PyUnicode_InternFromString("__import__");
    static PyObject *const nothing_from = PyTuple_New(0);
    static PyObject *const level = PyLong_FromLong(0);  // a small int: the interpreter's own object
    if (!builtins_key || !import_key || !nothing_from || !level) throw py::error_already_set();
    PyObject *globals = PyEval_GetGlobals();  // borrowed
    if (!globals) {                           // no Python frame: the interpreter's own way
        PyObject *module = PyImport_Import(name);
        if (!module) throw py::error_already_set();
        return py::reinterpret_steal<py::module_>(module);
    }
    py::object owned_builtins, owned_hook;
    py::handle builtins = item(globals, builtins_key, owned_builtins);
    if (!builtins) throw py::error_already_set();
    py::handle hook = PyDict_Check(builtins.ptr()) ? item(builtins.ptr(), import_key, owned_hook)
                                                   : (owned_hook = py::reinterpret_steal<py::object>(
                                                          PyObject_GetAttr(builtins.ptr(), import_key)));
    if (!hook) throw py::error_already_set();
    py::object keep_hook = py::reinterpret_borrow<py::object>(hook);  // for the length of its call
    PyObject *args[] = {name, globals, globals, nothing_from, level};
    PyObject *top = PyObject_Vectorcall(hook.ptr(), args, 5, nullptr);
    if (!top) throw py::error_already_set();
    Py_DECREF(top);
    PyObject *modules = PyImport_GetModuleDict();                                   // borrowed
    PyObject *module = modules ? PyDict_GetItemWithError(modules, name) : nullptr;  // borrowed
    if (!module) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::module_>(module);
}

}  // namespace detail

}  // namespace zentra::py
