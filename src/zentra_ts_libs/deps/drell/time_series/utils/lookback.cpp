// Choosing a look-back window for a multivariate series: information criteria and a
// significance scan over windowed linear regressions, their cross-validated error, a per-column
// generalized cross-validation error, and the multivariate recommendation.  The regressions are
// computed from the series' lagged cross-products, one look-back after the other, without window
// matrices (zentra/series/lag_regression).
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/domain/lookback.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/shared_errors.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/series/lag_regression.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zs = zentra::series;

namespace {

zp::Persistent g_module;
const zp::LazyAttr kStudentT{"scipy.stats", "t"};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

py::object name(const char *n) { return g_module.obj().attr(n); }

constexpr const char *kFunction = "intelligent_lookback_window";
constexpr std::string_view kPositions = "column positions of X (integers)";

// An integer argument; one beyond 64 bits is the converter's OverflowError naming the argument,
// unless `saturate`: then it stands for the nearest 64-bit value (a bound that only compares).
std::int64_t as_int(py::handle v, const char *what, bool saturate = false) {
    if (!PyIndex_Check(v.ptr()) || PyBool_Check(v.ptr()))
        zp::raise(PyExc_TypeError, std::string(what) + " must be an integer, got " + py::repr(v).cast<std::string>());
    if (saturate) {
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!i) throw py::error_already_set();
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (overflow != 0)
            return overflow > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        return x;
    }
    return zp::convert<std::int64_t>(v, zp::Where::argument(kFunction, what));
}

// Column positions that no table has: a NaN (ValueError), an infinity or an integer beyond 64 bits
// (ValueError, also of the OverflowError the index conversion raised), or a float whose whole part is
// beyond 64 bits (ValueError, also an OverflowError and an IndexError: the index conversion raised
// the first for a Python float, numpy's lookup the second for a numpy float, which converts to a
// position outside the table), anywhere in `cols` (one position or a sequence of them).  Positions
// outside the table are left to numpy's IndexError.
void require_positions(py::handle cols, const char *what) {
    const zp::Where w = zp::Where::argument(kFunction, what);
    py::object flat = zp::np().attr("ravel")(zp::np().attr("asarray")(cols, py::arg("dtype") = zp::np().attr("object_")));
    for (py::handle c : flat) {
        if (zp::is_numpy_bool(c)) continue;  // no position: the column lookup refuses it
        if (PyIndex_Check(c.ptr())) {
            int overflow = 0;
            py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(c.ptr()));
            if (!i) {
                zp::drop_error();  // no single integer (an array inside): the column lookup refuses it
                continue;
            }
            PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
            if (overflow != 0) zp::raise_wrong_value_also(PyExc_OverflowError, w, kPositions, cols);
        } else if (PyFloat_Check(c.ptr())) {
            const double x = PyFloat_AS_DOUBLE(c.ptr());
            zp::require_finite(x, w, cols, kPositions, PyExc_OverflowError);
            if (!zp::fits_int64(x))
                zp::raise_value_error_also({PyExc_OverflowError, PyExc_IndexError}, zp::wrong_value_text(w, kPositions, cols));
        }
    }
}

std::int64_t larger(std::int64_t min_lookback, std::int64_t v) { return v > min_lookback ? v : min_lookback; }

// The table's array of values (a data frame's `values`), two-dimensional.
py::object table_values(py::object X) {
    py::object values = zp::np().attr("asarray")(zp::lib::is_data_frame(X) ? X.attr("values") : X);
    if (values.attr("ndim").cast<int>() != 2) zp::raise(PyExc_ValueError, "X must be a 2-D table of rows by columns.");
    return values;
}

// The columns named by `cols` as positions of the table: integers only (a float, even a whole one,
// is refused naming `what`, so that no float is ever read as a position or a count), negative ones
// counted from the end, each inside the table.
std::vector<std::int64_t> positions(py::handle values, py::handle cols, const char *what) {
    const auto ncols = values.attr("shape")[py::int_(1)].cast<std::int64_t>();
    return zp::columns_of(cols, ncols, zp::Where::argument(kFunction, what), kPositions);
}

// The selected columns of the table as a C-contiguous float64 array (n x columns).
zp::f64_array columns_f64(py::object values, const std::vector<std::int64_t> &cols) {
    py::list index;
    for (std::int64_t c : cols) index.append(c);
    py::object sel = values[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                           zp::np().attr("asarray")(index, zp::np().attr("intp")))];
    return zp::as_f64(zp::np().attr("ascontiguousarray")(sel, zp::np().attr("float64")));
}

struct Data {
    zp::f64_array F, Y;
    zs::LagSeries series;
};

Data read(py::object X, py::object features, py::object targets, std::int64_t pred_win) {
    py::object values = table_values(X);
    if (pred_win < 1) zp::raise(PyExc_ValueError, "pred_win must be at least 1, got " + std::to_string(pred_win));
    const std::vector<std::int64_t> f = positions(values, features, "feature_columns");
    const std::vector<std::int64_t> t = positions(values, targets, "target_columns");
    Data d{columns_f64(values, f), columns_f64(values, t), {}};
    d.series = {d.F.data(), static_cast<std::size_t>(d.F.shape(0)), static_cast<std::size_t>(d.F.shape(1)), d.Y.data(),
                static_cast<std::size_t>(d.Y.shape(1)), static_cast<std::size_t>(pred_win)};
    if (d.series.m == 0 || d.series.T == 0)
        zp::raise(PyExc_ValueError, "feature_columns and target_columns must each name at least one column.");
    return d;
}

// The regression of look-back i over every window: built up to the longest candidate (the
// products grown one lag at a time), then carried down one look-back at a time together with
// the factor of its normal equations.
class Scan {
public:
    Scan(const zs::LagSeries &s, std::size_t top) : s_(s), gram_(s, top) {
        ::zentra::py::WithoutGil nogil;
        const std::size_t hi = s_.n - s_.h;
        for (std::size_t i = 1; i <= top; ++i) {
            if (i == 1) {
                gram_.reset(1, 1, hi);
            } else {
                gram_.move_to(i, hi);
                gram_.extend();
            }
        }
    }
    // From look-back i + 1 to i.
    void down(std::size_t i) {
        ::zentra::py::WithoutGil nogil;
        gram_.shrink();
        gram_.move_to(i, s_.n - s_.h);
    }
    std::size_t windows() const { return gram_.count(); }
    std::size_t p() const { return gram_.p(); }
    zs::LagFit fit(long diag_of) {
        ::zentra::py::WithoutGil nogil;
        return zs::solve(gram_, diag_of);
    }
    Eigen::VectorXd squares(const zs::LagFit &f) {
        ::zentra::py::WithoutGil nogil;
        return zs::residual_squares(s_, gram_.lags(), gram_.lo(), gram_.hi(), f);
    }

private:
    const zs::LagSeries &s_;
    zs::LagGram gram_;
};

void check_window(std::int64_t i, std::int64_t pred_win, std::int64_t n) {
    zp::check_window_fits(py::int_(i), pred_win, 0, py::int_(n));
}

// Stable order by score, increasing (or decreasing), undefined scores last; the first look-back.
std::optional<std::int64_t> best(const std::vector<std::pair<std::int64_t, double>> &scores, bool decreasing) {
    std::optional<std::int64_t> pick;
    double top = 0;
    for (const auto &[i, s] : scores) {
        if (std::isnan(s)) continue;
        if (!pick || (decreasing ? s > top : s < top)) pick = i, top = s;
    }
    if (!pick && !scores.empty()) pick = scores.front().first;
    return pick;
}

std::int64_t criterion(const Data &d, std::int64_t max_lag, std::int64_t min_lookback, std::int64_t pred_win, bool bic) {
    const auto n = static_cast<std::int64_t>(d.series.n);
    const std::int64_t top = max_lag - 1;
    for (std::int64_t i = 1; i <= top; ++i) check_window(i, pred_win, n);  // the first candidate that does not fit
    if (top < 1) return min_lookback;
    std::vector<std::pair<std::int64_t, double>> scores(static_cast<std::size_t>(top));
    Scan scan(d.series, static_cast<std::size_t>(top));
    for (std::int64_t i = top; i >= 1; --i) {
        if (i < top) scan.down(static_cast<std::size_t>(i));
        const double N = static_cast<double>(scan.windows());
        double score = kNaN;  // no residual degrees of freedom: the fit interpolates, no score
        if (static_cast<double>(scan.p()) + 1 < N) {
            const zs::LagFit f = scan.fit(-1);
            const double error = scan.squares(f).sum() / (N * static_cast<double>(d.series.q()));
            const double penalty = bic ? static_cast<double>(i) * std::log(static_cast<double>(n)) : 2.0 * static_cast<double>(i);
            score = error == 0 ? penalty : static_cast<double>(n) * std::log(error) + penalty;
        }
        scores[static_cast<std::size_t>(i - 1)] = {i, score};
    }
    const auto pick = best(scores, false);
    return pick ? larger(min_lookback, *pick) : min_lookback;
}

std::int64_t t_stat(const Data &d, std::int64_t max_lag, std::int64_t min_lookback, std::int64_t pred_win) {
    const auto n = static_cast<std::int64_t>(d.series.n);
    if (max_lag < 2) return larger(min_lookback, 1);
    check_window(max_lag, pred_win, n);  // the scan's first candidate is the longest
    Scan scan(d.series, static_cast<std::size_t>(max_lag));
    double min_p = std::numeric_limits<double>::infinity();
    std::int64_t min_at = 1;
    for (std::int64_t i = max_lag; i >= 2; --i) {
        if (i < max_lag) scan.down(static_cast<std::size_t>(i));
        const double N = static_cast<double>(scan.windows()), P = static_cast<double>(scan.p());
        if (N - P <= 0) continue;  // undefined p-value
        const long j = static_cast<long>((i - 1) * static_cast<std::int64_t>(d.series.m));  // oldest lag, first feature
        const zs::LagFit f = scan.fit(j);
        const double variance = scan.squares(f)[0] / (N - P);
        const double se = std::sqrt(variance * f.inverse_diagonal);
        const double t = f.beta(j, 0) / se;
        if (!std::isfinite(t)) continue;
        const double p = 2.0 * (1.0 - kStudentT().attr("cdf")(std::abs(t), N - P).cast<double>());
        if (p < min_p) min_p = p, min_at = i;
        if (p < 0.05 && i >= min_lookback) return i;
    }
    return larger(min_lookback, min_at);
}

std::int64_t model_cv(const Data &d, std::int64_t max_lag, std::int64_t min_lookback, std::int64_t pred_win) {
    using Range = std::pair<std::size_t, std::size_t>;
    const auto n = static_cast<std::int64_t>(d.series.n);
    const std::int64_t top = max_lag - 1;
    py::object splitter = name("TimeSeriesKFoldSlidingSplit")(py::arg("n_splits") = 3);
    // the folds of every candidate, as target-time ranges (train, test)
    std::vector<std::vector<std::pair<Range, Range>>> folds(static_cast<std::size_t>(std::max<std::int64_t>(top, 0)));
    for (std::int64_t i = 1; i <= top; ++i) {
        check_window(i, pred_win, n);
        const std::int64_t N = n - i - pred_win + 1;
        py::list pairs(splitter.attr("split")(zp::np().attr("empty")(py::make_tuple(N, 0))));
        for (py::handle pair : pairs) {
            auto range = [&](py::handle idx) {
                zp::f64_array a = zp::as_f64(idx);
                const auto len = a.size();
                if (len == 0) zp::raise(PyExc_ValueError, "the splitter gave an empty fold");
                const auto lo = static_cast<std::int64_t>(a.data()[0]), hi = static_cast<std::int64_t>(a.data()[len - 1]);
                if (hi - lo + 1 != len) zp::raise(PyExc_ValueError, "the splitter's folds must be consecutive rows");
                return Range(static_cast<std::size_t>(lo + i), static_cast<std::size_t>(hi + i));
            };
            folds[static_cast<std::size_t>(i - 1)].emplace_back(range(pair[py::int_(0)]), range(pair[py::int_(1)]));
        }
    }
    std::size_t k_max = 0;
    for (const auto &f : folds) k_max = std::max(k_max, f.size());
    // one fold at a time over every candidate (one set of products in memory)
    std::vector<std::vector<double>> errors(folds.size(), std::vector<double>(k_max, kNaN));
    {
        ::zentra::py::WithoutGil nogil;
        for (std::size_t k = 0; k < k_max; ++k) {
            zs::LagGram g(d.series, static_cast<std::size_t>(top));
            std::size_t built = 0;  // look-back of the products, 0 when not in step
            for (std::size_t i = 1; i <= folds.size(); ++i) {
                if (k >= folds[i - 1].size()) {
                    built = 0;
                    continue;
                }
                const auto [lo, hi] = folds[i - 1][k].first;
                if (built == 0 || built + 1 != i) {
                    g.reset(i, lo, hi);
                } else {
                    g.move_to(lo, hi);
                    g.extend();
                }
                built = i;
            }
            for (std::size_t i = folds.size(); i >= 1; --i) {
                if (k >= folds[i - 1].size()) continue;
                const auto [train, test] = folds[i - 1][k];
                if (g.lags() == i + 1) {
                    g.shrink();
                    g.move_to(train.first, train.second);
                } else if (g.lags() != i || g.lo() != train.first || g.hi() != train.second) {
                    g.reset(i, train.first, train.second);
                }
                const zs::LagFit f = zs::solve(g, -1);
                errors[i - 1][k] = zs::mean_absolute_error(d.series, g.lags(), test.first, test.second, f);
            }
        }
    }
    std::vector<std::pair<std::int64_t, double>> scores;
    for (std::size_t i = 1; i <= folds.size(); ++i) {
        double total = 0;
        std::size_t count = 0;
        for (std::size_t k = 0; k < folds[i - 1].size(); ++k) total -= errors[i - 1][k], ++count;
        scores.emplace_back(static_cast<std::int64_t>(i), count ? total / static_cast<double>(count) : kNaN);
    }
    const auto pick = best(scores, true);
    if (!pick)
        zp::raise(PyExc_ValueError, "no look-back to choose: \"model-cv\" needs max_lookback above 1 and more than 2 rows");
    return larger(min_lookback, *pick);
}

std::int64_t gcv(py::object X, py::object features, std::int64_t max_lag, std::int64_t min_lookback) {
    py::object values = table_values(X);
    py::object error = name("generalized_cross_validation_error");
    std::vector<std::int64_t> lookbacks;
    for (std::int64_t c : positions(values, features, "feature_columns")) {
        py::object column = values[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c))];
        column = zp::np().attr("asarray")(column, zp::np().attr("float64"));
        std::vector<std::pair<std::int64_t, double>> res;
        for (std::int64_t i = 1; i <= max_lag - 1; ++i)
            res.emplace_back(i, py::float_(error(column, i)[py::int_(0)]).cast<double>());
        const auto pick = best(res, false);
        if (!pick) zp::raise(PyExc_ValueError, "no look-back to choose: \"cv\" needs max_lookback above 1 and more than 2 rows");
        lookbacks.push_back(*pick);
    }
    if (lookbacks.empty()) zp::raise(PyExc_ValueError, "\"cv\" needs at least one feature column.");
    return larger(min_lookback, *std::max_element(lookbacks.begin(), lookbacks.end()));
}

py::object intelligent_lookback_window(py::object X, py::object feature_columns, py::object target_columns,
                                       py::object time_column, py::object approach, py::object max_lookback,
                                       py::object min_lookback, py::object pred_win) {
    const auto n = static_cast<std::int64_t>(zp::length(X));
    require_positions(feature_columns, "feature_columns");
    require_positions(target_columns, "target_columns");
    // the bounds compare as the integers given; the smallest look-back, which may be returned,
    // must fit in 64 bits
    const std::int64_t max_lb = as_int(max_lookback, "max_lookback", true);
    as_int(min_lookback, "min_lookback", true);
    const std::int64_t max_lag = max_lb >= n ? n - 1 : max_lb;
    if (zp::py_gt(min_lookback, max_lookback))
        zp::raise(PyExc_ValueError, "value of min_lookback should be less than max_lookback");
    const std::int64_t min_lb = as_int(min_lookback, "min_lookback");
    const std::string a = py::isinstance<py::str>(approach) ? approach.cast<std::string>() : std::string("\x01");
    const std::int64_t h = as_int(pred_win, "pred_win");
    if (a == "bic" || a == "aic")
        return py::int_(criterion(read(X, feature_columns, target_columns, h), max_lag, min_lb, h, a == "bic"));
    if (a == "t-stat") return py::int_(t_stat(read(X, feature_columns, target_columns, h), max_lag, min_lb, h));
    if (a == "model-cv") return py::int_(model_cv(read(X, feature_columns, target_columns, h), max_lag, min_lb, h));
    if (a == "cv") return py::int_(gcv(X, feature_columns, max_lag, min_lb));
    if (a == "multi-stat") {
        positions(table_values(X), feature_columns, "feature_columns");
        py::object rec = name("recommend_lookback_MTS")(
            X, py::arg("value_columns") = feature_columns, py::arg("time_col") = time_column, py::arg("user_lookback") = -1,
            py::arg("default_val") = 8, py::arg("opt_order") = true, py::arg("max_lookback") = max_lookback,
            py::arg("option") = 1, py::arg("n_jobs") = -1);
        return py::int_(larger(min_lb, as_int(rec[py::int_(0)], "the recommended look-back")));
    }
    zp::raise(PyExc_ValueError, "The given value of approach is not valid.");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Look-back window selection for multivariate series.";
    g_module = m;
    m.attr("TimeSeriesKFoldSlidingSplit") =
        zp::import_attr("zentra_ts_libs.deps.drell.model_selection", "TimeSeriesKFoldSlidingSplit");
    m.attr("generalized_cross_validation_error") = zp::import_attr(
        "zentra_ts_libs.deps.drell.time_series.utils.season_period_estimation", "generalized_cross_validation_error");
    m.attr("recommend_lookback_MTS") =
        zp::import_attr("zentra_ts_libs.deps.drell.utils.series_analysis_tools", "recommend_lookback_MTS");
    // the default column lists are read, never changed
    py::list zero_f, zero_t;
    zero_f.append(0);
    zero_t.append(0);
    zp::Defaults defaults;
    defaults.add(zero_f).add(zero_t);
    zp::def(m, "intelligent_lookback_window",
            "(X, feature_columns=@0, target_columns=@1, time_column=None, approach='aic', max_lookback=50, "
            "min_lookback=1, pred_win=1)",
            intelligent_lookback_window,
            "The look-back chosen by `approach` for windows of `feature_columns` predicting `pred_win` rows of "
            "`target_columns`: \"aic\" and \"bic\" (n ln(MSE) + 2i, or + i ln(n), over look-backs 1 .. max_lag - 1, "
            "n the table's rows and the penalty counting i, not i x features; an MSE of exactly 0 scores the "
            "penalty alone; look-backs whose regression has no residual degrees of freedom take no part), "
            "\"t-stat\" (from max_lag down to 2, the first look-back at or above min_lookback whose oldest lag of the "
            "first feature is significant at 0.05; the standard error uses the uncentred inverse of XᵀX without the "
            "intercept column), \"model-cv\" (the best mean negative MAE over the sliding three-fold splitter), "
            "\"cv\" (per feature column the lowest generalized cross-validation error; with several columns the "
            "largest of their look-backs) and \"multi-stat\" (the multivariate recommendation). Never below "
            "min_lookback; max_lag is max_lookback, or the rows minus one when max_lookback reaches them. Undefined "
            "scores rank last; ties go to the smaller look-back.",
            defaults);
}
