// The worker counts of the pools the package starts itself (joblib's Parallel, multiprocessing's
// Pool, a scikit-learn base whose method reads `self.n_jobs`): a count above the processor
// count asks for workers that cannot run at the same time, and thousands of them take the
// machine down before the first one works, so such a count is capped at the processor count.
// The processor count is the number of processors this process may use (its affinity), not
// the machine's: a negative count in joblib's meaning (-1 every processor, -2 all but one, ...)
// is counted against it too, so a pool never gets more workers than can run side by side.
//
//   joblib.attr("Parallel")(py::arg("n_jobs") = zp::capped_workers(p.n_jobs, Where::parameter_of("C", "n_jobs")))(tasks);
//
//   {
//       zp::CappedWorkersAttr cap(self, "n_jobs", where);  // the base's pool is sized from self.n_jobs
//       out = kColumnTransformer().attr("fit_transform")(self, X, y);
//   }                                                // n_jobs is the caller's value again
//
// The estimator's parameter is never changed for good: get_params and clone see the count
// as it was given.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/py/convert.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py {

// The worker count of a pool asked for `n_jobs` workers, with P = zentra::parallel::processor_count():
// min(n_jobs, P) for a positive count, max(1, P + 1 + n_jobs) for a negative one (joblib's
// meaning, counted against the permitted processors), 0 as it is (the pool's own error).
std::int64_t capped_worker_count(std::int64_t n_jobs);

// Whether an entry point takes None for a worker count (joblib's "one worker, unless a
// parallel_backend context says otherwise"): the rule's refusals offer None only where it does.
enum class TakesNone : bool { no = false, yes = true };

// The one rule for a worker count a user gave at `w` (a parameter or an argument), applied
// before any work by every entry point that takes one, whether the package sizes the pool itself
// or hands the count on to joblib or scikit-learn: a count no pool can be sized from, an integer
// or a whole float beyond 64 bits or an infinity (a ValueError that is also an OverflowError, as
// the 64-bit conversion's error is) or a NaN (a ValueError), is refused naming `w` and the value:
//   "The 'n_jobs' parameter of C must be an int that fits in 64 bits (a count of workers, negative
//    counting back from every processor) or None. Got inf instead."
// A bool is the integer it equals, as Python reads it: False (numpy's too) is the count 0, with
// whatever the entry point does with 0, and True the count 1.
// Where the entry point takes no None (`none` TakesNone::no: it computes with the count), the text
// offers an int alone and None itself is refused too, in the converters' TypeError ("The 'n_jobs'
// parameter of C must be int. Got None instead.").
// Every other value passes as it is, to the receiver's own reading (None where it is taken, a
// count of 64 bits however large, a value the receiver answers itself).
void require_worker_count(pybind11::handle n_jobs, const Where &w, TakesNone none = TakesNone::yes);

// A worker count that a computation reads as a number (rather than sizing a pool from it):
// require_worker_count's refusals for an entry point that takes no None, then the converters'
// int of 64 bits (a whole float is the count it holds; any other value a TypeError naming `w`).
std::int64_t worker_count_of(pybind11::handle n_jobs, const Where &w);

// capped_worker_count of `n_jobs` when it is an integer (an int of any size, a bool, a numpy
// integer), as an int: `n_jobs` itself when it is an int that the cap leaves as it is, else a new
// int (a bool or a numpy integer is handed on as the int it holds: numpy takes no bool for a
// count).  Anything else (None, a float, a value the pool refuses with its own error) is returned
// as it is, for joblib's answer.  For a count the package works out itself; a count a user gave
// takes the form below.
pybind11::object capped_workers(pybind11::handle n_jobs);
// The same for a count a user gave at `w` (a parameter or an argument), read before the pool
// starts: require_worker_count's refusals first; then a whole float is taken as the count it
// holds (joblib takes ints only), and a float with a fraction is refused with the same
// ValueError, and a numpy array that holds no single integer with the same text as a ValueError
// that is also a TypeError, where joblib's own answers name neither the parameter nor the value.
pybind11::object capped_workers(pybind11::handle n_jobs, const Where &w, TakesNone none = TakesNone::yes);

// The worker count that an estimator the package builds for a library to fit later is given (the
// multi-output wrappers of a stage list, whose pools scikit-learn sizes from it outside the
// package's pools), from a count a user gave, which such a builder passes on unchecked: a whole
// count above the processor count (an integer of any size, a bool, a numpy integer or a finite whole
// float) is the processor count, as an int; every other value is returned as it is (a count within
// the processors, a negative count, which joblib counts back from the processors the process may
// use when the pool starts, None, a fraction, NaN, ...), so that an unusable one surfaces when the
// library fits the estimator, in the library's own words.
pybind11::object held_workers(pybind11::handle n_jobs);

// ---- the workers the package starts
//
// A process pool the package starts (joblib's process back-end, multiprocessing's Pool) starts
// its workers with SIGINT blocked, and each worker runs end_with_parent from its start:
//  - a Ctrl-C at a terminal reaches the whole foreground process group; the workers take no part
//    in it (they print nothing, not even while they are still importing), the caller gets its one
//    KeyboardInterrupt and ends them as it ends them on any error;
//  - a worker whose caller is gone (killed, say, before the first task came) ends within a
//    fraction of a second instead of waiting for work that never comes.
//
//   {
//       zp::PackagePools pools;                      // joblib pools made on this thread meanwhile
//       out = joblib.attr("Parallel")(py::arg("n_jobs") = n)(tasks);
//   }
//
//   zp::WorkersStarting starting;                    // multiprocessing: the same two parts by hand
//   pool = Pool(n, py::arg("initializer") = zp::worker_initializer(), py::arg("initargs") = zp::worker_initargs());

// How long a signal is held back, at most, for a step that must not be broken in the middle (a pool's
// start here, a library's import in a launcher) before the step is given up on and the signal takes
// its course.
inline constexpr std::chrono::seconds kHeldSignalGrace{2};

// While alive, a process this thread forks meanwhile blocks SIGINT from its start on (across exec
// too).  On the main thread, where Python raises the KeyboardInterrupt of a Ctrl-C (and a launcher's
// SIGTERM), SIGINT and SIGTERM are held back meanwhile, and one that comes is raised once the scope
// ends: one raised in the middle of a pool's start would leave the pool half made, with workers
// started that it does not know yet and so cannot end, or a semaphore made but not yet registered
// for removal.  One already pending is raised by the constructor, before anything starts.  Another
// thread blocks SIGINT, and keeps it blocked from then on: a thread that unblocks it takes a Ctrl-C
// that the kernel meant for the main thread's wait, and Python's handler there wakes no wait.
// Needs the GIL.
// The hold is bounded: a start that has not ended kHeldSignalGrace (2 s) after the first signal it
// held, or that a second signal reaches, is given up on (it waits for good: an import that a
// library's own lock holds, a lock on a network file system).  The handlers are put back and each
// held signal is sent again to the main thread, as if it came then: in the library the waiting call
// returns EINTR and the KeyboardInterrupt reaches the caller (whose pool call then ends its
// workers); in a launcher the signal goes to its handlers, and the program ends within the bounds of
// any other signal there (docs/architecture.md: a library's import, or compiled code that does not
// come back).  The scope's end then raises nothing more.
class WorkersStarting {
public:
    WorkersStarting();
    ~WorkersStarting();
    WorkersStarting(const WorkersStarting &) = delete;
    WorkersStarting &operator=(const WorkersStarting &) = delete;

private:
    std::optional<zentra::parallel::SignalsHeld> held_;  // the main thread's SIGINT blocked, outside its hold
    bool previous_;
    bool holding_ = false;  // this scope holds the interrupts back (the outermost on the main thread)
};

// For a handler of SIGINT or SIGTERM at Python's level (a launcher's, which raises the interrupt):
// while the main thread starts workers under the hold above, notes `signum` there (raised at the
// scope's end, or sent again should the hold be given up) and returns true; else false.  The
// handler then raises nothing into the start.  On the main thread.
bool hold_for_workers_start(int signum) noexcept;

// In a worker process started by `parent`: ends the process at once when `parent` is no longer
// its parent, else starts (once per process) a thread that ends it when that happens.
void end_with_parent(pid_t parent);

// The initializer of the package's workers (zentra_ts_libs._runtime._worker_start, which runs
// end_with_parent) and its arguments in this process (its pid).
pybind11::object worker_initializer();
pybind11::tuple worker_initargs();

// Ends every process this process started, and their descendants, with SIGKILL, and returns
// once they are all gone (at most a few seconds): for a program that ends on an interrupt,
// before its exit functions remove the pools' named semaphores.  An interrupt can come while a
// pool starts its workers, before the pool knows them all and before it can end them: such a
// worker, still reading its start-up state, would find the semaphores gone and print its
// failure after the program has ended.  The resource trackers of multiprocessing and joblib go on
// (they end by themselves once the program is gone, and remove what it left; end_started_processes
// ends them before the program itself ends).  Then each pool's manager thread is let see the end of
// its result pipe (this process's write end closed), so that the exit functions, which wait for those
// threads, do not wait for the rest of a result that a killed worker never sends.  Needs the GIL.
void end_workers();

// The helper processes that multiprocessing and joblib start to outlive their program, their
// resource trackers: each with this process's end of its pipe, whose closing tells it that the
// program is gone (it then removes the semaphores and folders the program left, and ends).
struct HelperProcess {
    pid_t pid = 0;
    int fd = -1;
    dev_t device = 0;  // the pipe `fd` was when it was read: an fd closed and used again meanwhile is not it
    ino_t inode = 0;
};
struct HelperProcesses {
    HelperProcess helper[2];
    std::size_t count = 0;
};

// The resource trackers this process started that are still there, as their modules know them.
// Needs the GIL.
HelperProcesses helper_processes();

// helper_processes() as the last start of workers on the main thread (WorkersStarting, as it begins
// and as it ends) found them, none before one: for an end that cannot take the GIL (a main thread
// that holds it for good), whose trackers are then told that the program is gone rather than
// killed, and remove what its pools left.  Async-signal-safe.
HelperProcesses helpers_seen() noexcept;

// The last step of a program that ends (on an interrupt, or as it returns its status): every
// process it started ends, and none is left when this returns, so that whoever collects the
// program's status finds none of its processes (nor of its process group) running.  The workers
// first, with SIGKILL, then the helpers (`helpers`, from helper_processes) are told to end by the
// closing of their pipes and given a few seconds to remove what the program left (SIGKILL after
// that), then whatever is still there gets SIGKILL, and the children are reaped until none is left
// (a child whose first thread has ended while others still run shows as a zombie but cannot be
// reaped yet, and what it started comes to the subreaper only after it).  At most a few seconds.  Touches no Python object and allocates nothing: it runs after the interpreter has
// ended too, and in a signal handler (async-signal-safe).  A launcher makes itself the reaper of the
// processes its workers orphan (start_reaping_orphans), so that they are found here too.
void end_started_processes(const HelperProcesses &helpers) noexcept;

// Notes the children this process has as the program begins (the first step of a launcher): a helper
// that a wrapper started before it exec'ed the program (a log shipper, say) is none of the program's.
// From then on the walks that stop and end the program's descendants (end_workers,
// end_started_processes) leave those children, and what is below them, as they are, neither ending
// nor waiting for them; so too a child that comes later as the reaper of an orphan that started
// before the program began.  A process that never noted them counts every child as its own.
void note_inherited_children() noexcept;

// Makes this process the one that the processes it started, and their descendants, go to when
// their parent ends (Linux's child subreaper): none of them leaves the program's tree of processes
// before the program ends.
void start_reaping_orphans() noexcept;

// From now on, a process that this process forks takes the default actions of SIGINT and SIGTERM
// from its start, an ignored one staying ignored (for the launchers, whose handlers of both must
// not run in a child: a worker that runs the parent's Python code between its fork and its exec
// would raise their KeyboardInterrupt there and end as the launcher does).
void default_signals_in_forked_children() noexcept;

// For a program that ends with _exit() once its exit functions have run: runs `last_steps` (its last
// writes, say) and returns when no other thread of the process is in the middle of removing a named
// semaphore of multiprocessing's or joblib's (the name unlinked, its resource tracker not yet told),
// or of running one of multiprocessing's finalizers, which remove them; else it lets such threads
// go on (the GIL released) and tries again, at most a few seconds in all.  It returns with the
// GIL held, and nothing between the last check and the return lets another thread run: every
// removal begun by then (by the exit functions or on another thread) has been told to its tracker,
// which, once the program has ended, has nothing of it to report.  Needs the GIL.
void finish_semaphore_removals(const std::function<void()> &last_steps);

// Shuts down joblib's reusable process pool, when this process has one, and waits for its workers
// to end (ten seconds at most: those still there then are killed).  For the end of the work of a process that multiprocessing started: as such a process
// ends, multiprocessing waits for the processes it started before the pool's own exit hook shuts
// the pool down, so the idle workers of a pool kept for reuse would hold it until their idle
// time-out.  Needs the GIL.
void end_idle_pools();

// While alive, joblib pools made on this thread without a back-end of their own run on the
// package's process back-end: joblib's own process back-end (the same workers, the same reuse of
// an idle pool), whose workers start as described above.  Nothing changes when the caller has
// chosen a back-end (joblib.parallel_backend), or for a pool that prefers threads (it gets
// joblib's thread back-end, as it would without the scope).
class PackagePools {
public:
    PackagePools();
    ~PackagePools();
    PackagePools(const PackagePools &) = delete;
    PackagePools &operator=(const PackagePools &) = delete;

private:
    pybind11::object context_;  // the entered parallel_backend context; null when none
};

// While alive, attribute `name` of `obj` holds capped_workers of its value, read as the count
// given at `w` (its refusals raised by the constructor, before anything is written); the value
// read at construction is put back when the scope ends, whether it ends by a return or by an
// error.  Nothing is written when the value needs no cap.  Pools made meanwhile are the
// package's (PackagePools).
class CappedWorkersAttr {
public:
    CappedWorkersAttr(pybind11::handle obj, const char *name, const Where &w);
    CappedWorkersAttr(const CappedWorkersAttr &) = delete;
    CappedWorkersAttr &operator=(const CappedWorkersAttr &) = delete;

private:
    std::optional<AttrScope> capped_;  // empty when the value needs no cap
    PackagePools pools_;  // the base's pool is the package's
};

}  // namespace zentra::py
