/*
 * Computes scores, labels and sampling helpers for row detectors on plain buffers that the caller
 * owns and sizes. The kernels keep no state between calls and can be called in any order. Only the
 * two neighbour-distance kernels share code: both reduce a row of distances through log_mean.
 */
#include "zentra/anomaly/detector_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace zentra::anomaly {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A mean of 0 has logarithm minus infinity, which is turned into 0 so that the score stays finite.
// With k 0 the mean is 0/0 and the result is NaN.
double log_mean(const double *v, std::size_t k) {
    double sum = 0;
    for (std::size_t i = 0; i < k; ++i) sum += v[i];
    const double s = std::log(sum / static_cast<double>(k));
    return s == -std::numeric_limits<double>::infinity() ? 0.0 : s;
}

}  // namespace

// Requires drop to be at most cols, since the difference is unsigned; drop equal to cols gives
// NaN.
void log_mean_distances(const double *dist, std::size_t n, std::size_t cols, std::size_t drop, double *out) {
    for (std::size_t r = 0; r < n; ++r) out[r] = log_mean(dist + r * cols + drop, cols - drop);
}

void merged_log_mean_distances(const double *train, std::size_t n, std::size_t k, const double *batch,
                               std::size_t kb, double *out) {
    std::vector<double> row;
    for (std::size_t r = 0; r < n; ++r) {
        row.assign(train + r * k, train + (r + 1) * k);
        // The + 1 skips the row's distance to itself, so kb must be at least 1. With k 2, training
        // distances 1, 4 and batch distances 0, 2, 3 join to 1, 4, 2, 3; the two smallest are 1
        // and 2, and the score is ln 1.5.
        row.insert(row.end(), batch + r * kb + 1, batch + (r + 1) * kb);
        std::sort(row.begin(), row.end());
        out[r] = log_mean(row.data(), std::min(k, row.size()));
    }
}

void two_sided_labels(const double *scores, std::size_t n, double mean, double std, double threshold, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double diff = scores[i] - mean;
        // a zero spread: a score at the training mean is normal, any other is not
        double v = std == 0 && diff == 0 ? 0.0 : diff / std;
        // With a zero std a score off the mean arrives here as plus or minus infinity and ends as
        // -1. NaN fails each test below and is written unchanged.
        if (std::fabs(v) < threshold) v = 0;
        if (std::fabs(v) > 0) v = 1;
        // This step must come before the one for 0: in the other order a normal row would go from
        // 0 to 1 and then on to -1.
        if (v == 1) v = -1;
        if (v == 0) v = 1;
        out[i] = v;
    }
}

void column_ranges(const double *x, std::size_t n, std::size_t d, double *low, double *high) {
    // NaN stands for "no number seen yet", so the first number in a column sets both ends.
    std::fill(low, low + d, kNaN);
    std::fill(high, high + d, kNaN);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t j = 0; j < d; ++j) {
            const double v = x[r * d + j];
            if (std::isnan(v)) continue;
            if (std::isnan(low[j]) || v < low[j]) low[j] = v;
            if (std::isnan(high[j]) || v > high[j]) high[j] = v;
        }
}

bool diagonal_samples(const double *u, std::size_t m, const double *low, const double *high, std::size_t d,
                      double delta, double *out) {
    std::vector<double> a(d), span(d);
    for (std::size_t j = 0; j < d; ++j) {
        const double range = high[j] - low[j];
        // With low 0, high 10 and delta 0.1, a is -1, b is 11 and the span is 12, so a draw of 0.5
        // lands on 5.
        a[j] = low[j] - delta * range;
        const double b = high[j] + delta * range;
        span[j] = b - a[j];
        // A column without numbers has NaN ends and fails here, as does a span that overflows
        // between finite ends. Every column is checked before the first write, so out is untouched
        // on false.
        if (!std::isfinite(a[j]) || !std::isfinite(b) || !std::isfinite(span[j])) return false;
    }
    // One draw serves all columns of a row, which is what keeps the row on the diagonal.
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t j = 0; j < d; ++j) out[k * d + j] = a[j] + span[j] * u[k];
    return true;
}

void residual_scores(const double *observed, const double *predicted, std::size_t n, std::size_t k, double *out) {
    for (std::size_t r = 0; r < n; ++r) {
        double sum = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const double e = observed[r * k + j] - predicted[r * k + j];
            sum += e * e;
        }
        out[r] = sum / static_cast<double>(k);
    }
}

void gaussian_log_likelihood(const double *x, std::size_t n, std::size_t d, const double *mu, const double *precision,
                             double logdet, double *out) {
    // The result is the normal log density when precision is the inverse covariance and logdet
    // belongs to the covariance, not to the precision.
    const double constant = logdet + static_cast<double>(d) * std::log(2 * std::numbers::pi);
    std::vector<double> diff(d);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t j = 0; j < d; ++j) diff[j] = x[r * d + j] - mu[j];
        double q = 0;
        for (std::size_t i = 0; i < d; ++i) {
            double row = 0;
            for (std::size_t j = 0; j < d; ++j) row += precision[i * d + j] * diff[j];
            q += diff[i] * row;
        }
        out[r] = -0.5 * (constant + q);
    }
}

std::vector<std::int64_t> window_starts(std::int64_t n, std::int64_t width, std::int64_t jump) {
    if (jump < 1) throw std::invalid_argument("window_starts: the jump must be at least 1");
    if (width < 0 || n < 0)
        throw std::invalid_argument("window_starts: the width and the row count must not be negative");
    std::vector<std::int64_t> starts;
    const std::int64_t end = n - width;  // no overflow: both are counts
    // For n 10, width 3 and jump 2 the end is 7 and the starts are 0, 2, 4, 6; the start n - width
    // itself is left out.
    for (std::int64_t i = 0; i < end; i += jump) {
        starts.push_back(i);
        // Leaves before i += jump could overflow with a very large jump.
        if (end - i <= jump) break;
    }
    return starts;
}

std::int64_t leading_entries(std::int64_t width, std::int64_t jump) {
    if (jump < 1) throw std::invalid_argument("leading_entries: the jump must be at least 1");
    // Rounds width / jump up without a sum that could overflow: width 5 and jump 2 give 4 / 2 + 1
    // = 3, for 0, 2 and 4.
    return width <= 0 ? 0 : (width - 1) / jump + 1;
}

// Since no row may be dropped, out needs room for all n rows.
std::size_t complete_rows(const double *x, std::size_t n, std::size_t d, double *out) {
    std::size_t kept = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const double *row = x + r * d;
        if (std::any_of(row, row + d, [](double v) { return std::isnan(v); })) continue;
        std::copy(row, row + d, out + kept * d);
        ++kept;
    }
    return kept;
}

SpreadStatistic spread_statistic(const double *x, std::size_t n, std::size_t d, const double *scores,
                                 std::size_t index) {
    std::vector<double> ordered(scores, scores + n);
    // Plain < is no valid ordering once NaN is present, so NaN is placed explicitly after every
    // number.
    std::stable_sort(ordered.begin(), ordered.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    // An index of n or more throws std::out_of_range. If the position falls on a NaN, no score is
    // below the threshold and the statistic stays NaN.
    SpreadStatistic s{ordered.at(index), 0, kNaN};
    double sum = 0;
    for (std::size_t r = 0; r < n; ++r)
        if (scores[r] < s.threshold) {
            ++s.selected;
            for (std::size_t j = 0; j < d; ++j) sum += x[r * d + j];
        }
    if (s.selected == 0) return s;
    const double cells = static_cast<double>(s.selected * d);
    const double mean = sum / cells;
    // A second pass is needed because the mean must be known first. For one column 1, 3, 9 with
    // scores 0.1, 0.2, 0.9 and index 2, the cells 1 and 3 are selected, their mean is 2 and the
    // statistic is 1.
    double dev = 0;
    for (std::size_t r = 0; r < n; ++r)
        if (scores[r] < s.threshold)
            for (std::size_t j = 0; j < d; ++j) dev += std::fabs(x[r * d + j] - mean);
    s.statistic = dev / cells;
    return s;
}

void weighted_combination(const std::vector<const double *> &scores, const double *weights, std::size_t n,
                          double *out) {
    const double K = static_cast<double>(scores.size());
    for (std::size_t r = 0; r < n; ++r) {
        double acc = 0;
        for (std::size_t m = 0; m < scores.size(); ++m) acc += scores[m][r] * weights[m];
        // Divides by the number of detectors, not by the sum of the weights: scores 2 and 4 with
        // weights 1 and 0.5 give 4 / 2 = 2.
        out[r] = acc / K;
    }
}

}  // namespace zentra::anomaly
