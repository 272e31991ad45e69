// The second windowing family: the flatten transformers of the package's window module
// under the parameter names `feature_col_index`, `target_col_index`, `lookback_win`,
// `pred_win` and `look_ahead_fcol_index`.  Each class derives from the transformer of
// the same name and reuses its windowing; the look-ahead columns add, to every window's
// row, the values of those columns on the window's horizon rows (future exogenous
// values known at prediction time).
#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "zentra/py/lookback.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kFirstWindows = "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms";

struct Family {
    const char *name;
    bool look_ahead;  // takes look_ahead_fcol_index
    bool exogenous;   // windows exogenous feature columns beside per-target rows
    const char *plain;  // the per-target flattener used when every feature column is a target
};

constexpr Family kFamilies[] = {
    {"Flatten", true, false, nullptr},
    {"LocalizedFlatten", false, false, nullptr},
    {"DifferenceFlatten", false, false, nullptr},
    {"NormalizedFlatten", false, false, nullptr},
    {"DifferenceNormalizedFlatten", false, false, nullptr},
    {"LocalizedFlattenX", true, true, "LocalizedFlatten"},
    {"DifferenceFlattenX", true, true, "DifferenceFlatten"},
};

py::module_ np() { return py::module_::import("numpy"); }
py::module_ first() { return py::module_::import(kFirstWindows); }

std::int64_t length(py::handle h) {
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

bool look_ahead_active(py::handle self) {
    py::object la = self.attr("look_ahead_fcol_index");
    return !la.is_none() && length(la) > 0 && zp::as_integer(self.attr("pred_win"), "pred_win") > 0;
}

void drop(py::handle self, const char *name) {
    if (py::hasattr(self, name)) py::delattr(self, name);
}

// Every feature column is a target column: no exogenous columns to window apart.
bool only_targets(py::handle self) {
    return zp::py_eq(py::set(self.attr("feature_col_index")), py::set(self.attr("target_col_index")));
}

// The look-back setting reordered from feature order to target order (a list gives
// one entry per feature column).
py::object lookback_in_target_order(py::handle self) {
    py::object lb = self.attr("lookback_win");
    if (!PyList_Check(lb.ptr())) return lb;
    py::list features = py::list(self.attr("feature_col_index"));
    py::list out;
    for (py::handle t : py::iter(self.attr("target_col_index"))) {
        py::object pos = features.attr("index")(t);
        out.append(py::reinterpret_borrow<py::list>(lb)[pos]);
    }
    return out;
}

py::object fit(const Family &f, py::object parent, py::object self, py::object X, py::object y) {
    if (f.exogenous && only_targets(self)) {
        py::object tc = self.attr("target_col_index");
        py::object plain = first().attr(f.plain)(py::arg("feature_columns") = tc, py::arg("target_columns") = tc,
                                                 py::arg("lookback_win") = lookback_in_target_order(self),
                                                 py::arg("pred_win") = self.attr("pred_win"));
        plain.attr("fit")(X, y);
        self.attr("plain_flatten_") = plain;
        self.attr("n_features_") = np().attr("shape")(X)[py::int_(1)];
    } else {
        drop(self, "plain_flatten_");
        parent.attr("fit")(self, X, y);
    }
    if (look_ahead_active(self)) {
        std::int64_t L = zp::as_integer(zp::get_max_lookback(self.attr("lookback_win")), "lookback_win");
        if (L < 1) throw py::value_error("look-ahead columns need a look-back window of at least one row");
        py::object la = self.attr("look_ahead_fcol_index");
        // One row per window: the look-ahead columns on the rows of the window's horizon.
        py::object horizon = first().attr("Flatten")(py::arg("feature_columns") = la, py::arg("target_columns") = la,
                                                     py::arg("lookback_win") = 1,
                                                     py::arg("pred_win") = self.attr("pred_win"),
                                                     py::arg("skip_observation") = L - 1);
        horizon.attr("fit")(X, y);
        self.attr("look_ahead_flatten_") = horizon;
    } else {
        drop(self, "look_ahead_flatten_");
    }
    return self;
}

py::object transform(const Family &f, py::object parent, py::object self, py::object X, py::object y) {
    py::object result = py::hasattr(self, "plain_flatten_") ? self.attr("plain_flatten_").attr("transform")(X, y)
                                                            : parent.attr("transform")(self, X, y);
    if (!py::hasattr(self, "look_ahead_flatten_")) return result;
    py::tuple pair = result;
    py::object rows = pair[0];
    py::object future = py::reinterpret_borrow<py::tuple>(self.attr("look_ahead_flatten_").attr("transform")(X))[1];
    std::int64_t windows = length(future);
    future = np().attr("reshape")(future, py::make_tuple(windows, -1));
    if (f.exogenous) future = np().attr("repeat")(future, length(self.attr("target_col_index")), py::arg("axis") = 0);
    py::object joined = np().attr("concatenate")(
        py::make_tuple(np().attr("asarray")(rows, py::arg("dtype") = np().attr("float64")),
                       np().attr("asarray")(future, py::arg("dtype") = np().attr("float64"))),
        py::arg("axis") = 1);
    return py::make_tuple(joined, pair[1]);
}

py::object make_factory_list(int value) {
    py::list l;
    l.append(value);
    return l;
}

void define(py::module_ &m, const Family &f) {
    py::object parent = first().attr(f.name);
    std::string doc = std::string("The ") + f.name + " window transformer with the parameters feature_col_index, "
                      "target_col_index, lookback_win and pred_win" +
                      (f.look_ahead ? ", and look_ahead_fcol_index: columns whose values on the rows of each "
                                      "window's horizon are appended to the window's row"
                                    : "") +
                      ".";
    zp::ClassBuilder c(m, f.name, {parent}, doc);
    py::object zero_list = py::cpp_function([]() { return make_factory_list(0); });
    zp::Defaults defaults;
    defaults.add(zp::Factory{zero_list, make_factory_list(0)});
    std::string sig = "(self, feature_col_index=@0, target_col_index=@0, lookback_win=1, pred_win=1";
    sig += f.look_ahead ? ", look_ahead_fcol_index=[])" : ")";
    c.init(sig, defaults, [](zp::Args &a) {
        py::object self = a.self();
        self.attr("id_column") = py::none();
        self.attr("time_column") = py::none();
        self.attr("skip_observation") = 0;
        self.attr("mode") = "forecasting";
    });
    c.property(
        "feature_columns", [](py::object self) { return self.attr("feature_col_index"); },
        [](py::object self, py::object v) { self.attr("feature_col_index") = v; },
        "The feature columns (the parameter feature_col_index).");
    c.property(
        "target_columns", [](py::object self) { return self.attr("target_col_index"); },
        [](py::object self, py::object v) { self.attr("target_col_index") = v; },
        "The target columns (the parameter target_col_index).");
    if (f.look_ahead) {
        c.def("fit", "(self, X, y=None)",
              [f, parent](py::object self, py::object X, py::object y) { return fit(f, parent, self, X, y); },
              "Fits the windowing on X (and the look-ahead columns' horizon rows); returns the transformer.");
        c.def("transform", "(self, X, y=None)",
              [f, parent](py::object self, py::object X, py::object y) { return transform(f, parent, self, X, y); },
              "The pair (one row per window, the window targets); the rows end with the look-ahead columns' "
              "values on the window's horizon rows, step by step.");
        c.def("fit_transform", "(self, X, y=None, **fit_params)",
              [](py::object self, py::object X, py::object y, py::dict) {
                  return self.attr("fit")(X, y).attr("transform")(X, y);
              });
    }
    if (f.exogenous) {
        c.def("inverse_transform", "(self, y)",
              [parent](py::object self, py::object y) {
                  if (py::hasattr(self, "plain_flatten_")) return self.attr("plain_flatten_").attr("inverse_transform")(y);
                  return parent.attr("inverse_transform")(self, y);
              },
              "Predictions of the target rows mapped back to target values.");
    }
    c.def("_adjust_indices", "(self, target_columns=None, feature_columns=None)",
          [](py::object self, py::object target_columns, py::object feature_columns) {
              if (!target_columns.is_none()) self.attr("target_col_index") = target_columns;
              if (!feature_columns.is_none()) self.attr("feature_col_index") = feature_columns;
          },
          "Points the transformer at new target and feature columns.");
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Flatten window transformers of the second transformer tree.";
    m.attr("TargetTransformer") =
        py::module_::import("zentra_ts_libs.drell.transformers.feature_engineering.base").attr("TargetTransformer");
    for (const Family &f : kFamilies) define(m, f);
}
