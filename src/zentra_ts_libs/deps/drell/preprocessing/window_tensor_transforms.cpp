// Look-back window transformers: TimeTensorTransformer cuts a series table into
// look-back windows of the feature columns and horizon targets of the target columns;
// the flatten family lays the windows out as regression rows, transforms the targets
// relative to each window (localized, normalized, differenced, divided) and maps
// predictions back; the window feature transformers (constructors and class tree) sit
// on the same base.  The classes live in the parts of window_tensor_transforms/.
#include "window_tensor_transforms/window_tensor_transforms.hpp"
#include "zentra/py/lazy_globals.hpp"

namespace window_transforms {
zp::Globals G;
}  // namespace window_transforms

namespace {

namespace wt = window_transforms;
namespace py = pybind11;
namespace zp = zentra::py;

py::list names(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *s : items) l.append(s);
    return l;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Look-back window transformers: windows and horizon targets of a series table, the flatten family "
              "of regression layouts with target transforms and their inverses, and the window feature "
              "transformers.";
    wt::G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"pd", "pandas"},
                         {"Parallel", "joblib", "Parallel"},
                         {"delayed", "joblib", "delayed"},
                         {"check_random_state", "sklearn.utils", "check_random_state"},
                         {"check_array", "sklearn.utils.validation", "check_array"},
                         {"check_is_fitted", "sklearn.utils.validation", "check_is_fitted"}});
    // feature names the catalogue does not hold, resolved before `mapper`
    py::dict own;
    own["wavelet_feature_haar"] = zp::import_attr("zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions",
                                                  "wavelet_feature_haar");
    m.attr("_FEATURE_FUNCTIONS") = own;
    zp::import_names(m, "zentra_ts_libs.deps.drell.feature_engineering.base", {"DataTransformer", "TargetTransformer"});
    zp::import_names(m, "zentra_ts_libs.deps.drell.feature_engineering.timeseries.feature_name_map", {"mapper"});
    zp::import_names(m, "zentra_ts_libs.deps.drell.utils.series_analysis_tools", {"get_max_lookback"});

    // feature-name lists
    py::list pd_ss = names({"mean", "max", "min", "median", "sum", "std", "var"});
    py::list ass = names({"rate_of_change", "sum_of_change", "absoluate_sum_of_change", "trend_slop", "abs_energy",
                          "mean_abs_change", "mean_change", "mean_second_derivate_central", "count_above_mean",
                          "count_below_mean", "last_location_of_maximum", "first_location_of_maximum",
                          "corr_coefficient"});
    py::list fft = names({"fft_coefficient_real"});
    py::list hof = names({"quantile_25", "quantile_75", "quantile_range"});
    py::list pd_hof = names({"sum", "skew", "kurt"});
    m.attr("PD_FUNC_LIST_SS") = pd_ss;
    m.attr("FUNC_LIST_ASS") = ass;
    m.attr("FUNC_LIST_WT") = names({"wavelet_feature_haar"});
    m.attr("FUNC_LIST_FFT") = fft;
    m.attr("FUNC_LIST_HOF") = hof;
    m.attr("PD_FUNC_LIST_HOF") = pd_hof;
    m.attr("FUNC_LIST_UNION") = ass + fft + hof;
    m.attr("PD_FUNC_LIST_UNION") = pd_ss + pd_hof;

    wt::define_base(m);        // TimeTensorTransformer, Flatten
    wt::define_features(m);    // the window feature transformers
    wt::define_flatteners(m);  // the target, tensor and exogenous-column flatteners
}
