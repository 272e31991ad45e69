#include "zentra/py/lost_interrupts.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "zentra/py/interrupts.hpp"

namespace zentra::py {

namespace py = pybind11;

namespace {

// This process's pipe (read end, write end; -1 until the first step), and, while a step is alive,
// how deep the steps are, the descriptor the outermost found in place, and whether the pipe took its
// place.  The Ctrl-Cs read off the pipe so far.  Read and written on the main thread, the GIL held
// (the fork handler runs in the child alone).
int g_pipe[2] = {-1, -1};
int g_depth = 0;
int g_found_fd = -1;
bool g_in_place = false;
unsigned long long g_interrupts = 0;

bool on_main_thread() {
    static thread_local const bool main = static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
    return main;
}

// A forked child gets a pipe of its own at the same descriptors (the interpreter's wakeup
// descriptor may be one of them), so that neither process reads the other's signals.
extern "C" void pipe_of_a_forked_child() {
    if (g_pipe[0] < 0) return;
    int fresh[2];
    if (::pipe2(fresh, O_NONBLOCK | O_CLOEXEC) != 0) return;
    ::dup3(fresh[0], g_pipe[0], O_CLOEXEC);
    ::dup3(fresh[1], g_pipe[1], O_CLOEXEC);
    ::close(fresh[0]);
    ::close(fresh[1]);
}

bool have_pipe() {
    if (g_pipe[0] >= 0) return true;
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, pipe_of_a_forked_child); });
    return true;
}

// An attribute of the interpreter's own signal module (in sys.modules from the start), a new
// reference; null, without an error, when it cannot be read.  (The reads and calls here let a
// failure go, a KeyboardInterrupt kept for the interpreter's next check: the end of a step cannot
// raise.)
PyObject *signal_attr(const char *name) {
    static PyObject *const module_name = PyUnicode_InternFromString("_signal");
    PyObject *module = module_name ? PyImport_GetModule(module_name) : nullptr;
    PyObject *value = module ? PyObject_GetAttrString(module, name) : nullptr;
    Py_XDECREF(module);
    if (!value) drop_error_in_cleanup();
    return value;
}

// True when the interpreter's own SIGINT handler is in place, whose run raises KeyboardInterrupt.
bool default_handler_in_place() {
    PyObject *getsignal = signal_attr("getsignal");
    PyObject *standard = signal_attr("default_int_handler");
    PyObject *current = getsignal && standard ? PyObject_CallFunction(getsignal, "i", SIGINT) : nullptr;
    if (!current) drop_error_in_cleanup();
    const bool in_place = current && current == standard;
    Py_XDECREF(current);
    Py_XDECREF(standard);
    Py_XDECREF(getsignal);
    return in_place;
}

// Puts `fd` as the interpreter's wakeup descriptor; the one in place before it (-2: none could be
// set, an error raised and dropped).
int set_wakeup_fd(int fd) {
    PyObject *set = signal_attr("set_wakeup_fd");
    PyObject *before = set ? PyObject_CallFunction(set, "i", fd) : nullptr;
    Py_XDECREF(set);
    if (!before) {
        drop_error_in_cleanup();
        return -2;
    }
    const long found = PyLong_AsLong(before);
    Py_DECREF(before);
    if (found == -1 && PyErr_Occurred()) {
        drop_error_in_cleanup();
        return -2;
    }
    return static_cast<int>(found);
}

// Reads what came on the pipe: each SIGINT counted, every signal handed on to the descriptor found
// in place (as the interpreter would have written it there).
void read_pipe() {
    unsigned char signals[256];
    for (;;) {
        const ssize_t got = ::read(g_pipe[0], signals, sizeof signals);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        for (ssize_t k = 0; k < got; ++k)
            if (signals[k] == SIGINT) ++g_interrupts;
        if (g_found_fd >= 0) {
            [[maybe_unused]] const ssize_t handed = ::write(g_found_fd, signals, static_cast<std::size_t>(got));
        }
    }
}

}  // namespace

InterruptsNoted::InterruptsNoted() {
    if (!on_main_thread()) return;
    if (g_depth == 0) {
        if (!default_handler_in_place() || !have_pipe()) return;
        const int found = set_wakeup_fd(g_pipe[1]);
        if (found == -2) return;
        g_found_fd = found;
        g_in_place = true;
    }
    ++g_depth;
    read_pipe();
    interrupts_before_ = g_interrupts;
    noting_ = true;
}

InterruptsNoted::~InterruptsNoted() {
    if (!noting_ || --g_depth != 0) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (g_in_place) {
        // the descriptor found goes back; one that a handler of the caller's put meanwhile stays
        const int current = set_wakeup_fd(g_found_fd);
        if (current >= 0 && current != g_pipe[1]) set_wakeup_fd(current);
        g_in_place = false;
    }
    read_pipe();
    g_found_fd = -1;
    drop_error_in_cleanup();
    PyErr_Restore(type, value, traceback);
}

void InterruptsNoted::pass_lost(py::error_already_set *e) {
    if (!noting_) return;
    read_pipe();
    if (g_interrupts == interrupts_before_ || (e && from_keyboard_interrupt(e->value()))) return;
    if (!default_handler_in_place()) return;
    interrupts_before_ = g_interrupts;
    // a handler that has not run yet raises its own interrupt now
    if (PyErr_CheckSignals() != 0) {
        if (!e) throw py::error_already_set();
        py::error_already_set interrupt;
        if (!interrupt.matches(PyExc_KeyboardInterrupt)) throw interrupt;
        py::object cause = e->value();
        PyException_SetCause(interrupt.value().ptr(), cause.inc_ref().ptr());
        interrupt.restore();
        throw py::error_already_set();
    }
    if (e) raise_interrupt_from(*e);
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

}  // namespace zentra::py
