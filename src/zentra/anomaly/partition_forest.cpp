#include "zentra/anomaly/partition_forest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <string>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/series/stats.hpp"
#include "zentra/simd/dispatch.hpp"

#if defined(ZENTRA_SIMD_X86) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace zentra::anomaly::forest {

namespace {

// The view of column j of the rows `rows` of a row-major table, gathered.
std::vector<double> gather(const double *X, std::size_t p, const std::size_t *rows, std::size_t count, std::size_t j) {
    std::vector<double> out(count);
    for (std::size_t r = 0; r < count; ++r) out[r] = X[(rows ? rows[r] : r) * p + j];
    return out;
}

// min and max with NaN propagating, as numpy's reductions (one pass without an early exit and
// with the running values in locals, which nothing else can alias, so they stay in registers; a
// NaN makes both NaN).
void min_max(const Column &col, double &lo_out, double &hi_out) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool nan = false;
    const double *data = col.data;
    const std::size_t n = col.n;
    if (col.stride == 1) {
        std::size_t i = 0;
#if defined(__SSE2__)
        // two lanes: MINPD / MAXPD take v < lo ? v : lo per lane, the scalar rule (exact
        // operations, so the lanes' order changes nothing but the sign of a zero end)
        __m128d vlo = _mm_set1_pd(lo), vhi = _mm_set1_pd(hi), vnan = _mm_setzero_pd();
        for (; i + 2 <= n; i += 2) {
            const __m128d v = _mm_loadu_pd(data + i);
            vnan = _mm_or_pd(vnan, _mm_cmpunord_pd(v, v));
            vlo = _mm_min_pd(v, vlo);
            vhi = _mm_max_pd(v, vhi);
        }
        alignas(16) double l[2], h[2];
        _mm_store_pd(l, vlo);
        _mm_store_pd(h, vhi);
        lo = l[1] < l[0] ? l[1] : l[0];
        hi = h[1] > h[0] ? h[1] : h[0];
        nan = _mm_movemask_pd(vnan) != 0;
#endif
        for (; i < n; ++i) {
            const double v = data[i];
            nan |= v != v;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double v = col[i];
            nan |= v != v;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    if (nan) lo = hi = std::numeric_limits<double>::quiet_NaN();
    lo_out = lo;
    hi_out = hi;
}

}  // namespace

std::vector<double> histogram_counts(const Column &col, std::int64_t nbins) {
    double first = 0.0, last = 1.0;
    if (col.n > 0) {
        min_max(col, first, last);
        if (!std::isfinite(first) || !std::isfinite(last)) throw NonFiniteRange(first, last);
        if (first == last) {
            first -= 0.5;
            last += 0.5;
        }
    }
    const std::size_t k = static_cast<std::size_t>(nbins);
    // numpy's linspace: i * step + start, the last edge exactly `last`.
    std::vector<double> edges(k + 1);
    const double delta = last - first, step = delta / static_cast<double>(k);
    for (std::size_t i = 0; i <= k; ++i)
        edges[i] = step == 0.0 ? static_cast<double>(i) / static_cast<double>(k) * delta + first
                               : static_cast<double>(i) * step + first;
    edges[k] = last;
    std::vector<double> counts(k, 0.0);
    const double denom = last - first, numer = static_cast<double>(k);
    for (std::size_t i = 0; i < col.n; ++i) {
        const double v = col[i];
        if (!(v >= first && v <= last)) continue;
        auto idx = static_cast<std::ptrdiff_t>(((v - first) / denom) * numer);
        const auto kk = static_cast<std::ptrdiff_t>(k);
        if (idx == kk) --idx;
        if (v < edges[static_cast<std::size_t>(idx)]) --idx;
        if (v >= edges[static_cast<std::size_t>(idx) + 1] && idx != kk - 1) ++idx;
        counts[static_cast<std::size_t>(idx)] += 1.0;
    }
    return counts;
}

double empirical_entropy(const double *counts, std::size_t k, bool *degenerate) {
    double sum = 0.0;
    bool negative = false;
    for (std::size_t i = 0; i < k; ++i) {
        sum += counts[i];
        negative = negative || counts[i] < 0.0;
    }
    if (sum <= 0.0 || negative) {
        if (degenerate) *degenerate = true;
        return 0.0;
    }
    if (degenerate) *degenerate = false;
    double h = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        const double q = counts[i] / sum;
        if (q > 0.0) h += q * std::log2(q);
    }
    return -h;
}

double feature_weight(const Column &col, std::int64_t nbins) {
    const std::vector<double> counts = histogram_counts(col, nbins);
    const double ent = empirical_entropy(counts.data(), counts.size()) / std::log2(static_cast<double>(nbins));
    return std::isfinite(ent) ? std::max(1.0 - ent, 0.02) : 0.02;
}

std::vector<double> normalized_weights(const double *X, std::size_t p, const std::size_t *rows, std::size_t count) {
    const auto nbins = static_cast<std::int64_t>(static_cast<double>(count) * 0.125) + 2;
    std::vector<double> w(p);
    double total = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        const std::vector<double> c = gather(X, p, rows, count, j);
        w[j] = feature_weight(Column{c.data(), c.size(), 1}, nbins);
        total += w[j];
    }
    for (double &v : w) v = v / (total + 1e-05);
    return w;
}

void leaf_statistics(const double *X, std::size_t p, const std::size_t *rows, std::size_t count, double *M,
                     double *Mstd) {
    std::fill(M, M + p, 0.0);
    for (std::size_t r = 0; r < count; ++r)
        for (std::size_t j = 0; j < p; ++j) M[j] += X[rows[r] * p + j];
    for (std::size_t j = 0; j < p; ++j) M[j] /= static_cast<double>(count);
    if (count > 10) {
        std::fill(Mstd, Mstd + p, 0.0);
        for (std::size_t r = 0; r < count; ++r)
            for (std::size_t j = 0; j < p; ++j) {
                const double d = X[rows[r] * p + j] - M[j];
                Mstd[j] += d * d;
            }
        for (std::size_t j = 0; j < p; ++j) {
            Mstd[j] = std::sqrt(Mstd[j] / static_cast<double>(count));
            if (Mstd[j] == 0.0) Mstd[j] = 0.01;
        }
    } else {
        std::fill(Mstd, Mstd + p, 1.0);
    }
}

namespace {

// The sum of the squared standardised distances with numpy's summation order for up to 128 columns
// done in place (eight running sums, then the tail), the general pairwise sum beyond.  The
// spreads come as their reciprocals, taken once per leaf: a product in place of a quotient per
// value.
[[gnu::always_inline]] inline double square_sum_inline(const double *row, const double *M,
                                                        const double *inv_spread, std::size_t d) {
    auto sq = [&](std::size_t j) {
        const double t = (row[j] - M[j]) * inv_spread[j];
        return t * t;
    };
    double sum;
    if (d < 8) {
        sum = 0.0;
        for (std::size_t j = 0; j < d; ++j) sum += sq(j);
    } else if (d <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = sq(j);
        std::size_t i = 8;
        for (; i < d - (d % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += sq(i + j);
        sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < d; ++i) sum += sq(i);
    } else {
        std::vector<double> q(d);
        for (std::size_t j = 0; j < d; ++j) q[j] = sq(j);
        sum = series::pairwise_sum(q);
    }
    return sum;
}

inline double similarity_inline(const double *row, const double *M, const double *inv_spread, std::size_t d,
                                double alpha) {
    return std::exp2(-alpha * (square_sum_inline(row, M, inv_spread, d) / static_cast<double>(d)));
}

// The similarities of `count` rows (p values each, contiguous from `rows`) to their leaves:
// out[r] = 2^(-alpha * mean square of row r against stats[leaf[r]]), stats holding a leaf's
// means then its reciprocal spreads; rows whose leaf is negative are skipped.  One body,
// compiled portable (std::exp2 per value) and for AVX2 (the distances with the same roundings
// in the same order, no fused multiply-add; 2^x by the C library's four-lane exp2, within a few
// ulp of std::exp2).
[[gnu::always_inline]] inline void exponents_body(const double *rows, std::size_t p, const std::int32_t *leaf,
                                                  const double *const *stats, std::size_t count, double alpha,
                                                  double *out) {
    // -alpha * (sum / d) as one product: the sums' mean and the decay in one rounding less
    // than the quotient and the product apart (within an ulp of them)
    const double scale = -alpha / static_cast<double>(p);
    for (std::size_t r = 0; r < count; ++r) {
        const std::int32_t g = leaf[r];
        if (g < 0) {
            out[r] = 0.0;
            continue;
        }
        const double *m = stats[g];
        out[r] = scale * square_sum_inline(rows + r * p, m, m + p, p);
    }
}

void similarities_portable(const double *rows, std::size_t p, const std::int32_t *leaf, const double *const *stats,
                           std::size_t count, double alpha, double *out) {
    exponents_body(rows, p, leaf, stats, count, alpha, out);
    for (std::size_t r = 0; r < count; ++r) out[r] = std::exp2(out[r]);
}

#ifdef ZENTRA_SIMD_X86
}  // namespace
}  // namespace zentra::anomaly::forest
extern "C" ZENTRA_AVX2 __m256d _ZGVdN4v_exp2(__m256d);  // the C library's vector exp2 (libmvec)
namespace zentra::anomaly::forest {
namespace {

ZENTRA_AVX2 void similarities_avx2(const double *rows, std::size_t p, const std::int32_t *leaf,
                                   const double *const *stats, std::size_t count, double alpha, double *out) {
    exponents_body(rows, p, leaf, stats, count, alpha, out);
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) _mm256_storeu_pd(out + r, _ZGVdN4v_exp2(_mm256_loadu_pd(out + r)));
    if (r < count) {
        alignas(32) double tail[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t k = r; k < count; ++k) tail[k - r] = out[k];
        _mm256_store_pd(tail, _ZGVdN4v_exp2(_mm256_load_pd(tail)));
        for (std::size_t k = r; k < count; ++k) out[k] = tail[k - r];
    }
}
#endif

using SimilaritiesFn = void (*)(const double *, std::size_t, const std::int32_t *, const double *const *,
                                std::size_t, double, double *);

SimilaritiesFn similarities_for_this_call() {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return similarities_avx2;
#endif
    return similarities_portable;
}

}  // namespace

void similarities(const double *rows, std::size_t p, const std::int32_t *leaf, const double *const *stats,
                  std::size_t count, double alpha, double *out) {
    similarities_for_this_call()(rows, p, leaf, stats, count, alpha, out);
}

namespace {

}  // namespace

std::vector<double> reciprocals(const double *v, std::size_t n) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = 1.0 / v[i];
    return out;
}

double similarity_scaled(const double *row, const double *M, const double *inv_spread, std::size_t d, double alpha) {
    return similarity_inline(row, M, inv_spread, d, alpha);
}

double similarity(const double *row, const double *M, const double *Mstd, std::size_t d, double alpha) {
    const std::vector<double> inv = reciprocals(Mstd, d);
    return similarity_inline(row, M, inv.data(), d, alpha);
}

namespace {

struct Builder {
    const double *X;
    std::size_t p;
    std::int64_t max_depth, sample_size;
    const Draws &draws;
    Tree tree;
    std::int64_t leaves = 0;

    bool varies(const std::vector<std::size_t> &rows) const {
        for (std::size_t j = 0; j < p; ++j) {
            const double first = X[rows[0] * p + j];
            for (std::size_t r = 1; r < rows.size(); ++r)
                if (X[rows[r] * p + j] != first) return true;
            // numpy: max != min; a NaN makes both NaN and the comparison true
            if (std::isnan(first)) return true;
        }
        return false;
    }

    std::int32_t leaf(const std::vector<std::size_t> &rows, const std::vector<std::size_t> &parent,
                      std::int64_t depth_arg) {
        Node n;
        n.leaf = true;
        n.depth = depth_arg + 1;
        n.size = static_cast<std::int64_t>(rows.size());
        n.n_nodes = 1;
        n.freq = static_cast<double>(n.size) / static_cast<double>(sample_size);
        const std::vector<std::size_t> &ref = rows.empty() ? parent : rows;
        n.stat = leaves++;
        tree.M.resize(tree.M.size() + p);
        tree.Mstd.resize(tree.Mstd.size() + p);
        leaf_statistics(X, p, ref.data(), ref.size(), tree.M.data() + n.stat * p, tree.Mstd.data() + n.stat * p);
        tree.nodes.push_back(n);
        return static_cast<std::int32_t>(tree.nodes.size() - 1);
    }

    std::int32_t internal(const std::vector<std::size_t> &rows, std::int32_t given, std::int64_t current_depth) {
        const std::int32_t id = static_cast<std::int32_t>(tree.nodes.size());
        tree.nodes.emplace_back();
        {
            Node &n = tree.nodes[static_cast<std::size_t>(id)];
            n.size = static_cast<std::int64_t>(rows.size());
            n.depth = current_depth + 1;
        }
        const std::int64_t next_depth = current_depth + 1;
        std::int32_t w = given;
        if (rows.size() > 32) {
            tree.weights.push_back(normalized_weights(X, p, rows.data(), rows.size()));
            w = static_cast<std::int32_t>(tree.weights.size() - 1);
        }
        // weighted draw of the split column: first cumulative weight above r * total
        const std::vector<double> &wv = tree.weights[static_cast<std::size_t>(w)];
        std::vector<double> cum(wv.size());
        double acc = 0.0;
        for (std::size_t j = 0; j < wv.size(); ++j) cum[j] = acc = acc + wv[j];
        const double total = cum.empty() ? 0.0 : cum.back();
        const double u = draws.uniform01() * total;
        const std::size_t hi = cum.empty() ? 0 : cum.size() - 1;
        const auto att = static_cast<std::size_t>(std::upper_bound(cum.begin(), cum.begin() + static_cast<std::ptrdiff_t>(hi), u) - cum.begin());
        if (rows.empty()) throw EmptyReduction("zero-size array to reduction operation minimum which has no identity");
        double lo, top;
        const std::vector<double> c = gather(X, p, rows.data(), rows.size(), att);
        min_max(Column{c.data(), c.size(), 1}, lo, top);
        const double value = draws.uniform(lo, top);
        std::vector<std::size_t> left, right;
        for (std::size_t r = 0; r < rows.size(); ++r) (c[r] <= value ? left : right).push_back(rows[r]);
        const bool deeper = max_depth > next_depth;
        auto child = [&](const std::vector<std::size_t> &sub) {
            if (deeper && sub.size() > 5 && varies(sub)) return internal(sub, w, next_depth);
            return leaf(sub, rows, max_depth);
        };
        const std::int32_t l = child(left);
        const std::int32_t r = child(right);
        Node &n = tree.nodes[static_cast<std::size_t>(id)];
        n.weights = w;
        n.split_att = static_cast<std::int64_t>(att);
        n.split_value = value;
        n.left = l;
        n.right = r;
        n.n_nodes = 1 + tree.nodes[static_cast<std::size_t>(l)].n_nodes + tree.nodes[static_cast<std::size_t>(r)].n_nodes;
        return id;
    }
};

}  // namespace

Tree build_tree(const double *X, std::size_t p, const std::size_t *rows, std::size_t count,
                const std::vector<double> &weights, std::int64_t max_depth, std::int64_t sample_size,
                std::int64_t current_depth, const Draws &draws) {
    Builder b{X, p, max_depth, sample_size, draws, {}};
    b.tree.p = p;
    b.tree.weights.push_back(weights);
    const std::vector<std::size_t> all(rows, rows + count);
    b.internal(all, 0, current_depth);
    return std::move(b.tree);
}

void route_tree(const Tree &tree, std::int32_t start, const Table &X, const bool *mask, double sample_size,
                double n_scored, double alpha, double *LD, double *LF, double *LDF, std::size_t T, std::size_t col) {
    const std::size_t N = X.n;
    std::vector<std::int32_t> reached(N, -1);
    std::vector<double> visits(tree.nodes.size(), 0.0);
    for (std::size_t i = 0; i < N; ++i) {
        if (mask && !mask[i]) continue;
        std::int32_t node = start;
        while (node >= 0 && !tree.nodes[static_cast<std::size_t>(node)].leaf) {
            const Node &n = tree.nodes[static_cast<std::size_t>(node)];
            if (n.split_att < 0 || static_cast<std::size_t>(n.split_att) >= X.p)
                throw std::out_of_range("split column " + std::to_string(n.split_att) + " is out of bounds for a table of " +
                                        std::to_string(X.p) + " columns");
            const double v = X.at(i, static_cast<std::size_t>(n.split_att));
            node = v <= n.split_value ? n.left : (v > n.split_value ? n.right : -1);
        }
        reached[i] = node;
        if (node >= 0) visits[static_cast<std::size_t>(node)] += 1.0;
    }
    if (alpha != 0.0 && X.p != tree.p)
        throw std::invalid_argument("the scored table has " + std::to_string(X.p) + " columns; the tree was built on " +
                                    std::to_string(tree.p));
    // per leaf its means and reciprocal spreads side by side, as the forest's routing takes them
    std::vector<double> stats(alpha != 0.0 ? tree.M.size() * 2 : 0);
    for (std::size_t l = 0; alpha != 0.0 && l * tree.p < tree.M.size(); ++l)
        for (std::size_t j = 0; j < tree.p; ++j) {
            stats[l * 2 * tree.p + j] = tree.M[l * tree.p + j];
            stats[l * 2 * tree.p + tree.p + j] = 1.0 / tree.Mstd[l * tree.p + j];
        }
    std::vector<double> row(X.p);
    for (std::size_t i = 0; i < N; ++i) {
        const std::int32_t leaf = reached[i];
        if (leaf < 0) continue;
        const Node &n = tree.nodes[static_cast<std::size_t>(leaf)];
        const double f = ((static_cast<double>(n.size) + 1.0) / sample_size) /
                         ((visits[static_cast<std::size_t>(leaf)] + 1.0) / n_scored);
        const std::size_t cell = i * T + col;
        if (alpha == 0.0) {
            LD[cell] = 0.0;
            LF[cell] = -f;
            LDF[cell] = -f;
        } else {
            for (std::size_t j = 0; j < X.p; ++j) row[j] = X.at(i, j);
            const double *leaf_stats = stats.data() + static_cast<std::size_t>(n.stat) * 2 * tree.p;
            const std::int32_t first = 0;
            double z;
            similarities(row.data(), X.p, &first, &leaf_stats, 1, alpha, &z);
            LD[cell] = z;
            LF[cell] = -f;
            LDF[cell] = z * f;
        }
    }
}

namespace {

// A tree laid out for routing: nodes in breadth-first order with the two children of a node
// side by side, so a step is next + (value > split) without a branch on the side.  A leaf points
// at itself with the split +inf (nothing compares greater), so a row can take as many steps as the
// tree is deep whatever leaf it reaches first; rows are then walked several at a time, level by
// level, and their loads overlap.  A NaN compares false both ways: rows holding one take the
// checked walk, which remembers it and lets the row reach no leaf.
struct RoutingTree {
    struct Step {
        double value;
        std::int32_t att, next;
    };
    std::vector<Step> steps;
    std::vector<std::int32_t> original;
    std::int32_t depth = 0;  // steps from the root to the deepest leaf

    explicit RoutingTree(const Tree &t) {
        std::vector<std::int32_t> order{0}, level{0};
        for (std::size_t k = 0; k < order.size(); ++k) {
            const Node &n = t.nodes[static_cast<std::size_t>(order[k])];
            if (!n.leaf) {
                order.push_back(n.left);
                order.push_back(n.right);
                level.push_back(level[k] + 1);
                level.push_back(level[k] + 1);
            }
        }
        const std::size_t m = order.size();
        steps.resize(m);
        original = order;
        std::int32_t next = 1;
        for (std::size_t k = 0; k < m; ++k) {
            const Node &n = t.nodes[static_cast<std::size_t>(order[k])];
            depth = std::max(depth, level[k]);
            if (n.leaf) {
                steps[k] = Step{std::numeric_limits<double>::infinity(), 0, static_cast<std::int32_t>(k)};
            } else {
                steps[k] = Step{n.split_value, static_cast<std::int32_t>(n.split_att), next};
                next += 2;
            }
        }
    }

    // The original id of the leaf of row i, -1 when a NaN stops it.
    std::int32_t leaf_of(const Table &X, std::size_t i) const {
        std::int32_t k = 0;
        bool nan = false;
        for (;;) {
            const Step &s = steps[static_cast<std::size_t>(k)];
            if (s.next == k) break;  // a leaf
            const double v = X.at(i, static_cast<std::size_t>(s.att));
            nan |= std::isnan(v);
            k = s.next + static_cast<std::int32_t>(v > s.value);
        }
        return nan ? -1 : original[static_cast<std::size_t>(k)];
    }

    // The leaves of the kGroup rows of a contiguous row-major table starting at `rows` (p values a
    // row, none of them NaN).
    static constexpr std::size_t kGroup = 8;
    void leaves_of_group(const double *rows, std::size_t p, std::int32_t *out) const {
        std::int32_t k[kGroup] = {};
        const Step *st = steps.data();
        for (std::int32_t l = 0; l < depth; ++l)
#pragma GCC unroll 8
            for (std::size_t g = 0; g < kGroup; ++g) {
                const Step &s = st[k[g]];
                k[g] = s.next + static_cast<std::int32_t>(rows[g * p + static_cast<std::size_t>(s.att)] > s.value);
            }
        for (std::size_t g = 0; g < kGroup; ++g) out[g] = original[static_cast<std::size_t>(k[g])];
    }
};

}  // namespace

void route_forest(const std::vector<Tree> &trees, const Table &X, double sample_size, double n_scored, double alpha,
                  double *LD, double *LF, double *LDF) {
    const std::size_t N = X.n, T = trees.size();
    for (const Tree &t : trees) {
        for (const Node &n : t.nodes)
            if (!n.leaf && (n.split_att < 0 || static_cast<std::size_t>(n.split_att) >= X.p))
                throw std::out_of_range("split column " + std::to_string(n.split_att) +
                                        " is out of bounds for a table of " + std::to_string(X.p) + " columns");
        if (alpha != 0.0 && X.p != t.p)
            throw std::invalid_argument("the scored table has " + std::to_string(X.p) +
                                        " columns; the tree was built on " + std::to_string(t.p));
    }
    // Two passes.  The first routes blocks of rows through every tree in parallel, tree after
    // tree (a tree stays in cache for the block), and keeps each cell's leaf, as an index into
    // all trees' nodes laid end to end (-1: no leaf), in an N x T scratch; each task counts its
    // own visits, whole numbers whose sum is the same in any order.  The second writes every
    // cell of the three matrices once, row after row: the ratio f of the leaf and, with alpha,
    // the row's similarity to it.  No cell depends on the thread count.
    std::vector<std::size_t> offset(T + 1, 0);
    for (std::size_t t = 0; t < T; ++t) offset[t + 1] = offset[t] + trees[t].nodes.size();
    const std::size_t total = offset[T], block = 512, blocks = (N + block - 1) / block;
    std::vector<RoutingTree> routing;
    routing.reserve(T);
    for (const Tree &t : trees) routing.emplace_back(t);
    // Per leaf its means and reciprocal spreads side by side, one piece of memory.
    std::vector<const double *> mean(total, nullptr);
    std::vector<std::vector<double>> stats(T);
    const std::size_t p = X.p;
    for (std::size_t t = 0; t < T && alpha != 0.0; ++t) {
        const Tree &tree = trees[t];
        stats[t].resize(tree.M.size() * 2);
        for (std::size_t l = 0; l * p < tree.M.size(); ++l)
            for (std::size_t j = 0; j < p; ++j) {
                stats[t][l * 2 * p + j] = tree.M[l * p + j];
                stats[t][l * 2 * p + p + j] = 1.0 / tree.Mstd[l * p + j];
            }
        for (std::size_t k = 0; k < tree.nodes.size(); ++k) {
            const Node &n = tree.nodes[k];
            if (n.leaf) mean[offset[t] + k] = stats[t].data() + static_cast<std::size_t>(n.stat) * 2 * p;
        }
    }
    std::vector<std::int32_t> reached(N * T);
    std::vector<std::uint64_t> visits(total, 0);
    std::mutex merge;
    const bool contiguous = X.col_stride == 1 && X.row_stride == static_cast<std::ptrdiff_t>(X.p);
    const unsigned threads = parallel::thread_count(N * T, 1 << 15);
    const SimilaritiesFn similarities = similarities_for_this_call();  // one body for the whole call
    parallel::parallel_for(blocks, threads, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint64_t> c(total, 0);
        std::vector<char> has_nan(block);
        std::vector<double> copy(contiguous ? 0 : block * p), z(block);
        std::vector<std::int32_t> leaves(block);
        std::int32_t group[RoutingTree::kGroup];
        for (std::size_t b = begin; b < end; ++b) {
            const std::size_t lo = b * block, hi = std::min(N, lo + block), count = hi - lo;
            const double *rows = X.data + lo * p;
            if (!contiguous) {
                for (std::size_t i = lo; i < hi; ++i)
                    for (std::size_t j = 0; j < p; ++j) copy[(i - lo) * p + j] = X.at(i, j);
                rows = copy.data();
            }
            const Table local{rows, count, p, static_cast<std::ptrdiff_t>(p), 1};
            // Runs of kGroup rows without a NaN take the interleaved walk.
            for (std::size_t r = 0; r < count; ++r) {
                char nan = 0;
                for (std::size_t j = 0; j < p; ++j) nan |= static_cast<char>(std::isnan(rows[r * p + j]));
                has_nan[r] = nan;
            }
            for (std::size_t t = 0; t < T; ++t) {
                const RoutingTree &rt = routing[t];
                const auto base = static_cast<std::int32_t>(offset[t]);
                std::size_t r = 0;
                while (r < count) {
                    bool clean = r + RoutingTree::kGroup <= count;
                    for (std::size_t g = 0; clean && g < RoutingTree::kGroup; ++g) clean = !has_nan[r + g];
                    if (clean) {
                        rt.leaves_of_group(rows + r * p, p, group);
                        for (std::size_t g = 0; g < RoutingTree::kGroup; ++g) leaves[r + g] = base + group[g];
                        r += RoutingTree::kGroup;
                    } else {
                        const std::int32_t leaf = rt.leaf_of(local, r);
                        leaves[r] = leaf < 0 ? -1 : base + leaf;
                        ++r;
                    }
                }
                for (std::size_t k = 0; k < count; ++k) {
                    const std::int32_t leaf = leaves[k];
                    reached[(lo + k) * T + t] = leaf;
                    if (leaf >= 0) ++c[static_cast<std::size_t>(leaf)];
                }
                if (alpha != 0.0) {
                    // the similarities of the block to this tree's leaves, whose statistics stay in cache
                    similarities(rows, p, leaves.data(), mean.data(), count, alpha, z.data());
                    for (std::size_t k = 0; k < count; ++k) LD[(lo + k) * T + t] = z[k];
                }
            }
        }
        const std::lock_guard<std::mutex> lock(merge);
        for (std::size_t k = 0; k < total; ++k) visits[k] += c[k];
    });
    // Per leaf the ratio f.
    std::vector<double> ratio(total, 0.0);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t k = 0; k < trees[t].nodes.size(); ++k) {
            const Node &n = trees[t].nodes[k];
            const std::size_t g = offset[t] + k;
            if (n.leaf)
                ratio[g] = ((static_cast<double>(n.size) + 1.0) / sample_size) /
                           ((static_cast<double>(visits[g]) + 1.0) / n_scored);
        }
    parallel::parallel_for(N, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t cell = begin * T; cell < end * T; ++cell) {
            const std::int32_t g = reached[cell];
            if (g < 0) {  // no leaf: the cells keep their zeros
                LD[cell] = LF[cell] = LDF[cell] = 0.0;
                continue;
            }
            const double f = ratio[static_cast<std::size_t>(g)];
            LF[cell] = -f;
            if (alpha == 0.0) {
                LD[cell] = 0.0;
                LDF[cell] = -f;
            } else {
                LDF[cell] = LD[cell] * f;
            }
        }
    });
}

}  // namespace zentra::anomaly::forest
