// The forecast-interval anomaly detector: one engine forecasting model per target column;
// a value outside its model's forecast interval is an anomaly, and rows are labelled by a
// vote over the targets.
#include "zentra/py/module.hpp"
#include "zentra/py/array.hpp"
#include "zentra/domain/morva/interval_detectors.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace iv = zentra::py::morva::intervals;

namespace {

// `predict` and `anomaly_score` load these modules by name when called, to compare the types of
// live objects with the engine's own classes.
constexpr const char *kModelModule = "zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel";
constexpr const char *kDetectorModule = "zentra_ts_libs.deps.morva.data_structures.forecasting.AnomalyDetector";

// Looks a name up on this module at the time of the call, so a `logger` or `EXOGENOUS_MODELS`
// replaced on the module takes effect at the next use.
py::object module_attr(const char *name) {
    return zentra::py::import_module("zentra_ts_libs.anomaly_detection.estimators.tarvo.forecast_interval_detector")
        .attr(name);
}

// Only the two settings that the native code reads back through `zp::read` have fields; the others
// are declared for the signature and taken from the arguments in `construct`.
struct Params {
    py::object algorithm, confidence_interval;
    template <class D>
    static void declare(D &d) {
        d.param("confidence_interval", &Params::confidence_interval, 0.95, "Confidence level of the forecast intervals.");
        d.param("algorithm", &Params::algorithm, "hw", "Engine forecasting algorithm of the per-target models ('hw', 'arima', ...).");
        // With [0] the first column holds the time stamps and is not judged; with -1 all columns
        // are values and prediction continues the time stamps of the training series.
        d.param("ts_icol_loc", -1,
                "Time column: -1 or an empty list for none (the row positions are the time stamps), else "
                "[position]; its values are integers or \"%Y-%m-%d %H:%M:%S\" texts.");
        d.param("log_transform", false,
                "Not stored: the attribute is always False (set it afterwards to train on ln(2 + v)).");
        d.param("lookback_win", 1, "Stored only.");
        d.param("target_column_indices", -1, "Positions of the series to judge; -1: every column but the time column.");
        d.param("feature_column_indices", -1, "Positions of the input columns; those not targets are exogenous.");
        d.param("error_history_length", 2, "Stored only (the engine setting is read from all_args).");
        d.param("use_full_error_history", false, "Stored only.");
        d.param("error_horizon_length", 2, "Stored only (the engine setting is read from all_args).");
        d.param("max_anomaly_count", -1, "Stored only.");
        d.param("algorithm_type", "additive", "Variant of the algorithm, for the engine model's creation.");
        // For training values 10, 12 and 90 with the last one labelled -1, False trains on 10, 12
        // and 11.
        d.param("update_with_anomaly", true,
                "False: training values labelled -1 in y are replaced by the mean of the other values.");
        d.param("run_mode", iv::run_mode_default(), "Stored only.");
        d.var_keyword("kwargs");
    }
};

void construct(zp::Args &a) {
    py::object self = a.self();
    iv::construct_columns(self, a, a["ts_icol_loc"]);
    self.attr("_timestamps") = py::none();
    self.attr("prediction_horizon") = 1;
    self.attr("_totalsamples") = py::none();
    self.attr("lookback_win") = a["lookback_win"];
    // The caller's argument is not used here; `construct_records` below is handed the name, and
    // `get_params` still reports the value as given.
    self.attr("log_transform") = false;
    self.attr("n_targets_") = -1;
    self.attr("n_features_") = -1;
    self.attr("run_mode") = a["run_mode"];
    iv::construct_model_settings(self, a, "PointwiseForecasting");
    self.attr("anomalies_replaced") = false;
    // Training reads and replaces entries of this list by target position, so it needs one entry
    // per target before `train_forecast_model` runs.
    self.attr("model") = py::list();
    // Each name serves both as argument key and as attribute name, so it must match a parameter
    // declared in `Params`.
    for (const char *name : {"error_history_length", "use_full_error_history", "error_horizon_length",
                             "max_anomaly_count"})
        py::setattr(self, name, a[name]);
    iv::construct_records(self, a, zp::read<Params>(self).algorithm, {"log_transform"});
}

// ---- training ----------------------------------------------------------------------------

py::object train_forecast_model(py::object self, py::object vals_df_array, py::object) {
    // The constructor leaves `_timestamps` at None, which has no length; the preparation in `fit`
    // has to come first. All targets share these time stamps.
    py::object stamps = self.attr("_timestamps");
    const py::ssize_t n = zp::length(stamps);
    // `vals_df_array` is indexed by target first, so entry k is the whole series of target k and
    // not row k of the table.
    iv::train_each_target(self, vals_df_array, module_attr("logger"), [&](py::ssize_t k) {
        const std::string algorithm = iv::lower_algorithm(self);
        py::object values = vals_df_array[py::int_(k)];
        py::list models = self.attr("model");
        // The number of time stamps decides the route: an ARIMA model with 50 takes the single
        // update below, with 51 it goes through the tries.
        if (iv::takes_tries(algorithm, n)) {
            // The callback puts the model it is handed into slot k of the list on `self`, so
            // prediction later finds the replacement and not the model that stood there before.
            iv::arima_tries(self, values, [&](py::object m) { models[py::int_(k)] = m; });
        } else {
            // This check comes before the model is touched, so an algorithm that needs exogenous
            // input is turned away without a partial update.
            if (zp::contains(module_attr("EXOGENOUS_MODELS"), py::str(algorithm))) iv::refuse_exogenous(self);
            py::object model = models[py::int_(k)];
            model.attr("update_model")(stamps, iv::series_argument(values));
        }
    });
    return py::none();
}
// One object serves twice: `fit` trains through it, and the module registers it as the Python
// method.
const zp::Method kTrain{"train_forecast_model", "(self, vals_df_array, exogenous_matrix=None)", train_forecast_model,
                        "Trains each target's engine model on its whole training series in one update (ARIMA and "
                        "ARMA on more than 50 time stamps try up to five initial sizes until the model is "
                        "initialised).  An error logs all_args and \"Failed to train Model.\" and ends training "
                        "with a general Exception."};

py::object fit(py::object self, py::object X, py::object y, py::object reset_model, py::dict) {
    iv::FitData f =
        iv::prepare_fit(self, X, y, zp::py_truth(reset_model), "TTimestamp column not in proper range.", false);
    if (zp::py_truth(self.attr("debug"))) iv::debug_lines(self, f.X, f.y);
    kTrain(self, f.values, f.exogenous);
    // Comes last because an exception from training leaves `fit` before this line, so a failed run
    // does not reach the fitted mark.
    iv::mark_fitted(self);
    return self;
}

// ---- prediction and scores -------------------------------------------------------------------

struct Prepared {
    py::array X;
    iv::Stamps stamps;
    std::vector<py::ssize_t> value_cols;
    // `prepare` leaves this empty; `predict` and `anomaly_score` add one entry per judged target,
    // in the order of `value_cols`.
    std::vector<iv::Cells> cells;
    // The number of targets known from the fit; it can exceed the size of `value_cols` when X has
    // too few columns, so loops are bounded by the smaller of the two.
    std::size_t targets = 0;
    py::ssize_t rows = 0;
};

// Steps shared by predict and anomaly_score: fitted check, start time stamp, input
// check, row time stamps, value columns.
Prepared prepare(py::object self, py::object X_in, py::object logger) {
    iv::fitted_check(self, logger);
    py::object utils = iv::detect_utils();
    // Read before the input is checked, though only generated time stamps use it: they continue
    // from the last training time.
    py::object start = utils.attr("get_last_updated")(self);
    Prepared p;
    p.X = iv::input_table(X_in, logger);
    p.rows = p.X.shape(0);
    p.targets = iv::target_count(self);
    py::object ts_col = iv::time_column(self);
    // -1 means that no column holds times, so row positions are given time stamps at the training
    // interval; otherwise the column is cut out as X[:, ts_col].
    if (!zp::py_eq(ts_col, py::int_(-1))) {
        p.stamps = iv::column_stamps(utils, p.X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), ts_col)]);
    } else {
        // the interval does not change while the detector is only read
        p.stamps = iv::generated_stamps(start, utils.attr("get_train_interval")(self), p.rows);
    }
    // The time column is passed along so that it is not taken for a value column.
    p.value_cols = iv::value_columns(self, p.X.shape(1), ts_col);
    return p;
}

// The model of target k, or the lookup's error text.
py::object target_model(py::object self, std::size_t k, iv::TargetPlan &plan) {
    // A failed lookup is recorded in the plan and None is returned, so the error belongs to this
    // target instead of ending the whole call. None also fails the type test in the batch
    // functions, which then decline.
    try {
        return self.attr("model")[py::int_(k)];
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and
        // can still stop the program.
        if (!e.matches(PyExc_Exception)) throw;
        // The first error is kept; a later one does not overwrite it.
        if (!plan.target_error) plan.target_error = iv::error_text(e);
        plan.target_error_first = true;
        return py::none();
    }
}

// The engine's batch call is given its times as doubles, which hold whole numbers exactly up to
// 2^53.
py::array_t<double> batch_times(const iv::Batch &b) {
    py::array_t<double> ts(static_cast<py::ssize_t>(b.t.size()));
    double *p = ts.mutable_data();
    for (std::size_t j = 0; j < b.t.size(); ++j) p[j] = static_cast<double>(b.t[j]);
    return ts;
}

// model.bounds_batch over the batch rows, or None when the model refuses the whole call.
py::object bounds_of(py::handle model, const iv::Batch &b, py::handle confidence) {
    // None is a signal and not a result: the batch function then returns false without having
    // written an outcome, which leaves the rows to the plan's `single` call.
    try {
        return model.attr("bounds_batch")(batch_times(b), confidence);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The time stamps of every target: the prepared ones.
std::function<const iv::Stamps &(std::size_t)> stamps_of(const Prepared &p) {
    // The explicit reference return type matters: without it the lambda would return a copy, and
    // the function wrapper would hand out a reference to a dead temporary. `p` is captured by
    // reference too, so the result must not outlive it.
    return [&p](std::size_t) -> const iv::Stamps & { return p.stamps; };
}

py::object predict(py::object self, py::object X_in) {
    py::object logger = module_attr("logger");
    Prepared p = prepare(self, X_in, logger);
    py::object model_cls = zp::import_attr(kModelModule, "ForecastingModel");
    py::object detector_cls = zp::import_attr(kDetectorModule, "AnomalyDetector");
    // With 3 fitted targets and 2 value columns in X, the first 2 are judged and the missing third
    // is handled after the loop.
    const std::size_t judged = std::min(p.targets, p.value_cols.size());
    std::vector<iv::Outcome> out;
    for (std::size_t k = 0; k < judged; ++k) {
        // A later push_back may move the vector's elements, so `cells.back()` is used only within
        // the same turn of the loop.
        p.cells.push_back(iv::value_cells(p.X, p.value_cols[k]));
        iv::TargetPlan plan;
        // one engine detector per target: it holds nothing but its confidence
        py::object detector;
        try {
            detector = iv::forecasters().attr("anomaly_detector")(zp::read<Params>(self).confidence_interval);
            plan.target_error_first = true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            plan.target_error = iv::error_text(e);
            plan.target_error_first = true;
        }
        // After a failed detector there is no use for a model, so the lookup is left out and the
        // detector's error stands.
        py::object model = plan.target_error ? py::none() : target_model(self, k, plan);
        // Captures the loop's local objects by reference, which holds because `run_target` is
        // called in the same turn. Returning false means that no row has been judged here.
        plan.batch = [&](const iv::Batch &b, iv::Outcome &o) -> bool {
            // The types must match exactly: a subclass may judge in its own way, so it goes
            // through its own `is_anomaly` row by row.
            if (!py::type::of(detector).is(detector_cls) || !py::type::of(model).is(model_cls)) return false;
            // the pointwise test: an initialised model, a value outside the bounds (a NaN or
            // infinite value is anomalous whatever the model)
            const bool initialized = zp::py_truth(model.attr("is_initialized")());
            py::object res = bounds_of(model, b, detector.attr("confidence"));
            if (res.is_none()) return false;
            // The result arrays follow the order of the batch, while labels follow the rows of X:
            // for batch rows 0, 2 and 3, position 1 is written to row 2.
            auto lower = zp::array_from<double>(res["lower"]);
            auto upper = zp::array_from<double>(res["upper"]);
            auto codes = zp::array_from<std::int32_t>(res["error_code"]);
            py::list texts = res["error"];
            for (std::size_t j = 0; j < b.rows.size(); ++j) {
                const double v = b.v[j];
                const auto r = static_cast<std::size_t>(b.rows[j]);
                // Must come before the comparison with the bounds: comparisons with NaN are false,
                // so a NaN value would otherwise come out as normal.
                if (!std::isfinite(v)) {
                    o.label[r] = -1;
                } else if (!initialized) {
                    // An uninitialised model makes a finite value normal, whatever error code the
                    // engine gave for it; this test therefore precedes the one on the codes.
                    o.label[r] = 1;
                } else if (codes.data()[j] != 0) {
                    // A skipped row gets no label from this target, so the other targets decide
                    // it.
                    o.skip(b.rows[j], texts[j]);
                } else {
                    // The bounds themselves are normal: with an interval of 8 to 12, a value of 12
                    // gives 1 and 12.1 gives -1.
                    o.label[r] = (v < lower.data()[j] || v > upper.data()[j]) ? -1 : 1;
                }
            }
            return true;
        };
        plan.single = [&](py::handle ts, py::handle v) { return detector.attr("is_anomaly")(model, ts, v); };
        plan.take = [](iv::Outcome &o, py::ssize_t r, py::handle res) {
            o.label[static_cast<std::size_t>(r)] = zp::py_truth(res) ? -1 : 1;
        };
        out.push_back(iv::run_target(p.cells.back(), p.stamps, plan, false));
    }
    // Comes before the skips are printed and the votes counted, since it can still change the
    // outcomes.
    if (judged < p.targets) iv::stop_at_missing_column(out, p.cells, stamps_of(p), p.rows);
    iv::print_skips(out, p.cells, stamps_of(p), p.rows);
    // a row holding a NaN or infinite value is never labelled normal
    const std::vector<bool> bad = iv::nonfinite_rows(p.cells, p.rows, true);
    // Labels -1 and 1 from two targets tie and give -1; 1, 1 and -1 give 1, unless the row is
    // marked in `bad`.
    return iv::vote(out, p.rows, logger, &bad);
}

// Follows the path of `predict` but builds no engine detector and keeps the intervals themselves.
// The result is therefore a pair of bounds per target and not a number that grows with the
// anomaly.
py::object anomaly_score(py::object self, py::object X_in, py::dict) {
    py::object logger = module_attr("logger");
    Prepared p = prepare(self, X_in, logger);
    py::object model_cls = zp::import_attr(kModelModule, "ForecastingModel");
    py::object confidence = zp::read<Params>(self).confidence_interval;
    const std::size_t judged = std::min(p.targets, p.value_cols.size());
    std::vector<iv::Outcome> out;
    for (std::size_t k = 0; k < judged; ++k) {
        p.cells.push_back(iv::value_cells(p.X, p.value_cols[k]));
        iv::TargetPlan plan;
        py::object model = target_model(self, k, plan);
        // Neither the value nor the model's initialised state is tested here; the engine's error
        // code alone decides between an interval and a skip.
        plan.batch = [&](const iv::Batch &b, iv::Outcome &o) -> bool {
            if (!py::type::of(model).is(model_cls)) return false;
            py::object res = bounds_of(model, b, confidence);
            if (res.is_none()) return false;
            auto lower = zp::array_from<double>(res["lower"]);
            auto upper = zp::array_from<double>(res["upper"]);
            auto codes = zp::array_from<std::int32_t>(res["error_code"]);
            py::list texts = res["error"];
            for (std::size_t j = 0; j < b.rows.size(); ++j) {
                const auto r = static_cast<std::size_t>(b.rows[j]);
                if (codes.data()[j] != 0) {
                    o.skip(b.rows[j], texts[j]);
                } else {
                    o.lower[r] = lower.data()[j];
                    o.upper[r] = upper.data()[j];
                }
            }
            return true;
        };
        // The value is ignored because an interval depends only on the model, the time stamp and
        // the confidence level.
        plan.single = [&](py::handle ts, py::handle) { return model.attr("bounds_at")(ts, confidence); };
        plan.take = [](iv::Outcome &o, py::ssize_t r, py::handle res) {
            const auto i = static_cast<std::size_t>(r);
            // The cast does no type check, so `bounds_at` has to return a sequence with the lower
            // bound first and the upper one second.
            py::sequence pair = py::reinterpret_borrow<py::sequence>(res);
            o.lower[i] = py::float_(pair[0]).cast<double>();
            o.upper[i] = py::float_(pair[1]).cast<double>();
        };
        // The last argument is true here and false in `predict`: this run collects intervals, that
        // one labels.
        out.push_back(iv::run_target(p.cells.back(), p.stamps, plan, true));
    }
    if (judged < p.targets) iv::stop_at_missing_column(out, p.cells, stamps_of(p), p.rows);
    iv::print_skips(out, p.cells, stamps_of(p), p.rows);
    // a row holding a NaN or infinite value gets no interval that would read as a plausible score
    const std::vector<bool> bad = iv::nonfinite_rows(p.cells, p.rows, true);
    // For 5 rows and 2 targets the result has the shape (5, 2, 2).
    return iv::intervals(out, p.rows, &bad);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The forecast-interval anomaly detector over the forecasting engine.";
    // The base class comes from this call, so it has to run before the class builder below.
    py::object base = iv::bind_detector_module(m);

    zp::ClassBuilder c(
        m, "PointwiseBoundedForecastingDetector", {base},
        "Pointwise anomaly detection with statistical forecasting models: a value outside the forecast's "
        "confidence interval at the configured confidence level is an anomaly.  The forecasting model of each "
        "target is trained at fit with the given algorithm; when labels are given and update_with_anomaly is "
        "False, the values labelled anomalous are replaced before training, otherwise every value is used as "
        "it is.  The model is trained outside the engine detector object: at prediction the engine's "
        "non-updating anomaly detector is built around the fitted model, so detection does not update it.  "
        "The model must give bounds at a confidence level.  Rows are labelled -1 (anomaly) or 1 (normal) by a "
        "vote over the targets (-1 wins ties).");
    // `Params` supplies the signature and the defaults, `construct` the body that fills the
    // instance.
    c.init_custom<Params>(construct);
    c.def("fit", "(self, X, y=None, _reset_model=True, **fit_params)", fit,
          "Builds and trains one engine forecasting model per target column; is_fitted_ is set when every model "
          "is initialised.  Returns self.");
    c.def(kTrain);
    c.def("get_anomaly_flag", "(self, bounds, value)", [](py::object, py::object, py::object) { return py::none(); },
          "Does nothing; returns None.");
    c.def("predict", "(self, X=None)", predict,
          "Labels every row of X -1 (anomaly) or 1 (normal): each target's value is judged against its model's "
          "forecast interval at the row's time stamp (the time column, or the training series continued), and "
          "the targets vote.  A target whose value or time stamp cannot be judged is skipped for that row with "
          "two lines on standard output; a row without any label is NaN in a float result; a row holding a NaN or "
          "infinite value is -1.  Shape (rows, 1).");
    c.def("anomaly_score", "(self, X=None, **predict_params)", anomaly_score,
          "The forecast interval of every target's model at every row's time stamp, as the engine gives it: "
          "shape (rows, targets, 2); [NaN, NaN] where a target was skipped, and for every target of a row "
          "holding a NaN or infinite value.");
    // No copy is made, so a caller who edits the returned dictionary changes the detector's own
    // settings.
    c.def("get_model_params", "(self)", [](py::object self) { return self.attr("all_args"); },
          "The all_args dictionary itself.");
    c.def("get_params", "(self, deep=True)", iv::given_params,
          "The constructor's arguments as given (log_transform too) and its extra keywords.");
    c.def("set_params", "(self, **params)",
          [](py::object self, py::dict params) { return iv::set_params_by_rules(self, params, false); },
          "Sets parameters by the constructor's rules (log_transform stays False, algorithm renames the "
          "model); other keywords go to all_args.  Returns self.");
    c.finish();
}
