/*
 * Computes features of a numeric sequence, from spread, recurrence and simple transforms to
 * autocorrelation, polynomial fits, entropies, fractal dimensions and Haar wavelet statistics. The
 * functions keep no state between calls and leave their input unchanged. Small local helpers
 * supply the shared steps: counting equal values, delay embedding, entropy in bits and least
 * squares. Undefined results are mostly reported as NaN, while counts and lags below their minimum
 * raise std::invalid_argument.
 */
#include "zentra/features/catalogue.hpp"

#include "zentra/features/lagged_products.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>

namespace zentra::features {

namespace {

// NaN is tested explicitly because std::max(m, NaN) would return m and hide it. The empty case is
// caught at the end, so the infinite starting value does not leak out.
double vmax(Values x) {
    double m = -std::numeric_limits<double>::infinity();
    for (double v : x) {
        if (std::isnan(v)) return kNaN;
        m = std::max(m, v);
    }
    return x.empty() ? kNaN : m;
}

double vmin(Values x) {
    double m = std::numeric_limits<double>::infinity();
    for (double v : x) {
        if (std::isnan(v)) return kNaN;
        m = std::min(m, v);
    }
    return x.empty() ? kNaN : m;
}

double share(std::size_t count, std::size_t n) {
    return n == 0 ? kNaN : static_cast<double>(count) / static_cast<double>(n);
}

// Percentile p (0..100) of the values, NaN when a value is NaN.
double pct(Values x, double p) { return quantile(x, p / 100.0); }

// Only a divisor of exactly zero is turned into NaN; a tiny one still divides and may give a huge
// result.
double safe_ratio(double a, double b) { return b == 0.0 ? kNaN : a / b; }

// Runs of equal values among the sorted non-NaN values: (value, count).
std::vector<std::pair<double, std::size_t>> value_counts(Values x) {
    // NaN has to go before the sort, since it breaks the ordering std::sort requires. The counts
    // can therefore add up to less than x.size(). For 2, 1, 2 the result is (1, 1), (2, 2), in
    // ascending order of value.
    std::vector<double> v = without_nan(x);
    std::sort(v.begin(), v.end());
    std::vector<std::pair<double, std::size_t>> out;
    for (std::size_t i = 0; i < v.size();) {
        std::size_t j = i + 1;
        while (j < v.size() && v[j] == v[i]) ++j;
        out.emplace_back(v[i], j - i);
        i = j;
    }
    return out;
}

// Callers convert the checked number to an unsigned size afterwards, where a negative one would
// become enormous.
void require_positive(std::int64_t v, const char *what) {
    if (v < 1) throw std::invalid_argument(std::string(what) + " must be 1 or more, got " + std::to_string(v));
}

void require_non_negative(std::int64_t v, const char *what) {
    if (v < 0) throw std::invalid_argument(std::string(what) + " must be 0 or more, got " + std::to_string(v));
}

// Zero shares are skipped, as q log q tends to 0 there while log2(0) is infinite. Two shares of
// 0.5 give 1 bit.
double entropy_bits(std::span<const double> p) {
    double h = 0.0;
    for (double q : p)
        if (q > 0) h -= q * std::log2(q);
    return h;
}

// Rows of the delay embedding: row i = x[i], x[i + delay], ..., order values.
std::vector<std::vector<double>> embed(Values x, std::int64_t order, std::int64_t delay) {
    std::vector<std::vector<double>> rows;
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    // Five values with order 3 and delay 1 give 3 rows. A series too short for one row makes the
    // count zero or negative, and the result is empty.
    const std::int64_t count = n - (order - 1) * delay;
    for (std::int64_t i = 0; i < count; ++i) {
        std::vector<double> r(static_cast<std::size_t>(order));
        for (std::int64_t k = 0; k < order; ++k) r[static_cast<std::size_t>(k)] = x[static_cast<std::size_t>(i + k * delay)];
        rows.push_back(std::move(r));
    }
    return rows;
}

// Least-squares solution of A c = b (QR with column pivoting); NaNs when A is rank deficient.
std::vector<double> least_squares(const Eigen::MatrixXd &a, const Eigen::VectorXd &b) {
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
    std::vector<double> out(static_cast<std::size_t>(a.cols()), kNaN);
    // Without full column rank the coefficients are not unique, so no particular solution is
    // returned.
    if (qr.rank() < a.cols()) return out;
    Eigen::VectorXd c = qr.solve(b);
    for (Eigen::Index i = 0; i < c.size(); ++i) out[static_cast<std::size_t>(i)] = c[i];
    return out;
}

}  // namespace

// ---- array helpers --------------------------------------------------------------------------

std::int64_t count_not_zero(Values x) {
    return static_cast<std::int64_t>(std::count_if(x.begin(), x.end(), [](double v) { return v != 0.0; }));
}

// ---- location and spread --------------------------------------------------------------------

double amplitude(Values x) { return (vmax(x) - vmin(x)) / 2.0; }

// The comparison is strict, so a value exactly r deviations from the mean is not counted.
double ratio_beyond_r_sigma(Values x, double r) {
    if (x.empty()) return kNaN;
    const double m = mean(x), s = stddev(x, 0);
    std::size_t c = 0;
    for (double v : x) c += std::abs(v - m) > r * s;
    return share(c, x.size());
}

bool large_standard_deviation(Values x, double r) { return stddev(x, 0) > r * (vmax(x) - vmin(x)); }

// A value equal to the mean ends the run in both directions. For 1, 5, 6, 2, 7 the mean is 4.2 and
// the longest run above it is 2.
std::int64_t longest_strike(Values x, bool above) {
    const double m = mean(x);
    std::int64_t best = 0, run = 0;
    for (double v : x) {
        bool in = above ? v > m : v < m;
        run = in ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// The median is taken twice, so a single extreme value hardly moves the result: 1, 2, 4, 8, 100
// has median 4, deviations 3, 2, 0, 4, 96 and result 3. No scaling to a normal deviation is
// applied.
double median_abs_dev(Values x) {
    const double med = median(x);
    std::vector<double> d(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) d[i] = std::abs(x[i] - med);
    return median(d);
}

// An empty series ends in 0 / 0 and so gives NaN.
double mean_abs_dev(Values x) {
    const double m = mean(x);
    double s = 0.0;
    for (double v : x) s += std::abs(v - m);
    return s / static_cast<double>(x.size());
}

// The strict comparison means that a constant series, whose buffer is zero, gives 0 and not 1.
double median_buffer_range_percentage(Values x, double fraction) {
    if (x.empty()) return kNaN;
    const double med = median(x), buffer = fraction * (vmax(x) - vmin(x));
    std::size_t c = 0;
    for (double v : x) c += std::abs(v - med) < buffer;
    return share(c, x.size());
}

// Looks only at the last n_pairs steps, or at all of them if there are fewer. Flat steps count in
// the divisor but in neither direction: 1, 2, 3, 3, 2 with four pairs gives (2 - 1) / 4 = 0.25.
double pair_slope_trend(Values x, std::int64_t n_pairs) {
    require_positive(n_pairs, "n_pairs");
    if (x.size() < 2) return kNaN;
    std::size_t diffs = x.size() - 1, take = std::min<std::size_t>(diffs, static_cast<std::size_t>(n_pairs));
    std::int64_t up = 0, down = 0;
    // take is at most x.size() - 1, so i starts at 1 or later and x[i - 1] exists.
    for (std::size_t i = x.size() - take; i < x.size(); ++i) {
        double d = x[i] - x[i - 1];
        up += d > 0;
        down += d < 0;
    }
    return static_cast<double>(up - down) / static_cast<double>(take);
}

// `middle` is the width in percent of a centred band: 50 compares the 25th to 75th percentile
// range with the 5th to 95th.
double flux_percentile_ratio(Values x, double middle) {
    const double lo = 50.0 - middle / 2.0, hi = 50.0 + middle / 2.0;
    return safe_ratio(pct(x, hi) - pct(x, lo), pct(x, 95) - pct(x, 5));
}

double percent_difference_flux_percentile(Values x) { return safe_ratio(pct(x, 95) - pct(x, 5), median(x)); }

// The result is a fraction of the absolute median, not multiplied by 100, and is NaN for a zero
// median.
double percent_amplitude(Values x) {
    const double med = median(x);
    return safe_ratio(std::max(std::abs(vmax(x) - med), std::abs(vmin(x) - med)), std::abs(med));
}

// Compares the medians of the two tails with the overall median. The inclusive tests keep the
// minimum in the low tail and the maximum in the high tail, so neither is empty.
double g_skew(Values x) {
    if (x.empty() || has_nan(x)) return kNaN;
    const double p3 = pct(x, 3), p97 = pct(x, 97);
    std::vector<double> low, high;
    for (double v : x) {
        if (v <= p3) low.push_back(v);
        if (v >= p97) high.push_back(v);
    }
    return median(low) + median(high) - 2.0 * median(x);
}

double high_low_mu(Values x) {
    const double m = mean(x);
    std::vector<double> hi, lo;
    for (double v : x) {
        if (v > m) hi.push_back(v);
        if (v < m) lo.push_back(v);
    }
    // A constant series has nothing on either side of its mean. For 1, 2, 6 the mean is 3, the
    // distances of the two group means are 3 and 1.5, and the ratio is 2.
    if (hi.empty() || lo.empty()) return kNaN;
    return (mean(hi) - m) / (m - mean(lo));
}

// For a positive mean the result is -1 with no spread, 0 when the deviation equals the mean, and
// approaches 1 as the deviation grows.
double burstiness(Values x) {
    const double m = mean(x), s = stddev(x, 0);
    return safe_ratio(s - m, s + m);
}

// Brings the series length into the burstiness formula. With no spread r is 0 and the result is -b
// / b = -1 for two or more values; a zero mean makes r, and so the result, NaN.
double improved_burstiness(Values x) {
    const double n = static_cast<double>(x.size());
    const double r = safe_ratio(stddev(x, 0), mean(x));
    const double a = std::sqrt(n + 1), b = std::sqrt(n - 1);
    return safe_ratio(a * r - b, (a - 2.0) * r + b);
}

double pearson_skewness(Values x) { return safe_ratio(3.0 * (mean(x) - median(x)), stddev(x, 1)); }

// Quartiles 1, 2 and 5 give (5 + 1 - 4) / 4 = 0.5. When the outer quartiles coincide the result is
// NaN.
double bowley_skewness(Values x) {
    const double q1 = pct(x, 25), q2 = pct(x, 50), q3 = pct(x, 75);
    return safe_ratio(q3 + q1 - 2.0 * q2, q3 - q1);
}

double histogram_mode(Values x, std::int64_t n_bins) {
    require_positive(n_bins, "n_bins");
    if (x.empty() || has_nan(x)) return kNaN;
    double lo = vmin(x), hi = vmax(x);
    // A constant series has no range; widening it by one half on each side keeps the bin width
    // above zero.
    if (lo == hi) {
        lo -= 0.5;
        hi += 0.5;
    }
    const double width = (hi - lo) / static_cast<double>(n_bins);
    std::vector<std::size_t> counts(static_cast<std::size_t>(n_bins), 0);
    for (double v : x) {
        auto k = static_cast<std::int64_t>((v - lo) / width);
        // The maximum lands on index n_bins and belongs in the last bin. For 0, 1, 1, 4 with four
        // bins the width is 1 and the value 4 moves from index 4 to 3.
        k = std::clamp<std::int64_t>(k, 0, n_bins - 1);
        ++counts[static_cast<std::size_t>(k)];
    }
    // max_element returns the first maximum, so the lowest of equally full bins wins. In the
    // example above the counts are 1, 2, 0, 1 and the result is 1.5.
    auto best = std::max_element(counts.begin(), counts.end()) - counts.begin();
    return lo + (static_cast<double>(best) + 0.5) * width;
}

// The first entry is the plain mean, because the first central moment would carry no information;
// the others are central moments 2 to 4.
std::vector<double> moments(Values x) {
    return {mean(x), central_moment(x, 2), central_moment(x, 3), central_moment(x, 4)};
}

// Measures how much the mean or the spread changes when `percent` of the values is cut from each
// end. Both results are relative to the deviation of the full series.
double outlier_test(Values x, double percent, bool spread) {
    if (x.empty()) return kNaN;
    std::vector<double> s = sorted(x);
    // Rounded down: 10 percent of 25 values removes 2 at each end and keeps 21.
    const std::size_t k = static_cast<std::size_t>(std::floor(static_cast<double>(s.size()) * percent / 100.0));
    if (2 * k >= s.size()) return kNaN;
    Values kept(s.data() + k, s.size() - 2 * k);
    const double sd = stddev(x, 0);
    if (spread) return safe_ratio(stddev(kept, 0), sd);
    return safe_ratio(mean(kept) - mean(x), sd);
}

// Gives the distance from the mean that a share `th` of the values exceeds: th = 0.05 reads the
// 95th percentile of the absolute deviations.
double p_left(Values x, double th) {
    const double m = mean(x);
    std::vector<double> d(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) d[i] = std::abs(x[i] - m);
    return quantile(d, 1.0 - th);
}

// 1 counts positive values and any other `what` counts zeros. NaN matches neither but still counts
// in the divisor.
double proportion(Values x, int what) {
    std::size_t c = 0;
    for (double v : x) c += what == 1 ? v > 0 : v == 0;
    return share(c, x.size());
}

double trimmed_mean(Values x, double proportion_to_cut) {
    if (x.empty()) return kNaN;
    std::vector<double> s = sorted(x);
    // Truncated, so a cut of 0.25 on 10 values drops 2 from each end and averages 6. A cut of one
    // half or more leaves nothing and gives NaN.
    const std::size_t lower = static_cast<std::size_t>(proportion_to_cut * static_cast<double>(s.size()));
    if (lower * 2 >= s.size()) return kNaN;
    return mean(Values(s.data() + lower, s.size() - 2 * lower));
}

double unique_ratio(Values x) {
    if (x.empty()) return kNaN;
    // value_counts leaves NaN out, so all NaN entries together are added back as one distinct
    // value: 1, 1, NaN, NaN gives 2 / 4.
    std::size_t distinct = value_counts(x).size() + (has_nan(x) ? 1 : 0);
    return share(distinct, x.size());
}

double proportion_within_std(Values x, bool around_median) {
    if (x.empty()) return kNaN;
    const double centre = around_median ? median(x) : mean(x), s = stddev(x, 0);
    std::size_t c = 0;
    // Values exactly on the boundary count as inside, the opposite of the strict test in
    // ratio_beyond_r_sigma.
    for (double v : x) c += std::abs(v - centre) <= s;
    return share(c, x.size());
}

double coefficient_variation(Values x) { return safe_ratio(stddev(x, 0), mean(x)); }

double mean_variance(Values x) { return safe_ratio(variance(x, 0), mean(x)); }

// Consecutive outliers form one segment even when they jump from far above the mean to far below
// it, because only the distance is tested.
std::int64_t outlier_segment_count(Values x, double r) {
    const double m = mean(x), s = stddev(x, 0);
    std::int64_t segments = 0;
    bool inside = false;
    for (double v : x) {
        bool out = std::abs(v - m) > r * s;
        if (out && !inside) ++segments;
        inside = out;
    }
    return segments;
}

double anderson_darling(Values x) {
    const std::size_t n = x.size();
    if (n < 2 || has_nan(x)) return kNaN;
    const double m = mean(x), s = stddev(x, 1);
    // Standardising needs a positive deviation; the negated test also catches NaN.
    if (!(s > 0)) return kNaN;
    std::vector<double> z = sorted(x);
    for (double &v : z) v = (v - m) / s;
    // The upper tail 1 - cdf(z) is taken as cdf(-z), and erfc keeps small tail values accurate
    // where subtracting from 1 would lose them.
    auto log_cdf = [](double t) { return std::log(0.5 * std::erfc(-t / std::sqrt(2.0))); };
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double w = (2.0 * static_cast<double>(i + 1) - 1.0) / static_cast<double>(n);
        acc += w * (log_cdf(z[i]) + log_cdf(-z[n - 1 - i]));
    }
    // This is the plain statistic, with no correction for small samples.
    return -static_cast<double>(n) - acc;
}

// ---- recurrence -----------------------------------------------------------------------------

double percentage_of_reoccurring_datapoints(Values x) {
    auto vc = value_counts(x);
    if (vc.empty()) return kNaN;
    std::size_t c = 0;
    for (auto &[v, k] : vc) c += k > 1;
    // The divisor is the number of distinct values, not of observations: 1, 1, 2, 3 gives 1 / 3.
    return share(c, vc.size());
}

// Each repeated value is added once, so 1, 1, 2, 2, 3 gives 3.
double sum_of_reoccurring_values(Values x) {
    double s = 0.0;
    for (auto &[v, k] : value_counts(x))
        if (k > 1) s += v;
    return s;
}

// Each repeated value is added as often as it occurs, so 1, 1, 2, 2, 3 gives 6.
double sum_of_reoccurring_data_points(Values x) {
    double s = 0.0;
    for (auto &[v, k] : value_counts(x))
        if (k > 1) s += v * static_cast<double>(k);
    return s;
}

bool has_duplicate(Values x) {
    for (auto &[v, k] : value_counts(x))
        if (k > 1) return true;
    return false;
}

// If the series holds NaN the extreme is NaN, which equals nothing, so the answer is false.
bool has_duplicate_extreme(Values x, bool maximum) {
    const double e = maximum ? vmax(x) : vmin(x);
    std::size_t c = 0;
    for (double v : x) c += v == e;
    return c >= 2;
}

double mode_abs_change(Values x) {
    if (x.size() < 2) return kNaN;
    std::vector<double> d;
    for (std::size_t i = 1; i < x.size(); ++i) d.push_back(std::abs(x[i] - x[i - 1]));
    auto vc = value_counts(d);
    if (vc.empty()) return kNaN;
    // The counts are in ascending order of value and the first maximum wins, so a tie goes to the
    // smallest change: 0, 1, 2, 4, 6 has changes 1, 1, 2, 2 and gives 1.
    auto best = std::max_element(vc.begin(), vc.end(), [](auto &a, auto &b) { return a.second < b.second; });
    return best->first;
}

// ---- transforms -----------------------------------------------------------------------------

std::vector<double> cumsum(Values x) {
    std::vector<double> out(x.size());
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = s += x[i];
    return out;
}

// Replaces each value by the midpoint of its equal-width bin and keeps NaN in place. With two
// bins, 0 and 4 become 1 and 3; the maximum is clamped into the last bin. A constant series is
// returned unchanged, as its bin width would be zero.
std::vector<double> quantize(Values x, std::int64_t n_bins) {
    require_positive(n_bins, "n_bins");
    std::vector<double> out(x.begin(), x.end());
    std::vector<double> finite = without_nan(x);
    if (finite.empty()) return out;
    const double lo = *std::min_element(finite.begin(), finite.end());
    const double hi = *std::max_element(finite.begin(), finite.end());
    if (lo == hi) return out;
    const double width = (hi - lo) / static_cast<double>(n_bins);
    for (double &v : out) {
        if (std::isnan(v)) continue;
        auto k = std::clamp<std::int64_t>(static_cast<std::int64_t>((v - lo) / width), 0, n_bins - 1);
        v = lo + (static_cast<double>(k) + 0.5) * width;
    }
    return out;
}

// The result is `lag` entries shorter than x and empty when the lag reaches its length. Lag 0
// subtracts each value from itself.
std::vector<double> differencing(Values x, std::int64_t lag) {
    require_non_negative(lag, "lag");
    std::vector<double> out;
    for (std::size_t i = static_cast<std::size_t>(lag); i < x.size(); ++i)
        out.push_back(x[i] - x[i - static_cast<std::size_t>(lag)]);
    return out;
}

// Divides by the previous value, so a zero there yields an infinity or NaN.
std::vector<double> relative_differencing(Values x) {
    std::vector<double> out;
    for (std::size_t i = 1; i < x.size(); ++i) out.push_back((x[i] - x[i - 1]) / x[i - 1]);
    return out;
}

// Finite only strictly between 0 and 1: 0 gives minus infinity, 1 gives plus infinity and values
// outside give NaN.
std::vector<double> logit(Values x) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = std::log(x[i] / (1.0 - x[i]));
    return out;
}

// Values below -3/8 make the square root NaN.
std::vector<double> anscombe(Values x) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = 2.0 * std::sqrt(x[i] + 3.0 / 8.0);
    return out;
}

// Finite only strictly between -1 and 1; the end points give infinities and values beyond them
// NaN.
std::vector<double> fisher(Values x) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = std::atanh(x[i]);
    return out;
}

std::vector<double> z_score(Values x) {
    const double m = mean(x), s = stddev(x, 0);
    std::vector<double> out(x.size());
    // A series without spread maps to zeros and not to 0 / 0.
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = s == 0.0 ? 0.0 : (x[i] - m) / s;
    return out;
}

double rate_of_cumulative_sum(Values x) {
    std::vector<double> c = cumsum(x);
    return line_fit(c).slope;
}

// A zero value makes the sum minus infinity and a negative one makes it NaN.
double sum_log_values(Values x) {
    double s = 0.0;
    for (double v : x) s += std::log(v);
    return s;
}

// Averaging logarithms avoids the overflow a long product could cause; 1 and 100 give 10. A zero
// among otherwise positive finite values gives 0, through exp of minus infinity.
double geometric_mean(Values x) {
    if (x.empty()) return kNaN;
    return std::exp(sum_log_values(x) / static_cast<double>(x.size()));
}

// ---- tiles and crossings --------------------------------------------------------------------

double tile_variance(Values x, std::int64_t width, bool of_variances) {
    require_positive(width, "width");
    std::vector<double> stats;
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::size_t start = 0; start < x.size(); start += w) {
        // The last tile may be short: 10 values at width 4 give tiles of 4, 4 and 2. Its statistic
        // weighs as much as the others in the final variance.
        Values tile = x.subspan(start, std::min(w, x.size() - start));
        if (of_variances) {
            // The sample variance needs at least two values, so a tile of one is left out.
            if (tile.size() >= 2) stats.push_back(variance(tile, 1));
        } else {
            stats.push_back(mean(tile));
        }
    }
    return variance(stats, 1);
}

std::int64_t crossing_points(Values x, bool around_median) {
    if (x.size() < 2) return 0;
    const double centre = around_median ? median(x) : mean(x);
    std::int64_t c = 0;
    // A value equal to the centre counts as below it, so 1, 3, 2 around 2 crosses twice.
    for (std::size_t i = 1; i < x.size(); ++i) c += (x[i - 1] <= centre) != (x[i] <= centre);
    return c;
}

std::int64_t flat_spots(Values x, std::int64_t n_bins) {
    require_positive(n_bins, "n_bins");
    if (x.empty()) return 0;
    if (has_nan(x)) return 0;
    const double lo = vmin(x), hi = vmax(x);
    const double width = (hi - lo) / static_cast<double>(n_bins);
    std::int64_t best = 0, run = 0, prev = -1;
    for (double v : x) {
        // A constant series has zero width and stays in bin 0 throughout, which makes the result
        // its full length. prev starts at -1, which is no bin, so the first value opens a new run.
        std::int64_t k = width > 0 ? std::clamp<std::int64_t>(static_cast<std::int64_t>((v - lo) / width), 0, n_bins - 1) : 0;
        run = k == prev ? run + 1 : 1;
        prev = k;
        best = std::max(best, run);
    }
    return best;
}

std::vector<double> piecewise_aggregate(Values x, std::int64_t n_segments, bool med) {
    require_positive(n_segments, "n_segments");
    // Rounded down, so trailing values are ignored: 10 values in 3 segments use 3 each and leave
    // out the last. With fewer values than segments the whole result stays NaN.
    const std::size_t seg = x.size() / static_cast<std::size_t>(n_segments);
    std::vector<double> out(static_cast<std::size_t>(n_segments), kNaN);
    if (seg == 0) return out;
    for (std::size_t k = 0; k < out.size(); ++k) {
        Values part = x.subspan(k * seg, seg);
        out[k] = med ? median(part) : mean(part);
    }
    return out;
}

// ---- dependence over time -------------------------------------------------------------------

double auto_covariance(Values x, std::int64_t lag) {
    require_non_negative(lag, "lag");
    const std::size_t n = x.size(), l = static_cast<std::size_t>(lag);
    if (l >= n) return kNaN;
    const double m = mean(x);
    double s = 0.0;
    for (std::size_t t = 0; t + l < n; ++t) s += (x[t] - m) * (x[t + l] - m);
    // Divides by the number of products at this lag, unlike biased_acf, so autocorrelations built
    // on it can exceed 1 in magnitude.
    return s / static_cast<double>(n - l);
}

double auto_correlation(Values x, std::int64_t lag) { return safe_ratio(auto_covariance(x, lag), variance(x, 0)); }

namespace {
// Biased sample autocorrelations r_0 .. r_maxlag (divisor n), NaN for a constant series.
std::vector<double> biased_acf(Values x, std::size_t max_lag) {
    const std::size_t n = x.size();
    std::vector<double> r(max_lag + 1, kNaN);
    if (n == 0) return r;
    const double m = mean(x);
    double c0 = 0.0;
    for (double v : x) c0 += (v - m) * (v - m);
    if (!(c0 > 0)) return r;
    for (std::size_t k = 0; k <= max_lag && k < n; ++k) {
        double s = 0.0;
        for (std::size_t t = 0; t + k < n; ++t) s += (x[t] - m) * (x[t + k] - m);
        // Numerator and c0 would both be divided by n, which cancels. Lags at or beyond the series
        // length keep their NaN.
        r[k] = s / c0;
    }
    return r;
}
}  // namespace

// Entry 0 holds lag 1. The result is shorter than max_lag when the series has too few values, so
// callers must use its size.
std::vector<double> auto_correlations(Values x, std::int64_t max_lag) {
    require_positive(max_lag, "max_lag");
    std::vector<double> out;
    for (std::int64_t k = 1; k <= max_lag && k < static_cast<std::int64_t>(x.size()); ++k)
        out.push_back(auto_correlation(x, k));
    return out;
}

double partial_auto_correlation(Values x, std::int64_t lag) {
    require_non_negative(lag, "lag");
    const std::size_t l = static_cast<std::size_t>(lag);
    if (l == 0) return x.empty() ? kNaN : 1.0;
    if (l >= x.size()) return kNaN;
    std::vector<double> r = biased_acf(x, l);
    if (std::isnan(r[0])) return kNaN;
    // Durbin-Levinson recursion.
    std::vector<double> phi(l + 1, 0.0), prev(l + 1, 0.0);
    double v = 1.0;
    // At the start of step k, `prev` holds the coefficients of order k - 1 and `v` the share of
    // variance they leave unexplained. With r_1 = 0.5 and r_2 = 0.4, step 2 gives (0.4 - 0.25) /
    // 0.75 = 0.2.
    for (std::size_t k = 1; k <= l; ++k) {
        double acc = r[k];
        for (std::size_t j = 1; j < k; ++j) acc -= prev[j] * r[k - j];
        const double a = acc / v;
        phi[k] = a;
        // Reads from `prev` because phi[j] and phi[k - j] depend on each other's old values;
        // updating in place would mix the two orders.
        for (std::size_t j = 1; j < k; ++j) phi[j] = prev[j] - a * prev[k - j];
        v *= 1.0 - a * a;
        prev = phi;
    }
    return phi[l];
}

// The first lag whose biased autocorrelation r_k = s_k / s_0 (s_k the lagged product sums
// of the deviations from the mean) is below 1/e; n when none is (also for a constant
// series and a window holding NaN or an infinity).  The first lags are summed directly,
// which settles a quickly decorrelating series in O(n); once the direct sums have cost
// about half as much as an FFT, the remaining lags come from one FFT of the series.  An FFT
// value too close to 1/e to be sure of its side is summed directly, so the answer is the
// one of the direct sums at every lag.
std::int64_t autocor_length(Values x) {
    const std::size_t n = x.size();
    if (n < 2) return static_cast<std::int64_t>(n);
    const double m = mean(x);
    std::vector<double> d(n);
    double c0 = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        d[t] = x[t] - m;
        c0 += d[t] * d[t];
    }
    if (!(c0 > 0)) return static_cast<std::int64_t>(n);  // constant, NaN or an infinity: r is NaN
    const double limit = std::exp(-1.0);
    // Below kDirectBelow values even the slowest-decaying series is done sooner by direct
    // sums; above, they get the multiply-adds that cost about half an FFT of the padded
    // series (about 15 lags at n = 16000).
    constexpr std::size_t kDirectBelow = 256;
    // At least 2n - 1 points are needed so that the circular products of the FFT do not wrap round
    // into the lags of interest.
    const double length = static_cast<double>(fast_fft_length(2 * n - 1));
    const double budget = n < kDirectBelow ? std::numeric_limits<double>::infinity() : 0.5 * length * std::log2(length);
    double spent = 0.0;
    std::size_t k = 1;
    // c0 = inf (squares overflowed) keeps the direct sums, whose NaN / 0 ratios decide.
    for (; k < n && (spent < budget || !std::isfinite(c0)); ++k) {
        if (lagged_product_sum(d, k) / c0 < limit) return static_cast<std::int64_t>(k);
        // Lag k costs n - k multiply-adds, the unit in which the budget is expressed.
        spent += static_cast<double>(n - k);
    }
    if (k == n) return static_cast<std::int64_t>(n);
    const std::vector<double> r = lagged_product_sums_fft(d, c0);
    // Bound on |r_fft - r_direct|: the rounding of the time-ordered direct sums (n eps
    // relative to c0 at worst) plus the FFT's (eps log2(length)), with a wide margin.
    const double band = 1e-9 + 4.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon();
    for (; k < n; ++k) {
        // Three outcomes: clearly above the limit moves on, clearly below it is accepted, and a
        // value inside the band is decided by the direct sum on the next line.
        if (r[k] >= limit + band) continue;
        if (r[k] < limit - band || lagged_product_sum(d, k) / c0 < limit) return static_cast<std::int64_t>(k);
    }
    return static_cast<std::int64_t>(n);
}

// Averages x[t+2l]^2 x[t+l] - x[t+l] x[t]^2 over the complete triples. For 1, 2, 3 at lag 1 the
// single term is 9 * 2 - 2 * 1 = 16.
double time_reversal_asymmetry(Values x, std::int64_t lag) {
    require_positive(lag, "lag");
    const std::size_t l = static_cast<std::size_t>(lag), n = x.size();
    if (2 * l >= n) return kNaN;
    double s = 0.0;
    for (std::size_t t = 0; t + 2 * l < n; ++t) s += x[t + 2 * l] * x[t + 2 * l] * x[t + l] - x[t + l] * x[t] * x[t];
    return s / static_cast<double>(n - 2 * l);
}

// Averages the product of three values spaced `lag` apart; 1, 2, 3 at lag 1 has one triple and
// gives 6.
double c3(Values x, std::int64_t lag) {
    require_positive(lag, "lag");
    const std::size_t l = static_cast<std::size_t>(lag), n = x.size();
    if (2 * l >= n) return kNaN;
    double s = 0.0;
    for (std::size_t t = 0; t + 2 * l < n; ++t) s += x[t + 2 * l] * x[t + l] * x[t];
    return s / static_cast<double>(n - 2 * l);
}

// The length of the vector of successive differences: 0, 3, -1 without normalising gives sqrt(9 +
// 16) = 5. Normalising first removes the effect of scale, and a constant series then gives 0.
double cid_ce(Values x, bool normalize) {
    std::vector<double> v(x.begin(), x.end());
    if (normalize) {
        const double s = stddev(x, 0);
        if (s == 0.0) return 0.0;
        v = z_score(x);
    }
    double q = 0.0;
    for (std::size_t i = 1; i < v.size(); ++i) q += (v[i] - v[i - 1]) * (v[i] - v[i - 1]);
    return std::sqrt(q);
}

// Fits each value on the `order` values before it. The result holds the intercept first and then
// the coefficients of lags 1 to order.
std::vector<double> ar_coefficient(Values x, std::int64_t order) {
    require_positive(order, "order");
    const std::size_t k = static_cast<std::size_t>(order), n = x.size();
    // The fit has n - k rows and k + 1 unknowns, so it needs n of at least 2k + 1.
    if (n <= 2 * k || has_nan(x)) return std::vector<double>(k + 1, kNaN);
    const std::size_t rows = n - k;
    Eigen::MatrixXd a(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(k + 1));
    Eigen::VectorXd b(static_cast<Eigen::Index>(rows));
    for (std::size_t t = 0; t < rows; ++t) {
        a(static_cast<Eigen::Index>(t), 0) = 1.0;
        // Column i holds the value i steps before the target x[t + k].
        for (std::size_t i = 1; i <= k; ++i) a(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(i)) = x[t + k - i];
        b(static_cast<Eigen::Index>(t)) = x[t + k];
    }
    return least_squares(a, b);
}

// The comparison is strict, so a constant series, with both sides zero, answers false.
bool symmetry_looking(Values x, double r) { return std::abs(mean(x) - median(x)) < r * (vmax(x) - vmin(x)); }

std::vector<double> energy_ratio_by_chunks(Values x, std::int64_t segments) {
    require_positive(segments, "num_segments");
    const std::size_t s = static_cast<std::size_t>(segments), n = x.size();
    const double total = abs_energy(x);
    std::vector<double> out(s, kNaN);
    std::size_t start = 0;
    for (std::size_t k = 0; k < s; ++k) {
        // The first n % s chunks take one value more: 10 values in 3 chunks are split 4, 3, 3.
        // With more segments than values the last chunks are empty.
        std::size_t len = n / s + (k < n % s ? 1 : 0);
        out[k] = safe_ratio(abs_energy(x.subspan(start, len)), total);
        start += len;
    }
    return out;
}

// Finds the fraction of the series after which a share q of the absolute sum is reached. For 0, 0,
// 3, 1 and q = 0.5 the share is 3 / 4 at the third value, which gives 0.75.
double index_mass_quantile(Values x, double q) {
    double total = 0.0;
    for (double v : x) total += std::abs(v);
    if (!(total > 0)) return kNaN;
    double acc = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        acc += std::abs(x[i]);
        if (acc / total >= q) return static_cast<double>(i + 1) / static_cast<double>(x.size());
    }
    // Reached when no share passes q, as for q above 1. Both sums add in the same order, so with a
    // finite total the last share is exactly 1.
    return 1.0;
}

// Splits the values into quantile bins, averages the value and the following step in each, and
// fits a polynomial of degree m to those averages. The coefficients come highest power first, the
// order max_langevin_fixed_point expects.
std::vector<double> friedrich_coefficients(Values x, std::int64_t m, std::int64_t r) {
    require_non_negative(m, "m");
    require_positive(r, "r");
    const std::size_t deg = static_cast<std::size_t>(m);
    std::vector<double> nan_out(deg + 1, kNaN);
    if (x.size() < 2 || has_nan(x)) return nan_out;
    // The last value has no following step, so it takes no part in the binning.
    Values signal = x.first(x.size() - 1);
    std::vector<double> s = sorted(signal);
    std::vector<double> edges;
    for (std::int64_t k = 0; k <= r; ++k) {
        double e = quantile_sorted(s, static_cast<double>(k) / static_cast<double>(r));
        // Repeated values can make neighbouring quantiles equal; keeping each edge once avoids
        // bins of zero width.
        if (edges.empty() || e != edges.back()) edges.push_back(e);
    }
    if (edges.size() < 2) return nan_out;
    const std::size_t bins = edges.size() - 1;
    std::vector<double> sx(bins, 0.0), sd(bins, 0.0);
    std::vector<std::size_t> cnt(bins, 0);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        // Intervals (e_k, e_k+1], the first one closed on the left.
        auto it = std::lower_bound(edges.begin() + 1, edges.end(), signal[i]);
        // The search starts at the second edge. With edges 0, 2, 5 the values 0 and 2 fall into
        // bin 0 and 3 into bin 1.
        std::size_t b = static_cast<std::size_t>(it - (edges.begin() + 1));
        if (b >= bins) b = bins - 1;
        sx[b] += signal[i];
        sd[b] += x[i + 1] - x[i];
        ++cnt[b];
    }
    std::vector<double> px, py;
    for (std::size_t b = 0; b < bins; ++b)
        if (cnt[b]) {
            px.push_back(sx[b] / static_cast<double>(cnt[b]));
            py.push_back(sd[b] / static_cast<double>(cnt[b]));
        }
    // A polynomial of degree deg needs at least deg + 1 points, and merged or empty bins may leave
    // fewer than r.
    if (px.size() < deg + 1) return nan_out;
    Eigen::MatrixXd a(static_cast<Eigen::Index>(px.size()), static_cast<Eigen::Index>(deg + 1));
    Eigen::VectorXd b(static_cast<Eigen::Index>(px.size()));
    for (std::size_t i = 0; i < px.size(); ++i) {
        for (std::size_t p = 0; p <= deg; ++p)
            a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(p)) = std::pow(px[i], static_cast<double>(deg - p));
        b(static_cast<Eigen::Index>(i)) = py[i];
    }
    return least_squares(a, b);
}

double max_langevin_fixed_point(Values x, std::int64_t m, std::int64_t r) {
    std::vector<double> c = friedrich_coefficients(x, m, r);
    for (double v : c)
        if (std::isnan(v)) return kNaN;
    // Drop leading zero coefficients, then take the roots as companion-matrix eigenvalues.
    std::size_t lead = 0;
    while (lead < c.size() && c[lead] == 0.0) ++lead;
    const std::size_t deg = c.size() - lead - 1;
    // If every coefficient is zero, the unsigned `deg` above has wrapped round, so `lead` is
    // tested first and `deg` is not used. A non-zero constant has no root and also gives NaN.
    if (lead >= c.size() || deg == 0) return kNaN;
    Eigen::MatrixXd comp = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(deg), static_cast<Eigen::Index>(deg));
    // Dividing by the leading coefficient makes the polynomial monic. Coefficients 2, -6, 4 give
    // the first row 3, -2, whose eigenvalues are the roots 1 and 2, so the result is 2.
    for (std::size_t j = 0; j < deg; ++j) comp(0, static_cast<Eigen::Index>(j)) = -c[lead + 1 + j] / c[lead];
    for (std::size_t i = 1; i < deg; ++i) comp(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i - 1)) = 1.0;
    Eigen::EigenSolver<Eigen::MatrixXd> es(comp, false);
    double best = -std::numeric_limits<double>::infinity();
    // Complex roots take part through their real part, so the result need not be a real root.
    for (Eigen::Index i = 0; i < es.eigenvalues().size(); ++i) best = std::max(best, es.eigenvalues()[i].real());
    return best;
}

// Compares how often stretches of m values stay similar with how often stretches of m + 1 do. Both
// passes look at all pairs, so the cost grows with the square of the length.
double approximate_entropy(Values x, std::int64_t m, double r) {
    require_positive(m, "m");
    const std::size_t n = x.size(), mm = static_cast<std::size_t>(m);
    // Leaves at least two stretches for the longer length m + 1.
    if (n <= mm + 1 || has_nan(x)) return kNaN;
    const double tol = r * stddev(x, 0);
    auto phi = [&](std::size_t len) {
        const std::size_t count = n - len + 1;
        double s = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t c = 0;
            // j also runs over i itself, so with a tolerance of zero or more c is at least 1 and
            // the logarithm stays finite.
            for (std::size_t j = 0; j < count; ++j) {
                double d = 0.0;
                // Two stretches are as far apart as their largest single difference.
                for (std::size_t k = 0; k < len; ++k) d = std::max(d, std::abs(x[i + k] - x[j + k]));
                c += d <= tol;
            }
            s += std::log(static_cast<double>(c) / static_cast<double>(count));
        }
        return s / static_cast<double>(count);
    };
    return phi(mm) - phi(mm + 1);
}

double perm_entropy(Values x, std::int64_t order, std::int64_t delay, bool normalize) {
    require_positive(order, "order");
    require_positive(delay, "delay");
    auto rows = embed(x, order, delay);
    if (rows.empty() || has_nan(x)) return kNaN;
    std::map<std::vector<std::size_t>, std::size_t> patterns;
    for (auto &r : rows) {
        std::vector<std::size_t> idx(r.size());
        std::iota(idx.begin(), idx.end(), 0);
        // The stable sort settles ties by position, so equal values always give the same pattern:
        // 2, 1, 1 becomes 1, 2, 0.
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return r[a] < r[b]; });
        ++patterns[idx];
    }
    std::vector<double> p;
    for (auto &[k, c] : patterns) p.push_back(static_cast<double>(c) / static_cast<double>(rows.size()));
    double h = entropy_bits(p);
    if (normalize) {
        double f = 0.0;
        // Sums up to log2(order!), the entropy of equally frequent patterns. Order 1 has a single
        // pattern and a zero divisor, hence NaN.
        for (std::int64_t k = 2; k <= order; ++k) f += std::log2(static_cast<double>(k));
        h = f > 0 ? h / f : kNaN;
    }
    return h;
}

double svd_entropy(Values x, std::int64_t order, std::int64_t delay, bool normalize) {
    require_positive(order, "order");
    require_positive(delay, "delay");
    auto rows = embed(x, order, delay);
    if (rows.empty() || has_nan(x)) return kNaN;
    Eigen::MatrixXd a(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(order));
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::int64_t k = 0; k < order; ++k) a(static_cast<Eigen::Index>(i), k) = rows[i][static_cast<std::size_t>(k)];
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(a);
    Eigen::VectorXd s = svd.singularValues();
    const double total = s.sum();
    // An all-zero series has only zero singular values, which cannot be turned into shares.
    if (!(total > 0)) return kNaN;
    std::vector<double> p(static_cast<std::size_t>(s.size()));
    for (Eigen::Index i = 0; i < s.size(); ++i) p[static_cast<std::size_t>(i)] = s[i] / total;
    double h = entropy_bits(p);
    // The divisor depends on `order` alone, even when fewer rows than that leave fewer singular
    // values.
    if (normalize) h = order > 1 ? h / std::log2(static_cast<double>(order)) : kNaN;
    return h;
}

double petrosian_fd(Values x) {
    const std::size_t n = x.size();
    if (n < 3 || has_nan(x)) return kNaN;
    std::size_t changes = 0;
    // Counts direction changes by the sign of neighbouring steps; a flat step makes the product
    // zero and is not counted. Without any change the result is 1.
    for (std::size_t i = 2; i < n; ++i) changes += (x[i] - x[i - 1]) * (x[i - 1] - x[i - 2]) < 0;
    const double dn = static_cast<double>(n);
    return std::log10(dn) / (std::log10(dn) + std::log10(dn / (dn + 0.4 * static_cast<double>(changes))));
}

double katz_fd(Values x) {
    const std::size_t n = x.size();
    if (n < 2 || has_nan(x)) return kNaN;
    double length = 0.0, reach = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        length += std::abs(x[i] - x[i - 1]);
        reach = std::max(reach, std::abs(x[i] - x[0]));
    }
    if (!(length > 0) || !(reach > 0)) return kNaN;
    // Apart from rounding this is n - 1, the number of steps. A straight line has equal length and
    // reach, so 0, 1, 2, 3 gives dimension 1.
    const double steps = length / (length / static_cast<double>(n - 1));  // total length / mean step
    return std::log10(steps) / (std::log10(steps) + std::log10(reach / length));
}

// Treats the spectrum as weights over its bin numbers: 0 selects the centroid, 1 the variance, 2
// the skewness and any other value the kurtosis, without subtracting 3. Weights 0, 1, 1 have
// centroid 1.5 and variance 0.25.
double spectrum_moment(std::span<const double> s, int which) {
    double total = 0.0;
    for (double v : s) total += v;
    if (!(total > 0)) return kNaN;
    double c = 0.0;
    for (std::size_t k = 0; k < s.size(); ++k) c += static_cast<double>(k) * s[k] / total;
    if (which == 0) return c;
    double m2 = 0.0, m3 = 0.0, m4 = 0.0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const double d = static_cast<double>(k) - c, p = s[k] / total;
        m2 += d * d * p;
        m3 += d * d * d * p;
        m4 += d * d * d * d * p;
    }
    if (which == 1) return m2;
    // Skewness and kurtosis divide by the variance, which is zero when all the weight sits in one
    // bin.
    if (!(m2 > 0)) return kNaN;
    return which == 2 ? m3 / std::pow(m2, 1.5) : m4 / (m2 * m2);
}

// In bits and not normalised by the number of bins: four equal powers give 2.
double spectral_entropy(std::span<const double> power) {
    double total = 0.0;
    for (double v : power) total += v;
    if (!(total > 0)) return kNaN;
    std::vector<double> p(power.size());
    for (std::size_t k = 0; k < power.size(); ++k) p[k] = power[k] / total;
    return entropy_bits(p);
}

// ---- Haar wavelet -----------------------------------------------------------------------------

std::vector<std::vector<double>> haar_decomposition(Values x) {
    std::vector<std::vector<double>> details;
    if (x.empty()) return {};
    std::vector<double> a(x.begin(), x.end());
    int levels = 0;
    // Five values halve as 5, 2, 1, which makes 2 levels. A single value makes none, and the only
    // band is then the input itself.
    for (std::size_t n = a.size(); n >= 2; n /= 2) ++levels;  // floor(log2 n)
    // The Haar filter taps as PyWavelets holds them (sqrt(0.5) rounded, one ulp above
    // 1 / sqrt(2) in double), applied as its convolution does: the sum of two products,
    // the odd sample first, so the bands equal its `wavedec` bit for bit.
    const double h = 0.70710678118654757;
    for (int l = 0; l < levels; ++l) {
        const std::size_t n = a.size(), m = (n + 1) / 2;
        std::vector<double> ca(m), cd(m);
        for (std::size_t k = 0; k < m; ++k) {
            // An odd length pairs the last sample with itself, so its detail is 0. Five values
            // thus shrink to 3 and then 2 entries.
            const double u = a[2 * k], v = 2 * k + 1 < n ? a[2 * k + 1] : a[n - 1];  // symmetric extension
            ca[k] = h * v + h * u;
            cd[k] = -h * v + h * u;
        }
        details.push_back(std::move(cd));
        a = std::move(ca);
    }
    std::vector<std::vector<double>> bands;
    bands.push_back(std::move(a));
    // Details were collected from finest to coarsest; reversing them puts the approximation first,
    // then the coarsest detail, and the finest last.
    for (auto it = details.rbegin(); it != details.rend(); ++it) bands.push_back(std::move(*it));
    return bands;
}

// Returns twelve numbers in a fixed order, with the median after the other percentiles; callers
// depend on positions, not names. Entropy and crossings look at the whole band, the rest at the
// values that are not NaN.
std::vector<double> haar_band_statistics(Values band) {
    const std::size_t n = band.size();
    // Entropy of the relative frequencies of the distinct values (each NaN on its own).
    double entropy = 0.0;
    if (n > 0) {
        std::size_t nan_count = 0;
        for (double v : band) nan_count += std::isnan(v);
        const double dn = static_cast<double>(n);
        for (auto &[v, k] : value_counts(band)) {
            const double p = static_cast<double>(k) / dn;
            // Uses the natural logarithm, unlike entropy_bits, so the two entropies are on
            // different scales.
            entropy -= p * std::log(p);
        }
        // Each NaN counts as a distinct value of frequency 1 / n and adds (1 / n) log n.
        entropy += static_cast<double>(nan_count) * (1.0 / dn) * std::log(dn);
    }
    std::vector<double> finite = without_nan(band);
    const double m = finite.empty() ? kNaN : mean(finite);
    std::int64_t zero = 0, around = 0;
    for (std::size_t i = 1; i < n; ++i) {
        // Zero counts as not positive, so a step from 0 to -1 is no crossing while one from 0 to 1
        // is. NaN compares false and acts the same way.
        zero += (band[i - 1] > 0) != (band[i] > 0);
        around += (band[i - 1] > m) != (band[i] > m);
    }
    std::vector<double> s = finite;
    std::sort(s.begin(), s.end());
    auto p = [&](double q) { return quantile_sorted(s, q / 100.0); };
    std::vector<double> absval;
    for (double v : finite) absval.push_back(std::abs(v));
    const double var = finite.empty() ? kNaN : variance(finite, 0);
    return {entropy, static_cast<double>(zero), static_cast<double>(around), p(5), p(25), p(75), p(95), p(50), m,
            std::sqrt(var), var, absval.empty() ? kNaN : mean(absval)};
}

// Joins the statistics of the bands, twelve per band, approximation first. The length depends on
// the input: 8 values give 3 detail bands and one approximation, so 48 numbers, and an empty input
// gives none.
std::vector<double> haar_features(Values x) {
    std::vector<double> out;
    for (auto &band : haar_decomposition(x)) {
        std::vector<double> f = haar_band_statistics(band);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

}  // namespace zentra::features
