// DataHelper: the checks and preparation of a job's input table before any model
// sees it (parameters, column references, cell values, time column, row limits).
#include <cmath>
#include <optional>

#include "zentra/py/array.hpp"
#include "zentra/py/catalogue.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/type_check.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
using zp::NoneOk;

namespace {

// The module's globals: the constants are imported by name and read at call time.
zp::Globals G;

py::object pandas_types(const char *predicate) {
    static zp::Persistent api;
    if (!api) api = py::module_::import("pandas.api.types");
    return api.obj().attr(predicate);
}

bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_learning_type(py::handle lt, const char *name) { return py::reinterpret_borrow<py::object>(lt).equal(G(name)); }
bool is_forecasting(py::handle lt) { return is_learning_type(lt, "LEARNING_TYPE_TIMESERIES_FORECASTING"); }
bool is_anomaly(py::handle lt) { return is_learning_type(lt, "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION"); }

// Appends a catalogue warning to the caller's list (nothing when the list is None).
void warn(py::handle warn_msg, py::object text) {
    if (warn_msg.is_none()) return;
    warn_msg.attr("append")(text);
}

// A value as a message argument: None would be left out of the text by the catalogue
// and shift the placeholders, so it is shown as "None".
py::object shown(py::handle v) {
    if (v.is_none()) return py::str("None");
    return py::reinterpret_borrow<py::object>(v);
}

py::str str_of(py::handle v) { return py::str(v); }

// str(v) with every leading and trailing double-quote character removed.
py::str unquoted(py::handle v) {
    std::string s = str_of(v).cast<std::string>();
    size_t b = s.find_first_not_of('"');
    if (b == std::string::npos) return py::str("");
    size_t e = s.find_last_not_of('"');
    return py::str(s.substr(b, e - b + 1));
}

// " in the <kind> data": the phrase that names the data set in the time-column messages.
py::object phrase(py::handle data_type) {
    return py::str(" in the ") + data_type.attr("value") + py::str(" data");
}

std::string q(const char *method) { return std::string("DataHelper.") + method; }

bool is_general_error(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Column reference -> position: >= 0 a position, -1 names no column, -2 not a reference.
// Integers (numpy integers included) are positions, strings are labels (the first equal
// label), other real numbers are positions truncated toward zero.
long resolve_ref(py::handle e, const py::list &labels) {
    static zp::Persistent integral, real;
    if (!integral) {
        py::module_ numbers = py::module_::import("numbers");
        integral = numbers.attr("Integral");
        real = numbers.attr("Real");
    }
    const long n = static_cast<long>(labels.size());
    auto in_range = [n](py::handle number) -> long {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || v < 0 || v >= n) return -1;
        return static_cast<long>(v);
    };
    if (PyLong_Check(e.ptr()) || PyObject_IsInstance(e.ptr(), integral.get().ptr()) == 1) {
        PyObject *idx = PyNumber_Index(e.ptr());
        if (!idx) throw py::error_already_set();
        return in_range(py::reinterpret_steal<py::object>(idx));
    }
    if (PyUnicode_Check(e.ptr())) {
        for (long i = 0; i < n; ++i) {
            int eq = PyObject_RichCompareBool(labels[i].ptr(), e.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) return i;
        }
        return -1;
    }
    if (PyFloat_Check(e.ptr()) || PyObject_IsInstance(e.ptr(), real.get().ptr()) == 1) {
        PyObject *t = PyNumber_Long(e.ptr());  // NaN and infinities raise here
        if (!t) throw py::error_already_set();
        return in_range(py::reinterpret_steal<py::object>(t));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return -2;
}

py::list labels_of(py::handle df) { return py::list(df.attr("columns")); }

py::list texts_of(py::handle cols) {
    py::list out;
    for (py::handle c : cols) out.append(str_of(c));
    return out;
}

// ---- parameter checks -------------------------------------------------------------------

void validate_input_params(py::object, py::object learning_type, py::object target_columns,
                           py::object feature_columns, py::object user_holdout_df, py::object tshirt_size) {
    zp::check_type(learning_type, zp::str_type(), "learning_type", q("validate_input_params"), NoneOk::yes);
    zp::check_type(tshirt_size, zp::str_type(), "tshirt_size", q("validate_input_params"), NoneOk::yes);
    py::object F = G("LEARNING_TYPE_TIMESERIES_FORECASTING"), A = G("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION");
    if (!learning_type.equal(F) && !learning_type.equal(A))
        zp::raise_catalogue("VERERIVEZIRU0068E", F + py::str(" or ") + A, str_of(learning_type));
    if (learning_type.equal(F) && target_columns.is_none()) {
        py::object role = G("COLUMN_ROLE_TARGET");
        zp::raise_catalogue("VERERIVEZIRU0092E", role, role);
    }
    if (learning_type.equal(A) && feature_columns.is_none()) {
        py::object role = G("COLUMN_ROLE_FEATURE");
        zp::raise_catalogue("VERERIVEZIRU0092E", role, role);
    }
    if (learning_type.equal(A) && !user_holdout_df.is_none()) zp::raise_catalogue("VERERIVEZIRU0094E");
    const char *sizes[] = {"TSHIRT_SIZE_SMALL", "TSHIRT_SIZE_MEDIUM", "TSHIRT_SIZE_LARGE", "TSHIRT_SIZE_EXTRA_LARGE"};
    for (const char *s : sizes)
        if (tshirt_size.equal(G(s))) return;
    py::object text = py::str("[");
    for (int i = 0; i < 4; ++i) text = text + (i ? py::str(", ") : py::str("")) + G(sizes[i]);
    zp::raise_catalogue("VERERIVEZIRU0103E", str_of(tshirt_size), text + py::str("]"));
}

// ---- column roles and cell values ------------------------------------------------------

py::object get_cols_idx(py::object, py::object df, py::object cols, py::object col_role, py::object learning_type,
                        py::object warn_msg) {
    const std::string where = q("get_cols_idx");
    zp::check_type(cols, zp::list_type(), "cols", where, NoneOk::yes);
    zp::check_type(col_role, zp::str_type(), "col_role", where, NoneOk::yes);
    zp::check_type(learning_type, zp::str_type(), "learning_type", where, NoneOk::yes);
    zp::check_type(warn_msg, zp::list_type(), "warn_msg", where, NoneOk::yes);
    py::list labels = labels_of(df);
    py::list result;
    for (py::handle e : cols) {
        long pos = resolve_ref(e, labels);
        if (pos >= 0) {
            result.append(pos);
        } else if (pos == -1) {
            warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0016W", str_of(e)));
        }
    }
    auto none_found = [&](const char *id) { zp::raise_catalogue(id, col_role, texts_of(cols)); };
    if (col_role.equal(G("COLUMN_ROLE_TARGET"))) {
        if (is_forecasting(learning_type)) {
            if (result.empty()) none_found("VERERIVEZIRU0072E");
        } else if (is_anomaly(learning_type)) {
            result.attr("sort")();
        }
        return result;
    }
    if (col_role.equal(G("COLUMN_ROLE_FEATURE"))) {
        if (is_anomaly(learning_type)) {
            if (result.empty()) none_found("VERERIVEZIRU0072E");
            result.attr("sort")();
        }
        return result;
    }
    if (col_role.equal(G("COLUMN_ROLE_TIMESTAMP")) || col_role.equal(G("COLUMN_ROLE_ANOMALY_LABEL"))) {
        if (result.empty()) none_found("VERERIVEZIRU00104E");
        return result[0];
    }
    return result;
}

void validate_input_data_col_num(py::object, py::object learning_type, py::object tshirt_size,
                                 py::object target_columns, py::object feature_columns) {
    const std::string where = q("validate_input_data_col_num");
    zp::check_type(learning_type, zp::str_type(), "learning_type", where, NoneOk::yes);
    zp::check_type(tshirt_size, zp::str_type(), "tshirt_size", where, NoneOk::yes);
    zp::check_type(target_columns, zp::list_type(), "target_columns", where, NoneOk::yes);
    zp::check_type(feature_columns, zp::list_type(), "feature_columns", where, NoneOk::yes);
    py::list roles;
    size_t count = 0;
    if (is_forecasting(learning_type) && !target_columns.is_none()) {
        roles.append(G("COLUMN_ROLE_TARGET"));
        count = py::len(target_columns);
        size_t n_features = py::len(feature_columns);  // None here is a TypeError
        if (count < n_features) {
            roles.append(G("COLUMN_ROLE_SUPPORTING_FEATURE"));
            count = n_features;
        }
    } else if (is_anomaly(learning_type) && !feature_columns.is_none()) {
        roles.append(G("COLUMN_ROLE_FEATURE"));
        count = py::len(feature_columns);
    }
    py::object limits = G("INPUT_DATA_LIMITATION");
    if (!contains(limits, learning_type) || !contains(limits[learning_type], tshirt_size)) return;
    py::object limit = limits[learning_type][tshirt_size][G("COLUMN")][G("MAX")];
    if (py::int_(count) > limit) zp::raise_catalogue("VERERIVEZIRU0093E", py::str(" and ").attr("join")(roles), str_of(limit));
}

void check_time_col_specified_twice(py::object, py::object time_col_idx, py::object time_col_name,
                                    py::object other_col_idx, py::object col_role) {
    const std::string where = q("check_time_col_specified_twice");
    zp::check_type(time_col_name, zp::str_type(), "time_col_name", where, NoneOk::yes);
    zp::check_type(other_col_idx, zp::list_type(), "other_col_idx", where, NoneOk::yes);
    zp::check_type(col_role, zp::str_type(), "col_role", where, NoneOk::yes);
    for (py::handle i : other_col_idx)
        if (time_col_idx.equal(i)) zp::raise_catalogue("VERERIVEZIRU0074E", str_of(time_col_name), col_role);
}

py::object str2float(py::object, py::object df, py::object col_idx, py::object col_role) {
    const std::string where = q("str2float");
    zp::check_type(col_idx, zp::list_type(), "col_idx", where, NoneOk::yes);
    zp::check_type(col_role, zp::str_type(), "col_role", where, NoneOk::yes);
    py::object is_string = pandas_types("is_string_dtype");
    py::module_ np = py::module_::import("numpy");
    for (py::handle i : col_idx) {
        if (!zp::py_truth(is_string(df.attr("dtypes").attr("iloc")[i]))) continue;
        py::object label = df.attr("columns")[i];
        py::list cells = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]
                             .attr("tolist")();
        const size_t n = cells.size();
        // First pass: the text form of every cell without its surrounding double quotes.
        py::array texts = np.attr("empty")(n, py::arg("dtype") = "object");
        for (size_t r = 0; r < n; ++r) texts[py::int_(r)] = unquoted(cells[r]);
        df.attr("isetitem")(i, texts);
        // Second pass: empty text is NaN, anything else is read as a decimal number.
        zp::f64_array values(static_cast<py::ssize_t>(n));
        double *out = values.mutable_data();
        for (size_t r = 0; r < n; ++r) {
            py::object t = texts[py::int_(r)];
            if (py::len(t) == 0) {
                out[r] = std::nan("");
                continue;
            }
            PyObject *f = PyFloat_FromString(t.ptr());
            if (!f) {
                py::error_already_set err;
                if (!is_general_error(err)) throw err;
                zp::raise_catalogue("VERERIVEZIRU0073E", col_role, shown(label), py::str(err.value()));
            }
            out[r] = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
        }
        df.attr("isetitem")(i, values);
    }
    return df;
}

void check_missing(py::object, py::object df, py::object col_idx, py::object missing_value) {
    zp::check_type(col_idx, zp::list_type(), "col_idx", q("check_missing"), NoneOk::yes);
    py::module_ np = py::module_::import("numpy");
    const bool nan_marker = missing_value.is(np.attr("nan"));
    for (py::handle i : col_idx) {
        py::object column = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        py::object count = nan_marker ? np.attr("isnan")(column.attr("to_numpy")()).attr("sum")()
                                      : column.attr("__eq__")(missing_value).attr("sum")();
        if (count > py::int_(0)) zp::raise_catalogue("VERERIVEZIRU0091E", shown(df.attr("columns")[i]));
    }
}

// ---- data size and holdout checks ------------------------------------------------------

py::object row_limits(py::handle learning_type) { return G("INPUT_DATA_LIMITATION")[learning_type][G("ROW")]; }

py::object frac2words(py::object, py::object ratio) {
    py::object third = py::module_::import("fractions").attr("Fraction")(1, 3);
    if (third.equal(ratio)) return py::str("one third");
    return py::none();
}

void check_user_holdout_metadata(py::object, py::object train_df, py::object holdout_df) {
    py::object n_train = train_df.attr("shape")[py::int_(1)], n_holdout = holdout_df.attr("shape")[py::int_(1)];
    if (n_train.not_equal(n_holdout)) zp::raise_catalogue("VERERIVEZIRU0081E", n_holdout, n_train);
    py::list train_labels = labels_of(train_df), holdout_labels = labels_of(holdout_df);
    if (train_labels.not_equal(holdout_labels)) zp::raise_catalogue("VERERIVEZIRU0082E", holdout_labels, train_labels);
}

py::object validate_input_data(py::object self, py::object df, py::object learning_type, py::object holdout_size,
                               py::object warn_msg, py::object holdout_df) {
    if (df.is_none()) zp::raise_catalogue("VERERIVEZIRU0069E");
    py::int_ n_samples(py::len(df));
    if (!holdout_df.is_none()) {
        self.attr("check_user_holdout_metadata")(df, holdout_df);
        holdout_size = py::int_(py::len(holdout_df));
        if (holdout_size.equal(py::int_(0))) zp::raise_catalogue("VERERIVEZIRU0070E", 0, n_samples);
    } else if (contains(G("INPUT_DATA_LIMITATION"), learning_type)) {
        py::object rows = row_limits(learning_type);
        py::object ratio = rows[G("HOLDOUT_MAX_RATIO")];
        py::object len_threshold = py::int_(n_samples * py::float_(ratio));
        py::object one = py::float_(1.0), zero = py::int_(0);
        if (holdout_size <= zero) zp::raise_catalogue("VERERIVEZIRU0095E", holdout_size);
        py::object round = py::module_::import("builtins").attr("round");
        if (is_anomaly(learning_type)) {
            py::object max_num = rows[G("HOLDOUT_MAX")], min_num = rows[G("HOLDOUT_MIN")];
            if (holdout_size < one && py::int_(holdout_size * n_samples) < min_num)
                zp::raise_catalogue("VERERIVEZIRU0098E", holdout_size, round(min_num / n_samples, 3));
            if (holdout_size > one && holdout_size < min_num)
                zp::raise_catalogue("VERERIVEZIRU0097E", holdout_size, min_num);
            py::object threshold = py::module_::import("builtins").attr("min")(max_num, len_threshold);
            if (holdout_size < one && holdout_size > threshold / n_samples) {
                py::object r = round(threshold / n_samples, 3);
                warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0013W", holdout_size, r, r));
                holdout_size = threshold;
            }
            if (holdout_size > threshold) {
                warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0012W", holdout_size, threshold, threshold));
                holdout_size = threshold;
            }
        } else if (is_forecasting(learning_type)) {
            if (holdout_size > len_threshold)
                zp::raise_catalogue("VERERIVEZIRU0101E", holdout_size, len_threshold, ratio);
            if (holdout_size < py::int_(1) && holdout_size > ratio)
                zp::raise_catalogue("VERERIVEZIRU0102E", holdout_size, ratio);
        }
    }
    // A floating-point value below 1 is a share of the rows, anything else a row count.
    py::object kind = py::module_::import("numpy").attr("asarray")(holdout_size).attr("dtype").attr("kind");
    if (kind.equal(py::str("f")) && holdout_size < py::int_(1)) return py::int_(n_samples * holdout_size);
    return py::int_(holdout_size);
}

py::object validate_data_len(py::object, py::object df, py::object learning_type, py::object tshirt_size,
                             py::object warn_msg) {
    py::int_ df_len(py::len(df));
    py::object limits = G("INPUT_DATA_LIMITATION");
    if (!contains(limits, learning_type)) return df;
    py::object row_min = row_limits(learning_type)[G("MIN")];
    if (is_forecasting(learning_type) && df_len < row_min) zp::raise_catalogue("VERERIVEZIRU0084E", str_of(row_min));
    if (is_anomaly(learning_type) && df_len < row_min) zp::raise_catalogue("VERERIVEZIRU0096E", str_of(row_min));
    if (is_forecasting(learning_type) && df_len <= row_limits(learning_type)[G("THRESHOLD")])
        warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0007W"));
    py::object per_type = limits[learning_type];
    if (contains(per_type, tshirt_size)) {
        py::object row_max = per_type[tshirt_size][G("ROW")][G("MAX")];
        if (df_len > row_max) {
            df = df.attr("tail")(row_max);
            warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0005W", str_of(row_max)));
        }
    }
    return df;
}

py::object validate_user_holdout_len(py::object self, py::object train_df, py::object holdout_df,
                                     py::object learning_type, py::object holdout_size, py::object warn_msg) {
    if (!contains(G("INPUT_DATA_LIMITATION"), learning_type)) return py::make_tuple(holdout_df, holdout_size);
    py::object ratio = row_limits(learning_type)[G("HOLDOUT_MAX_RATIO")];
    py::object len_threshold = py::int_(py::len(train_df) + py::len(holdout_df)) * py::float_(ratio);
    py::object one = py::int_(1);
    const bool fraction = holdout_size < one;
    if ((fraction && holdout_size > ratio) || holdout_size > len_threshold) {
        py::int_ kept(len_threshold);
        holdout_df = holdout_df.attr("head")(kept);
        holdout_size = fraction ? ratio : py::object(kept);
        // The ratio in words ("one third"); a ratio without words is shown as it is, so the
        // warning always has its argument.
        py::object words = self.attr("_frac2words")(ratio);
        warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0006W", words.is_none() ? str_of(ratio) : words));
    }
    return py::make_tuple(holdout_df, holdout_size);
}

// ---- time column -----------------------------------------------------------------------

// Parses every prepared text with `parser`; nullopt when one of them is refused.
std::optional<std::vector<py::object>> parse_all(const std::vector<py::str> &texts, const py::object &parser,
                                                 const py::dict &kwargs) {
    std::vector<py::object> out;
    out.reserve(texts.size());
    for (const py::str &t : texts) {
        try {
            out.push_back(parser(t, **kwargs));
        } catch (py::error_already_set &e) {
            if (!is_general_error(e)) throw;
            return std::nullopt;
        }
    }
    return out;
}

// A text column mixing zone-aware and naive times reads the naive ones as UTC (as a
// naive date-time column is read), so that all the times can be ordered and subtracted.
void naive_as_utc_when_mixed(std::vector<py::object> &times) {
    auto aware = [](const py::object &t) {
        return py::hasattr(t, "utcoffset") && !t.attr("utcoffset")().is_none();
    };
    bool any_aware = false, any_naive = false;
    for (const auto &t : times) (aware(t) ? any_aware : any_naive) = true;
    if (!(any_aware && any_naive)) return;
    py::object utc = py::module_::import("datetime").attr("timezone").attr("utc");
    for (auto &t : times)
        if (!aware(t)) t = t.attr("replace")(py::arg("tzinfo") = utc);
}

void parse_text_times(py::object data_df, py::object time_col) {
    py::list raw = data_df[time_col].attr("tolist")();
    if (raw.empty()) return;
    std::vector<py::str> texts;
    texts.reserve(raw.size());
    for (py::handle v : raw) texts.push_back(unquoted(v));
    py::module_ dp = py::module_::import("dateutil.parser");
    py::object parse = dp.attr("parse"), isoparse = dp.attr("isoparse");
    py::dict strict;
    strict["fuzzy"] = false;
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
    data_df[time_col] = py::module_::import("pandas").attr("Series")(values, py::arg("index") = data_df.attr("index"),
                                                                     py::arg("dtype") = py::none());
}

void parse_time_col(py::object, py::object data_df, py::object time_col, py::object data_type) {
    zp::check_type(time_col, zp::str_type(), "time_col", q("parse_time_col"), NoneOk::yes);
    if (zp::py_truth(data_df[time_col].attr("isna")().attr("any")())) {
        py::list subset;
        subset.append(time_col);
        data_df.attr("dropna")(py::arg("subset") = subset, py::arg("inplace") = true);
    }
    py::object column = data_df[time_col];
    py::object dtype = column.attr("dtype");
    if (zp::py_truth(pandas_types("is_numeric_dtype")(dtype))) return;
    if (zp::py_truth(pandas_types("is_string_dtype")(dtype))) return parse_text_times(data_df, time_col);
    if (zp::py_truth(pandas_types("is_datetime64_any_dtype")(dtype))) {
        // Naive times are read as UTC; zone-aware times are brought to UTC.
        py::object dt = column.attr("dt");
        data_df[time_col] = dt.attr("tz").is_none() ? dt.attr("tz_localize")("UTC") : dt.attr("tz_convert")("UTC");
        return;
    }
    zp::raise_catalogue("VERERIVEZIRU0077E", phrase(data_type));
}

// Gaps between neighbouring time values: seconds for times, the column's own unit for numbers.
std::vector<double> time_gaps(py::object column) {
    py::object dtype = column.attr("dtype");
    std::string kind = dtype.attr("kind").cast<std::string>();
    std::vector<double> gaps;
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
    if (zp::py_truth(pandas_types("is_datetime64_any_dtype")(dtype))) {
        py::array_t<int64_t, py::array::forcecast> ns(py::module_::import("pandas").attr("DatetimeIndex")(column).attr("asi8"));
        auto r = ns.unchecked<1>();
        // Whole microseconds, as a time span's total_seconds counts them.
        for (py::ssize_t i = 1; i < r.shape(0); ++i)
            gaps.push_back(static_cast<double>((r(i) - r(i - 1)) / 1000) / 1e6);
        return gaps;
    }
    py::list values = column.attr("tolist")();
    py::object timedelta = py::module_::import("datetime").attr("timedelta");
    py::object pd_timedelta = py::module_::import("pandas").attr("Timedelta");
    for (size_t i = 1; i < values.size(); ++i) {
        py::object gap = values[i] - values[i - 1];
        py::handle type = py::type::handle_of(gap);
        if (type.is(timedelta) || type.is(pd_timedelta)) gap = gap.attr("total_seconds")();
        double g = PyFloat_AsDouble(gap.ptr());
        if (g == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        gaps.push_back(g);
    }
    return gaps;
}

void validate_time_interval(py::object, py::object df, py::object time_col, py::object warn_msg, py::object data_type) {
    const std::string where = q("validate_time_interval");
    zp::check_type(time_col, zp::str_type(), "time_col", where, NoneOk::yes);
    zp::check_type(warn_msg, zp::list_type(), "warn_msg", where, NoneOk::yes);
    std::vector<double> gaps = time_gaps(df[time_col]);
    // Fewer than two rows have no interval to judge.
    if (gaps.empty()) return;
    long double sum = 0;
    for (double g : gaps) sum += g;
    const long double mean = sum / gaps.size();
    if (mean == 0) zp::raise_catalogue("VERERIVEZIRU0071E", time_col, phrase(data_type));
    // One gap has no spread: only the mean is tested.
    if (gaps.size() < 2) return;
    long double ss = 0;
    for (double g : gaps) ss += (g - mean) * (g - mean);
    const double sd = static_cast<double>(std::sqrt(ss / (gaps.size() - 1)));
    const double cv = 100.0 * sd / static_cast<double>(mean);
    if (cv > 20.0) warn(warn_msg, zp::catalogue_text("VERERIVEZIRU0004W", phrase(data_type)));
}

void check_user_holdout_newer(py::object, py::object train_df, py::object holdout_df, py::object time_col) {
    zp::check_type(time_col, zp::str_type(), "time_col", q("check_user_holdout_newer"), NoneOk::yes);
    py::object last = train_df[time_col].attr("iat")[py::int_(-1)];
    py::object first = holdout_df[time_col].attr("iat")[py::int_(0)];
    if (last > first) zp::raise_catalogue("VERERIVEZIRU0087E");
}

bool has_repeats(py::handle df, py::handle time_col) {
    return zp::py_truth(df[time_col].attr("duplicated")().attr("any")());
}

py::object process_data_by_time_col(py::object self, py::object df, py::object holdout_df, py::object time_col,
                                    py::object learning_type, py::object holdout_size, py::object warn_msg) {
    const std::string where = q("process_data_by_time_col");
    zp::check_type(time_col, zp::str_type(), "time_col", where, NoneOk::yes);
    zp::check_type(learning_type, zp::str_type(), "learning_type", where, NoneOk::yes);
    zp::check_type(warn_msg, zp::list_type(), "warn_msg", where, NoneOk::yes);
    py::object data_type = G("DataType");
    if (!time_col.is_none()) {
        if (has_repeats(df, time_col)) zp::raise_catalogue("VERERIVEZIRU0075E");
        if (holdout_df.is_none()) {
            self.attr("parse_time_col")(df, time_col, data_type.attr("INPUT"));
        } else {
            self.attr("parse_time_col")(df, time_col, data_type.attr("TRAINING"));
            self.attr("parse_time_col")(holdout_df, time_col, data_type.attr("HOLDOUT"));
        }
        // Times written differently in the text can still be one and the same time.
        if (has_repeats(df, time_col)) zp::raise_catalogue("VERERIVEZIRU0075E");
        df = df.attr("sort_values")(py::arg("by") = time_col);
        self.attr("validate_time_interval")(df, time_col, warn_msg, data_type.attr("INPUT"));
        if (holdout_df.is_none()) return py::make_tuple(df, py::none(), holdout_size);
        // Rows without a time have left the holdout: its length is what remains of it.
        py::int_ holdout_rows(py::len(holdout_df));
        if (holdout_rows.equal(py::int_(0))) zp::raise_catalogue("VERERIVEZIRU0070E", 0, py::int_(py::len(df)));
        if (holdout_size > holdout_rows) holdout_size = holdout_rows;
        holdout_df = holdout_df.attr("sort_values")(py::arg("by") = time_col);
        self.attr("check_user_holdout_newer")(df, holdout_df, time_col);
        self.attr("validate_time_interval")(holdout_df, time_col, warn_msg, data_type.attr("HOLDOUT"));
    } else if (holdout_df.is_none()) {
        return py::make_tuple(df, holdout_df, holdout_size);
    }
    py::tuple capped = self.attr("validate_user_holdout_len")(df, holdout_df, learning_type, holdout_size, warn_msg);
    holdout_df = capped[0];
    holdout_size = capped[1];
    py::list frames;
    frames.append(df);
    frames.append(holdout_df);
    df = py::module_::import("pandas").attr("concat")(frames, py::arg("ignore_index") = true, py::arg("sort") = false);
    return py::make_tuple(df, holdout_df, holdout_size);
}

// ---- the entry -------------------------------------------------------------------------

// A column argument as a list of references: -1 is none, one reference a list of it.
py::object as_reference_list(py::object value) {
    if (PyList_Check(value.ptr())) return value;
    static zp::Persistent sequences;
    if (!sequences)
        sequences = py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyTuple_Type)),
                                   py::module_::import("numpy").attr("ndarray"),
                                   py::module_::import("pandas").attr("Index"));
    if (PyObject_IsInstance(value.ptr(), sequences.get().ptr()) == 1) return py::list(value);
    if (value.equal(py::int_(-1))) return py::list();
    py::list one;
    one.append(value);
    return one;
}

py::list one(py::handle v) {
    py::list l;
    l.append(v);
    return l;
}

py::object process_data(py::object df, py::object learning_type, py::object target_columns,
                        py::object feature_columns, py::object timestamp_column, py::object anomaly_label_column,
                        py::object holdout_size, py::object user_holdout_df, py::object tshirt_size,
                        py::object warn_msg) {
    const std::string where = q("process_data");
    zp::check_type(learning_type, zp::str_type(), "learning_type", where, NoneOk::yes);
    zp::check_type(tshirt_size, zp::str_type(), "tshirt_size", where, NoneOk::yes);
    zp::check_type(warn_msg, zp::list_type(), "warn_msg", where, NoneOk::yes);

    py::object h = G("DataHelper")();
    h.attr("validate_input_params")(learning_type, target_columns, feature_columns, user_holdout_df, tshirt_size);
    target_columns = as_reference_list(target_columns);
    feature_columns = as_reference_list(feature_columns);
    holdout_size = h.attr("validate_input_data")(df, learning_type, holdout_size, warn_msg, user_holdout_df);

    py::object target_idx = h.attr("get_cols_idx")(df, target_columns, G("COLUMN_ROLE_TARGET"), learning_type);
    py::object feature_idx = h.attr("get_cols_idx")(df, feature_columns, G("COLUMN_ROLE_FEATURE"), learning_type,
                                                    py::arg("warn_msg") = warn_msg);
    h.attr("validate_input_data_col_num")(learning_type, tshirt_size, target_idx, feature_idx);

    py::object timestamp_idx = py::int_(-1);
    if (!timestamp_column.is_none() && timestamp_column.not_equal(py::int_(-1)))
        timestamp_idx = h.attr("get_cols_idx")(df, one(timestamp_column), G("COLUMN_ROLE_TIMESTAMP"), learning_type);
    py::object timestamp_name = py::none();
    if (timestamp_idx.not_equal(py::int_(-1))) {
        timestamp_name = df.attr("columns")[timestamp_idx];
        h.attr("check_time_col_specified_twice")(timestamp_idx, timestamp_name, target_idx, G("COLUMN_ROLE_TARGET"));
        h.attr("check_time_col_specified_twice")(timestamp_idx, timestamp_name, feature_idx, G("COLUMN_ROLE_FEATURE"));
    }

    const bool anomaly = is_anomaly(learning_type);
    py::object label_idx = anomaly_label_column;
    if (!anomaly_label_column.is_none() && anomaly)
        label_idx = h.attr("get_cols_idx")(df, one(anomaly_label_column), G("COLUMN_ROLE_ANOMALY_LABEL"), learning_type);

    if (anomaly) {
        h.attr("str2float")(df, target_idx, G("COLUMN_ROLE_FEATURE"));
        h.attr("check_missing")(df, target_idx);
    } else {
        h.attr("str2float")(df, target_idx, G("COLUMN_ROLE_TARGET"));
    }
    py::list supporting;
    for (py::handle f : feature_idx)
        if (!contains(target_idx, f)) supporting.append(f);
    h.attr("str2float")(df, supporting, G("COLUMN_ROLE_FEATURE"));
    py::list label_cols;
    if (!label_idx.is_none()) {
        // A label reference left unresolved (outside anomaly prediction) converts the
        // column it names, if any.
        long pos = resolve_ref(label_idx, labels_of(df));
        if (pos >= 0) label_cols.append(pos);
        h.attr("str2float")(df, label_cols, G("COLUMN_ROLE_ANOMALY_LABEL"));
    }
    // The user holdout has the training table's columns: its cells are converted alike,
    // so that the joined table holds numbers in every used column.
    if (!user_holdout_df.is_none()) {
        h.attr("str2float")(user_holdout_df, target_idx, G(anomaly ? "COLUMN_ROLE_FEATURE" : "COLUMN_ROLE_TARGET"));
        h.attr("str2float")(user_holdout_df, supporting, G("COLUMN_ROLE_FEATURE"));
        if (!label_idx.is_none()) h.attr("str2float")(user_holdout_df, label_cols, G("COLUMN_ROLE_ANOMALY_LABEL"));
    }

    py::tuple by_time = h.attr("process_data_by_time_col")(df, user_holdout_df, timestamp_name, learning_type,
                                                           holdout_size, warn_msg);
    df = by_time[0];
    user_holdout_df = by_time[1];
    holdout_size = by_time[2];
    df = h.attr("validate_data_len")(df, learning_type, tshirt_size, warn_msg);
    return py::make_tuple(df, user_holdout_df, holdout_size, target_idx, feature_idx, timestamp_idx, label_idx);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Checks and preparation of the input table of a forecasting or anomaly-prediction job.";
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.utils.constants",
                     {"LEARNING_TYPE_TIMESERIES_FORECASTING", "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION",
                      "TSHIRT_SIZE_SMALL", "TSHIRT_SIZE_MEDIUM", "TSHIRT_SIZE_LARGE", "TSHIRT_SIZE_EXTRA_LARGE",
                      "COLUMN_ROLE_TARGET", "COLUMN_ROLE_FEATURE", "COLUMN_ROLE_SUPPORTING_FEATURE",
                      "COLUMN_ROLE_TIMESTAMP", "COLUMN_ROLE_ANOMALY_LABEL", "ROW", "COLUMN", "MIN", "MAX", "THRESHOLD",
                      "HOLDOUT_MIN", "HOLDOUT_MAX", "HOLDOUT_MAX_RATIO", "INPUT_DATA_LIMITATION", "DataType"});
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});

    zp::ClassBuilder c(m, "DataHelper", {}, "Checks and prepares the input table of a job; see `process_data`.");
    c.def_static("process_data",
                 "(df, learning_type, target_columns, feature_columns, timestamp_column, anomaly_label_column, "
                 "holdout_size, user_holdout_df, tshirt_size, warn_msg)",
                 &process_data,
                 "Checks the job parameters and the table, resolves the column references to positions and "
                 "returns (df, user_holdout_df, holdout_size, target_column_indexs, feature_column_indexs, "
                 "timestamp_column_idx, anomaly_label_column_idx). Errors are raised with catalogue texts, "
                 "warnings are appended to `warn_msg`; text cells of the used columns are converted in place.");
    c.def("validate_input_params", "(self, learning_type, target_columns, feature_columns, user_holdout_df, tshirt_size)",
          &validate_input_params, "Checks the learning type, the required column argument, the user holdout and the size class.");
    c.def("validate_input_data", "(self, df, learning_type, holdout_size, warn_msg, holdout_df=None)",
          &validate_input_data, "Settles the holdout length in rows against the holdout limits.");
    c.def("get_cols_idx", "(self, df, cols, col_role, learning_type, warn_msg=None)", &get_cols_idx,
          "Resolves column references (positions or labels) to positions by the rules of the column role.");
    c.def("validate_input_data_col_num", "(self, learning_type, tshirt_size, target_columns=None, feature_columns=None)",
          &validate_input_data_col_num, "Checks the number of columns in use against the column limit.");
    c.def("check_time_col_specified_twice", "(self, time_col_idx, time_col_name, other_col_idx, col_role)",
          &check_time_col_specified_twice, "Rejects a time column that is also listed in `other_col_idx`.");
    c.def("str2float", "(self, df, col_idx, col_role)", &str2float,
          "Converts the text columns at the given positions to floats, in place; returns `df`.");
    c.def("check_missing", "(self, df, col_idx, missing_value=@0)", &check_missing,
          "Rejects the table when a column at the given positions holds a missing value.",
          zp::Defaults{py::module_::import("numpy").attr("nan")});
    c.def("process_data_by_time_col", "(self, df, holdout_df, time_col, learning_type, holdout_size, warn_msg)",
          &process_data_by_time_col,
          "Parses and orders the time column, checks the sampling interval and joins a user holdout after "
          "the training rows; returns (df, holdout_df, holdout_size).");
    c.def("parse_time_col", "(self, data_df, time_col, data_type)", &parse_time_col,
          "Drops rows without a time and turns the time column into ordered values, in place.");
    c.def("validate_time_interval", "(self, df, time_col, warn_msg, data_type)", &validate_time_interval,
          "Warns when the gaps between times vary by more than 20 %.");
    c.def("check_user_holdout_newer", "(self, train_df, holdout_df, time_col)", &check_user_holdout_newer,
          "Rejects a holdout that starts before the end of the training data.");
    c.def("validate_data_len", "(self, df, learning_type, tshirt_size, warn_msg)", &validate_data_len,
          "Checks the row count against the row limits and keeps the last rows of a longer table.");
    c.def("validate_user_holdout_len", "(self, train_df, holdout_df, learning_type, holdout_size, warn_msg)",
          &validate_user_holdout_len, "Caps a user holdout at the holdout share of all rows.");
    c.def("check_user_holdout_metadata", "(self, train_df, holdout_df)", &check_user_holdout_metadata,
          "Rejects a user holdout whose columns differ from the training table's.");
    c.def("_frac2words", "(self, ratio)", &frac2words, "\"one third\" for the exact ratio 1/3, else None.");
    c.finish();
}
