// The path lengths of rows through the trees of the array library's isolation forest, summed the
// way its scoring sums them, so that the sums agree bit for bit:
// - a row goes down a tree by its value at the node's feature rounded to single precision (the
//   trees' own input type), to the left child when that value is at most the node's threshold;
// - the tree's term is (nodes on the path, root and leaf included) + c(leaf), less 1, where
//   c(leaf) is the average path length of the leaf's training samples (given per node, from the
//   library's own formula);
// - a row's depth is the sum of the trees' terms in tree order, from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentra::anomaly {

// One fitted tree: per node its children (left < 0 at a leaf), the feature and threshold of its
// split, and the average path length of its training samples (read at the leaves).
struct IsolationTree {
    const std::int64_t *left, *right, *feature;
    const double *threshold;
    const double *path_length;
    std::size_t nodes;
};

// depth[i] for the n rows of d features (row-major, rows `stride` values apart, every value
// finite in single precision), on at most `threads` of the package's threads (the rows split
// between them; each row's sum is the same on any number); a pending interrupt stops the work
// (zentra::parallel::Interrupted).  False, with nothing written past the rows done, when a tree
// sends a row to a node or feature it does not have.
bool isolation_depths(const std::vector<IsolationTree> &trees, const double *rows, std::size_t n, std::size_t d,
                      std::size_t stride, double *depth, unsigned threads);

}  // namespace zentra::anomaly
