#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/lazy_globals_list.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zentra/py/builder.hpp"
#include "zentra/parallel/interrupt.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/import_waits.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/required_library.hpp"

namespace zentra::py {

py::object LazyGlobal::value() const {
    if (make) return make();
    py::object v = zentra::py::import_module(module);
    return attr ? py::object(v.attr(attr)) : v;
}

void lazy_globals(py::module_ &m, std::initializer_list<LazyGlobal> names) {
    lazy_globals(m, std::vector<LazyGlobal>(names));
}

namespace {

// The names being made, so that a second thread reading a name another thread is making waits
// for that one object (a class made twice would leave instances of a class the module no
// longer names).  The thread making a name may read it again (a maker that reads its own name
// makes it anew rather than wait for itself).  Threads are named by their ident
// (threading.get_ident()), as the import system names them.
struct Making {
    std::mutex mutex;
    std::condition_variable done;
    std::multiset<std::pair<std::string, unsigned long>> running;

    // The record of each name's maker, for the import system's deadlock check, which reads it only
    // while a thread waits for that name: so it is written by each waiter before its wait, and by a
    // maker that ends while a record names a maker (the GIL held, as the check reads it).
    std::map<std::string, Holder> holders;
    std::size_t recorded = 0;  // how many records name a maker

    // A thread other than this one that makes `name`, else 0.  The mutex held.
    unsigned long maker_elsewhere(const std::string &name) const {
        const unsigned long me = PyThread_get_thread_ident();
        for (const auto &[n, id] : running)
            if (n == name && id != me) return id;
        return 0;
    }
    // The GIL held: `name`'s record names a thread that makes it (0: none).
    Holder &record_maker(const std::string &name) {
        unsigned long maker = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto &[n, id] : running)
                if (n == name) {
                    maker = id;
                    break;
                }
        }
        Holder &holder = holders[name];
        const bool named = holder.owner() != 0;
        holder.set(maker);
        recorded = recorded + (maker != 0) - named;
        return holder;
    }
};

// Waits, the GIL let go, until no other thread makes `name`; the signal handlers run on the main
// thread every kHookInterval meanwhile.  The wait is one the import system's deadlock check sees
// (import_waits.hpp): a maker that waits for a module whose body this thread runs is let go on with
// that module as it is.  False when the wait would close a loop of waits of ours only (the maker
// waits for a name this thread makes): the caller makes the name itself, as one thread would.
bool wait_for_maker(Making &making, const std::string &module_name, const std::string &name) {
    ThreadWait wait(PyExc_ImportError, "make the name '" + name + "' of module '" + module_name + "'",
                    "another thread is making it", module_name);
    for (;;) {
        unsigned long maker;
        {
            std::lock_guard<std::mutex> lock(making.mutex);
            maker = making.maker_elsewhere(name);
        }
        if (maker == 0) return true;
        if (wait.wait_for(making.record_maker(name)) == ThreadWait::Loop::ours) return false;
        {
            ::zentra::py::WithoutGil release;
            std::unique_lock<std::mutex> lock(making.mutex);
            making.done.wait_for(lock, ::zentra::parallel::kHookInterval,
                                 [&] { return making.maker_elsewhere(name) == 0; });
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

using Table = std::shared_ptr<const std::vector<LazyGlobal>>;

// The table of each module with lazy globals, by its namespace (modules live for the process);
// read and written with the GIL held.
std::map<PyObject *, Table> &tables() {
    static auto *all = new std::map<PyObject *, Table>();
    return *all;
}

// The entry of `name` in the table of the module of namespace `module_dict`, or null.
const LazyGlobal *lazy_entry(PyObject *module_dict, const char *name) {
    const auto found = tables().find(module_dict);
    if (found == tables().end()) return nullptr;
    for (const LazyGlobal &g : *found->second)
        if (std::string_view(g.name) == name) return &g;
    return nullptr;
}

// How many lazy names this thread is making, one inside another's maker.
thread_local int making_here = 0;
struct MakingHere {
    MakingHere() { ++making_here; }
    ~MakingHere() { --making_here; }
    MakingHere(const MakingHere &) = delete;
    MakingHere &operator=(const MakingHere &) = delete;
};

}  // namespace

namespace detail {

void fix_star_import(py::module_ &m) {
    py::dict module_dict = m.attr("__dict__");
    auto found = tables().find(module_dict.ptr());
    if (found == tables().end() || module_dict.contains("__all__")) return;
    py::list names;
    for (auto item : module_dict) {
        if (!py::isinstance<py::str>(item.first) || item.first.cast<std::string>().starts_with('_')) continue;
        names.append(item.first);
    }
    for (const LazyGlobal &g : *found->second)
        if (g.in_star_import && !module_dict.contains(g.name)) names.append(py::str(g.name));
    module_dict["__all__"] = names;
}

}  // namespace detail

bool is_lazy_name(py::handle m, const char *name) {
    return PyModule_Check(m.ptr()) && lazy_entry(PyModule_GetDict(m.ptr()), name);
}

bool is_instance_of_global(const py::module_ &m, py::handle obj, const char *name) {
    py::dict module_dict = m.attr("__dict__");
    if (!module_dict.contains(name))
        if (const LazyGlobal *g = lazy_entry(module_dict.ptr(), name);
            g && g->module && g->attr && cannot_derive_unloaded(obj, g->module, g->attr))
            return false;
    const int r = PyObject_IsInstance(obj.ptr(), m.attr(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void import_now_if_ours(const char *module) {
    if (std::string_view(module).starts_with("zentra_ts_libs.")) zentra::py::import_module(module);
}

void lazy_globals(py::module_ &m, std::vector<LazyGlobal> names) {
    for (const LazyGlobal &g : names)
        if (g.find_at_load && g.module) require_module(g.module);
    auto table = std::make_shared<const std::vector<LazyGlobal>>(std::move(names));
    auto making = std::make_shared<Making>();
    // Extension modules live for the process, so the hook may hold their namespace.
    py::dict module_dict = m.attr("__dict__");
    const std::string module_name = m.attr("__name__").cast<std::string>();
    tables()[module_dict.ptr()] = table;

    def(m, "__getattr__", "(name)",
        [table, module_dict, module_name, making](std::string name) -> py::object {
            for (const LazyGlobal &g : *table) {
                if (name != g.name) continue;
                py::str key(name);
                const unsigned long me = PyThread_get_thread_ident();
                bool waiting = false;
                {
                    std::lock_guard<std::mutex> lock(making->mutex);
                    waiting = making->maker_elsewhere(name) != 0;
                    if (!waiting) making->running.emplace(name, me);
                }
                if (waiting) {
                    if (wait_for_maker(*making, module_name, name) && module_dict.contains(key)) return module_dict[key];
                    {
                        std::lock_guard<std::mutex> lock(making->mutex);
                        making->running.emplace(name, me);
                    }
                    // a thread that waits for this name now waits for this thread
                    if (making->recorded > 0) making->record_maker(name);
                }
                struct Done {
                    Making &state;
                    std::pair<std::string, unsigned long> entry;
                    ~Done() {
                        {
                            std::lock_guard<std::mutex> lock(state.mutex);
                            state.running.erase(state.running.find(entry));
                        }
                        if (state.recorded > 0) {
                            py::error_scope kept;  // (the maker's error goes on)
                            try {
                                state.record_maker(entry.first);
                            } catch (py::error_already_set &) {
                            }
                        }
                        state.done.notify_all();
                    }
                } finished{*making, {name, me}};
                py::object value;
                try {
                    const MakingHere here;
                    value = g.value();
                } catch (py::error_already_set &e) {
                    try {
                        // a module that cannot be imported (not an import that an interrupt broke)
                        if (!g.module || !module_missing(e)) throw;
                        raise_from(e, PyExc_AttributeError,
                                   "module '" + module_name + "' has no attribute '" + name + "': its module '" +
                                       g.module + "' cannot be imported (" + py::str(e.value()).cast<std::string>() +
                                       ")");
                    } catch (py::error_already_set &failed) {
                        // a `from module import name` statement would drop the AttributeError for an
                        // ImportError of its own: it gets that one raised from it instead (a name that a
                        // maker reads is no statement's, whatever the frame it runs under)
                        if (making_here > 0 || !failed.matches(PyExc_AttributeError) || !at_from_import(g.name, module_dict))
                            throw;
                        return imported_from(failed, module_dict, g.name);
                    }
                }
                // a value stored meanwhile (by the maker itself, as a class builder does, or by a caller) is kept
                if (module_dict.contains(key)) return module_dict[key];
                module_dict[key] = value;
                return value;
            }
            raise(PyExc_AttributeError, "module '" + module_name + "' has no attribute '" + name + "'");
        },
        "Makes a module-level name on its first read.");
    def(m, "__dir__", "()",
        [table, module_dict]() {
            py::list out(module_dict.attr("keys")());
            for (const LazyGlobal &g : *table)
                if (!module_dict.contains(g.name)) out.append(py::str(g.name));
            if (PyList_Sort(out.ptr()) != 0) throw py::error_already_set();
            return out;
        },
        "The module's names, the ones not made yet included.");
}

}  // namespace zentra::py
