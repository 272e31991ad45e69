/*
 * Judges one window of values at a time and lists the positions of its outliers, by median
 * distance, quartiles, normal tail, histogram, Fourier reconstruction or the Grubbs test. Each
 * rule empties `out`, drops the NaN values while noting where the others stood, derives a limit
 * from them and writes window positions back. The Scratch argument lends its buffers to all of
 * them and keeps results between calls (a sorted half window, sine tables, critical values), so
 * calls running at the same time need separate ones. Outcome::flagged means the rule was carried
 * through, and `out` may still be empty.
 */
#include "zentra/outliers/window_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <boost/math/distributions/students_t.hpp>

#include "zentra/series/stats.hpp"

namespace zentra::outliers {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Bin counts above this are left to the array library (its memory, its errors).
constexpr std::int64_t kMaxBins = std::int64_t{1} << 20;

// An empty span counts as equal, and any NaN makes the answer false, since NaN differs even from
// itself.
bool all_equal(Values v) {
    for (double x : v)
        if (!(x == v[0])) return false;
    return true;
}

// max |x| with NaN propagating, as the library's max.
double max_abs(Values v) {
    double m = -std::numeric_limits<double>::infinity();
    for (double x : v) {
        // std::max would drop a NaN in its second argument, so it is caught by hand. An empty span
        // gives minus infinity.
        if (std::isnan(x)) return kNaN;
        m = std::max(m, std::fabs(x));
    }
    return m;
}

// Ascending sort.  Short windows (the filters' usual case) are sorted by rank, without
// branches: each value's place is the count of values before it in the order.
void sort_values(std::vector<double> &v, std::vector<double> &tmp) {
    const std::size_t n = v.size();
    if (n > 48) {
        std::sort(v.begin(), v.end());
        return;
    }
    tmp.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = v[i];
        std::size_t r = 0;
        // Equal values before i count and equal values after i don't, so ties get different
        // places: in {2, 1, 2} the ranks are 1, 0 and 2. With the same comparison on both sides,
        // two values would land in one slot.
        for (std::size_t j = 0; j < i; ++j) r += static_cast<std::size_t>(v[j] <= x);
        for (std::size_t j = i + 1; j < n; ++j) r += static_cast<std::size_t>(v[j] < x);
        tmp[r] = x;
    }
    v.swap(tmp);
}

// The library's lerp: a + (b - a) t, or b - (b - a)(1 - t) from t = 0.5 on.
double lerp(double a, double b, double t) {
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}
}  // namespace

// kept_at[i] is the window position of kept[i], which the rules use to report results: {NaN, 5, 7}
// gives kept {5, 7} and kept_at {1, 2}. Infinities are kept.
void split_kept(Values window, Scratch &s) {
    s.kept.clear();
    s.kept_at.clear();
    for (std::size_t i = 0; i < window.size(); ++i) {
        if (std::isnan(window[i])) continue;
        s.kept.push_back(window[i]);
        s.kept_at.push_back(static_cast<std::int64_t>(i));
    }
}

double pairwise_sum(Values x) { return series::pairwise_sum(x); }

namespace {

// The non-NaN values of rows [from, to) of the window, sorted, into `out`.
void sorted_part(Values window, std::size_t from, std::size_t to, std::vector<double> &out, std::vector<double> &tmp) {
    out.clear();
    for (std::size_t i = from; i < to; ++i)
        if (!std::isnan(window[i])) out.push_back(window[i]);
    sort_values(out, tmp);
}
}  // namespace

// Leaves the values in window order in s.kept and sorted in s.work. When windows move down a
// column by s.stride rows, the sorted second part of one becomes the first part of the next, so
// about half the sorting is saved. This relies on windows two strides long: with stride 5 and
// length 10, rows 5 to 9 are stored under start 5 and serve the window starting there.
void sorted_kept(Values window, Scratch &s) {
    split_kept(window, s);
    const std::size_t w = s.stride, len = window.size();
    // Without a column or a usable stride there is nothing to share, so the whole window is sorted
    // and the cache stays as it was.
    if (s.column == Scratch::npos || w == 0 || len <= w) {
        s.work.assign(s.kept.begin(), s.kept.end());
        sort_values(s.work, s.more);
        return;
    }
    // first half: from the previous window of the column when it was judged by this scratch
    if (!(s.cached_column == s.column && s.cached_start == s.start)) sorted_part(window, 0, w, s.cached, s.more);
    // The later part is sorted afresh in each call, since no earlier window has covered it.
    sorted_part(window, w, len, s.half, s.more);
    s.work.resize(s.cached.size() + s.half.size());
    std::merge(s.cached.begin(), s.cached.end(), s.half.begin(), s.half.end(), s.work.begin());
    // Must follow the merge, which still reads both parts. The swap keeps the later part for the
    // next window and recycles the other buffer. Column and start are the whole key, so a Scratch
    // moved to other data needs its cache reset.
    s.cached.swap(s.half);
    s.cached_column = s.column;
    s.cached_start = s.start + w;
}

// Reorders the caller's buffer. An empty one, or one with a NaN, gives NaN; the check comes first
// because nth_element needs a proper order.
double median_inplace(std::span<double> buf) {
    const std::size_t n = buf.size();
    if (n == 0) return kNaN;
    for (double v : buf)
        if (std::isnan(v)) return kNaN;
    const std::size_t h = n / 2;
    std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(h), buf.end());
    const double b = buf[h];
    if (n % 2 == 1) return b;
    // After nth_element nothing before h exceeds buf[h], so the largest of that part is the lower
    // middle value: {4, 1, 3, 2} gives b = 3, a = 2 and the median 2.5.
    const double a = *std::max_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(h));
    return (a + b) / 2.0;
}

double percentile_sorted(std::span<const double> s, double q) {
    const std::size_t n = s.size();
    if (n == 0) return kNaN;
    // The fractional index of the quantile: for {1, 2, 3, 4} and q = 0.25 it is 0.75, and the
    // result 1.75.
    const double vi = static_cast<double>(n - 1) * q;
    // Also taken for a single value. It keeps s[i + 1] below from reading past the end.
    if (vi >= static_cast<double>(n - 1)) {
        // both neighbours are the last value; the library's weight is then vi + 1
        return lerp(s[n - 1], s[n - 1], vi + 1.0);
    }
    const double lo = std::floor(vi);
    const auto i = static_cast<std::size_t>(lo);
    return lerp(s[i], s[i + 1], vi - lo);
}

// ---- median and quartiles ----------------------------------------------------------------

Outcome median_rule(Values window, double threshold, Positions &out, Scratch &s) {
    out.clear();
    sorted_kept(window, s);
    if (s.kept.empty()) return Outcome::none;
    const std::size_t n = s.kept.size(), h = n / 2;
    const std::vector<double> &v = s.work;
    const double med = n % 2 == 1 ? v[h] : (v[h - 1] + v[h]) / 2.0;
    // an infinite or NaN median makes some distance NaN, and numpy's median of them NaN
    if (!std::isfinite(med)) return Outcome::none;
    // the distances |x - med| of the sorted values fall to the median and rise after it: merging the
    // two runs gives them in order, up to the middle ones
    std::size_t right = static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), med) - v.begin());
    // `left` walks down and `right` walks up from the median, and the nearer one is taken each
    // time. `left` is signed because it reaches -1 when the lower run is used up; `right` is then
    // still below n, as at most h + 1 values are taken.
    std::ptrdiff_t left = static_cast<std::ptrdiff_t>(right) - 1;
    double lo_mid = 0.0, hi_mid = 0.0;
    for (std::size_t k = 0; k <= h; ++k) {
        double d;
        if (left >= 0 && (right >= n || std::fabs(v[static_cast<std::size_t>(left)] - med) <= std::fabs(v[right] - med))) {
            d = std::fabs(v[static_cast<std::size_t>(left)] - med);
            --left;
        } else {
            d = std::fabs(v[right] - med);
            ++right;
        }
        // The distances numbered h - 1 and h are the two middle ones for an even n; an odd n uses
        // the second alone.
        if (k + 1 == h) lo_mid = d;
        if (k == h) hi_mid = d;
    }
    const double mad = n % 2 == 1 ? hi_mid : (lo_mid + hi_mid) / 2.0;
    // Written as a negation so that NaN leaves here as well. A zero mad, where over half the
    // values may be equal, gives no scale to divide by.
    if (!(std::fabs(mad) > 0.0)) return Outcome::none;
    for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(s.kept[i] - med) / mad > threshold) out.push_back(s.kept_at[i]);
    return Outcome::flagged;
}

// Flags values outside the quartiles widened by threshold times their distance. {1, 2, 3, 4, 100}
// with threshold 1.5 has quartiles 2 and 4, so the limits are -1 and 7 and 100 is flagged.
Outcome iqr_rule(Values window, double threshold, Positions &out, Scratch &s) {
    out.clear();
    sorted_kept(window, s);
    if (s.kept.empty()) return Outcome::none;
    const double q75 = percentile_sorted(s.work, 0.75);
    const double q25 = percentile_sorted(s.work, 0.25);
    const double iqr = q75 - q25;
    const double lo = q25 - iqr * threshold;
    const double hi = q75 + iqr * threshold;
    for (std::size_t i = 0; i < s.kept.size(); ++i) {
        const double v = s.kept[i];
        // The negated test also flags a value when a limit is NaN, as infinite quartiles can make
        // it; v < lo || v > hi would let it pass.
        if (!(v >= lo && v <= hi)) out.push_back(s.kept_at[i]);
    }
    return Outcome::flagged;
}

// ---- normal tail probability ---------------------------------------------------------------

MeanStd nan_mean_std(Values window, Scratch &s) {
    // NaN replaced by 0, sums over the whole window in the library's pairwise order.
    s.work.resize(window.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const bool missing = std::isnan(window[i]);
        // Missing values stay in place as zeros, because leaving them out would regroup the
        // pairwise sum and could change its last digits.
        s.work[i] = missing ? 0.0 : window[i];
        count += missing ? 0 : 1;
    }
    const double cnt = static_cast<double>(count);
    const double mean = pairwise_sum(s.work) / cnt;
    for (std::size_t i = 0; i < window.size(); ++i) {
        // A missing place must add nothing; using its zero here would add the squared mean.
        const double d = std::isnan(window[i]) ? 0.0 : s.work[i] - mean;
        s.work[i] = d * d;
    }
    const double var = count == 0 ? kNaN : pairwise_sum(s.work) / cnt;
    return {mean, std::sqrt(var)};
}

// One-sided probability beyond x, with x below the mean mirrored, so the result is at most 0.5.
// The deviation must not be zero.
double normal_tail(double x, double mean, double std) {
    if (x < mean) x = 2.0 * mean - x;  // the mirror image lies at or above the mean
    const double z = (x - mean) / std;
    return 0.5 * std::erfc(z / std::sqrt(2.0));
}

namespace {
// z at which the tail probability 0.5 erfc(z / sqrt 2) crosses `threshold` (in (0, 0.5)).
double tail_cut(double threshold) {
    // Bisection that keeps the tail above the threshold at lo and not above it at hi; at z = 40
    // the tail has underflowed to 0. It stops when no double lies between the two. A threshold of
    // 0.025 gives about 1.96.
    double lo = 0.0, hi = 40.0;
    for (int i = 0; i < 200 && lo < hi; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (mid == lo || mid == hi) break;
        (0.5 * std::erfc(mid / std::sqrt(2.0)) > threshold ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}
}  // namespace

Outcome gaussian_rule(Values window, double threshold, Positions &out, Scratch &s) {
    out.clear();
    split_kept(window, s);
    // With no values or all equal ones the rule ends as carried through, with nothing flagged.
    if (s.kept.empty() || all_equal(s.kept)) return Outcome::flagged;
    const MeanStd ms = nan_mean_std(window, s);
    if (ms.std == 0.0) return Outcome::flagged;
    // far from the crossing the decision needs no erfc: the tail falls with z
    const bool banded = threshold > 0.0 && threshold < 0.25;
    // The cut is worked out once and reused until the threshold changes.
    if (banded && !(s.tail_threshold == threshold)) {
        s.z_cut = tail_cut(threshold);
        s.tail_threshold = threshold;
    }
    // Within this margin of the cut, rounding could tip the decision, so the exact probability is
    // computed there. For a threshold of 0.025 the margin is about 3e-6. Outside the banded
    // thresholds all values take the exact path.
    const double margin = 1e-6 * (1.0 + s.z_cut);
    for (std::size_t i = 0; i < s.kept.size(); ++i) {
        const double x0 = s.kept[i];
        const double x = x0 < ms.mean ? 2.0 * ms.mean - x0 : x0;
        const double z = (x - ms.mean) / ms.std;
        bool flag;
        if (banded && z < s.z_cut - margin) flag = false;
        else if (banded && z > s.z_cut + margin) flag = true;
        else flag = normal_tail(x0, ms.mean, ms.std) <= threshold;
        if (flag) out.push_back(s.kept_at[i]);
    }
    return Outcome::flagged;
}

// ---- histogram -------------------------------------------------------------------------------

bool uniform_histogram(Values kept, std::int64_t bins, std::vector<double> &edges, std::vector<std::int64_t> &counts,
                       Scratch &s) {
    const std::size_t n = kept.size();
    const auto [mn_it, mx_it] = std::minmax_element(kept.begin(), kept.end());
    const double mn = *mn_it, mx = *mx_it;
    if (!std::isfinite(mn) || !std::isfinite(mx)) return false;  // the library reports the range
    double first = mn, last = mx;
    // Equal values span no range, so one unit is laid around them to avoid dividing by zero below.
    if (first == last) {
        first = first - 0.5;
        last = last + 0.5;
    }
    std::int64_t nb = bins;
    if (bins == 0) {  // "auto": the smaller of the Freedman-Diaconis and Sturges widths
        // Sorted in a copy, because the caller needs kept in window order. The values 0 to 7 give
        // widths 3.5 and 1.75; the smaller one makes ceil(7 / 1.75) = 4 bins.
        s.more.assign(kept.begin(), kept.end());
        std::sort(s.more.begin(), s.more.end());
        const double iqr = percentile_sorted(s.more, 0.75) - percentile_sorted(s.more, 0.25);
        const double fd = 2.0 * iqr * std::pow(static_cast<double>(n), -1.0 / 3.0);
        const double sturges = (mx - mn) / (std::log2(static_cast<double>(n)) + 1.0);
        // A zero quartile distance doesn't mean a zero range: with most values equal and a few
        // others, the Sturges width is used instead.
        const double width = fd != 0.0 ? (sturges < fd ? sturges : fd) : sturges;
        if (width != 0.0) {
            const double c = std::ceil((last - first) / width);
            // The negated test also stops NaN, which must not reach the cast to an integer.
            if (!(c <= static_cast<double>(kMaxBins))) return false;
            nb = static_cast<std::int64_t>(c);
        } else {
            nb = 1;
        }
    }
    if (nb < 1 || nb > kMaxBins) return false;
    // linspace(first, last, nb + 1) with the last edge set to `last`
    edges.resize(static_cast<std::size_t>(nb) + 1);
    const double delta = last - first;
    const double div = static_cast<double>(nb);
    const double step = delta / div;
    for (std::int64_t i = 0; i <= nb; ++i) {
        const double fi = static_cast<double>(i);
        edges[static_cast<std::size_t>(i)] = (step == 0.0 ? (fi / div) * delta : fi * step) + first;
    }
    // The product of step and nb can miss `last` by a rounding error, so the edge is set exactly.
    edges[static_cast<std::size_t>(nb)] = last;
    counts.assign(static_cast<std::size_t>(nb), 0);
    const double denom = last - first;
    for (double v : kept) {
        // The index by division is a first guess that rounding can put one bin off; the edges
        // decide. A value on an inner edge belongs to the bin on its right, while the maximum,
        // with edges 0 to 4 and v = 4, moves from index 4 back to the last bin, 3.
        auto idx = static_cast<std::int64_t>(((v - first) / denom) * div);
        if (idx == nb) --idx;
        if (v < edges[static_cast<std::size_t>(idx)]) --idx;
        if (v >= edges[static_cast<std::size_t>(idx) + 1] && idx != nb - 1) ++idx;
        ++counts[static_cast<std::size_t>(idx)];
    }
    return true;
}

Outcome histogram_rule(Values window, std::int64_t bins, double threshold, Positions &out, Scratch &s) {
    out.clear();
    split_kept(window, s);
    if (s.kept.empty()) return Outcome::none;
    if (!uniform_histogram(s.kept, bins, s.edges, s.counts, s)) return Outcome::library;
    const std::size_t nb = s.counts.size();
    const double width = s.edges[1] - s.edges[0];
    const double total = 1.0 * static_cast<double>(s.kept.size());
    // closed intervals of the first bin's width around the centres of the frequent bins;
    // the outer ones reach at least the outer edges
    s.work.clear();
    for (std::size_t j = 0; j < nb; ++j) {
        // The share must exceed the threshold: 1 value of 10 is not frequent at 0.1.
        if (!(static_cast<double>(s.counts[j]) / total > threshold)) continue;
        const double left = s.edges[j], right = s.edges[j + 1];
        const double centre = left + (right - left) / 2.0;
        double lo = centre - 0.5 * width, hi = centre + 0.5 * width;
        if (j == 0) lo = std::min(lo, s.edges[0]);
        if (j == nb - 1) hi = std::max(hi, s.edges[nb]);
        s.work.push_back(lo);
        s.work.push_back(hi);
    }
    for (std::size_t i = 0; i < s.kept.size(); ++i) {
        // With no frequent bin s.work is empty and all kept values are flagged. A value from a
        // rare bin still counts as covered when it lies on the end of a neighbouring interval.
        const double v = s.kept[i];
        bool covered = false;
        for (std::size_t j = 0; j + 1 < s.work.size() && !covered; j += 2)
            covered = v >= s.work[j] && v <= s.work[j + 1];
        if (!covered) out.push_back(s.kept_at[i]);
    }
    return out.empty() ? Outcome::none : Outcome::flagged;
}

// ---- spectral reconstruction -----------------------------------------------------------------

namespace {
// Tables of cos and sin of 2 pi m / n, rebuilt when n changes. The transforms below look up j * k
// modulo n in them.
void twiddles(std::size_t n, Scratch &s) {
    if (s.twiddle_n == n) return;
    s.cos_t.resize(n);
    s.sin_t.resize(n);
    for (std::size_t m = 0; m < n; ++m) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n);
        s.cos_t[m] = std::cos(a);
        s.sin_t[m] = std::sin(a);
    }
    s.twiddle_n = n;
}

// Coefficient k's imaginary part: -sum x_j sin(2 pi j k / n) (0 for k = 0 and k = n / 2).
double dft_imag(Values x, std::size_t k, const Scratch &s) {
    // Reads the tables without building them, so twiddles or dft_real must have run for the same
    // length.
    const std::size_t n = x.size();
    if (k == 0 || 2 * k == n) return 0.0;
    const std::size_t kk = k <= n / 2 ? k : n - k;  // computed on the lower half, mirrored
    double i = 0.0;
    std::size_t m = 0;
    for (std::size_t j = 0; j < n; ++j) {
        i -= x[j] * s.sin_t[m];
        m += kk;
        // One subtraction is enough, as the index and its step are both below n: for n = 8 and
        // step 3 the index runs 0, 3, 6, 1.
        if (m >= n) m -= n;
    }
    return k <= n / 2 ? i : -i;
}

// Real parts only, coefficient n - k the mirror of coefficient k.
void dft_real(Values x, std::vector<double> &re, Scratch &s) {
    const std::size_t n = x.size();
    twiddles(n, s);
    re.assign(n, 0.0);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double r = 0.0;
        std::size_t m = 0;
        for (std::size_t j = 0; j < n; ++j) {
            r += x[j] * s.cos_t[m];
            m += k;
            if (m >= n) m -= n;
        }
        re[k] = r;
        // Coefficient 0 has no mirror, and n - 0 would lie past the end.
        if (k != 0) re[n - k] = r;
    }
}

void real_dft_with(Values x, std::vector<double> &re, std::vector<double> &im, Scratch &s) {
    const std::size_t n = x.size();
    twiddles(n, s);
    re.assign(n, 0.0);
    im.assign(n, 0.0);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double r = 0.0, i = 0.0;
        std::size_t m = 0;
        for (std::size_t j = 0; j < n; ++j) {
            r += x[j] * s.cos_t[m];
            i -= x[j] * s.sin_t[m];
            m += k;
            if (m >= n) m -= n;
        }
        re[k] = r;
        im[k] = i;
        // The middle coefficient of an even n is its own mirror and must not be overwritten with
        // the opposite sign.
        if (k != 0 && n - k != k) {
            re[n - k] = r;
            im[n - k] = -i;
        }
    }
    // These sums are zero in theory; setting them removes what rounding leaves.
    im[0] = 0.0;
    if (n % 2 == 0) im[n / 2] = 0.0;
}
}  // namespace

void real_dft(Values x, std::vector<double> &re, std::vector<double> &im) {
    Scratch s;
    real_dft_with(x, re, im, s);
}

// Removes the coefficients with the largest real parts in size, rebuilds the signal from the
// others and flags values larger in size than the rebuilt signal gets anywhere.
Outcome fft_rule(Values window, std::int64_t components, bool scale, Positions &out, Scratch &s) {
    out.clear();
    if (components <= 0) return Outcome::none;
    split_kept(window, s);
    if (s.kept.empty() || all_equal(s.kept)) return Outcome::none;
    const std::size_t n = s.kept.size();
    const MeanStd ms = nan_mean_std(s.kept, s);
    if (ms.std == 0.0) return Outcome::none;
    const auto removal_threshold = [&](std::vector<double> &mags) {
        // the components-th largest magnitude (repeats counted), or the smallest
        const std::size_t at = static_cast<std::size_t>(components) < n ? n - static_cast<std::size_t>(components) : 0;
        std::nth_element(mags.begin(), mags.begin() + static_cast<std::ptrdiff_t>(at), mags.end());
        return mags[at];
    };
    // Here the transform changes nothing, so the largest scores are themselves removed. {0, 0, 0,
    // 0, 5} has mean 1 and deviation 2, hence scores of -0.5 and 2; with one component the 2 goes,
    // the rest reach 0.5, and the 5 is flagged.
    if (scale) {
        // each standardised value is its own one-value transform
        s.more.resize(n);
        for (std::size_t i = 0; i < n; ++i) s.more[i] = (s.kept[i] - ms.mean) / ms.std;
        s.work.resize(n);
        for (std::size_t i = 0; i < n; ++i) s.work[i] = std::fabs(s.more[i]);
        const double thr = removal_threshold(s.work);
        double m = -std::numeric_limits<double>::infinity();
        bool nan = false;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = std::fabs(s.more[i]) >= thr ? 0.0 : s.more[i];
            nan = nan || std::isnan(r);
            m = std::max(m, std::fabs(r));
        }
        if (nan) return Outcome::flagged;
        for (std::size_t i = 0; i < n; ++i)
            if (std::fabs(s.more[i]) > m) out.push_back(s.kept_at[i]);
        return Outcome::flagged;
    }
    dft_real(s.kept, s.re, s);
    s.work.resize(n);
    for (std::size_t k = 0; k < n; ++k) s.work[k] = std::fabs(s.re[k]);
    const double thr = removal_threshold(s.work);
    s.removed.clear();
    s.removed_re.clear();
    s.removed_im.clear();
    for (std::size_t k = 0; k < n; ++k)
        if (std::fabs(s.re[k]) >= thr) {
            s.removed.push_back(k);
            s.removed_re.push_back(s.re[k]);
            s.removed_im.push_back(dft_imag(s.kept, k, s));
        }
    // Three cases follow, and this test must agree with the branches below: all removed, fewer
    // than half, or the rest. Of 10 coefficients, 3 removed are subtracted from the window, while
    // with 5 removed the signal is rebuilt.
    if (s.removed.size() != n && 2 * s.removed.size() >= n) {
        // many coefficients go: rebuild from the kept ones
        s.im.resize(n);
        for (std::size_t k = 0; k < n; ++k) s.im[k] = dft_imag(s.kept, k, s);
        for (std::size_t k : s.removed) s.re[k] = s.im[k] = 0.0;
    }
    s.more.resize(n);
    const double fct = 1.0 / static_cast<double>(n);
    if (s.removed.size() == n) {
        // The rebuilt signal is zero, so all kept values other than 0 will be flagged.
        std::fill(s.more.begin(), s.more.end(), 0.0);
    } else if (2 * s.removed.size() < n) {
        s.removed_at.assign(s.removed.size(), 0);
        // the window minus the part the removed coefficients carry (the inverse of all of them
        // is the window itself)
        for (std::size_t j = 0; j < n; ++j) {
            double r = 0.0;
            for (std::size_t q = 0; q < s.removed.size(); ++q) {
                const std::size_t m = s.removed_at[q];
                r += s.removed_re[q] * s.cos_t[m] - s.removed_im[q] * s.sin_t[m];
                // Each removed coefficient keeps its own table index, j * k modulo n, moved on by
                // k for the next j.
                s.removed_at[q] = m + s.removed[q] >= n ? m + s.removed[q] - n : m + s.removed[q];
            }
            s.more[j] = s.kept[j] - r * fct;
        }
    } else {
        // real part of the inverse transform of the kept coefficients (factor 1/n)
        for (std::size_t j = 0; j < n; ++j) {
            double r = 0.0;
            std::size_t m = 0;
            for (std::size_t k = 0; k < n; ++k) {
                r += s.re[k] * s.cos_t[m] - s.im[k] * s.sin_t[m];
                m += j;
                if (m >= n) m -= n;
            }
            s.more[j] = r * fct;
        }
    }
    // A NaN in the rebuilt signal makes this NaN, and then no comparison succeeds and nothing is
    // flagged.
    const double biggest = max_abs(s.more);
    for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(s.kept[i]) > biggest) out.push_back(s.kept_at[i]);
    return Outcome::flagged;
}

// ---- Grubbs test -------------------------------------------------------------------------------

double grubbs_critical(std::size_t n, GrubbsTest test, double alpha) {
    const double nn = static_cast<double>(n);
    const double p = test == GrubbsTest::two_sided ? alpha / (2.0 * nn) : alpha / nn;
    const boost::math::students_t dist(nn - 2.0);
    const double t = boost::math::quantile(boost::math::complement(dist, p));
    return (nn - 1.0) / std::sqrt(nn) * std::sqrt(t * t / (nn - 2.0 + t * t));
}

Positions grubbs_indices(Values values, GrubbsTest test, double alpha, Scratch &s) {
    // The stored critical values hold for one test and one alpha, so a change of either discards
    // them.
    if (s.critical_test != static_cast<int>(test) || s.critical_alpha != alpha) {
        s.critical.clear();
        s.critical_test = static_cast<int>(test);
        s.critical_alpha = alpha;
    }
    Positions found;
    // Borrows the histogram's count buffer for the indices still in play; its former content is
    // lost.
    std::vector<std::int64_t> &active = s.counts;
    active.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) active[i] = static_cast<std::int64_t>(i);
    while (active.size() >= 3) {
        const std::size_t m = active.size();
        double sum = 0.0;
        for (auto i : active) sum += values[static_cast<std::size_t>(i)];
        const double mean = sum / static_cast<double>(m);
        double sq = 0.0;
        for (auto i : active) {
            const double d = values[static_cast<std::size_t>(i)] - mean;
            sq += d * d;
        }
        const double sd = std::sqrt(sq / static_cast<double>(m - 1));
        // Equal values, or a deviation that is infinite or NaN, give no usable score.
        if (!(sd > 0.0) || !std::isfinite(sd)) break;
        std::size_t target = 0;
        double g = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < m; ++j) {
            const double v = values[static_cast<std::size_t>(active[j])];
            const double score =
                test == GrubbsTest::two_sided ? std::fabs(v - mean) : (test == GrubbsTest::min ? mean - v : v - mean);
            // The strict comparison keeps the first of several equally extreme values.
            if (score > g) {
                g = score;
                target = j;
            }
        }
        g /= sd;
        // critical[m] belongs to sample size m, and NaN marks a size not worked out yet, so the
        // costly quantile is computed once per size.
        if (s.critical.size() <= m) s.critical.resize(m + 1, kNaN);
        if (std::isnan(s.critical[m])) s.critical[m] = grubbs_critical(m, test, alpha);
        if (!(g > s.critical[m])) break;
        found.push_back(active[target]);
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(target));
    }
    return found;
}

Outcome grubbs_rule(Values window, GrubbsTest test, double alpha, Positions &out, Scratch &s) {
    out.clear();
    split_kept(window, s);
    if (s.kept.empty()) return Outcome::none;
    const Positions found = grubbs_indices(s.kept, test, alpha, s);
    if (found.empty()) return Outcome::none;
    // Translates indices among the kept values into window positions. They stay in order of
    // removal and need not ascend.
    for (auto i : found) out.push_back(s.kept_at[static_cast<std::size_t>(i)]);
    return Outcome::flagged;
}

}  // namespace zentra::outliers
