#include "zentra/py/interrupts.hpp"

#include <pybind11/pybind11.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

#include "zentra/parallel/blocking.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py {

namespace py = pybind11;

namespace {

// The error the signal handler raised, per thread, until it is raised to Python.
struct Pending {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
};
thread_local Pending t_pending;

// The hooks of zentra::parallel::Blocking: the GIL is let go when this thread holds it (and the
// interpreter is not ending: a thread that takes it back then may be stopped for good).
void *let_go_of_the_gil() {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return nullptr;
    PyThreadState *current = _PyThreadState_UncheckedGet();
    if (!current || current != PyGILState_GetThisThreadState()) return nullptr;
    return let_go_of_gil();
}

void take_back_the_gil(void *state) { take_back_gil(static_cast<PyThreadState *>(state)); }

// Python runs signal handlers only on the process's main thread.
bool on_main_thread() {
    static thread_local const bool main = static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
    return main;
}

bool python_interrupt_pending() {
    if (!on_main_thread() || !Py_IsInitialized()) return false;
    const PyGILState_STATE state = ensure_gil();
    bool pending = false;
    if (PyErr_CheckSignals() != 0) {
        pending = true;
        Py_CLEAR(t_pending.type);
        Py_CLEAR(t_pending.value);
        Py_CLEAR(t_pending.traceback);
        PyErr_Fetch(&t_pending.type, &t_pending.value, &t_pending.traceback);
    }
    release_gil(state);
    return pending;
}

volatile std::sig_atomic_t g_program_interrupted = 0;
volatile std::sig_atomic_t g_interrupt_leaving = 0;

// The walk stops at `handled`, the exception the caller's `except` block is handling: Python makes
// it the context of every error raised meanwhile, so a Ctrl-C that the caller caught (and its own
// chain) says nothing of the errors of the calls made in its handler.
bool in_chain_of_keyboard_interrupt(PyObject *error, PyObject *handled, int depth) {
    if (!error || error == Py_None || depth > 50) return false;
    if (handled && error == handled) return false;
    if (PyErr_GivenExceptionMatches(error, PyExc_KeyboardInterrupt)) return true;
    for (PyObject *(*link)(PyObject *) : {PyException_GetCause, PyException_GetContext}) {
        PyObject *next = link(error);  // new reference or NULL
        if (!next) continue;
        const bool found = in_chain_of_keyboard_interrupt(next, handled, depth + 1);
        Py_DECREF(next);
        if (found) return true;
    }
    return false;
}

}  // namespace

void keep_interrupt(py::error_already_set &e) {
    if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
}

void drop_error() {
    if (!PyErr_Occurred()) return;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();  // no error of the value
    PyErr_Clear();
}

void drop_error_in_cleanup() noexcept {
    if (!PyErr_Occurred()) return;
    const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyErr_Clear();
    if (interrupt) PyErr_SetInterrupt();
}

void pass_interrupts(const py::error_already_set &e) {
    if (!is_exception(e)) throw e;
}

void raise_interrupt_from(py::error_already_set &e) {
    py::object interrupt = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
    if (!interrupt) throw py::error_already_set();
    if (py::object value = e.value()) {
        PyException_SetCause(interrupt.ptr(), value.inc_ref().ptr());
        PyException_SetContext(interrupt.ptr(), value.inc_ref().ptr());
    }
    PyErr_SetObject(PyExc_KeyboardInterrupt, interrupt.ptr());
    throw py::error_already_set();
}

bool module_missing(py::error_already_set &e, PyObject *kind) {
    if (!e.matches(kind)) return false;
    if (from_keyboard_interrupt(e.value())) raise_interrupt_from(e);
    return true;
}

bool from_keyboard_interrupt(py::handle error) {
    PyObject *handled = PyErr_GetHandledException();  // new reference or NULL
    if (handled == Py_None) Py_CLEAR(handled);
    const bool found = in_chain_of_keyboard_interrupt(error.ptr(), handled, 0);
    Py_XDECREF(handled);
    return found;
}

bool program_interrupted() { return g_program_interrupted != 0; }

bool is_interrupt_error(py::error_already_set &e) { return program_interrupted() || from_keyboard_interrupt(e.value()); }

namespace detail {

void note_program_interrupt() { g_program_interrupted = 1; }

void note_interrupt_leaving() { g_interrupt_leaving = 1; }

bool interrupt_leaving() { return g_interrupt_leaving != 0; }

py::object instance_state(py::handle self) {
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return py::none();
    PyObject *copy = PyDict_Copy(*dict);
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

void restore_instance_state(py::handle self, py::handle state) {
    py::error_scope keep;  // the interrupt on its way out stays the one raised
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return;
    PyDict_Clear(*dict);
    if (!state.is_none() && PyDict_Update(*dict, state.ptr()) != 0) PyErr_Clear();
}

}  // namespace detail

void restore_interrupt_error() {
    if (t_pending.type) {
        PyErr_Restore(t_pending.type, t_pending.value, t_pending.traceback);
        t_pending = Pending{};
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

namespace detail {

void install_interrupts() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::zentra::parallel::set_interrupt_hook(&python_interrupt_pending);
        ::zentra::parallel::set_blocking_hooks(&let_go_of_the_gil, &take_back_the_gil);
        // the thread that ends the interpreter runs its loops alone: a worker that took the GIL would stay
        ::zentra::parallel::set_alone_hook([] { return interpreter_ends_here(); });
        py::register_exception_translator([](std::exception_ptr p) {
            try {
                if (p) std::rethrow_exception(p);
            } catch (const ::zentra::parallel::Interrupted &) {
                restore_interrupt_error();
            }
        });
    });
}

}  // namespace detail

}  // namespace zentra::py
