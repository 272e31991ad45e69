/*
 * Decides how many threads a fitted member may use and applies that count to the model and to the
 * process's numeric libraries. The count comes from the table's rows and the number of parallel
 * workers; a recursive walk then writes it into the XGBoost estimators found in the model.
 * MemberThreads holds the library pools down for a scope, and fit_member opens that scope, limits
 * the model and fits inside it. LimitedTemplate uses the same walk but records what it changed, so
 * that its destructor can undo it.
 */
#include "zentra/domain/member_threads.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "zentra/parallel/pool.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py {

namespace {

// A prefix test on the class's module, so "xgboost.sklearn" matches, while a subclass defined in
// another module does not.
bool is_xgboost(py::handle obj) {
    py::object module = attr_or(py::type::handle_of(obj), "__module__", py::none());
    return PyUnicode_Check(module.ptr()) && module.cast<std::string>().rfind("xgboost", 0) == 0;
}

// A scikit-learn pipeline is walked as pipeline (depth 0), its steps list (1), a name and
// estimator tuple (2), the estimator (3). The depth bound ends the walk on containers that hold
// themselves.
void limit_threads_of(py::handle obj, unsigned threads, int depth, std::vector<py::object> *changed) {
    if (depth > 32 || obj.is_none()) return;
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        for (py::handle item : obj) limit_threads_of(item, threads, depth + 1, changed);
        return;
    }
    // A class has get_params too, but unbound, so calling it without an instance would fail.
    if (PyType_Check(obj.ptr())) return;
    py::object get_params = callable_attr_or_null(obj, "get_params");
    if (!get_params) return;
    py::object params;
    try {
        // With deep=False the nested estimators come as values of this dict, and the loop below
        // reaches them by recursion.
        params = get_params(py::arg("deep") = false);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return;  // not an estimator after all
    }
    if (!PyDict_Check(params.ptr())) return;
    py::dict own = params;
    if (is_xgboost(obj) && own.contains("n_jobs") && py::object(own["n_jobs"]).is_none()) {
        obj.attr("set_params")(py::arg("n_jobs") = threads);
        if (changed) changed->push_back(py::reinterpret_borrow<py::object>(obj));
    }
    for (auto item : own) limit_threads_of(item.second, threads, depth + 1, changed);
}

// Whether a member with `threads` threads needs limits at all: one thread always does; more
// only when fewer than the processors (the libraries' own defaults are never more than those).
bool lowers(unsigned threads) { return threads <= 1 || threads < zentra::parallel::processor_count(); }

}  // namespace

std::int64_t table_rows(py::handle X) {
    Py_ssize_t rows = PyObject_Length(X.ptr());
    if (rows >= 0) return rows;
    // The failed length call left a Python error set, which must be cleared before further Python
    // calls.
    drop_error();
    py::object shape = attr_or(X, "shape", py::none());
    if (shape.is_none() || !PySequence_Check(shape.ptr()) || PySequence_Size(shape.ptr()) < 1) {
        drop_error();
        return -1;
    }
    py::object first = py::reinterpret_borrow<py::sequence>(shape)[0];
    if (!PyLong_Check(first.ptr()) && !PyIndex_Check(first.ptr())) return -1;  // a size not known yet
    return py::int_(first).cast<std::int64_t>();
}

unsigned member_threads(std::int64_t rows, std::int64_t workers) {
    if (rows < kOneThreadRows) return 1;
    const std::int64_t permitted = zentra::parallel::num_threads();
    // With 8 permitted, 3 workers get 2 threads each; 16 workers give 8 / 16 = 0, raised to 1.
    return static_cast<unsigned>(std::max<std::int64_t>(1, permitted / std::max<std::int64_t>(1, workers)));
}

unsigned member_threads(py::handle X, std::int64_t workers) { return member_threads(table_rows(X), workers); }

bool one_thread_table(py::handle X) { return table_rows(X) < kOneThreadRows; }

void limit_member_threads(py::handle model, unsigned threads) {
    if (lowers(threads)) limit_threads_of(model, std::max(1u, threads), 0, nullptr);
}

LimitedTemplate::LimitedTemplate(py::handle model, unsigned threads) {
    if (lowers(threads)) limit_threads_of(model, std::max(1u, threads), 0, &changed_);
}

LimitedTemplate::~LimitedTemplate() {
    if (changed_.empty()) return;
    PyObject *type, *value, *trace;
    // The destructor may run while a Python error is pending. It is set aside because set_params
    // must not run with one set, and put back at the end.
    PyErr_Fetch(&type, &value, &trace);
    for (auto &obj : changed_) {
        // An exception must not leave a destructor, and one failed reset must not stop the
        // remaining ones.
        try {
            obj.attr("set_params")(py::arg("n_jobs") = py::none());
        } catch (py::error_already_set &e) {
            keep_interrupt(e);
        }
    }
    PyErr_Restore(type, value, trace);
}

MemberThreads::MemberThreads(unsigned threads) : threads_(std::max(1u, threads)) {
    if (lowers(threads_)) limits_.emplace(threads_);
}

void fit_member(py::handle model, py::handle X, py::handle y, std::int64_t workers) {
    // The scope comes first and outlives the fit, so the pools get their counts back even when fit
    // throws.
    MemberThreads scope(X, workers);
    scope.limit(model);
    model.attr("fit")(X, y);
}

}  // namespace zentra::py
