// Random partition trees: the entropy weights of the columns (numpy's equal-width histogram
// counts, bit for bit), the recursive construction of a tree over row positions of a
// row-major table with its random draws taken from the caller, the leaf statistics, and the
// routing of scored rows to the leaves with the three per-tree scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace zentra::anomaly::forest {

// The histogram range [lo, hi] is not finite (a NaN or an infinite value in the column).
struct NonFiniteRange : std::runtime_error {
    double lo, hi;
    NonFiniteRange(double l, double h) : std::runtime_error("histogram range is not finite"), lo(l), hi(h) {}
};
// A reduction over no rows (the split value of a node without rows).
struct EmptyReduction : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A strided column: value i at data[i * stride].
struct Column {
    const double *data;
    std::size_t n;
    std::ptrdiff_t stride;
    double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

// numpy.histogram(col, bins=nbins) counts: range min..max (widened by 0.5 each side when equal,
// 0..1 for no values), nbins + 1 edges as numpy's linspace, its index rule.  Throws
// NonFiniteRange.
std::vector<double> histogram_counts(const Column &col, std::int64_t nbins);
// Entropy in bits of the counts; `degenerate` is set (and 0 returned) when the sum is at most 0
// or a count is negative.
double empirical_entropy(const double *counts, std::size_t k, bool *degenerate = nullptr);
// max(1 - H / log2(nbins), 0.02), 0.02 when that ratio is not finite.
double feature_weight(const Column &col, std::int64_t nbins);
// Weights of the rows `rows` (or all n rows when rows is null) of a row-major n x p table:
// nbins = floor(count / 8) + 2, w_j / (sum w + 1e-5).
std::vector<double> normalized_weights(const double *X, std::size_t p, const std::size_t *rows, std::size_t count);

// One node of a flat tree.  Internal nodes: split_att, split_value, left, right, weights (an index
// into Tree::weights, 0 being the vector the root was given).  Leaves: size, freq and their
// statistics at stat * p in Tree::M / Tree::Mstd.
struct Node {
    bool leaf = false;
    std::int64_t size = 0;
    std::int64_t depth = 0;
    std::int64_t n_nodes = 1;
    std::int64_t split_att = 0;
    double split_value = 0.0;
    std::int32_t left = -1, right = -1;
    std::int32_t weights = 0;
    double freq = 0.0;
    std::int64_t stat = -1;
};

struct Tree {
    std::size_t p = 0;
    std::vector<Node> nodes;                  // pre-order, the root first
    std::vector<std::vector<double>> weights;  // [0]: the root's given vector
    std::vector<double> M, Mstd;              // leaf statistics, p per leaf
};

// The random draws of a construction, asked for in pre-order: `uniform01` for the split column
// (Python's random()), `uniform(lo, hi)` for the split value (numpy's uniform).
struct Draws {
    std::function<double()> uniform01;
    std::function<double(double, double)> uniform;
};

// Builds the tree of the `count` rows `rows` of the row-major table X (p columns) as an internal
// root built with `current_depth`, the weight vector `weights`, `max_depth` and `sample_size`.
Tree build_tree(const double *X, std::size_t p, const std::size_t *rows, std::size_t count,
                const std::vector<double> &weights, std::int64_t max_depth, std::int64_t sample_size,
                std::int64_t current_depth, const Draws &draws);

// Leaf statistics of the reference rows: column means; population standard deviations with
// 0 -> 0.01 above 10 rows, ones for 1 to 10 rows.  Row-major, `count` rows.
void leaf_statistics(const double *X, std::size_t p, const std::size_t *rows, std::size_t count, double *M,
                     double *Mstd);

// 2^(-alpha * mean_j ((s_j - M_j) / Mstd_j)^2) of one row of d values (numpy's summation order),
// each quotient taken as a product with 1 / Mstd_j.  similarity_scaled takes those reciprocals
// (see reciprocals), for many rows against one leaf.
double similarity(const double *row, const double *M, const double *Mstd, std::size_t d, double alpha);
double similarity_scaled(const double *row, const double *M, const double *inv_spread, std::size_t d, double alpha);
std::vector<double> reciprocals(const double *v, std::size_t n);

// The similarities of `count` rows (p values each, contiguous from `rows`) to their leaves:
// out[r] = 2^(-alpha * mean_j ((x_j - M_j) * inv_j)^2) with stats[leaf[r]] holding the leaf's p
// means M then its p reciprocal spreads inv (the squares summed in numpy's order, as similarity;
// the mean and the decay taken as one product by -alpha / p, within an ulp of similarity's
// quotient and product); 1 where leaf[r] is negative.  The one body of the routing kernels (the C library's vector exp2 where
// the processor has AVX2, simd/dispatch.hpp), so route_tree, route_forest and callers of this
// function give the same bits on one machine.
void similarities(const double *rows, std::size_t p, const std::int32_t *leaf, const double *const *stats,
                  std::size_t count, double alpha, double *out);

// A scored table: row i column j at data[i * row_stride + j * col_stride].
struct Table {
    const double *data;
    std::size_t n, p;
    std::ptrdiff_t row_stride, col_stride;
    double at(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
    }
};

// Routes the rows of X marked in `mask` (all when null) from node `start` of `tree` and writes
// column `col` of the row-major N x T matrices LD, LF, LDF at the rows that reach a leaf:
// f = ((size + 1) / sample_size) / ((m + 1) / n_scored), m the number of marked rows reaching the
// leaf; alpha 0: (0, -f, -f), else (z, -f, z f).  A NaN in a split column reaches no leaf.
// Throws std::out_of_range for a split column outside the table.
void route_tree(const Tree &tree, std::int32_t start, const Table &X, const bool *mask, double sample_size,
                double n_scored, double alpha, double *LD, double *LF, double *LDF, std::size_t T, std::size_t col);

// Every tree at once, the same cells as route_tree per tree on matrices of zeros: every cell of
// the row-major N x T matrices LD, LF, LDF is written (0 in all three where the row reaches no
// leaf of the tree), so they need not start as zeros.  Blocks of rows go through every tree in
// parallel (integer visit counts per task, summed), then every cell is finished on its own, so
// the results do not depend on the thread count.
void route_forest(const std::vector<Tree> &trees, const Table &X, double sample_size, double n_scored, double alpha,
                  double *LD, double *LF, double *LDF);

}  // namespace zentra::anomaly::forest
