// The gradient-boosting prediction preset.  The class and its default steps are made on the
// first read of `XGBAD` (XGBoost loads then); the load fails without XGBoost, as an import would.
#include "zentra/py/builder.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"
#include "zentra/py/required_library.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

py::object xgb(const py::module_ &m) {
    return m.attr("XGBRegressor")(py::arg("random_state") = 42, py::arg("n_estimators") = 100,
                                  py::arg("learning_rate") = 0.01, py::arg("booster") = "gbtree",
                                  py::arg("tree_method") = "auto");
}

py::list steps(const py::module_ &m, bool multi) {
    py::list out;
    out.append(py::make_tuple("ts", m.attr("TSStandardScaler")()));
    out.append(py::make_tuple("flatten", m.attr("Flatten")()));
    out.append(py::make_tuple("xgboost", multi ? m.attr("MultiOutputRegressor")(xgb(m)) : xgb(m)));
    return out;
}

// XGBoost takes a table of no column (no feature column, no look-back row) or a target of no
// column and fails only in its own check, with a message and a C++ stack trace that name no
// parameter: such a value is refused naming it before any step is fitted.
void require_some(py::handle self, const std::string &cls, const char *name, const char *expected) {
    py::object value = self.attr(name);
    if (value.is_none() || PySequence_Check(value.ptr()) != 1 || zp::length(value) > 0) return;
    zp::raise_wrong_value(zp::Where::parameter_of(cls, name), expected, value);
}

constexpr const char *kColumns = "a list naming at least one column, or None (column 0)";

py::object define(py::module_ m) {
    py::module_ mod = m;
    zp::PresetTable preset{"XGBAD", m.attr("Base"), steps(m, false),
                        {{"feature_columns", py::none()}, {"target_columns", py::none()}, {"lookback_win", py::int_(50)},
                         {"pred_win", py::int_(1)}, {"time_column", py::none()},
                         {"store_lookback_history", py::bool_(true)}, {"observation_window", py::int_(10)},
                         {"distance_metric", py::str("euclidean")}, {"scoring_method", py::str("otsu_label")},
                         {"scoring_threshold", py::int_(10)}},
                        "XGB", "Gradient-boosting forecasts of the scaled, flattened look-back windows."};
    // With two or more targets the regressor becomes a multi-output one: the steps are a new
    // list, unless their last step already is a multi-output regressor (so clones keep theirs).
    // No target columns (None) means no switch.
    preset.prepare = [mod](py::dict &kw) {
        py::object targets = kw["target_columns"];
        if (targets.is_none() || zp::length(targets) <= 1) return;
        py::object given = kw["steps"];
        if (py::isinstance<py::list>(given) && zp::length(given) > 0) {
            py::object last = given[py::int_(zp::length(given) - 1)];
            if (py::isinstance<py::tuple>(last) && zp::length(last) == 2 &&
                py::isinstance(last[py::int_(1)], mod.attr("MultiOutputRegressor")))
                return;
        }
        kw["steps"] = steps(mod, true);
    };
    preset.forward_order = zp::kPredictionPresetOrder;
    preset.extend = [mod](zp::ClassBuilder &c) {
        c.def("fit", "(self, X, y=None)",
              [mod](py::object self, py::object X, py::object y) {
                  const std::string cls = zp::class_name_of(self);
                  require_some(self, cls, "feature_columns", kColumns);
                  require_some(self, cls, "target_columns", kColumns);
                  require_some(self, cls, "lookback_win", "a number of rows or a list of look-backs that is not empty");
                  return mod.attr("Base").attr("fit")(self, X, y);
              },
              "Refuses feature_columns, target_columns or lookback_win that name no column or row (an empty "
              "list or text), which would leave XGBoost nothing to fit, then fits as the base does.");
    };
    return zp::define_preset(m, preset);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The gradient-boosting prediction anomaly preset.";
    zp::require_library("xgboost");
    m.attr("Base") = zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._base", "Base");
    m.attr("Flatten") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten");
    m.attr("TSStandardScaler") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.transformer", "TSStandardScaler");
    py::module_ mod = m;
    zp::lazy_globals(m, {{"XGBRegressor", "xgboost", "XGBRegressor"},
                         {"MultiOutputRegressor", "sklearn.multioutput", "MultiOutputRegressor"},
                         {"XGBAD", [mod] { return define(mod); }}});
}
