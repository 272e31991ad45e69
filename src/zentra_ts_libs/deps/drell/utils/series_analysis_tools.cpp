// Statistics of one series (stationarity, seasonality, dominant periods, seasonal
// periods of a time column) and the recommendation of look-back windows.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/domain/lookback.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/workers.hpp"
#include "zentra/series/lookback.hpp"
#include "zentra/series/stats.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zs = zentra::series;

namespace {

// The names the module binds from other libraries, read when a function uses them (a
// caller may replace them on the module) and imported on first read.
zp::Globals G;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Candidates above this look-back are never scored.
constexpr std::int64_t kMaxScoredLookback = 800;
// At most this many lag-table rows enter the look-back scores.
constexpr std::size_t kMaxScoredRows = 3000;
// The cross-validation of a look-back score needs one row per fold.
constexpr std::size_t kScoreFolds = 5;

const zp::LazyAttr kFloat64{"numpy", "float64"};
const zp::LazyAttr kInt64{"numpy", "int64"};
const zp::LazyAttr kMean{"numpy", "mean"};

std::span<const double> view(const zp::f64_array &a) { return {a.data(), static_cast<std::size_t>(a.size())}; }

// A series argument as a one-dimensional float64 array.
zp::f64_array series_1d(py::handle x, const char *what) {
    zp::f64_array a = zp::as_f64(x);
    zp::require_ndim(a, 1, what);
    return a;
}

// A series the statistics compute with: its values must take subtraction and
// multiplication, so texts, bytes, None and other non-numbers raise TypeError, as the
// arithmetic on them would (a numeric text is not read as its number).
zp::f64_array numeric_series(py::handle x, const char *func, const char *arg) {
    py::array values = zp::lib::numpy().attr("asarray")(x);
    const char kind = values.dtype().kind();
    std::string refused;
    if (kind == 'O') {
        for (py::handle v : values.attr("flat"))
            if (!zp::is_real_number(v) && !PyComplex_Check(v.ptr())) {
                refused = zp::type_name(v);
                break;
            }
    } else if (std::string_view("biufc").find(kind) == std::string_view::npos) {
        refused = values.dtype().attr("type").attr("__name__").cast<std::string>();  // str_, bytes_, datetime64...
        if (refused.ends_with('_')) refused.pop_back();
    }
    if (!refused.empty())
        zp::raise(PyExc_TypeError,
                  std::string(func) + "(): argument '" + arg + "' must hold numbers, not " + refused);
    return series_1d(values, arg);
}

// The degenerate arithmetic of the statistics is left to numpy, which also issues its
// warnings then (or does what np.errstate asks instead: nothing, FloatingPointError,
// the error callback): 0.0 / 0.0 between its float scalars, and the mean of nothing.
double numpy_zero_by_zero() {
    py::object zero = kFloat64()(0.0);
    PyObject *r = PyNumber_TrueDivide(zero.ptr(), zero.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r).cast<double>();
}
double numpy_empty_mean() { return kMean()(zp::new_f64({0})).cast<double>(); }

py::array_t<std::int64_t> int_array(const std::vector<std::int64_t> &v) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

bool is_finite_number(py::handle v) {
    if (v.is_none()) return false;  // no estimate
    return std::isfinite(zp::as_real(v, "a period estimate"));
}

// Python's round() of a float: nearest integer, halves to the even neighbour.
std::int64_t round_half_even(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

std::int64_t processors() { return G("cpu_count")().cast<std::int64_t>(); }

// ---- model checks -----------------------------------------------------------------

bool is_dl_model(py::handle model) {
    return zp::is_instance_of(model, "scikeras.wrappers", "KerasRegressor");
}

bool is_estimator(py::handle model) { return is_dl_model(model) || G.is_instance(model, "BaseEstimator"); }

// ---- stationarity -----------------------------------------------------------------

// Where a tested series comes from: the argument a caller gave, differenced `diffs` times.
struct TestedSeries {
    zp::Where where;
    py::handle given;
    std::int64_t diffs = 0;
};

// The KPSS test's p-value.  The test chooses its lag count from the series' autocovariances;
// for a series too short (two values) or whose autocovariances sum to zero that count is
// infinite, and the test's integer conversion overflows: the argument is refused naming it,
// as the OverflowError it would have been.
py::object kpss_p_value(py::object series, const TestedSeries &from) {
    // The lag count comes from the autocovariances around the mean: a NaN or an infinity among the
    // values makes it NaN, which the test's int() refuses raw.  Values that are no real numbers
    // are left to the test's own error.
    py::object values;
    try {
        values = zp::lib::numpy().attr("asarray")(series, py::arg("dtype") = "float64");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    if (values && !zp::lib::numpy().attr("isfinite")(values).attr("all")().cast<bool>())
        zp::raise_wrong_value(from.where,
                              "a series of finite values (a NaN or an infinity leaves the KPSS test no lag count)",
                              from.given);
    // One value or none (a single number, an empty table) has no autocovariance: NaN again.
    if (values && values.attr("size").cast<py::ssize_t>() < 2)
        zp::raise_wrong_value(from.where,
                              "a series of two or more finite values (one value or none leaves the KPSS test no lag "
                              "count)",
                              from.given);
    py::object result;
    try {
        result = G("kpss")(series, py::arg("regression") = "c");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        const std::string values = std::to_string(zp::length(series));
        zp::raise_wrong_value_also(PyExc_OverflowError, from.where,
                                   "a series the KPSS test can choose a lag count for (after " +
                                       std::to_string(from.diffs) + " difference(s) its " + values +
                                       " values give none: too few values, or autocovariances that sum to zero)",
                                   from.given);
    }
    py::tuple r = py::tuple(result);
    if (r.size() != 4)
        zp::raise(PyExc_ValueError, "the KPSS test returned " + std::to_string(r.size()) + " values, expected 4");
    return r[1];
}

bool kpss_test(py::object series, py::object alpha) {
    return zp::py_lt(kpss_p_value(series, {zp::Where::argument("kpss_stationarity_test", "series"), series}), alpha);
}

// True (difference again) when the augmented Dickey-Fuller test cannot reject its
// unit-root null hypothesis: p-value above alpha.
bool adf_test(py::object series, py::object alpha) {
    py::object r = G("adfuller")(series, py::arg("autolag") = "AIC");
    return zp::py_gt(r[py::int_(1)], alpha);
}

bool stationarity_of(py::object series, py::object alpha, py::object test_name, const TestedSeries &from) {
    if (!PyUnicode_Check(test_name.ptr())) return false;
    const std::string name = test_name.cast<std::string>();
    if (name == "kpss") return zp::py_lt(kpss_p_value(series, from), alpha);
    if (name == "adf") return adf_test(series, alpha);
    return false;
}

bool stationarity(py::object series, py::object alpha, py::object test_name) {
    return stationarity_of(series, alpha, test_name, {zp::Where::argument("stationarity_test", "series"), series});
}

zp::f64_array flat_1d(py::object x) { return zp::as_f64(G("column_or_1d")(x)); }

bool is_constant(py::object x) {
    zp::f64_array a = flat_1d(x);
    if (a.size() == 0) zp::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    return zs::all_equal(view(a));
}

py::array diff(py::object x) {
    zp::f64_array a = flat_1d(x);
    zp::f64_array out = zp::new_f64({std::max<py::ssize_t>(a.size() - 1, 0)});
    zs::first_difference(view(a), {out.mutable_data(), static_cast<std::size_t>(out.size())});
    return out;
}

std::int64_t recommend_ndiffs(py::object x, py::object alpha, py::object test_name, std::int64_t max_d) {
    const py::object given = x;
    TestedSeries from{zp::Where::argument("recommend_ndiffs", "x"), given};
    std::int64_t d = 0;
    if (is_constant(x)) return 0;
    bool answer = stationarity_of(x, alpha, test_name, from);
    while (answer && d < max_d) {
        ++d;
        x = diff(x);
        if (is_constant(x)) return d;
        from.diffs = d;
        answer = stationarity_of(x, alpha, test_name, from);
    }
    return d;
}

// ---- autocorrelation --------------------------------------------------------------

double acf(py::object x, std::int64_t k) {
    zp::f64_array a = numeric_series(x, "acf", "x");
    if (k < 0) zp::raise(PyExc_IndexError, "the lag k must not be negative, got " + std::to_string(k));
    if (a.size() == 0) {
        numpy_empty_mean();
        zp::raise(PyExc_ZeroDivisionError, "division by zero");
    }
    zs::AcfSums s;
    {
        ::zentra::py::WithoutGil nogil;
        s = zs::acf_sums(view(a), static_cast<std::size_t>(k));
    }
    if (s.squares == 0.0) return numpy_zero_by_zero();
    return s.lagged / s.squares;
}

bool seasonality_test(py::object original_ts, std::int64_t ppy) {
    zp::f64_array a = numeric_series(original_ts, "seasonality_test", "original_ts");
    if (ppy < 0) zp::raise(PyExc_IndexError, "the season length ppy must not be negative");
    if (a.size() == 0) {
        numpy_empty_mean();
        zp::raise(PyExc_ZeroDivisionError, "division by zero");
    }
    zs::SeasonalityResult r;
    {
        ::zentra::py::WithoutGil nogil;
        r = zs::seasonality_test(view(a), static_cast<std::size_t>(ppy));
    }
    // Every coefficient is 0/0: one division per coefficient (lag 1, lags 2 .. ppy-1, lag ppy).
    // (lags beyond the series are 0 / 0 as well: one division for them stands for all, so a season
    // longer than the series costs no more than the series)
    if (r.no_variation) {
        const std::int64_t lags = std::min<std::int64_t>(ppy, static_cast<std::int64_t>(a.size()) + 1);
        for (std::int64_t i = 0, n = 2 + std::max<std::int64_t>(lags - 2, 0); i < n; ++i) numpy_zero_by_zero();
    }
    return r.seasonal;
}

// ---- dominant periods -------------------------------------------------------------

double freq_zero_crossing(py::object sig) {
    zp::f64_array a = numeric_series(sig, "freq_zero_crossing", "sig");
    std::vector<double> crossings;
    {
        ::zentra::py::WithoutGil nogil;
        crossings = zs::upward_mean_crossings(view(a));
    }
    if (a.size() == 0) numpy_empty_mean();            // the mean removed from the series
    if (crossings.size() < 2) return numpy_empty_mean();  // the mean of no crossing distance
    return zs::mean_step(crossings);
}

py::object frequency_spectrum(py::object sig, py::object fs) {
    // the periodogram's bin spacing divides by fs: a zero or infinite one would divide by zero
    if (zp::is_real_number(fs)) {
        const double rate = zp::as_real(fs, "fs");
        if (rate == 0.0 || std::isinf(rate))
            zp::raise_wrong_value_also(PyExc_ZeroDivisionError, zp::Where::argument("frequency_spectrum", "fs"),
                                       "a non-zero finite sampling frequency", fs);
    }
    zp::f64_array a = numeric_series(sig, "frequency_spectrum", "sig");
    if (a.size() == 0) numpy_empty_mean();
    const double mu = zs::mean(view(a));
    zp::f64_array centered = zp::new_f64({a.size()});
    for (py::ssize_t i = 0; i < a.size(); ++i) centered.mutable_data()[i] = a.data()[i] - mu;
    py::tuple spectrum = G("signal").attr("periodogram")(centered, py::arg("fs") = fs, py::arg("window") = "hann",
                                                          py::arg("scaling") = "spectrum");
    zp::f64_array f = zp::as_f64(spectrum[0]);
    py::object np = zp::lib::numpy();
    // Bins by power, ascending, reversed: the second entry is the second-strongest bin.
    py::array_t<std::int64_t> ranked = np.attr("argsort")(np.attr("abs")(spectrum[1]));
    const py::ssize_t n = ranked.size();
    if (n < 2) return py::none();
    const std::int64_t bin = ranked.data()[n - 2];
    double freq = f.data()[bin];
    if (freq == 0.0) {
        if (bin + 1 >= f.size()) zp::raise(PyExc_IndexError, "the spectrum has no bin above the zero frequency");
        freq = f.data()[bin + 1];
    }
    return py::float_(1.0 / freq);
}

// ---- seasonal periods of a time column --------------------------------------------

py::object get_frequency(py::object ts) {
    py::object frq = py::none();
    try {
        py::list values(ts);
        py::object pd = zp::lib::pandas();
        if (!zp::is_instance(values[0], G("datetime").attr("date"))) values = py::list(pd.attr("to_datetime")(values));
        py::object infer = pd.attr("infer_freq");
        frq = zp::length(values) > 10 ? infer(values[py::slice(0, 10, 1)]) : infer(values);
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        frq = py::none();
    }
    if (!frq.is_none()) return frq;
    py::object second = ts[py::int_(1)];
    if (!zp::is_instance(second, kFloat64()) && !zp::is_instance(second, kInt64())) return py::str("A");
    py::object third = ts[py::int_(2)];
    PyObject *step = PyNumber_Subtract(third.ptr(), second.ptr());
    if (!step) throw py::error_already_set();
    const double diff = zp::as_real(py::reinterpret_steal<py::object>(step), "a time step");
    const double rounded = std::nearbyint(diff == 0.0 ? 1.0 : 1.0 / diff);
    if (rounded == 4.0) return py::str("Q");
    if (rounded == 12.0) return py::str("M");
    if (rounded == 52.0 || rounded == 7.0) return py::str("W");
    if (rounded == 365.0) return py::str("D");
    return py::str("A");
}

py::list recommend_seasonal_period(py::object ts) {
    const std::int64_t size = zp::length(ts);
    const std::string code = py::str(get_frequency(ts)).cast<std::string>();
    static const std::vector<std::int64_t> quarter{4, 1}, month{12, 1}, week{54, 4, 1}, day{365, 30, 7, 1},
        hour{8766, 730, 168, 24, 1}, minute{525960, 43800, 10080, 1440, 60, 1},
        second{31557600, 2628000, 604800, 86400, 3600, 60};
    py::list out;
    auto all_if = [&](const std::vector<std::int64_t> &v, bool keep) {
        if (keep)
            for (auto x : v) out.append(x);
    };
    auto fitting = [&](const std::vector<std::int64_t> &v) {
        for (auto x : v)
            if (size >= 2 * x) out.append(x);
    };
    switch (code.empty() ? '\0' : code[0]) {
        case 'Q': all_if(quarter, size > 15); break;
        case 'M': all_if(month, size > 59); break;
        case 'W': fitting(week); break;
        case 'D': fitting(day); break;
        case 'H': fitting(hour); break;
        case 'T': fitting(minute); break;
        case 'S': fitting(second); break;
        default: out.append(1); break;  // 'A' and anything unknown
    }
    return out;
}

// ---- look-back scores -------------------------------------------------------------

// The largest value, NaN when there is none or one is NaN.
double largest(py::handle values) {
    zp::f64_array a = zp::as_f64(values);
    double best = -std::numeric_limits<double>::infinity();
    for (py::ssize_t i = 0; i < a.size(); ++i) {
        const double v = a.data()[i];
        if (std::isnan(v)) return kNaN;
        best = std::max(best, v);
    }
    return a.size() ? best : kNaN;
}

// The score of a scoring function, NaN when it fails with an Exception.
template <class F>
double score_or_nan(F &&score) {
    try {
        return score();
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        return kNaN;
    }
}

py::list lookback_feature_importance(py::object ts, py::object lookback, py::object step_ahead) {
    zp::f64_array series = series_1d(ts, "ts");
    // an int beyond 64 bits is refused with the converters' OverflowError naming it
    const auto count = [](py::object v, const char *name) {
        return PyLong_Check(v.ptr()) ? zp::convert<std::int64_t>(v, zp::Where::argument("lookback_feature_importance", name))
                                     : zp::as_integer(v, name);
    };
    const std::int64_t L = count(lookback, "lookback");
    const std::int64_t step = count(step_ahead, "step_ahead");
    std::vector<std::size_t> rows = zs::complete_lag_rows(view(series), L, step);
    if (rows.size() > kMaxScoredRows) {
        py::object rng = zp::lib::numpy_random().attr("RandomState")(1);
        py::array_t<std::int64_t> drawn =
            rng.attr("choice")(rows.size(), py::arg("size") = kMaxScoredRows, py::arg("replace") = false);
        std::vector<std::size_t> picked(kMaxScoredRows);
        for (std::size_t i = 0; i < kMaxScoredRows; ++i) picked[i] = rows[drawn.data()[i]];
        rows.swap(picked);
    }
    const py::ssize_t width = std::max<std::int64_t>(L, 1);
    zp::f64_array X = zp::new_f64({static_cast<py::ssize_t>(rows.size()), width});
    zp::f64_array y = zp::new_f64({static_cast<py::ssize_t>(rows.size())});
    {
        ::zentra::py::WithoutGil nogil;
        zs::fill_lag_rows(view(series), rows, L, step, X.mutable_data(), y.mutable_data());
    }
    const double f_score = score_or_nan([&] { return largest(py::tuple(G("f_regression")(X, y))[0]); });
    const double mi_score =
        score_or_nan([&] { return largest(G("mutual_info_regression")(X, y, py::arg("random_state") = 0)); });
    py::object forest = G("RandomForestRegressor")(py::arg("n_estimators") = 20, py::arg("max_depth") = 4,
                                                   py::arg("random_state") = 0);
    zp::f64_array folds = zp::as_f64(G("cross_val_score")(forest, X, y, py::arg("cv") = kScoreFolds,
                                                          py::arg("scoring") = "neg_mean_absolute_error"));
    py::list row;
    row.append(f_score);
    row.append(mi_score);
    row.append(zs::mean(view(folds)));
    row.append(step_ahead);
    row.append(lookback);
    return row;
}

py::object column_of(py::handle X, py::handle column) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), column)];
}

// The candidates up to the scoring ceiling ranked by the average rank of their
// three scores.  Candidates whose lag table leaves fewer rows than the
// cross-validation has folds cannot be scored and are left out of the ranking,
// as are those whose scores are not finite.
// `n_jobs` is the count read by the function the caller called.
py::list ranked_lookbacks(py::object X, py::object data_column, py::object rec_lookback, std::int64_t n_jobs) {
    const std::int64_t jobs = zs::optimized_n_jobs(n_jobs, std::numeric_limits<std::int64_t>::max(), processors());
    py::list kept;
    const py::int_ ceiling(kMaxScoredLookback);
    for (py::handle L : rec_lookback)
        if (!zp::py_gt(L, ceiling)) kept.append(L);
    py::object column = column_of(X, data_column);
    zp::f64_array series = series_1d(column, "the data column");
    py::list scored;
    for (py::handle L : kept)
        if (zs::complete_lag_rows(view(series), zp::as_integer(L, "a candidate look-back"), 1).size() >= kScoreFolds)
            scored.append(L);
    if (scored.empty()) return kept;
    py::object task = G("delayed")(G("lookback_feature_importance"));
    py::list tasks;
    for (py::handle L : scored) tasks.append(task(column, L));
    zp::PackagePools pools;
    py::list rows = G("Parallel")(py::arg("n_jobs") = zp::capped_workers(py::int_(jobs)))(tasks);

    std::vector<std::array<double, 3>> scores;
    std::vector<py::object> lookbacks;
    for (py::handle r : rows) {
        py::sequence row = py::reinterpret_borrow<py::sequence>(r);
        bool finite = true;
        std::array<double, 3> s{};
        for (int c = 0; c < 5; ++c) {
            const double v = zp::as_real(row[c], "an importance score");
            finite = finite && std::isfinite(v);
            if (c < 3) s[c] = v;
        }
        if (!finite) continue;
        scores.push_back(s);
        lookbacks.push_back(row[4]);
    }
    if (scores.empty()) return kept;
    py::list out;
    for (std::size_t i : zs::order_by_average_rank(scores)) out.append(lookbacks[i]);
    return out;
}

py::list order_lookback(py::object X, py::object data_column, py::object rec_lookback, py::object n_jobs) {
    return ranked_lookbacks(X, data_column, rec_lookback,
                            zp::worker_count_of(n_jobs, zp::Where::argument("order_lookback", "n_jobs")));
}

// ---- recommendation ---------------------------------------------------------------

py::list default_result(py::object default_val) {
    py::list out;
    out.append(zp::py_gt(default_val, py::int_(0)) ? default_val : py::int_(1));
    return out;
}

py::object values_of(py::object X) { return zp::lib::is_data_frame(X) ? X.attr("values") : X; }

// A look-back of the user's, any value above 0, is the recommendation at once.
bool user_choice(py::handle user_lookback) { return zp::py_gt(user_lookback, py::int_(0)); }

// The worker count of a recommendation, checked before any work under the name of the function the
// caller called: a count no pool can be sized from is refused whatever the call does.  Only a
// recommendation that ranks its candidates in a pool (no look-back of the user's, `opt_order` true)
// computes with the count: it reads it as an int where the ranking starts, which refuses None and
// fractions there (a call that ends before, with the default, takes any count), and the texts offer
// None only where no ranking runs.
void require_lookback_workers(py::handle n_jobs, bool ranks, const zp::Where &where) {
    if (n_jobs.is_none()) return;
    zp::require_worker_count(n_jobs, where, ranks ? zp::TakesNone::no : zp::TakesNone::yes);
}

// The module's own recommend_lookback, which the multivariate front end runs directly (naming
// itself in the refusals of the count) unless the module's function has been replaced.
zp::Persistent g_recommend_lookback;

// One recommendation; `function` is the function the caller called (recommend_lookback, or the
// multivariate front end, which recommends per column), named by the refusals of `n_jobs`.
py::list recommend(py::object X, py::object value_column, py::object time_column, py::object user_lookback,
                   py::object default_val, py::object opt_order, py::object max_lookback, py::object n_jobs,
                   const char *function) {
    const zp::Where where = zp::Where::argument(function, "n_jobs");
    const bool chosen = user_choice(user_lookback);
    const bool ranks = !chosen && zp::py_truth(opt_order);
    require_lookback_workers(n_jobs, ranks, where);
    X = values_of(X);
    if (chosen) {
        py::list out;
        out.append(user_lookback);
        return out;
    }
    py::list periods;
    if (time_column.is_none()) {
        for (int p : {365, 30, 7, 1}) periods.append(p);
    } else {
        periods = recommend_seasonal_period(column_of(X, time_column).attr("flatten")());
    }
    py::object column = column_of(X, value_column);
    const std::int64_t n_rows = zp::length(X);

    std::vector<std::int64_t> candidates;
    auto add = [&](std::int64_t v) {
        if (std::find(candidates.begin(), candidates.end(), v) == candidates.end()) candidates.push_back(v);
    };
    const double crossing = freq_zero_crossing(column);
    if (std::isfinite(crossing)) add(round_half_even(crossing));
    for (py::handle p : periods) {
        py::object estimate = frequency_spectrum(column, py::reinterpret_borrow<py::object>(p));
        if (is_finite_number(estimate)) add(round_half_even(estimate.cast<double>()));
        const double period = zp::as_real(p, "a seasonal period");
        if (period > 1.0) add(static_cast<std::int64_t>(period));
    }
    std::erase_if(candidates, [&](std::int64_t v) { return v >= n_rows; });
    if (candidates.size() >= 2)
        std::erase_if(candidates, [](std::int64_t v) { return v == 0 || v == 1; });
    else
        for (auto &v : candidates)
            if (v == 0) v = 1;
    const double bound = zp::as_real(max_lookback, "max_lookback");
    if (!candidates.empty() && bound > 0 &&
        static_cast<double>(*std::max_element(candidates.begin(), candidates.end())) > bound)
        std::erase_if(candidates, [&](std::int64_t v) { return static_cast<double>(v) > bound; });
    if (candidates.empty()) return default_result(default_val);
    if (ranks) {
        py::list as_list;
        for (auto v : candidates) as_list.append(v);
        py::list ranked = ranked_lookbacks(X, value_column, as_list, zp::worker_count_of(n_jobs, where));
        // Every candidate lies above the scoring ceiling: nothing could be ranked.
        if (ranked.empty()) return default_result(default_val);
        return ranked;
    }
    std::sort(candidates.begin(), candidates.end());
    py::list out;
    for (auto v : candidates) out.append(v);
    return out;
}

py::list recommend_lookback(py::object X, py::object value_column, py::object time_column, py::object user_lookback,
                            py::object default_val, py::object opt_order, py::object max_lookback,
                            py::object n_jobs) {
    return recommend(X, value_column, time_column, user_lookback, default_val, opt_order, max_lookback, n_jobs,
                     "recommend_lookback");
}

py::object recommend_lookback_MTS(py::object X, py::object value_columns, py::object time_col,
                                  py::object user_lookback, py::object default_val, py::object opt_order,
                                  py::object max_lookback, py::object option, py::object n_jobs) {
    constexpr const char *kFront = "recommend_lookback_MTS";
    require_lookback_workers(n_jobs, !user_choice(user_lookback) && zp::py_truth(opt_order),
                             zp::Where::argument(kFront, "n_jobs"));
    X = values_of(X);
    py::list columns(value_columns);
    const std::size_t n = columns.size();
    if (n == 0) zp::raise(PyExc_ValueError, "value_columns must name at least one column");
    py::object single = G("recommend_lookback");
    const bool own = single.is(g_recommend_lookback.obj());
    auto one = [&](py::handle c) -> py::object {
        py::object column = py::reinterpret_borrow<py::object>(c);
        if (own) return recommend(X, column, time_col, user_lookback, default_val, opt_order, max_lookback, n_jobs, kFront);
        return single(X, column, time_col, user_lookback, default_val, opt_order, max_lookback, n_jobs);
    };
    if (n == 1) return one(columns[0]);
    py::list firsts;
    for (py::handle c : columns) firsts.append(one(c)[py::int_(0)]);
    py::list sorted = zp::lib::builtins().attr("sorted")(firsts, py::arg("reverse") = true);
    const double budget = zp::as_real(max_lookback, "max_lookback");
    const std::int64_t cap = std::max<std::int64_t>(1, static_cast<std::int64_t>(budget / static_cast<double>(n)));
    auto fits = [&](py::handle v) { return zp::as_real(v, "a look-back") * static_cast<double>(n) <= budget; };
    const bool capped = zp::py_eq(option, py::int_(1));
    py::list out;
    for (py::handle v : sorted) {
        if (fits(v))
            out.append(v);
        else if (capped)
            out.append(cap);
    }
    if (out.empty()) out.append(cap);
    return out;
}

// ---- small helpers of the searches ------------------------------------------------

bool matches_order(py::handle rSet, const std::vector<py::object> &values) {
    for (py::handle record : rSet) {
        py::object order = record[py::int_(0)];
        bool all = true;
        for (std::size_t i = 0; i < values.size() && all; ++i)
            all = zp::py_eq(order[py::int_(static_cast<std::int64_t>(i))], values[i]);
        if (all) return true;
    }
    return false;
}

double smape(py::object A, py::object F) {
    zp::f64_array a = zp::as_f64(A), f = zp::as_f64(F);
    const std::size_t n = a.ndim() == 0 ? 1 : static_cast<std::size_t>(a.shape(0));
    // no values: the factor 100 / n divides by zero, with that division's short text; the error is a
    // ValueError as well, so that `except ValueError` and `except ZeroDivisionError` both catch it
    if (n == 0) zp::raise_value_error_also(PyExc_ZeroDivisionError, "float division");
    if (a.size() != f.size())
        zp::raise(PyExc_ValueError, "A and F must hold the same number of values, got " + std::to_string(a.size()) +
                                        " and " + std::to_string(f.size()));
    return zs::smape(view(a), view(f), n);
}

py::object update_best_score(py::object best, py::object score) {
    const py::int_ zero(0);
    if (score.is_none() || zp::py_eq(score, zero)) return best;
    if (best.is_none() || zp::py_eq(best, zero)) return score;
    return zp::py_lt(best, score) ? score : best;
}

py::array find(py::object condition) {
    py::object np = zp::lib::numpy();
    py::array arr = np.attr("ravel")(condition);
    if (arr.dtype().kind() == 'b') {
        auto bytes = py::array_t<std::uint8_t, py::array::c_style>(arr.attr("view")(np.attr("uint8")));
        return int_array(zs::find_nonzero<std::uint8_t>({bytes.data(), static_cast<std::size_t>(bytes.size())}));
    }
    zp::f64_array v = zp::as_f64(arr);
    return int_array(zs::find_nonzero<double>(view(v)));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Statistics of one series (stationarity, seasonality, dominant periods, seasonal periods of a "
              "time column) and the recommendation of look-back windows.";
    G.bind(m);
    zp::lazy_globals(m, {{"datetime", "datetime"},
                         {"math", "math"},
                         {"cpu_count", "multiprocessing", "cpu_count"},
                         {"np", "numpy"},
                         {"pd", "pandas"},
                         {"Parallel", "joblib", "Parallel"},
                         {"delayed", "joblib", "delayed"},
                         {"signal", "scipy.signal"},
                         {"BaseEstimator", "sklearn.base", "BaseEstimator"},
                         {"RandomForestRegressor", "sklearn.ensemble", "RandomForestRegressor"},
                         {"f_regression", "sklearn.feature_selection", "f_regression"},
                         {"mutual_info_regression", "sklearn.feature_selection", "mutual_info_regression"},
                         {"cross_val_score", "sklearn.model_selection", "cross_val_score"},
                         {"column_or_1d", "sklearn.utils.validation", "column_or_1d"},
                         {"adfuller", "statsmodels.tsa.stattools", "adfuller"},
                         {"kpss", "statsmodels.tsa.stattools", "kpss"}});

    zp::def(m, "check_model_type_is_dl", "(model)", is_dl_model,
            "Whether `model` is a deep-learning regressor wrapper (False when the wrapper library is "
            "not installed).");
    zp::def(m, "check_object_is_estimator", "(model)", is_estimator,
            "Whether `model` is an estimator: a scikit-learn estimator or a deep-learning regressor "
            "wrapper.");
    zp::def(m, "get_optimized_n_jobs", "(n_jobs=-1, no_outputs=1)",
            [](py::object n_jobs, std::int64_t no_outputs) {
                const zp::Where w = zp::Where::argument("get_optimized_n_jobs", "n_jobs");
                return zs::optimized_n_jobs(zp::worker_count_of(n_jobs, w), no_outputs, processors());
            },
            "The number of parallel workers for a job of `no_outputs` independent outputs: -1 means all "
            "processors but one, any value below 1 means one worker, and never more workers than outputs.");
    zp::def(m, "kpss_stationarity_test", "(series, alpha)", kpss_test,
            "True when the KPSS test (level stationarity) rejects stationarity: p-value below `alpha`.");
    zp::def(m, "adf_stationarity_test", "(series, alpha)", adf_test,
            "True when the augmented Dickey-Fuller test (lags by AIC) cannot reject a unit root: p-value "
            "above `alpha`, so the series is to be differenced.");
    zp::def(m, "stationarity_test", "(series, alpha, test_name='kpss')", stationarity,
            "The answer of the test named \"kpss\" or \"adf\" (True: difference the series); False for any "
            "other name.");
    zp::def(m, "is_constant", "(x)", is_constant, "Whether every value of the one-dimensional series equals the first.");
    zp::def(m, "diff", "(x)", diff, "The first difference of the one-dimensional series.");
    zp::def(m, "seasonality_test", "(original_ts, ppy)", seasonality_test,
            "Whether the series is seasonal with a season of `ppy` observations: the autocorrelation at "
            "lag `ppy` exceeds 1.645 times the standard error built from the shorter lags.");
    zp::def(m, "acf", "(x, k)", acf, "The sample autocorrelation of `x` at lag `k`.");
    zp::def(m, "recommend_ndiffs", "(x, alpha=0.05, test_name='kpss', max_d=5)", recommend_ndiffs,
            "The number of first differences (at most `max_d`) after which the named test no longer asks "
            "for differencing, or the series becomes constant.");
    zp::def(m, "smape", "(A, F)", smape,
            "The symmetric mean absolute percentage error of forecast `F` against actual `A`, in percent "
            "(0 to 200); a position where both are 0 gives 0/0, which makes the result NaN.");
    zp::def(m, "update_best_score", "(best_score, score)", update_best_score,
            "The better (larger) of two scores; None or zero counts as no score.");
    zp::def(m, "check_duplicate", "(rSet, p, d, q)",
            [](py::object rSet, py::object p, py::object d, py::object q) { return matches_order(rSet, {p, d, q}); },
            "Whether a record of `rSet` has the order (p, d, q).");
    zp::def(m, "check_duplicate_all", "(rSet, p, d, q, P, D, Q, s)",
            [](py::object rSet, py::object p, py::object d, py::object q, py::object P, py::object D, py::object Q,
               py::object s) { return matches_order(rSet, {p, d, q, P, D, Q, s}); },
            "Whether a record of `rSet` has the order (p, d, q) with the seasonal order (P, D, Q) and "
            "season length s.");
    zp::def(m, "find", "(condition)", find, "The positions of the true (non-zero) entries of the flattened condition.");
    zp::def(m, "get_frequency", "(ts)", get_frequency,
            "The frequency code of a time column (pandas' inference on its first ten values, else a "
            "reading of numeric values as fractional years).");
    zp::def(m, "freq_zero_crossing", "(sig)", freq_zero_crossing,
            "The mean distance, in observations, between successive upward crossings of the series "
            "through its mean; NaN with fewer than two crossings.");
    zp::def(m, "frequency_spectrum", "(sig, fs)", frequency_spectrum,
            "The period (1 / frequency) of the periodogram bin of second-largest power; None when the "
            "spectrum has a single bin.");
    zp::def(m, "lookback_feature_importance", "(ts, lookback=1, step_ahead=1)", lookback_feature_importance,
            "Scores of a look-back on the lag table of the series: [largest F statistic, largest mutual "
            "information, mean cross-validated negative mean absolute error of a small random forest, "
            "step_ahead, lookback].");
    zp::def(m, "order_lookback", "(X, data_column, rec_lookback, n_jobs=-1)", order_lookback,
            "The candidate look-backs (up to 800) ranked best first by the average rank of their "
            "importance scores, computed in a pool of worker processes.");
    zp::def(m, "recommend_seasonal_period", "(ts)", recommend_seasonal_period,
            "The candidate season lengths, in observations, that fit the sampling interval and length of "
            "the time column.");
    g_recommend_lookback = zp::def(m, "recommend_lookback",
            "(X, value_column, time_column=None, user_lookback=-1, default_val=8, opt_order=True, "
            "max_lookback=200, n_jobs=-1)",
            recommend_lookback,
            "Recommended look-back windows for one value column, from its dominant periods and seasonal "
            "periods, bounded by the data length and `max_lookback`, ranked unless `opt_order` is False.");
    zp::def(m, "recommend_lookback_MTS",
            "(X, value_columns, time_col=None, user_lookback=-1, default_val=8, opt_order=True, "
            "max_lookback=200, option=1, n_jobs=-1)",
            recommend_lookback_MTS,
            "Recommended look-back windows for several value columns whose total stays within "
            "`max_lookback`: option 1 caps the per-column values, any other option drops those that do "
            "not fit.");
    zp::def(m, "get_max_lookback", "(lookback_win)", [](py::object w) { return zp::get_max_lookback(w); },
            "The largest look-back of a window setting: a value that is not a list is returned unchanged; "
            "for a list, the largest entry, a list entry counting as its largest lag plus one (-1 for an "
            "empty list).");
}
