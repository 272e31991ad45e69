// The anomaly job of the driver module: the service entry `anomaly_run_driver_wrapper`
// (input checks, preparation, dispatch and result), the prediction-based and relationship
// runs, the file runner `anomaly_run_driver` and the command line `main`.
//
// Every name these functions take from the rest of the system (the limits, the
// enumerations, `is_present`, `intelligent_lookback_window`, the catalogues, the
// detectors, the runs, the wrapper itself) is read from the driver module's namespace at
// each call, as Python code reads its globals: a caller or a test that replaces a module
// attribute is seen at the next call.  Those names are the table `late` below, and the
// module reads them only through it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "zentra/py/imports.hpp"

namespace zentra_anomaly_job {

// Defines the job functions on the driver module `m`.
void add_job_functions(pybind11::module_ &m);

// ---- the late-bound names ------------------------------------------------------------------
//
// Every name of the driver module that its functions read at call time, not at load: a
// caller or a test that replaces one of them on the module (`drv.run_timeseries_windowad =
// ...`, a smaller `drv.MAX_DATA_SIZE`) is the one the next call sees.  The module binds them
// at load (its constants, `import_names`, the function definitions); nothing else of the
// module is looked up by name.
namespace late {
// the limits and the default time format of the wrapper's checks
inline constexpr char MAX_DATA_SIZE[] = "MAX_DATA_SIZE";
inline constexpr char MIN_DATA_SIZE[] = "MIN_DATA_SIZE";
inline constexpr char MAX_COLUMN_SIZE[] = "MAX_COLUMN_SIZE";
inline constexpr char MAX_MISSING_VALUES_RATIO[] = "MAX_MISSING_VALUES_RATIO";
inline constexpr char OBSERVATION_WINDOW_SIZE[] = "OBSERVATION_WINDOW_SIZE";
inline constexpr char UNIFORM_SAMPLING_THRESHOLD[] = "UNIFORM_SAMPLING_THRESHOLD";
inline constexpr char DEFAULT_TIME_FORMAT[] = "DEFAULT_TIME_FORMAT";
// the enumerations whose members the job compares options with
inline constexpr char AnomalyExecutionModeType[] = "AnomalyExecutionModeType";
inline constexpr char AnomalyAlgorithmType[] = "AnomalyAlgorithmType";
inline constexpr char TSPDAGType[] = "TSPDAGType";
inline constexpr char AnomalyScoringAlgorithmType[] = "AnomalyScoringAlgorithmType";
inline constexpr char AnomalyScoringPredictionType[] = "AnomalyScoringPredictionType";
inline constexpr char WindowADAlgorithmType[] = "WindowADAlgorithmType";
inline constexpr char ReconstructADAlgorithmType[] = "ReconstructADAlgorithmType";
// the command line's actions and conversion (the option table of the file runner)
inline constexpr char AnomalyExecutionModeAction[] = "AnomalyExecutionModeAction";
inline constexpr char AnomalyAlgoAction[] = "AnomalyAlgoAction";
inline constexpr char DagAction[] = "DagAction";
inline constexpr char AnomalyScoringAlgoAction[] = "AnomalyScoringAlgoAction";
inline constexpr char PredTypeAction[] = "PredTypeAction";
inline constexpr char AnomalyEstimatorAction[] = "AnomalyEstimatorAction";
inline constexpr char lookback_win_type[] = "lookback_win_type";
// the services of the wrapper's checks and look-back
inline constexpr char is_present[] = "is_present";
inline constexpr char intelligent_lookback_window[] = "intelligent_lookback_window";
// the catalogues, the search and the detectors of the runs
inline constexpr char get_windowad_anomaly_estimator[] = "get_windowad_anomaly_estimator";
inline constexpr char get_reconstructad_anomaly_estimator[] = "get_reconstructad_anomaly_estimator";
inline constexpr char get_relationshipad_anomaly_estimator[] = "get_relationshipad_anomaly_estimator";
inline constexpr char generate_tsp_models[] = "generate_tsp_models";
inline constexpr char PredAD[] = "PredAD";
inline constexpr char DeepAD[] = "DeepAD";
inline constexpr char DataStationarizer[] = "DataStationarizer";
// the module's own functions that other functions of it call: the family runs (the
// dispatch table `kFamilies` of job_wrapper.cpp names them), the summary, the wrapper, the
// file runner and the command-line body
inline constexpr char run_timeseries_deepad[] = "run_timeseries_deepad";
inline constexpr char run_timeseries_windowad[] = "run_timeseries_windowad";
inline constexpr char run_timeseries_relationshipAD[] = "run_timeseries_relationshipAD";
inline constexpr char run_timeseries_reconstructAD[] = "run_timeseries_reconstructAD";
inline constexpr char get_sklearn_str_repr[] = "get_sklearn_str_repr";
inline constexpr char anomaly_run_driver_wrapper[] = "anomaly_run_driver_wrapper";
inline constexpr char anomaly_run_driver[] = "anomaly_run_driver";
inline constexpr char run_command_line[] = "_run_command_line";
inline constexpr char module_name[] = "__name__";
}  // namespace late

namespace detail {

namespace py = pybind11;

// The driver module's namespace (bound by add_job_functions).
zentra::py::Globals &globals();

// The member `name` of the enumeration `enumeration` (a `late` name), read at call time.
inline py::object member(const char *enumeration, const char *name) {
    return globals()(enumeration).attr(name);
}

// An option that holds an enumeration member, kept as the object the caller gave (the
// wrapper never turns a text into a member), with the three readings the job makes of it.
struct Member {
    py::object object;
    // `object == Enumeration.NAME`, the enumeration read at call time
    bool is(const char *enumeration, const char *name) const;
    py::object value() const { return object.attr("value"); }
    std::string name() const;
};

// The options of one job, read once from the arguments of the wrapper or of the file
// runner (`read_options`) and used by every phase.  Members hold what the job compares with
// the enumerations; the values the job hands on unchanged to a family run, the splitter or
// the look-back chooser stay the objects the caller gave (a family run may be one a caller
// put on the module, and sees them as given).
struct JobOptions {
    py::object data;  // the wrapper's job table; the runner's `dataName` (a name or a frame)
    Member execution_mode;
    py::object train_test_split_ratio;  // a row count or a share, handed to the splitter
    py::object feature_columns, target_columns, time_column;
    py::object time_format;  // a text, or None
    Member algorithm_type;
    py::object num_estimators;  // accepted; the dispatch sets the prediction runs' count
    Member dag_type;
    py::object total_execution_time, execution_time_per_pipeline, execution_type;
    py::object lookback_win;  // an integer, "auto" or None until the wrapper resolves it
    py::object observation_window;
    Member scoring_method;
    py::object scoring_threshold;
    Member prediction_type;
    Member anomaly_estimator;
    py::object n_jobs;
    bool from_service = false;  // the wrapper only: read by its truth value
    py::object output_name;     // the runner only: `outputdataName`, a text ("" writes nothing)
};

// Which function's arguments `read_options` reads.
enum class Entry { wrapper, runner };

// The options of one call of the wrapper or the runner (the parameters of the two
// signatures, by name; the runner's `dataName` goes to `data`).
JobOptions read_options(const zentra::py::Args &a, Entry entry);

// The nineteen options the runner hands to the wrapper as keywords, in the wrapper's
// parameter order: every option but the table, `from_service` and the output name.
py::dict wrapper_keywords(const JobOptions &o);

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
