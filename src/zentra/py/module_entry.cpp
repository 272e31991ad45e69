#include "zentra/py/module_entry.hpp"

#include <forward_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py::detail {

namespace {

namespace pyd = pybind11::detail;
using Translators = std::forward_list<pybind11::ExceptionTranslator>;

// The classes of bodies that failed, kept for the rest of the process: never released, pybind11
// never runs its release of a class's registration for them (which would drop the C++ type's entry
// of the class registered in their place), an instance of one that outlives the failure (a value a
// body stored in a static before it failed) is released through the class's own type data, and a
// registry keyed by class address (the engine's names of its classes) never sees such an address
// again for another class.
std::vector<PyObject *> &kept_failed_classes() {
    static auto *kept = new std::vector<PyObject *>();
    return *kept;
}

std::size_t count(const Translators &list) { return static_cast<std::size_t>(std::distance(list.begin(), list.end())); }

// Drops every translator that comes again later in `list`: the first copy gets every error the
// later one would, and passes on the same.
void drop_repeated(Translators &list) {
    std::unordered_set<pybind11::ExceptionTranslator> seen;
    for (auto before = list.before_begin(), it = list.begin(); it != list.end();) {
        if (seen.insert(*it).second) {
            before = it++;
        } else {
            it = list.erase_after(before);
        }
    }
}

// What pybind11 holds before a module body runs, to undo what a failed body registered.
class Registrations {
public:
    Registrations(const char *module_name, pyd::local_internals &module_locals)
        : module_name_(module_name), module_locals_(module_locals) {
        auto &internals = pyd::get_internals();
        for (const auto &entry : internals.registered_types_py) classes_before_.insert(entry.first);
        translators_before_ = count(internals.registered_exception_translators);
        library_local_translators_before_ = count(pyd::get_local_internals().registered_exception_translators);
        module_local_translators_before_ = count(module_locals_.registered_exception_translators);
    }

    // After a failed body (with its error set, which stays): the C++ side of every class the body
    // itself registered is dropped, the class and its type data kept.
    void forget_classes() {
        pybind11::error_scope keep_the_error;
        auto &internals = pyd::get_internals();
        for (const auto &[type, infos] : internals.registered_types_py) {
            if (classes_before_.count(type) != 0) continue;
            // a registered class has its own type data; other entries list the pybind11 bases of
            // a Python class, which pybind11 drops with the class
            if (infos.size() != 1 || infos[0]->type != type || !made_by_body(type)) continue;
            pyd::type_info *info = infos[0];
            const std::type_index cpp_type(*info->cpptype);
            if (info->module_local) {
                drop_entry(pyd::get_local_internals().registered_types_cpp, cpp_type, info);
                drop_entry(module_locals_.registered_types_cpp, cpp_type, info);
            } else {
                drop_entry(internals.registered_types_cpp, cpp_type, info);
            }
            Py_INCREF(type);
            kept_failed_classes().push_back(reinterpret_cast<PyObject *>(type));
        }
    }

    // After any body: a translator it registered again is kept at one place.  One that a failed
    // body registered stays: it is a plain function, and its registration may be once per process
    // (std::call_once), which the next import would not make again.
    void drop_repeated_translators() {
        auto &internals = pyd::get_internals();
        if (count(internals.registered_exception_translators) > translators_before_)
            drop_repeated(internals.registered_exception_translators);
        auto &library_locals = pyd::get_local_internals().registered_exception_translators;
        if (count(library_locals) > library_local_translators_before_) drop_repeated(library_locals);
        auto &module_locals = module_locals_.registered_exception_translators;
        if (&module_locals != &library_locals && count(module_locals) > module_local_translators_before_)
            drop_repeated(module_locals);
    }

private:
    // Whether `type` belongs to the module being made (a class of another module's body, one the
    // body imported, stays registered whatever becomes of this body): pybind11 names a class
    // "<module>.<name>" and gives it the module's name as __module__ when it makes it (a body may
    // change either later, hardly both).
    bool made_by_body(PyTypeObject *type) const {
        const std::string_view full(type->tp_name);
        if (full.size() > module_name_.size() + 1 && full.compare(0, module_name_.size(), module_name_) == 0 &&
            full[module_name_.size()] == '.' && full.find('.', module_name_.size() + 1) == std::string_view::npos)
            return true;
        PyObject *module = PyDict_GetItemString(type->tp_dict, "__module__");  // borrowed; sets no error
        return module && PyUnicode_Check(module) &&
               PyUnicode_CompareWithASCIIString(module, module_name_.c_str()) == 0;
    }

    static void drop_entry(pyd::type_map<pyd::type_info *> &map, const std::type_index &cpp_type,
                           const pyd::type_info *info) {
        auto it = map.find(cpp_type);
        if (it != map.end() && it->second == info) map.erase(it);
    }

    std::string module_name_;
    pyd::local_internals &module_locals_;
    std::unordered_set<PyTypeObject *> classes_before_;
    std::size_t translators_before_ = 0;
    std::size_t library_local_translators_before_ = 0;
    std::size_t module_local_translators_before_ = 0;
};

// What the error `error` of a module body says went wrong: its text (its class's name when it has
// none); for the error of a body of ours that failed in turn (a module the body imports), what that
// one says, so that the text names the library once however deep the module that needs it.
pybind11::object what_went_wrong(pybind11::handle error) {
    auto said = pybind11::reinterpret_steal<pybind11::object>(PyObject_Str(error.ptr()));
    if (!said) drop_error();
    if (!said || PyUnicode_GetLength(said.ptr()) <= 0) return pybind11::str(Py_TYPE(error.ptr())->tp_name);
    // a body of ours that failed says "cannot import <its module>: <what went wrong>"
    if (!Py_IS_TYPE(error.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_ImportError))) return said;
    PyObject *name = reinterpret_cast<PyImportErrorObject *>(error.ptr())->name;  // borrowed
    if (!name || !PyUnicode_Check(name)) return said;
    auto ours = pybind11::reinterpret_steal<pybind11::object>(PyUnicode_FromFormat("cannot import %U: ", name));
    if (!ours) throw pybind11::error_already_set();
    const Py_ssize_t length = PyUnicode_GetLength(said.ptr()), prefix = PyUnicode_GetLength(ours.ptr());
    const Py_ssize_t starts = PyUnicode_Tailmatch(said.ptr(), ours.ptr(), 0, prefix, -1);
    if (starts < 0) throw pybind11::error_already_set();
    if (starts == 0 || length <= prefix) return said;
    auto rest = pybind11::reinterpret_steal<pybind11::object>(PyUnicode_Substring(said.ptr(), prefix, length));
    if (!rest) throw pybind11::error_already_set();
    return rest;
}

// Sets the error of the module `m` whose body failed with the error `e` (an Exception): the
// ImportError "cannot import <module>: <what went wrong>", its `name` the module's, raised from `e`.
void set_body_error(pybind11::error_already_set &e, const pybind11::module_ &m) {
    try {
        PyObject *name = PyModule_GetNameObject(m.ptr());
        if (!name) throw pybind11::error_already_set();
        auto held = pybind11::reinterpret_steal<pybind11::object>(name);
        auto text = pybind11::reinterpret_steal<pybind11::object>(
            PyUnicode_FromFormat("cannot import %U: %U", name, what_went_wrong(e.value()).ptr()));
        if (!text) throw pybind11::error_already_set();
        pybind11::object error =
            pybind11::reinterpret_borrow<pybind11::object>(PyExc_ImportError)(text, pybind11::arg("name") = held);
        raise_object_from(e, error);
    } catch (pybind11::error_already_set &failed) {
        failed.restore();  // (an interrupt that came meanwhile goes on as itself)
    }
}

bool run_body(pybind11::module_ &m, void (*body)(pybind11::module_ &), bool (*passes)(), bool prepare) {
    try {
        pybind11::options options;
        options.disable_function_signatures();
        if (prepare) prepare_module(m);
        body(m);
        fix_star_import(m);
        return true;
    } catch (pybind11::error_already_set &e) {
        if (!is_exception(e) || (passes && passes())) {
            e.restore();
        } else if (from_keyboard_interrupt(e.value())) {
            try {
                raise_interrupt_from(e);
            } catch (pybind11::error_already_set &interrupt) {
                interrupt.restore();
            }
        } else {
            set_body_error(e, m);
        }
        return false;
    } catch (const ::zentra::parallel::Interrupted &) {
        restore_interrupt_error();
        return false;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return false;
    }
}

// The module each body made, by its module's definition: kept for the rest of the process, as a
// module of one phase keeps a copy of its namespace.
std::unordered_map<PyModuleDef *, PyObject *> &made_modules() {
    static auto *made = new std::unordered_map<PyModuleDef *, PyObject *>();
    return *made;
}

// A module made again after its entry left sys.modules takes the namespace of the first (the import
// system's own entries, the record of how it was found and its loader, are the new module's).
int take_namespace(PyObject *module, PyObject *first) {
    PyObject *to = PyModule_GetDict(module);      // borrowed
    PyObject *from = PyModule_GetDict(first);     // borrowed
    if (!to || !from) return -1;
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(from, &pos, &key, &value);) {
        if (PyUnicode_Check(key) && (PyUnicode_CompareWithASCIIString(key, "__spec__") == 0 ||
                                     PyUnicode_CompareWithASCIIString(key, "__loader__") == 0))
            continue;
        if (PyDict_SetItem(to, key, value) != 0) return -1;
    }
    return 0;
}

// The bodies about to run or running, by module (read and written with the GIL held): the thread
// that runs each, and whether it has begun.  A body waits, before it begins, for the packages above
// its module that another thread is making; the thread that makes one of them and needs the module
// meanwhile runs the body itself (take_over_body).
struct Body {
    unsigned long thread;
    bool begun;
};

std::unordered_map<PyObject *, Body> &bodies() {
    static auto *all = new std::unordered_map<PyObject *, Body>();
    return *all;
}

// Waits for each package above the module `name` whose body another thread is running, once whole:
// the import of a package in sys.modules waits on that package's own import lock while its body
// runs (a wait the import system gives up, and answers with the package as it is, when the thread
// making the package waits for this one; a package this thread makes is not waited for).
int wait_for_packages(const char *name) {
    const std::string_view path(name);
    for (std::size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
        PyObject *package_name = PyUnicode_FromStringAndSize(name, static_cast<Py_ssize_t>(dot));
        if (!package_name) return -1;
        PyObject *package = PyImport_GetModule(package_name);
        Py_DECREF(package_name);
        if (package) {
            Py_DECREF(package);
        } else if (PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

// Whether another thread of the interpreter may be running Python (an import among it): else no
// package above a module is being made by another thread, and no thread can take a body over.
bool other_threads() {
    PyThreadState *me = PyThreadState_Get();
    PyThreadState *head = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(me));
    return head != me || PyThreadState_Next(head) != nullptr;
}

// The making of a module in an interpreter other than the main one (refuse_subinterpreter).
PyObject *refuse_making(PyObject *found_by, PyModuleDef *) {
    PyObject *name = PyObject_GetAttrString(found_by, "name");
    if (!name) return nullptr;
    PyObject *origin = PyObject_GetAttrString(found_by, "origin");
    if (origin) {
        PyObject *message = PyUnicode_FromFormat(
            "zentra_ts_libs runs in the main interpreter only: %S cannot be imported in a subinterpreter", name);
        if (message) {
            PyErr_SetImportError(message, name, origin);
            Py_DECREF(message);
        }
        Py_DECREF(origin);
    }
    Py_DECREF(name);
    return nullptr;
}

PyModuleDef_Slot refusing_slots[] = {{Py_mod_create, reinterpret_cast<void *>(&refuse_making)}, {0, nullptr}};
PyModuleDef refusing_def = {PyModuleDef_HEAD_INIT, "zentra_ts_libs", nullptr, 0, nullptr, refusing_slots,
                            nullptr, nullptr, nullptr};

}  // namespace

PyObject *refuse_subinterpreter() { return PyModuleDef_Init(&refusing_def); }

bool body_waits_for_a_package(PyObject *module) {
    if (bodies().empty()) return false;
    auto found = bodies().find(module);
    return found != bodies().end() && !found->second.begun && found->second.thread != PyThread_get_thread_ident();
}

int take_over_body(PyObject *module) {
    if (bodies().empty()) return 0;
    auto found = bodies().find(module);
    const unsigned long me = PyThread_get_thread_ident();
    if (found == bodies().end() || found->second.begun || found->second.thread == me) return 0;
    PyModuleDef *def = PyModule_GetDef(module);
    if (!def) return PyErr_Occurred() ? -1 : 0;
    const Body waiting = found->second;
    found->second = Body{me, true};
    if (PyModule_ExecDef(module, def) == 0) return 0;
    // the waiting thread still waits: it runs the body once it goes on, unless this thread's next
    // try does first
    if (made_modules().find(def) == made_modules().end()) bodies().emplace(module, waiting);
    return -1;
}

int run_module_body(PyObject *module, void (*body)(pybind11::module_ &), bool (*passes)(), bool prepare,
                    pybind11::detail::local_internals &module_locals) {
    PyModuleDef *def = PyModule_GetDef(module);
    if (!def) return -1;
    if (auto found = made_modules().find(def); found != made_modules().end())
        return found->second == module ? 0 : take_namespace(module, found->second);
    const char *name = PyModule_GetName(module);
    if (!name) return -1;
    const unsigned long me = PyThread_get_thread_ident();
    if (auto found = bodies().find(module);
        other_threads() && (found == bodies().end() || found->second.thread != me)) {
        // (a body this thread took over from the thread that waits below runs at once)
        bodies()[module] = Body{me, false};
        const int waited = wait_for_packages(name);
        auto mine = bodies().find(module);
        const bool taken = mine != bodies().end() && mine->second.thread != me;
        if (!taken && mine != bodies().end()) bodies().erase(mine);
        if (waited < 0) return -1;
        // made meanwhile by the thread that made the package (or still being made there: that
        // thread goes on with it as the import system's other thread would)
        if (auto made = made_modules().find(def); made != made_modules().end())
            return made->second == module ? 0 : take_namespace(module, made->second);
        if (taken) return 0;
        bodies()[module] = Body{me, true};
    }
    struct Ended {
        PyObject *module;
        ~Ended() {
            if (!bodies().empty()) bodies().erase(module);
        }
    } ended{module};
    Registrations before(name, module_locals);
    auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
    const bool made = run_body(m, body, passes, prepare);
    if (!made) before.forget_classes();
    before.drop_repeated_translators();
    if (!made) return -1;
    Py_INCREF(module);
    made_modules().emplace(def, module);
    return 0;
}

}  // namespace zentra::py::detail
