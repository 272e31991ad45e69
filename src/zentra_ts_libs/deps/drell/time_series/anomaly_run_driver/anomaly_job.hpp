// The anomaly job of the driver module: the service entry `anomaly_run_driver_wrapper`
// (input checks, preparation, dispatch and result), the prediction-based and relationship
// runs, the file runner `anomaly_run_driver` and the command line `main`.
//
// Every name these functions take from the rest of the system (the limits, the
// enumerations, `is_present`, `intelligent_lookback_window`, the catalogues, the
// detectors, the runs, the wrapper itself) is read from the driver module's namespace at
// each call, as Python code reads its globals: a caller or a test that replaces a module
// attribute is seen at the next call.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "zentra/py/imports.hpp"

namespace zentra_anomaly_job {

// Defines the job functions on the driver module `m`.
void add_job_functions(pybind11::module_ &m);

namespace detail {

namespace py = pybind11;

// The driver module's namespace (bound by add_job_functions).
zentra::py::Globals &globals();

// The parts, called in this order by add_job_functions.
void define_wrapper(py::module_ &m);
void define_runs(py::module_ &m);
void define_file_runner(py::module_ &m);

// Seconds since the epoch, from the wall clock.
double wall_clock();
// The error's traceback (kind, text, call stack) printed to the current sys.stdout.
void print_traceback(py::error_already_set &e);
// {"error": text}.
py::dict error_object(py::handle text);
// `template.format(args...)`, with Python's own text of every value.
template <class... A>
py::str format(const char *tmpl, A &&...args) {
    return py::str(tmpl).attr("format")(std::forward<A>(args)...);
}

// Runs `body` (a callable returning a py::object); an error of the ordinary kind
// (Exception) raised there is handed to `on_error` and its answer returned.  Interrupts,
// exit requests and other BaseExceptions propagate unchanged.
template <class Body, class OnError>
py::object guarded(Body &&body, OnError &&on_error) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return on_error(e);
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        return on_error(err);
    }
}

}  // namespace detail
}  // namespace zentra_anomaly_job
