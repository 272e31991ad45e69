/*
 * Does the common work of estimators that flag anomalies by interval, from parameter records to
 * training and row labels. For fitting, prepare_fit turns the table into time stamps and training
 * values, arima_tries or feed_detector feeds the engine, and mark_fitted records the outcome. For
 * scoring, stamps and cells are converted first with failures kept per row, run_target makes one
 * Outcome per target, and print_skips, vote and intervals read those outcomes. Settings and fitted
 * state live as attributes on the Python object `self`, so the construct functions must have run
 * before the others.
 */
#include "zentra/domain/morva/interval_detectors.hpp"
#include "zentra/py/gil.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/detection/windowed_residual_detector.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py::morva::intervals {

namespace {

namespace eng = zentra::engine;

const LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

// Takes over a new reference from the C API; null means a Python error is set, which is thrown. A
// borrowed reference must not be passed, as it would be released once too often.
py::object checked(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// The largest double below 2^63 and the smallest at -2^63: their truncations fit int64.
constexpr double kInt64Limit = 9223372036854775808.0;

// The bounds are uneven because int64 ends at 2^63 - 1 but starts at -2^63. NaN and the infinities
// are refused too: casting such a double to int64 is undefined in C++.
bool fits_int64(double d) { return std::isfinite(d) && d < kInt64Limit && d >= -kInt64Limit; }

// int(obj) as int64: false when int() fails (error set) or the integer leaves int64.
bool python_int(py::handle obj, std::int64_t &out, py::object &as_int, py::object &error) {
    // There are three results: true with `out` set, false with `error` set when int() raised, and
    // false with only `as_int` set when the integer is too large. Callers test `error` to tell the
    // two failures apart.
    PyObject *r = PyNumber_Long(obj.ptr());
    if (!r) {
        py::error_already_set e;
        if (!e.matches(PyExc_Exception)) throw e;
        error = error_text(e);
        return false;
    }
    as_int = py::reinterpret_steal<py::object>(r);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(r, &overflow);
    // 2**63 ends here: `as_int` holds it and `error` stays empty.
    if (overflow != 0) return false;
    out = v;
    return true;
}

}  // namespace

// An empty list, tuple or array and the scalar -1 all mean "none". Arrays skip the comparison
// because == on them works element by element. The list [-1] is not empty and so counts as naming
// a column, which prepare_fit then refuses as out of range.
bool no_time_column(py::handle ts_icol_loc) {
    if (PyList_Check(ts_icol_loc.ptr()) || PyTuple_Check(ts_icol_loc.ptr())) return length(ts_icol_loc) == 0;
    if (!py::isinstance<py::array>(ts_icol_loc) && zentra::py::py_eq(ts_icol_loc, py::int_(-1))) return true;
    return length(ts_icol_loc) == 0;
}

// Reduces the setting to one index, with -1 for none; entries after the first are ignored.
py::object time_column(py::handle self) {
    py::object loc = self.attr("ts_icol_loc");
    if (no_time_column(loc)) return py::int_(-1);
    return loc[py::int_(0)];
}

// The exception's message alone, without the type name and traceback that what() would add.
py::object error_text(const py::error_already_set &e) { return py::str(e.value()); }

// Logs the settings that were in use, then raises a plain Exception with the same message, handing
// the original over as its cause. It does not return normally.
void training_failed(py::error_already_set &e, py::handle self, py::handle logger) {
    logger.attr("warning")(self.attr("all_args"));
    logger.attr("warning")("Failed to train Model.");
    raise_from(e, PyExc_Exception, error_text(e));
}

void print_line(py::handle a) { py::print(a); }

py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

// ---- parameters ------------------------------------------------------------------------

void set_algorithm(py::handle self, py::handle algorithm) {
    // Needs model_family to be set. Family "F" and algorithm "hw" give "F_hw"; name and
    // description are rebuilt from scratch, so anything appended to them earlier is dropped.
    self.attr("model_name") = add(add(self.attr("model_family"), py::str("_")), algorithm);
    self.attr("model_description") = self.attr("model_name");
    self.attr("algorithm") = algorithm;
}

void construct_columns(py::handle self, Args &a, py::handle time_column) {
    self.attr("ts_icol_loc") = time_column;
    self.attr("target_column_indices") = a["target_column_indices"];
    self.attr("feature_column_indices") = a["feature_column_indices"];
    // Starts empty; prepare_fit fills it once features and targets are known.
    self.attr("exog_column_indices") = py::list();
    self.attr("debug") = false;
}

void construct_model_settings(py::handle self, Args &a, const char *family) {
    // Must precede set_algorithm, which reads it to build the model name.
    self.attr("model_family") = family;
    set_algorithm(self, a["algorithm"]);
    self.attr("algorithm_type") = a["algorithm_type"];
    self.attr("confidence_interval") = a["confidence_interval"];
    self.attr("update_with_anomaly") = a["update_with_anomaly"];
}

void construct_records(py::handle self, Args &a, py::handle algorithm, std::initializer_list<const char *> passed) {
    py::dict kwargs = a.var_kwargs();
    // A copy, because fitting writes sizes such as min_training_data into all_args and these must
    // not reach the caller's keywords.
    py::dict all_args = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
    all_args["algorithm"] = algorithm;
    self.attr("all_args") = all_args;
    // What get_params reports where the attribute does not hold the argument given.
    py::dict given;
    for (const char *name : passed) given[name] = a[name];
    self.attr("_passed_params") = given;
    // A second copy, separate from all_args, so that sizes written during fitting do not appear
    // among the reported parameters.
    self.attr("_extra_params") = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
}

// Calls the base class's get_params explicitly, so an estimator can use this function as its own
// get_params without recursion. The two records are then merged in with different priority.
py::object given_params(py::object self, py::object deep) {
    py::dict params = lib::sklearn_base().attr("BaseEstimator").attr("get_params")(self, py::arg("deep") = deep);
    // Recorded arguments win over attributes: after log_transform=True is set through
    // set_params_by_rules the attribute holds False, yet True is reported.
    if (auto passed = try_getattr(self, "_passed_params"))
        for (auto item : py::dict(*passed)) params[item.first] = item.second;
    // Extra keywords only fill gaps and cannot hide a constructor parameter of the same name.
    if (auto extra = try_getattr(self, "_extra_params"))
        for (auto item : py::dict(*extra))
            if (!params.contains(item.first)) params[item.first] = item.second;
    return params;
}

// Sends each parameter down the first branch that fits: nested names, values kept only for
// reporting, the algorithm, constructor parameters, and finally extra keywords. Returns self, as
// scikit-learn's set_params does.
py::object set_params_by_rules(py::object self, py::dict params, bool empty_time_column) {
    // Taken from the class, so the names include "self" and "kwargs"; both are excluded by name
    // below.
    py::object names =
        zentra::py::import_module("inspect").attr("signature")(py::type::of(self).attr("__init__")).attr("parameters");
    py::dict nested;
    for (auto item : params) {
        const std::string key = py::str(item.first).cast<std::string>();
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        if (key.find("__") != std::string::npos) {
            nested[item.first] = value;
        } else if (key == "log_transform" || (key == "ts_icol_loc" && empty_time_column)) {
            // The given value is stored for get_params only. The attribute in use becomes False,
            // or an empty list for the time column, whatever was passed.
            self.attr("_passed_params")[py::str(key)] = value;
            py::setattr(self, key.c_str(), key == "ts_icol_loc" ? py::object(py::list()) : py::object(py::bool_(false)));
        } else if (key == "algorithm") {
            // Not a plain attribute write: the model name must follow, and all_args must carry the
            // new algorithm to the next create_model call.
            set_algorithm(self, value);
            self.attr("all_args")["algorithm"] = value;
        } else if (key != "self" && key != "kwargs" && contains(names, item.first)) {
            py::setattr(self, key.c_str(), value);
        } else {
            // Recorded twice: _extra_params is what get_params reports, all_args is what models
            // are built from.
            self.attr("_extra_params")[py::str(key)] = value;
            self.attr("all_args")[py::str(key)] = value;
        }
    }
    // Applied after the plain parameters, so "a__b" reaches an `a` that was replaced in the same
    // call.
    if (py::len(nested) > 0) lib::sklearn_base().attr("BaseEstimator").attr("set_params")(self, **nested);
    return self;
}

// Reads the count stored by prepare_fit. A negative count becomes 0, since converting it to an
// unsigned size would give a huge number.
std::size_t target_count(py::handle self) {
    const auto n = self.attr("n_targets_").cast<py::ssize_t>();
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// ---- checks --------------------------------------------------------------------------

void fitted_check(py::handle self, py::handle logger) {
    // check_is_fitted asks whether the attribute exists, not whether it is true; this is why
    // mark_fitted deletes is_fitted_ instead of setting it to False.
    try {
        kCheckIsFitted()(self, "is_fitted_", py::arg("msg") = " Model not Fitted!!");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object description = self.attr("model_description");
        logger.attr("warning")(checked(PyNumber_Add(description.ptr(), py::str(" Model not Fitted!!").ptr())));
        raise_from(e, PyExc_Exception, error_text(e));
    }
}

// None and a table without rows are refused with the same message. The row test precedes the
// dimension test, so [] is reported as empty, while [1, 2] gets the message about dimensions.
py::array input_table(py::handle X, py::handle logger) {
    auto refuse = [&]() {
        logger.attr("warning")("X Cannot be None");
        raise(PyExc_ValueError, "X Cannot be None");
    };
    if (X.is_none()) refuse();
    py::array a = lib::numpy().attr("asarray")(X);
    if (a.ndim() >= 1 && a.shape(0) == 0) refuse();
    if (a.ndim() != 2)
        raise(PyExc_ValueError, "X must be a two-dimensional table (rows by columns), got " +
                                    std::to_string(a.ndim()) + " dimension(s).");
    return a;
}

// Columns come back in table order, not in the order of target_column_indices: targets [3, 1] give
// 1, 3. With 4 columns, time column 0 and targets -1 the result is 1, 2, 3. A target beyond the
// table is simply absent, so the result can be shorter than the target list.
std::vector<py::ssize_t> value_columns(py::handle self, py::ssize_t cols, py::handle ts_col) {
    py::object targets = self.attr("target_column_indices");
    // The type tests come first so that only a scalar is compared with -1.
    const bool all = !py::isinstance<py::list>(targets) && !py::isinstance<py::tuple>(targets) &&
                     !py::isinstance<py::array>(targets) && zentra::py::py_eq(targets, py::int_(-1));
    std::vector<py::ssize_t> out;
    for (py::ssize_t p = 0; p < cols; ++p) {
        if (zentra::py::py_eq(py::int_(p), ts_col)) continue;
        if (all || contains(targets, py::int_(p))) out.push_back(p);
    }
    return out;
}

// A column in both roles would be counted in n_targets_ but left out by value_columns, and the two
// counts would disagree. Targets given as -1 cannot clash, because the time column is left out
// there.
void refuse_time_column_target(py::handle self, py::handle ts_col) {
    if (zentra::py::py_eq(ts_col, py::int_(-1))) return;
    py::object targets = self.attr("target_column_indices");
    if (!py::isinstance<py::list>(targets) && !py::isinstance<py::tuple>(targets) &&
        !py::isinstance<py::array>(targets) && zentra::py::py_eq(targets, py::int_(-1)))
        return;
    if (contains(targets, ts_col))
        raise(PyExc_ValueError, "The time column " + py::str(ts_col).cast<std::string>() +
                                    " is also listed in target_column_indices: a column is either the time "
                                    "column or a target.");
}

// ---- time stamps -------------------------------------------------------------------------

py::object Stamps::obj(py::ssize_t r) const {
    // Float stamps made by generated_stamps live in `real`; in the other cases `shown` holds the
    // values as converted or computed. This form is the one printed for skipped rows.
    if (doubles) return py::float_(real[static_cast<std::size_t>(r)]);
    return shown[py::int_(r)];
}

// Truncates toward zero as int() does, 2.9 to 2, and has no size limit, which rows with state 2
// need. It raises where int() raises.
py::object Stamps::as_int(py::ssize_t r) const { return checked(PyNumber_Long(obj(r).ptr())); }

namespace {

// State 0 means `t` holds the stamp, 1 means int() failed with its message in `error`, and 2 means
// an integer outside int64. Rows start at 0, so converters need to mark only the exceptions.
void size_stamps(Stamps &s, py::ssize_t rows) {
    s.rows = rows;
    s.t.assign(static_cast<std::size_t>(rows), 0);
    s.state.assign(static_cast<std::size_t>(rows), 0);
    s.error.assign(static_cast<std::size_t>(rows), py::object());
}

// Needs `rows` and `shown` to be set. Failed rows keep 0 in `t`, so `state` must be read before
// `t`.
void convert_objects(Stamps &s) {
    for (py::ssize_t r = 0; r < s.rows; ++r) {
        std::int64_t v = 0;
        py::object as_int, err;
        const auto i = static_cast<std::size_t>(r);
        if (python_int(s.obj(r), v, as_int, err)) {
            s.t[i] = v;
        } else if (err) {
            s.state[i] = 1;
            s.error[i] = err;
        } else {
            s.state[i] = 2;
        }
    }
}

}  // namespace

Stamps column_stamps(py::handle utils, py::handle column) {
    Stamps s;
    py::array conv = utils.attr("get_vectorize_unixts")()(column);
    s.shown = conv;
    size_stamps(s, conv.ndim() == 0 ? 1 : conv.shape(0));
    // A signed integer of any width fits int64, so the column is copied in one go and the states
    // stay 0. Unsigned, float and other columns are converted one by one, since single values may
    // fail.
    if (conv.ndim() == 1 && conv.dtype().kind() == 'i') {
        auto ints = array_from<std::int64_t>(conv);
        std::memcpy(s.t.data(), ints.data(), sizeof(std::int64_t) * s.t.size());
        return s;
    }
    convert_objects(s);
    return s;
}

// The first stamp is one step after start: start 100 and step 10 give 110, 120, 130 for 3 rows.
Stamps generated_stamps(py::handle start, py::handle step, py::ssize_t rows) {
    Stamps s;
    size_stamps(s, rows);
    // The exact type tests keep bool and NumPy scalars out of the fast path, so they follow their
    // own arithmetic. Two plain ints also go the slow way, where Python integers cannot overflow.
    auto is_real = [](py::handle v) { return PyFloat_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()); };
    const bool any_float = PyFloat_CheckExact(start.ptr()) || PyFloat_CheckExact(step.ptr());
    if (is_real(start) && is_real(step) && any_float) {
        // Python's float arithmetic: an int operand becomes the nearest double.
        const double a = py::reinterpret_borrow<py::object>(start).cast<double>();
        const double d = py::reinterpret_borrow<py::object>(step).cast<double>();
        s.doubles = true;
        s.real.resize(static_cast<std::size_t>(rows));
        double run = a;
        bool any_odd = false;
        for (py::ssize_t r = 0; r < rows; ++r) {
            // The running sum is kept because start + r * step rounds differently: ten additions
            // of 0.1 to 0.0 give 0.9999999999999999, not 1.0.
            run = run + d;
            const auto i = static_cast<std::size_t>(r);
            s.real[i] = run;
            if (fits_int64(run)) {
                s.t[i] = static_cast<std::int64_t>(std::trunc(run));
            } else {
                any_odd = true;
            }
        }
        // Second pass for the values that could not be cast. NaN and the infinities make int()
        // raise and get state 1 with its message; 1e19 is a valid integer beyond int64 and gets
        // state 2.
        if (any_odd) {
            for (py::ssize_t r = 0; r < rows; ++r) {
                const auto i = static_cast<std::size_t>(r);
                if (fits_int64(s.real[i])) continue;
                std::int64_t v = 0;
                py::object as_int, err;
                if (python_int(s.obj(r), v, as_int, err)) {
                    s.t[i] = v;
                } else if (err) {
                    s.state[i] = 1;
                    s.error[i] = err;
                } else {
                    s.state[i] = 2;
                }
            }
        }
        return s;
    }
    // Any other kinds of numbers: the interpreter's own arithmetic.
    py::list values;
    // Each sum is kept as the object Python returned, and convert_objects then sorts out those
    // that do not fit int64.
    py::object run = py::reinterpret_borrow<py::object>(start);
    for (py::ssize_t r = 0; r < rows; ++r) {
        run = checked(PyNumber_Add(run.ptr(), step.ptr()));
        values.append(run);
    }
    s.shown = values;
    convert_objects(s);
    return s;
}

// ---- values ----------------------------------------------------------------------------

py::object Cells::cell(py::ssize_t r) const { return column[py::int_(r)]; }

// Keeps the original cells for printing beside their values as doubles. A cell that failed holds
// 0.0 in `v`, so `error` has to be checked first.
Cells value_cells(py::handle X, py::ssize_t col) {
    Cells c;
    // The cast is unchecked: X must already be a two-dimensional array, such as input_table
    // returns.
    py::array a = py::reinterpret_borrow<py::array>(X);
    c.column = a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(col))];
    py::array column = c.column;
    const auto n = static_cast<std::size_t>(column.shape(0));
    c.v.assign(n, 0.0);
    c.error.assign(n, py::object());
    const char kind = column.dtype().kind();
    // Boolean and real number kinds convert as a block without failing cells; NaN goes through as
    // an ordinary value.
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
        const auto d = array_from<double>(column);
        std::memcpy(c.v.data(), d.data(), sizeof(double) * n);
        return c;
    }
    // Anything else (texts, objects): float() of every cell, as the walk converts it.
    for (std::size_t r = 0; r < n; ++r) {
        py::object cell = column[py::int_(static_cast<py::ssize_t>(r))];
        // The text "3.5" becomes 3.5, while "abc" leaves the message of float() in its row and the
        // loop goes on, so one bad cell costs one row and not the whole column.
        PyObject *f = PyNumber_Float(cell.ptr());
        if (!f) {
            py::error_already_set e;
            if (!e.matches(PyExc_Exception)) throw e;
            c.error[r] = error_text(e);
            continue;
        }
        c.v[r] = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    }
    return c;
}

// ---- one target ----------------------------------------------------------------------------

Outcome run_target(const Cells &cells, const Stamps &stamps, const TargetPlan &plan, bool bounds) {
    // Each row is skipped, run alone or put into the batch. The order of the tests decides which
    // message a row reports when several apply: the cell's, then the target's if it is marked as
    // first, then the stamp's, then the target's.
    const auto n = cells.v.size();
    Outcome out;
    // Labels are 1 for normal, -1 for anomaly and 0 for skipped; rows start as normal until a
    // result or a skip changes them.
    out.label.assign(n, 1);
    out.error.assign(n, py::object());
    // Without `bounds` the two vectors stay empty, so such an outcome must not be handed to
    // intervals.
    if (bounds) {
        out.lower.assign(n, std::numeric_limits<double>::quiet_NaN());
        out.upper.assign(n, std::numeric_limits<double>::quiet_NaN());
    }
    // An Exception from the engine or from reading its result skips this row alone; other Python
    // errors, such as KeyboardInterrupt, end the run.
    auto call_single = [&](py::ssize_t r, py::handle ts) {
        try {
            py::object res = plan.single(ts, py::float_(cells.v[static_cast<std::size_t>(r)]));
            plan.take(out, r, res);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            out.skip(r, error_text(e));
        }
    };
    // `rows` keeps the original positions: if row 1 of 4 is skipped it holds 0, 2, 3, and results
    // go back to those rows.
    Batch batch;
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = static_cast<py::ssize_t>(i);
        if (cells.error[i]) {
            out.skip(r, cells.error[i]);
        } else if (plan.target_error && plan.target_error_first) {
            out.skip(r, plan.target_error);
        } else if (stamps.state[i] == 1) {
            out.skip(r, stamps.error[i]);
        } else if (plan.target_error) {
            out.skip(r, plan.target_error);
        } else if (stamps.state[i] == 2) {
            // An integer outside int64: the engine's conversion refuses it before the
            // detector changes, so this row may run ahead of the others.
            call_single(r, stamps.as_int(r));
        } else {
            batch.rows.push_back(r);
            batch.t.push_back(stamps.t[i]);
            batch.v.push_back(cells.v[i]);
        }
    }
    if (batch.rows.empty()) return out;
    // False means the batch was declined, and the same rows then go through single calls. A batch
    // function must therefore decline before it feeds the detector, or points would be counted
    // twice.
    if (plan.batch && plan.batch(batch, out)) return out;
    for (std::size_t j = 0; j < batch.rows.size(); ++j) call_single(batch.rows[j], py::int_(batch.t[j]));
    return out;
}

// Reports the skips of the first row only, because a walk row by row would stop there at the
// missing column. With no rows nothing is printed, but the error is raised all the same.
void stop_at_missing_column(const std::vector<Outcome> &out, const std::vector<Cells> &cells,
                            const std::function<const Stamps &(std::size_t)> &stamps_of, py::ssize_t rows) {
    print_skips(out, cells, stamps_of, std::min<py::ssize_t>(rows, 1));
    raise(PyExc_IndexError, "list index out of range");
}

// Trains targets in order and stops at the first failure, which training_failed logs and raises
// again. n_targets_ must be set.
void train_each_target(py::handle self, py::handle vals_df_array, py::handle logger,
                       const std::function<void(py::ssize_t)> &train) {
    const py::ssize_t targets = self.attr("n_targets_").cast<py::ssize_t>();
    for (py::ssize_t k = 0; k < targets; ++k) {
        try {
            train(k);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            training_failed(e, self, logger);
        }
        // Drops the list's reference to this target's values so that they can be freed before the
        // next target is trained. Positions stay the same, but the caller cannot use the values
        // afterwards.
        vals_df_array[py::int_(k)] = py::none();
    }
}

// Goes row by row and then by target, so messages follow the time order. Printing uses Python's
// print, hence a redirected sys.stdout receives them.
void print_skips(const std::vector<Outcome> &out, const std::vector<Cells> &cells,
                 const std::function<const Stamps &(std::size_t)> &stamps_of, py::ssize_t rows) {
    py::object print = zentra::py::import_module("builtins").attr("print");
    for (py::ssize_t r = 0; r < rows; ++r) {
        const auto i = static_cast<std::size_t>(r);
        for (std::size_t c = 0; c < out.size(); ++c) {
            if (out[c].label[i] != 0) continue;
            print("Skipping Update model, current Timestamp", stamps_of(c).obj(r), "Current Value ",
                  cells[c].cell(r));
            print(out[c].error[i]);
        }
    }
}

// One infinite value marks the row for all targets; NaN does so only with `nan_too`. Cells that
// failed to convert are passed over, as their stored 0.0 is only a filler.
std::vector<bool> nonfinite_rows(const std::vector<Cells> &cells, py::ssize_t rows, bool nan_too) {
    std::vector<bool> bad(static_cast<std::size_t>(rows), false);
    for (const Cells &c : cells)
        for (std::size_t r = 0; r < bad.size() && r < c.v.size(); ++r)
            if (!c.error[r] && (std::isinf(c.v[r]) || (nan_too && std::isnan(c.v[r])))) bad[r] = true;
    return bad;
}

// Skipped targets do not vote: labels -1, 1, 0 are a tie and give -1, while 1, 1, -1 give 1. A row
// marked in `anomalous` becomes -1 without a count, even if each of its targets was skipped.
py::object vote(const std::vector<Outcome> &out, py::ssize_t rows, py::handle logger,
                const std::vector<bool> *anomalous) {
    py::object np = lib::numpy();
    const auto n = static_cast<std::size_t>(rows);
    std::vector<std::int8_t> winner(n, 0);
    std::size_t unlabelled = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (anomalous && (*anomalous)[r]) {
            winner[r] = -1;
            continue;
        }
        std::size_t anomalies = 0, normals = 0;
        for (const Outcome &o : out) {
            if (o.label[r] == -1) ++anomalies;
            else if (o.label[r] == 1) ++normals;
        }
        if (anomalies + normals == 0) {
            ++unlabelled;
            continue;
        }
        winner[r] = anomalies >= normals ? -1 : 1;  // the anomaly label wins a tie
    }
    // Integers cannot hold NaN, so the result is int64 only when every row has a label. One
    // unlabelled row makes the whole column float64, which callers must be ready for.
    if (unlabelled == 0) {
        py::array_t<std::int64_t> a({rows, py::ssize_t(1)});
        auto *p = a.mutable_data();
        for (std::size_t r = 0; r < n; ++r) p[r] = winner[r];
        return a;
    }
    py::array_t<double> a({rows, py::ssize_t(1)});
    auto *p = a.mutable_data();
    for (std::size_t r = 0; r < n; ++r)
        p[r] = winner[r] == 0 ? std::numeric_limits<double>::quiet_NaN() : double(winner[r]);
    logger.attr("warning")(std::to_string(unlabelled) + " row(s) have no label: every target was skipped there.");
    return a;
}

// Needs outcomes made with bounds. The array has shape (rows, targets, 2) with the lower bound
// first: for 2 targets, row 1 and target 1 fill positions 6 and 7.
py::object intervals(const std::vector<Outcome> &out, py::ssize_t rows, const std::vector<bool> *missing) {
    const auto k = static_cast<py::ssize_t>(out.size());
    py::array_t<double> a({rows, k, py::ssize_t(2)});
    double *p = a.mutable_data();
    for (py::ssize_t r = 0; r < rows; ++r)
        for (py::ssize_t c = 0; c < k; ++c) {
            const Outcome &o = out[static_cast<std::size_t>(c)];
            const auto i = static_cast<std::size_t>(r);
            // A row marked in `missing` loses its bounds for all targets, a skipped one only for
            // the target concerned.
            const bool skipped = o.label[i] == 0 || (missing && (*missing)[i]);
            p[(r * k + c) * 2] = skipped ? std::numeric_limits<double>::quiet_NaN() : o.lower[i];
            p[(r * k + c) * 2 + 1] = skipped ? std::numeric_limits<double>::quiet_NaN() : o.upper[i];
        }
    return a;
}

// ---- training ----------------------------------------------------------------------------

void feed_detector(py::handle detector, py::handle stamps, py::handle values) {
    // The general route: one Python call per point. The rest of the function looks for cases where
    // the engine can be driven directly and returns to this route whenever a condition fails.
    auto per_point = [&]() {
        py::object is_anomaly = detector.attr("is_anomaly");
        const py::ssize_t n = length(values);
        for (py::ssize_t i = 0; i < n; ++i) is_anomaly(stamps[py::int_(i)], values[py::int_(i)]);
    };
    // Sharing ownership keeps the engine object alive through the loop below, even if Python drops
    // its wrapper meanwhile.
    std::shared_ptr<eng::WindowedResidualDetector> engine;
    if (auto held = try_getattr(detector, "_j_anomaly_detector"))
        if (py::isinstance<eng::WindowedResidualDetector>(*held))
            engine = held->cast<std::shared_ptr<eng::WindowedResidualDetector>>();
    // Tests the exact class: a subclass may override is_anomaly, and the direct loop would bypass
    // that.
    const bool wrapper =
        engine && py::type::of(detector).is(import_attr(
                      "zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector",
                      "UpdatableAnomalyDetector"));
    if (!wrapper || !py::isinstance<py::array>(values) || !PyList_Check(stamps.ptr())) return per_point();
    py::array arr = py::reinterpret_borrow<py::array>(values);
    const char kind = arr.dtype().kind();
    if (arr.ndim() != 1 || !(kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f')) return per_point();
    const py::ssize_t n = arr.shape(0);
    // With too few stamps the general route feeds the points that have one and then raises the
    // list's own IndexError.
    if (length(stamps) < n) return per_point();
    std::vector<std::int64_t> t(static_cast<std::size_t>(n));
    // All stamps are converted before the engine sees a point, so falling back from here cannot
    // feed any point twice.
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(stamps.ptr(), i);
        // Exact int only; bool and other number types are left to the wrapper's own conversion.
        if (!PyLong_CheckExact(item)) return per_point();
        int overflow = 0;
        t[static_cast<std::size_t>(i)] = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow != 0) return per_point();
    }
    const auto v = array_from<double>(arr);
    std::string failure;
    bool failed = false;
    {
        // Plain pointers and references are taken beforehand because the loop must not touch
        // Python objects while the interpreter lock is released.
        const double *pv = v.data();
        eng::WindowedResidualDetector &d = *engine;
        ::zentra::py::WithoutGil unlocked;
        for (py::ssize_t i = 0; i < n; ++i) {
            try {
                d.is_anomaly(t[static_cast<std::size_t>(i)], pv[i]);
            } catch (const eng::EngineError &e) {
                // Only the text is kept, since a Python exception can be raised only with the lock
                // held again. Points before the failing one have already changed the detector.
                failure = e.what();
                failed = true;
                break;
            }
        }
    }
    if (failed) {
        zentra::py::raise(ts_error_with_message().ptr(), failure);
    }
}

py::object forecasters() { return zentra::py::import_module("zentra_ts_libs.deps.morva.forecasters"); }

py::object detect_utils() {
    return zentra::py::import_module("zentra_ts_libs.anomaly_detection.estimators.utils.engine_detect_utils")
        .attr("TarvoVADizer");
}

py::object run_mode_default() {
    return import_attr("zentra_ts_libs.anomaly_detection.estimators.constants", "RUNMODE_TEST");
}

// Publishes the names on `m` and returns the estimator base class to the caller. EXOGENOUS_MODELS
// is read once, so later changes to the utilities' answer are not followed.
py::object bind_detector_module(py::module_ &m) {
    py::object logging = zentra::py::import_module("logging");
    m.attr("logging") = logging;
    py::object logger = logging.attr("getLogger")(m.attr("__name__"));
    logger.attr("setLevel")("WARNING");
    m.attr("logger") = logger;
    py::object utils = detect_utils();
    m.attr("TarvoVADizer") = utils;
    m.attr("morva") = zentra::py::import_module("zentra_ts_libs.deps.morva");
    m.attr("EXOGENOUS_MODELS") = utils.attr("get_exogenous_modelnames")();
    py::object base = import_attr("zentra_ts_libs.anomaly_detection.estimators.api.base", "TSADEstimator");
    m.attr("TSADEstimator") = base;
    m.attr("RUNMODE_TEST") = run_mode_default();
    return base;
}

namespace {

const LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};

// Containers answer false before the comparison, so [-1] is a list of columns and not "all
// columns".
bool is_minus_one(py::handle v) {
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || py::isinstance<py::array>(v)) return false;
    return zentra::py::py_eq(v, py::int_(-1));
}

bool less(py::handle a, py::handle b) { return zentra::py::py_truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT))); }

}  // namespace

// The order of steps matters: generate_ad_models gets `self`, so counts, model lists, exogenous
// columns and time stamps are all stored there before the call.
FitData prepare_fit(py::handle self, py::handle X_in, py::handle y_in, bool reset_model, const char *range_error,
                    bool residual) {
    py::object np = lib::numpy();
    py::object utils = detect_utils();
    FitData f;
    // 1. targets, read from X as passed
    py::object targets = self.attr("target_column_indices");
    const bool with_time = !no_time_column(self.attr("ts_icol_loc"));
    if (!is_minus_one(targets)) {
        self.attr("n_targets_") = py::int_(length(targets));
    } else {
        // the entries of the first row: a data frame's row is its columns (X_in[0] would be a column lookup)
        const py::ssize_t cols =
            lib::is_data_frame(X_in) ? length(X_in.attr("columns")) : length(X_in[py::int_(0)]);
        // With 5 columns and a time column this gives 4 targets.
        self.attr("n_targets_") = py::int_(cols - (with_time ? 1 : 0));
    }
    // 2. model lists
    if (self.attr("model").is_none()) {
        self.attr("model") = py::list();
        if (residual) self.attr("anomaly_detector") = py::list();
    } else if (reset_model) {
        // The old objects are reset before the lists are replaced, so code that still holds one
        // sees it cleared. Without reset_model the lists of the earlier fit stay in place.
        if (residual) {
            py::object detectors = self.attr("anomaly_detector");
            if (length(detectors) > 0)
                for (py::handle d : detectors) d.attr("reset_detector")();
            self.attr("model") = py::list();
            self.attr("anomaly_detector") = py::list();
        } else {
            py::object models = self.attr("model");
            if (length(models) > 0)
                for (py::handle m : models) m.attr("reset_model")();
            self.attr("model") = py::list();
        }
    }
    // 3, 4
    f.X = np.attr("asarray")(X_in);
    // NaN, infinities and sparse input are let through for y.
    f.y = y_in.is_none() ? py::none()
                         : kCheckArray()(y_in, py::arg("accept_sparse") = true, py::arg("force_all_finite") = false);
    // 5. exogenous columns
    py::object features = self.attr("feature_column_indices");
    if (!is_minus_one(features) && !is_minus_one(targets)) {
        // Features [1, 2, 3] with targets [1] leave 2 and 3. The list takes the set's iteration
        // order, not that of feature_column_indices.
        py::set diff = py::set(checked(PyNumber_Subtract(py::set(features).ptr(), py::set(targets).ptr())));
        py::list exog(diff);
        self.attr("exog_column_indices") = exog;
        if (length(exog) > 0) self.attr("n_features_") = py::int_(length(exog));
    }
    // 6. time stamps
    py::list stamps;
    // The list is attached while still empty and filled below; both names refer to the same
    // object, which arima_tries reads later.
    self.attr("_timestamps") = stamps;
    f.ts_col = py::int_(-1);
    const py::ssize_t rows = length(f.X);
    if (!with_time) {
        // Row numbers from 0 stand in for time stamps when there is no time column.
        for (py::ssize_t r = 0; r < rows; ++r) stamps.append(py::int_(r));
    } else {
        f.ts_col = self.attr("ts_icol_loc")[py::int_(0)];
        const py::object cols = f.X.attr("shape")[py::int_(1)];
        // The negative case is tested explicitly because NumPy would accept it and count from the
        // end.
        if (less(f.ts_col, py::int_(0)) || !less(f.ts_col, cols)) raise(PyExc_RuntimeError, range_error);
        refuse_time_column_target(self, f.ts_col);
        py::object convert = utils.attr("get_unixtimestamp");
        py::object column = f.X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), f.ts_col)];
        // A stamp that does not convert ends the fit, unlike in scoring, where it costs one row.
        for (py::ssize_t r = 0; r < rows; ++r) stamps.append(convert(column[py::int_(r)]));
    }
    // 7 to 10
    py::list vals;
    f.exogenous = py::list();
    // Sizes below 1 are shares of this count, so it has to be known before models are created.
    self.attr("_totalsamples") = py::int_(length(stamps));
    self.attr("last_exogenous_values") = py::none();
    py::object exog = self.attr("exog_column_indices");
    if (!is_minus_one(exog) && length(exog) > 0 && length(features) > 0) {
        f.exogenous = self.attr("_get_exogenous_matrix")(f.X, exog, f.ts_col);
        // Keeps the last exogenous row on the estimator.
        self.attr("last_exogenous_values") = f.exogenous[py::int_(-1)];
    }
    // 11. engine models and training values
    utils.attr("generate_ad_models")(self, f.X, f.ts_col, vals, f.y);
    // 12. log transform: ln(2 + v)
    if (zentra::py::py_truth(self.attr("log_transform"))) {
        // log1p(1 + v) is ln(2 + v), so 0 becomes about 0.693. A value below -2, such as -3, gives
        // NaN, and then the whole set stays untransformed, not just that value.
        py::object logged = np.attr("log1p")(checked(PyNumber_Add(py::int_(1).ptr(), np.attr("array")(vals).ptr())));
        if (zentra::py::py_truth(np.attr("isnan")(logged).attr("any")())) {
            self.attr("log_transformed") = false;
        } else {
            vals = py::list(logged);
        }
    }
    f.values = vals;
    return f;
}

void debug_lines(py::handle self, py::handle X, py::handle y) {
    py::object print = zentra::py::import_module("builtins").attr("print");
    print("==============MODELS Created==============", self.attr("model"));
    std::string text = py::str(py::type::of(self)).cast<std::string>() + " fit \n X==" +
                       py::str(X).cast<std::string>() + "\n y=" + py::str(y).cast<std::string>();
    print(text);
}

// One model that is not initialized makes the estimator unfitted, and a flag left from an earlier
// fit is removed. An empty model list counts as fitted.
void mark_fitted(py::handle self) {
    bool fitted = true;
    for (py::handle m : self.attr("model"))
        if (!zentra::py::py_truth(m.attr("is_initialized")())) fitted = false;
    if (fitted) {
        self.attr("is_fitted_") = true;
    } else if (has_attr(self, "is_fitted_")) {
        py::delattr(self, "is_fitted_");
    }
}

// One-dimensional numeric arrays go through unchanged; other arrays become nested lists, and any
// other iterable becomes a new list.
py::object series_argument(py::handle values) {
    if (py::isinstance<py::array>(values)) {
        py::array a = py::reinterpret_borrow<py::array>(values);
        const char kind = a.dtype().kind();
        if (a.ndim() == 1 && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'))
            return py::reinterpret_borrow<py::object>(values);
        return a.attr("tolist")();
    }
    return py::list(py::reinterpret_borrow<py::object>(values));
}

std::string lower_algorithm(py::handle self) { return py::str(self.attr("algorithm").attr("lower")()).cast<std::string>(); }

// Expects the lower-case name from lower_algorithm. 50 stamps are too few, 51 are enough.
bool takes_tries(const std::string &algorithm, py::ssize_t stamps) {
    return (algorithm == "arima" || algorithm == "arma") && stamps > 50;
}

void refuse_exogenous(py::handle self) {
    // Set before raising, so the flag stays on the estimator after the error.
    self.attr("is_exogenous_pipeline_") = true;
    raise(PyExc_ValueError, "AD with Exogenous not implemented" + std::string(17, '!'));
}

// Makes up to five attempts, each with a new model and its own minimum training size, and stops at
// the first that is initialized. If none is, nothing is raised: the last model stays in place and
// mark_fitted leaves the estimator unfitted.
void arima_tries(py::handle self, py::handle values, const std::function<void(py::object)> &placed) {
    py::object utils = detect_utils();
    py::object stamps = self.attr("_timestamps");
    const py::ssize_t n = length(stamps);
    py::object series = series_argument(values);
    bool initialized = false;
    for (int itr = 0; !initialized && itr < 5; ++itr) {
        py::object size = utils.attr("get_arima_init_size")(itr, n);
        py::dict all_args = self.attr("all_args");
        // Writes into the estimator's own dict, so the size of the last attempt remains there
        // afterwards.
        all_args["min_training_data"] = size;
        py::dict kwargs;
        // A fresh copy for each attempt, because create_model writes derived sizes into all_args
        // while it works from these keywords.
        for (auto item : all_args) kwargs[item.first] = item.second;
        py::object model = utils.attr("create_model")(py::arg("caller_self") = self, **kwargs);
        // Handed over before training, so the caller holds the model even if update_model raises.
        // It runs once per attempt, so `placed` must replace the earlier model, not add another.
        placed(model);
        model.attr("update_model")(stamps, series);
        initialized = zentra::py::py_truth(model.attr("is_initialized")());
    }
}

}  // namespace zentra::py::morva::intervals
