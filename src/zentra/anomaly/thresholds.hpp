// Threshold kernels of the anomaly pipelines: one cut value from a vector of anomaly
// scores (standard deviation, median absolute deviation, percentile, maximum, Gaussian
// upper quantile, the repeated two-sided Grubbs test, Otsu's histogram split) and the
// per-column statistics of a score table.
//
// The reductions follow the array library's arithmetic (pairwise sums, population
// deviation, linear percentiles, its uniform histogram bins), so results agree with it
// to the last bits or nearly so.  Nothing here allocates Python objects or reads global
// state: every function may run without the GIL, on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zentra::anomaly {

using Scores = std::span<const double>;

// The non-NaN values, in their order.
std::vector<double> without_nan(Scores x);

// Mean and population standard deviation (divisor n) in numpy's order: the pairwise sum
// over n, then the pairwise sum of the squared deviations over n.  NaN for no value.
struct MeanStd {
    double mean, std;
};
MeanStd population_mean_std(Scores x);

// mean + threshold * std of the non-NaN values (NaN when there are none).
double std_threshold(Scores x, double threshold);

// median + (threshold * MAD) / 0.6745 of the non-NaN values, MAD the unscaled median of
// |x - median| (NaN when there are none).
double mad_threshold(Scores x, double threshold);

// Linear percentile at `percent` (0 to 100) of the values: NaN-skipping (`skip_nan`) or
// NaN-propagating.  The level is divided by 100 first, as the library does.  NaN when no
// value is left.  Requires 0 <= percent <= 100 (callers report the library's error).
double linear_percentile(Scores x, double percent, bool skip_nan);

// The largest non-NaN value (NaN when every value is NaN).  Requires a non-empty span.
double nan_max(Scores x);

// The standard normal quantile whose upper-tail probability is c: erfc_inv(2c) * sqrt 2;
// +inf at 0, -inf at 1, NaN outside [0, 1] or for NaN.
double normal_upper_quantile(double c);

// mean + z(c) * std of the non-NaN values.
double qfunction_threshold(Scores x, double confidence_score);

// ---- Grubbs test

// G = max |y - mean| / std (population deviation) and the position of the first value
// at that distance; a NaN distance counts as the largest (its first position wins), so a
// NaN anywhere gives G NaN.  Requires a non-empty span.
struct GrubbsStat {
    double g;
    std::size_t index;
};
GrubbsStat grubbs_stat(Scores y);

// The two-sided critical value ((n - 1) |t|) / (sqrt n sqrt(n - 2 + t^2)), t the quantile
// of Student's t with n - 2 degrees of freedom at 1 - alpha / (2n).  NaN where the
// quantile is undefined (n <= 2, a probability outside [0, 1]).  Requires n != 0.
double grubbs_critical(double n, double alpha);

// The critical value from the four-term Cornish-Fisher expansion of the t quantile
// around the normal one (for n >= 1002 and tails alpha / (2n) from 1e-12 to 1e-2, within
// 1e-8 of the exact value): the repeated test decides by it unless G lies within 1e-6 of
// it, where it takes the exact value.
double grubbs_critical_expansion(double n, double alpha);

// The repeated test: at most `max_outliers` passes, each removing the value farthest from
// the mean while G > Gc(n, alpha); then the running-maximum scan of what is left (the
// first value, then each later one strictly greater).  `index` is the position in `v` of
// the value found, `removed` the number of removals.  Only the candidates of both ends
// (max_outliers + 1 each) are selected, and sorted in blocks as the passes reach them; the
// mean and deviation come from running sums in extended precision, so the cost is O(n)
// plus O(1) per pass (O(n log n) at most).  Requires a non-empty span.
struct GrubbsResult {
    std::size_t index;
    std::size_t removed;
};
GrubbsResult grubbs_threshold(Scores v, double alpha, std::int64_t max_outliers);

// ---- Otsu

// numpy's histogram with `bins` equal bins over the automatic range (min to max, widened
// by 0.5 on both sides when they are equal, [0, 1] for no value): n + 1 edges from
// linspace, half-open bins with the last one closed.  False when the range is not
// finite (the caller reports it with `first` and `last`).
struct Histogram {
    std::vector<double> edges;
    std::vector<std::int64_t> counts;
    double first = 0.0, last = 0.0;
};
bool uniform_histogram(Scores x, std::int64_t bins, Histogram &h);

// The index k of the winning cut of Otsu's method over bin counts and centres (numpy's
// argmax rule over the between-class variances: the first maximum, a NaN beating every
// number), or -1 when there are fewer than two bins.
std::ptrdiff_t otsu_cut(std::span<const std::int64_t> counts, std::span<const double> centres);

// The bin centres (e_i + e_{i+1}) / 2 of a histogram's edges.
std::vector<double> bin_centres(std::span<const double> edges);

// ---- statistics of a score table (n rows, k columns, row-major)

// Column means and population deviations ignoring NaN (NaN for a column without a value).
void column_mean_std(const double *s, std::size_t n, std::size_t k, double *mean, double *std);
// Column medians (NaN for a column holding NaN) and the median over the rows of the
// squared distances sum_j (s_ij - median_j)^2.
double column_medians_and_spread(const double *s, std::size_t n, std::size_t k, double *median);

// Number of distinct values (all NaN counted as one), counting stops above `limit`.
std::size_t distinct_values(Scores x, std::size_t limit);

}  // namespace zentra::anomaly
