// Loops over one series: sums and means in the array library's summation order,
// autocorrelation and the seasonality test, upward mean crossings, first
// differences, non-zero positions, the symmetric percentage error, the lag table of
// a look-back and the ranking of look-back scores.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zentra::series {

// Sum in numpy's order (buffers of 8192 values summed in sequence, pairwise inside a
// buffer with blocks of 128 values and eight accumulators), so that results agree bit
// for bit with numpy's sum and mean of a contiguous array.
double pairwise_sum(std::span<const double> x);
// pairwise_sum / n; NaN for an empty span.
double mean(std::span<const double> x);

// The two sums of the sample autocorrelation at lag k: the lagged products of the
// deviations from the mean, sum over i >= k of (x[i]-m)(x[i-k]-m), and the sum of all
// squared deviations.
struct AcfSums {
    double lagged = 0.0;
    double squares = 0.0;
};
AcfSums acf_sums(std::span<const double> x, std::size_t k);

// Sample autocorrelation at lag k: lagged / squares (no count normalisation).  A
// series without variation (squares 0) gives 0/0, NaN; the caller rejects an empty
// series.
double acf(std::span<const double> x, std::size_t k);

struct SeasonalityResult {
    double limit = 0.0;        // 1.645 * sqrt((1 + 2 s) / n)
    double coefficient = 0.0;  // acf at lag ppy
    bool seasonal = false;     // |coefficient| > limit
    bool squared_lag_one = false;  // the signed lag-1 term made the variance negative
    bool no_variation = false;     // the squared deviations sum to 0: every coefficient is 0/0
};

// Seasonality test at season length `ppy`: s is the lag-1 coefficient plus the
// squared coefficients of lags 2 .. ppy-1.  When 1 + 2 s is negative (a strongly
// alternating series) the lag-1 coefficient enters squared instead, which keeps the
// variance estimate valid.  Requires a non-empty series.
SeasonalityResult seasonality_test(std::span<const double> x, std::size_t ppy);

// The upward crossings of the series through its mean, as linearly interpolated
// positions i - v[i] / (v[i+1] - v[i]) where v[i] < 0 <= v[i+1] (v: the deviations
// from the mean), ascending.
std::vector<double> upward_mean_crossings(std::span<const double> sig);

// Mean of the successive differences of `positions`; NaN with fewer than two.
double mean_step(std::span<const double> positions);

// Mean distance between successive upward crossings of the series through its
// mean: mean_step(upward_mean_crossings(sig)), NaN with fewer than two crossings.
double mean_crossing_period(std::span<const double> sig);

// out[i] = x[i+1] - x[i]; out has x.size() - 1 elements (none for size <= 1).
void first_difference(std::span<const double> x, std::span<double> out);

// True when every element equals the first (a NaN anywhere gives false).  Requires
// a non-empty span.
bool all_equal(std::span<const double> x);

// Positions (ascending) of the non-zero entries.  NaN counts as non-zero.
template <class T>
std::vector<std::int64_t> find_nonzero(std::span<const T> x) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != T(0)) out.push_back(static_cast<std::int64_t>(i));
    return out;
}

// Symmetric mean absolute percentage error in percent: 100/n_rows times the sum of
// 2|F-A| / (|A|+|F|).  A pair where both values are 0 makes its term 0 / 0, NaN, and
// so the whole result.  `actual` and `forecast` hold the same number of values.
double smape(std::span<const double> actual, std::span<const double> forecast, std::size_t n_rows);

// Rows t of the lag table of `ts` for a look-back L (features ts[t], ts[t-1], ...,
// ts[t-L+1]; L below 1 counts as 1) and target ts[t+step] that hold no NaN, in
// increasing order.
std::vector<std::size_t> complete_lag_rows(std::span<const double> ts, std::int64_t lookback, std::int64_t step);

// Writes the chosen rows of the lag table: features row-major into `X`
// (rows.size() x max(L, 1)), targets into `y`.
void fill_lag_rows(std::span<const double> ts, std::span<const std::size_t> rows, std::int64_t lookback,
                   std::int64_t step, double *X, double *y);

// Rank each of the three score columns ascending from 1 (ties share the average
// rank), average the three ranks per row and return the row positions by
// descending average, rows with equal averages in their given order.
std::vector<std::size_t> order_by_average_rank(std::span<const std::array<double, 3>> scores);

}  // namespace zentra::series
