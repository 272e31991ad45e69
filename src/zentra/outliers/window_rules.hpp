// The window rules of the sliding-window outlier filters: each judges one window of
// one column (values in row order, NaN marking a missing value) and reports the
// positions within the window of the values it finds to be outliers.
//
// Every rule decides as the array library's steps it reproduces: medians, linear
// percentiles, NaN-skipping means and deviations (pairwise sums in the library's order)
// and uniform histogram bins are computed bit for bit as that library computes them,
// since the rules' decisions turn on equalities at fences and thresholds.  A missing
// value is never an outlier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace zentra::outliers {

using Values = std::span<const double>;
using Positions = std::vector<std::int64_t>;

// What a rule reports for one window.
enum class Outcome {
    none,     // no value: the window contributes nothing
    flagged,  // the positions written (possibly none)
    library,  // the window needs the array library itself (the caller runs it)
};

// Reusable buffers of one thread.
struct Scratch {
    std::vector<double> kept, work, more, edges;
    std::vector<std::int64_t> kept_at, counts;
    std::vector<double> critical;  // Grubbs critical values by count, NaN until computed
    int critical_test = -1;
    double critical_alpha = 0.0;
    std::vector<double> cos_t, sin_t;  // twiddles of an n-point transform
    std::size_t twiddle_n = 0;
    std::vector<double> re, im, removed_re, removed_im;
    std::vector<std::size_t> removed, removed_at;
    double tail_threshold = std::numeric_limits<double>::quiet_NaN();  // the threshold z_cut belongs to
    double z_cut = 0.0;  // where the tail probability crosses tail_threshold
    // Where the window being judged lies, set by the column scan (column index, first row,
    // stride): the sorted non-NaN values of a window's second half serve the next window of
    // the same column as its first half.  `column` is npos outside a scan.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t column = npos, start = 0, stride = 0;
    std::size_t cached_column = npos, cached_start = 0;
    std::vector<double> cached, half;
};

// The window's non-NaN values in ascending order, into s.work (s.kept and s.kept_at as
// split_kept leaves them).
void sorted_kept(Values window, Scratch &s);

// Splits the window into the positions and values of its non-NaN entries.
void split_kept(Values window, Scratch &s);

// ---- order statistics in the array library's arithmetic -------------------------------

// Median: the middle value, or (a + b) / 2 of the two middle values; NaN when a value is
// NaN or the span is empty.  `buf` is reordered.
double median_inplace(std::span<double> buf);
// Linear percentile of sorted values at q in [0, 1]: virtual index (n - 1) q,
// interpolated two-sided as the library does (exact at both ends).
double percentile_sorted(std::span<const double> sorted, double q);
// Sum in the library's pairwise order.
double pairwise_sum(Values x);

// ---- rules --------------------------------------------------------------------------

// Median absolute deviation: values whose |x - median| / MAD is strictly above
// `threshold`; no value for an all-NaN window or a MAD that is not above 0.
Outcome median_rule(Values window, double threshold, Positions &out, Scratch &s);

// Quartile fences q25 - k iqr and q75 + k iqr (inclusive); no value for an all-NaN window.
Outcome iqr_rule(Values window, double threshold, Positions &out, Scratch &s);

// One-sided normal tail probability 0.5 erfc(|x - mean| / std / sqrt 2) of each value,
// flagged when at most `threshold`.  Mean and deviation are the NaN-skipping ones of the
// library.  A window whose kept values are all equal (or whose deviation is 0) flags
// nothing; the result is always `flagged`.
Outcome gaussian_rule(Values window, double threshold, Positions &out, Scratch &s);
double normal_tail(double x, double mean, double std);
// The NaN-skipping mean and population deviation (NaN when no value is kept).
struct MeanStd {
    double mean, std;
};
MeanStd nan_mean_std(Values window, Scratch &s);

// Histogram rule over uniform bins: `bins` >= 1 equal bins, or 0 for the "auto" width
// rule.  A window holding an infinite value, or whose bin count is too large to build
// here, reports `library`.
Outcome histogram_rule(Values window, std::int64_t bins, double threshold, Positions &out, Scratch &s);
// Bin edges and counts of the kept values (empty when the library must decide); exposed
// for tests.
bool uniform_histogram(Values kept, std::int64_t bins, std::vector<double> &edges, std::vector<std::int64_t> &counts,
                       Scratch &s);

// Spectral rule: remove the `components` strongest coefficients (by |real part|, ties
// included) of the window's discrete Fourier transform, rebuild, and flag the values whose
// magnitude exceeds the rebuilt window's largest magnitude.  With `scale` the kept values
// are standardised first and each acts as its own one-value transform.  No value when
// components <= 0, no value is kept, or the kept values are all equal.
Outcome fft_rule(Values window, std::int64_t components, bool scale, Positions &out, Scratch &s);
// Coefficients of the n-point transform of real values; coefficient n - k is the exact
// conjugate of coefficient k.
void real_dft(Values x, std::vector<double> &re, std::vector<double> &im);

// Iterative Grubbs test at significance `alpha` (0 < alpha < 1): positions into the kept
// values, in the order found.  `test`: 0 two-sided, 1 smallest value, 2 largest value.
// Fewer than three values or no spread end the test.
enum class GrubbsTest { two_sided = 0, min = 1, max = 2 };
Outcome grubbs_rule(Values window, GrubbsTest test, double alpha, Positions &out, Scratch &s);
// Positions into `values` found by the iterative test (no NaN expected).
Positions grubbs_indices(Values values, GrubbsTest test, double alpha, Scratch &s);
// (n - 1) / sqrt(n) * sqrt(t^2 / (n - 2 + t^2)), t the upper alpha/(2n) (two-sided) or
// alpha/n point of Student's t with n - 2 degrees of freedom.
double grubbs_critical(std::size_t n, GrubbsTest test, double alpha);

}  // namespace zentra::outliers
