#include "zentra/py/builder.hpp"
#include "zentra/py/gil.hpp"

#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>

#include "zentra/py/forwarding.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/import_waits.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/library_imports.hpp"
#include "zentra/py/lost_interrupts.hpp"
#include "zentra/py/module_entry.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py {

std::string module_name(const py::module_ &m) { return m.attr("__name__").cast<std::string>(); }

py::object def_forwarding(py::module_ &m, const std::string &name, std::string_view sig, const LazyAttr &target,
                          const std::string &doc) {
    const LazyAttr *to = &target;
    return def(m, name, sig, [to](Args &a) -> py::object {
        py::tuple values(a.size());
        for (size_t i = 0; i < a.size(); ++i) values[i] = a[i];
        return (*to)()(*values);
    }, doc);
}

namespace {

// Whether sys.modules holds `name` (whole, or with a body some thread is still running).
bool in_modules(const char *name) {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    return modules && PyDict_GetItemString(modules, name);
}

// The import system's own module (frozen into the interpreter, loaded before any other).
py::handle bootstrap() {
    static Persistent module;
    if (!module) module = py::module_::import("_frozen_importlib");
    return module.get();
}

// Whether this thread holds the import lock of `package` or of a module under it: it is inside the
// import of one of them.
bool holds_lock_under(const std::string &package) {
    py::object me = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    if (!me) throw py::error_already_set();
    py::dict locks = bootstrap().attr("_module_locks");
    const std::string below = package + ".";
    for (auto [key, ref] : locks) {
        const std::string name = py::str(key).cast<std::string>();
        if (name != package && name.compare(0, below.size(), below) != 0) continue;
        py::object lock = py::reinterpret_borrow<py::object>(ref)();
        if (!lock.is_none() && py::getattr(lock, "owner", py::none()).equal(me)) return true;
    }
    return false;
}

// The package `name` of sys.modules, once whole when another thread still runs its body and this
// thread is inside the import of no module of it: a module of a library's package may need the
// package whole, and the thread that runs the package's body never waits for this one.  A thread
// that is inside such an import holds what the package's body may wait for (the import of one of
// its modules), so it goes on with the package as sys.modules holds it, as the import system does
// for a package above the module it imports.
void take_package(const std::string &name) {
    PyObject *modules = PyImport_GetModuleDict();                                         // borrowed
    PyObject *package = modules ? PyDict_GetItemString(modules, name.c_str()) : nullptr;  // borrowed
    if (!package) return;
    py::object found_by = attr_or(package, "__spec__", py::none());
    if (!attr_or(found_by, "_initializing", py::bool_(false)).cast<bool>() || holds_lock_under(name)) return;
    if (interpreter_ends_here())  // (the thread that runs the body never runs again)
        refuse_at_the_end(PyExc_ImportError, "import the package '" + name + "'", "another thread runs its body",
                          name.c_str());
    py::object text = py::str(name);
    // the wait for a body that another thread runs is on that package's own lock
    PyObject *found = PyImport_GetModule(text.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    Py_DECREF(found);
}

py::module_ import_present(const char *name);

// True when another thread holds the import lock `lock` (a _ModuleLock of the import system).
bool held_elsewhere(py::handle lock) {
    py::object owner = attr_or(lock, "owner", py::none());
    if (owner.is_none() || attr_or(lock, "count", py::int_(0)).cast<long long>() == 0) return false;
    return owner.cast<unsigned long>() != PyThread_get_thread_ident();
}

// Imports `name`, whose packages are all in sys.modules and which is not there itself.  When the
// thread that holds its import lock waits, through the import locks, for one that this thread
// holds, that thread has not begun the module (a module of ours, as a Python module, is in
// sys.modules from the start of its body), and cannot until this thread is done: a thread importing
// `a.b.c` first takes the lock of `a.b.c` and of `a.b`, then waits for the package `a` that this
// thread runs, whose body needs `a.b`.  This thread then imports the module itself, as that
// thread would have; that thread finds it in sys.modules when it goes on and takes it as it is.
// While another thread holds the module's lock and waits for nothing of this thread's yet, this
// thread does not wait on that lock: that thread may be on its way to wait for the package that this
// thread makes, and the import system would answer its wait with its deadlock error, since this
// thread would wait for it.  It looks again every millisecond (the GIL released), until that thread
// waits for this one (this thread then makes the module), has put the module in sys.modules (taken
// as found there), or has let the lock go.
py::object import_missing(const std::string &name) {
    py::object text = py::str(name);
    std::optional<detail::WaitingForAnImport> waiting;
    for (;;) {
        py::object lock = bootstrap().attr("_get_module_lock")(text);
        if (lock.attr("has_deadlock")().cast<bool>() && !in_modules(name.c_str()))
            // (its packages are in sys.modules: the import function for them is never called)
            return bootstrap().attr("_find_and_load_unlocked")(text, bootstrap().attr("_gcd_import"));
        if (in_modules(name.c_str())) return import_present(name.c_str());
        if (!held_elsewhere(lock)) break;
        if (interpreter_ends_here())  // (the thread that holds it never runs again)
            refuse_at_the_end(PyExc_ImportError, "import '" + name + "'", "another thread is importing it", name.c_str());
        if (!waiting) waiting.emplace();
        {
            ::zentra::py::WithoutGil release;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    PyObject *made = PyImport_ImportModule(name.c_str());
    if (!made) throw py::error_already_set();
    py::object module = py::reinterpret_steal<py::object>(made);
    // put in sys.modules meanwhile by a thread that then waits, before the module's body, for a
    // package that this thread makes: the import answered with the module as it is (empty), and
    // this thread runs the body, as for a module found there (import_present)
    if (detail::take_over_body(module.ptr()) < 0) throw py::error_already_set();
    return module;
}

// Whether `e`, or an error it was raised from, is the import system's deadlock error.
bool from_import_deadlock(const py::error_already_set &e) {
    py::object deadlock = attr_or(bootstrap(), "_DeadlockError", py::none());
    if (deadlock.is_none()) return false;
    py::object at = e.value();
    for (int depth = 0; depth < 64 && at && !at.is_none(); ++depth) {
        if (py::isinstance(at, deadlock)) return true;
        py::object cause = attr_or(at, "__cause__", py::none());
        at = cause.is_none() ? attr_or(at, "__context__", py::none()) : cause;
    }
    return false;
}

// A module that sys.modules holds, as its import gives it.  When the thread that holds its import
// lock waits, before the module's body, for a package that this thread makes, the import answers
// with the module as it is (empty); this thread then runs the body itself (module_entry.hpp).
py::module_ import_present(const char *name) {
    py::module_ module = py::module_::import(name);
    if (detail::take_over_body(module.ptr()) < 0) throw py::error_already_set();
    return module;
}

// Whether `e` is the import's answer for a module that left sys.modules while this thread waited
// for another thread's import of it: that import failed (its body met a library's deadlock, say),
// and the import function finds no module to hand on (KeyError of the module's name).
bool left_modules_meanwhile(const py::error_already_set &e, const char *name) {
    if (!e.matches(PyExc_KeyError)) return false;
    py::tuple args = attr_or(e.value(), "args", py::tuple());
    return args.size() == 1 && py::isinstance<py::str>(args[0]) && args[0].cast<std::string>() == name;
}

// Whether sys.modules holds `name` as a module of ours whose importing thread waits, before its
// body, for a package that this thread makes (module_entry.hpp).
bool waits_for_this_thread(const char *name) {
    PyObject *modules = PyImport_GetModuleDict();                                 // borrowed
    PyObject *module = modules ? PyDict_GetItemString(modules, name) : nullptr;  // borrowed
    return module && detail::body_waits_for_a_package(module);
}

// How often an import that met another thread's import in a deadlock is made.
constexpr int kImportAttempts = 20;

py::module_ import_once(const char *name) {
    // (a module that sys.modules holds, and a top-level one, is imported through the import
    // statement's hook, builtins.__import__, as every import of ours was)
    const std::string_view path(name);
    if (path.find('.') == std::string_view::npos) return py::module_::import(name);
    if (in_modules(name)) return import_present(name);
    for (std::size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
        const std::string package(path.substr(0, dot));
        if (in_modules(package.c_str())) {
            take_package(package);
        } else {
            import_missing(package);
        }
    }
    // made meanwhile (the body of one of its packages imports it): as it is found
    if (in_modules(name)) return import_present(name);
    return py::reinterpret_borrow<py::module_>(import_missing(name));
}

// A library's own imports can meet another thread's in a deadlock that the import system reports
// rather than waits out: a thread importing `lib.a.x` takes the lock of `lib.a.x`, finds `lib.a` not
// yet in sys.modules and waits for the lock of `lib.a`, which a second thread has just taken to make
// it; the second thread's body of `lib.a` then imports `lib.a.x` and meets the first thread's lock
// ("deadlock detected by _ModuleLock('lib.a.x')").  The first thread has not begun `lib.a.x` and goes
// on once the second thread's import has failed and let `lib.a` go.  So an import that failed on such
// a deadlock, and left nothing of its module in sys.modules, is made again once the other thread has
// had the processor (a pause that grows with each attempt, the GIL released): it then waits for that
// thread's import of the package as any import waits, and finds what that thread made.  So is an
// import that waited for another thread's import of the module which then failed (and made again
// there): this thread finds what that thread made, or runs the body itself and meets its error.
py::module_ import_with_retries(const char *name) {
    for (int attempt = 1;; ++attempt) {
        try {
            return import_once(name);
        } catch (py::error_already_set &e) {
            // the module's lock taken by a thread that put it in sys.modules meanwhile and waits,
            // before its body, for a package that this thread makes: this thread runs the body
            if (from_import_deadlock(e) && !is_interrupt_error(e) && waits_for_this_thread(name))
                return import_present(name);
            if (attempt == kImportAttempts || is_interrupt_error(e) || in_modules(name) ||
                !(from_import_deadlock(e) || left_modules_meanwhile(e, name)))
                throw;
        }
        ::zentra::py::WithoutGil release;
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
    }
}

// The name `name` as a str (a new reference), made once for each of the names the package imports
// over and over (`builtins` for each super(), at every construction): a few entries of interned
// strs by the address of the caller's text, each checked against the text.  Needs the GIL.
py::object module_name_str(const char *name) {
    struct Entry {
        const char *text = nullptr;
        PyObject *name = nullptr;  // owned
    };
    static Entry entries[32];
    Entry &entry = entries[(reinterpret_cast<std::uintptr_t>(name) >> 3) % std::size(entries)];
    if (entry.text == name && entry.name) {
        const char *held = PyUnicode_AsUTF8(entry.name);  // the str's own bytes: no copy
        if (held && std::strcmp(held, name) == 0) return py::reinterpret_borrow<py::object>(entry.name);
        if (!held) throw py::error_already_set();
    }
    PyObject *made = PyUnicode_InternFromString(name);
    if (!made) throw py::error_already_set();
    PyObject *before = entry.name;
    entry = Entry{name, made};
    Py_XDECREF(before);
    return py::reinterpret_borrow<py::object>(made);
}

}  // namespace

// A module outside the package that sys.modules does not hold whole is imported under the lock of
// the libraries' first imports (library_imports.hpp): the package's threads never meet inside a
// library's first import, which the libraries do not survive.
py::module_ import_module(const char *name) {
    if (is_own_module(name)) return import_with_retries(name);
    py::object text = module_name_str(name);
    // the common case: a module that sys.modules holds whole, imported as any import of ours was
    // (through the import statement's hook), its name made once
    if (held_whole(text.ptr())) {
        py::module_ found = detail::import_whole(text.ptr());
        if (detail::take_over_body(found.ptr()) < 0) throw py::error_already_set();
        return found;
    }
    const LibraryImport one_at_a_time(name);
    // a Ctrl-C that the library's import loses on its way out still reaches the caller (lost_interrupts.hpp)
    InterruptsNoted interrupts;
    try {
        py::module_ module = import_with_retries(name);
        interrupts.pass_lost(nullptr);
        return module;
    } catch (py::error_already_set &e) {
        interrupts.pass_lost(&e);
        throw;
    }
}

py::object import_attr(const char *module, const char *name) {
    return import_module(module).attr(name);
}

py::object super(py::handle cls, py::handle self) {
    return import_module("builtins").attr("super")(cls, self);
}

ClassBuilder::ClassBuilder(py::module_ m, std::string name, std::vector<py::object> bases, std::string doc)
    : module_(std::move(m)), name_(std::move(name)) {
    py::tuple b(bases.size());
    for (size_t i = 0; i < bases.size(); ++i) b[i] = bases[i];
    bases_ = b;
    py::tuple prepared = import_module("types").attr("prepare_class")(name_, bases_);
    meta_ = prepared[0];
    ns_ = prepared[1];
    kwargs_ = py::dict(prepared[2]);
    ns_["__module__"] = module_name(module_);
    ns_["__qualname__"] = name_;
    if (!doc.empty()) ns_["__doc__"] = doc;
}

std::string ClassBuilder::mangle(const std::string &attr) const {
    if (attr.size() > 2 && attr.compare(0, 2, "__") == 0 &&
        !(attr.size() > 4 && attr.compare(attr.size() - 2, 2, "__") == 0) && attr.find('.') == std::string::npos) {
        std::string cls = name_;
        size_t k = cls.find_first_not_of('_');
        if (k == std::string::npos) return attr;
        return "_" + cls.substr(k) + attr;
    }
    return attr;
}

ClassBuilder &ClassBuilder::init(std::string_view sig, const Defaults &defaults, InitHook after,
                                 const std::string &doc) {
    Signature parsed = Signature::parse(sig, defaults);
    std::vector<std::string> names;
    std::vector<std::size_t> from;
    for (size_t i = 1; i < parsed.params.size(); ++i) {
        const auto &p = parsed.params[i];
        if (p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword) continue;
        names.push_back(p.name);
        from.push_back(i);
    }
    return init_storing(sig, defaults, names, from, std::move(after), doc);
}

ClassBuilder &ClassBuilder::init_storing(std::string_view sig, const Defaults &defaults,
                                         const std::vector<std::string> &names, const std::vector<std::size_t> &from,
                                         InitHook after, const std::string &doc) {
    Signature parsed = Signature::parse(sig, defaults);
    if (parsed.params.empty() || parsed.params[0].kind == ParamKind::KeywordOnly)
        throw std::logic_error(name_ + ".__init__ needs self as its first parameter");
    std::vector<std::pair<size_t, py::object>> stored;
    for (size_t k = 0; k < names.size(); ++k)
        stored.emplace_back(from[k], py::reinterpret_steal<py::object>(PyUnicode_InternFromString(names[k].c_str())));
    auto impl = [stored = std::move(stored), after = std::move(after)](Args &a) -> py::object {
        PyObject *self = a.self().ptr();
        for (const auto &[i, key] : stored)
            if (PyObject_SetAttr(self, key.ptr(), a[i].ptr()) != 0) throw py::error_already_set();
        if (after) after(a);
        return py::none();
    };
    FunctionSpec fdef;
    fdef.name = "__init__";
    fdef.qualname = name_ + ".__init__";
    fdef.module = module_name(module_);
    fdef.doc = doc;
    fdef.signature = std::move(parsed);
    fdef.impl = std::move(impl);
    add("__init__", make_function(std::move(fdef)));
    return *this;
}

ClassBuilder &ClassBuilder::init_unlisted(std::string_view sig, const std::string &doc) {
    py::object fn = make("__init__", sig, [](Args &) {}, doc, {});
    py::object inspect = import_module("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list listed;
    listed.append(parameter("self", parameter.attr("POSITIONAL_OR_KEYWORD")));
    fn.attr("__signature__") = inspect.attr("Signature")(listed);
    add("__init__", fn);
    return *this;
}

Defaults declared_defaults(const DeclaredSignature &sig) {
    Defaults defaults;
    for (const ParamDefault &d : sig.defaults) {
        if (d.kind == ParamDefault::Kind::Fresh) {
            auto make = d.fresh.make;
            defaults.add(Factory{py::cpp_function([make]() { return make(); }), d.fresh.display});
        } else {
            defaults.add(d.kind == ParamDefault::Kind::None ? py::object(py::none()) : d.value);
        }
    }
    return defaults;
}

void ClassBuilder::append_doc(const std::string &section) {
    if (section.empty()) return;
    std::string doc;
    if (ns_.contains("__doc__") && !ns_["__doc__"].is_none()) doc = py::str(ns_["__doc__"]).cast<std::string>();
    ns_["__doc__"] = doc.empty() ? section : doc + "\n\n" + section;
}

ClassBuilder &ClassBuilder::init_declared(const DeclaredSignature &sig, InitHook after, const std::string &doc) {
    init_storing(sig.text, declared_defaults(sig), sig.stored, sig.stored_from, std::move(after), doc);
    append_doc(sig.doc_section);
    return *this;
}

ClassBuilder &ClassBuilder::abstract_method(const std::string &name, std::string_view sig, const std::string &doc) {
    std::string qual = name_ + "." + name;
    FunctionSpec fdef;
    fdef.name = name;
    fdef.qualname = qual;
    fdef.module = module_name(module_);
    fdef.doc = doc;
    fdef.signature = Signature::parse(sig);
    fdef.impl = [qual](Args &) -> py::object {
        raise(PyExc_NotImplementedError, qual);
    };
    py::object fn = make_function(std::move(fdef));
    fn.attr("__isabstractmethod__") = true;
    add(name, fn);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const std::string &name, py::object value) {
    add(name, std::move(value));
    return *this;
}

ClassBuilder &ClassBuilder::class_kwarg(const std::string &name, py::object value) {
    kwargs_[py::str(name)] = std::move(value);
    return *this;
}

void ClassBuilder::add(const std::string &name, py::object value) {
    if (finished_) throw std::logic_error("class " + name_ + " is already created");
    ns_[py::str(mangle(name))] = std::move(value);
}

py::object ClassBuilder::wrap(const char *builtin, py::object fn) {
    return import_module("builtins").attr(builtin)(fn);
}

py::object ClassBuilder::make_property(py::object getter, py::object setter, const std::string &doc) {
    py::object prop = import_module("builtins").attr("property");
    return prop(getter, setter, py::none(), doc.empty() ? py::object(py::none()) : py::object(py::str(doc)));
}

py::object ClassBuilder::finish() {
    if (finished_) throw std::logic_error("class " + name_ + " is already created");
    finished_ = true;
    py::object cls = meta_(name_, bases_, ns_, **kwargs_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

py::object exception_class(py::module_ &m, const std::string &name, py::handle base, const std::string &doc) {
    ClassBuilder c(m, name, {py::reinterpret_borrow<py::object>(base)}, doc);
    return c.finish();
}

py::object exception_class(py::module_ &m, const std::string &name, py::handle base, const std::string &doc,
                           std::string_view sig, ExceptionMessage message, const Defaults &defaults) {
    ClassBuilder c(m, name, {py::reinterpret_borrow<py::object>(base)}, doc);
    py::object base_init = base.attr("__init__");
    c.def(
        "__init__", sig,
        [base_init, message = std::move(message)](Args &a) { base_init(a.self(), message(a)); }, {},
        defaults);
    py::object newobj = import_attr("copyreg", "__newobj__");
    c.def("__reduce__", "(self)", [newobj](py::object self) {
        py::tuple args = self.attr("args");
        py::tuple items(args.size() + 1);
        items[0] = py::type::of(self);
        for (size_t i = 0; i < args.size(); ++i) items[i + 1] = args[i];
        py::object state = self.attr("__dict__");
        return py::make_tuple(newobj, items, py::len(state) ? state : py::object(py::none()));
    });
    return c.finish();
}

void update_wrapper(py::handle wrapper, py::handle wrapped) {
    import_attr("functools", "update_wrapper")(wrapper, wrapped);
    py::object signature;
    try {
        signature = import_attr("inspect", "signature")(wrapped);
    } catch (py::error_already_set &e) {
        // Callables without a signature (some builtins) keep the wrapper's own.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return;
        throw;
    }
    wrapper.attr("__signature__") = signature;
}

std::optional<py::object> try_getattr(py::handle obj, const char *name) {
    py::object value = attr_or(obj, name, py::handle());  // the one read of objects.hpp
    if (value) return value;
    return std::nullopt;
}

std::optional<py::object> try_import_attr(const char *module, const char *name) {
    py::object mod;
    try {
        mod = import_module(module);
    } catch (py::error_already_set &e) {
        if (module_missing(e)) return std::nullopt;
        throw;
    }
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object require_import_attr(const char *module, const char *name, const std::string &library,
                               const std::string &purpose) {
    auto fail = [&](py::error_already_set &e) {
        std::string text = purpose + " needs " + library + ", which cannot be imported (" +
                           py::str(e.value()).cast<std::string>() + ")";
        py::raise_from(e, PyExc_ImportError, text.c_str());
        throw py::error_already_set();
    };
    py::object mod;
    try {
        mod = import_module(module);
    } catch (py::error_already_set &e) {
        if (!module_missing(e)) throw;
        fail(e);
    }
    try {
        return mod.attr(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        fail(e);
    }
    return {};  // not reached
}

}  // namespace zentra::py
