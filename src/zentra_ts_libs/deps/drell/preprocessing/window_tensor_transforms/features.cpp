// The window feature transformers: one row of features per look-back window, with the
// window's targets.
//
// The feature rows are computed in C++ (zentra/features/window_rows) straight from the
// validated table into the (windows, columns * width) matrix, on the shared pool for
// large inputs, with the GIL released: the pandas aggregations by name as pandas computes
// them, and the catalogue features whose functions are the module functions of
// `...timeseries.functions` by the kernels those functions use.  A list holding any other
// name (another aggregation, a catalogue function without a kernel, a function replaced
// in the catalogue), or a class that overrides `_apply_transformer_func` or
// `_apply_custom_transformer_func`, takes the per-window route: one joblib task per window
// frame calling `_apply_transformer_func`.
#include <cmath>
#include <string>

#include "window_tensor_transforms.hpp"
#include "zentra/features/window_rows.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/domain/lookback.hpp"
#include "zentra/domain/window_values.hpp"
#include "zentra/py/workers.hpp"

namespace window_transforms {

namespace {

namespace zf = zentra::features;

const zp::LazyModule kFunctions{"zentra_ts_libs.deps.drell.feature_engineering.timeseries.functions"};
const zp::LazyAttr kEffectiveNJobs{"joblib", "effective_n_jobs"};
const zp::LazyAttr kNotFittedError{"sklearn.exceptions", "NotFittedError"};
const zp::LazyAttr kRfft{"numpy.fft", "rfft"};

const char *const kNotSupported = "Not Supported...";

// ---------------------------------------------------------------- name lists and plans

struct Lists {
    py::object func = py::none();  // catalogue names, or None
    py::object pd = py::none();    // pandas aggregation names, or None
};

// Catalogue functions computed by the row kernels: the module function and its op.
struct KernelFunction {
    const char *attr;
    zf::RowOp op;
};
constexpr KernelFunction kKernelFunctions[] = {
    {"rate_of_change", zf::RowOp::rate_of_change},
    {"sum_of_change", zf::RowOp::sum_of_change},
    {"absoluate_sum_of_changes", zf::RowOp::abs_sum_of_change},
    {"trend_slop", zf::RowOp::trend_slope},
    {"abs_energy", zf::RowOp::abs_energy},
    {"mean_abs_change", zf::RowOp::mean_abs_change},
    {"mean_change", zf::RowOp::mean_change},
    {"mean_second_derivate_central", zf::RowOp::mean_second_derivative_central},
    {"mean_second_derivative_central", zf::RowOp::mean_second_derivative_central},
    {"count_above_mean", zf::RowOp::count_above_mean},
    {"count_below_mean", zf::RowOp::count_below_mean},
    {"last_location_of_maximum", zf::RowOp::last_location_of_maximum},
    {"first_location_of_maximum", zf::RowOp::first_location_of_maximum},
    {"corr_coefficient", zf::RowOp::corr_coefficient},
    {"quantile_25", zf::RowOp::quantile_25},
    {"quantile_75", zf::RowOp::quantile_75},
    {"quantile_range", zf::RowOp::quantile_range},
    {"identity", zf::RowOp::identity},
    {"wavelet_feature_haar", zf::RowOp::haar},
    {"fft_coefficient_real", zf::RowOp::slot},  // numpy's rfft over all rows at once
};

struct KernelPlan {
    zf::RowPlan plan;
    std::vector<std::size_t> fft_offsets;  // offsets of the Fourier blocks within a column's values
    std::size_t fft_width = 0;
    bool warns_mean = false;               // a mean-of-changes feature on too short a window
};

// The kernel plan of the lists for windows of L rows, or nullopt when a name needs the
// per-window route.  Names the catalogue lacks raise its KeyError here, as they would in
// the first window.
std::optional<KernelPlan> kernel_plan(const Lists &lists, std::size_t L) {
    KernelPlan kp;
    const std::size_t fft_width = L / 2 + 1;
    if (!lists.func.is_none()) {
        py::object functions = kFunctions();
        std::vector<std::pair<py::object, zf::RowOp>> known;
        for (const KernelFunction &k : kKernelFunctions)
            if (std::optional<py::object> f = zp::try_getattr(functions, k.attr)) known.emplace_back(*f, k.op);
        for (py::handle name : py::reinterpret_borrow<py::iterable>(lists.func)) {
            py::object f = feature_function(name);
            std::optional<zf::RowOp> op;
            for (const auto &[mine, o] : known)
                if (mine.ptr() == f.ptr()) {
                    op = o;
                    break;
                }
            if (!op) return std::nullopt;
            if (*op == zf::RowOp::slot) {
                kp.fft_offsets.push_back(kp.plan.per_column);
                kp.fft_width = fft_width;
            }
            if ((*op == zf::RowOp::mean_change || *op == zf::RowOp::mean_abs_change) && L < 2) kp.warns_mean = true;
            if (*op == zf::RowOp::mean_second_derivative_central && L < 3) kp.warns_mean = true;
            kp.plan.add(*op, zf::op_width(*op, L, fft_width));
        }
    }
    if (!lists.pd.is_none()) {
        for (py::handle name : py::reinterpret_borrow<py::iterable>(lists.pd)) {
            if (!PyUnicode_Check(name.ptr())) return std::nullopt;
            std::optional<zf::RowOp> op = zf::pandas_op(name.cast<std::string>());
            if (!op) return std::nullopt;
            kp.plan.add(*op, 1);
        }
    }
    return kp;
}

}  // namespace

// The worker count of the n_jobs parameter, capped, or the ValueError naming the class that a
// count no pool takes gets (a fraction, a NaN, an infinity, a count beyond 64 bits); every
// transform reads it first.
py::object feature_workers(py::handle self) {
    const std::string cls = py::str(py::type::of(self).attr("__name__"));
    return zp::capped_workers(zp::read_param<py::object>(self, "n_jobs"), zp::Where::parameter_of(cls, "n_jobs"));
}

namespace {

// Threads for `work` value reads: one below 2^16, else up to joblib's count for n_jobs.
unsigned feature_threads(py::handle self, std::size_t work) {
    constexpr std::size_t kGrain = std::size_t(1) << 16;
    if (work < 2 * kGrain) return 1;
    const long jobs = kEffectiveNJobs()(feature_workers(self)).cast<long>();
    if (jobs <= 1) return 1;
    return zentra::parallel::thread_count(work, kGrain, static_cast<unsigned>(jobs));
}

// Fourier blocks: rows (W*C, L) of window values -> the real parts of their rfft, written
// at the plan's offsets of every (window, column) block.
void fill_fourier(const KernelPlan &kp, py::handle rows, Index W, Index C, double *out, std::size_t stride) {
    if (kp.fft_offsets.empty()) return;
    py::array_t<double, py::array::c_style | py::array::forcecast> re =
        zp::lib::numpy().attr("ascontiguousarray")(kRfft()(rows, py::arg("axis") = -1).attr("real"));
    const double *src = re.data();
    const std::size_t r = kp.fft_width, per = kp.plan.per_column;
    ::zentra::py::WithoutGil nogil;
    for (Index w = 0; w < W; ++w)
        for (Index j = 0; j < C; ++j) {
            const double *from = src + static_cast<std::size_t>(w * C + j) * r;
            double *row = out + static_cast<std::size_t>(w) * stride + static_cast<std::size_t>(j) * per;
            for (std::size_t off : kp.fft_offsets) std::copy(from, from + r, row + off);
        }
}

bool kernel_kind(const std::optional<zw::Kind> &k) {
    return k && (*k == zw::Kind::f64 || (zw::is_integer(*k) && *k != zw::Kind::boolean));
}

// The kernels may compute the rows: the instance runs the module's own per-window methods.
bool own_feature_methods(py::handle self) { return kApplyTransformerFunc.runs_own(self) && kApplyCustom.runs_own(self); }

// ---------------------------------------------------------------- the window features procedure

// Features of windows cut from the table by the class's own windowing.
py::array features_from_cut(py::handle self, const Cut &c, const KernelPlan &kp) {
    const Index C = static_cast<Index>(c.fcols.size());
    const std::size_t width = kp.plan.per_column * static_cast<std::size_t>(C);
    zp::Output out = zp::new_output(py::dtype::of<double>(), {c.W, static_cast<py::ssize_t>(width)});
    double *data = reinterpret_cast<double *>(out.dest.data);
    const unsigned t = feature_threads(self, static_cast<std::size_t>(c.W * C * c.L) * kp.plan.ops.size());
    {
        ::zentra::py::WithoutGil nogil;
        zw::Columns<double> cols = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
        zf::window_feature_rows(cols.columns, static_cast<std::size_t>(c.L), static_cast<std::size_t>(c.W), kp.plan,
                                data, width, t);
    }
    if (!kp.fft_offsets.empty()) {
        py::object rows = column_rows(c, c.fcols, c.S, c.L);
        if (c.dtype.num() != py::detail::npy_api::NPY_DOUBLE_) rows = rows.attr("astype")("float64");
        fill_fourier(kp, rows, c.W, C, data, width);
    }
    return out.array;
}

// Features of a window tensor (W, L, C) of numbers.
py::array features_from_tensor(py::handle self, py::handle windows, const KernelPlan &kp) {
    py::object np = zp::lib::numpy();
    py::array_t<double, py::array::c_style | py::array::forcecast> rows =
        np.attr("ascontiguousarray")(py::reinterpret_borrow<py::object>(windows).attr("transpose")(0, 2, 1),
                                     py::arg("dtype") = "float64");
    const Index W = rows.shape(0), C = rows.shape(1), L = rows.shape(2);
    const std::size_t width = kp.plan.per_column * static_cast<std::size_t>(C);
    zp::Output out = zp::new_output(py::dtype::of<double>(), {W, static_cast<py::ssize_t>(width)});
    double *data = reinterpret_cast<double *>(out.dest.data);
    const unsigned t = feature_threads(self, static_cast<std::size_t>(W * C * L) * kp.plan.ops.size());
    {
        ::zentra::py::WithoutGil nogil;
        zf::window_feature_rows_blocks(rows.data(), static_cast<std::size_t>(C), static_cast<std::size_t>(L),
                                       static_cast<std::size_t>(W), kp.plan, data, width, t);
    }
    if (!kp.fft_offsets.empty()) fill_fourier(kp, rows.attr("reshape")(W * C, L), W, C, data, width);
    return out.array;
}

// The per-window route: one joblib task per window frame, results in window order.
py::object features_per_window(py::object self, py::handle windows, const Lists &lists) {
    py::object np = zp::lib::numpy();
    py::object frame = zp::lib::data_frame_type();
    py::object task = G("delayed")(self.attr("_apply_transformer_func"));
    py::list tasks;
    for (py::handle w : py::reinterpret_borrow<py::iterable>(windows)) {
        py::object df = frame(w);
        tasks.append(task(df, py::arg("func_list") = lists.func, py::arg("pd_func_list") = lists.pd));
    }
    zp::PackagePools pools;
    py::object results =
        G("Parallel")(py::arg("n_jobs") = feature_workers(self))(tasks);
    py::list rows;
    for (py::handle r : py::reinterpret_borrow<py::iterable>(results)) {
        if (r.is_none())
            zp::raise(PyExc_ValueError, "No window feature to compute: both feature lists are None or the windows "
                                        "have no column.");
        rows.append(r.attr("to_numpy")().attr("ravel")());
    }
    if (zp::length(rows) == 0) return np.attr("empty")(py::make_tuple(0, 0));
    return np.attr("array")(rows, py::arg("dtype") = "float64");
}

constexpr const char *kNoColumns = "`feature_columns` is empty: the windows have no column to describe.";

// Step 6: (n, P * t) for P > 1, else (n, t).
py::object shape_targets(py::handle targets, Index n, Index P, Index t) {
    return reshape(zp::lib::numpy().attr("asarray")(targets), n, P > 1 ? P * t : t);
}

// Features and targets of windows given as a tensor, with the instance's lists.
py::tuple features_of_windows(py::object self, py::object windows, py::object targets, const Lists &lists) {
    py::object np = zp::lib::numpy();
    py::object w = np.attr("asarray")(windows);
    if (ndim(w) != 3)
        zp::raise(PyExc_ValueError, "The window features need look-back windows: `lookback_win` must give a window "
                                    "length of 1 or more, got " +
                                        std::string(py::str(zp::get_max_lookback(
                                            zp::read_param<py::object>(self, "lookback_win")))) +
                                        ".");
    py::tuple shape = w.attr("shape");
    const Index W = shape[0].cast<Index>(), L = shape[1].cast<Index>(), C = shape[2].cast<Index>();
    if (C == 0) zp::raise(PyExc_ValueError, kNoColumns);
    if (lists.func.is_none() && lists.pd.is_none())
        zp::raise(PyExc_ValueError, "No window feature to compute: both feature lists are None.");
    py::object features;
    std::optional<KernelPlan> kp;
    if (own_feature_methods(self)) kp = kernel_plan(lists, static_cast<std::size_t>(L));
    const std::optional<zw::Kind> kind = zp::numeric_kind(py::reinterpret_borrow<py::array>(w));
    if (kp && kernel_kind(kind)) {
        if (kp->warns_mean && W > 0) zp::warn_mean_of_empty();
        features = features_from_tensor(self, w, *kp);
    } else {
        features = features_per_window(self, w, lists);
    }
    const Index K = zp::length(zp::read_param<py::object>(self, "target_columns"));
    self.attr("_output_data_dim") =
        py::make_tuple(py::none(), py::int_(py::tuple(features.attr("shape"))[1].cast<Index>() * C));
    return py::make_tuple(features, shape_targets(targets, W, zp::read_param<std::int64_t>(self, "pred_win"), K));
}

// The window features procedure: (features, targets) of X with these lists.
py::tuple window_features(py::object self, py::object X, const Lists &lists) {
    feature_workers(self);  // a worker count no pool takes is refused before any window is cut
    if (!kernel_windowing(self) || !own_feature_methods(self)) {
        py::tuple r = base_transform(self, X);
        return features_of_windows(self, r[0], r[1], lists);
    }
    Cut c = cut_for(self, X);
    if (c.flat) {
        py::tuple r = windows_of(c);
        return features_of_windows(self, r[0], r[1], lists);
    }
    if (c.fcols.empty()) zp::raise(PyExc_ValueError, kNoColumns);
    if (lists.func.is_none() && lists.pd.is_none())
        zp::raise(PyExc_ValueError, "No window feature to compute: both feature lists are None.");
    std::optional<KernelPlan> kp = kernel_plan(lists, static_cast<std::size_t>(c.L));
    if (!kp || !kernel_kind(c.kind)) {
        py::tuple r = windows_of(c);
        return features_of_windows(self, r[0], r[1], lists);
    }
    if (kp->warns_mean && c.W > 0) zp::warn_mean_of_empty();
    py::array features = features_from_cut(self, c, *kp);
    const Index C = static_cast<Index>(c.fcols.size()), K = static_cast<Index>(c.tcols.size());
    self.attr("_output_data_dim") = py::make_tuple(py::none(), py::int_(features.shape(1) * C));
    return py::make_tuple(features, shape_targets(base_targets(c), c.W, c.P, K));
}

// ---------------------------------------------------------------- the family's members

enum Member { kWavelet, kFFT, kSummary, kAdvanced, kHigher, kUnion, kCustom };

struct CustomParams : Window {
    py::object func_list, pd_func_list;
    template <class D>
    static void declare(D &d) {
        d.param("func_list", &CustomParams::func_list, zp::required, "Names of the catalogue features, or None.").shown_as("list of str");
        d.param("pd_func_list", &CustomParams::pd_func_list, zp::required, "Names of the pandas aggregations, or None.").shown_as("list of str");
        Window::declare(d);
        declare_n_jobs(d);
    }
};

Lists lists_of(Member k, py::handle self) {
    switch (k) {
        case kWavelet: return {G("FUNC_LIST_WT"), py::none()};
        case kFFT: return {G("FUNC_LIST_FFT"), py::none()};
        case kSummary: return {py::none(), G("PD_FUNC_LIST_SS")};
        case kAdvanced: return {G("FUNC_LIST_ASS"), py::none()};
        case kHigher: return {G("FUNC_LIST_HOF"), G("PD_FUNC_LIST_HOF")};
        case kUnion: return {G("FUNC_LIST_UNION"), G("PD_FUNC_LIST_UNION")};
        case kCustom: {
            const auto p = zp::read<CustomParams>(self);
            Lists l{p.func_list, p.pd_func_list};
            if (l.func.is_none() && l.pd.is_none())
                zp::raise(PyExc_ValueError, "customTimeSeriesFeatures needs `func_list` or `pd_func_list`: both "
                                            "are None, so there is no feature to compute.");
            return l;
        }
    }
    return {};
}

template <Member K>
py::object procedure(py::object self, py::object X, py::object) {
    return window_features(self, X, lists_of(K, self));
}

template <Member K>
inline const TransformHandle kProcedure{
    K == kUnion || K == kCustom ? "transform" : "_transform", "(self, X, y=None)", procedure<K>,
    "(features, targets) of X: one feature row per look-back window, nothing filled.  y is not used."};

// learned_x_mean_: numpy's nanmean down the rows of the feature matrix.
void learn_means(py::handle self, py::handle features) {
    self.attr("learned_x_mean_") = zp::lib::numpy().attr("nanmean")(features, py::arg("axis") = 0);
}

// Every NaN of the features replaced by its column's learned mean.
py::tuple filled(py::handle self, py::tuple result) {
    py::object np = zp::lib::numpy();
    py::object F = result[0];
    py::array own;
    if (py::isinstance<py::array>(F)) own = py::reinterpret_borrow<py::array>(F);
    const bool in_place = own && own.ndim() == 2 && own.dtype().num() == py::detail::npy_api::NPY_DOUBLE_ &&
                          (own.flags() & py::array::c_style) && own.writeable();
    py::array_t<double, py::array::c_style> a =
        in_place ? py::array_t<double, py::array::c_style>(own) : np.attr("array")(F, py::arg("dtype") = "float64");
    py::array_t<double, py::array::c_style | py::array::forcecast> means =
        np.attr("asarray")(self.attr("learned_x_mean_"), py::arg("dtype") = "float64").attr("ravel")();
    if (a.ndim() != 2 || a.shape(1) != means.size())
        zp::raise(PyExc_ValueError, "The feature matrix has " +
                                        std::to_string(a.ndim() == 2 ? a.shape(1) : 0) + " columns, but `fit` learned " +
                                        std::to_string(means.size()) +
                                        " column means: fit the transformer again with the current settings.");
    double *d = a.mutable_data();
    const double *m = means.data();
    const py::ssize_t rows = a.shape(0), cols = a.shape(1);
    {
        ::zentra::py::WithoutGil nogil;
        for (py::ssize_t r = 0; r < rows; ++r)
            for (py::ssize_t j = 0; j < cols; ++j) {
                double &v = d[r * cols + j];
                if (std::isnan(v)) v = m[j];
            }
    }
    return py::make_tuple(a, result[1]);
}

std::string no_means_text(py::handle self) {
    return "This " + std::string(py::str(py::type::of(self).attr("__name__"))) +
           " instance has no learned feature means: its last fit failed.  Call 'fit' with appropriate arguments "
           "before using this estimator.";
}

bool imputes(py::handle self) { return zp::read_param<zp::Truth>(self, "apply_mean_imputation"); }

template <Member K>
py::object feature_fit(py::object self, py::object X, py::object y) {
    base_fit(self, X, y);
    self.attr("learned_x_mean_") = py::list();
    py::tuple r = kProcedure<K>(self, X, y);
    learn_means(self, r[0]);
    return self;
}

template <Member K>
inline const TransformHandle kFeatureFit{
    "fit", "(self, X, y=None)", feature_fit<K>,
    "Checks the table against the window settings, records `n_features_` and learns `learned_x_mean_`, the mean "
    "of every feature column over the windows of X (NaN left out).  y is not used."};

template <Member K>
py::object feature_transform(py::object self, py::object X, py::object y) {
    const bool impute = imputes(self);
    if (impute) {
        kCheckIsFitted()(self, "learned_x_mean_");
        if (zp::length(self.attr("learned_x_mean_")) == 0)
            zp::raise(kNotFittedError().ptr(), no_means_text(self));
    }
    py::tuple r = kProcedure<K>(self, X, y);
    return impute ? filled(self, r) : r;
}

template <Member K>
py::object feature_fit_transform(py::object self, py::object X, py::object y) {
    py::tuple r;
    if (kFeatureFit<K>.runs_own(self) && kProcedure<K>.runs_own(self)) {
        base_fit(self, X, y);  // one run of the procedure serves both the means and the result
        self.attr("learned_x_mean_") = py::list();
    } else {
        kFeatureFit<K>(self, X, y);
        self.attr("learned_x_mean_") = py::list();
    }
    r = kProcedure<K>(self, X, y);
    learn_means(self, r[0]);
    return imputes(self) ? filled(self, r) : py::object(r);
}

template <Member K>
void define_imputing(py::module_ &m, const py::object &base, const char *name, const char *doc,
                     const zp::InitHook &defaults);

}  // namespace

// FeatureParams and the other declared parameters follow the definer's helpers.
namespace {

template <class D>
void declare_n_jobs(D &d) {
    d.param("n_jobs", nullptr, "Workers of the feature computation, with joblib's meaning (None: one).")
        .shown_as("int or None");
}
// WaveletFeatures, FFTFeatures, SummaryStatistics, AdvancedSummaryStatistics, HigherOrderStatistics
struct FeatureParams : Window {
    template <class D>
    static void declare(D &d) {
        Window::declare(d);
        declare_n_jobs(d);
        d.param("apply_mean_imputation", true, "Missing feature values replaced by the feature's learned mean.")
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

template <Member K>
void define_imputing(py::module_ &m, const py::object &base, const char *name, const char *doc,
                     const zp::InitHook &defaults) {
    zp::ClassBuilder c(m, name, {base}, doc);
    c.init<FeatureParams>(defaults);
    c.def(kProcedure<K>);
    c.def("transform", "(self, X, y=None)", feature_transform<K>,
          "(features, targets) of X; with apply_mean_imputation, every NaN feature replaced by the learned mean of "
          "its column.  y is not used.");
    c.def(kFeatureFit<K>);
    c.def("fit_transform", "(self, X, y=None)", feature_fit_transform<K>,
          "fit on X, then (features, targets) of X, filled as transform fills them.  y is not used.");
    c.finish();
}

}  // namespace

void define_random(py::module_ &m, const zp::InitHook &defaults);  // random.cpp

void define_features(py::module_ &m) {
    const py::object base = m.attr("TimeTensorTransformer");
    const zp::InitHook defaults = base_defaults(true);
    const char *const common =
        "\n\nEvery look-back window of the feature columns becomes one row: for each feature column, in "
        "`feature_columns` order, its features in list order (a feature giving several values spreads them).  "
        "transform and fit_transform return (features, targets); targets are the table's own target columns: "
        "(windows, targets) for pred_win 1, (windows, pred_win * targets) step by step for pred_win > 1.";
    define_imputing<kWavelet>(m, base, "WaveletFeatures",
                              (std::string("Haar wavelet coefficients of every look-back window (`FUNC_LIST_WT`).") +
                               common)
                                  .c_str(),
                              defaults);
    define_imputing<kFFT>(m, base, "FFTFeatures",
                          (std::string("Real parts of the Fourier coefficients of every look-back window "
                                       "(`FUNC_LIST_FFT`).") +
                           common)
                              .c_str(),
                          defaults);
    define_imputing<kSummary>(
        m, base, "SummaryStatistics",
        (std::string("Mean, max, min, median, sum, std and var of every look-back window (`PD_FUNC_LIST_SS`).") +
         common)
            .c_str(),
        defaults);
    define_imputing<kAdvanced>(m, base, "AdvancedSummaryStatistics",
                               (std::string("Change, energy, location and correlation features of every look-back "
                                            "window (`FUNC_LIST_ASS`).") +
                                common)
                                   .c_str(),
                               defaults);
    define_imputing<kHigher>(m, base, "HigherOrderStatistics",
                             (std::string("Quartiles, interquartile range, sum, skewness and kurtosis of every "
                                          "look-back window (`FUNC_LIST_HOF`, `PD_FUNC_LIST_HOF`).") +
                              common)
                                 .c_str(),
                             defaults);

    zp::ClassBuilder feature_union(
        m, "TimeSeriesFeatureUnion", {base},
        (std::string("The union of the advanced, Fourier and higher-order features and of the summary and "
                     "higher-order aggregations (`FUNC_LIST_UNION`, `PD_FUNC_LIST_UNION`); nothing is filled.") +
         common)
            .c_str());
    feature_union.init<UnionParams>(defaults);
    feature_union.def(kProcedure<kUnion>);
    feature_union.finish();

    zp::ClassBuilder custom(m, "customTimeSeriesFeatures", {base},
                            (std::string("Window features chosen by name: catalogue features `func_list` and pandas "
                                         "aggregations `pd_func_list` (either may be None); nothing is filled.") +
                             common)
                                .c_str());
    custom.init<CustomParams>(defaults);
    custom.def(kProcedure<kCustom>);
    custom.finish();

    define_random(m, defaults);
}

// Shared with random.cpp: the features of a window tensor with the instance's lists.
py::tuple window_tensor_features(py::object self, py::object windows, py::object targets, py::object func_list,
                                 py::object pd_func_list) {
    return features_of_windows(self, windows, targets, Lists{func_list, pd_func_list});
}

}  // namespace window_transforms
