// DataProcessor: validates a job's table and splits it, in time order, into training,
// holdout and evaluation arrays of inputs and labels.
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>

#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Turns one job table into time-ordered arrays, with the instance's attributes as the shared state
// between stages. `prep_data` runs the path: validation through `DataHelper.process_data`, the cut
// into X and Y, one or two splits from the end, then conversion to NumPy arrays. Validation and
// the cut both overwrite the column settings, so a stage reads the settings afresh and must not
// run out of turn. The getters at the end hand out what `prep_data` stored.
zp::Globals G;

const zp::LazyAttr kTrainTestSplit{"sklearn.model_selection", "train_test_split"};
const zp::LazyAttr kIsDatetimeDtype{"pandas.api.types", "is_datetime64_any_dtype"};
// `math.ceil` returns a Python int, so a share becomes a row count that can be subtracted and used
// as a slice bound.
const zp::LazyAttr kCeil{"math", "ceil"};
const zp::LazyAttr kCopy{"copy", "copy"};

// A typed snapshot of the constructor settings, taken from the instance with `zp::read`. It does
// not follow later writes to the attributes: code that runs after a stage has replaced settings
// has to read a new one. Parameters declared below without a member, such as `df` and `sep`,
// cannot be reached through it.
struct ProcessorParams {
    py::object holdout_param, evaluation_param;
    py::object target_columns, feature_columns, timestamp_column, anomaly_label_column;
    py::object random_state;
    std::optional<std::string> tshirt_size;
    py::object holdout_df;
    bool return_timestamp_column = false;
    std::optional<std::string> learning_type;

    template <class D>
    static void declare(D &d) {
        using P = ProcessorParams;
        d.param("df", nullptr, "A table; stored only: `prep_data` prepares the table it is given.")
            .shown_as("DataFrame or None");
        d.param("holdout_param", &P::holdout_param, 0.2,
                "Holdout size: a share of the rows (a float between 0 and 1) or a row count; validation "
                "replaces it by the row count it settles.")
            .shown_as("float or int");
        d.param("evaluation_param", &P::evaluation_param, 0,
                "Evaluation size, read like `holdout_param`; None or a value not above 0 means no evaluation part.")
            .shown_as("float, int or None");
        d.param("target_columns", &P::target_columns, zp::fresh_list({}),
                "Target columns (positions or labels); positions after `prep_data`.")
            .shown_as("list");
        d.param("feature_columns", &P::feature_columns, zp::fresh_list({}),
                "Feature columns (positions or labels); positions after `prep_data`.")
            .shown_as("list");
        d.param("timestamp_column", &P::timestamp_column, nullptr, "The time column; None or -1 for none.")
            .shown_as("int, str or None");
        d.param("anomaly_label_column", &P::anomaly_label_column, nullptr, "The anomaly label column, or None.")
            .shown_as("int, str or None");
        d.param("random_state", &P::random_state, 20, "Seed handed to the splitter (which never shuffles).")
            .shown_as("int");
        d.param("sep", "[,|\t]", "Stored only.").shown_as("str");
        d.param("engine", "python", "Stored only.").shown_as("str");
        d.param("skiprows", 0, "Stored only.").shown_as("int");
        d.param("tshirt_size", &P::tshirt_size, "L", "Size class, passed to validation.");
        d.param("holdout_df", &P::holdout_df, nullptr,
                "A user holdout table, passed to validation and replaced by the holdout it returns.")
            .shown_as("DataFrame or None");
        d.param("return_timestamp_column", &P::return_timestamp_column, false,
                "X and Y carry the time column first (as POSIX seconds where it holds date-times).");
        d.param("learning_type", &P::learning_type,
                zp::import_attr("zentra_ts_libs.utils.constants", "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION"),
                "Learning type, passed to validation.");
    }
};

// None and -1 both mean "no column". The comparison is Python's, so a label such as "time" simply
// differs from -1 and counts as set, and so does position 0.
bool is_set(py::handle v) { return !v.is_none() && py::reinterpret_borrow<py::object>(v).not_equal(py::int_(-1)); }

// None has to be ruled out first, because ordering None against a number raises TypeError in
// Python. So 0.2 and 30 are positive, while None, 0 and -1 are not.
bool positive(py::handle v) { return !v.is_none() && py::reinterpret_borrow<py::object>(v) > py::int_(0); }

// X and Y carry the time column first.
bool time_in_front(const ProcessorParams &p) { return p.return_timestamp_column && is_set(p.timestamp_column); }

// Selects by position through `iloc`, so labels must have been turned into positions beforehand.
// The shape of the result follows the argument: a single position gives a Series, a list gives a
// DataFrame even when it holds one entry.
py::object columns_at(py::handle table, py::handle positions) {
    return table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions)];
}

// The number of test rows the time-order split takes for `size`: a share between 0
// and 1 is rounded up to whole rows, anything else is a row count.
py::object split_rows(py::handle n, py::object size) {
    // The dtype kind tells floats from integers for Python and NumPy numbers alike.
    py::object kind = zp::lib::numpy().attr("asarray")(size).attr("dtype").attr("kind");
    // With 101 rows and a size of 0.2 the product is about 20.2, so 21 rows are taken. This
    // matches the rounding of `train_test_split`, which `_get_original_time_values_on_holdout`
    // depends on to name the same rows.
    if (kind.equal(py::str("f")) && size > py::int_(0) && size < py::int_(1))
        return kCeil()(size * py::reinterpret_borrow<py::object>(n));
    // An integer 30 stays 30 whatever the table's length.
    return py::int_(size);
}

std::string shape_text(py::handle a) { return py::str(a.attr("shape")).cast<std::string>(); }

// Without shuffling, the test part is the tail of the table, and the seed has no influence on it.
// Failures in the split or in the logging inside the `try` surface as one ValueError carrying the
// original text; errors that `zp::is_exception` does not accept are passed on unchanged.
py::object split_test_train(py::object self, py::object x, py::object y, py::object test_size) {
    try {
        py::tuple out(kTrainTestSplit()(x, y, py::arg("test_size") = test_size, py::arg("shuffle") = false,
                                        py::arg("random_state") = zp::read_param<py::object>(self, "random_state")));
        if (zp::py_truth(G("VERBOSE"))) {
            py::object info = G("tslogger").attr("info");
            info(std::string(20, '*') + " SPLITTED X/y_train X/y_test: " + std::string(20, '*'));
            info("== Type of input x/y: " + py::str(py::type::handle_of(x)).cast<std::string>() +
                 py::str(py::type::handle_of(y)).cast<std::string>());
            info("== input x/y.shape: " + shape_text(x) + shape_text(y) +
                 " test_size: " + py::str(test_size).cast<std::string>());
            info("== test_size: " + py::str(test_size).cast<std::string>());
            // The tuple holds both x parts first, so the indexes 0, 2, 1, 3 print the shapes as
            // x_train, y_train, x_test, y_test.
            info("== shape of 4 dataframes X/y_train/test after splitting: " + shape_text(out[0]) +
                 shape_text(out[2]) + shape_text(out[1]) + shape_text(out[3]));
            info(std::string(70, '*'));
        }
        return out;
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        zp::raise(PyExc_ValueError,
                  "\n Error in splitting x,y into Train/Test lists due to: " + py::str(e.value()).cast<std::string>());
    }
}
const zp::Method kSplitTestTrain{"split_test_train", "(self, x, y, test_size)", split_test_train,
                                 "Splits x and y in time order: (x_train, x_test, y_train, y_test), the test part last."};

// Works on the table it is handed and returns that same object, so callers can chain on the
// result. The column must be given as a single position, since the date functions below need a
// Series.
py::object reformat_date(py::object input, py::object time_column) {
    if (!zp::lib::is_data_frame(input))
        zp::raise(PyExc_ValueError, "Unsupported input type in date column conversion");
    py::object column = columns_at(input, time_column);
    // A time column that holds no date-times, for instance a running integer, stays as it is.
    if (!zp::py_truth(kIsDatetimeDtype()(column))) return input;
    // POSIX seconds of whole microseconds; times without a zone are UTC times.
    if (column.attr("dt").attr("tz").is_none()) column = column.attr("dt").attr("tz_localize")("UTC");
    // `asi8` exposes the times as 64-bit integers, which the loop reads as nanoseconds since 1970.
    py::array_t<int64_t, py::array::forcecast> ns(zp::lib::pandas().attr("DatetimeIndex")(column).attr("asi8"));
    auto r = ns.unchecked<1>();
    zp::f64_array seconds(r.shape(0));
    double *out = seconds.mutable_data();
    for (py::ssize_t i = 0; i < r.shape(0); ++i) {
        const int64_t v = r(i);
        // NaT is stored as the smallest 64-bit integer. It is caught before the division, which
        // would otherwise turn a missing time into a date far in the past.
        if (v == INT64_MIN) {  // NaT
            out[i] = std::nan("");
            continue;
        }
        int64_t us = v / 1000;
        // C++ division truncates towards zero, so times before 1970 need one step down to be
        // floored. For -1500 ns the quotient is -1 and the remainder -500, which gives -2
        // microseconds; 1500 ns gives 1 without a correction.
        if (v % 1000 < 0) --us;
        out[i] = static_cast<double>(us) / 1e6;
    }
    // `isetitem` replaces the whole column, so its type can change from date-time to float, and it
    // goes by position, so repeated column names do no harm. Nothing is written into the old
    // column's data: a part split off from X can be converted while X still holds its date-times.
    input.attr("isetitem")(time_column, seconds);
    return input;
}

// Repeats the arithmetic of the splits in `prep_data` without splitting. With 100 rows, an
// evaluation share of 0.1 and a holdout of 20 rows, the evaluation part takes 10, `rest` is 90 and
// `start` is 70, so the values of rows 70 to 89 are returned. They keep their original type, as no
// conversion to seconds happens here.
py::object original_time_values_on_holdout(py::object self, py::object df) {
    const auto p = zp::read<ProcessorParams>(self);
    // Needs both a time column and a holdout; otherwise there are no values to report and the
    // result is None.
    if (!is_set(p.timestamp_column) || !positive(p.holdout_param)) return py::none();
    py::int_ n(py::len(df));
    // The rows that prep_data puts into the holdout part: before the evaluation part, if any.
    py::object rest = n;
    if (positive(p.evaluation_param)) rest = n - split_rows(n, p.evaluation_param);
    // A holdout share counts against the rows left after the evaluation part, just as the second
    // split in `prep_data` sees them.
    py::object start = rest - split_rows(rest, p.holdout_param);
    return columns_at(df, p.timestamp_column).attr("iloc")[py::slice(start, rest, py::none())];
}
const zp::Method kOriginalTimeValuesOnHoldout{"_get_original_time_values_on_holdout", "(self, df)",
                                              original_time_values_on_holdout,
                                              "The time values of the holdout rows of the validated table, or None."};

// Hands the current settings to `DataHelper.process_data` and writes back what it settles. The
// user's own column settings survive under the `origin_` names.
py::object preprocess_data(py::object self, py::object df, py::object warn_msg) {
    // the column settings as they stand, before validation replaces them
    for (auto [origin, name] : {std::pair{"origin_target_columns", "target_columns"},
                                {"origin_feature_columns", "feature_columns"},
                                {"origin_anomaly_label_column", "anomaly_label_column"},
                                {"origin_timestamp_column", "timestamp_column"}})
        self.attr(origin) = self.attr(name);
    const auto p = zp::read<ProcessorParams>(self);
    // `evaluation_param` is not among the arguments, so validation does not see the evaluation
    // size; it first matters when the holdout rows are located below.
    py::tuple r = G("DataHelper").attr("process_data")(
        py::arg("df") = df, py::arg("learning_type") = p.learning_type, py::arg("target_columns") = p.target_columns,
        py::arg("feature_columns") = p.feature_columns, py::arg("timestamp_column") = p.timestamp_column,
        py::arg("anomaly_label_column") = p.anomaly_label_column, py::arg("holdout_size") = p.holdout_param,
        py::arg("user_holdout_df") = p.holdout_df, py::arg("tshirt_size") = p.tshirt_size,
        py::arg("warn_msg") = warn_msg);
    const char *names[] = {"holdout_df",      "holdout_param",    "target_columns",
                           "feature_columns", "timestamp_column", "anomaly_label_column"};
    // Entry 0 of the result is the table, so the settings start one place later: `holdout_df`
    // comes from r[1] and `anomaly_label_column` from r[6]. The order of `names` has to match the
    // order of that tuple.
    for (size_t i = 0; i < 6; ++i) self.attr(names[i]) = r[i + 1];
    py::object validated = r[0];
    // Has to follow the loop, because the method reads the time column and the holdout size from
    // the instance and needs the validated values.
    self.attr("original_time_values_on_holdout") = kOriginalTimeValuesOnHoldout(self, validated);
    return validated;
}
const zp::Method kPreprocessData{"preprocess_data", "(self, df, warn_msg=None)", preprocess_data,
                                 "Validates `df` and the column settings; returns the validated table."};

// On entry the settings are positions in `all_data`; on return they are positions in X and Y. Take
// targets [2], features [2, 3], time column 0, label 4 and the time column in front: X gets
// columns [0, 2, 3] and Y gets [0, 4]. The settings become time 0, targets [1], features [1, 2]
// and label 1. A second call with the same table would therefore read the new numbers as old
// positions.
py::object get_X_Y(py::object self, py::object all_data) {
    const auto p = zp::read<ProcessorParams>(self);
    py::list data_cols;
    for (py::handle t : p.target_columns) data_cols.append(t);
    // A feature that is also a target is already in the list and must not appear in X twice.
    for (py::handle f : p.feature_columns)
        if (!zp::contains(p.target_columns, f)) data_cols.append(f);
    const bool front = time_in_front(p);
    py::list x_cols, y_cols;
    // Both tables get the time column, so inputs and labels can still be matched by time after the
    // split. Otherwise X has it only if it is also a target or a feature.
    if (front) {
        x_cols.append(p.timestamp_column);
        y_cols.append(p.timestamp_column);
    }
    for (py::handle c : data_cols) x_cols.append(c);
    if (!p.anomaly_label_column.is_none()) y_cols.append(p.anomaly_label_column);

    py::object X = columns_at(all_data, x_cols);
    // Taken from X itself, so the names follow its column order and include the time column when
    // that comes first.
    self.attr("actual_used_feature_names") = py::list(X.attr("columns"));
    py::object Y;
    if (!y_cols.empty()) {
        Y = columns_at(all_data, y_cols);
    } else {
        // With neither a label nor a time column, Y becomes one column of NaN as long as X. The
        // splitter requires inputs of equal length, so the later steps need no special case for
        // missing labels.
        py::object np = zp::lib::numpy();
        py::object empty = np.attr("empty")(py::make_tuple(py::len(X), 1), py::arg("dtype") = "float64");
        empty.attr("fill")(np.attr("nan"));
        Y = zp::lib::data_frame_type()(empty);
    }
    // The positions in the validated table are kept before the settings are rewritten below. The
    // lists are copied, so a later change to a setting's list does not reach them.
    self.attr("orig_timestamp_column_idx") = p.timestamp_column;
    self.attr("orig_feature_columns_idx") = kCopy()(p.feature_columns);
    self.attr("orig_target_columns_idx") = kCopy()(p.target_columns);
    self.attr("orig_anomaly_label_column_idx") = p.anomaly_label_column;
    self.attr("orig_data_columns_idx") = kCopy()(data_cols);

    // The settings become positions in X (and, for the label, in Y).
    self.attr("timestamp_column") = py::int_(front ? 0 : -1);
    const long offset = front ? 1 : 0;
    // Looks up where each column ended up in `data_cols` and adds one when the time column stands
    // first. Targets and features were all collected there, so the lookup finds them; a repeated
    // feature resolves to its first place.
    auto moved = [&](py::handle cols) {
        py::list out;
        for (py::handle c : cols) out.append(py::int_(offset) + data_cols.attr("index")(c));
        return out;
    };
    self.attr("target_columns") = moved(p.target_columns);
    self.attr("feature_columns") = moved(p.feature_columns);
    // The label is the last column of Y: position 1 behind the time column, position 0 when alone.
    if (!p.anomaly_label_column.is_none()) self.attr("anomaly_label_column") = py::int_(offset);
    return py::make_tuple(X, Y);
}
const zp::Method kGetXY{"get_X_Y", "(self, all_data)", get_X_Y,
                        "Cuts the validated table into X and Y and rewrites the column settings to positions in them."};

// Validation must come first, since it turns the settings into the positions that the cut works
// with. Each later step replaces attributes that an earlier one set.
py::object prep_data(py::object self, py::object df, py::object warn_msg) {
    py::object all_df = kPreprocessData(self, df, warn_msg);
    py::tuple xy = kGetXY(self, all_df);
    py::object X = xy[0], Y = xy[1];
    // The argument order follows the splitter's tuple, with both x parts ahead of both y parts.
    auto store = [&](py::tuple parts, const char *train, const char *test, const char *y_train, const char *y_test) {
        self.attr(train) = parts[0];
        self.attr(test) = parts[1];
        self.attr(y_train) = parts[2];
        self.attr(y_test) = parts[3];
    };
    // the settings as validation and get_X_Y left them
    const auto p = zp::read<ProcessorParams>(self);
    const bool evaluation = positive(p.evaluation_param);
    if (evaluation) {
        // The evaluation part comes off the end first and the holdout off the end of what remains.
        // With 100 rows, 10 for evaluation and 20 for holdout, training gets rows 0 to 69, holdout
        // 70 to 89 and evaluation 90 to 99. Swapping the two splits would put the holdout last and
        // contradict the time values saved earlier.
        store(kSplitTestTrain(self, X, Y, p.evaluation_param), "x_train", "x_evaluation", "y_train", "y_evaluation");
        // `x_train` and `y_train` hold the training and holdout rows together at this point; the
        // call reads them before `store` overwrites them with the shorter part.
        store(kSplitTestTrain(self, py::object(self.attr("x_train")), py::object(self.attr("y_train")),
                              p.holdout_param),
              "x_train", "x_test", "y_train", "y_test");
    } else {
        store(kSplitTestTrain(self, X, Y, p.holdout_param), "x_train", "x_test", "y_train", "y_test");
        // Clears the arrays that an earlier run with an evaluation part may have left.
        self.attr("x_evaluation") = py::none();
        self.attr("y_evaluation") = py::none();
    }
    const bool dates = time_in_front(p);
    // a static method: looked up on the instance, so a subclass may replace it
    py::object reformat = self.attr("_reformat_date");
    // When the time column is in front, `get_X_Y` has set its position to 0 in X, and it is 0 in Y
    // as well. Without it the position is -1, but then it is not used.
    auto to_array = [&](py::object table, py::object position) {
        return (dates ? reformat(table, position) : table).attr("to_numpy")();
    };
    py::int_ zero(0);
    auto convert = [&](const char *name, py::object position) { self.attr(name) = to_array(self.attr(name), position); };
    convert("x_train", p.timestamp_column);
    convert("x_test", p.timestamp_column);
    convert("y_train", zero);
    convert("y_test", zero);
    if (evaluation) {
        convert("x_evaluation", p.timestamp_column);
        convert("y_evaluation", zero);
    }
    // `x` and `y` cover all rows, including holdout and evaluation. X and Y are converted
    // separately from their parts.
    self.attr("x") = to_array(X, p.timestamp_column);
    self.attr("y") = to_array(Y, zero);
    // Sizes are counted from the finished arrays, so they are row counts even where the parameter
    // was a share.
    self.attr("train_size") = py::len(self.attr("x_train"));
    self.attr("test_size") = py::len(self.attr("x_test"));
    self.attr("evaluation_size") = evaluation ? py::len(self.attr("x_evaluation")) : 0;
    // The validated table keeps its date-times: X and Y were cut from it with column lists, which
    // makes them tables of their own.
    return all_df;
}

py::object pair(py::handle self, const char *a, const char *b) { return py::make_tuple(self.attr(a), self.attr(b)); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Preparation of a job's table into training, holdout and evaluation arrays.";
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.utils.input_validation", {"DataHelper"});
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});
    zp::import_names(m, "zentra_ts_libs.utils.logs", {"tslogger"});
    zp::import_names(m, "zentra_ts_libs.utils.constants", {"LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION", "VERBOSE"});

    zp::ClassBuilder c(m, "DataProcessor", {},
                       "Validates a table with `DataHelper.process_data` and splits it, in time order, into "
                       "training, holdout (test) and evaluation arrays of inputs X and labels Y.");
    // Results start as None, so a getter called before `prep_data` returns None values instead of
    // failing on a missing attribute.
    c.init<ProcessorParams>([](zp::Args &a) {
        for (const char *name : {"lookback_window", "x", "y", "x_train", "y_train", "x_test", "y_test", "x_evaluation",
                                 "y_evaluation", "train_size", "test_size", "evaluation_size",
                                 "original_time_values_on_holdout", "actual_used_feature_names"})
            a.self().attr(name) = py::none();
    });
    c.def("prep_data", "(self, df, warn_msg=None)", prep_data,
          "Validates `df`, cuts it into X and Y and splits both; returns the validated table.");
    c.def(kPreprocessData);
    c.def(kGetXY);
    c.def(kSplitTestTrain);
    c.def_static("_reformat_date", "(input, time_column)", reformat_date,
                 "Turns a date-time column (by position) into POSIX seconds, in place; returns `input`.");
    c.def(kOriginalTimeValuesOnHoldout);
    c.def("get_x_y_train", "(self)", [](py::object self) { return pair(self, "x_train", "y_train"); });
    c.def("get_x_y_test", "(self)", [](py::object self) { return pair(self, "x_test", "y_test"); });
    c.def("get_x_y_evaluation", "(self)", [](py::object self) { return pair(self, "x_evaluation", "y_evaluation"); });
    c.def("get_x_y_all", "(self)", [](py::object self) { return pair(self, "x", "y"); });
    // Reads the stored training arrays and leaves them untouched. With 50 training rows the
    // default of 0.2 holds back the last 10.
    c.def(
        "get_x_y_train_hold_data", "(self, training_data_holdout=0.2)",
        [](py::object self, py::object size) {
            return kSplitTestTrain(self, py::object(self.attr("x_train")), py::object(self.attr("y_train")), size);
        },
        "Splits the training part again: (x_train, x_held, y_train, y_held).");
    c.def("set_lookback_window", "(self, lookback_window)",
          [](py::object self, py::object w) { self.attr("lookback_window") = w; });
    c.def("get_lookback_window", "(self)", [](py::object self) { return self.attr("lookback_window"); });
    c.def("read_X_Y_holdout_test", "(self, holdout_file_path=None)", [](py::object, py::object) -> py::object {
        zp::raise(PyExc_NotImplementedError, "Not implemented");
    });
    c.finish();
}
