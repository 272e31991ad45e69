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

// The training rows laid out feature by feature once, for the neighbour searches of any number
// of calls (the rows must outlive it): the search of new rows the scorer below makes, and the
// fit's search of the training rows themselves (each row its own nearest, at distance 0).
class NearestRows {
public:
    // n rows of d features (row-major, rows `stride` values apart).
    NearestRows(const double *rows, std::size_t n, std::size_t d, std::size_t stride);

    std::size_t rows() const { return n_; }
    std::size_t features() const { return d_; }

    // For each of the m queries (row-major, rows `stride` values apart, d features each, every value
    // finite) its `count` nearest rows (1 <= count <= n), nearest first: their distances in
    // distance[q * count + j] and their indices in row[q * count + j].  settled[q] = 1 where the
    // min(count + 1, n) smallest squared distances are distinct, else 0 (which rows, or in which
    // order, is then the tree's choice) and the query's entries are not written.  Threads and
    // interrupts as NoveltyScorer::score.
    void nearest(const double *queries, std::size_t m, std::size_t stride, std::size_t count, double *distance,
                 std::int64_t *row, std::uint8_t *settled, unsigned threads) const;

private:
    friend class NoveltyScorer;  // scores from the same scan
    std::size_t n_ = 0, d_ = 0;
    std::size_t padded_ = 0;      // rows per feature, padded
    std::vector<double> values_;  // d x padded_, the padding NaN
};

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

// The scorer of one model: its training rows laid out feature by feature once, for any number of
// calls.  The model's arrays must outlive it.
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
    NearestRows rows_;
};

// NoveltyScorer(model).score(...) in one call.
void novelty_scores(const NoveltyModel &model, const double *queries, std::size_t m, std::size_t stride,
                    double *score, std::uint8_t *settled, unsigned threads);

// The scores NoveltyScorer::score gives the model's own training rows, without a search: from the
// neighbours the fit found for them (neighbour_distance / neighbour_row: n x k, each row itself
// left out, nearest first).  A training row's k nearest rows are itself (at distance 0) and the
// first k - 1 of its fitted neighbours, which holds (with the scan's order of the terms) where
// its own distance and those of its k + 1 nearest other rows are distinct: the rows with
// exact[i] = 1, the only ones written.
void training_scores(const NoveltyModel &model, const double *neighbour_distance, const std::int64_t *neighbour_row,
                     const std::uint8_t *exact, double *score);

}  // namespace zentra::anomaly
