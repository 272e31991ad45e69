// DataHelper: the checks and preparation of a job's input table before any model
// sees it (parameters, column references, cell values, time column, row limits).
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// A text argument and a list argument; None passes the type test of both.
using Text = std::optional<std::string>;
using List = std::optional<py::list>;

// The module's globals: the constants are imported by name and read at call time.
zp::Globals G;

// Calling one of these constants yields the Python object itself, so kIsStringDtype()(dtype) is a
// fetch followed by a call, while is_instance tests a value against the named class.
const zp::LazyAttr kIsStringDtype{"pandas.api.types", "is_string_dtype"};
const zp::LazyAttr kIsNumericDtype{"pandas.api.types", "is_numeric_dtype"};
const zp::LazyAttr kIsDatetimeDtype{"pandas.api.types", "is_datetime64_any_dtype"};
const zp::LazyAttr kIndex{"pandas", "Index"};
const zp::LazyAttr kTimedelta{"pandas", "Timedelta"};
const zp::LazyAttr kNdarray{"numpy", "ndarray"};
const zp::LazyAttr kIntegral{"numbers", "Integral"};
const zp::LazyAttr kReal{"numbers", "Real"};
const zp::LazyAttr kFraction{"fractions", "Fraction"};
const zp::LazyAttr kTimezone{"datetime", "timezone"};
const zp::LazyAttr kDateTimedelta{"datetime", "timedelta"};
const zp::LazyModule kDateParser{"dateutil.parser"};

// A text constant of the package.
std::string constant(const char *name) { return py::str(G(name)).cast<std::string>(); }

// The value other covers unknown texts as well as None. validate_input_params rejects it; the
// remaining methods treat it as a case without role rules, because Python can call them one by one
// without that check.
enum class Learning { forecasting, anomaly, other };

// An empty optional compares unequal to any string, so None falls through both tests to
// Learning::other.
Learning learning(const Text &learning_type) {
    if (learning_type == constant("LEARNING_TYPE_TIMESERIES_FORECASTING")) return Learning::forecasting;
    if (learning_type == constant("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION")) return Learning::anomaly;
    return Learning::other;
}

// The limits of a learning type (INPUT_DATA_LIMITATION[learning_type]); null when it has none.
py::object limits_of(const Text &learning_type) {
    // An absent learning type is cast to Python None and looked up as such. The result for a
    // missing key is a null handle, not Python None, so callers test it with ! or as a condition
    // before they index it.
    py::object table = G("INPUT_DATA_LIMITATION"), key = py::cast(learning_type);
    return zp::contains(table, key) ? py::object(table[key]) : py::object();
}

// Indexes the result of limits_of without a test, so it may be called once limits_of has returned
// something for the same learning type. Both callers check that first.
py::object row_limits(const Text &learning_type) { return limits_of(learning_type)[G("ROW")]; }

// The items of a list argument; None (it passes the type test) fails as iterating None does.
const py::list &items(const List &list) {
    // The explicit error stands in for the one Python would give; dereferencing the empty optional
    // on the next line would be undefined behaviour.
    if (!list) zp::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    return *list;
}

// Appends a catalogue warning to the caller's list (nothing when the list is None).
void warn(List warn_msg, py::object text) {
    // The handle is passed by value but still refers to the same Python list, so the appended text
    // shows up in the list held by the caller.
    if (warn_msg) warn_msg->append(text);
}

// A value as a message argument: None would be left out of the text by the catalogue
// and shift the placeholders, so it is shown as "None".
py::object shown(py::handle v) { return v.is_none() ? py::str("None") : py::reinterpret_borrow<py::object>(v); }

// str(v) with every leading and trailing double-quote character removed.
py::str unquoted(py::handle v) {
    // Only the outer quotes go: "a"b" becomes a"b. A text that is empty or made of quotes alone
    // has no first other character and must return here early, since substr with npos as its start
    // would throw.
    std::string s = py::str(v).cast<std::string>();
    size_t b = s.find_first_not_of('"');
    if (b == std::string::npos) return py::str("");
    size_t e = s.find_last_not_of('"');
    return py::str(s.substr(b, e - b + 1));
}

// " in the <kind> data": the phrase that names the data set in the time-column messages.
py::object phrase(py::handle data_type) { return py::str(" in the ") + data_type.attr("value") + py::str(" data"); }

// The full slice, the colon in df.iloc[:, i]. It lets a column be read by position, so two columns
// with the same label are not confused.
py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// Column reference -> position: >= 0 a position, -1 names no column, -2 not a reference.
// Integers (numpy integers included) are positions, strings are labels (the first equal
// label), other real numbers are positions truncated toward zero.
long resolve_ref(py::handle e, const py::list &labels) {
    // Positions run from 0 to n - 1 and negative ones do not wrap around: with five columns 4 is
    // accepted, while 5 and -1 both give -1.
    const long n = static_cast<long>(labels.size());
    auto in_range = [n](py::object number) -> long {
        int overflow = 0;
        // An integer too big for long long sets overflow and returns -1 without a Python error, so
        // it counts as out of range. A -1 with an error pending is a real failure and is thrown.
        long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || v < 0 || v >= n) return -1;
        return static_cast<long>(v);
    };
    // Takes ownership of the new reference that the C API call returns; a null pointer means that
    // a Python error is pending, which is thrown on.
    auto number = [](PyObject *converted) {
        if (!converted) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(converted);
    };
    // Integers are tested before reals, because an Integral is also a Real. Python's bool is a
    // subclass of int, so True is position 1. An integer is a position even when the table's
    // labels are integers themselves.
    if (PyLong_Check(e.ptr()) || kIntegral.is_instance(e)) return in_range(number(PyNumber_Index(e.ptr())));
    if (PyUnicode_Check(e.ptr())) {
        // The scan goes from left to right, so with duplicate labels the leftmost column is taken.
        // Later work uses the position and no longer depends on the label.
        for (long i = 0; i < n; ++i)
            if (zp::py_eq(labels[i], e)) return i;
        return -1;
    }
    // NaN and infinities raise in the conversion
    if (PyFloat_Check(e.ptr()) || kReal.is_instance(e)) return in_range(number(PyNumber_Long(e.ptr())));
    // None and other objects end here. get_cols_idx drops them without a warning, unlike
    // references that name no column.
    return -2;
}

// Gives the references as strings for an error message, as a list may mix positions and labels: 3
// and "x" become "3" and "x".
py::list texts_of(const py::list &cols) {
    py::list out;
    for (py::handle c : cols) out.append(py::str(c));
    return out;
}

// ---- parameter checks -------------------------------------------------------------------

void validate_input_params(py::object, Text learning_type, py::object target_columns, py::object feature_columns,
                           py::object user_holdout_df, Text tshirt_size) {
    const Learning lt = learning(learning_type);
    // This check comes first, so the ones below deal with just the two known learning types.
    if (lt == Learning::other)
        zp::raise_catalogue("VERERIVEZIRU0068E",
                            constant("LEARNING_TYPE_TIMESERIES_FORECASTING") + " or " +
                                constant("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION"),
                            learning_type.value_or("None"));
    // Only None counts as absent here. A -1 or an empty list passes and is caught later, when
    // get_cols_idx finds no usable column for the role.
    auto required = [](const char *role) { zp::raise_catalogue("VERERIVEZIRU0092E", G(role), G(role)); };
    if (lt == Learning::forecasting && target_columns.is_none()) required("COLUMN_ROLE_TARGET");
    if (lt == Learning::anomaly && feature_columns.is_none()) required("COLUMN_ROLE_FEATURE");
    // A holdout table supplied by the user is accepted for forecasting alone; anomaly prediction
    // works with a holdout size.
    if (lt == Learning::anomaly && !user_holdout_df.is_none()) zp::raise_catalogue("VERERIVEZIRU0094E");
    std::string sizes;
    for (const char *name : {"TSHIRT_SIZE_SMALL", "TSHIRT_SIZE_MEDIUM", "TSHIRT_SIZE_LARGE", "TSHIRT_SIZE_EXTRA_LARGE"}) {
        // The first match ends the method. The text in sizes is therefore complete only when no
        // size matched, which is when the error message needs the whole list.
        if (tshirt_size == constant(name)) return;
        sizes += (sizes.empty() ? "" : ", ") + constant(name);
    }
    zp::raise_catalogue("VERERIVEZIRU0103E", tshirt_size.value_or("None"), "[" + sizes + "]");
}
// The constant serves twice: it is registered on the class at the end of the module and called
// from C++ by process_data, with the instance as the first argument. The signature text lists the
// parameters in the order of the C++ function.
const zp::Method kValidateInputParams{
    "validate_input_params", "(self, learning_type, target_columns, feature_columns, user_holdout_df, tshirt_size)",
    validate_input_params, "Checks the learning type, the required column argument, the user holdout and the size class."};

// ---- column roles and cell values ------------------------------------------------------

py::object get_cols_idx(py::object, py::object df, List cols, Text col_role, Text learning_type, List warn_msg) {
    // The return type depends on the role: a list of positions for targets and features, a single
    // position for the timestamp and the anomaly label. Labels are read once, so the positions
    // refer to the table as it stands at this call.
    py::list labels(df.attr("columns"));
    py::list result;
    // Order and repeats of the references are kept in the result. A reference that names no column
    // is left out with a warning, so one bad entry does not stop the job as long as the role rules
    // below are met.
    for (py::handle e : items(cols)) {
        long pos = resolve_ref(e, labels);
        if (pos >= 0)
            result.append(pos);
        else if (pos == -1)
            warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0016W", py::str(e)));
    }
    // Dereferences cols, which is known to hold a list here because items() above has already
    // raised on None.
    auto none_found = [&](const char *id) { zp::raise_catalogue(id, col_role, texts_of(*cols)); };
    const Learning lt = learning(learning_type);
    if (col_role == constant("COLUMN_ROLE_TARGET")) {
        // Forecasting needs at least one target and keeps the order in which the targets were
        // given. Anomaly prediction accepts an empty target list but sorts what it finds, so [4,
        // 1] becomes [1, 4].
        if (lt == Learning::forecasting && result.empty()) none_found("VERERIVEZIRU0072E");
        if (lt == Learning::anomaly) result.attr("sort")();
        return result;
    }
    if (col_role == constant("COLUMN_ROLE_FEATURE")) {
        // Features are mandatory for anomaly prediction. Forecasting may go without them, so an
        // empty list is returned there as a normal result.
        if (lt == Learning::anomaly) {
            if (result.empty()) none_found("VERERIVEZIRU0072E");
            result.attr("sort")();
        }
        return result;
    }
    if (col_role == constant("COLUMN_ROLE_TIMESTAMP") || col_role == constant("COLUMN_ROLE_ANOMALY_LABEL")) {
        // These roles name a single column: the first reference that resolved wins, and having
        // none is an error because there is no position to return.
        if (result.empty()) none_found("VERERIVEZIRU00104E");
        return result[0];
    }
    return result;
}
const zp::Method kGetColsIdx{"get_cols_idx", "(self, df, cols, col_role, learning_type, warn_msg=None)", get_cols_idx,
                             "Resolves column references (positions or labels) to positions by the rules of the "
                             "column role."};

// Works on list lengths alone, so repeated columns count each time. process_data passes resolved
// positions, which keeps references that named no column out of the count.
void validate_input_data_col_num(py::object, Text learning_type, Text tshirt_size, List target_columns,
                                 List feature_columns) {
    py::list roles;
    size_t count = 0;
    const Learning lt = learning(learning_type);
    // For forecasting the larger of the two lists is measured, not their sum. Two targets and five
    // features give a count of 5 and name both roles in the message; three and three give 3 and
    // name the target role alone.
    if (lt == Learning::forecasting && target_columns) {
        roles.append(G("COLUMN_ROLE_TARGET"));
        count = target_columns->size();
        // Once targets are given the feature list must be present too, even if empty, since its
        // length is read next.
        if (!feature_columns) zp::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
        if (count < feature_columns->size()) {
            roles.append(G("COLUMN_ROLE_SUPPORTING_FEATURE"));
            count = feature_columns->size();
        }
    } else if (lt == Learning::anomaly && feature_columns) {
        roles.append(G("COLUMN_ROLE_FEATURE"));
        count = feature_columns->size();
    }
    // A learning type or size class without an entry in the table has no column limit. The null
    // test has to come before contains, which needs a real object to search.
    py::object limits = limits_of(learning_type), size = py::cast(tshirt_size);
    if (!limits || !zp::contains(limits, size)) return;
    py::object limit = limits[size][G("COLUMN")][G("MAX")];
    // The limit itself is still allowed; the error starts at one column more.
    if (py::int_(count) > limit)
        zp::raise_catalogue("VERERIVEZIRU0093E", py::str(" and ").attr("join")(roles), py::str(limit));
}
const zp::Method kValidateInputDataColNum{
    "validate_input_data_col_num", "(self, learning_type, tshirt_size, target_columns=None, feature_columns=None)",
    validate_input_data_col_num, "Checks the number of columns in use against the column limit."};

// Compares positions by Python equality, not labels. The name and the role serve the message only,
// which is why process_data calls this once for the targets and once for the features.
void check_time_col_specified_twice(py::object, py::object time_col_idx, Text time_col_name, List other_col_idx,
                                    Text col_role) {
    for (py::handle i : items(other_col_idx))
        if (zp::py_eq(time_col_idx, i))
            zp::raise_catalogue("VERERIVEZIRU0074E", time_col_name.value_or("None"), col_role);
}
const zp::Method kCheckTimeColSpecifiedTwice{
    "check_time_col_specified_twice", "(self, time_col_idx, time_col_name, other_col_idx, col_role)",
    check_time_col_specified_twice, "Rejects a time column that is also listed in `other_col_idx`."};

// Works by column position throughout and changes the caller's table. A column that has been
// converted is numeric afterwards and is skipped on a later call, so passing the same position
// again does no harm.
py::object str2float(py::object, py::object df, List col_idx, Text col_role) {
    for (py::handle i : items(col_idx)) {
        // Given a dtype alone, pandas counts object columns as strings, so columns that mix
        // numbers and texts are converted as well.
        if (!zp::py_truth(kIsStringDtype()(df.attr("dtypes").attr("iloc")[i]))) continue;
        py::object label = df.attr("columns")[i];
        py::list cells = df.attr("iloc")[py::make_tuple(all_rows(), i)].attr("tolist")();
        const size_t n = cells.size();
        // First pass: the text form of every cell without its surrounding double quotes.
        py::array texts = zp::lib::numpy().attr("empty")(n, py::arg("dtype") = "object");
        for (size_t r = 0; r < n; ++r) texts[py::int_(r)] = unquoted(cells[r]);
        // The unquoted texts go into the table before any number is read, so an error in the
        // second pass leaves the column holding these texts and not the original cells.
        df.attr("isetitem")(i, texts);
        // Second pass: empty text is NaN, anything else is read as a decimal number.
        zp::f64_array values(static_cast<py::ssize_t>(n));
        double *out = values.mutable_data();
        for (size_t r = 0; r < n; ++r) {
            py::object t = texts[py::int_(r)];
            // The cell "3.5" with its quotes gives 3.5, and a cell of two quotes gives NaN. A cell
            // holding None has become the text None, which is no number and leads to the error
            // below; the text nan is read as NaN.
            if (py::len(t) == 0) {
                out[r] = std::nan("");
                continue;
            }
            // Returns a new reference, which must be released after the double has been copied
            // out, or each cell would leak an object.
            PyObject *f = PyFloat_FromString(t.ptr());
            if (!f) {
                // Constructing err takes the pending Python error over and clears it, so the
                // catalogue error can be raised in its place with the original reason as its last
                // argument. Errors that zp::is_exception refuses pass through unchanged.
                py::error_already_set err;
                if (!zp::is_exception(err)) throw err;
                zp::raise_catalogue("VERERIVEZIRU0073E", col_role, shown(label), py::str(err.value()));
            }
            out[r] = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
        }
        // isetitem replaces the whole column instead of writing into it, so the column takes the
        // float64 dtype of the array.
        df.attr("isetitem")(i, values);
    }
    return df;
}
const zp::Method kStr2Float{"str2float", "(self, df, col_idx, col_role)", str2float,
                            "Converts the text columns at the given positions to floats, in place; returns `df`."};

// Stops at the first column with a missing value and names that column in the error.
void check_missing(py::object, py::object df, List col_idx, py::object missing_value) {
    py::object np = zp::lib::numpy();
    // The NaN marker has to be numpy's own nan object. Another NaN would take the equality branch,
    // where it matches nothing because NaN is unequal to itself.
    const bool nan_marker = missing_value.is(np.attr("nan"));
    for (py::handle i : items(col_idx)) {
        py::object column = df.attr("iloc")[py::make_tuple(all_rows(), i)];
        // np.isnan works on numeric arrays and raises on object columns, so text columns must have
        // been through str2float first.
        py::object count = nan_marker ? np.attr("isnan")(column.attr("to_numpy")()).attr("sum")()
                                      : column.attr("__eq__")(missing_value).attr("sum")();
        if (count > py::int_(0)) zp::raise_catalogue("VERERIVEZIRU0091E", shown(df.attr("columns")[i]));
    }
}
// Its default is numpy's NaN constant itself (the marker is recognised by identity).
const zp::Method kCheckMissing{"check_missing", "(self, df, col_idx, missing_value=@0)", check_missing,
                               "Rejects the table when a column at the given positions holds a missing value.",
                               [] { return zp::Defaults{zp::lib::numpy().attr("nan")}; }};

// ---- data size and holdout checks ------------------------------------------------------

py::object frac2words(py::object, py::object ratio) {
    // A Fraction compares with a float exactly. The float 1/3 is only close to one third and gives
    // None, while Fraction(1, 3) gives the words.
    if (kFraction()(1, 3).equal(ratio)) return py::str("one third");
    return py::none();
}
const zp::Method kFrac2Words{"_frac2words", "(self, ratio)", frac2words,
                             "\"one third\" for the exact ratio 1/3, else None."};

// The positions resolved on the training table are later used on the holdout as well, so both
// tables must have the same columns in the same order.
void check_user_holdout_metadata(py::object, py::object train_df, py::object holdout_df) {
    py::object n_train = train_df.attr("shape")[py::int_(1)], n_holdout = holdout_df.attr("shape")[py::int_(1)];
    // The counts are compared first, so a missing or extra column is reported as such and not as a
    // difference in labels.
    if (n_train.not_equal(n_holdout)) zp::raise_catalogue("VERERIVEZIRU0081E", n_holdout, n_train);
    py::list train_labels(train_df.attr("columns")), holdout_labels(holdout_df.attr("columns"));
    // Lists compare element by element: a, b against b, a is rejected although the sets of labels
    // are equal.
    if (train_labels.not_equal(holdout_labels)) zp::raise_catalogue("VERERIVEZIRU0082E", holdout_labels, train_labels);
}
const zp::Method kCheckUserHoldoutMetadata{"check_user_holdout_metadata", "(self, train_df, holdout_df)",
                                           check_user_holdout_metadata,
                                           "Rejects a user holdout whose columns differ from the training table's."};

// Accepts the holdout size as a share below 1 or as a row count and returns a row count. Anomaly
// prediction cuts an oversized holdout with a warning, whereas forecasting raises an error.
py::object validate_input_data(py::object self, py::object df, Text learning_type, py::object holdout_size,
                               List warn_msg, py::object holdout_df) {
    if (df.is_none()) zp::raise_catalogue("VERERIVEZIRU0069E");
    py::int_ n_samples(py::len(df));
    const Learning lt = learning(learning_type);
    if (!holdout_df.is_none()) {
        kCheckUserHoldoutMetadata(self, df, holdout_df);
        // With a holdout table its length replaces the holdout_size argument, whatever that was.
        // The maximum share is not tested here but in validate_user_holdout_len, after rows
        // without a time have been dropped.
        holdout_size = py::int_(py::len(holdout_df));
        if (holdout_size.equal(py::int_(0))) zp::raise_catalogue("VERERIVEZIRU0070E", 0, n_samples);
    } else if (limits_of(learning_type)) {
        py::object rows = row_limits(learning_type);
        py::object ratio = rows[G("HOLDOUT_MAX_RATIO")];
        // The largest holdout in whole rows, rounded down: 100 rows at a ratio of one third give
        // 33. The ratio is turned into a float first, so a Fraction works too.
        py::object len_threshold = py::int_(n_samples * py::float_(ratio));
        py::object one = py::float_(1.0), zero = py::int_(0);
        // Zero and negative sizes are refused before the branches below, which can then take the
        // size as positive.
        if (holdout_size <= zero) zp::raise_catalogue("VERERIVEZIRU0095E", holdout_size);
        py::object round = zp::lib::builtins().attr("round");
        if (lt == Learning::anomaly) {
            py::object max_num = rows[G("HOLDOUT_MAX")], min_num = rows[G("HOLDOUT_MIN")];
            const bool share = holdout_size < one;
            // a fraction is counted against the rows, and the least fraction divides by them
            if (share && n_samples.equal(py::int_(0)))
                zp::raise_value_error_also(PyExc_ZeroDivisionError,
                                           "DataHelper.validate_input_data(): df has no rows, so the holdout fraction " +
                                               py::repr(holdout_size).cast<std::string>() +
                                               " gives no holdout row; give a table with rows");
            // The share is converted to whole rows before the comparison. With 100 rows and a
            // minimum of 10, a share of 0.05 gives 5 rows and is refused, and the message offers
            // 10 / 100 = 0.1 as the least share.
            if (share && py::int_(holdout_size * n_samples) < min_num)
                zp::raise_catalogue("VERERIVEZIRU0098E", holdout_size, round(min_num / n_samples, 3));
            if (holdout_size > one && holdout_size < min_num)
                zp::raise_catalogue("VERERIVEZIRU0097E", holdout_size, min_num);
            // Two caps apply and the smaller one counts: 1000 rows at one third allow 333, but a
            // fixed maximum of 100 rows brings the threshold down to 100.
            py::object threshold = zp::lib::builtins().attr("min")(max_num, len_threshold);
            // The share is compared with the threshold as a share: with a threshold of 100 in 1000
            // rows, 0.4 exceeds 0.1. The warning shows the shares rounded to three digits, while
            // the size itself becomes the row count 100.
            if (share && holdout_size > threshold / n_samples) {
                py::object r = round(threshold / n_samples, 3);
                warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0013W", holdout_size, r, r));
                holdout_size = threshold;
            }
            // Deals with sizes given as row counts. A share replaced just above now equals the
            // threshold, so it does not lead to a second warning.
            if (holdout_size > threshold) {
                warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0012W", holdout_size, threshold, threshold));
                holdout_size = threshold;
            }
        } else if (lt == Learning::forecasting) {
            if (holdout_size > len_threshold)
                zp::raise_catalogue("VERERIVEZIRU0101E", holdout_size, len_threshold, ratio);
            // A share is held against the ratio directly, so 0.5 is refused at a ratio of one
            // third. It needs its own test because a number below 1 hardly ever exceeds a
            // threshold counted in rows.
            if (holdout_size < py::int_(1) && holdout_size > ratio)
                zp::raise_catalogue("VERERIVEZIRU0102E", holdout_size, ratio);
        }
    }
    // A floating-point value below 1 is a share of the rows, anything else a row count.
    py::object kind = zp::lib::numpy().attr("asarray")(holdout_size).attr("dtype").attr("kind");
    if (kind.equal(py::str("f")) && holdout_size < py::int_(1)) return py::int_(n_samples * holdout_size);
    return py::int_(holdout_size);
}
const zp::Method kValidateInputData{"validate_input_data",
                                    "(self, df, learning_type, holdout_size, warn_msg, holdout_df=None)",
                                    validate_input_data, "Settles the holdout length in rows against the holdout limits."};

// Returns the table to go on with, which may be a shorter one, so the caller has to use the result
// and not the argument.
py::object validate_data_len(py::object, py::object df, Text learning_type, Text tshirt_size, List warn_msg) {
    py::int_ df_len(py::len(df));
    py::object limits = limits_of(learning_type);
    // Without limits for the learning type, neither the minimum nor the maximum applies and the
    // table goes back unchanged.
    if (!limits) return df;
    const Learning lt = learning(learning_type);
    py::object rows = limits[G("ROW")];
    py::object row_min = rows[G("MIN")];
    if (lt == Learning::forecasting && df_len < row_min)
        zp::raise_catalogue("VERERIVEZIRU0084E", py::str(row_min));
    if (lt == Learning::anomaly && df_len < row_min) zp::raise_catalogue("VERERIVEZIRU0096E", py::str(row_min));
    // A table that meets the minimum but does not exceed the threshold is accepted with a warning;
    // the threshold value itself still warns.
    if (lt == Learning::forecasting && df_len <= rows[G("THRESHOLD")])
        warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0007W"));
    py::object size = py::cast(tshirt_size);
    if (zp::contains(limits, size)) {
        // The maximum belongs to the size class, unlike the minimum and the threshold, which
        // belong to the learning type. A size class without an entry has no maximum.
        py::object row_max = limits[size][G("ROW")][G("MAX")];
        if (df_len > row_max) {
            // tail keeps the end of the table. In process_data the rows are already sorted by
            // time, if there is a time column, and a user holdout is joined at the end, so the
            // oldest training rows go first.
            df = df.attr("tail")(row_max);
            warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0005W", py::str(row_max)));
        }
    }
    return df;
}
const zp::Method kValidateDataLen{"validate_data_len", "(self, df, learning_type, tshirt_size, warn_msg)",
                                  validate_data_len,
                                  "Checks the row count against the row limits and keeps the last rows of a longer "
                                  "table."};

// Returns the pair of holdout table and size, both changed together or both unchanged, so that the
// size keeps describing the table.
py::object validate_user_holdout_len(py::object self, py::object train_df, py::object holdout_df, Text learning_type,
                                     py::object holdout_size, List warn_msg) {
    if (!limits_of(learning_type)) return py::make_tuple(holdout_df, holdout_size);
    py::object ratio = row_limits(learning_type)[G("HOLDOUT_MAX_RATIO")];
    // The share is taken of training and holdout rows together: 90 and 60 rows at one third allow
    // 50, so a holdout of 60 is cut to 50. The value stays a float for the comparison and is
    // rounded down when rows are kept.
    py::object len_threshold = py::int_(py::len(train_df) + py::len(holdout_df)) * py::float_(ratio);
    const bool fraction = holdout_size < py::int_(1);
    if ((fraction && holdout_size > ratio) || holdout_size > len_threshold) {
        py::int_ kept(len_threshold);
        // head keeps the start of the holdout, so in a sorted table the rows that follow the
        // training data most closely remain and the latest ones are cut.
        holdout_df = holdout_df.attr("head")(kept);
        // The size is returned in the form it came in: a share becomes the maximum ratio, a row
        // count becomes the number of rows kept.
        holdout_size = fraction ? ratio : py::object(kept);
        // The ratio in words ("one third"); a ratio without words is shown as it is, so the
        // warning always has its argument.
        py::object words = kFrac2Words(self, ratio);
        warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0006W", words.is_none() ? py::str(ratio) : words));
    }
    return py::make_tuple(holdout_df, holdout_size);
}
const zp::Method kValidateUserHoldoutLen{
    "validate_user_holdout_len", "(self, train_df, holdout_df, learning_type, holdout_size, warn_msg)",
    validate_user_holdout_len, "Caps a user holdout at the holdout share of all rows."};

// ---- time column -----------------------------------------------------------------------

// Parses every prepared text with `parser`; nullopt when one of them is refused.
std::optional<std::vector<py::object>> parse_all(const std::vector<py::str> &texts, const py::object &parser,
                                                 const py::dict &kwargs) {
    // The result is all or nothing: one refused text discards the values parsed before it, so a
    // caller gets either one value per text, in the same order, or none.
    std::vector<py::object> out;
    out.reserve(texts.size());
    for (const py::str &t : texts) {
        try {
            out.push_back(parser(t, **kwargs));
        } catch (py::error_already_set &e) {
            // A refusal by the parser counts as an answer, but errors that zp::is_exception does
            // not accept are thrown on instead of being taken for one.
            if (!zp::is_exception(e)) throw;
            return std::nullopt;
        }
    }
    return out;
}

// A text column mixing zone-aware and naive times reads the naive ones as UTC (as a
// naive date-time column is read), so that all the times can be ordered and subtracted.
void naive_as_utc_when_mixed(std::vector<py::object> &times) {
    // A value without the utcoffset method, or whose offset is None, counts as naive.
    auto aware = [](const py::object &t) { return zp::has_attr(t, "utcoffset") && !t.attr("utcoffset")().is_none(); };
    bool any_aware = false, any_naive = false;
    // The conditional picks which of the two flags to set, so one pass finds out whether both
    // sorts occur.
    for (const auto &t : times) (aware(t) ? any_aware : any_naive) = true;
    if (!(any_aware && any_naive)) return;
    py::object utc = kTimezone().attr("utc");
    // replace attaches the zone and leaves the clock reading alone: a naive 10:00 becomes 10:00
    // UTC. Values that carry a zone are not converted to UTC; they can be compared with the others
    // as they are.
    for (auto &t : times)
        if (!aware(t)) t = t.attr("replace")(py::arg("tzinfo") = utc);
}

// Expects a column without missing values, as parse_time_col leaves it; a missing cell would turn
// into a text such as nan that is no time. raw and texts share their indexes, so an error can show
// the cell as it was given.
void parse_text_times(py::object data_df, py::object time_col) {
    py::list raw = data_df[time_col].attr("tolist")();
    if (raw.empty()) return;
    std::vector<py::str> texts;
    texts.reserve(raw.size());
    for (py::handle v : raw) texts.push_back(unquoted(v));
    py::object parse = kDateParser.attr("parse"), isoparse = kDateParser.attr("isoparse");
    py::dict strict;
    strict["fuzzy"] = false;
    // Each parser is first tried on the whole column, so that one reading rule holds for all its
    // values where possible. The rules differ: for a text without month or day, parse fills in
    // those of the current date and isoparse takes the first.
    std::optional<std::vector<py::object>> times = parse_all(texts, parse, strict);
    if (!times) times = parse_all(texts, isoparse, py::dict());
    if (!times) {
        // Value by value with whichever parser accepts it; a value that both refuse is an error.
        times.emplace();
        for (size_t r = 0; r < texts.size(); ++r) {
            auto one = parse_all({texts[r]}, parse, strict);
            if (!one) one = parse_all({texts[r]}, isoparse, py::dict());
            if (!one) zp::raise_catalogue("VERERIVEZIRU0076E", time_col, shown(raw[r]));
            times->push_back((*one)[0]);
        }
    }
    naive_as_utc_when_mixed(*times);
    py::list values;
    for (auto &t : *times) values.append(t);
    // The index must be passed on because rows may have been dropped, which leaves gaps in it.
    // pandas assigns a series by label, so a fresh index from 0 would put times into the wrong
    // rows. With dtype None pandas infers the type, and times with different offsets stay Python
    // objects.
    data_df[time_col] =
        zp::lib::series_type()(values, py::arg("index") = data_df.attr("index"), py::arg("dtype") = py::none());
}

// Leaves the column in one of three forms: numbers as they were, parsed times, or date-times in
// UTC. Row order is not changed here; the caller sorts afterwards.
void parse_time_col(py::object, py::object data_df, Text time_col, py::object data_type) {
    py::object col = py::cast(time_col);
    // Missing times have to go before the dtype branches, since the text branch would otherwise
    // try to parse them. The drop works on the caller's own table, so its length may shrink.
    if (zp::py_truth(data_df[col].attr("isna")().attr("any")())) {
        py::list subset;
        subset.append(col);
        data_df.attr("dropna")(py::arg("subset") = subset, py::arg("inplace") = true);
    }
    py::object column = data_df[col];
    py::object dtype = column.attr("dtype");
    if (zp::py_truth(kIsNumericDtype()(dtype))) return;
    // An object column that already holds date-time values also takes this path and is read again
    // from its text form.
    if (zp::py_truth(kIsStringDtype()(dtype))) return parse_text_times(data_df, col);
    if (zp::py_truth(kIsDatetimeDtype()(dtype))) {
        // Naive times are read as UTC; zone-aware times are brought to UTC.
        py::object dt = column.attr("dt");
        data_df[col] = dt.attr("tz").is_none() ? dt.attr("tz_localize")("UTC") : dt.attr("tz_convert")("UTC");
        return;
    }
    // Reached for dtypes that are neither numeric, text nor date-time, for example a column of
    // time spans.
    zp::raise_catalogue("VERERIVEZIRU0077E", phrase(data_type));
}
const zp::Method kParseTimeCol{"parse_time_col", "(self, data_df, time_col, data_type)", parse_time_col,
                               "Drops rows without a time and turns the time column into ordered values, in place."};

// Gaps between neighbouring time values: seconds for times, the column's own unit for numbers.
std::vector<double> time_gaps(py::object column) {
    py::object dtype = column.attr("dtype");
    std::string kind = dtype.attr("kind").cast<std::string>();
    std::vector<double> gaps;
    // Integers are subtracted as int64 and converted afterwards. Large counters, such as times in
    // nanoseconds, exceed the 53 bits a double holds exactly, so converting first could lose small
    // gaps.
    if (kind == "i" || kind == "u" || kind == "b") {
        auto v = column.attr("to_numpy")(py::arg("dtype") = "int64").cast<py::array_t<int64_t, py::array::forcecast>>();
        auto r = v.unchecked<1>();
        for (py::ssize_t i = 1; i < r.shape(0); ++i) gaps.push_back(static_cast<double>(r(i) - r(i - 1)));
        return gaps;
    }
    if (kind == "f") {
        auto v = column.attr("to_numpy")(py::arg("dtype") = "float64").cast<zp::f64_array>();
        auto r = v.unchecked<1>();
        for (py::ssize_t i = 1; i < r.shape(0); ++i) gaps.push_back(r(i) - r(i - 1));
        return gaps;
    }
    if (zp::py_truth(kIsDatetimeDtype()(dtype))) {
        py::array_t<int64_t, py::array::forcecast> ns(zp::lib::pandas().attr("DatetimeIndex")(column).attr("asi8"));
        auto r = ns.unchecked<1>();
        // Whole microseconds, as a time span's total_seconds counts them.
        for (py::ssize_t i = 1; i < r.shape(0); ++i)
            gaps.push_back(static_cast<double>((r(i) - r(i - 1)) / 1000) / 1e6);
        return gaps;
    }
    // What remains are object columns, such as times with different offsets. The values are
    // subtracted in Python, which takes their zones into account.
    py::list values = column.attr("tolist")();
    py::object timedelta = kDateTimedelta(), pd_timedelta = kTimedelta();
    for (size_t i = 1; i < values.size(); ++i) {
        py::object gap = values[i] - values[i - 1];
        py::handle type = py::type::handle_of(gap);
        // Differences of times come as datetime.timedelta or pandas Timedelta and are turned into
        // seconds; other results are plain numbers and go straight to the conversion.
        if (type.is(timedelta) || type.is(pd_timedelta)) gap = gap.attr("total_seconds")();
        // A gap of -1.0 is a legal value and also the error code, so the pending Python error
        // decides which of the two it is.
        double g = PyFloat_AsDouble(gap.ptr());
        if (g == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        gaps.push_back(g);
    }
    return gaps;
}

// Expects the column in ascending order, as process_data_by_time_col passes it. The gaps are then
// positive and their mean can serve as the measure for the spread.
void validate_time_interval(py::object, py::object df, Text time_col, List warn_msg, py::object data_type) {
    std::vector<double> gaps = time_gaps(df[py::cast(time_col)]);
    // Fewer than two rows have no interval to judge.
    if (gaps.empty()) return;
    long double sum = 0;
    for (double g : gaps) sum += g;
    const long double mean = sum / gaps.size();
    // The gaps add up to the last time minus the first, so in a sorted column a mean of zero says
    // that all times are equal. Raising here also keeps zero out of the division below.
    if (mean == 0) zp::raise_catalogue("VERERIVEZIRU0071E", time_col, phrase(data_type));
    // One gap has no spread: only the mean is tested.
    if (gaps.size() < 2) return;
    // The spread is the sample standard deviation, with one less than the number of gaps as
    // divisor, in percent of the mean. Gaps of 60, 60 and 120 have mean 80 and deviation about
    // 34.6, so 43 percent, and warn; 100, 100 and 130 give about 16 percent and do not.
    long double ss = 0;
    for (double g : gaps) ss += (g - mean) * (g - mean);
    const double sd = static_cast<double>(std::sqrt(ss / (gaps.size() - 1)));
    const double cv = 100.0 * sd / static_cast<double>(mean);
    if (cv > 20.0) warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0004W", phrase(data_type)));
}
const zp::Method kValidateTimeInterval{"validate_time_interval", "(self, df, time_col, warn_msg, data_type)",
                                       validate_time_interval, "Warns when the gaps between times vary by more than 20 %."};

// Looks at one value from each table, so both must be sorted by time and hold at least one row.
void check_user_holdout_newer(py::object, py::object train_df, py::object holdout_df, Text time_col) {
    py::object col = py::cast(time_col);
    py::object last = train_df[col].attr("iat")[py::int_(-1)];
    py::object first = holdout_df[col].attr("iat")[py::int_(0)];
    // A holdout that starts exactly at the last training time is accepted.
    if (last > first) zp::raise_catalogue("VERERIVEZIRU0087E");
}
const zp::Method kCheckUserHoldoutNewer{"check_user_holdout_newer", "(self, train_df, holdout_df, time_col)",
                                        check_user_holdout_newer,
                                        "Rejects a holdout that starts before the end of the training data."};

// Compares the values as they stand in the column, so two spellings of one time differ until the
// column has been parsed.
bool has_repeats(py::handle df, const std::string &time_col) {
    return zp::py_truth(df[py::str(time_col)].attr("duplicated")().attr("any")());
}

// Follows a fixed order: parse, reject repeats, sort, judge the intervals, then cap and join the
// holdout. Parsing changes the tables passed in, while sorting and joining create new ones, so the
// caller needs the returned tuple.
py::object process_data_by_time_col(py::object self, py::object df, py::object holdout_df, Text time_col,
                                    Text learning_type, py::object holdout_size, List warn_msg) {
    py::object data_type = G("DataType");
    py::object input = data_type.attr("INPUT"), training = data_type.attr("TRAINING"),
               holdout = data_type.attr("HOLDOUT");
    if (time_col) {
        // This early test finds literal repeats before the work of parsing and before the column
        // is changed.
        if (has_repeats(df, *time_col)) zp::raise_catalogue("VERERIVEZIRU0075E");
        if (holdout_df.is_none()) {
            kParseTimeCol(self, df, time_col, input);
        } else {
            kParseTimeCol(self, df, time_col, training);
            kParseTimeCol(self, holdout_df, time_col, holdout);
        }
        // Times written differently in the text can still be one and the same time.
        if (has_repeats(df, *time_col)) zp::raise_catalogue("VERERIVEZIRU0075E");
        // sort_values returns a new table, so the caller's own keeps its row order. The old index
        // labels travel with the rows.
        df = df.attr("sort_values")(py::arg("by") = *time_col);
        kValidateTimeInterval(self, df, time_col, warn_msg, input);
        // Without a holdout table the share limit does not apply here, since validate_input_data
        // has already settled the size.
        if (holdout_df.is_none()) return py::make_tuple(df, py::none(), holdout_size);
        // Rows without a time have left the holdout: its length is what remains of it.
        py::int_ holdout_rows(py::len(holdout_df));
        if (holdout_rows.equal(py::int_(0))) zp::raise_catalogue("VERERIVEZIRU0070E", 0, py::int_(py::len(df)));
        // A holdout of 40 rows that lost 3 for want of a time now counts 37; a larger size would
        // claim rows that no longer exist.
        if (holdout_size > holdout_rows) holdout_size = holdout_rows;
        holdout_df = holdout_df.attr("sort_values")(py::arg("by") = *time_col);
        // Both tables are sorted by now, which the comparison of last training time and first
        // holdout time relies on.
        kCheckUserHoldoutNewer(self, df, holdout_df, time_col);
        kValidateTimeInterval(self, holdout_df, time_col, warn_msg, holdout);
    } else if (holdout_df.is_none()) {
        return py::make_tuple(df, holdout_df, holdout_size);
    }
    // Runs with or without a time column, and before the join, because it needs the two row counts
    // separately.
    py::tuple capped = kValidateUserHoldoutLen(self, df, holdout_df, learning_type, holdout_size, warn_msg);
    holdout_df = capped[0];
    holdout_size = capped[1];
    py::list frames;
    frames.append(df);
    frames.append(holdout_df);
    // ignore_index numbers the joined rows from 0, as labels from two tables could repeat, and
    // sort=False keeps the column order that the resolved positions refer to. The holdout rows
    // form the end of the joined table.
    df = zp::lib::pandas().attr("concat")(frames, py::arg("ignore_index") = true, py::arg("sort") = false);
    return py::make_tuple(df, holdout_df, holdout_size);
}
const zp::Method kProcessDataByTimeCol{
    "process_data_by_time_col", "(self, df, holdout_df, time_col, learning_type, holdout_size, warn_msg)",
    process_data_by_time_col,
    "Parses and orders the time column, checks the sampling interval and joins a user holdout after the training "
    "rows; returns (df, holdout_df, holdout_size)."};

// ---- the entry -------------------------------------------------------------------------

// A column argument as a list of references: -1 is none, one reference a list of it.
py::list as_reference_list(py::object value) {
    // A list is returned as it is, not copied. In contrast to a bare -1, a list holding -1 keeps
    // it, and it then resolves to no column.
    if (PyList_Check(value.ptr())) return value;
    if (PyTuple_Check(value.ptr()) || kNdarray.is_instance(value) || kIndex.is_instance(value)) return py::list(value);
    py::list out;
    // "a" becomes ["a"], 3 becomes [3] and -1 becomes an empty list. None is wrapped as well and
    // drops out when the references are resolved.
    if (!value.equal(py::int_(-1))) out.append(value);
    return out;
}

// Wraps a single reference, because get_cols_idx takes its references as a list.
py::list one(py::handle v) {
    py::list l;
    l.append(v);
    return l;
}

// Runs the checks in the order in which they build on each other: parameters, table and holdout
// size, column positions, cell values, time column, row limits. The cells and the time column are
// changed in the tables passed in, even if a later step raises.
py::object process_data(py::object df, Text learning_type, py::object target_columns, py::object feature_columns,
                        py::object timestamp_column, py::object anomaly_label_column, py::object holdout_size,
                        py::object user_holdout_df, Text tshirt_size, List warn_msg) {
    const std::string target = constant("COLUMN_ROLE_TARGET"), feature = constant("COLUMN_ROLE_FEATURE"),
                      label_role = constant("COLUMN_ROLE_ANOMALY_LABEL");
    py::object h = G("DataHelper")();
    kValidateInputParams(h, learning_type, target_columns, feature_columns, user_holdout_df, tshirt_size);
    py::list targets = as_reference_list(target_columns), features = as_reference_list(feature_columns);
    // From here on holdout_size is a row count, no longer a share.
    holdout_size = kValidateInputData(h, df, learning_type, holdout_size, warn_msg, user_holdout_df);

    // An empty List() stands for no warning list, so a target reference that names no column is
    // dropped silently, while one among the features is reported in warn_msg.
    py::list target_idx = kGetColsIdx(h, df, targets, target, learning_type, List());
    py::list feature_idx = kGetColsIdx(h, df, features, feature, learning_type, warn_msg);
    kValidateInputDataColNum(h, learning_type, tshirt_size, target_idx, feature_idx);

    py::object timestamp_idx = py::int_(-1);
    // None and -1 both mean that there is no time column; timestamp_idx then stays -1 and
    // timestamp_name stays empty, which process_data_by_time_col takes as the sign to skip the
    // time steps.
    if (!timestamp_column.is_none() && timestamp_column.not_equal(py::int_(-1)))
        timestamp_idx = kGetColsIdx(h, df, one(timestamp_column), constant("COLUMN_ROLE_TIMESTAMP"), learning_type, List());
    Text timestamp_name;
    if (timestamp_idx.not_equal(py::int_(-1))) {
        // the label at that position, as the text check_time_col_specified_twice takes
        timestamp_name = zp::convert<Text>(
            df.attr("columns")[timestamp_idx],
            zp::Where::argument("DataHelper.check_time_col_specified_twice", "time_col_name"));
        kCheckTimeColSpecifiedTwice(h, timestamp_idx, timestamp_name, target_idx, target);
        kCheckTimeColSpecifiedTwice(h, timestamp_idx, timestamp_name, feature_idx, feature);
    }

    const bool anomaly = learning(learning_type) == Learning::anomaly;
    // Outside anomaly prediction the label argument is returned as it was given, so the caller may
    // get back a label text instead of a position.
    py::object label_idx = anomaly_label_column;
    if (!anomaly_label_column.is_none() && anomaly)
        label_idx = kGetColsIdx(h, df, one(anomaly_label_column), label_role, learning_type, List());

    if (anomaly) {
        // Conversion has to come before the check for missing values: it makes the column numeric
        // and turns empty texts into the NaN that the check looks for.
        kStr2Float(h, df, target_idx, feature);
        kCheckMissing(h, df, target_idx, py::object(zp::lib::numpy().attr("nan")));
    } else {
        kStr2Float(h, df, target_idx, target);
    }
    // The features that are not also targets: targets [2] and features [1, 2, 3] leave [1, 3]. The
    // shared columns have been converted with the targets.
    py::list supporting;
    for (py::handle f : feature_idx)
        if (!zp::contains(target_idx, f)) supporting.append(f);
    kStr2Float(h, df, supporting, feature);
    py::list label_cols;
    if (!label_idx.is_none()) {
        // A label reference left unresolved (outside anomaly prediction) converts the
        // column it names, if any.
        long pos = resolve_ref(label_idx, py::list(df.attr("columns")));
        // Without a match label_cols stays empty and the conversion below has nothing to do.
        if (pos >= 0) label_cols.append(pos);
        kStr2Float(h, df, label_cols, label_role);
    }
    // The user holdout has the training table's columns: its cells are converted alike,
    // so that the joined table holds numbers in every used column.
    if (!user_holdout_df.is_none()) {
        kStr2Float(h, user_holdout_df, target_idx, anomaly ? feature : target);
        kStr2Float(h, user_holdout_df, supporting, feature);
        if (!label_idx.is_none()) kStr2Float(h, user_holdout_df, label_cols, label_role);
    }

    py::tuple by_time =
        kProcessDataByTimeCol(h, df, user_holdout_df, timestamp_name, learning_type, holdout_size, warn_msg);
    // The limits are applied to the joined table, so training and holdout rows count together.
    // This must follow the sorting, because a table that is too long loses its first rows.
    df = kValidateDataLen(h, py::object(by_time[0]), learning_type, tshirt_size, warn_msg);
    // Returns the full feature_idx, including columns that are targets as well, and not the
    // shortened list used for the conversion.
    return py::make_tuple(df, by_time[1], by_time[2], target_idx, feature_idx, timestamp_idx, label_idx);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Checks and preparation of the input table of a forecasting or anomaly-prediction job.";
    // G must be bound before a method runs, since constants and the DataHelper class itself are
    // looked up through it by name at call time.
    G.bind(m);
    // A constant read through G anywhere above has to be listed here; the compiler does not notice
    // a missing name, which would show only when the code that reads it runs.
    zp::import_names(m, "zentra_ts_libs.utils.constants",
                     {"LEARNING_TYPE_TIMESERIES_FORECASTING", "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION",
                      "TSHIRT_SIZE_SMALL", "TSHIRT_SIZE_MEDIUM", "TSHIRT_SIZE_LARGE", "TSHIRT_SIZE_EXTRA_LARGE",
                      "COLUMN_ROLE_TARGET", "COLUMN_ROLE_FEATURE", "COLUMN_ROLE_SUPPORTING_FEATURE",
                      "COLUMN_ROLE_TIMESTAMP", "COLUMN_ROLE_ANOMALY_LABEL", "ROW", "COLUMN", "MIN", "MAX", "THRESHOLD",
                      "HOLDOUT_MIN", "HOLDOUT_MAX", "HOLDOUT_MAX_RATIO", "INPUT_DATA_LIMITATION", "DataType"});
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});

    zp::ClassBuilder c(m, "DataHelper", {}, "Checks and prepares the input table of a job; see `process_data`.");
    // The entry is static and creates its own instance, so callers need none. The other methods
    // take self and can be called separately, in which case the order kept by process_data is up
    // to the caller.
    c.def_static("process_data",
                 "(df, learning_type, target_columns, feature_columns, timestamp_column, anomaly_label_column, "
                 "holdout_size, user_holdout_df, tshirt_size, warn_msg)",
                 process_data,
                 "Checks the job parameters and the table, resolves the column references to positions and "
                 "returns (df, user_holdout_df, holdout_size, target_column_indexs, feature_column_indexs, "
                 "timestamp_column_idx, anomaly_label_column_idx). Errors are raised with catalogue texts, "
                 "warnings are appended to `warn_msg`; text cells of the used columns are converted in place.");
    c.def(kValidateInputParams);
    c.def(kValidateInputData);
    c.def(kGetColsIdx);
    c.def(kValidateInputDataColNum);
    c.def(kCheckTimeColSpecifiedTwice);
    c.def(kStr2Float);
    c.def(kCheckMissing);
    c.def(kProcessDataByTimeCol);
    c.def(kParseTimeCol);
    c.def(kValidateTimeInterval);
    c.def(kCheckUserHoldoutNewer);
    c.def(kValidateDataLen);
    c.def(kValidateUserHoldoutLen);
    c.def(kCheckUserHoldoutMetadata);
    c.def(kFrac2Words);
    c.finish();
}
