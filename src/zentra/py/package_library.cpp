#include "zentra/py/package_library.hpp"
#include "zentra/py/gil.hpp"

#include <dlfcn.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/py/errors.hpp"

namespace zentra::py {

namespace {

struct Opened {
    void *handle = nullptr;
    std::string failure;
};

// The libraries opened so far, by file.  Only ever taken without the GIL: a thread that holds the
// mutex may wait in the loader's lock, which a thread that waits for the GIL may hold.
std::mutex g_mutex;  // (constant-initialised: no guard)
std::map<std::string, Opened> &opened() {
    static std::map<std::string, Opened> all;  // first reached with the mutex held, without the GIL
    return all;
}

// ---------------------------------------------------------------- the tests' hold
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
std::string g_hold_file;  // the file whose next open is held ("" none)
bool g_held = false;
std::atomic<int> g_inside{0};

void hold_if_asked(const char *file) {
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    if (g_hold_file.empty() || g_hold_file != file) return;
    g_hold_file.clear();
    g_held = true;
    g_hold_changed.notify_all();
    g_hold_changed.wait(lock, [] { return !g_held; });
}

struct Inside {
    Inside() { g_inside.fetch_add(1); }
    ~Inside() { g_inside.fetch_sub(1); }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
};

}  // namespace

void *package_library_symbol(const char *file, const char *symbol, const char *what) {
    const std::string dir = py::cast<std::string>(zentra::py::import_module("zentra_ts_libs").attr("__path__")[py::int_(0)]);
    std::string failure;
    void *address = nullptr;
    {
        // dlopen and dlsym wait for the loader's lock, which another thread may hold while it
        // waits for the GIL (a threadpoolctl scan); the lock here is only ever taken without it
        ::zentra::py::WithoutGil outside;
        const Inside inside;
        std::lock_guard<std::mutex> lock(g_mutex);
        auto [it, fresh] = opened().try_emplace(file);
        Opened &lib = it->second;
        if (fresh) {
            hold_if_asked(file);
            const std::string path = dir + "/_lib/" + file;
            lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!lib.handle) {
                const char *why = dlerror();
                lib.failure = std::string("the LibTorch ") + what + " library cannot be loaded (" + path +
                              "): " + (why ? why : "unknown error");
            } else if (void *set = dlsym(lib.handle, "zentra_set_interrupt_hook")) {
                // a library with loops of its own watches for Ctrl-C through the same hook
                reinterpret_cast<void (*)(::zentra::parallel::InterruptHook)>(set)(::zentra::parallel::interrupt_hook());
            }
        }
        if (lib.handle) {
            address = dlsym(lib.handle, symbol);
            if (!address) failure = std::string("the LibTorch ") + what + " library has no " + symbol;
        } else {
            failure = lib.failure;
        }
    }
    if (!address) raise(PyExc_ImportError, failure);
    return address;
}

namespace detail {

void hold_next_open(const char *file) {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold_file = file;
    g_held = false;
}

bool open_held() {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    return g_held;
}

int threads_at_opens() { return g_inside.load(); }

void release_held_open() {
    {
        std::lock_guard<std::mutex> lock(g_hold_mutex);
        g_held = false;
        g_hold_file.clear();
    }
    g_hold_changed.notify_all();
}

}  // namespace detail

}  // namespace zentra::py
