#include "zentra/causal/partial_correlation.hpp"

#include <algorithm>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <vector>

namespace zentra::causal {

namespace {

// A remaining share of a conditioning column's variance at or below this is treated as
// explained by the columns already projected out (exact collinearity up to rounding).
constexpr double kCollinear = 1e-12;
// A residual share of a tested column's variance at or below this counts as none left.
constexpr double kNoVariance = 1e-12;

using V2 = double __attribute__((vector_size(16)));
inline V2 load2(const double *p) {
    V2 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Values per block of the cross-product pass (16 KB: the block stays in the first-level
// cache of the smaller cores too, whatever the number of columns).
constexpr std::size_t kBlockValues = 2048;

// sum of a[r] * b[r] (of a[r] when b is null), four running sums
double dot(const double *a, const double *b, std::size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t r = 0;
    if (b) {
        for (; r + 4 <= n; r += 4) {
            s0 += a[r] * b[r];
            s1 += a[r + 1] * b[r + 1];
            s2 += a[r + 2] * b[r + 2];
            s3 += a[r + 3] * b[r + 3];
        }
        for (; r < n; ++r) s0 += a[r] * b[r];
    } else {
        for (; r + 4 <= n; r += 4) {
            s0 += a[r];
            s1 += a[r + 1];
            s2 += a[r + 2];
            s3 += a[r + 3];
        }
        for (; r < n; ++r) s0 += a[r];
    }
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

double student_two_sided(double t, double df) {
    const double a = std::fabs(t);
    if (std::isinf(a)) return 0.0;
    // evaluated in double (the default policy promotes to long double, several times slower)
    using Policy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;
    boost::math::students_t_distribution<double, Policy> dist(df);
    const double p = 2.0 * boost::math::cdf(boost::math::complement(dist, a));
    return std::min(p, 1.0);
}

PartialCorrelation partial_correlation_test(std::span<const ColumnRef> columns, std::size_t n) {
    const std::size_t m = columns.size();
    if (m < 2) throw TestError("the test needs the two tested columns");
    const std::size_t k = m - 2;
    const double df = static_cast<double>(n) - 2.0 - static_cast<double>(k);
    if (df < 1.0)
        throw TestError("the partial correlation test needs at least one degree of freedom: " + std::to_string(n) +
                        " rows for " + std::to_string(k) + " conditioning columns");

    // one pass over the rows, a block at a time: the block's values, shifted by the first
    // row (so the centring below cancels little), gathered column by column, then their
    // sums and cross-products
    const std::size_t kBlock = std::clamp<std::size_t>(kBlockValues / m / 4 * 4, 16, 256);  // rows
    std::vector<double> shift(m), sum(m, 0.0), S(m * m, 0.0), buf(m * kBlock);
    for (std::size_t c = 0; c < m; ++c) shift[c] = columns[c].at(0);
    for (std::size_t r0 = 0; r0 < n; r0 += kBlock) {
        const std::size_t len = std::min(kBlock, n - r0);
        for (std::size_t c = 0; c < m; ++c) {
            const double *p = columns[c].data + static_cast<std::ptrdiff_t>(r0) * columns[c].stride;
            const std::ptrdiff_t stride = columns[c].stride;
            const double s0 = shift[c];
            double *out = &buf[c * kBlock];
            for (std::size_t r = 0; r < len; ++r) out[r] = p[static_cast<std::ptrdiff_t>(r) * stride] - s0;
            sum[c] += dot(out, nullptr, len);
        }
        // the block's cross-products, upper triangle, two columns j at a time
        for (std::size_t i = 0; i < m; ++i) {
            const double *a = &buf[i * kBlock];
            std::size_t j = i;
            for (; j + 1 < m; j += 2) {
                const double *b = &buf[j * kBlock], *c = &buf[(j + 1) * kBlock];
                // two-lane vectors (baseline SSE2), two running sums per pair
                V2 s0{0, 0}, s1{0, 0}, t0{0, 0}, t1{0, 0};
                std::size_t r = 0;
                for (; r + 4 <= len; r += 4) {
                    const V2 a0 = load2(a + r), a1 = load2(a + r + 2);
                    s0 += a0 * load2(b + r);
                    s1 += a1 * load2(b + r + 2);
                    t0 += a0 * load2(c + r);
                    t1 += a1 * load2(c + r + 2);
                }
                double sb = (s0[0] + s1[0]) + (s0[1] + s1[1]), sc = (t0[0] + t1[0]) + (t0[1] + t1[1]);
                for (; r < len; ++r) sb += a[r] * b[r], sc += a[r] * c[r];
                S[i * m + j] += sb;
                S[i * m + j + 1] += sc;
            }
            if (j < m) S[i * m + j] += dot(a, &buf[j * kBlock], len);
        }
    }
    const double dn = static_cast<double>(n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i; j < m; ++j) S[i * m + j] -= sum[i] * sum[j] / dn;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < i; ++j) S[i * m + j] = S[j * m + i];
    for (double v : S)
        if (!std::isfinite(v)) throw TestError("the tested columns hold values that are NaN or infinite");

    const double sxx0 = S[0], syy0 = S[m + 1];
    // project the conditioning columns out, one at a time, largest remaining share first;
    // a column whose variance is already explained (or that is constant) is skipped
    std::vector<double> d0(m);
    std::vector<char> swept(m, 0);
    for (std::size_t c = 2; c < m; ++c) d0[c] = S[c * m + c];
    for (;;) {
        std::size_t best = m;
        double best_share = kCollinear;
        for (std::size_t c = 2; c < m; ++c) {
            if (swept[c] || !(d0[c] > 0.0)) continue;
            const double share = S[c * m + c] / d0[c];
            if (share > best_share) {
                best_share = share;
                best = c;
            }
        }
        if (best == m) break;
        swept[best] = 1;
        const double pivot = S[best * m + best];
        for (std::size_t i = 0; i < m; ++i) {
            if (i == best || (i >= 2 && swept[i])) continue;
            const double f = S[i * m + best] / pivot;
            if (f == 0.0) continue;
            for (std::size_t j = 0; j < m; ++j) {
                if (j == best || (j >= 2 && swept[j])) continue;
                S[i * m + j] -= f * S[best * m + j];
            }
        }
    }
    const double sxx = S[0], syy = S[m + 1], sxy = S[1];
    if (!(sxx0 > 0.0) || sxx <= kNoVariance * sxx0)
        throw TestError("the residual of x (column 0) on the conditioning columns has no variance");
    if (!(syy0 > 0.0) || syy <= kNoVariance * syy0)
        throw TestError("the residual of y (column 1) on the conditioning columns has no variance");

    PartialCorrelation out;
    out.df = df;
    out.r = std::clamp(sxy / std::sqrt(sxx * syy), -1.0, 1.0);
    if (std::fabs(out.r) >= 1.0) {
        out.t = std::copysign(INFINITY, out.r);
        out.pvalue = 0.0;
        return out;
    }
    out.t = out.r * std::sqrt(df / (1.0 - out.r * out.r));
    out.pvalue = student_two_sided(out.t, df);
    return out;
}

std::uint64_t random_interval(BitGenerator &bg, std::uint64_t max) {
    if (max == 0) return 0;
    std::uint64_t mask = max;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    std::uint64_t value;
    if (max <= 0xffffffffULL) {
        while ((value = (bg.next_uint32(bg.state) & mask)) > max) {
        }
    } else {
        while ((value = (bg.next_uint64(bg.state) & mask)) > max) {
        }
    }
    return value;
}

void legacy_shuffle(BitGenerator &bg, std::int64_t *positions, std::size_t n) {
    if (n < 2) return;
    for (std::size_t i = n - 1; i >= 1; --i) {
        const std::uint64_t j = random_interval(bg, i);
        if (positions) std::swap(positions[i], positions[j]);
    }
}

}  // namespace zentra::causal
