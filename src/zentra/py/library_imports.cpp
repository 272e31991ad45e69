#include "zentra/py/library_imports.hpp"
#include "zentra/py/gil.hpp"

#include <pybind11/pybind11.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>
#include <algorithm>
#include <array>
#include <string_view>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/py/import_waits.hpp"
#include "zentra/py/objects.hpp"

#ifndef ZENTRA_OWN_TOP_LEVEL
#error "ZENTRA_OWN_TOP_LEVEL (the build's own top-level packages) must be defined"
#endif

namespace zentra::py {

namespace py = pybind11;

namespace {

// The lock: the thread that holds it (0: none) and how often it took it.  The mutex is held only
// for a few instructions, never across a wait for the GIL.
struct State {
    std::mutex mutex;
    std::condition_variable freed;
    unsigned long owner = 0;
    unsigned depth = 0;
    std::vector<unsigned long> waiting;  // the threads that wait for it, or for another's import
};

State *g_state = new State();  // never released: a thread may still wait on it at exit
Holder g_holder;               // the holder, for the import system's deadlock check (the GIL held)

// In a forked child the thread that held the lock is gone: the child begins with a lock of its
// own (the parent's mutex may have been held by a thread that the child has not).
extern "C" void lock_of_a_forked_child() {
    State *fresh = new State();
    const unsigned long me = PyThread_get_thread_ident();
    if (g_state->owner == me) {
        fresh->owner = me;
        fresh->depth = g_state->depth;
    }
    g_state = fresh;
}

void install_fork_handler() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, lock_of_a_forked_child); });
}

// Takes the lock without waiting: true when this thread holds it now.
bool take_now(State &s, unsigned long me) {
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.owner == me) {
        ++s.depth;
        return true;
    }
    if (s.owner != 0) return false;
    s.owner = me;
    s.depth = 1;
    return true;
}

}  // namespace

// The build's own top-level packages, read off ZENTRA_OWN_TOP_LEVEL ("a,b,c") as the library is built.
constexpr std::size_t own_count() {
    std::size_t count = 1;
    for (const char c : std::string_view(ZENTRA_OWN_TOP_LEVEL)) count += c == ',';
    return count;
}

constexpr std::array<std::string_view, own_count()> own_names() {
    std::array<std::string_view, own_count()> names{};
    std::string_view own(ZENTRA_OWN_TOP_LEVEL);
    for (std::string_view &name : names) {
        const std::size_t comma = own.find(',');
        name = own.substr(0, comma);
        own.remove_prefix(comma == std::string_view::npos ? own.size() : comma + 1);
    }
    return names;
}

constexpr auto kOwnTopLevel = own_names();

bool is_own_module(std::string_view name) {
    const std::string_view top = name.substr(0, name.find('.'));
    for (const std::string_view own : kOwnTopLevel)
        if (own == top) return true;
    return false;
}

PyObject *held_whole(PyObject *name) {
    // as the import statement looks (the record of how the import found the module, read without
    // making an error when it has none, as a built-in module's record has no `_initializing`)
    static PyObject *const found_by_key = PyUnicode_InternFromString("__spec__");
    static PyObject *const initializing_key = PyUnicode_InternFromString("_initializing");
    if (!found_by_key || !initializing_key) throw py::error_already_set();
    PyObject *modules = PyImport_GetModuleDict();                                   // borrowed
    PyObject *module = modules ? PyDict_GetItemWithError(modules, name) : nullptr;  // borrowed
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    PyObject *found_by = nullptr;
    if (PyModule_Check(module)) {
        PyObject *namespace_ = PyModule_GetDict(module);  // borrowed
        found_by = namespace_ ? PyDict_GetItemWithError(namespace_, found_by_key) : nullptr;  // borrowed
        Py_XINCREF(found_by);
    } else if (_PyObject_LookupAttr(module, found_by_key, &found_by) < 0) {
        throw py::error_already_set();
    }
    if (!found_by) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return module;
    }
    PyObject *initializing = nullptr;
    const int found = found_by == Py_None ? 0 : _PyObject_LookupAttr(found_by, initializing_key, &initializing);
    Py_DECREF(found_by);
    if (found < 0) throw py::error_already_set();
    if (found == 0) return module;
    const int running = PyObject_IsTrue(initializing);
    Py_DECREF(initializing);
    if (running < 0) throw py::error_already_set();
    return running == 0 ? module : nullptr;
}

LibraryImport::LibraryImport(const char *name) {
    install_fork_handler();
    const unsigned long me = PyThread_get_thread_ident();
    if (take_now(*g_state, me)) {
        g_holder.set(me);
        return;
    }
    // a wait the import system's deadlock check sees (import_waits.hpp)
    ThreadWait wait(PyExc_ImportError, std::string("import '") + name + "'",
                    "another thread is inside a library's first import", name);
    for (;;) {
        // a loop of waits of ours only (the holder waits for something this thread holds): this
        // import goes on beside the holder's rather than wait for good
        if (wait.wait_for(g_holder) == ThreadWait::Loop::ours) {
            held_ = false;
            return;
        }
        {
            ::zentra::py::WithoutGil outside;
            State &s = *g_state;
            std::unique_lock<std::mutex> lock(s.mutex);
            s.waiting.push_back(me);
            const bool taken = s.freed.wait_for(lock, ::zentra::parallel::kHookInterval, [&] { return s.owner == 0; });
            s.waiting.erase(std::find(s.waiting.begin(), s.waiting.end(), me));
            if (taken) {
                s.owner = me;
                s.depth = 1;
            }
        }
        if (g_state->owner == me) {
            g_holder.set(me);
            return;
        }
        // the interpreter runs the signal handlers on the main thread only (elsewhere this is 0)
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

namespace detail {

bool waits_in_an_import(unsigned long thread) {
    State &s = *g_state;
    std::lock_guard<std::mutex> guard(s.mutex);
    return std::find(s.waiting.begin(), s.waiting.end(), thread) != s.waiting.end();
}

WaitingForAnImport::WaitingForAnImport() {
    State &s = *g_state;
    std::lock_guard<std::mutex> guard(s.mutex);
    s.waiting.push_back(PyThread_get_thread_ident());
}

WaitingForAnImport::~WaitingForAnImport() {
    State &s = *g_state;
    std::lock_guard<std::mutex> guard(s.mutex);
    const auto found = std::find(s.waiting.begin(), s.waiting.end(), PyThread_get_thread_ident());
    if (found != s.waiting.end()) s.waiting.erase(found);
}

}  // namespace detail

LibraryImport::~LibraryImport() {
    if (!held_) return;
    State &s = *g_state;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.owner != PyThread_get_thread_ident() || s.depth == 0) return;
        if (--s.depth != 0) return;
    }
    {
        py::error_scope kept;  // (an error in flight goes on)
        try {
            g_holder.set(0);
        } catch (py::error_already_set &) {
        }
    }
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.owner = 0;
    }
    s.freed.notify_all();
}

}  // namespace zentra::py
