// Forward stretches of window scores and labels: row k of a score table against the rows
// k .. k + W - 1 that follow it (fewer near the end).  Used to spread window scores back
// over the rows the windows cover and to smooth anomaly labels by a vote.
//
// Plain C++ on raw buffers, no global state: callers may run it without the GIL.
#pragma once

#include <cstddef>

namespace zentra::anomaly {

// out[k, j] = mean of the non-NaN values among in[k .. min(k + W - 1, n - 1), j], NaN when
// all of them are NaN.  Each stretch is summed directly in row order (no running sums, so
// no digits are lost on long series): O(n W) time, no memory beyond the output.  Tables
// are row-major with k columns; requires W >= 1.
void forward_stretch_nanmean(const double *in, std::size_t n, std::size_t k, std::size_t W, double *out);

// The forward label vote: rows before the first -1 give 1; from there on row i gives -1
// when at least `cutoff` of the labels i .. min(i + W - 1, n - 1) are -1, else 1.  Running
// count over the stretch, O(n).  Returns false (and writes nothing) when no label is -1.
bool forward_label_vote(const double *labels, std::size_t n, std::size_t W, std::size_t cutoff, double *out);

}  // namespace zentra::anomaly
