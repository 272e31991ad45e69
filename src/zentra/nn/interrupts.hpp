// Ctrl-C in the neural layer's loops.
//
// The library does not link libzentra, so it carries a copy of its own of the interrupt check
// (zentra/parallel/interrupt.hpp), hidden inside it; whoever opens it (zentra/py/package_library)
// or links it (the modules of the tensor bridge) hands that copy the hook libzentra holds through
// zentra_set_interrupt_hook.  Until then nothing is ever pending in the library.
//
// Its training loops call zentra::parallel::check_interrupt() once per batch (the SRU trainer
// once per iteration and per step of its block) and its inference loops once per batch, before
// the batch changes anything, so an interrupted fit leaves the weights of the batches before it
// whole.  The Interrupted it throws is no std::exception: the entry points that turn an error
// into a false result let it pass, it crosses to the caller (the type matches libzentra's by its
// name), and the binding vocabulary raises KeyboardInterrupt.
#pragma once

#include "zentra/parallel/interrupt.hpp"

// Installs `hook` in the library's copy of the check (nullptr: none).
extern "C" __attribute__((visibility("default"))) void zentra_set_interrupt_hook(
    zentra::parallel::InterruptHook hook);

namespace zentra::nn {
inline constexpr const char *kSetInterruptHookSymbol = "zentra_set_interrupt_hook";
}  // namespace zentra::nn
