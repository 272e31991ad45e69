// The catalogue of window features by name: MAPPING from a feature name to its window
// feature function (or, for the nine names pandas computes itself, to the name), the
// lookup `mapper` and the random draw `get_random_featureset`.
#include <string>
#include <vector>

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

const char *const kPandasNames[] = {"mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt"};

// Array helpers of the catalogue: their results are the window itself or a data-dependent
// part of it, never a feature of fixed width, so a random feature set leaves them out.
const char *const kArrayHelpers[] = {"check_single_dimensional_array", "remove_nan_single_dimensional_array",
                                     "remove_zero_single_dimensional_array"};

// Names taken from the functions module without an entry of their own in the map.
const char *const kAlsoImported[] = {"mean_second_derivative_central"};

template <size_t N>
bool contains(const char *const (&list)[N], const std::string &name) {
    for (const char *s : list)
        if (name == s) return true;
    return false;
}

std::string function_name(const std::string &key) {
    return key == "absoluate_sum_of_change" ? "absoluate_sum_of_changes" : key;
}

py::object import_name(const py::module_ &functions, const std::string &name) {
    if (!py::hasattr(functions, name.c_str())) {
        std::string msg = "cannot import name '" + name + "' from '" + kFunctions + "'";
        PyErr_SetString(PyExc_ImportError, msg.c_str());
        throw py::error_already_set();
    }
    return functions.attr(name.c_str());
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The catalogue of window features by name: MAPPING, mapper and get_random_featureset.";
    m.attr("random") = py::module_::import("random");

    py::module_ functions = py::module_::import(kFunctions);
    // Every function the map binds, under its own name, plus the names imported beside them.
    for (const char *key : kNames) {
        if (contains(kPandasNames, key) && std::string(key) != "mean" && std::string(key) != "median" &&
            std::string(key) != "std" && std::string(key) != "count" && std::string(key) != "skew")
            continue;
        std::string name = function_name(key);
        m.attr(name.c_str()) = import_name(functions, name);
    }
    for (const char *name : kAlsoImported) m.attr(name) = import_name(functions, name);

    py::dict mapping;
    for (const char *key : kNames) {
        if (contains(kPandasNames, key)) mapping[key] = py::str(key);
        else mapping[key] = m.attr(function_name(key).c_str());
    }
    m.attr("MAPPING") = mapping;

    py::object module = m;
    zp::def(
        m, "mapper", "(name)",
        [module](py::object name) -> py::object {
            py::object table = module.attr("MAPPING");
            PyObject *v = PyObject_GetItem(table.ptr(), name.ptr());
            if (!v) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(v);
        },
        "The entry of MAPPING for `name`: the window feature function, or the name itself for the nine names "
        "pandas computes (mean, max, min, median, std, sum, count, skew, kurt).  KeyError for an unknown name.");

    zp::def(
        m, "get_random_featureset", "(feature_set_size)",
        [module](py::object size) -> py::object {
            py::list drawn;
            int nonzero = PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_NE);
            if (nonzero < 0) throw py::error_already_set();
            if (nonzero) {
                py::list population;
                for (py::handle key : py::dict(module.attr("MAPPING")).attr("keys")())
                    if (!contains(kArrayHelpers, key.cast<std::string>())) population.append(key);
                drawn = module.attr("random").attr("sample")(population, size);
            }
            py::list pd_features, np_features;
            for (py::handle name : drawn) {
                if (contains(kPandasNames, name.cast<std::string>())) pd_features.append(name);
                else np_features.append(name);
            }
            py::object pd = pd_features.empty() ? py::none() : py::object(pd_features);
            py::object np = np_features.empty() ? py::none() : py::object(np_features);
            return py::make_tuple(pd, np);
        },
        "Draws `feature_set_size` distinct feature names uniformly, with the process-wide generator of the "
        "standard `random` module (seed it with random.seed for repeatable sets), from the names of MAPPING in "
        "catalogue order, leaving out the three array helpers (check_single_dimensional_array, "
        "remove_nan_single_dimensional_array, remove_zero_single_dimensional_array), whose results are not "
        "features of a fixed width.  Returns (pd_features, np_features): the drawn names that pandas computes "
        "and the others, each in draw order, None where a list would be empty.");
}
