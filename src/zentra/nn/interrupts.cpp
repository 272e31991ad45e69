// The neural layer's own copy of the interrupt check, hidden in the library (see interrupts.hpp).
#include <atomic>
#include <chrono>

#pragma GCC visibility push(hidden)
#include "zentra/parallel/interrupt.cpp"
#pragma GCC visibility pop

#include "zentra/nn/interrupts.hpp"

extern "C" void zentra_set_interrupt_hook(zentra::parallel::InterruptHook hook) {
    zentra::parallel::set_interrupt_hook(hook);
}
