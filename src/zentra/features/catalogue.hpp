// The window feature catalogue: one function per feature of one window column.
//
// NaN propagates through the arithmetic unless a feature says otherwise; order
// statistics of a window holding NaN are NaN.  Features that need the Fourier
// transform, the discrete cosine transform or a statistical test are computed by the
// Python-side module with numpy / SciPy / statsmodels and are not here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zentra/features/window_stats.hpp"

namespace zentra::features {

// ---- array helpers (one number per window; the values that are not NaN are pd_count) ----------
std::int64_t count_not_zero(Values x);  // values unequal to 0 (NaN counts, -0.0 does not)

// ---- location and spread --------------------------------------------------------------------
double amplitude(Values x);                       // (max - min) / 2
double ratio_beyond_r_sigma(Values x, double r);  // share with |x - mean| > r * std (ddof 0)
bool large_standard_deviation(Values x, double r);
std::int64_t longest_strike(Values x, bool above);
double median_abs_dev(Values x);
double mean_abs_dev(Values x);
double median_buffer_range_percentage(Values x, double fraction);
double pair_slope_trend(Values x, std::int64_t n_pairs);
double flux_percentile_ratio(Values x, double middle);  // middle share in percent, e.g. 20
double percent_difference_flux_percentile(Values x);
double percent_amplitude(Values x);
double g_skew(Values x);
double high_low_mu(Values x);
double burstiness(Values x);
double improved_burstiness(Values x);
double pearson_skewness(Values x);
double bowley_skewness(Values x);
double histogram_mode(Values x, std::int64_t n_bins);
std::vector<double> moments(Values x);  // mean and the central moments of order 2, 3, 4
double outlier_test(Values x, double percent, bool spread);
double p_left(Values x, double th);
double proportion(Values x, int what);  // 1: > 0, 0: == 0
double trimmed_mean(Values x, double proportion);
double unique_ratio(Values x);
double proportion_within_std(Values x, bool around_median);
double coefficient_variation(Values x);
double mean_variance(Values x);  // variance / mean
std::int64_t outlier_segment_count(Values x, double r);
double anderson_darling(Values x);

// ---- recurrence -----------------------------------------------------------------------------
double percentage_of_reoccurring_datapoints(Values x);
double sum_of_reoccurring_values(Values x);
double sum_of_reoccurring_data_points(Values x);
bool has_duplicate(Values x);
bool has_duplicate_extreme(Values x, bool maximum);
double mode_abs_change(Values x);

// ---- transforms (one output value per input value, or per difference) ------------------------
std::vector<double> cumsum(Values x);
std::vector<double> quantize(Values x, std::int64_t n_bins);
std::vector<double> differencing(Values x, std::int64_t lag);
std::vector<double> relative_differencing(Values x);
std::vector<double> logit(Values x);
std::vector<double> anscombe(Values x);
std::vector<double> fisher(Values x);
std::vector<double> z_score(Values x);
double rate_of_cumulative_sum(Values x);
double sum_log_values(Values x);
double geometric_mean(Values x);

// ---- tiles and crossings --------------------------------------------------------------------
double tile_variance(Values x, std::int64_t width, bool of_variances);  // lumpiness / stability
std::int64_t crossing_points(Values x, bool around_median);
std::int64_t flat_spots(Values x, std::int64_t n_bins);
std::vector<double> piecewise_aggregate(Values x, std::int64_t n_segments, bool median);

// ---- dependence over time -------------------------------------------------------------------
double auto_covariance(Values x, std::int64_t lag);
double auto_correlation(Values x, std::int64_t lag);
std::vector<double> auto_correlations(Values x, std::int64_t max_lag);  // lags 1 .. max_lag
double partial_auto_correlation(Values x, std::int64_t lag);
std::int64_t autocor_length(Values x);
double time_reversal_asymmetry(Values x, std::int64_t lag);
double c3(Values x, std::int64_t lag);
double cid_ce(Values x, bool normalize);
std::vector<double> ar_coefficient(Values x, std::int64_t order);
bool symmetry_looking(Values x, double r);
std::vector<double> energy_ratio_by_chunks(Values x, std::int64_t segments);
double index_mass_quantile(Values x, double q);
std::vector<double> friedrich_coefficients(Values x, std::int64_t m, std::int64_t r);
double max_langevin_fixed_point(Values x, std::int64_t m, std::int64_t r);
double approximate_entropy(Values x, std::int64_t m, double r);
double perm_entropy(Values x, std::int64_t order, std::int64_t delay, bool normalize);
double svd_entropy(Values x, std::int64_t order, std::int64_t delay, bool normalize);
double petrosian_fd(Values x);
double katz_fd(Values x);
// Moments of the spectrum seen as a distribution over frequency bins: 0 centroid,
// 1 variance, 2 skewness, 3 kurtosis.
double spectrum_moment(std::span<const double> magnitudes, int which);
// Shannon entropy (bits) of the normalised power values.
double spectral_entropy(std::span<const double> power);

// ---- Haar wavelet -----------------------------------------------------------------------------
// Full Haar decomposition with symmetric extension: the approximation of the deepest
// level first, then the details from the deepest level up to level 1.
std::vector<std::vector<double>> haar_decomposition(Values x);
// The twelve statistics of one band: entropy, zero crossings, mean crossings, the 5th,
// 25th, 75th and 95th percentiles, median, mean, std, var and the mean absolute value.
std::vector<double> haar_band_statistics(Values band);
std::vector<double> haar_features(Values x);  // the band statistics of every band, in order

}  // namespace zentra::features
