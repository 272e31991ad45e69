// Stage lists of candidate regressors for the regression pipeline search: every list
// is a scaling stage followed by a stage of regressors (or a single regressor stage
// for the gradient-boosting lists).
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

struct Classes {
    py::object noop, minmax, standard;
    py::object linear, ridge, sgd, knn, tree, extra_trees, gbr, xgb;
    py::object multi_output, chain;
};

Classes load_classes() {
    Classes c;
    c.noop = zp::import_attr("zentra_ts_libs.deps.drell.utils.pass_through", "NoOp");
    py::module_ pre = py::module_::import("sklearn.preprocessing");
    c.minmax = pre.attr("MinMaxScaler");
    c.standard = pre.attr("StandardScaler");
    py::module_ lin = py::module_::import("sklearn.linear_model");
    c.linear = lin.attr("LinearRegression");
    c.ridge = lin.attr("Ridge");
    c.sgd = lin.attr("SGDRegressor");
    c.knn = zp::import_attr("sklearn.neighbors", "KNeighborsRegressor");
    c.tree = zp::import_attr("sklearn.tree", "DecisionTreeRegressor");
    py::module_ ens = py::module_::import("sklearn.ensemble");
    c.extra_trees = ens.attr("ExtraTreesRegressor");
    c.gbr = ens.attr("GradientBoostingRegressor");
    c.xgb = zp::import_attr("xgboost", "XGBRegressor");
    py::module_ mo = py::module_::import("sklearn.multioutput");
    c.multi_output = mo.attr("MultiOutputRegressor");
    c.chain = mo.attr("RegressorChain");
    return c;
}

const Classes &classes() {
    static const Classes *c = new Classes(load_classes());  // lives until the process ends
    return *c;
}

py::tuple cand(const char *name, py::object est) { return py::make_tuple(name, est); }
py::object seeded(const py::object &cls) { return cls(py::arg("random_state") = 42); }

py::list scaler_set(bool with_standard) {
    const Classes &c = classes();
    py::list s;
    s.append(cand("skipscaling", c.noop()));
    if (with_standard) s.append(cand("standardscaler", c.standard()));
    s.append(cand("minmaxscaler", c.minmax()));
    return s;
}

py::list two_stages(py::list scalers, py::list estimators) {
    py::list out;
    out.append(scalers);
    out.append(estimators);
    return out;
}

py::object sgd() { return classes().sgd(py::arg("random_state") = 42, py::arg("tol") = 0.001, py::arg("max_iter") = 1000); }
// XGBoost candidates use one thread each: a search fits many small models, and
// XGBoost's own thread pool on a busy machine costs far more than it gains.
py::object xgb() { return classes().xgb(py::arg("random_state") = 42, py::arg("n_jobs") = 1); }
py::object xgb_squared() {
    return classes().xgb(py::arg("random_state") = 42, py::arg("objective") = "reg:squarederror", py::arg("n_jobs") = 1);
}
py::object mo(const py::object &inner, const py::object &n_jobs) {
    return classes().multi_output(inner, py::arg("n_jobs") = n_jobs);
}

// The final regressors of the tiny lists: fast ones that predict several outputs at once.
std::vector<std::pair<const char *, py::object>> tiny_regressors() {
    const Classes &c = classes();
    return {{"linearregression", c.linear()}, {"ridge", seeded(c.ridge)}, {"decisiontreeregressor", seeded(c.tree)}};
}

py::list tiny_dag() {
    py::list est;
    for (auto &[name, e] : tiny_regressors()) est.append(cand(name, e));
    return two_stages(scaler_set(true), est);
}

py::list multi_output_tiny_dag(py::object n_jobs) {
    py::list est;
    for (auto &[name, e] : tiny_regressors()) est.append(cand(("mo" + std::string(name)).c_str(), mo(e, n_jobs)));
    return two_stages(scaler_set(true), est);
}

py::list regression_chain_tiny_dag() {
    py::list est;
    for (auto &[name, e] : tiny_regressors()) est.append(cand(("rc" + std::string(name)).c_str(), classes().chain(e)));
    return two_stages(scaler_set(true), est);
}

py::list flat_dag() {
    const Classes &c = classes();
    py::list est;
    est.append(cand("linearregression", c.linear()));
    est.append(cand("gradientboostingregressor", seeded(c.gbr)));
    est.append(cand("kneighborsregressor", c.knn()));
    est.append(cand("sgdregressor", sgd()));
    est.append(cand("xgbregressor", xgb_squared()));
    return two_stages(scaler_set(false), est);
}

py::list multi_output_flat_dag(py::object n_jobs) {
    const Classes &c = classes();
    py::list est;
    est.append(cand("molinearregression", mo(c.linear(py::arg("n_jobs") = 1), n_jobs)));
    est.append(cand("mosgdregressor", mo(sgd(), n_jobs)));
    est.append(cand("moxgbregressor", mo(xgb_squared(), n_jobs)));
    return two_stages(scaler_set(false), est);
}

// Regressors that predict every output at once stay unwrapped; only the single-output
// ones get the multi-output wrapper (and its workers).
py::list optimised_multi_output_flat_dag(py::object n_jobs) {
    const Classes &c = classes();
    py::list est;
    est.append(cand("linearregression", c.linear()));
    est.append(cand("kneighborsregressor", c.knn()));
    est.append(cand("extratreesregressor", seeded(c.extra_trees)));
    est.append(cand("mosgdregressor", mo(sgd(), n_jobs)));
    est.append(cand("moxgbregressor", mo(xgb_squared(), n_jobs)));
    return two_stages(scaler_set(false), est);
}

py::list regression_chain_flat_dag() {
    const Classes &c = classes();
    py::list est;
    est.append(cand("rclinearregression", c.chain(c.linear())));
    est.append(cand("rcgradientboostingregressor", c.chain(seeded(c.gbr))));
    est.append(cand("rcxgbregressor", c.chain(xgb())));
    return two_stages(scaler_set(false), est);
}

void append_mimo(py::list &est) {
    const Classes &c = classes();
    est.append(cand("linearregression", c.linear()));
    est.append(cand("kneighborsregressor", c.knn()));
    est.append(cand("extratreesregressor", seeded(c.extra_trees)));
}

py::list mimo_flat_dag() {
    py::list est;
    append_mimo(est);
    return two_stages(scaler_set(false), est);
}

py::list complete_mimo_flat_dag() {
    const Classes &c = classes();
    py::list est;
    append_mimo(est);
    est.append(cand("ridge", seeded(c.ridge)));
    est.append(cand("decisiontreeregressor", seeded(c.tree)));
    return two_stages(scaler_set(false), est);
}

py::list one_candidate(const char *name, py::object est) {
    py::list stage;
    stage.append(cand(name, std::move(est)));
    py::list out;
    out.append(stage);
    return out;
}

py::object lgbm_regressor() {
    return zp::require_import_attr("lightgbm", "LGBMRegressor", "LightGBM", "A LightGBM stage list");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Stage lists of candidate regressors for the regression pipeline search. The module-level "
              "lists are shared by every reader: a search must clone candidates before fitting them.";
    classes();

    zp::def(m, "get_tiny_dag", "()", []() { return tiny_dag(); },
            "A new small list: optional scaling (standard or min-max), then a linear, ridge or tree regressor.");
    zp::def(m, "get_flat_dag", "()", []() { return flat_dag(); },
            "A new list: optional min-max scaling, then linear, gradient boosting, nearest neighbours, SGD or "
            "XGBoost regression, used as they are.");
    zp::def(m, "get_multi_output_flat_dag", "(n_jobs=-1)", [](py::object n) { return multi_output_flat_dag(n); },
            "A new list: optional min-max scaling, then linear, SGD or XGBoost regression, each wrapped in a "
            "MultiOutputRegressor with `n_jobs` workers.");
    zp::def(m, "get_multi_output_tiny_dag", "(n_jobs=-1)", [](py::object n) { return multi_output_tiny_dag(n); },
            "The tiny list with each regressor wrapped in a MultiOutputRegressor with `n_jobs` workers.");
    zp::def(m, "get_optimised_multi_output_flat_dag", "(n_jobs=-1)",
            [](py::object n) { return optimised_multi_output_flat_dag(n); },
            "A new list: optional min-max scaling, then regressors that predict every output at once "
            "(linear, nearest neighbours, extra trees) unwrapped, and SGD and XGBoost wrapped in a "
            "MultiOutputRegressor with `n_jobs` workers.");
    zp::def(m, "get_regression_chain_flat_dag", "()", []() { return regression_chain_flat_dag(); },
            "A new list: optional min-max scaling, then linear, gradient boosting or XGBoost regression, each "
            "wrapped in a RegressorChain.");
    zp::def(m, "get_regression_chain_tiny_dag", "()", []() { return regression_chain_tiny_dag(); },
            "The tiny list with each regressor wrapped in a RegressorChain.");
    zp::def(m, "get_MIMO_flat_dag", "()", []() { return mimo_flat_dag(); },
            "A new list: optional min-max scaling, then linear, nearest-neighbours or extra-trees regression "
            "(all predict several outputs at once).");
    zp::def(m, "get_MIMO_complete_flat_dag", "()", []() { return complete_mimo_flat_dag(); },
            "The multi-output list extended with ridge and decision-tree regression.");
    zp::def(m, "get_xgb_dag", "()", []() { return one_candidate("xgbregressor", xgb()); },
            "A new list of one stage holding an XGBoost regressor.");
    zp::def(m, "get_xgboost_multi_dag", "(n_jobs=-1)",
            [](py::object n) { return one_candidate("moxgbregressor", mo(xgb(), n)); },
            "A new list of one stage holding an XGBoost regressor wrapped in a MultiOutputRegressor with "
            "`n_jobs` workers.");
    zp::def(m, "get_lgbm_dag", "()", []() { return one_candidate("lgbmregressor", seeded(lgbm_regressor())); },
            "A new list of one stage holding a LightGBM regressor; ImportError when LightGBM is missing.");
    zp::def(m, "get_lgbm_multi_dag", "(n_jobs=-1)",
            [](py::object n) { return one_candidate("molgbmregressor", mo(seeded(lgbm_regressor()), n)); },
            "A new list of one stage holding a LightGBM regressor wrapped in a MultiOutputRegressor; "
            "ImportError when LightGBM is missing.");

    m.attr("tiny_reg_dag") = tiny_dag();
    m.attr("flat_reg_dag") = flat_dag();
    m.attr("multi_output_flat_dag") = multi_output_flat_dag(py::int_(-1));
    m.attr("multi_output_tiny_dag") = multi_output_tiny_dag(py::int_(-1));
    m.attr("regression_chain_flat_dag") = regression_chain_flat_dag();
    m.attr("regression_chain_tiny_dag") = regression_chain_tiny_dag();
    m.attr("mimo_flat_dag") = mimo_flat_dag();
    m.attr("complete_mino_flat_dag") = complete_mimo_flat_dag();
    m.attr("xgb_dag") = m.attr("get_xgb_dag")();
    m.attr("xgboost_multi_dag") = m.attr("get_xgboost_multi_dag")();
    for (const char *name : {"lgbm_multi_dag", "lgbm_dag"}) {
        try {
            m.attr(name) = m.attr(name == std::string("lgbm_dag") ? "get_lgbm_dag" : "get_lgbm_multi_dag")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            m.attr(name) = py::none();
        }
    }
}
