// Novelty-mode local outlier factors of new rows against fitted training rows, computed the
// way the nearest-neighbour tree of the array library's estimator computes them, so that the
// values agree bit for bit:
// - the k nearest training rows of a query by squared Euclidean distance, the squared
//   differences added feature by feature in feature order (no fused rounding), the distance
//   its square root, the neighbours ordered by squared distance;
// - the reachability distance to neighbour j, max(distance, k-distance of j); the query's
//   local reachability density 1 / (mean reachability distance + 1e-10); its score minus the
//   mean of lrd(j) / lrd(query), less the estimator's offset, negated (higher is more
//   anomalous); both means as numpy's pairwise sums over k.
//
// Only where the neighbours are unambiguous: when two of a query's k + 1 smallest squared
// distances are equal, which rows are its neighbours, or in which order their terms are added,
// is the tree's choice, so such a query is reported and left to the tree (`settled` 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentra::anomaly {

// The fitted side: n training rows of d features (row-major, rows `stride` values apart), and
// per training row its k-distance (the distance to its k-th neighbour, itself left out) and
// its local reachability density.
struct NoveltyModel {
    const double *rows;
    std::size_t n, d, stride;
    std::size_t k;                // neighbours per row, 1 <= k <= n
    const double *k_distance;     // n values
    const double *density;        // n values
    double offset;                // subtracted from the score (the estimator's offset_)
};

// The scorer of one model: its training rows laid out feature by feature once, for any number
// of calls.  The model's arrays must outlive it.
class NoveltyScorer {
public:
    explicit NoveltyScorer(const NoveltyModel &model);

    // score[q] = -(-mean_j lrd(j) / lrd(q) - offset) for the m query rows (row-major, rows
    // `stride` values apart, d features each, every value finite); settled[q] = 1 where
    // computed, 0 where two of the k + 1 smallest squared distances tie (score[q] is then not
    // written).  Queries are split across the package's threads (at most `threads`); a pending
    // interrupt stops the scan (zentra::parallel::Interrupted).
    void score(const double *queries, std::size_t m, std::size_t stride, double *score, std::uint8_t *settled,
               unsigned threads) const;

private:
    NoveltyModel model_;
    std::size_t padded_ = 0;      // training rows per feature, padded
    std::vector<double> values_;  // d x padded_, the padding NaN
};

// NoveltyScorer(model).score(...) in one call.
void novelty_scores(const NoveltyModel &model, const double *queries, std::size_t m, std::size_t stride,
                    double *score, std::uint8_t *settled, unsigned threads);

}  // namespace zentra::anomaly
