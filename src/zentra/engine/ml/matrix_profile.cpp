#include "zentra/engine/ml/matrix_profile.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/fft/sliding_dot.hpp"
#include "zentra/parallel/budget_clock.hpp"
#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/simd/dispatch.hpp"

namespace zentra::engine::mp {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kLanes = 8;  // diagonals advanced in lock step

enum Kind : unsigned char { Normal = 0, Constant = 1, Invalid = 2 };

// Per-window statistics of the series shifted by its mean (non-finite values read as 0;
// their windows are marked invalid), and the terms of the centred recurrence
//   cov(i+1, j+1) = cov(i, j) + df[i] dg[j] + df[j] dg[i].
struct Windows {
    std::size_t n = 0, m = 0, count = 0, zone = 0;
    std::vector<double> t, mu, norm, inv, df, dg;
    std::vector<unsigned char> kind;
    std::vector<std::size_t> constants;  // ascending

    double cov(std::size_t i, std::size_t j) const {
        const double *a = t.data() + i, *b = t.data() + j;
        const double ma = mu[i], mb = mu[j];
        double s = 0.0;
        for (std::size_t q = 0; q < m; ++q) s += (a[q] - ma) * (b[q] - mb);
        return s;
    }
};

Windows make_windows(const std::vector<double> &x, std::size_t m) {
    Windows w;
    w.n = x.size();
    w.m = m;
    w.count = w.n - m + 1;
    w.zone = exclusion_zone(m);
    double shift = 0.0;
    std::size_t finite = 0;
    for (double v : x)
        if (std::isfinite(v)) {
            shift += v;
            ++finite;
        }
    if (finite > 0) shift /= static_cast<double>(finite);
    w.t.resize(w.n);
    std::vector<std::size_t> bad(w.n + 1, 0);  // non-finite values before position i
    for (std::size_t i = 0; i < w.n; ++i) {
        const bool ok = std::isfinite(x[i]);
        w.t[i] = ok ? x[i] - shift : 0.0;
        bad[i + 1] = bad[i] + (ok ? 0 : 1);
    }
    const std::size_t c = w.count;
    w.mu.resize(c);
    w.norm.resize(c);
    w.inv.assign(c, 0.0);
    w.kind.assign(c, Normal);
    const double dm = static_cast<double>(m);
    for (std::size_t i = 0; i < c; ++i) {
        const double *a = w.t.data() + i;
        double s = 0.0;
        for (std::size_t q = 0; q < m; ++q) s += a[q];
        const double mu = s / dm;
        double ss = 0.0;
        for (std::size_t q = 0; q < m; ++q) ss += (a[q] - mu) * (a[q] - mu);
        w.mu[i] = mu;
        w.norm[i] = std::sqrt(ss);
        if (bad[i + m] - bad[i] > 0) {
            w.kind[i] = Invalid;
        } else if (std::sqrt(ss / dm) <= kConstantRelativeSd * std::max(1.0, std::fabs(mu + shift))) {
            w.kind[i] = Constant;
            w.constants.push_back(i);
        } else {
            w.inv[i] = 1.0 / w.norm[i];
        }
    }
    w.df.assign(c, 0.0);
    w.dg.assign(c, 0.0);
    for (std::size_t i = 0; i + 1 < c; ++i) {
        w.df[i] = (w.t[i + m] - w.t[i]) * 0.5;
        w.dg[i] = (w.t[i + m] - w.mu[i + 1]) + (w.t[i] - w.mu[i]);
    }
    return w;
}

// The best partner of every window so far: highest correlation, then lowest index.
struct Best {
    std::vector<double> corr;
    std::vector<std::int64_t> index;
    explicit Best(std::size_t c) : corr(c, -kInf), index(c, -1) {}

    void take(std::size_t p, double c, std::int64_t j) {
        if (c > corr[p] || (c == corr[p] && j < index[p])) {
            corr[p] = c;
            index[p] = j;
        }
    }
    void merge(const Best &o) {
        for (std::size_t p = 0; p < corr.size(); ++p)
            if (o.index[p] >= 0) take(p, o.corr[p], o.index[p]);
    }
};

// Pairs (i, i + k) for the kLanes diagonals k0 .. k0 + kLanes - 1 and rows r0 .. r1-1
// (r1 <= count - k0), each diagonal started from an exact dot product at r0.
[[gnu::always_inline]] inline void diagonal_tile_body(const Windows &w, std::size_t k0, std::size_t r0, std::size_t r1,
                                                     double *bc, std::int64_t *bi) {
    const std::size_t c = w.count;
    double cov[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        const std::size_t j = r0 + k0 + l;
        cov[l] = j < c ? w.cov(r0, j) : 0.0;
    }
    const double *inv = w.inv.data(), *df = w.df.data(), *dg = w.dg.data();
    for (std::size_t i = r0; i < r1; ++i) {
        const std::size_t j0 = i + k0;
        const double ii = inv[i], dfi = df[i], dgi = dg[i];
        const auto row = static_cast<std::int64_t>(i);
        double rc = bc[i];
        std::int64_t ri = bi[i];
        if (j0 + kLanes <= c) {
            double r[kLanes];
            for (std::size_t l = 0; l < kLanes; ++l) r[l] = cov[l] * ii * inv[j0 + l];
            double *cc = bc + j0;
            std::int64_t *ci = bi + j0;
            for (std::size_t l = 0; l < kLanes; ++l) {
                const bool better = r[l] > cc[l] || (r[l] == cc[l] && row < ci[l]);
                cc[l] = better ? r[l] : cc[l];
                ci[l] = better ? row : ci[l];
            }
            for (std::size_t l = 0; l < kLanes; ++l) {
                const auto j = static_cast<std::int64_t>(j0 + l);
                if (r[l] > rc || (r[l] == rc && j < ri)) {
                    rc = r[l];
                    ri = j;
                }
            }
            for (std::size_t l = 0; l < kLanes; ++l) cov[l] += dfi * dg[j0 + l] + df[j0 + l] * dgi;
        } else {
            const std::size_t lanes = c - j0;
            for (std::size_t l = 0; l < lanes; ++l) {
                const std::size_t j = j0 + l;
                const double r = cov[l] * ii * inv[j];
                if (r > bc[j] || (r == bc[j] && row < bi[j])) {
                    bc[j] = r;
                    bi[j] = row;
                }
                if (r > rc || (r == rc && static_cast<std::int64_t>(j) < ri)) {
                    rc = r;
                    ri = static_cast<std::int64_t>(j);
                }
                cov[l] += dfi * dg[j] + df[j] * dgi;
            }
        }
        bc[i] = rc;
        bi[i] = ri;
    }
}

// (vector values passed to and from the inlined helpers change no ABI that leaves this file)
#pragma GCC diagnostic ignored "-Wpsabi"
// kLanes doubles (or indexes) as one GCC vector value: kept in registers, split into
// narrower instructions where the target has no registers this wide.
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef std::int64_t IndexLanes __attribute__((vector_size(kLanes * sizeof(std::int64_t))));
[[gnu::always_inline]] inline Lanes splat(double v) { return Lanes{} + v; }
[[gnu::always_inline]] inline IndexLanes splat_index(std::int64_t v) { return IndexLanes{} + v; }
[[gnu::always_inline]] inline Lanes load(const double *p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline IndexLanes load_index(const std::int64_t *p) {
    IndexLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(double *p, Lanes v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline void store_index(std::int64_t *p, IndexLanes v) { std::memcpy(p, &v, sizeof v); }
// Four doubles (or indexes): one register of the AVX2 body, two of the portable one.  The
// traversal's loops use these; wider GCC vectors of comparisons and blends lower badly.
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
typedef std::int64_t IndexQuad __attribute__((vector_size(4 * sizeof(std::int64_t))));
[[gnu::always_inline]] inline Quad splat4(double v) { return Quad{} + v; }
[[gnu::always_inline]] inline Quad load4(const double *p) {
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline IndexQuad load_index4(const std::int64_t *p) {
    IndexQuad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store4(double *p, Quad v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline void store_index4(std::int64_t *p, IndexQuad v) { std::memcpy(p, &v, sizeof v); }
// Some lane of a comparison's mask is set.
[[gnu::always_inline]] inline bool any(IndexQuad v) {
    const auto h = __builtin_shufflevector(v, v, 0, 1) | __builtin_shufflevector(v, v, 2, 3);
    return (h[0] | h[1]) != 0;
}
[[gnu::always_inline]] inline double max_lane(Quad v) {
    double top = v[0];
    for (std::size_t l = 1; l < 4; ++l) top = v[l] > top ? v[l] : top;
    return top;
}

// ---- exact entries -----------------------------------------------------------------------------
// out[k] = cov(f, s + k) for k < count: the centred products summed in window order, 16
// entries at a time in vector registers.
[[gnu::always_inline]] inline void exact_covs_body(const Windows &w, std::size_t f, std::size_t s, std::size_t count,
                                                  double *out) {
    const std::size_t m = w.m;
    const double *a = w.t.data() + f, *t = w.t.data(), *mu = w.mu.data();
    const double ma = w.mu[f];
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const double *b = t + s + k;
        const Quad m0 = load4(mu + s + k), m1 = load4(mu + s + k + 4), m2 = load4(mu + s + k + 8),
                   m3 = load4(mu + s + k + 12);
        Quad s0{}, s1{}, s2{}, s3{};
        for (std::size_t q = 0; q < m; ++q) {
            const Quad x = splat4(a[q] - ma);
            s0 += x * (load4(b + q) - m0);
            s1 += x * (load4(b + q + 4) - m1);
            s2 += x * (load4(b + q + 8) - m2);
            s3 += x * (load4(b + q + 12) - m3);
        }
        store4(out + k, s0);
        store4(out + k + 4, s1);
        store4(out + k + 8, s2);
        store4(out + k + 12, s3);
    }
    for (; k < count; ++k) {
        const double *b = t + s + k;
        const double mb = mu[s + k];
        double acc = 0.0;
        for (std::size_t q = 0; q < m; ++q) acc += (a[q] - ma) * (b[q] - mb);
        out[k] = acc;
    }
}

// ---- the traversal of the upper triangle -------------------------------------------------------
//
// The pairs (i, j), j >= i + zone + 1, in segments of kBlockRows rows and kBlockColumns columns
// (the parallel items), each cut into micro-tiles of kTileColumns columns whose rows' buffers and
// columns' arrays stay in the first-level cache.  Within a micro-tile the rows run in order,
// each row's covariances from the previous row's one column to the left (the centred
// recurrence along the diagonals); the column left of a micro-tile comes from the micro-tile
// before it, so only a segment's first row and the column left of it are exact dot products.
// The decomposition is fixed, so every pair's value is the same at every thread count.
//
// Which pairs are visited (update both windows' best partners):
// - Every: all of them (STOMP);
// - Dense / Sparse: those with a sampled row or a sampled column (the rows of STAMP and of the
//   SCRIMP++ pre-pass: each sampled window meets every other window).  Dense adds a bias
//   (0 for a sampled column, -inf for another) to the correlations of the unsampled rows;
//   Sparse advances the unsampled rows without visiting and then visits their sampled columns
//   one by one.
enum class Visit { Every, Dense, Sparse };

constexpr std::size_t kTileColumns = 256;

struct Sampled {
    std::vector<unsigned char> row;   // 1: a sampled window
    std::vector<double> bias;         // Dense: 0 for a sampled column, -inf for another
    std::vector<std::size_t> columns;  // Sparse: the sampled windows, ascending
};

struct TileArgs {
    const Windows *w;
    const Sampled *sampled;
    std::size_t r0, r1, cs, ce;
    const double *first;       // q[r0, first_j + k]
    std::size_t first_j;
    double *edge;              // q[i, cs - 1] for row i (r0 + index), replaced by q[i, ce - 1]
    double *bufa, *bufb;       // kTileColumns + 1 entries each
    double *bc;
    std::int64_t *bi;
};

// One row of a micro-tile: cur[t] = prev[t] + a dg[t] + df[t] b (t < count; with a = b = 0 and
// prev = cur the exact values stay), then, when kVisit, the correlations against the columns
// (plus the bias when kBias): the columns' best partners updated (strictly better only, so the
// lower row keeps a tie) and the row's maximum returned.
template <bool kVisit, bool kBias>
[[gnu::always_inline]] inline double row_pass(const double *prev, double *cur, std::size_t count, double a, double b,
                                             double ii, const double *dg, const double *df, const double *inv,
                                             const double *bias, double *cc, std::int64_t *ci, std::int64_t row) {
    const Quad av = splat4(a), bv = splat4(b), iiv = splat4(ii);
    const IndexQuad rowv = IndexQuad{} + row;
    Quad lanes = splat4(-kInf);
    std::size_t t = 0;
    for (; t + 4 <= count; t += 4) {
        const Quad qv = load4(prev + t) + av * load4(dg + t) + load4(df + t) * bv;
        store4(cur + t, qv);
        if constexpr (kVisit) {
            Quad r = qv * iiv * load4(inv + t);
            if constexpr (kBias) r += load4(bias + t);
            lanes = r > lanes ? r : lanes;
            const Quad c_old = load4(cc + t);
            const IndexQuad better = r > c_old;
            if (any(better)) {
                store4(cc + t, better ? r : c_old);
                store_index4(ci + t, better ? rowv : load_index4(ci + t));
            }
        }
    }
    double top = kVisit ? max_lane(lanes) : -kInf;
    for (; t < count; ++t) {
        const double qv = prev[t] + a * dg[t] + df[t] * b;
        cur[t] = qv;
        if constexpr (kVisit) {
            double r = qv * ii * inv[t];
            if constexpr (kBias) r += bias[t];
            top = r > top ? r : top;
            if (r > cc[t]) {
                cc[t] = r;
                ci[t] = row;
            }
        }
    }
    return top;
}

template <Visit V>
[[gnu::always_inline]] inline void tile_body(const TileArgs &g) {
    const Windows &w = *g.w;
    const std::size_t d0 = w.zone + 1, width = g.ce - g.cs;
    const double *inv = w.inv.data(), *df = w.df.data(), *dg = w.dg.data();
    const double *bias = V == Visit::Dense ? g.sampled->bias.data() : nullptr;
    const unsigned char *sampled_row = V == Visit::Every ? nullptr : g.sampled->row.data();
    // Sparse: the sampled columns of this micro-tile, [s_lo, s_hi) of the list
    const std::size_t *cols = V == Visit::Sparse ? g.sampled->columns.data() : nullptr;
    std::size_t s_lo = 0, s_hi = 0;
    if constexpr (V == Visit::Sparse) {
        const auto &c = g.sampled->columns;
        s_lo = static_cast<std::size_t>(std::lower_bound(c.begin(), c.end(), g.cs) - c.begin());
        s_hi = static_cast<std::size_t>(std::lower_bound(c.begin(), c.end(), g.ce) - c.begin());
    }
    double *prev = g.bufa, *cur = g.bufb;  // [k]: column cs - 1 + k
    for (std::size_t i = g.r0; i < g.r1; ++i) {
        const std::size_t jlo = std::max(g.cs, i + d0);
        if (jlo >= g.ce) break;
        const std::size_t k0 = jlo - g.cs + 1, count = g.ce - jlo;
        cur[0] = g.edge[i - g.r0];
        double *q = cur + k0;
        const double *from;
        double a = 0.0, b = 0.0;
        if (i == g.r0) {
            std::memcpy(q, g.first + (jlo - g.first_j), count * sizeof(double));
            from = q;
        } else {
            from = prev + k0 - 1;
            a = df[i - 1];
            b = dg[i - 1];
        }
        const double ii = inv[i];
        const auto row = static_cast<std::int64_t>(i);
        double *cc = g.bc + jlo;
        std::int64_t *ci = g.bi + jlo;
        const bool all = V == Visit::Every || sampled_row[i];
        double top;
        bool biased = false;
        if (all) {
            top = row_pass<true, false>(from, q, count, a, b, ii, dg + jlo - 1, df + jlo - 1, inv + jlo, nullptr, cc,
                                        ci, row);
        } else if constexpr (V == Visit::Dense) {
            top = row_pass<true, true>(from, q, count, a, b, ii, dg + jlo - 1, df + jlo - 1, inv + jlo, bias + jlo,
                                       cc, ci, row);
            biased = true;
        } else {
            row_pass<false, false>(from, q, count, a, b, ii, dg + jlo - 1, df + jlo - 1, inv + jlo, nullptr, cc, ci,
                                   row);
            top = -kInf;
            std::int64_t top_j = -1;
            while (s_lo < s_hi && cols[s_lo] < jlo) ++s_lo;
            for (std::size_t s = s_lo; s < s_hi; ++s) {
                const std::size_t j = cols[s];
                const double r = q[j - jlo] * ii * inv[j];
                if (r > g.bc[j]) {
                    g.bc[j] = r;
                    g.bi[j] = row;
                }
                if (r > top) {
                    top = r;
                    top_j = static_cast<std::int64_t>(j);
                }
            }
            if (top > g.bc[i]) {
                g.bc[i] = top;
                g.bi[i] = top_j;
            }
            top = -kInf;
        }
        if (top > g.bc[i]) {  // the first column reaching the row's maximum
            std::size_t at = 0;
            const double *iv = inv + jlo;
            for (;; ++at) {
                double r = q[at] * ii * iv[at];
                if (biased) r += bias[jlo + at];
                if (r == top) break;
            }
            g.bc[i] = top;
            g.bi[i] = static_cast<std::int64_t>(jlo + at);
        }
        g.edge[i - g.r0] = cur[width];
        std::swap(prev, cur);
    }
}

// The kernels: one body each, compiled into the portable function (baseline instructions,
// products and sums rounded apart) and an AVX2 one where products and sums fuse (equal
// within rounding), chosen on every call.
void exact_covs_portable(const Windows &w, std::size_t f, std::size_t s, std::size_t count, double *out) {
    exact_covs_body(w, f, s, count, out);
}
template <Visit V>
void tile_portable(const TileArgs &g) {
    tile_body<V>(g);
}
void diagonal_tile_portable(const Windows &w, std::size_t k0, std::size_t r0, std::size_t r1, double *bc,
                            std::int64_t *bi) {
    diagonal_tile_body(w, k0, r0, r1, bc, bi);
}
#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2_FMA void exact_covs_avx2(const Windows &w, std::size_t f, std::size_t s, std::size_t count, double *out) {
    exact_covs_body(w, f, s, count, out);
}
template <Visit V>
ZENTRA_AVX2_FMA void tile_avx2(const TileArgs &g) {
    tile_body<V>(g);
}
ZENTRA_AVX2_FMA void diagonal_tile_avx2(const Windows &w, std::size_t k0, std::size_t r0, std::size_t r1, double *bc,
                                        std::int64_t *bi) {
    diagonal_tile_body(w, k0, r0, r1, bc, bi);
}
#endif

void exact_covs(const Windows &w, std::size_t f, std::size_t s, std::size_t count, double *out) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return exact_covs_avx2(w, f, s, count, out);
#endif
    exact_covs_portable(w, f, s, count, out);
}

template <Visit V>
void tile(const TileArgs &g) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return tile_avx2<V>(g);
#endif
    tile_portable<V>(g);
}

void diagonal_tile(const Windows &w, std::size_t k0, std::size_t r0, std::size_t r1, double *bc, std::int64_t *bi) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return diagonal_tile_avx2(w, k0, r0, r1, bc, bi);
#endif
    diagonal_tile_portable(w, k0, r0, r1, bc, bi);
}

struct Segment {
    std::size_t r0, r1, c0, c1;
};

std::vector<Segment> segments_of(const Windows &w) {
    std::vector<Segment> out;
    const std::size_t c = w.count, d0 = w.zone + 1;
    for (std::size_t r0 = 0; r0 < c; r0 += kBlockRows) {
        const std::size_t r1 = std::min(c, r0 + kBlockRows);
        for (std::size_t c0 = 0; c0 < c; c0 += kBlockColumns) {
            const std::size_t c1 = std::min(c, c0 + kBlockColumns);
            if (c1 <= r0 + d0) continue;  // no pair j >= i + zone + 1 in the segment
            out.push_back({r0, std::min(r1, c1 - d0), c0, c1});
        }
    }
    return out;
}

struct SegmentScratch {
    std::vector<double> edge, first, bufa, bufb;
    SegmentScratch() : edge(kBlockRows), first(kBlockColumns), bufa(kTileColumns + 1), bufb(kTileColumns + 1) {}
};

template <Visit V>
void run_segment(const Windows &w, const Segment &s, const Sampled *sampled, Best &best, SegmentScratch &x) {
    const std::size_t d0 = w.zone + 1;
    // the column left of the segment, for the rows that have it, and the first row
    if (s.c0 > d0) {
        const std::size_t end = std::min(s.r1, s.c0 - d0);
        if (end > s.r0) exact_covs(w, s.c0 - 1, s.r0, end - s.r0, x.edge.data());
    }
    const std::size_t first_j = std::max(s.c0, s.r0 + d0);
    exact_covs(w, s.r0, first_j, s.c1 - first_j, x.first.data());
    TileArgs g{&w, sampled, s.r0, s.r1, 0, 0, x.first.data(), first_j, x.edge.data(), x.bufa.data(), x.bufb.data(),
               best.corr.data(), best.index.data()};
    for (std::size_t cs = s.c0; cs < s.c1; cs += kTileColumns) {
        g.cs = cs;
        g.ce = std::min(s.c1, cs + kTileColumns);
        tile<V>(g);
    }
}

template <Visit V>
void run_segments(const Windows &w, const Sampled *sampled, unsigned cap, Best &best) {
    const std::vector<Segment> segs = segments_of(w);
    std::mutex lock;
    std::size_t work = 0;
    for (const Segment &s : segs) work += (s.r1 - s.r0) * (s.c1 - s.c0);
    const unsigned threads = parallel::thread_count(work, std::size_t{1} << 22, std::max(1u, cap));
    parallel::parallel_for(segs.size(), threads, [&](std::size_t begin, std::size_t end) {
        Best local(w.count);
        SegmentScratch x;
        for (std::size_t t = begin; t < end; ++t) {
            parallel::check_interrupt();  // a segment is kBlockRows x kBlockColumns pairs
            run_segment<V>(w, segs[t], sampled, local, x);
        }
        std::lock_guard<std::mutex> guard(lock);
        best.merge(local);
    });
}

struct Tile {
    std::size_t k0, r0, r1;
};

// The tiles of the diagonal groups given (each by its first diagonal), rows in blocks.
std::vector<Tile> tiles_of(const Windows &w, const std::vector<std::size_t> &groups) {
    std::vector<Tile> out;
    for (std::size_t k0 : groups) {
        const std::size_t rows = w.count - k0;
        for (std::size_t r0 = 0; r0 < rows; r0 += kBlockRows) out.push_back({k0, r0, std::min(rows, r0 + kBlockRows)});
    }
    return out;
}

std::vector<std::size_t> diagonal_groups(const Windows &w) {
    std::vector<std::size_t> g;
    for (std::size_t k = w.zone + 1; k < w.count; k += kLanes) g.push_back(k);
    return g;
}

// Runs `tiles` on the pool; `stop` (if given) is asked before every tile.
template <class Stop>
void run_tiles(const Windows &w, const std::vector<Tile> &tiles, Best &best, Stop &&stop) {
    std::mutex lock;
    const std::size_t work = tiles.size() * kBlockRows * kLanes;
    const unsigned threads = parallel::thread_count(work, std::size_t{1} << 20, 1u << 16);
    parallel::parallel_for(tiles.size(), threads, [&](std::size_t begin, std::size_t end) {
        Best local(w.count);
        for (std::size_t t = begin; t < end; ++t) {
            parallel::check_interrupt();
            if (stop()) break;
            diagonal_tile(w, tiles[t].k0, tiles[t].r0, tiles[t].r1, local.corr.data(), local.index.data());
        }
        std::lock_guard<std::mutex> guard(lock);
        best.merge(local);
    });
}

// The lowest window of `sorted` outside p's zone, or -1.
std::int64_t lowest_outside(const std::vector<std::size_t> &sorted, std::size_t p, std::size_t zone) {
    if (sorted.empty()) return -1;
    if (sorted.front() + zone < p) return static_cast<std::int64_t>(sorted.front());
    auto it = std::upper_bound(sorted.begin(), sorted.end(), p + zone);
    return it == sorted.end() ? -1 : static_cast<std::int64_t>(*it);
}

// Correlation of windows i and j under the constant rule (invalid windows excluded by the caller).
double rule_corr(const Windows &w, std::size_t i, std::size_t j) {
    const bool ci = w.kind[i] == Constant, cj = w.kind[j] == Constant;
    if (ci && cj) return 1.0;
    if (ci || cj) return 0.5;
    return w.cov(i, j) * w.inv[i] * w.inv[j];
}

double to_distance(const Windows &w, double r) {
    r = std::min(r, 1.0);
    return std::sqrt(std::max(0.0, 2.0 * static_cast<double>(w.m) * (1.0 - r)));
}

// The distance of two non-constant windows from their z-normalised values: near 0,
// sqrt(2m(1 - r)) loses half the digits of r, so the pairs chosen by correlation get
// their distances this way (O(m) per window).
double direct_distance(const Windows &w, std::size_t a, std::size_t b) {
    const double *x = w.t.data() + a, *y = w.t.data() + b;
    const double ma = w.mu[a], mb = w.mu[b], ia = w.inv[a], ib = w.inv[b];
    double s = 0.0;
    for (std::size_t q = 0; q < w.m; ++q) {
        const double d = (x[q] - ma) * ia - (y[q] - mb) * ib;
        s += d * d;
    }
    return std::sqrt(s * static_cast<double>(w.m));
}

// The profile from the best correlations: invalid windows out, constant windows by
// their rule, rows whose partner came from an invalid or constant window (which the
// recurrence sees as correlation 0) recomputed exactly.
Profile finish(const Windows &w, Best &best) {
    const std::size_t c = w.count;
    Profile out;
    out.distance.assign(c, kInf);
    out.index.assign(c, -1);
    std::vector<std::size_t> usable;  // valid windows, ascending
    for (std::size_t p = 0; p < c; ++p)
        if (w.kind[p] != Invalid) usable.push_back(p);
    for (std::size_t p = 0; p < c; ++p) {
        if (w.kind[p] == Invalid) continue;
        double r = -kInf;
        std::int64_t j = -1;
        if (w.kind[p] == Constant) {
            j = -1;
            for (std::size_t q : w.constants)
                if (q + w.zone < p || q > p + w.zone) {
                    j = static_cast<std::int64_t>(q);
                    break;
                }
            if (j >= 0) {
                r = 1.0;
            } else {
                j = lowest_outside(usable, p, w.zone);
                r = 0.5;
            }
        } else {
            r = best.corr[p];
            j = best.index[p];
            if (j >= 0 && w.kind[static_cast<std::size_t>(j)] != Normal) {
                parallel::check_interrupt();  // a scan of every window
                r = -kInf;
                j = -1;
                for (std::size_t q = 0; q < c; ++q) {
                    if (w.kind[q] == Invalid || !(q + w.zone < p || q > p + w.zone)) continue;
                    const double rq = rule_corr(w, p, q);
                    if (rq > r) {
                        r = rq;
                        j = static_cast<std::int64_t>(q);
                    }
                }
            }
            const std::int64_t k = lowest_outside(w.constants, p, w.zone);
            if (k >= 0 && (0.5 > r || (0.5 == r && k < j))) {
                r = 0.5;
                j = k;
            }
        }
        if (j < 0) continue;
        out.distance[p] = w.kind[p] == Normal && w.kind[static_cast<std::size_t>(j)] == Normal
                              ? direct_distance(w, p, static_cast<std::size_t>(j))
                              : to_distance(w, r);
        out.index[p] = j;
    }
    return out;
}

// Row i against every window through the sliding dot product: best[i] and the
// columns' entries updated; returns the row's own best partner (or -1).
// Columns j in [j0, j1) of row i: the correlations from the dot products of the centred
// query (dots[j] - mu_j * qsum), every column's best updated (ties to the lower row), and
// the row's best non-constant partner in `lanes` (ties to the lower column).
[[gnu::always_inline]] inline void row_columns_body(const double *dots, const double *mu, const double *inv,
                                                   double qsum, double ii, std::int64_t self, std::size_t j0,
                                                   std::size_t j1, double *bc, std::int64_t *bi, double &top,
                                                   std::int64_t &top_j) {
    Lanes lanes = splat(-kInf);
    IndexLanes at = splat_index(-1);
    const Lanes qs = splat(qsum), iiv = splat(ii), none = splat(-kInf), zero = splat(0.0);
    const IndexLanes selfv = splat_index(self);
    IndexLanes jv;
    for (std::size_t l = 0; l < kLanes; ++l) jv[l] = static_cast<std::int64_t>(j0 + l);
    const IndexLanes step = splat_index(static_cast<std::int64_t>(kLanes));
    std::size_t j = j0;
    for (; j + kLanes <= j1; j += kLanes) {
        const Lanes iv = load(inv + j);
        const Lanes r = (load(dots + j) - load(mu + j) * qs) * iiv * iv;
        const Lanes c_old = load(bc + j);
        const IndexLanes i_old = load_index(bi + j);
        const IndexLanes better = (r > c_old) | ((r == c_old) & (selfv < i_old));
        store(bc + j, better ? r : c_old);
        store_index(bi + j, better ? selfv : i_old);
        const Lanes cand = iv > zero ? r : none;
        const IndexLanes take = cand > lanes;
        lanes = take ? cand : lanes;
        at = take ? jv : at;
        jv += step;
    }
    for (std::size_t l = 0; l < kLanes; ++l)
        if (at[l] >= 0 && (lanes[l] > top || (lanes[l] == top && at[l] < top_j))) {
            top = lanes[l];
            top_j = at[l];
        }
    for (; j < j1; ++j) {
        const double r = (dots[j] - mu[j] * qsum) * ii * inv[j];
        if (r > bc[j] || (r == bc[j] && self < bi[j])) {
            bc[j] = r;
            bi[j] = self;
        }
        if (inv[j] > 0.0 && (r > top || (r == top && static_cast<std::int64_t>(j) < top_j))) {
            top = r;
            top_j = static_cast<std::int64_t>(j);
        }
    }
}

#define ZENTRA_ROW_COLUMNS_ARGS                                                                              \
    const double *dots, const double *mu, const double *inv, double qsum, double ii, std::int64_t self,         \
        std::size_t j0, std::size_t j1, double *bc, std::int64_t *bi, double &top, std::int64_t &top_j
#define ZENTRA_ROW_COLUMNS_CALL dots, mu, inv, qsum, ii, self, j0, j1, bc, bi, top, top_j
#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2_FMA void row_columns_avx2(ZENTRA_ROW_COLUMNS_ARGS) { row_columns_body(ZENTRA_ROW_COLUMNS_CALL); }
#endif
void row_columns(ZENTRA_ROW_COLUMNS_ARGS) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return row_columns_avx2(ZENTRA_ROW_COLUMNS_CALL);
#endif
    row_columns_body(ZENTRA_ROW_COLUMNS_CALL);
}
#undef ZENTRA_ROW_COLUMNS_ARGS
#undef ZENTRA_ROW_COLUMNS_CALL

// Row i against every window through the sliding dot product: the columns' entries and
// best[i] (over non-constant partners; constant ones come in at the end) updated;
// returns the row's best partner (or -1).
std::int64_t exact_row(const Windows &w, fft::SlidingDot &dot, std::vector<double> &query, std::vector<double> &row,
                       std::size_t i, Best &best) {
    const std::size_t m = w.m, c = w.count;
    if (w.kind[i] != Normal) return -1;
    double qsum = 0.0;
    for (std::size_t q = 0; q < m; ++q) {
        query[q] = w.t[i + q] - w.mu[i];
        qsum += query[q];
    }
    dot.dots(query.data(), row.data());
    const auto self = static_cast<std::int64_t>(i);
    double top = -kInf;
    std::int64_t top_j = -1;
    const std::size_t lo = i > w.zone ? i - w.zone : 0, hi = std::min(c, i + w.zone + 1);
    row_columns(row.data(), w.mu.data(), w.inv.data(), qsum, w.inv[i], self, 0, lo, best.corr.data(),
                best.index.data(), top, top_j);
    row_columns(row.data(), w.mu.data(), w.inv.data(), qsum, w.inv[i], self, hi, c, best.corr.data(),
                best.index.data(), top, top_j);
    if (top_j >= 0) best.take(i, top, top_j);
    return top_j;
}

unsigned cap_threads(int threads) {
    const unsigned pool = parallel::num_threads();
    if (threads <= 0) return pool;
    return std::min(pool, static_cast<unsigned>(threads));
}

// Exact rows `rows` on the pool (each chunk its own transform and partial profile);
// `after(i, j, local)` runs after row i with its own best partner j.
template <class After>
void run_rows(const Windows &w, const std::vector<std::size_t> &rows, unsigned threads, Best &best, After &&after) {
    std::mutex lock;
    parallel::parallel_for(rows.size(), std::max(1u, threads), [&](std::size_t begin, std::size_t end) {
        fft::SlidingDot dot(w.t.data(), w.n, w.m);
        std::vector<double> query(w.m), row(w.count);
        Best local(w.count);
        for (std::size_t r = begin; r < end; ++r) {
            parallel::check_interrupt();
            const std::int64_t j = exact_row(w, dot, query, row, rows[r], local);
            after(rows[r], j, local);
        }
        std::lock_guard<std::mutex> guard(lock);
        best.merge(local);
    });
}

// Fisher-Yates over 0..n-1 with the engine's generator (a plain modulus, so the order is
// the same on every platform).
std::vector<std::size_t> seeded_order(std::size_t n, std::uint64_t seed) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937_64 gen(seed);
    for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[gen() % i]);
    return order;
}

// Every window of `rows` against every other window: the pairs visited by the traversal with
// the rows sampled or, when they are few, row by row through the sliding dot products,
// whichever costs less.  Returns each row's own best partner (its best non-constant one, -1
// for a constant or invalid row), which the SCRIMP++ pre-pass refines along.
std::vector<std::int64_t> sampled_rows(const Windows &w, const std::vector<std::size_t> &rows, unsigned threads,
                                       Best &best) {
    const std::size_t c = w.count;
    std::vector<std::int64_t> own(rows.size(), -1);
    // cycles: the traversal about one per pair of the upper triangle; a row about m/4 per
    // window by direct dot products (or two transforms) plus its visits
    const double dc = static_cast<double>(c), n2 = std::log2(static_cast<double>(c + w.m));
    const double per_row = std::min(static_cast<double>(w.m) * dc / 4.0, 2.5 * 2.0 * dc * n2) + 2.0 * dc;
    if (static_cast<double>(rows.size()) * per_row < 0.5 * dc * dc) {
        std::vector<std::int64_t> top(c, -1);
        run_rows(w, rows, threads, best, [&](std::size_t i, std::int64_t j, Best &) { top[i] = j; });
        for (std::size_t r = 0; r < rows.size(); ++r) own[r] = top[rows[r]];
        return own;
    }
    Sampled s;
    s.row.assign(c, 0);
    for (std::size_t i : rows) s.row[i] = 1;
    if (rows.size() * 16 >= c) {
        s.bias.assign(c, -kInf);
        for (std::size_t i : rows) s.bias[i] = 0.0;
        run_segments<Visit::Dense>(w, &s, threads, best);
    } else {
        for (std::size_t i = 0; i < c; ++i)
            if (s.row[i]) s.columns.push_back(i);
        run_segments<Visit::Sparse>(w, &s, threads, best);
    }
    // A sampled row meets every window, so its entry is its own best partner, unless that
    // partner is constant or invalid (correlation 0 in the traversal) or could tie with one
    // (a best correlation <= 0): such rows are taken again on their own.
    std::unique_ptr<fft::SlidingDot> dot;
    std::vector<double> query, row;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t i = rows[r];
        if (w.kind[i] != Normal) continue;
        parallel::check_interrupt();
        const std::int64_t j = best.index[i];
        if (j >= 0 && w.kind[static_cast<std::size_t>(j)] == Normal && best.corr[i] > 0.0) {
            own[r] = j;
            continue;
        }
        if (!dot) {
            dot = std::make_unique<fft::SlidingDot>(w.t.data(), w.n, w.m);
            query.resize(w.m);
            row.resize(c);
        }
        Best alone(c);
        own[r] = exact_row(w, *dot, query, row, i, alone);
    }
    return own;
}

}  // namespace

std::size_t exclusion_zone(std::size_t m) { return (m + 3) / 4; }

void check_window(std::size_t n, std::int64_t m) {
    if (m < 2 || static_cast<std::uint64_t>(m) > n / 2)
        throw EngineError("m = " + std::to_string(m) + " must lie in 2..n/2 for a series of n = " + std::to_string(n) +
                          " values");
}

Profile stomp(const std::vector<double> &x, std::int64_t m) {
    check_window(x.size(), m);
    const Windows w = make_windows(x, static_cast<std::size_t>(m));
    Best best(w.count);
    run_segments<Visit::Every>(w, nullptr, parallel::num_threads(), best);
    return finish(w, best);
}

std::vector<std::size_t> stamp_rows(std::size_t windows, double sampling) {
    std::vector<std::size_t> order = seeded_order(windows, kStampSeed);
    auto count = static_cast<std::size_t>(std::ceil(sampling * static_cast<double>(windows)));
    count = std::clamp<std::size_t>(count, 1, windows);
    order.resize(count);
    return order;
}

Profile stamp(const std::vector<double> &x, std::int64_t m, double sampling, int threads) {
    if (!(sampling > 0.0 && sampling <= 1.0))
        throw EngineError("sampling = " + std::to_string(sampling) + " must lie in (0, 1]");
    check_window(x.size(), m);
    const Windows w = make_windows(x, static_cast<std::size_t>(m));
    Best best(w.count);
    sampled_rows(w, stamp_rows(w.count, sampling), cap_threads(threads), best);
    return finish(w, best);
}

std::vector<std::size_t> scrimp_prepass_rows(std::size_t windows, std::size_t m, double relative_step) {
    const auto step = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(relative_step * static_cast<double>(m))));
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < windows; i += step) rows.push_back(i);
    return rows;
}

Profile scrimp_plus_plus(const std::vector<double> &x, std::int64_t m, double relative_step, double runtime) {
    if (!(relative_step >= 0.0) || !std::isfinite(relative_step))
        throw EngineError("relative_step_size = " + std::to_string(relative_step) + " must be a finite number >= 0");
    if (std::isnan(runtime)) throw EngineError("runtime must be a number of seconds");
    check_window(x.size(), m);
    const double start = parallel::budget_clock();
    const Windows w = make_windows(x, static_cast<std::size_t>(m));
    Best best(w.count);
    if (runtime < 0.0) {
        // every diagonal: every pair is visited, the pre-pass's pairs among them, so the
        // profile is the exact one, taken by the traversal of the upper triangle
        run_segments<Visit::Every>(w, nullptr, parallel::num_threads(), best);
        return finish(w, best);
    }
    const std::size_t step =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(relative_step * static_cast<double>(w.m))));
    // Pre-pass: exact rows every `step` windows, each refined along the diagonal of its own
    // best partner for step - 1 positions on both sides.
    const std::vector<std::size_t> rows = scrimp_prepass_rows(w.count, w.m, relative_step);
    const std::vector<std::int64_t> own = sampled_rows(w, rows, parallel::num_threads(), best);
    if (step > 1)
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (own[r] < 0) continue;
            const std::size_t i = rows[r], j = static_cast<std::size_t>(own[r]);
            const double c0 = w.cov(i, j);
            double c = c0;
            for (std::size_t q = 1; q < step && i + q < w.count && j + q < w.count; ++q) {
                c += w.df[i + q - 1] * w.dg[j + q - 1] + w.df[j + q - 1] * w.dg[i + q - 1];
                const std::size_t a = i + q, b = j + q;
                const double rr = c * w.inv[a] * w.inv[b];
                best.take(a, rr, static_cast<std::int64_t>(b));
                best.take(b, rr, static_cast<std::int64_t>(a));
            }
            c = c0;
            for (std::size_t q = 1; q < step && q <= i && q <= j; ++q) {
                const std::size_t a = i - q, b = j - q;
                c -= w.df[a] * w.dg[b] + w.df[b] * w.dg[a];
                const double rr = c * w.inv[a] * w.inv[b];
                best.take(a, rr, static_cast<std::int64_t>(b));
                best.take(b, rr, static_cast<std::int64_t>(a));
            }
        }
    if (runtime > 0.0) {
        std::vector<std::size_t> groups = diagonal_groups(w);
        const std::vector<std::size_t> order = seeded_order(groups.size(), kScrimpSeed);
        std::vector<std::size_t> shuffled(groups.size());
        for (std::size_t g = 0; g < groups.size(); ++g) shuffled[g] = groups[order[g]];
        const std::vector<Tile> tiles = tiles_of(w, shuffled);
        const double limit = start + runtime;  // on the budget clock, from the call's start
        std::atomic<bool> stopped{false};
        run_tiles(w, tiles, best, [&] {
            if (stopped.load(std::memory_order_relaxed)) return true;
            if (parallel::budget_clock() >= limit) stopped.store(true, std::memory_order_relaxed);
            return stopped.load(std::memory_order_relaxed);
        });
    }
    return finish(w, best);
}

std::vector<double> distance_profile(const std::vector<double> &x, std::size_t m, std::size_t i) {
    const Windows w = make_windows(x, m);
    std::vector<double> d(w.count, kInf);
    if (i >= w.count || w.kind[i] == Invalid) return d;
    for (std::size_t j = 0; j < w.count; ++j)
        if (w.kind[j] != Invalid) d[j] = to_distance(w, rule_corr(w, i, j));
    d[i] = 0.0;
    return d;
}

std::vector<std::size_t> discords(std::size_t n, const std::vector<double> &mp, std::int64_t zone, std::int64_t k) {
    if (k < 0) throw EngineError("k = " + std::to_string(k) + " must be >= 0");
    if (mp.size() > n) throw EngineError("the profile is longer than the series");
    if (zone < 0) {
        const std::size_t m = n - mp.size() + 1;
        zone = static_cast<std::int64_t>((m + 1) / 2);
    }
    std::vector<std::size_t> order;
    for (std::size_t p = 0; p < mp.size(); ++p)
        if (std::isfinite(mp[p])) order.push_back(p);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return mp[a] > mp[b]; });
    std::vector<char> blocked(mp.size(), 0);
    std::vector<std::size_t> out;
    const auto z = static_cast<std::size_t>(zone);
    for (std::size_t p : order) {
        if (out.size() >= static_cast<std::size_t>(k)) break;
        if (blocked[p]) continue;
        out.push_back(p);
        const std::size_t lo = p > z ? p - z : 0, hi = std::min(mp.size() - 1, p + std::min(z, mp.size()));
        for (std::size_t q = lo; q <= hi; ++q) blocked[q] = 1;
    }
    return out;
}

Motifs motifs(const std::vector<double> &x, const std::vector<double> &mp, const std::vector<std::int64_t> &idx,
              std::int64_t max_motifs, double radius, std::int64_t n_neighbors, double zone) {
    if (mp.size() != idx.size())
        throw EngineError("the profile and its index differ in length (" + std::to_string(mp.size()) +
                          " != " + std::to_string(idx.size()) + ")");
    if (mp.empty() || mp.size() > x.size()) throw EngineError("the profile must hold 1..n entries");
    if (max_motifs < 0) throw EngineError("max_motifs = " + std::to_string(max_motifs) + " must be >= 0");
    if (!(radius >= 0.0)) throw EngineError("radius must be a number >= 0");
    if (n_neighbors < -1) throw EngineError("n_neighbors = " + std::to_string(n_neighbors) + " must be >= -1");
    if (std::isnan(zone)) throw EngineError("exclusion_zone must be a number");
    const std::size_t c = mp.size(), m = x.size() - c + 1;
    for (std::int64_t j : idx)
        if (j < -1 || j >= static_cast<std::int64_t>(c))
            throw EngineError("profile index entry " + std::to_string(j) + " lies outside 0.." + std::to_string(c - 1));
    const std::size_t z = zone < 0.0 ? (m + 1) / 2 : static_cast<std::size_t>(std::min(zone, static_cast<double>(c)));
    std::vector<char> used(c, 0);
    auto use = [&](std::size_t p) {
        const std::size_t lo = p > z ? p - z : 0, hi = std::min(c - 1, p + z);
        for (std::size_t q = lo; q <= hi; ++q) used[q] = 1;
    };
    Motifs out;
    std::vector<std::size_t> order(c);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool fa = std::isfinite(mp[a]), fb = std::isfinite(mp[b]);
        if (fa != fb) return fa;
        return fa && mp[a] < mp[b];
    });
    for (std::size_t i : order) {
        if (static_cast<std::int64_t>(out.groups.size()) >= max_motifs) break;
        parallel::check_interrupt();  // a distance profile per motif
        if (!std::isfinite(mp[i])) break;
        if (used[i] || idx[i] < 0 || used[static_cast<std::size_t>(idx[i])]) continue;
        const double d0 = mp[i], limit = radius * d0;
        const std::vector<double> d = distance_profile(x, m, i);
        std::vector<std::size_t> cand;
        for (std::size_t j = 0; j < c; ++j)
            if (j != i && !used[j] && std::isfinite(d[j]) && d[j] <= limit) cand.push_back(j);
        std::stable_sort(cand.begin(), cand.end(), [&](std::size_t a, std::size_t b) { return d[a] < d[b]; });
        std::vector<std::int64_t> group{static_cast<std::int64_t>(i)};
        std::vector<char> near(c, 0);
        auto mark = [&](std::size_t p) {
            const std::size_t lo = p > z ? p - z : 0, hi = std::min(c - 1, p + z);
            for (std::size_t q = lo; q <= hi; ++q) near[q] = 1;
        };
        mark(i);
        for (std::size_t j : cand) {
            if (n_neighbors >= 0 && static_cast<std::int64_t>(group.size()) - 1 >= n_neighbors) break;
            if (near[j]) continue;
            group.push_back(static_cast<std::int64_t>(j));
            mark(j);
        }
        for (std::int64_t p : group) use(static_cast<std::size_t>(p));
        out.groups.push_back(std::move(group));
        out.distances.push_back(d0);
    }
    return out;
}

std::vector<double> fluss(const std::vector<std::int64_t> &idx, std::int64_t m) {
    const std::size_t L = idx.size();
    std::vector<double> marks(L + 1, 0.0);
    for (std::size_t i = 0; i < L; ++i) {
        const std::int64_t j = idx[i];
        if (j == -1) continue;
        if (j < 0 || j >= static_cast<std::int64_t>(L))
            throw EngineError("profile index entry " + std::to_string(j) + " at " + std::to_string(i) +
                              " lies outside 0.." + std::to_string(L == 0 ? 0 : L - 1));
        const auto a = std::min<std::size_t>(i, static_cast<std::size_t>(j));
        const auto b = std::max<std::size_t>(i, static_cast<std::size_t>(j));
        marks[a] += 1.0;
        marks[b] -= 1.0;
    }
    std::vector<double> out(L, 1.0);
    double arcs = 0.0;
    const double dl = static_cast<double>(L);
    for (std::size_t p = 0; p < L; ++p) {
        arcs += marks[p];
        const double ideal = 2.0 * static_cast<double>(p) * (dl - static_cast<double>(p)) / dl;
        out[p] = ideal > 0.0 ? std::min(1.0, arcs / ideal) : 1.0;
    }
    if (m > 0) {
        const auto edge = static_cast<std::size_t>(std::min<std::int64_t>(5 * m, static_cast<std::int64_t>(L)));
        for (std::size_t p = 0; p < edge; ++p) {
            out[p] = 1.0;
            out[L - 1 - p] = 1.0;
        }
    }
    return out;
}

}  // namespace zentra::engine::mp
