// Ctrl-C in long loops: the Python side of zentra/parallel/interrupt.hpp.
//
//   for (std::int64_t epoch = 0; epoch < epochs; ++epoch) {
//       zp::check_interrupt();   // or zentra::parallel::check_interrupt() in a kernel
//       ...
//   }
//
// Every module installs (once per process) the hook that runs Python's signal handlers on the
// main thread, with or without the GIL held, at most every 40 ms; the error a handler raised
// (KeyboardInterrupt for Ctrl-C) is kept and raised when the Interrupted exception reaches
// Python, after the loop's workers have stopped and its scope guards have run.  A fit that is
// interrupted leaves what a failed fit leaves: the loop's state is assigned to the estimator
// only once the loop has ended.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "zentra/parallel/interrupt.hpp"

namespace zentra::py {

// Throws zentra::parallel::Interrupted when an interrupt is pending.
inline void check_interrupt() { ::zentra::parallel::check_interrupt(); }

namespace detail {
// A shallow copy of the instance dictionary of `self` (None when it has none), and putting it back.
pybind11::object instance_state(pybind11::handle self);
void restore_instance_state(pybind11::handle self, pybind11::handle state);
}  // namespace detail

// True when the exception `error` is a KeyboardInterrupt, or was raised from one or while one was
// handled (an import that an interrupt broke ends in ImportError, caused by it).  The exception that
// the caller is handling when the check runs is not part of the walk: inside a caller's `except
// KeyboardInterrupt:` block every call gives what it gives outside it.
bool from_keyboard_interrupt(pybind11::handle error);

// For a clean-up step that cannot raise (a destructor's): when `e` is a KeyboardInterrupt (a Ctrl-C
// that came while the step ran Python code), the interrupt is raised again at the interpreter's next
// check instead of being lost with the error.
void keep_interrupt(pybind11::error_already_set &e);

// For a step that meets a pending Python error and goes on without it (a value without a length,
// no single integer): clears the error, unless it is a KeyboardInterrupt or a SystemExit (raised by
// a signal handler or a __len__ / __index__ of the caller's), which goes on as error_already_set.
//
//   const Py_ssize_t rows = PyObject_Length(X.ptr());
//   if (rows < 0) zp::drop_error();   // not sized: the fit refuses it later
void drop_error();

// For a clean-up step that cannot raise (a destructor's) and meets a pending Python error: clears
// it; a KeyboardInterrupt (a Ctrl-C that came while the step ran Python code) is raised again at the
// interpreter's next check instead of being lost with the error (keep_interrupt).
//
//   if (PyObject_DelAttrString(model.ptr(), "kneighbors") != 0) zp::drop_error_in_cleanup();
void drop_error_in_cleanup() noexcept;

// For a handler of `e` that goes on after it (falls back, logs it and goes on, raises another error
// in its place): an error that is not an Exception (KeyboardInterrupt, SystemExit, GeneratorExit:
// a Ctrl-C or an exit that came while the step ran) goes on as itself, thrown here; the handler
// deals with every other error as before.
//
//   } catch (py::error_already_set &e) {
//       zp::pass_interrupts(e);
//       return fallback();
//   }
void pass_interrupts(const pybind11::error_already_set &e);

// Raises a KeyboardInterrupt raised from the error of `e` (its cause and context): an error that
// stands for a Ctrl-C (from_keyboard_interrupt) goes on as the interrupt.
[[noreturn]] void raise_interrupt_from(pybind11::error_already_set &e);

// True when `e` says that a module cannot be imported (an error of class `kind`, ImportError by
// default) for a fallback to take; an import that a Ctrl-C broke (an ImportError raised from the
// KeyboardInterrupt) is no missing module: it goes on as the KeyboardInterrupt (thrown here).
//
//   } catch (py::error_already_set &e) {
//       if (!zp::module_missing(e)) throw;
//       return fallback();
//   }
bool module_missing(pybind11::error_already_set &e, PyObject *kind = PyExc_ImportError);

// True when the error `e` ends a call by an interrupt: from_keyboard_interrupt, or, in a program of
// build/bin that has been sent Ctrl-C or SIGTERM, any error (an import that the signal broke can
// end in an error that no longer carries the KeyboardInterrupt, numpy's "Importing the numpy
// C-extensions failed", say).
bool is_interrupt_error(pybind11::error_already_set &e);

// True once a program of build/bin (src/zentra/py/launcher.hpp) has been sent Ctrl-C or SIGTERM;
// never in a Python process.
bool program_interrupted();

namespace detail {
// Notes that an interrupt (or an error that stands for it) is on its way out of the program, and
// whether one is: a launcher raises no interrupt again meanwhile (launcher.hpp).
void note_interrupt_leaving();
bool interrupt_leaving();
}  // namespace detail

// Runs `call` and returns what it returns.  When the call ends by an interrupt (Interrupted, or
// an error that is_interrupt_error counts), `undo` runs first, then the interrupt goes on:
//
//   return zp::on_interrupt([&] { return run_steps(pending); }, [&] { pending.undo(); });
template <class F, class U>
decltype(auto) on_interrupt(F &&call, U &&undo) {
    try {
        return call();
    } catch (const ::zentra::parallel::Interrupted &) {
        detail::note_interrupt_leaving();
        undo();
        throw;
    } catch (pybind11::error_already_set &e) {
        if (is_interrupt_error(e)) {
            detail::note_interrupt_leaving();
            undo();
        }
        throw;
    }
}

// Runs `call` and returns what it returns.  When the call ends by an interrupt (Interrupted, or a
// KeyboardInterrupt that Python code it ran raised), the instance dictionary of `self` is first
// put back as it was before the call (the attributes the call bound anew get their earlier
// objects again, those it added go), then the interrupt goes on: an interrupted fit or scoring
// that assigns its state as it goes leaves the estimator as it found it.
//
//   return zp::undo_on_interrupt(self, [&] { return fit_steps(self, X); });
template <class F>
decltype(auto) undo_on_interrupt(pybind11::handle self, F &&call) {
    pybind11::object state = detail::instance_state(self);
    return on_interrupt(std::forward<F>(call), [&] { detail::restore_instance_state(self, state); });
}

// Sets the Python error of the interrupt being handled (KeyboardInterrupt when the handler's own
// error is not at hand).  Needs the GIL.
void restore_interrupt_error();

namespace detail {
// Notes that the program has been sent Ctrl-C or SIGTERM (the launcher, from its signal handler).
void note_program_interrupt();

// Installs the hook, the exception translator and the GIL hooks of zentra::parallel::Blocking
// (module.cpp calls it for every module, and the runtime module when it loads).
void install_interrupts();
}  // namespace detail

}  // namespace zentra::py
