#include "zentra/anomaly/extended_isolation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/simd/dispatch.hpp"

#ifdef ZENTRA_SIMD_X86
#include <immintrin.h>
#endif

namespace zentra::anomaly {

namespace {

constexpr double kEuler = 0.5772156649015329;

std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

// On a large table only the positions a swap touched are kept, in a map; the picks and the
// sample are those of the whole shuffle.
std::vector<std::int64_t> sample_rows(std::mt19937_64 &rng, std::int64_t n, std::int64_t psi) {
    std::vector<std::int64_t> out(static_cast<std::size_t>(psi));
    if (n <= 4 * psi) {
        std::vector<std::int64_t> all(static_cast<std::size_t>(n));
        std::iota(all.begin(), all.end(), 0);
        for (std::int64_t k = 0; k < psi; ++k) {
            std::uniform_int_distribution<std::int64_t> pick(k, n - 1);
            std::swap(all[static_cast<std::size_t>(k)], all[static_cast<std::size_t>(pick(rng))]);
        }
        std::copy(all.begin(), all.begin() + psi, out.begin());
        return out;
    }
    std::unordered_map<std::int64_t, std::int64_t> moved;
    moved.reserve(static_cast<std::size_t>(2 * psi));
    auto at = [&](std::int64_t i) {
        const auto it = moved.find(i);
        return it == moved.end() ? i : it->second;
    };
    for (std::int64_t k = 0; k < psi; ++k) {
        std::uniform_int_distribution<std::int64_t> pick(k, n - 1);
        const std::int64_t j = pick(rng);
        const std::int64_t a = at(k), b = at(j);
        moved[j] = a;  // position k is never touched again: its value goes straight out
        out[static_cast<std::size_t>(k)] = b;
    }
    return out;
}

namespace {

// The dot product of a split: four running sums over the columns in blocks of four, added
// pairwise, then the last columns one by one.  Growing and routing both take it, so a training
// row goes where it was counted; the AVX2 routing takes the four sums as the four lanes of one
// register, the same roundings in the same order.
[[gnu::always_inline]] inline double split_dot(const double *nv, const double *x, std::int64_t d) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    std::int64_t j = 0;
    for (; j + 4 <= d; j += 4) {
        a0 += nv[j] * x[j];
        a1 += nv[j + 1] * x[j + 1];
        a2 += nv[j + 2] * x[j + 2];
        a3 += nv[j + 3] * x[j + 3];
    }
    double s = (a0 + a1) + (a2 + a3);
    for (; j < d; ++j) s += nv[j] * x[j];
    return s;
}

struct Tree {
    std::vector<double> normal, offset;
    std::vector<std::int64_t> left, right, size;
};

struct Grower {
    const double *x;
    std::int64_t d, ext, max_depth;
    std::mt19937_64 rng;
    Tree tree;
    std::vector<double> lo, hi, dots;
    std::vector<std::int64_t> dims;

    std::int64_t add_leaf(std::int64_t count) {
        tree.normal.insert(tree.normal.end(), static_cast<std::size_t>(d), 0.0);
        tree.offset.push_back(0.0);
        tree.left.push_back(-1);
        tree.right.push_back(-1);
        tree.size.push_back(count);
        return static_cast<std::int64_t>(tree.offset.size()) - 1;
    }

    // rows[begin, end) reach this node
    std::int64_t grow(std::vector<std::int64_t> &rows, std::size_t begin, std::size_t end, std::int64_t depth) {
        const auto count = static_cast<std::int64_t>(end - begin);
        if (depth >= max_depth || count <= 1) return add_leaf(count);
        std::fill(lo.begin(), lo.end(), std::numeric_limits<double>::infinity());
        std::fill(hi.begin(), hi.end(), -std::numeric_limits<double>::infinity());
        for (std::size_t r = begin; r < end; ++r)
            for (std::int64_t j = 0; j < d; ++j) {
                const double v = x[rows[r] * d + j];
                lo[j] = std::min(lo[j], v);
                hi[j] = std::max(hi[j], v);
            }
        bool spread = false;
        for (std::int64_t j = 0; j < d; ++j) spread = spread || hi[j] > lo[j];
        if (!spread) return add_leaf(count);
        const std::int64_t node = add_leaf(count);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<double> n(static_cast<std::size_t>(d), 0.0);
        // ext + 1 components drawn; the others stay 0
        std::iota(dims.begin(), dims.end(), 0);
        for (std::int64_t k = 0; k <= ext; ++k) {
            std::uniform_int_distribution<std::int64_t> pick(k, d - 1);
            std::swap(dims[k], dims[pick(rng)]);
            n[dims[k]] = gauss(rng);
        }
        double b = 0;
        for (std::int64_t j = 0; j < d; ++j) {
            std::uniform_real_distribution<double> u(lo[j], hi[j]);
            const double p = hi[j] > lo[j] ? u(rng) : lo[j];
            b += n[j] * p;
        }
        auto mid = std::partition(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                                  rows.begin() + static_cast<std::ptrdiff_t>(end), [&](std::int64_t r) {
                                      return split_dot(n.data(), x + r * d, d) <= b;
                                  });
        const auto split = static_cast<std::size_t>(mid - rows.begin());
        std::copy(n.begin(), n.end(), tree.normal.begin() + node * d);
        tree.offset[node] = b;
        const std::int64_t l = grow(rows, begin, split, depth + 1);
        const std::int64_t r = grow(rows, split, end, depth + 1);
        tree.left[node] = l;
        tree.right[node] = r;
        return node;
    }
};

// The forest laid out for routing.  A leaf points at itself on both sides with the offset
// +inf (its normal is all zeros, so every row goes "left", back to it), so a row can take as
// many steps as its tree is deep whatever leaf it reaches first, and a leaf's value is its depth
// plus c(size), what a row ending there adds.  Rows then walk several at a time with no test
// of their own: their dot products and loads overlap, and the side is chosen without a branch.
// When no normal has more than one non-zero component (extension level 0), a step reads one
// column: coef * x[att], the same number as the full dot product (the other terms are zeros,
// which change no sum).
struct Routing {
    struct Step {
        double offset, coef;
        std::int32_t att, left, right, pad;
    };
    std::vector<Step> steps;
    std::vector<double> normal;      // node-major, zeros at the leaves (the dense walk)
    std::vector<double> leaf_value;  // depth + c(size) at the leaves
    std::vector<std::int64_t> passes;  // per tree: the depth of its deepest leaf
    bool axis = true;
};

Routing routing_of(const IsolationForest &f) {
    const std::int64_t d = f.n_features;
    const std::size_t m = f.offset.size();
    Routing rt;
    rt.steps.resize(m);
    rt.normal = f.normal;
    rt.leaf_value.assign(m, 0.0);
    std::vector<std::int64_t> depth(m, 0);
    const auto n_trees = f.tree_start.size();
    rt.passes.assign(n_trees, 0);
    for (std::size_t t = 0; t < n_trees; ++t) {
        const auto first = static_cast<std::size_t>(f.tree_start[t]);
        const std::size_t last = t + 1 < n_trees ? static_cast<std::size_t>(f.tree_start[t + 1]) : m;
        depth[first] = 0;
        for (std::size_t k = first; k < last; ++k) {
            Routing::Step &s = rt.steps[k];
            if (f.left[k] < 0) {
                s = Routing::Step{std::numeric_limits<double>::infinity(), 0.0, 0, static_cast<std::int32_t>(k),
                                  static_cast<std::int32_t>(k), 0};
                std::fill(rt.normal.begin() + static_cast<std::ptrdiff_t>(k) * d,
                          rt.normal.begin() + static_cast<std::ptrdiff_t>(k + 1) * d, 0.0);
                rt.leaf_value[k] = static_cast<double>(depth[k]) + average_path_length(f.size[k]);
                rt.passes[t] = std::max(rt.passes[t], depth[k]);
                continue;
            }
            // children come after their parent: their depth is known before they are reached
            depth[static_cast<std::size_t>(f.left[k])] = depth[k] + 1;
            depth[static_cast<std::size_t>(f.right[k])] = depth[k] + 1;
            const double *nv = f.normal.data() + static_cast<std::ptrdiff_t>(k) * d;
            std::int64_t att = 0, nonzero = 0;
            for (std::int64_t j = 0; j < d; ++j)
                if (nv[j] != 0.0) {
                    att = j;
                    ++nonzero;
                }
            rt.axis = rt.axis && nonzero <= 1;
            s = Routing::Step{f.offset[k], nv[att], static_cast<std::int32_t>(att), static_cast<std::int32_t>(f.left[k]),
                              static_cast<std::int32_t>(f.right[k]), 0};
        }
    }
    return rt;
}

// Routes rows [0, count) of the block at x through the tree at root, adding each row's path
// length to total.  Eight rows walk side by side, `passes` steps each, by split_dot (or by the
// one column of an axis split).  One body, compiled into the portable function and into an
// AVX2 one for axis splits; the AVX2 walk of whole dot products takes split_dot's four sums in
// one register.  No fused multiply-adds: every body routes every row alike and gives the same
// totals.
constexpr std::int64_t kLanes = 8;

// a when `first`, else b, without a branch (the side a row takes is a coin toss the branch
// predictor cannot learn)
[[gnu::always_inline]] inline std::int32_t pick(bool first, std::int32_t a, std::int32_t b) {
    return b ^ ((a ^ b) & -static_cast<std::int32_t>(first));
}

template <bool Axis>
[[gnu::always_inline]] inline void route_block_body(const Routing &rt, std::int64_t root, std::int64_t passes,
                                                    const double *x, std::int64_t count, std::int64_t d,
                                                    double *total) {
    const Routing::Step *steps = rt.steps.data();
    const double *normal = rt.normal.data();
    for (std::int64_t r0 = 0; r0 < count; r0 += kLanes) {
        const std::int64_t m = std::min(kLanes, count - r0);
        const double *row[kLanes];
        std::int32_t node[kLanes];
        for (std::int64_t k = 0; k < kLanes; ++k) {
            row[k] = x + (r0 + std::min(k, m - 1)) * d;  // spare lanes repeat the last row
            node[k] = static_cast<std::int32_t>(root);
        }
        for (std::int64_t step = 0; step < passes; ++step) {
            if constexpr (Axis) {
                for (std::int64_t k = 0; k < kLanes; ++k) {
                    const Routing::Step &s = steps[node[k]];
                    const double v = s.coef * row[k][s.att];
                    node[k] = pick(v <= s.offset, s.left, s.right);
                }
            } else {
                for (std::int64_t k = 0; k < kLanes; ++k) {
                    const double acc = split_dot(normal + static_cast<std::int64_t>(node[k]) * d, row[k], d);
                    const Routing::Step &s = steps[node[k]];
                    node[k] = pick(acc <= s.offset, s.left, s.right);
                }
            }
        }
        for (std::int64_t k = 0; k < m; ++k) total[r0 + k] += rt.leaf_value[static_cast<std::size_t>(node[k])];
    }
}

using RouteBlock = void (*)(const Routing &, std::int64_t, std::int64_t, const double *, std::int64_t, std::int64_t,
                            double *);

template <bool Axis>
void route_block_portable(const Routing &rt, std::int64_t root, std::int64_t passes, const double *x,
                          std::int64_t count, std::int64_t d, double *total) {
    route_block_body<Axis>(rt, root, passes, x, count, d, total);
}

#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2 void route_block_axis_avx2(const Routing &rt, std::int64_t root, std::int64_t passes, const double *x,
                                       std::int64_t count, std::int64_t d, double *total) {
    route_block_body<true>(rt, root, passes, x, count, d, total);
}

// The whole dot products, split_dot's four sums as the lanes of one register per row (a product
// rounded, then the sum, as there), the lanes added pairwise at the end.
ZENTRA_AVX2 void route_block_dense_avx2(const Routing &rt, std::int64_t root, std::int64_t passes, const double *x,
                                        std::int64_t count, std::int64_t d, double *total) {
    const Routing::Step *steps = rt.steps.data();
    const double *normal = rt.normal.data();
    const std::int64_t blocks = d - d % 4;
    for (std::int64_t r0 = 0; r0 < count; r0 += kLanes) {
        const std::int64_t m = std::min(kLanes, count - r0);
        const double *row[kLanes];
        std::int32_t node[kLanes];
        for (std::int64_t k = 0; k < kLanes; ++k) {
            row[k] = x + (r0 + std::min(k, m - 1)) * d;  // spare lanes repeat the last row
            node[k] = static_cast<std::int32_t>(root);
        }
        for (std::int64_t step = 0; step < passes; ++step)
            for (std::int64_t h = 0; h < kLanes; h += 4) {
                // four lanes at a time, their sums interleaved (their chains of additions overlap)
                const double *nv0 = normal + static_cast<std::int64_t>(node[h]) * d;
                const double *nv1 = normal + static_cast<std::int64_t>(node[h + 1]) * d;
                const double *nv2 = normal + static_cast<std::int64_t>(node[h + 2]) * d;
                const double *nv3 = normal + static_cast<std::int64_t>(node[h + 3]) * d;
                const double *x0 = row[h], *x1 = row[h + 1], *x2 = row[h + 2], *x3 = row[h + 3];
                __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
                for (std::int64_t j = 0; j < blocks; j += 4) {
                    a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(nv0 + j), _mm256_loadu_pd(x0 + j)));
                    a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(nv1 + j), _mm256_loadu_pd(x1 + j)));
                    a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(nv2 + j), _mm256_loadu_pd(x2 + j)));
                    a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(nv3 + j), _mm256_loadu_pd(x3 + j)));
                }
                const __m256d acc[4] = {a0, a1, a2, a3};
                const double *nvs[4] = {nv0, nv1, nv2, nv3}, *xs[4] = {x0, x1, x2, x3};
                for (std::int64_t q = 0; q < 4; ++q) {
                    const __m128d pairs =
                        _mm_hadd_pd(_mm256_castpd256_pd128(acc[q]), _mm256_extractf128_pd(acc[q], 1));
                    double sum = _mm_cvtsd_f64(pairs) + _mm_cvtsd_f64(_mm_unpackhi_pd(pairs, pairs));
                    for (std::int64_t j = blocks; j < d; ++j) sum += nvs[q][j] * xs[q][j];
                    const Routing::Step &s = steps[node[h + q]];
                    node[h + q] = pick(sum <= s.offset, s.left, s.right);
                }
            }
        for (std::int64_t k = 0; k < m; ++k) total[r0 + k] += rt.leaf_value[static_cast<std::size_t>(node[k])];
    }
}
#endif

RouteBlock route_block_for_this_call(bool axis) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return axis ? route_block_axis_avx2 : route_block_dense_avx2;
#endif
    return axis ? route_block_portable<true> : route_block_portable<false>;
}

}  // namespace

double least_forest_bytes(std::int64_t n_trees, std::int64_t d) {
    const double node = static_cast<double>(d + 1) * sizeof(double) + 3.0 * sizeof(std::int64_t);
    return static_cast<double>(n_trees) * (static_cast<double>(sizeof(Tree)) + 2.0 * node + sizeof(std::int64_t));
}

double average_path_length(std::int64_t n) {
    if (n <= 1) return 0.0;
    if (n == 2) return 1.0;
    const double m = static_cast<double>(n);
    return 2.0 * (std::log(m - 1.0) + kEuler) - 2.0 * (m - 1.0) / m;
}

IsolationForest grow_forest(const double *x, std::int64_t n, std::int64_t d, std::int64_t n_trees,
                            std::int64_t sample_size, std::int64_t extension_level, std::uint64_t seed,
                            unsigned threads) {
    if (n < 1 || d < 1) throw std::invalid_argument("the extended isolation forest needs at least one row and column");
    if (n_trees < 1) throw std::invalid_argument("n_estimators must be at least 1");
    if (sample_size < 1) throw std::invalid_argument("max_samples must be at least 1");
    const std::int64_t psi = std::min(sample_size, n);
    const std::int64_t ext = std::clamp<std::int64_t>(extension_level, 0, d - 1);
    const auto max_depth = static_cast<std::int64_t>(std::ceil(std::log2(std::max<double>(2.0, static_cast<double>(psi)))));
    std::vector<Tree> trees(static_cast<std::size_t>(n_trees));
    parallel::parallel_for(static_cast<std::size_t>(n_trees), threads, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            Grower g{x, d, ext, max_depth, std::mt19937_64(mix(seed ^ mix(t + 1))), {}, {}, {}, {}, {}};
            g.lo.resize(static_cast<std::size_t>(d));
            g.hi.resize(static_cast<std::size_t>(d));
            g.dims.resize(static_cast<std::size_t>(d));
            std::vector<std::int64_t> all = sample_rows(g.rng, n, psi);
            g.grow(all, 0, all.size(), 0);
            trees[t] = std::move(g.tree);
        }
    });
    IsolationForest f;
    f.n_features = d;
    f.sample_size = psi;
    for (Tree &t : trees) {
        f.tree_start.push_back(static_cast<std::int64_t>(f.offset.size()));
        f.normal.insert(f.normal.end(), t.normal.begin(), t.normal.end());
        const auto base = static_cast<std::int64_t>(f.offset.size());
        f.offset.insert(f.offset.end(), t.offset.begin(), t.offset.end());
        for (std::size_t i = 0; i < t.left.size(); ++i) {
            f.left.push_back(t.left[i] < 0 ? -1 : t.left[i] + base);
            f.right.push_back(t.right[i] < 0 ? -1 : t.right[i] + base);
        }
        f.size.insert(f.size.end(), t.size.begin(), t.size.end());
    }
    return f;
}

void score_rows(const IsolationForest &f, const double *x, std::int64_t n, double *out, unsigned threads) {
    const std::int64_t d = f.n_features;
    const double norm = average_path_length(f.sample_size);
    const auto n_trees = static_cast<std::int64_t>(f.tree_start.size());
    if (n_trees == 0) throw std::invalid_argument("the forest has no trees");
    const Routing rt = routing_of(f);
    const RouteBlock route_block = route_block_for_this_call(rt.axis);  // one body for every block
    // rows routed through one tree at a time: the tree stays in cache for the block, and the block
    // (with a whole tree's normals) in the second-level cache
    const std::size_t kBlock = rt.axis ? 256 : 1024;
    const std::size_t blocks = (static_cast<std::size_t>(n) + kBlock - 1) / kBlock;
    parallel::parallel_for(blocks, threads, [&](std::size_t b, std::size_t e) {
        std::vector<double> total(kBlock);
        for (std::size_t blk = b; blk < e; ++blk) {
            const std::int64_t first = static_cast<std::int64_t>(blk * kBlock);
            const std::int64_t count = std::min<std::int64_t>(kBlock, n - first);
            std::fill(total.begin(), total.end(), 0.0);
            for (std::int64_t t = 0; t < n_trees; ++t)
                route_block(rt, f.tree_start[t], rt.passes[static_cast<std::size_t>(t)], x + first * d, count, d,
                            total.data());
            for (std::int64_t r = 0; r < count; ++r) {
                const double mean = total[r] / static_cast<double>(n_trees);
                out[first + r] = norm > 0 ? std::exp2(-mean / norm) : 0.5;
            }
        }
    });
}

}  // namespace zentra::anomaly
