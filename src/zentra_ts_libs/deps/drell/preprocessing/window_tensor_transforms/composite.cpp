// The flatteners with exogenous columns: a target flattener (localized, normalized or
// differenced) over the target columns joined, row by row, with the Flatten rows of the
// other feature columns for the same window.
#include "window_tensor_transforms.hpp"
#include "zentra/domain/lookback.hpp"
#include "zentra/py/gil.hpp"

namespace window_transforms {

namespace {

// One exogenous-column flattener.
struct Composite {
    const char *name;
    const char *doc;
    const char *inner_attr;   // attribute of the target flattener
    const char *inner_class;  // its class
    const TransformHandle &inner_transform;
    const InverseHandle &inner_inverse;
    enum class Rows { plain, normalized, difference } rows;  // how the kernels cut the target rows
    bool own_parameters;  // the constructor stores its parameters without the base's other attributes
};

const Composite kDifferenceX{
    "DifferenceFlattenX",
    "Differenced target columns joined with the plain flat windows of the exogenous feature columns: each row "
    "holds a DifferenceFlatten row of one target column, then the Flatten row of the other feature columns for "
    "the same window.",
    "tmp_difference_flatten_", "DifferenceFlatten", kDifferenceTransform, kDifferenceInverse,
    Composite::Rows::difference, true};
const Composite kLocalizedX{
    "LocalizedFlattenX",
    "Localized target columns joined with the plain flat windows of the exogenous feature columns: each row "
    "holds a LocalizedFlatten row of one target column, then the Flatten row of the other feature columns for "
    "the same window.",
    "tmp_localized_flatten_", "LocalizedFlatten", kLocalizedTransform, kLocalizedInverse, Composite::Rows::plain,
    false};
const Composite kNormalizedX{
    "NormalizedFlattenX",
    "Normalized target columns joined with the plain flat windows of the exogenous feature columns: each row "
    "holds a NormalizedFlatten row of one target column, then the Flatten row of the other feature columns for "
    "the same window.",
    "tmp_localized_flatten_", "NormalizedFlatten", kNormalizedTransform, kNormalizedInverse,
    Composite::Rows::normalized, false};

void check_meta_data(py::object self) {
    const auto p = zp::read<Window>(self);
    if (p.feature_columns.is_none())
        zp::raise(PyExc_Exception, "`feature_columns` is set to `None`. Set the value for `feature_columns`");
    if (p.target_columns.is_none())
        zp::raise(PyExc_Exception, "`target_columns` is set to `None`. Set the value for `target_columns`");
    if (!py::set(p.target_columns).attr("issubset")(py::set(p.feature_columns)).cast<bool>())
        zp::raise(PyExc_Exception, "1 or more `target_columns` are not present in `feature_columns`");
}

void check_window_params(py::object self) {
    const auto p = zp::read<Window>(self);
    if (is_list(p.lookback_win) && zp::length(p.lookback_win) != zp::length(p.feature_columns))
        zp::raise(PyExc_Exception, "1 or more feature columns should have mapping lookback window");
}

const zp::Method<void(py::object)> kCheckMeta{
    "_check_meta_data", "(self)", check_meta_data,
    "Checks that the column lists are set and the target columns are feature columns."};
const zp::Method<void(py::object)> kCheckWindow{"_check_window_params", "(self)", check_window_params,
                                                "Checks a list look-back against the feature columns."};

// The split of the feature columns and of the look-back, and the two inner transformers.
template <const Composite &kind>
void pre_fit(py::object self, py::object X, py::object y) {
    const auto p = zp::read<Window>(self);
    const py::object &lookback = p.lookback_win, &f = p.feature_columns, &t = p.target_columns;
    py::object target_lookback = lookback, exo_lookback = lookback;
    self.attr("diff_lookback_win_") = lookback;
    self.attr("flatten_lookback_win_") = lookback;
    py::list exo;
    self.attr("flatten_features_") = exo;
    if (!(zp::length(f) > zp::length(t))) zp::raise(PyExc_Exception, "feature columns should be larger");
    for (py::handle c : py::reinterpret_borrow<py::iterable>(f))
        if (!zp::contains(t, c)) exo.append(c);
    if (is_list(lookback)) {
        // a list look-back: the entries of the target columns and of the others, in feature order
        py::list target_entries, exo_entries;
        target_lookback = target_entries;
        exo_lookback = exo_entries;
        self.attr("diff_lookback_win_") = target_entries;
        self.attr("flatten_lookback_win_") = exo_entries;
        py::ssize_t i = 0;
        for (py::handle c : py::reinterpret_borrow<py::iterable>(f))
            (zp::contains(t, c) ? target_entries : exo_entries).append(lookback[py::int_(i++)]);
    }
    // both inner windowings end where the full look-back ends
    py::object full = zp::get_max_lookback(lookback);
    self.attr(kind.inner_attr) =
        G(kind.inner_class)(py::arg("feature_columns") = t, py::arg("target_columns") = t,
                            py::arg("pred_win") = p.pred_win, py::arg("lookback_win") = target_lookback,
                            py::arg("skip_observation") = full - zp::get_max_lookback(target_lookback));
    self.attr("tmp_flatten_") =
        G("Flatten")(py::arg("feature_columns") = exo, py::arg("target_columns") = t, py::arg("pred_win") = p.pred_win,
                     py::arg("lookback_win") = exo_lookback,
                     py::arg("skip_observation") = full - zp::get_max_lookback(exo_lookback));
}

template <const Composite &kind>
const zp::Method<void(py::object, py::object, py::object)> kPreFit{
    "_pre_fit", "(self, X, y=None)", pre_fit<kind>,
    "Builds the inner target flattener and Flatten and the split of the look-back."};

// fit: on failure the estimator keeps the state it had.
template <const Composite &kind>
py::object fit(py::object self, py::object X, py::object y) {
    kCheckMeta(self);
    kCheckWindow(self);
    zp::AttrSnapshot before(self, {"flatten_features_", "diff_lookback_win_", "flatten_lookback_win_", "tmp_flatten_"});
    before.add(kind.inner_attr);
    try {
        kPreFit<kind>(self, X, y);
        kFit(self.attr(kind.inner_attr), X, y);
        kFit(self.attr("tmp_flatten_"), X, y);
    } catch (py::error_already_set &) {
        before.restore();
        throw;
    }
    return self;
}

// Target rows and exogenous rows (repeated for the K target rows of a window) cut by the
// kernels straight into one output, when both inner transformers window with the kernels.
std::optional<py::tuple> fused_rows(Composite::Rows kind, py::object inner, py::object flat, py::object X, Index K) {
    using Rows = Composite::Rows;
    const Cut ct = cut_for(inner, X);
    const Cut ce = cut_for(flat, X);
    const bool normalized = kind == Rows::normalized, difference = kind == Rows::difference;
    const py::object &exo_lookback = ce.params.lookback_win;
    const bool list_exo = is_list(exo_lookback);
    std::vector<zw::Pick> picks;
    if (list_exo && !ce.flat) picks = list_picks(exo_lookback, ce.L, static_cast<Index>(ce.fcols.size()));
    const py::dtype t_dtype = normalized ? py::dtype::of<double>() : ct.dtype;
    const py::dtype e_dtype = list_exo ? py::dtype::of<double>() : ce.dtype;
    const bool ok = !ct.flat && !ce.flat && ct.P >= 1 && ct.W == ce.W && ct.kind && ce.kind &&
                    t_dtype.equal(e_dtype) && ct.fcols.size() == ct.tcols.size() &&
                    !(difference && *ct.kind == zw::Kind::boolean);
    if (!ok) return std::nullopt;
    const Index W = ct.W, R = W * K;
    const Index wt = difference ? ct.L - 1 : ct.L;
    const Index we = list_exo ? static_cast<Index>(picks.size()) : ce.L * static_cast<Index>(ce.fcols.size());
    zp::Output out = zp::new_output(t_dtype, {R, wt + we});
    zp::Output targets = zp::new_output(t_dtype, {R, ct.P});
    const Index isz = static_cast<Index>(t_dtype.itemsize());
    zw::Dest target_part{out.dest.data, out.dest.pitch};
    zw::Dest exo_part{out.dest.data + wt * isz, out.dest.pitch};
    std::optional<zp::Output> mean, sd;
    py::array last;
    if (normalized) {
        mean = zp::new_output(py::dtype::of<double>(), {R, 1});
        sd = zp::new_output(py::dtype::of<double>(), {R, 1});
    } else if (difference) {
        last = last_values(ct);
    }
    {
        ::zentra::py::WithoutGil nogil;
        unsigned t = threads_for(static_cast<std::size_t>(R * (wt + we + ct.P)) * static_cast<std::size_t>(isz));
        if (normalized) {
            standardised_kernel(ct, false, target_part, targets.dest, reinterpret_cast<double *>(mean->dest.data),
                                reinterpret_cast<double *>(sd->dest.data), t);
        } else if (difference) {
            difference_kernel(ct, target_part, targets.dest, t);
        } else {
            auto f = zw::byte_columns(ct.table, ct.fcols, ct.S, span(ct, ct.L), t);
            zw::column_rows(f, 0, W, ct.L, target_part, t);
            auto g = zw::byte_columns(ct.table, ct.tcols, ct.S + ct.L, span(ct, ct.P), t);
            zw::column_rows(g, 0, W, ct.P, targets.dest, t);
        }
        if (list_exo) {
            auto e = zw::double_columns(ce.table, *ce.kind, ce.fcols, ce.S, span(ce, ce.L), t);
            zw::picks(e, picks, 0, W, exo_part, K, t);
        } else {
            zw::RowBlock b = zw::row_block(ce.table, ce.fcols, ce.S, span(ce, ce.L), t);
            zw::time_major(b, 0, W, ce.L, exo_part, K, t);
        }
    }
    if (normalized) {
        inner.attr("_x_mean") = mean->array;
        inner.attr("_x_std") = sd->array;
    } else if (difference) {
        inner.attr("_x_last") = last;
    }
    return py::make_tuple(out.array, targets.array);
}

template <const Composite &kind>
py::object transform(py::object self, py::object X, py::object y) {
    kCheckIsFitted()(self, kind.inner_attr);
    kCheckIsFitted()(self, "tmp_flatten_");
    py::object inner = self.attr(kind.inner_attr), flat = self.attr("tmp_flatten_");
    const Index K = zp::length(zp::read<Window>(self).target_columns);
    // the kernels apply when both inner transformers run this module's own transform and windowing
    if (kind.inner_transform.runs_own(inner) && kFlattenTransform.runs_own(flat) && kernel_windowing(inner) &&
        kernel_windowing(flat)) {
        if (auto rows = fused_rows(kind.rows, inner, flat, X, K)) return *rows;
    }
    py::tuple t = kind.inner_transform(inner, X, y);
    py::tuple e = kFlattenTransform(flat, X, y);
    py::object np = zp::lib::numpy();
    py::list parts;
    parts.append(t[0]);
    parts.append(np.attr("repeat")(e[0], K, py::arg("axis") = 0));
    return py::make_tuple(np.attr("hstack")(parts), t[1]);
}

template <const Composite &kind>
py::object inverse_transform(py::object self, py::object y) {
    kCheckIsFitted()(self, kind.inner_attr);
    return kind.inner_inverse(self.attr(kind.inner_attr), y);
}

template <const Composite &kind>
void define(py::module_ &m) {
    zp::ClassBuilder c(m, kind.name, {m.attr("TimeTensorTransformer"), m.attr("TargetTransformer")}, kind.doc);
    if (kind.own_parameters) c.init<Window>();
    else c.init<Cutting>(base_defaults(false));
    c.def(kPreFit<kind>);
    if (kind.own_parameters) c.def(kCheckMeta).def(kCheckWindow);
    else c.def(kCheckWindow).def(kCheckMeta);
    c.def("fit", "(self, X, y=None)", fit<kind>,
          "Checks, builds and fits the two inner transformers; a failure leaves the estimator as it was.");
    c.def("transform", "(self, X, y=None)", transform<kind>,
          "(rows, targets): target rows with their window's exogenous row, and the targets.");
    c.def("inverse_transform", "(self, y)", inverse_transform<kind>, kInverseDoc);
    c.finish();
}

}  // namespace

void define_exogenous(py::module_ &m, Exogenous which) {
    switch (which) {
        case Exogenous::difference: return define<kDifferenceX>(m);
        case Exogenous::localized: return define<kLocalizedX>(m);
        case Exogenous::normalized: return define<kNormalizedX>(m);
    }
}

}  // namespace window_transforms
