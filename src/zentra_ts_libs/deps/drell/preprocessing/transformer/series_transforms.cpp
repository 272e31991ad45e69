// Function transforms of series values (log, reciprocal, square root, Anscombe, Fisher and
// the mean-based ones) and the two min-max scalers of the forecasting stage lists.
//
// Every transform works per column with statistics of the training table and maps forecasts
// back with `inverse_transform`: a forecast table of P blocks of T target columns, column j
// with the statistics of target j mod T. Values outside a transform's domain are refused
// with a ValueError (NaN passes through), so a search path fails instead of forecasting NaN.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "transformer.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kIsFitted{"sklearn.utils.validation", "check_is_fitted"};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Selects the formula in the shared functions below. The value travels as an integer in the class
// attribute _kind and is cast back by kind_of, so it belongs to the class and not to the fitted
// instance.
enum class Kind { log, reciprocal, sqrt, anscombe, fisher, mean_division, mean_subtraction, mean_division_log,
                  mean_subtraction_log, min_max };

// One row per Python class: its name, its formula and the start of its docstring.
struct Transform {
    const char *cls;
    Kind kind;
    const char *doc;
};

// define_series_transforms builds one class from each row. min_max is absent because
// TSMinMaxScaler is defined separately, with its own text.
const Transform kTransforms[] = {
    {"Log", Kind::log, "log(1 + x), for values above -1; inverse exp(y) - 1."},
    {"Reciprocal", Kind::reciprocal, "1 / (1 + x), for values above -1 (finite at 0); inverse 1 / y - 1."},
    {"Sqrt", Kind::sqrt, "sqrt(x), for values of at least 0; inverse y * y (negative forecasts read as 0)."},
    {"Anscombe", Kind::anscombe,
     "2 sqrt(x + 3/8), for values of at least -3/8; inverse (y / 2)^2 - 3/8 (negative forecasts read as 0)."},
    {"Fisher", Kind::fisher,
     "atanh((x - c) / h), c the middle of the training range widened to hold 0 and h its width (1 when it "
     "is empty), so training values map into [-0.5, 0.5]; values that map outside (-1, 1) are refused; inverse "
     "tanh(y) h + c."},
    {"MeanDivision", Kind::mean_division, "x / m, m the training mean (not 0); inverse y m."},
    {"MeanSubtraction", Kind::mean_subtraction, "x - m, m the training mean; inverse y + m."},
    {"MeanDivisionLog", Kind::mean_division_log,
     "log(1 + x / m), m the training mean (not 0), for x / m above -1; inverse (exp(y) - 1) m."},
    {"MeanSubtractionLog", Kind::mean_subtraction_log,
     "log(1 + x) - l, l the training mean of log(1 + x), for values above -1; inverse exp(y + l) - 1."},
};

// ------------------------------------------------------------------ per-value maps

bool in_domain(Kind k, double x, double a) {
    // Only mean_division_log reads a, the training mean; the other kinds ignore it. Comparisons
    // with NaN are false, so callers let NaN through before asking.
    switch (k) {
        case Kind::log:
        case Kind::reciprocal:
        case Kind::mean_subtraction_log: return x > -1.0;
        case Kind::sqrt: return x >= 0.0;
        case Kind::anscombe: return x >= -0.375;
        // The ratio decides, not the sign of x: with a mean of -2, x = -5 gives 2.5 and is
        // accepted, while x = 3 gives -1.5 and is refused.
        case Kind::mean_division_log: return x / a > -1.0;
        // Fisher also ends here, although it has a limited domain; transform_table catches its
        // violations through the non-finite result of atanh.
        default: return true;
    }
}

// Wording for the refusals. It has to change together with in_domain, since the two switches are
// separate.
const char *domain_text(Kind k) {
    switch (k) {
        case Kind::log:
        case Kind::reciprocal:
        case Kind::mean_subtraction_log: return "values above -1";
        case Kind::sqrt: return "values of at least 0";
        case Kind::anscombe: return "values of at least -3/8";
        case Kind::mean_division_log: return "values whose ratio to the training mean is above -1";
        // For a training range of 0 to 10 the centre is 5 and the width 10, so the accepted values
        // lie strictly between -5 and 15.
        case Kind::fisher: return "values within the training range (with 0) widened to twice its width";
        default: return "finite values";
    }
}

// a, b: the column's statistics (mean / log mean; Fisher: centre, width; min-max: min, range)
double forward(Kind k, double x, double a, double b) {
    // b is read only by fisher and min_max. Nothing is checked here: a value outside the domain
    // yields NaN or infinity, which the caller has to test.
    switch (k) {
        // log1p keeps its precision for x near 0, where computing 1 + x first would lose digits.
        case Kind::log: return std::log1p(x);
        case Kind::reciprocal: return 1.0 / (1.0 + x);
        case Kind::sqrt: return std::sqrt(x);
        case Kind::anscombe: return 2.0 * std::sqrt(x + 0.375);
        case Kind::fisher: return std::atanh((x - a) / b);
        case Kind::mean_division: return x / a;
        case Kind::mean_subtraction: return x - a;
        case Kind::mean_division_log: return std::log1p(x / a);
        case Kind::mean_subtraction_log: return std::log1p(x) - a;
        case Kind::min_max: return (x - a) / b;
    }
    // Every enumerator returns inside the switch, so this line only gives the function a result
    // for an integer that matches none of them.
    return x;
}

// Undoes forward with the same a and b. Forecasts can lie outside the range that forward produces,
// so the square-root kinds need a rule for negative y.
double inverse(Kind k, double y, double a, double b) {
    switch (k) {
        case Kind::log: return std::expm1(y);
        case Kind::reciprocal: return 1.0 / y - 1.0;
        // Squaring would turn a forecast of -2 into 4, above a forecast of 1; the cut at 0 keeps
        // the map from rising again below zero.
        case Kind::sqrt: return y > 0 ? y * y : 0.0;
        // 0.25 * y * y is (y / 2) squared. For x = 1, forward gives about 2.345, and 0.25 * 5.5 -
        // 0.375 returns 1. The lowest possible result is -0.375, the edge of the domain.
        case Kind::anscombe: return (y > 0 ? 0.25 * y * y : 0.0) - 0.375;
        case Kind::fisher: return std::tanh(y) * b + a;
        case Kind::mean_division: return y * a;
        case Kind::mean_subtraction: return y + a;
        case Kind::mean_division_log: return std::expm1(y) * a;
        case Kind::mean_subtraction_log: return std::expm1(y + a);
        case Kind::min_max: return y * b + a;
    }
    return y;
}

// ------------------------------------------------------------------ tables

zp::f64_array table_of(py::object X, const char *cls) {
    // Shared by the fits and transforms here; cls only names the class in the error.
    zp::f64_array a = zp::as_f64(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X);
    // A one-dimensional input is read as a single column, which is what lets a plain target vector
    // be scaled.
    if (a.ndim() == 1) a = zp::as_f64(a.attr("reshape")(-1, 1));
    if (a.ndim() != 2)
        zp::raise(PyExc_ValueError, std::string(cls) + " expects a 2-D table, got " + std::to_string(a.ndim()) +
                                        " dimension(s).");
    return a;
}

// Resolves a list of positions against the table width, with negatives counted from the end, and
// names the offending parameter through what. Order and repeats are kept: changed_columns is
// indifferent to them, but in inverse_transform each entry is a slot of the forecast block.
std::vector<py::ssize_t> positions(py::handle cols, py::ssize_t width, const char *what) {
    std::vector<py::ssize_t> out;
    for (py::handle t : cols) {
        // Checked before the conversion to int, which would otherwise accept a float or a numeric
        // string.
        if (!zp::is_column_position(t))
            zp::raise(PyExc_TypeError, std::string(what) + " must hold column positions, got " +
                                           py::repr(t).cast<std::string>());
        py::ssize_t j = py::int_(py::reinterpret_borrow<py::object>(t)).cast<py::ssize_t>();
        if (j < 0) j += width;
        if (j < 0 || j >= width)
            zp::raise(PyExc_IndexError, std::string(what) + " position " + py::repr(t).cast<std::string>() +
                                            " is out of range for a table of " + std::to_string(width) + " columns");
        out.push_back(j);
    }
    return out;
}

// Shared by the table transforms and TSMinMaxScaler. feature_columns takes effect in fit only,
// while target_columns is read again by inverse_transform.
struct ColumnParams {
    py::object feature_columns, target_columns;
    template <class D>
    static void declare(D &d) {
        d.param("feature_columns", &ColumnParams::feature_columns, nullptr, "Feature column positions (pushed by the pipeline); None: every column.")
            .shown_as("list of int or None");
        d.param("target_columns", &ColumnParams::target_columns, nullptr,
                "Target column positions (pushed by the pipeline); None: every column. Forecasts map back with "
                "their statistics.")
            .shown_as("list of int or None");
    }
};

// The columns a transform changes: every column when feature_columns or target_columns is
// None, else both sets (the min-max scaler: its feature columns, all when None).
std::vector<char> changed_columns(py::object self, Kind k, py::ssize_t width) {
    const auto p = zp::read<ColumnParams>(self);
    py::object features = p.feature_columns, targets = p.target_columns;
    std::vector<char> on(static_cast<std::size_t>(width), 0);
    // For 4 columns with features [0, 1] and targets [3], the flags are 1, 1, 0, 1; min_max
    // ignores the targets and gives 1, 1, 0, 0. With targets None, min_max still keeps to its
    // features, while the other kinds take every column.
    const bool all = features.is_none() || (k != Kind::min_max && targets.is_none());
    if (all) return std::vector<char>(static_cast<std::size_t>(width), 1);
    for (py::ssize_t j : positions(features, width, "feature_columns")) on[j] = 1;
    if (k != Kind::min_max)
        for (py::ssize_t j : positions(targets, width, "target_columns")) on[j] = 1;
    return on;
}

// The refusal of a value outside the domain of the transform (a logarithm of a negative number, ...).
std::string outside_domain_text(const std::string &cls, Kind k, py::ssize_t col, double x) {
    // Formatting goes through Python's repr and needs the GIL, so callers note the column and
    // value inside their loops and build this text afterwards.
    return cls + " accepts only " + domain_text(k) + "; column " + std::to_string(col) + " holds " +
           py::repr(py::float_(x)).cast<std::string>() + ".";
}

// Reads the class attribute that define_series_transforms sets; this is how one fit or transform
// function serves every class.
Kind kind_of(py::object self) { return static_cast<Kind>(py::int_(self.attr("_kind")).cast<int>()); }
// The name of the object's actual type, so a subclass appears in messages under its own name.
std::string name_of(py::object self) { return py::str(py::type::of(self).attr("__name__")); }

// Scans each changed column once for its statistics, with a second pass for mean_division_log. A
// problem is only recorded while the GIL is released and raised afterwards, and the attributes are
// set last, so a refused fit leaves an earlier one untouched.
py::object fit(py::object self, py::object X, py::object) {
    const Kind k = kind_of(self);
    const std::string cls = name_of(self);
    zp::f64_array a = table_of(X, cls.c_str());
    const py::ssize_t n = a.shape(0), w = a.shape(1);
    std::vector<char> on = changed_columns(self, k, w);
    zp::f64_array sa = zp::new_f64({w}), sb = zp::new_f64({w});
    // -1 means nothing was refused; any other value is the offending column and ends the column
    // loop.
    py::ssize_t bad_col = -1;
    double bad_value = 0;
    bool zero_mean = false;
    {
        ::zentra::py::WithoutGil nogil;
        const double *x = a.data();
        double *pa = sa.mutable_data(), *pb = sb.mutable_data();
        for (py::ssize_t j = 0; j < w && bad_col < 0; ++j) {
            // Unchanged columns keep NaN as their statistics. Later steps look at columns_ before
            // using them, so the NaN does not reach the data.
            pa[j] = kNaN;
            pb[j] = kNaN;
            if (!on[j]) continue;
            // Starting from opposite infinities lets the first value set both ends; if no value
            // follows, lo stays above hi.
            double sum = 0, lsum = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
            py::ssize_t count = 0;
            for (py::ssize_t i = 0; i < n; ++i) {
                const double v = x[i * w + j];
                if (std::isnan(v)) continue;
                // mean_division_log needs the mean for its domain test, and that is unknown until
                // the scan ends, so its test waits for the second pass. The 1.0 fills the argument
                // that the other kinds ignore.
                if (!std::isfinite(v) || (k != Kind::mean_division_log && !in_domain(k, v, 1.0))) {
                    bad_col = j;
                    bad_value = v;
                    break;
                }
                sum += v;
                if (k == Kind::mean_subtraction_log) lsum += std::log1p(v);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                ++count;
            }
            // Leaves the column loop before statistics are formed from a scan that stopped
            // halfway.
            if (bad_col >= 0) break;
            const double mean = count ? sum / count : kNaN;
            switch (k) {
                case Kind::fisher:
                    // the range is taken with 0 in it: the pipeline's placeholder rows hold 0
                    lo = std::min(lo, 0.0);
                    hi = std::max(hi, 0.0);
                    // Training values from 2 to 10 give the range 0 to 10, so the centre is 5 and
                    // the width 10: 10 maps to atanh(0.5) and 2 to atanh(-0.3). A column without
                    // values has both ends pulled to 0 and gets centre 0 and width 1.
                    pa[j] = 0.5 * (lo + hi);
                    pb[j] = hi > lo ? hi - lo : 1.0;
                    break;
                case Kind::min_max:
                    // A column without values gets 0 and 1, which leaves later data unchanged. A
                    // constant 7 gets 7 and 1 and maps to 0.
                    pa[j] = count ? lo : 0.0;
                    pb[j] = count && hi > lo ? hi - lo : 1.0;
                    break;
                case Kind::mean_subtraction_log: pa[j] = count ? lsum / count : 0.0; break;
                case Kind::mean_division:
                case Kind::mean_division_log:
                    pa[j] = mean;
                    // The first test catches a mean of 0. NaN passes it, so the second is needed
                    // for a column without values, and it also refuses a mean that overflowed to
                    // infinity. The break leaves only the switch; bad_col then stops the column
                    // loop.
                    if (!(mean != 0.0) || !std::isfinite(mean)) {
                        zero_mean = true;
                        bad_col = j;
                        break;
                    }
                    // Second pass, now that the mean is known: 10, -5, 1 have the mean 2, and -5 /
                    // 2 = -2.5 is not above -1, so the fit is refused with -5 as the reported
                    // value.
                    if (k == Kind::mean_division_log)
                        for (py::ssize_t i = 0; i < n && !zero_mean; ++i) {
                            const double v = x[i * w + j];
                            if (!std::isnan(v) && !in_domain(k, v, mean)) {
                                bad_value = v;
                                zero_mean = false;
                                bad_col = j;
                                break;
                            }
                        }
                    break;
                // Of the kinds that arrive here only mean_subtraction uses the stored mean; the
                // formulas of log, reciprocal, sqrt and anscombe need no statistic.
                default: pa[j] = count ? mean : 0.0; break;
            }
        }
    }
    // Tested first because a zero mean also sets bad_col, and the message about domains would then
    // name a value that was not recorded.
    if (zero_mean)
        zp::raise(PyExc_ValueError, cls + " divides by the training mean; column " + std::to_string(bad_col) +
                                        " has a mean of 0 or none.");
    if (bad_col >= 0) zp::raise(PyExc_ValueError, outside_domain_text(cls, k, bad_col, bad_value));
    py::list changed;
    for (py::ssize_t j = 0; j < w; ++j)
        if (on[j]) changed.append(j);
    // The resolved positions are stored, so transform follows the columns chosen at fit even if
    // the parameters are changed afterwards.
    self.attr("columns_") = changed;
    self.attr("stat_a_") = sa;
    self.attr("stat_b_") = sb;
    self.attr("n_features_in_") = w;
    return self;
}

// Applies forward to the columns that fit recorded, with the stored statistics, and writes to a
// new table so that X is not modified.
zp::f64_array transform_table(py::object self, py::object X) {
    kIsFitted()(self, "columns_");
    const Kind k = kind_of(self);
    const std::string cls = name_of(self);
    zp::f64_array a = table_of(X, cls.c_str());
    const py::ssize_t n = a.shape(0), w = a.shape(1);
    const auto fitted = py::int_(self.attr("n_features_in_")).cast<py::ssize_t>();
    // Has to precede the loops, which index the flags and both statistics by the columns of X.
    if (w != fitted)
        zp::raise(PyExc_ValueError, "X has " + std::to_string(w) + " features, but " + cls + " is expecting " +
                                        std::to_string(fitted) + " features as input.");
    std::vector<char> on(static_cast<std::size_t>(w), 0);
    for (py::handle j : self.attr("columns_")) on[j.cast<py::ssize_t>()] = 1;
    zp::f64_array sa = zp::as_f64(self.attr("stat_a_")), sb = zp::as_f64(self.attr("stat_b_"));
    zp::f64_array out = zp::new_f64({n, w});
    py::ssize_t bad_col = -1;
    double bad_value = 0;
    {
        ::zentra::py::WithoutGil nogil;
        const double *x = a.data(), *pa = sa.data(), *pb = sb.data();
        double *o = out.mutable_data();
        // The break further down leaves only the inner loop, so the row loop tests bad_col as
        // well. The scan goes row by row, and the value reported is the first refused one in that
        // order.
        for (py::ssize_t i = 0; i < n && bad_col < 0; ++i)
            for (py::ssize_t j = 0; j < w; ++j) {
                const double v = x[i * w + j];
                // Unchanged columns are copied as they are, infinities included; in changed
                // columns only NaN is let through.
                if (!on[j] || std::isnan(v)) {
                    o[i * w + j] = v;
                    continue;
                }
                const double t = forward(k, v, pa[j], pb[j]);
                // Three separate refusals: an infinite input, a value outside the stated domain,
                // and a result that is not finite. The last one enforces Fisher's limits: with
                // centre 5 and width 10, the value 15 gives atanh(1), which is infinite.
                if (!std::isfinite(v) || !in_domain(k, v, pa[j]) || !std::isfinite(t)) {
                    bad_col = j;
                    bad_value = v;
                    break;
                }
                o[i * w + j] = t;
            }
    }
    if (bad_col >= 0) zp::raise(PyExc_ValueError, outside_domain_text(cls, k, bad_col, bad_value));
    return out;
}

py::object transform(py::object self, py::object X) { return transform_table(self, X); }

// Forecasts back: column j of the forecast table belongs to target j mod T.
py::object inverse_transform(py::object self, py::object y) {
    // The check goes by columns_, which fit sets together with both statistics.
    kIsFitted()(self, "columns_");
    const Kind k = kind_of(self);
    auto np = zp::lib::numpy();
    zp::f64_array a = zp::as_f64(y);
    const bool flat = a.ndim() == 1;
    if (flat) a = zp::as_f64(a.attr("reshape")(-1, 1));
    if (a.ndim() != 2) zp::raise(PyExc_ValueError, name_of(self) + ".inverse_transform expects 1-D or 2-D forecasts.");
    const auto w = py::int_(self.attr("n_features_in_")).cast<py::ssize_t>();
    // Read from the current parameters and not from the fit, so a pipeline may set the targets
    // after fitting; positions are resolved against the fitted width.
    py::object targets = zp::read<ColumnParams>(self).target_columns;
    std::vector<py::ssize_t> cols;
    if (targets.is_none())
        for (py::ssize_t j = 0; j < w; ++j) cols.push_back(j);
    else
        cols = positions(targets, w, "target_columns");
    // The number of targets is the divisor in the loop below and must not be 0.
    if (cols.empty()) zp::raise(PyExc_ValueError, name_of(self) + " has no target columns to map forecasts back to.");
    std::vector<char> on(static_cast<std::size_t>(w), 0);
    for (py::handle j : self.attr("columns_")) on[j.cast<py::ssize_t>()] = 1;
    zp::f64_array sa = zp::as_f64(self.attr("stat_a_")), sb = zp::as_f64(self.attr("stat_b_"));
    const py::ssize_t n = a.shape(0), c = a.shape(1), T = static_cast<py::ssize_t>(cols.size());
    zp::f64_array out = zp::new_f64({n, c});
    {
        ::zentra::py::WithoutGil nogil;
        const double *x = a.data(), *pa = sa.data(), *pb = sb.data();
        double *o = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i)
            for (py::ssize_t j = 0; j < c; ++j) {
                // With 3 targets and 6 forecast columns, which is two blocks, column 4 belongs to
                // entry 1 of the target list. The list's order therefore has to match the column
                // order inside a block.
                const py::ssize_t t = cols[j % T];
                // A target that fit did not change has NaN statistics, so its forecasts are
                // copied. This happens for min_max when the target is not among the feature
                // columns.
                o[i * c + j] = on[t] ? inverse(k, x[i * c + j], pa[t], pb[t]) : x[i * c + j];
            }
    }
    return flat ? py::object(out.attr("ravel")()) : py::object(out);
}

// ------------------------------------------------------------------ XY scaler

zp::f64_array column_stats(const zp::f64_array &a, bool want_min) {
    // Gives one number per column: the minimum when want_min is true, otherwise the range. NaN is
    // skipped, so 2, NaN, 6 gives 2 and 4.
    const py::ssize_t n = a.shape(0), w = a.shape(1);
    // Declared before the GIL guard below, so the guard ends first and the array is only released
    // with the GIL held again.
    zp::f64_array out = zp::new_f64({w});
    ::zentra::py::WithoutGil nogil;
    for (py::ssize_t j = 0; j < w; ++j) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (py::ssize_t i = 0; i < n; ++i) {
            const double v = a.data()[i * w + j];
            if (std::isnan(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // lo starts at infinity and hi at minus infinity, so this holds only if the column had a
        // value.
        const bool any = hi >= lo;
        // Without values the pair is 0 and 1, and a constant column gets range 1, so affine has no
        // zero divisor from either case.
        out.mutable_data()[j] = want_min ? (any ? lo : 0.0) : (any && hi > lo ? hi - lo : 1.0);
    }
    return out;
}

// Serves both directions: forward_map true gives (v - lo) / range, false gives v * range + lo.
// With lo 2 and range 4, 6 maps to 1 and 1 maps back to 6.
zp::f64_array affine(const zp::f64_array &a, const zp::f64_array &lo, const zp::f64_array &range, bool forward_map,
                     const char *cls) {
    const py::ssize_t n = a.shape(0), w = a.shape(1);
    // The width is compared with the length of the statistics, so the same check works for X and
    // for y. It comes before the GIL is released, as raising needs it.
    if (w != lo.shape(0))
        zp::raise(PyExc_ValueError, "X has " + std::to_string(w) + " features, but " + cls + " is expecting " +
                                        std::to_string(lo.shape(0)) + " features as input.");
    zp::f64_array out = zp::new_f64({n, w});
    ::zentra::py::WithoutGil nogil;
    for (py::ssize_t i = 0; i < n; ++i)
        for (py::ssize_t j = 0; j < w; ++j) {
            const double v = a.data()[i * w + j];
            out.mutable_data()[i * w + j] =
                forward_map ? (v - lo.data()[j]) / range.data()[j] : v * range.data()[j] + lo.data()[j];
        }
    return out;
}

// Keeps separate statistics for X and y, so transform can scale the two independently.
py::object xy_fit(py::object self, py::object X, py::object y) {
    zp::f64_array a = table_of(X, "MinMaxXYScaler");
    self.attr("x_min_") = column_stats(a, true);
    self.attr("x_range_") = column_stats(a, false);
    if (y.is_none()) {
        // None records that there was no target and also clears the target scale of an earlier
        // fit; scale_y tests for it.
        self.attr("y_min_") = py::none();
        self.attr("y_range_") = py::none();
    } else {
        zp::f64_array b = table_of(y, "MinMaxXYScaler");
        self.attr("y_min_") = column_stats(b, true);
        self.attr("y_range_") = column_stats(b, false);
    }
    self.attr("n_features_in_") = a.shape(1);
    return self;
}

// Scales y or maps it back, depending on forward_map, and returns the number of dimensions it was
// given.
py::object scale_y(py::object self, py::object y, bool forward_map) {
    if (self.attr("y_min_").is_none())
        zp::raise(PyExc_ValueError, "MinMaxXYScaler was fitted without a target; it has no target scale.");
    zp::f64_array b = zp::as_f64(y);
    // Remembered before table_of turns a vector into one column, so that the result can be
    // flattened again.
    const bool flat = b.ndim() == 1;
    b = table_of(b, "MinMaxXYScaler");
    py::object out = affine(b, zp::as_f64(self.attr("y_min_")), zp::as_f64(self.attr("y_range_")), forward_map,
                            "MinMaxXYScaler");
    return flat ? py::object(out.attr("ravel")()) : out;
}

// The result type depends on y: the scaled table alone without it, a tuple of both with it.
py::object xy_transform(py::object self, py::object X, py::object y) {
    kIsFitted()(self, "x_min_");
    py::object Xs = affine(table_of(X, "MinMaxXYScaler"), zp::as_f64(self.attr("x_min_")),
                           zp::as_f64(self.attr("x_range_")), true, "MinMaxXYScaler");
    if (y.is_none()) return Xs;
    return py::make_tuple(Xs, scale_y(self, y, true));
}

py::object xy_inverse(py::object self, py::object y) {
    // x_min_ is tested because every fit sets it to an array, while y_min_ may be None on a fitted
    // scaler.
    kIsFitted()(self, "x_min_");
    return scale_y(self, y, false);
}

}  // namespace

// Needs DualTransformer and XYScaler to exist in m already, since both are fetched here as base
// classes.
void define_series_transforms(py::module_ &m) {
    py::object base = zp::lib::sklearn_base();
    py::object dual = m.attr("DualTransformer"), xy = m.attr("XYScaler");
    const char *common =
        " Works per column with the training table's statistics on the feature and target columns (every column "
        "when either is None), returns a float64 table of the same shape, and refuses values outside its domain "
        "with a ValueError (NaN passes through). `inverse_transform` maps forecasts (P blocks of T target "
        "columns) back: column j with the statistics of target j mod T.";
    // The classes share the same fit, transform and inverse_transform; only name, text and _kind
    // differ. A new transform needs a row in the table and its case in the switches above.
    for (const Transform &t : kTransforms) {
        zp::ClassBuilder c(m, t.cls, {base.attr("BaseEstimator"), base.attr("TransformerMixin"), dual},
                           std::string(t.doc) + common);
        c.init<ColumnParams>();
        c.attr("_kind", py::int_(static_cast<int>(t.kind)));
        c.def("fit", "(self, X, y=None)", fit, "Keeps the column statistics; returns self.");
        c.def("transform", "(self, X)", transform, "The transformed table, as a new float64 array.");
        c.def("inverse_transform", "(self, X)", inverse_transform, "Forecasts back to the targets' levels.");
        c.finish();
    }

    zp::ClassBuilder mm(m, "TSMinMaxScaler", {base.attr("BaseEstimator"), base.attr("TransformerMixin"), dual},
                        "Scales the feature columns (every column when None) to [0, 1] with their training minimum "
                        "and range (1 for a constant column); the other columns pass unchanged. Returns a 2-D "
                        "float64 array. `inverse_transform` maps forecasts back, column j with target j mod T "
                        "(unchanged when that target column is not scaled).");
    mm.init<ColumnParams>();
    // With this kind the shared functions ignore the target columns when choosing what to scale,
    // and fit stores minimum and range as the two statistics.
    mm.attr("_kind", py::int_(static_cast<int>(Kind::min_max)));
    mm.def("fit", "(self, X, y=None)", fit, "Keeps the minimum and range of every scaled column; returns self.");
    mm.def("transform", "(self, X)", transform, "The scaled table, as a new float64 array.");
    mm.def("inverse_transform", "(self, X)", inverse_transform, "Forecasts back to the targets' levels.");
    mm.finish();

    // Derives from both markers: it takes part in fitting and scaling as a pair (X, y), and its
    // inverse_transform applies to predictions. It uses the xy functions and has no _kind.
    zp::ClassBuilder s(m, "MinMaxXYScaler", {base.attr("BaseEstimator"), xy, dual},
                       "Scales window rows and their targets to [0, 1], each column with its training minimum and "
                       "range (1 for a constant column). `fit(X, y)`, `transform(X, y)` gives the scaled pair and "
                       "`transform(X)` the scaled rows; `inverse_transform` maps predictions back with the target's "
                       "statistics.");
    s.init("(self)");
    s.def("fit", "(self, X, y=None)", xy_fit, "Keeps the minimum and range of every column of X and of y.");
    s.def("transform", "(self, X, y=None)", xy_transform, "The scaled rows, or the scaled pair (X, y) when y is given.");
    s.def("inverse_transform", "(self, X)", xy_inverse, "Predictions back to the target's scale.");
    s.finish();
}
