// The ensemble regressor behind the windowed forecasters: an automatic regression
// search whose leading pipelines form a bagged voting or stacked ensemble.
#include "zentra/py/catalogue.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/search/settings.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The search settings handed to the search object: the leading ones and the grid.
bool is_search_setting(const py::handle &name) {
    for (const char *s : zentra::search::kLeadingSettings)
        if (name.equal(py::str(s))) return true;
    return name.equal(py::str("param_grid"));
}

template <class F>
void for_each_search_setting(F &&f) {
    for (const char *s : zentra::search::kLeadingSettings) f(s);
    f("param_grid");
}

zp::Persistent ensemble_cls;

bool single_mode(const py::object &self) {
    return py::object(self.attr("n_leaders_for_ensemble")).equal(py::int_(1)) &&
           py::object(self.attr("n_estimators_for_pred_interval")).equal(py::int_(1));
}

bool voting(const py::object &self) { return py::object(self.attr("ensemble_type")).equal(py::str("voting")); }

// An integer sample count larger than the rows falls back to the whole of the rows.
py::object effective_max_samples(const py::object &self, const py::object &X) {
    py::object value = self.attr("max_samples_for_pred_interval");
    py::object integral = zp::import_attr("numbers", "Integral");
    if (!py::isinstance(value, integral)) return value;
    py::object rows = X.attr("shape")[py::int_(0)];
    if (zp::py_truth(value.attr("__le__")(rows))) return value;
    return py::float_(1.0);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The ensemble regressor of the windowed forecasters.";
    py::object auto_regression =
        zp::import_attr("zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression", "AutoRegression");
    py::module_::import("zentra_ts_libs.utils.messages.messages");
    py::module_ base = py::module_::import("sklearn.base");

    zp::ClassBuilder marker(m, "DRELLEnsemble", {zp::import_attr("abc", "ABC")}, "Marks ensemble regressors.");
    py::object drell_ensemble = marker.finish();

    zp::ClassBuilder c(
        m, "EnsembleRegressor", {base.attr("BaseEstimator"), base.attr("RegressorMixin"), drell_ensemble},
        "Owns an AutoRegression search (`automatic_regression`) built from the eleven search settings. With "
        "`n_leaders_for_ensemble` and `n_estimators_for_pred_interval` both 1 it trains the search's best "
        "estimator alone; otherwise the search's leading pipelines form a bagged ensemble, voting when "
        "`ensemble_type` is \"voting\" and stacked otherwise, which also gives prediction intervals "
        "(`predict_proba`). Search settings changed with `set_params` reach the search object as well.");
    c.init("(self, level='default', save_prefix='automatic_regression_output_', "
           "execution_platform='spark_node_random_search', cv=5, scoring=None, stages=None, "
           "execution_time_per_pipeline=2, num_options_per_pipeline_for_random_search=10, "
           "num_option_per_pipeline_for_intelligent_search=30, total_execution_time=10, param_grid=None, "
           "n_estimators_for_pred_interval=30, bootstrap_for_pred_interval=True, prediction_percentile=95, "
           "aggr_type_for_pred_interval='median', n_leaders_for_ensemble=5, max_samples_for_pred_interval=1.0, "
           "ensemble_type='voting', **kwarg)",
           {}, [auto_regression](zp::Args &a) {
               py::dict extra = a.var_kwargs();
               if (extra.contains("automatic_regression")) {
                   a.self().attr("automatic_regression") = extra["automatic_regression"];
                   return;
               }
               py::dict kw;
               for_each_search_setting([&](const char *name) { kw[name] = a[name]; });
               a.self().attr("automatic_regression") = auto_regression(**kw);
           });
    c.def(
        "fit", "(self, X, y)",
        [](py::object self, py::object X, py::object y) {
            py::object search = self.attr("automatic_regression");
            if (single_mode(self)) {
                search.attr("fit")(X, y);
                return self;
            }
            py::object samples = effective_max_samples(self, X);
            const char *method = voting(self) ? "fit_voting_ensemble" : "fit_stacked_ensemble";
            search.attr(method)(X, y, self.attr("n_leaders_for_ensemble"),
                                py::arg("n_estimators") = self.attr("n_estimators_for_pred_interval"),
                                py::arg("aggr_type") = self.attr("aggr_type_for_pred_interval"),
                                py::arg("bootstrap") = self.attr("bootstrap_for_pred_interval"),
                                py::arg("max_samples") = samples);
            return self;
        },
        "Trains the best estimator (single mode) or the ensemble of the chosen kind on `X` and `y`.");
    c.def(
        "predict", "(self, X)",
        [](py::object self, py::object X) {
            py::object search = self.attr("automatic_regression");
            if (single_mode(self)) return search.attr("predict")(X);
            return search.attr(voting(self) ? "predict_voting_ensemble" : "predict_stacked_ensemble")(X);
        },
        "Point predictions for `X`: one row per row, one column per target column.");
    c.def(
        "predict_proba", "(self, X)",
        [](py::object self, py::object X) -> py::object {
            if (single_mode(self)) zp::raise_catalogue("VERERIVEZIRU0052E");
            py::object search = self.attr("automatic_regression");
            const char *method = voting(self) ? "predict_voting_ensemble_interval" : "predict_stacked_ensemble_interval";
            return search.attr(method)(X, py::arg("prediction_percentile") = self.attr("prediction_percentile"));
        },
        "Prediction intervals at `prediction_percentile` (ensemble mode only): rows x 2 (lower, upper) for "
        "one target column, targets x rows x 2 for several.");
    c.def(
        "get_params", "(self, deep=True)",
        [](py::object self, py::object deep) {
            py::dict params = zp::super(ensemble_cls.obj(), self).attr("get_params")(py::arg("deep") = deep);
            params["automatic_regression"] = self.attr("automatic_regression");
            return params;
        },
        "The eighteen constructor parameters and the search object `automatic_regression`, which a clone "
        "carries.");
    c.def(
        "set_params", "(self, **params)",
        [](py::object self, py::dict params) {
            zp::super(ensemble_cls.obj(), self).attr("set_params")(**params);
            py::object search = self.attr("automatic_regression");
            py::dict forwarded;
            for (auto item : params)
                if (is_search_setting(item.first)) forwarded[item.first] = item.second;
            if (!forwarded.empty()) {
                if (zp::has_attr(search, "set_params"))
                    search.attr("set_params")(**forwarded);
                else
                    for (auto item : forwarded) search.attr(item.first) = item.second;
            }
            return self;
        },
        "Sets parameters; the search settings among them are also set on `automatic_regression`.");
    ensemble_cls = c.finish();
}
