// The second windowing family: the flatten transformers of the package's window module
// under the parameter names `feature_col_index`, `target_col_index`, `lookback_win`,
// `pred_win` and `look_ahead_fcol_index`.  Each class derives from the transformer of
// the same name and reuses its windowing; the look-ahead columns add, to every window's
// row, the values of those columns on the window's horizon rows (future exogenous
// values known at prediction time).
#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/domain/flatten_windows.hpp"
#include "zentra/domain/lookback.hpp"
#include "zentra/domain/window_params.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kFirstWindows = "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms";

// The first tree's window parameters under this tree's names (zentra/domain/window_params.hpp):
// the C++ members keep the first tree's names, the attributes are feature_col_index and
// target_col_index.
using IndexParams = zp::IndexWindowOf<py::object>;
using LookAheadParams = zp::LookAheadWindowOf<py::object>;

// One class of the family.
struct Family {
    const char *name;
    zp::LazyAttr parent;   // the class of the same name it derives from
    bool look_ahead;       // takes look_ahead_fcol_index
    bool exogenous;        // windows exogenous feature columns beside per-target rows
    const Family *plain;   // the per-target flattener used when every feature column is a target
};

const Family kFlatten{"Flatten", {kFirstWindows, "Flatten"}, true, false, nullptr};
const Family kLocalized{"LocalizedFlatten", {kFirstWindows, "LocalizedFlatten"}, false, false, nullptr};
const Family kDifference{"DifferenceFlatten", {kFirstWindows, "DifferenceFlatten"}, false, false, nullptr};
const Family kNormalized{"NormalizedFlatten", {kFirstWindows, "NormalizedFlatten"}, false, false, nullptr};
const Family kDifferenceNormalized{
    "DifferenceNormalizedFlatten", {kFirstWindows, "DifferenceNormalizedFlatten"}, false, false, nullptr};
const Family kLocalizedX{"LocalizedFlattenX", {kFirstWindows, "LocalizedFlattenX"}, true, true, &kLocalized};
const Family kDifferenceX{"DifferenceFlattenX", {kFirstWindows, "DifferenceFlattenX"}, true, true, &kDifference};

void drop(py::handle self, const char *name) {
    if (zp::has_attr(self, name)) py::delattr(self, name);
}

// The look-back setting reordered from feature order to target order (a list gives
// one entry per feature column).
py::object lookback_in_target_order(const IndexParams &p) {
    if (!PyList_Check(p.lookback_win.ptr())) return p.lookback_win;
    py::list features(p.feature_columns);
    py::list out;
    for (py::handle t : py::iter(p.target_columns)) out.append(p.lookback_win[features.attr("index")(t)]);
    return out;
}

template <const Family &F>
py::object fit(py::object self, py::object X, py::object y) {
    const auto p = zp::read<LookAheadParams>(self);
    // every feature column a target: no exogenous columns to window apart
    if (F.exogenous && zp::py_eq(py::set(p.feature_columns), py::set(p.target_columns))) {
        py::object plain = F.plain->parent()(
            py::arg("feature_columns") = p.target_columns, py::arg("target_columns") = p.target_columns,
            py::arg("lookback_win") = lookback_in_target_order(p), py::arg("pred_win") = p.pred_win);
        plain.attr("fit")(X, y);
        self.attr("plain_flatten_") = plain;
        self.attr("n_features_") = zp::lib::numpy().attr("shape")(X)[py::int_(1)];
    } else {
        drop(self, "plain_flatten_");
        F.parent().attr("fit")(self, X, y);
    }
    const py::object &la = p.look_ahead_fcol_index;
    if (!la.is_none() && zp::length(la) > 0 && p.pred_win > 0) {
        const std::int64_t L = zp::as_integer(zp::get_max_lookback(p.lookback_win), "lookback_win");
        if (L < 1) zp::raise(PyExc_ValueError, "look-ahead columns need a look-back window of at least one row");
        // one row per window: the look-ahead columns on the rows of the window's horizon
        py::object horizon = kFlatten.parent()(py::arg("feature_columns") = la, py::arg("target_columns") = la,
                                               py::arg("lookback_win") = 1, py::arg("pred_win") = p.pred_win,
                                               py::arg("skip_observation") = L - 1);
        horizon.attr("fit")(X, y);
        self.attr("look_ahead_flatten_") = horizon;
    } else {
        drop(self, "look_ahead_flatten_");
    }
    return self;
}

template <const Family &F>
py::object transform(py::object self, py::object X, py::object y) {
    py::object result = zp::has_attr(self, "plain_flatten_") ? self.attr("plain_flatten_").attr("transform")(X, y)
                                                              : F.parent().attr("transform")(self, X, y);
    if (!zp::has_attr(self, "look_ahead_flatten_")) return result;
    py::object np = zp::lib::numpy();
    py::tuple pair = result;
    py::object future = py::tuple(self.attr("look_ahead_flatten_").attr("transform")(X))[1];
    future = np.attr("reshape")(future, py::make_tuple(zp::length(future), -1));
    if (F.exogenous) {
        const py::ssize_t targets = zp::length(zp::read<IndexParams>(self).target_columns);
        future = np.attr("repeat")(future, targets, py::arg("axis") = 0);
    }
    py::object joined = np.attr("concatenate")(py::make_tuple(np.attr("asarray")(pair[0], py::arg("dtype") = "float64"),
                                                              np.attr("asarray")(future, py::arg("dtype") = "float64")),
                                               py::arg("axis") = 1);
    return py::make_tuple(joined, pair[1]);
}

using TransformHandle = zp::Method<py::object(py::object, py::object, py::object)>;

template <const Family &F>
const TransformHandle kFit{
    "fit", "(self, X, y=None)", fit<F>,
    "Fits the windowing on X (and the look-ahead columns' horizon rows); returns the transformer."};
template <const Family &F>
const TransformHandle kTransform{"transform", "(self, X, y=None)", transform<F>,
                                 "The pair (one row per window, the window targets); the rows end with the "
                                 "look-ahead columns' values on the window's horizon rows, step by step."};

template <const Family &F>
py::object fit_transform(py::object self, py::object X, py::object y, py::dict) {
    return kTransform<F>(kFit<F>(self, X, y), X, y);
}

template <const Family &F>
py::object inverse_transform(py::object self, py::object y) {
    if (zp::has_attr(self, "plain_flatten_")) return self.attr("plain_flatten_").attr("inverse_transform")(y);
    return F.parent().attr("inverse_transform")(self, y);
}

// The window attributes the first family's constructors set besides the parameters.
void window_attributes(zp::Args &a) {
    py::object self = a.self();
    self.attr("id_column") = py::none();
    self.attr("time_column") = py::none();
    self.attr("skip_observation") = 0;
    self.attr("mode") = "forecasting";
}

// A property `name` that reads and writes the attribute `stored`.
void alias(zp::ClassBuilder &c, const char *name, const char *stored, const char *doc) {
    c.property(
        name, [stored](py::object self) { return zp::read_attr(self, stored); },
        [stored](py::object self, py::object v) { py::setattr(self, stored, v); }, doc);
}

template <const Family &F>
py::object define(py::module_ &m) {
    std::string doc = std::string("The ") + F.name +
                      " window transformer with the parameters feature_col_index, target_col_index, lookback_win "
                      "and pred_win" +
                      (F.look_ahead ? ", and look_ahead_fcol_index: columns whose values on the rows of each "
                                      "window's horizon are appended to the window's row"
                                    : "") +
                      ".";
    zp::ClassBuilder c(m, F.name, {F.parent()}, doc);
    if (F.look_ahead) c.init<LookAheadParams>(window_attributes);
    else c.init<IndexParams>(window_attributes);
    alias(c, "feature_columns", "feature_col_index", "The feature columns (the parameter feature_col_index).");
    alias(c, "target_columns", "target_col_index", "The target columns (the parameter target_col_index).");
    if (F.look_ahead) {
        c.def(kFit<F>);
        c.def(kTransform<F>);
        c.def("fit_transform", "(self, X, y=None, **fit_params)", fit_transform<F>);
    }
    if (F.exogenous)
        c.def("inverse_transform", "(self, y)", inverse_transform<F>,
              "Predictions of the target rows mapped back to target values.");
    c.def(
        "_adjust_indices", "(self, target_columns=None, feature_columns=None)",
        [](py::object self, py::object target_columns, py::object feature_columns) {
            if (!target_columns.is_none()) self.attr("target_col_index") = target_columns;
            if (!feature_columns.is_none()) self.attr("feature_col_index") = feature_columns;
        },
        "Points the transformer at new target and feature columns.");
    return c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Flatten window transformers of the second transformer tree.";
    zp::import_names(m, "zentra_ts_libs.drell.transformers.feature_engineering.base", {"TargetTransformer"});
    // the windowed forecasters window a step of exactly this class on its typed settings
    zp::record_own_flatten(define<kFlatten>(m), kFlatten.parent());
    define<kLocalized>(m);
    define<kDifference>(m);
    define<kNormalized>(m);
    define<kDifferenceNormalized>(m);
    define<kLocalizedX>(m);
    define<kDifferenceX>(m);
}
