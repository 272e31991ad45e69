/*
 * Computes statistics of a single window with plain loops in index order, so floating-point
 * results depend on that order. Some functions first copy the window through without_nan; the
 * others take the values as given, where a NaN carries into the result or makes comparisons false.
 * Moments build on sum and mean, quantiles on a sorted copy, and the location functions on one
 * shared extreme search. The integer overloads go through wrapping helpers. Calls share no mutable
 * state, so they can run in any order.
 */
#include "zentra/features/window_stats.hpp"

#include <algorithm>

namespace zentra::features {

// Order is kept, so neighbours across a gap become adjacent: {1, NaN, 4} then holds a single step
// of 3.
std::vector<double> without_nan(Values x) {
    std::vector<double> v;
    v.reserve(x.size());
    for (double d : x)
        if (!std::isnan(d)) v.push_back(d);
    return v;
}

bool has_nan(Values x) {
    for (double d : x)
        if (std::isnan(d)) return true;
    return false;
}

double rate_of_change(Values x) {
    std::vector<double> v = without_nan(x);
    // The divisor is the number of values left, not the number of steps: {2, NaN, 5, 8} gives (8 -
    // 2) / 3 = 2.
    if (v.size() <= 1) return kNaN;
    return (v.back() - v.front()) / static_cast<double>(v.size());
}

namespace {

template <class T>
T abs_value(T v) {
    // NaN fails the comparison and is returned as it is.
    return v < 0 ? static_cast<T>(0 - v) : v;
}

template <class T>
T changes(std::span<const T> v, bool absolute) {
    T s = 0;
    // Starting at 1 leaves s at 0 for an empty or single-value span, without a size check.
    for (std::size_t i = 1; i < v.size(); ++i) {
        T d = static_cast<T>(v[i] - v[i - 1]);
        s = static_cast<T>(s + (absolute ? abs_value(d) : d));
    }
    return s;
}

// Signed overflow is undefined in C++ while unsigned arithmetic is modulo 2^64, so the helpers
// below compute in uint64 and convert back.
std::uint64_t wrap(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::int64_t unwrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// int64 arithmetic that wraps instead of overflowing (numpy's integer semantics).
std::int64_t isub(std::int64_t a, std::int64_t b) { return unwrap(wrap(a) - wrap(b)); }
std::int64_t iadd(std::int64_t a, std::int64_t b) { return unwrap(wrap(a) + wrap(b)); }
std::int64_t imul(std::int64_t a, std::int64_t b) { return unwrap(wrap(a) * wrap(b)); }
// The lowest int64 has no positive counterpart, so it maps to itself and stays negative.
std::int64_t iabs(std::int64_t a) { return a < 0 ? unwrap(0 - wrap(a)) : a; }

}  // namespace

std::optional<double> sum_of_change(Values x, bool absolute) {
    std::vector<double> v = without_nan(x);
    if (v.size() <= 1) return std::nullopt;
    return changes<double>(v, absolute);
}

std::optional<std::int64_t> sum_of_change(std::span<const std::int64_t> x, bool absolute) {
    if (x.size() <= 1) return std::nullopt;
    std::int64_t s = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        std::int64_t d = isub(x[i], x[i - 1]);
        s = iadd(s, absolute ? iabs(d) : d);
    }
    return s;
}

LineFit line_fit(Values y) {
    LineFit f;
    const std::size_t n = y.size();
    if (n <= 1) return f;
    f.valid = true;
    const double dn = static_cast<double>(n);
    // Positions 0 .. n-1 average to (n - 1) / 2. With n at least 2 they differ, which keeps sxx
    // above zero for the slope division.
    const double xm = (dn - 1.0) / 2.0;
    double ym = 0.0;
    for (double v : y) ym += v;
    ym /= dn;
    double sxx = 0.0, sxy = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double dx = static_cast<double>(i) - xm, dy = y[i] - ym;
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
    }
    // Population (co)variances, as the least-squares routine computes them.
    sxx /= dn;
    sxy /= dn;
    syy /= dn;
    const double den = std::sqrt(sxx * syy);
    double r;
    // With syy 0 the ratio would be 0 / 0, so r is set to 0; the slope then comes out as 0 and the
    // intercept as the mean.
    if (den == 0.0) {
        r = 0.0;
    } else {
        r = sxy / den;
        // Rounding can push a perfect line slightly past 1. NaN fails both tests and stays NaN.
        if (r > 1.0) r = 1.0;
        if (r < -1.0) r = -1.0;
    }
    f.slope = sxy / sxx;
    f.intercept = ym - f.slope * xm;
    f.r = r;
    return f;
}

LineFit line_fit_nan_removed(Values x) {
    std::vector<double> v = without_nan(x);
    return line_fit(v);
}

double abs_energy(Values x) {
    double s = 0.0;
    for (double v : x) s += v * v;
    return s;
}

std::int64_t abs_energy(std::span<const std::int64_t> x) {
    std::int64_t s = 0;
    for (std::int64_t v : x) s = iadd(s, imul(v, v));
    return s;
}

double absolute_sum_of_changes(Values x) { return changes<double>(x, true); }

std::int64_t absolute_sum_of_changes(std::span<const std::int64_t> x) {
    std::int64_t s = 0;
    for (std::size_t i = 1; i < x.size(); ++i) s = iadd(s, iabs(isub(x[i], x[i - 1])));
    return s;
}

double mean_change(Values x) {
    if (x.size() <= 1) return kNaN;
    double s = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) s += x[i] - x[i - 1];
    return s / static_cast<double>(x.size() - 1);
}

double mean_abs_change(Values x) {
    if (x.size() <= 1) return kNaN;
    return absolute_sum_of_changes(x) / static_cast<double>(x.size() - 1);
}

double mean_second_derivative_central(Values x) {
    if (x.size() <= 2) return kNaN;
    double s = 0.0;
    // Each interior point contributes half its second difference: {1, 2, 5} has one, (1 - 4 + 5) /
    // 2 = 1.
    for (std::size_t i = 1; i + 1 < x.size(); ++i) s += (x[i - 1] - 2.0 * x[i] + x[i + 1]) / 2.0;
    return s / static_cast<double>(x.size() - 2);
}

std::int64_t count_above_mean(Values x) {
    const double m = mean(x);
    std::int64_t c = 0;
    // Values equal to the mean count on neither side: {1, 2, 3} gives 1 here and 1 in
    // count_below_mean.
    for (double v : x) c += v > m;
    return c;
}

std::int64_t count_below_mean(Values x) {
    const double m = mean(x);
    std::int64_t c = 0;
    for (double v : x) c += v < m;
    return c;
}

namespace {

// numpy's argmax / argmin: the first NaN wins, else the first extreme.
template <class Better>
std::ptrdiff_t arg_extreme(Values x, bool reversed, Better better) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(x.size());
    if (n == 0) return -1;
    // With reversed set, k counts back from the newest value, and so does the returned index;
    // callers convert it.
    auto at = [&](std::ptrdiff_t k) { return x[static_cast<std::size_t>(reversed ? n - 1 - k : k)]; };
    std::ptrdiff_t best = 0;
    if (std::isnan(at(0))) return 0;
    for (std::ptrdiff_t k = 1; k < n; ++k) {
        double v = at(k);
        if (std::isnan(v)) return k;
        // A strict comparison keeps the earliest of equal values in scan order, which is the last
        // one in the window when reversed.
        if (better(v, at(best))) best = k;
    }
    return best;
}

auto greater = [](double a, double b) { return a > b; };
auto less = [](double a, double b) { return a < b; };

}  // namespace

std::ptrdiff_t first_argmax(Values x) { return arg_extreme(x, false, greater); }
std::ptrdiff_t first_argmin(Values x) { return arg_extreme(x, false, less); }
std::ptrdiff_t last_argmax(Values x) {
    auto k = arg_extreme(x, true, greater);
    // Maps the scan position back to a window index: {1, 3, 3, 2} gives k = 1 from the end, so 4 -
    // 1 - 1 = 2. The -1 of an empty window passes through.
    return k < 0 ? k : static_cast<std::ptrdiff_t>(x.size()) - 1 - k;
}
std::ptrdiff_t last_argmin(Values x) {
    auto k = arg_extreme(x, true, less);
    return k < 0 ? k : static_cast<std::ptrdiff_t>(x.size()) - 1 - k;
}

namespace {
// first index / n of the extreme, or 1 - (index in the reversed window) / n for the last one.
template <class Better>
double location(Values x, bool last, Better better) {
    if (x.empty()) return kNaN;
    const double n = static_cast<double>(x.size());
    const double k = static_cast<double>(arg_extreme(x, last, better));
    // For {1, 3, 3, 2} the last maximum has k = 1, giving 1 - 1 / 4 = 0.75, while the first gives
    // 1 / 4.
    return last ? 1.0 - k / n : k / n;
}
}  // namespace

double first_location_of_maximum(Values x) { return location(x, false, greater); }
double last_location_of_maximum(Values x) { return location(x, true, greater); }
double first_location_of_minimum(Values x) { return location(x, false, less); }
double last_location_of_minimum(Values x) { return location(x, true, less); }

double percentage_of_reoccurring_values(Values x) {
    if (x.empty()) return kNaN;
    // NaN must go before the sort, since it breaks the ordering std::sort requires. The divisor
    // x.size() still counts it.
    std::vector<double> v = without_nan(x);
    std::sort(v.begin(), v.end());
    std::size_t recurring = 0;
    for (std::size_t i = 0; i < v.size();) {
        std::size_t j = i + 1;
        while (j < v.size() && v[j] == v[i]) ++j;
        // Every member of a run counts, not just the repeats: {1, 1, 2, NaN} gives 2 / 4 = 0.5.
        if (j - i > 1) recurring += j - i;
        i = j;
    }
    return static_cast<double>(recurring) / static_cast<double>(x.size());
}

// ---- order statistics and moments ---------------------------------------------------------

double sum(Values x) {
    double s = 0.0;
    for (double v : x) s += v;
    return s;
}

double mean(Values x) { return sum(x) / static_cast<double>(x.size()); }

double variance(Values x, int ddof) {
    const double d = static_cast<double>(x.size()) - ddof;
    // The subtraction is done in double, so a ddof above the size goes negative instead of
    // wrapping.
    if (d <= 0) return kNaN;
    const double m = mean(x);
    double q = 0.0;
    for (double v : x) q += (v - m) * (v - m);
    return q / d;
}

double stddev(Values x, int ddof) { return std::sqrt(variance(x, ddof)); }

std::vector<double> sorted(Values x) {
    std::vector<double> v(x.begin(), x.end());
    // Callers must rule out NaN first, as quantile does with has_nan.
    std::sort(v.begin(), v.end());
    return v;
}

double quantile_sorted(std::span<const double> s, double q) {
    if (s.empty()) return kNaN;
    const double h = (static_cast<double>(s.size()) - 1.0) * q;
    const double lo = std::floor(h);
    const std::size_t i = static_cast<std::size_t>(lo);
    // Catches q = 1 and a single value, where s[i + 1] would lie past the end.
    if (i + 1 >= s.size()) return s.back();
    const double frac = h - lo;
    // numpy's lerp: exact at both ends of the interval.
    const double a = s[i], b = s[i + 1], d = b - a;
    // {1, 2, 3, 4} at q = 0.25 has h = 0.75, so a = 1, b = 2 and the result is 2 - 1 * 0.25 =
    // 1.75.
    return frac >= 0.5 ? b - d * (1.0 - frac) : a + d * frac;
}

double quantile(Values x, double q) {
    if (x.empty() || has_nan(x)) return kNaN;
    std::vector<double> s = sorted(x);
    return quantile_sorted(s, q);
}

double median(Values x) { return quantile(x, 0.5); }

double central_moment(Values x, int k) {
    if (x.empty()) return kNaN;
    const double m = mean(x);
    double s = 0.0;
    for (double v : x) s += std::pow(v - m, k);
    return s / static_cast<double>(x.size());
}

double skewness_biased(Values x) {
    const double m2 = central_moment(x, 2);
    // Zero spread leaves the ratio undefined, giving NaN here where pd_skew gives 0.
    if (m2 == 0.0) return kNaN;
    return central_moment(x, 3) / std::pow(m2, 1.5);
}

double kurtosis_biased(Values x) {
    const double m2 = central_moment(x, 2);
    if (m2 == 0.0) return kNaN;
    return central_moment(x, 4) / (m2 * m2) - 3.0;
}

// The temporary vector lives until the full expression ends, so the span over it is valid during
// the call but must not be kept.
double pd_sum(Values x) { return sum(without_nan(x)); }

double pd_mean(Values x) {
    std::vector<double> v = without_nan(x);
    return v.empty() ? kNaN : mean(v);
}

double pd_median(Values x) { return median(without_nan(x)); }

double pd_std(Values x) { return stddev(without_nan(x), 1); }

namespace {
// pandas' rule: |v| < 1e-14 is 0, anything else (NaN included) stays
double zero_out_fperr(double v) { return std::abs(v) < 1e-14 ? 0.0 : v; }

// Raw sums of powers of the deviations, not divided by count; pd_skew and pd_kurt apply their own
// scaling.
struct Sums {
    double count = 0, m2 = 0, m3 = 0, m4 = 0;
};
Sums centred_sums(Values x) {
    std::vector<double> v = without_nan(x);
    Sums s;
    s.count = static_cast<double>(v.size());
    if (v.empty()) return s;
    const double m = sum(v) / s.count;
    for (double d : v) {
        const double a = d - m, a2 = a * a;
        s.m2 += a2;
        s.m3 += a2 * a;
        s.m4 += a2 * a2;
    }
    return s;
}
}  // namespace

double pd_skew(Values x) {
    Sums s = centred_sums(x);
    if (s.count < 3) return kNaN;
    // A very small spread also counts as constant: {0, 1e-8, 2e-8} has m2 = 2e-16, which becomes
    // 0.
    const double m2 = zero_out_fperr(s.m2), m3 = zero_out_fperr(s.m3);
    if (m2 == 0.0) return 0.0;
    const double n = s.count;
    // {1, 2, 6} has m2 = 14 and m3 = 18, giving 3 * sqrt(2) / 1 * 18 / 14^1.5, about 1.458.
    return (n * std::sqrt(n - 1) / (n - 2)) * (m3 / std::pow(m2, 1.5));
}

double pd_kurt(Values x) {
    Sums s = centred_sums(x);
    const double n = s.count;
    if (n < 4) return kNaN;
    const double adj = 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
    // Unlike in pd_skew, the zeroing comes after scaling by the count terms, so the effective
    // cutoff depends on n.
    const double num = zero_out_fperr(n * (n + 1) * (n - 1) * s.m4);
    const double den = zero_out_fperr((n - 2) * (n - 3) * s.m2 * s.m2);
    if (den == 0.0) return 0.0;
    // {1, 2, 3, 4} has m2 = 5 and m4 = 10.25, so 615 / 50 - 13.5 = -1.2.
    return num / den - adj;
}

double pd_max(Values x) {
    std::vector<double> v = without_nan(x);
    // max_element returns the end iterator for an empty range, which must not be dereferenced.
    return v.empty() ? kNaN : *std::max_element(v.begin(), v.end());
}

double pd_min(Values x) {
    std::vector<double> v = without_nan(x);
    return v.empty() ? kNaN : *std::min_element(v.begin(), v.end());
}

std::int64_t pd_count(Values x) { return static_cast<std::int64_t>(without_nan(x).size()); }

}  // namespace zentra::features
