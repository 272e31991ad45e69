// A forecaster of window differences: DifferenceFlatten, then an automatic regression
// ensemble over the flat regression stage lists; the base forecaster maps the predicted
// changes back to levels through the flatten step's inverse.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Gives the free functions below a way to the module's attributes. It is set at the start of the
// module body, before the class exists, so `build_steps` can rely on it.
zp::Persistent g_module;

// Looks the name up at each call, so a module attribute that has been replaced is used by the next
// construction. A name asked for here must be one that the module body sets.
py::object global(const char *name) { return g_module.get().attr(name); }

// Holds no fields, unlike the parameter structs of the sibling models: `build_steps` fetches the
// values by name from its arguments. A parameter renamed here must be renamed in the key lists
// there as well.
struct Params {
    template <class D>
    static void declare(D &d) {
        d.param("feature_columns", nullptr, "Positions of the input columns.").shown_as("list of int or None");
        d.param("target_columns", nullptr,
                "Positions of the target columns (required: more than one selects the multi-output list, "
                "whatever the horizon).")
            .shown_as("list of int");
        d.param("time_column", nullptr, "Position of the time column.").shown_as("int or None");
        d.param("id_column", nullptr, "Position of the identifier column.").shown_as("int or None");
        d.param("lookback_win", nullptr, "Look-back window in rows (required before fitting).").shown_as("int");
        d.param("pred_win", nullptr,
                "Horizon in rows (required with one target column: above 1 selects the multi-output list).")
            .shown_as("int");
        d.param("store_lookback_history", false, "Keep the last look-back rows for prediction without new rows.");
        d.param("scoring", zp::import_attr("sklearn.metrics._scorer", "neg_mean_absolute_error_scorer"),
                "Scorer read by `score`.");
        d.param("total_execution_time", 2, "Time budget of the ensemble's search.");
        d.param("execution_time_per_pipeline", 1, "Time budget of one pipeline of the search.");
        d.param("execution_platform", "single_node", "Where the search runs.");
        d.param("n_leaders_for_ensemble", 1, "Leading pipelines combined in the ensemble.");
        d.param("n_estimators_for_pred_interval", 30, "Members bagged per leader for prediction intervals.");
        d.param("max_samples_for_pred_interval", 1.0, "Size of each bagging sample.");
        d.param("ensemble_type", "voting", "\"voting\" or the stacked ensemble.");
        d.param("init_time_optimization", true, "Stored only; no step reads it.");
        d.param("cv", nullptr, "Stored only; no step reads it.");
        d.param("n_jobs", -1,
                "Workers of each wrapped regressor of the multi-output list, handed to its builder unchecked "
                "(a whole count above the processors becomes the processor count; an unusable value is "
                "scikit-learn's error when the ensemble fits); unused with the single-output list.");
    }
};

// Runs as part of construction: picks the stage list, builds the two steps from it, then hands
// them to the base forecaster's constructor. An exception on the way leaves that base constructor
// uncalled.
void build_steps(zp::Args &a) {
    py::object self = a.self();
    // Both default to None in `Params`, but neither None is accepted at every point: the length of
    // a None `target_columns` raises TypeError, and so does comparing a None `pred_win` with 1
    // when there is just one target.
    py::object targets = a["target_columns"], pred_win = a["pred_win"];
    // The multi-output list for several target columns, or for one at a horizon above 1; the column
    // count is tested first, so that with several targets the horizon is not compared.  `n_jobs`
    // goes to that list's builder unchecked.  (DifferenceFlatten makes each target's windows rows
    // of their own: several targets at a horizon of 1 give the wrappers targets of one column, which
    // the ensemble's bagged members keep two-dimensional for them.)
    const bool multi = py::len(targets) > 1 || pred_win > py::int_(1);
    // One target with pred_win 1 takes the flat list, one target with pred_win 12 the multi-output
    // list, and two targets with pred_win 1 also the multi-output list. `n_jobs` is read only on
    // the multi-output branch.
    py::object stages = multi ? global("get_multi_output_flat_dag")(py::arg("n_jobs") = a["n_jobs"])
                              : global("get_flat_dag")();
    py::object flatten = global("DifferenceFlatten")();
    py::dict ensemble_kw;
    ensemble_kw["stages"] = stages;
    // Each key serves twice, as the name of a parameter in `Params` and as the keyword of
    // EnsembleRegressor, so the spelling must agree in all three places. `init_time_optimization`,
    // `cv` and `n_jobs` are not passed on here.
    for (const char *k : {"total_execution_time", "execution_time_per_pipeline", "execution_platform",
                          "n_leaders_for_ensemble", "n_estimators_for_pred_interval", "max_samples_for_pred_interval",
                          "ensemble_type"})
        ensemble_kw[k] = a[k];
    py::object ensemble = global("EnsembleRegressor")(**ensemble_kw);
    py::list steps;
    // The order is the order of processing: the ensemble learns from the windows that the flatten
    // step makes. The step names are also part of the interface, because nested parameters are
    // addressed through them, as in "AutoEnsemble__n_leaders_for_ensemble"; renaming a step breaks
    // such calls.
    steps.append(py::make_tuple("flatten", flatten));
    steps.append(py::make_tuple("AutoEnsemble", ensemble));
    py::dict base_kw;
    // These settings belong to the forecaster around the steps rather than to the ensemble.
    // `pred_win` and `target_columns` appear here although they were already used above to choose
    // the stage list, so both uses see the same values.
    for (const char *k : {"feature_columns", "target_columns", "time_column", "id_column", "lookback_win", "pred_win",
                          "store_lookback_history", "scoring"})
        base_kw[k] = a[k];
    // Calls the base constructor on the object under construction, as `super().__init__` would in
    // Python. `steps` is the only positional argument after `self`; the rest go by keyword.
    global("Forecaster").attr("__init__")(self, steps, **base_kw);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The difference-flatten ensemble forecaster.";
    // Borrowing takes a reference of its own to the module, so `m` stays usable below.
    g_module = py::reinterpret_borrow<py::object>(m);
    // This and the following attributes are what `global` looks up by string. Forecaster must also
    // be in place before the class is built, since it is read back from the module as the base
    // class.
    m.attr("Forecaster") = zp::import_attr("zentra_ts_libs.deps.drell.time_series.pipeline", "Forecaster");
    m.attr("neg_mean_absolute_error_scorer") =
        zp::import_attr("sklearn.metrics._scorer", "neg_mean_absolute_error_scorer");
    m.attr("DifferenceFlatten") =
        zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "DifferenceFlatten");
    m.attr("EnsembleRegressor") =
        zp::import_attr("zentra_ts_libs.deps.drell.regression.ensemble_regression", "EnsembleRegressor");
    // Supplies both builders of stage lists; `build_steps` calls one of them for each object
    // constructed.
    py::module_ graph = zentra::py::import_module("zentra_ts_libs.deps.drell.utils.regressor_stage_graph");
    m.attr("get_flat_dag") = graph.attr("get_flat_dag");
    m.attr("get_multi_output_flat_dag") = graph.attr("get_multi_output_flat_dag");

    zp::ClassBuilder c(m, "DifferenceFlattenAutoEnsembler", {m.attr("Forecaster")},
                       "A Forecaster of two steps: \"flatten\", a DifferenceFlatten (window differences, targets as "
                       "changes from each window's last value), and \"AutoEnsemble\", an EnsembleRegressor over the "
                       "flat regression list (`get_flat_dag`) for at most one target column at a horizon of 1 or "
                       "less, or the multi-output list (`get_multi_output_flat_dag` with `n_jobs`) for several "
                       "target columns (whatever the horizon) or a horizon above 1. Forecasts come back as levels. "
                       "The steps are built by the constructor: "
                       "`set_params` on a plain parameter changes the attribute only (a clone rebuilds them); the "
                       "ensemble's settings change through \"AutoEnsemble__\" parameters.");
    // Joins the declared parameters with the hook that builds the steps, so that a clone made
    // through the constructor gets new steps from its current parameters.
    c.init<Params>(build_steps);
    c.finish();
}
