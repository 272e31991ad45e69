// Kernels of the small-data windowed estimators: lag and lead layouts of short tables,
// row standardisation, and the bookkeeping of the rolling forecasts (window rows rolled
// by one time-step block, raw segments moved by one row, lag blocks advanced by one
// column).  Every array is row-major float64; NaN marks a missing value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zentra::smalldata {

using Index = std::ptrdiff_t;

// Time-step blocks, oldest first: out (n x L*k), out[t, b*k + c] = x[t - (L-1-b), c], NaN
// where that row lies before the table.
void lag_blocks(const double *x, Index n, Index k, Index L, double *out);

// Lead blocks: out (n x H*k), out[t, (j-1)*k + c] = x[t + j, c], NaN past the table.
void lead_blocks(const double *x, Index n, Index k, Index H, double *out);

// keep[r] stays true only when row r of a (n x w) holds no NaN.
void mark_complete(const double *a, Index n, Index w, std::vector<char> &keep);

// The rows of a (n x w) whose keep flag is set, in order, into out.
Index take_rows(const double *a, Index n, Index w, const std::vector<char> &keep, double *out);

// Per-row mean and population standard deviation of x (n x k), summed as numpy sums a
// contiguous row; rows whose deviation is exactly 0 get 1 and their positions in `zero`.
void row_stats(const double *x, Index n, Index k, double *mu, double *sd, std::vector<std::int64_t> &zero);

// Number of rows of broadcasting a rows x ... against stats of s rows (s == rows, or one
// of them 1); -1 when they do not broadcast.
Index broadcast_rows(Index rows, Index s);

// out[r, c] = (x[r, c] - mu[r']) / sd[r'] over `rows` output rows, r' = r when s > 1
// else 0, x row r when xr > 1 else 0.
void standardise(const double *x, Index xr, Index k, const double *mu, const double *sd, Index s, Index rows,
                 double *out);

// out[r] = y[r'] * sd[r''] + mu[r''] with the same broadcasting of a column of m values.
void unstandardise(const double *y, Index m, const double *mu, const double *sd, Index s, Index rows, double *out);

// Rolls window rows xt (r x w, time-step blocks of q values, newest last) by one step:
// out row i = xt row i without its first q values, then the new block, which is NaN
// except at target_idx[j] (column j of yt, r x p, p == targets or 1) and at exog_idx
// (the newest block of row i + 1; for the last row, fut_row, when not null).
void roll_blocks(const double *xt, Index r, Index w, Index q, const double *yt, Index p,
                 std::span<const std::int64_t> target_idx, std::span<const std::int64_t> exog_idx,
                 const double *fut_row, double *out);

// Segments (n x maxwin x m, prefilled with NaN) of the table x (n x m): segment l holds
// table row l at position maxwin - 1 - lookahead, the rows before it and `lookahead`
// rows after it; the last segments take the previous one moved on by one row.
void fill_segments(const double *x, Index n, Index m, Index maxwin, Index lookahead, double *seg);

// Moves every segment on by one row (the final position keeps its values), writes the
// predicted targets (yt, n x p) at the new current row and copies the exogenous values
// of the final position from the next segment (the last segment takes fut_row).
void move_segments(double *seg, Index n, Index maxwin, Index m, Index lookahead, const double *yt, Index p,
                   std::span<const std::int64_t> target_idx, std::span<const std::int64_t> exog_idx,
                   const double *fut_row);

// Advances the lag blocks (L columns each) of window matrix x (r x w) by one step with
// the step predictions P (r x m): column i*L of x takes column i-1 of P (i = 1 .. m-1, x
// is written in place), then out is x without its first column followed by column m-1
// of P.
void advance_lag_blocks(double *x, Index r, Index w, Index L, const double *P, Index m, double *out);

}  // namespace zentra::smalldata
