// Shared libraries of the package's _lib folder that modules open on first use (the LibTorch
// layers, so that importing a module never loads LibTorch).
//
//   constinit const zp::LibrarySymbol<CreateNetwork> kCreate{kNetworkLibrary, kCreateNetworkSymbol, "network"};
//   ... CreateNetwork create = kCreate(); ...
//
// The open lets the GIL go (the loader's lock may be held by a thread that waits for the GIL), so a
// symbol is never the initialiser of a C++ static (a function-local static, std::call_once): a second
// thread that reached that static with the GIL held would wait in its guard for the first, which
// waits in the open for the GIL.  A LibrarySymbol is constant-initialised at namespace scope (no
// guard) and finds its symbol on each use until one has found it; two threads' first uses both ask,
// and the open is made once: the second waits for the first's open in a wait of the package's
// (import_waits.hpp: a Ctrl-C ends it, and the thread that ends the interpreter is refused at once).
//
// The program's end waits for an open in flight, 10 s at most, after the interpreter has ended and
// before exit() runs the exit handlers (the destructors of the statics that the open is making among
// them); after that it goes on as before.
#pragma once

#include <atomic>

namespace zentra::py {

// The address of `symbol` in zentra_ts_libs/_lib/<file>, which is opened once per process
// (and never closed).  ImportError "the LibTorch <what> library cannot be loaded (...)" or
// "the LibTorch <what> library has no <symbol>" when either step fails.  Needs the GIL, and lets it
// go while it opens the library or waits for another thread's open (KeyboardInterrupt when a signal
// handler raises meanwhile).
void *package_library_symbol(const char *file, const char *symbol, const char *what);

// `symbol` of the package library `file`, as a `Fn`, found on first use (see above).
template <class Fn>
class LibrarySymbol {
public:
    constexpr LibrarySymbol(const char *file, const char *symbol, const char *what) noexcept
        : file_(file), symbol_(symbol), what_(what) {}
    LibrarySymbol(const LibrarySymbol &) = delete;
    LibrarySymbol &operator=(const LibrarySymbol &) = delete;

    // Needs the GIL (see package_library_symbol).
    Fn operator()() const {
        void *found = address_.load(std::memory_order_acquire);
        if (!found) {
            found = package_library_symbol(file_, symbol_, what_);
            address_.store(found, std::memory_order_release);
        }
        return reinterpret_cast<Fn>(found);
    }

private:
    const char *file_;
    const char *symbol_;
    const char *what_;
    mutable std::atomic<void *> address_{nullptr};
};

namespace detail {

// For the tests of two threads' first use of a library: the next open of `file` waits, the GIL let
// go, until release_held_open(); whether an open is held so; how many threads are at the opens of
// package_library_symbol (opening, or waiting for another thread's open).
void hold_next_open(const char *file);
bool open_held();
int threads_at_opens();
void release_held_open();

// For the tests of the program's end: whether the end has begun to wait for an open in flight;
// whether a thread is inside an open; the end's wait made `seconds` long (10 s: the program's), so
// that a test does not judge how fast a starved machine opens LibTorch.
bool end_waits_for_an_open();
bool open_in_flight();
void end_waits_at_most(double seconds);

}  // namespace detail

}  // namespace zentra::py
