// Statistics of one series and the recommendation of look-back windows.
#include "zentra/py/lookback.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The names the module binds at load, as its namespace offers them to callers.
void bind_imports(py::module_ &m) {
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("math") = py::module_::import("math");
    m.attr("cpu_count") = zp::import_attr("multiprocessing", "cpu_count");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ joblib = py::module_::import("joblib");
    m.attr("Parallel") = joblib.attr("Parallel");
    m.attr("delayed") = joblib.attr("delayed");
    m.attr("signal") = py::module_::import("scipy.signal");
    m.attr("BaseEstimator") = zp::import_attr("sklearn.base", "BaseEstimator");
    m.attr("RandomForestRegressor") = zp::import_attr("sklearn.ensemble", "RandomForestRegressor");
    py::module_ fs = py::module_::import("sklearn.feature_selection");
    m.attr("f_regression") = fs.attr("f_regression");
    m.attr("mutual_info_regression") = fs.attr("mutual_info_regression");
    m.attr("cross_val_score") = zp::import_attr("sklearn.model_selection", "cross_val_score");
    m.attr("column_or_1d") = zp::import_attr("sklearn.utils.validation", "column_or_1d");
    py::module_ st = py::module_::import("statsmodels.tsa.stattools");
    m.attr("adfuller") = st.attr("adfuller");
    m.attr("kpss") = st.attr("kpss");
}

// The processor count through the module's own `cpu_count` binding.
std::int64_t processors(const py::module_ &m) { return m.attr("cpu_count")().cast<std::int64_t>(); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Statistics of one series (stationarity, seasonality, dominant periods) and the "
              "recommendation of look-back windows.";
    bind_imports(m);
    py::module_ mod = m;

    zp::def(m, "get_optimized_n_jobs", "(n_jobs=-1, no_outputs=1)",
            [mod](py::object n_jobs, py::object no_outputs) {
                return zp::get_optimized_n_jobs(n_jobs, no_outputs, processors(mod));
            },
            "The number of parallel workers for a job of `no_outputs` independent outputs: -1 means "
            "all processors but one, any value below 1 means one worker, and never more workers than "
            "outputs.");

    zp::def(m, "get_max_lookback", "(lookback_win)", [](py::object w) { return zp::get_max_lookback(w); },
            "The largest look-back of a window setting: a value that is not a list is returned "
            "unchanged; for a list, the largest entry, a list entry counting as its largest lag plus "
            "one (-1 for an empty list).");
}
