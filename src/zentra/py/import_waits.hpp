// The package's own waits for another thread, seen by the import system's deadlock check.
//
// The import system finds a loop of waits between threads over its module locks (a thread waiting
// for a lock is entered in `_frozen_importlib._blocking_on` with that lock, and each lock names the
// thread that owns it), and breaks the loop where it would close: a thread that would wait for a
// module that a thread waiting for it is making goes on with the module as it is so far (or, for a
// module not begun yet, gets the import system's deadlock error).  A wait of the package's own for
// another thread (for a lazy name that thread is making, for the lock of the libraries' first imports
// that it holds, for a detector another run holds) is one that check cannot see: a loop through it
// and a module lock would never be broken, and both threads would wait for good.
//
// So each such wait is a ThreadWait: for the length of the wait, the thread is entered in
// `_blocking_on` as waiting for a lock that the other thread owns.
// - A module lock that a thread begins to wait for later, and whose wait would close a loop through
//   ours, sees the loop at once and breaks it, as it breaks a loop of module locks.
// - A loop that our wait closes itself, through a thread that already waits for a module lock, is
//   found when our wait begins (and each time it looks again): that lock's waiters are woken, as a
//   release of the lock wakes them; they look at the loop again, see it and break it.
// - A loop made only of waits of ours (two lazy names whose makers read each other) has no module lock
//   to break it: the wait that finds it is told so, and goes on as one thread would (ThreadWait::Loop).
//
// The thread that ends the interpreter never waits so: once the end has begun (after the exit
// functions) no other thread takes the GIL again, so the thread waited for would never let go.  Such a
// wait raises at once instead (refuse_at_the_end): an ImportError for a name or an import, a
// RuntimeError for a lock, that names what it waited for and says that the interpreter is ending.
//
// A wait of ours that goes on by itself when it finds such a loop (zp::import_module's look at a
// module lock another thread holds, every millisecond) is not entered: a module lock's waiter that saw
// it would be refused with the deadlock error where our wait gives way.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace zentra::py {

namespace py = pybind11;

// The record of the thread that holds one of the package's own things another thread may wait for
// (a name being made, a lock), kept as a module lock keeps its `owner`: set when the thing is taken,
// emptied when it is let go, so that the check never sees a wait for a thread that has gone on.  Read
// and written with the GIL held; lives for the process.
class Holder {
public:
    void set(unsigned long owner);  // 0: none
    unsigned long owner() const { return owner_; }
    py::handle record();

private:
    PyObject *record_ = nullptr;  // a namespace whose `owner` is the holder's ident or None (never released)
    unsigned long owner_ = 0;
};

// Raises `type` (PyExc_ImportError, with `name` as its name when given, or PyExc_RuntimeError):
// "cannot <what> while the interpreter ends: <held>, and no other thread runs again".
[[noreturn]] void refuse_at_the_end(PyObject *type, const std::string &what, const std::string &held,
                                    const char *name = nullptr);

class ThreadWait {
public:
    // What a wait finds at its start, or when it looks again.
    enum class Loop {
        none,    // no loop: wait
        broken,  // a loop through a module lock, whose waiters were woken to break it: wait
        ours,    // a loop of waits of ours only: nothing else breaks it, the caller goes on
    };

    // What the wait is for, as the error on the thread that ends the interpreter says it
    // (refuse_at_the_end's arguments).
    ThreadWait(PyObject *refused_as, std::string what, std::string held, std::string name = {})
        : refused_as_(refused_as), what_(std::move(what)), held_(std::move(held)), name_(std::move(name)) {}
    // Leaves `_blocking_on` (the GIL held).  An error in flight is kept.
    ~ThreadWait();
    ThreadWait(const ThreadWait &) = delete;
    ThreadWait &operator=(const ThreadWait &) = delete;

    // The GIL held.  Enters this thread as waiting for what `holder` records (again when an import
    // made meanwhile on this thread took its place), and looks for a loop from its holder on.  On the
    // thread that ends the interpreter, raises instead (refuse_at_the_end).
    Loop wait_for(Holder &holder);

private:
    PyObject *refused_as_;
    std::string what_, held_, name_;
    py::object entry_;  // the record this thread is entered with
};

// A lock that one thread holds at a time across Python code (a run that holds a shared object from
// its fit to its last score).  A thread waits for it with the GIL let go and the signal handlers run
// on the main thread every kHookInterval, in a wait the import system's deadlock check sees.  Not
// re-entrant.  lock() and unlock() are called with the GIL held.
class OwnedLock {
public:
    void lock();
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned long owner_ = 0;  // the holder's ident, 0: free
    Holder holder_;
};

}  // namespace zentra::py
