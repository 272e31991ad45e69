// The window feature transformers: their constructors and class tree (the feature
// computation itself builds on TimeTensorTransformer's `_apply_transformer_func`).
#include "window_tensor_transforms.hpp"

namespace window_transforms {

namespace {

template <class D>
void declare_n_jobs(D &d) {
    d.param("n_jobs", nullptr, "Parallel workers for the feature computation.").shown_as("int or None");
}
template <class D>
void declare_intervals(D &d) {
    d.param("n_intervals", "sqrt", "How many random sub-intervals of each window.").shown_as("str or int");
    d.param("random_state", nullptr, "Seed or random generator of the sub-intervals.")
        .shown_as("int, RandomState or None");
}

// WaveletFeatures, FFTFeatures, SummaryStatistics, AdvancedSummaryStatistics, HigherOrderStatistics
struct FeatureParams : Window {
    template <class D>
    static void declare(D &d) {
        Window::declare(d);
        declare_n_jobs(d);
        d.param("apply_mean_imputation", true, "Missing feature values replaced by the feature's mean.")
            .shown_as("bool");
    }
};

struct UnionParams : Window {
    template <class D>
    static void declare(D &d) {
        Window::declare(d);
        declare_n_jobs(d);
    }
};

struct CustomParams : Window {
    template <class D>
    static void declare(D &d) {
        d.param("func_list", zp::required, "Names of the catalogue features.").shown_as("list of str");
        d.param("pd_func_list", zp::required, "Names of the pandas aggregations.").shown_as("list of str");
        Window::declare(d);
        declare_n_jobs(d);
    }
};

struct RandomParams : Window {
    template <class D>
    static void declare(D &d) {
        Window::declare(d);
        declare_intervals(d);
    }
};

struct RandomFeatureParams : Window {
    template <class D>
    static void declare(D &d) {
        RandomParams::declare(d);
        declare_n_jobs(d);
        d.param("n_random_features", 3, "How many features are drawn.").shown_as("int");
        d.param("baseline_feature", "identity", "The feature every draw includes.").shown_as("str");
    }
};

}  // namespace

void define_features(py::module_ &m) {
    const py::object base = m.attr("TimeTensorTransformer");
    const zp::InitHook defaults = base_defaults(true);
    const char *const feature_classes[][2] = {
        {"WaveletFeatures", "Haar wavelet features of every look-back window."},
        {"FFTFeatures", "Fourier coefficient features of every look-back window."},
        {"SummaryStatistics", "Summary statistics of every look-back window."},
        {"AdvancedSummaryStatistics", "Change, energy, location and correlation features of every look-back window."},
        {"HigherOrderStatistics", "Quantile, skewness and kurtosis features of every look-back window."},
    };
    for (auto &fc : feature_classes) {
        zp::ClassBuilder c(m, fc[0], {base}, fc[1]);
        c.init<FeatureParams>(defaults);
        c.finish();
    }
    zp::ClassBuilder feature_union(m, "TimeSeriesFeatureUnion", {base},
                                   "The union of the summary, advanced, Fourier and higher-order window features.");
    feature_union.init<UnionParams>(defaults);
    feature_union.finish();

    zp::ClassBuilder custom(m, "customTimeSeriesFeatures", {base},
                            "Window features chosen by name: catalogue features `func_list` and pandas aggregations "
                            "`pd_func_list`.");
    custom.init<CustomParams>(defaults);
    custom.finish();

    zp::ClassBuilder random(m, "RandomTimeTensorTransformer", {base},
                            "Look-back windows cut into random sub-intervals.");
    random.init<RandomParams>(defaults);
    py::object random_base = random.finish();

    zp::ClassBuilder random_features(m, "RandomTimeSeriesFeatures", {random_base},
                                     "Randomly drawn window features over random sub-intervals.");
    random_features.init<RandomFeatureParams>([defaults](zp::Args &a) {
        defaults(a);
        a.self().attr("func_list") = py::none();
        a.self().attr("pd_func_list") = py::none();
    });
    random_features.finish();
}

}  // namespace window_transforms
