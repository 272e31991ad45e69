// Waiting without the caller's interpreter lock.
//
// Some steps wait for a lock that a thread may hold while it waits for the interpreter lock of
// the process (Python's GIL) itself: the dynamic loader's lock (a scan of the loaded libraries, a
// dlopen, a dlsym), which a threadpoolctl call in another thread holds while its callback waits
// for the GIL; or a lock of this layer taken around such a step.  A thread that waits for one
// with the GIL held waits forever.  Such a step runs inside a Blocking scope:
//
//   {
//       const zentra::parallel::Blocking outside;   // the GIL is let go here when held
//       std::lock_guard<std::mutex> lock(g_mutex);
//       dl_iterate_phdr(...);
//   }                                               // and taken back here
//
// The scope calls the hooks the binding vocabulary installs (src/zentra/py/interrupts.cpp): the
// first lets go of the GIL when the calling thread holds it, the second takes it back.  Without
// hooks (plain C++ callers, the kernel tests) nothing happens.  Nothing inside the scope may touch
// Python.
#pragma once

namespace zentra::parallel {

// Returns a token for `end` (nullptr: nothing to undo).
using BlockingBegin = void *(*)();
using BlockingEnd = void (*)(void *token);

// Installs the pair (nullptrs: none); process-wide.
void set_blocking_hooks(BlockingBegin begin, BlockingEnd end);

class Blocking {
public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking &) = delete;
    Blocking &operator=(const Blocking &) = delete;

private:
    BlockingEnd end_ = nullptr;
    void *token_ = nullptr;
};

}  // namespace zentra::parallel
