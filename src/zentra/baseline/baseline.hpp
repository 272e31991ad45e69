// Kernels of the baseline forecasters: NaN-skipping window means, the additive
// Holt-Winters recursion, the echo-state reservoir recurrences and the fixed-threshold
// labelling.  Plain buffers, row-major, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zentra::baseline {

// ---- window means -----------------------------------------------------------------

// Column means of `rows` rows (row-major, `cols` columns) that skip NaN, summed in row
// order; a column with no number gives NaN.
void nanmean_rows(const double *x, std::size_t rows, std::size_t cols, double *out);

// Rolling forecast of `steps` rows: each row is the NaN-skipping mean of the window,
// which then drops its oldest row and takes the mean as its newest.  `window` holds
// `rows` x `cols` values; `out` receives steps x cols values.
void rolling_mean_forecast(const double *window, std::size_t rows, std::size_t cols, std::size_t steps,
                           double *out);

// One-step means over every run of `lookback` consecutive rows that ends before the last
// row: (rows - lookback) output rows, row i the mean of rows i .. i + lookback - 1,
// recomputed over the whole window.  Rows in parallel on the shared pool.
void sliding_means(const double *x, std::size_t rows, std::size_t cols, std::size_t lookback, double *out);

// ---- Holt-Winters -------------------------------------------------------------------

// The L initial seasonal components of a series of n values (numpy's summation order).
std::vector<double> hw_initial_seasonal(std::span<const double> y, std::size_t season_len);
// The initial trend: sum over i < L of (y[i+L] - y[i]) / L, divided by L.  Needs n >= 2L.
double hw_initial_trend(std::span<const double> y, std::size_t season_len);

struct HoltWintersFit {
    double smooth = 0, trend = 0;
    std::vector<double> seasonals;
    std::vector<double> fitted;  // one value per observation, the first the first value itself
};
// Additive triple exponential smoothing from the given initial components and trend.
HoltWintersFit hw_smooth(std::span<const double> y, std::vector<double> seasonals, double trend, double alpha,
                         double beta, double gamma);
// smooth + h trend + seasonals[(n - 1 + h) mod L] for h = 1 .. steps.
std::vector<double> hw_forecast(const HoltWintersFit &fit, std::size_t n, std::size_t steps);

// ---- echo-state reservoir ---------------------------------------------------------

// The fixed weights: w_in and w_fb are k x H, w_s is H x H, all row-major.
struct Reservoir {
    const double *w_in;
    const double *w_s;
    const double *w_fb;
    std::size_t k, hidden;
};

// out = v . W for a row vector v of `rows` values and a row-major rows x cols matrix W,
// summed over the rows in order (fused multiply-adds in the AVX2 / FMA body, see
// zentra/simd/dispatch.hpp).
void row_times_matrix(const double *v, const double *W, std::size_t rows, std::size_t cols, double *out);

// Training states: for t = 0 .. n-2, a = x[t] w_in + s w_s + o w_fb, s = tanh(a), o =
// x[t+1] (o and s start at zero).  Writes (n-1) x H states and the last state.
void esn_training_states(const Reservoir &r, const double *x, std::size_t n, double *states, double *last_state);

// Look-back states: for i = L .. rows-1 the inner steps p = L .. 1 run with input x[i-p]
// and feedback `output`, then output = x[i-p+1]; after each outer step the state is
// written.  `state` (H) and `output` (k) are the start values and are carried on
// (rows - L) x H states are written (none when rows <= L).
void esn_lookback_states(const Reservoir &r, const double *x, std::size_t rows, std::size_t lookback,
                         double *state, double *output, double *states);

// ---- fixed-threshold labels -----------------------------------------------------------

// -1 where value > threshold, else 1 (NaN included); `values` read `stride` doubles apart.
void threshold_labels(const double *values, std::size_t n, std::ptrdiff_t stride, double threshold,
                      std::int8_t *labels);

}  // namespace zentra::baseline
