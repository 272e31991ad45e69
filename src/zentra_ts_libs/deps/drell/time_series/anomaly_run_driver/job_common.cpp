// Registration of the job functions and the helpers their parts share.
#include <chrono>

#include "anomaly_job.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace zentra_anomaly_job {
namespace detail {

zp::Globals &globals() {
    static zp::Globals g;
    return g;
}

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void print_traceback(py::error_already_set &e) {
    py::module_ traceback = zentra::py::import_module("traceback");
    py::object out = zentra::py::import_module("sys").attr("stdout");
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    if (trace.is_none()) {
        // raised in compiled code: the Python frames that led to the call stand in for the
        // frames the error has none of
        out.attr("write")("Traceback (most recent call last):\n");
        traceback.attr("print_stack")(py::arg("file") = out);
    }
    traceback.attr("print_exception")(e.type(), e.value(), trace, py::arg("file") = out);
}

py::dict error_object(py::handle text) {
    py::dict out;
    out["error"] = text;
    return out;
}

}  // namespace detail

void add_job_functions(py::module_ &m) {
    // the limits, enumerations and services the job reads are bound by the module itself
    detail::globals().bind(m);
    detail::define_wrapper(m);
    detail::define_file_runner(m);
    detail::define_runs(m);
}

}  // namespace zentra_anomaly_job
