// The file runner `anomaly_run_driver` (a data file, or a data frame, in; the job's result
// out, also as a JSON file) and the command line `main`.
#include <cmath>
#include <optional>
#include <string>

#include "anomaly_job.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/program_errors.hpp"
#include "zentra/py/replace_file.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace zentra_anomaly_job::detail {

namespace {

const zp::LazyAttr kReadCsv{"pandas", "read_csv"};
const zp::LazyAttr kReadJson{"pandas", "read_json"};
const zp::LazyAttr kGzipOpen{"gzip", "open"};
const zp::LazyAttr kUrlParse{"urllib.parse", "urlparse"};
const zp::LazyAttr kJsonDumps{"json", "dumps"};
const zp::LazyAttr kGetLogger{"logging", "getLogger"};

constexpr const char *kBadEnding = "provide a csv or a json file path";
constexpr const char *kBadPath = "provide valid data path";

// The wrapper's keywords, in the order they are passed (every runner parameter but
// `dataName` and `outputdataName`).
constexpr const char *kWrapperKeywords[] = {
    "execution_mode", "train_test_split_ratio", "feature_columns",  "target_columns",
    "time_column",    "time_format",            "algorithm_type",   "num_estimators",
    "dag_type",       "total_execution_time",   "execution_time_per_pipeline", "execution_type",
    "lookback_win",   "observation_window",     "scoring_method",   "scoring_threshold",
    "prediction_type", "anomaly_estimator",     "n_jobs"};

py::object logger() { return kGetLogger()(globals()("__name__")); }

// A name that the frame library would fetch from elsewhere (http, ftp, s3, file, ...).
bool names_url(py::handle name) {
    const std::string text = py::str(name);
    if (text.find("://") != std::string::npos) return true;
    return zp::length(kUrlParse()(name).attr("scheme")) > 1;
}

// Stage 1: the table, or the runner's refusal in `refusal`.
py::object read_table(py::handle data_name, py::object &refusal) {
    return guarded(
        [&]() -> py::object {
            if (zp::lib::is_data_frame(data_name)) return py::reinterpret_borrow<py::object>(data_name);
            auto ends_with = [&](const char *suffix) { return zp::py_truth(data_name.attr("endswith")(suffix)); };
            const int kind = ends_with(".csv") ? 0 : ends_with(".json") ? 1 : ends_with(".csv.gz") ? 2 : -1;
            if (kind < 0) {
                refusal = error_object(py::str(kBadEnding));
                return py::object();
            }
            if (names_url(data_name)) {
                logger().attr("error")("%s: only local files are read, not %r", py::str(kBadPath), data_name);
                refusal = error_object(py::str(kBadPath));
                return py::object();
            }
            if (kind == 0) return kReadCsv()(data_name);
            if (kind == 1) return kReadJson()(data_name);
            py::object stream = kGzipOpen()(data_name, "rb");
            py::object table;
            try {
                table = kReadCsv()(stream);
            } catch (...) {
                stream.attr("close")();
                throw;
            }
            stream.attr("close")();
            return table;
        },
        [&](py::error_already_set &e) -> py::object {
            // the reader's own words tell a missing file from a malformed one
            logger().attr("error")("%s: %r could not be read: %s: %s", py::str(kBadPath), data_name,
                                   py::type::of(e.value()).attr("__name__"), py::str(e.value()));
            refusal = error_object(py::str(kBadPath));
            return py::object();
        });
}

// The result as one JSON document (the JSON writer's defaults: NaN and the infinities as
// bare tokens), written to a temporary file beside `path` that replaces it when complete.
void write_json(py::handle path, py::handle result) {
    py::object bytes = kJsonDumps()(result).attr("encode")("ascii");
    zp::write_replacing(path, [&](py::handle raw) { raw.attr("write")(bytes); });
}

py::object anomaly_run_driver(zp::Args &a) {
    py::object output = a["outputdataName"];
    py::object refusal;
    py::object table = read_table(a["dataName"], refusal);
    if (refusal) return refusal;
    return guarded(
        [&]() -> py::object {
            py::dict keywords;
            for (const char *name : kWrapperKeywords) keywords[name] = a[name];
            py::object result = globals()("anomaly_run_driver_wrapper")(table, **keywords);
            if (zp::length(output) > 0) write_json(output, result);
            return result;
        },
        [&](py::error_already_set &e) -> py::object {
            print_traceback(e);
            py::dict failure = error_object(py::str(e.value()));
            if (zp::length(output) > 0) write_json(output, failure);
            return failure;
        });
}

// ---- the command line ---------------------------------------------------------------------

// The conversions of the options whose values have a range.  A value outside it is refused
// with argparse's ArgumentTypeError, which the parser reports as an option error naming the
// option ("argument -n/--num_estimators: ...", exit status 2) before any job runs.
[[noreturn]] void refuse_value(const std::string &text) {
    zp::raise(zp::import_attr("argparse", "ArgumentTypeError").ptr(), text);
}

std::string quoted(py::handle value) { return py::repr(value).cast<std::string>(); }

// The integer of `value`, or no integer.
std::optional<long long> integer_of(py::handle value) {
    try {
        return zp::lib::builtins().attr("int")(value).cast<long long>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
    } catch (const py::cast_error &) {
    }
    return std::nullopt;
}

std::optional<double> real_of(py::handle value) {
    try {
        return zp::lib::builtins().attr("float")(value).cast<double>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return std::nullopt;
}

// -sp: a share of the rows strictly between 0 and 1 (a real number), or a whole number of
// rows, 1 or more (an integer): the size of the held-out part of a stream job.
py::object split_ratio(py::object value) {
    const std::string refusal = "must be a share of the rows between 0 and 1 or a whole number of rows (1 or more), got " +
                                quoted(value);
    if (auto rows = integer_of(value)) {
        if (*rows < 1) refuse_value(refusal);
        return py::int_(*rows);
    }
    auto share = real_of(value);
    if (!share || !(*share > 0.0 && *share < 1.0)) refuse_value(refusal);
    return py::float_(*share);
}

py::object count_of(py::object value, const std::string &what) {
    auto n = integer_of(value);
    if (!n || *n < 1) refuse_value("must be " + what + ", 1 or more, got " + quoted(value));
    return py::int_(*n);
}

// -n: a number of estimators, 1 or more.
py::object estimator_count(py::object value) { return count_of(value, "a whole number"); }

// -te: a search budget of whole minutes, 1 or more.
py::object budget_minutes(py::object value) { return count_of(value, "a whole number of minutes"); }

// -st: a finite real number.
py::object finite_threshold(py::object value) {
    auto t = real_of(value);
    if (!t || !std::isfinite(*t)) refuse_value("must be a finite number, got " + quoted(value));
    return py::float_(*t);
}

py::object conversion(const char *name, py::object (*convert)(py::object)) {
    return py::cpp_function(convert, py::name(name));
}

// The notes after the option list: what each value means and where an option is not used.
constexpr const char *kEpilog =
    "-sp is the size of the held-out part of a STREAM job: a share of the rows between 0 and 1, "
    "or a whole number of rows; a BATCH job scores the whole table and does not use it. "
    "-n (1 or more) is echoed and passed on but changes no job: DEEPAD searches 5 pipelines, "
    "and WINDOWAD takes no such number. -dt, -te (whole minutes, 1 or more) and -et serve the "
    "pipeline search of DEEPAD only; -ae serves WINDOWAD only. -st must be a finite number. "
    "Exit status: 0 for a result without \"error\", 1 for a result with one or an unexpected "
    "failure, 2 for an option error.";

struct Option {
    const char *short_form, *long_form, *help;
};

py::list texts(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *item : items) out.append(item);
    return out;
}

// The command-line body: parses sys.argv, echoes the options, runs the job and prints its
// result and the processor count; returns the result.  An output path that is a directory or
// lies in a missing directory ends the program after the echo with one line on standard error
// and exit status 1 (SystemExit), before the job runs.
py::object run_command_line() {
    auto &G = globals();
    py::object builtins = zp::lib::builtins();
    py::object str = builtins.attr("str"), integer = builtins.attr("int");
    auto member = [&](const char *enumeration, const char *name) { return G(enumeration).attr(name); };
    py::object parser = py::module_::import("argparse").attr("ArgumentParser")(py::arg("epilog") = kEpilog);
    auto add = [&](const char *short_form, const char *long_form, const char *help, py::kwargs extra) {
        extra["help"] = help;
        parser.attr("add_argument")(short_form, long_form, **extra);
    };
    auto kw = [](auto &&...items) {
        py::kwargs out;
        (..., (out[items.first] = items.second));
        return out;
    };
    using P = std::pair<const char *, py::object>;
    add("-df", "--dataName", "Name or full path of time series datafile",
        kw(P{"type", str}, P{"default", py::str("./price.csv")}));
    add("-output_df", "--outputdataName", "Name or full path of output place", kw(P{"type", str}, P{"default", py::str("")}));
    add("-em", "--execution_mode", "Run in 'BATCH','STREAM' or '...' mode",
        kw(P{"action", G("AnomalyExecutionModeAction")}, P{"default", member("AnomalyExecutionModeType", "BATCH")},
           P{"choices", texts({"STREAM", "BATCH"})}));
    add("-sp", "--train_test_split_ratio", "Ratio of train-test split",
        kw(P{"type", conversion("split_ratio", split_ratio)}, P{"default", py::float_(0.7)}));
    add("-fc", "--feature_columns", "List of names of the feature columns",
        kw(P{"type", str}, P{"nargs", py::str("+")}, P{"default", texts({"sensor_1"})}));
    add("-tc", "--target_columns", "List of names of the target columns",
        kw(P{"type", str}, P{"nargs", py::str("+")}, P{"default", texts({"sensor_1"})}));
    add("-tmc", "--time_column", "Name of the time column", kw(P{"type", str}, P{"default", py::str("Time")}));
    add("-tf", "--time_format", "Format of the time column",
        kw(P{"type", str}, P{"default", py::str("%Y-%m-%d %H:%M:%S")}));
    add("-al", "--algorithm_type", "Type of algorithm to use among [DEEPAD, WINDOWAD]",
        kw(P{"action", G("AnomalyAlgoAction")}, P{"default", member("AnomalyAlgorithmType", "DEEPAD")},
           P{"choices", texts({"DEEPAD", "WINDOWAD"})}));
    add("-n", "--num_estimators", "Number of models/estimators to use",
        kw(P{"type", conversion("estimator_count", estimator_count)}, P{"default", py::int_(4)}));
    add("-dt", "--dag_type", "Type of algorithm to use among [EXT_ML, STATS, BENCHMARK_ML, DL, TS_DL]",
        kw(P{"action", G("DagAction")}, P{"default", member("TSPDAGType", "EXT_ML")},
           P{"choices", texts({"EXT_ML", "STATS", "BENCHMARK_ML", "DL", "TS_DL"})}));
    // the search budget is in minutes; the metavar shows the unit beside the help text
    add("-te", "--total_execution_time", "Total execution time allowed to explore models/estimators",
        kw(P{"type", conversion("budget_minutes", budget_minutes)}, P{"default", py::int_(240)},
           P{"metavar", py::str("MINUTES")}));
    add("-et", "--execution_type",
        "Execution type to use to explore models/estimators among [single_node_random_search]",
        kw(P{"type", str}, P{"default", py::str("single_node_random_search")},
           P{"choices", texts({"single_node_random_search"})}));
    add("-lb", "--lookback_win", "Lookback window or steps of previous indices to consider",
        kw(P{"type", G("lookback_win_type")}, P{"default", py::str("auto")}));
    add("-ob", "--observation_window", "Observation window to use during anomaly detection",
        kw(P{"type", integer}, P{"default", py::int_(10)}));
    add("-sc", "--scoring_method",
        "Scoring method to use among [\"CHISQUARE\", \"IID\", \"QSCORE\", \"SLIDING_WINDOW\", "
        "\"ADAPTIVE_SLIDING_WINDOW\", \"CONTEXTUAL_ANOMALY\",]",
        kw(P{"action", G("AnomalyScoringAlgoAction")}, P{"default", member("AnomalyScoringAlgorithmType", "CHISQUARE")},
           P{"choices", texts({"CHISQUARE", "IID", "QSCORE", "SLIDING_WINDOW", "ADAPTIVE_SLIDING_WINDOW",
                               "CONTEXTUAL_ANOMALY"})}));
    add("-st", "--scoring_threshold", "Threshold to use for scoring anomalies",
        kw(P{"type", conversion("finite_threshold", finite_threshold)}, P{"default", py::int_(10)}));
    add("-pt", "--prediction_type", "Prediction type to use among [\"TRAINING\", \"RECENT\", \"BATCH\", \"SLIDING\"]",
        kw(P{"action", G("PredTypeAction")}, P{"default", member("AnomalyScoringPredictionType", "RECENT")},
           P{"choices", texts({"TRAINING", "RECENT", "BATCH", "SLIDING"})}));
    add("-ae", "--anomaly_estimator",
        "Anomaly model estimator to perform windowAD, among "
        "['ISOLATION_FOREST','NEIGHBOUR_DISTANCE_DETECTOR','ELLIPTIC_ENVELOPE','MIN_COV_DET','SCORE_ENSEMBLER']",
        kw(P{"action", G("AnomalyEstimatorAction")}, P{"default", member("WindowADAlgorithmType", "ISOLATION_FOREST")},
           P{"choices", texts({"ISOLATION_FOREST", "NEIGHBOUR_DISTANCE_DETECTOR", "ELLIPTIC_ENVELOPE", "MIN_COV_DET",
                               "SCORE_ENSEMBLER"})}));
    py::dict params = builtins.attr("vars")(parser.attr("parse_args")());
    py::print(format("run parameters are: {}", params));
    // an output file that cannot be written is refused before the job runs, not after it
    if (zp::length(params["outputdataName"]) > 0) zp::check_output_file(params["outputdataName"], "the result");
    py::object result = G("anomaly_run_driver")(**params);
    py::print(format("results: {}", result));
    py::print(format("num cpus: {}", py::module_::import("os").attr("cpu_count")()));
    return result;
}

}  // namespace

void define_file_runner(py::module_ &m) {
    auto member_of = [&](const char *enumeration, const char *name) { return m.attr(enumeration).attr(name); };
    zp::def(m, "anomaly_run_driver",
            "(dataName, execution_mode=@0, train_test_split_ratio=1, feature_columns=None, target_columns=None, "
            "time_column=None, time_format='%Y-%m-%d %H:%M:%S', algorithm_type=@1, num_estimators=1, dag_type=@2, "
            "total_execution_time=240, execution_time_per_pipeline=-1, execution_type='single_node_random_search', "
            "lookback_win=None, observation_window=10, scoring_method=@3, scoring_threshold=10, prediction_type=@4, "
            "anomaly_estimator=@5, outputdataName='', n_jobs=4)",
            anomaly_run_driver,
            "Runs one anomaly job on a data file and returns its result (see `anomaly_run_driver_wrapper`).\n\n"
            "`dataName` is a data frame, used as it is, or the name of a local file read by its ending, tested "
            "case-sensitively in this order: '.csv', '.json', '.csv.gz' (gzip-compressed CSV); any other ending "
            "returns {'error': 'provide a csv or a json file path'}. A file that cannot be read, and a name with a URL "
            "scheme (http, ftp, s3, file, ...: only local files are read), return {'error': 'provide valid data "
            "path'}, write nothing and log the reader's own error on the module logger. With a non-empty "
            "`outputdataName` the result is written there as one JSON document with the JSON writer's defaults "
            "(NaN and the infinities appear as the bare tokens NaN, Infinity and -Infinity, which strict JSON "
            "readers refuse), through a temporary file beside it that replaces it only when complete. A job stage "
            "that raises prints its traceback to standard output and gives {'error': text}, also written. Only an "
            "output file that cannot be written raises. `total_execution_time` is in minutes.",
            zp::Defaults{member_of("AnomalyExecutionModeType", "STREAM"), member_of("AnomalyAlgorithmType", "DEEPAD"),
                         member_of("TSPDAGType", "BENCHMARK_ML"), member_of("AnomalyScoringAlgorithmType", "CHISQUARE"),
                         member_of("AnomalyScoringPredictionType", "RECENT"),
                         member_of("WindowADAlgorithmType", "ISOLATION_FOREST")});
    zp::def(m, "_run_command_line", "()", run_command_line,
            "The command-line body that `main` and the zentra-anomaly-job launcher share: parses sys.argv, prints "
            "the options, runs `anomaly_run_driver` and prints its result and the processor count; returns the "
            "result.");
    zp::def(
        m, "main", "()", [] { globals()("_run_command_line")(); },
        "The command line of one anomaly job: 19 options read from sys.argv (run with --help for the list), the "
        "job run by `anomaly_run_driver`, and three console lines: the options, the result and the processor count. "
        "-te/--total_execution_time is the search budget in minutes. Returns None.");
}

}  // namespace zentra_anomaly_job::detail
