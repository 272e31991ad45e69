// Episode feature extraction: the calculator presets, `extract_features` and the episode
// feature extractor with its six group extractors.
#include <initializer_list>
#include <string>

#include "episode_features/episode_features.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// name -> list of one-key dictionaries, one per value
template <class T>
py::list one_key(const char *key, std::initializer_list<T> values) {
    // Each value gets its own dictionary, since appending one shared object would make all entries
    // show the last value. The element type carries over to Python: {1, 2, 3} under "lag" gives
    // integers, 0.1 a float and true a bool.
    py::list out;
    for (const T &v : values) {
        py::dict d;
        d[key] = py::cast(v);
        out.append(d);
    }
    return out;
}

// r = k * 0.05 for k = 1 .. 19, as the double products
py::list twentieths(py::list out = py::list()) {
    // Entries are appended to the list passed in, and that same list is returned. The default
    // argument is evaluated per call, so calls without one do not share a list.
    for (int k = 1; k <= 19; ++k) {
        py::dict d;
        // Multiplying afresh avoids adding up rounding errors, but the products are not always the
        // nearest decimals: k = 3 gives 0.15000000000000002. Code that looks up entries by r must
        // form the value in the same way.
        d["r"] = py::float_(static_cast<double>(k) * 0.05);
        out.append(d);
    }
    return out;
}

// None marks a calculator that takes no parameters. Some keys differ from the larger preset, which
// has sum_values where this one has sum.
py::dict minimal() {
    py::dict out;
    for (const char *name : {"sum", "median", "mean", "length", "std", "variance", "maximum", "minimum"})
        out[name] = py::none();
    return out;
}

// Builds both larger presets; entropy only decides whether approximate_entropy is included. Python
// dictionaries keep insertion order, so the order of these statements is the order of the
// calculators. The counts in the module's help texts (43 or 42 calculators, 30 without parameters,
// 104 dictionaries) must follow any change here.
py::dict comprehensive(bool entropy) {
    py::dict out;
    auto none = [&](std::initializer_list<const char *> names) {
        for (const char *n : names) out[n] = py::none();
    };
    none({"mean", "sum_values", "minimum", "maximum", "median", "std", "variance", "skew", "kurtosis"});
    // The list leaves out 0.5, since that quantile is the median, which has its own entry above.
    out["quantile"] = one_key("q", {0.1, 0.2, 0.3, 0.4, 0.6, 0.7, 0.8, 0.9});
    none({"absoluate_sum_of_change", "abs_energy", "mean_abs_change", "mean_change", "mean_second_derivate_central",
          "count_above_mean", "count_below_mean", "last_location_of_maximum", "last_location_of_minimum",
          "first_location_of_maximum", "first_location_of_minimum"});
    py::list sigma;
    for (double r : {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 5.0, 6.0, 7.0, 10.0}) {
        py::dict d;
        // 0.5, 1.5 and 2.5 are doubles, the whole values integers
        if (r == static_cast<double>(static_cast<int>(r))) d["r"] = py::int_(static_cast<int>(r));
        else d["r"] = py::float_(r);
        sigma.append(d);
    }
    out["ratio_beyond_r_sigma"] = sigma;
    out["large_standard_deviation"] = twentieths();
    none({"longest_strike_below_mean", "longest_strike_above_mean",
          "percentage_of_reoccurring_datapoints_to_all_datapoints", "percentage_of_reoccurring_values_to_all_values",
          "sum_of_reoccurring_values", "sum_of_reoccurring_data_points", "variance_larger_than_standard_deviation",
          "has_duplicate_max", "has_duplicate_min", "has_duplicate"});
    if (entropy) {
        py::list ae;
        // The five entries share m = 2 and differ only in r.
        for (double r : {0.1, 0.3, 0.5, 0.7, 0.9}) {
            py::dict d;
            d["m"] = py::int_(2);
            d["r"] = py::float_(r);
            ae.append(d);
        }
        out["approximate_entropy"] = ae;
    }
    out["time_reversal_asymmetry_statistic"] = one_key("lag", {1, 2, 3});
    out["c3"] = one_key("lag", {1, 2, 3});
    out["cid_ce"] = one_key("normalize", {true, false});
    py::list ar;
    // The upper bound is inclusive, so there are eleven entries, all with k = 10.
    for (int c = 0; c <= 10; ++c) {
        py::dict d;
        d["coeff"] = py::int_(c);
        d["k"] = py::int_(10);
        ar.append(d);
    }
    out["ar_coefficient"] = ar;
    py::list sym;
    py::dict zero;
    zero["r"] = py::float_(0.0);
    sym.append(zero);
    // sym already holds r = 0.0, so the list ends up with 20 entries from 0.0 to 0.95, against 19
    // for large_standard_deviation.
    out["symmetry_looking"] = twentieths(sym);
    py::list energy;
    // Here the bound is 9 because segment_focus counts from 0: the ten entries cover each of the
    // ten segments once.
    for (int s = 0; s <= 9; ++s) {
        py::dict d;
        d["num_segments"] = py::int_(10);
        d["segment_focus"] = py::int_(s);
        energy.append(d);
    }
    out["energy_ratio_by_chunks"] = energy;
    out["index_mass_quantile"] = one_key("q", {0.1, 0.2, 0.3, 0.4, 0.6, 0.7, 0.8, 0.9});
    py::list friedrich;
    // Four entries, coeff 0 to 3, which share m = 3 and r = 30 with the single entry of
    // max_langevin_fixed_point below.
    for (int c = 0; c <= 3; ++c) {
        py::dict d;
        d["coeff"] = py::int_(c);
        d["m"] = py::int_(3);
        d["r"] = py::int_(30);
        friedrich.append(d);
    }
    out["friedrich_coefficients"] = friedrich;
    py::list langevin;
    py::dict lv;
    lv["m"] = py::int_(3);
    lv["r"] = py::int_(30);
    langevin.append(lv);
    out["max_langevin_fixed_point"] = langevin;
    return out;
}

// Appended to the help text of all three presets, so the limit is stated wherever a user looks one
// up.
const char *const kPresetNote =
    "\n\nOnly the calculators mapped to None are computed by the extraction: feature names carry no "
    "parameters, so the entries with parameter lists yield no feature.";

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() =
        "Episode feature extraction: calculator presets, `extract_features` and the episode feature extractor "
        "with its group extractors.";
    m.attr("logger") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    zp::def(m, "MinimalFCParameters", "()", minimal,
            std::string("\nThe minimal calculator settings: eight calculators without parameters, a new dictionary "
                        "per call.") +
                kPresetNote);
    // The lambdas fix the entropy flag, so the Python functions take no arguments and the choice
    // shows only in their names.
    zp::def(m, "EfficientFCParameters", "()", [] { return comprehensive(false); },
            std::string("\nThe efficient calculator settings: the comprehensive ones without approximate_entropy "
                        "(42 calculators, 30 without parameters), a new structure per call.") +
                kPresetNote);
    zp::def(m, "ComprehensiveFCParameters", "()", [] { return comprehensive(true); },
            std::string("\nThe comprehensive calculator settings: 43 calculators, 30 without parameters and 13 with "
                        "parameter lists (104 dictionaries), a new structure per call.") +
                kPresetNote);
    episode_features::define_extraction(m);
    episode_features::define_extractors(m);
}
