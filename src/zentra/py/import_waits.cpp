#include "zentra/py/import_waits.hpp"
#include "zentra/py/gil.hpp"

#include <unordered_set>
#include <vector>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"

namespace zentra::py {

namespace {

// The import system's record of the waits for module locks: {thread ident: the lock it waits for}
// (a dict of the frozen bootstrap module, made once and never replaced).  The module is the import
// system's own, loaded before any other: it is read from sys.modules, never imported (an import of
// ours waits for the libraries' import lock, whose wait enters this record).
PyObject *blocking_on() {
    static Persistent record;
    if (!record) {
        PyObject *modules = PyImport_GetModuleDict();  // borrowed
        PyObject *bootstrap = modules ? PyDict_GetItemString(modules, "_frozen_importlib") : nullptr;  // borrowed
        if (!bootstrap) raise(PyExc_RuntimeError, "the import system's module _frozen_importlib is not in sys.modules");
        record = py::reinterpret_borrow<py::object>(bootstrap).attr("_blocking_on");
    }
    return record.get().ptr();
}

// The type of the records this thread is entered with: a plain namespace whose `owner` is the thread
// waited for, which is all the import system's check reads of a lock (the type of
// sys.implementation, a namespace the interpreter always has).
PyTypeObject *entry_type() {
    static PyTypeObject *type = nullptr;
    if (!type) {
        PyObject *implementation = PySys_GetObject("implementation");  // borrowed
        if (!implementation) raise(PyExc_RuntimeError, "sys.implementation is missing");
        type = Py_TYPE(implementation);
    }
    return type;
}

py::object ident(unsigned long thread) {
    PyObject *made = PyLong_FromUnsignedLong(thread);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// Wakes the threads that wait for the module lock `lock`, as its release wakes them: each looks at
// the lock again (and at the loop its wait would close).  The lock's own guard is taken as its
// methods take it, for a few instructions; a wait for it lets the GIL go.
void wake_waiters(py::handle lock) {
    py::object guard = lock.attr("lock");
    guard.attr("acquire")();
    try {
        const long waiters = lock.attr("waiters").cast<long>();
        if (waiters > 0) {
            lock.attr("waiters") = py::int_(waiters - 1);
            lock.attr("wakeup").attr("release")();
        }
    } catch (py::error_already_set &) {
        guard.attr("release")();
        throw;
    }
    guard.attr("release")();
}

}  // namespace

void refuse_at_the_end(PyObject *type, const std::string &what, const std::string &held, const char *name) {
    const std::string text = "cannot " + what + " while the interpreter ends: " + held + ", and no other thread runs again";
    if (type != PyExc_ImportError) raise(type, text);
    py::str message(text);
    py::object named = name ? py::object(py::str(name)) : py::object(py::none());
    PyErr_SetImportError(message.ptr(), named.ptr(), nullptr);
    throw py::error_already_set();
}

void Holder::set(unsigned long owner) {
    if (!record_) {
        record_ = py::handle(reinterpret_cast<PyObject *>(entry_type()))(py::arg("owner") = py::none()).release().ptr();
    } else if (owner == owner_) {
        return;
    }
    py::object value = owner == 0 ? py::object(py::none()) : ident(owner);
    if (PyObject_SetAttrString(record_, "owner", value.ptr()) != 0) throw py::error_already_set();
    owner_ = owner;
}

py::handle Holder::record() {
    if (!record_) set(0);
    return record_;
}

ThreadWait::Loop ThreadWait::wait_for(Holder &holder) {
    if (interpreter_ends_here())
        refuse_at_the_end(refused_as_, what_, held_, name_.empty() ? nullptr : name_.c_str());
    const unsigned long me = PyThread_get_thread_ident();
    py::object key = ident(me);
    entry_ = py::reinterpret_borrow<py::object>(holder.record());
    PyObject *record = blocking_on();
    PyObject *entered = PyDict_GetItemWithError(record, key.ptr());  // borrowed
    if (!entered && PyErr_Occurred()) throw py::error_already_set();
    if (entered != entry_.ptr() && PyDict_SetItem(record, key.ptr(), entry_.ptr()) != 0) throw py::error_already_set();
    py::object first = entry_.attr("owner");
    if (first.is_none()) return Loop::none;
    const unsigned long owner = first.cast<unsigned long>();

    // the threads from `owner` on, each waiting for the next, until one waits for nothing (no loop), or
    // for this thread (a loop), or for one seen already (a loop that leaves this thread out)
    std::vector<py::object> module_locks;
    std::unordered_set<unsigned long> seen;
    for (unsigned long at = owner; at != me;) {
        if (!seen.insert(at).second) return Loop::none;
        PyObject *waited = PyDict_GetItemWithError(record, ident(at).ptr());  // borrowed
        if (!waited) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return Loop::none;
        }
        py::object lock = py::reinterpret_borrow<py::object>(waited);
        if (Py_TYPE(waited) != entry_type()) module_locks.push_back(lock);
        py::object next = lock.attr("owner");
        if (next.is_none()) return Loop::none;  // let go meanwhile
        at = next.cast<unsigned long>();
    }
    if (module_locks.empty()) return Loop::ours;
    for (const py::object &lock : module_locks) wake_waiters(lock);
    return Loop::broken;
}

void OwnedLock::lock() {
    const unsigned long me = PyThread_get_thread_ident();
    ThreadWait wait(PyExc_RuntimeError, "wait for a lock that a run holds across its calls", "another thread holds it");
    for (;;) {
        unsigned long owner;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (owner_ == 0) owner_ = me;
            owner = owner_;
        }
        if (owner == me) {
            holder_.set(me);
            return;
        }
        // a loop of waits of ours only is broken by the other wait on it (a lazy name's, the libraries'
        // lock), which goes on by itself: this one waits on
        wait.wait_for(holder_);
        {
            ::zentra::py::WithoutGil release;
            std::unique_lock<std::mutex> guard(mutex_);
            if (freed_.wait_for(guard, ::zentra::parallel::kHookInterval, [&] { return owner_ == 0; })) owner_ = me;
        }
        if (PyErr_CheckSignals() != 0) {
            // taken meanwhile: let go again, the error goes on
            bool mine;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                mine = owner_ == me;
            }
            if (mine) unlock();
            throw py::error_already_set();
        }
    }
}

void OwnedLock::unlock() {
    holder_.set(0);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        owner_ = 0;
    }
    freed_.notify_one();
}

ThreadWait::~ThreadWait() {
    if (!entry_) return;
    py::error_scope kept;
    py::object key;
    try {
        key = ident(PyThread_get_thread_ident());
    } catch (py::error_already_set &) {
        return;
    }
    PyObject *record = blocking_on();
    PyObject *entered = key ? PyDict_GetItemWithError(record, key.ptr()) : nullptr;  // borrowed
    if (entered == entry_.ptr() && PyDict_DelItem(record, key.ptr()) != 0) PyErr_Clear();
    PyErr_Clear();
}

}  // namespace zentra::py
