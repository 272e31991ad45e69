// DataProcessor: validates a job's table and splits it, in time order, into training,
// holdout and evaluation arrays of inputs and labels.
#include <cmath>
#include <cstdint>

#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;

bool is_set(py::handle v) { return !v.is_none() && py::reinterpret_borrow<py::object>(v).not_equal(py::int_(-1)); }

bool positive(py::handle v) { return !v.is_none() && py::reinterpret_borrow<py::object>(v) > py::int_(0); }

py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

py::object columns_at(py::handle table, py::handle positions) {
    return table.attr("iloc")[py::make_tuple(all_rows(), positions)];
}

// The number of test rows the time-order split takes for `size`: a share between 0
// and 1 is rounded up to whole rows, anything else is a row count.
py::object split_rows(py::handle n, py::handle size) {
    py::object s = py::reinterpret_borrow<py::object>(size);
    py::object kind = py::module_::import("numpy").attr("asarray")(s).attr("dtype").attr("kind");
    if (kind.equal(py::str("f")) && s > py::int_(0) && s < py::int_(1))
        return py::module_::import("math").attr("ceil")(s * py::reinterpret_borrow<py::object>(n));
    return py::int_(s);
}

py::object preprocess_data(py::object self, py::object df, py::object warn_msg) {
    self.attr("origin_target_columns") = self.attr("target_columns");
    self.attr("origin_feature_columns") = self.attr("feature_columns");
    self.attr("origin_anomaly_label_column") = self.attr("anomaly_label_column");
    self.attr("origin_timestamp_column") = self.attr("timestamp_column");
    py::tuple r = G("DataHelper").attr("process_data")(
        py::arg("df") = df, py::arg("learning_type") = self.attr("learning_type"),
        py::arg("target_columns") = self.attr("target_columns"),
        py::arg("feature_columns") = self.attr("feature_columns"),
        py::arg("timestamp_column") = self.attr("timestamp_column"),
        py::arg("anomaly_label_column") = self.attr("anomaly_label_column"),
        py::arg("holdout_size") = self.attr("holdout_param"), py::arg("user_holdout_df") = self.attr("holdout_df"),
        py::arg("tshirt_size") = self.attr("tshirt_size"), py::arg("warn_msg") = warn_msg);
    const char *names[] = {"holdout_df", "holdout_param", "target_columns", "feature_columns", "timestamp_column",
                           "anomaly_label_column"};
    for (size_t i = 0; i < 6; ++i) self.attr(names[i]) = r[i + 1];
    self.attr("original_time_values_on_holdout") = self.attr("_get_original_time_values_on_holdout")(r[0]);
    return r[0];
}

py::object get_X_Y(py::object self, py::object all_data) {
    py::object targets = self.attr("target_columns"), features = self.attr("feature_columns");
    py::object ts = self.attr("timestamp_column"), label = self.attr("anomaly_label_column");
    py::list data_cols;
    for (py::handle t : targets) data_cols.append(t);
    for (py::handle f : features)
        if (PySequence_Contains(targets.ptr(), f.ptr()) == 0) data_cols.append(f);
    if (PyErr_Occurred()) throw py::error_already_set();
    auto in_front = [&] { return zp::py_truth(self.attr("return_timestamp_column")) && is_set(ts); };
    const bool front = in_front();
    py::list x_cols, y_cols;
    if (front) {
        x_cols.append(ts);
        y_cols.append(ts);
    }
    for (py::handle c : data_cols) x_cols.append(c);
    if (!label.is_none()) y_cols.append(label);

    py::object X = columns_at(all_data, x_cols);
    self.attr("actual_used_feature_names") = py::list(X.attr("columns"));
    py::object Y;
    if (!y_cols.empty()) {
        Y = columns_at(all_data, y_cols);
    } else {
        py::module_ np = py::module_::import("numpy");
        py::object empty = np.attr("empty")(py::make_tuple(py::len(X), 1), py::arg("dtype") = "float64");
        empty.attr("fill")(np.attr("nan"));
        Y = py::module_::import("pandas").attr("DataFrame")(empty);
    }
    py::object copy = py::module_::import("copy").attr("copy");
    self.attr("orig_timestamp_column_idx") = ts;
    self.attr("orig_feature_columns_idx") = copy(features);
    self.attr("orig_target_columns_idx") = copy(targets);
    self.attr("orig_anomaly_label_column_idx") = label;
    self.attr("orig_data_columns_idx") = copy(data_cols);

    const bool front_again = in_front();
    self.attr("timestamp_column") = py::int_(front_again ? 0 : -1);
    const long offset = front_again ? 1 : 0;
    auto moved = [&](py::handle cols) {
        py::list out;
        for (py::handle c : cols) out.append(py::int_(offset) + data_cols.attr("index")(c));
        return out;
    };
    self.attr("target_columns") = moved(targets);
    self.attr("feature_columns") = moved(features);
    if (!label.is_none()) self.attr("anomaly_label_column") = py::int_(offset);
    return py::make_tuple(X, Y);
}

std::string shape_text(py::handle a) { return py::str(a.attr("shape")).cast<std::string>(); }

py::object split_test_train(py::object self, py::object x, py::object y, py::object test_size) {
    try {
        py::object split = py::module_::import("sklearn.model_selection").attr("train_test_split");
        py::object parts = split(x, y, py::arg("test_size") = test_size, py::arg("shuffle") = false,
                                 py::arg("random_state") = self.attr("random_state"));
        py::tuple out(parts);
        if (zp::py_truth(G("VERBOSE"))) {
            py::object info = G("tslogger").attr("info");
            info(std::string(20, '*') + " SPLITTED X/y_train X/y_test: " + std::string(20, '*'));
            info("== Type of input x/y: " + py::str(py::type::handle_of(x)).cast<std::string>() +
                 py::str(py::type::handle_of(y)).cast<std::string>());
            info("== input x/y.shape: " + shape_text(x) + shape_text(y) + " test_size: " +
                 py::str(test_size).cast<std::string>());
            info("== test_size: " + py::str(test_size).cast<std::string>());
            info("== shape of 4 dataframes X/y_train/test after splitting: " + shape_text(out[0]) +
                 shape_text(out[2]) + shape_text(out[1]) + shape_text(out[3]));
            info(std::string(70, '*'));
        }
        return out;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string cause = py::str(e.value()).cast<std::string>();
        throw py::value_error("\n Error in splitting x,y into Train/Test lists due to: " + cause);
    }
}

py::object reformat_date(py::object input, py::object time_column) {
    py::module_ pd = py::module_::import("pandas");
    if (!py::isinstance(input, pd.attr("DataFrame")))
        throw py::value_error("Unsupported input type in date column conversion");
    py::object column = columns_at(input, time_column);
    if (!py::module_::import("pandas.api.types").attr("is_datetime64_any_dtype")(column).cast<bool>()) return input;
    // POSIX seconds of whole microseconds; times without a zone are UTC times.
    if (column.attr("dt").attr("tz").is_none()) column = column.attr("dt").attr("tz_localize")("UTC");
    py::array_t<int64_t, py::array::forcecast> ns(pd.attr("DatetimeIndex")(column).attr("asi8"));
    auto r = ns.unchecked<1>();
    zp::f64_array seconds(r.shape(0));
    double *out = seconds.mutable_data();
    for (py::ssize_t i = 0; i < r.shape(0); ++i) {
        const int64_t v = r(i);
        if (v == INT64_MIN) {  // NaT
            out[i] = std::nan("");
            continue;
        }
        int64_t us = v / 1000;
        if (v % 1000 < 0) --us;
        out[i] = static_cast<double>(us) / 1e6;
    }
    input.attr("isetitem")(time_column, seconds);
    return input;
}

py::object original_time_values_on_holdout(py::object self, py::object df) {
    py::object ts = self.attr("timestamp_column"), holdout = self.attr("holdout_param");
    py::object evaluation = self.attr("evaluation_param");
    if (!is_set(ts) || !positive(holdout)) return py::none();
    py::int_ n(py::len(df));
    // The rows that prep_data puts into the holdout part: before the evaluation part, if any.
    py::object rest = n;
    if (positive(evaluation)) rest = n - split_rows(n, evaluation);
    py::object start = rest - split_rows(rest, holdout);
    py::object column = columns_at(df, ts);
    return column.attr("iloc")[py::slice(start, rest, py::none())];
}

py::object to_array(py::object table) { return table.attr("to_numpy")(); }

py::object prep_data(py::object self, py::object df, py::object warn_msg) {
    py::object all_df = self.attr("preprocess_data")(df, py::arg("warn_msg") = warn_msg);
    py::tuple xy = self.attr("get_X_Y")(py::arg("all_data") = all_df);
    py::object split = self.attr("split_test_train");
    auto store = [&](py::tuple parts, const char *train, const char *test, const char *y_train, const char *y_test) {
        self.attr(train) = parts[0];
        self.attr(test) = parts[1];
        self.attr(y_train) = parts[2];
        self.attr(y_test) = parts[3];
    };
    const bool evaluation = positive(self.attr("evaluation_param"));
    if (evaluation) {
        store(split(py::arg("x") = xy[0], py::arg("y") = xy[1], py::arg("test_size") = self.attr("evaluation_param")),
              "x_train", "x_evaluation", "y_train", "y_evaluation");
        store(split(py::arg("x") = self.attr("x_train"), py::arg("y") = self.attr("y_train"),
                    py::arg("test_size") = self.attr("holdout_param")),
              "x_train", "x_test", "y_train", "y_test");
    } else {
        store(split(py::arg("x") = xy[0], py::arg("y") = xy[1], py::arg("test_size") = self.attr("holdout_param")),
              "x_train", "x_test", "y_train", "y_test");
        self.attr("x_evaluation") = py::none();
        self.attr("y_evaluation") = py::none();
    }
    py::object ts = self.attr("timestamp_column");
    const bool dates = zp::py_truth(self.attr("return_timestamp_column")) && is_set(ts);
    py::object reformat = self.attr("_reformat_date");
    auto convert = [&](const char *name, py::object position) {
        py::object table = self.attr(name);
        self.attr(name) = to_array(dates ? reformat(table, position) : table);
    };
    py::int_ zero(0);
    convert("x_train", ts);
    convert("x_test", ts);
    convert("y_train", zero);
    convert("y_test", zero);
    if (evaluation) {
        convert("x_evaluation", ts);
        convert("y_evaluation", zero);
    }
    self.attr("x") = to_array(dates ? reformat(xy[0], ts) : py::object(xy[0]));
    self.attr("y") = to_array(dates ? reformat(xy[1], zero) : py::object(xy[1]));
    self.attr("train_size") = py::len(self.attr("x_train"));
    self.attr("test_size") = py::len(self.attr("x_test"));
    self.attr("evaluation_size") = evaluation ? py::len(self.attr("x_evaluation")) : 0;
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
    c.init("(self, df=None, holdout_param=0.2, evaluation_param=0, target_columns=[], feature_columns=[], "
           "timestamp_column=None, anomaly_label_column=None, random_state=20, sep=@0, engine='python', "
           "skiprows=0, tshirt_size='L', holdout_df=None, return_timestamp_column=False, learning_type=@1)",
           zp::Defaults{py::str("[,|\t]"), G("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION")},
           [](zp::Args &a) {
               for (const char *name : {"lookback_window", "x", "y", "x_train", "y_train", "x_test", "y_test",
                                        "x_evaluation", "y_evaluation", "train_size", "test_size", "evaluation_size",
                                        "original_time_values_on_holdout", "actual_used_feature_names"})
                   a.self().attr(name) = py::none();
           });
    c.def("prep_data", "(self, df, warn_msg=None)", &prep_data,
          "Validates `df`, cuts it into X and Y and splits both; returns the validated table.");
    c.def("preprocess_data", "(self, df, warn_msg=None)", &preprocess_data,
          "Validates `df` and the column settings; returns the validated table.");
    c.def("get_X_Y", "(self, all_data)", &get_X_Y,
          "Cuts the validated table into X and Y and rewrites the column settings to positions in them.");
    c.def("split_test_train", "(self, x, y, test_size)", &split_test_train,
          "Splits x and y in time order: (x_train, x_test, y_train, y_test), the test part last.");
    c.def_static("_reformat_date", "(input, time_column)", &reformat_date,
                 "Turns a date-time column (by position) into POSIX seconds, in place; returns `input`.");
    c.def("_get_original_time_values_on_holdout", "(self, df)", &original_time_values_on_holdout,
          "The time values of the holdout rows of the validated table, or None.");
    c.def("get_x_y_train", "(self)", [](py::object self) { return pair(self, "x_train", "y_train"); });
    c.def("get_x_y_test", "(self)", [](py::object self) { return pair(self, "x_test", "y_test"); });
    c.def("get_x_y_evaluation", "(self)", [](py::object self) { return pair(self, "x_evaluation", "y_evaluation"); });
    c.def("get_x_y_all", "(self)", [](py::object self) { return pair(self, "x", "y"); });
    c.def("get_x_y_train_hold_data", "(self, training_data_holdout=0.2)",
          [](py::object self, py::object size) {
              return self.attr("split_test_train")(py::arg("x") = self.attr("x_train"), py::arg("y") = self.attr("y_train"),
                                                   py::arg("test_size") = size);
          },
          "Splits the training part again: (x_train, x_held, y_train, y_held).");
    c.def("set_lookback_window", "(self, lookback_window)",
          [](py::object self, py::object w) { self.attr("lookback_window") = w; });
    c.def("get_lookback_window", "(self)", [](py::object self) { return self.attr("lookback_window"); });
    c.def("read_X_Y_holdout_test", "(self, holdout_file_path=None)", [](py::object, py::object) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "Not implemented");
        throw py::error_already_set();
    });
    c.finish();
}
