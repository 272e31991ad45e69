// One anomaly job from the command line:
//
//   build/bin/zentra-anomaly-job [options]      (--help lists the 19 options)
//
// Runs the driver module's command line as the module started as the main program does:
// the start time is stored as the module's `start_time`, the job runs with the options of
// the command line, and the total time is printed last.  Exit status: 0 when the result
// holds no "error", 1 when it does (a refused table, an unreadable file, a failed job)
// and for an unexpected error (traceback on standard error), 2 for an option error, 130 on
// Ctrl-C ("zentra-anomaly-job: interrupted", no result file unless it was complete before), 143
// on SIGTERM ("zentra-anomaly-job: terminated", the same).
#include <pybind11/pybind11.h>

#include "zentra/py/launcher.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;

// The program's module.
constexpr const char *kModule = "zentra_ts_libs.deps.drell.time_series.anomaly_run_driver";

int main(int argc, char **argv) {
    // the libraries that every job imports (DEEPAD's models too), at the start
    const auto start = {"pandas", "sklearn.ensemble", "statsmodels.tsa.stattools",
                        "statsmodels.tsa.statespace.sarimax", "statsmodels.tsa.arima.model", kModule};
    return zentra::py::launch(argc, argv, start, [](py::list) {
        py::module_ driver = py::module_::import(kModule);
        py::object clock = py::module_::import("time").attr("time");
        driver.attr("start_time") = clock();
        py::object result = driver.attr("_run_command_line")();
        py::object elapsed = zentra::py::py_sub(clock(), driver.attr("start_time"));
        py::print(py::str("\n\n== DONE with TOTAL TIME: %d seconds").attr("__mod__")(elapsed));
        return py::isinstance<py::dict>(result) && result.contains("error") ? 1 : 0;
    });
}
