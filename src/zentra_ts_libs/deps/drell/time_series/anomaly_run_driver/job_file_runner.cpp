// The file runner `anomaly_run_driver` (a data file, or a data frame, in; the job's result
// out, also as a JSON file) and the command line `main`.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "anomaly_job.hpp"
#include "zentra/py/command_line.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/option_help.hpp"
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

py::object logger() { return kGetLogger()(globals()(late::module_name)); }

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
            // a file that cannot be opened is refused before the frame library loads, with the
            // same error as the reader's own open would raise
            zp::lib::builtins().attr("open")(data_name, "rb").attr("close")();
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
// bare tokens).
py::object json_bytes(py::handle result) { return kJsonDumps()(result).attr("encode")("ascii"); }

// The document written to a temporary file beside `path` that replaces it when complete.
void write_document(py::handle path, py::handle bytes) {
    zp::write_replacing(path, [&](py::handle raw) { raw.attr("write")(bytes); });
}

py::object anomaly_run_driver(zp::Args &a) {
    const JobOptions o = read_options(a, Entry::runner);
    const py::object &output = o.output_name;
    py::object refusal;
    py::object table = read_table(o.data, refusal);
    if (refusal) return refusal;
    const bool written = zp::length(output) > 0;
    py::object document;  // the JSON text of what is returned, when it is written
    py::object result = guarded(
        [&]() -> py::object {
            py::object done = globals()(late::anomaly_run_driver_wrapper)(table, **wrapper_keywords(o));
            if (written) document = json_bytes(done);
            return done;
        },
        [&](py::error_already_set &e) -> py::object {
            print_traceback(e);
            py::dict failure = error_object(py::str(e.value()));
            if (written) document = json_bytes(failure);
            return failure;
        });
    // the result, or the failure of the job (or of the result's JSON text), written once: an output
    // that cannot be written raises its error, and nothing is written into it a second time
    if (written) write_document(output, document);
    return result;
}

// ---- the command line ---------------------------------------------------------------------

// The conversions of the options whose values have a range.  A value outside it is refused
// with argparse's ArgumentTypeError, which the parser reports as an option error naming the
// option ("argument -n/--num_estimators: ...", exit status 2) before any job runs.
const zp::LazyAttr kArgumentTypeError{"argparse", "ArgumentTypeError"};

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
        if (*rows < 1) zp::raise(kArgumentTypeError().ptr(), refusal);
        return py::int_(*rows);
    }
    auto share = real_of(value);
    if (!share || !(*share > 0.0 && *share < 1.0)) zp::raise(kArgumentTypeError().ptr(), refusal);
    return py::float_(*share);
}

py::object count_of(py::object value, const std::string &what) {
    auto n = integer_of(value);
    if (!n || *n < 1) zp::raise(kArgumentTypeError().ptr(), "must be " + what + ", 1 or more, got " + quoted(value));
    return py::int_(*n);
}

// -n: a number of estimators, 1 or more.
py::object estimator_count(py::object value) { return count_of(value, "a whole number"); }

// -te: a search budget of whole minutes, 1 or more.
py::object budget_minutes(py::object value) { return count_of(value, "a whole number of minutes"); }

// -st: a finite real number.
py::object finite_threshold(py::object value) {
    auto t = real_of(value);
    if (!t || !std::isfinite(*t)) zp::raise(kArgumentTypeError().ptr(), "must be a finite number, got " + quoted(value));
    return py::float_(*t);
}

// The notes after the option list: what each value means and where an option is not used.
constexpr const char *kEpilog =
    "-sp is the size of the held-out part of a STREAM job: a share of the rows between 0 and 1, "
    "or a whole number of rows; a BATCH job scores the whole table and does not use it. "
    "-n (1 or more) is echoed and passed on but changes no job: DEEPAD searches 5 pipelines, "
    "and WINDOWAD takes no such number. -dt, -te (whole minutes, 1 or more) and -et serve the "
    "pipeline search of DEEPAD only; -ae serves WINDOWAD only. -st must be a finite number. "
    "Exit status: 0 for a result without \"error\", 1 for a result with one or an unexpected "
    "failure, 2 for an option error, 130 when interrupted (Ctrl-C), 143 when terminated (SIGTERM).";

// ---- the option table ------------------------------------------------------------------

// How the parser turns an option's text into its value.
enum class Kind {
    text,       // type=str
    texts,      // type=str, one or more values (nargs="+"), stored as a list
    integer,    // type=int
    checked,    // one of the range-checking conversions above
    late_type,  // a conversion read from the driver module (a `late` name)
    member,     // matched against `choices` (member names); the action (a `late` name) stores the member
};

// An option's default, used as it stands (a text default of an option with a conversion is
// converted by the parser like a given value).
struct Default {
    enum class Form { text, texts, integer, real, member } form;
    const char *text = nullptr;         // the text; for a member, its enumeration (a `late` name)
    const char *member_name = nullptr;  // for a member
    long long integer = 0;
    double real = 0.0;
    std::vector<const char *> texts = {};

    static Default of_text(const char *t) { return {Form::text, t}; }
    static Default of_texts(std::vector<const char *> t) { return {Form::texts, nullptr, nullptr, 0, 0.0, std::move(t)}; }
    static Default of_integer(long long v) { return {Form::integer, nullptr, nullptr, v}; }
    static Default of_real(double v) { return {Form::real, nullptr, nullptr, 0, v}; }
    static Default of_member(const char *enumeration, const char *name) { return {Form::member, enumeration, name}; }

    py::object make() const {
        switch (form) {
        case Form::text: return py::str(text);
        case Form::texts: {
            py::list out;
            for (const char *t : texts) out.append(t);
            return out;
        }
        case Form::integer: return py::int_(integer);
        case Form::real: return py::float_(real);
        case Form::member: break;
        }
        return member(text, member_name);
    }
};

using Conversion = py::object (*)(py::object);

// One option of the command line: its two forms (the long one, without its dashes, is the
// destination and the runner's keyword), its help text, how its text is read, its default,
// its choices and, where the kind needs one, the action or conversion.
struct OptionSpec {
    const char *short_form, *long_form, *help;
    Kind kind;
    Default dflt;
    std::vector<const char *> choices = {};
    const char *source = nullptr;        // the action (member) or the conversion (late_type), a `late` name
    const char *check_name = nullptr;    // the checked conversion's name, as the parser's errors show it
    Conversion check = nullptr;
    const char *metavar = nullptr;
};

// The nineteen options, in the order the parser declares them (and its help lists them).
const std::vector<OptionSpec> &command_line_options() {
    using D = Default;
    static const std::vector<OptionSpec> options = {
        {"-df", "--dataName", "Name or full path of time series datafile", Kind::text, D::of_text("./price.csv")},
        {"-output_df", "--outputdataName", "Name or full path of output place", Kind::text, D::of_text("")},
        {"-em", "--execution_mode", "Run in 'BATCH','STREAM' or '...' mode", Kind::member,
         D::of_member(late::AnomalyExecutionModeType, "BATCH"), {"STREAM", "BATCH"}, late::AnomalyExecutionModeAction},
        {"-sp", "--train_test_split_ratio", "Ratio of train-test split", Kind::checked, D::of_real(0.7), {}, nullptr,
         "split_ratio", split_ratio},
        {"-fc", "--feature_columns", "List of names of the feature columns", Kind::texts, D::of_texts({"sensor_1"})},
        {"-tc", "--target_columns", "List of names of the target columns", Kind::texts, D::of_texts({"sensor_1"})},
        {"-tmc", "--time_column", "Name of the time column", Kind::text, D::of_text("Time")},
        {"-tf", "--time_format", "Format of the time column", Kind::text, D::of_text("%Y-%m-%d %H:%M:%S")},
        {"-al", "--algorithm_type", "Type of algorithm to use among [DEEPAD, WINDOWAD]", Kind::member,
         D::of_member(late::AnomalyAlgorithmType, "DEEPAD"), {"DEEPAD", "WINDOWAD"}, late::AnomalyAlgoAction},
        {"-n", "--num_estimators", "Number of models/estimators to use", Kind::checked, D::of_integer(4), {}, nullptr,
         "estimator_count", estimator_count},
        {"-dt", "--dag_type", "Type of algorithm to use among [EXT_ML, STATS, BENCHMARK_ML, DL, TS_DL]", Kind::member,
         D::of_member(late::TSPDAGType, "EXT_ML"), {"EXT_ML", "STATS", "BENCHMARK_ML", "DL", "TS_DL"},
         late::DagAction},
        // the search budget is in minutes; the metavar shows the unit beside the help text
        {"-te", "--total_execution_time", "Total execution time allowed to explore models/estimators", Kind::checked,
         D::of_integer(240), {}, nullptr, "budget_minutes", budget_minutes, "MINUTES"},
        {"-et", "--execution_type",
         "Execution type to use to explore models/estimators among [single_node_random_search]", Kind::text,
         D::of_text("single_node_random_search"), {"single_node_random_search"}},
        {"-lb", "--lookback_win", "Lookback window or steps of previous indices to consider", Kind::late_type,
         D::of_text("auto"), {}, late::lookback_win_type},
        {"-ob", "--observation_window", "Observation window to use during anomaly detection", Kind::integer,
         D::of_integer(10)},
        {"-sc", "--scoring_method",
         "Scoring method to use among [\"CHISQUARE\", \"IID\", \"QSCORE\", \"SLIDING_WINDOW\", "
         "\"ADAPTIVE_SLIDING_WINDOW\", \"CONTEXTUAL_ANOMALY\",]",
         Kind::member, D::of_member(late::AnomalyScoringAlgorithmType, "CHISQUARE"),
         {"CHISQUARE", "IID", "QSCORE", "SLIDING_WINDOW", "ADAPTIVE_SLIDING_WINDOW", "CONTEXTUAL_ANOMALY"},
         late::AnomalyScoringAlgoAction},
        // the integer 10 when not given, a real number when given
        {"-st", "--scoring_threshold", "Threshold to use for scoring anomalies", Kind::checked, D::of_integer(10), {},
         nullptr, "finite_threshold", finite_threshold},
        {"-pt", "--prediction_type", "Prediction type to use among [\"TRAINING\", \"RECENT\", \"BATCH\", \"SLIDING\"]",
         Kind::member, D::of_member(late::AnomalyScoringPredictionType, "RECENT"),
         {"TRAINING", "RECENT", "BATCH", "SLIDING"}, late::PredTypeAction},
        {"-ae", "--anomaly_estimator",
         "Anomaly model estimator to perform windowAD, among "
         "['ISOLATION_FOREST','NEIGHBOUR_DISTANCE_DETECTOR','ELLIPTIC_ENVELOPE','MIN_COV_DET','SCORE_ENSEMBLER']",
         Kind::member, D::of_member(late::WindowADAlgorithmType, "ISOLATION_FOREST"),
         {"ISOLATION_FOREST", "NEIGHBOUR_DISTANCE_DETECTOR", "ELLIPTIC_ENVELOPE", "MIN_COV_DET", "SCORE_ENSEMBLER"},
         late::AnomalyEstimatorAction},
    };
    return options;
}

// The parser of the command line, declared from the option table.
py::object make_parser() {
    auto &G = globals();
    py::object builtins = zp::lib::builtins();
    py::object parser = zentra::py::import_module("argparse").attr("ArgumentParser")(py::arg("epilog") = kEpilog);
    for (const OptionSpec &o : command_line_options()) {
        py::kwargs kw;
        switch (o.kind) {
        case Kind::text: kw["type"] = builtins.attr("str"); break;
        case Kind::texts:
            kw["type"] = builtins.attr("str");
            kw["nargs"] = "+";
            break;
        case Kind::integer: kw["type"] = builtins.attr("int"); break;
        case Kind::checked: kw["type"] = py::cpp_function(o.check, py::name(o.check_name)); break;
        case Kind::late_type: kw["type"] = G(o.source); break;
        case Kind::member: kw["action"] = G(o.source); break;
        }
        kw["default"] = o.dflt.make();
        if (!o.choices.empty()) {
            py::list choices;
            for (const char *c : o.choices) choices.append(c);
            kw["choices"] = choices;
        }
        if (o.metavar) kw["metavar"] = o.metavar;
        // the option's own help text, then the value it takes when not given
        kw["help"] = zp::help_with_default(o.help, py::object(kw["default"]));
        parser.attr("add_argument")(o.short_form, o.long_form, **kw);
    }
    return parser;
}

// The command-line body: the options (`options`, read by `_read_command_line`; None: parsed from
// sys.argv), echoed, the job run and its result and the processor count printed; returns the
// result.  An output path that is a directory or lies in a missing directory ends the program after
// the echo with one line on standard error and exit status 1 (SystemExit), before the job runs; an
// output that cannot be written once the job is done (a full device, a FIFO whose reader has gone)
// ends it so too, with the system's reason.
py::object run_command_line(py::object options) {
    auto &G = globals();
    py::object builtins = zp::lib::builtins();
    py::dict params = builtins.attr("vars")(zp::command_line_options(make_parser, py::none(), options));
    py::print(format("run parameters are: {}", params));
    // an output file that cannot be written is refused before the job runs, not after it
    if (zp::length(params["outputdataName"]) > 0) zp::check_output_file(params["outputdataName"], "the result");
    py::object result;
    zp::on_output_error(params["outputdataName"], "the result",
                        [&] { result = G(late::anomaly_run_driver)(**params); });
    py::print(format("results: {}", result));
    py::print(format("num cpus: {}", zentra::py::import_module("os").attr("cpu_count")()));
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
    zp::def(m, "_run_command_line", "(options=None)", run_command_line,
            "The command-line body that `main` and the zentra-anomaly-job launcher share: the options (read by "
            "`_read_command_line`; None: parsed from sys.argv), printed, `anomaly_run_driver` run on them and its "
            "result and the processor count printed; returns the result.");
    zp::def_read_command_line(m, make_parser);
    zp::def(
        m, "main", "()", [] { globals()(late::run_command_line)(); },
        "The command line of one anomaly job: 19 options read from sys.argv (run with --help for the list), the "
        "job run by `anomaly_run_driver`, and three console lines: the options, the result and the processor count. "
        "-te/--total_execution_time is the search budget in minutes. Returns None.");
}

}  // namespace zentra_anomaly_job::detail
