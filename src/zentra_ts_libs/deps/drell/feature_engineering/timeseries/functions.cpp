// The window feature functions: one function per feature of the values of one window
// column (a pandas Series, a numpy array or a list, oldest value first; positions only,
// index labels play no part).  Each returns one number, or an array whose length
// depends only on the window length.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "zentra/features/catalogue.hpp"
#include "zentra/features/window_stats.hpp"
#include "zentra/py/catalogue.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/window_functions.hpp"
#include "zentra/py/window_values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace fe = zentra::features;
namespace wf = zentra::py::window_functions;

namespace {

using fe::Values;

const char *const kValues = "x : the values of one window column (Series, array or list), oldest first.";

// Documentation: a leading line feed, the one-line description, then the details.
std::string doc(const std::string &summary, const std::string &details = {}) {
    std::string d = "\n" + summary + "\n\nParameters\n----------\n" + kValues;
    if (!details.empty()) d += "\n" + details;
    return d;
}

std::int64_t as_int(py::handle v, const char *name) { return zp::as_integer(v, name); }

py::object num(double v) { return py::float_(v); }

// Registration helpers for the one-argument features.
template <class F>
void real(py::module_ &m, const char *name, const std::string &d, F f) {
    zp::def(m, name, "(x)", [f](py::object x) { return num(f(zp::window_values(x).values)); }, d);
}
template <class F>
void whole(py::module_ &m, const char *name, const std::string &d, F f) {
    zp::def(m, name, "(x)", [f](py::object x) { return py::int_(f(zp::window_values(x).values)); }, d);
}
template <class F>
void truth(py::module_ &m, const char *name, const std::string &d, F f) {
    zp::def(m, name, "(x)", [f](py::object x) { return py::bool_(f(zp::window_values(x).values)); }, d);
}
template <class F>
void series(py::module_ &m, const char *name, const std::string &d, F f) {
    zp::def(m, name, "(x)", [f](py::object x) { return py::object(zp::to_array(f(zp::window_values(x).values))); },
            d);
}

// The Haar feature list with its two crossing counts per band as integers.
py::list haar_list(const std::vector<double> &v) {
    py::list out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::size_t pos = i % 12;
        if ((pos == 1 || pos == 2) && !std::isnan(v[i])) out.append(py::int_(static_cast<std::int64_t>(v[i])));
        else out.append(py::float_(v[i]));
    }
    return out;
}

py::module_ &np() {
    static py::module_ *mod = new py::module_(py::module_::import("numpy"));  // leaked on purpose
    return *mod;
}

py::object rfft(const zp::WindowValues &w) { return np().attr("fft").attr("rfft")(w.data); }

std::vector<double> to_vector(py::handle a) {
    py::array_t<double, py::array::c_style | py::array::forcecast> arr(py::reinterpret_borrow<py::object>(a));
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

double spectrum_feature(py::object x, int which) {
    zp::WindowValues w = zp::window_values(x);
    if (w.size() == 0) return fe::kNaN;
    std::vector<double> mag = to_vector(np().attr("abs")(rfft(w)));
    return fe::spectrum_moment(mag, which);
}

// statsmodels' augmented Dickey-Fuller test; NaN when the test cannot run on the window.
py::object adf_part(py::object x, int part) {
    zp::WindowValues w = zp::window_values(x);
    try {
        py::object adfuller = py::module_::import("statsmodels.tsa.stattools").attr("adfuller");
        py::tuple r = adfuller(w.data);
        return r[static_cast<size_t>(part)];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return num(fe::kNaN);
    }
}

void bind_pandas_names(py::module_ &m) {
    real(m, "mean", doc("Mean of the values that are not NaN (NaN when there are none)."), fe::pd_mean);
    real(m, "median", doc("Median of the values that are not NaN."), fe::pd_median);
    real(m, "std", doc("Sample standard deviation (divisor n - 1) of the values that are not NaN."), fe::pd_std);
    whole(m, "count", doc("Number of values that are not NaN."), fe::pd_count);
    real(m, "skew", doc("Bias-corrected sample skewness of the values that are not NaN (NaN below 3 values)."),
         fe::pd_skew);
    real(m, "sum", doc("Sum of the values that are not NaN (0 when there are none)."), fe::pd_sum);
    real(m, "max", doc("Largest value that is not NaN."), fe::pd_max);
    real(m, "min", doc("Smallest value that is not NaN."), fe::pd_min);
    real(m, "kurt", doc("Bias-corrected sample excess kurtosis of the values that are not NaN (NaN below 4 values)."),
         fe::pd_kurt);
}

void bind_shared(py::module_ &m) {
    using Fn = py::object (*)(py::handle);
    struct Entry {
        const char *name;
        Fn fn;
        const char *summary;
    };
    const Entry entries[] = {
        {"rate_of_change", wf::rate_of_change,
         "Rate of change: (last - first) / n' over the n' values that are not NaN; NaN when n' <= 1."},
        {"sum_of_change", wf::sum_of_change,
         "Sum of the changes between consecutive values that are not NaN; NaN when fewer than two remain."},
        {"absoluate_sum_of_changes", wf::abs_sum_of_change,
         "Sum of the absolute changes between consecutive values that are not NaN; NaN when fewer than two remain."},
        {"trend_slop", wf::trend_slope,
         "Slope of the least-squares line of the values that are not NaN against their positions."},
        {"corr_coefficient", wf::corr_coefficient,
         "Correlation coefficient of the values that are not NaN with their positions."},
        {"abs_energy", wf::abs_energy, "Absolute energy: the sum of the squared values."},
        {"mean_abs_change", wf::mean_abs_change, "Mean of the absolute changes between consecutive values."},
        {"mean_change", wf::mean_change, "Mean of the changes between consecutive values."},
        {"mean_second_derivate_central", wf::mean_second_derivative_central,
         "Mean of the central second differences (x[i-1] - 2 x[i] + x[i+1]) / 2."},
        {"mean_second_derivative_central", wf::mean_second_derivative_central,
         "Mean of the central second differences (x[i-1] - 2 x[i] + x[i+1]) / 2."},
        {"count_above_mean", wf::count_above_mean, "Number of values strictly above the mean."},
        {"count_below_mean", wf::count_below_mean, "Number of values strictly below the mean."},
        {"last_location_of_maximum", wf::last_location_of_maximum,
         "Relative position after the last maximum: (index + 1) / n."},
        {"first_location_of_maximum", wf::first_location_of_maximum,
         "Relative position of the first maximum: index / n."},
        {"delta_diff", wf::delta_diff, "Newest value minus oldest value."},
        {"past_value", wf::past_value, "The oldest value of the window."},
        {"percentage_of_reoccurring_values_to_all_values", wf::percentage_of_reoccurring_values,
         "Share of the values whose value occurs more than once in the window."},
    };
    for (const Entry &e : entries) {
        Fn fn = e.fn;
        zp::def(m, e.name, "(x)", [fn](py::object x) { return fn(x); }, doc(e.summary));
    }
}

void bind_array_helpers(py::module_ &m) {
    zp::def(
        m, "check_single_dimensional_array", "(x)",
        [](py::object x) -> py::object {
            py::object arr = x;
            py::object pandas = py::module_::import("pandas");
            if (py::isinstance(arr, pandas.attr("DataFrame")) || py::isinstance(arr, pandas.attr("Series")))
                arr = arr.attr("to_numpy")();
            if (!py::isinstance<py::array>(arr)) zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0019E", py::tuple());
            if (py::reinterpret_borrow<py::array>(arr).ndim() > 1)
                zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0020E", py::tuple());
            return arr;
        },
        doc("The values as a numpy array of at most one dimension (pandas objects are converted).",
            "Raises ValueError for anything that is not an array, and for more than one dimension."));
    series(m, "remove_nan_single_dimensional_array", doc("The values without their NaN entries, in order."),
           fe::remove_nan);
    series(m, "remove_zero_single_dimensional_array", doc("The values without their zero entries, in order."),
           fe::remove_zero);
}

void bind_haar(py::module_ &m) {
    zp::def(
        m, "calculate_haar_band_features_for_band", "(list_values)",
        [](py::object v) { return haar_list(fe::haar_band_statistics(zp::window_values(v).values)); },
        "\nTwelve statistics of one wavelet band.\n\nParameters\n----------\nlist_values : the coefficients of "
        "the band.\n\nReturns the list [entropy, zero crossings, mean crossings, 5th, 25th, 75th and 95th "
        "percentiles, median, mean, std, var, mean absolute value].");
    const std::string haar_doc = doc(
        "Haar wavelet band features: the twelve band statistics of every band of the full Haar decomposition.",
        "Bands in order: the deepest approximation, then the details from the deepest level up.");
    zp::def(m, "get_Haar_Wavelet", "(x)", [](py::object x) { return haar_list(fe::haar_features(zp::window_values(x).values)); },
            haar_doc);
    zp::def(m, "haar_band_features", "(x)",
            [](py::object x) { return haar_list(fe::haar_features(zp::window_values(x).values)); }, haar_doc);
    series(m, "wavelet_feature_haar",
           doc("Haar wavelet coefficients: the full decomposition, deepest approximation first, then the details."),
           [](Values x) {
               std::vector<double> out;
               for (auto &band : fe::haar_decomposition(x)) out.insert(out.end(), band.begin(), band.end());
               return out;
           });
}

void bind_symbolic(py::module_ &m) {
    zp::def(
        m, "get_symbolicaggregation", "(x, n_bins=5, encode='ordinal', strategy='quantile', return_trained_bins=False)",
        [](py::object x, py::object n_bins, py::object encode, py::object strategy, bool return_bins) -> py::object {
            std::string e = py::isinstance<py::str>(encode) ? encode.cast<std::string>() : std::string();
            if (e != "onehot" && e != "onehot-dense" && e != "ordinal")
                zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0406E", py::make_tuple(py::repr(encode)));
            zp::WindowValues w = zp::window_values(x);
            py::object kbins = py::module_::import("sklearn.preprocessing")
                                   .attr("KBinsDiscretizer")(py::arg("n_bins") = n_bins, py::arg("encode") = "ordinal",
                                                             py::arg("strategy") = strategy);
            py::object column = w.data.attr("reshape")(-1, 1);
            py::object symbols = kbins.attr("fit_transform")(column).attr("ravel")();
            if (return_bins) return py::make_tuple(symbols, kbins);
            return symbols;
        },
        doc("Symbolic aggregation: the bin number of every value, bins learned from the values.",
            "n_bins : number of bins (2 or more).\nencode : 'onehot', 'onehot-dense' or 'ordinal'; the symbols are "
            "the bin numbers (the position of the hot column) in every case, one per value.\nstrategy : how the bin "
            "edges are chosen ('uniform', 'quantile' or 'kmeans').\nreturn_trained_bins : also return the fitted "
            "binning, whose inverse_transform maps a column of symbols back to values."));
    zp::def(
        m, "piecewise_aggregate_mean", "(x, n_segments=5)",
        [](py::object x, py::object k) {
            return zp::to_array(fe::piecewise_aggregate(zp::window_values(x).values, as_int(k, "n_segments"), false));
        },
        doc("Piecewise aggregate approximation: the means of n_segments consecutive blocks of n // n_segments "
            "values (the remainder at the end is left out; NaN for blocks of no value)."));
    zp::def(
        m, "piecewise_aggregate_median", "(x, n_segments=5)",
        [](py::object x, py::object k) {
            return zp::to_array(fe::piecewise_aggregate(zp::window_values(x).values, as_int(k, "n_segments"), true));
        },
        doc("The medians of n_segments consecutive blocks of n // n_segments values."));
}

void bind_spectral(py::module_ &m) {
    zp::def(
        m, "fft_coefficient_real", "(x)",
        [](py::object x) {
            zp::WindowValues w = zp::window_values(x);
            return np().attr("ascontiguousarray")(rfft(w).attr("real"));
        },
        doc("Real parts of the Fourier coefficients of the values (n // 2 + 1 of them)."));
    zp::def(
        m, "fft_coefficient_abs", "(x)",
        [](py::object x) { return np().attr("abs")(rfft(zp::window_values(x))); },
        doc("Magnitudes of the Fourier coefficients of the values (n // 2 + 1 of them)."));
    const char *moments[] = {"fft_aggregated_centroid", "fft_aggregated_variance", "fft_aggregated_skew",
                             "fft_aggregated_kurtosis"};
    const char *texts[] = {"Centroid of the Fourier magnitude spectrum seen as a distribution over frequency bins.",
                           "Variance of the Fourier magnitude spectrum seen as a distribution over frequency bins.",
                           "Skewness of the Fourier magnitude spectrum seen as a distribution over frequency bins.",
                           "Kurtosis (not in excess) of the Fourier magnitude spectrum seen as a distribution over "
                           "frequency bins."};
    for (int k = 0; k < 4; ++k)
        zp::def(m, moments[k], "(x)", [k](py::object x) { return num(spectrum_feature(x, k)); }, doc(texts[k]));
    zp::def(
        m, "fft_spectral_entropy", "(x)",
        [](py::object x) {
            zp::WindowValues w = zp::window_values(x);
            if (w.size() == 0) return num(fe::kNaN);
            py::object mag = np().attr("abs")(rfft(w));
            return num(fe::spectral_entropy(to_vector(mag.attr("__pow__")(2))));
        },
        doc("Shannon entropy (bits) of the normalised Fourier power spectrum."));
    zp::def(
        m, "welch_spectral_entropy", "(x)",
        [](py::object x) {
            zp::WindowValues w = zp::window_values(x);
            if (w.size() < 2) return num(fe::kNaN);
            py::tuple r = py::module_::import("scipy.signal")
                              .attr("welch")(w.data, py::arg("nperseg") = std::min<std::size_t>(w.size(), 256));
            return num(fe::spectral_entropy(to_vector(r[1])));
        },
        doc("Shannon entropy (bits) of the normalised Welch power spectral density."));
    zp::def(
        m, "discrete_cosine", "(x)",
        [](py::object x) -> py::object {
            zp::WindowValues w = zp::window_values(x);
            if (w.size() == 0) return zp::to_array({});
            return py::module_::import("scipy.fft").attr("dct")(w.data);
        },
        doc("Discrete cosine transform (type II) of the values (n coefficients)."));
}

void bind_tests(py::module_ &m) {
    zp::def(m, "augmented_dickey_fuller_teststat", "(x)", [](py::object x) { return adf_part(x, 0); },
            doc("Test statistic of the augmented Dickey-Fuller test (NaN when the window is too short)."));
    zp::def(m, "augmented_dickey_fuller_p_value", "(x)", [](py::object x) { return adf_part(x, 1); },
            doc("p-value of the augmented Dickey-Fuller test (NaN when the window is too short)."));
    zp::def(m, "augmented_dickey_fuller_used_lag", "(x)", [](py::object x) { return adf_part(x, 2); },
            doc("Number of lags the augmented Dickey-Fuller test used (NaN when the window is too short)."));
    real(m, "anderson_darling", doc("Anderson-Darling statistic of the values against a normal distribution."),
         fe::anderson_darling);
    zp::def(
        m, "box_cox", "(x, lmbda=None)",
        [](py::object x, py::object lmbda) -> py::object {
            zp::WindowValues w = zp::window_values(x);
            py::object boxcox = py::module_::import("scipy.stats").attr("boxcox");
            if (lmbda.is_none()) return py::tuple(boxcox(w.data))[0];
            return boxcox(w.data, py::arg("lmbda") = lmbda);
        },
        doc("Box-Cox transform of the (positive) values; lmbda None estimates the exponent by maximum likelihood."));
}

void bind_statistics(py::module_ &m) {
    real(m, "sum_values", doc("Sum of the values."), fe::sum);
    real(m, "minimum", doc("Smallest value (NaN when a value is NaN)."), [](Values x) {
        return x.empty() || fe::has_nan(x) ? fe::kNaN : *std::min_element(x.begin(), x.end());
    });
    real(m, "maximum", doc("Largest value (NaN when a value is NaN)."), [](Values x) {
        return x.empty() || fe::has_nan(x) ? fe::kNaN : *std::max_element(x.begin(), x.end());
    });
    real(m, "kurtosis", doc("Excess kurtosis of the values, m4 / m2^2 - 3 (population moments)."),
         fe::kurtosis_biased);
    real(m, "small_kurtosis", doc("Bias-corrected excess kurtosis for small samples (NaN below 4 values)."),
         fe::pd_kurt);
    real(m, "variance", doc("Population variance of the values (divisor n)."), [](Values x) { return fe::variance(x, 0); });
    zp::def(m, "quantile", "(x, q=0.5)",
            [](py::object x, double q) { return num(fe::quantile(zp::window_values(x).values, q)); },
            doc("Quantile q (0 to 1) of the values, linear interpolation between order statistics."));
    real(m, "quantile_25", doc("First quartile of the values."), [](Values x) { return fe::quantile(x, 0.25); });
    real(m, "quantile_75", doc("Third quartile of the values."), [](Values x) { return fe::quantile(x, 0.75); });
    real(m, "quantile_range", doc("Interquartile range: third quartile minus first quartile."),
         [](Values x) { return fe::quantile(x, 0.75) - fe::quantile(x, 0.25); });
    real(m, "last_location_of_minimum", doc("Relative position after the last minimum: (index + 1) / n."),
         fe::last_location_of_minimum);
    real(m, "first_location_of_minimum", doc("Relative position of the first minimum: index / n."),
         fe::first_location_of_minimum);
    zp::def(m, "ratio_beyond_r_sigma", "(x, r=2.0)",
            [](py::object x, double r) { return num(fe::ratio_beyond_r_sigma(zp::window_values(x).values, r)); },
            doc("Share of the values farther than r standard deviations from the mean."));
    zp::def(m, "large_standard_deviation", "(x, r=0.25)",
            [](py::object x, double r) { return py::bool_(fe::large_standard_deviation(zp::window_values(x).values, r)); },
            doc("Whether the standard deviation exceeds r times the range (max - min)."));
    whole(m, "longest_strike_below_mean", doc("Length of the longest run of consecutive values below the mean."),
          [](Values x) { return fe::longest_strike(x, false); });
    whole(m, "longest_strike_above_mean", doc("Length of the longest run of consecutive values above the mean."),
          [](Values x) { return fe::longest_strike(x, true); });
    real(m, "percentage_of_reoccurring_datapoints_to_all_datapoints",
         doc("Share of the distinct values that occur more than once."), fe::percentage_of_reoccurring_datapoints);
    real(m, "sum_of_reoccurring_values", doc("Sum of the distinct values that occur more than once, each once."),
         fe::sum_of_reoccurring_values);
    real(m, "sum_of_reoccurring_data_points", doc("Sum of all values whose value occurs more than once."),
         fe::sum_of_reoccurring_data_points);
    real(m, "ratio_unique_value_number_to_time_series_length",
         doc("Number of distinct values divided by the number of values."), fe::unique_ratio);
    real(m, "unique_prop", doc("Proportion of distinct values among the values."), fe::unique_ratio);
    real(m, "amplitude", doc("Half the range of the values: (max - min) / 2."), fe::amplitude);
    real(m, "rate_of_cumulative_sum", doc("Slope of the least-squares line fitted to the cumulative sum."),
         fe::rate_of_cumulative_sum);
    real(m, "mean_variance", doc("Variance-to-mean ratio (index of dispersion)."), fe::mean_variance);
    whole(m, "autocor_length", doc("First lag at which the autocorrelation falls below 1/e (n when it never does)."),
          fe::autocor_length);
    zp::def(m, "outlier_segment_count", "(x, r=3.0)",
            [](py::object x, double r) { return py::int_(fe::outlier_segment_count(zp::window_values(x).values, r)); },
            doc("Number of runs of consecutive values farther than r standard deviations from the mean."));
    real(m, "median_abs_dev", doc("Median absolute deviation from the median."), fe::median_abs_dev);
    zp::def(m, "median_buffer_range_percentage", "(x, fraction=0.1)",
            [](py::object x, double f) {
                return num(fe::median_buffer_range_percentage(zp::window_values(x).values, f));
            },
            doc("Share of the values closer to the median than fraction times the range."));
    zp::def(m, "pair_slope_trend", "(x, n_pairs=30)",
            [](py::object x, py::object k) {
                return num(fe::pair_slope_trend(zp::window_values(x).values, as_int(k, "n_pairs")));
            },
            doc("Over the last n_pairs changes: share of rises minus share of falls."));
    const std::pair<const char *, double> flux[] = {{"flux_percentile_ratio_mid20", 20},
                                                    {"flux_percentile_ratio_mid35", 35},
                                                    {"flux_percentile_ratio_mid50", 50},
                                                    {"flux_percentile_ratio_mid65", 65},
                                                    {"flux_percentile_ratio_mid80", 80}};
    for (auto [name, mid] : flux) {
        double middle = mid;
        real(m, name,
             doc("Spread of the middle " + std::to_string(static_cast<int>(mid)) +
                 " % of the values divided by the spread between the 5th and 95th percentiles."),
             [middle](Values x) { return fe::flux_percentile_ratio(x, middle); });
    }
    real(m, "percent_difference_flux_percentile",
         doc("Spread between the 5th and 95th percentiles divided by the median."),
         fe::percent_difference_flux_percentile);
    real(m, "percent_amplitude", doc("Largest absolute departure from the median divided by the median."),
         fe::percent_amplitude);
    real(m, "g_skew", doc("Median of the lowest 3 % plus median of the highest 3 % minus twice the median."),
         fe::g_skew);
    series(m, "cumsum", doc("Cumulative sum of the values."), fe::cumsum);
    zp::def(m, "quantize", "(x, n_bins=10)",
            [](py::object x, py::object k) {
                return zp::to_array(fe::quantize(zp::window_values(x).values, as_int(k, "n_bins")));
            },
            doc("Each value replaced by the centre of its bin among n_bins equal-width bins over the range."));
    zp::def(m, "differencing", "(x, lag=1)",
            [](py::object x, py::object k) {
                return zp::to_array(fe::differencing(zp::window_values(x).values, as_int(k, "lag")));
            },
            doc("Differences x[i] - x[i - lag]."));
    series(m, "relative_differencing", doc("Relative changes (x[i] - x[i-1]) / x[i-1]."), fe::relative_differencing);
    series(m, "logit", doc("Logit log(x / (1 - x)) of every value."), fe::logit);
    series(m, "ans_combe", doc("Anscombe transform 2 sqrt(x + 3/8) of every value."), fe::anscombe);
    series(m, "fisher", doc("Fisher z-transform atanh(x) of every value."), fe::fisher);
    zp::def(m, "lumpiness", "(x, width=10)",
            [](py::object x, py::object k) {
                return num(fe::tile_variance(zp::window_values(x).values, as_int(k, "width"), true));
            },
            doc("Variance of the variances of consecutive tiles of `width` values."));
    zp::def(m, "stability", "(x, width=10)",
            [](py::object x, py::object k) {
                return num(fe::tile_variance(zp::window_values(x).values, as_int(k, "width"), false));
            },
            doc("Variance of the means of consecutive tiles of `width` values."));
    whole(m, "median_crossing_points", doc("Number of times the series crosses its median."),
          [](Values x) { return fe::crossing_points(x, true); });
    whole(m, "mean_crossing_points", doc("Number of times the series crosses its mean."),
          [](Values x) { return fe::crossing_points(x, false); });
    zp::def(m, "flat_spots", "(x, n_bins=10)",
            [](py::object x, py::object k) {
                return py::int_(fe::flat_spots(zp::window_values(x).values, as_int(k, "n_bins")));
            },
            doc("Longest run of consecutive values in the same of n_bins equal-width bins."));
    real(m, "high_low_mu", doc("Mean excess of the values above the mean over the mean deficit of those below."),
         fe::high_low_mu);
    real(m, "burstiness", doc("Burstiness (std - mean) / (std + mean)."), fe::burstiness);
    real(m, "improved_burstiness", doc("Burstiness corrected for the number of values."), fe::improved_burstiness);
    real(m, "pearson_skewness", doc("Pearson's second skewness coefficient 3 (mean - median) / std."),
         fe::pearson_skewness);
    real(m, "bowley_skewness", doc("Bowley's quartile skewness (Q3 + Q1 - 2 Q2) / (Q3 - Q1)."), fe::bowley_skewness);
    zp::def(m, "histogram_mode", "(x, n_bins=10)",
            [](py::object x, py::object k) {
                return num(fe::histogram_mode(zp::window_values(x).values, as_int(k, "n_bins")));
            },
            doc("Centre of the most populated of n_bins equal-width histogram bins."));
    series(m, "moments", doc("The mean and the central moments of order 2, 3 and 4."), fe::moments);
    zp::def(m, "mean_outlier_test", "(x, p=2.0)",
            [](py::object x, double p) { return num(fe::outlier_test(zp::window_values(x).values, p, false)); },
            doc("Shift of the mean, in standard deviations, when the p % smallest and largest values are removed."));
    zp::def(m, "std_outlier_test", "(x, p=2.0)",
            [](py::object x, double p) { return num(fe::outlier_test(zp::window_values(x).values, p, true)); },
            doc("Ratio of the standard deviation without the p % smallest and largest values to the full one."));
    zp::def(m, "p_left", "(x, th=0.1)",
            [](py::object x, double th) { return num(fe::p_left(zp::window_values(x).values, th)); },
            doc("Distance from the mean beyond which a share th of the values lies."));
    real(m, "proportion_values_positive", doc("Share of the values above 0."), [](Values x) { return fe::proportion(x, 1); });
    real(m, "proportion_values_zero", doc("Share of the values equal to 0."), [](Values x) { return fe::proportion(x, 0); });
    real(m, "mean_abs_dev", doc("Mean absolute deviation from the mean."), fe::mean_abs_dev);
    zp::def(m, "trimmed_mean", "(x, proportion=0.1)",
            [](py::object x, double p) { return num(fe::trimmed_mean(zp::window_values(x).values, p)); },
            doc("Mean after cutting the given proportion of values from each end of the sorted values."));
    real(m, "proportion_within_std_mean", doc("Share of the values within one standard deviation of the mean."),
         [](Values x) { return fe::proportion_within_std(x, false); });
    real(m, "proportion_within_std_median", doc("Share of the values within one standard deviation of the median."),
         [](Values x) { return fe::proportion_within_std(x, true); });
    real(m, "coefficient_variation", doc("Coefficient of variation: standard deviation divided by the mean."),
         fe::coefficient_variation);
    series(m, "mle_gaussian", doc("Maximum-likelihood normal parameters: [mean, standard deviation]."),
           [](Values x) { return std::vector<double>{fe::mean(x), fe::stddev(x, 0)}; });
    series(m, "mle_uniform", doc("Maximum-likelihood uniform parameters: [minimum, maximum]."), [](Values x) {
        if (x.empty() || fe::has_nan(x)) return std::vector<double>{fe::kNaN, fe::kNaN};
        std::vector<double> s = fe::sorted(x);
        return std::vector<double>{s.front(), s.back()};
    });
    truth(m, "variance_larger_than_standard_deviation", doc("Whether the variance exceeds the standard deviation."),
          [](Values x) { return fe::variance(x, 0) > fe::stddev(x, 0); });
    truth(m, "has_duplicate_max", doc("Whether the maximum occurs more than once."),
          [](Values x) { return fe::has_duplicate_extreme(x, true); });
    truth(m, "has_duplicate_min", doc("Whether the minimum occurs more than once."),
          [](Values x) { return fe::has_duplicate_extreme(x, false); });
    truth(m, "has_duplicate", doc("Whether any value occurs more than once."), fe::has_duplicate);
    real(m, "normalised_count_above_mean", doc("Share of the values strictly above the mean."), [](Values x) {
        return x.empty() ? fe::kNaN : static_cast<double>(fe::count_above_mean(x)) / static_cast<double>(x.size());
    });
    real(m, "normalised_count_below_mean", doc("Share of the values strictly below the mean."), [](Values x) {
        return x.empty() ? fe::kNaN : static_cast<double>(fe::count_below_mean(x)) / static_cast<double>(x.size());
    });
    real(m, "sum_log_values", doc("Sum of the natural logarithms of the values."), fe::sum_log_values);
    real(m, "mode_abs_change", doc("Most frequent absolute change between consecutive values (the smallest on ties)."),
         fe::mode_abs_change);
    real(m, "geometric_mean", doc("Geometric mean of the values."), fe::geometric_mean);
    whole(m, "count_nan", doc("Number of NaN values."), [](Values x) {
        std::int64_t c = 0;
        for (double v : x) c += std::isnan(v);
        return c;
    });
    series(m, "z_score", doc("The values standardised by their mean and population standard deviation."), fe::z_score);
    series(m, "identity", doc("The values themselves, as a float array."),
           [](Values x) { return std::vector<double>(x.begin(), x.end()); });
    whole(m, "length", doc("Number of values."), [](Values x) { return static_cast<std::int64_t>(x.size()); });
}

void bind_dynamics(py::module_ &m) {
    zp::def(m, "approximate_entropy", "(x, m=2, r=0.2)",
            [](py::object x, py::object k, double r) {
                return num(fe::approximate_entropy(zp::window_values(x).values, as_int(k, "m"), r));
            },
            doc("Approximate entropy with template length m and tolerance r times the standard deviation."));
    zp::def(m, "auto_correlation", "(x, lag=1)",
            [](py::object x, py::object k) {
                return num(fe::auto_correlation(zp::window_values(x).values, as_int(k, "lag")));
            },
            doc("Autocorrelation at the given lag."));
    zp::def(m, "auto_covariance", "(x, lag=1)",
            [](py::object x, py::object k) {
                return num(fe::auto_covariance(zp::window_values(x).values, as_int(k, "lag")));
            },
            doc("Autocovariance at the given lag (divisor n - lag)."));
    zp::def(m, "time_reversal_asymmetry_statistic", "(x, lag=1)",
            [](py::object x, py::object k) {
                return num(fe::time_reversal_asymmetry(zp::window_values(x).values, as_int(k, "lag")));
            },
            doc("Mean of x[t+2l]^2 x[t+l] - x[t+l] x[t]^2 over t."));
    zp::def(m, "c3", "(x, lag=1)",
            [](py::object x, py::object k) { return num(fe::c3(zp::window_values(x).values, as_int(k, "lag"))); },
            doc("Mean of x[t+2l] x[t+l] x[t] over t: a measure of non-linearity."));
    zp::def(m, "cid_ce", "(x, normalize=True)",
            [](py::object x, bool z) { return num(fe::cid_ce(zp::window_values(x).values, z)); },
            doc("Complexity estimate: the length of the (standardised) curve, sqrt(sum of squared changes)."));
    zp::def(m, "ar_coefficient", "(x, order=3)",
            [](py::object x, py::object k) {
                return zp::to_array(fe::ar_coefficient(zp::window_values(x).values, as_int(k, "order")));
            },
            doc("Least-squares autoregressive fit: [intercept, phi_1, ..., phi_order]."));
    zp::def(m, "symmetry_looking", "(x, r=0.05)",
            [](py::object x, double r) { return py::bool_(fe::symmetry_looking(zp::window_values(x).values, r)); },
            doc("Whether |mean - median| is below r times the range."));
    const char *agg[] = {"agg_auto_correlation_var", "agg_auto_correlation_median", "agg_auto_correlation_mean",
                         "agg_auto_correlation_std"};
    const char *agg_text[] = {"Variance", "Median", "Mean", "Standard deviation"};
    for (int k = 0; k < 4; ++k)
        zp::def(m, agg[k], "(x, max_lag=40)",
                [k](py::object x, py::object lag) {
                    std::vector<double> r = fe::auto_correlations(zp::window_values(x).values, as_int(lag, "max_lag"));
                    double v = k == 0 ? fe::variance(r, 0) : k == 1 ? fe::median(r) : k == 2 ? fe::mean(r) : fe::stddev(r, 0);
                    return num(v);
                },
                doc(std::string(agg_text[k]) + " of the autocorrelations at lags 1 to max_lag."));
    zp::def(m, "energy_ratio_by_chunks", "(x, num_segments=10)",
            [](py::object x, py::object k) {
                return zp::to_array(fe::energy_ratio_by_chunks(zp::window_values(x).values, as_int(k, "num_segments")));
            },
            doc("Share of the total energy in each of num_segments consecutive chunks."));
    zp::def(m, "index_mass_quantile", "(x, q=0.5)",
            [](py::object x, double q) { return num(fe::index_mass_quantile(zp::window_values(x).values, q)); },
            doc("Relative position at which a share q of the absolute mass lies to the left."));
    zp::def(m, "friedrich_coefficients", "(x, m=3, r=30)",
            [](py::object x, py::object k, py::object r) {
                return zp::to_array(
                    fe::friedrich_coefficients(zp::window_values(x).values, as_int(k, "m"), as_int(r, "r")));
            },
            doc("Coefficients (highest degree first) of the degree-m polynomial fitted to the mean change per "
                "quantile bin of the level (r bins): the deterministic part of a Langevin model."));
    zp::def(m, "max_langevin_fixed_point", "(x, m=3, r=30)",
            [](py::object x, py::object k, py::object r) {
                return num(fe::max_langevin_fixed_point(zp::window_values(x).values, as_int(k, "m"), as_int(r, "r")));
            },
            doc("Largest fixed point (real part of a root) of the fitted Langevin drift polynomial."));
    zp::def(m, "partial_auto_correlation", "(x, lag=1)",
            [](py::object x, py::object k) {
                return num(fe::partial_auto_correlation(zp::window_values(x).values, as_int(k, "lag")));
            },
            doc("Partial autocorrelation at the given lag (Durbin-Levinson on the sample autocorrelations)."));
    real(m, "petrosian_fd", doc("Petrosian fractal dimension."), fe::petrosian_fd);
    real(m, "katz_fd", doc("Katz fractal dimension."), fe::katz_fd);
    zp::def(m, "perm_entropy", "(x, order=3, delay=1, normalize=False)",
            [](py::object x, py::object o, py::object d, bool z) {
                return num(fe::perm_entropy(zp::window_values(x).values, as_int(o, "order"), as_int(d, "delay"), z));
            },
            doc("Permutation entropy (bits) of the ordinal patterns of `order` values `delay` apart."));
    zp::def(m, "svd_entropy", "(x, order=3, delay=1, normalize=False)",
            [](py::object x, py::object o, py::object d, bool z) {
                return num(fe::svd_entropy(zp::window_values(x).values, as_int(o, "order"), as_int(d, "delay"), z));
            },
            doc("Singular value decomposition entropy (bits) of the delay embedding."));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() =
        "\nWindow feature functions: one function per feature of the values of one window column.\n\n"
        "Each function takes the values (a pandas Series, a numpy array or a list, oldest value first; only "
        "positions count, not index labels) and returns one number, or an array whose length depends only on the "
        "window length.  NaN marks a missing value; functions whose description does not say otherwise let it "
        "propagate, and a window too short for a result gives NaN.";
    bind_array_helpers(m);
    bind_statistics(m);
    bind_haar(m);
    bind_symbolic(m);
    bind_pandas_names(m);
    bind_shared(m);
    bind_spectral(m);
    bind_tests(m);
    bind_dynamics(m);
}
