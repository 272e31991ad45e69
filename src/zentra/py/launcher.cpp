#include "zentra/py/launcher.hpp"

#include <pybind11/embed.h>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/parallel/blocking.hpp"
#include "zentra/py/program_errors.hpp"
#include "zentra/py/replace_file.hpp"
#include "zentra/py/workers.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <unistd.h>

namespace zentra::py {

namespace {

// ---- Ctrl-C and SIGTERM
//
// While the interpreter runs, SIGINT and SIGTERM have Python handlers of ours that raise
// KeyboardInterrupt, which `launch` turns into the one line and status 130 (a C handler in front
// of the interpreter's notes that an interrupt came, for the errors that lose it on the way); a
// terminated program takes the same way out (half-written files removed, workers ended), and
// ends with "terminated" and status 143.
// Before the interpreter has its handlers (while it starts and while the program's start imports
// its modules, when nothing has been made that would need undoing), and from the end of the body
// on, a C handler writes the line and ends the process.  An interrupted program runs its exit functions and ends
// without the interpreter's own ending.  Once the line is written nothing else reaches standard
// error: what the program's ending would still report there (the finalizer of an object that the
// signal left half built, say) is the signal's doing, not news.
// A standard output whose reader has gone ends the program by the same way out, with SIGPIPE as
// its cause: no line, and the process dies by SIGPIPE's default action (see below).  A standard
// output that refuses a write for another reason (a full device or file system, an I/O error)
// ends it by that way out too, with its one line written as the write fails and status 1.

constexpr int kSignals[] = {SIGINT, SIGTERM};

struct Line {
    char text[256];
    std::size_t length;
};
Line g_lines[2] = {{"interrupted\n", 12}, {"terminated\n", 11}};
volatile std::sig_atomic_t g_interrupt_reported = 0;
// The program's name in its lines.
std::string g_program;
// The cause of a program whose standard output refused a write (not for a reader that has gone): a
// value that no signal has.
constexpr int kUnwritableOutput = -1;
// The signal that ends the program (the first of SIGINT and SIGTERM to come, or SIGPIPE for a
// standard output whose reader has gone), or kUnwritableOutput, 0 before one came.
volatile std::sig_atomic_t g_cause = 0;

// The launcher's own process.  A child it forks takes the default actions of both signals from
// its start (default_signals_in_forked_children); should one still come back into the launcher's
// code (a forked child whose Python code raised out of the copy of the parent's stack), it ends
// there at once, without the line and without the launcher's ending, which are the parent's.
pid_t g_launcher = 0;

bool forked_child() { return g_launcher != 0 && ::getpid() != g_launcher; }

int signal_index(int signum) { return signum == SIGTERM ? 1 : 0; }

void note_cause(int signum) {
    if (!g_cause) g_cause = signum;
}

int cause() { return g_cause ? static_cast<int>(g_cause) : SIGINT; }

// The signal whose Python handler of ours raises the interrupt (SIGINT's, or SIGTERM's when SIGINT
// is ignored), 0 while none is in place: the interpreter has no handler of SIGPIPE, so the
// interrupt of a standard output whose reader has gone is handed to the interpreter as this one's.
std::atomic<int> g_raising_signal{0};

// Set from the moment the interpreter's handlers of ours are in place until they are handed back: the
// body runs (see "a standard output whose reader has gone" below).
volatile std::sig_atomic_t g_in_body = 0;

// True for the causes that a write to the standard output gives, rather than a signal that came.
bool output_cause(int signum) { return signum == SIGPIPE || signum == kUnwritableOutput; }

// The signal to hand to the interpreter for an interrupt of cause `signum` (0: none can be).
int signal_to_raise(int signum) { return output_cause(signum) ? g_raising_signal.load() : signum; }

int status_of(int signum) {
    if (signum == SIGPIPE) return 128 + SIGPIPE;
    if (signum == kUnwritableOutput) return 1;
    return signum == SIGTERM ? kTerminatedStatus : kInterruptedStatus;
}

// Whether the program's ending on `signum` writes its line: SIGPIPE's has none, as a POSIX tool's;
// a refused write's is written as the write fails.
bool has_line(int signum) { return !output_cause(signum); }

// Ends the process as its cause says: SIGPIPE by the signal's default action (the status a
// shell shows as 141), SIGINT and SIGTERM with their statuses.  Async-signal-safe.
[[noreturn]] void end_process(int signum) noexcept {
    if (signum == SIGPIPE) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
        ::raise(SIGPIPE);
    }
    ::_exit(status_of(signum));
}

// ---- a signal that finds the main thread waiting
//
// Python runs a signal's handler on the main thread at its next check: between two bytecodes, or
// when a system call that the signal interrupted returns EINTR.  A signal that comes after the last
// check and before a blocking call (the open of a FIFO nobody writes, a read of a terminal, a slow
// mount), or one that the kernel hands to another thread, interrupts nothing: the call blocks on and
// the handler waits for it.  The watcher thread sees a signal that was noted but whose handler has
// not run, and sends it again to the main thread (every kRepeatInterval, at most kRepeats times), so
// that the waiting call returns EINTR and Python, which retries such a call only after running the
// handlers, runs the handler instead.  A signal sent again is not handed to the interpreter (its flag
// is set already, and a handler that has run meanwhile must not run twice): it only ends the wait.
// Whether the handler has run is told by the interpreter's handler of ours itself (handle_signals
// below: every signal noted by the time it runs is handled), and by a pending call queued once the
// signal was noted, which the interpreter runs at the same checks as the handlers, after them, for
// a handler not of ours.  The handler is the one that tells for a wait that the interpreter resumes
// once the handlers have run (time.sleep, a read that EINTR broke): there it runs the handlers and
// no pending call, and the watcher, taking the signal for one not handled, would send it again until
// its last try.
// A main thread that has not run the handler once the signal has been sent again kRepeats times (or
// once another signal has come and kHeldSignalGrace has passed) does not come back to the
// interpreter (C code that waits for good, the GIL held or not): the watcher ends the program
// without it (end_without_the_main_thread).
//
// The KeyboardInterrupt that the launcher's handlers raise is watched too: library code that an
// interrupt finds in an import may take it for the failure of an optional import (an extension
// module's initialisation turns it into an ImportError caused by it) and go on without it.  When
// the interrupt is freed before the program has written its line, and the program has not ended
// kDropGrace later (an error that took its place may still be on its way out) nor has an undo
// step (on_interrupt in interrupts.hpp) seen such an error go by, the interrupt is raised again.

constexpr auto kRepeatInterval = std::chrono::milliseconds(250);
constexpr int kRepeats = 40;
constexpr auto kDropGrace = std::chrono::milliseconds(500);

std::atomic<unsigned> g_noted{0};        // signals noted for the interpreter so far
std::atomic<unsigned> g_checked{0};      // how many of them the interpreter has handled
std::atomic<int> g_last_noted{0};        // the last of them
std::atomic<int> g_sent_again{0};        // signals the watcher sent that have not come yet
std::atomic<bool> g_check_queued{false};
std::atomic<bool> g_dropped{false};      // a KeyboardInterrupt of ours was freed on its way out
std::atomic<bool> g_watching{false};
std::atomic<bool> g_stop_watching{false};
// a signal whose interrupt waits for the end of a library's import (see in_library_import below), 0
// if none, and how often the watcher hands it to the interpreter again meanwhile; how long it waits
// at most, and whether a second signal came meanwhile, which ends the wait at once
std::atomic<int> g_deferred{0};
constexpr auto kDeferredInterval = std::chrono::milliseconds(20);  // the wait is kHeldSignalGrace (workers.hpp)
std::atomic<bool> g_held_again{false};
// Who ends the program: nobody yet, the main thread (its own way out, from `interrupted` on), or the
// watcher (end_without_the_main_thread); the first to claim it.
enum Ender : int { kNobodyEnds, kMainThreadEnds, kWatcherEnds };
std::atomic<int> g_ender{kNobodyEnds};
sem_t g_wake;                            // posted for each signal noted, and to stop
pthread_t g_main_thread;

static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// True for a signal the watcher sent (each is taken once).
bool sent_again(const siginfo_t *info) {
    if (!info || info->si_code != SI_TKILL || info->si_pid != ::getpid()) return false;
    int pending = g_sent_again.load();
    while (pending > 0)
        if (g_sent_again.compare_exchange_weak(pending, pending - 1)) return true;
    return false;
}

// The signals noted up to `handled` are handled.
void handled_up_to(unsigned handled) {
    unsigned current = g_checked.load();
    while (current < handled && !g_checked.compare_exchange_weak(current, handled)) {
    }
}

// Runs on the main thread after the signal handlers: the signals noted before it was queued are
// handled.
int interpreter_checked(void *noted) {
    handled_up_to(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(noted)));
    g_check_queued = false;
    return 0;
}

// Waits for a post of g_wake until `deadline` (none: for ever); false when the time ran out.
bool wait_for_wake(const timespec *deadline) {
    for (;;) {
        const int done = deadline ? ::sem_clockwait(&g_wake, CLOCK_MONOTONIC, deadline) : ::sem_wait(&g_wake);
        if (done == 0) return true;
        if (errno != EINTR) return false;
    }
}

timespec after(std::chrono::milliseconds wait) {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = now.tv_nsec + std::chrono::nanoseconds(wait).count();
    return {now.tv_sec + static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

bool handled_or_over(unsigned noted) { return g_checked.load() >= noted || g_interrupt_reported; }

bool reached(const timespec &deadline) {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

void end_without_the_main_thread(int held);

void watch_signals() {
    unsigned given_up = 0;  // the signals the watcher stopped sending again
    std::optional<timespec> hold_ends;  // the end of the wait of the signal held back, once one is
    while (!g_stop_watching) {
        if (!g_deferred) {
            hold_ends.reset();
            g_held_again = false;
        }
        const unsigned noted = g_noted.load();
        const bool nothing_to_do = !g_dropped && !g_deferred && (handled_or_over(noted) || given_up == noted);
        if (nothing_to_do && !wait_for_wake(nullptr)) return;
        if (g_stop_watching) return;
        if (int deferred = g_deferred.load()) {
            if (!hold_ends) hold_ends = after(kHeldSignalGrace);
            const timespec deadline = after(kDeferredInterval);
            while (!g_stop_watching && wait_for_wake(&deadline)) {
            }
            if (g_stop_watching) return;
            if (g_interrupt_reported) {
                g_deferred.compare_exchange_strong(deferred, 0);
                continue;
            }
            // the wait is over: the program ends without the main thread, unless it took the signal meanwhile
            if (g_held_again || reached(*hold_ends)) end_without_the_main_thread(deferred);
            // the handler runs again at the interpreter's next check, and raises once it can
            if (g_deferred.load() == deferred) ::PyErr_SetInterruptEx(deferred);
        }
        if (g_dropped.exchange(false)) {
            const timespec deadline = after(kDropGrace);
            while (!g_stop_watching && !g_interrupt_reported && wait_for_wake(&deadline)) {
            }
            if (g_stop_watching) return;
            // an error that stands for the interrupt is on its way out (an undo step saw it)
            if (g_interrupt_reported || detail::interrupt_leaving()) continue;
            const int signum = signal_to_raise(cause());
            if (!signum) continue;
            ::PyErr_SetInterruptEx(signum);
            g_last_noted = signum;
            ++g_noted;
        }
        const unsigned first_noted = g_noted.load();
        for (int repeats = 0; !g_stop_watching;) {
            const unsigned now_noted = g_noted.load();
            if (handled_or_over(now_noted) || g_dropped) break;
            // a signal held back whose wait is over (a second one is being sent again here) ends it now
            if (g_deferred.load() > 0 && (g_held_again || (hold_ends && reached(*hold_ends)))) break;
            if (!g_check_queued.exchange(true) &&
                ::Py_AddPendingCall(interpreter_checked, reinterpret_cast<void *>(std::uintptr_t{now_noted})) != 0)
                g_check_queued = false;
            const timespec deadline = after(kRepeatInterval);
            if (wait_for_wake(&deadline)) continue;  // another signal, a dropped interrupt, or the end
            if (handled_or_over(now_noted)) break;
            // the main thread does not come back to the interpreter: once sent again kRepeats times,
            // or once another signal has come and the first has waited kHeldSignalGrace
            if (++repeats > kRepeats || (g_noted.load() != first_noted && repeats * kRepeatInterval >= kHeldSignalGrace)) {
                end_without_the_main_thread(0);
                given_up = now_noted;
                break;
            }
            // one at a time: a main thread that holds the signal back gets it once it lets it in
            if (g_sent_again.load() == 0) {
                ++g_sent_again;
                if (::pthread_kill(g_main_thread, g_last_noted.load()) != 0) --g_sent_again;
            }
        }
    }
}

// ---- a signal that comes while a library's module is being imported
//
// A library's module may not survive an exception raised in the middle of its import: numpy's
// compiled linear algebra crashes the process when one reaches its second import of numpy's C API,
// SciPy's decorator prints the source of the function it was making before passing it on.  So the
// interpreter's handlers raise no KeyboardInterrupt while the innermost import in progress is of a
// module outside the package: they note the signal (g_deferred), and the end of the outermost such
// import raises it (a profile function watches for its frame's return); meanwhile the watcher hands
// the signal to the interpreter again every kDeferredInterval, so that a handler that finds no
// library's import in progress raises it all the same.  The package's own modules take the interrupt as any code of theirs does
// (module_entry.hpp), so a program whose body is a module's import stays interruptible.  A program
// that ends before the interrupt could be raised ends as interrupted all the same.
// The wait is bounded: an import that does not end (a library's own deadlock, a lock on a network
// file system) would leave a program that only SIGKILL ends.  When the import has not ended
// kHeldSignalGrace after the signal, or a second signal comes meanwhile, the watcher ends the
// program without the main thread, which may wait there for good, the GIL held or not
// (end_without_the_main_thread below): nothing is raised into the library's import.  From the
// moment that end begins (g_ender is kWatcherEnds), the main thread goes no further than
// its next step of the launcher's (the end of the import, its signal handler, its own way out):
// there it waits, the GIL let go, for the process's end.  So too for a signal whose handler has not
// run at all once the watcher has sent it again kRepeats times: the main thread does not come back
// to the interpreter (C code that waits for good, the GIL held or not).

constexpr std::string_view kPackage = "zentra_ts_libs";

bool is_find_and_load(PyFrameObject *frame) {
    PyCodeObject *code = PyFrame_GetCode(frame);
    const bool found = PyUnicode_CompareWithASCIIString(code->co_name, "_find_and_load") == 0 &&
                       PyUnicode_CompareWithASCIIString(code->co_filename, "<frozen importlib._bootstrap>") == 0;
    Py_DECREF(code);
    return found;
}

// True when the import of `frame` (a frame of _find_and_load) is of a module outside the package.
bool imports_a_library(PyFrameObject *frame) {
    PyObject *locals = PyFrame_GetLocals(frame);
    PyObject *name = locals && PyDict_Check(locals) ? PyDict_GetItemString(locals, "name") : nullptr;  // borrowed
    const char *text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    bool library = true;  // an import of we cannot tell what: as a library's
    if (text) {
        const std::string_view module(text);
        library = !(module == kPackage || (module.starts_with(kPackage) && module.size() > kPackage.size() &&
                                           module[kPackage.size()] == '.'));
    }
    Py_XDECREF(locals);
    PyErr_Clear();
    return library;
}

// The frame of the outermost import of a library that is in progress on this thread above the
// newest import of a module of the package (a new reference), or nullptr when the innermost import
// in progress, if any, is the package's.  Needs the GIL.
PyFrameObject *library_import_in_progress() {
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    Py_XINCREF(frame);
    PyFrameObject *outermost = nullptr;
    while (frame) {
        if (is_find_and_load(frame)) {
            if (!imports_a_library(frame)) break;
            Py_XSETREF(outermost, frame);
            Py_INCREF(frame);
        }
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    return outermost;
}

// The import whose end raises the waiting interrupt: its frame, while a profile function of ours
// watches for its return (main thread, the GIL held).
PyFrameObject *g_import_to_end = nullptr;

void stop_watching_the_import() {
    if (!g_import_to_end) return;
    PyEval_SetProfile(nullptr, nullptr);
    Py_CLEAR(g_import_to_end);
}

[[noreturn]] void raise_watched_interrupt();

// The main thread's wait for the end that the watcher has begun: the GIL let go (the end's Python
// part takes it), until the process ends (a few seconds at most).
[[noreturn]] void wait_for_the_end() {
    const zentra::parallel::Blocking outside;
    for (;;) ::pause();
}

// At a step of the main thread's: once the watcher ends the program, the main thread waits for it.
void unless_ending_elsewhere() {
    if (g_ender.load() == kWatcherEnds) wait_for_the_end();
}

// The main thread's own way out begins: the watcher ends nothing from here on (or has begun to).
void main_thread_ends() {
    int nobody = kNobodyEnds;
    if (!g_ender.compare_exchange_strong(nobody, kMainThreadEnds) && nobody == kWatcherEnds) wait_for_the_end();
}

// The main thread takes the signal held back, to raise it or to end on it: true when one was held.
bool take_held_signal() {
    unless_ending_elsewhere();
    return g_deferred.exchange(0) != 0;
}

// The signal held back from now on (0: none).
void set_held_signal(int signum) {
    unless_ending_elsewhere();
    g_deferred = signum;
}

// The profile function: the return of the import being waited for raises the interrupt there, at
// the end of the library's import (a failed one too), in the code that asked for it.
int end_of_library_import(PyObject *, PyFrameObject *frame, int what, PyObject *) {
    if (what != PyTrace_RETURN || frame != g_import_to_end) return 0;
    stop_watching_the_import();
    if (!take_held_signal() || g_interrupt_reported) return 0;
    try {
        raise_watched_interrupt();
    } catch (py::error_already_set &e) {
        e.restore();
    }
    return -1;
}

// The handler's part: true when the signal's interrupt waits (a library's import is in progress).
bool defer_interrupt(int signum) {
    PyFrameObject *import = g_watching ? library_import_in_progress() : nullptr;
    if (!import) {
        set_held_signal(0);
        stop_watching_the_import();
        return false;
    }
    set_held_signal(signum);
    // the end of the outermost library import raises it (unless another profile function is in
    // place: then the watcher's next hand-over after that import does)
    if (!g_import_to_end && !PyThreadState_Get()->c_profilefunc) {
        g_import_to_end = import;
        import = nullptr;
        PyEval_SetProfile(end_of_library_import, nullptr);
    }
    Py_XDECREF(import);
    ::sem_post(&g_wake);
    return true;
}

std::thread g_watcher;

// Starts the watcher on the main thread's behalf, with SIGINT and SIGTERM held back on it (the
// kernel hands neither to it).
void start_watching() {
    if (::sem_init(&g_wake, 0, 0) != 0) return;
    g_main_thread = ::pthread_self();
    zentra::parallel::SignalsHeld held({SIGINT, SIGTERM});
    try {
        g_watcher = std::thread(watch_signals);
        g_watching = true;
    } catch (const std::system_error &) {
    }
}

void stop_watching() {
    if (!g_watching) return;
    unless_ending_elsewhere();
    g_stop_watching = true;
    ::sem_post(&g_wake);
    {
        const zentra::parallel::Blocking outside;  // the watcher may be ending the program, whose end takes the GIL
        g_watcher.join();
    }
    g_watching = false;
}

// Nothing more reaches standard error after the program's last line.
void silence_standard_error() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDERR_FILENO);
    ::close(null);
}

// ---- the processes the program started
//
// None of them is left when the program's status can be seen: its last step, on every way out
// (the end of `launch`, end_interrupted, the C handler below), is end_started_processes, with the
// helpers (resource trackers) as they were last read while the interpreter ran.  A signal handler
// may read them while they are read again: it takes them only while g_helpers_known is set.

HelperProcesses g_helpers;
std::atomic<bool> g_helpers_known{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Needs the GIL.
void remember_helpers() {
    HelperProcesses found;
    try {
        found = helper_processes();
    } catch (py::error_already_set &) {
        PyErr_Clear();
    } catch (const std::exception &) {
    }
    g_helpers_known = false;
    g_helpers = found;
    g_helpers_known = true;
}

// Without helpers read while the interpreter ran (a main thread that holds the GIL for good kept
// the end from reading them), those that the last start of workers saw.
void end_started_processes_now() noexcept {
    end_started_processes(g_helpers_known ? g_helpers : helpers_seen());
}

// Writes the program's one line, once, for a cause that has one (write(2): async-signal-safe).
void write_line_once() noexcept {
    if (g_interrupt_reported) return;
    g_interrupt_reported = 1;
    if (!has_line(cause())) return;
    const Line &line = g_lines[signal_index(cause())];
    ssize_t ignored = ::write(STDERR_FILENO, line.text, line.length);
    (void)ignored;
}

extern "C" void end_on_interrupt(int signum, siginfo_t *info, void *) {
    if (forked_child()) ::_exit(status_of(signum));
    if (sent_again(info)) return;
    note_cause(signum);
    write_line_once();
    end_started_processes_now();
    end_process(cause());
}

// The interpreter's own handler of each signal, and whether one of them has run: an interrupt
// that broke an import whose error does not carry it (an extension module's initialisation prints
// it and raises a plain ImportError) still counts as the cause of a failure that follows.
struct sigaction g_interpreter_action[2] {};
volatile std::sig_atomic_t g_interrupt_seen = 0;

extern "C" void note_interrupt(int signum, siginfo_t *info, void *context) {
    if (sent_again(info)) return;  // it has done its part: the wait it came for is over
    const int saved_errno = errno;
    g_interrupt_seen = 1;
    detail::note_program_interrupt();
    note_cause(signum);
    const struct sigaction &action = g_interpreter_action[signal_index(signum)];
    if (action.sa_flags & SA_SIGINFO)
        action.sa_sigaction(signum, info, context);
    else if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)
        action.sa_handler(signum);
    g_last_noted = signum;
    ++g_noted;
    if (g_deferred.load() > 0) g_held_again = true;  // a second signal while one is held back
    if (g_watching) ::sem_post(&g_wake);
    errno = saved_errno;
}

// Puts note_interrupt in front of the handler the interpreter installed for `signum` (none:
// nothing to do).
void note_interrupts(int signum) {
    struct sigaction current {};
    if (::sigaction(signum, nullptr, &current) != 0) return;
    if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) return;
    g_interpreter_action[signal_index(signum)] = current;
    struct sigaction mine = current;
    mine.sa_flags |= SA_SIGINFO;
    mine.sa_sigaction = note_interrupt;
    ::sigaction(signum, &mine, nullptr);
}

bool signal_ignored(int signum) {
    struct sigaction current {};
    return ::sigaction(signum, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void set_handler(int signum, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signum, &action, nullptr);
}

void set_ending_handler(int signum) {
    struct sigaction action {};
    action.sa_sigaction = end_on_interrupt;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(signum, &action, nullptr);
}

// The C handlers, with the program's name in their lines; none for a signal that is ignored.
void end_on_early_interrupt(const char *argv0) {
    g_launcher = ::getpid();
    const std::string program = program_name(argv0 ? argv0 : "");
    g_program = program;
    for (int signum : kSignals) {
        const std::string line = program + (signum == SIGTERM ? ": terminated\n" : ": interrupted\n");
        Line &slot = g_lines[signal_index(signum)];
        if (line.size() < sizeof slot.text) {
            std::memcpy(slot.text, line.data(), line.size());
            slot.length = line.size();
        }
        if (!signal_ignored(signum)) set_ending_handler(signum);
    }
}

// Writes out what sys.stdout and sys.stderr hold, and the C streams.
void flush_streams() {
    for (const char *stream : {"stdout", "stderr"}) {
        PyObject *file = PySys_GetObject(stream);  // borrowed
        if (file && file != Py_None) {
            PyObject *done = PyObject_CallMethod(file, "flush", nullptr);
            Py_XDECREF(done);
        }
        PyErr_Clear();
    }
    std::fflush(nullptr);
}

// The line of an interrupt caught in the interpreter (once), after what Python has buffered.
int interrupted() {
    if (forked_child()) return status_of(cause());
    main_thread_ends();
    flush_streams();
    if (!g_interrupt_reported) {
        g_interrupt_reported = 1;
        if (has_line(cause())) {
            const Line &line = g_lines[signal_index(cause())];
            std::fwrite(line.text, 1, line.length, stderr);
        }
        std::fflush(stderr);
        silence_standard_error();
    }
    return status_of(cause());
}

// Hands SIGINT and SIGTERM from the interpreter's handlers back to the C handler before the
// interpreter ends: an interrupt during the ending (atexit functions, joins) then ends the process
// at once with the line, instead of a KeyboardInterrupt that nothing would catch.  Returns the
// status of an interrupt that was pending here, else `status`.  `ours`: the handlers of SIGINT
// and SIGTERM that the launcher installed (None: none).
int hand_back_signals(int status, const py::object (&ours)[2]) {
    zentra::parallel::SignalsHeld held({SIGINT, SIGTERM});
    g_in_body = 0;  // from here on, a standard output whose reader has gone ends the program at once
    g_raising_signal = 0;
    if (PyErr_CheckSignals() != 0) {
        PyErr_Clear();
        status = interrupted();
    } else if (take_held_signal()) {
        status = interrupted();  // the body ended before its interrupt could be raised
    }
    stop_watching_the_import();
    PyObject *module = PyImport_ImportModule("_signal");
    if (!module) {
        PyErr_Clear();
        return status;
    }
    PyObject *standard = PyObject_GetAttrString(module, "default_int_handler");
    for (int signum : kSignals) {
        PyObject *current = PyObject_CallMethod(module, "getsignal", "i", signum);
        PyObject *mine = ours[signal_index(signum)].ptr();
        // the interpreter's own SIGINT handler when ours could not be set
        const bool launchers = current && current != Py_None &&
                               (current == mine || (signum == SIGINT && current == standard));
        if (launchers) {
            // SIG_DFL in Python's table, so that the ending leaves the C handler in place
            PyObject *dfl = PyObject_GetAttrString(module, "SIG_DFL");
            PyObject *done = dfl ? PyObject_CallMethod(module, "signal", "iO", signum, dfl) : nullptr;
            Py_XDECREF(done);
            Py_XDECREF(dfl);
            set_ending_handler(signum);
        }
        Py_XDECREF(current);
    }
    Py_XDECREF(standard);
    Py_DECREF(module);
    PyErr_Clear();
    return status;
}

std::string package_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<size_t>(n));
    auto slash = exe.rfind('/');
    std::string bin = exe.substr(0, slash);
    auto up = bin.rfind('/');
    return bin.substr(0, up) + "/python";
}

// The exit functions registered with threading (the process pools' shutdowns, which tell their
// workers to end), as the interpreter's own ending runs them before the atexit ones: the latter
// join the worker processes.
void run_threading_exit_functions() {
    try {
        py::dict modules = zentra::py::import_module("sys").attr("modules");
        if (!modules.contains("threading")) return;
        py::object threading = modules["threading"];
        py::object calls = py::getattr(threading, "_threading_atexits", py::none());
        if (calls.is_none()) return;
        threading.attr("_SHUTTING_DOWN") = true;  // no new ones meanwhile
        py::list pending = calls.attr("copy")();  // the list itself is emptied below
        calls.attr("clear")();
        for (std::size_t k = py::len(pending); k-- > 0;) {
            try {
                pending[k]();
            } catch (py::error_already_set &) {
                // one that fails leaves the others to run
            }
        }
    } catch (py::error_already_set &) {
    }
    PyErr_Clear();
}

// Whether the atexit module is imported to run its functions when nothing has imported it yet (none
// are registered then).
enum class ImportAtexit : bool { no = false, yes = true };

// The atexit functions (an error of one leaves the others to run).
void run_atexit_functions(ImportAtexit import = ImportAtexit::yes) {
    PyObject *atexit = import == ImportAtexit::yes ? PyImport_ImportModule("atexit")
                                                   : PyImport_GetModule(py::str("atexit").ptr());
    if (atexit) {
        PyObject *done = PyObject_CallMethod(atexit, "_run_exitfuncs", nullptr);
        Py_XDECREF(done);
        Py_DECREF(atexit);
    }
    PyErr_Clear();
}

// The exit steps of the program's pools and libraries, as the interpreter's ending runs them: the
// threading ones (the pools' shutdowns), then the atexit ones (the pools' semaphores and memmapping
// folders removed, their trackers told).  An error of one leaves the others to run.
void run_exit_functions(ImportAtexit import = ImportAtexit::yes) {
    run_threading_exit_functions();
    run_atexit_functions(import);
}

// Ends an interrupted program: its worker processes end first (one that an interrupt caught
// still starting would find the pool's semaphores gone once the exit functions have removed
// them, and print its failure after the program's last line), then the exit functions run (worker
// pools stop, temporary files go), but not the interpreter's own ending, which an interrupt in
// the middle of an extension module's initialisation can leave half done.  The process ends once
// no other thread is halfway through removing a semaphore (a pool's threads let go of theirs as
// the pool stops): its resource tracker would report the name as leaked after the last line.
[[noreturn]] void end_interrupted() {
    try {
        end_workers();
    } catch (py::error_already_set &) {
    }
    PyErr_Clear();
    run_exit_functions();
    remember_helpers();
    finish_semaphore_removals(flush_streams);
    end_started_processes_now();  // the GIL held: no thread of the program uses a tracker meanwhile
    end_process(cause());
}

// ---- the end of a program whose main thread does not come back
//
// A signal held back while a library's import waits for good (see "a signal that comes while a
// library's module is being imported" above) ends the program from the watcher, as the program
// ends on a signal elsewhere: what it made half is taken back (take_back_everything in
// replace_file.hpp: the undo steps that the main thread's stack would run), what Python buffered
// goes out, the one line is written, the workers end and the exit functions run, the processes
// it started end, and the status is the signal's.  The main thread may wait with the GIL let go
// (a lock of the library's, a read of a network file) or hold it while it waits in C code: the
// part that needs Python runs on a thread of its own (the Python part), which the watcher waits
// for kFlushWait (for what Python buffered) and kPythonPartWait (for the rest) at most, and goes on
// without it after that.  Once done, the Python part keeps the GIL, so that no Python code of the
// program runs any more (no thread uses a resource tracker while end_started_processes tells them
// that the program is gone).

constexpr auto kFlushWait = std::chrono::seconds(1);
constexpr auto kPythonPartWait = std::chrono::seconds(5);

sem_t g_python_flushed;  // posted by the Python part once what Python buffered is written
sem_t g_python_ended;    // ... and once its part of the end is done

// Waits for a post of `posted` for `wait` at most; false when the time ran out.
bool posted_within(sem_t &posted, std::chrono::milliseconds wait) {
    const timespec deadline = after(wait);
    for (;;) {
        if (::sem_clockwait(&posted, CLOCK_MONOTONIC, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
}

[[noreturn]] void python_part_of_the_end() {
    ensure_gil();  // kept until the process ends
    flush_streams();
    ::sem_post(&g_python_flushed);
    try {
        end_workers();
    } catch (...) {
    }
    PyErr_Clear();
    // No import of its own: the main thread may hold the import lock for good (an import whose
    // finder waits, in find_spec, which runs under that lock), and this thread would wait for it
    // until the watcher goes on without it (kPythonPartWait).
    run_exit_functions(ImportAtexit::no);
    remember_helpers();
    finish_semaphore_removals(flush_streams);
    ::sem_post(&g_python_ended);
    for (;;) ::pause();
}

// The watcher's end of the program, on a signal held back (`held`, 0 for one whose handler has not
// run); returns when the main thread has taken the signal meanwhile (the import has ended) or has
// begun its own way out.
void end_without_the_main_thread(int held) {
    if (held && g_deferred.load() != held) return;
    int nobody = kNobodyEnds;
    if (!g_ender.compare_exchange_strong(nobody, kWatcherEnds)) return;
    take_back_everything();
    bool python_part = ::sem_init(&g_python_flushed, 0, 0) == 0 && ::sem_init(&g_python_ended, 0, 0) == 0;
    if (python_part) {
        try {
            std::thread(python_part_of_the_end).detach();
        } catch (const std::system_error &) {
            python_part = false;
        }
    }
    if (python_part) python_part = posted_within(g_python_flushed, kFlushWait);
    if (!g_interrupt_reported) {
        write_line_once();
        silence_standard_error();
    }
    if (python_part) posted_within(g_python_ended, kPythonPartWait);
    end_started_processes_now();
    end_process(cause());
}

bool is_interrupt_type(py::handle type) {
    return type && PyType_Check(type.ptr()) && PyErr_GivenExceptionMatches(type.ptr(), PyExc_KeyboardInterrupt);
}

// A KeyboardInterrupt that library code prints (an extension module's initialisation) or
// swallows as unraisable (a callback) is neither printed nor lost: it is raised again at the
// next check, so that the program still ends as interrupted (`interrupts`: SIGINT is not
// ignored).  Once a signal has come, the other unraisable errors are not reported either: an
// object that the signal left half built (an import it broke) fails in its finalizer, a report
// that would come before or after the program's one line.
void keep_interrupts(py::module_ &sys, bool interrupts) {
    auto raise_again = [] {
        g_interrupt_seen = 1;
        detail::note_program_interrupt();
        PyErr_SetInterrupt();
    };
    if (interrupts) {
        py::object excepthook = sys.attr("excepthook");
        sys.attr("excepthook") = py::cpp_function(
            [excepthook, raise_again](py::handle type, py::handle value, py::handle traceback) {
                if (is_interrupt_type(type)) return raise_again();
                excepthook(type, value, traceback);
            },
            py::name("excepthook"));
    }
    py::object unraisablehook = sys.attr("unraisablehook");
    sys.attr("unraisablehook") = py::cpp_function(
        [unraisablehook, raise_again, interrupts](py::handle unraisable) {
            if (interrupts && is_interrupt_type(py::getattr(unraisable, "exc_type", py::none()))) return raise_again();
            if (g_cause) return;
            unraisablehook(unraisable);
        },
        py::name("unraisablehook"));
}

// The warnings of the program's own code in the program's words: a warning raised where no Python
// frame runs (the body and the package are C++, so Python names its place "sys", line 1) reads
// "<program>: warning: <text>", one line, as the program's other warnings do; one raised in
// Python code (a library's) is shown as Python shows it, with its file and line.
void show_own_warnings() {
    py::module_ warnings = zentra::py::import_module("warnings");
    py::object shown = warnings.attr("showwarning");
    warnings.attr("showwarning") = py::cpp_function(
        [shown](py::object message, py::object category, py::object filename, py::object lineno, py::object file,
                py::object line) {
            if (!py::isinstance<py::str>(filename) || filename.cast<std::string>() != "sys") {
                shown(message, category, filename, lineno, file, line);
                return;
            }
            // where Python's own display writes: the given file, else sys.stderr (none: nothing)
            py::object target = file;
            if (target.is_none()) {
                PyObject *err = PySys_GetObject("stderr");  // borrowed
                if (!err || err == Py_None) return;
                target = py::reinterpret_borrow<py::object>(err);
            }
            try {
                target.attr("write")(py::str(warning_line(py::str(message).cast<std::string>())));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;  // as Python's display: a closed stream shows nothing
            }
        },
        py::arg("message"), py::arg("category"), py::arg("filename"), py::arg("lineno"), py::arg("file") = py::none(),
        py::arg("line") = py::none(), py::name("showwarning"));
}

// Frees of the KeyboardInterrupts the handlers raise (see above).
void interrupt_freed(PyObject *) {
    if (g_interrupt_reported || !g_watching) return;
    g_dropped = true;
    ::sem_post(&g_wake);
}

char g_watch_tag;

// Raises KeyboardInterrupt, with a mark whose end tells that the interrupt was freed.
[[noreturn]] void raise_watched_interrupt() {
    PyObject *error = PyObject_CallNoArgs(PyExc_KeyboardInterrupt);
    if (!error) throw py::error_already_set();
    PyObject *mark = PyCapsule_New(&g_watch_tag, "zentra.signal_watch", interrupt_freed);
    if (!mark || PyObject_SetAttrString(error, "_signal_watch", mark) != 0) PyErr_Clear();
    Py_XDECREF(mark);
    PyErr_SetObject(PyExc_KeyboardInterrupt, error);
    Py_DECREF(error);
    throw py::error_already_set();
}

// The interpreter's handlers of SIGINT and SIGTERM: both raise KeyboardInterrupt (watched), so that
// the program ends as on Ctrl-C, with the line of the signal that came.  Set in `handlers` (None
// for a signal that is ignored).
void handle_signals(py::object (&handlers)[2]) {
    for (int signum : kSignals) {
        if (signal_ignored(signum)) continue;
        py::object handler = py::cpp_function(
            [signum](py::handle, py::handle) {
                unless_ending_elsewhere();
                handled_up_to(g_noted.load());  // the signals noted so far: this handler's run takes them
                g_interrupt_seen = 1;
                detail::note_program_interrupt();
                if (signum == SIGTERM) note_cause(SIGTERM);
                // the main thread starts workers: the interrupt waits for the start's end (bounded)
                if (hold_for_workers_start(signum) || defer_interrupt(signum)) return;
                raise_watched_interrupt();
            },
            py::name(signum == SIGTERM ? "terminate" : "interrupt"));
        {
            // the C handler stays in place until Python's is: a signal meanwhile waits for it
            zentra::parallel::SignalsHeld held({signum});
            zentra::py::import_module("signal").attr("signal")(signum, handler);
            note_interrupts(signum);
        }
        handlers[signal_index(signum)] = handler;
        int none = 0;
        g_raising_signal.compare_exchange_strong(none, signum);
    }
}

// ---- a standard output whose reader has gone, or that refuses a write
//
// The interpreter ignores SIGPIPE, and must: the pipes of the process pools tell a worker that is
// gone by a failed write, not by the end of the program.  A write to a standard output whose reader
// has gone (`program | head -3`) then fails with BrokenPipeError, which would end the program with
// a traceback after its work, or be reported by the interpreter's ending.  A POSIX tool ends at that
// write, by SIGPIPE, printing nothing; so do the launchers.  sys.stdout (and sys.__stdout__) is a
// text stream as the interpreter made it (the same encoding, errors, line buffering and write-through,
// so that PYTHONUNBUFFERED and a terminal's line buffering hold; the same buffer size) over a raw
// file on fd 1 whose write, on EPIPE, ends the program:
//  - in the body (the interpreter's handlers of ours in place), by the interrupted way out with
//    SIGPIPE as its cause: the write raises KeyboardInterrupt (watched, and held back until the end
//    of a library's import as a signal's is), so that the undo steps run (half-written outputs are
//    taken back), the workers end and the exit functions run, as on Ctrl-C; no line is written and
//    nothing reaches standard error from the failed write on, and the process dies by SIGPIPE.  A
//    write on another thread hands the interrupt to the main thread (as a signal would come) and is
//    dropped;
//  - before the body (the options being read: argparse's --help) and after it (the interpreter's
//    ending writes what the body left buffered), at once, as the C handler of a signal ends it:
//    nothing has been made that would need undoing.
// A write that the standard output refuses for another reason (ENOSPC of a full device or file
// system, EIO, EFBIG...) ends the program the same way, as a POSIX tool ends on a failed write: the
// one line "<program>: error: cannot write to standard output: <the system's reason>" goes to
// standard error as the write fails (after what standard error held), nothing after it, and the
// status is 1.  The write of the interpreter's ending, which writes what the body left buffered, is
// the final flush that coreutils check as they close their standard output.
// A write that fails so once the program is ending (on Ctrl-C, SIGTERM, or an earlier such write) is
// dropped.  A forked child keeps Python's plain behaviour (BrokenPipeError, OSError): its ending is
// its own.  The help that `usage` writes before the interpreter starts goes to fd 1 in one checked
// write; in the body the launchers write through sys.stdout (printf_out).

// io.FileIO.write, which the standard output's write calls (a reference kept for the process's life:
// the interpreter's ending may still write).
PyObject *g_file_write = nullptr;

Py_ssize_t byte_count(py::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const Py_ssize_t count = view.len;
    PyBuffer_Release(&view);
    return count;
}

// What standard error holds goes out, then the line of a refused write (errno `error`; none for a
// reader that has gone), and nothing after it.  Needs the GIL.
void last_words(int error) {
    if (PyObject *err = PySys_GetObject("stderr"); err && err != Py_None) {  // borrowed
        PyObject *done = PyObject_CallMethod(err, "flush", nullptr);
        Py_XDECREF(done);
        PyErr_Clear();
    }
    std::fflush(stderr);
    if (error) {
        const std::string line = g_program + ": error: cannot write to standard output: " + std::strerror(error) + "\n";
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
    }
    silence_standard_error();
}

// The failed write's part (errno `error`: EPIPE for a reader that has gone): ends the program at
// once, or starts its interrupted way out (raising its KeyboardInterrupt on the main thread), or
// returns when the write is to be dropped.
void output_failed(int error) {
    const int why = error == EPIPE ? SIGPIPE : kUnwritableOutput;
    if (!g_in_body) {
        if (why == kUnwritableOutput) last_words(error);
        end_started_processes_now();
        end_process(why);
    }
    note_cause(why);
    g_interrupt_seen = 1;
    detail::note_program_interrupt();
    last_words(why == kUnwritableOutput ? error : 0);
    const int signum = g_raising_signal.load();
    if (!::pthread_equal(::pthread_self(), g_main_thread)) {
        if (!signum) return;  // the main thread finds the cause noted as its body ends
        ::PyErr_SetInterruptEx(signum);
        g_last_noted = signum;
        ++g_noted;
        if (g_watching) ::sem_post(&g_wake);
        return;
    }
    if (signum && (hold_for_workers_start(signum) || defer_interrupt(signum))) return;
    raise_watched_interrupt();
}

// The errno of the OSError being raised, 0 for another error (or one without an errno) and for
// BlockingIOError, which a buffered writer handles itself.
int refused_write_errno() {
    if (!PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_BlockingIOError)) return 0;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    int error = 0;
    if (PyObject *number = value ? PyObject_GetAttrString(value, "errno") : nullptr) {
        if (PyLong_Check(number)) error = static_cast<int>(PyLong_AsLong(number));
        Py_DECREF(number);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return error > 0 ? error : 0;
}

py::object write_standard_output(py::handle self, py::handle data) {
    if (PyObject *written = PyObject_CallFunctionObjArgs(g_file_write, self.ptr(), data.ptr(), nullptr))
        return py::reinterpret_steal<py::object>(written);
    const int error = forked_child() ? 0 : refused_write_errno();
    if (!error) throw py::error_already_set();
    PyErr_Clear();
    const Py_ssize_t count = byte_count(data);
    if (!g_interrupt_seen && !g_cause) output_failed(error);
    return py::int_(count);  // dropped
}

// Puts the standard output above in place of the interpreter's: sys.stdout, and sys.__stdout__ when
// it is the same stream.  A standard output that is not the interpreter's text stream on fd 1 (code
// run at the interpreter's start replaced it) stays as it is.
void replace_standard_output(py::module_ &sys) {
    PyObject *current = PySys_GetObject("stdout");  // borrowed
    if (!current || current == Py_None) return;
    py::object previous = py::reinterpret_borrow<py::object>(current);
    py::module_ io = zentra::py::import_module("io");
    py::object file_io = io.attr("FileIO");
    if (!py::type::of(previous).is(io.attr("TextIOWrapper"))) return;
    py::object layer = previous.attr("buffer");
    const bool unbuffered = py::type::of(layer).is(file_io);
    if (!unbuffered && !py::type::of(layer).is(io.attr("BufferedWriter"))) return;
    if (previous.attr("fileno")().cast<int>() != STDOUT_FILENO) return;
    if (!g_file_write) g_file_write = py::object(file_io.attr("write")).release().ptr();
    py::dict members;
    py::cpp_function write(write_standard_output, py::name("write"));
    PyObject *method = PyInstanceMethod_New(write.ptr());
    if (!method) throw py::error_already_set();
    members["write"] = py::reinterpret_steal<py::object>(method);
    members["__doc__"] = py::str("The standard output's file: a write that finds its reader gone, or that the "
                                 "output refuses, ends the program.");
    py::object raw_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "StandardOutputFile", py::make_tuple(file_io), members);
    py::object raw = raw_type(STDOUT_FILENO, "wb", py::arg("closefd") = false);
    raw.attr("name") = "<stdout>";
    py::object buffer = raw;
    if (!unbuffered) {
        // the size io.open gives a buffered file: the file's block size, else the default
        struct stat info {};
        py::object size = io.attr("DEFAULT_BUFFER_SIZE");
        if (::fstat(STDOUT_FILENO, &info) == 0 && info.st_blksize > 1) size = py::int_(info.st_blksize);
        buffer = io.attr("BufferedWriter")(raw, size);
    }
    py::object text = io.attr("TextIOWrapper")(
        buffer, py::arg("encoding") = previous.attr("encoding"), py::arg("errors") = previous.attr("errors"),
        py::arg("newline") = "\n", py::arg("line_buffering") = previous.attr("line_buffering"),
        py::arg("write_through") = previous.attr("write_through"));
    text.attr("mode") = "w";
    previous.attr("flush")();
    if (py::object(sys.attr("__stdout__")).is(previous)) sys.attr("__stdout__") = text;
    sys.attr("stdout") = text;
}

// The program's start and its body in the interpreter, and the status it ends with.  During the
// start (the interpreter set up, the options read, the start's modules imported) the C handlers of
// both signals are in place: a signal ends the program there and then, as nothing has been made that
// would need undoing.  The interpreter's handlers take over before the body.
int run_body(int argc, char **argv, const Program &program, py::object (&handlers)[2]) {
    try {
        py::module_ sys = zentra::py::import_module("sys");
        replace_standard_output(sys);
        keep_interrupts(sys, !signal_ignored(SIGINT));
        show_own_warnings();
        std::string dir = package_dir();
        if (!dir.empty()) sys.attr("path").attr("insert")(0, dir);
        // Worker processes (multiprocessing, joblib) start sys.executable: make it the
        // interpreter whose library runs here, not the first python3 on PATH.
        py::module_ os = zentra::py::import_module("os");
        py::object version = sys.attr("version_info");
        py::object python = os.attr("path").attr("join")(
            sys.attr("base_exec_prefix"), "bin",
            py::str("python{}.{}").format(version.attr("major"), version.attr("minor")));
        if (os.attr("access")(python, os.attr("X_OK")).cast<bool>()) {
            sys.attr("executable") = python;
            sys.attr("_base_executable") = python;
        }
        py::list args;
        for (int i = 0; i < argc; ++i) args.append(py::str(argv[i]));
        sys.attr("argv") = args;
        // the options first: --help, an option error and a missing input wait for no library
        py::object options = program.options ? program.options(args) : py::object(args);
        if (program.start)
            for (const std::string &name : program.start(options)) zentra::py::import_module(name.c_str());
        handle_signals(handlers);
        g_in_body = 1;
        // a signal whose C handler was still being replaced, held back until now, is raised here
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        int rc = program.body(options);
        if (PyObject *out = PySys_GetObject("stdout"); out && out != Py_None) {  // borrowed
            PyObject *done = PyObject_CallMethod(out, "flush", nullptr);
            if (!done) throw py::error_already_set();
            Py_DECREF(done);
        }
        // The pools end and the exit functions run while the interpreter's handlers are in place, so
        // that a signal meanwhile takes the interrupted way out.  In the interpreter's own ending the
        // C handler would end the program at once, leaving the resource trackers names that the exit
        // functions had not removed yet, which they would report after the program's line.  A signal
        // during the pools' shutdowns leaves the atexit ones to the interrupted way out, after the
        // workers have ended: they would wait for each worker that the shutdown left ending.
        run_threading_exit_functions();
        if (!g_interrupt_seen && PyErr_CheckSignals() == 0) run_atexit_functions();
        if (g_interrupt_seen || PyErr_CheckSignals() != 0) {
            PyErr_Clear();
            return interrupted();
        }
        return rc;
    } catch (py::error_already_set &e) {
        if (from_keyboard_interrupt(e.value())) return interrupted();
        if (e.matches(PyExc_SystemExit)) {
            py::object code = e.value().attr("code");
            if (code.is_none()) return 0;
            if (py::isinstance<py::int_>(code)) {
                const int status = code.cast<int>();
                return status != 0 && g_interrupt_seen ? interrupted() : status;
            }
            if (g_interrupt_seen) return interrupted();
            std::fprintf(stderr, "%s\n", py::str(code).cast<std::string>().c_str());
            return 1;
        }
        if (g_interrupt_seen) return interrupted();
        e.restore();
        PyErr_Print();
        return 1;
    } catch (const ::zentra::parallel::Interrupted &) {
        PyErr_Clear();
        return interrupted();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}

// A standard output that is not open as the program starts (`program >&-`): the program refuses to
// run, as nothing it prints could be seen (and the first file it opened would take fd 1).
bool standard_output_closed() { return ::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF; }

constexpr const char *kClosedOutput = "standard output is closed";

// Writes `text` to `fd` whole, and returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

int launch(int argc, char **argv, const Program &program) {
    if (standard_output_closed()) return failure(argc > 0 ? argv[0] : "", kClosedOutput);
    note_inherited_children();  // before any way out, the early handler's included
    g_main_thread = ::pthread_self();
    end_on_early_interrupt(argc > 0 ? argv[0] : nullptr);
    default_signals_in_forked_children();
    start_reaping_orphans();
    const bool ignored = signal_ignored(SIGINT);
    std::optional<py::scoped_interpreter> interpreter;
    {
        // The interpreter installs its SIGINT handler only over the default action (the module
        // signal then counts it as set, and replaces it when the program's handler is set); the C
        // handler takes its place for the program's start.  A signal meanwhile waits for it.
        zentra::parallel::SignalsHeld held({SIGINT, SIGTERM});
        if (!ignored) set_handler(SIGINT, SIG_DFL);
        interpreter.emplace();
        if (!ignored) set_ending_handler(SIGINT);
    }
    start_watching();
    py::object handlers[2] = {py::none(), py::none()};
    int status = run_body(argc, argv, program, handlers);
    if (forked_child()) ::_exit(status);
    // a write found the reader gone or was refused, and the body ended without taking its interrupt
    // (a write on another thread with no handler of ours to raise it, or library code that swallowed it)
    if (output_cause(g_cause) && !g_interrupt_reported) status = interrupted();
    stop_watching();
    remember_helpers();
    status = hand_back_signals(status, handlers);
    handlers[0] = handlers[1] = py::object();
    if (g_interrupt_reported) end_interrupted();
    interpreter.reset();
    // the trackers are told that the program is gone once the interpreter has ended (its ending
    // may still register and remove semaphores)
    end_started_processes_now();
    return status;
}

int launch(int argc, char **argv, std::initializer_list<const char *> start,
           const std::function<int(py::list)> &body) {
    std::vector<std::string> modules(start.begin(), start.end());
    return launch(argc, argv,
                  Program{{}, [modules](py::handle) { return modules; },
                          [&body](py::object args) { return body(py::reinterpret_borrow<py::list>(args)); }});
}

Program module_program(const char *module, std::function<std::vector<std::string>(py::handle options)> start,
                       std::function<int(py::module_ &module, py::object options)> body) {
    const std::string name = module;
    return Program{[name](py::list) { return zentra::py::import_module(name.c_str()).attr("_read_command_line")(); },
                   std::move(start),
                   [name, body = std::move(body)](py::object options) {
                       py::module_ m = zentra::py::import_module(name.c_str());
                       return body(m, options);
                   }};
}

bool readable_inputs(std::initializer_list<py::handle> paths) {
    for (py::handle path : paths) {
        if (!path || path.is_none()) continue;
        const std::string text = py::str(path).cast<std::string>();
        if (text.empty()) continue;
        struct stat info {};
        if (::stat(text.c_str(), &info) != 0 || ::access(text.c_str(), R_OK) != 0) return false;
    }
    return true;
}

py::object option(py::handle options, const char *name) {
    if (py::isinstance<py::dict>(options)) {
        py::dict d = py::reinterpret_borrow<py::dict>(options);
        return d.contains(name) ? py::object(d[name]) : py::object(py::none());
    }
    return py::getattr(options, name, py::none());
}

std::string program_name(const std::string &argv0) {
    auto slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

void printf_out(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None || text.empty()) return;
    // bytes that are no UTF-8 (a file name's) pass as the system's strings do in Python
    PyObject *line = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (!line) throw py::error_already_set();
    py::reinterpret_borrow<py::object>(out).attr("write")(py::reinterpret_steal<py::str>(line));
}

int failure(const std::string &argv0, const std::string &message) {
    std::fprintf(stderr, "%s: error: %s\n", program_name(argv0).c_str(), message.c_str());
    return 1;
}

std::optional<int> usage(int argc, char **argv, const char *help, std::size_t min_positional,
                         std::size_t max_positional) {
    if (standard_output_closed()) return failure(argc > 0 ? argv[0] : "", kClosedOutput);
    end_on_early_interrupt(argc > 0 ? argv[0] : nullptr);
    const std::string program = program_name(argc > 0 ? argv[0] : "");
    const char *end_of_line = std::strchr(help, '\n');
    const std::string usage_line = end_of_line ? std::string(help, end_of_line) : std::string(help);
    auto refuse = [&](const std::string &what) {
        std::fprintf(stderr, "%s\n%s: error: %s\n", usage_line.c_str(), program.c_str(), what.c_str());
        return 2;
    };
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::string text(help);
            if (text.empty() || text.back() != '\n') text += '\n';
            if (const int error = write_all(STDOUT_FILENO, text)) {
                if (error == EPIPE) end_process(SIGPIPE);  // a reader that has gone, SIGPIPE ignored
                return failure(program, std::string("cannot write to standard output: ") + std::strerror(error));
            }
            return 0;
        }
    std::size_t positional = 0;
    std::string extra;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') return refuse(std::string("unrecognized option: ") + argv[i]);
        if (++positional > max_positional) extra += (extra.empty() ? "" : " ") + std::string(argv[i]);
    }
    if (!extra.empty()) return refuse("unrecognized arguments: " + extra);
    if (positional < min_positional)
        return refuse("expected " + std::string(min_positional < max_positional ? "at least " : "") +
                      std::to_string(min_positional) + " argument" + (min_positional == 1 ? "" : "s") + ", got " +
                      std::to_string(positional));
    return std::nullopt;
}

}  // namespace zentra::py
