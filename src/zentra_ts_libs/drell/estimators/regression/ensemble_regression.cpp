// The ensemble regressor behind the windowed forecasters: an automatic regression
// search whose leading pipelines form a bagged voting or stacked ensemble, or whose
// best pipeline is trained alone.
#include "zentra/py/module.hpp"
#include "zentra/domain/search_settings.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Puts a scikit-learn regressor in front of an automatic regression search held in
// automatic_regression, to which fit, predict and predict_proba delegate. The settings are read
// again at each of these calls, and single_mode and voting decide from them which method of the
// search is used. They must therefore stay the same between fit and predict, or predict asks for a
// model that fit did not train. The search settings live both on the regressor and on the search
// object; the constructor and set_params hand them over.
const zp::LazyAttr kAutoRegression{"zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression",
                                   "AutoRegression"};
// The class defined at the end of this module, named by its import path because it does not exist
// yet when this constant is set up. The super calls in get_params and set_params need it.
const zp::LazyAttr kEnsembleRegressor{"zentra_ts_libs.drell.estimators.regression.ensemble_regression",
                                      "EnsembleRegressor"};
// numbers.Integral covers NumPy integers as well as Python's int, so a row count taken from an
// array is recognised as a count.
const zp::LazyAttr kIntegral{"numbers", "Integral"};

// The eleven search settings: handed to the search object at construction, and by set_params.
struct ForwardedSettings {
    template <class D>
    static void declare(D &d) {
        zp::declare_search_settings(d, "default");
        d.param("param_grid", nullptr, "Parameter grid of the search.").shown_as("dict or None");
    }
};

// The ensemble settings, read at every call.
struct EnsembleSettings {
    // Kept as plain Python objects, so values reach the search exactly as the user gave them and
    // are compared by Python's rules.
    py::object n_estimators_for_pred_interval, bootstrap_for_pred_interval, prediction_percentile,
        aggr_type_for_pred_interval, n_leaders_for_ensemble, max_samples_for_pred_interval, ensemble_type;

    template <class D>
    static void declare(D &d) {
        using S = EnsembleSettings;
        d.param("n_estimators_for_pred_interval", &S::n_estimators_for_pred_interval, 30,
                "Members bagged from each base model of the ensemble.")
            .shown_as("int");
        d.param("bootstrap_for_pred_interval", &S::bootstrap_for_pred_interval, true,
                "Whether the bagging draws its samples with replacement.")
            .shown_as("bool");
        d.param("prediction_percentile", &S::prediction_percentile, 95,
                "Percent p of the bounds of `predict_proba`: the (100 - p)/2-th and 100 - (100 - p)/2-th "
                "percentiles of the bagged members' predictions (their spread, not a calibrated p % interval of "
                "new values).")
            .shown_as("float");
        d.param("aggr_type_for_pred_interval", &S::aggr_type_for_pred_interval, "median",
                "How the members' predictions combine into the point prediction: \"median\" or \"mean\".")
            .shown_as("str");
        d.param("n_leaders_for_ensemble", &S::n_leaders_for_ensemble, 5,
                "Leading pipelines of the search that form the ensemble.")
            .shown_as("int");
        d.param("max_samples_for_pred_interval", &S::max_samples_for_pred_interval, 1.0,
                "Size of each bagging sample: a count of rows (at most the rows; more means all) or a fraction.")
            .shown_as("int or float");
        d.param("ensemble_type", &S::ensemble_type, "voting",
                "\"voting\" for the voting ensemble; any other value for the stacked one.")
            .shown_as("str");
    }
};

// Joins both groups into one constructor signature, but has fields only for the ensemble settings.
// The constructor takes the search settings by name from its arguments instead.
struct EnsembleParams : EnsembleSettings {
    template <class D>
    static void declare(D &d) {
        ForwardedSettings::declare(d);
        EnsembleSettings::declare(d);
        d.var_keyword("kwarg");
    }
};

// Goes through the same declaration as the constructor, so a setting added to ForwardedSettings is
// forwarded in both places without a second list to maintain.
bool is_search_setting(py::handle name) {
    for (const auto &e : zp::declaration<ForwardedSettings>().entries())
        if (zp::py_eq(name, py::str(e.name))) return true;
    return false;
}

// Single mode: one leader and one member (1.0 counts as 1).
bool single_mode(const EnsembleSettings &p) {
    py::int_ one(1);
    return zp::py_eq(p.n_leaders_for_ensemble, one) && zp::py_eq(p.n_estimators_for_pred_interval, one);
}

// The comparison is exact, so "Voting" with a capital letter selects the stacked ensemble.
bool voting(const EnsembleSettings &p) { return zp::py_eq(p.ensemble_type, py::str("voting")); }

// An integer sample count larger than the rows falls back to the whole of the rows.
py::object effective_max_samples(const EnsembleSettings &p, const py::object &X) {
    py::object value = p.max_samples_for_pred_interval;
    if (!kIntegral.is_instance(value)) return value;
    // For 80 rows a count of 100 becomes 1.0, meaning all rows, while 80 or less is kept. The type
    // matters: the integer 1 is a single row and the float 1.0 is the whole table, so the fallback
    // must be a float. The setting on the estimator is not changed.
    if (zp::py_gt(value, X.attr("shape")[py::int_(0)])) return py::float_(1.0);
    return value;
}

// The search object's best estimator is present: not None and true.
bool holds_best(py::handle search) {
    std::optional<py::object> best = zp::try_getattr(search, "best_estimator_so_far");
    return best && !best->is_none() && zp::py_truth(*best);
}

// Single mode: the search object's best estimator is trained. A search object that holds
// none searches first and takes its best leader; when that fails, it is left without one.
void fit_single(py::handle search, py::handle X, py::handle y) {
    // Once a best estimator is held, later fits train that pipeline on the new data without
    // searching again.
    if (holds_best(search)) {
        search.attr("fit")(X, y);
        return;
    }
    // The snapshot is taken before the search can touch the attribute. Without the restore, a
    // failure in the final fit would leave an untrained leader in place, and the next fit would
    // take the branch above and skip the search.
    zp::AttrSnapshot undo(search, {"best_estimator_so_far"});
    try {
        search.attr("run_search")(X, y);
        py::object leaders = search.attr("get_leaders")(1);
        // An empty list of leaders raises here, and the handler below then restores the attribute
        // like after any other failure.
        search.attr("best_estimator_so_far") = leaders[py::int_(0)];
        search.attr("fit")(X, y);
    } catch (...) {
        undo.restore();
        throw;
    }
}

py::object fit(py::object self, py::object X, py::object y) {
    const auto p = zp::read<EnsembleParams>(self);
    py::object search = self.attr("automatic_regression");
    if (single_mode(p)) {
        fit_single(search, X, y);
        return self;
    }
    py::object samples = effective_max_samples(p, X);
    search.attr(voting(p) ? "fit_voting_ensemble" : "fit_stacked_ensemble")(
        X, y, p.n_leaders_for_ensemble, py::arg("n_estimators") = p.n_estimators_for_pred_interval,
        py::arg("aggr_type") = p.aggr_type_for_pred_interval, py::arg("bootstrap") = p.bootstrap_for_pred_interval,
        py::arg("max_samples") = samples);
    return self;
}

// Picks the counterpart of the method that fit used, from the settings as they are now.
py::object predict(py::object self, py::object X) {
    const auto p = zp::read<EnsembleParams>(self);
    py::object search = self.attr("automatic_regression");
    if (single_mode(p)) return search.attr("predict")(X);
    return search.attr(voting(p) ? "predict_voting_ensemble" : "predict_stacked_ensemble")(X);
}

py::object predict_proba(py::object self, py::object X) {
    const auto p = zp::read<EnsembleParams>(self);
    // A single pipeline has no bagged members whose spread could give bounds, so this mode raises
    // before the search object is touched.
    if (single_mode(p)) zp::raise_catalogue("VERERIVEZIRU0052E");
    py::object search = self.attr("automatic_regression");
    // The percentile is passed at prediction time, so it can be changed without a new fit: 95 asks
    // for the 2.5th and 97.5th percentiles, 80 for the 10th and 90th.
    return search.attr(voting(p) ? "predict_voting_ensemble_interval" : "predict_stacked_ensemble_interval")(
        X, py::arg("prediction_percentile") = p.prediction_percentile);
}

py::dict get_params(py::object self, py::object deep) {
    py::dict params = zp::super(kEnsembleRegressor(), self).attr("get_params")(py::arg("deep") = deep);
    // The search object is not a named constructor parameter, so it is added by hand.
    // scikit-learn's clone passes it back to the constructor through the extra keywords, and
    // set_params accepts the key and keys nested under it because they are checked against this
    // dict.
    params["automatic_regression"] = self.attr("automatic_regression");
    return params;
}

// Search settings, and keys nested under automatic_regression, reach the search object,
// which must then take parameters: checked before anything is set.
py::object set_params(py::object self, py::dict params) {
    py::dict forwarded;
    bool nested = false;
    // Sorts the keys without setting anything. Ensemble settings fall through both tests, so a
    // call that changes only those puts no demand on the search object.
    for (auto item : params) {
        if (is_search_setting(item.first))
            forwarded[item.first] = item.second;
        else if (py::str(item.first).cast<std::string>().starts_with("automatic_regression__"))
            nested = true;
    }
    if (!forwarded.empty() || nested) {
        // When the same call brings a new search object, that one is checked, since it is the one
        // that will receive the settings.
        py::object search = params.contains("automatic_regression") ? py::object(params["automatic_regression"])
                                                                    : py::object(self.attr("automatic_regression"));
        if (!zp::has_attr(search, "set_params"))
            zp::raise(PyExc_TypeError,
                      "EnsembleRegressor.set_params: search settings are set on the search object, so "
                      "automatic_regression must be an estimator with set_params, not " +
                          zp::type_name(search));
    }
    zp::super(kEnsembleRegressor(), self).attr("set_params")(**params);
    // This must follow the base class call, which may have just replaced automatic_regression;
    // done earlier, the settings would land on the object being replaced.
    if (!forwarded.empty()) self.attr("automatic_regression").attr("set_params")(**forwarded);
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The ensemble regressor of the windowed forecasters.";
    // the search class its constructor builds loads with this module, not at a first construction
    zentra::py::import_module("zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression");
    py::object base = zp::lib::sklearn_base();

    // Built and finished first because the regressor below takes it as a base class; it adds no
    // methods of its own.
    zp::ClassBuilder marker(m, "DRELLEnsemble", {zp::import_attr("abc", "ABC")}, "Marks ensemble regressors.");
    py::object drell_ensemble = marker.finish();

    zp::ClassBuilder c(
        m, "EnsembleRegressor", {base.attr("BaseEstimator"), base.attr("RegressorMixin"), drell_ensemble},
        "Owns an AutoRegression search (`automatic_regression`) built from the eleven search settings. With "
        "`n_leaders_for_ensemble` and `n_estimators_for_pred_interval` both 1 it trains one pipeline alone: "
        "the search object's best estimator, or, when it holds none, the best pipeline of its search on the "
        "training data; otherwise the search's leading pipelines form a bagged ensemble, voting when "
        "`ensemble_type` is \"voting\" and stacked otherwise, which also gives prediction intervals "
        "(`predict_proba`). Search settings changed with `set_params` reach the search object as well.");
    c.init<EnsembleParams>([](zp::Args &a) {
        py::dict extra = a.var_kwargs();
        if (extra.contains("automatic_regression")) {
            // A search object passed in is stored as it is, because clone checks by identity that
            // the constructor kept what it was given. Search settings passed beside it are not
            // applied to it; set_params does that.
            a.self().attr("automatic_regression") = extra["automatic_regression"];
            return;
        }
        py::dict kw;
        // Every declared search setting is copied by name, so the new search starts with the same
        // values as the regressor.
        for (const auto &e : zp::declaration<ForwardedSettings>().entries()) kw[e.name.c_str()] = a[e.name];
        a.self().attr("automatic_regression") = kAutoRegression()(**kw);
    });
    c.def("fit", "(self, X, y)", fit,
          "Trains the single pipeline (single mode) or the ensemble of the chosen kind on `X` and `y`.");
    c.def("predict", "(self, X)", predict,
          "Point predictions for `X`: one row per row, one column per target column.");
    c.def("predict_proba", "(self, X)", predict_proba,
          "Prediction intervals at `prediction_percentile` (ensemble mode only): rows x 2 (lower, upper) for "
          "one target column, targets x rows x 2 for several. The bounds are percentiles of the bagged members' "
          "predictions, the spread of the ensemble (how far its members disagree), not a calibrated interval "
          "of new values.");
    c.def("get_params", "(self, deep=True)", get_params,
          "The eighteen constructor parameters and the search object `automatic_regression`, which a clone "
          "carries.");
    c.def("set_params", "(self, **params)", set_params,
          "Sets parameters; the search settings among them are also set on `automatic_regression`, which "
          "must then be an estimator (TypeError otherwise, before anything is set).");
    c.finish();
}
