#include "zentra/py/workers.hpp"
#include "zentra/py/gil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/convert.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py {

namespace py = pybind11;

namespace {

// The count as a Python int when `v` is an integer (bools and numpy integers included), else null.
py::object integer_of(py::handle v) {
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (is_numpy_bool(v)) {
        const int truth = PyObject_IsTrue(v.ptr());
        if (truth < 0) throw py::error_already_set();
        return py::bool_(truth == 1);
    }
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) return py::object();
    PyObject *index = PyNumber_Index(v.ptr());
    if (!index) {
        drop_error();  // an array, say: a pool the package starts refuses it (capped_workers)
        return py::object();
    }
    return py::reinterpret_steal<py::object>(index);
}

// True on a thread while it starts the package's workers: a process forked meanwhile by the
// thread blocks SIGINT first thing (multiprocessing's resource tracker unblocks SIGINT on the
// starting thread when it starts itself, so the starting thread's own mask is not enough).
thread_local bool t_starting_workers = false;

// ---- interrupts held back while the main thread starts workers
//
// Python's C handler of a signal only notes it, and the main thread runs the Python handler (for
// SIGINT the one that raises KeyboardInterrupt) at its next step.  While the main thread starts
// workers, SIGINT and SIGTERM (when a handler takes them) go to hold_signal instead, which notes
// them in g_hold; the scope's end puts the handlers back and hands each noted signal to Python
// (PyErr_SetInterruptEx), which then raises it as if it had just come.
//
// The hold is bounded: a start that waits for good (an import that a library's own lock holds, a
// lock on a network file system) would otherwise keep every signal from the program, and from the
// watcher of a launcher, which never learns that one came.  A thread of its own (the guard,
// guard_holds below: no Python in it, every signal blocked on it) is woken by hold_signal; when the
// hold is still on kHeldSignalGrace after the first signal it held, or a second signal has come
// meanwhile, the guard gives the hold up: it puts the handlers back and sends each held signal
// again to the main thread, where the handler in place takes it (Python's, or a launcher's
// note_interrupt, whose watcher then bounds the end as it bounds any other) and the call that
// waits returns EINTR.  The scope's end then hands nothing on.  The main thread and the guard
// claim the end of a hold through g_hold, so that exactly one of them puts the handlers back and
// takes the signals held.
//
// On the main thread the hold takes the place of the signal mask that the other threads starting
// workers keep (keep_sigint_from_this_thread): a signal the guard sends again must reach the main
// thread.  The processes it forks meanwhile still block SIGINT from their first instruction on
// (hold_signals_across_fork blocks it on the forking thread across the fork).

constexpr int kHeldSignals[] = {SIGINT, SIGTERM};

// The state of the main thread's hold, in one word so that a signal, the scope's end and the guard
// change it together: the hold's number (one per hold), its state, the signals it holds (one bit per
// entry of kHeldSignals) and how many signals came during it (counted up to two).  A hold begins
// (the handlers being put aside, the signals that came before raised) before it holds: while it
// begins, hold_signal notes what comes, and the guard cannot give it up yet.
enum HoldState : unsigned { kNoHold = 0, kBeginning = 1, kHolding = 2, kEnding = 3, kGivenUp = 4 };
std::atomic<std::uint64_t> g_hold{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "hold_signal runs in a signal handler");

constexpr HoldState state_of(std::uint64_t word) { return static_cast<HoldState>(word & 7u); }
constexpr unsigned held_of(std::uint64_t word) { return static_cast<unsigned>(word >> 3) & 3u; }
constexpr unsigned count_of(std::uint64_t word) { return static_cast<unsigned>(word >> 5) & 3u; }
constexpr std::uint64_t number_of(std::uint64_t word) { return word >> 8; }
constexpr std::uint64_t hold_word(std::uint64_t number, HoldState state, unsigned held = 0, unsigned count = 0) {
    return number << 8 | std::uint64_t{count & 3u} << 5 | std::uint64_t{held & 3u} << 3 | state;
}
constexpr std::uint64_t with_state(std::uint64_t word, HoldState state) {
    return hold_word(number_of(word), state, held_of(word), count_of(word));
}
// `word` with the signal of entry `k` of kHeldSignals held; one more signal counted when `counted`.
constexpr std::uint64_t with_signal(std::uint64_t word, std::size_t k, bool counted) {
    const unsigned count = counted && count_of(word) < 2 ? count_of(word) + 1 : count_of(word);
    return hold_word(number_of(word), state_of(word), held_of(word) | 1u << k, count);
}

std::size_t held_index(int signum) { return signum == SIGTERM ? 1 : 0; }

// The actions put aside, and which are: written by the one that begins or ends the hold (the main
// thread, the guard once it has claimed the end, a forked child).
struct sigaction g_put_aside[2];
bool g_put_aside_set[2] = {false, false};
pthread_t g_holding_thread;  // the main thread, while it holds

// The guard: its process (a forked child has none until it holds itself), and its wake-up.
std::atomic<pid_t> g_guard_process{0};
sem_t g_guard_wake;
static_assert(std::atomic<pid_t>::is_always_lock_free);

void wake_guard() noexcept {
    if (g_guard_process.load() == ::getpid()) ::sem_post(&g_guard_wake);
}

extern "C" void hold_signal(int signum, siginfo_t *info, void *) {
    const int saved_errno = errno;
    std::uint64_t word = g_hold.load();
    for (;;) {
        const HoldState state = state_of(word);
        if (state == kNoHold || state == kGivenUp) {
            // The hold ended as the signal came: it goes to the action in place now (the one put
            // back), on this thread, once this handler returns, with what the kernel said of it.
            siginfo_t again = *info;
            ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::syscall(SYS_gettid), signum, &again);
            break;
        }
        if (g_hold.compare_exchange_weak(word, with_signal(word, held_index(signum), true))) {
            wake_guard();
            break;
        }
    }
    errno = saved_errno;
}

bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// A thread other than the main one that starts workers blocks SIGINT, and keeps it blocked from then
// on.  Python runs the handlers on the main thread only, and the kernel hands a Ctrl-C sent to the
// process to the main thread when it does not block it, waking its wait (a sleep, a join, a read).  But
// a Ctrl-C not yet taken off the process's queue goes to the first thread that unblocks it meanwhile:
// a thread that put its mask back at the end of every start of workers took the main thread's
// Ctrl-C there, and Python's handler on it only noted the signal, waking no wait of the main thread,
// which slept on until its wait ended by itself.  A thread that never unblocks it takes none.
void keep_sigint_from_this_thread() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void put_back_signal_actions() noexcept {
    for (std::size_t k = 0; k < 2; ++k)
        if (g_put_aside_set[k]) {
            ::sigaction(kHeldSignals[k], &g_put_aside[k], nullptr);
            g_put_aside_set[k] = false;
        }
}

// Claims the end of the hold `number`, when it is still in one of the states from `first` to
// kHolding: true for the one that is to end it (the guard claims a hold that holds only; the scope's
// end one that begins too).
bool claim_the_end(std::uint64_t number, HoldState first) noexcept {
    std::uint64_t word = g_hold.load();
    while (state_of(word) >= first && state_of(word) <= kHolding && number_of(word) == number)
        if (g_hold.compare_exchange_weak(word, with_state(word, kEnding))) return true;
    return false;
}

// The guard's end of the hold `number`: the handlers put back, each held signal sent again to the
// main thread (as a queued signal: a launcher's handler tells the signals its watcher sends again by
// their code, and must not take these for them).
void give_up(std::uint64_t number) noexcept {
    if (!claim_the_end(number, kHolding)) return;  // the scope ended it meanwhile
    put_back_signal_actions();
    const std::uint64_t ended = g_hold.exchange(hold_word(number, kGivenUp));
    for (std::size_t k = 0; k < 2; ++k)
        if (held_of(ended) & 1u << k) ::pthread_sigqueue(g_holding_thread, kHeldSignals[k], sigval{});
}

timespec after(std::chrono::milliseconds wait) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = now.tv_nsec + std::chrono::nanoseconds(wait).count();
    return {now.tv_sec + static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The guard's loop: from the first signal that a hold holds, kHeldSignalGrace for the hold to end,
// or until a second signal comes; then the hold is given up.
[[noreturn]] void guard_holds() {
    for (;;) {
        while (::sem_wait(&g_guard_wake) != 0) {
        }
        const std::uint64_t word = g_hold.load();
        if (state_of(word) != kHolding || held_of(word) == 0) continue;  // nothing held (yet), or over
        const std::uint64_t number = number_of(word);
        const timespec deadline = after(kHeldSignalGrace);
        for (;;) {
            const std::uint64_t now = g_hold.load();
            if (state_of(now) != kHolding || number_of(now) != number) break;
            if (count_of(now) >= 2) {
                give_up(number);
                break;
            }
            if (::sem_clockwait(&g_guard_wake, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT) {
                give_up(number);
                break;
            }
        }
    }
}

// Starts the guard in this process, once (again in a forked child, which has none); on the main
// thread, outside any signal handler.  Without a thread to spare the hold stays unbounded.
void start_guard() {
    if (g_guard_process.load() == ::getpid()) return;
    if (::sem_init(&g_guard_wake, 0, 0) != 0) return;
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);  // the guard takes no signal
    try {
        std::thread(guard_holds).detach();
        g_guard_process = ::getpid();
    } catch (const std::system_error &) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The hold begins: SIGINT and SIGTERM, where a handler takes them, go to hold_signal.
void begin_hold() {
    g_holding_thread = ::pthread_self();
    // noted from the first signal that can reach hold_signal on
    g_hold = hold_word(number_of(g_hold.load()) + 1, kBeginning);
    for (std::size_t k = 0; k < 2; ++k) {
        struct sigaction current {};
        if (::sigaction(kHeldSignals[k], nullptr, &current) != 0) continue;
        // ignored, or the default action: no handler to keep from running
        if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
            continue;
        struct sigaction holding {};
        holding.sa_sigaction = hold_signal;
        sigemptyset(&holding.sa_mask);
        holding.sa_flags = SA_SIGINFO | SA_ONSTACK;
        g_put_aside[k] = current;
        g_put_aside_set[k] = true;
        ::sigaction(kHeldSignals[k], &holding, nullptr);
    }
}

// ... and holds, from now on bounded by the guard (a signal noted while it began included).
void hold() {
    std::uint64_t word = g_hold.load();
    while (!g_hold.compare_exchange_weak(word, with_state(word, kHolding))) {
    }
    if (held_of(word) != 0) wake_guard();
}

// The scope's end of the hold: the handlers put back and the signals held handed to Python, unless
// the guard has given the hold up (then it has sent them again already).  Needs the GIL.
void release_interrupts() {
    const std::uint64_t number = number_of(g_hold.load());
    unsigned held = 0;
    if (claim_the_end(number, kBeginning)) {
        put_back_signal_actions();  // a signal that finds hold_signal still in place meanwhile is noted
        held = held_of(g_hold.exchange(hold_word(number, kNoHold)));
        wake_guard();  // its wait for this hold is over
    } else {
        // The guard is giving the hold up: a few system calls, which need nothing of this thread's
        // (nor the GIL).
        while (state_of(g_hold.load()) == kEnding) std::this_thread::yield();
        g_hold = hold_word(number, kNoHold);
    }
    for (std::size_t k = 0; k < 2; ++k)
        if (held & 1u << k) PyErr_SetInterruptEx(kHeldSignals[k]);
}

// ---- the signals of a forked child
//
// A child forked while a thread starts workers gets the actions of the parent's signals as they
// were before (a forked worker runs no exec that would reset them), and SIGINT blocked from its
// first instruction on (blocked on the forking thread across the fork).
//
// In a launcher (default_signals_in_forked_children), a forked child takes the default actions of
// SIGINT and SIGTERM from its first instruction on (an ignored one stays ignored).  A worker that
// joblib starts runs Python code of the parent's between its fork and its exec (it closes the
// descriptors it does not keep): with the launcher's handlers, a signal sent to the process group
// in that window raised a KeyboardInterrupt in the child, which unwound the copy of the parent's
// stack into the launcher's own ending there: a second line, and the exit functions run twice
// (the pools' temporary folders unregistered from a tracker that had let go of them).  The exec
// would reset the actions to the defaults anyway.  The two signals are held back on the forking
// thread across the fork, so that none comes to the child while it still has the parent's actions.

std::atomic<bool> g_default_signals_in_children{false};
thread_local sigset_t t_mask_before_fork;
thread_local bool t_mask_held = false;

extern "C" void hold_signals_across_fork() {
    sigset_t set;
    sigemptyset(&set);
    if (g_default_signals_in_children.load(std::memory_order_relaxed))
        for (int signum : kHeldSignals) sigaddset(&set, signum);
    if (t_starting_workers) sigaddset(&set, SIGINT);
    if (sigisemptyset(&set)) return;
    t_mask_held = ::pthread_sigmask(SIG_BLOCK, &set, &t_mask_before_fork) == 0;
}

extern "C" void release_signals_after_fork() {
    if (!t_mask_held) return;
    t_mask_held = false;
    ::pthread_sigmask(SIG_SETMASK, &t_mask_before_fork, nullptr);
}

extern "C" void signals_of_a_forked_child() {
    if (state_of(g_hold.load()) != kNoHold) {
        put_back_signal_actions();
        g_hold = hold_word(number_of(g_hold.load()), kNoHold);
    }
    if (g_default_signals_in_children.load(std::memory_order_relaxed))
        for (int signum : kHeldSignals) {
            struct sigaction current {};
            if (::sigaction(signum, nullptr, &current) != 0) continue;
            if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            sigemptyset(&fallback.sa_mask);
            ::sigaction(signum, &fallback, nullptr);
        }
    sigset_t mask;
    if (t_mask_held) mask = t_mask_before_fork;
    else ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    t_mask_held = false;
    if (t_starting_workers) sigaddset(&mask, SIGINT);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);  // a signal that came meanwhile ends the child here
}

void install_fork_handlers() {
    static std::once_flag once;
    std::call_once(once,
                   [] { ::pthread_atfork(hold_signals_across_fork, release_signals_after_fork, signals_of_a_forked_child); });
}

constexpr const char *kRuntime = "zentra_ts_libs._runtime";
constexpr const char *kBackendName = "_PackageWorkers";

// The package's workers are set up by the executor's initializer (zentra_ts_libs._runtime._worker_start:
// each ends when this process is gone).  It is not handed to joblib as an argument: joblib keeps one
// reusable executor only while its calls ask for it with the same arguments, and joblib's own
// default back-end (a library's or the program's own n_jobs call) passes none, so each switch between
// the package's calls and those ended the executor and started a new one, under any other thread's
// call that was using it.  The package's calls ask with joblib's own arguments and share the one
// executor; the workers it starts from then on (for whichever call) run the initializer.
void set_up_workers_of(py::handle executor) {
    if (executor.is_none()) return;
    py::object initializer = attr_or(executor, "_initializer", py::none());
    if (!initializer.is_none()) return;  // ours already, or a library's own (a profiler's), kept
    executor.attr("_initargs") = worker_initargs();
    executor.attr("_initializer") = worker_initializer();
}

// The futures of the batches the back-end's call under way handed to the executor (a list).
constexpr const char *kCallFutures = "_call_futures";

// configure of the package's back-end: joblib's process back-end, its workers started with SIGINT
// blocked and set up as above; a pool that prefers threads gets joblib's thread back-end, as it does
// when no back-end is chosen.
py::object configure(Args &a) {
    py::object self = a.self();
    py::object backends = zentra::py::import_module("joblib._parallel_backends");
    py::object prefer = a["prefer"];
    if (!prefer.is_none() && py::str(prefer).cast<std::string>() == "threads")
        raise_object(backends.attr("FallbackToBackend")(
            backends.attr("ThreadingBackend")(py::arg("nesting_level") = self.attr("nesting_level"))));
    py::dict kw = a.var_kwargs();
    WorkersStarting starting;
    py::object count = backends.attr("LokyBackend").attr("configure")(self, py::arg("n_jobs") = a["n_jobs"],
                                                                     py::arg("parallel") = a["parallel"],
                                                                     py::arg("prefer") = prefer,
                                                                     py::arg("require") = a["require"], **kw);
    set_up_workers_of(attr_or(self, "_workers", py::none()));
    self.attr(kCallFutures) = py::list();
    return count;
}

// True while the pool call of `backend` is being ended on an interrupt.
bool aborting(py::handle backend) {
    py::object parallel = py::getattr(backend, "parallel", py::none());
    return !parallel.is_none() && py::getattr(parallel, "_aborting", py::bool_(false)).cast<bool>();
}

// apply_async of the package's back-end: the first task starts the workers.  A batch that a
// finished one hands out (on the pool's own thread) while an interrupt ends the pool is dropped.
// Any other batch the pool refuses (a pool shut down under the call, say as the interpreter ends) is
// the call's failure: its job is one that raises the pool's error when the call takes its result.
// joblib hands out most batches from the pool's own thread as earlier ones finish, where an error
// raised is only logged: the batch was lost, and the call waited for good for it or, once the next
// batches had gone out, returned the results of the others as if they were all.
py::object apply_async(Args &a) {
    WorkersStarting starting;
    py::object backends = zentra::py::import_module("joblib._parallel_backends");
    try {
        py::object future =
            backends.attr("LokyBackend").attr("apply_async")(a.self(), a["func"], py::arg("callback") = a["callback"]);
        py::object mine = attr_or(a.self(), kCallFutures, py::none());
        if (PyList_Check(mine.ptr())) {
            // the call's futures that are done are of no more account
            py::list kept;
            for (py::handle f : py::reinterpret_borrow<py::list>(mine))
                if (!f.attr("done")().cast<bool>()) kept.append(f);
            kept.append(future);
            a.self().attr(kCallFutures) = kept;
        }
        return future;
    } catch (py::error_already_set &e) {
        pass_interrupts(e);
        if (aborting(a.self()) &&
            e.matches(zentra::py::import_module("joblib.externals.loky.process_executor").attr("ShutdownExecutorError")))
            return py::none();
        py::object refused = zentra::py::import_module("joblib.externals.loky._base").attr("Future")();
        refused.attr("set_exception")(e.value());
        refused.attr("get") = zentra::py::import_module("functools")
                                  .attr("partial")(a.self().attr("wrap_future_result"), refused);
        return refused;
    }
}

// Ends the pool of the executor `workers` whose call is given up, its workers killed all at once,
// and waits (a few seconds at most) for its manager thread to end (below).
void end_pool(py::handle workers);

// True when the executor `workers` holds work of another call than the one of `backend` (another
// thread's, the package's or a library's, on the one reusable executor): its workers are not this
// call's to end.
bool others_use(py::handle backend, py::handle workers) {
    py::object pending = attr_or(workers, "_pending_work_items", py::none());
    if (!PyDict_Check(pending.ptr())) return false;
    py::object mine = attr_or(backend, kCallFutures, py::none());
    py::set ours;
    if (PyList_Check(mine.ptr()))
        for (py::handle f : py::reinterpret_borrow<py::list>(mine)) ours.add(f);
    for (py::handle item : py::list(pending.attr("values")()))
        if (!ours.contains(attr_or(item, "future", py::none()))) return true;
    return false;
}

// The call of `backend` withdraws from an executor that other calls use: its batches not yet begun
// are cancelled (those a worker runs end there, their results dropped), and the workers go on.
void withdraw_call(py::handle backend) {
    py::object mine = attr_or(backend, kCallFutures, py::none());
    if (!PyList_Check(mine.ptr())) return;
    for (py::handle f : py::reinterpret_borrow<py::list>(mine)) f.attr("cancel")();
}

// terminate of the package's back-end, at the end of every pool call: a call that ends in an
// interrupt (Ctrl-C, or SIGTERM in a launcher) ends the workers too, wherever in the call it came;
// joblib ends them itself only when it came while the results were collected, and a pool whose
// queued tasks run on would hold up the end of the process until they are all done.
py::object terminate(Args &a) {
    py::object self = a.self();
    py::object handled = zentra::py::import_module("sys").attr("exc_info")()[py::int_(0)];
    if (!handled.is_none() && PyErr_GivenExceptionMatches(handled.ptr(), PyExc_KeyboardInterrupt)) {
        py::object workers = py::getattr(self, "_workers", py::none());
        py::object parallel = py::getattr(self, "parallel", py::none());
        if (!workers.is_none()) {
            // as joblib aborts: no batch is handed out from here on.  The pool's thread hands one
            // out under the call's lock when another finishes: passing through the lock waits for
            // one in flight (holding it while the pool ends would wait for that thread forever).
            if (!parallel.is_none()) {
                parallel.attr("_aborting") = true;
                py::object lock = py::getattr(parallel, "_lock", py::none());
                if (!lock.is_none()) {
                    lock.attr("acquire")();
                    lock.attr("release")();
                }
            }
            if (others_use(self, workers)) {
                withdraw_call(self);  // another call's work goes on: the pool is not this call's to end
            } else {
                end_pool(workers);
                workers.attr("terminate")(py::arg("kill_workers") = true);
                self.attr("_workers") = py::none();
            }
        }
    }
    return zentra::py::import_module("joblib._parallel_backends").attr("LokyBackend").attr("terminate")(self);
}

// abort_everything of the package's back-end (joblib's answer to a failed or interrupted call): unless
// another call has work in it, its pool is ended, its workers killed at once, all together, before joblib's own ending of the pool
// (which would kill and join them one after the other, and wait for the pool's thread without bound).
py::object abort_everything(Args &a) {
    py::object self = a.self();
    py::object workers = attr_or(self, "_workers", py::none());
    if (!workers.is_none() && others_use(self, workers)) {
        // the executor is shared (one per process), and another call has work in it: this call's
        // batches are withdrawn and the pool stays whole for it (ended as usual at the call's end)
        withdraw_call(self);
        return py::none();
    }
    if (!workers.is_none()) end_pool(workers);
    return zentra::py::import_module("joblib._parallel_backends")
        .attr("LokyBackend")
        .attr("abort_everything")(self, py::arg("ensure_ready") = a["ensure_ready"]);
}

py::object backend_class() {
    py::module_ runtime = zentra::py::import_module(kRuntime);
    if (py::hasattr(runtime, kBackendName)) return runtime.attr(kBackendName);
    py::object loky = zentra::py::import_module("joblib._parallel_backends").attr("LokyBackend");
    ClassBuilder c(runtime, kBackendName, {loky},
                   "joblib's process back-end whose workers start with SIGINT blocked and end when the "
                   "process that started them is gone.");
    c.def("configure", "(self, n_jobs=1, parallel=None, prefer=None, require=None, **kwargs)", configure,
          "Makes (or reuses) the pool: joblib's process back-end, whose workers run the package's\n"
          "initializer.");
    c.def("apply_async", "(self, func, callback=None)", apply_async,
          "Hands a task to the pool, starting its workers with SIGINT blocked.");
    c.def("abort_everything", "(self, ensure_ready=True)", abort_everything,
          "Ends the pool's workers at once; a new pool is made when `ensure_ready`.");
    c.def("terminate", "(self)", terminate,
          "Ends the pool call; the workers too when the call ends in an interrupt.");
    return c.finish();
}

std::atomic<bool> g_watching{false};

// ---- ending the processes of a program
//
// Found through /proc and ended without allocating, without stdio and without locks: a signal
// handler of a launcher ends them too.  A process's descendants are found by their parents: the
// processes whose parent is the process or one found before, scan after scan of /proc until one
// finds none more (a tree is stopped as it is found, so that none of it starts others meanwhile,
// and none of it leaves the tree because its parent was killed first).

// The most processes of a program these steps follow; more are ended (SIGKILL at once) but not
// waited for.
constexpr std::size_t kMostProcesses = 1024;

struct Pids {
    pid_t pid[kMostProcesses];
    std::size_t count = 0;

    bool contains(pid_t p) const noexcept {
        for (std::size_t k = 0; k < count; ++k)
            if (pid[k] == p) return true;
        return false;
    }
    bool add(pid_t p) noexcept {
        if (count == kMostProcesses) return false;
        pid[count++] = p;
        return true;
    }
};

// Appends the decimal digits of `value` to `path` at `at`, without allocating.
void append_number(char (&path)[64], std::size_t &at, unsigned long value) noexcept {
    char digits[24];
    std::size_t n = 0;
    for (; n == 0 || value != 0; value /= 10) digits[n++] = char('0' + value % 10);
    while (n > 0 && at + 1 < sizeof path) path[at++] = digits[--n];
}

void append_text(char (&path)[64], std::size_t &at, const char *text) noexcept {
    while (*text && at + 1 < sizeof path) path[at++] = *text++;
}

// "/proc/<pid>" followed by `tail` ("/stat"), in `path`, without allocating.
void proc_path(char (&path)[64], pid_t pid, const char *tail) noexcept {
    std::size_t at = 0;
    append_text(path, at, "/proc/");
    append_number(path, at, static_cast<unsigned long>(pid));
    append_text(path, at, tail);
    path[at] = '\0';
}

// "/proc/<pid>/task/<tid>/children", in `path`.
void children_path(char (&path)[64], pid_t pid, pid_t tid) noexcept {
    std::size_t at = 0;
    append_text(path, at, "/proc/");
    append_number(path, at, static_cast<unsigned long>(pid));
    append_text(path, at, "/task/");
    append_number(path, at, static_cast<unsigned long>(tid));
    append_text(path, at, "/children");
    path[at] = '\0';
}

// The parent, state and start (clock ticks after boot) of process `pid` from /proc/<pid>/stat
// ("pid (comm) S ppid ... starttime ..."); false when it is gone.
bool process_status(pid_t pid, pid_t &parent, char &state, unsigned long long &start) noexcept {
    char path[64];
    proc_path(path, pid, "/stat");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // the pid, the command name (at most 15 characters) and the 20 fields up to the start time
    char line[768];
    ssize_t got;
    do got = ::read(fd, line, sizeof line - 1);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return false;
    // the command name may hold blanks and ')': the fields start after the last ')'
    const char *p = nullptr;
    for (ssize_t k = 0; k < got; ++k)
        if (line[k] == ')') p = line + k + 1;
    const char *const end = line + got;
    if (!p || end - p < 4 || *p != ' ') return false;
    state = p[1];
    p += 2;
    // fields 4 (the parent) to 22 (the start time), each after one blank
    unsigned long long field[19] = {};
    for (int k = 0; k < 19; ++k) {
        if (p >= end || *p++ != ' ') return false;
        if (p < end && *p == '-') ++p;  // a signed field (the priority, the nice value) counts as read
        bool any = false;
        for (; p < end && *p >= '0' && *p <= '9'; ++p, any = true) field[k] = field[k] * 10 + (*p - '0');
        if (!any) return false;
    }
    parent = static_cast<pid_t>(field[0]);
    start = field[18];
    return true;
}

bool process_status(pid_t pid, pid_t &parent, char &state) noexcept {
    unsigned long long start = 0;
    return process_status(pid, parent, state, start);
}

// Calls `visit(number)` for each decimal number of the file or directory listing at `path` (the
// children list of a thread, the threads of a process); false when it cannot be opened.
template <class Visit>
bool each_number_in_file(const char *path, Visit &&visit) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[1024];
    long value = 0;
    bool any = false;
    for (;;) {
        ssize_t got;
        do got = ::read(fd, chunk, sizeof chunk);
        while (got < 0 && errno == EINTR);
        if (got <= 0) break;
        for (ssize_t k = 0; k < got; ++k) {
            if (chunk[k] >= '0' && chunk[k] <= '9') {
                value = value * 10 + (chunk[k] - '0');
                any = true;
            } else {
                if (any) visit(static_cast<pid_t>(value));
                value = 0;
                any = false;
            }
        }
    }
    if (any) visit(static_cast<pid_t>(value));
    ::close(fd);
    return true;
}

// Calls `visit(entry)` for each numeric entry of the directory `path`; false when it cannot be opened.
template <class Visit>
bool each_numeric_entry(const char *path, Visit &&visit) noexcept {
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(struct dirent64) char entries[8192];
    for (;;) {
        const ssize_t got = ::getdents64(dir, entries, sizeof entries);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            at += entry->d_reclen;
            long number = 0;
            const char *c = entry->d_name;
            for (; *c >= '0' && *c <= '9'; ++c) number = number * 10 + (*c - '0');
            if (*c == '\0' && c != entry->d_name && number > 0) visit(static_cast<pid_t>(number));
        }
    }
    ::close(dir);
    return true;
}

// True when a thread other than the first one of process `pid` is still there (/proc/<pid>/task).
bool other_threads_left(pid_t pid) noexcept {
    char path[64];
    proc_path(path, pid, "/task");
    bool other = false;
    each_numeric_entry(path, [&](pid_t tid) { other = other || tid != pid; });
    return other;
}

// A process that has ended (a zombie waits for its parent, who may still want its status) or is gone,
// by the state read from its stat.  A process whose first thread has ended shows as a zombie while
// its other threads still run (or end): it has ended once they are gone too, and only then can its
// parent take its status, and do the processes it started pass to the nearest subreaper.
bool ended(pid_t pid, char state) noexcept { return (state == 'Z' || state == 'X') && !other_threads_left(pid); }

bool ended(pid_t pid) noexcept {
    pid_t parent = 0;
    char state = 0;
    return !process_status(pid, parent, state) || ended(pid, state);
}

// Whether the kernel lists each thread's children (/proc/<pid>/task/<tid>/children): then a walk
// reads the program's own tree only; without, it reads the parent of every process of /proc.
// 1 yes, 0 no, -1 not known yet.
std::atomic<int> g_children_lists{-1};

bool children_lists() noexcept {
    int known = g_children_lists.load(std::memory_order_relaxed);
    if (known < 0) {
        char path[64];
        children_path(path, ::getpid(), ::getpid());
        known = ::access(path, R_OK) == 0 ? 1 : 0;
        g_children_lists.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

// Calls `visit(child)` for each child of process `pid`: those its threads' children lists give, else
// (a kernel without them) each process of /proc whose parent it is, that parent read before anything
// else.
template <class Visit>
void each_child(pid_t pid, Visit &&visit) noexcept {
    if (children_lists()) {
        char tasks[64];
        proc_path(tasks, pid, "/task");
        each_numeric_entry(tasks, [&](pid_t tid) {
            char path[64];
            children_path(path, pid, tid);
            each_number_in_file(path, visit);
        });
        return;
    }
    each_numeric_entry("/proc", [&](pid_t other) {
        pid_t parent = 0;
        char state = 0;
        if (process_status(other, parent, state) && parent == pid) visit(other);
    });
}

// ---- the processes that were this process's children before the program began
//
// A wrapper script or a container's entry point may start a helper (a log shipper, a port
// forwarder) and then exec the program in its own process: the helper is the program's child from
// the start, and is none of the program's.  note_inherited_children lists them as the program
// begins; a walk from the program's process leaves them and what is below them alone, and so does
// the last step's reaping.  A process that comes to the program later as the reaper of an orphan
// (start_reaping_orphans) comes from one of them too when it was below one of them as the program
// began, or started before the program began or in the same clock tick.

// The processes below them then, each with its start (a number taken again later is another process):
// one of them that comes to the program as an orphan (its parent ended) is none of the program's either.
struct StartedProcesses {
    pid_t pid[kMostProcesses];
    unsigned long long start[kMostProcesses];
    std::size_t count = 0;

    bool contains(pid_t p, unsigned long long at) const noexcept {
        for (std::size_t k = 0; k < count; ++k)
            if (pid[k] == p && start[k] == at) return true;
        return false;
    }
    bool add(pid_t p, unsigned long long at) noexcept {
        if (count == kMostProcesses || contains(p, at)) return false;
        pid[count] = p;
        start[count++] = at;
        return true;
    }
};

Pids g_inherited;
StartedProcesses g_below_inherited;
unsigned long long g_program_start = 0;  // clock ticks after boot when the program began
bool g_inherited_noted = false;

// Whether the child `pid` of this process, started at `start` (clock ticks after boot), is one the
// program started (or one of their descendants that came to it as the reaper of their orphans).
// Starts are counted in clock ticks (10 ms): a process whose start falls in the program's first
// tick started before the program could start any (its interpreter was not up yet), so it came from
// one of the inherited children, started by it just before or after they were noted.
bool started_by_program(pid_t pid, unsigned long long start) noexcept {
    return !g_inherited_noted ||
           (!g_inherited.contains(pid) && !g_below_inherited.contains(pid, start) && start > g_program_start);
}

// Stops the living descendants of the processes of `stopped` (and of this process when
// `from_self`) that are not stopped yet, nor in `spared` or below one that is, and adds them to
// `stopped`.  The children that this process had before the program began stay as they are, and so
// does what is below them.
void stop_below(Pids &stopped, const Pids &spared, bool from_self) noexcept {
    const pid_t self = ::getpid();
    for (int round = 0; round < 20; ++round) {
        bool more = false;
        auto below = [&](pid_t above) {
            each_child(above, [&](pid_t pid) {
                if (pid == self || stopped.contains(pid) || spared.contains(pid)) return;
                pid_t parent = 0;
                char state = 0;
                unsigned long long start = 0;
                // one whose first thread has ended while others run is still there (see ended)
                if (!process_status(pid, parent, state, start) || ended(pid, state)) return;
                if (above == self && !started_by_program(pid, start)) return;
                ::kill(pid, SIGSTOP);
                if (!stopped.add(pid)) ::kill(pid, SIGKILL);  // beyond what is followed: ended unwatched
                more = true;
            });
        };
        if (from_self) below(self);
        for (std::size_t k = 0; k < stopped.count; ++k) below(stopped.pid[k]);
        if (!more) break;
    }
}

// Stops the living descendants of this process but those of `spared` (and below them), and adds
// them to `stopped`.
void stop_descendants(Pids &stopped, const Pids &spared) noexcept { stop_below(stopped, spared, true); }

// Kills the living processes of `processes` (an executor's workers: pid to process) that are children
// of this process, with their descendants, without waiting for their ends.
void kill_process_trees(py::handle processes) {
    if (!py::isinstance<py::dict>(processes)) return;
    Pids roots;
    for (auto item : py::reinterpret_borrow<py::dict>(processes)) {
        if (!py::isinstance<py::int_>(item.first)) continue;
        const long long pid = item.first.cast<long long>();
        if (pid > 0 && pid <= std::numeric_limits<pid_t>::max()) roots.add(static_cast<pid_t>(pid));
    }
    ::zentra::py::WithoutGil outside;  // reads /proc only
    const pid_t self = ::getpid();
    Pids stopped;
    for (std::size_t k = 0; k < roots.count; ++k) {
        pid_t parent = 0;
        char state = 0;
        const pid_t pid = roots.pid[k];
        if (!process_status(pid, parent, state) || parent != self || ended(pid, state)) continue;
        ::kill(pid, SIGSTOP);
        stopped.add(pid);
    }
    stop_below(stopped, Pids{}, false);
    for (std::size_t k = stopped.count; k-- > 0;) ::kill(stopped.pid[k], SIGKILL);  // the deepest first
}

// The executor's manager thread ends the workers (on an abort, a broken pool or a shutdown that kills
// them) one after the other, waiting for each one's end before it kills the next: a wait that grows
// with the pool.  Its kill_workers, for this thread object, first kills them all at once.
void kill_workers_at_once(py::handle workers) {
    py::object manager = attr_or(workers, "_executor_manager_thread", py::none());
    if (manager.is_none() || !callable_attr_or_null(py::type::of(manager), "kill_workers")) return;
    py::weakref thread(manager);  // the thread object does not keep itself alive through its attribute
    manager.attr("kill_workers") = py::cpp_function(
        [thread](py::args args, py::kwargs kwargs) {
            py::object self = thread();
            if (self.is_none()) return;
            kill_process_trees(attr_or(self, "processes", py::none()));
            py::type::of(self).attr("kill_workers")(self, *args, **kwargs);
        },
        py::name("kill_workers"));
}

// True when the thread `thread` (a threading.Thread) runs `code` anywhere in its stack.
bool thread_runs(py::handle thread, py::handle code) {
    py::object ident = attr_or(thread, "ident", py::none());
    if (ident.is_none()) return false;
    py::dict frames = zentra::py::import_module("sys").attr("_current_frames")();
    if (!frames.contains(ident)) return false;
    for (py::object frame = frames[ident]; !frame.is_none(); frame = frame.attr("f_back"))
        if (py::object(frame.attr("f_code")).ptr() == code.ptr()) return true;
    return false;
}

// The manager thread of an executor reads each result from the pool's result pipe whole: once it has
// read a message's header it waits for the rest, which a worker killed in the middle of its write
// never sends.  The read ends only at the end of the pipe, when no process holds its write end any
// more; this process holds one too (the result queue's, which it never writes to).  Once the workers
// are gone, closing it lets the thread's read end: the pool counts as broken, and the thread ends the
// workers and itself.  The thread closes the queue itself once it is past its reads (its last steps,
// join_executor_internals); the descriptor is taken from the connection before it is closed, under the
// GIL, so that neither the thread nor the connection's finalizer closes it (or the file that takes its
// number next) again.  The executor is not used again: it is being shut down.  Needs the GIL.
void close_result_writer(py::handle manager) {
    if (!manager.attr("is_alive")().cast<bool>()) return;
    py::object last_steps = callable_attr_or_null(py::type::of(manager), "join_executor_internals");
    if (last_steps && thread_runs(manager, attr_or(last_steps, "__code__", py::none()))) return;
    py::object writer = attr_or(attr_or(manager, "result_queue", py::none()), "_writer", py::none());
    py::object handle = attr_or(writer, "_handle", py::none());
    if (!PyLong_CheckExact(handle.ptr())) return;
    const int fd = handle.cast<int>();
    writer.attr("_handle") = py::none();
    ::close(fd);
}

// The manager threads of loky's executors that its exit step (run with the exit functions) wakes and
// waits for, without bound: a WeakKeyDictionary, None when no executor was made.  Needs the GIL.
py::object waited_manager_threads() {
    PyObject *module = PyImport_GetModule(py::str("joblib.externals.loky.process_executor").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return attr_or(py::reinterpret_steal<py::object>(module), "_threads_wakeups", py::none());
}

// How long the ending of a pool waits for its manager thread once the workers are gone and the result
// pipe's write end closed: it ends within milliseconds then, and this only bounds the unforeseen.
constexpr double kManagerEndSeconds = 5.0;

// How long the end of an idle pool waits for its workers to take their leave before it ends them.
constexpr double kIdleEndSeconds = 10.0;

// The calling thread kills the workers (and what they started) itself, all at once, whatever its
// manager thread is doing (waiting for the rest of a result, say), then lets that thread's read end
// (close_result_writer) and waits for it, at most kManagerEndSeconds.  A thread still there then is
// left to the end of the process: loky's exit step would wait for it without bound.  `manager` and
// `processes`: the executor's as they were before a shutdown that has let go of them already.
void end_pool(py::handle workers, py::object manager, py::object processes) {
    kill_workers_at_once(workers);
    // no task is taken from here on; the manager thread, woken, ends the workers too
    workers.attr("shutdown")(py::arg("wait") = false, py::arg("kill_workers") = true);
    kill_process_trees(processes);
    if (manager.is_none()) return;
    close_result_writer(manager);
    manager.attr("join")(py::arg("timeout") = kManagerEndSeconds);  // the GIL released meanwhile
    if (!manager.attr("is_alive")().cast<bool>()) return;
    py::object waited = waited_manager_threads();
    if (!waited.is_none()) waited.attr("pop")(manager, py::none());
}

void end_pool(py::handle workers) {
    end_pool(workers, attr_or(workers, "_executor_manager_thread", py::none()), attr_or(workers, "_processes", py::none()));
}

using Clock = std::chrono::steady_clock;

void pause_briefly() noexcept {
    const timespec step{0, 2'000'000};
    ::nanosleep(&step, nullptr);
}

// Waits until every process of `pids` has ended, or `deadline`.
void wait_until_ended(const Pids &pids, Clock::time_point deadline) noexcept {
    for (std::size_t k = 0; k < pids.count; ++k)
        while (!ended(pids.pid[k]) && Clock::now() < deadline) pause_briefly();
}

// Ends every living descendant of this process but those of `spared` (and their own descendants)
// with SIGKILL, and waits until they have ended (at most until `deadline`).
void kill_descendants(const Pids &spared, Clock::time_point deadline) noexcept {
    Pids stopped;
    stop_descendants(stopped, spared);
    for (std::size_t k = 0; k < stopped.count; ++k) ::kill(stopped.pid[k], SIGKILL);
    wait_until_ended(stopped, deadline);
}

// The resource trackers this process started (multiprocessing's, joblib's): they are not workers.
HelperProcesses resource_trackers() {
    HelperProcesses found;
    py::dict modules = zentra::py::import_module("sys").attr("modules");
    for (const char *name : {"multiprocessing.resource_tracker", "joblib.externals.loky.backend.resource_tracker"}) {
        if (!modules.contains(name)) continue;
        try {
            py::object tracker = py::getattr(modules[name], "_resource_tracker", py::none());
            if (tracker.is_none()) continue;
            py::object pid = py::getattr(tracker, "_pid", py::none()), fd = py::getattr(tracker, "_fd", py::none());
            if (!py::isinstance<py::int_>(pid)) continue;
            HelperProcess &helper = found.helper[found.count];
            helper.pid = static_cast<pid_t>(pid.cast<long long>());
            struct stat pipe {};
            if (py::isinstance<py::int_>(fd) && ::fstat(fd.cast<int>(), &pipe) == 0 && S_ISFIFO(pipe.st_mode)) {
                helper.fd = fd.cast<int>();
                helper.device = pipe.st_dev;
                helper.inode = pipe.st_ino;
            }
            ++found.count;
        } catch (py::error_already_set &) {
            PyErr_Clear();
        }
    }
    return found;
}

Pids pids_of(const HelperProcesses &helpers) noexcept {
    Pids pids;
    for (std::size_t k = 0; k < helpers.count; ++k) pids.add(helpers.helper[k].pid);
    return pids;
}

// ---- removals of named semaphores in flight on other threads
//
// A semaphore of multiprocessing's or joblib's is removed by its finalizer, on whichever thread lets
// go of it last (a queue's feeder thread, a pool's manager thread): the name is unlinked, then its
// resource tracker is told.  A process that ends in between leaves the tracker a name it still
// holds and that is gone: once the program has ended, the tracker reports it as leaked and fails to
// remove it, on the program's terminal.

// The code of those removals and of multiprocessing's finalizers, which run them (of the modules
// loaded only).
std::vector<py::object> removal_codes() {
    std::vector<py::object> codes;
    py::dict modules = zentra::py::import_module("sys").attr("modules");
    const char *const places[][3] = {{"multiprocessing.util", "Finalize", "__call__"},
                                     {"multiprocessing.synchronize", "SemLock", "_cleanup"},
                                     {"joblib.externals.loky.backend.synchronize", "SemLock", "_cleanup"}};
    for (const auto &place : places) {
        if (!modules.contains(place[0])) continue;
        try {
            py::object function = modules[place[0]].attr(place[1]).attr(place[2]);
            py::object code = py::getattr(function, "__code__", py::none());
            if (!code.is_none()) codes.push_back(code);
        } catch (py::error_already_set &) {
            PyErr_Clear();
        }
    }
    return codes;
}

// True when a thread other than this one runs one of `codes` (anywhere in its stack).
bool another_thread_runs(const std::vector<py::object> &codes) {
    const unsigned long self = PyThread_get_thread_ident();
    py::dict frames = zentra::py::import_module("sys").attr("_current_frames")();
    for (auto [thread, top] : frames) {
        if (thread.cast<unsigned long>() == self) continue;
        for (py::object frame = py::reinterpret_borrow<py::object>(top); !frame.is_none();
             frame = frame.attr("f_back")) {
            py::object code = frame.attr("f_code");
            for (const py::object &removal : codes)
                if (code.is(removal)) return true;
        }
    }
    return false;
}

}  // namespace

void default_signals_in_forked_children() noexcept {
    g_default_signals_in_children = true;
    install_fork_handlers();
}

namespace {

// The resource trackers as the last start of workers on the main thread found them (helpers_seen).
HelperProcesses g_helpers_seen;
std::atomic<bool> g_helpers_seen_known{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Needs the GIL; the error being raised, if any, stays the one raised.
void note_helpers_seen() {
    py::error_scope keep;
    HelperProcesses found;
    try {
        found = resource_trackers();
    } catch (py::error_already_set &) {
        PyErr_Clear();
    }
    g_helpers_seen_known = false;
    g_helpers_seen = found;
    g_helpers_seen_known = true;
}

}  // namespace

bool hold_for_workers_start(int signum) noexcept {
    if (signum != SIGINT && signum != SIGTERM) return false;
    std::uint64_t word = g_hold.load();
    while (state_of(word) == kHolding)
        if (g_hold.compare_exchange_weak(word, with_signal(word, held_index(signum), false))) {
            wake_guard();
            return true;
        }
    return false;
}

HelperProcesses helpers_seen() noexcept { return g_helpers_seen_known ? g_helpers_seen : HelperProcesses{}; }

WorkersStarting::WorkersStarting() : previous_(t_starting_workers) {
    install_fork_handlers();
    const bool main = on_main_thread();
    if (!previous_ && main && state_of(g_hold.load()) == kNoHold && PyGILState_Check()) {
        note_helpers_seen();
        start_guard();
        begin_hold();
        holding_ = true;
        // one that came before is raised now, before anything starts
        if (PyErr_CheckSignals() != 0) {
            release_interrupts();
            holding_ = false;
            throw py::error_already_set();
        }
        hold();
    }
    // Under the main thread's hold (this scope's or an outer one's, or one given up) the signals stay
    // deliverable to it: the guard may have to send them again.
    if (!main) keep_sigint_from_this_thread();
    else if (state_of(g_hold.load()) == kNoHold) held_.emplace();
    t_starting_workers = true;
}

WorkersStarting::~WorkersStarting() {
    t_starting_workers = previous_;
    // (again: a library's code may have unblocked it meanwhile, as the resource trackers' starts do)
    if (!on_main_thread()) keep_sigint_from_this_thread();
    if (!holding_) return;
    note_helpers_seen();  // the trackers this start has started
    release_interrupts();
}

void end_with_parent(pid_t parent) {
    if (::getppid() != parent) std::_Exit(1);  // orphaned before it started: nobody takes its results
    bool expected = false;
    if (!g_watching.compare_exchange_strong(expected, true)) return;
    std::thread([parent] {
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::_Exit(1);
    }).detach();
}

py::object worker_initializer() { return zentra::py::import_module(kRuntime).attr("_worker_start"); }

py::tuple worker_initargs() { return py::make_tuple(static_cast<long long>(::getpid())); }

void end_workers() {
    const Pids spared = pids_of(resource_trackers());
    // Stopped first, the whole tree: a stopped process starts no other, and one killed before its
    // children were found would leave them to another parent.
    Pids stopped;
    stop_descendants(stopped, spared);
    for (std::size_t k = 0; k < stopped.count; ++k) ::kill(stopped.pid[k], SIGKILL);
    {
        ::zentra::py::WithoutGil outside;  // the wait reads /proc only
        wait_until_ended(stopped, Clock::now() + std::chrono::seconds(5));
    }
    // Each pool's manager thread, which the exit functions wake and wait for, may be waiting for the
    // rest of a result that a worker now gone never sends (close_result_writer).
    py::object waited = waited_manager_threads();
    if (waited.is_none()) return;
    const py::list managers(waited.attr("keys")());
    for (py::handle manager : managers) close_result_writer(manager);
}

HelperProcesses helper_processes() { return resource_trackers(); }

void end_started_processes(const HelperProcesses &helpers) noexcept {
    const pid_t self = ::getpid();
    Pids spared;  // the helpers that are this process's children and still there
    for (std::size_t k = 0; k < helpers.count; ++k) {
        pid_t parent = 0;
        char state = 0;
        const pid_t pid = helpers.helper[k].pid;
        if (process_status(pid, parent, state) && parent == self && state != 'Z' && state != 'X') spared.add(pid);
    }
    kill_descendants(spared, Clock::now() + std::chrono::seconds(5));  // the workers
    // The helpers: this process holds the last writing end of each one's pipe (its workers are
    // gone), and each removes what the program left once that end is closed, then ends.
    Pids told;
    for (std::size_t k = 0; k < helpers.count; ++k) {
        const HelperProcess &helper = helpers.helper[k];
        struct stat pipe {};
        if (spared.contains(helper.pid) && helper.fd >= 0 && ::fstat(helper.fd, &pipe) == 0 &&
            S_ISFIFO(pipe.st_mode) && pipe.st_dev == helper.device && pipe.st_ino == helper.inode) {
            ::close(helper.fd);
            told.add(helper.pid);
        }
    }
    wait_until_ended(told, Clock::now() + std::chrono::seconds(3));
    // what is still there: a helper that took too long, a process started meanwhile
    kill_descendants(Pids{}, Clock::now() + std::chrono::seconds(2));
    // Reaped, every child the program started: its zombie stays in the process group until its parent
    // takes its status, and the program's parent may look at the group as soon as it has the program's.
    // A child whose first thread has ended while others still end cannot be reaped yet, and what it
    // started comes to this process (the subreaper) only once it has; so the children are ended and
    // reaped until none is left (a few milliseconds, at most two seconds).  The children this process
    // had before the program began are neither ended nor waited for.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        bool left = false;
        each_child(self, [&](pid_t pid) {
            pid_t parent = 0;
            char state = 0;
            unsigned long long start = 0;
            if (!process_status(pid, parent, state, start) || parent != self || !started_by_program(pid, start)) return;
            int status = 0;
            pid_t got;
            do got = ::waitpid(pid, &status, WNOHANG);
            while (got < 0 && errno == EINTR);
            if (got != 0) return;  // reaped (or no child of this process any more)
            ::kill(pid, SIGKILL);
            left = true;
        });
        if (!left || Clock::now() >= deadline) break;
        pause_briefly();
    }
}

void start_reaping_orphans() noexcept { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void note_inherited_children() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const unsigned long long per_second = ticks > 0 ? static_cast<unsigned long long>(ticks) : 100;
    g_program_start = static_cast<unsigned long long>(now.tv_sec) * per_second +
                      static_cast<unsigned long long>(now.tv_nsec) / (1'000'000'000ULL / per_second);
    g_inherited.count = 0;
    g_below_inherited.count = 0;
    each_child(::getpid(), [](pid_t pid) { g_inherited.add(pid); });
    // what is below them, level by level (each process once: a pid taken again meanwhile is new)
    Pids level = g_inherited;
    for (int depth = 0; depth < 64 && level.count > 0; ++depth) {
        Pids next;
        for (std::size_t k = 0; k < level.count; ++k)
            each_child(level.pid[k], [&](pid_t pid) {
                pid_t parent = 0;
                char state = 0;
                unsigned long long start = 0;
                if (process_status(pid, parent, state, start) && g_below_inherited.add(pid, start)) next.add(pid);
            });
        level = next;
    }
    g_inherited_noted = true;
}

void finish_semaphore_removals(const std::function<void()> &last_steps) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        if (last_steps) last_steps();
        const std::vector<py::object> codes = removal_codes();
        bool running = false;
        try {
            running = !codes.empty() && another_thread_runs(codes);
        } catch (py::error_already_set &) {
            PyErr_Clear();
        }
        if (!running || std::chrono::steady_clock::now() >= deadline) return;
        ::zentra::py::WithoutGil outside;  // the other thread needs it to go on
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void end_idle_pools() {
    // a process that never made a pool has not loaded the module, and gets none now
    PyObject *module = PyImport_GetModule(py::str("joblib.externals.loky.reusable_executor").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object executor = py::getattr(py::reinterpret_steal<py::object>(module), "_executor", py::none());
    if (executor.is_none()) return;
    // Idle workers end within moments of being told; the wait for them is bounded all the same (a
    // worker that died in the middle of a result leaves the manager thread waiting for its rest), and
    // what is still there then is ended as an aborted pool is.
    py::object manager = attr_or(executor, "_executor_manager_thread", py::none());
    py::object processes = attr_or(executor, "_processes", py::none());
    executor.attr("shutdown")(py::arg("wait") = false);
    if (manager.is_none()) return;
    manager.attr("join")(py::arg("timeout") = kIdleEndSeconds);  // the GIL released meanwhile
    if (manager.attr("is_alive")().cast<bool>()) end_pool(executor, manager, processes);
}

PackagePools::PackagePools() {
    py::object parallel = zentra::py::import_module("joblib.parallel");
    // a back-end the caller chose on this thread stays theirs
    py::object local = py::getattr(parallel, "_backend", py::none());
    if (local.is_none() || py::hasattr(local, "backend_and_jobs")) return;
    py::object active = parallel.attr("get_active_backend")();
    py::object default_backend = active[py::int_(0)];
    py::object loky = zentra::py::import_module("joblib._parallel_backends").attr("LokyBackend");
    if (!py::type::of(default_backend).is(loky)) return;  // joblib's default is not its process back-end
    py::object backend = backend_class()(py::arg("nesting_level") = default_backend.attr("nesting_level"),
                                         py::arg("inner_max_num_threads") =
                                             py::getattr(default_backend, "inner_max_num_threads", py::none()));
    py::object context = parallel.attr("parallel_backend")(backend, py::arg("n_jobs") = active[py::int_(1)]);
    context.attr("__enter__")();
    context_ = context;
}

PackagePools::~PackagePools() {
    if (!context_) return;
    ::zentra::py::WithGil gil;
    py::error_scope keep;  // the error on its way out stays the one raised
    try {
        context_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set &e) {
        keep_interrupt(e);
    }
}

std::int64_t capped_worker_count(std::int64_t n_jobs) {
    const auto processors = static_cast<std::int64_t>(zentra::parallel::processor_count());
    if (n_jobs > processors) return processors;
    // n_jobs >= INT64_MIN and processors >= 1: processors + 1 + n_jobs cannot overflow
    if (n_jobs < 0) return std::max<std::int64_t>(1, processors + 1 + n_jobs);
    return n_jobs;
}

py::object capped_workers(py::handle n_jobs) {
    py::object given = py::reinterpret_borrow<py::object>(n_jobs);
    py::object count = integer_of(n_jobs);
    if (!count) return given;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // beyond 64 bits: above every processor count, or a negative count below every one
    const std::int64_t requested = overflow > 0   ? std::numeric_limits<std::int64_t>::max()
                                   : overflow < 0 ? std::numeric_limits<std::int64_t>::min()
                                                  : static_cast<std::int64_t>(value);
    const std::int64_t workers = capped_worker_count(requested);
    if (overflow == 0 && workers == requested && PyLong_CheckExact(n_jobs.ptr())) return given;
    return py::int_(workers);
}

namespace {

constexpr std::string_view kWorkerCount = "an int that fits in 64 bits (a count of workers, negative counting back "
                                          "from every processor) or None";
constexpr std::string_view kIntWorkerCount = "an int that fits in 64 bits (a count of workers, negative counting "
                                             "back from every processor)";

// What a worker count at an entry point may be: None too where it takes None.
std::string_view worker_count_text(TakesNone none) { return none == TakesNone::yes ? kWorkerCount : kIntWorkerCount; }

// A real number that is no integer (a float, a numpy floating scalar, a Fraction, ...).
bool is_fractional_kind(py::handle v) {
    return PyFloat_Check(v.ptr()) || (!PyIndex_Check(v.ptr()) && is_real_number(v));
}

}  // namespace

void require_worker_count(py::handle n_jobs, const Where &w, TakesNone none) {
    const std::string_view expected = worker_count_text(none);
    if (n_jobs.is_none()) {
        if (none == TakesNone::no) raise_wrong_type(w, "int", n_jobs);
        return;
    }
    if (is_fractional_kind(n_jobs)) {
        const double d = py::float_(py::reinterpret_borrow<py::object>(n_jobs)).cast<double>();
        if (std::isnan(d)) raise_wrong_value(w, expected, n_jobs);
        if (!fits_int64(d))
            raise_wrong_value_also(PyExc_OverflowError, w, expected, n_jobs);
        return;
    }
    py::object count = integer_of(n_jobs);
    if (!count) return;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) raise_wrong_value_also(PyExc_OverflowError, w, expected, n_jobs);
}

std::int64_t worker_count_of(py::handle n_jobs, const Where &w) {
    require_worker_count(n_jobs, w, TakesNone::no);
    py::object count = is_numpy_bool(n_jobs) ? integer_of(n_jobs) : py::reinterpret_borrow<py::object>(n_jobs);
    return convert<std::int64_t>(count, w);
}

py::object capped_workers(py::handle n_jobs, const Where &w, TakesNone none) {
    require_worker_count(n_jobs, w, none);
    // a numpy array that holds no single integer (empty, of several values, of floats) sizes no
    // pool, and joblib's answer names neither the parameter nor the value (it reads the array into
    // its dispatch expression): refused as no count, a ValueError as joblib's is, and a TypeError
    if (py::isinstance<py::array>(n_jobs) && !integer_of(n_jobs))
        raise_wrong_value_also(PyExc_TypeError, w, worker_count_text(none), n_jobs);
    if (is_fractional_kind(n_jobs)) {
        const double d = py::float_(py::reinterpret_borrow<py::object>(n_jobs)).cast<double>();
        if (d != std::trunc(d))
            raise_wrong_value(w, worker_count_text(none), n_jobs);
        // a whole float within 64 bits: the count it holds (joblib takes ints only)
        return py::int_(capped_worker_count(static_cast<std::int64_t>(d)));
    }
    return capped_workers(n_jobs);
}

py::object held_workers(py::handle n_jobs) {
    py::object given = py::reinterpret_borrow<py::object>(n_jobs);
    const auto processors = static_cast<std::int64_t>(zentra::parallel::processor_count());
    if (py::object count = integer_of(n_jobs)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow > 0 || (overflow == 0 && value > processors) ? py::object(py::int_(processors)) : given;
    }
    if (is_fractional_kind(n_jobs)) {
        // a whole float above the processors asks for the same runaway workers; NaN and the
        // infinities pass on as given
        const double d = py::float_(given).cast<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d > static_cast<double>(processors)) return py::int_(processors);
    }
    return given;
}

CappedWorkersAttr::CappedWorkersAttr(py::handle obj, const char *name, const Where &w) {
    py::object given = obj.attr(name);
    py::object capped = capped_workers(given, w);
    if (!capped.is(given)) capped_.emplace(obj, name, capped);
}

}  // namespace zentra::py
