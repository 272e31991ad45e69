// A Ctrl-C that a library's import loses on its way out.
//
// Python raises the KeyboardInterrupt of a Ctrl-C wherever the main thread runs Python code, the
// middle of a library's first import included, and some compiled code of the libraries and of the
// interpreter puts an error of its own in its place: numpy's initialisation, whose import of
// `datetime` a Ctrl-C broke, raises "PyCapsule_Import could not import module "datetime"" (and numpy
// then "Importing the numpy C-extensions failed"), an ImportError that no longer carries the
// interrupt.  A fallback for a missing module (a lazy name that answers AttributeError, `from ...
// import` that answers ImportError, a caller's `except ImportError`) would then go on as if no
// Ctrl-C had come.  So zp::import_module makes a library's first import under an InterruptsNoted on
// the main thread: a Ctrl-C that came meanwhile and did not come out of the import as a
// KeyboardInterrupt (the import failed with another error, or a library caught it and went on)
// reaches the caller as KeyboardInterrupt all the same, raised from the error that took its place.
//
// The Ctrl-Cs are told by the interpreter's signal wakeup descriptor (signal.set_wakeup_fd): the
// interpreter writes each signal's number there as the signal comes, before its handler runs.  The
// outermost InterruptsNoted puts a pipe of its own there and, at its end, the descriptor it found
// (what came meanwhile is handed on to that one, as if written there: an event loop that set it
// misses nothing).  A signal counts as a Ctrl-C whose KeyboardInterrupt was raised when it is SIGINT
// and the interpreter's own handler of it (signal.default_int_handler) is in place: a handler of the
// caller's may raise nothing, and a launcher of build/bin takes its signals its own way
// (launcher.hpp).  On another thread (Python runs the handlers on the main thread only), under
// another SIGINT handler, and in a step that holds the signals back (WorkersStarting: no signal
// reaches the interpreter's handler meanwhile), nothing is noted.  A process forked meanwhile gets a
// pipe of its own in place of the inherited one, so that neither reads the other's signals.
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

// While alive, notes the Ctrl-Cs that come (see above).  Needs the GIL.
class InterruptsNoted {
public:
    InterruptsNoted();
    ~InterruptsNoted();
    InterruptsNoted(const InterruptsNoted &) = delete;
    InterruptsNoted &operator=(const InterruptsNoted &) = delete;

    // For the end of the step, with its error `e` (nullptr: it ended well): when a Ctrl-C came
    // meanwhile and `e` is no KeyboardInterrupt (nor raised from one), raises KeyboardInterrupt,
    // raised from `e`; else returns.
    void pass_lost(pybind11::error_already_set *e);

private:
    bool noting_ = false;
    unsigned long long interrupts_before_ = 0;
};

}  // namespace zentra::py
