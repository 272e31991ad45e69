// Anomaly scores of residual tables: the score functions of the time-series anomaly
// utilities and the segment painting of contextual anomalies.
//
// An error table has n rows (time points, in time order) and k columns, row-major.  A row
// is valid when none of its columns is NaN; the leading rows of a training error table
// are NaN (no forecast there).  Every score function returns one score and one threshold
// per row; an invalid row scores NaN (so it is never labelled anomalous) and is left out
// of the rolling statistics of later rows: each window holds the last `window` valid rows
// before the scored row (the chi-square scale: every earlier valid row).  A row with fewer
// than two earlier valid rows scores NaN.
//
// Plain C++ on raw buffers, no global state: callers may run it without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zentra::anomaly {

struct ErrorTable {
    const double *data;
    std::size_t rows, cols;
    double at(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};

// Chi-square statistic of each row: sum_j (e_ij - mean_j)^2 / max(var_j, 1e-10), mean_j the
// column mean of the last `window` valid rows before it (of every earlier valid row when
// window is 0) and var_j the population variance of every earlier valid row; threshold
// the given constant on every row.
void chi_square_scores(ErrorTable e, std::size_t window, double threshold, double *score, double *thr);

// Q-score: the row mean s_i against the Gaussian upper quantile at tail probability `tail`
// of the trailing window of earlier row means, mean + z(tail) * std (population); the
// window_scores rule with the factor z(tail).
void q_scores(ErrorTable e, std::size_t window, double tail, double *score, double *thr);

// Row means s_i scored against the trailing window of earlier row means: the score is
// s_i, the threshold mean + threshold * std (population) of the window.
void window_scores(ErrorTable e, std::size_t window, double threshold, double *score, double *thr);

// Row means against exponentially weighted statistics of the earlier valid rows
// (alpha = 2 / (window + 1)): the threshold is m + threshold * sqrt(v), m and v the
// weighted mean and variance before the row.
void adaptive_window_scores(ErrorTable e, std::size_t window, double threshold, double *score, double *thr);

// Contextual anomaly segments: the z value of each valid row's mean against its trailing
// window (std floored at 1e-10); maximal runs of consecutive rows with z > threshold form
// segments (first row, last row, both included; score the largest z of the run).
struct Segment {
    std::int64_t first, last;
    double score;
};
std::vector<Segment> contextual_segments(ErrorTable e, std::size_t window, double threshold);

// Writes each segment's score over rows first..last (both included) of a column of n
// values, in order (a later segment overwrites an earlier one), clipped to 0..n-1; a
// segment whose first row lies after its last covers nothing.  Bounds may be fractional:
// the rows covered are the integers between them.  NaN bounds cover nothing.
void paint_segments(std::span<const double> first, std::span<const double> last, std::span<const double> score,
                    double *column, std::size_t n);

}  // namespace zentra::anomaly
