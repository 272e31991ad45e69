// The extended isolation forest: trees that split a node's rows by a random hyperplane
// (a normal vector with standard-normal components, `extension_level` + 1 of them non-zero,
// through a point drawn uniformly in the node's bounding box), and the anomaly score
// 2^(-E[h(x)] / c(psi)) from the path lengths of a row through every tree.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace zentra::anomaly {

// Every tree's nodes, one after another. A node is a leaf when left < 0; `size` is the
// count of training rows that reached it. Inner nodes send a row x left when
// dot(normal, x) <= offset, the dot product taken as four running sums over the columns in
// blocks of four, added pairwise ((s0 + s1) + (s2 + s3)), then the last columns one by one.
struct IsolationForest {
    std::int64_t n_features = 0;
    std::int64_t sample_size = 0;  // rows each tree was grown on (psi)
    std::vector<std::int64_t> tree_start;  // first node of each tree
    std::vector<double> normal;             // node-major, n_features per node
    std::vector<double> offset;
    std::vector<std::int64_t> left, right, size;
};

// c(n): the mean path length of an unsuccessful search in a binary search tree of n keys.
double average_path_length(std::int64_t n);

// Grows `n_trees` trees on samples of `sample_size` rows (drawn without replacement; all
// rows when fewer) of the n x d row-major table x, each to depth ceil(log2(sample_size)).
// Tree t draws from its own generator seeded with (seed, t), so the forest does not
// depend on the thread count. extension_level is clamped to [0, d - 1].
IsolationForest grow_forest(const double *x, std::int64_t n, std::int64_t d, std::int64_t n_trees,
                            std::int64_t sample_size, std::int64_t extension_level, std::uint64_t seed,
                            unsigned threads);

// The fewest bytes grow_forest holds for `n_trees` trees over d columns: every tree has at
// least one node, kept once in its own tree and once in the forest.  A count whose least
// storage exceeds the memory cannot be grown.
double least_forest_bytes(std::int64_t n_trees, std::int64_t d);

// psi distinct row numbers of 0 .. n - 1 (1 <= psi <= n), as a partial Fisher-Yates shuffle of
// the row numbers draws them from `rng`: position k swapped with a uniform pick of k .. n - 1.
std::vector<std::int64_t> sample_rows(std::mt19937_64 &rng, std::int64_t n, std::int64_t psi);

// The anomaly score of each of the n rows of x (n x forest.n_features, row-major) into out.
void score_rows(const IsolationForest &forest, const double *x, std::int64_t n, double *out, unsigned threads);

}  // namespace zentra::anomaly
