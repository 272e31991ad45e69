#include "zentra/py/package_library.hpp"
#include "zentra/py/gil.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/import_waits.hpp"

namespace zentra::py {

namespace {

// A library of the _lib folder: opened by the first thread that comes to it, which the others wait for.
struct Library {
    void *handle = nullptr;
    std::string failure;
    bool tried = false;        // opened, or failed (handle or failure set)
    unsigned long opener = 0;  // the thread inside the open (0: none)
    Holder holder;             // the opener, for the import system's deadlock check (the GIL held)
};

// The libraries so far, by file, and how many opens are in flight.  The mutex is held for a few
// instructions only, never across an open or a wait for the GIL, so it is taken with the GIL held.
struct Opens {
    std::mutex mutex;
    std::condition_variable ended;  // an open ended (or was given up)
    std::map<std::string, Library> libraries;
    int in_flight = 0;
};

Opens *g_opens = new Opens();  // never released: the end and waiting threads read it at exit

// How long the program's end waits for an open in flight (the README's Threads section says it).
constexpr std::chrono::milliseconds kOpenAtTheEnd{10000};
std::atomic<std::chrono::milliseconds::rep> g_end_wait{kOpenAtTheEnd.count()};  // (the tests' limit)
std::atomic<bool> g_end_waits{false};

// Run by the interpreter's end after the interpreter is gone (Py_AtExit) and before exit() runs the
// exit handlers, among them the destructors of the statics of LibTorch that a thread inside the open
// may still be making: exit() destroying what the open's initialisers are using crashes the program.
// The opener needs no GIL to end its open; it then stays at its take-back, as the end leaves it.
extern "C" void wait_for_opens_at_the_end() {
    Opens &opens = *g_opens;
    std::unique_lock<std::mutex> lock(opens.mutex);
    if (opens.in_flight == 0) return;
    g_end_waits.store(true);
    opens.ended.wait_for(lock, std::chrono::milliseconds(g_end_wait.load()), [&] { return opens.in_flight == 0; });
}

// In a forked child the threads inside an open are gone: the child begins with opens of its own (a
// library open in the parent is open in the child too, and its open there hands back the same handle).
extern "C" void opens_of_a_forked_child() { g_opens = new Opens(); }

// Once per process, the GIL held, before the first open.
void install_end_wait() {
    static std::atomic<bool> done{false};  // (constant-initialised: no guard)
    if (done.exchange(true)) return;
    Py_AtExit(&wait_for_opens_at_the_end);  // a full table of exit functions leaves the end as it was
    ::pthread_atfork(nullptr, nullptr, &opens_of_a_forked_child);
}

// This thread's claim of an open: given up when the open does not end (an error on the way), so that
// a waiting thread makes it.
class Claim {
public:
    Claim(Opens &opens, Library &lib) : opens_(opens), lib_(lib) {}
    ~Claim() {
        if (!open_) return;
        end([](Library &) {});
    }
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;

    template <class Set>
    void end(Set set) {
        {
            std::lock_guard<std::mutex> guard(opens_.mutex);
            set(lib_);
            lib_.opener = 0;
            --opens_.in_flight;
        }
        open_ = false;
        opens_.ended.notify_all();
    }

private:
    Opens &opens_;
    Library &lib_;
    bool open_ = true;
};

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

// Opens the library claimed by this thread, the GIL let go: dlopen waits for the loader's lock, which
// another thread may hold while it waits for the GIL (a threadpoolctl scan).
void open_library(Claim &claim, const std::string &path, const char *file, const char *what) {
    const ::zentra::py::WithoutGil outside;
    const Inside inside;
    hold_if_asked(file);
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string failure;
    if (!handle) {
        const char *why = dlerror();
        failure = std::string("the LibTorch ") + what + " library cannot be loaded (" + path + "): " +
                  (why ? why : "unknown error");
    } else if (void *set = dlsym(handle, "zentra_set_interrupt_hook")) {
        // a library with loops of its own watches for Ctrl-C through the same hook
        reinterpret_cast<void (*)(::zentra::parallel::InterruptHook)>(set)(::zentra::parallel::interrupt_hook());
    }
    // ended before the take-back, which the interpreter's end may keep for good
    claim.end([&](Library &l) {
        l.handle = handle;
        l.failure = std::move(failure);
        l.tried = true;
    });
}

}  // namespace

void *package_library_symbol(const char *file, const char *symbol, const char *what) {
    install_end_wait();
    const unsigned long me = PyThread_get_thread_ident();
    Opens &opens = *g_opens;
    Library *lib = nullptr;
    // A wait for another thread's open: the GIL let go, the signal handlers run on the main thread
    // every kHookInterval, and seen by the import system's deadlock check (import_waits.hpp).  On the
    // thread that ends the interpreter it raises at once.
    std::optional<ThreadWait> wait;
    std::optional<Inside> waiting;
    for (;;) {
        bool mine = false;
        {
            std::lock_guard<std::mutex> guard(opens.mutex);
            if (!lib) lib = &opens.libraries[file];
            if (lib->tried) break;
            if (lib->opener == 0) {
                lib->opener = me;
                ++opens.in_flight;
                mine = true;
            }
        }
        if (mine) {
            waiting.reset();
            Claim claim(opens, *lib);
            // (read by the opener only: a waiter, or a finaliser at the end, imports nothing here)
            const std::string dir =
                py::cast<std::string>(zentra::py::import_module("zentra_ts_libs").attr("__path__")[py::int_(0)]);
            lib->holder.set(me);
            open_library(claim, dir + "/_lib/" + file, file, what);
            lib->holder.set(0);
            break;
        }
        if (!wait) {
            wait.emplace(PyExc_ImportError, std::string("open the LibTorch ") + what + " library",
                         "another thread is opening it");
            waiting.emplace();
        }
        // a loop of waits of ours only cannot go through the opener, which waits for nothing of ours
        wait->wait_for(lib->holder);
        {
            ::zentra::py::WithoutGil outside;
            std::unique_lock<std::mutex> lock(opens.mutex);
            opens.ended.wait_for(lock, ::zentra::parallel::kHookInterval, [&] { return lib->tried || lib->opener == 0; });
        }
        // the interpreter runs the signal handlers on the main thread only (elsewhere this is 0)
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (!lib->handle) raise(PyExc_ImportError, lib->failure);
    void *address = nullptr;
    {
        // dlsym waits for the loader's lock too
        const ::zentra::py::WithoutGil outside;
        address = dlsym(lib->handle, symbol);
    }
    if (!address) raise(PyExc_ImportError, std::string("the LibTorch ") + what + " library has no " + symbol);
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

bool end_waits_for_an_open() { return g_end_waits.load(); }

void end_waits_at_most(double seconds) {
    g_end_wait.store(static_cast<std::chrono::milliseconds::rep>(seconds * 1000.0));
}

bool open_in_flight() {
    Opens &opens = *g_opens;
    std::lock_guard<std::mutex> guard(opens.mutex);
    return opens.in_flight > 0;
}

}  // namespace detail

}  // namespace zentra::py
