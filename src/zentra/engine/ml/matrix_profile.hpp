// Matrix profiles of a real series: for every window of length m, the z-normalised
// Euclidean distance to its nearest non-trivial neighbour and that neighbour's position.
//
// Rules shared by every algorithm here:
// - windows are z-normalised with the population deviation; the distance of two windows
//   with correlation r is sqrt(2m(1 - r));
// - a window is constant when its deviation is at most kConstantRelativeSd times
//   max(1, |mean|) (rounding leaves a constant window a tiny deviation): two constant
//   windows are 0 apart, a constant and a non-constant one sqrt(m);
// - a window holding NaN or an infinity has profile +inf and index -1, and is no one's
//   neighbour;
// - the exclusion zone is ceil(m/4): windows i and j are neighbours only when
//   |i - j| > ceil(m/4);
// - ties go to the lower index; m must lie in 2..n/2.
//
// Every entry is the best over the pairs an algorithm visits, under the order
// (higher correlation, then lower index), which does not depend on the order of the
// visits: results are bit-identical at every thread count.
#pragma once

#include <cstdint>
#include <vector>

namespace zentra::engine::mp {

constexpr double kConstantRelativeSd = 1e-10;
// Seeds of the engine's generator (std::mt19937_64) for the row order of STAMP and
// the diagonal order of SCRIMP++.
constexpr std::uint64_t kStampSeed = 0x57a3b0001ULL;
constexpr std::uint64_t kScrimpSeed = 0x5c41b0002ULL;
// Rows and columns of a segment of the traversal of the upper triangle (its parallel item:
// the diagonals restart from exact dot products at a segment's first row and left column).
constexpr std::size_t kBlockRows = 2048;
constexpr std::size_t kBlockColumns = 8192;

struct Profile {
    std::vector<double> distance;      // n - m + 1 entries
    std::vector<std::int64_t> index;   // the neighbour of each window, -1 when none
};

// Raises unless 2 <= m <= n/2 ("m = .. must lie in 2..n/2 for a series of n = .. values").
void check_window(std::size_t n, std::int64_t m);
std::size_t exclusion_zone(std::size_t m);

// Exact profile, tiles of rows and columns on the shared pool (the centred recurrence
// along the diagonals, restarted from exact dot products at every tile's edges).
Profile stomp(const std::vector<double> &x, std::int64_t m);
// Rows of a seeded permutation, the first ceil(sampling * (n - m + 1)); each row updates
// its own and every column's minimum (an upper bound, exact at 1.0).  The pairs with a
// sampled window come from the traversal of STOMP (visiting only those) or, for few rows,
// row by row from sliding dot products, whichever costs less.  `threads` caps the pool's
// threads for the call (0 or less: the pool's cap).
Profile stamp(const std::vector<double> &x, std::int64_t m, double sampling, int threads = 0);
// The rows STAMP computes, in order (the engine hook the benchmark uses).
std::vector<std::size_t> stamp_rows(std::size_t windows, double sampling);
// Pre-pass with step max(1, floor(step * m)) (its rows as STAMP's) then the diagonals in
// seeded order; runtime < 0: all diagonals (every pair: the exact profile, by STOMP's
// traversal); 0: the pre-pass alone; t > 0: stops at the first diagonal block started after
// t seconds (the result then depends on timing).
Profile scrimp_plus_plus(const std::vector<double> &x, std::int64_t m, double relative_step, double runtime);
// The pre-pass rows of SCRIMP++ (every step-th window).
std::vector<std::size_t> scrimp_prepass_rows(std::size_t windows, std::size_t m, double relative_step);

// Distances of window i to every window (the rules above; no exclusion zone).
std::vector<double> distance_profile(const std::vector<double> &x, std::size_t m, std::size_t i);

// The k largest finite profile values, each taken outside the zone (|p - q| <= zone)
// of those already taken; ties to the lower position.  A negative zone means
// ceil(m/2) with m = n - mp.size() + 1.  Returns positions.
std::vector<std::size_t> discords(std::size_t n, const std::vector<double> &mp, std::int64_t zone, std::int64_t k);

struct Motifs {
    std::vector<std::vector<std::int64_t>> groups;  // positions, nearest first
    std::vector<double> distances;                  // each group's defining profile value
};
// Repeatedly the smallest unused profile entry i (with a usable neighbour) opens a
// group: i, then the windows within radius * mp[i] of i in i's distance profile,
// nearest first, each outside the zones of i and of the members already taken, at most
// n_neighbors of them (-1: no limit).  Every member's zone is then used up.  A negative
// zone means ceil(m/2), a non-negative one is truncated to whole positions.
Motifs motifs(const std::vector<double> &x, const std::vector<double> &mp, const std::vector<std::int64_t> &idx,
              std::int64_t max_motifs, double radius, std::int64_t n_neighbors, double zone);

// The corrected arc curve: arcs i -> idx[i] (idx[i] = -1 draws none) counted over
// min(i, idx[i]) <= p < max(i, idx[i]), divided by the ideal count 2p(L - p)/L, capped at
// 1 (a zero ideal count gives 1); with m > 0 the first and last 5m entries are 1.
std::vector<double> fluss(const std::vector<std::int64_t> &idx, std::int64_t m);

}  // namespace zentra::engine::mp
