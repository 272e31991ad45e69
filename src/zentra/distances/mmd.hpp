// Squared maximum mean discrepancy (MMD) between sets of vectors under Gaussian
// radial-basis kernels k(a, b) = exp(-gamma * |a - b|^2), in double precision.
//
// One estimator throughout, the biased one: for sets A (n rows) and B (m rows)
//   MMD^2 = mean over all n*n pairs of A of k  +  mean over all m*m pairs of B of k
//           - 2 * mean over the n*m pairs (a, b) of k,
// where the within-set means include every row paired with itself.  It is the squared
// distance of the two kernel mean embeddings, so it is never negative; a value that
// rounding would leave below zero is returned as 0.
//
// Every result is computed by one thread in a fixed order over fixed blocks, so the
// values do not depend on the number of threads of the pool.
#pragma once

#include <cstddef>
#include <vector>

namespace zentra::distances {

// A set of vectors: `rows` rows of `dim` doubles, row-major and contiguous.
struct VectorSet {
    const double *data = nullptr;
    std::size_t rows = 0;
    std::size_t dim = 0;
};

// |a - b|^2 of two vectors of n values.
double squared_distance(const double *a, const double *b, std::size_t n);

// out[(g * X.size() + i) * Y.size() + j] = MMD^2 under gammas[g] between X[i] and Y[j].
// Every set must hold at least one row and all sets the same dimension
// (std::invalid_argument otherwise).  Spread over at most `threads` threads of the pool.
void rbf_mmd(const std::vector<VectorSet> &X, const std::vector<VectorSet> &Y, const std::vector<double> &gammas,
             double *out, unsigned threads);

// An inclusive range of rows of a partition: the window first .. last.
struct RowWindow {
    std::size_t first = 0;
    std::size_t last = 0;
};

// Scores many windows of one partition's rows against a fixed list of query sets:
// result[w * queries + q] = sum over the gammas of MMD^2(query q, rows of window w).
// The same values as rbf_mmd (up to rounding, within 1e-9 of the largest of the three
// means), with the work shared between windows:
// - the queries' within-set terms are computed once, when the scorer is made;
// - each query's kernel sums against every partition row the windows touch are
//   computed once per partition, and a window adds up its rows' sums;
// - the kernel values of row pairs closer than the longest window (up to kBandLimit
//   rows apart) are computed once per partition, and a window adds up its pairs.
// Every window's sums run in one fixed order over values that depend only on the rows,
// so two windows of equal content get equal distances and no rounding accumulates along
// the partition; the values do not depend on the number of threads.
class WindowScorer {
public:
    static constexpr std::size_t kBandLimit = 256;

    WindowScorer(std::vector<VectorSet> queries, std::vector<double> gammas, unsigned threads);

    std::size_t queries() const { return queries_.size(); }
    std::size_t dim() const { return dim_; }

    // Scores `windows` (each within 0 .. partition.rows - 1, first <= last) into `out`
    // (windows.size() * queries() values).  partition.dim must equal dim().
    void score(const VectorSet &partition, const std::vector<RowWindow> &windows, double *out) const;

private:
    std::vector<VectorSet> queries_;
    std::vector<double> gammas_;
    unsigned threads_;
    std::size_t dim_ = 0;
    std::vector<double> query_self_;  // [g * queries + q]: mean kernel value within query q
    std::vector<double> query_t_;     // every query row, transposed (dim x all query rows)
};

// Nearest-entry window location over a time array (the rule of numpy's argmin of the
// absolute differences: the lowest index among equals, the first NaN if any).
std::size_t nearest_index(const double *t, std::size_t n, double value);

}  // namespace zentra::distances
