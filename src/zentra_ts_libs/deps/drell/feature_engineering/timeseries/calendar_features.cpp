// One-hot calendar features of a time column: year, month, day, hour, minute, second, ISO
// week, quarter, day of week, day of year and a working-day flag, each value one indicator
// column fitted by scikit-learn's one-hot encoder.
//
// The per-value methods are the extension points: while a class keeps this module's own, a
// naive date-time column is decomposed in one C++ pass over its nanosecond ticks; a subclass
// that overrides one gets it called on every element, as the data frame's `apply` would.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/params.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The helpers reach numpy and pandas through this object under the names np and pd. The module
// body binds it and registers both names, so nothing here may use it earlier.
zp::Globals G;
const zp::LazyAttr kOneHotEncoder{"sklearn.preprocessing", "OneHotEncoder"};

// fit accepts exactly these names. Each one needs a column built by intermediate, from kFields or
// from the separate isWeekDay step; a name added only here would pass the check and then fail at
// the column selection.
constexpr const char *kSupported[] = {"Year",       "Month",   "Day",       "Hour",      "Minute",   "Second",
                                      "WeekofYear", "Quarter", "DayofWeek", "DayofYear", "isWeekDay"};
constexpr const char *kUnsupported =
    "DateTimeFeatureExtractor cannot extrct some features given in init argument. Please call _supported_features "
    "to obtain list of supported features";

// Builds a new list on each call, so changing one result does not alter another.
py::object default_features() {
    py::list l;
    for (const char *f : {"Year", "Month", "Quarter", "isWeekDay"}) l.append(f);
    return l;
}

struct Params {
    py::object time_id, features;
    template <class D>
    static void declare(D &d) {
        d.param("time_id", &Params::time_id, zp::required,
                "The time column: a label for a data frame, a 0-based position for an array.");
        d.param("features", &Params::features, zp::fresh(default_features, default_features()),
                "Calendar features to encode, in output order (a name may repeat).");
    }
};

// ---- calendar fields of nanosecond ticks (proleptic Gregorian, UTC wall clock)

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kDayNs = 86'400'000'000'000LL;

// Integer division in C++ rounds toward zero, which is wrong for times before 1970. For a = -1 and
// b = 7 the quotient is 0 and the correction gives -1. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
    std::int64_t year;
    int month, day;
};
// Turns a count of days since 1970-01-01 into a date. It counts years from 1 March, so that a leap
// day is the last day of its year and month lengths follow one formula. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, hence 1 January 1970.
Civil civil_from_days(std::int64_t z) {
    // Moves the origin from 1970-01-01 to 0000-03-01, the start of a 400-year cycle.
    z += 719468;
    // The Gregorian calendar repeats every 400 years, which is 146097 days. Rounding down keeps
    // doe within 0 to 146096 for negative z too, so the cast to unsigned loses nothing.
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters only on the final day
    // of the cycle: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0 to February as 11.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began in the previous calendar
    // year, so they need one year added back.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}
// The inverse of civil_from_days, used to find 1 January of a year. For 1970-01-01 the year
// becomes 1969, doy is 306 and doe is 135080, and 4 * 146097 + 135080 - 719468 = 0. The month and
// day are not checked.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
// Day of the week, Monday 0 (1970-01-01 was a Thursday).
int weekday(std::int64_t days) { return static_cast<int>(days + 3 - floor_div(days + 3, 7) * 7); }
bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The working-day flag has no entry because it is derived from the finished DayofWeek column and
// not from the ticks.
enum class Field { Year, Month, Day, Hour, Minute, Second, Week, Quarter, DayOfWeek, DayOfYear };

// Returns a double so that the integer and the NaN-capable column can share it; the values are
// small whole numbers, so casting back is exact. The caller must filter out kNaT first.
double field_of(std::int64_t ns, Field f) {
    // Rounding down keeps in_day non-negative before 1970 as well: ns = -1 gives day -1 and
    // 86399999999999 ns into it, which is 23:59:59 on 31 December 1969.
    const std::int64_t days = floor_div(ns, kDayNs), in_day = ns - days * kDayNs;
    const Civil c = civil_from_days(days);
    switch (f) {
    case Field::Year: return static_cast<double>(c.year);
    case Field::Month: return c.month;
    case Field::Day: return c.day;
    case Field::Hour: return static_cast<double>(in_day / 3'600'000'000'000LL);
    // Counts whole minutes since midnight, then drops the full hours: 01:30 is minute 90, and 90 %
    // 60 = 30.
    case Field::Minute: return static_cast<double>(in_day / 60'000'000'000LL % 60);
    case Field::Second: return static_cast<double>(in_day / 1'000'000'000LL % 60);
    // April gives 3 / 3 + 1 = 2 and December gives 11 / 3 + 1 = 4.
    case Field::Quarter: return (c.month - 1) / 3 + 1;
    case Field::DayOfWeek: return weekday(days);
    case Field::DayOfYear: return static_cast<double>(days - days_from_civil(c.year, 1, 1) + 1);
    case Field::Week: {
        // ISO 8601: the week holding the Thursday of this week, counted in that Thursday's year
        const std::int64_t thursday = days - weekday(days) + 3;
        // The Thursday's own year must be used, since it can differ from c.year. Friday 2021-01-01
        // has its Thursday on 2020-12-31, 365 days after 1 January 2020, so the week is 365 / 7 +
        // 1 = 53.
        const Civil t = civil_from_days(thursday);
        return static_cast<double>((thursday - days_from_civil(t.year, 1, 1)) / 7 + 1);
    }
    }
    // The switch returns for each enumerator, so this only gives the function a value on every
    // path.
    return 0;
}

// ---- per-value methods

py::object field(py::object x, const char *name) { return x.attr(name); }
// This and the following accessors are the element-wise counterparts of field_of. Both routes have
// to give the same numbers, because the column's type and the subclass decide which one runs.
py::object year_features(py::object, py::object x) { return field(x, "year"); }
py::object month_features(py::object, py::object x) { return field(x, "month"); }
py::object day_features(py::object, py::object x) { return field(x, "day"); }
py::object hour_features(py::object, py::object x) { return field(x, "hour"); }
py::object minute_features(py::object, py::object x) { return field(x, "minute"); }
py::object second_features(py::object, py::object x) { return field(x, "second"); }
// weekofyear, quarter, dayofweek and dayofyear are attributes of a pandas time stamp that a plain
// Python datetime lacks, so x has to be the pandas kind.
py::object weekofyear_features(py::object, py::object x) { return field(x, "weekofyear"); }
py::object quarter_features(py::object, py::object x) { return field(x, "quarter"); }
py::object dayofweek_features(py::object, py::object x) { return field(x, "dayofweek"); }
py::object dayofyear_features(py::object, py::object x) { return field(x, "dayofyear"); }
// Unlike its siblings this takes a day number and not a time stamp, because intermediate applies
// it to the DayofWeek column. Friday, 4, gives 1 and Saturday, 5, gives 0.
py::object is_week_day(py::object, py::object x) {
    return py::int_(zp::py_ge(x, py::int_(5)) ? 0 : 1);
}

// These objects serve twice: the module registers them on the class, and intermediate asks the
// same objects whether an instance still runs them. Their addresses are held in kFields, so they
// have to outlive it.
const zp::Method kWeek{"_weekofyear_features", "(self, x)", weekofyear_features,
                       "The time stamp's ISO 8601 week number (missing for a missing stamp)."};
const zp::Method kMonth{"_month_features", "(self, x)", month_features, "The time stamp's month."};
const zp::Method kDay{"_day_features", "(self, x)", day_features, "The time stamp's day of the month."};
const zp::Method kYearM{"_year_features", "(self, x)", year_features, "The time stamp's year."};
const zp::Method kHour{"_hour_features", "(self, x)", hour_features, "The time stamp's hour."};
const zp::Method kMinute{"_minute_features", "(self, x)", minute_features, "The time stamp's minute."};
const zp::Method kSecond{"_second_features", "(self, x)", second_features, "The time stamp's second."};
const zp::Method kDayOfWeek{"_dayofweek_features", "(self, x)", dayofweek_features,
                            "The time stamp's day of the week, Monday 0 to Sunday 6."};
const zp::Method kDayOfYear{"_dayofyear_features", "(self, x)", dayofyear_features,
                            "The time stamp's day of the year, 1 January is 1."};
const zp::Method kQuarter{"_quarter_features", "(self, x)", quarter_features, "The time stamp's quarter."};
const zp::Method kIsWeekDay{"_isWeekDay_features", "(self, x)", is_week_day,
                            "0 when the day-of-week number x is 5 or more (Saturday, Sunday), else 1 (so a missing "
                            "day gives 1)."};

// Ties one output column to its overridable method and to the native field that stands in for that
// method.
struct FieldColumn {
    const char *name;
    const zp::MethodBase *method;
    Field field;
};
// intermediate adds the columns in this order. DayofWeek must stay in the table even if a caller
// does not request it, because the working-day flag is computed from it.
const FieldColumn kFields[] = {{"Year", &kYearM, Field::Year},
                               {"Month", &kMonth, Field::Month},
                               {"Day", &kDay, Field::Day},
                               {"Hour", &kHour, Field::Hour},
                               {"Minute", &kMinute, Field::Minute},
                               {"Second", &kSecond, Field::Second},
                               {"WeekofYear", &kWeek, Field::Week},
                               {"Quarter", &kQuarter, Field::Quarter},
                               {"DayofWeek", &kDayOfWeek, Field::DayOfWeek},
                               {"DayofYear", &kDayOfYear, Field::DayOfYear}};

// A naive datetime64[ns] column: its ticks (NaT as the smallest int64), else nothing.
bool naive_ticks(py::handle column, std::vector<std::int64_t> &ticks) {
    // Only this exact type qualifies. Time-zone-aware columns and other resolutions go through the
    // element-wise route, and ticks is then left as it was.
    if (py::str(column.attr("dtype")).cast<std::string>() != "datetime64[ns]") return false;
    // The view reinterprets the stamps as integers without converting them. A column taken from a
    // frame may be strided, and the flat read in the next step needs contiguous memory.
    py::array_t<std::int64_t> v = G("np").attr("ascontiguousarray")(column.attr("to_numpy")().attr("view")("int64"));
    ticks.assign(v.data(), v.data() + v.size());
    return true;
}

// The column of one field: int64 when every stamp is present, float64 (NaN) otherwise, as the
// element-wise route gives.
py::object field_column(const std::vector<std::int64_t> &ticks, Field f, py::handle index) {
    bool missing = false;
    // The whole column is scanned first because one missing stamp decides the type of all its
    // values: an integer array cannot hold NaN.
    for (auto t : ticks) missing |= t == kNaT;
    const auto n = static_cast<py::ssize_t>(ticks.size());
    py::object values;
    if (missing) {
        py::array_t<double> a(n);
        double *p = a.mutable_data();
        // The sentinel must not reach field_of, which would treat it as a real moment.
        for (py::ssize_t i = 0; i < n; ++i) p[i] = ticks[i] == kNaT ? NAN : field_of(ticks[i], f);
        values = a;
    } else {
        py::array_t<std::int64_t> a(n);
        std::int64_t *p = a.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) p[i] = static_cast<std::int64_t>(field_of(ticks[i], f));
        values = a;
    }
    // pandas aligns an assigned Series by label. Without the frame's own index, rows labelled 5
    // and 9 would find no match among 0 and 1 and would turn into NaN.
    return G("pd").attr("Series")(values, py::arg("index") = index);
}

py::list supported_features(py::object) {
    py::list l;
    for (const char *f : kSupported) l.append(f);
    return l;
}

// Builds every calendar column whatever features asks for, then selects. fit and transform both go
// through it, so the encoder is given columns made in the same way each time.
py::object intermediate(py::object self, py::object X) {
    py::object time_id = self.attr("time_id");
    py::object sample = X.attr("copy")();
    // Text is parsed here as well, and a value pandas cannot read as a time raises.
    sample[time_id] = G("pd").attr("to_datetime")(sample[time_id]);
    std::vector<std::int64_t> ticks;
    for (const FieldColumn &fc : kFields) {
        py::object column = sample[time_id];  // read afresh: an earlier field may have replaced it
        // The fast route needs both conditions: no override, and a column of plain nanosecond
        // stamps. Asking about the override first avoids extracting ticks that would not be used.
        // ticks is refilled for each field.
        if (fc.method->runs_own(self) && naive_ticks(column, ticks))
            sample[py::str(fc.name)] = field_column(ticks, fc.field, sample.attr("index"));
        else
            sample[py::str(fc.name)] = column.attr("apply")(fc.method->bound(self));
    }
    // Read back from the table, so an overridden _dayofweek_features also determines the
    // working-day flag.
    py::object dow = sample[py::str("DayofWeek")];
    if (kIsWeekDay.runs_own(self)) {
        // NaN >= 5 is false, so a missing day gets 1 here just as in is_week_day. The cast fixes
        // the width, since NumPy's default integer is not 64 bits on every platform.
        py::object flag = G("np").attr("where")(dow.attr("__ge__")(5), 0, 1).attr("astype")("int64");
        sample[py::str("isWeekDay")] = G("pd").attr("Series")(flag, py::arg("index") = sample.attr("index"));
    } else {
        sample[py::str("isWeekDay")] = dow.attr("apply")(kIsWeekDay.bound(self));
    }
    // pandas reads a list as several column names but a tuple as a single label, so features
    // should be a list.
    return sample[self.attr("features")];
}
const zp::Method kIntermediate{"_generate_intermediate_features", "(self, X)", intermediate,
                               "X's time column as a time stamp (pandas to_datetime, numbers as nanoseconds), the "
                               "eleven calendar fields computed from it, and the columns named in features, in order; "
                               "rows and labels of X. X itself is not changed."};

bool is_array(py::handle X) {
    return py::isinstance(X, G("np").attr("ndarray")) || py::isinstance(X, G("np").attr("generic"));
}

// An array as a frame with the columns c_0, c_1, ...
py::object as_c_frame(py::object X) {
    // pandas may let the frame share the array's memory. intermediate copies before it writes, so
    // the caller's array keeps its values.
    py::object frame = G("pd").attr("DataFrame")(X);
    py::list names;
    // An array with three columns gets c_0, c_1 and c_2; a one-dimensional array becomes the
    // single column c_0.
    for (py::handle c : frame.attr("columns")) names.append("c_" + py::str(c).cast<std::string>());
    frame.attr("columns") = names;
    return frame;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    // An empty search text would match at each position without moving forward, and the loop would
    // not end.
    if (from.empty()) return s;
    std::string out;
    std::size_t pos = 0, hit;
    while ((hit = s.find(from, pos)) != std::string::npos) {
        out.append(s, pos, hit - pos).append(to);
        // The search resumes behind the match, so inserted text is not searched again, even if it
        // contains the search text.
        pos = hit + from.size();
    }
    return out.append(s, pos, std::string::npos);
}

py::object fit(py::object self, py::object X, py::object y, py::kwargs) {
    py::object features = self.attr("features");
    // Calls the C++ function directly, so a subclass that overrides _supported_features does not
    // change what is accepted here.
    py::object supported = zentra::py::import_module("builtins").attr("set")(supported_features(self));
    // The names are checked before any attribute is written, so an unsupported one leaves time_id
    // and an earlier encoder unchanged.
    for (py::handle f : features)
        if (!supported.contains(f)) zp::raise(PyExc_Exception, kUnsupported);
    if (is_array(X)) {
        X = as_c_frame(X);
        // prefixed once: a time_id that already names a c_ column (a refit, a clone of a fitted
        // extractor) stays as it is
        py::object time_id = self.attr("time_id");
        // Position 0 becomes "c_0", the label intermediate then looks up. This rewrites the
        // constructor parameter itself, and a later transform of an array depends on it.
        if (!py::list(X.attr("columns")).contains(time_id))
            self.attr("time_id") = py::str("c_" + py::str(time_id).cast<std::string>());
    }
    py::object table = kIntermediate(self, X);
    // Dense output is needed because transform wraps the result in a data frame or returns it as a
    // bare array.
    py::object enc = kOneHotEncoder()(py::arg("handle_unknown") = "ignore", py::arg("sparse_output") = false);
    enc.attr("fit")(table);
    py::list names;
    py::list feature_list(features);
    std::size_t i = 0;
    // The encoder keeps one category array per input column, in column order, so i also indexes
    // feature_list and the names line up with the output columns. Categories 2020 and 2021 of Year
    // in first place become x0_2020 and x0_2021, then Year_2020 and Year_2021. If fit saw a
    // missing stamp the years are floats, giving Year_2020.0 and Year_nan.
    for (py::handle categories : enc.attr("categories_")) {
        const std::string prefix = "x" + std::to_string(i);
        const std::string feature = py::str(feature_list[i]).cast<std::string>();
        for (py::handle cat : categories)
            names.append(replace_all(prefix + "_" + py::str(cat).cast<std::string>(), prefix, feature));
        ++i;
    }
    // Stored only after everything above succeeded, so a failing refit keeps the previous encoder
    // and names together.
    self.attr("enc") = enc;
    self.attr("clmName") = names;
    return self;
}

// Requires an earlier fit for enc and clmName. Array input is looked up by c_ names, so time_id
// must hold such a name, as it does after a fit on an array.
py::object transform(py::object self, py::object X, py::kwargs) {
    const bool array = is_array(X);
    if (array) X = as_c_frame(X);
    py::object table = kIntermediate(self, X);
    py::object encoded = self.attr("enc").attr("transform")(table);
    if (array) return encoded;
    // The index of X is not carried over, so joining this frame to X has to go by position.
    return G("pd").attr("DataFrame")(encoded, py::arg("columns") = self.attr("clmName"));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "One-hot encoded calendar features of a time column.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}, {"pd", "pandas"}});
    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "DateTimeFeatureExtractor", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                       "One-hot encoded calendar features of the time column time_id: fit learns the values each "
                       "feature of `features` takes; transform returns only their 0/1 indicator columns (named "
                       "feature_value, e.g. Year_2020), a frame indexed 0 .. n-1 for a frame, a bare array for an "
                       "array. Whole numbers in the time column count nanoseconds since 1970 (so seconds since the "
                       "epoch give the year 1970). A fit on an array names its columns c_0, c_1, ... and sets "
                       "time_id to the c_ name of the given position.");
    c.init<Params>();
    c.def("_supported_features", "(self)", supported_features, "The eleven supported feature names, in order.");
    c.def(kWeek);
    c.def(kMonth);
    c.def(kDay);
    c.def(kYearM);
    c.def(kHour);
    c.def(kMinute);
    c.def(kSecond);
    c.def(kDayOfWeek);
    c.def(kDayOfYear);
    c.def(kQuarter);
    c.def(kIsWeekDay);
    c.def(kIntermediate);
    c.def("fit", "(self, X, y=None, **kwargs)", fit,
          "Checks features, fits the one-hot encoder (unknown values ignored, dense output) on the intermediate "
          "table and stores it as enc and the output names as clmName; returns the extractor.");
    c.def("transform", "(self, X, **kwargs)", transform,
          "The indicator columns of X's calendar values (all zero in a feature's block for a value fit did not see).");
    c.finish();
}
