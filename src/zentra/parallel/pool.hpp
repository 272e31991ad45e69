// The process-wide thread pool behind every parallel loop of the kernels and the engine.
//
// Workers are started on first need and reused for the life of the process; no loop
// starts threads of its own.  The number of threads one loop may use, its caller
// included, is capped by num_threads(): the environment variable ZENTRA_NUM_THREADS
// when it holds a positive integer (read once, at first use), else the number of
// processors this process may run on; set_num_threads() replaces it at any time.
//
// Loops do not oversubscribe the machine:
// - a loop started on a thread that is already running pool work (a worker, or a
//   caller inside its own loop) runs inline, serially, on that thread;
// - loops started at the same time by several threads share the same workers: the
//   workers busy at any moment never exceed num_threads() - 1, and a caller that
//   finds none free runs its whole loop itself.
// The calling thread always works on its own loop.  Use parallel_for.hpp.
#pragma once

#include <cstddef>

namespace zentra::parallel {

// The largest accepted cap.
constexpr unsigned kMaxThreads = 65536;

// The current cap (at least 1).
unsigned num_threads();
// Replaces the cap; n must be between 1 and kMaxThreads (std::invalid_argument
// otherwise).  Loops already running keep the threads they have.
void set_num_threads(unsigned n);
// The processor count the cap defaults to: the processors this process may run on.
unsigned processor_count();
// True on a thread that is running pool work.
bool in_parallel_region();
// Threads a library with its own thread pool (LibTorch's OpenMP threads) may use for one
// call: 1 inside pool work, otherwise the cap, never more than OMP_NUM_THREADS when the
// process sets it (test runs limit OpenMP that way).
unsigned library_call_threads();
// Worker threads started so far in this process (they are never stopped).
std::size_t started_workers();
// A hook that answers true on a thread whose loops run alone, inline (the binding vocabulary installs
// one that answers so for the thread that ends the interpreter, for which no worker that needs the
// interpreter would ever come back); nullptr: none.  Process-wide.
using AloneHook = bool (*)();
void set_alone_hook(AloneHook hook);

namespace detail {

using ChunkFn = void (*)(void *context, std::size_t begin, std::size_t end);

// Runs fn(context, begin, end) over consecutive chunks covering [0, n) on at most
// `threads` threads (the caller one of them, never more than num_threads()); inline
// as fn(context, 0, n) when a single thread is left or the caller already runs pool
// work.  Chunks are taken in order by whichever thread is free.  The first exception
// thrown by a chunk is rethrown here after every thread has left the loop, and no
// chunk starts after it.
void run_chunks(std::size_t n, unsigned threads, ChunkFn fn, void *context);

}  // namespace detail

}  // namespace zentra::parallel
