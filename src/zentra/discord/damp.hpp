// Discord search of a univariate series by the discord-aware matrix profile: MASS
// distance profiles (sliding dot products, window statistics from cumulative sums, the
// z-normalised distance per window), the backward search over doubling segments, the
// forward pruning, the exact training prefix and the fitting and scoring loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zentra::discord {

// A window length below three, or above the series: the texts of the window check.
struct WindowError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// The smallest entry of an empty profile.
struct EmptyProfile : std::invalid_argument {
    EmptyProfile() : std::invalid_argument("zero-size array to reduction operation minimum which has no identity") {}
};

// out[i] = sum_k q[k] t[i + k] for i in [0, n - m] (nothing when m > n): direct sums for
// short stretches, an FFT of the zero-padded pair for long ones.
void sliding_dot(const double *q, std::size_t m, const double *t, std::size_t n, double *out);
// Direct sums only (the reference of the FFT route).
void sliding_dot_direct(const double *q, std::size_t m, const double *t, std::size_t n, double *out);
// FFT route only.
void sliding_dot_fft(const double *q, std::size_t m, const double *t, std::size_t n, double *out);

// Mean and population standard deviation of every window of m points (n - m + 1 of
// each; none when m > n) from cumulative sums of the values and of their squares. A
// window holding a value that is not finite gets NaN for both; the other windows keep
// their statistics. The variance is not clipped at zero.
void moving_mean_std(const double *t, std::size_t n, std::size_t m, double *mean, double *stdev);

// |2m (1 - (qt - m q1 mt) / (m sq st))|: the squared z-normalised distance of one window.
inline double squared_distance(double m, double qt, double q1, double sq, double mt, double st) {
    const double denom = m * sq * st;
    const double d = 2.0 * m * (1.0 - (qt - m * q1 * mt) / denom);
    return d < 0.0 ? -d : d;
}

// Exact matches.  A window whose correlation r with the query lies within kExactMatchGap of
// 1 (|1 - r| <= 1e-9, i.e. a profile distance d = sqrt(|2m(1 - r)|) with d^2 <= 2m 1e-9)
// counts as an exact match, distance 0, in every decision that asks for one: the forward
// pruning (which also prunes what lies closer than bsf), the training prefix's pruning and the
// backward search's stop.  The scores stay the distances as computed.
//
// Why not d == 0: an exact copy's correlation comes out as 1 only up to rounding, and the
// rounding depends on the body that computed it (fused multiply-adds or not, see
// zentra/simd/dispatch.hpp), so a test on 0 flips between processors.  The gap covers that
// rounding with room to spare: the one-pass window statistics and the dot products leave
// |1 - r| of an exact copy of the order of 1e-17 (m + L)(1 + (mean / sd)^2), L the length of
// the stretch whose running sums gave the statistics (0 in fitting and scoring, which take
// each window's own sums; in the single searches at most the look-ahead or look-back
// stretch, 32 m to 64 m by default).  Measured with both bodies on noise of mean 0 to 1000
// times its spread, windows of 16 to 256 points, series of 2,000 to 1,000,000 points: in
// fitting and scoring below 1e-13 up to mean / sd = 10, 6e-12 at 100, 5e-10 at 1000; in the
// single searches over the default stretches 1.3e-12 at 10 and 2.2e-10 at 100, and over a
// stretch of a million points 4e-12 at mean 0 and 4e-10 at 10.  Windows whose mean is
// thousands of times their spread lose those digits in their statistics anyway.
// On the other side, two windows whose z-normalised values differ by more than
// sqrt(2m 1e-9) in Euclidean norm (3.6e-4 for m = 64) are never taken as a match, and a
// window the gap does take would have scored at most that much.
constexpr double kExactMatchGap = 1e-9;
inline bool is_exact_match(double distance, std::size_t m) {
    return distance * distance <= 2.0 * static_cast<double>(m) * kExactMatchGap;
}

// The window length check: m <= 2, or m above max_size (max_size < 0: no bound).
void check_window(std::int64_t m, std::int64_t max_size);

// Buffers reused by successive profiles.
struct Workspace {
    std::vector<double> clean, mean, stdev, qt, profile;
};

// The statistics of a query (the single window of its m points).
struct Query {
    const double *q;
    std::size_t m;
    bool finite;  // every point finite
    double mean, stdev;
};
Query query_of(const double *q, std::size_t m);

// The distance profile of the query against the stretch t[0:n] (n - m + 1 entries in
// ws.profile): all +infinity for a non-finite query; otherwise the window check, the
// statistics, the non-finite points taken as 0 for the dot products, and the distances.
const std::vector<double> &mass(const Query &Q, const double *t, std::size_t n, Workspace &ws);

// The window statistics of a whole series, once for every window of w points: the series
// with its non-finite points as 0 (for the dot products), and the mean and population
// standard deviation of every window from its own sum and sum of squares (NaN for a window
// holding a non-finite point), the rule of query_of, bit for bit.  Windows are split across
// the pool only for long series (a thread per 2^25 summed points).
struct SeriesStats {
    std::size_t w = 0;
    std::vector<double> clean, mean, stdev;
};
void series_stats(const double *X, std::size_t len, std::size_t w, SeriesStats &st);

// The profile of the query (of st.w points) against X[a : b], from the series' statistics:
// the same distances as mass over the stretch, within rounding.
const std::vector<double> &mass(const Query &Q, const SeriesStats &st, std::size_t a, std::size_t b, Workspace &ws);

// Sequential scans with strict comparisons: a NaN in the first place is the result,
// later NaNs are passed over. The minimum of an empty profile throws EmptyProfile.
double first_min(const std::vector<double> &p);

// The state the searches read and write.
struct SearchState {
    std::size_t w = 0;              // lookback_win
    std::size_t x_lag = 0;          // 0: the whole history
    std::size_t lookahead_lag = 0;  // 0: no pruning
    double bsf = 0.0;
    bool bsf_taken = false;         // bsf was assigned from a score
    // when set, receives the [start, end) of every stretch the two searches profile
    std::vector<std::pair<std::size_t, std::size_t>> *trace = nullptr;
};

// Smallest power of two not below p (computed as 2^ceil(log2 p)); p must be positive.
std::int64_t power_of_two_above(double p);

// Discord score of X[i : i + w] among the subsequences before i (at most x_lag back).
// Only a finite score raises bsf: one non-finite subsequence does not end the search
// for the rest of the series.
double backward(const double *X, std::size_t len, std::size_t i, SearchState &s, Workspace &ws);
double backward(const double *X, std::size_t len, std::size_t i, const Query &Q, SearchState &s, Workspace &ws);
// Marks in pv the later subsequences (from i + w, at most lookahead_lag ahead) that lie
// closer than bsf to X[i : i + w], or are exact matches of it (is_exact_match).
void forward(const double *X, std::size_t len, std::size_t i, const SearchState &s, std::int64_t *pv,
             std::size_t pv_len, Workspace &ws);
void forward(const double *X, std::size_t len, std::size_t i, const Query &Q, const SearchState &s,
             std::int64_t *pv, std::size_t pv_len, Workspace &ws);

// The exact training prefix: positions sp .. min(sp + 16 w, pv_len) - 1 scored against
// their whole past, bsf the largest finite score so far, and the look-ahead pruning.
void training_prefix(const double *X, std::size_t len, std::size_t sp, SearchState &s, double *amp,
                     std::int64_t *pv, std::size_t pv_len, Workspace &ws);
void training_prefix(const double *X, std::size_t len, std::size_t sp, const SeriesStats &st, SearchState &s,
                     double *amp, std::int64_t *pv, std::size_t pv_len, Workspace &ws);

// The training prefix, the fitting and the scoring loops, and the window statistics stop on a
// pending interrupt (zentra::parallel::check_interrupt at every searched position and every
// 65,536 positions), throwing zentra::parallel::Interrupted.
//
// The fitting loop over positions sp .. len - w (pruned positions keep their score).
void fit_loop(const double *X, std::size_t len, std::size_t sp, SearchState &s, double *amp, std::int64_t *pv,
              Workspace &ws);
void fit_loop(const double *X, std::size_t len, std::size_t sp, const SeriesStats &st, SearchState &s, double *amp,
              std::int64_t *pv, Workspace &ws);

// The scoring loop of a new series: positions before sp (the fitting loop's first
// position, 4 w) get no search and score 0, as in fitting (a shorter past gives every
// subsequence a high score); a pruned position scores the previous score less 1e-5, at
// least 0; the others the backward search over the series' own past, then the forward
// pruning marks this series' own pruning vector.
void score_loop(const double *X, std::size_t len, std::size_t sp, SearchState &s, double *amp, std::int64_t *pv,
                Workspace &ws);

}  // namespace zentra::discord
