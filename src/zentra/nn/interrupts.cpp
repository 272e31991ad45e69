// The neural layer's own copy of the interrupt check, hidden in the library (see interrupts.hpp).
#include <atomic>
#include <chrono>

// system headers outside the hidden region (their declarations stay the C library's)
#include <pthread.h>
#include <signal.h>

#include <initializer_list>

#pragma GCC visibility push(hidden)
#include "zentra/parallel/interrupt.cpp"
#pragma GCC visibility pop

#include "zentra/nn/interrupts.hpp"

extern "C" void zentra_set_interrupt_hook(zentra::parallel::InterruptHook hook) {
    zentra::parallel::set_interrupt_hook(hook);
}
