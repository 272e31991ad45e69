// Kernels of the row detectors, their wrappers and ensembles: neighbour-distance scores
// (with the merge of batch neighbours), two-sided standard-score labels, the synthetic
// rows of negative sampling, residual scores, the Gaussian quadratic form, the sliding
// window bookkeeping and the spread statistics of the weighted ensemble.  Row-major
// buffers throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentra::anomaly {

// Score of each of n rows: ln(mean of its distances), with the first `drop` of its `cols`
// distances left out; a mean of 0 scores 0.
void log_mean_distances(const double *dist, std::size_t n, std::size_t cols, std::size_t drop, double *out);

// The batch merge: each row's k training distances (row-major n x k) and its batch
// distances (n x kb, the first column, the row itself, dropped) joined, sorted ascending,
// the k smallest kept; score as above.
void merged_log_mean_distances(const double *train, std::size_t n, std::size_t k, const double *batch,
                               std::size_t kb, double *out);

// Two-sided standard-score labels: z = (s - mean) / std, then in order |z| < threshold -> 0,
// |z| > 0 -> 1, 1 -> -1, 0 -> 1 (so -1 where |z| >= threshold and z != 0; NaN stays NaN).
// With a zero std a score equal to the mean has z = 0 (not NaN).
void two_sided_labels(const double *scores, std::size_t n, double mean, double std, double threshold, double *out);

// Smallest and largest value of each column of a row-major n x d table, NaN skipped (NaN
// both when a column holds no number).
void column_ranges(const double *x, std::size_t n, std::size_t d, double *low, double *high);

// Synthetic rows on the diagonal of the box: row k, column j = a_j + u_k * (b_j - a_j) with
// a_j = low_j - delta * range_j, b_j = high_j + delta * range_j.  False when an end is not
// finite (the column has no finite range).
bool diagonal_samples(const double *u, std::size_t m, const double *low, const double *high, std::size_t d,
                      double delta, double *out);

// Mean over the k columns of (observed - predicted)^2, per row.
void residual_scores(const double *observed, const double *predicted, std::size_t n, std::size_t k, double *out);

// -0.5 * (logdet + d ln(2 pi) + (x - mu)' P (x - mu)) for each row x.
void gaussian_log_likelihood(const double *x, std::size_t n, std::size_t d, const double *mu, const double *precision,
                             double logdet, double *out);

// Sliding windows: the starts 0, J, 2J, ... below n - W, and the leading NaN entries
// (one for each of 0, J, 2J, ... below W).  A jump below 1, or a negative width or row
// count, throws std::invalid_argument.
std::vector<std::int64_t> window_starts(std::int64_t n, std::int64_t width, std::int64_t jump);
std::int64_t leading_entries(std::int64_t width, std::int64_t jump);

// Copies the rows of a row-major n x d table that hold no NaN to `out`, in order; returns
// their number.
std::size_t complete_rows(const double *x, std::size_t n, std::size_t d, double *out);

// The weighted ensemble's statistic of one detector: the threshold is the score at
// position `index` of the scores ordered ascending (NaN last); the rows scoring strictly
// below it are selected; the statistic is the mean absolute difference of their cells from
// the mean of all their cells (NaN when no row is selected).
struct SpreadStatistic {
    double threshold;
    std::size_t selected;
    double statistic;
};
SpreadStatistic spread_statistic(const double *x, std::size_t n, std::size_t d, const double *scores,
                                 std::size_t index);

// The combination: out[r] = (sum over m of scores[m][r] * weights[m]) / K.
void weighted_combination(const std::vector<const double *> &scores, const double *weights, std::size_t n,
                          double *out);

}  // namespace zentra::anomaly
