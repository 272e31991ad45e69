// make_holdout_split: cuts the last rows of a user's table off as the holdout, for
// forecasting and for anomaly prediction.
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// A text argument and a list argument; None passes the type test of both.
using Text = std::optional<std::string>;
using List = std::optional<py::list>;

// Looks up by name the Python objects that the module block at the end imports, so a name read
// through G here must also be put on the module there.
zp::Globals G;

// Takes the name of a constant, not its value, and compares the value's text. An empty optional
// equals no string, so a learning type of None matches neither branch of make_holdout_split.
bool is_learning_type(const Text &learning_type, const char *constant) {
    return learning_type == py::str(G(constant)).cast<std::string>();
}

// Half-open like a Python range: positions(3, 5) gives [3, 4], and equal bounds give an empty
// array. The dtype is fixed because numpy's default integer can differ between platforms.
py::object positions(py::ssize_t start, py::ssize_t stop) {
    return zp::lib::numpy().attr("arange")(start, stop, py::arg("dtype") = "int64");
}

// For a numpy array this slice is a view, so the pieces cut in split_forecasting share memory with
// the full matrix and, where they overlap, with each other.
py::object rows(py::handle a, py::ssize_t start, py::ssize_t stop) { return a[py::slice(start, stop, 1)]; }

// Picks the tuple by the two flags: eight entries by default order, four or two otherwise. Two of
// the shapes have four entries with different meanings: (X_test, y_test, X_test_idx, y_test_idx)
// for the holdout with indices, and (X_train, X_test, y_train, y_test) for both parts without
// them. A caller has to know the flags to unpack correctly.
py::object result(py::handle only_holdout, py::handle with_indices, py::object X_train, py::object X_test,
                  py::object y_train, py::object y_test, py::object X_train_idx, py::object X_test_idx,
                  py::object y_train_idx, py::object y_test_idx) {
    const bool indices = zp::py_truth(with_indices);
    if (zp::py_truth(only_holdout))
        return indices ? py::make_tuple(X_test, y_test, X_test_idx, y_test_idx) : py::make_tuple(X_test, y_test);
    if (indices) return py::make_tuple(X_train, X_test, y_train, y_test, X_train_idx, X_test_idx, y_train_idx, y_test_idx);
    return py::make_tuple(X_train, X_test, y_train, y_test);
}

// Has process_data check the table and settle the holdout length, then cuts two matrices by row
// position. X carries the targets' own columns beside the features, so a model can read past
// target values; y carries the targets alone.
py::object split_forecasting(py::object dataset, py::object target_columns, Text learning_type, py::object holdout_size,
                             py::object feature_columns, py::object timestamp_column, std::int64_t lookback_window,
                             py::object return_only_holdout, py::object test_dataset, Text tshirt_size, List warn_msg,
                             py::object return_indices) {
    // make_holdout_split passes its test_size on unchanged, None included, so the default is
    // filled in here. It is a number of rows, unlike the fraction used in split_anomaly.
    if (holdout_size.is_none()) holdout_size = py::int_(20);
    py::tuple checked = G("DataHelper").attr("process_data")(
        py::arg("df") = dataset, py::arg("learning_type") = learning_type, py::arg("target_columns") = target_columns,
        py::arg("feature_columns") = feature_columns, py::arg("timestamp_column") = timestamp_column,
        py::arg("anomaly_label_column") = py::none(), py::arg("holdout_size") = holdout_size,
        py::arg("user_holdout_df") = test_dataset, py::arg("tshirt_size") = tshirt_size, py::arg("warn_msg") = warn_msg);
    py::object table = checked[0];
    // The holdout length is taken from the result of the check; the holdout_size argument is not
    // used again after the call.
    const py::ssize_t h = checked[2].cast<py::ssize_t>();
    // Both lists must hold integer positions, because they go to iloc below.
    py::list targets = checked[3], features = checked[4];

    // The features in their order, then the targets that are not features; columns are
    // taken by position, so repeated column labels do not matter.
    py::list data_cols;
    // The membership test also drops a feature listed twice. With features [2, 0] and targets [0,
    // 3] the columns become [2, 0, 3], so a target that is also a feature keeps its place among
    // the features.
    for (py::handle f : features)
        if (!zp::contains(data_cols, f)) data_cols.append(f);
    for (py::handle t : targets)
        if (!zp::contains(data_cols, t)) data_cols.append(t);
    // Selecting with a list keeps the result two-dimensional even for one column, so y has shape
    // (n, 1) for a single target. The float64 conversion raises on cells that cannot be read as
    // numbers.
    auto as_matrix = [&](const py::list &cols) {
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        return table.attr("iloc")[py::make_tuple(all_rows, cols)].attr("to_numpy")(py::arg("dtype") = "float64");
    };
    py::object X = as_matrix(data_cols), y = as_matrix(targets);

    const py::ssize_t n = py::len(table);
    // When h exceeds n this is negative, and the check below then rejects every look-back value.
    // When h equals n, a look-back of 0 still passes and the training part is empty.
    const py::ssize_t training_size = n - h;
    // The bound keeps test_start from going negative, which Python slicing would count from the
    // end: with 100 rows, 80 of them for training, a look-back of 90 would give -10 and silently
    // select the last 10 rows.
    if (lookback_window < 0 || lookback_window > training_size)
        zp::raise(PyExc_ValueError, "lookback_window must be between 0 and the " + std::to_string(training_size) +
                                        " training rows, got " + std::to_string(lookback_window));
    // With n = 100, h = 20 and a look-back of 5, training_size is 80 and test_start is 75: X_test
    // holds rows 75 to 99 and y_test rows 80 to 99. The cast follows the range check, so it cannot
    // lose digits.
    const py::ssize_t test_start = training_size - static_cast<py::ssize_t>(lookback_window);
    // X_test and its positions start at test_start, y_test and its positions at training_size.
    // X_test is therefore longer than y_test by the look-back, and its first rows are also the
    // last rows of X_train.
    return result(return_only_holdout, return_indices, rows(X, 0, training_size), rows(X, test_start, n),
                  rows(y, 0, training_size), rows(y, training_size, n), positions(0, training_size),
                  positions(test_start, n), positions(0, training_size), positions(training_size, n));
}

// Leaves the cut to the processor and numbers the rows afterwards from the lengths of the returned
// parts.
py::object split_anomaly(py::object dataset, Text learning_type, py::object holdout_size, py::object feature_columns,
                         py::object timestamp_column, py::object lookback_window, py::object return_only_holdout,
                         py::object test_dataset, Text tshirt_size, List warn_msg, py::object return_indices) {
    if (holdout_size.is_none()) holdout_size = py::float_(0.2);
    // This split has no target argument, so the feature columns are handed over as the target
    // columns too.
    py::object processor = G("DataProcessor")(
        py::arg("df") = dataset, py::arg("holdout_param") = holdout_size, py::arg("evaluation_param") = py::none(),
        py::arg("target_columns") = feature_columns, py::arg("feature_columns") = feature_columns,
        py::arg("timestamp_column") = timestamp_column, py::arg("anomaly_label_column") = py::none(),
        py::arg("random_state") = G("GLOBAL_DEFAULT_SEED"), py::arg("sep") = "[,|\t]", py::arg("engine") = "python",
        py::arg("skiprows") = 0, py::arg("tshirt_size") = tshirt_size, py::arg("holdout_df") = test_dataset,
        py::arg("return_timestamp_column") = false, py::arg("learning_type") = learning_type);
    // The two getters below take no arguments and work from the processor's own state, so the
    // dataset and the warning list have to go in first.
    processor.attr("prep_data")(dataset, py::arg("warn_msg") = warn_msg);
    py::tuple train = processor.attr("get_x_y_train")(), test = processor.attr("get_x_y_test")();
    // X and y are counted separately, so each index array fits its own part. Test positions
    // continue where training ends: 80 training and 20 test rows give 0 to 79 and 80 to 99.
    const py::ssize_t nx = py::len(train[0]), ny = py::len(train[1]);
    return result(return_only_holdout, return_indices, train[0], test[0], train[1], test[1], positions(0, nx),
                  positions(nx, nx + py::len(test[0])), positions(0, ny), positions(ny, ny + py::len(test[1])));
}

// Chooses the split by learning type and passes the arguments on; the defaults for a missing
// test_size belong to the two split functions, since they differ.
py::object make_holdout_split(py::object dataset, py::object target_columns, Text learning_type, py::object test_size,
                              py::object feature_columns, py::object timestamp_column, py::object lookback_window,
                              py::object return_only_holdout, py::object test_dataset, Text tshirt_size, List warn_msg,
                              py::object return_indices) {
    // The look-back is converted to an integer in this branch alone, so a value that cannot be
    // converted raises for forecasting and goes unnoticed for anomaly prediction.
    if (is_learning_type(learning_type, "LEARNING_TYPE_TIMESERIES_FORECASTING"))
        return split_forecasting(
            dataset, target_columns, learning_type, test_size, feature_columns, timestamp_column,
            zp::convert<std::int64_t>(lookback_window, zp::Where::argument("make_holdout_split", "lookback_window")),
            return_only_holdout, test_dataset, tshirt_size, warn_msg, return_indices);
    // the anomaly-prediction split takes no target columns and does not use the look-back window
    if (is_learning_type(learning_type, "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION"))
        return split_anomaly(dataset, learning_type, test_size, feature_columns, timestamp_column, lookback_window,
                             return_only_holdout, test_dataset, tshirt_size, warn_msg, return_indices);
    // An unknown learning type is not an error, so a caller that may pass one must test for None
    // before unpacking the result.
    return py::none();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Holdout split of a user's table for forecasting or anomaly prediction.";
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.utils.input_validation", {"DataHelper"});
    zp::import_names(m, "zentra_ts_libs.utils.dataset_preparer", {"DataProcessor"});
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});
    // These constants have to be on the module before the last definition below, which reads the
    // forecasting constant while the module is being set up.
    zp::import_names(m, "zentra_ts_libs.utils.constants",
                     {"LEARNING_TYPE_TIMESERIES_FORECASTING", "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION",
                      "GLOBAL_DEFAULT_SEED"});
    m.attr("logger") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));

    // The signature text must list the arguments in the order of the C++ parameters. It gives no
    // defaults, so a direct caller passes all twelve.
    zp::def(m, "_split_data_4ts",
            "(dataset, target_columns, learning_type, holdout_size, feature_columns, timestamp_column, "
            "lookback_window, return_only_holdout, test_dataset, tshirt_size, warn_msg, return_indices)",
            split_forecasting,
            "The forecasting split: the last rows are the holdout, with look-back rows in front of X_test.");
    zp::def(m, "_split_data_4tsad",
            "(dataset, learning_type, holdout_size, feature_columns, timestamp_column, lookback_window, "
            "return_only_holdout, test_dataset, tshirt_size, warn_msg, return_indices)",
            split_anomaly, "The anomaly-prediction split, made by DataProcessor.");
    // The @0 in the signature stands for the first entry of Defaults, the forecasting constant.
    // With the other defaults, a plain call returns the eight-entry tuple, and X_test covers the
    // same rows as y_test because the look-back is 0.
    zp::def(m, "make_holdout_split",
            "(dataset, target_columns=None, learning_type=@0, test_size=None, feature_columns=None, "
            "timestamp_column=None, lookback_window=0, return_only_holdout=False, test_dataset=None, tshirt_size='L', "
            "warn_msg=[], return_indices=True)",
            make_holdout_split,
            "Cuts `dataset` into training and holdout matrices (and their row positions): the holdout is the "
            "last rows of the checked table, 20 rows for forecasting and a fifth for anomaly prediction unless "
            "`test_size` says otherwise. Returns None for any other learning type.",
            zp::Defaults{G("LEARNING_TYPE_TIMESERIES_FORECASTING")});
}
