// The forecasters of prediction-based anomaly detection: a short, time-bounded search of
// forecasting pipelines over a stage graph filtered for the data and the look-back window.
//
// `TSPDAGType`, `TimeSeriesPredictionPipeline`, `TimeSeriesTrainTestSplit` and
// `generate_tsp_models` are read from the module namespace at every call, so a caller may put
// another search class on the module.
#include <algorithm>
#include <string>
#include <vector>

#include "zentra/py/columns.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Turns a stage graph and a data table into a ranked list of forecasting pipelines.
// generate_tsp_models tests the latest target values, picks the graph member that fits the number
// of targets, filters the steps, runs the search and ranks the results;
// explore_pipelines_for_predad calls it through the module and keeps just the estimators. Both
// look names up through G, which therefore has to be bound at load. The filters build new lists
// because the stage lists they read are kept by the enum member for later calls.
zp::Globals G;

// The candidate filters look at the last rows only.
constexpr py::ssize_t kTestedRows = 2000;
constexpr double kLargeValue = 100000.0;

// Candidates that survive only while the look-back window stays below their limit.
const std::vector<std::pair<const char *, int>> kLookbackLimits = {{"HuberRegressor", 10},
                                                                   {"RandomForestRegressor", 100}};

struct TargetRange {
    bool negative = false;  // some target value below 0
    bool large = false;     // some target value above 100000
};

// The value tests, on a copy of the last kTestedRows rows (all of them when there are no more);
// NaN is neither below 0 nor above the limit.
TargetRange target_range(py::object X, py::object target_columns) {
    py::object np = zp::lib::numpy();
    py::object test_copy = zp::import_attr("copy", "copy")(X);
    // With 2500 rows the slice runs from -2000 to 2500 and keeps rows 500 to 2499; with exactly
    // 2000 rows nothing is cut.
    if (zp::length(test_copy) > kTestedRows)
        test_copy = np.attr("array")(test_copy)[py::slice(-kTestedRows, zp::length(test_copy), 1)];
    py::object values = np.attr("asarray")(test_copy);
    zp::require_no_bool_position(target_columns);  // bools are no positions, a mask neither
    py::object cols = py::make_tuple(py::slice(py::none(), py::none(), py::none()), target_columns);
    py::object targets = values[cols];
    TargetRange r;
    // Both tests are strict: a lowest value of 0 leaves negative false, and a highest value of
    // exactly 100000 leaves large false. One hit in a single target column sets the flag for the
    // whole graph.
    r.negative = py::bool_(np.attr("any")(targets.attr("__lt__")(0)));
    r.large = py::bool_(np.attr("any")(targets.attr("__gt__")(kLargeValue)));
    return r;
}

// A new graph: every stage rebuilt with the steps `keep` accepts, in order; empty stages stay.
template <class Keep>
py::list rebuild(py::handle graph, Keep keep) {
    py::list out;
    for (py::handle stage : graph) {
        py::list kept;
        for (py::handle step : stage) {
            const std::string name = py::str(step[py::int_(0)]).cast<std::string>();
            if (keep(name)) kept.append(step);
        }
        out.append(kept);
    }
    return out;
}

// Matches whole names, case included: removing "Sqrt" leaves a step called "sqrt" in place.
py::list without(py::handle graph, std::initializer_list<const char *> names) {
    return rebuild(graph, [&](const std::string &name) {
        return std::none_of(names.begin(), names.end(), [&](const char *n) { return name == n; });
    });
}

// Works in both directions, since the match is on part of the name: BENCHMARK_ML_MULTI_OUTPUT with
// one target becomes BENCHMARK_ML, and STATS with two targets becomes STATS_MULTI_OUTPUT. A name
// with neither text, such as DL or EXT_ML, gives back the member unchanged, however many targets
// there are.
py::object resolve_graph_type(py::object dag_type, py::object target_columns) {
    const std::string name = py::str(dag_type.attr("name")).cast<std::string>();
    const bool multi = zp::length(target_columns) > 1;
    py::object types = G("TSPDAGType");
    if (name.find("BENCHMARK_ML") != std::string::npos)
        return types.attr(multi ? "BENCHMARK_ML_MULTI_OUTPUT" : "BENCHMARK_ML");
    if (name.find("STAT") != std::string::npos) return types.attr(multi ? "STATS_MULTI_OUTPUT" : "STATS");
    return dag_type;
}

// One search result during sorting. entry is the [estimator, score] list handed back to the
// caller, with the score object untouched; score is a C++ copy used for comparing alone, and its
// 0.0 for a NaN is never compared.
struct Ranked {
    py::list entry;
    bool numeric;
    double score;
};

// Stable, descending by (score is not NaN, score).
py::list rank(py::object estimators, py::object scores) {
    const py::object isnan = zp::import_attr("math", "isnan");
    std::vector<Ranked> entries;
    py::list est_list(estimators), score_list(scores);
    // Estimators and scores are paired by position; surplus items of the longer list are dropped.
    const size_t n = std::min(py::len(est_list), py::len(score_list));
    for (size_t i = 0; i < n; ++i) {
        py::list entry;
        entry.append(est_list[i]);
        entry.append(score_list[i]);
        const bool numeric = !py::bool_(isnan(score_list[i])).cast<bool>();
        entries.push_back({entry, numeric, numeric ? py::float_(score_list[i]).cast<double>() : 0.0});
    }
    // NaN compares false with every number, which would break the strict ordering stable_sort
    // requires, so the flag is compared first. Scores 0.2, NaN, 0.9 come out as 0.9, 0.2, NaN;
    // equal scores, and several NaNs, keep the order in which the search listed them.
    std::stable_sort(entries.begin(), entries.end(), [](const Ranked &a, const Ranked &b) {
        if (a.numeric != b.numeric) return a.numeric;
        return a.numeric && a.score > b.score;
    });
    py::list out;
    for (auto &e : entries) out.append(e.entry);
    return out;
}

py::tuple generate_tsp_models(py::object X, py::object feature_columns, py::object target_columns,
                              py::object lookback_win, py::object /*pred_win*/, py::object /*y*/,
                              py::object dag_type, py::object total_execution_time, py::object execution_type,
                              py::object store_lookback_history, py::object num_estimators, py::object n_jobs) {
    zp::require_worker_count(n_jobs, zp::Where::argument("generate_tsp_models", "n_jobs"));  // before the search
    const TargetRange range = target_range(X, target_columns);
    py::object ts_cv = G("TimeSeriesTrainTestSplit")(py::arg("n_test_size") = 20);
    py::object member = resolve_graph_type(dag_type, target_columns);
    py::object graph = member.attr("value");
    if (range.negative) graph = without(graph, {"Sqrt", "Reciprocal", "Anscombe"});
    // This pass runs on every call, so the pipeline receives freshly built stage lists even when
    // neither value test removes anything.
    graph = rebuild(graph, [&](const std::string &name) {
        // The limit itself is excluded: a look-back of 9 keeps HuberRegressor and 10 drops it,
        // while RandomForestRegressor stays at 99 and goes at 100. The look-back is compared only
        // when a step with a listed name is met.
        for (const auto &[candidate, limit] : kLookbackLimits)
            if (name == candidate) return zp::py_lt(lookback_win, py::int_(limit));
        return true;
    });
    if (range.large) graph = without(graph, {"SkipTransformer"});

    py::object pipeline = G("TimeSeriesPredictionPipeline")(
        py::arg("feature_columns") = feature_columns, py::arg("target_columns") = target_columns,
        py::arg("lookback_win") = lookback_win, py::arg("pred_win") = 1,
        py::arg("store_lookback_history") = store_lookback_history);
    // The stages and the cross-validation split have to be in place before execute starts the
    // search; best_estimators and best_scores are read after it returns.
    pipeline.attr("add_stages")(graph);
    pipeline.attr("set_cross_validation")(ts_cv);
    pipeline.attr("execute")(X, py::arg("verbosity") = "high", py::arg("total_execution_time") = total_execution_time,
                             py::arg("max_eval_time_minute") = -1, py::arg("n_jobs") = n_jobs,
                             py::arg("exectype") = execution_type);
    py::list all = rank(pipeline.attr("best_estimators"), pipeline.attr("best_scores"));
    // num_estimators is the stop of a Python slice and follows its rules: 5 on three results gives
    // all three, None gives all, and -1 leaves out the last. PySlice_New returns a new reference,
    // which reinterpret_steal takes over.
    py::object slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, num_estimators.ptr(), nullptr));
    if (!slice) throw py::error_already_set();
    // Slicing copies references, so both lists hold the same entry lists, and a change to an entry
    // through one shows in the other.
    return py::make_tuple(all[slice], all);
}

py::list explore_pipelines_for_predad(py::object train_data, py::object feature_columns, py::object target_columns,
                                      py::object lookback_win, py::object dag_type, py::object total_execution_time,
                                      py::object execution_type, py::object num_estimators,
                                      py::object store_lookback_history) {
    // y and n_jobs are not passed, so the defaults in the module's signature apply: None and 8.
    py::object result = G("generate_tsp_models")(
        py::arg("X") = train_data, py::arg("feature_columns") = feature_columns,
        py::arg("target_columns") = target_columns, py::arg("lookback_win") = lookback_win, py::arg("pred_win") = 1,
        py::arg("dag_type") = dag_type, py::arg("total_execution_time") = total_execution_time,
        py::arg("execution_type") = execution_type, py::arg("store_lookback_history") = store_lookback_history,
        py::arg("num_estimators") = num_estimators);
    py::list out;
    for (py::handle entry : result[py::int_(0)]) out.append(entry[py::int_(0)]);
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Forecasting pipelines for prediction-based anomaly detection, found by a short time-bounded search.";
    G.bind(m);
    // TSPDAGType has to be on the module before the first def below, because the default of
    // dag_type is read from m while the module loads.
    zp::import_names(m, "zentra_ts_libs.deps.drell.time_series.utils.types", {"TSPDAGType"});
    zp::import_names(m, "zentra_ts_libs.deps.drell.pipeline.series_prediction_pipeline",
                     {"TimeSeriesPredictionPipeline"});
    zp::import_names(m, "zentra_ts_libs.deps.drell.model_selection", {"TimeSeriesTrainTestSplit"});

    zp::def(m, "generate_tsp_models",
            "(X, feature_columns, target_columns, lookback_win, pred_win=1, y=None, dag_type=@0, "
            "total_execution_time=3, execution_type='single_node_random_search', store_lookback_history=True, "
            "num_estimators=5, n_jobs=8)",
            generate_tsp_models,
            "Searches the forecasting pipelines of a stage graph on all rows of X and returns (best, all): every "
            "explored path as [estimator, score], ranked by (score is not NaN, score) descending (stable), and "
            "its first `num_estimators` entries. The graph is the member's multi-output or single-output twin "
            "by the count of target columns (\"BENCHMARK_ML\" or \"STAT\" in its name), without \"Sqrt\", "
            "\"Reciprocal\" and \"Anscombe\" when a target value of the last 2000 rows is below 0, with "
            "\"HuberRegressor\" only for a look-back below 10 and \"RandomForestRegressor\" below 100, and "
            "without \"SkipTransformer\" when a target value of the last 2000 rows is above 100000. Every "
            "pipeline forecasts one step (`pred_win` and `y` are not read).",
            zp::Defaults{m.attr("TSPDAGType").attr("BENCHMARK_ML")});
    zp::def(m, "explore_pipelines_for_predad",
            "(*, train_data, feature_columns, target_columns, lookback_win, dag_type, total_execution_time, "
            "execution_type, num_estimators, store_lookback_history=True)",
            explore_pipelines_for_predad,
            "The estimators of the best entries of `generate_tsp_models` on `train_data` (one-step forecasts, "
            "its default jobs), in rank order.");
}
