#include "zentra/py/workers.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"

namespace zentra::py {

namespace py = pybind11;

namespace {

// The count as a Python int when `v` is an integer (bools and numpy integers included), else null.
py::object integer_of(py::handle v) {
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) return py::object();
    PyObject *index = PyNumber_Index(v.ptr());
    if (!index) {
        PyErr_Clear();  // an array, say: the pool gives its own answer to it
        return py::object();
    }
    return py::reinterpret_steal<py::object>(index);
}

// True on a thread while it starts the package's workers: a process forked meanwhile by the
// thread blocks SIGINT first thing (multiprocessing's resource tracker unblocks SIGINT on the
// starting thread when it starts itself, so the starting thread's own mask is not enough).
thread_local bool t_starting_workers = false;

extern "C" void block_sigint_in_a_worker() {
    if (!t_starting_workers) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

constexpr const char *kRuntime = "zentra_ts_libs._runtime";
constexpr const char *kBackendName = "_PackageWorkers";

// configure of the package's back-end: joblib's process back-end with the package's
// initializer, its workers started with SIGINT blocked; a pool that prefers threads gets
// joblib's thread back-end, as it does when no back-end is chosen.
py::object configure(Args &a) {
    py::object self = a.self();
    py::object backends = py::module_::import("joblib._parallel_backends");
    py::object prefer = a["prefer"];
    if (!prefer.is_none() && py::str(prefer).cast<std::string>() == "threads")
        raise_object(backends.attr("FallbackToBackend")(
            backends.attr("ThreadingBackend")(py::arg("nesting_level") = self.attr("nesting_level"))));
    py::dict kw = a.var_kwargs();
    kw["initializer"] = worker_initializer();
    kw["initargs"] = worker_initargs();
    WorkersStarting starting;
    return backends.attr("LokyBackend").attr("configure")(self, py::arg("n_jobs") = a["n_jobs"],
                                                         py::arg("parallel") = a["parallel"],
                                                         py::arg("prefer") = prefer,
                                                         py::arg("require") = a["require"], **kw);
}

// True while the pool call of `backend` is being ended on an interrupt.
bool aborting(py::handle backend) {
    py::object parallel = py::getattr(backend, "parallel", py::none());
    return !parallel.is_none() && py::getattr(parallel, "_aborting", py::bool_(false)).cast<bool>();
}

// apply_async of the package's back-end: the first task starts the workers.  A batch that a
// finished one hands out (on the pool's own thread) while an interrupt ends the pool is dropped.
py::object apply_async(Args &a) {
    WorkersStarting starting;
    try {
        return py::module_::import("joblib._parallel_backends")
            .attr("LokyBackend")
            .attr("apply_async")(a.self(), a["func"], py::arg("callback") = a["callback"]);
    } catch (py::error_already_set &e) {
        if (!aborting(a.self()) ||
            !e.matches(py::module_::import("joblib.externals.loky.process_executor").attr("ShutdownExecutorError")))
            throw;
        return py::none();
    }
}

// terminate of the package's back-end, at the end of every pool call: a call that ends in an
// interrupt (Ctrl-C, or SIGTERM in a launcher) ends the workers too, wherever in the call it came;
// joblib ends them itself only when it came while the results were collected, and a pool whose
// queued tasks run on would hold up the end of the process until they are all done.
py::object terminate(Args &a) {
    py::object self = a.self();
    py::object handled = py::module_::import("sys").attr("exc_info")()[py::int_(0)];
    if (!handled.is_none() && PyErr_GivenExceptionMatches(handled.ptr(), PyExc_KeyboardInterrupt)) {
        py::object workers = py::getattr(self, "_workers", py::none());
        py::object parallel = py::getattr(self, "parallel", py::none());
        if (!workers.is_none()) {
            // as joblib aborts: no batch is handed out from here on.  The pool's thread hands one
            // out under the call's lock when another finishes: passing through the lock waits for
            // one in flight (holding it while the pool ends would wait for that thread forever).
            if (!parallel.is_none()) {
                parallel.attr("_aborting") = true;
                py::object lock = py::getattr(parallel, "_lock", py::none());
                if (!lock.is_none()) {
                    lock.attr("acquire")();
                    lock.attr("release")();
                }
            }
            workers.attr("terminate")(py::arg("kill_workers") = true);
            self.attr("_workers") = py::none();
        }
    }
    return py::module_::import("joblib._parallel_backends").attr("LokyBackend").attr("terminate")(self);
}

py::object backend_class() {
    py::module_ runtime = py::module_::import(kRuntime);
    if (py::hasattr(runtime, kBackendName)) return runtime.attr(kBackendName);
    py::object loky = py::module_::import("joblib._parallel_backends").attr("LokyBackend");
    ClassBuilder c(runtime, kBackendName, {loky},
                   "joblib's process back-end whose workers start with SIGINT blocked and end when the "
                   "process that started them is gone.");
    c.def("configure", "(self, n_jobs=1, parallel=None, prefer=None, require=None, **kwargs)", configure,
          "Makes (or reuses) the pool: joblib's process back-end with the package's worker initializer.");
    c.def("apply_async", "(self, func, callback=None)", apply_async,
          "Hands a task to the pool, starting its workers with SIGINT blocked.");
    c.def("terminate", "(self)", terminate,
          "Ends the pool call; the workers too when the call ends in an interrupt.");
    return c.finish();
}

std::atomic<bool> g_watching{false};

}  // namespace

WorkersStarting::WorkersStarting() : previous_(t_starting_workers) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, block_sigint_in_a_worker); });
    t_starting_workers = true;
}

WorkersStarting::~WorkersStarting() { t_starting_workers = previous_; }

void end_with_parent(pid_t parent) {
    if (::getppid() != parent) std::_Exit(1);  // orphaned before it started: nobody takes its results
    bool expected = false;
    if (!g_watching.compare_exchange_strong(expected, true)) return;
    std::thread([parent] {
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::_Exit(1);
    }).detach();
}

py::object worker_initializer() { return py::module_::import(kRuntime).attr("_worker_start"); }

py::tuple worker_initargs() { return py::make_tuple(static_cast<long long>(::getpid())); }

PackagePools::PackagePools() {
    py::object parallel = py::module_::import("joblib.parallel");
    // a back-end the caller chose on this thread stays theirs
    py::object local = py::getattr(parallel, "_backend", py::none());
    if (local.is_none() || py::hasattr(local, "backend_and_jobs")) return;
    py::object active = parallel.attr("get_active_backend")();
    py::object default_backend = active[py::int_(0)];
    py::object loky = py::module_::import("joblib._parallel_backends").attr("LokyBackend");
    if (!py::type::of(default_backend).is(loky)) return;  // joblib's default is not its process back-end
    py::object backend = backend_class()(py::arg("nesting_level") = default_backend.attr("nesting_level"),
                                         py::arg("inner_max_num_threads") =
                                             py::getattr(default_backend, "inner_max_num_threads", py::none()));
    py::object context = parallel.attr("parallel_backend")(backend, py::arg("n_jobs") = active[py::int_(1)]);
    context.attr("__enter__")();
    context_ = context;
}

PackagePools::~PackagePools() {
    if (!context_) return;
    py::gil_scoped_acquire gil;
    py::error_scope keep;  // the error on its way out stays the one raised
    try {
        context_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set &) {
    }
}

std::int64_t capped_worker_count(std::int64_t n_jobs) {
    const auto processors = static_cast<std::int64_t>(zentra::parallel::processor_count());
    if (n_jobs > processors) return processors;
    // n_jobs >= INT64_MIN and processors >= 1: processors + 1 + n_jobs cannot overflow
    if (n_jobs < 0) return std::max<std::int64_t>(1, processors + 1 + n_jobs);
    return n_jobs;
}

py::object capped_workers(py::handle n_jobs) {
    py::object given = py::reinterpret_borrow<py::object>(n_jobs);
    py::object count = integer_of(n_jobs);
    if (!count) return given;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // beyond 64 bits: above every processor count, or a negative count below every one
    const std::int64_t requested = overflow > 0   ? std::numeric_limits<std::int64_t>::max()
                                   : overflow < 0 ? std::numeric_limits<std::int64_t>::min()
                                                  : static_cast<std::int64_t>(value);
    const std::int64_t workers = capped_worker_count(requested);
    if (overflow == 0 && workers == requested) return given;
    return py::int_(workers);
}

CappedWorkersAttr::CappedWorkersAttr(py::handle obj, const char *name) {
    py::object given = obj.attr(name);
    py::object capped = capped_workers(given);
    if (!capped.is(given)) capped_.emplace(obj, name, capped);
}

}  // namespace zentra::py
