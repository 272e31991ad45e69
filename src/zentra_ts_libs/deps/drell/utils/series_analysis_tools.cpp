// Statistics of one series (stationarity, seasonality, dominant periods, seasonal
// periods of a time column) and the recommendation of look-back windows.
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/lookback.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"
#include "zentra/series/lookback.hpp"
#include "zentra/series/stats.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
using zp::is_instance;
namespace zs = zentra::series;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Candidates above this look-back are never scored.
constexpr std::int64_t kMaxScoredLookback = 800;
// At most this many lag-table rows enter the look-back scores.
constexpr std::size_t kMaxScoredRows = 3000;
// The cross-validation of a look-back score needs one row per fold.
constexpr std::size_t kScoreFolds = 5;

// The names the module binds at load, as its namespace offers them to callers.
void bind_imports(py::module_ &m) {
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("math") = py::module_::import("math");
    m.attr("cpu_count") = zp::import_attr("multiprocessing", "cpu_count");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ joblib = py::module_::import("joblib");
    m.attr("Parallel") = joblib.attr("Parallel");
    m.attr("delayed") = joblib.attr("delayed");
    m.attr("signal") = py::module_::import("scipy.signal");
    m.attr("BaseEstimator") = zp::import_attr("sklearn.base", "BaseEstimator");
    m.attr("RandomForestRegressor") = zp::import_attr("sklearn.ensemble", "RandomForestRegressor");
    py::module_ fs = py::module_::import("sklearn.feature_selection");
    m.attr("f_regression") = fs.attr("f_regression");
    m.attr("mutual_info_regression") = fs.attr("mutual_info_regression");
    m.attr("cross_val_score") = zp::import_attr("sklearn.model_selection", "cross_val_score");
    m.attr("column_or_1d") = zp::import_attr("sklearn.utils.validation", "column_or_1d");
    py::module_ st = py::module_::import("statsmodels.tsa.stattools");
    m.attr("adfuller") = st.attr("adfuller");
    m.attr("kpss") = st.attr("kpss");
}

std::span<const double> view(const zp::f64_array &a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// A series argument as a one-dimensional float64 array.
zp::f64_array series_1d(py::handle x, const char *what) {
    zp::f64_array a = zp::as_f64(x);
    zp::require_ndim(a, 1, what);
    return a;
}

py::array_t<std::int64_t> int_array(const std::vector<std::int64_t> &v) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

bool is_finite_number(py::handle v) {
    if (v.is_none()) return false;  // no estimate
    double d = zp::as_real(v, "a period estimate");
    return std::isfinite(d);
}

// Python's round() of a float: nearest integer, halves to the even neighbour.
std::int64_t round_half_even(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

bool is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// The deep-learning regressor wrapper class, or None when its library is absent.
py::object keras_regressor() {
    try {
        return py::module_::import("scikeras.wrappers").attr("KerasRegressor");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
}

// ---- the module's functions ---------------------------------------------------------

struct Tools {
    py::module_ m;

    std::int64_t processors() const { return m.attr("cpu_count")().cast<std::int64_t>(); }
    py::object np() const { return m.attr("np"); }

    // -- stationarity
    bool kpss_test(py::object series, py::object alpha) const {
        py::tuple r = py::tuple(m.attr("kpss")(series, py::arg("regression") = "c"));
        if (r.size() != 4)
            throw py::value_error("the KPSS test returned " + std::to_string(r.size()) +
                                  " values, expected 4");
        return zp::py_lt(r[1], alpha);
    }
    // True (difference again) when the augmented Dickey-Fuller test cannot reject its
    // unit-root null hypothesis: p-value above alpha.
    bool adf_test(py::object series, py::object alpha) const {
        py::object r = m.attr("adfuller")(series, py::arg("autolag") = "AIC");
        return zp::py_gt(r[py::int_(1)], alpha);
    }
    bool stationarity(py::object series, py::object alpha, py::object test_name) const {
        if (!PyUnicode_Check(test_name.ptr())) return false;
        std::string name = test_name.cast<std::string>();
        if (name == "kpss") return kpss_test(series, alpha);
        if (name == "adf") return adf_test(series, alpha);
        return false;
    }

    // -- primitives
    zp::f64_array flat_1d(py::object x) const { return zp::as_f64(m.attr("column_or_1d")(x)); }
    bool is_constant(py::object x) const {
        zp::f64_array a = flat_1d(x);
        if (a.size() == 0) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
        return zs::all_equal(view(a));
    }
    py::array diff(py::object x) const {
        zp::f64_array a = flat_1d(x);
        zp::f64_array out = zp::new_f64({std::max<py::ssize_t>(a.size() - 1, 0)});
        zs::first_difference(view(a), {out.mutable_data(), static_cast<std::size_t>(out.size())});
        return out;
    }

    std::int64_t recommend_ndiffs(py::object x, py::object alpha, py::object test_name, py::object max_d) const {
        std::int64_t limit = zp::as_integer(max_d, "max_d");
        std::int64_t d = 0;
        if (is_constant(x)) return 0;
        bool answer = stationarity(x, alpha, test_name);
        while (answer && d < limit) {
            ++d;
            x = diff(x);
            if (is_constant(x)) return d;
            answer = stationarity(x, alpha, test_name);
        }
        return d;
    }

    // -- autocorrelation
    static double acf(py::object x, py::object k) {
        zp::f64_array a = series_1d(x, "x");
        std::int64_t lag = zp::as_integer(k, "k");
        if (lag < 0) throw py::index_error("the lag k must not be negative, got " + std::to_string(lag));
        if (a.size() == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            throw py::error_already_set();
        }
        py::gil_scoped_release nogil;
        return zs::acf(view(a), static_cast<std::size_t>(lag));
    }
    static bool seasonality(py::object original_ts, py::object ppy) {
        zp::f64_array a = series_1d(original_ts, "original_ts");
        std::int64_t season = zp::as_integer(ppy, "ppy");
        if (season < 0) throw py::index_error("the season length ppy must not be negative");
        if (a.size() == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            throw py::error_already_set();
        }
        py::gil_scoped_release nogil;
        return zs::seasonality_test(view(a), static_cast<std::size_t>(season)).seasonal;
    }

    // -- dominant periods
    static double freq_zero_crossing(py::object sig) {
        zp::f64_array a = series_1d(sig, "sig");
        py::gil_scoped_release nogil;
        return zs::mean_crossing_period(view(a));
    }
    py::object frequency_spectrum(py::object sig, py::object fs) const {
        zp::f64_array a = series_1d(sig, "sig");
        double mu = zs::mean(view(a));
        zp::f64_array centered = zp::new_f64({a.size()});
        for (py::ssize_t i = 0; i < a.size(); ++i) centered.mutable_data()[i] = a.data()[i] - mu;
        py::tuple spectrum = m.attr("signal").attr("periodogram")(
            centered, py::arg("fs") = fs, py::arg("window") = "hann", py::arg("scaling") = "spectrum");
        zp::f64_array f = zp::as_f64(spectrum[0]);
        py::object power = spectrum[1];
        // Bins by power, ascending, reversed: the second entry is the second-strongest bin.
        py::array_t<std::int64_t> ranked = np().attr("argsort")(np().attr("abs")(power));
        py::ssize_t n = ranked.size();
        if (n < 2) return py::none();
        std::int64_t bin = ranked.data()[n - 2];
        double freq = f.data()[bin];
        if (freq == 0.0) {
            if (bin + 1 >= f.size()) throw py::index_error("the spectrum has no bin above the zero frequency");
            freq = f.data()[bin + 1];
        }
        return py::float_(1.0 / freq);
    }

    // -- seasonal periods of a time column
    py::object get_frequency(py::object ts) const {
        py::object frq = py::none();
        try {
            py::list values(ts);
            py::object date_type = m.attr("datetime").attr("date");
            if (!is_instance(values[0], date_type)) values = py::list(m.attr("pd").attr("to_datetime")(values));
            py::object infer = m.attr("pd").attr("infer_freq");
            if (py::len(values) > 10)
                frq = infer(values[py::slice(0, 10, 1)]);
            else
                frq = infer(values);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            frq = py::none();
        }
        if (!frq.is_none()) return frq;
        py::object second = ts[py::int_(1)];
        if (is_instance(second, np().attr("float64")) || is_instance(second, np().attr("int64"))) {
            py::object third = ts[py::int_(2)];
            PyObject *step = PyNumber_Subtract(third.ptr(), second.ptr());
            if (!step) throw py::error_already_set();
            double diff = zp::as_real(py::reinterpret_steal<py::object>(step), "a time step");
            double count = diff == 0.0 ? 1.0 : 1.0 / diff;
            double rounded = std::nearbyint(count);
            if (rounded == 4.0) return py::str("Q");
            if (rounded == 12.0) return py::str("M");
            if (rounded == 52.0 || rounded == 7.0) return py::str("W");
            if (rounded == 365.0) return py::str("D");
            return py::str("A");
        }
        return py::str("A");
    }

    py::list recommend_seasonal_period(py::object ts) const {
        std::int64_t size = static_cast<std::int64_t>(py::len(ts));
        std::string code = py::str(get_frequency(ts)).cast<std::string>();
        char frq = code.empty() ? '\0' : code[0];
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
        switch (frq) {
            case 'A': out.append(1); break;
            case 'Q': all_if(quarter, size > 15); break;
            case 'M': all_if(month, size > 59); break;
            case 'W': fitting(week); break;
            case 'D': fitting(day); break;
            case 'H': fitting(hour); break;
            case 'T': fitting(minute); break;
            case 'S': fitting(second); break;
            default: out.append(1); break;
        }
        return out;
    }

    // -- look-back scores
    py::list lookback_feature_importance(py::object ts, py::object lookback, py::object step_ahead) const {
        zp::f64_array series = series_1d(ts, "ts");
        std::int64_t L = zp::as_integer(lookback, "lookback");
        std::int64_t step = zp::as_integer(step_ahead, "step_ahead");
        std::vector<std::size_t> rows = zs::complete_lag_rows(view(series), L, step);
        if (rows.size() > kMaxScoredRows) {
            py::object rng = np().attr("random").attr("RandomState")(1);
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
            py::gil_scoped_release nogil;
            zs::fill_lag_rows(view(series), rows, L, step, X.mutable_data(), y.mutable_data());
        }
        auto largest = [](py::object values) {
            zp::f64_array a = zp::as_f64(values);
            double best = -std::numeric_limits<double>::infinity();
            for (py::ssize_t i = 0; i < a.size(); ++i) {
                double v = a.data()[i];
                if (std::isnan(v)) return kNaN;
                if (v > best) best = v;
            }
            return a.size() ? best : kNaN;
        };
        double f_score = kNaN, mi_score = kNaN;
        try {
            f_score = largest(py::tuple(m.attr("f_regression")(X, y))[0]);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
        }
        try {
            mi_score = largest(m.attr("mutual_info_regression")(X, y, py::arg("random_state") = 0));
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
        }
        py::object forest = m.attr("RandomForestRegressor")(py::arg("n_estimators") = 20, py::arg("max_depth") = 4,
                                                            py::arg("random_state") = 0);
        zp::f64_array folds = zp::as_f64(m.attr("cross_val_score")(
            forest, X, y, py::arg("cv") = kScoreFolds, py::arg("scoring") = "neg_mean_absolute_error"));
        double model_score = zs::mean(view(folds));
        py::list row;
        row.append(f_score);
        row.append(mi_score);
        row.append(model_score);
        row.append(step_ahead);
        row.append(lookback);
        return row;
    }

    // The candidates up to the scoring ceiling ranked by the average rank of their
    // three scores.  Candidates whose lag table leaves fewer rows than the
    // cross-validation has folds cannot be scored and are left out of the ranking,
    // as are those whose scores are not finite.
    py::list order_lookback(py::object X, py::object data_column, py::object rec_lookback, py::object n_jobs) const {
        std::int64_t jobs = zs::optimized_n_jobs(zp::as_integer(n_jobs, "n_jobs"),
                                                 std::numeric_limits<std::int64_t>::max(), processors());
        py::list kept;
        py::int_ ceiling(kMaxScoredLookback);
        for (py::handle L : rec_lookback)
            if (!zp::py_gt(L, ceiling)) kept.append(L);
        py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), data_column)];
        zp::f64_array series = series_1d(column, "the data column");
        py::list scored;
        for (py::handle L : kept) {
            std::int64_t lag = zp::as_integer(L, "a candidate look-back");
            if (zs::complete_lag_rows(view(series), lag, 1).size() >= kScoreFolds) scored.append(L);
        }
        if (scored.empty()) return kept;
        py::object task = m.attr("delayed")(m.attr("lookback_feature_importance"));
        py::list tasks;
        for (py::handle L : scored) tasks.append(task(column, L));
        py::list rows = m.attr("Parallel")(py::arg("n_jobs") = jobs)(tasks);

        std::vector<std::array<double, 3>> scores;
        std::vector<py::object> lookbacks;
        for (py::handle r : rows) {
            py::sequence row = py::reinterpret_borrow<py::sequence>(r);
            bool finite = true;
            std::array<double, 3> s{};
            for (int c = 0; c < 5; ++c) {
                double v = zp::as_real(row[c], "an importance score");
                if (!std::isfinite(v)) finite = false;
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

    py::list default_result(py::object default_val) const {
        py::list out;
        if (zp::py_gt(default_val, py::int_(0)))
            out.append(default_val);
        else
            out.append(1);
        return out;
    }

    py::object values_of(py::object X) const {
        if (is_instance(X, m.attr("pd").attr("DataFrame"))) return X.attr("values");
        return X;
    }

    py::list recommend_lookback(py::object X, py::object value_column, py::object time_column,
                                py::object user_lookback, py::object default_val, py::object opt_order,
                                py::object max_lookback, py::object n_jobs) const {
        X = values_of(X);
        if (zp::py_gt(user_lookback, py::int_(0))) {
            py::list out;
            out.append(user_lookback);
            return out;
        }
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        py::list periods;
        if (time_column.is_none()) {
            for (int p : {365, 30, 7, 1}) periods.append(p);
        } else {
            periods = recommend_seasonal_period(X[py::make_tuple(all_rows, time_column)].attr("flatten")());
        }
        py::object column = X[py::make_tuple(all_rows, value_column)];
        const std::int64_t n_rows = py::len(X);

        std::vector<std::int64_t> candidates;
        auto add = [&](std::int64_t v) {
            if (std::find(candidates.begin(), candidates.end(), v) == candidates.end()) candidates.push_back(v);
        };
        double crossing = freq_zero_crossing(column);
        if (std::isfinite(crossing)) add(round_half_even(crossing));
        for (py::handle p : periods) {
            py::object estimate = frequency_spectrum(column, py::reinterpret_borrow<py::object>(p));
            if (is_finite_number(estimate)) add(round_half_even(estimate.cast<double>()));
            double period = zp::as_real(p, "a seasonal period");
            if (period > 1.0) add(static_cast<std::int64_t>(period));
        }
        std::erase_if(candidates, [&](std::int64_t v) { return v >= n_rows; });
        if (candidates.size() >= 2)
            std::erase_if(candidates, [](std::int64_t v) { return v == 0 || v == 1; });
        else
            for (auto &v : candidates)
                if (v == 0) v = 1;
        double bound = zp::as_real(max_lookback, "max_lookback");
        if (!candidates.empty() && bound > 0 &&
            static_cast<double>(*std::max_element(candidates.begin(), candidates.end())) > bound)
            std::erase_if(candidates, [&](std::int64_t v) { return static_cast<double>(v) > bound; });
        if (candidates.empty()) return default_result(default_val);
        if (zp::py_truth(opt_order)) {
            py::list as_list;
            for (auto v : candidates) as_list.append(v);
            py::list ranked = order_lookback(X, value_column, as_list, n_jobs);
            // Every candidate lies above the scoring ceiling: nothing could be ranked.
            if (ranked.empty()) return default_result(default_val);
            return ranked;
        }
        std::sort(candidates.begin(), candidates.end());
        py::list out;
        for (auto v : candidates) out.append(v);
        return out;
    }

    py::object recommend_lookback_MTS(py::object X, py::object value_columns, py::object time_col,
                                      py::object user_lookback, py::object default_val, py::object opt_order,
                                      py::object max_lookback, py::object option, py::object n_jobs) const {
        X = values_of(X);
        py::list columns(value_columns);
        const std::size_t n = columns.size();
        if (n == 0) throw py::value_error("value_columns must name at least one column");
        py::object single = m.attr("recommend_lookback");
        auto one = [&](py::handle c) {
            return single(X, c, time_col, user_lookback, default_val, opt_order, max_lookback, n_jobs);
        };
        if (n == 1) return one(columns[0]);
        py::list firsts;
        for (py::handle c : columns) firsts.append(one(c)[py::int_(0)]);
        py::list sorted = py::module_::import("builtins").attr("sorted")(firsts, py::arg("reverse") = true);
        double budget = zp::as_real(max_lookback, "max_lookback");
        std::int64_t cap = std::max<std::int64_t>(1, static_cast<std::int64_t>(budget / static_cast<double>(n)));
        auto fits = [&](py::handle v) { return zp::as_real(v, "a look-back") * static_cast<double>(n) <= budget; };
        py::list out;
        if (zp::py_eq(option, py::int_(1))) {
            for (py::handle v : sorted) {
                if (fits(v))
                    out.append(v);
                else
                    out.append(cap);
            }
        } else {
            for (py::handle v : sorted)
                if (fits(v)) out.append(v);
        }
        if (out.empty()) out.append(cap);
        return out;
    }
};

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

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Statistics of one series (stationarity, seasonality, dominant periods, seasonal periods of a "
              "time column) and the recommendation of look-back windows.";
    bind_imports(m);
    Tools t{m};

    zp::def(m, "check_model_type_is_dl", "(model)",
            [](py::object model) {
                py::object keras = keras_regressor();
                return !keras.is_none() && is_instance(model, keras);
            },
            "Whether `model` is a deep-learning regressor wrapper (False when the wrapper library is "
            "not installed).");
    zp::def(m, "check_object_is_estimator", "(model)",
            [t](py::object model) {
                py::object keras = keras_regressor();
                if (!keras.is_none() && is_instance(model, keras)) return true;
                return is_instance(model, t.m.attr("BaseEstimator"));
            },
            "Whether `model` is an estimator: a scikit-learn estimator or a deep-learning regressor "
            "wrapper.");
    zp::def(m, "get_optimized_n_jobs", "(n_jobs=-1, no_outputs=1)",
            [t](py::object n_jobs, py::object no_outputs) {
                return zp::get_optimized_n_jobs(n_jobs, no_outputs, t.processors());
            },
            "The number of parallel workers for a job of `no_outputs` independent outputs: -1 means all "
            "processors but one, any value below 1 means one worker, and never more workers than outputs.");
    zp::def(m, "kpss_stationarity_test", "(series, alpha)",
            [t](py::object series, py::object alpha) { return t.kpss_test(series, alpha); },
            "True when the KPSS test (level stationarity) rejects stationarity: p-value below `alpha`.");
    zp::def(m, "adf_stationarity_test", "(series, alpha)",
            [t](py::object series, py::object alpha) { return t.adf_test(series, alpha); },
            "True when the augmented Dickey-Fuller test (lags by AIC) cannot reject a unit root: p-value "
            "above `alpha`, so the series is to be differenced.");
    zp::def(m, "stationarity_test", "(series, alpha, test_name='kpss')",
            [t](py::object series, py::object alpha, py::object name) { return t.stationarity(series, alpha, name); },
            "The answer of the test named \"kpss\" or \"adf\" (True: difference the series); False for any "
            "other name.");
    zp::def(m, "is_constant", "(x)", [t](py::object x) { return t.is_constant(x); },
            "Whether every value of the one-dimensional series equals the first.");
    zp::def(m, "diff", "(x)", [t](py::object x) { return t.diff(x); },
            "The first difference of the one-dimensional series.");
    zp::def(m, "seasonality_test", "(original_ts, ppy)",
            [](py::object ts, py::object ppy) { return Tools::seasonality(ts, ppy); },
            "Whether the series is seasonal with a season of `ppy` observations: the autocorrelation at "
            "lag `ppy` exceeds 1.645 times the standard error built from the shorter lags.");
    zp::def(m, "acf", "(x, k)", [](py::object x, py::object k) { return Tools::acf(x, k); },
            "The sample autocorrelation of `x` at lag `k`.");
    zp::def(m, "recommend_ndiffs", "(x, alpha=0.05, test_name='kpss', max_d=5)",
            [t](py::object x, py::object alpha, py::object name, py::object max_d) {
                return t.recommend_ndiffs(x, alpha, name, max_d);
            },
            "The number of first differences (at most `max_d`) after which the named test no longer asks "
            "for differencing, or the series becomes constant.");
    zp::def(m, "smape", "(A, F)",
            [](py::object A, py::object F) {
                zp::f64_array a = zp::as_f64(A), f = zp::as_f64(F);
                std::size_t n = a.ndim() == 0 ? 1 : static_cast<std::size_t>(a.shape(0));
                if (n == 0) {
                    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                    throw py::error_already_set();
                }
                if (a.size() != f.size())
                    throw py::value_error("A and F must hold the same number of values, got " +
                                          std::to_string(a.size()) + " and " + std::to_string(f.size()));
                return zs::smape(view(a), view(f), n);
            },
            "The symmetric mean absolute percentage error of forecast `F` against actual `A`, in percent "
            "(0 to 200); a pair of zeros counts as a perfect forecast.");
    zp::def(m, "update_best_score", "(best_score, score)",
            [](py::object best, py::object score) -> py::object {
                py::int_ zero(0);
                if (score.is_none() || zp::py_eq(score, zero)) return best;
                if (best.is_none() || zp::py_eq(best, zero)) return score;
                return zp::py_lt(best, score) ? score : best;
            },
            "The better (larger) of two scores; None or zero counts as no score.");
    zp::def(m, "check_duplicate", "(rSet, p, d, q)",
            [](py::object rSet, py::object p, py::object d, py::object q) { return matches_order(rSet, {p, d, q}); },
            "Whether a record of `rSet` has the order (p, d, q).");
    zp::def(m, "check_duplicate_all", "(rSet, p, d, q, P, D, Q, s)",
            [](zp::Args &a) {
                std::vector<py::object> values;
                for (std::size_t i = 1; i < a.size(); ++i) values.push_back(a[i]);
                return matches_order(a[0], values);
            },
            "Whether a record of `rSet` has the order (p, d, q) with the seasonal order (P, D, Q) and "
            "season length s.");
    zp::def(m, "find", "(condition)",
            [t](py::object condition) {
                py::array arr = t.np().attr("ravel")(condition);
                if (arr.dtype().kind() == 'b') {
                    auto bytes = py::array_t<std::uint8_t, py::array::c_style>(arr.attr("view")(t.np().attr("uint8")));
                    return int_array(zs::find_nonzero<std::uint8_t>(
                        {bytes.data(), static_cast<std::size_t>(bytes.size())}));
                }
                zp::f64_array v = zp::as_f64(arr);
                return int_array(zs::find_nonzero<double>(view(v)));
            },
            "The positions of the true (non-zero) entries of the flattened condition.");
    zp::def(m, "get_frequency", "(ts)", [t](py::object ts) { return t.get_frequency(ts); },
            "The frequency code of a time column (pandas' inference on its first ten values, else a "
            "reading of numeric values as fractional years).");
    zp::def(m, "freq_zero_crossing", "(sig)", [](py::object sig) { return Tools::freq_zero_crossing(sig); },
            "The mean distance, in observations, between successive upward crossings of the series "
            "through its mean; NaN with fewer than two crossings.");
    zp::def(m, "frequency_spectrum", "(sig, fs)",
            [t](py::object sig, py::object fs) { return t.frequency_spectrum(sig, fs); },
            "The period (1 / frequency) of the periodogram bin of second-largest power; None when the "
            "spectrum has a single bin.");
    zp::def(m, "lookback_feature_importance", "(ts, lookback=1, step_ahead=1)",
            [t](py::object ts, py::object lookback, py::object step) {
                return t.lookback_feature_importance(ts, lookback, step);
            },
            "Scores of a look-back on the lag table of the series: [largest F statistic, largest mutual "
            "information, mean cross-validated negative mean absolute error of a small random forest, "
            "step_ahead, lookback].");
    zp::def(m, "order_lookback", "(X, data_column, rec_lookback, n_jobs=-1)",
            [t](py::object X, py::object col, py::object rec, py::object n_jobs) {
                return t.order_lookback(X, col, rec, n_jobs);
            },
            "The candidate look-backs (up to 800) ranked best first by the average rank of their "
            "importance scores, computed in a pool of worker processes.");
    zp::def(m, "recommend_seasonal_period", "(ts)", [t](py::object ts) { return t.recommend_seasonal_period(ts); },
            "The candidate season lengths, in observations, that fit the sampling interval and length of "
            "the time column.");
    zp::def(m, "recommend_lookback",
            "(X, value_column, time_column=None, user_lookback=-1, default_val=8, opt_order=True, "
            "max_lookback=200, n_jobs=-1)",
            [t](zp::Args &a) { return t.recommend_lookback(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); },
            "Recommended look-back windows for one value column, from its dominant periods and seasonal "
            "periods, bounded by the data length and `max_lookback`, ranked unless `opt_order` is False.");
    zp::def(m, "recommend_lookback_MTS",
            "(X, value_columns, time_col=None, user_lookback=-1, default_val=8, opt_order=True, "
            "max_lookback=200, option=1, n_jobs=-1)",
            [t](zp::Args &a) {
                return t.recommend_lookback_MTS(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
            },
            "Recommended look-back windows for several value columns whose total stays within "
            "`max_lookback`: option 1 caps the per-column values, any other option drops those that do "
            "not fit.");
    zp::def(m, "get_max_lookback", "(lookback_win)", [](py::object w) { return zp::get_max_lookback(w); },
            "The largest look-back of a window setting: a value that is not a list is returned unchanged; "
            "for a list, the largest entry, a list entry counting as its largest lag plus one (-1 for an "
            "empty list).");
}
