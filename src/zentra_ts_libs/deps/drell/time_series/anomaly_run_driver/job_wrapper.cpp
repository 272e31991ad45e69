// The service entry `anomaly_run_driver_wrapper`: the entry checks, the time column, the
// checks, cleaning, regularisation, split and look-back of the job table, the dispatch to
// one family run and the final result.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "anomaly_job.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/array.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace zentra_anomaly_job::detail {

namespace {

const zp::LazyAttr kToDatetime{"pandas", "to_datetime"};
const zp::LazyAttr kDatetime{"datetime", "datetime"};
const zp::LazyAttr kIsNumericDtype{"pandas.api.types", "is_numeric_dtype"};
const zp::LazyAttr kTrainTestSplit{"sklearn.model_selection", "train_test_split"};

constexpr std::int64_t kSampledRows = 2000;  // rows of the sorted table the regularity test reads
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;
constexpr const char *kLookbackApproaches[] = {"aic", "bic", "t-stat", "cv", "model-cv", "multi-stat"};

// ---- the refusal texts ------------------------------------------------------------------

constexpr const char *kNoData = "Input data should not be None";
constexpr const char *kNotFrame = "Allowed input data structure is Pandas DataFrame where as given structure is {}";
constexpr const char *kTooLarge = "Data size too large. Max data size accepted is {} data points";
constexpr const char *kTooSmall = "Data size too small. Min data size accepted is {} data points";
constexpr const char *kNoTimeColumn = "Provided time column '{}' is not part of data schema {}";
constexpr const char *kNoFeatures = "Some or all of provided feature columns {} are not part of input data schema {}";
constexpr const char *kNoTargets = "Some or all of provided target columns {} are not part of input data schema {}";
constexpr const char *kInferredFormat =
    "Time format of time column '{}' should either be one of numpy.int, numpy.int8, numpy.int16, numpy.int32, "
    "numpy.int64 or Pandas time format.. e.g. '{}'";
constexpr const char *kFormatMismatch =
    "Provided time format '{}' does not match the format of time column in data: '{}'. Supported formats are: "
    "'None' for any of numpy.int, numpy.int8, numpy.int16, numpy.int32, numpy.int64 and String for Pandas time "
    "format.. e.g. '{}'";
constexpr const char *kNotNumeric = "Feature columns and target columns need to be numeric";
constexpr const char *kDuplicateTimes =
    "Duplicate time values present in time column '{}'. Remove deplicate time values and try again.";
constexpr const char *kInfinite =
    "Infinite values are present in some of the feature columns. Remove infinite values and try again.";
constexpr const char *kConstant = "Some of the feature columns are constant. Drop constant features and try again.";
constexpr const char *kTooManyMissing =
    "Data has too many missing values. Prepare data with missing values fewer than {} percent of data or no "
    "missing values and try again.";
constexpr const char *kTooManyColumns = "Data has too many feature columns, enter fewer than {} columns and try again";
constexpr const char *kWindowTooLarge =
    "Provided observation window size is too large. Please keep the value to smaller than ";
constexpr const char *kIrregular =
    "The initial check on data suggest that the time series is not regularly sampled. Correct the time sampling "
    "and try again.";
constexpr const char *kBadMode = "Provided execution mode {} is not accepted. Accepted values are 'Batch' or 'Stream'";
constexpr const char *kNegativeLookback =
    "Provided lookback window {} is not accepted. Set lookback window to any positive integer lower than size of "
    "input data and try again.";
constexpr const char *kLookbackTooLarge =
    "Lookback window value should be lower than size of data to be used for training. Set lookback window to any "
    "positive integer lower than size of input data and try again.";

// ---- the interval sample ------------------------------------------------------------------

// The time values of a column as 64-bit integers: the integers themselves for integer
// time, nanoseconds since the epoch for time stamps (equal intervals stay equal).
py::array_t<std::int64_t> time_ticks(py::handle column) {
    py::object np = zp::lib::numpy();
    const std::string kind = py::str(column.attr("dtype").attr("kind"));
    if (kind == "i") return np.attr("asarray")(column.attr("to_numpy")(), "int64");
    if (kind == "M") return np.attr("asarray")(column.attr("values")).attr("view")("int64");
    zp::raise(PyExc_TypeError, "the time column holds values of type " + py::str(column.attr("dtype")).cast<std::string>() +
                                   ", neither integers nor time stamps");
}

struct MostCommonInterval {
    std::int64_t interval = 0;  // in ticks
    std::int64_t count = 0;
    std::int64_t sampled = 0;   // number of intervals in the sample
};

// Counts the intervals between consecutive ticks and ranks the (interval, count) pairs by
// count, largest first, with the count as the sort key of a stable sort: pairs with equal
// counts keep the order in which their intervals first occur.
MostCommonInterval most_common_interval(const std::int64_t *ticks, std::int64_t n) {
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;
    std::unordered_map<std::int64_t, std::size_t> slot;
    for (std::int64_t i = 1; i < n; ++i) {
        // wrapping difference: a missing time stamp (the smallest tick) never overflows
        const auto d = static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks[i]) -
                                                 static_cast<std::uint64_t>(ticks[i - 1]));
        auto [it, fresh] = slot.try_emplace(d, counts.size());
        if (fresh) counts.emplace_back(d, 0);
        ++counts[it->second].second;
    }
    std::stable_sort(counts.begin(), counts.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    MostCommonInterval out;
    out.sampled = n > 0 ? n - 1 : 0;
    if (!counts.empty()) {
        out.interval = counts.front().first;
        out.count = counts.front().second;
    }
    return out;
}

// The number of bins pandas' resample forms over [first, last] (bins of `width`
// nanoseconds aligned to midnight of the first day), computed without forming them.
long double bin_count(std::int64_t first, std::int64_t last, std::int64_t width) {
    std::int64_t origin = first - (first % kNanosPerDay);
    if (first % kNanosPerDay < 0) origin -= kNanosPerDay;
    const auto span = static_cast<long double>(last) - static_cast<long double>(origin);
    return span / static_cast<long double>(width) + 1.0L;
}

// The resampling rule of an interval: its whole seconds followed by "S"; an interval
// with a fraction of a second is written in nanoseconds ("N").
std::string resample_rule(std::int64_t nanos) {
    if (nanos % kNanosPerSecond == 0) return std::to_string(nanos / kNanosPerSecond) + "S";
    return std::to_string(nanos) + "N";
}

// ---- helpers ------------------------------------------------------------------------------

py::object column_of(py::handle frame, py::handle name) { return frame.attr("__getitem__")(name); }

// The time column's value in the row labelled 0 (the first row when no row carries that
// label), for the time-format message.
py::object labelled_zero_time(py::handle frame, py::handle time_column) {
    try {
        py::object col = column_of(frame, time_column);
        try {
            return col.attr("loc").attr("__getitem__")(0);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return col.attr("iloc").attr("__getitem__")(0);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

bool is_signed_integer_dtype(py::handle dtype) {
    py::object np = zp::lib::numpy();
    for (const char *t : {"int8", "int16", "int32", "int64", "int_"})
        if (zp::py_eq(dtype, np.attr(t))) return true;
    return false;
}

// The positions of `names` (in their order) in the list of the frame's column names.
py::list positions_in(py::handle frame, py::handle names) {
    py::list columns(frame.attr("columns"));
    py::list out;
    for (py::handle name : py::iter(names)) out.append(columns.attr("index")(name));
    return out;
}

// One entry of a score, label or threshold sequence as a list of floats: a real-number
// scalar (integer labels included) gives one number, a row the list of its numbers.
double entry_number(py::handle x) {
    if (py::isinstance<py::str>(x) || py::isinstance<py::bytes>(x))
        zp::raise(PyExc_TypeError, "a result entry must be a number or a row of numbers, not " + zp::type_name(x));
    return py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>();
}

// The entries of one record member, read as rows of floats.  A numeric numpy array of
// one or two dimensions is converted once; anything else is read entry by entry.
class EntryLists {
public:
    explicit EntryLists(py::object seq) : seq_(std::move(seq)) {
        py::object np = zp::lib::numpy();
        if (py::isinstance<py::array>(seq_)) {
            py::array arr = py::reinterpret_borrow<py::array>(seq_);
            const char kind = arr.dtype().kind();
            if ((kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') && arr.ndim() >= 1 && arr.ndim() <= 2) {
                values_ = zp::array_from<double>(arr);
                width_ = arr.ndim() == 2 ? values_.shape(1) : 0;
                fast_ = true;
            }
        }
    }

    py::list row(py::ssize_t i) const {
        py::list out;
        if (fast_) {
            if (i >= values_.shape(0)) zp::raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of bounds");
            const double *p = values_.data() + (width_ ? i * width_ : i);
            if (width_ == 0) {
                out.append(*p);
            } else {
                for (py::ssize_t j = 0; j < width_; ++j) out.append(p[j]);
            }
            return out;
        }
        py::object entry = seq_.attr("__getitem__")(i);
        if (zp::lib::numpy().attr("ndim")(entry).cast<int>() == 0) {
            out.append(entry_number(entry));
        } else {
            for (py::handle x : py::iter(entry)) out.append(entry_number(x));
        }
        return out;
    }

private:
    py::object seq_;
    py::array_t<double, py::array::c_style | py::array::forcecast> values_;
    py::ssize_t width_ = 0;
    bool fast_ = false;
};

// ---- the prepared job -------------------------------------------------------------------

// What the first stage hands to the dispatch: the wrapper's own copy of the job table
// (sorted, filled, resampled), its training and test tables and the look-back, resolved.
struct Prepared {
    py::object table, train, test, lookback_win;
};

// Phase A: steps 1 to 7.  An empty object when the table passes.
py::object entry_checks(const JobOptions &o) {
    auto &G = globals();
    if (o.data.is_none()) return error_object(py::str(kNoData));
    if (!zp::lib::is_data_frame(o.data)) return error_object(format(kNotFrame, py::type::of(o.data)));
    const py::ssize_t rows = zp::length(o.data);
    if (zp::py_gt(py::int_(rows), G(late::MAX_DATA_SIZE))) return error_object(format(kTooLarge, G(late::MAX_DATA_SIZE)));
    if (zp::py_lt(py::int_(rows), G(late::MIN_DATA_SIZE))) return error_object(format(kTooSmall, G(late::MIN_DATA_SIZE)));
    py::list columns(o.data.attr("columns"));
    py::object is_present = G(late::is_present);
    if (!zp::py_truth(is_present(columns, o.time_column)))
        return error_object(format(kNoTimeColumn, o.time_column, columns));
    if (!zp::py_truth(is_present(columns, o.feature_columns)))
        return error_object(format(kNoFeatures, o.feature_columns, columns));
    if (!zp::py_truth(is_present(columns, o.target_columns)))
        return error_object(format(kNoTargets, o.target_columns, columns));
    return py::object();
}

// Phase B: steps 8 to 10 on the wrapper's copy `table`.  An empty object when the column
// parses.
py::object parse_time_column(const JobOptions &o, py::handle table) {
    py::object col = column_of(table, o.time_column);
    if (!o.time_format.is_none()) {
        // the frame library takes ISO-like formats loosely ("2026-01-01" for
        // "%Y-%m-%d %H:%M:%S"): every text must match the format exactly
        py::object strptime = kDatetime().attr("strptime");
        for (py::handle value : col.attr("tolist")())
            if (py::isinstance<py::str>(value)) strptime(value, o.time_format);
        table.attr("__setitem__")(o.time_column, kToDatetime()(col, py::arg("format") = o.time_format));
        return py::object();
    }
    if (is_signed_integer_dtype(col.attr("dtype"))) return py::object();  // integer time
    return guarded(
        [&]() -> py::object {
            table.attr("__setitem__")(o.time_column, kToDatetime()(col));
            return py::object();
        },
        [&](py::error_already_set &) -> py::object {
            return error_object(format(kInferredFormat, o.time_column, globals()(late::DEFAULT_TIME_FORMAT)));
        });
}

// The one warning about the empty cells that the preparation fills: how many, in which
// columns, and what became of them.  `missing` is their count over the whole table (the
// one the missing-values limit is checked on); nothing is said when it is 0.
void warn_filled_cells(py::handle data, py::handle missing) {
    const auto count = missing.cast<long long>();
    if (count == 0) return;
    std::string where;
    py::object per_column = data.attr("isna")().attr("sum")();
    for (py::handle item : per_column.attr("items")()) {
        auto [name, n] = zp::unpack_pair(py::reinterpret_borrow<py::object>(item));
        if (n.cast<long long>() == 0) continue;
        where += (where.empty() ? "" : ", ") + std::to_string(n.cast<long long>()) + " in " +
                 py::repr(name).cast<std::string>();
    }
    const std::string text =
        "The table has " + std::to_string(count) + (count == 1 ? " empty cell (" : " empty cells (") + where +
        "): each was filled with the last value before it in time order (one before its column's first value "
        "with that value), and the job ran on the filled values: the rows of the gaps are kept and scored like "
        "the others";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

// Step 23: the table resampled at `interval` nanoseconds, the time column first, rows
// labelled 0, 1, ..., empty bins filled forward.  Refused (step-3 text) when the bins
// would be more than the row limit.
py::object resample(py::handle data, py::handle time_column, std::int64_t interval, const std::int64_t *ticks,
                    py::ssize_t rows, py::object &refusal) {
    auto &G = globals();
    if (interval <= 0) {
        refusal = error_object(py::str(kIrregular));
        return py::object();
    }
    const long double bins = bin_count(ticks[0], ticks[rows - 1], interval);
    if (bins > zp::as_real(G(late::MAX_DATA_SIZE), late::MAX_DATA_SIZE)) {
        refusal = error_object(format(kTooLarge, G(late::MAX_DATA_SIZE)));
        return py::object();
    }
    py::object grouped = data.attr("resample")(resample_rule(interval), py::arg("on") = time_column);
    // columns that hold no numbers have no mean and are left out
    py::object out = grouped.attr("mean")(py::arg("numeric_only") = true).attr("reset_index")();
    out.attr("ffill")(py::arg("inplace") = true);
    return out;
}

// Steps 11 to 26 on the wrapper's copy `p.table` (time column parsed).  Sets the training
// and test tables and the look-back of `p` and returns an empty object, or returns the
// refusal.
py::object prepare(const JobOptions &o, Prepared &p) {
    auto &G = globals();
    py::object np = zp::lib::numpy();
    py::object data = p.table;
    py::object &train = p.train, &test = p.test;
    // 11. numeric feature and target columns
    for (py::handle names : {o.feature_columns, o.target_columns})
        for (py::handle name : py::iter(names))
            if (!zp::py_truth(kIsNumericDtype()(column_of(data, name)))) return error_object(py::str(kNotNumeric));
    // 12. duplicate times
    if (zp::py_truth(column_of(data, o.time_column).attr("duplicated")().attr("any")()))
        return error_object(format(kDuplicateTimes, o.time_column));
    // 13. infinite feature cells
    py::object features = column_of(data, o.feature_columns);
    if (zp::py_truth(np.attr("isinf")(features).attr("to_numpy")().attr("any")()))
        return error_object(py::str(kInfinite));
    // 14. constant features
    for (py::handle name : py::iter(o.feature_columns))
        if (zp::py_lt(column_of(data, name).attr("nunique")(), py::int_(2))) return error_object(py::str(kConstant));
    // 15. missing cells among all cells of the table
    py::object missing = data.attr("isna")().attr("to_numpy")().attr("sum")();
    py::object share = zp::py_div(missing, data.attr("size"));
    if (zp::py_gt(share, G(late::MAX_MISSING_VALUES_RATIO)))
        return error_object(format(kTooManyMissing, zp::py_mul(G(late::MAX_MISSING_VALUES_RATIO), py::int_(100))));
    // 16 and 19. sorted by time (labels kept), then every gap filled from its neighbours in
    // time order: forward, then backward for the leading gaps
    data = data.attr("sort_values")(py::arg("by") = o.time_column);
    warn_filled_cells(data, missing);
    data.attr("ffill")(py::arg("inplace") = true);
    data.attr("bfill")(py::arg("inplace") = true);
    // 17. feature column count
    if (zp::py_gt(py::int_(zp::length(o.feature_columns)), G(late::MAX_COLUMN_SIZE)))
        return error_object(format(kTooManyColumns, G(late::MAX_COLUMN_SIZE)));
    // 18. observation window
    const py::ssize_t rows = zp::length(data);
    py::object window_limit = zp::py_int(zp::py_mul(py::int_(rows), G(late::OBSERVATION_WINDOW_SIZE)));
    if (zp::py_gt(o.observation_window, window_limit))
        return error_object(py::str(std::string(kWindowTooLarge) +
                                    py::str(py::float_(zp::py_mul(G(late::OBSERVATION_WINDOW_SIZE), py::int_(100))))
                                        .cast<std::string>() +
                                    "%" + " of the data size and try again."));
    // 20-22. interval sample and regularity
    py::array_t<std::int64_t> ticks = time_ticks(column_of(data, o.time_column));
    const auto sample = most_common_interval(ticks.data(), std::min<std::int64_t>(rows, kSampledRows));
    const bool regular = sample.count >= sample.sampled - 1;
    if (!regular) {
        const double covered = static_cast<double>(sample.count) * 1.0 / static_cast<double>(sample.sampled);
        if (!(covered >= zp::as_real(G(late::UNIFORM_SAMPLING_THRESHOLD), late::UNIFORM_SAMPLING_THRESHOLD)) ||
            o.time_format.is_none())
            return error_object(py::str(kIrregular));
        py::object refusal;
        data = resample(data, o.time_column, sample.interval, ticks.data(), rows, refusal);
        if (refusal) return refusal;
    }
    // 24. execution mode
    py::object mode = o.execution_mode.value();
    if (zp::py_eq(mode, py::str("Stream"))) {
        auto [a, b] = zp::unpack_pair(
            kTrainTestSplit()(data, py::arg("test_size") = o.train_test_split_ratio, py::arg("shuffle") = false));
        train = a;
        test = b;
    } else if (zp::py_eq(mode, py::str("Batch"))) {
        train = data.attr("copy")();
        test = data.attr("copy")();
    } else {
        return error_object(format(kBadMode, mode));
    }
    // 25. automatic look-back: the largest recommendation of the six approaches
    p.lookback_win = o.lookback_win;
    if (p.lookback_win.is_none() || zp::py_eq(p.lookback_win, py::str("auto"))) {
        py::list fpos = positions_in(train, o.feature_columns), tpos = positions_in(train, o.target_columns);
        py::object values = train.attr("values");
        py::object choose = G(late::intelligent_lookback_window);
        py::list answers;
        for (const char *approach : kLookbackApproaches)
            answers.append(choose(values, py::arg("feature_columns") = fpos, py::arg("target_columns") = tpos,
                                  py::arg("approach") = approach, py::arg("max_lookback") = 50));
        py::object best = np.attr("nanmax")(answers);
        // a whole number that NaN answers turned into a float is used as the integer it is
        if (py::isinstance(best, np.attr("floating")) && zp::py_truth(np.attr("isfinite")(best)) &&
            zp::py_truth(best.attr("is_integer")()))
            best = py::int_(best);
        p.lookback_win = best;
    }
    // 26. look-back validation
    if (zp::py_lt(p.lookback_win, py::int_(0))) return error_object(format(kNegativeLookback, p.lookback_win));
    if (zp::py_gt(p.lookback_win, py::int_(zp::length(train)))) return error_object(py::str(kLookbackTooLarge));
    return py::object();
}

// ---- the dispatch -------------------------------------------------------------------------

// The argument sets of the family runs.
enum class RunArguments {
    // `run_timeseries_deepad`: the search options, a pipeline count and the prediction type
    // as `anomaly_prediction_type`
    prediction,
    // the window, relationship and reconstruction runs: the same twelve keywords
    detection,
};

// The algorithm families: the member of `AnomalyAlgorithmType` (compared in this order,
// the first equal one decides) and the run it goes to.  The run is read from the driver
// module at each call (a `late` name), so a run a caller put on the module is the one called.
struct Family {
    const char *algorithm;  // member name of AnomalyAlgorithmType
    const char *run;        // the run's name in the driver module
    RunArguments arguments;
    int num_estimators;     // the prediction run's pipeline count, whatever the caller passed
};

constexpr Family kFamilies[] = {
    {"DEEPAD", late::run_timeseries_deepad, RunArguments::prediction, 5},
    {"PREDAD", late::run_timeseries_deepad, RunArguments::prediction, 1},
    {"WINDOWAD", late::run_timeseries_windowad, RunArguments::detection, 0},
    {"RELATIONSHIPAD", late::run_timeseries_relationshipAD, RunArguments::detection, 0},
    {"RECONSTRUCTAD", late::run_timeseries_reconstructAD, RunArguments::detection, 0},
};

// The family of the algorithm type, or none.
const Family *family_of(const Member &algorithm) {
    for (const Family &f : kFamilies)
        if (algorithm.is(late::AnomalyAlgorithmType, f.algorithm)) return &f;
    return nullptr;
}

// The family run's record for the prepared job.
py::object run_family(const Family &f, const JobOptions &o, const Prepared &p) {
    py::object run = globals()(f.run);
    switch (f.arguments) {
    case RunArguments::prediction:
        return run(py::arg("train_data") = p.train, py::arg("test_data") = p.test,
                   py::arg("feature_columns") = o.feature_columns, py::arg("target_columns") = o.target_columns,
                   py::arg("time_column") = o.time_column, py::arg("lookback_win") = p.lookback_win,
                   py::arg("total_execution_time") = o.total_execution_time,
                   py::arg("execution_time_per_pipeline") = o.execution_time_per_pipeline,
                   py::arg("execution_type") = o.execution_type, py::arg("dag_type") = o.dag_type.object,
                   py::arg("num_estimators") = f.num_estimators, py::arg("observation_window") = o.observation_window,
                   py::arg("scoring_method") = o.scoring_method.object,
                   py::arg("scoring_threshold") = o.scoring_threshold,
                   py::arg("anomaly_prediction_type") = o.prediction_type.object, py::arg("n_jobs") = o.n_jobs);
    case RunArguments::detection:
        break;
    }
    return run(py::arg("train_data") = p.train, py::arg("test_data") = p.test, py::arg("time_column") = o.time_column,
               py::arg("feature_columns") = o.feature_columns, py::arg("target_columns") = o.target_columns,
               py::arg("lookback_win") = p.lookback_win, py::arg("observation_window") = o.observation_window,
               py::arg("scoring_method") = o.scoring_method.object, py::arg("scoring_threshold") = o.scoring_threshold,
               py::arg("prediction_type") = o.prediction_type.object, py::arg("return_threshold") = true,
               py::arg("anomaly_estimator") = o.anomaly_estimator.object);
}

// The final result (or the error-carrying result) from the family-run record.
py::dict build_result(const JobOptions &o, py::handle record_handle, double start, double end) {
    py::object record = py::reinterpret_borrow<py::object>(record_handle);
    py::dict out;
    if (zp::contains(record, py::str("error"))) {
        for (const char *key : {"run_time", "lookback_window", "model_summary", "num_pipelines_explored",
                                "num_pipelines_finished", "result"})
            out[key] = "na";
        out["error"] = record.attr("__getitem__")("error");
        return out;
    }
    auto get = [&](const char *key) { return record.attr("__getitem__")(key); };
    py::object predictions = get("predictions");
    const EntryLists scores(get("anomaly_score")), labels(predictions), thresholds(get("anomaly_threshold"));
    py::object timestamps = get("timestamps");
    const bool iid = o.scoring_method.is(late::AnomalyScoringAlgorithmType, "IID");
    py::list rows;
    const py::ssize_t n = zp::length(predictions);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::list score = scores.row(i), label = labels.row(i), threshold = thresholds.row(i);
        py::dict value;
        value["anomaly_score"] = score;
        if (!iid) {
            value["anomaly_label"] = label;
            if (!o.from_service) value["anomaly_threshold"] = threshold;
        }
        py::dict row;
        row["timestamp"] = py::str(timestamps.attr("__getitem__")(i));
        row["value"] = value;
        rows.append(row);
    }
    out["run_time"] = py::str(py::float_(end - start));
    out["lookback_window"] = py::str(get("lookback_win"));
    out["model_summary"] = py::str(get("model_summary"));
    out["num_pipelines_explored"] = get("num_pipelines_explored");
    out["num_pipelines_finished"] = get("num_pipelines_finished");
    out["result"] = rows;
    return out;
}

py::object anomaly_run_driver_wrapper(zp::Args &a) {
    const JobOptions o = read_options(a, Entry::wrapper);
    py::object record = py::dict();
    bool matched = false;
    const double start = wall_clock();

    // Phase A: entry checks; a raised error is printed and its own text returned.
    py::object refusal = guarded([&] { return entry_checks(o); },
                                 [](py::error_already_set &e) -> py::object {
                                     print_traceback(e);
                                     return error_object(py::str(e.value()));
                                 });
    if (refusal) return refusal;

    // Phase B: the time column of the wrapper's own copy; no traceback.
    Prepared p;
    p.table = o.data.attr("copy")();
    refusal = guarded([&] { return parse_time_column(o, p.table); },
                      [&](py::error_already_set &) -> py::object {
                          return error_object(format(kFormatMismatch, o.time_format,
                                                     labelled_zero_time(p.table, o.time_column),
                                                     globals()(late::DEFAULT_TIME_FORMAT)));
                      });
    if (refusal) return refusal;

    // Phase C: checks, cleaning, regularisation, split, look-back, dispatch and the family
    // run; a raised error is printed and reported as a training error.
    refusal = guarded(
        [&]() -> py::object {
            py::object r = prepare(o, p);
            if (r) return r;
            // no family for this algorithm type: nothing runs, and the caller learns why
            // after the guard
            if (const Family *family = family_of(o.algorithm_type)) {
                record = run_family(*family, o, p);
                matched = true;
            }
            return py::object();
        },
        [](py::error_already_set &e) -> py::object {
            print_traceback(e);
            return error_object(format("Error during training: {}.", py::str(e.value())));
        });
    if (refusal) return refusal;

    // Result building: its errors reach the caller.
    const double end = wall_clock();
    if (!matched)
        zp::raise(PyExc_ValueError, "Unknown algorithm type " + py::repr(o.algorithm_type.object).cast<std::string>() +
                                        ": expected a member of AnomalyAlgorithmType (DEEPAD, PREDAD, WINDOWAD, "
                                        "RELATIONSHIPAD or RECONSTRUCTAD)");
    return build_result(o, record, start, end);
}

}  // namespace

void define_wrapper(py::module_ &m) {
    auto member_of = [&](const char *enumeration, const char *name) { return m.attr(enumeration).attr(name); };
    zp::def(
        m, "anomaly_run_driver_wrapper",
        "(data, execution_mode=@0, train_test_split_ratio=1, feature_columns=None, target_columns=None, "
        "time_column=None, time_format=@1, algorithm_type=@2, num_estimators=1, dag_type=@3, "
        "total_execution_time=240, execution_time_per_pipeline=-1, execution_type='single_node_random_search', "
        "lookback_win='auto', observation_window=10, scoring_method=@4, scoring_threshold=10, prediction_type=@5, "
        "anomaly_estimator=@6, n_jobs=4, from_service=False)",
        anomaly_run_driver_wrapper,
        "Runs one time-series anomaly job on the data frame `data` and returns its result: a dictionary with "
        "'run_time', 'lookback_window', 'model_summary', 'num_pipelines_explored', 'num_pipelines_finished' and "
        "'result' (one {'timestamp', 'value'} row per scored row), or an error object {'error': text}.\n\n"
        "The table is checked (50 to 50000 rows, at most 100 feature columns, numeric feature and target columns, "
        "no repeated time, no infinite or constant feature, at most 10 % missing cells counted among all cells of "
        "the table), sorted by time and filled forward then backward in time order (a UserWarning counts the empty "
        "cells; their rows are scored on the filled values), resampled at its most common interval when that "
        "interval covers at least 90 % of the first 2000 intervals and a time format is given, "
        "split (Stream: the last `train_test_split_ratio` rows are the test table; Batch: the whole table twice) "
        "and given a look-back (with 'auto' or None, the largest of six recommendations). The job then goes to the "
        "prediction-based run (DEEPAD with 5 pipelines, PREDAD with 1, whatever `num_estimators` says), the window, "
        "the relationship or the reconstruction run. The one `anomaly_estimator` goes to the window, relationship "
        "and reconstruction runs alike: its default is a window detector, so a relationship or reconstruction job "
        "passes a member of its own catalogue. `total_execution_time` is the search budget in minutes.\n\n"
        "Refusals and failures up to the end of the family run come back as error objects; errors raised during the "
        "entry checks and the training also print their traceback to standard output (which may show data values: "
        "keep that stream private in a service). The caller's frame is never changed. An algorithm type that names "
        "no family raises ValueError.",
        zp::Defaults{member_of("AnomalyExecutionModeType", "STREAM"), m.attr("DEFAULT_TIME_FORMAT"),
                     member_of("AnomalyAlgorithmType", "DEEPAD"), member_of("TSPDAGType", "BENCHMARK_ML"),
                     member_of("AnomalyScoringAlgorithmType", "CHISQUARE"),
                     member_of("AnomalyScoringPredictionType", "RECENT"),
                     member_of("WindowADAlgorithmType", "ISOLATION_FOREST")});
}

}  // namespace zentra_anomaly_job::detail
