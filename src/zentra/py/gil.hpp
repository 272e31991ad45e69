// The package's one way to let go of the interpreter lock (the GIL) and take it back.
//
//   {
//       const zp::WithoutGil nogil;   // let go (the caller holds it)
//       ... C++ on buffers, a wait ...
//   }                                 // taken back
//
//   {
//       const zp::WithGil gil;        // a call back into Python from inside such a stretch, on any
//       ...                           // thread (the caller of the stretch or a pool worker)
//   }
//
// Every module lets the GIL go and takes it back through these (or the hooks of
// zentra::parallel::Blocking, which call let_go_of_gil and take_back_gil); none calls
// PyEval_SaveThread, pybind11's gil_scoped_release / gil_scoped_acquire or PyGILState_Ensure itself.
//
// The end of the interpreter.  Once Py_FinalizeEx has begun on one thread, CPython 3.11 ends any
// other thread that takes the GIL with pthread_exit, whose forced unwind runs the clean-ups of every
// C++ frame above it without the GIL and cannot leave a noexcept destructor (std::terminate: the
// program aborts instead of ending with its own status).  So a thread of ours that comes back then
// does not take the GIL: it stays where it is, its signals blocked, until the process ends (as
// CPython's own threads do from 3.14 on).  The same holds for a thread that was already waiting for
// the GIL when the end began, and for a thread that CPython's own code was taking it back for (a
// lock, a sleep, a file write inside a call the package made): the interpreter's one call of
// pthread_exit, in its GIL re-take, is routed through the same hold (install_thread_end_hold).  The
// thread that runs the end takes the GIL back as always, so a call into the package from the end (an
// object's finaliser) runs as any other.
#pragma once

#include <Python.h>

namespace zentra::py {

class WithoutGil {
public:
    WithoutGil() noexcept;
    ~WithoutGil();  // never unwinds: a thread the interpreter's end stops stays here
    WithoutGil(const WithoutGil &) = delete;
    WithoutGil &operator=(const WithoutGil &) = delete;

private:
    PyThreadState *state_;
};

class WithGil {
public:
    WithGil() noexcept;  // a thread the interpreter's end stops stays here
    ~WithGil();
    WithGil(const WithGil &) = delete;
    WithGil &operator=(const WithGil &) = delete;

private:
    PyGILState_STATE state_;
};

// The pair under both: let_go_of_gil with the GIL held returns what take_back_gil takes.
PyThreadState *let_go_of_gil() noexcept;
void take_back_gil(PyThreadState *state) noexcept;
// The GIL on any thread (PyGILState_Ensure's contract), and its release.
PyGILState_STATE ensure_gil() noexcept;
void release_gil(PyGILState_STATE state) noexcept;

// Whether the interpreter ends on a thread other than the one of `mine` (a thread state, or nullptr
// for a thread without one).  Safe without the GIL.
bool interpreter_ends_elsewhere(PyThreadState *mine) noexcept;

// Whether the interpreter's end has begun on this thread (after the exit functions, once no other
// thread takes the GIL again).  Safe without the GIL.
bool interpreter_ends_here() noexcept;

namespace detail {

// Once per process, at the first module's load (the GIL held): reads where the runtime records the
// thread that runs the end, and routes the interpreter's pthread_exit through the hold.
void install_thread_end_hold();

// Whether the interpreter's pthread_exit goes through the hold (false: as linked, so that a test sees
// the take's own catch of CPython's end of the thread); false when it never went through it.
bool route_thread_end(bool through_hold);

// For the tests of the end: the next take-back on a thread other than the caller's is held until
// the interpreter's end has begun, at `stage` (1: before it looks whether the end has begun, so it
// comes back after the begin; 2: after that look, so the end begins while it takes the GIL back).
void hold_next_take_back(int stage);
// Whether a thread is held so.
bool take_back_held();

}  // namespace detail

}  // namespace zentra::py
