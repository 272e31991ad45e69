// The windowed residual anomaly detector: one engine forecasting model per target column,
// wrapped with a windowed nearest-neighbour detector in the engine's windowed residual
// detector; rows are labelled by a vote over the targets.
#include "zentra/py/module.hpp"
#include "zentra/py/array.hpp"
#include "zentra/domain/morva/interval_detectors.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace iv = zentra::py::morva::intervals;

namespace {

// Binds a Python estimator whose construct, fit and predict functions keep their state in
// attributes of the Python object, not in C++ members. Construction leaves the model and
// anomaly_detector lists empty; fit prepares the series, wraps the entries of model in residual
// detectors and feeds the training points through them. Predict needs a fitted object, judges the
// target columns on copies of those detectors and merges the per-target labels by a vote. The iv
// helpers do the table preparation, the walk over rows and the voting, and call back into the
// lambdas given here for the steps particular to this detector.
constexpr const char *kUpdatable = "zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector";

// The name is looked up on the Python module at call time, so a logger or an EXOGENOUS_MODELS
// replaced there is the one used from then on.
py::object module_attr(const char *name) {
    return zentra::py::import_module("zentra_ts_libs.anomaly_detection.estimators.tarvo.residual_window_detector")
        .attr(name);
}

// Snapshot of the settings that later steps need, kept as Python objects so that they reach the
// engine unconverted. zp::read makes a new one from the object's attributes, so a snapshot taken
// before an attribute changes still holds the old value. Parameters declared without a member,
// such as lookback_win, are not in the snapshot and have to be taken from the Args during
// construction.
struct Params {
    py::object algorithm, confidence_interval, history_length, interpolator, k_nearest_windows, min_windows, regular_interval, window_size;
    template <class D>
    static void declare(D &d) {
        d.param("confidence_interval", &Params::confidence_interval, 0.95, "Confidence level of the windowed nearest-neighbour detector.");
        d.param("algorithm", &Params::algorithm, "hw", "Engine forecasting algorithm of the per-target models ('hw', 'arima', ...).");
        d.param("algorithm_type", "additive", "Variant of the algorithm, for the engine model's creation.");
        d.param("ts_icol_loc", -1,
                "Not stored: the detector takes tables without a time column (the attribute is always an empty "
                "list; the row positions are the time stamps).");
        d.param("k_nearest_windows", &Params::k_nearest_windows, 1, "Nearest windows of the nearest-neighbour detector.");
        d.param("min_windows", &Params::min_windows, 2, "Minimum number of windows of the nearest-neighbour detector.");
        d.param("regular_interval", &Params::regular_interval, 1, "Regular interval of both engine detectors.");
        d.param("window_size", &Params::window_size, 4, "Window size of both engine detectors.");
        d.param("history_length", &Params::history_length, -1,
                "History of the nearest-neighbour detector; -1, or less than k_nearest_windows + window_size, "
                "becomes the number of training rows at fit.");
        d.param("interpolator", &Params::interpolator, nullptr, "Engine online interpolator of both engine detectors, or None.");
        d.param("log_transform", false,
                "Not stored: the attribute is always False (set it afterwards to train on ln(2 + v)).");
        d.param("lookback_win", 1, "Stored only.");
        d.param("target_column_indices", -1, "Positions of the series to judge; -1: every column.");
        d.param("feature_column_indices", -1, "Positions of the input columns; those not targets are exogenous.");
        d.param("error_history_length", 2, "Stored only (the engine setting is read from all_args).");
        d.param("use_full_error_history", false, "Stored only.");
        d.param("error_horizon_length", 2, "Stored only (the engine setting is read from all_args).");
        d.param("update_with_anomaly", true,
                "False: training values labelled -1 in y are replaced by the mean of the other values.");
        d.param("run_mode", iv::run_mode_default(), "Stored only.");
        d.var_keyword("kwargs");
    }
};

// Stores the arguments by hand because some attributes differ from what was passed: log_transform
// is set to false and the time column to an empty list whatever the caller gave. The -1 counts and
// the None time stamps are placeholders for an object that has not been fitted.
void construct(zp::Args &a) {
    py::object self = a.self();
    iv::construct_columns(self, a, py::list());
    self.attr("run_mode") = a["run_mode"];
    self.attr("_timestamps") = py::none();
    self.attr("_totalsamples") = py::none();
    self.attr("lookback_win") = a["lookback_win"];
    self.attr("log_transform") = false;
    self.attr("n_targets_") = -1;
    self.attr("n_features_") = -1;
    iv::construct_model_settings(self, a, "WindowedResidual");
    // The two lists run in parallel: entry i of anomaly_detector wraps entry i of model, and both
    // belong to target i. Training and prediction rely on that shared index.
    self.attr("model") = py::list();
    self.attr("anomaly_detector") = py::list();
    self.attr("anomalies_replaced") = false;
    for (const char *name : {"error_history_length", "use_full_error_history", "error_horizon_length",
                             "history_length", "k_nearest_windows", "min_windows", "regular_interval", "window_size",
                             "interpolator"})
        py::setattr(self, name, a[name]);
    // Comes after the attributes are stored, because zp::read takes algorithm from the object and
    // not from the arguments. The two listed names are the ones whose attributes do not show what
    // the caller passed.
    iv::construct_records(self, a, zp::read<Params>(self).algorithm, {"ts_icol_loc", "log_transform"});
}

// ---- training ----------------------------------------------------------------------------

py::object knn_detector(py::object self) {
    // Reads the settings afresh, so a corrected history_length must be on the object before this
    // is called. The arguments go to the engine by position, so their order matters.
    const auto p = zp::read<Params>(self);
    return iv::forecasters().attr("windowed_knn_anomaly_detector")(
        p.confidence_interval, p.k_nearest_windows, p.min_windows,
        p.regular_interval, p.window_size, p.history_length,
        p.interpolator);
}

// Takes regular_interval, window_size and interpolator from the same attributes as knn_detector,
// so the outer detector and the nearest-neighbour detector inside it work with equal windows and
// spacing.
py::object residual_detector(py::object self, py::object model, py::object knn) {
    const auto p = zp::read<Params>(self);
    return iv::forecasters().attr("windowed_residual_anomaly_detector")(
        py::arg("regular_interval") = p.regular_interval, py::arg("window_size") = p.window_size,
        py::arg("interpolator") = p.interpolator, py::arg("model") = model,
        py::arg("anomaly_detector") = knn);
}

// Needs _timestamps to hold the training time stamps; construction leaves it None, which has no
// length. The exogenous matrix is accepted but not read, as algorithms that need one are refused
// below. The work per target is a callback, where col is the target's position in vals_df_array,
// model and anomaly_detector alike.
py::object train_ad_model(py::object self, py::object vals_df_array, py::object) {
    py::object stamps = self.attr("_timestamps");
    const py::ssize_t ts_l = zp::length(stamps);
    iv::train_each_target(self, vals_df_array, module_attr("logger"), [&](py::ssize_t col) {
        const std::string algorithm = iv::lower_algorithm(self);
        py::object values = vals_df_array[py::int_(col)];
        if (iv::takes_tries(algorithm, ts_l)) {
            // A py::list made from an attribute that is already a list refers to that same list,
            // so the assignments below change the object's own model list.
            py::list models = self.attr("model");
            iv::arima_tries(self, values, [&](py::object m) { models[py::int_(col)] = m; });
            // The detector is rebuilt over a new model of the size that initialised,
            // and the series goes through the detector, which trains that model.
            py::dict kwargs;
            // all_args is read after the tries, so a setting they changed in it reaches
            // create_model; copying it earlier would pass on the old values.
            for (auto item : py::dict(self.attr("all_args"))) kwargs[item.first] = item.second;
            py::object fresh =
                iv::detect_utils().attr("create_model")(py::arg("caller_self") = self, **kwargs);
            // The model and its detector are replaced together. The detector that fit built still
            // wraps the earlier model, so changing one slot alone would break the pairing by
            // index.
            models[py::int_(col)] = fresh;
            py::object detector = residual_detector(self, fresh, knn_detector(self));
            self.attr("anomaly_detector")[py::int_(col)] = detector;
            iv::feed_detector(detector, stamps, values);
        } else {
            // Must come before the lookup below: fit builds no detectors for an exogenous
            // algorithm, so there would be no entry at this index.
            if (zp::contains(module_attr("EXOGENOUS_MODELS"), py::str(algorithm))) iv::refuse_exogenous(self);
            iv::feed_detector(self.attr("anomaly_detector")[py::int_(col)], stamps, values);
        }
    });
    return py::none();
}
const zp::Method kTrain{"train_ad_model", "(self, vals_df_array, exogenous_matrix=None)", train_ad_model,
                        "Feeds every training point of each target, in row order, to the target's windowed "
                        "residual detector, which trains its forecasting model (ARIMA and ARMA on more than 50 "
                        "time stamps first find an initial size that initialises the model).  An error logs "
                        "all_args and \"Failed to train Model.\" and ends training with a general Exception."};

// The order of steps matters: the history length is settled before the detectors are built, the
// detectors exist before training feeds them, and the object is marked fitted last. The extra fit
// keywords are ignored.
py::object fit(py::object self, py::object X, py::object y, py::object reset_model, py::dict) {
    iv::FitData f = iv::prepare_fit(self, X, y, zp::py_truth(reset_model), "Timestamp column is out of range.", true);
    // history length of the nearest-neighbour detectors
    const auto p = zp::read<Params>(self);
    py::object history = p.history_length;
    // The smallest usable history. With the defaults it is 1 + 4 = 5, so a history_length of 4 is
    // replaced by the number of training rows while 5 is kept. PyNumber_Add returns a new
    // reference, hence the steal, and null with a Python error set when the values cannot be
    // added.
    py::object least = py::reinterpret_steal<py::object>(PyNumber_Add(p.k_nearest_windows.ptr(), p.window_size.ptr()));
    if (!least) throw py::error_already_set();
    bool replace = zp::py_eq(history, py::int_(-1));
    if (!replace) {
        try {
            replace = zp::py_lt(history, least);
        } catch (py::error_already_set &e) {
            // Ordering None or a string against an integer raises TypeError, which is reworded to
            // name the parameter and chained to the original. Other errors pass through unchanged.
            if (!e.matches(PyExc_TypeError)) throw;
            zp::raise_from(e, PyExc_TypeError,
                           "history_length must be an integer (-1 for the number of training rows), got " +
                               zp::type_name(history) + " " + py::repr(history).cast<std::string>());
        }
    }
    // Written to the object and not to p, because knn_detector reads the attribute again. With -1
    // and 200 training rows, the nearest-neighbour detectors are built with 200.
    if (replace) self.attr("history_length") = py::int_(zp::length(f.values[py::int_(0)]));
    // An exogenous algorithm gives no forecasting model a residual detector could wrap:
    // training refuses it at its first target.
    if (!zp::contains(module_attr("EXOGENOUS_MODELS"), py::str(iv::lower_algorithm(self)))) {
        py::list models(self.attr("model"));
        py::object detectors = self.attr("anomaly_detector");
        // Appending in model order keeps the two lists parallel, and a separate nearest-neighbour
        // detector is requested for each model so that targets do not share one.
        for (py::handle m : models)
            detectors.attr("append")(residual_detector(self, py::reinterpret_borrow<py::object>(m), knn_detector(self)));
    }
    // Runs ahead of training, so the debug lines are produced even when training then fails.
    if (zp::py_truth(self.attr("debug"))) iv::debug_lines(self, f.X, f.y);
    kTrain(self, f.values, f.exogenous);
    // Reached only when training returned normally; an exception above leaves this step undone.
    iv::mark_fitted(self);
    return self;
}

// ---- prediction ----------------------------------------------------------------------------

py::object predict(py::object self, py::object X_in) {
    py::object logger = module_attr("logger");
    iv::fitted_check(self, logger);
    py::array X = iv::input_table(X_in, logger);
    py::object utils = iv::detect_utils();
    // A detector takes in the points it judges, so scoring runs on copies. The fitted detectors
    // stay where training left them, and a second predict starts from the same state as the first.
    py::object copies = utils.attr("get_models_copy")(self.attr("anomaly_detector"));
    const py::ssize_t rows = X.shape(0);
    const auto targets = iv::target_count(self);
    py::object ts_col = iv::time_column(self);
    const bool own_stamps = zp::py_eq(ts_col, py::int_(-1));
    // Holds a single entry shared by the targets when there is a time column, and one entry per
    // target otherwise.
    std::vector<iv::Stamps> stamps;
    if (!own_stamps) {
        stamps.push_back(iv::column_stamps(
            utils, X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), ts_col)]));
    } else {
        py::object models = self.attr("model");
        for (std::size_t m = 0; m < targets; ++m) {
            py::object model = models[py::int_(m)];
            // Without a time column the stamps follow from the model's last update and average
            // interval, so they can differ between targets.
            stamps.push_back(iv::generated_stamps(model.attr("last_time_updated"), model.attr("average_interval"), rows));
        }
    }
    // The explicit return type keeps this a reference; a deduced one would copy the stamps at each
    // call.
    auto stamps_of = [&](std::size_t c) -> const iv::Stamps & { return own_stamps ? stamps[c] : stamps[0]; };
    const std::vector<py::ssize_t> value_cols = iv::value_columns(self, X.shape(1), ts_col);
    // A table may have fewer value columns than there are fitted targets: with 3 targets and 2
    // columns, 2 are judged here and the shortfall is dealt with after the loop.
    const std::size_t judged = std::min(targets, value_cols.size());
    py::object wrapper = zp::import_attr(kUpdatable, "UpdatableAnomalyDetector");
    std::vector<iv::Cells> cells;
    std::vector<iv::Outcome> out;
    for (std::size_t c = 0; c < judged; ++c) {
        cells.push_back(iv::value_cells(X, value_cols[c]));
        // The plan's lambdas refer to this iteration's copy, so the plan must not be kept beyond
        // the loop body.
        iv::TargetPlan plan;
        py::object copy;
        try {
            copy = copies[py::int_(c)];
        } catch (py::error_already_set &e) {
            // An ordinary error is recorded in the plan for run_target instead of ending the
            // prediction here. KeyboardInterrupt and SystemExit do not derive from Exception and
            // are passed on.
            if (!e.matches(PyExc_Exception)) throw;
            plan.target_error = iv::error_text(e);
        }
        plan.batch = [&](const iv::Batch &b, iv::Outcome &o) -> bool {
            // Tests for the exact type, so a subclass with its own is_anomaly does not take the
            // batch path. Returning false means that no row was labelled here.
            if (!py::type::of(copy).is(wrapper)) return false;
            // Built without a base object, these arrays copy the batch data and do not depend on
            // the lifetime of b.
            py::array_t<std::int64_t> ts(static_cast<py::ssize_t>(b.t.size()), b.t.data());
            py::array_t<double> vs(static_cast<py::ssize_t>(b.v.size()), b.v.data());
            py::object res;
            try {
                res = copy.attr("score_batch")(ts, vs);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return false;  // refused as a whole, before any row
            }
            auto flags = zp::array_from<bool>(res["flags"]);
            auto codes = zp::array_from<std::int32_t>(res["error_code"]);
            py::list texts = res["error"];
            // Results are indexed by position in the batch, labels by table row. If b.rows is {0,
            // 2, 3}, position 1 sets the label of row 2. A non-zero code skips the row with its
            // text, and its flag is not looked at.
            for (std::size_t j = 0; j < b.rows.size(); ++j) {
                if (codes.data()[j] != 0) o.skip(b.rows[j], texts[j]);
                else o.label[static_cast<std::size_t>(b.rows[j])] = flags.data()[j] ? -1 : 1;
            }
            return true;
        };
        plan.single = [&](py::handle ts, py::handle v) { return copy.attr("is_anomaly")(ts, v); };
        // Turns the result of a single call into a label by Python truth, with the same meaning as
        // the batch flags: true gives -1, false gives 1.
        plan.take = [](iv::Outcome &o, py::ssize_t r, py::handle res) {
            o.label[static_cast<std::size_t>(r)] = zp::py_truth(res) ? -1 : 1;
        };
        out.push_back(iv::run_target(cells.back(), stamps_of(c), plan, false));
    }
    // Comes after the loop so that the outcomes of the columns that do exist are available to it.
    if (judged < targets) iv::stop_at_missing_column(out, cells, stamps_of, rows);
    iv::print_skips(out, cells, stamps_of, rows);
    // A NaN is a missing value: the copies' models and windowed detectors fill it with their
    // interpolators, and the row is labelled as the engine judged it.  An infinite value is no
    // missing value: its row is never labelled normal (the copies took the point all the same).
    const std::vector<bool> bad = iv::nonfinite_rows(cells, rows, false);
    return iv::vote(out, rows, logger, &bad);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The windowed residual anomaly detector over the forecasting engine.";
    // The base class has to be bound before the class that names it as its base.
    py::object base = iv::bind_detector_module(m);

    zp::ClassBuilder c(
        m, "WindowedResidualAnomalyDetector", {base},
        "Pointwise anomaly detection with statistical forecasting models: a value is anomalous when it falls "
        "outside the forecast's confidence interval at the configured confidence level.  The detector uses a "
        "forecasting model that is trained (outside the detector) and then used to mark anomalies; the model "
        "must give bounds at a confidence level.  Here each target column has an engine forecasting model "
        "wrapped, with a windowed nearest-neighbour detector, in the engine's windowed residual detector, and "
        "rows are labelled -1 (anomaly) or 1 (normal) by a vote over the targets (-1 wins ties).  The detector "
        "takes tables without a time column: the row positions are the time stamps.");
    c.init_custom<Params>(construct);
    // With algorithm "hw" the name is "WindowResidualHW". The attribute is read at call time, so a
    // changed algorithm changes the name.
    c.def("get_pipeline_name", "(self)",
          [](py::object self) { return iv::add(py::str("WindowResidual"), zp::read<Params>(self).algorithm.attr("upper")()); },
          "\"WindowResidual\" and the algorithm in upper case.");
    c.def("fit", "(self, X, y=None, _reset_model=True, **fit_params)", fit,
          "Builds one engine model and one windowed residual detector per target column and feeds every "
          "training point to the detector; is_fitted_ is set when every model is initialised.  Returns self.");
    c.def(kTrain);
    c.def("get_anomaly_flag", "(self, bounds, value)", [](py::object, py::object, py::object) { return py::none(); },
          "Does nothing; returns None.");
    c.def("anomaly_score", "(self, X=None, **predict_params)",
          [](py::object, py::object, py::dict) -> py::object {
              zp::raise(PyExc_NotImplementedError, "Anomaly score method not yet implemented.");
          },
          "Not implemented: raises NotImplementedError.");
    c.def("predict", "(self, X=None)", predict,
          "Labels every row of X -1 (anomaly) or 1 (normal): copies of the fitted detectors judge each target's "
          "value at the row's time stamp (continuing the training series), and the targets vote.  A target "
          "whose value or time stamp cannot be judged is skipped for that row with two lines on standard "
          "output; a row without any label is NaN in a float result.  A NaN value is a missing value, which the "
          "engine's interpolators fill (the row is labelled as the engine judged it); a row holding an infinite "
          "value is -1.  Shape (rows, 1).");
    // No copy is made, so an edit by the caller changes the settings that training later hands to
    // create_model.
    c.def("get_model_params", "(self)", [](py::object self) { return self.attr("all_args"); },
          "The all_args dictionary itself.");
    c.def("get_params", "(self, deep=True)", iv::given_params,
          "The constructor's arguments as given (ts_icol_loc and log_transform too) and its extra keywords.");
    c.def("set_params", "(self, **params)",
          [](py::object self, py::dict params) { return iv::set_params_by_rules(self, params, true); },
          "Sets parameters by the constructor's rules (ts_icol_loc stays an empty list, log_transform False, "
          "algorithm renames the model); other keywords go to all_args.  Returns self.");
    c.finish();
}
