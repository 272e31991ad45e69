// The catalogue of window features by name: MAPPING from a feature name to its window
// feature function (or, for the nine names pandas computes itself, to the name), the
// lookup `mapper` and the random draw `get_random_featureset`.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kFunctions = "zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions";

// The feature names in catalogue order.
const char *const kNames[] = {
    "check_single_dimensional_array", "remove_nan_single_dimensional_array", "remove_zero_single_dimensional_array",
    "sum_values", "minimum", "maximum", "kurtosis", "quantile", "calculate_haar_band_features_for_band",
    "get_Haar_Wavelet",
    "get_symbolicaggregation", "mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt",
    "quantile_25", "quantile_75", "quantile_range", "rate_of_change", "sum_of_change", "absoluate_sum_of_change",
    "trend_slop", "abs_energy", "mean_abs_change", "mean_change",
    "mean_second_derivate_central", "count_above_mean", "count_below_mean", "corr_coefficient", "delta_diff",
    "past_value", "fft_coefficient_real", "fft_coefficient_abs", "fft_aggregated_centroid", "fft_aggregated_skew",
    "variance", "last_location_of_maximum", "last_location_of_minimum", "first_location_of_maximum",
    "first_location_of_minimum", "ratio_beyond_r_sigma", "large_standard_deviation", "longest_strike_below_mean",
    "longest_strike_above_mean", "percentage_of_reoccurring_datapoints_to_all_datapoints",
    "percentage_of_reoccurring_values_to_all_values", "sum_of_reoccurring_values", "sum_of_reoccurring_data_points",
    "ratio_unique_value_number_to_time_series_length", "amplitude", "rate_of_cumulative_sum", "mean_variance",
    "autocor_length", "outlier_segment_count", "small_kurtosis",
    "median_abs_dev", "median_buffer_range_percentage", "pair_slope_trend", "flux_percentile_ratio_mid20",
    "flux_percentile_ratio_mid35", "flux_percentile_ratio_mid50", "flux_percentile_ratio_mid65",
    "flux_percentile_ratio_mid80", "percent_difference_flux_percentile", "percent_amplitude",
    "anderson_darling", "g_skew", "cumsum", "quantize", "box_cox", "differencing", "relative_differencing", "logit",
    "ans_combe", "fisher",
    "lumpiness", "stability", "median_crossing_points", "mean_crossing_points", "flat_spots", "high_low_mu",
    "burstiness", "improved_burstiness", "pearson_skewness", "bowley_skewness",
    "histogram_mode", "moments", "mean_outlier_test", "std_outlier_test", "piecewise_aggregate_mean",
    "piecewise_aggregate_median", "p_left", "proportion_values_positive", "proportion_values_zero", "mean_abs_dev",
    "trimmed_mean", "unique_prop", "proportion_within_std_mean", "proportion_within_std_median",
    "coefficient_variation", "mle_gaussian", "mle_uniform", "variance_larger_than_standard_deviation",
    "has_duplicate_max", "has_duplicate_min",
    "has_duplicate", "approximate_entropy", "auto_correlation", "auto_covariance",
    "time_reversal_asymmetry_statistic", "c3", "cid_ce", "ar_coefficient", "symmetry_looking",
    "agg_auto_correlation_var",
    "agg_auto_correlation_median", "agg_auto_correlation_mean", "agg_auto_correlation_std", "energy_ratio_by_chunks",
    "index_mass_quantile", "friedrich_coefficients", "augmented_dickey_fuller_teststat",
    "augmented_dickey_fuller_p_value", "augmented_dickey_fuller_used_lag", "partial_auto_correlation",
    "fft_aggregated_variance", "fft_aggregated_kurtosis", "max_langevin_fixed_point", "petrosian_fd", "katz_fd",
    "perm_entropy", "fft_spectral_entropy", "welch_spectral_entropy", "svd_entropy", "discrete_cosine",
    "normalised_count_above_mean", "normalised_count_below_mean", "sum_log_values", "mode_abs_change",
    "geometric_mean", "count_nan", "z_score", "haar_band_features", "identity", "length",
};

// The names pandas computes itself: MAPPING holds their own text.
const std::string_view kPandasNames[] = {"mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt"};

// Names taken from the functions module without an entry of their own in the map: five
// of the pandas names and the correctly spelt second derivative.
const char *const kAlsoImported[] = {"mean", "median", "std", "count", "skew", "mean_second_derivative_central"};

bool is_pandas_name(std::string_view name) { return std::ranges::find(kPandasNames, name) != std::end(kPandasNames); }

// A drawn name equal to one of the pandas names (names are texts; anything else is not).
bool is_pandas_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) throw py::error_already_set();
    return is_pandas_name(std::string_view(text, static_cast<std::size_t>(size)));
}

std::string function_name(std::string_view key) {
    return key == "absoluate_sum_of_change" ? "absoluate_sum_of_changes" : std::string(key);
}

// `from functions import name`, with the interpreter's error when the name is missing.
py::object import_name(const py::module_ &functions, const std::string &name) {
    if (!zp::has_attr(functions, name.c_str()))
        zp::raise(PyExc_ImportError, "cannot import name '" + name + "' from '" + kFunctions + "'");
    return functions.attr(name.c_str());
}

zp::Globals G;  // MAPPING and random, read at call time

py::object mapper(py::handle name) { return G("MAPPING")[name]; }

py::tuple get_random_featureset(py::handle size) {
    py::list pd_features, np_features;
    if (py::reinterpret_borrow<py::object>(size).not_equal(py::int_(0))) {
        // every key of the map, in map order, built anew for each draw
        py::object drawn = G("random").attr("sample")(py::list(G("MAPPING")), size);
        for (py::handle name : drawn) (is_pandas_name(name) ? pd_features : np_features).append(name);
    }
    auto or_none = [](const py::list &names) { return names.empty() ? py::none() : py::object(names); };
    return py::make_tuple(or_none(pd_features), or_none(np_features));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The catalogue of window features by name: MAPPING, mapper and get_random_featureset.";
    G.bind(m);
    m.attr("random") = zentra::py::import_module("random");

    // Every function the map binds, under its own name, plus the names imported beside them.
    py::module_ functions = zentra::py::import_module(kFunctions);
    py::dict mapping;
    for (const char *key : kNames) {
        if (is_pandas_name(key)) {
            mapping[key] = py::str(key);
            continue;
        }
        const std::string name = function_name(key);
        py::object fn = import_name(functions, name);
        m.attr(name.c_str()) = fn;
        mapping[key] = fn;
    }
    for (const char *name : kAlsoImported) m.attr(name) = import_name(functions, name);
    m.attr("MAPPING") = mapping;

    zp::def(m, "mapper", "(name)", mapper,
            "The entry of MAPPING for `name`: the window feature function, or the name itself for the nine names "
            "pandas computes (mean, max, min, median, std, sum, count, skew, kurt).  KeyError for an unknown name.");
    zp::def(m, "get_random_featureset", "(feature_set_size)", get_random_featureset,
            "Draws `feature_set_size` distinct feature names uniformly, with the process-wide generator of the "
            "standard `random` module (seed it with random.seed for repeatable sets): random.sample of the list of "
            "all 150 keys of MAPPING in map order.  Every function the map binds gives one number, or an array of "
            "a width fixed by the window length, per window.  Returns (pd_features, np_features): the drawn names "
            "that pandas computes and the others, each in draw order, None where a list would be empty.  A size "
            "of 0 (or 0.0) draws nothing and leaves the generator untouched; sizes above 150 or below 0 raise the "
            "ValueError of random.sample.");
}
