// k-shape clustering of the members of a multi-series under the shape-based distance.
//
// Members: numeric scalar series of one length m, read in tick order (their ticks are
// not compared), z-normalised with the population deviation; a constant member (a
// deviation at most 1e-10 of max(1, |mean|)) becomes zeros, whose SBD to anything is 1.
// SBD(x, y) = 1 - max over the circular shifts of the normalised cross-correlation, by
// FFT (ties to the smallest shift s = 0..m-1), so a circular shift of a series is 0 away
// from it; y aligned to x is y rotated by the argmax.
//
// A run: initial labels and centroids by the strategy, then up to 100 iterations of
// (refit every centroid from its members aligned to it, assign every member to the
// nearest centroid, ties to the lower cluster) until no label changes; a cluster left
// empty takes the member farthest from its own centroid (ties to the lower position)
// from a cluster of two or more.  Run r draws from std::mt19937_64 seeded with r.
// Every member is transformed once (sbd_bank.hpp); a refit aligns the members by the
// shifts found when they were assigned to that centroid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zentra/engine/core/multi_series.hpp"

namespace zentra::engine::kshape {

enum class Strategy : int { Random = 0, Zero = 1, PlusPlus = 2 };

constexpr int kMaxIterations = 100;
constexpr int kPowerIterations = 10000;  // cap of the power iteration before the direct solver
constexpr double kPowerTolerance = 1e-10;

struct Result {
    std::int64_t k = 0;
    std::vector<std::int64_t> labels;             // cluster of each member, in member order
    std::vector<std::vector<double>> centroids;   // k of length m
    double inertia = 0.0;                         // sum of SBD of each member to its centroid
    bool explored = false;
    std::vector<std::pair<std::int64_t, double>> scores;  // k -> mean silhouette (explore only)

    std::string to_bytes() const;
    static Result from_bytes(std::string_view bytes);
};

// The members as z-normalised rows; `names` label the members in messages (empty:
// "member i").  Raises for unequal lengths (naming two members), NaN or infinite
// values, general or vector values, and an empty multi-series.
std::vector<std::vector<double>> members(const MultiSeries &mts, const std::vector<std::string> &names);

// SBD of two rows of one length, and y aligned to x.
double sbd(const std::vector<double> &x, const std::vector<double> &y, std::vector<double> *aligned = nullptr);

// The shape-extraction step: the z-normalised top eigenvector of Q^T S Q over the
// members aligned to `reference` (unaligned when it is all zeros), signed so that its
// inner products with the aligned members sum to at least 0.  Zeros for no members.
// use_eigen: Lanczos steps from `reference` on the aligned rows (the matrix is never
// formed) until the residual is 1e-14 of the eigenvalue, the full eigen-solver when they
// do not get there; otherwise the power iteration on the formed matrix.
std::vector<double> extract_shape(const std::vector<const std::vector<double> *> &rows,
                                  const std::vector<double> &reference, bool use_eigen);

// The best of `num_runs` runs (lowest inertia, ties to the earlier run), runs on the pool.
Result run(const std::vector<std::vector<double>> &x, std::int64_t k, std::int64_t num_runs, bool use_eigen,
           Strategy strategy);
// Every k between the two counts (either order), skipping k < 2 and k above the member
// count; the best mean silhouette under SBD (singletons 0, ties to the smaller k).
Result explore(const std::vector<std::vector<double>> &x, std::int64_t num_runs, std::int64_t k_a, std::int64_t k_b,
               bool use_eigen, Strategy strategy);

// All-pairs SBD (row-major, symmetric, zero diagonal), rows on the pool.
std::vector<double> sbd_matrix(const std::vector<std::vector<double>> &x);
// Mean silhouette of `labels` under the distance matrix `d`.
double silhouette(const std::vector<double> &d, const std::vector<std::int64_t> &labels, std::int64_t k);

}  // namespace zentra::engine::kshape
