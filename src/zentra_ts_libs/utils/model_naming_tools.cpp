// Display names and model types of fitted forecasting pipelines, and the accuracy of
// multi-step forecasts made at successive origins.
#include <span>

#include "zentra/metrics/forecast_metrics.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kTarvoUtils{"zentra_ts_libs.tarvo.engine_forecast_tools", "TarvoUtils"};

// `part in text`.
bool mentions(py::handle text, const char *part) { return zp::contains(text, py::str(part)); }

// ---------------------------------------------------------------- naming

py::tuple names_from_zentra_estimator(py::object est) {
    py::object name;
    bool exogenous;
    // Two shapes are accepted. An object with `named_steps` is searched through its step
    // "windowedttr" and that step's inner regressor pipeline down to "est"; any other object must
    // itself carry `short_name` and `is_exogenous_pipeline_`.
    if (zp::has_attr(est, "named_steps")) {
        py::object windowed = est.attr("named_steps")[py::str("windowedttr")];
        py::object final_est = windowed.attr("regressor").attr("named_steps")[py::str("est")];
        // When the final estimator wraps another one in `regressor`, the name comes from the
        // wrapped one.
        name = zp::has_attr(final_est, "regressor") ? final_est.attr("regressor").attr("_name")
                                                    : final_est.attr("_name");
        exogenous = zp::py_truth(windowed.attr("is_exogenous_pipeline_"));
    } else {
        name = est.attr("short_name");
        exogenous = zp::py_truth(est.attr("is_exogenous_pipeline_"));
    }
    // The match is a case-sensitive substring test, so a name such as "RandomForestRegressor" with
    // the exogenous flag set gives ("ExogenousRandomForestRegressor", "RandomForest").
    if (mentions(name, "RandomForest"))
        return py::make_tuple(exogenous ? "ExogenousRandomForestRegressor" : "RandomForestRegressor", "RandomForest");
    if (mentions(name, "SVR") || mentions(name, "SVM")) return py::make_tuple(exogenous ? "ExogenousSVM" : "SVM", "SVM");
    // An unrecognised estimator keeps its own name in second place and gets an empty pipeline
    // name, which holds no "Exogenous" prefix even if the flag is set.
    return py::make_tuple("", name);
}

py::str names_from_drell_estimator(py::object est) {
    py::object cls_name = py::type::of(est).attr("__name__");
    // Read before the class name is matched, so an object without this attribute raises
    // AttributeError even if its class is in no row.
    bool exogenous = zp::py_truth(est.attr("is_exogenous_pipeline_"));
    struct Row {
        const char *part, *plain, *exo;
    };
    // Order matters: "Flatten" is also part of "LocalizedFlatten" and "DifferenceFlatten", so its
    // row must come after those two or it would claim their classes. A new, more specific name
    // belongs above the shorter name it contains.
    static constexpr Row rows[] = {
        {"LocalizedFlatten", "LocalizedFlattenEnsembler", "ExogenousLocalizedFlattenEnsembler"},
        {"DifferenceFlatten", "DifferenceFlattenEnsembler", "ExogenousDifferenceFlattenEnsembler"},
        {"Flatten", "FlattenEnsembler", "ExogenousFlattenEnsembler"},
        {"MultiTrendToResidualForecaster", "MultiTrendToResidualForecaster", "ExogenousMultiTrendToResidualForecaster"},
    };
    for (const Row &r : rows)
        if (mentions(cls_name, r.part)) return py::str(exogenous ? r.exo : r.plain);
    return py::str("");
}

py::str names_from_tarvo_estimator(py::object est) {
    py::object algorithm = est.attr("algorithm");
    py::object algorithm_type = est.attr("algorithm_type");
    // Compares for equality, not by substring, so "arimax" does not match "arimax_rsar" and the
    // order of the table below has no effect.
    auto is = [](const py::object &v, const char *text) { return v.equal(py::str(text)); };
    // Only "hw" needs the algorithm type as well. It has no row in the table, so "hw" with any
    // other type ends as the empty string.
    if (is(algorithm, "hw") && is(algorithm_type, "additive")) return py::str("HoltWinterAdditive");
    if (is(algorithm, "hw") && is(algorithm_type, "multiplicative")) return py::str("HoltWinterMultiplicative");
    static constexpr std::pair<const char *, const char *> rows[] = {
        {"arima", "ARIMA"},         {"bats", "Bats"},               {"arimax_dmlr", "ARIMAX_DMLR"},
        {"arimax", "ARIMAX"},       {"arimax_palr", "ARIMAX_PALR"}, {"arimax_rsar", "ARIMAX_RSAR"},
        {"arimax_rar", "ARIMAX_RAR"},
    };
    for (const auto &[alg, name] : rows)
        if (is(algorithm, alg)) return py::str(name);
    return py::str("");
}

py::str ts_model_type(py::object pipeline_name) {
    // "ARIMAX" covers its variants too: "ARIMAX_RSAR" is exogenous, while "ARIMA" lacks the X and
    // is not. The empty name returned for unknown models counts as non-exogenous.
    bool exogenous = mentions(pipeline_name, "Exogenous") || mentions(pipeline_name, "ARIMAX");
    return py::str(exogenous ? "exogenous" : "non-exogenous");
}

// ---------------------------------------------------------------- accuracy

void print_items(const py::tuple &items) { zp::lib::builtins().attr("print")(*items); }

// Flattens row by row into one column, so an input of shape (3, 2) becomes 6 rows with the two
// values of each row next to each other.
py::object as_column(py::handle values) { return zp::lib::numpy().attr("asarray")(values).attr("reshape")(-1, 1); }

// Builds one slice per forecast step. For a column of 5 rows a0 to a4 with horizon 2 and stepsize
// 1, slice 0 takes rows 0 to 3 and slice 1 rows 1 to 4, giving the rows (a0, a1), (a1, a2), (a2,
// a3), (a3, a4).
py::object ground_truth(py::object a, std::int64_t stepsize, std::int64_t horizon) {
    py::object np = zp::lib::numpy();
    a = np.attr("asarray")(a);
    const std::int64_t n = py::len(a);
    if (horizon < 1) zp::raise(PyExc_ValueError, "prediction_horizon must be at least 1, got " + std::to_string(horizon));
    if (stepsize < 1) zp::raise(PyExc_ValueError, "stepsize must be at least 1, got " + std::to_string(stepsize));
    // With the horizon no larger than n, every slice spans n - horizon + 1 rows, at least one. All
    // slices therefore have the same length, which hstack needs for columns.
    if (horizon > n)
        zp::raise(PyExc_ValueError, "prediction_horizon " + std::to_string(horizon) + " is larger than the " +
                                        std::to_string(n) + " rows of the series");
    py::list slices;
    for (std::int64_t i = 0; i < horizon; ++i) slices.append(a[py::slice(i, n - horizon + 1 + i, stepsize)]);
    // Two-dimensional slices are joined as columns; hstack would lay one-dimensional slices end to
    // end instead.
    return np.attr("hstack")(slices);
}

// The metrics are held as Python objects, not doubles, because a metric may be None. `averaged` is
// the merged forecast as a single column.
struct SeriesResult {
    py::object mae, mse, r2, smape, averaged;
};

// Merges the forecast windows of one target and compares the merged series with the
// actual column.
SeriesResult compute_on_one_series(py::handle actual, py::handle predicted, py::ssize_t horizon, bool verbose,
                                   py::ssize_t target) {
    py::object np = zp::lib::numpy();
    if (verbose)
        print_items(py::make_tuple("\n== y1D.shape, y_pred1D.shape: ", np.attr("shape")(actual), np.attr("shape")(predicted)));
    // Flattening puts window r at positions r * horizon up to, but not including, (r + 1) *
    // horizon; the merging and the verbose listing both rely on this layout.
    zp::f64_array values = zp::as_f64(np.attr("ravel")(predicted));
    const auto n = static_cast<std::size_t>(values.size());
    std::vector<double> averaged;
    try {
        averaged = zentra::metrics::average_overlapping_windows(std::span<const double>(values.data(), n),
                                                                static_cast<std::size_t>(horizon));
    } catch (const std::invalid_argument &e) {
        // Turns the C++ error into a ValueError and adds the target's position, which the metrics
        // library does not know.
        zp::raise(PyExc_ValueError, "target " + std::to_string(target) + ": " + e.what());
    }
    if (verbose) {
        const std::size_t windows = n / static_cast<std::size_t>(horizon);
        for (std::size_t r = 0; r < windows; ++r) {
            // Each window is printed shifted to the step it starts at, so equal positions in
            // different rows mean the same step. With horizon 2, window 1 prints as NaN followed
            // by its two forecasts, and has length 3.
            zp::f64_array row = zp::new_f64({static_cast<py::ssize_t>(r) + horizon});
            double *d = row.mutable_data();
            for (std::size_t k = 0; k < r; ++k) d[k] = std::numeric_limits<double>::quiet_NaN();
            for (py::ssize_t k = 0; k < horizon; ++k) d[r + k] = values.data()[r * horizon + k];
            print_items(py::make_tuple(r, row));
        }
    }
    zp::f64_array column = zp::new_f64({static_cast<py::ssize_t>(averaged.size()), 1});
    std::copy(averaged.begin(), averaged.end(), column.mutable_data());
    py::ssize_t n_actual = py::len(np.attr("ravel")(actual));
    // A length mismatch warns but does not stop the run, so the remaining targets are still
    // computed.
    if (n_actual != static_cast<py::ssize_t>(averaged.size())) {
        std::string msg = "target " + std::to_string(target) + ": " + std::to_string(averaged.size()) +
                          " compared predictions for " + std::to_string(n_actual) +
                          " actual values, so its metrics are None";
        // A negative result means that the warning filters turned the warning into an exception,
        // which has to be passed on.
        if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
    }
    // The result is read by position and must start with MAE, MSE, R2 and SMAPE in this order.
    py::tuple metrics = kTarvoUtils().attr("compute_metrics")(actual, column);
    return {metrics[0], metrics[1], metrics[2], metrics[3], column};
}

// `ph` is kept as passed for the summary; its integer value sets the horizon.
py::tuple compute_prediction_accuracy(py::object y, py::object y_pred, py::object ph, py::object ppy,
                                      py::object verbose_flag) {
    const bool verbose = zp::py_truth(verbose_flag);
    py::object np = zp::lib::numpy();
    // The type of `y` alone decides the layout, and `y_pred` is then read the same way. A tuple of
    // arrays is not a list, so it takes the array path.
    const bool list_layout = PyList_Check(y.ptr());
    const std::int64_t horizon = zp::convert<std::int64_t>(ph, zp::Where::argument("compute_prediction_accuracy", "ph"));
    if (horizon < 1) zp::raise(PyExc_ValueError, "ph must be at least 1, got " + std::to_string(horizon));
    py::object y_arr, pred_arr;
    py::ssize_t targets;
    if (list_layout) {
        targets = py::len(y);
    } else {
        y_arr = np.attr("asarray")(y);
        pred_arr = np.attr("asarray")(y_pred);
        py::tuple shape = y_arr.attr("shape");
        // A one-dimensional array has no shape[1] to count targets by; a single series must be
        // passed as a column or inside a list.
        if (shape.size() < 2)
            zp::raise(PyExc_IndexError, "y must have one column per target (2 dimensions), got shape " +
                                            py::repr(shape).cast<std::string>());
        targets = shape[1].cast<py::ssize_t>();
    }
    if (verbose) {
        if (list_layout)
            print_items(py::make_tuple("\n== len(y), len(y_pred): ", py::len(y), py::len(y_pred)));
        else
            print_items(py::make_tuple("\n== y.shape, y_pred.shape: ", y_arr.attr("shape"), pred_arr.attr("shape")));
        print_items(py::make_tuple("\n== ppy: ", ppy));
    }
    // Catches an empty list and an array with no columns. Past this point the loop runs at least
    // once, so `compared` is set in the array layout.
    if (targets == 0) zp::raise(PyExc_ValueError, "no target series given");
    // Any other mode leaves both flags false and raises the catalogue error on the first target.
    const bool average = ppy.equal(py::str("average")), original = !average && ppy.equal(py::str("original"));
    py::list maes, mses, r2s, smapes, compared_list;
    py::object compared;
    const py::object all_rows = py::slice(py::none(), py::none(), py::none());
    for (py::ssize_t i = 0; i < targets; ++i) {
        py::object actual, predicted;
        if (list_layout) {
            actual = as_column(y[py::int_(i)]);
            predicted = as_column(y_pred[py::int_(i)]);
        } else {
            // Checked for each target, because `y_pred` may have fewer columns than `y`. Surplus
            // columns are ignored.
            py::tuple shape = pred_arr.attr("shape");
            if (shape.size() < 2 || shape[1].cast<py::ssize_t>() <= i)
                zp::raise(PyExc_IndexError, "y_pred has no column for target " + std::to_string(i) + " (shape " +
                                                py::repr(shape).cast<std::string>() + ")");
            actual = as_column(y_arr[py::make_tuple(all_rows, i)]);
            predicted = as_column(pred_arr[py::make_tuple(all_rows, i)]);
        }
        // Limits the window length to the length of the series: with ph = 5 and 3 actual values, h
        // is 3. This also keeps ground_truth from rejecting the horizon as too large.
        const py::ssize_t h = std::min<py::ssize_t>(horizon, py::len(actual));
        SeriesResult res;
        py::object column;
        if (average) {
            // Here the actual series is used as it is, since merging reduces the forecasts to one
            // value per step.
            res = compute_on_one_series(actual, predicted, h, verbose, i);
            column = res.averaged;
        } else if (original) {
            // Repeats each actual value once for every window that forecasts it. With 5 values and
            // h = 2 the column is a0, a1, a1, a2, a2, a3, a3, a4, the same order as windows of two
            // forecasts laid end to end.
            py::object truth = ground_truth(actual, 1, h).attr("reshape")(-1, 1);
            // A horizon of 1 makes each forecast a window of its own, so no two overlap and none
            // are merged.
            res = compute_on_one_series(truth, predicted, 1, verbose, i);
            // Returns the forecasts in the order given, as one column, so the result has one row
            // per forecast rather than one per step.
            column = predicted;
        } else {
            zp::raise_catalogue("ZENTRATS0072E");
        }
        maes.append(res.mae);
        mses.append(res.mse);
        r2s.append(res.r2);
        smapes.append(res.smape);
        // In the list layout the targets may differ in length, so their columns stay separate. In
        // the array layout they are joined into one matrix, which needs equal row counts.
        if (list_layout)
            compared_list.append(column);
        else
            compared = i == 0 ? column : np.attr("hstack")(py::make_tuple(compared, column));
    }
    py::object preds = list_layout ? py::object(compared_list) : compared;
    // One target returns its bare metrics and an empty mapping. In the list layout the predictions
    // still come as a list, with one element.
    if (targets == 1) return py::make_tuple(maes[0], mses[0], r2s[0], smapes[0], preds, py::dict());
    py::dict summary;
    summary["maes"] = maes;
    summary["mses"] = mses;
    summary["r2s"] = r2s;
    summary["smapes"] = smapes;
    // The caller's own object, not the array or columns derived from it.
    summary["y_truth"] = y;
    summary["y_pred"] = preds;
    summary["prediction_horizon"] = ph;
    // Matches the stepsize of 1 given to ground_truth above.
    summary["stepsize"] = 1;
    return py::make_tuple(maes, mses, r2s, smapes, preds, summary);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Display names and model types of fitted forecasting pipelines, and the accuracy of "
              "multi-step forecasts.";

    zp::ClassBuilder c(m, "ModelNamingTools", {},
                       "Display names of fitted forecasting pipelines and their model type; class-level "
                       "operations only.");
    c.def_static("get_names_from_zentra_estimator", "(zentra_est)", names_from_zentra_estimator,
                 "The pair (pipeline name, estimator name) of a small-data windowed regressor, or of a "
                 "pipeline that holds one as its step \"windowedttr\".");
    c.def_static("get_names_from_drell_estimator", "(drell_est)", names_from_drell_estimator,
                 "The pipeline name of a windowed ensemble or multi-target trend-to-residual forecaster "
                 "(the empty string for any other class).");
    c.def_static("get_names_from_tarvo_estimator", "(tarvo_est)", names_from_tarvo_estimator,
                 "The pipeline name of an engine forecaster from its algorithm and variant (the empty "
                 "string when they name no known model).");
    c.def_static("get_ts_model_type", "(pipeline_name)", ts_model_type,
                 "\"exogenous\" when the pipeline name contains \"Exogenous\" or \"ARIMAX\", else "
                 "\"non-exogenous\".");
    c.finish();

    // With the defaults there is one slice that covers all rows, so a column comes back with its
    // values unchanged.
    zp::def(m, "prepare_ground_truth", "(a, stepsize=1, prediction_horizon=1)", ground_truth,
            "The windows of actual values that forecasts of `prediction_horizon` steps made every "
            "`stepsize` rows are compared with: slice i (rows i, i + stepsize, ... below n - h + 1 + i) "
            "for i = 0 .. h - 1, joined side by side. A horizon above the number of rows raises "
            "ValueError.");
    zp::def(m, "compute_prediction_accuracy", "(y, y_pred, ph, ppy='average', verbose=False)",
            compute_prediction_accuracy,
            "Per-target MAE, MSE, R2 and SMAPE of forecast windows made at successive origins. `y` holds "
            "the actual values (one column per target, or a list of one array per target), `y_pred` per "
            "target the windows of `ph` forecasts laid end to end. Mode \"average\" merges the forecasts "
            "made for the same step before comparing; \"original\" compares every forecast with the "
            "value it forecasts. Returns (MAE, MSE, R2, SMAPE, compared predictions, summary): lists and "
            "a summary mapping for several targets, single values and an empty mapping for one. A "
            "target whose compared predictions do not match its actual values in length gets None "
            "metrics and a UserWarning.");
}
