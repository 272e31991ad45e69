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

#include <string>
#include <vector>

#include "zentra/py/builder.hpp"
#include "zentra/py/launcher.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

// The program's module.
constexpr const char *kModule = "zentra_ts_libs.deps.drell.time_series.anomaly_run_driver";

// The modules that the job of these options imports: the frame library that reads its table, the
// look-back choice when it is "auto", the split of a stream job, then the stages and libraries of its
// detector family.  A window job fits a detector of the window catalogue (scikit-learn's ensembles)
// on a table its stationarizer tests; a prediction job searches the pipelines of its list with the
// prediction catalogue: the statistical list fits state-space and ARIMA models, the benchmark list
// scikit-learn's regressors, the others load theirs as they build them.  None when the table cannot
// be read: the job ends on it first.
std::vector<std::string> job_modules(py::handle options) {
    if (!zp::readable_inputs({zp::option(options, "dataName")})) return {};
    std::vector<std::string> modules = {"pandas"};
    py::object lookback = zp::option(options, "lookback_win");
    if (lookback.is_none() || (py::isinstance<py::str>(lookback) && py::str(lookback).cast<std::string>() == "auto"))
        modules.emplace_back("zentra_ts_libs.deps.drell.time_series.utils.lookback");
    if (py::str(zp::option(options, "execution_mode").attr("name")).cast<std::string>() == "STREAM")
        modules.emplace_back("sklearn.model_selection");
    const std::string family = py::str(zp::option(options, "algorithm_type").attr("name"));
    if (family == "WINDOWAD") {
        modules.insert(modules.end(), {"sklearn.ensemble", "statsmodels.tsa.stattools",
                                       "zentra_ts_libs.deps.drell.time_series.utils.window_detector_catalog",
                                       "zentra_ts_libs.deps.drell.preprocessing.transformer"});
    } else if (family == "DEEPAD") {
        const std::string list = py::str(zp::option(options, "dag_type").attr("name"));
        if (list == "STATS")
            modules.insert(modules.end(), {"statsmodels.tsa.stattools", "statsmodels.tsa.statespace.sarimax",
                                           "statsmodels.tsa.arima.model"});
        else if (list == "BENCHMARK_ML")
            modules.emplace_back("sklearn.ensemble");
        modules.insert(modules.end(), {"zentra_ts_libs.deps.drell.time_series.pipeline",
                                       "zentra_ts_libs.deps.drell.time_series.utils.prediction_detector_catalog"});
    }
    return modules;
}

int main(int argc, char **argv) {
    return zp::launch(argc, argv, zp::module_program(kModule, job_modules, [](py::module_ &driver, py::object options) {
        py::object clock = zentra::py::import_module("time").attr("time");
        driver.attr("start_time") = clock();
        py::object result = driver.attr("_run_command_line")(options);
        py::object elapsed = zp::py_sub(clock(), driver.attr("start_time"));
        py::print(py::str("\n\n== DONE with TOTAL TIME: %d seconds").attr("__mod__")(elapsed));
        return py::isinstance<py::dict>(result) && result.contains("error") ? 1 : 0;
    }));
}
