#include "zentra/py/library_imports.hpp"

#include <pybind11/pybind11.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>
#include <algorithm>

#include "zentra/parallel/interrupt.hpp"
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

bool is_own_module(std::string_view name) {
    const std::string_view top = name.substr(0, name.find('.'));
    std::string_view own(ZENTRA_OWN_TOP_LEVEL);
    while (!own.empty()) {
        const std::size_t comma = own.find(',');
        if (own.substr(0, comma) == top) return true;
        if (comma == std::string_view::npos) break;
        own.remove_prefix(comma + 1);
    }
    return false;
}

bool held_whole(const char *name) {
    PyObject *modules = PyImport_GetModuleDict();                                 // borrowed
    PyObject *module = modules ? PyDict_GetItemString(modules, name) : nullptr;  // borrowed
    if (!module) return false;
    py::handle found = module;
    py::object found_by = attr_or(found, "__spec__", py::none());  // how the import found it
    if (found_by.is_none()) return true;
    py::object initializing = attr_or(found_by, "_initializing", py::bool_(false));
    const int running = PyObject_IsTrue(initializing.ptr());
    if (running < 0) throw py::error_already_set();
    return running == 0;
}

LibraryImport::LibraryImport() {
    install_fork_handler();
    const unsigned long me = PyThread_get_thread_ident();
    if (take_now(*g_state, me)) return;
    for (;;) {
        {
            py::gil_scoped_release outside;
            State &s = *g_state;
            std::unique_lock<std::mutex> lock(s.mutex);
            s.waiting.push_back(me);
            const bool taken = s.freed.wait_for(lock, ::zentra::parallel::kHookInterval, [&] { return s.owner == 0; });
            s.waiting.erase(std::find(s.waiting.begin(), s.waiting.end(), me));
            if (taken) {
                s.owner = me;
                s.depth = 1;
                return;
            }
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
    State &s = *g_state;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.owner != PyThread_get_thread_ident() || s.depth == 0) return;
        if (--s.depth != 0) return;
        s.owner = 0;
    }
    s.freed.notify_all();
}

}  // namespace zentra::py
