/*
 * Computes the statistics used on series: sums and means, autocorrelation with a seasonality test,
 * mean crossings, forecast error, lag-window rows and rank ordering. Means go through
 * pairwise_sum, and the autocorrelation functions share Centered, which takes the mean out once
 * for all lags. For lag windows, complete_lag_rows picks the usable rows first and fill_lag_rows
 * then copies them with the same look-back and step.
 */
#include "zentra/series/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace zentra::series {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kBlock = 128;

// Sums by halves so that rounding error grows slowly with n. The order of additions decides the
// last bits of the result, so regrouping them changes what callers get.
double pairwise(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= kBlock) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        // Eight running sums take whole groups of eight, and the tail is added one by one: for n =
        // 20 the lanes cover 0 to 15 and the tail 16 to 19.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // Rounding the split down to a multiple of 8 keeps the left part in whole groups: n = 200
    // splits into 96 and 104.
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// Deviations from the mean and their sum of squares, shared by every lag.
struct Centered {
    std::vector<double> dev;
    double sum_sq = 0.0;
    explicit Centered(std::span<const double> x) : dev(x.size()) {
        double m = mean(x);
        for (std::size_t i = 0; i < x.size(); ++i) {
            dev[i] = x[i] - m;
            sum_sq += dev[i] * dev[i];
        }
    }
    // A lag at or beyond the length has no pairs and gives 0.
    double lagged(std::size_t k) const {
        double s1 = 0.0;
        for (std::size_t i = k; i < dev.size(); ++i) s1 += dev[i] * dev[i - k];
        return s1;
    }
    // A constant series whose deviations are all 0 gives 0 / 0, NaN.
    double at_lag(std::size_t k) const { return lagged(k) / sum_sq; }
};
}  // namespace

double pairwise_sum(std::span<const double> x) {
    // numpy reduces in buffers of 8192 values, pairwise inside each, in sequence.
    constexpr std::size_t kBuffer = 8192;
    double res = 0.0;
    for (std::size_t start = 0; start < x.size(); start += kBuffer)
        res += pairwise(x.data() + start, std::min(kBuffer, x.size() - start));
    return res;
}

double mean(std::span<const double> x) { return x.empty() ? kNaN : pairwise_sum(x) / static_cast<double>(x.size()); }

AcfSums acf_sums(std::span<const double> x, std::size_t k) {
    Centered c(x);
    return {c.lagged(k), c.sum_sq};
}

double acf(std::span<const double> x, std::size_t k) { return Centered(x).at_lag(k); }

// Compares the autocorrelation at lag ppy with a limit built from the lags below it. Without
// variation the coefficient and limit are NaN, the comparison fails and seasonal is false.
SeasonalityResult seasonality_test(std::span<const double> x, std::size_t ppy) {
    Centered c(x);
    double lag_one = c.at_lag(1);
    double rest = 0.0;
    // a lag at or beyond the series length has no pairs: 0 / sum_sq, the same for all such lags
    // (0, or NaN without variation), so one of them stands for the rest
    const std::size_t last = std::min(ppy, x.size() + 1);
    for (std::size_t i = 2; i < last; ++i) {
        double r = c.at_lag(i);
        rest += r * r;
    }
    SeasonalityResult out;
    out.no_variation = c.sum_sq == 0.0;
    double s = lag_one + rest;
    double n = static_cast<double>(x.size());
    // Only lag one enters unsquared, so only it can push the radicand below zero. With lag_one =
    // -0.8 and rest = 0.1 it is 1 - 1.4 = -0.4; squaring lag one gives s = 0.74 and a radicand of
    // 2.48.
    if (1.0 + 2.0 * s < 0.0) {
        out.squared_lag_one = true;
        s = lag_one * lag_one + rest;
    }
    out.limit = 1.645 * std::sqrt((1.0 + 2.0 * s) / n);
    out.coefficient = c.at_lag(ppy);
    out.seasonal = std::fabs(out.coefficient) > out.limit;
    return out;
}

std::vector<double> upward_mean_crossings(std::span<const double> sig) {
    double m = mean(sig);
    std::vector<double> crossings;
    for (std::size_t i = 0; i + 1 < sig.size(); ++i) {
        double a = sig[i] - m, b = sig[i + 1] - m;
        // The crossing is placed by a straight line between the two samples: a = -1 and b = 3 at i
        // = 4 give 4.25. A sample exactly on the mean ends a crossing but cannot start one, so it
        // is not counted twice, and b - a is always positive here.
        if (b >= 0.0 && a < 0.0) crossings.push_back(static_cast<double>(i) - a / (b - a));
    }
    return crossings;
}

// Positions 4.25, 10.25 and 16.25 give 6. Fewer than two positions have no step, hence NaN.
double mean_step(std::span<const double> positions) {
    if (positions.size() < 2) return kNaN;
    std::vector<double> delta(positions.size() - 1);
    first_difference(positions, delta);
    return mean(delta);
}

double mean_crossing_period(std::span<const double> sig) { return mean_step(upward_mean_crossings(sig)); }

// out needs room for x.size() - 1 values; an input of none or one writes nothing.
void first_difference(std::span<const double> x, std::span<double> out) {
    for (std::size_t i = 0; i + 1 < x.size(); ++i) out[i] = x[i + 1] - x[i];
}

bool all_equal(std::span<const double> x) {
    // Written as a negated equality so that any NaN, even in first place, makes the result false.
    // An empty input gives true.
    for (double v : x)
        if (!(v == x[0])) return false;
    return true;
}

double smape(std::span<const double> actual, std::span<const double> forecast, std::size_t n_rows) {
    std::vector<double> terms(actual.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        double a = actual[i], f = forecast[i];
        // a pair of zeros gives 0 / 0, NaN, and with it a NaN result: no term is skipped
        terms[i] = 2.0 * std::fabs(f - a) / (std::fabs(a) + std::fabs(f));
    }
    // The divisor is n_rows, not the number of pairs, so with two values per row the errors of
    // both add up. One row with actual 100 and forecast 50 gives 100 * 2 * 50 / 150, about 66.7.
    return 100.0 / static_cast<double>(n_rows) * pairwise_sum(terms);
}

// Returns the times t whose window t - L + 1 to t and target t + step are inside the series and
// free of NaN. Six clean values with lookback 3 and step 1 give t = 2, 3, 4. A look-back below 1
// counts as 1.
std::vector<std::size_t> complete_lag_rows(std::span<const double> ts, std::int64_t lookback, std::int64_t step) {
    const std::int64_t n = static_cast<std::int64_t>(ts.size());
    const std::int64_t L = std::max<std::int64_t>(lookback, 1);
    // prefix[i]: number of NaN among ts[0 .. i-1]
    std::vector<std::int64_t> prefix(ts.size() + 1, 0);
    for (std::int64_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + (std::isnan(ts[i]) ? 1 : 0);
    std::vector<std::size_t> rows;
    for (std::int64_t t = L - 1; t < n; ++t) {
        std::int64_t target = t + step;
        if (target < 0 || target >= n || std::isnan(ts[target])) continue;
        // The difference of two prefix counts is the number of NaN in the window, found without
        // walking it.
        if (prefix[t + 1] - prefix[t + 1 - L] != 0) continue;
        rows.push_back(static_cast<std::size_t>(t));
    }
    return rows;
}

// rows must come from complete_lag_rows for the same series, lookback and step, as nothing is
// range-checked here. X needs rows.size() * L places and y rows.size(). Each row is newest first:
// t = 5 with L = 3 stores ts[5], ts[4], ts[3].
void fill_lag_rows(std::span<const double> ts, std::span<const std::size_t> rows, std::int64_t lookback,
                   std::int64_t step, double *X, double *y) {
    const std::size_t L = static_cast<std::size_t>(std::max<std::int64_t>(lookback, 1));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::size_t t = rows[r];
        for (std::size_t i = 0; i < L; ++i) X[r * L + i] = ts[t - i];
        y[r] = ts[static_cast<std::size_t>(static_cast<std::int64_t>(t) + step)];
    }
}

// Ranks each of the three columns from the smallest score (rank 1) up, adds the ranks and puts the
// largest total first. Scores must not be NaN, which would break the ordering the sort requires.
std::vector<std::size_t> order_by_average_rank(std::span<const std::array<double, 3>> scores) {
    const std::size_t n = scores.size();
    std::vector<double> total(n, 0.0);
    std::vector<std::size_t> idx(n);
    for (int c = 0; c < 3; ++c) {
        std::iota(idx.begin(), idx.end(), 0);
        std::stable_sort(idx.begin(), idx.end(),
                         [&](std::size_t a, std::size_t b) { return scores[a][c] < scores[b][c]; });
        for (std::size_t i = 0; i < n;) {
            std::size_t j = i;
            while (j + 1 < n && scores[idx[j + 1]][c] == scores[idx[i]][c]) ++j;
            // Ties share the mean of the 1-based ranks they span: sorted positions 1 and 2 both
            // get (2 + 3) / 2 = 2.5.
            double rank = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2.0;
            for (std::size_t k = i; k <= j; ++k) total[idx[k]] += rank;
            i = j + 1;
        }
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The sum orders items just as the average rank would, and the stable sort keeps equal totals
    // in input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return total[a] > total[b]; });
    return order;
}

}  // namespace zentra::series
