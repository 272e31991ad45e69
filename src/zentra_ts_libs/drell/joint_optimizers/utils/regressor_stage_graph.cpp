// Stage lists of candidate regressors for the regression pipeline search: every list
// is a scaling stage followed by a stage of regressors (or a single regressor stage
// for the gradient-boosting lists).
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kNoOp{"zentra_ts_libs.deps.drell.utils.pass_through", "NoOp"};
const zp::LazyAttr kMinMaxScaler{"sklearn.preprocessing", "MinMaxScaler"};
const zp::LazyAttr kStandardScaler{"sklearn.preprocessing", "StandardScaler"};
const zp::LazyAttr kLinearRegression{"sklearn.linear_model", "LinearRegression"};
const zp::LazyAttr kRidge{"sklearn.linear_model", "Ridge"};
const zp::LazyAttr kSGDRegressor{"sklearn.linear_model", "SGDRegressor"};
const zp::LazyAttr kKNeighborsRegressor{"sklearn.neighbors", "KNeighborsRegressor"};
const zp::LazyAttr kDecisionTreeRegressor{"sklearn.tree", "DecisionTreeRegressor"};
const zp::LazyAttr kExtraTreesRegressor{"sklearn.ensemble", "ExtraTreesRegressor"};
const zp::LazyAttr kGradientBoostingRegressor{"sklearn.ensemble", "GradientBoostingRegressor"};
const zp::LazyAttr kXGBRegressor{"xgboost", "XGBRegressor"};
const zp::LazyAttr kMultiOutputRegressor{"sklearn.multioutput", "MultiOutputRegressor"};
const zp::LazyAttr kRegressorChain{"sklearn.multioutput", "RegressorChain"};

py::tuple cand(const char *name, py::object est) { return py::make_tuple(name, est); }
py::object seeded(const py::object &cls) { return cls(py::arg("random_state") = 42); }
py::object seeded(const zp::LazyAttr &cls) { return seeded(cls()); }

py::list scaler_set(bool with_standard) {
    py::list s;
    s.append(cand("skipscaling", kNoOp()()));
    if (with_standard) s.append(cand("standardscaler", kStandardScaler()()));
    s.append(cand("minmaxscaler", kMinMaxScaler()()));
    return s;
}

py::list two_stages(py::list scalers, py::list estimators) {
    py::list out;
    out.append(scalers);
    out.append(estimators);
    return out;
}

py::object sgd() {
    return kSGDRegressor()(py::arg("random_state") = 42, py::arg("tol") = 0.001, py::arg("max_iter") = 1000);
}
// XGBoost candidates use one thread each: a search fits many small models, and
// XGBoost's own thread pool on a busy machine costs far more than it gains.
py::object xgb() { return kXGBRegressor()(py::arg("random_state") = 42, py::arg("n_jobs") = 1); }
py::object xgb_squared() {
    return kXGBRegressor()(py::arg("random_state") = 42, py::arg("objective") = "reg:squarederror",
                           py::arg("n_jobs") = 1);
}
py::object mo(const py::object &inner, const py::object &n_jobs) {
    return kMultiOutputRegressor()(inner, py::arg("n_jobs") = n_jobs);
}

// The final regressors of the tiny lists: fast ones that predict several outputs at once.
std::vector<std::pair<const char *, py::object>> tiny_regressors() {
    return {{"linearregression", kLinearRegression()()},
            {"ridge", seeded(kRidge)},
            {"decisiontreeregressor", seeded(kDecisionTreeRegressor)}};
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
    for (auto &[name, e] : tiny_regressors())
        est.append(cand(("rc" + std::string(name)).c_str(), kRegressorChain()(e)));
    return two_stages(scaler_set(true), est);
}

py::list flat_dag() {
    py::list est;
    est.append(cand("linearregression", kLinearRegression()()));
    est.append(cand("gradientboostingregressor", seeded(kGradientBoostingRegressor)));
    est.append(cand("kneighborsregressor", kKNeighborsRegressor()()));
    est.append(cand("sgdregressor", sgd()));
    est.append(cand("xgbregressor", xgb_squared()));
    return two_stages(scaler_set(false), est);
}

py::list multi_output_flat_dag(py::object n_jobs) {
    py::list est;
    est.append(cand("molinearregression", mo(kLinearRegression()(py::arg("n_jobs") = 1), n_jobs)));
    est.append(cand("mosgdregressor", mo(sgd(), n_jobs)));
    est.append(cand("moxgbregressor", mo(xgb_squared(), n_jobs)));
    return two_stages(scaler_set(false), est);
}

// Regressors that predict every output at once stay unwrapped; only the single-output
// ones get the multi-output wrapper (and its workers).
py::list optimised_multi_output_flat_dag(py::object n_jobs) {
    py::list est;
    est.append(cand("linearregression", kLinearRegression()()));
    est.append(cand("kneighborsregressor", kKNeighborsRegressor()()));
    est.append(cand("extratreesregressor", seeded(kExtraTreesRegressor)));
    est.append(cand("mosgdregressor", mo(sgd(), n_jobs)));
    est.append(cand("moxgbregressor", mo(xgb_squared(), n_jobs)));
    return two_stages(scaler_set(false), est);
}

py::list regression_chain_flat_dag() {
    py::list est;
    est.append(cand("rclinearregression", kRegressorChain()(kLinearRegression()())));
    est.append(cand("rcgradientboostingregressor", kRegressorChain()(seeded(kGradientBoostingRegressor))));
    est.append(cand("rcxgbregressor", kRegressorChain()(xgb())));
    return two_stages(scaler_set(false), est);
}

void append_mimo(py::list &est) {
    est.append(cand("linearregression", kLinearRegression()()));
    est.append(cand("kneighborsregressor", kKNeighborsRegressor()()));
    est.append(cand("extratreesregressor", seeded(kExtraTreesRegressor)));
}

py::list mimo_flat_dag() {
    py::list est;
    append_mimo(est);
    return two_stages(scaler_set(false), est);
}

py::list complete_mimo_flat_dag() {
    py::list est;
    append_mimo(est);
    est.append(cand("ridge", seeded(kRidge)));
    est.append(cand("decisiontreeregressor", seeded(kDecisionTreeRegressor)));
    return two_stages(scaler_set(false), est);
}

py::list one_candidate(const char *name, py::object est) {
    py::list stage;
    stage.append(cand(name, std::move(est)));
    py::list out;
    out.append(stage);
    return out;
}

py::list xgb_dag() { return one_candidate("xgbregressor", xgb()); }
py::list xgboost_multi_dag(py::object n_jobs) { return one_candidate("moxgbregressor", mo(xgb(), n_jobs)); }

py::object lgbm_regressor() {
    return zp::require_import_attr("lightgbm", "LGBMRegressor", "LightGBM", "A LightGBM stage list");
}
py::list lgbm_dag() { return one_candidate("lgbmregressor", seeded(lgbm_regressor())); }
py::list lgbm_multi_dag(py::object n_jobs) {
    return one_candidate("molgbmregressor", mo(seeded(lgbm_regressor()), n_jobs));
}

// A module-level list, None when it cannot be built (LightGBM missing).
py::object list_or_none(py::object (*build)()) {
    try {
        return build();
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        return py::none();
    }
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Stage lists of candidate regressors for the regression pipeline search. The module-level "
              "lists are built on first read and shared by every reader: a search must clone candidates "
              "before fitting them.";

    zp::def(m, "get_tiny_dag", "()", tiny_dag,
            "A new small list: optional scaling (standard or min-max), then a linear, ridge or tree regressor.");
    zp::def(m, "get_flat_dag", "()", flat_dag,
            "A new list: optional min-max scaling, then linear, gradient boosting, nearest neighbours, SGD or "
            "XGBoost regression, used as they are.");
    zp::def(m, "get_multi_output_flat_dag", "(n_jobs=-1)", multi_output_flat_dag,
            "A new list: optional min-max scaling, then linear, SGD or XGBoost regression, each wrapped in a "
            "MultiOutputRegressor with `n_jobs` workers.");
    zp::def(m, "get_multi_output_tiny_dag", "(n_jobs=-1)", multi_output_tiny_dag,
            "The tiny list with each regressor wrapped in a MultiOutputRegressor with `n_jobs` workers.");
    zp::def(m, "get_optimised_multi_output_flat_dag", "(n_jobs=-1)", optimised_multi_output_flat_dag,
            "A new list: optional min-max scaling, then regressors that predict every output at once "
            "(linear, nearest neighbours, extra trees) unwrapped, and SGD and XGBoost wrapped in a "
            "MultiOutputRegressor with `n_jobs` workers.");
    zp::def(m, "get_regression_chain_flat_dag", "()", regression_chain_flat_dag,
            "A new list: optional min-max scaling, then linear, gradient boosting or XGBoost regression, each "
            "wrapped in a RegressorChain.");
    zp::def(m, "get_regression_chain_tiny_dag", "()", regression_chain_tiny_dag,
            "The tiny list with each regressor wrapped in a RegressorChain.");
    zp::def(m, "get_MIMO_flat_dag", "()", mimo_flat_dag,
            "A new list: optional min-max scaling, then linear, nearest-neighbours or extra-trees regression "
            "(all predict several outputs at once).");
    zp::def(m, "get_MIMO_complete_flat_dag", "()", complete_mimo_flat_dag,
            "The multi-output list extended with ridge and decision-tree regression.");
    zp::def(m, "get_xgb_dag", "()", xgb_dag, "A new list of one stage holding an XGBoost regressor.");
    zp::def(m, "get_xgboost_multi_dag", "(n_jobs=-1)", xgboost_multi_dag,
            "A new list of one stage holding an XGBoost regressor wrapped in a MultiOutputRegressor with "
            "`n_jobs` workers.");
    zp::def(m, "get_lgbm_dag", "()", lgbm_dag,
            "A new list of one stage holding a LightGBM regressor; ImportError when LightGBM is missing.");
    zp::def(m, "get_lgbm_multi_dag", "(n_jobs=-1)", lgbm_multi_dag,
            "A new list of one stage holding a LightGBM regressor wrapped in a MultiOutputRegressor; "
            "ImportError when LightGBM is missing.");

    // The module-level lists, built on first read (XGBoost loads slowly); the LightGBM
    // ones are None when LightGBM cannot be imported.
    zp::lazy_globals(
        m, {{"tiny_reg_dag", [] { return py::object(tiny_dag()); }},
            {"flat_reg_dag", [] { return py::object(flat_dag()); }},
            {"multi_output_flat_dag", [] { return py::object(multi_output_flat_dag(py::int_(-1))); }},
            {"multi_output_tiny_dag", [] { return py::object(multi_output_tiny_dag(py::int_(-1))); }},
            {"regression_chain_flat_dag", [] { return py::object(regression_chain_flat_dag()); }},
            {"regression_chain_tiny_dag", [] { return py::object(regression_chain_tiny_dag()); }},
            {"mimo_flat_dag", [] { return py::object(mimo_flat_dag()); }},
            {"complete_mino_flat_dag", [] { return py::object(complete_mimo_flat_dag()); }},
            {"xgb_dag", [] { return py::object(xgb_dag()); }},
            {"xgboost_multi_dag", [] { return py::object(xgboost_multi_dag(py::int_(-1))); }},
            {"lgbm_multi_dag", [] { return list_or_none([] { return py::object(lgbm_multi_dag(py::int_(-1))); }); }},
            {"lgbm_dag", [] { return list_or_none([] { return py::object(lgbm_dag()); }); }}});
}
