/*
 * Tells a thread whether to stop, from the stop flag of the loop whose chunks it runs and from a
 * process-wide hook. The pool sets the flag pointer before a thread works on a job and clears it
 * afterwards, since the flag lives inside that job.
 */
#include "zentra/parallel/interrupt.hpp"

#include <pthread.h>

#include <atomic>

namespace zentra::parallel {

namespace {

std::atomic<InterruptHook> g_hook{nullptr};

thread_local const std::atomic<bool> *t_stop = nullptr;  // the loop whose chunks the thread runs
thread_local bool t_worker = false;                       // a pool worker: it never asks the hook
thread_local std::chrono::steady_clock::time_point t_last_asked{};

bool ask_hook_throttled() {
    const InterruptHook hook = g_hook.load(std::memory_order_acquire);
    if (!hook) return false;
    const auto now = std::chrono::steady_clock::now();
    // Asked at 100 ms, the hook is skipped at 130 and asked again at 140; a skipped call answers
    // false even with an interrupt pending.
    if (now - t_last_asked < kHookInterval) return false;
    t_last_asked = now;
    return hook();
}

}  // namespace

SignalsHeld::SignalsHeld(std::initializer_list<int> held) {
    sigset_t set;
    sigemptyset(&set);
    for (int signum : held) sigaddset(&set, signum);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

// Restores the whole earlier mask, so a signal already blocked before the scope stays blocked.
SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook, std::memory_order_release); }

InterruptHook interrupt_hook() { return g_hook.load(std::memory_order_acquire); }

bool interrupt_pending() {
    if (t_stop) {
        if (t_stop->load(std::memory_order_relaxed)) return true;
        if (t_worker) return false;
    }
    return ask_hook_throttled();
}

void check_interrupt() {
    if (interrupt_pending()) throw Interrupted{};
}

namespace detail {

void set_worker_stop_flag(const void *flag) {
    t_stop = static_cast<const std::atomic<bool> *>(flag);
    t_worker = flag != nullptr;
}

void set_caller_stop_flag(const void *flag) {
    t_stop = static_cast<const std::atomic<bool> *>(flag);
    t_worker = false;
}

bool ask_hook_now() {
    const InterruptHook hook = g_hook.load(std::memory_order_acquire);
    if (!hook) return false;
    // Counts as an asking, so the throttled path on this thread waits a full interval after it.
    t_last_asked = std::chrono::steady_clock::now();
    return hook();
}

}  // namespace detail

}  // namespace zentra::parallel
