#include "zentra/anomaly/thresholds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/erf.hpp>

#include "zentra/outliers/window_rules.hpp"
#include "zentra/series/stats.hpp"

namespace zentra::anomaly {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Domain and overflow errors give NaN and infinities instead of exceptions.
using Quiet = boost::math::policies::policy<boost::math::policies::domain_error<boost::math::policies::ignore_error>,
                                            boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
                                            boost::math::policies::evaluation_error<boost::math::policies::ignore_error>>;

double median_of(std::vector<double> &buf) { return outliers::median_inplace(buf); }

// Student t quantile at probability p with df degrees of freedom; NaN where undefined.
double t_quantile(double df, double p) {
    if (!(df > 0.0) || std::isnan(p) || p < 0.0 || p > 1.0) return kNaN;
    const boost::math::students_t_distribution<double, Quiet> dist(df);
    return boost::math::quantile(dist, p);
}

double critical_from_t(double n, double t) {
    return ((n - 1.0) * std::sqrt(t * t)) / (std::sqrt(n) * std::sqrt(n - 2.0 + t * t));
}

// The Cornish-Fisher expansion of the t quantile in powers of 1/df (four terms) around
// the normal quantile z; for df >= 1000 and upper tails down to 1e-12 it is within 1e-8
// (relative) of the exact quantile.
double t_quantile_expansion(double df, double z) {
    const double z2 = z * z, z3 = z2 * z, z5 = z3 * z2, z7 = z5 * z2, z9 = z7 * z2;
    const double g1 = (z3 + z) / 4.0;
    const double g2 = (5.0 * z5 + 16.0 * z3 + 3.0 * z) / 96.0;
    const double g3 = (3.0 * z7 + 19.0 * z5 + 17.0 * z3 - 15.0 * z) / 384.0;
    const double g4 = (79.0 * z9 + 776.0 * z7 + 1482.0 * z5 - 1920.0 * z3 - 945.0 * z) / 92160.0;
    return z + (g1 + (g2 + (g3 + g4 / df) / df) / df) / df;
}

// G > Gc(n, alpha).  Where the expansion applies, the exact quantile is computed only
// when G lies within 1e-6 (relative) of the expanded critical value, so the decision is
// the exact one at a fraction of the cost.
bool significant(double g, double n, double alpha) {
    if (!(g == g)) return false;
    const double tail = 1.0 - (1.0 - alpha / (2.0 * n));
    if (n >= 1002.0 && tail >= 1e-12 && tail <= 1e-2) {
        const double approx = grubbs_critical_expansion(n, alpha);
        if (g > approx * (1.0 + 1e-6)) return true;
        if (g < approx * (1.0 - 1e-6)) return false;
    }
    return g > grubbs_critical(n, alpha);
}

double scan_max_index(Scores v, std::size_t &at) {
    at = 0;
    double best = v[0];
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] > best) {
            best = v[i];
            at = i;
        }
    return best;
}
}  // namespace

std::vector<double> without_nan(Scores x) {
    std::vector<double> out;
    out.reserve(x.size());
    for (double v : x)
        if (!std::isnan(v)) out.push_back(v);
    return out;
}

MeanStd population_mean_std(Scores x) {
    if (x.empty()) return {kNaN, kNaN};
    const double n = static_cast<double>(x.size());
    const double mean = series::pairwise_sum(x) / n;
    std::vector<double> sq(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double d = x[i] - mean;
        sq[i] = d * d;
    }
    return {mean, std::sqrt(series::pairwise_sum(sq) / n)};
}

double std_threshold(Scores x, double threshold) {
    const std::vector<double> v = without_nan(x);
    const MeanStd ms = population_mean_std(v);
    return ms.mean + (threshold * ms.std);
}

double mad_threshold(Scores x, double threshold) {
    std::vector<double> v = without_nan(x);
    if (v.empty()) return kNaN;
    std::vector<double> work(v);
    const double m = median_of(work);
    for (double &d : v) d = std::fabs(d - m);
    const double mad = median_of(v);
    return m + (threshold * mad) / 0.6745;
}

double linear_percentile(Scores x, double percent, bool skip_nan) {
    std::vector<double> v;
    v.reserve(x.size());
    for (double e : x) {
        if (std::isnan(e)) {
            if (skip_nan) continue;
            return kNaN;
        }
        v.push_back(e);
    }
    if (v.empty()) return kNaN;
    std::sort(v.begin(), v.end());
    return outliers::percentile_sorted(v, percent / 100.0);
}

double nan_max(Scores x) {
    double best = kNaN;
    for (double v : x)
        if (!std::isnan(v) && (std::isnan(best) || v > best)) best = v;
    return best;
}

double normal_upper_quantile(double c) {
    if (std::isnan(c)) return kNaN;
    return boost::math::erfc_inv(2.0 * c, Quiet()) * std::sqrt(2.0);
}

double qfunction_threshold(Scores x, double confidence_score) {
    const std::vector<double> v = without_nan(x);
    const MeanStd ms = population_mean_std(v);
    const double z = normal_upper_quantile(confidence_score);
    return ms.mean + (z * ms.std);
}

GrubbsStat grubbs_stat(Scores y) {
    const MeanStd ms = population_mean_std(y);
    std::size_t at = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double d = std::fabs(y[i] - ms.mean);
        if (std::isnan(d)) {
            best = d;
            at = i;
            break;
        }
        if (d > best) {
            best = d;
            at = i;
        }
    }
    return {best / ms.std, at};
}

double grubbs_critical_expansion(double n, double alpha) {
    // the tail of the probability as computed, 1 - alpha / (2n) rounded: the quantile is taken there
    const double tail = 1.0 - (1.0 - alpha / (2.0 * n));
    const double z = std::sqrt(2.0) * boost::math::erfc_inv(2.0 * tail, Quiet());
    return critical_from_t(n, t_quantile_expansion(n - 2.0, z));
}

double grubbs_critical(double n, double alpha) {
    const double t = t_quantile(n - 2.0, 1.0 - alpha / (2.0 * n));
    return critical_from_t(n, t);
}

GrubbsResult grubbs_threshold(Scores v, double alpha, std::int64_t max_outliers) {
    const std::size_t n = v.size();
    std::size_t at = 0;
    bool finite = true;
    for (double x : v)
        if (!std::isfinite(x)) {
            finite = false;
            break;
        }
    // a non-finite value makes the mean, and so every statistic, NaN: nothing is removed
    if (max_outliers <= 0 || n <= 2 || !finite) {
        scan_max_index(v, at);
        return {at, 0};
    }
    // Removals come from the ends only, at most K of them: the K + 1 smallest values, in
    // (value, position) order, and the K + 1 largest, in (value, -position) order, are all the
    // passes can reach (values tied at a cut come along).  At both ends the lowest position
    // among equal extremes comes first.  The candidates are sorted in blocks as the passes
    // reach them, so a test that stops early sorts little.
    struct Entry {
        double v;
        std::size_t i;
    };
    const std::size_t K = static_cast<std::size_t>(std::min<std::int64_t>(max_outliers, static_cast<std::int64_t>(n)));
    const std::size_t B = std::min(n, K + 1);
    auto low_less = [](const Entry &a, const Entry &b) { return a.v < b.v || (a.v == b.v && a.i < b.i); };
    auto high_less = [](const Entry &a, const Entry &b) { return a.v > b.v || (a.v == b.v && a.i < b.i); };
    std::vector<Entry> low, high;  // `high` runs from the largest value down
    auto collect = [&](double low_cut, double high_cut) {
        low.clear();
        high.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (v[i] <= low_cut) low.push_back({v[i], i});
            if (v[i] >= high_cut) high.push_back({v[i], i});
        }
        return low.size() >= B && high.size() >= B;
    };
    bool found = false;
    constexpr std::size_t kStride = 16;
    if (n >= 64 * kStride && B * 8 <= n) {
        // cuts from every 16th value with a margin; checked by the counts, else the exact cuts
        std::vector<double> sample;
        sample.reserve(n / kStride + 1);
        for (std::size_t i = 0; i < n; i += kStride) sample.push_back(v[i]);
        const std::size_t r = std::min((sample.size() - 1) / 2, (B + B / 4) / kStride + 32);
        std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(r), sample.end());
        const double low_cut = sample[r];
        std::nth_element(sample.begin() + static_cast<std::ptrdiff_t>(r), sample.end() - 1 - static_cast<std::ptrdiff_t>(r),
                         sample.end());
        const double high_cut = sample[sample.size() - 1 - r];
        found = collect(low_cut, high_cut);
    }
    if (!found && 2 * B <= n) {
        std::vector<double> w(v.begin(), v.end());
        std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(B - 1), w.end());
        const double low_cut = w[B - 1];
        std::nth_element(w.begin() + static_cast<std::ptrdiff_t>(B), w.end() - static_cast<std::ptrdiff_t>(B), w.end());
        found = collect(low_cut, w[n - B]);
    }
    if (!found) collect(std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity());
    // candidates [0, ready) of each end are in their final order
    std::size_t low_ready = 0, high_ready = 0;
    auto extend = [](std::vector<Entry> &c, std::size_t &ready, auto less) {
        const std::size_t block = std::min(c.size() - ready, std::max<std::size_t>(64, ready));
        const auto first = c.begin() + static_cast<std::ptrdiff_t>(ready);
        const auto last = first + static_cast<std::ptrdiff_t>(block);
        if (last != c.end()) std::nth_element(first, last, c.end(), less);
        std::sort(first, last, less);
        ready += block;
    };
    std::size_t lo = 0, hi = 0;  // next candidate of each end
    extend(low, low_ready, low_less);
    extend(high, high_ready, high_less);

    // mean and deviation of what is left: the sums of the deviations from the first mean and of
    // their squares, updated in extended precision and rebuilt from the values left every 1024
    // removals
    std::vector<char> gone(n, 0);
    const double c = series::mean(v);
    long double s1 = 0.0L, s2 = 0.0L;
    auto recompute = [&] {
        double a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (std::size_t j = 0; j < 4; ++j) {
                const double d = gone[i + j] ? 0.0 : v[i + j] - c;
                a[j] += d;
                b[j] += d * d;
            }
        for (; i < n; ++i) {
            const double d = gone[i] ? 0.0 : v[i] - c;
            a[0] += d;
            b[0] += d * d;
        }
        s1 = (static_cast<long double>(a[0]) + a[1]) + (static_cast<long double>(a[2]) + a[3]);
        s2 = (static_cast<long double>(b[0]) + b[1]) + (static_cast<long double>(b[2]) + b[3]);
    };
    recompute();

    std::size_t removed = 0;
    while (static_cast<std::int64_t>(removed) < max_outliers) {
        const std::size_t m = n - removed;
        if (m <= 2) break;  // the critical value is NaN
        if (lo == low_ready) extend(low, low_ready, low_less);
        if (hi == high_ready) extend(high, high_ready, high_less);
        const Entry &a = low[lo], &b = high[hi];
        if (a.v == b.v) break;  // all values left are equal: no spread
        const long double lm = static_cast<long double>(m);
        const long double mean_l = c + s1 / lm;
        const long double var = s2 / lm - (s1 / lm) * (s1 / lm);
        const double mean = static_cast<double>(mean_l);
        const double sd = var > 0.0L ? static_cast<double>(std::sqrt(var)) : 0.0;
        if (!(sd > 0.0)) break;
        const double dmin = std::fabs(a.v - mean), dmax = std::fabs(b.v - mean);
        const bool take_max = dmax > dmin || (dmax == dmin && b.i < a.i);
        const double g = (take_max ? dmax : dmin) / sd;
        if (!significant(g, static_cast<double>(m), alpha)) break;
        const Entry e = take_max ? high[hi++] : low[lo++];
        gone[e.i] = 1;
        const double d = e.v - c;
        s1 -= d;
        s2 -= static_cast<long double>(d) * d;
        if (++removed % 1024 == 0) recompute();
    }
    if (removed == 0) {
        scan_max_index(v, at);
        return {at, 0};
    }
    // the largest value left, at its first position left
    if (hi == high_ready) extend(high, high_ready, high_less);
    const double top = high[hi].v;
    for (std::size_t i = 0; i < n; ++i)
        if (!gone[i] && v[i] == top) return {i, removed};
    return {n - 1, removed};  // not reached: the largest value left is left
}

bool uniform_histogram(Scores x, std::int64_t bins, Histogram &h) {
    double first = 0.0, last = 1.0;
    if (!x.empty()) {
        first = last = x[0];
        for (double v : x) {
            if (std::isnan(v)) {
                first = last = kNaN;
                break;
            }
            first = std::min(first, v);
            last = std::max(last, v);
        }
    }
    h.first = first;
    h.last = last;
    if (!std::isfinite(first) || !std::isfinite(last)) return false;
    if (first == last) {
        first -= 0.5;
        last += 0.5;
    }
    const std::int64_t nb = bins;
    h.edges.resize(static_cast<std::size_t>(nb) + 1);
    const double delta = last - first, div = static_cast<double>(nb), step = delta / div;
    for (std::int64_t i = 0; i <= nb; ++i) {
        const double fi = static_cast<double>(i);
        h.edges[static_cast<std::size_t>(i)] = (step == 0.0 ? (fi / div) * delta : fi * step) + first;
    }
    h.edges[static_cast<std::size_t>(nb)] = last;
    h.counts.assign(static_cast<std::size_t>(nb), 0);
    const double denom = last - first;
    for (double v : x) {
        auto idx = static_cast<std::int64_t>(((v - first) / denom) * div);
        if (idx == nb) --idx;
        if (v < h.edges[static_cast<std::size_t>(idx)]) --idx;
        if (v >= h.edges[static_cast<std::size_t>(idx) + 1] && idx != nb - 1) ++idx;
        ++h.counts[static_cast<std::size_t>(idx)];
    }
    return true;
}

std::vector<double> bin_centres(std::span<const double> edges) {
    std::vector<double> c(edges.empty() ? 0 : edges.size() - 1);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = (edges[i] + edges[i + 1]) / 2.0;
    return c;
}

std::ptrdiff_t otsu_cut(std::span<const std::int64_t> counts, std::span<const double> centres) {
    const std::size_t n = counts.size();
    if (n < 2) return -1;
    std::vector<std::int64_t> w2(n);
    std::vector<double> m2(n);
    {
        std::int64_t w = 0;
        double s = 0.0;
        for (std::size_t i = n; i-- > 0;) {
            w += counts[i];
            s += static_cast<double>(counts[i]) * centres[i];
            w2[i] = w;
            m2[i] = s / static_cast<double>(w);
        }
    }
    std::int64_t w1 = 0;
    double s1 = 0.0, best = 0.0;
    std::ptrdiff_t at = -1;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        w1 += counts[k];
        s1 += static_cast<double>(counts[k]) * centres[k];
        const double m1 = s1 / static_cast<double>(w1);
        const double d = m1 - m2[k + 1];
        const double v = static_cast<double>(w1 * w2[k + 1]) * (d * d);
        if (std::isnan(v)) return static_cast<std::ptrdiff_t>(k);
        if (at < 0 || v > best) {
            best = v;
            at = static_cast<std::ptrdiff_t>(k);
        }
    }
    return at;
}

void column_mean_std(const double *s, std::size_t n, std::size_t k, double *mean, double *std) {
    std::vector<double> col(n);
    for (std::size_t j = 0; j < k; ++j) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = s[i * k + j];
            const bool keep = !std::isnan(v);
            col[i] = keep ? v : 0.0;
            count += keep;
        }
        // the library sums one column of a table in sequence, a lone column pairwise
        auto total = [&](const std::vector<double> &c) {
            if (k == 1) return series::pairwise_sum(c);
            double t = 0.0;
            for (double v : c) t += v;
            return t;
        };
        const double cnt = static_cast<double>(count);
        const double m = total(col) / cnt;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = s[i * k + j];
            const double d = std::isnan(v) ? 0.0 : v - m;
            col[i] = d * d;
        }
        mean[j] = m;
        std[j] = std::sqrt(total(col) / cnt);
    }
}

double column_medians_and_spread(const double *s, std::size_t n, std::size_t k, double *median) {
    std::vector<double> col(n);
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < n; ++i) col[i] = s[i * k + j];
        median[j] = median_of(col);
    }
    std::vector<double> d(n), row(k);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            const double e = s[i * k + j] - median[j];
            row[j] = e * e;
        }
        d[i] = series::pairwise_sum(row);
    }
    return median_of(d);
}

std::size_t distinct_values(Scores x, std::size_t limit) {
    std::vector<double> seen;
    bool nan = false;
    for (double v : x) {
        if (std::isnan(v)) {
            nan = true;
        } else if (std::find(seen.begin(), seen.end(), v) == seen.end()) {
            seen.push_back(v);
        }
        if (seen.size() + (nan ? 1 : 0) > limit) break;
    }
    return seen.size() + (nan ? 1 : 0);
}

}  // namespace zentra::anomaly
