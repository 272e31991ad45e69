// Window kernels: cut look-back windows and horizon targets out of compact blocks
// (zentra/window/blocks.hpp) straight into their final layout.
//
// Every kernel loops over `count` windows; window w reads block elements starting at
// `start + w` (the block's first row is the table row the caller chose).  Destinations
// are rows `pitch` bytes apart, so a kernel can fill a column range of a wider table
// (the exogenous flatteners join two layouts side by side without an intermediate).
// `threads` splits the windows across threads (zentra/parallel/parallel_for.hpp).
#pragma once

#include <cstdint>
#include <span>

#include "zentra/window/blocks.hpp"

namespace zentra::window {

// Time-major rows: destination rows w*repeat .. w*repeat+repeat-1 each hold block rows
// [start + w, start + w + len), one block row after the other.  Raw bytes.
void time_major(const RowBlock &src, Index start, Index count, Index len, Dest out, Index repeat, unsigned threads);

// Column rows: destination row w*C + j (C columns) holds elements [start + w, start + w + len)
// of column j.  Raw bytes.
void column_rows(const Columns<std::byte> &src, Index start, Index count, Index len, Dest out, unsigned threads);

// One value of a window: `row` counted from the window's first row, `col` a column of the block.
struct Pick {
    Index row;
    Index col;
};

// Destination rows w*repeat .. w*repeat+repeat-1 each hold the picked values of window w
// (window w starts at block row start + w), as doubles, in pick order.
void picks(const Columns<double> &src, std::span<const Pick> picks, Index start, Index count, Dest out, Index repeat,
           unsigned threads);

// Standardised column rows.  Row r = w*C + j: the `len` values of feature column j from
// fstart + w, minus their mean, divided by their population standard deviation (an exact 0
// becomes 1); target row r: the `tlen` values of target column j from tstart + w, with
// the same two numbers.  `mean` and `std` receive one entry per row.  `targ` must have
// as many columns as `feat`; `targets.data` may be null to skip the targets.
void normalized(const Columns<double> &feat, Index fstart, Index len, const Columns<double> &targ, Index tstart,
                Index tlen, Index count, Dest rows, Dest targets, double *mean, double *std, unsigned threads);

// Differenced column rows.  Row r = w*C + j: the len - 1 first differences of feature column
// j from fstart + w; target row r: the target values minus the window's last value.  Values
// are computed in V (double or int64) and stored as `out` elements.
template <class V>
void difference(const Columns<V> &feat, Index fstart, Index len, const Columns<V> &targ, Index tstart, Index tlen,
                Index count, Kind out, Dest rows, Dest targets, unsigned threads);

// Differenced, then standardised column rows: the first differences of each row are
// standardised by their own mean and population deviation (0 becomes 1); the targets
// minus the window's last value are standardised with the same two numbers.
void difference_normalized(const Columns<double> &feat, Index fstart, Index len, const Columns<double> &targ,
                           Index tstart, Index tlen, Index count, Dest rows, Dest targets, double *mean, double *std,
                           unsigned threads);

// Ratio rows: row r = w*C + j holds x[k] / x[k-1], k = 1 .. len-1, of feature column j's
// window values.
void ratios(const Columns<double> &feat, Index fstart, Index len, Index count, Dest rows, unsigned threads);

// Target rows divided by the window's last value: target row r = w*C + j divided by
// element fstart + w + len - 1 of feature column j.
void divide_by_last(const Columns<double> &feat, Index fstart, Index len, const Columns<double> &targ, Index tstart,
                    Index tlen, Index count, Dest targets, unsigned threads);

// The first element equal to 0 in elements [start, start + rows) of the columns, or
// {-1, -1}: `row` counted from `start`.
struct Position {
    Index row = -1;
    Index col = -1;
};
Position find_zero(const Columns<double> &src, Index start, Index rows);

// True when none of the n values is NaN or infinite.
bool all_finite(const double *x, std::size_t n);

// Window aggregates: destination row w holds, statistic by statistic, the value of every
// column: mean, median, product, sum, then (when `spread`) the sample standard deviation
// and variance (divisor n - 1).  Missing values are skipped: the sum of none is 0, the
// product 1, the mean, median, deviation and variance of too few values missing.
void aggregate(const Columns<double> &feat, Index start, Index len, Index count, bool spread, Dest out,
               unsigned threads);

}  // namespace zentra::window
