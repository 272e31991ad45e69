/*
 * Scores windows of a time series by their distance to the nearest earlier window, so that a high
 * score marks an unusual stretch. The statistics of the windows are computed once per series, and
 * a query's sliding dot products are combined with them into a distance profile. At a searched
 * position the backward search looks for a near neighbour in ever longer stretches of the past,
 * then the forward search clears the pruning flags of later windows that resemble the query. Both
 * share the best score so far in SearchState, and the loops must run left to right because earlier
 * positions prune later ones.
 */
#include "zentra/discord/damp.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <unsupported/Eigen/FFT>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/parallel_for.hpp"

#include "zentra/simd/dispatch.hpp"

// The direct dot products and the per-window distances have an AVX2 / FMA body beside the
// portable one, chosen on every call by simd::use_vector_body().
#ifdef ZENTRA_SIMD_X86
#include <immintrin.h>
#endif

namespace zentra::discord {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The smallest power of two not below n: 5 gives 8, 8 stays 8, and 0 and 1 give 1.
std::size_t next_pow2(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Direct sums cost m per window; the FFT route about three transforms of the padded length.
bool direct_is_cheaper(std::size_t m, std::size_t windows, std::size_t n) {
    // For n = 10000 the padded length is 16384 and the FFT side comes to 8 * 16384 * 14 =
    // 1,835,008. A window of 50 costs 50 * 9951 = 497,550 and goes direct; one of 1000 costs 1000
    // * 9001 = 9,001,000 and goes to the FFT.
    const std::size_t N = next_pow2(n + m - 1);
    const double log2N = std::log2(static_cast<double>(std::max<std::size_t>(N, 2)));
    return static_cast<double>(m) * static_cast<double>(windows) <= 8.0 * static_cast<double>(N) * log2N;
}

}  // namespace

namespace {

void sliding_dot_portable(const double *q, std::size_t m, const double *t, std::size_t k, double *out) {
    // eight windows at a time in registers; each output adds its m products in order
    constexpr std::size_t R = 8;
    std::size_t i = 0;
    for (; i + R <= k; i += R) {
        double acc[R] = {};
        const double *ti = t + i;
        for (std::size_t j = 0; j < m; ++j) {
            const double qj = q[j];
            const double *tj = ti + j;
            for (std::size_t r = 0; r < R; ++r) acc[r] += qj * tj[r];
        }
        for (std::size_t r = 0; r < R; ++r) out[i + r] = acc[r];
    }
    // The fewer than eight windows left over, summed in the same order as the blocks above.
    for (; i < k; ++i) {
        double acc = 0.0;
        for (std::size_t j = 0; j < m; ++j) acc += q[j] * t[i + j];
        out[i] = acc;
    }
}

#ifdef ZENTRA_SIMD_X86
// Sixteen windows at a time in four AVX registers, one fused multiply-add per point and
// window, the products of each output added in order.
ZENTRA_AVX2_FMA void sliding_dot_avx2(const double *q, std::size_t m, const double *t, std::size_t k, double *out) {
    std::size_t i = 0;
    for (; i + 16 <= k; i += 16) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        const double *ti = t + i;
        for (std::size_t j = 0; j < m; ++j) {
            const __m256d qj = _mm256_broadcast_sd(q + j);
            const double *tj = ti + j;
            a0 = _mm256_fmadd_pd(qj, _mm256_loadu_pd(tj), a0);
            a1 = _mm256_fmadd_pd(qj, _mm256_loadu_pd(tj + 4), a1);
            a2 = _mm256_fmadd_pd(qj, _mm256_loadu_pd(tj + 8), a2);
            a3 = _mm256_fmadd_pd(qj, _mm256_loadu_pd(tj + 12), a3);
        }
        _mm256_storeu_pd(out + i, a0);
        _mm256_storeu_pd(out + i + 4, a1);
        _mm256_storeu_pd(out + i + 8, a2);
        _mm256_storeu_pd(out + i + 12, a3);
    }
    for (; i + 4 <= k; i += 4) {
        __m256d a0 = _mm256_setzero_pd();
        for (std::size_t j = 0; j < m; ++j) a0 = _mm256_fmadd_pd(_mm256_broadcast_sd(q + j), _mm256_loadu_pd(t + i + j), a0);
        _mm256_storeu_pd(out + i, a0);
    }
    // The last windows use a scalar fused multiply-add, so they round once per point like the
    // vector lanes and a value does not depend on which of the three loops produced it.
    for (; i < k; ++i) {
        double acc = 0.0;
        for (std::size_t j = 0; j < m; ++j) acc = __builtin_fma(q[j], t[i + j], acc);
        out[i] = acc;
    }
}
#endif

}  // namespace

// When the query is longer than the series there are no windows and out is not written; the test
// also keeps the unsigned n - m + 1 from wrapping around.
void sliding_dot_direct(const double *q, std::size_t m, const double *t, std::size_t n, double *out) {
    if (m > n) return;
    const std::size_t k = n - m + 1;
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return sliding_dot_avx2(q, m, t, k, out);
#endif
    sliding_dot_portable(q, m, t, k, out);
}

void sliding_dot_fft(const double *q, std::size_t m, const double *t, std::size_t n, double *out) {
    if (m > n || m == 0) return;
    // The FFT product is a circular convolution. Padding to at least n + m - 1, the length of the
    // linear one, keeps the tail from wrapping onto the first entries.
    const std::size_t N = next_pow2(n + m - 1);
    std::vector<double> a(N, 0.0), b(N, 0.0);
    // Reversing the query turns the convolution into the sliding dot product.
    for (std::size_t j = 0; j < m; ++j) a[j] = q[m - 1 - j];
    std::copy(t, t + n, b.begin());
    Eigen::FFT<double> fft;
    std::vector<std::complex<double>> fa, fb;
    fft.fwd(fa, a);
    fft.fwd(fb, b);
    for (std::size_t k = 0; k < fa.size(); ++k) fa[k] *= fb[k];
    std::vector<double> conv;
    fft.inv(conv, fa);
    // The first m - 1 entries cover partial overlaps and are skipped. For q = (1, 2) and t = (3,
    // 4, 5) the convolution is (6, 11, 14, 5), and out receives 11 = 1*3 + 2*4 and 14 = 1*4 + 2*5.
    for (std::size_t i = 0; i + m <= n; ++i) out[i] = conv[m - 1 + i];
}

void sliding_dot(const double *q, std::size_t m, const double *t, std::size_t n, double *out) {
    if (m > n) return;
    if (direct_is_cheaper(m, n - m + 1, n))
        sliding_dot_direct(q, m, t, n, out);
    else
        sliding_dot_fft(q, m, t, n, out);
}

void moving_mean_std(const double *t, std::size_t n, std::size_t m, double *mean, double *stdev) {
    if (m > n || m == 0) return;
    const double md = static_cast<double>(m);
    // running sums over the window [i, i + m) kept as differences of prefix sums, as the
    // prefix-sum formula gives them; a non-finite value counts as 0 in the sums and marks
    // only the windows that hold it
    double s_lo = 0.0, sq_lo = 0.0, s_hi = 0.0, sq_hi = 0.0;
    std::size_t bad_lo = 0, bad_hi = 0;
    auto add = [](double v, double &s, double &sq, std::size_t &bad) {
        if (std::isfinite(v)) {
            s += v;
            sq += v * v;
        } else {
            ++bad;
        }
    };
    for (std::size_t j = 0; j < m; ++j) add(t[j], s_hi, sq_hi, bad_hi);
    for (std::size_t i = 0;; ++i) {
        if (bad_hi != bad_lo) {
            mean[i] = kNaN;
            stdev[i] = kNaN;
        } else {
            // For t = (1, 2, 3, 4) and m = 3 the first window has sums 6 and 14, hence mean 2 and
            // deviation sqrt(14/3 - 4) = 0.816. The next takes 10 - 1 = 9, hence mean 3.
            const double seg = s_hi - s_lo, seg_sq = sq_hi - sq_lo;
            const double mu = seg / md;
            mean[i] = mu;
            stdev[i] = std::sqrt(seg_sq / md - mu * mu);
        }
        // Leaves after the last window, before t[i + m] would be read past the end.
        if (i + m >= n) break;
        add(t[i], s_lo, sq_lo, bad_lo);
        add(t[i + m], s_hi, sq_hi, bad_hi);
    }
}

void check_window(std::int64_t m, std::int64_t max_size) {
    if (m <= 2) throw WindowError("All window sizes must be greater than or equal to three");
    // A negative max_size switches the upper limit off.
    if (max_size >= 0 && m > max_size)
        throw WindowError("The window size must be less than or equal to " + std::to_string(max_size));
}

// The query keeps the pointer it is given, so the points must outlive it. If one of them is not
// finite, mean and stdev stay 0 and the flag tells mass to skip the computation.
Query query_of(const double *q, std::size_t m) {
    Query Q{q, m, true, 0.0, 0.0};
    for (std::size_t j = 0; j < m; ++j)
        if (!std::isfinite(q[j])) Q.finite = false;
    if (Q.finite && m > 0) {
        double s = 0.0, sq = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            s += q[j];
            sq += q[j] * q[j];
        }
        const double md = static_cast<double>(m);
        Q.mean = s / md;
        Q.stdev = std::sqrt(sq / md - Q.mean * Q.mean);
    }
    return Q;
}

namespace {

// profile[i] = sqrt(squared_distance(m, qt[i], q1, sq, mean[i], stdev[i])) for i < k: one
// body, compiled into the portable function and into the AVX2 / FMA one (where the
// products and sums of squared_distance fuse).
[[gnu::always_inline]] inline void distances_body(double m, const double *qt, double q1, double sq,
                                                  const double *mean, const double *stdev, std::size_t k,
                                                  double *profile) {
    for (std::size_t i = 0; i < k; ++i) profile[i] = std::sqrt(squared_distance(m, qt[i], q1, sq, mean[i], stdev[i]));
}

void distances_portable(double m, const double *qt, double q1, double sq, const double *mean, const double *stdev,
                        std::size_t k, double *profile) {
    distances_body(m, qt, q1, sq, mean, stdev, k, profile);
}

#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2_FMA void distances_avx2(double m, const double *qt, double q1, double sq, const double *mean,
                                    const double *stdev, std::size_t k, double *profile) {
    distances_body(m, qt, q1, sq, mean, stdev, k, profile);
}
#endif

void distances(double m, const double *qt, double q1, double sq, const double *mean, const double *stdev,
               std::size_t k, double *profile) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return distances_avx2(m, qt, q1, sq, mean, stdev, k, profile);
#endif
    distances_portable(m, qt, q1, sq, mean, stdev, k, profile);
}

}  // namespace

const std::vector<double> &mass(const Query &Q, const double *t, std::size_t n, Workspace &ws) {
    const std::size_t m = Q.m;
    const std::size_t k = n + 1 >= m ? n + 1 - m : 0;
    // A non-finite query returns this infinite profile before the window check, so it does not
    // throw over its length. The result is a reference into the workspace and lasts until the next
    // call that uses the same workspace.
    ws.profile.assign(k, kInf);
    if (!Q.finite) return ws.profile;
    check_window(static_cast<std::int64_t>(m), static_cast<std::int64_t>(n));
    ws.clean.resize(n);
    ws.mean.resize(k);
    ws.stdev.resize(k);
    ws.qt.resize(k);
    moving_mean_std(t, n, m, ws.mean.data(), ws.stdev.data());
    // A NaN or infinity would spread through the FFT into every output, so it enters the dot
    // products as 0. The windows that hold it are marked by their NaN mean and deviation instead.
    for (std::size_t j = 0; j < n; ++j) ws.clean[j] = std::isfinite(t[j]) ? t[j] : 0.0;
    sliding_dot(Q.q, m, ws.clean.data(), n, ws.qt.data());
    distances(static_cast<double>(m), ws.qt.data(), Q.mean, Q.stdev, ws.mean.data(), ws.stdev.data(), k,
              ws.profile.data());
    return ws.profile;
}

namespace {

// The sum and the sum of squares of windows [b, e) of w points (window i: X[i .. i + w - 1]),
// each window's points added in order as query_of adds them, into s[i - b] and q[i - b].
// Consecutive windows sit side by side in vector lanes (the j-th points of windows i .. i + 3
// are X[i + j .. i + j + 3]); no product is fused with its sum, so both bodies give query_of's
// bits.
constexpr std::size_t kSideBySide = 8;

// Both outputs are indexed from the start of the range, so window b lands in s[0] and q[0].
void window_sums_portable(const double *X, std::size_t w, std::size_t b, std::size_t e, double *s, double *q) {
    std::size_t i = b;
    for (; i + kSideBySide <= e; i += kSideBySide) {
        double as[kSideBySide] = {}, aq[kSideBySide] = {};
        for (std::size_t j = 0; j < w; ++j) {
            const double *x = X + i + j;
            for (std::size_t l = 0; l < kSideBySide; ++l) {
                as[l] += x[l];
                aq[l] += x[l] * x[l];
            }
        }
        for (std::size_t l = 0; l < kSideBySide; ++l) {
            s[i - b + l] = as[l];
            q[i - b + l] = aq[l];
        }
    }
    for (; i < e; ++i) {
        double as = 0.0, aq = 0.0;
        for (std::size_t j = 0; j < w; ++j) {
            as += X[i + j];
            aq += X[i + j] * X[i + j];
        }
        s[i - b] = as;
        q[i - b] = aq;
    }
}

#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2 void window_sums_avx2(const double *X, std::size_t w, std::size_t b, std::size_t e, double *s,
                                  double *q) {
    std::size_t i = b;
    for (; i + 16 <= e; i += 16) {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, q0 = s0, q1 = s0, q2 = s0, q3 = s0;
        for (std::size_t j = 0; j < w; ++j) {
            const double *x = X + i + j;
            const __m256d x0 = _mm256_loadu_pd(x), x1 = _mm256_loadu_pd(x + 4), x2 = _mm256_loadu_pd(x + 8),
                          x3 = _mm256_loadu_pd(x + 12);
            s0 = _mm256_add_pd(s0, x0);
            s1 = _mm256_add_pd(s1, x1);
            s2 = _mm256_add_pd(s2, x2);
            s3 = _mm256_add_pd(s3, x3);
            q0 = _mm256_add_pd(q0, _mm256_mul_pd(x0, x0));
            q1 = _mm256_add_pd(q1, _mm256_mul_pd(x1, x1));
            q2 = _mm256_add_pd(q2, _mm256_mul_pd(x2, x2));
            q3 = _mm256_add_pd(q3, _mm256_mul_pd(x3, x3));
        }
        double *so = s + (i - b), *qo = q + (i - b);
        _mm256_storeu_pd(so, s0);
        _mm256_storeu_pd(so + 4, s1);
        _mm256_storeu_pd(so + 8, s2);
        _mm256_storeu_pd(so + 12, s3);
        _mm256_storeu_pd(qo, q0);
        _mm256_storeu_pd(qo + 4, q1);
        _mm256_storeu_pd(qo + 8, q2);
        _mm256_storeu_pd(qo + 12, q3);
    }
    // The remaining fewer than 16 windows go to the portable body. It indexes from its own first
    // window i, hence the output pointers moved on by i - b.
    window_sums_portable(X, w, i, e, s + (i - b), q + (i - b));
}
#endif

void window_sums(const double *X, std::size_t w, std::size_t b, std::size_t e, double *s, double *q) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return window_sums_avx2(X, w, b, e, s, q);
#endif
    window_sums_portable(X, w, b, e, s, q);
}

// Window statistics: a thread for at least this many summed points (the sums of a million
// windows of 50 points take a few milliseconds on one core, where threads would cost more in
// waking and waiting on a busy machine than they save), and an interrupt check every stretch of
// about this many.
constexpr std::size_t kStatsPointsPerThread = std::size_t(1) << 25;
constexpr std::size_t kStatsPointsPerCheck = std::size_t(1) << 22;

}  // namespace

// Unlike moving_mean_std, each window is summed afresh from its own points. This costs w per
// window but gives the same sums as query_of, with no rounding carried along a long series.
void series_stats(const double *X, std::size_t len, std::size_t w, SeriesStats &st) {
    st.w = w;
    st.clean.resize(len);
    const std::size_t k = len + 1 >= w && w > 0 ? len + 1 - w : 0;
    st.mean.resize(k);
    st.stdev.resize(k);
    // bad[j]: the non-finite points among X[0 .. j - 1], modulo 2^32 (a window's difference is
    // below w, so it is exact); a window holding one gets NaN
    std::vector<std::uint32_t> bad(len + 1, 0);
    for (std::size_t j = 0; j < len; ++j) {
        const bool finite = std::isfinite(X[j]);
        st.clean[j] = finite ? X[j] : 0.0;
        bad[j + 1] = bad[j] + (finite ? 0 : 1);
    }
    // Also covers w = 0, which would otherwise be a divisor just below.
    if (k == 0) return;
    const double md = static_cast<double>(w);
    // Windows between two interrupt checks: w = 50 gives 4194304 / 50 = 83886. The maximum keeps
    // the stride at 1 or more for very wide windows.
    const std::size_t per_check = std::max<std::size_t>(1, kStatsPointsPerCheck / w);
    const unsigned threads = parallel::thread_count(k * w, kStatsPointsPerThread, parallel::num_threads());
    parallel::parallel_for(k, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; b += per_check) {
            parallel::check_interrupt();
            const std::size_t e = std::min(end, b + per_check);
            double *mean = st.mean.data(), *stdev = st.stdev.data();
            // The raw series is summed here, so a window with a non-finite point holds a
            // meaningless sum until the loop below replaces it with NaN.
            window_sums(X, w, b, e, mean + b, stdev + b);  // the sums first, in place
            for (std::size_t i = b; i < e; ++i) {
                if (bad[i + w] != bad[i]) {
                    mean[i] = kNaN;
                    stdev[i] = kNaN;
                    continue;
                }
                const double mu = mean[i] / md;
                mean[i] = mu;
                stdev[i] = std::sqrt(stdev[i] / md - mu * mu);
            }
        }
    });
}

// Profile of the query against the slice [a, b), which needs a <= b. Window i of the slice is
// window a + i of the series, so the stored statistics are read from offset a. With a = 100, b =
// 164 and m = 16 there are 49 windows, the last covering points 148 to 163.
const std::vector<double> &mass(const Query &Q, const SeriesStats &st, std::size_t a, std::size_t b, Workspace &ws) {
    const std::size_t m = Q.m, n = b - a;
    const std::size_t k = n + 1 >= m ? n + 1 - m : 0;
    if (!Q.finite) {
        ws.profile.assign(k, kInf);
        return ws.profile;
    }
    check_window(static_cast<std::int64_t>(m), static_cast<std::int64_t>(n));
    // Statistics for another window length would give wrong distances without any other sign, and
    // a slice past the end would read outside the arrays.
    if (m != st.w || b > st.clean.size()) throw std::invalid_argument("window statistics of another length");
    ws.profile.resize(k);
    ws.qt.resize(k);
    sliding_dot(Q.q, m, st.clean.data() + a, n, ws.qt.data());
    distances(static_cast<double>(m), ws.qt.data(), Q.mean, Q.stdev, st.mean.data() + a, st.stdev.data() + a, k,
              ws.profile.data());
    return ws.profile;
}

// A NaN after the first entry is passed over because comparisons with it are false; for the same
// reason a NaN in first place remains the result.
double first_min(const std::vector<double> &p) {
    if (p.empty()) throw EmptyProfile();
    double r = p[0];
    for (std::size_t k = 1; k < p.size(); ++k)
        if (p[k] < r) r = p[k];
    return r;
}

// An exact power is returned unchanged: 16 gives 16, 17 gives 32. p must be at least 1, since a
// negative exponent is no valid shift count.
std::int64_t power_of_two_above(double p) {
    const double k = std::ceil(std::log2(p));
    return static_cast<std::int64_t>(1) << static_cast<std::int64_t>(k);
}

namespace {

// The searches over a profile source: profile(a, b) is the distance profile of the query
// against X[a : b].
template <class Profile>
double backward_over(std::size_t i, SearchState &s, Profile &&profile) {
    const std::size_t w = s.w;
    auto traced = [&](std::size_t a, std::size_t b) -> const std::vector<double> & {
        if (s.trace) s.trace->emplace_back(a, b);
        return profile(a, b);
    };
    double amp = kInf;
    std::size_t prefix = static_cast<std::size_t>(power_of_two_above(static_cast<double>(w)));
    // An x_lag of 0 means no limit, so the whole past counts. The limit must leave at least w
    // points of history: with fewer, the final branch asks for a stretch shorter than the window
    // and the search ends in an exception.
    const std::size_t t = s.x_lag != 0 ? s.x_lag : i;
    const std::size_t max_lag = std::min(t, i);
    bool first = true;
    std::size_t expansion = 0;
    while (amp >= s.bsf) {
        if (prefix >= max_lag) {
            // The last stretch covers the entire allowed past, not just the part still unseen, so
            // its minimum is the true nearest distance. This is the one place where the best score
            // may rise. An infinite value, as a non-finite query gives, must not raise it, because
            // later searches would then stop at their first finite distance.
            amp = first_min(traced(i - max_lag, i));
            if (amp > s.bsf && std::isfinite(amp)) {
                s.bsf = amp;
                s.bsf_taken = true;
            }
            break;
        }
        if (first) {
            first = false;
            amp = first_min(traced(i - prefix, i));
        } else {
            // The expansion term makes a stretch reach w points into the one before it, so windows
            // across the border are not missed. With w = 16 and i = 1000, expansion 3 has prefix
            // 128 and searches [920, 984), after [968, 1000) at expansion 2. The end never passes
            // i, so the query is not compared with itself.
            const std::size_t start = i - prefix + expansion * w;
            const std::size_t end = i - prefix / 2 + expansion * w;
            amp = first_min(traced(start, end));
        }
        // A neighbour closer than the best score rules this window out as the top one, so the
        // search stops early. The value returned is then an upper bound of the nearest distance.
        if (amp < s.bsf) break;
        if (is_exact_match(amp, w)) break;  // an exact match: no stretch further back scores lower
        prefix *= 2;
        ++expansion;
    }
    return amp;
}

template <class Profile>
void forward_over(std::size_t len, std::size_t i, const SearchState &s, std::int64_t *pv, std::size_t pv_len,
                  Profile &&profile) {
    const std::size_t w = s.w;
    // Starts behind the query's own window, so overlapping windows, which resemble it trivially,
    // are not pruned.
    const std::size_t start = i + w;
    const std::size_t end = std::min(start + s.lookahead_lag, len);
    if (!(start < end && end - start > w)) return;
    if (s.trace) s.trace->emplace_back(start, end);
    const std::vector<double> &d = profile(start, end);
    if (start + d.size() > pv_len) throw std::out_of_range("the pruning vector is shorter than the series");
    // A later window this close to the query has an earlier neighbour below the best score and
    // cannot beat it, so its search can be saved. Flags are only ever cleared here, and d[k]
    // belongs to the window starting at start + k.
    for (std::size_t k = 0; k < d.size(); ++k)
        if (d[k] < s.bsf || is_exact_match(d[k], w)) pv[start + k] = 0;
}

}  // namespace

double backward(const double *X, std::size_t len, std::size_t i, SearchState &s, Workspace &ws) {
    return backward(X, len, i, query_of(X + i, s.w), s, ws);
}

// Without stored statistics, mass recomputes means and deviations for each stretch it is asked
// for.
double backward(const double *X, std::size_t, std::size_t i, const Query &Q, SearchState &s, Workspace &ws) {
    return backward_over(i, s, [&](std::size_t a, std::size_t b) -> const std::vector<double> & {
        return mass(Q, X + a, b - a, ws);
    });
}

void forward(const double *X, std::size_t len, std::size_t i, const SearchState &s, std::int64_t *pv,
             std::size_t pv_len, Workspace &ws) {
    forward(X, len, i, query_of(X + i, s.w), s, pv, pv_len, ws);
}

void forward(const double *X, std::size_t len, std::size_t i, const Query &Q, const SearchState &s,
             std::int64_t *pv, std::size_t pv_len, Workspace &ws) {
    forward_over(len, i, s, pv, pv_len, [&](std::size_t a, std::size_t b) -> const std::vector<double> & {
        return mass(Q, X + a, b - a, ws);
    });
}

void training_prefix(const double *X, std::size_t len, std::size_t sp, SearchState &s, double *amp,
                     std::int64_t *pv, std::size_t pv_len, Workspace &ws) {
    SeriesStats st;
    series_stats(X, len, s.w, st);
    training_prefix(X, len, sp, st, s, amp, pv, pv_len, ws);
}

void training_prefix(const double *X, std::size_t len, std::size_t sp, const SeriesStats &st, SearchState &s,
                     double *amp, std::int64_t *pv, std::size_t pv_len, Workspace &ws) {
    const std::size_t w = s.w;
    const std::size_t stop = std::min(sp + 16 * w, pv_len);
    // the largest finite entry of the score vector, kept as the scores are written
    double top = 0.0;
    bool have = false;
    auto take = [&](double v) {
        if (std::isfinite(v) && (!have || v > top)) {
            top = v;
            have = true;
        }
    };
    // Scores already present in the vector count towards the maximum, including those before sp.
    for (std::size_t j = 0; j < pv_len; ++j) take(amp[j]);
    for (std::size_t i = sp; i < stop; ++i) {
        if (pv[i] == 0) {
            // A pruned position ranks just below its left neighbour and never below 0. It reads
            // amp[i - 1], so a pruned position must not be the very first.
            const double v = amp[i - 1] - 1e-11;
            amp[i] = v > 0.0 ? v : 0.0;
            continue;
        }
        if (i + w > len) break;
        parallel::check_interrupt();
        const Query Q = query_of(X + i, w);
        // Searches all of [0, i) at once, without the doubling or the lag limit of backward_over,
        // so the score is exact. At least w points must lie before i.
        amp[i] = first_min(mass(Q, st, 0, i, ws));
        take(amp[i]);
        // Set before the pruning below, which compares against a maximum that already includes
        // this score.
        s.bsf = have ? top : 0.0;
        s.bsf_taken = true;
        if (s.lookahead_lag > 0) {
            const std::size_t start = std::min(i + w, len);
            const std::size_t end = std::min(start + s.lookahead_lag, len);
            // Accepts a stretch of exactly w points, which holds one window, whereas forward_over
            // asks for more than w.
            if (end - start + 1 > w) {
                const std::vector<double> &d = mass(Q, st, start, end, ws);
                if (start + d.size() > pv_len) throw std::out_of_range("the pruning vector is shorter than the series");
                for (std::size_t k = 0; k < d.size(); ++k)
                    if (d[k] < s.bsf || is_exact_match(d[k], w)) pv[start + k] = 0;
            }
        }
    }
}

namespace {

// The loops check for an interrupt at every searched position (a search takes microseconds to
// milliseconds) and at every 65,536th position (mask) among the pruned ones, which cost next to
// nothing.
constexpr std::size_t kPrunedPerCheck = 0xffff;

// One searched position over the series' statistics: the backward search, then the pruning.
double search_at(const double *X, std::size_t len, std::size_t i, const SeriesStats &st, SearchState &s,
                 std::int64_t *pv, Workspace &ws) {
    const Query Q = query_of(X + i, s.w);
    auto profile = [&](std::size_t a, std::size_t b) -> const std::vector<double> & { return mass(Q, st, a, b, ws); };
    // The backward search has to come first, as it may raise the best score that the pruning then
    // compares with. Its score is a plain number, so the forward search may overwrite the shared
    // profile.
    const double score = backward_over(i, s, profile);
    forward_over(len, i, s, pv, len, profile);
    return score;
}

}  // namespace

void fit_loop(const double *X, std::size_t len, std::size_t sp, SearchState &s, double *amp, std::int64_t *pv,
              Workspace &ws) {
    SeriesStats st;
    series_stats(X, len, s.w, st);
    fit_loop(X, len, sp, st, s, amp, pv, ws);
}

void fit_loop(const double *X, std::size_t len, std::size_t sp, const SeriesStats &st, SearchState &s, double *amp,
              std::int64_t *pv, Workspace &ws) {
    const std::size_t w = s.w;
    if (len < w) return;
    for (std::size_t i = sp; i + w <= len; ++i) {
        // The flag is read only when the loop gets here, so it reflects the pruning done by the
        // positions before it. A pruned position keeps whatever score amp already holds, unlike in
        // score_loop.
        if (pv[i] == 0) {
            if ((i & kPrunedPerCheck) == 0) parallel::check_interrupt();
            continue;
        }
        parallel::check_interrupt();
        amp[i] = search_at(X, len, i, st, s, pv, ws);
    }
}

void score_loop(const double *X, std::size_t len, std::size_t sp, SearchState &s, double *amp, std::int64_t *pv,
                Workspace &ws) {
    const std::size_t w = s.w;
    if (len < w) return;
    SeriesStats st;
    series_stats(X, len, w, st);
    // Starts at 1 at the earliest because a pruned position takes its score from amp[i - 1].
    for (std::size_t i = std::max<std::size_t>(sp, 1); i + w <= len; ++i) {
        if (pv[i] == 0) {
            // A run of pruned positions steps down by 1e-5 each, so after a score of 0.5 come
            // 0.49999 and 0.49998. The floor at 0 keeps a long run from going negative.
            const double v = amp[i - 1] - 1e-5;
            amp[i] = v > 0.0 ? v : 0.0;
            if ((i & kPrunedPerCheck) == 0) parallel::check_interrupt();
            continue;
        }
        parallel::check_interrupt();
        amp[i] = search_at(X, len, i, st, s, pv, ws);
    }
}

}  // namespace zentra::discord
