// Stopping a long loop on a pending interrupt (Ctrl-C).
//
// A loop that may run longer than about a second calls check_interrupt() at least every 0.1 s
// of its work (an epoch's batch, a solver's sweep, a block of a scan):
//
//   for (std::int64_t s = 0; s < sweeps; ++s) {
//       zentra::parallel::check_interrupt();
//       ...
//   }
//
// On the thread that called in (any thread that is not a pool worker) it asks the interrupt
// hook, at most once every kHookInterval; the binding vocabulary installs a hook that runs
// Python's signal handlers (src/zentra/py/interrupts.hpp), and without one (plain C++ callers,
// the kernel tests) nothing is ever pending.  On a pool worker it asks whether its loop has
// been stopped: a chunk that threw, or a caller that found an interrupt while it waited; the
// caller running chunks of its own loop asks both, so a failed worker chunk stops it too.  Either
// way a pending interrupt throws Interrupted, which leaves the loop like any other exception
// (the pool rethrows it in the caller once every worker has left), and the vocabulary turns it
// into the error the signal handler raised (KeyboardInterrupt for Ctrl-C).
//
// Interrupted is no std::exception on purpose: handlers that turn a failed step into a result
// (`catch (const std::exception &)`) let it pass.  A `catch (...)` that does not rethrow must
// rethrow Interrupted first.
#pragma once

#include <signal.h>

#include <chrono>
#include <initializer_list>

namespace zentra::parallel {

struct Interrupted {};

// True when an interrupt is pending; called with no lock held, on the thread that called in.
using InterruptHook = bool (*)();

// The least time between two calls of the hook on one thread.
inline constexpr std::chrono::milliseconds kHookInterval{40};

// Installs the hook (nullptr: none); process-wide.
void set_interrupt_hook(InterruptHook hook);
// The hook installed (nullptr: none), for a library with a copy of this file of its own (the
// LibTorch layer, opened apart) to install too.
InterruptHook interrupt_hook();

// Throws Interrupted when an interrupt is pending (see above).
void check_interrupt();

// The same test without the throw: true when check_interrupt() would throw.
bool interrupt_pending();

// The signals `held` (SIGINT by default) held back on the calling thread while the scope lives:
// one that arrives meanwhile is taken by another thread or stays pending, and is delivered when
// the scope ends; none is lost.  A process forked meanwhile by this thread (and a thread it
// starts) keeps them blocked, across exec too.
class SignalsHeld {
  public:
    explicit SignalsHeld(std::initializer_list<int> held = {SIGINT});
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

  private:
    sigset_t previous_;
};

namespace detail {
// The stop flag (a std::atomic<bool>) of the loop a pool worker runs chunks of; nullptr after.
void set_worker_stop_flag(const void *flag);
// The same for the thread that started the loop, while it runs chunks of it: it looks at the
// flag and still asks the hook.
void set_caller_stop_flag(const void *flag);
// Asks the hook now, unthrottled (a caller waiting on its workers); false without a hook.
bool ask_hook_now();
}  // namespace detail

}  // namespace zentra::parallel
