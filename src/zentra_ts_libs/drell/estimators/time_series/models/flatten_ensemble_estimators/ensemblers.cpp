// The three ready-made forecasters: a window transformer of their family and an
// auto-ensemble regressor, fitted and used as a DRELLTimeSeriesEstimator.
#include "flatten_ensemble_estimators.hpp"

#include "zentra/py/workers.hpp"

namespace flatten_ensemble_estimators {

namespace {

// The family selects the class name, the window transformer, the output count used for the worker
// limit, and whether large jobs get a longer search.
enum class Family { Flatten, Difference, Localized };

struct FamilyInfo {
    const char *cls;
    const char *step;            // the window step's name and plain transformer
    const char *with_exogenous;  // the transformer for exogenous or look-ahead columns
    const char *doc;
};

// Each enumerator returns from the switch; the empty value at the end is for a number outside the
// enum and holds null pointers. For Flatten both transformer names are equal, since that one class
// serves with and without exogenous columns.
FamilyInfo info(Family f) {
    switch (f) {
        case Family::Flatten:
            return {"FlattenAutoEnsembler", "Flatten", "Flatten",
                    "DRELL transformation wrapper class for Flatten\ntransformer and auto ensembler (estimator)"};
        case Family::Difference:
            return {"DifferenceFlattenAutoEnsembler", "DifferenceFlatten", "DifferenceFlattenX",
                    "DRELL transformation wrapper class for DifferenceFlatten\ntransformer and auto regression "
                    "(estimator)"};
        case Family::Localized:
            return {"LocalizedFlattenAutoEnsembler", "LocalizedFlatten", "LocalizedFlattenX",
                    "DRELL transformation wrapper class for LocalizedFlatten\ntransformer and auto ensembler "
                    "(estimator)"};
    }
    return {};
}

// The constructor parameters of an auto-ensembler; the difference and localized
// families also take `multivariate_column_encoding`.
template <bool Encoding>
struct EnsemblerParams {
    py::object feature_columns;
    py::object target_columns;
    py::object look_ahead_fcolumns;
    zp::Lookback lookback_win;  // handed to the window step as given
    // Converted to an integer because the output count and the size test compute with it; the
    // transformers receive the caller's own object through a["pred_win"] instead.
    std::int64_t pred_win = 0;
    // handed on as given
    py::object total_execution_time, execution_time_per_pipeline, dag_granularity, execution_platform,
        n_leaders_for_ensemble, n_estimators_for_pred_interval, max_samples_for_pred_interval, ensemble_type, n_jobs;

    // Entries without a member pointer, such as `time_column`, are not read into this struct. They
    // reach the base constructor by name, through `forwarded_names`, so such a name has to match
    // the base's declaration exactly.
    template <class D>
    static void declare(D &d) {
        using P = EnsemblerParams;
        d.param("feature_columns", &P::feature_columns, zp::required, "Positions of the feature columns.")
            .shown_as("list of int");
        d.param("target_columns", &P::target_columns, zp::required,
                "Positions of the target columns; forecasts come in this order.")
            .shown_as("list of int");
        d.param("lookback_win", &P::lookback_win, zp::required, "Look-back window.").shown_as("int or list");
        d.param("pred_win", &P::pred_win, zp::required, "Horizon (look-ahead window).");
        d.param("time_column", -1, "Position of the time column, -1 for none.").shown_as("int");
        d.param("init_time_optimization", false, "Whether the optimisation runs only at the start.").shown_as("bool");
        d.param("data_transformation_scheme", nullptr, "Transformation of the input and output values.")
            .shown_as("str or None");
        d.param("total_execution_time", &P::total_execution_time, 2,
                "Approximate maximum run time, in minutes, of the regressor's fit: its search, then its bagged "
                "interval members, added until the budget runs out (at least one member of the best leader is "
                "always fitted; a UserWarning says how many were kept). None or a negative number sets no bound: "
                "the search scores every candidate pipeline and every member is fitted.")
            .shown_as("number or None");
        d.param("execution_time_per_pipeline", &P::execution_time_per_pipeline, 1, "Maximum run time of one candidate pipeline.").shown_as("number");
        d.param("dag_granularity", &P::dag_granularity, "default", "Which candidate stage lists the regressor searches.").shown_as("str");
        d.param("execution_platform", &P::execution_platform, "spark_node_random_search", "Execution platform of the search.")
            .shown_as("str");
        d.param("n_leaders_for_ensemble", &P::n_leaders_for_ensemble, 5,
                "Leading pipelines of the search that the ensemble bags. A pipeline leads when its held-out "
                "squared errors exceed the best pipeline's by at most one standard error of their row-by-row "
                "differences (the best one always leads); when fewer lead, further clones of the leaders fill "
                "the list, so the ensemble keeps its members.")
            .shown_as("int");
        d.param("n_estimators_for_pred_interval", &P::n_estimators_for_pred_interval, 30,
                "Members bagged from each leader. The point forecast is their median; the bounds of "
                "`predict_proba` are the 2.5th and 97.5th percentiles of their predictions, the spread of the "
                "ensemble (how far its members disagree), not a calibrated 95 % interval of new values.")
            .shown_as("int");
        d.param("max_samples_for_pred_interval", &P::max_samples_for_pred_interval, 1.0, "Prediction-interval setting of the regressor.")
            .shown_as("float");
        d.param("multistep_prediction_strategy", nullptr, "Multi-step prediction strategy.")
            .shown_as("None, 'recursive' or 'multioutput'");
        d.param("multistep_prediction_win", 1, "Multi-step prediction window.").shown_as("int");
        d.param("ensemble_type", &P::ensemble_type, "voting", "Kind of ensemble, 'voting' or 'stacked'.").shown_as("str");
        // FlattenAutoEnsembler does not declare this name, so there it is absent from the
        // signature and, if given, arrives among the further keywords.
        if constexpr (Encoding)
            d.param("multivariate_column_encoding", false, "Enables the multivariate column encoding.")
                .shown_as("bool");
        d.param("store_lookback_history", false, "Whether the look-back history is stored.").shown_as("bool");
        d.param("n_jobs", &P::n_jobs, -1,
                "Requested worker count of the regressor's multi-output members. The constructor keeps the count "
                "it works out from it, which get_params() then shows (get_optimized_n_jobs): -1 becomes the "
                "processor count less one, a count below 1 becomes 1, and it is at most the number of outputs "
                "(the targets times pred_win for FlattenAutoEnsembler, pred_win for the localized and difference "
                "forecasters); the pools are capped at the processors this process may use.")
            .shown_as("int");
        d.param("look_ahead_fcolumns", &P::look_ahead_fcolumns, zp::fresh_list({}),
                "Positions of the look-ahead feature columns.")
            .shown_as("list of int");
        d.var_keyword("kwarg");
    }
};

// The parameters of P that the forecaster also declares: they go on to its constructor.
template <class P>
const std::vector<std::string> &forwarded_names() {
    // The static belongs to the template instance, so each parameter struct has its own list,
    // worked out from the two declarations at first use. A parameter added to both declarations is
    // therefore forwarded with no change here.
    static constinit zp::MadeOnce<std::vector<std::string>> names;
    return names.get([] {
        std::vector<std::string> out;
        for (const auto &own : zp::declaration<P>().entries())
            for (const auto &base : zp::declaration<ForecasterParams>().entries())
                if (own.name == base.name) out.push_back(own.name);
        return out;
    });
}

// Whether the window step must take exogenous or look-ahead columns.
template <class P>
bool needs_exogenous_transformer(const P &p) {
    // An empty list counts the same as None: no look-ahead columns.
    if (!p.look_ahead_fcolumns.is_none() && zp::length(p.look_ahead_fcolumns) >= 1) return true;
    // Comparing lengths first also catches repeated positions that the sets below would hide:
    // features [0, 0] with targets [0] differ in length although both sets are {0}.
    if (zp::length(p.feature_columns) != zp::length(p.target_columns)) return true;
    // Order does not matter: features [0, 1] with targets [1, 0] give false, while [0, 2] with [0,
    // 1] give true.
    return !zp::py_eq(py::set(p.feature_columns), py::set(p.target_columns));
}

// Shared constructor of the three classes. It settles the worker count, builds the window
// transformer and the regressor, puts them into a step list, and then lets the base constructor
// initialise the same object with that list and the forwarded arguments.
template <bool Encoding>
void ensembler_init(Family family, zp::Args &a) {
    using P = EnsemblerParams<Encoding>;
    py::object self = a.self();
    const auto p = zp::read<P>(self);
    const FamilyInfo fi = info(family);
    const std::int64_t T = zp::length(p.target_columns);
    // Three targets and a `pred_win` of 12 give 36 outputs for Flatten and 12 for the other two
    // families. This number is the upper limit for the worker count.
    const std::int64_t outputs = family == Family::Flatten ? T * p.pred_win : p.pred_win;
    // the count is computed with (get_optimized_n_jobs): None is no count here
    zp::require_worker_count(p.n_jobs, zp::Where::parameter_of(fi.cls, "n_jobs"), zp::TakesNone::no);
    py::object workers = G("get_optimized_n_jobs")(py::arg("n_jobs") = p.n_jobs, py::arg("no_outputs") = outputs);
    self.attr("n_jobs") = workers;

    // Large jobs get twice the search time.  The stored parameters keep the given
    // budgets, so a forecaster rebuilt from its parameters asks for the same time.
    py::object total = p.total_execution_time, per_pipeline = p.execution_time_per_pipeline;
    // Both conditions must hold: 20 targets with a horizon of 100 turn the default budgets of 2
    // and 1 into 4 and 2, while 19 targets with a horizon of 500 leave them alone. Only the local
    // variables change, and they are what the regressor gets below.
    if (family == Family::Flatten && T >= 20 && p.pred_win >= 100) {
        per_pipeline = per_pipeline * py::int_(2);
        total = total * py::int_(2);
    }

    py::object transformer;
    // Flatten takes this branch whatever its columns are, so its transformer is given the
    // look-ahead list even when that is empty. The other families come here only if their plain
    // transformer cannot describe the columns.
    if (family == Family::Flatten || needs_exogenous_transformer(p)) {
        transformer = kWindows.attr(fi.with_exogenous)(
            py::arg("feature_col_index") = p.feature_columns, py::arg("target_col_index") = p.target_columns,
            py::arg("lookback_win") = p.lookback_win.given(), py::arg("pred_win") = a["pred_win"],
            py::arg("look_ahead_fcol_index") = p.look_ahead_fcolumns);
    } else {
        // Reached only when there are no look-ahead columns and the features and targets are the
        // same set, so leaving out the look-ahead argument loses nothing.
        transformer = kWindows.attr(fi.step)(
            py::arg("feature_col_index") = p.feature_columns, py::arg("target_col_index") = p.target_columns,
            py::arg("lookback_win") = p.lookback_win.given(), py::arg("pred_win") = a["pred_win"]);
    }
    // The search settings go only to the regressor, while the window settings go to the
    // transformer. The worker count is capped just for this call; the attribute set on self above
    // keeps the uncapped number.
    py::object regressor = G("prepare_regressor")(
        py::arg("dag_granularity") = p.dag_granularity, py::arg("total_execution_time") = total,
        py::arg("execution_time_per_pipeline") = per_pipeline, py::arg("r_type") = "AutoEnsemble",
        py::arg("execution_platform") = p.execution_platform,
        py::arg("n_leaders_for_ensemble") = p.n_leaders_for_ensemble,
        py::arg("n_estimators_for_pred_interval") = p.n_estimators_for_pred_interval,
        py::arg("max_samples_for_pred_interval") = p.max_samples_for_pred_interval,
        // the multi-output members' pools: the stored count, but no more than this process may use
        py::arg("ensemble_type") = p.ensemble_type, py::arg("n_jobs") = zp::capped_workers(workers));
    py::list steps;
    // The step is named after the plain transformer even when the exogenous variant was built, so
    // a Difference forecaster has a step called DifferenceFlatten in both cases and code that
    // addresses steps by name need not know which was chosen.
    steps.append(py::make_tuple(py::str(fi.step), transformer));
    // The regressor goes last because the base treats the final step as the regressor. It is
    // appended without a name, so what `prepare_regressor` returns has to be usable as a step
    // entry as it is.
    steps.append(regressor);

    py::dict kw;
    kw["steps"] = steps;
    // Values are taken from the call's arguments by name, not from `p`, which has no member for
    // several of them.
    for (const std::string &name : forwarded_names<P>()) kw[name.c_str()] = a[name];
    for (auto item : a.var_kwargs()) {
        // Without this test a further keyword could silently replace an entry built above. A
        // caller who passes `steps`, for example, gets the TypeError instead of losing the window
        // step and the regressor.
        if (kw.contains(item.first))
            zp::raise(PyExc_TypeError,
                      "DRELLTimeSeriesEstimator.__init__() got multiple values for keyword argument '" +
                          py::str(item.first).cast<std::string>() + "'");
        kw[item.first] = item.second;
    }
    // Called on the base class with self passed explicitly; going through self would find the
    // ensembler's own constructor and start over.
    G("DRELLTimeSeriesEstimator").attr("__init__")(self, **kw);
}

// `Encoding` selects the parameter struct and with it the signature and the forwarded names, so
// the same value must be used for the declaration and for the constructor body.
template <bool Encoding>
void define_ensembler(py::module_ &m, Family family, py::object base) {
    const FamilyInfo fi = info(family);
    zp::ClassBuilder c(m, fi.cls, {std::move(base)}, fi.doc);
    // The family is captured by value because the constructor runs long after this function has
    // returned; the class name below is copied for the same reason.
    c.init<EnsemblerParams<Encoding>>([family](zp::Args &a) { ensembler_init<Encoding>(family, a); });
    const std::string name = fi.cls;
    c.def("name", "(self)", [name](py::object) { return py::str(name); }, "The name of the forecaster class.");
    // The keywords go straight to the shared setter. The first positional argument is dropped, so
    // set_params("steps") on its own changes nothing by that name.
    c.def("set_params", "(self, attr='steps', **kwarg)",
          [](py::object self, py::object, py::dict kwarg) { return set_forecaster_params(self, kwarg); },
          "Sets parameters (see DRELLTimeSeriesEstimator.set_params); `attr` is accepted and not used.");
    c.finish();
}

}  // namespace

// Requires the base class to be in the module already. The template flag is false for Flatten
// alone, the one family without `multivariate_column_encoding`.
void define_ensemblers(py::module_ &m) {
    py::object base = m.attr("DRELLTimeSeriesEstimator");
    define_ensembler<false>(m, Family::Flatten, base);
    define_ensembler<true>(m, Family::Difference, base);
    define_ensembler<true>(m, Family::Localized, base);
}

}  // namespace flatten_ensemble_estimators
