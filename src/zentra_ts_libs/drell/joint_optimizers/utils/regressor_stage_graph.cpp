// The regression stage lists of the automatic regression searches: the catalogue of
// zentra_ts_libs.deps.drell.utils.regressor_stage_graph (its very builders and module lists),
// plus the optimised multi-output list of these searches.
#include <vector>

#include "zentra/py/lazy_globals_list.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kCatalogue = "zentra_ts_libs.deps.drell.utils.regressor_stage_graph";

const char *const kSharedBuilders[] = {
    "get_tiny_dag", "get_flat_dag", "get_multi_output_flat_dag", "get_multi_output_tiny_dag",
    "get_regression_chain_flat_dag", "get_regression_chain_tiny_dag", "get_MIMO_flat_dag",
    "get_MIMO_complete_flat_dag", "get_xgboost_multi_dag", "get_lgbm_multi_dag", "get_xgb_dag", "get_lgbm_dag"};

// The catalogue's module lists, read from it on their first read here (the catalogue builds
// them on its own first read).
const char *const kSharedLists[] = {
    "tiny_reg_dag", "flat_reg_dag", "multi_output_flat_dag", "multi_output_tiny_dag", "regression_chain_flat_dag",
    "regression_chain_tiny_dag", "mimo_flat_dag", "complete_mino_flat_dag", "xgb_dag", "xgboost_multi_dag",
    "lgbm_multi_dag", "lgbm_dag"};

zp::Persistent g_catalogue;

py::object cls(const char *name) { return g_catalogue.get().attr(name); }
py::tuple cand(const char *name, py::object est) { return py::make_tuple(name, std::move(est)); }

py::object sgd() {
    return cls("SGDRegressor")(py::arg("random_state") = 42, py::arg("tol") = 0.001, py::arg("max_iter") = 1000);
}
py::object mo(py::object inner, const py::object &n_jobs) {
    return cls("MultiOutputRegressor")(std::move(inner), py::arg("n_jobs") = n_jobs);
}

// Regressors that predict every output at once stay unwrapped; only the single-output
// ones get the multi-output wrapper (and its workers, unchecked: the count scikit-learn sizes their
// pools from when a search fits them, a whole count above the processors the processor count).
py::list optimised_multi_output_flat_dag(py::object given) {
    const py::object n_jobs = zp::held_workers(given);
    py::list scalers;
    scalers.append(cand("skipscaling", cls("NoOp")()));
    scalers.append(cand("minmaxscaler", cls("MinMaxScaler")()));
    py::list est;
    est.append(cand("linearregression", cls("LinearRegression")()));
    est.append(cand("kneighborsregressor", cls("KNeighborsRegressor")()));
    est.append(cand("extratreesregressor", cls("ExtraTreesRegressor")(py::arg("random_state") = 42)));
    est.append(cand("mosgdregressor", mo(sgd(), n_jobs)));
    est.append(cand("moxgbregressor", mo(cls("XGBRegressor")(py::arg("random_state") = 42,
                                                           py::arg("objective") = "reg:squarederror"),
                                         n_jobs)));
    py::list stages;
    stages.append(scalers);
    stages.append(est);
    return stages;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Regression stage lists of the automatic regression searches: the builders and module lists of "
              "zentra_ts_libs.deps.drell.utils.regressor_stage_graph (the same objects), and "
              "`get_optimised_multi_output_flat_dag`.";
    py::module_ catalogue = zentra::py::import_module(kCatalogue);
    g_catalogue = py::reinterpret_borrow<py::object>(catalogue);
    for (const char *name : kSharedBuilders) m.attr(name) = catalogue.attr(name);
    std::vector<zp::LazyGlobal> lists;
    for (const char *name : kSharedLists)
        lists.emplace_back(name, [name] { return py::object(g_catalogue.get().attr(name)); });
    zp::lazy_globals(m, std::move(lists));
    zp::def(m, "get_optimised_multi_output_flat_dag", "(n_jobs=-1)", optimised_multi_output_flat_dag,
            "A new list: optional min-max scaling, then regressors that predict every output at once (linear, "
            "nearest neighbours, extra trees) unwrapped, and SGD and XGBoost wrapped in a MultiOutputRegressor "
            "with `n_jobs` workers.");
}
