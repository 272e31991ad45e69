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

#include "zentra/parallel/interrupt.hpp"

namespace zentra::py {

// Throws zentra::parallel::Interrupted when an interrupt is pending.
inline void check_interrupt() { ::zentra::parallel::check_interrupt(); }

// Sets the Python error of the interrupt being handled (KeyboardInterrupt when the handler's own
// error is not at hand).  Needs the GIL.
void restore_interrupt_error();

namespace detail {
// Installs the hook and the exception translator (module.cpp calls it for every module).
void install_interrupts();
}  // namespace detail

}  // namespace zentra::py
