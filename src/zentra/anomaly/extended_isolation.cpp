#include "zentra/anomaly/extended_isolation.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/simd/dispatch.hpp"

namespace zentra::anomaly {

namespace {

constexpr double kEuler = 0.5772156649015329;

std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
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
                                      double s = 0;
                                      for (std::int64_t j = 0; j < d; ++j) s += n[j] * x[r * d + j];
                                      return s <= b;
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

// Routes rows [0, count) of the block at x through the tree at root, adding each row's path
// length to total. Eight rows walk side by side, one level per pass, so their dot products
// and branch decisions overlap. One body, compiled into the portable function and into an
// AVX2 one (without fused multiply-adds: the products are rounded before the sums, in the
// same order, so both route every row alike and give the same totals).
[[gnu::always_inline]] inline void route_block_body(const IsolationForest &f, const double *leaf_add,
                                                    std::int64_t root, const double *x, std::int64_t count,
                                                    std::int64_t d, double *total) {
    constexpr std::int64_t kLanes = 8;
    const std::int64_t *left = f.left.data(), *right = f.right.data();
    const double *normal = f.normal.data(), *offset = f.offset.data();
    for (std::int64_t r0 = 0; r0 < count; r0 += kLanes) {
        const std::int64_t m = std::min(kLanes, count - r0);
        std::int64_t node[kLanes], depth[kLanes];
        for (std::int64_t k = 0; k < m; ++k) {
            node[k] = root;
            depth[k] = 0;
        }
        for (bool moving = true; moving;) {
            moving = false;
            for (std::int64_t k = 0; k < m; ++k) {
                const std::int64_t n = node[k];
                if (left[n] < 0) continue;
                const double *nv = normal + n * d;
                const double *row = x + (r0 + k) * d;
                double s = 0;
                for (std::int64_t j = 0; j < d; ++j) s += nv[j] * row[j];
                node[k] = s <= offset[n] ? left[n] : right[n];
                ++depth[k];
                moving = true;
            }
        }
        for (std::int64_t k = 0; k < m; ++k) total[r0 + k] += static_cast<double>(depth[k]) + leaf_add[node[k]];
    }
}

using RouteBlock = void (*)(const IsolationForest &, const double *, std::int64_t, const double *, std::int64_t,
                            std::int64_t, double *);

void route_block_portable(const IsolationForest &f, const double *leaf_add, std::int64_t root, const double *x,
                          std::int64_t count, std::int64_t d, double *total) {
    route_block_body(f, leaf_add, root, x, count, d, total);
}

#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2 void route_block_avx2(const IsolationForest &f, const double *leaf_add, std::int64_t root,
                                  const double *x, std::int64_t count, std::int64_t d, double *total) {
    route_block_body(f, leaf_add, root, x, count, d, total);
}
#endif

RouteBlock route_block_for_this_call() {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return route_block_avx2;
#endif
    return route_block_portable;
}

}  // namespace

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
            // a sample without replacement: a partial Fisher-Yates shuffle of the row numbers
            std::vector<std::int64_t> all(static_cast<std::size_t>(n));
            std::iota(all.begin(), all.end(), 0);
            for (std::int64_t k = 0; k < psi; ++k) {
                std::uniform_int_distribution<std::int64_t> pick(k, n - 1);
                std::swap(all[k], all[pick(g.rng)]);
            }
            all.resize(static_cast<std::size_t>(psi));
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
    // what a row adds when it ends in a node: the node's depth is counted on the way, the
    // leaf adds c(size) for the rows it did not separate
    std::vector<double> leaf_add(f.size.size());
    for (std::size_t k = 0; k < leaf_add.size(); ++k) leaf_add[k] = average_path_length(f.size[k]);
    const RouteBlock route_block = route_block_for_this_call();  // one body for every block
    constexpr std::size_t kBlock = 256;  // rows routed through one tree at a time (the tree stays in cache)
    const std::size_t blocks = (static_cast<std::size_t>(n) + kBlock - 1) / kBlock;
    parallel::parallel_for(blocks, threads, [&](std::size_t b, std::size_t e) {
        std::vector<double> total(kBlock);
        for (std::size_t blk = b; blk < e; ++blk) {
            const std::int64_t first = static_cast<std::int64_t>(blk * kBlock);
            const std::int64_t count = std::min<std::int64_t>(kBlock, n - first);
            std::fill(total.begin(), total.end(), 0.0);
            for (std::int64_t t = 0; t < n_trees; ++t)
                route_block(f, leaf_add.data(), f.tree_start[t], x + first * d, count, d, total.data());
            for (std::int64_t r = 0; r < count; ++r) {
                const double mean = total[r] / static_cast<double>(n_trees);
                out[first + r] = norm > 0 ? std::exp2(-mean / norm) : 0.5;
            }
        }
    });
}

}  // namespace zentra::anomaly
