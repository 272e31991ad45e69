// Display names and model types of fitted forecasting pipelines, and the accuracy of
// multi-step forecasts made at successive origins.
#include <span>

#include "zentra/metrics/forecast_metrics.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/catalogue.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

bool contains(py::handle text, const char *part) {
    int r = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object attr(py::handle obj, const char *name) { return py::reinterpret_borrow<py::object>(obj).attr(name); }

// ---------------------------------------------------------------- naming

py::tuple names_from_zentra_estimator(py::handle est) {
    py::object name;
    bool exogenous;
    if (zp::has_attr(est, "named_steps")) {
        py::object windowed = attr(est, "named_steps")[py::str("windowedttr")];
        py::object final_est = attr(attr(windowed, "regressor"), "named_steps")[py::str("est")];
        name = zp::has_attr(final_est, "regressor") ? attr(attr(final_est, "regressor"), "_name")
                                                    : attr(final_est, "_name");
        exogenous = zp::py_truth(attr(windowed, "is_exogenous_pipeline_"));
    } else {
        name = attr(est, "short_name");
        exogenous = zp::py_truth(attr(est, "is_exogenous_pipeline_"));
    }
    if (contains(name, "RandomForest"))
        return py::make_tuple(exogenous ? "ExogenousRandomForestRegressor" : "RandomForestRegressor", "RandomForest");
    if (contains(name, "SVR") || contains(name, "SVM")) return py::make_tuple(exogenous ? "ExogenousSVM" : "SVM", "SVM");
    return py::make_tuple("", name);
}

py::str names_from_drell_estimator(py::handle est) {
    py::object cls_name = attr(py::reinterpret_borrow<py::object>(py::type::handle_of(est)), "__name__");
    bool exogenous = zp::py_truth(attr(est, "is_exogenous_pipeline_"));
    struct Row {
        const char *part, *plain, *exo;
    };
    static constexpr Row rows[] = {
        {"LocalizedFlatten", "LocalizedFlattenEnsembler", "ExogenousLocalizedFlattenEnsembler"},
        {"DifferenceFlatten", "DifferenceFlattenEnsembler", "ExogenousDifferenceFlattenEnsembler"},
        {"Flatten", "FlattenEnsembler", "ExogenousFlattenEnsembler"},
        {"MultiTrendToResidualForecaster", "MultiTrendToResidualForecaster", "ExogenousMultiTrendToResidualForecaster"},
    };
    for (const Row &r : rows)
        if (contains(cls_name, r.part)) return py::str(exogenous ? r.exo : r.plain);
    return py::str("");
}

py::str names_from_tarvo_estimator(py::handle est) {
    py::object algorithm = attr(est, "algorithm");
    py::object algorithm_type = attr(est, "algorithm_type");
    auto is = [](const py::object &v, const char *text) { return v.equal(py::str(text)); };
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

py::str ts_model_type(py::handle pipeline_name) {
    bool exogenous = contains(pipeline_name, "Exogenous") || contains(pipeline_name, "ARIMAX");
    return py::str(exogenous ? "exogenous" : "non-exogenous");
}

// ---------------------------------------------------------------- accuracy

void print_items(const py::tuple &items) { py::module_::import("builtins").attr("print")(*items); }

py::ssize_t index_value(py::handle v, const char *what) { return static_cast<py::ssize_t>(zp::as_integer(v, what)); }

py::object as_column(py::handle values) {
    return py::module_::import("numpy").attr("asarray")(values).attr("reshape")(-1, 1);
}

py::object ground_truth(py::object a, py::ssize_t stepsize, py::ssize_t horizon) {
    py::module_ np = py::module_::import("numpy");
    a = np.attr("asarray")(a);
    py::ssize_t n = py::len(a);
    if (horizon < 1) throw py::value_error("prediction_horizon must be at least 1, got " + std::to_string(horizon));
    if (stepsize < 1) throw py::value_error("stepsize must be at least 1, got " + std::to_string(stepsize));
    if (horizon > n)
        throw py::value_error("prediction_horizon " + std::to_string(horizon) + " is larger than the " +
                              std::to_string(n) + " rows of the series");
    py::list slices;
    for (py::ssize_t i = 0; i < horizon; ++i) slices.append(a[py::slice(i, n - horizon + 1 + i, stepsize)]);
    return np.attr("hstack")(slices);
}

struct SeriesResult {
    py::object mae, mse, r2, smape, averaged;
};

// Merges the forecast windows of one target and compares the merged series with the
// actual column.
SeriesResult compute_on_one_series(py::handle actual, py::handle predicted, py::ssize_t horizon, bool verbose,
                                   py::ssize_t target) {
    py::module_ np = py::module_::import("numpy");
    if (verbose)
        print_items(py::make_tuple("\n== y1D.shape, y_pred1D.shape: ", np.attr("shape")(actual), np.attr("shape")(predicted)));
    zp::f64_array values = zp::as_f64(np.attr("ravel")(predicted));
    const auto n = static_cast<std::size_t>(values.size());
    std::vector<double> averaged;
    try {
        averaged = zentra::metrics::average_overlapping_windows(std::span<const double>(values.data(), n),
                                                                static_cast<std::size_t>(horizon));
    } catch (const std::invalid_argument &e) {
        throw py::value_error(std::string("target ") + std::to_string(target) + ": " + e.what());
    }
    if (verbose) {
        const std::size_t windows = n / static_cast<std::size_t>(horizon);
        for (std::size_t r = 0; r < windows; ++r) {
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
    if (n_actual != static_cast<py::ssize_t>(averaged.size())) {
        std::string msg = "target " + std::to_string(target) + ": " + std::to_string(averaged.size()) +
                          " compared predictions for " + std::to_string(n_actual) +
                          " actual values, so its metrics are None";
        if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
    }
    py::object utils = py::module_::import("zentra_ts_libs.tarvo.engine_forecast_tools").attr("TarvoUtils");
    py::tuple metrics = utils.attr("compute_metrics")(actual, column);
    return {metrics[0], metrics[1], metrics[2], metrics[3], column};
}

py::tuple compute_prediction_accuracy(py::object y, py::object y_pred, py::object ph, py::object ppy, bool verbose) {
    py::module_ np = py::module_::import("numpy");
    const bool list_layout = PyList_Check(y.ptr());
    const py::ssize_t horizon = index_value(ph, "ph");
    if (horizon < 1) throw py::value_error("ph must be at least 1, got " + std::to_string(horizon));
    py::object y_arr, pred_arr;
    py::ssize_t targets;
    if (list_layout) {
        targets = py::len(y);
    } else {
        y_arr = np.attr("asarray")(y);
        pred_arr = np.attr("asarray")(y_pred);
        py::tuple shape = y_arr.attr("shape");
        if (shape.size() < 2)
            throw py::index_error("y must have one column per target (2 dimensions), got shape " +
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
    if (targets == 0) throw py::value_error("no target series given");
    py::list maes, mses, r2s, smapes, compared_list;
    py::object compared;
    for (py::ssize_t i = 0; i < targets; ++i) {
        py::object actual, predicted;
        if (list_layout) {
            actual = as_column(y[py::int_(i)]);
            predicted = as_column(y_pred[py::int_(i)]);
        } else {
            py::tuple shape = pred_arr.attr("shape");
            if (shape.size() < 2 || shape[1].cast<py::ssize_t>() <= i)
                throw py::index_error("y_pred has no column for target " + std::to_string(i) + " (shape " +
                                      py::repr(shape).cast<std::string>() + ")");
            actual = as_column(y_arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]);
            predicted = as_column(pred_arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]);
        }
        const py::ssize_t h = std::min<py::ssize_t>(horizon, py::len(actual));
        SeriesResult res;
        py::object column;
        if (ppy.equal(py::str("average"))) {
            res = compute_on_one_series(actual, predicted, h, verbose, i);
            column = res.averaged;
        } else if (ppy.equal(py::str("original"))) {
            py::object truth = ground_truth(actual, 1, h).attr("reshape")(-1, 1);
            res = compute_on_one_series(truth, predicted, 1, verbose, i);
            column = predicted;
        } else {
            zp::raise_catalogue("ZENTRATS0072E");
        }
        maes.append(res.mae);
        mses.append(res.mse);
        r2s.append(res.r2);
        smapes.append(res.smape);
        if (list_layout)
            compared_list.append(column);
        else
            compared = i == 0 ? column : np.attr("hstack")(py::make_tuple(compared, column));
    }
    py::object preds = list_layout ? py::object(compared_list) : compared;
    if (targets == 1) return py::make_tuple(maes[0], mses[0], r2s[0], smapes[0], preds, py::dict());
    py::dict summary;
    summary["maes"] = maes;
    summary["mses"] = mses;
    summary["r2s"] = r2s;
    summary["smapes"] = smapes;
    summary["y_truth"] = y;
    summary["y_pred"] = preds;
    summary["prediction_horizon"] = ph;
    summary["stepsize"] = 1;
    return py::make_tuple(maes, mses, r2s, smapes, preds, summary);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Display names and model types of fitted forecasting pipelines, and the accuracy of "
              "multi-step forecasts.";
    py::module_::import("zentra_ts_libs.utils.messages.messages");

    zp::ClassBuilder c(m, "ModelNamingTools", {},
                       "Display names of fitted forecasting pipelines and their model type; class-level "
                       "operations only.");
    c.def_static("get_names_from_zentra_estimator", "(zentra_est)",
                 [](py::object est) { return names_from_zentra_estimator(est); },
                 "The pair (pipeline name, estimator name) of a small-data windowed regressor, or of a "
                 "pipeline that holds one as its step \"windowedttr\".");
    c.def_static("get_names_from_drell_estimator", "(drell_est)",
                 [](py::object est) { return names_from_drell_estimator(est); },
                 "The pipeline name of a windowed ensemble or multi-target trend-to-residual forecaster "
                 "(the empty string for any other class).");
    c.def_static("get_names_from_tarvo_estimator", "(tarvo_est)",
                 [](py::object est) { return names_from_tarvo_estimator(est); },
                 "The pipeline name of an engine forecaster from its algorithm and variant (the empty "
                 "string when they name no known model).");
    c.def_static("get_ts_model_type", "(pipeline_name)", [](py::object name) { return ts_model_type(name); },
                 "\"exogenous\" when the pipeline name contains \"Exogenous\" or \"ARIMAX\", else "
                 "\"non-exogenous\".");
    c.finish();

    zp::def(m, "prepare_ground_truth", "(a, stepsize=1, prediction_horizon=1)",
            [](py::object a, py::object stepsize, py::object horizon) {
                return ground_truth(a, index_value(stepsize, "stepsize"),
                                    index_value(horizon, "prediction_horizon"));
            },
            "The windows of actual values that forecasts of `prediction_horizon` steps made every "
            "`stepsize` rows are compared with: slice i (rows i, i + stepsize, ... below n - h + 1 + i) "
            "for i = 0 .. h - 1, joined side by side. A horizon above the number of rows raises "
            "ValueError.");
    zp::def(m, "compute_prediction_accuracy", "(y, y_pred, ph, ppy='average', verbose=False)",
            [](py::object y, py::object y_pred, py::object ph, py::object ppy, py::object verbose) {
                return compute_prediction_accuracy(y, y_pred, ph, ppy, zp::py_truth(verbose));
            },
            "Per-target MAE, MSE, R2 and SMAPE of forecast windows made at successive origins. `y` holds "
            "the actual values (one column per target, or a list of one array per target), `y_pred` per "
            "target the windows of `ph` forecasts laid end to end. Mode \"average\" merges the forecasts "
            "made for the same step before comparing; \"original\" compares every forecast with the "
            "value it forecasts. Returns (MAE, MSE, R2, SMAPE, compared predictions, summary): lists and "
            "a summary mapping for several targets, single values and an empty mapping for one. A "
            "target whose compared predictions do not match its actual values in length gets None "
            "metrics and a UserWarning.");
}
