// The window feature functions: one function per feature of the values of one window
// column (a pandas Series, a numpy array or a list, oldest value first; positions only,
// index labels play no part).  Each returns one number, or an array whose length
// depends only on the window length.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zentra/features/catalogue.hpp"
#include "zentra/features/window_stats.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/window_functions.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace fe = zentra::features;
namespace wf = zentra::py::window_functions;

namespace {

using fe::Values;

// Libraries behind a few features, loaded on first use.
const zp::LazyAttr kRfft{"numpy.fft", "rfft"};
const zp::LazyAttr kDct{"scipy.fft", "dct"};
const zp::LazyAttr kWelch{"scipy.signal", "welch"};
const zp::LazyAttr kBoxCox{"scipy.stats", "boxcox"};
const zp::LazyAttr kAdfuller{"statsmodels.tsa.stattools", "adfuller"};
const zp::LazyAttr kKBinsDiscretizer{"sklearn.preprocessing", "KBinsDiscretizer"};
const zp::LazyAttr kHaarBandFeatures{"zentra_ts_libs.drell.transformers.utils.haar_band_features",
                                     "get_Haar_Wavelet"};

// The shared first parameter entry. doc() puts it into each text it builds, so a function
// documented through doc() should name its window argument x.
const char *const kValues = "x : the values of one window column (Series, array or list), oldest first.";

// Documentation: a leading line feed, the one-line description, then the details.
std::string doc(const std::string &summary, const std::string &details = {}) {
    // The details follow the entry for x directly, so text about further arguments reads as more
    // entries of the same parameter list.
    std::string d = "\n" + summary + "\n\nParameters\n----------\n" + kValues;
    if (!details.empty()) d += "\n" + details;
    return d;
}

// A feature's result as Python sees it: a float, an int, a bool or a float array.
py::object out(double v) { return py::float_(v); }
// The overload is chosen by the C++ return type of a feature, and that decides the Python type. A
// feature must return exactly one of these four types: a std::size_t or an int converts equally
// well to double, std::int64_t and bool, so the call would be ambiguous. This is why counts are
// cast to std::int64_t before they are returned.
py::object out(std::int64_t v) { return py::int_(v); }
// Comparisons such as variance > standard deviation match this overload exactly and so reach
// Python as True or False, not as 1 or 0.
py::object out(bool v) { return py::bool_(v); }
py::object out(const std::vector<double> &v) { return zp::to_array(v); }

// Turns f(Values, A...) into a callable whose first parameter is zp::WindowValues, the type the
// binding layer fills from the Python argument. The tuple pointer exists only so that the compiler
// can deduce A...; it is null and is not read. A lambda taking (Values, std::int64_t) becomes one
// taking (const zp::WindowValues &, std::int64_t).
template <class F, class... A>
auto on_values(F f, std::tuple<Values, A...> *) {
    // f is captured by value because the returned callable lives on after this function has ended.
    return [f](const zp::WindowValues &x, A... a) { return out(f(x.values, a...)); };
}

// Defines the feature `name` with the signature `sig` ("(x)", "(x, lag=1)", ...): f takes
// the window values and the further arguments of `sig` as typed values.
template <class F>
void feature(py::module_ &m, const char *name, const char *sig, const std::string &d, F f) {
    using Args = typename zp::detail::callable_traits<std::decay_t<F>>::args;
    // The argument types come from f and the argument names and defaults from `sig`, so the two
    // have to agree in number and order: "(x, n_segments=5)" goes with f(Values, std::int64_t). A
    // default is written only in `sig`; f always receives a value.
    zp::def(m, name, sig, on_values(f, static_cast<Args *>(nullptr)), d);
}

// The Haar feature list with its two crossing counts per band as integers.
py::list haar_list(const std::vector<double> &v) {
    // Expects the statistics of whole bands laid end to end, twelve per band, and keeps that flat
    // order. Four bands give a list of 48 entries.
    py::list list;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Position inside the band. Entry 13 is 13 % 12 = 1, the zero crossings of the second
        // band, and becomes an int; entry 12 is position 0, the entropy, and stays a float. The 12
        // and the positions 1 and 2 must stay in step with the order that fe::haar_band_statistics
        // produces.
        std::size_t pos = i % 12;
        // The NaN test guards the cast: converting NaN to an integer is undefined in C++. A
        // crossing count that is NaN is therefore passed on as a float.
        if ((pos == 1 || pos == 2) && !std::isnan(v[i])) list.append(py::int_(static_cast<std::int64_t>(v[i])));
        else list.append(py::float_(v[i]));
    }
    return list;
}

// Works on w.data, the numpy side of the window, and returns a numpy array of n // 2 + 1
// magnitudes, 5 for 8 values. numpy's rfft refuses an empty input, so spectrum_feature and
// fft_spectral_entropy test the size before they call this.
py::object magnitudes(const zp::WindowValues &w) { return zp::lib::numpy().attr("abs")(kRfft()(w.data)); }

// Accepts whatever layout and number type numpy hands over: c_style and forcecast make a
// contiguous double array first, so the pointer range is valid. The result is a copy and does not
// depend on the lifetime of `a`.
std::vector<double> to_vector(py::handle a) {
    py::array_t<double, py::array::c_style | py::array::forcecast> arr(py::reinterpret_borrow<py::object>(a));
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// `which` runs from 0 to 3 and is the position in the `moments` table of bind_spectral. Each call
// computes the transform anew, so asking for all four moments of a window costs four transforms.
double spectrum_feature(const zp::WindowValues &w, int which) {
    if (w.size() == 0) return fe::kNaN;
    return fe::spectrum_moment(to_vector(magnitudes(w)), which);
}

// statsmodels' augmented Dickey-Fuller test; NaN when the test cannot run on the window.
py::object adf_part(const zp::WindowValues &w, std::size_t part) {
    // adfuller returns a tuple that starts with the statistic, the p-value and the number of lags
    // used; `part` picks one of these. The test runs once per feature, so the three features of
    // one window run it three times.
    try {
        py::tuple r = kAdfuller()(w.data);
        return r[part];
    } catch (py::error_already_set &e) {
        // Only errors that zp::is_exception accepts turn into NaN. Others are thrown on unchanged,
        // with the Python error they carry.
        if (!zp::is_exception(e)) throw;
        return out(fe::kNaN);
    }
}

// These nine go by the pandas rule of leaving NaN out, unlike their near namesakes in
// bind_statistics: for 1, NaN, 3 `max` gives 3 and `maximum` gives NaN. The catalogue stores these
// names as plain text for pandas, yet it still imports mean, median, std, count and skew from
// here, so removing one of those five breaks its import.
void bind_pandas_names(py::module_ &m) {
    feature(m, "mean", "(x)", doc("Mean of the values that are not NaN (NaN when there are none)."), fe::pd_mean);
    feature(m, "median", "(x)", doc("Median of the values that are not NaN."), fe::pd_median);
    feature(m, "std", "(x)", doc("Sample standard deviation (divisor n - 1) of the values that are not NaN."),
            fe::pd_std);
    feature(m, "count", "(x)", doc("Number of values that are not NaN."), fe::pd_count);
    feature(m, "skew", "(x)",
            doc("Bias-corrected sample skewness of the values that are not NaN (NaN below 3 values)."), fe::pd_skew);
    feature(m, "sum", "(x)", doc("Sum of the values that are not NaN (0 when there are none)."), fe::pd_sum);
    feature(m, "max", "(x)", doc("Largest value that is not NaN."), fe::pd_max);
    feature(m, "min", "(x)", doc("Smallest value that is not NaN."), fe::pd_min);
    feature(m, "kurt", "(x)",
            doc("Bias-corrected sample excess kurtosis of the values that are not NaN (NaN below 4 values)."),
            fe::pd_kurt);
}

// Registers functions that take the raw Python object and return a finished one, so they bypass
// feature() and out(). The same wf functions are bound in feature_function_library.cpp, partly
// under other names (wf::rate_of_change is RateofChange there), so a change to one of them shows
// in both modules.
void bind_shared(py::module_ &m) {
    struct Entry {
        const char *name;
        py::object (*fn)(py::handle);
        const char *summary;
    };
    // Two spellings need care. The catalogue keeps the key "absoluate_sum_of_change" but looks up
    // "absoluate_sum_of_changes", with the final s, here. The central second derivative is bound
    // twice, because the catalogue maps the "derivate" form and also imports the "derivative"
    // form.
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
    for (const Entry &e : entries) zp::def(m, e.name, "(x)", e.fn, doc(e.summary));
}

// Whether x can be read as one window column, as the other features read it: at most one
// dimension, or a table of one row or one column.
bool one_column(py::handle x) {
    // Turns pandas objects into arrays first, so that a Series and a one-column frame are judged
    // by shape alone. The elements are not converted to numbers, so a column of texts passes as
    // well.
    py::object values = py::reinterpret_borrow<py::object>(x);
    if (zp::lib::is_series(x) || zp::lib::is_data_frame(x)) values = values.attr("to_numpy")();
    py::array arr = zp::lib::numpy().attr("asarray")(values);
    // Shapes (5,), (1, 5) and (5, 1) pass, as does a single number, which has no dimension; (2, 3)
    // and (5, 1, 1) do not. The dimension count is tested before shape(0) and shape(1) because an
    // array of fewer dimensions does not have both.
    return arr.ndim() <= 1 || (arr.ndim() == 2 && (arr.shape(0) == 1 || arr.shape(1) == 1));
}

// The three array checks as window features: one number per window, so a random feature
// set may hold them like any other feature.
void bind_array_helpers(py::module_ &m) {
    // Takes the raw object instead of zp::WindowValues, since the shape has to be judged before
    // the input is read as a window. The answer is 1.0 or 0.0 and not a bool, so it is a float
    // feature like its neighbours.
    zp::def(m, "check_single_dimensional_array", "(x)", [](py::handle x) { return out(one_column(x) ? 1.0 : 0.0); },
            doc("1.0 when the values form one window column (a Series, a list, an array of at most one dimension, "
                "or a table of one row or one column), else 0.0.",
                "The values themselves are not looked at; nothing is raised for an array of more dimensions."));
    // Despite its name it returns a count, through the same function as `count`; the window itself
    // is not changed. For 1, NaN, 0 this gives 2, and the zero variant below also gives 2, there
    // counting the 1 and the NaN.
    feature(m, "remove_nan_single_dimensional_array", "(x)",
            doc("Number of values that are not NaN: the length of the window with its NaN entries removed."),
            fe::pd_count);
    feature(m, "remove_zero_single_dimensional_array", "(x)",
            doc("Number of values unequal to 0: the length of the window with its zero entries removed (NaN is "
                "unequal to 0 and counts; -0.0 equals 0 and does not)."),
            fe::count_not_zero);
}

void bind_haar(py::module_ &m) {
    // Uses zp::def directly because haar_list returns a Python list, a type for which out() has no
    // overload. The argument is called list_values here and not x, which matters to callers who
    // pass it by keyword.
    zp::def(
        m, "calculate_haar_band_features_for_band", "(list_values)",
        [](const zp::WindowValues &v) { return haar_list(fe::haar_band_statistics(v.values)); },
        "\nTwelve statistics of one wavelet band.\n\nParameters\n----------\nlist_values : the coefficients of "
        "the band.\n\nReturns the list [entropy, zero crossings, mean crossings, 5th, 25th, 75th and 95th "
        "percentiles, median, mean, std, var, mean absolute value].");
    const std::string haar_doc = doc(
        "Haar wavelet band features: the twelve band statistics of every band of the full Haar decomposition.",
        "Bands in order: the deepest approximation, then the details from the deepest level up.");
    // The flat result holds twelve numbers per band, so its length follows from the number of
    // bands. Element 12 * b + p is statistic p of band b, both counted from 0.
    auto haar = [](const zp::WindowValues &x) { return haar_list(fe::haar_features(x.values)); };
    zp::def(m, "get_Haar_Wavelet", "(x)", haar, haar_doc);
    // the catalogue's name for the Haar band features of the signal utilities: the same
    // function run on PyWavelets' bands, with its input rules
    zp::def(
        m, "haar_band_features", "(x)",
        [](py::object x) { return kHaarBandFeatures()(x); },
        doc("Haar wavelet band features: `get_Haar_Wavelet` of the signal utilities "
            "(zentra_ts_libs.drell.transformers.utils.haar_band_features), on the bands of PyWavelets' "
            "`wavedec(x, 'haar')`."));
    // Returns the raw coefficients where get_Haar_Wavelet returns statistics of them. The
    // catalogue has no entry for this name, so a random feature set cannot contain it.
    feature(m, "wavelet_feature_haar", "(x)",
            doc("Haar wavelet coefficients: the full decomposition, deepest approximation first, then the details."),
            [](Values x) {
                // Joins the bands end to end: bands (7), (1) and (2, 3) become 7, 1, 2, 3. The
                // band borders are not kept, so a reader has to derive them from the window
                // length.
                std::vector<double> coefficients;
                for (auto &band : fe::haar_decomposition(x))
                    coefficients.insert(coefficients.end(), band.begin(), band.end());
                return coefficients;
            });
}

void bind_symbolic(py::module_ &m) {
    // The bins are learned from the same window that is then coded, so equal symbols from two
    // windows need not stand for equal levels. With n_bins=5 and strategy 'uniform', the values 0
    // to 9 get edges 1.8 apart and the symbols 0, 0, 1, 1, 2, 2, 3, 3, 4, 4.
    zp::def(
        m, "get_symbolicaggregation", "(x, n_bins=5, encode='ordinal', strategy='quantile', return_trained_bins=False)",
        [](py::handle x, py::object n_bins, py::object encode, py::object strategy, bool return_bins) -> py::object {
            // encode is checked before the window is read. Anything that is not text takes the
            // same path as an unknown word and ends in the same ValueError, which shows its repr.
            std::string e = py::isinstance<py::str>(encode) ? encode.cast<std::string>() : std::string();
            if (e != "onehot" && e != "onehot-dense" && e != "ordinal")
                zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0406E", py::make_tuple(py::repr(encode)));
            zp::WindowValues w = zp::window_values(x);
            // The discretizer is told "ordinal" whatever the caller asked for: a one-hot encoding
            // would give a matrix with one column per bin, while this feature promises one symbol
            // per value. `encode` is thus validated but does not change the result.
            py::object kbins = kKBinsDiscretizer()(py::arg("n_bins") = n_bins, py::arg("encode") = "ordinal",
                                                   py::arg("strategy") = strategy);
            // scikit-learn expects rows of samples and columns of features, so ten values go in as
            // a 10 x 1 table, and ravel turns the 10 x 1 result back into ten symbols.
            py::object symbols = kbins.attr("fit_transform")(w.data.reshape({-1, 1})).attr("ravel")();
            if (return_bins) return py::make_tuple(symbols, kbins);
            return symbols;
        },
        doc("Symbolic aggregation: the bin number of every value, bins learned from the values.",
            "n_bins : number of bins (2 or more).\nencode : 'onehot', 'onehot-dense' or 'ordinal'; the symbols are "
            "the bin numbers (the position of the hot column) in every case, one per value.\nstrategy : how the bin "
            "edges are chosen ('uniform', 'quantile' or 'kmeans').\nreturn_trained_bins : also return the fitted "
            "binning, whose inverse_transform maps a column of symbols back to values."));
    // Both piecewise features share one helper; its last argument selects the median when true and
    // the mean when false. With 23 values and 5 segments each block has 23 // 5 = 4 values and the
    // newest 3 are left out.
    feature(m, "piecewise_aggregate_mean", "(x, n_segments=5)",
            doc("Piecewise aggregate approximation: the means of n_segments consecutive blocks of n // n_segments "
                "values (the remainder at the end is left out; NaN for blocks of no value)."),
            [](Values x, std::int64_t k) { return fe::piecewise_aggregate(x, k, false); });
    feature(m, "piecewise_aggregate_median", "(x, n_segments=5)",
            doc("The medians of n_segments consecutive blocks of n // n_segments values."),
            [](Values x, std::int64_t k) { return fe::piecewise_aggregate(x, k, true); });
}

void bind_spectral(py::module_ &m) {
    zp::def(
        m, "fft_coefficient_real", "(x)",
        [](const zp::WindowValues &x) {
            // The real part of a complex array is a view that steps over the imaginary parts.
            // ascontiguousarray copies it into a compact array, which also avoids keeping the
            // complex array alive.
            return zp::lib::numpy().attr("ascontiguousarray")(kRfft()(x.data).attr("real"));
        },
        doc("Real parts of the Fourier coefficients of the values (n // 2 + 1 of them)."));
    zp::def(m, "fft_coefficient_abs", "(x)", magnitudes,
            doc("Magnitudes of the Fourier coefficients of the values (n // 2 + 1 of them)."));
    // The position in this list is the number handed to spectrum_feature, so the names, the texts
    // below and the cases of fe::spectrum_moment must keep the same order.
    const char *moments[] = {"fft_aggregated_centroid", "fft_aggregated_variance", "fft_aggregated_skew",
                             "fft_aggregated_kurtosis"};
    const char *texts[] = {"Centroid of the Fourier magnitude spectrum seen as a distribution over frequency bins.",
                           "Variance of the Fourier magnitude spectrum seen as a distribution over frequency bins.",
                           "Skewness of the Fourier magnitude spectrum seen as a distribution over frequency bins.",
                           "Kurtosis (not in excess) of the Fourier magnitude spectrum seen as a distribution over "
                           "frequency bins."};
    // k is captured by value: the lambdas run long after the loop has ended, when a reference to k
    // would be dangling.
    for (int k = 0; k < 4; ++k)
        zp::def(m, moments[k], "(x)", [k](const zp::WindowValues &x) { return out(spectrum_feature(x, k)); },
                doc(texts[k]));
    zp::def(
        m, "fft_spectral_entropy", "(x)",
        [](const zp::WindowValues &x) {
            if (x.size() == 0) return out(fe::kNaN);
            // Squaring the magnitudes turns them into power before the entropy is taken. Power
            // spread evenly over four bins corresponds to 2 bits, and power in a single bin to 0.
            return out(fe::spectral_entropy(to_vector(magnitudes(x).attr("__pow__")(2))));
        },
        doc("Shannon entropy (bits) of the normalised Fourier power spectrum."));
    zp::def(
        m, "welch_spectral_entropy", "(x)",
        [](const zp::WindowValues &x) {
            // welch subtracts the mean of each segment by default, so a single value would leave a
            // spectrum of zeros with nothing to normalise. Such a window gives NaN without calling
            // scipy.
            if (x.size() < 2) return out(fe::kNaN);
            // The segment length is capped at the window length: 100 values use one segment of
            // 100, 1000 values use segments of 256. The template argument is needed because size()
            // and the literal 256 differ in type. r[0] holds the frequencies and r[1] the
            // densities used below.
            py::tuple r = kWelch()(x.data, py::arg("nperseg") = std::min<std::size_t>(x.size(), 256));
            return out(fe::spectral_entropy(to_vector(r[1])));
        },
        doc("Shannon entropy (bits) of the normalised Welch power spectral density."));
    zp::def(
        m, "discrete_cosine", "(x)",
        [](const zp::WindowValues &x) -> py::object {
            // scipy's dct rejects an empty input, so an empty window gets an empty array, which
            // keeps the rule of one coefficient per value.
            if (x.size() == 0) return zp::to_array({});
            return kDct()(x.data);
        },
        doc("Discrete cosine transform (type II) of the values (n coefficients)."));
}

void bind_tests(py::module_ &m) {
    // Rows are in the order of the first three entries of adfuller's result, because the row
    // number is passed to adf_part as the tuple position.
    const char *const adf[][2] = {
        {"augmented_dickey_fuller_teststat",
         "Test statistic of the augmented Dickey-Fuller test (NaN when the window is too short)."},
        {"augmented_dickey_fuller_p_value",
         "p-value of the augmented Dickey-Fuller test (NaN when the window is too short)."},
        {"augmented_dickey_fuller_used_lag",
         "Number of lags the augmented Dickey-Fuller test used (NaN when the window is too short)."},
    };
    for (std::size_t k = 0; k < 3; ++k)
        zp::def(m, adf[k][0], "(x)", [k](const zp::WindowValues &x) { return adf_part(x, k); }, doc(adf[k][1]));
    feature(m, "anderson_darling", "(x)",
            doc("Anderson-Darling statistic of the values against a normal distribution."), fe::anderson_darling);
    zp::def(
        m, "box_cox", "(x, lmbda=None)",
        [](const zp::WindowValues &x, std::optional<double> lmbda) -> py::object {
            // scipy's boxcox changes its result with its arguments: without an exponent it returns
            // the pair (values, exponent), of which the first is taken, and with one it returns
            // the values alone. The test asks whether lmbda was given, so lmbda=0 counts as given
            // and yields the logarithm.
            if (!lmbda) return py::tuple(kBoxCox()(x.data))[0];
            return kBoxCox()(x.data, py::arg("lmbda") = *lmbda);
        },
        doc("Box-Cox transform of the (positive) values; lmbda None estimates the exponent by maximum likelihood."));
}

// Most entries hand an fe function straight to feature(); lambdas appear where a flag or constant
// has to be fixed or an edge case handled. Several pairs share one helper and differ only in a
// flag, so a change to the helper affects both features.
void bind_statistics(py::module_ &m) {
    feature(m, "sum_values", "(x)", doc("Sum of the values."), fe::sum);
    // Both tests come before min_element. On an empty window its result could not be dereferenced,
    // and with NaN present the answer would depend on the order: NaN, 1 would give NaN but 1, NaN
    // would give 1.
    feature(m, "minimum", "(x)", doc("Smallest value (NaN when a value is NaN)."), [](Values x) {
        return x.empty() || fe::has_nan(x) ? fe::kNaN : *std::min_element(x.begin(), x.end());
    });
    feature(m, "maximum", "(x)", doc("Largest value (NaN when a value is NaN)."), [](Values x) {
        return x.empty() || fe::has_nan(x) ? fe::kNaN : *std::max_element(x.begin(), x.end());
    });
    feature(m, "kurtosis", "(x)", doc("Excess kurtosis of the values, m4 / m2^2 - 3 (population moments)."),
            fe::kurtosis_biased);
    // Same function as `kurt` in bind_pandas_names, so the two agree on each window. `kurtosis`
    // above uses population moments without the correction and gives other numbers.
    feature(m, "small_kurtosis", "(x)",
            doc("Bias-corrected excess kurtosis for small samples (NaN below 4 values)."), fe::pd_kurt);
    // The second argument 0 selects the divisor n. `std` divides by n - 1, so this is not its
    // square: for 1, 3 the variance is 1 while std is about 1.414.
    feature(m, "variance", "(x)", doc("Population variance of the values (divisor n)."),
            [](Values x) { return fe::variance(x, 0); });
    feature(m, "quantile", "(x, q=0.5)",
            doc("Quantile q (0 to 1) of the values, linear interpolation between order statistics."), fe::quantile);
    feature(m, "quantile_25", "(x)", doc("First quartile of the values."),
            [](Values x) { return fe::quantile(x, 0.25); });
    feature(m, "quantile_75", "(x)", doc("Third quartile of the values."),
            [](Values x) { return fe::quantile(x, 0.75); });
    // With linear interpolation the values 1, 2, 3, 4 have quartiles 1.75 and 3.25, so the range
    // is 1.5.
    feature(m, "quantile_range", "(x)", doc("Interquartile range: third quartile minus first quartile."),
            [](Values x) { return fe::quantile(x, 0.75) - fe::quantile(x, 0.25); });
    feature(m, "last_location_of_minimum", "(x)", doc("Relative position after the last minimum: (index + 1) / n."),
            fe::last_location_of_minimum);
    feature(m, "first_location_of_minimum", "(x)", doc("Relative position of the first minimum: index / n."),
            fe::first_location_of_minimum);
    feature(m, "ratio_beyond_r_sigma", "(x, r=2.0)",
            doc("Share of the values farther than r standard deviations from the mean."), fe::ratio_beyond_r_sigma);
    feature(m, "large_standard_deviation", "(x, r=0.25)",
            doc("Whether the standard deviation exceeds r times the range (max - min)."),
            fe::large_standard_deviation);
    feature(m, "longest_strike_below_mean", "(x)",
            doc("Length of the longest run of consecutive values below the mean."),
            [](Values x) { return fe::longest_strike(x, false); });
    feature(m, "longest_strike_above_mean", "(x)",
            doc("Length of the longest run of consecutive values above the mean."),
            [](Values x) { return fe::longest_strike(x, true); });
    // The similar names measure different things. For 1, 1, 2, 3 this gives 1/3, one of three
    // distinct values, while percentage_of_reoccurring_values_to_all_values gives 2/4, two of four
    // entries. In the same way sum_of_reoccurring_values gives 1 and
    // sum_of_reoccurring_data_points gives 2.
    feature(m, "percentage_of_reoccurring_datapoints_to_all_datapoints", "(x)",
            doc("Share of the distinct values that occur more than once."), fe::percentage_of_reoccurring_datapoints);
    feature(m, "sum_of_reoccurring_values", "(x)",
            doc("Sum of the distinct values that occur more than once, each once."), fe::sum_of_reoccurring_values);
    feature(m, "sum_of_reoccurring_data_points", "(x)", doc("Sum of all values whose value occurs more than once."),
            fe::sum_of_reoccurring_data_points);
    feature(m, "ratio_unique_value_number_to_time_series_length", "(x)",
            doc("Number of distinct values divided by the number of values."), fe::unique_ratio);
    // A second name for the function bound just above; both give 3/4 for 1, 1, 2, 3.
    feature(m, "unique_prop", "(x)", doc("Proportion of distinct values among the values."), fe::unique_ratio);
    feature(m, "amplitude", "(x)", doc("Half the range of the values: (max - min) / 2."), fe::amplitude);
    feature(m, "rate_of_cumulative_sum", "(x)", doc("Slope of the least-squares line fitted to the cumulative sum."),
            fe::rate_of_cumulative_sum);
    feature(m, "mean_variance", "(x)", doc("Variance-to-mean ratio (index of dispersion)."), fe::mean_variance);
    feature(m, "autocor_length", "(x)",
            doc("First lag at which the autocorrelation falls below 1/e (n when it never does)."),
            fe::autocor_length);
    feature(m, "outlier_segment_count", "(x, r=3.0)",
            doc("Number of runs of consecutive values farther than r standard deviations from the mean."),
            fe::outlier_segment_count);
    feature(m, "median_abs_dev", "(x)", doc("Median absolute deviation from the median."), fe::median_abs_dev);
    feature(m, "median_buffer_range_percentage", "(x, fraction=0.1)",
            doc("Share of the values closer to the median than fraction times the range."),
            fe::median_buffer_range_percentage);
    feature(m, "pair_slope_trend", "(x, n_pairs=30)",
            doc("Over the last n_pairs changes: share of rises minus share of falls."), fe::pair_slope_trend);
    // Creates flux_percentile_ratio_mid20 to mid80. The catalogue lists these five names one by
    // one, so dropping a number here makes its import fail. `middle` is a double copy of the loop
    // variable, held by each lambda.
    for (int mid : {20, 35, 50, 65, 80}) {
        const std::string name = "flux_percentile_ratio_mid" + std::to_string(mid);
        feature(m, name.c_str(), "(x)",
                doc("Spread of the middle " + std::to_string(mid) +
                    " % of the values divided by the spread between the 5th and 95th percentiles."),
                [middle = double(mid)](Values x) { return fe::flux_percentile_ratio(x, middle); });
    }
    feature(m, "percent_difference_flux_percentile", "(x)",
            doc("Spread between the 5th and 95th percentiles divided by the median."),
            fe::percent_difference_flux_percentile);
    feature(m, "percent_amplitude", "(x)", doc("Largest absolute departure from the median divided by the median."),
            fe::percent_amplitude);
    feature(m, "g_skew", "(x)",
            doc("Median of the lowest 3 % plus median of the highest 3 % minus twice the median."), fe::g_skew);
    feature(m, "cumsum", "(x)", doc("Cumulative sum of the values."), fe::cumsum);
    feature(m, "quantize", "(x, n_bins=10)",
            doc("Each value replaced by the centre of its bin among n_bins equal-width bins over the range."),
            fe::quantize);
    feature(m, "differencing", "(x, lag=1)", doc("Differences x[i] - x[i - lag]."), fe::differencing);
    feature(m, "relative_differencing", "(x)", doc("Relative changes (x[i] - x[i-1]) / x[i-1]."),
            fe::relative_differencing);
    feature(m, "logit", "(x)", doc("Logit log(x / (1 - x)) of every value."), fe::logit);
    feature(m, "ans_combe", "(x)", doc("Anscombe transform 2 sqrt(x + 3/8) of every value."), fe::anscombe);
    feature(m, "fisher", "(x)", doc("Fisher z-transform atanh(x) of every value."), fe::fisher);
    // lumpiness and stability cut the window into the same tiles; the flag true compares the
    // variances of the tiles and false compares their means.
    feature(m, "lumpiness", "(x, width=10)", doc("Variance of the variances of consecutive tiles of `width` values."),
            [](Values x, std::int64_t width) { return fe::tile_variance(x, width, true); });
    feature(m, "stability", "(x, width=10)", doc("Variance of the means of consecutive tiles of `width` values."),
            [](Values x, std::int64_t width) { return fe::tile_variance(x, width, false); });
    feature(m, "median_crossing_points", "(x)", doc("Number of times the series crosses its median."),
            [](Values x) { return fe::crossing_points(x, true); });
    feature(m, "mean_crossing_points", "(x)", doc("Number of times the series crosses its mean."),
            [](Values x) { return fe::crossing_points(x, false); });
    feature(m, "flat_spots", "(x, n_bins=10)",
            doc("Longest run of consecutive values in the same of n_bins equal-width bins."), fe::flat_spots);
    feature(m, "high_low_mu", "(x)",
            doc("Mean excess of the values above the mean over the mean deficit of those below."), fe::high_low_mu);
    feature(m, "burstiness", "(x)", doc("Burstiness (std - mean) / (std + mean)."), fe::burstiness);
    feature(m, "improved_burstiness", "(x)", doc("Burstiness corrected for the number of values."),
            fe::improved_burstiness);
    feature(m, "pearson_skewness", "(x)", doc("Pearson's second skewness coefficient 3 (mean - median) / std."),
            fe::pearson_skewness);
    feature(m, "bowley_skewness", "(x)", doc("Bowley's quartile skewness (Q3 + Q1 - 2 Q2) / (Q3 - Q1)."),
            fe::bowley_skewness);
    feature(m, "histogram_mode", "(x, n_bins=10)",
            doc("Centre of the most populated of n_bins equal-width histogram bins."), fe::histogram_mode);
    feature(m, "moments", "(x)", doc("The mean and the central moments of order 2, 3 and 4."), fe::moments);
    // p is in percent, so the default 2.0 means 2 % at each end. trimmed_mean further down takes a
    // fraction instead, where 0.1 means 10 %.
    feature(m, "mean_outlier_test", "(x, p=2.0)",
            doc("Shift of the mean, in standard deviations, when the p % smallest and largest values are removed."),
            [](Values x, double p) { return fe::outlier_test(x, p, false); });
    feature(m, "std_outlier_test", "(x, p=2.0)",
            doc("Ratio of the standard deviation without the p % smallest and largest values to the full one."),
            [](Values x, double p) { return fe::outlier_test(x, p, true); });
    feature(m, "p_left", "(x, th=0.1)", doc("Distance from the mean beyond which a share th of the values lies."),
            fe::p_left);
    // The second argument of fe::proportion picks the question: 1 asks for values above 0, and 0
    // asks for values equal to 0.
    feature(m, "proportion_values_positive", "(x)", doc("Share of the values above 0."),
            [](Values x) { return fe::proportion(x, 1); });
    feature(m, "proportion_values_zero", "(x)", doc("Share of the values equal to 0."),
            [](Values x) { return fe::proportion(x, 0); });
    feature(m, "mean_abs_dev", "(x)", doc("Mean absolute deviation from the mean."), fe::mean_abs_dev);
    feature(m, "trimmed_mean", "(x, proportion=0.1)",
            doc("Mean after cutting the given proportion of values from each end of the sorted values."),
            fe::trimmed_mean);
    feature(m, "proportion_within_std_mean", "(x)",
            doc("Share of the values within one standard deviation of the mean."),
            [](Values x) { return fe::proportion_within_std(x, false); });
    feature(m, "proportion_within_std_median", "(x)",
            doc("Share of the values within one standard deviation of the median."),
            [](Values x) { return fe::proportion_within_std(x, true); });
    feature(m, "coefficient_variation", "(x)", doc("Coefficient of variation: standard deviation divided by the mean."),
            fe::coefficient_variation);
    // The maximum-likelihood estimate uses the divisor n, hence the 0 for stddev: 1, 3 gives [2,
    // 1]. The array has two entries whatever the window length.
    feature(m, "mle_gaussian", "(x)", doc("Maximum-likelihood normal parameters: [mean, standard deviation]."),
            [](Values x) { return std::vector<double>{fe::mean(x), fe::stddev(x, 0)}; });
    feature(m, "mle_uniform", "(x)", doc("Maximum-likelihood uniform parameters: [minimum, maximum]."), [](Values x) {
        // Keeps front() and back() off an empty vector and NaN out of the sort, where it would
        // break the ordering. The answer still has two entries, so the width of the feature does
        // not change.
        if (x.empty() || fe::has_nan(x)) return std::vector<double>{fe::kNaN, fe::kNaN};
        std::vector<double> s = fe::sorted(x);
        return std::vector<double>{s.front(), s.back()};
    });
    // True exactly when the standard deviation exceeds 1, so the answer depends on the unit of the
    // values: 0, 4 has variance 4 and deviation 2, which is true, and 0, 1 has 0.25 and 0.5, which
    // is false. With NaN the comparison is false.
    feature(m, "variance_larger_than_standard_deviation", "(x)",
            doc("Whether the variance exceeds the standard deviation."),
            [](Values x) { return fe::variance(x, 0) > fe::stddev(x, 0); });
    feature(m, "has_duplicate_max", "(x)", doc("Whether the maximum occurs more than once."),
            [](Values x) { return fe::has_duplicate_extreme(x, true); });
    feature(m, "has_duplicate_min", "(x)", doc("Whether the minimum occurs more than once."),
            [](Values x) { return fe::has_duplicate_extreme(x, false); });
    feature(m, "has_duplicate", "(x)", doc("Whether any value occurs more than once."), fe::has_duplicate);
    // Both numbers are cast to double, since integer division would round the share down to 0.
    // This share and the one below need not add up to 1, as values equal to the mean count in
    // neither: 1, 2, 3 gives 1/3 for each.
    feature(m, "normalised_count_above_mean", "(x)", doc("Share of the values strictly above the mean."), [](Values x) {
        return x.empty() ? fe::kNaN : static_cast<double>(fe::count_above_mean(x)) / static_cast<double>(x.size());
    });
    feature(m, "normalised_count_below_mean", "(x)", doc("Share of the values strictly below the mean."), [](Values x) {
        return x.empty() ? fe::kNaN : static_cast<double>(fe::count_below_mean(x)) / static_cast<double>(x.size());
    });
    feature(m, "sum_log_values", "(x)", doc("Sum of the natural logarithms of the values."), fe::sum_log_values);
    feature(m, "mode_abs_change", "(x)",
            doc("Most frequent absolute change between consecutive values (the smallest on ties)."),
            fe::mode_abs_change);
    feature(m, "geometric_mean", "(x)", doc("Geometric mean of the values."), fe::geometric_mean);
    // The count is cast because count_if returns the iterator's difference type; std::int64_t
    // selects the overload of out() that yields a Python int.
    feature(m, "count_nan", "(x)", doc("Number of NaN values."), [](Values x) {
        return static_cast<std::int64_t>(std::count_if(x.begin(), x.end(), [](double v) { return std::isnan(v); }));
    });
    feature(m, "z_score", "(x)", doc("The values standardised by their mean and population standard deviation."),
            fe::z_score);
    feature(m, "identity", "(x)", doc("The values themselves, as a float array."),
            [](Values x) { return std::vector<double>(x.begin(), x.end()); });
    feature(m, "length", "(x)", doc("Number of values."), [](Values x) { return static_cast<std::int64_t>(x.size()); });
}

void bind_dynamics(py::module_ &m) {
    // The m in this signature is the Python argument for the template length and has nothing to do
    // with the module variable m.
    feature(m, "approximate_entropy", "(x, m=2, r=0.2)",
            doc("Approximate entropy with template length m and tolerance r times the standard deviation."),
            fe::approximate_entropy);
    feature(m, "auto_correlation", "(x, lag=1)", doc("Autocorrelation at the given lag."), fe::auto_correlation);
    feature(m, "auto_covariance", "(x, lag=1)", doc("Autocovariance at the given lag (divisor n - lag)."),
            fe::auto_covariance);
    // A term needs 2 * lag + 1 values. With lag 1 the window 1, 2, 3 has one term, 3 * 3 * 2 - 2 *
    // 1 * 1 = 16; c3 below gives 3 * 2 * 1 = 6 for the same window.
    feature(m, "time_reversal_asymmetry_statistic", "(x, lag=1)",
            doc("Mean of x[t+2l]^2 x[t+l] - x[t+l] x[t]^2 over t."), fe::time_reversal_asymmetry);
    feature(m, "c3", "(x, lag=1)", doc("Mean of x[t+2l] x[t+l] x[t] over t: a measure of non-linearity."), fe::c3);
    // Standardising is on by default, which takes the scale of the series out. With
    // normalize=False the window 1, 2, 4 gives sqrt(1 + 4), about 2.236.
    feature(m, "cid_ce", "(x, normalize=True)",
            doc("Complexity estimate: the length of the (standardised) curve, sqrt(sum of squared changes)."),
            fe::cid_ce);
    // The array has order + 1 entries, 4 by default, with the intercept first.
    feature(m, "ar_coefficient", "(x, order=3)",
            doc("Least-squares autoregressive fit: [intercept, phi_1, ..., phi_order]."), fe::ar_coefficient);
    feature(m, "symmetry_looking", "(x, r=0.05)", doc("Whether |mean - median| is below r times the range."),
            fe::symmetry_looking);
    // Position k links a name here, its word in agg_text and the branch in the lambda below; all
    // three have to be changed together.
    const char *agg[] = {"agg_auto_correlation_var", "agg_auto_correlation_median", "agg_auto_correlation_mean",
                         "agg_auto_correlation_std"};
    const char *agg_text[] = {"Variance", "Median", "Mean", "Standard deviation"};
    for (int k = 0; k < 4; ++k)
        feature(m, agg[k], "(x, max_lag=40)",
                doc(std::string(agg_text[k]) + " of the autocorrelations at lags 1 to max_lag."),
                [k](Values x, std::int64_t max_lag) {
                    // All four features start from the same list of autocorrelations and differ
                    // only in how they sum it up. Variance and deviation both use the divisor n,
                    // so the std feature is the square root of the var feature.
                    std::vector<double> r = fe::auto_correlations(x, max_lag);
                    return k == 0   ? fe::variance(r, 0)
                           : k == 1 ? fe::median(r)
                           : k == 2 ? fe::mean(r)
                                    : fe::stddev(r, 0);
                });
    feature(m, "energy_ratio_by_chunks", "(x, num_segments=10)",
            doc("Share of the total energy in each of num_segments consecutive chunks."), fe::energy_ratio_by_chunks);
    feature(m, "index_mass_quantile", "(x, q=0.5)",
            doc("Relative position at which a share q of the absolute mass lies to the left."),
            fe::index_mass_quantile);
    feature(m, "friedrich_coefficients", "(x, m=3, r=30)",
            doc("Coefficients (highest degree first) of the degree-m polynomial fitted to the mean change per "
                "quantile bin of the level (r bins): the deterministic part of a Langevin model."),
            fe::friedrich_coefficients);
    // Has the same defaults m=3 and r=30 as friedrich_coefficients, so by default both describe
    // the same polynomial. Changing a default in one place only would make them drift apart.
    feature(m, "max_langevin_fixed_point", "(x, m=3, r=30)",
            doc("Largest fixed point (real part of a root) of the fitted Langevin drift polynomial."),
            fe::max_langevin_fixed_point);
    feature(m, "partial_auto_correlation", "(x, lag=1)",
            doc("Partial autocorrelation at the given lag (Durbin-Levinson on the sample autocorrelations)."),
            fe::partial_auto_correlation);
    feature(m, "petrosian_fd", "(x)", doc("Petrosian fractal dimension."), fe::petrosian_fd);
    feature(m, "katz_fd", "(x)", doc("Katz fractal dimension."), fe::katz_fd);
    // Order 3 allows 3! = 6 patterns, so the entropy reaches at most log2(6), about 2.585 bits,
    // when normalize is false.
    feature(m, "perm_entropy", "(x, order=3, delay=1, normalize=False)",
            doc("Permutation entropy (bits) of the ordinal patterns of `order` values `delay` apart."),
            fe::perm_entropy);
    feature(m, "svd_entropy", "(x, order=3, delay=1, normalize=False)",
            doc("Singular value decomposition entropy (bits) of the delay embedding."), fe::svd_entropy);
}

}  // namespace

// Functions can be added freely, but removing or renaming one that feature_name_map.cpp lists
// makes that module fail on import with ImportError. No name is defined by two of the binders
// below, so their order carries no meaning.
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
