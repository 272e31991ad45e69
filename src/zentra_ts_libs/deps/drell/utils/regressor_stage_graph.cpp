// The regression stage lists of the pipeline search: flat lists (optional min-max scaling,
// then a regressor), tiny lists (feature transformation, scaling, projection, model-based
// feature generation, then a regressor) and one-candidate gradient-boosting lists.
//
// Every list is a table below; a builder makes new estimators from its table on each call.
// The module lists are built once, on their first read, and are shared by every reader; the
// classes are module attributes made on their first read too. The modules of ours that define
// some of them load with this module, so that a first list built inside a fit imports none;
// scikit-learn's and XGBoost's load on the first read (XGBoost must be installed for the module
// to load: its absence is found at load by importlib's finder, without importing it).
#include <string>
#include <variant>
#include <vector>

#include "zentra/py/lazy_globals_list.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Persistent g_module;

// Every class a list constructs, a module attribute of its own name made on its first read.
struct ClassSource {
    const char *module;
    std::vector<const char *> names;
};

const std::vector<ClassSource> kClassSources = {
    {"sklearn.cross_decomposition", {"PLSRegression"}},
    {"sklearn.neighbors", {"KNeighborsRegressor"}},
    {"sklearn.decomposition", {"PCA"}},
    {"sklearn.ensemble",
     {"BaggingRegressor", "ExtraTreesRegressor", "GradientBoostingRegressor", "RandomForestRegressor"}},
    {"sklearn.gaussian_process", {"GaussianProcessRegressor"}},
    {"sklearn.kernel_ridge", {"KernelRidge"}},
    {"sklearn.linear_model",
     {"ElasticNet", "Lasso", "LassoLars", "LinearRegression", "OrthogonalMatchingPursuit", "RANSACRegressor", "Ridge",
      "SGDRegressor"}},
    {"sklearn.neural_network", {"MLPRegressor"}},
    {"sklearn.preprocessing", {"MinMaxScaler", "PolynomialFeatures", "StandardScaler"}},
    {"sklearn.tree", {"DecisionTreeRegressor"}},
    {"zentra_ts_libs.deps.drell.feature_engineering.model_feature_generator", {"ModelbasedFeatureGenerator"}},
    {"zentra_ts_libs.deps.drell.utils.pass_through", {"NoOp"}},
    {"xgboost", {"XGBRegressor"}},  // required: the module does not load without XGBoost
    {"sklearn.multioutput", {"MultiOutputRegressor", "RegressorChain"}},
};

// ------------------------------------------------------------------ the tables

struct Keyword {
    const char *name;
    std::variant<long, double, const char *> value;
};

enum class Seed : bool { none = false, seeded = true };  // seeded: random_state = 42
// How the estimator is held: as it is, in a MultiOutputRegressor (with the builder's
// n_jobs), in a RegressorChain, or in a ModelbasedFeatureGenerator.
enum class Wrap { plain, multi_output, chain, generator };

struct Candidate {
    const char *name;
    const char *cls;
    Seed seed = Seed::none;
    std::vector<Keyword> keywords = {};
    Wrap wrap = Wrap::plain;
};

constexpr Seed S = Seed::seeded;
constexpr Seed N = Seed::none;
constexpr Wrap MO = Wrap::multi_output;
constexpr Wrap RC = Wrap::chain;
constexpr Wrap GEN = Wrap::generator;

const std::vector<Keyword> kSgd = {{"tol", 0.001}, {"max_iter", 1000L}};
const std::vector<Keyword> kSquared = {{"objective", "reg:squarederror"}};
const std::vector<Keyword> kSquaredOneWorker = {{"objective", "reg:squarederror"}, {"n_jobs", 1L}};
const std::vector<Keyword> kOneWorker = {{"n_jobs", 1L}};

const std::vector<Candidate> kFlatScaling = {{"skipscaling", "NoOp"}, {"minmaxscaler", "MinMaxScaler"}};

const std::vector<Candidate> kFlat = {
    {"linearregression", "LinearRegression"},
    {"gradientboostingregressor", "GradientBoostingRegressor", S},
    {"kneighborsregressor", "KNeighborsRegressor"},
    {"sgdregressor", "SGDRegressor", S, kSgd},
    {"xgbregressor", "XGBRegressor", S, kSquared},
};

const std::vector<Candidate> kMultiOutputFlat = {
    {"molinearregression", "LinearRegression", N, kOneWorker, MO},
    {"mosgdregressor", "SGDRegressor", S, kSgd, MO},
    {"moxgbregressor", "XGBRegressor", S, kSquaredOneWorker, MO},
};

const std::vector<Candidate> kChainFlat = {
    {"rclinearregression", "LinearRegression", N, {}, RC},
    {"rcgradientboostingregressor", "GradientBoostingRegressor", S, {}, RC},
    {"rcxgbregressor", "XGBRegressor", S, {}, RC},
};

const std::vector<Candidate> kMimo = {
    {"linearregression", "LinearRegression"},
    {"kneighborsregressor", "KNeighborsRegressor"},
    {"extratreesregressor", "ExtraTreesRegressor", S},
};

const std::vector<Candidate> kMimoCompleteTail = {
    {"ridge", "Ridge", S},
    {"lasso", "Lasso", S},
    {"elasticnet", "ElasticNet"},
    {"lassolars", "LassoLars", S},
    {"orthogonalmatchingpursuit", "OrthogonalMatchingPursuit"},
    {"decisiontreeregressor", "DecisionTreeRegressor", S},
    {"mlpregressor", "MLPRegressor", S},
    {"baggingregressor", "BaggingRegressor", S},
    {"randomforestregressor", "RandomForestRegressor", S},
    {"plsregression", "PLSRegression"},
    {"gaussianprocessregressor", "GaussianProcessRegressor", S},
    {"kernelridge", "KernelRidge"},
    {"ransacregressor", "RANSACRegressor", S},
};

// The four leading stages of the tiny lists.
const std::vector<std::vector<Candidate>> kTinyLeading = {
    {{"skiptransformation", "NoOp"}, {"polynomialfeatures", "PolynomialFeatures"}},
    {{"skipscaling", "NoOp"}, {"standardscaler", "StandardScaler"}, {"minmaxscaler", "MinMaxScaler"}},
    {{"skipfeaturepreprocessing", "NoOp"}, {"pca", "PCA", S}},
    {{"SkipModelFeatureGeneration", "NoOp"},
     {"lassolarsfeature", "LassoLars", S, {}, GEN},
     {"kneighborsregressorfeature", "KNeighborsRegressor", N, {}, GEN},
     {"decisiontreeregressorfeature", "DecisionTreeRegressor", S, {}, GEN},
     {"gradientboostingregressorfeature", "GradientBoostingRegressor", S, {}, GEN},
     {"baggingregressorfeature", "BaggingRegressor", S, {}, GEN},
     {"randomforestregressorfeature", "RandomForestRegressor", S, {}, GEN}},
};

const std::vector<Candidate> kTinyFinal = {
    {"linearregression", "LinearRegression"},
    {"gradientboostingregressor", "GradientBoostingRegressor", S},
    {"extratreesregressor", "ExtraTreesRegressor", S},
    {"xgbregressor", "XGBRegressor", S},
};

// The tiny final regressors wrapped for several targets: the chain list keeps the "mo" names.
std::vector<Candidate> tiny_final_wrapped(Wrap wrap) {
    std::vector<Candidate> out;
    static const std::vector<std::string> names = {"molinearregression", "mogradientboostingregressor",
                                                   "moextratreesregressor", "moxgbregressor"};
    for (std::size_t i = 0; i < kTinyFinal.size(); ++i) {
        Candidate c = kTinyFinal[i];
        c.name = names[i].c_str();
        c.wrap = wrap;
        out.push_back(c);
    }
    return out;
}

// ------------------------------------------------------------------ building

py::object global(const char *name) { return g_module.get().attr(name); }

py::object keyword_value(const Keyword &k) {
    return std::visit([](const auto &v) -> py::object { return py::cast(v); }, k.value);
}

py::object build(const Candidate &c, const py::object &n_jobs) {
    py::dict kw;
    if (c.seed == Seed::seeded) kw["random_state"] = 42;
    for (const Keyword &k : c.keywords) kw[k.name] = keyword_value(k);
    py::object est = global(c.cls)(**kw);
    switch (c.wrap) {
        case Wrap::plain: return est;
        case Wrap::multi_output: return global("MultiOutputRegressor")(est, py::arg("n_jobs") = n_jobs);
        case Wrap::chain: return global("RegressorChain")(est);
        case Wrap::generator: return global("ModelbasedFeatureGenerator")(est);
    }
    return est;
}

py::list stage(const std::vector<Candidate> &table, const py::object &n_jobs = py::none()) {
    py::list out;
    for (const Candidate &c : table) out.append(py::make_tuple(c.name, build(c, n_jobs)));
    return out;
}

py::list flat_list(const std::vector<Candidate> &estimators, const py::object &n_jobs = py::none()) {
    py::list stages;
    stages.append(stage(kFlatScaling));
    stages.append(stage(estimators, n_jobs));
    return stages;
}

py::list tiny_list(const std::vector<Candidate> &final_stage, const py::object &n_jobs = py::none()) {
    py::list stages;
    for (const auto &table : kTinyLeading) stages.append(stage(table));
    stages.append(stage(final_stage, n_jobs));
    return stages;
}

py::list one_candidate(const char *name, py::object est) {
    py::list stage_, stages;
    stage_.append(py::make_tuple(name, std::move(est)));
    stages.append(stage_);
    return stages;
}

py::object lgbm_regressor() {
    py::object cls = zp::require_import_attr("lightgbm", "LGBMRegressor", "LightGBM", "A LightGBM stage list");
    return cls(py::arg("random_state") = 42);
}

py::list get_tiny_dag() { return tiny_list(kTinyFinal); }
py::list get_flat_dag() { return flat_list(kFlat); }
// The worker count of the multi-output wrappers, unchecked: scikit-learn sizes their pools from it
// when a search fits them, so a whole count above the processors is the processor count; every
// other value is stored as given, and an unusable one is the library's error at that fit.
py::object wrapper_jobs(const py::object &n_jobs) { return zp::held_workers(n_jobs); }

py::list get_multi_output_flat_dag(py::object n_jobs) {
    return flat_list(kMultiOutputFlat, wrapper_jobs(n_jobs));
}
py::list get_multi_output_tiny_dag(py::object n_jobs) {
    return tiny_list(tiny_final_wrapped(MO), wrapper_jobs(n_jobs));
}
py::list get_regression_chain_flat_dag() { return flat_list(kChainFlat); }
py::list get_regression_chain_tiny_dag() { return tiny_list(tiny_final_wrapped(RC)); }
py::list get_MIMO_flat_dag() { return flat_list(kMimo); }
py::list get_MIMO_complete_flat_dag() {
    std::vector<Candidate> all = kMimo;
    all.insert(all.end(), kMimoCompleteTail.begin(), kMimoCompleteTail.end());
    return flat_list(all);
}
py::list get_xgboost_multi_dag(py::object n_jobs) {
    py::object jobs = wrapper_jobs(n_jobs);
    return one_candidate("moxgbregressor",
                         global("MultiOutputRegressor")(global("XGBRegressor")(py::arg("random_state") = 42),
                                                        py::arg("n_jobs") = jobs));
}
py::list get_lgbm_multi_dag(py::object n_jobs) {
    py::object jobs = wrapper_jobs(n_jobs);
    py::object inner = lgbm_regressor();
    return one_candidate("molgbmregressor", global("MultiOutputRegressor")(inner, py::arg("n_jobs") = jobs));
}
py::list get_xgb_dag() { return one_candidate("xgbregressor", global("XGBRegressor")(py::arg("random_state") = 42)); }
py::list get_lgbm_dag() { return one_candidate("lgbmregressor", lgbm_regressor()); }

// A LightGBM module list: None when it cannot be built (an ordinary error; an interrupt
// or an exit passes through).
py::object list_or_none(const char *builder) {
    try {
        return global(builder)();
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        return py::none();
    }
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Regression stage lists of the pipeline search. Every builder returns a new list of stages, each a "
              "list of (name, estimator) pairs of new, unfitted estimators. The module lists (`tiny_reg_dag`, "
              "`flat_reg_dag`, ..., `lgbm_dag`) are built once, on their first read, and are shared by every "
              "reader: a search clones candidates before fitting them. XGBoost is required; the LightGBM lists "
              "are None when LightGBM cannot be used.";
    g_module = py::reinterpret_borrow<py::object>(m);
    std::vector<zp::LazyGlobal> lazy;
    for (const ClassSource &source : kClassSources) {
        zp::import_now_if_ours(source.module);
        for (const char *name : source.names) lazy.emplace_back(name, source.module, name);
    }
    // XGBoost is required: a missing (or blocked) one fails the load with the import's own error
    {
        py::dict loaded = zentra::py::import_module("sys").attr("modules");
        if (loaded.contains("xgboost") || zp::import_attr("importlib.util", "find_spec")("xgboost").is_none())
            zentra::py::import_module("xgboost");
    }

    const char *tiny = "Five stages: feature transformation (skip, polynomial features), scaling (skip, standard, "
                       "min-max), projection (skip, PCA), model-based feature generation (skip, six regressors' "
                       "predictions as features), then ";
    zp::def(m, "get_tiny_dag", "()", get_tiny_dag,
            std::string("A new tiny list. ") + tiny + "linear, gradient boosting, extra trees or XGBoost regression.");
    zp::def(m, "get_flat_dag", "()", get_flat_dag,
            "A new list: optional min-max scaling, then linear, gradient boosting, nearest neighbours, SGD or "
            "XGBoost regression, used as they are: ten paths. Gradient boosting and SGD fit one output only, so "
            "with several outputs (a horizon above 1, several targets) their four paths fail and score NaN, and "
            "six take part.");
    zp::def(m, "get_multi_output_flat_dag", "(n_jobs=-1)", get_multi_output_flat_dag,
            "A new list: optional min-max scaling, then linear, SGD or XGBoost regression, each wrapped in a "
            "MultiOutputRegressor with `n_jobs` workers.");
    zp::def(m, "get_multi_output_tiny_dag", "(n_jobs=-1)", get_multi_output_tiny_dag,
            std::string("A new tiny list for several targets. ") + tiny +
                "the four final regressors, each wrapped in a MultiOutputRegressor with `n_jobs` workers.");
    zp::def(m, "get_regression_chain_flat_dag", "()", get_regression_chain_flat_dag,
            "A new list: optional min-max scaling, then linear, gradient boosting or XGBoost regression, each "
            "wrapped in a RegressorChain.");
    zp::def(m, "get_regression_chain_tiny_dag", "()", get_regression_chain_tiny_dag,
            std::string("A new tiny list for chained targets. ") + tiny +
                "the four final regressors, each wrapped in a RegressorChain (named as in the multi-output list).");
    zp::def(m, "get_MIMO_flat_dag", "()", get_MIMO_flat_dag,
            "A new list: optional min-max scaling, then linear, nearest-neighbours or extra-trees regression, "
            "which predict several outputs at once.");
    zp::def(m, "get_MIMO_complete_flat_dag", "()", get_MIMO_complete_flat_dag,
            "A new list: optional min-max scaling, then sixteen unwrapped regressors: the three of "
            "`get_MIMO_flat_dag`, then ridge, lasso, elastic net, LARS lasso, orthogonal matching pursuit, a "
            "decision tree, a perceptron, bagging, a random forest, PLS, a Gaussian process, kernel ridge and "
            "RANSAC.");
    zp::def(m, "get_xgboost_multi_dag", "(n_jobs=-1)", get_xgboost_multi_dag,
            "A new list of one stage holding an XGBoost regressor wrapped in a MultiOutputRegressor with `n_jobs` "
            "workers.");
    zp::def(m, "get_lgbm_multi_dag", "(n_jobs=-1)", get_lgbm_multi_dag,
            "A new list of one stage holding a LightGBM regressor wrapped in a MultiOutputRegressor with `n_jobs` "
            "workers; ImportError naming LightGBM when it is missing.");
    zp::def(m, "get_xgb_dag", "()", get_xgb_dag, "A new list of one stage holding an XGBoost regressor.");
    zp::def(m, "get_lgbm_dag", "()", get_lgbm_dag,
            "A new list of one stage holding a LightGBM regressor; ImportError naming LightGBM when it is missing.");

    // the module lists, built on their first read
    static const char *const order[][2] = {{"tiny_reg_dag", "get_tiny_dag"},
                                           {"flat_reg_dag", "get_flat_dag"},
                                           {"multi_output_flat_dag", "get_multi_output_flat_dag"},
                                           {"multi_output_tiny_dag", "get_multi_output_tiny_dag"},
                                           {"regression_chain_flat_dag", "get_regression_chain_flat_dag"},
                                           {"regression_chain_tiny_dag", "get_regression_chain_tiny_dag"},
                                           {"mimo_flat_dag", "get_MIMO_flat_dag"},
                                           {"complete_mino_flat_dag", "get_MIMO_complete_flat_dag"},
                                           {"xgb_dag", "get_xgb_dag"},
                                           {"xgboost_multi_dag", "get_xgboost_multi_dag"}};
    for (const auto &entry : order) {
        const char *builder = entry[1];
        lazy.emplace_back(entry[0], [builder] { return py::object(global(builder)()); });
    }
    // The LightGBM lists: None from load on when LightGBM is not there (they stay None even if it
    // becomes importable later); else built on first read, None when that fails.
    py::dict loaded = zentra::py::import_module("sys").attr("modules");
    if (!loaded.contains("lightgbm") && zp::import_attr("importlib.util", "find_spec")("lightgbm").is_none()) {
        m.attr("lgbm_multi_dag") = py::none();
        m.attr("lgbm_dag") = py::none();
    } else {
        lazy.emplace_back("lgbm_multi_dag", [] { return list_or_none("get_lgbm_multi_dag"); });
        lazy.emplace_back("lgbm_dag", [] { return list_or_none("get_lgbm_dag"); });
    }
    zp::lazy_globals(m, std::move(lazy));
}
