#include "zentra/causal/partial_correlation.hpp"

#include <algorithm>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <vector>

#include "zentra/simd/dispatch.hpp"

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

// The block's cross-products, upper triangle, added to S (m x m): column i of the block is
// buf[i * stride .. i * stride + len).  Portable body: two columns j at a time, two-lane
// vectors (baseline SSE2), two running sums per pair.
void block_products_portable(const double *buf, std::size_t stride, std::size_t m, std::size_t len, double *S) {
    for (std::size_t i = 0; i < m; ++i) {
        const double *a = buf + i * stride;
        std::size_t j = i;
        for (; j + 1 < m; j += 2) {
            const double *b = buf + j * stride, *c = buf + (j + 1) * stride;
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
        if (j < m) S[i * m + j] += dot(a, buf + j * stride, len);
    }
}

#ifdef ZENTRA_SIMD_X86
// The four-lane type is passed only between always-inline functions: no call ever uses
// the ABI the warning is about.
#pragma GCC diagnostic ignored "-Wpsabi"
using V4 = double __attribute__((vector_size(32)));
[[gnu::always_inline]] inline V4 load4(const double *p) {
    V4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// AVX2 / FMA body: two columns i against four columns j at a time over four rows, eight
// running sums in registers.  The buffer holds `cols` columns (m rounded up to a multiple of
// four, the extra ones zero) and `len` is a multiple of four (the extra rows zero).
ZENTRA_AVX2_FMA void block_products_avx2(const double *buf, std::size_t stride, std::size_t m, std::size_t cols,
                                         std::size_t len, double *S) {
    for (std::size_t i = 0; i < m; i += 2) {
        const double *a0 = buf + i * stride, *a1 = buf + (i + 1) * stride;  // column i + 1 may be padding
        for (std::size_t j = i / 4 * 4; j < cols; j += 4) {
            const double *b = buf + j * stride;
            V4 s00{}, s01{}, s02{}, s03{}, s10{}, s11{}, s12{}, s13{};
            for (std::size_t r = 0; r < len; r += 4) {
                const V4 x0 = load4(a0 + r), x1 = load4(a1 + r);
                const V4 b0 = load4(b + r), b1 = load4(b + stride + r), b2 = load4(b + 2 * stride + r),
                         b3 = load4(b + 3 * stride + r);
                s00 += x0 * b0, s01 += x0 * b1, s02 += x0 * b2, s03 += x0 * b3;
                s10 += x1 * b0, s11 += x1 * b1, s12 += x1 * b2, s13 += x1 * b3;
            }
            const V4 sums[2][4] = {{s00, s01, s02, s03}, {s10, s11, s12, s13}};
            for (std::size_t u = 0; u < 2 && i + u < m; ++u)
                for (std::size_t v = 0; v < 4; ++v) {
                    const std::size_t jj = j + v;
                    if (jj < i + u || jj >= m) continue;
                    const V4 t = sums[u][v];
                    S[(i + u) * m + jj] += (t[0] + t[1]) + (t[2] + t[3]);
                }
        }
    }
}
#endif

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
#ifdef ZENTRA_SIMD_X86
    const bool vector_body = simd::use_vector_body();
#else
    const bool vector_body = false;
#endif
    // the vector body reads whole groups of four columns and rows: zero padding
    const std::size_t cols = vector_body ? (m + 1 + 3) / 4 * 4 : m;
    std::vector<double> shift(m), sum(m, 0.0), S(m * m, 0.0), buf(cols * kBlock, 0.0);
    for (std::size_t c = 0; c < m; ++c) shift[c] = columns[c].at(0);
    for (std::size_t r0 = 0; r0 < n; r0 += kBlock) {
        const std::size_t len = std::min(kBlock, n - r0);
        for (std::size_t c = 0; c < m; ++c) {
            const double *p = columns[c].data + static_cast<std::ptrdiff_t>(r0) * columns[c].stride;
            const std::ptrdiff_t stride = columns[c].stride;
            const double s0 = shift[c];
            double *out = &buf[c * kBlock];
            // the gather and the block's sum in one pass, four running sums
            double u0 = 0, u1 = 0, u2 = 0, u3 = 0;
            std::size_t r = 0;
            for (const double *q = p; r + 4 <= len; r += 4, q += 4 * stride) {
                const double v0 = q[0] - s0, v1 = q[stride] - s0, v2 = q[2 * stride] - s0, v3 = q[3 * stride] - s0;
                out[r] = v0, out[r + 1] = v1, out[r + 2] = v2, out[r + 3] = v3;
                u0 += v0, u1 += v1, u2 += v2, u3 += v3;
            }
            for (; r < len; ++r) {
                const double v = p[static_cast<std::ptrdiff_t>(r) * stride] - s0;
                out[r] = v;
                u0 += v;
            }
            sum[c] += (u0 + u1) + (u2 + u3);
        }
#ifdef ZENTRA_SIMD_X86
        if (vector_body) {
            const std::size_t padded = (len + 3) / 4 * 4;
            for (std::size_t c = 0; c < m; ++c)
                for (std::size_t r = len; r < padded; ++r) buf[c * kBlock + r] = 0.0;
            block_products_avx2(buf.data(), kBlock, m, cols, padded, S.data());
            continue;
        }
#endif
        block_products_portable(buf.data(), kBlock, m, len, S.data());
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

namespace {

// A new block of 624 words (the generator's recurrence).
void mt19937_refill(MT19937State &st) {
    constexpr int n = 624, m = 397;
    constexpr std::uint32_t matrix = 0x9908b0dfU, upper = 0x80000000U, lower = 0x7fffffffU;
    std::uint32_t *k = st.key;
    int i = 0;
    for (; i < n - m; ++i) {
        const std::uint32_t y = (k[i] & upper) | (k[i + 1] & lower);
        k[i] = k[i + m] ^ (y >> 1) ^ (-(y & 1U) & matrix);
    }
    for (; i < n - 1; ++i) {
        const std::uint32_t y = (k[i] & upper) | (k[i + 1] & lower);
        k[i] = k[i + (m - n)] ^ (y >> 1) ^ (-(y & 1U) & matrix);
    }
    const std::uint32_t y = (k[n - 1] & upper) | (k[0] & lower);
    k[n - 1] = k[m - 1] ^ (y >> 1) ^ (-(y & 1U) & matrix);
    st.pos = 0;
}

[[gnu::always_inline]] inline std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

}  // namespace

std::uint32_t mt19937_next32(MT19937State &st) {
    if (st.pos >= 624) mt19937_refill(st);
    return temper(st.key[st.pos++]);
}

void legacy_shuffle_draws_mt19937(MT19937State &st, BitGenerator &bg, std::size_t n) {
    if (n < 2) return;
    std::size_t i = n - 1;
    // the 64-bit draws of the rows above 2^32 (never in practice) go through the generator
    for (; i >= 1 && i > 0xffffffffULL; --i) random_interval(bg, i);
    if (i < 1) return;
    // the words of the current block, tempered a block at a time; the state is refilled when
    // a word past its end is needed, as the generator does
    std::uint32_t words[624];
    int at = st.pos;
    if (at >= 624) {
        mt19937_refill(st);
        at = 0;
    }
    for (int k = at; k < 624; ++k) words[k] = temper(st.key[k]);
    // the mask of i: the smallest 2^k - 1 at or above it, shrinking as i falls; a word is
    // taken when its masked value is at most i (the rejection loop without a branch)
    std::uint32_t mask = 0xffffffffU;
    auto max = static_cast<std::uint32_t>(i);
    while (max >= 1) {
        while ((mask >> 1) >= max) mask >>= 1;
        if (at == 624) [[unlikely]] {
            mt19937_refill(st);
            for (int k = 0; k < 624; ++k) words[k] = temper(st.key[k]);
            at = 0;
        }
        const std::uint32_t w = words[at++];
        max -= (w & mask) <= max ? 1U : 0U;
    }
    st.pos = at;
}

}  // namespace zentra::causal
