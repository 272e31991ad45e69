// PointwiseBoundedAnomalyDetector: one engine forecasting model per target column inside
// one engine bounded anomaly detector.  Training replays the rows through the detectors;
// labels are the detectors' verdicts voted over the targets, scores the distance of each
// value from the centre of its prediction interval, scaled per target and averaged.
//
// Every replay of a target is one engine call (`score_batch` / `bounds_batch`): with no
// run of anomalies to remember, one detector per target judges exactly as a new detector
// per row would, and a row the engine refuses changes nothing.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zentra/anomaly/bounded_scores.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/interval_detectors.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;
namespace iv = zentra::py::morva::intervals;

namespace {

// Trains one engine model, detector and scaler per target, held in parallel lists on the Python
// object where position k belongs to target k. fit prepares time stamps and values, has the models
// built and passes on to train_ad_model, which stores scores and labels. The later calls check
// is_fitted_, turn new rows into a Layout and replay them over copies of the models. While
// replaying, a failure that concerns one row and target is kept as text and printed, not raised. G
// looks up the names that the module body sets, so those assignments must stay in step with the
// uses here.
zp::Globals G;

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Raised by fit when the algorithm is among EXOGENOUS_MODELS, before any detector is built around
// a model.
const char *const kExogenous = "AD with Exogenous not implemented!!!!!!!!!!!!!!!!!";

// ---- Python value helpers -----------------------------------------------------------

bool is_minus_one(py::handle v) { return zp::py_eq(v, py::int_(-1)); }
// Python's str() of the value, used for messages and for comparing keyword names.
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
py::object vadizer() { return G("TarvoVADizer"); }
py::object logger() { return G("logger"); }
py::object builders() { return zp::submodule(G("morva"), "forecasters"); }
py::ssize_t rows_of(py::handle X) { return X.attr("shape")[py::int_(0)].cast<py::ssize_t>(); }
py::ssize_t columns_of(py::handle X) { return X.attr("shape")[py::int_(1)].cast<py::ssize_t>(); }
// The same as X[:, c] in numpy. An integer c gives a one-dimensional column, a list gives a
// two-dimensional table even for one position; fit and layout_of rely on both forms.
py::object column(py::handle X, py::handle c) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)];
}
// The algorithm is read afresh: building an engine model renames it ("hw" becomes
// "hw_additive").
bool is_exogenous(py::handle self) { return zp::contains(G("EXOGENOUS_MODELS"), py::str(iv::lower_algorithm(self))); }

// A time-stamp column is configured: `ts_icol_loc` a non-empty list (not -1).
bool has_ts_column(py::handle loc) { return !is_minus_one(loc) && zp::length(loc) > 0; }

// The text of the error being handled.
std::string error_text(py::error_already_set &e) { return text(e.value()); }

// "hw_additive" / "hw_multiplicative" are Holt-Winters with that variant (the name a fit
// leaves on `algorithm`); model creation knows them as "hw" plus the type.
std::pair<py::object, py::object> engine_names(py::object algorithm, py::object type) {
    // The variant in the name wins over the type given: ("hw_additive", "multiplicative") becomes
    // ("hw", "additive"). The comparison ignores case.
    if (py::isinstance<py::str>(algorithm)) {
        const std::string a = algorithm.attr("lower")().cast<std::string>();
        if (a == "hw_additive") return {py::str("hw"), py::str("additive")};
        if (a == "hw_multiplicative") return {py::str("hw"), py::str("multiplicative")};
    }
    // Other names, and algorithms that are not strings, go back as the very objects given, with
    // their case unchanged.
    return {algorithm, type};
}

// The labels -1/1 of engine flags.
std::int8_t label_of(bool flag) { return flag ? -1 : 1; }

// ---- declared parameters --------------------------------------------------------------

// The parameters the methods read keep the objects given: the engine takes the
// confidence level, the names and the update flag as they are, and the column
// parameters are -1 or lists.  The parameters stored only have no member.
struct DetectorParams {
    py::object confidence_interval;
    py::object algorithm;               // renamed by model creation: see is_exogenous
    py::object algorithm_type;
    py::object ts_icol_loc;             // -1, [] or [position]
    py::object log_transform;           // False after construction; read by its truth
    py::object target_column_indices;   // -1 or a list of positions
    py::object feature_column_indices;  // -1 or a list of positions
    py::object update_with_anomaly;     // read by its truth, or handed to the engine

    // Lists name, default and description of each constructor parameter. A member pointer makes
    // zp::read fill that member; the entries without one have no C++ reader in this struct. A name
    // added here also belongs in kNamed, or set_params would treat it as an engine setting.
    template <class D>
    static void declare(D &d) {
        using P = DetectorParams;
        d.param("confidence_interval", &P::confidence_interval, 0.95,
                "Confidence level of the prediction bounds, in (0, 1): the engine detectors flag a value outside "
                "them.");
        d.param("algorithm", &P::algorithm, "hw",
                "Engine forecasting algorithm: 'hw' (Holt-Winters), 'bats', 'arima', 'arma' or 'autoforecaster'.");
        d.param("algorithm_type", &P::algorithm_type, "additive",
                "Holt-Winters variant: 'additive' or 'multiplicative'.");
        d.param("ts_icol_loc", &P::ts_icol_loc, -1,
                "-1 (or []) for no time-stamp column, else [position of the time-stamp column].");
        d.param("log_transform", &P::log_transform, false,
                "Accepted, not stored: the attribute reads False; set it to True afterwards to train on "
                "ln(2 + v) (later calls then transform their values too, and report bounds, forecasts and "
                "values on that scale).");
        d.param("lookback_win", 1, "Stored only.");
        d.param("target_column_indices", &P::target_column_indices, -1,
                "Target column positions; -1: every column but the time-stamp column.");
        d.param("feature_column_indices", &P::feature_column_indices, -1,
                "Feature columns; those that are not targets are exogenous.");
        d.param("error_history_length", 2, "Stored only (the engine models take it from the extra keywords).");
        d.param("use_full_error_history", false, "Stored only (the engine models take it from the extra keywords).");
        d.param("error_horizon_length", 2, "Stored only (the engine models take it from the extra keywords).");
        d.param("max_anomaly_count", -1, "Stored only.");
        d.param("update_with_anomaly", &P::update_with_anomaly, true,
                "Whether a value the engine finds anomalous is still taken into its forecasting model.");
        d.param("run_mode", "test", "Stored only.");
        // Further keywords are accepted under any name and end up in all_args and `_extra_params`.
        d.var_keyword("kwargs");
    }
};

// Sets the attributes that the other methods expect to find, then derives the engine settings. The
// lists are created empty here, and fit replaces them with new ones each time it resets.
void construct(zp::Args &a) {
    py::object self = a.self();
    py::dict kwargs = a.var_kwargs();
    // 1.
    self.attr("exog_column_indices") = py::list();
    self.attr("debug") = false;
    self.attr("_timestamps") = py::none();
    self.attr("prediction_horizon") = 1;
    self.attr("_totalsamples") = py::none();
    // 2.
    self.attr("log_transform") = false;
    // -1 marks a count that is not known yet; fit sets the number of targets from its parameters
    // and the table.
    self.attr("n_targets_") = -1;
    self.attr("n_features_") = -1;
    // 3.
    py::str family("PointwiseAnomaly");
    self.attr("model_family") = family;
    py::object algorithm = a["algorithm"];
    // Python's own addition is used, so an algorithm that is not a string raises the TypeError
    // that Python gives for it. "hw" gives "PointwiseAnomaly_hw", and with a true
    // update_with_anomaly "PointwiseAnomaly_hwForceUpdate".
    py::object name = py::reinterpret_steal<py::object>(PyNumber_Add(py::str("PointwiseAnomaly_").ptr(), algorithm.ptr()));
    if (!name) throw py::error_already_set();
    if (zp::py_truth(a["update_with_anomaly"])) name = name.attr("__add__")("ForceUpdate");
    self.attr("model_name") = name;
    self.attr("model_description") = name;
    // 5.
    self.attr("model") = py::list();
    self.attr("anomaly_detector") = py::list();
    self.attr("anomaly_scores") = py::list();
    self.attr("anomaly_flags") = py::list();
    self.attr("scalers") = py::list();
    self.attr("anomalies_replaced") = false;
    // 7.
    py::dict all_args = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
    // The engine settings hold the name that model creation knows, while the `algorithm` parameter
    // keeps what the caller wrote until a model is built.
    auto [alg, type] = engine_names(algorithm, a["algorithm_type"]);
    all_args["algorithm"] = alg;
    all_args["algorithm_type"] = type;
    self.attr("all_args") = all_args;
    // The further keywords as given, which get_params reports so that a clone keeps them.
    self.attr("_extra_params") = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
    // Separate from log_transform, which is only the wish: this flag says whether fit really
    // trained on transformed values, and layout_of follows it.
    self.attr("_log_applied") = false;
}

// The fourteen names must match those in DetectorParams::declare. set_params uses them to tell a
// parameter from an engine setting.
const char *const kNamed[] = {"confidence_interval", "algorithm",          "algorithm_type",
                              "ts_icol_loc",         "log_transform",      "lookback_win",
                              "target_column_indices", "feature_column_indices", "error_history_length",
                              "use_full_error_history", "error_horizon_length",   "max_anomaly_count",
                              "update_with_anomaly", "run_mode"};
bool is_named(const std::string &k) {
    for (const char *n : kNamed)
        if (k == n) return true;
    return false;
}

py::object get_params(py::object self, py::object deep) {
    // The base class reports the declared parameters; the further keywords are then added without
    // overriding a name that is already there.
    py::dict params = zp::super(G("PointwiseBoundedAnomalyDetector"), self).attr("get_params")(py::arg("deep") = deep);
    // The attribute is looked up without raising, so an object that lacks it still reports its
    // named parameters.
    if (auto extra = zp::try_getattr(self, "_extra_params"))
        for (auto item : py::reinterpret_borrow<py::dict>(*extra))
            if (!params.contains(item.first)) params[item.first] = item.second;
    return params;
}

py::object set_params(py::object self, py::dict params) {
    py::dict named;
    // Both handles refer to the dicts stored on self, so the writes below change the object
    // directly and need no assignment back.
    py::dict extra = self.attr("_extra_params");
    py::dict all_args = self.attr("all_args");
    for (auto item : params) {
        const std::string k = text(item.first);
        // A key with a double underscore is scikit-learn's spelling for a parameter of a nested
        // object, so the base class has to deal with it. For example, run_mode and a__b go to the
        // base class, while min_training_data goes to the two dicts.
        if (is_named(k) || k.find("__") != std::string::npos) {
            named[item.first] = item.second;
        } else {
            extra[item.first] = item.second;
            all_args[item.first] = item.second;
        }
    }
    // The base class is called only when something is left for it. A new algorithm or type set
    // this way reaches all_args at the next fit that resets.
    if (zp::length(named) > 0) zp::super(G("PointwiseBoundedAnomalyDetector"), self).attr("set_params")(**named);
    return self;
}

// ---- naming ------------------------------------------------------------------------------

py::object pipeline_name(py::object self) {
    // The algorithm name and the type have to agree: "hw" or "hw_additive" with "additive" is
    // named, "hw_additive" with "multiplicative" raises the TypeError. Both spellings are needed
    // because a fit renames "hw". Case matters in these comparisons.
    const auto p = zp::read<DetectorParams>(self);
    py::object alg = p.algorithm, type = p.algorithm_type;
    std::string name;
    auto is = [](py::handle v, const char *s) { return zp::py_eq(v, py::str(s)); };
    if (is(alg, "bats"))
        name = "PointwiseBoundedBATS";
    else if ((is(alg, "hw") || is(alg, "hw_additive")) && is(type, "additive"))
        name = "PointwiseBoundedHoltWintersAdditive";
    else if ((is(alg, "hw") || is(alg, "hw_multiplicative")) && is(type, "multiplicative"))
        name = "PointwiseBoundedHoltWintersMultiplicative";
    else
        zp::raise(PyExc_TypeError, "Must name the pipeline based on `PIPELINE_INFO` in prep_ts_ad!");
    // "hw" with "additive" and a true flag ends as
    // "PointwiseBoundedHoltWintersAdditiveForceUpdate".
    if (zp::py_truth(p.update_with_anomaly)) name += "ForceUpdate";
    return py::str(name);
}

// ---- training ------------------------------------------------------------------------------

py::object build_detector(py::handle model, py::handle confidence, py::handle update) {
    return builders().attr("updatable_anomaly_detector")(py::arg("model") = model, py::arg("confidence") = confidence,
                                                         py::arg("update_anomalies") = update);
}

// The update flag of the training detectors: False once labelled anomalies were replaced.
py::object training_update_rule(py::handle self, const DetectorParams &p) {
    // Only training asks this question; the replays in replay_bounds and predict hand
    // update_with_anomaly itself to their detectors.
    return zp::py_truth(self.attr("anomalies_replaced")) ? py::object(py::bool_(false))
                                                         : p.update_with_anomaly;
}

double pi_multiplier() { return vadizer().attr("compute_PI_multiplier")().cast<double>(); }

// What one target contributes to training: a label of -1 or 1 per row, and the scaled scores as a
// one-dimensional array in the same row order. train_ad_model gathers one of these per target.
struct TargetPass {
    std::vector<std::int8_t> labels;
    F64 scaled;
};

// The detection pass of one target: every row through the target's detector in one
// engine call; labels from its verdicts, raw scores from the bounds asked after each row,
// capped rows just above the largest uncapped score, scaled by the target's scaler.
TargetPass detection_pass(py::object self, py::ssize_t col, py::object values) {
    py::list detectors = self.attr("anomaly_detector");
    // The engine call takes int64 stamps and float64 values in contiguous buffers, whatever lists
    // or arrays the caller stored.
    I64 stamps = zp::array_from<std::int64_t>(
        zp::np().attr("asarray")(self.attr("_timestamps"), py::arg("dtype") = zp::np().attr("int64")));
    F64 vals = zp::array_from<double>(zp::np().attr("asarray")(values, py::arg("dtype") = zp::np().attr("float64")));
    // This call also trains: the detector passes the rows to its model as it judges them, so
    // running it twice on one detector would train on the rows twice.
    py::dict res = detectors[py::int_(col)].attr("score_batch")(stamps, vals);
    I64 codes = zp::array_from<std::int64_t>(res["error_code"]);
    const auto n = static_cast<std::size_t>(vals.size());
    // Training is strict where the replays are lenient: the first refused row ends the pass with
    // an engine exception carrying that row's text, and no scores are computed.
    for (std::size_t i = 0; i < n; ++i)
        if (codes.data()[i] != 0) {
            py::object ts_error = zentra::py::import_module("zentra_ts_libs.deps.morva.exceptions").attr("TSErrorWithMessage");
            zp::raise_instance(ts_error, py::make_tuple(py::str(py::list(res["error"])[py::int_(i)])));
        }
    // These are the bounds asked after each row has been taken in, whereas replay_bounds reads
    // `lower` and `upper`, the bounds a row was judged with.
    F64 lo = zp::array_from<double>(res["lower_after"]), hi = zp::array_from<double>(res["upper_after"]);
    py::array flags = zp::any_array_from(res["flags"]);
    auto flag_bools = zp::array_from<bool>(flags);
    TargetPass out;
    out.labels.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.labels[i] = label_of(flag_bools.data()[i]);
    // The scaler expects a table, so the scores form n rows of one column.
    F64 raw(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), 1});
    const double mult = pi_multiplier();
    const double noise = vadizer().attr("SCORE_NOISE").cast<double>();
    {
        ::zentra::py::WithoutGil nogil;
        // Only raw buffers are touched in this call, which is why the GIL can be released; the
        // arrays that own them stay alive in this function.
        za::training_scores(lo.data(), hi.data(), vals.data(), n, mult, noise, raw.mutable_data());
    }
    py::list scalers = self.attr("scalers");
    // Fits the scaler stored on self as well as scaling. anomaly_score later starts from copies of
    // it, so the training range has to be learned here.
    py::object scaled = scalers[py::int_(col)].attr("fit_transform")(raw);
    // The copy detaches the column from the scaler's table and makes it a contiguous array of its
    // own.
    out.scaled = zp::array_from<double>(column(scaled, py::int_(-1)).attr("copy")());
    return out;
}

// The sized retraining of ARIMA / ARMA: models of decreasing minimum training size until
// one initialises (five trials); then a model of the last trial's size in a new detector
// takes the detection pass, so the target has a score and a label per row.
TargetPass sized_retraining(py::object self, py::ssize_t col, py::object values) {
    py::list models = self.attr("model");
    py::dict all_args = self.attr("all_args");
    const py::ssize_t ts_l = zp::length(self.attr("_timestamps"));
    // Reads all_args at the moment of the call, so each model is built with the min_training_data
    // that the loop wrote last.
    auto create = [&]() {
        py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(all_args.ptr()));
        return vadizer().attr("create_model")(py::arg("caller_self") = self, **kwargs);
    };
    bool initialized = false;
    // The size depends on the trial number and the number of rows. If trials 0 and 1 do not
    // initialise and trial 2 does, the loop stops with the size of trial 2 in all_args; after five
    // failures the size of trial 4 stays there.
    for (int itr = 0; !initialized && itr < 5;) {
        py::object size = vadizer().attr("get_arima_init_size")(itr, ts_l);
        ++itr;
        try {
            all_args["min_training_data"] = size;
            models[py::int_(col)] = create();
            py::object m = models[py::int_(col)];
            // A trial feeds all rows straight to the model, without a detector, just to see
            // whether this size lets it initialise.
            m.attr("update_model")(self.attr("_timestamps"), values.attr("tolist")());
            initialized = zp::py_truth(m.attr("is_initialized")());
        } catch (py::error_already_set &e) {
            // KeyboardInterrupt and SystemExit are not subclasses of Exception, so they pass
            // through unchanged. The other handlers of Python errors in this file make the same
            // test.
            if (!e.matches(PyExc_Exception)) throw;
            zp::raise_from(e, PyExc_Exception, error_text(e));
        }
    }
    // The trial model has already seen the rows. A new one of the same size is built so that the
    // detection pass takes every row exactly once, from the first.
    py::object fresh = create();
    const auto p = zp::read<DetectorParams>(self);
    py::object detector = build_detector(fresh, p.confidence_interval, training_update_rule(self, p));
    models[py::int_(col)] = fresh;
    py::list detectors = self.attr("anomaly_detector");
    // Model and detector at this position are replaced together; leaving the old detector in place
    // would replay the rows through a model that is no longer the one in `model`.
    detectors[py::int_(col)] = detector;
    return detection_pass(self, col, values);
}

py::object train_ad_model(py::object self, py::object vals_df_array, py::object /*exogenous_matrix*/) {
    // The targets are trained one after another, and the results are averaged and voted only after
    // the last one. The exogenous matrix is accepted for the signature and not read.
    const std::size_t n_targets = iv::target_count(self);
    const py::ssize_t ts_l = zp::length(self.attr("_timestamps"));
    std::vector<F64> scores;
    std::vector<std::vector<std::int8_t>> flags;
    for (std::size_t k = 0; k < n_targets; ++k) {
        const auto col = static_cast<py::ssize_t>(k);
        try {
            // Row col of the container holds the values of target col, one per time stamp.
            py::object values = vals_df_array[py::int_(col)];
            // read for every target: the sized retraining renames the algorithm
            TargetPass pass;
            // Decided from the algorithm name and the number of time stamps; such targets go
            // through sized_retraining, which ends in the same detection pass as the others.
            if (iv::takes_tries(iv::lower_algorithm(self), ts_l)) {
                pass = sized_retraining(self, col, values);
            } else if (is_exogenous(self)) {
                iv::refuse_exogenous(self);
            } else {
                pass = detection_pass(self, col, values);
            }
            scores.push_back(std::move(pass.scaled));
            flags.push_back(std::move(pass.labels));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            iv::training_failed(e, self, logger());
        }
        // Gives up the target's values once they are used. The caller's own container is changed,
        // so it cannot serve for a second training.
        vals_df_array[py::int_(col)] = py::none();
    }
    py::list anomaly_scores;
    if (!scores.empty()) {
        // The average covers the shortest score column, so that row_means never reads past the end
        // of one.
        std::size_t n = static_cast<std::size_t>(scores[0].size());
        for (const auto &s : scores) n = std::min(n, static_cast<std::size_t>(s.size()));
        std::vector<const double *> cols;
        for (const auto &s : scores) cols.push_back(s.data());
        std::vector<double> mean(n);
        za::row_means(cols.data(), cols.size(), n, mean.data());
        for (double v : mean) anomaly_scores.append(v);
        // Labels are appended to the list already on self, while anomaly_scores is replaced as a
        // whole further down. fit puts an empty list here when it resets.
        py::list stored = self.attr("anomaly_flags");
        std::vector<std::int8_t> row(flags.size());
        for (std::size_t i = 0; i < flags[0].size(); ++i) {
            for (std::size_t k = 0; k < flags.size(); ++k) row[k] = flags[k][i];
            py::list one;
            // Each row's verdict is stored as a list of one label, so that numpy turns the whole
            // into a table of shape (rows, 1), the shape predict returns for new rows. With two
            // targets labelled -1 and 1 the tie counts as an anomaly.
            one.append(za::vote(row.data(), row.size(), 0));
            stored.append(one);
        }
    }
    self.attr("anomaly_scores") = anomaly_scores;
    return py::none();
}
// One definition serves both uses: the class registers it as a method and fit calls it.
const zp::Method kTrain{"train_ad_model", "(self, vals_df_array, exogenous_matrix=None)", train_ad_model,
                        "Replays the training rows through every target's engine detector (training its model), "
                        "stores the averaged scaled scores in anomaly_scores and the voted labels in "
                        "anomaly_flags, and fits the scalers."};

// ---- fitting -------------------------------------------------------------------------------

py::object fit(py::object self, py::object X, py::object y, py::object reset, py::dict /*fit_params*/) {
    // A snapshot of the parameters. Creating the models can rename the algorithm on self, so it is
    // read again after that step.
    auto p = zp::read<DetectorParams>(self);
    py::object tci = p.target_column_indices, fci = p.feature_column_indices;
    // From here on the table is a numpy array, also when a data frame was given. Without a target
    // list, five columns and ts_icol_loc [0] give 5 - 1 = 4 targets.
    py::object Xa = zp::np().attr("asarray")(X);
    // 1. number of targets
    if (!is_minus_one(tci))
        self.attr("n_targets_") = zp::length(tci);
    else
        self.attr("n_targets_") = columns_of(Xa) - (has_ts_column(p.ts_icol_loc) ? 1 : 0);
    // 2. reset
    py::object model = self.attr("model");
    // None is treated like a detector without models and needs no reset.
    if (model.is_none()) {
        self.attr("model") = py::list();
    } else if (zp::py_truth(reset)) {
        // The old engine models are told to reset before they are dropped, and all the lists are
        // replaced together, since a leftover entry in one of them would shift its positions
        // against the others.
        for (py::handle m : model) m.attr("reset_model")();
        self.attr("model") = py::list();
        self.attr("anomaly_detector") = py::list();
        self.attr("anomaly_scores") = py::list();
        self.attr("scalers") = py::list();
        self.attr("anomaly_flags") = py::list();
        self.attr("anomalies_replaced") = false;
        // The mark of an earlier fit goes first, so that a fit which fails later leaves the object
        // unfitted and the prediction methods refuse it.
        if (zp::has_attr(self, "is_fitted_")) py::delattr(self, "is_fitted_");
        // Refreshes the engine settings from the current parameters. This brings in a change made
        // through set_params and turns a name left by an earlier fit, such as "hw_additive", back
        // into "hw" plus "additive".
        py::dict all_args = self.attr("all_args");
        auto [alg, type] = engine_names(p.algorithm, p.algorithm_type);
        all_args["algorithm"] = alg;
        all_args["algorithm_type"] = type;
    } else if (zp::length(model) > 0) {
        // Reached with _reset_model=False while models exist. With an empty model list the same
        // flag is harmless and the fit goes on.
        zp::raise(PyExc_ValueError,
                  "Continued training is not supported: the detector already holds engine models; fit with "
                  "_reset_model=True to train it again.");
    }
    // 3., 4.
    X = Xa;
    if (!y.is_none())
        y = G("check_array")(y, py::arg("accept_sparse") = true, py::arg("force_all_finite") = false);
    // 5. exogenous columns
    if (!is_minus_one(fci) && !is_minus_one(tci)) {
        // Feature columns that are not targets, each once and in the order given: features [1, 2,
        // 3, 3] with targets [1] leave [2, 3]. With -1 for either parameter this step is skipped.
        py::list exog;
        for (py::handle c : fci)
            if (!zp::contains(tci, c) && !zp::contains(exog, c)) exog.append(c);
        self.attr("exog_column_indices") = exog;
        if (zp::length(exog) > 0) self.attr("n_features_") = zp::length(exog);
    }
    // 6. time stamps
    py::list stamps;
    // -1 equals no column position, so the comparisons with ts_col below hold for no column when
    // there is no time-stamp column.
    py::object ts_col = py::int_(-1);
    const py::ssize_t nrows = rows_of(X);
    if (!has_ts_column(p.ts_icol_loc)) {
        // Without a time-stamp column the row numbers 0, 1, 2 and so on serve as time stamps, one
        // unit apart.
        for (py::ssize_t i = 0; i < nrows; ++i) stamps.append(i);
    } else {
        ts_col = p.ts_icol_loc[py::int_(0)];
        const py::ssize_t c = ts_col.cast<py::ssize_t>();
        // The position is checked by hand because numpy would accept a negative one and count from
        // the end.
        if (c < 0 || c >= columns_of(X)) zp::raise(PyExc_RuntimeError, "Time stamp column not in proper range.");
        py::object to_unix = vadizer().attr("get_unixtimestamp");
        for (py::handle cell : column(X, ts_col)) stamps.append(to_unix(cell));
    }
    self.attr("_timestamps") = stamps;
    // 7.
    py::list vals_df_array;
    // vals_df_array goes into generate_ad_models as an empty list, and what it holds afterwards is
    // what the detectors are trained on.
    py::object exogenous_matrix = py::list();
    self.attr("_totalsamples") = zp::length(stamps);
    self.attr("last_exogenous_values") = py::none();
    // 8. the exogenous rows: the exogenous columns of X other than the time-stamp column
    py::object exog = self.attr("exog_column_indices");
    if (!is_minus_one(exog) && zp::length(exog) > 0 && zp::length(fci) > 0) {
        // A feature list may name the time-stamp column as well; it is dropped here because its
        // cells are stamps, not model input.
        py::list keep;
        for (py::handle c : exog)
            if (!zp::py_eq(c, ts_col)) keep.append(c);
        exogenous_matrix = column(X, keep);
        // Guarded by the row count, since index -1 on a table without rows raises an IndexError.
        if (nrows > 0) self.attr("last_exogenous_values") = exogenous_matrix[py::int_(-1)];
    }
    // A target column whose every row is labelled an anomaly has no value to fill them with.
    if (!y.is_none() && !zp::py_truth(p.update_with_anomaly) && rows_of(y) > 0) {
        // An empty y does not get this far: numpy's all() over no labels is true and would report
        // a column without normal values.
        const py::ssize_t ncols = columns_of(X);
        for (py::ssize_t j = 0; j < ncols; ++j) {
            const bool target = is_minus_one(tci) ? !zp::py_eq(py::int_(j), ts_col) : zp::contains(tci, py::int_(j));
            // y has the layout of X, so label column j belongs to table column j; targets beyond
            // the width of y have no labels to check.
            if (!target || j >= columns_of(y)) continue;
            py::object labels = column(y, py::int_(j));
            // One label other than -1 is enough to pass. This runs before the models are
            // generated, so a column that cannot be filled stops the fit early.
            if (zp::py_truth(zp::np().attr("all")(zp::np().attr("equal")(labels, -1))))
                zp::raise(PyExc_ValueError, "Every training row of target column " + std::to_string(j) +
                                                " is labelled as an anomaly: no normal value to replace them with.");
        }
    }
    // 9. model generation
    vadizer().attr("generate_ad_models")(self, X, ts_col, vals_df_array, y);
    p = zp::read<DetectorParams>(self);  // model creation may have renamed the algorithm
    // 10. log transform
    py::object vals = vals_df_array;
    // Cleared before the test below, so that a flag from an earlier fit cannot put new rows on a
    // scale this training did not use.
    self.attr("_log_applied") = false;
    if (zp::py_truth(p.log_transform)) {
        py::object arr = zp::np().attr("asarray")(vals_df_array, py::arg("dtype") = zp::np().attr("float64"));
        // log1p(1 + v) is ln(2 + v): 0 becomes about 0.693 and -1 becomes 0. A value below -2 has
        // no logarithm, for example -3 leads to ln(-1), which is NaN, and a single NaN leaves all
        // targets on their original scale.
        py::object logs = zp::np().attr("log1p")(zp::np().attr("add")(1, arr));
        if (zp::py_truth(zp::np().attr("any")(zp::np().attr("isnan")(logs)))) {
            self.attr("log_transformed") = false;
        } else {
            // Values and flag change together; layout_of reads the flag and applies the same
            // formula to the rows of later calls.
            vals = logs;
            self.attr("_log_applied") = true;
        }
    }
    // Exogenous algorithms build no bounded models: refuse before wrapping them.
    if (is_exogenous(self)) {
        // The attribute is set before the exception, so it can still be read after the failed fit.
        self.attr("is_exogenous_pipeline_") = true;
        logger().attr("warning")(self.attr("all_args"));
        logger().attr("warning")("Failed to train Model.");
        zp::raise(PyExc_Exception, kExogenous);
    }
    // 11. engine detectors
    py::list detectors = self.attr("anomaly_detector");
    // Detectors are appended in the order of the models, which keeps position k the same target in
    // both lists. The updated p is used, together with the update rule for training.
    for (py::handle m : py::list(self.attr("model")))
        detectors.append(build_detector(m, p.confidence_interval, training_update_rule(self, p)));
    // 12. diagnostics
    if (zp::py_truth(self.attr("debug"))) iv::debug_lines(self, X, y);
    // 13. training
    kTrain(self, vals, exogenous_matrix);
    // 14. readiness: every model is asked
    iv::mark_fitted(self);
    return self;
}

// ---- the layout of new rows ---------------------------------------------------------------

void fitted_check(py::object self, const char *message) {
    // scikit-learn's check looks for the is_fitted_ attribute. Its error is logged and raised
    // again as a plain Exception with the same text, so callers do not see the library's own
    // exception type.
    try {
        G("check_is_fitted")(self, "is_fitted_", py::arg("msg") = message);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger().attr("warning")(text(self.attr("model_description")) + " Model not Fitted!!");
        zp::raise_from(e, PyExc_Exception, error_text(e));
    }
}

// One target's rows: time stamps and values, with the text of the first failing
// conversion of each row.
struct TargetRows {
    py::object column;                       // the value column as stored
    // One entry per row, on the scale the model was trained on. Where value_ok is 0 the number is
    // only a filler.
    std::vector<double> values;
    std::vector<std::uint8_t> value_ok;
    std::vector<std::string> value_error;
    // Meaningful only where stamp_ok is 1; otherwise stamp_error holds the reason and the row is
    // not sent to the engine.
    std::vector<std::int64_t> stamps;
    std::vector<std::uint8_t> stamp_ok;
    std::vector<std::string> stamp_error;
    std::vector<double> generated;           // generated time stamps (no time-stamp column)
};

// New rows in the form the replays need: the conversions are done once, and each target keeps its
// own arrays and failures. predict, anomaly_score and anomaly_pi_forecast_actual share it, so they
// skip the same cells for the same reasons.
struct Layout {
    py::ssize_t n = 0;
    bool ts_column = false;
    py::object pred;                         // the converted time-stamp column
    std::vector<TargetRows> targets;

    // The time stamp of row r of target k as text.
    std::string stamp_text(std::size_t k, py::ssize_t r) const {
        // A generated stamp is shown as the floating-point number it was computed as, before the
        // cut to an integer.
        if (ts_column) return text(pred[py::int_(r)]);
        return text(py::float_(targets[k].generated[static_cast<std::size_t>(r)]));
    }
    // Shows the cell as it stands in the table, also when the engine was given its logarithm.
    std::string value_text(std::size_t k, py::ssize_t r) const { return text(targets[k].column[py::int_(r)]); }
};

// No text means that g fits an int64. The limit 9.2e18 lies just below 2^63, which is about
// 9.223e18, so the later cast cannot overflow.
std::optional<std::string> int_error(double g) {
    if (std::isfinite(g) && std::fabs(g) < 9.2e18) return std::nullopt;
    try {
        // NaN and infinity make Python's int() raise, and its own message is returned for them.
        zentra::py::import_module("builtins").attr("int")(py::float_(g));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return error_text(e);
    }
    // Left for finite numbers that are too large: int(1e19) works in Python, since its integers
    // have no limit, but the result does not fit the engine's stamp type.
    return "time stamp " + text(py::float_(g)) + " is out of range";
}

// Column and stamp problems of single cells are recorded in the result, while a table with too few
// columns raises. model_cp is needed only when stamps have to be generated.
Layout layout_of(py::object self, py::object X, py::list model_cp) {
    Layout L;
    L.n = rows_of(X);
    const std::size_t n_targets = iv::target_count(self);
    const auto n = static_cast<std::size_t>(L.n);
    const auto p = zp::read<DetectorParams>(self);
    py::object loc = p.ts_icol_loc;
    L.ts_column = has_ts_column(loc);
    // time stamps from the table, shared by every target
    std::vector<std::int64_t> shared(n, 0);
    std::vector<std::uint8_t> shared_ok(n, 1);
    // Failures are kept row by row, so one unreadable stamp costs one row and not the whole call.
    std::vector<std::string> shared_error(n);
    if (L.ts_column) {
        // The position is passed as a list to keep the column two-dimensional, which the shape
        // test below counts on.
        L.pred = vadizer().attr("get_vectorize_unixts")()(column(X, py::list(loc)));
        py::array p = zp::any_array_or_null(L.pred);
        // Signed integers in one column are copied in one go. Any other result is converted cell
        // by cell in Python, which is slower but can fail for a single row.
        if (p && p.ndim() == 2 && p.shape(1) == 1 && p.dtype().kind() == 'i') {
            I64 ints = zp::array_from<std::int64_t>(p);
            std::copy(ints.data(), ints.data() + n, shared.begin());
        } else {
            py::object to_int = zentra::py::import_module("builtins").attr("int");
            for (std::size_t r = 0; r < n; ++r) {
                try {
                    shared[r] = to_int(L.pred[py::int_(r)]).cast<std::int64_t>();
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    shared_ok[r] = 0;
                    shared_error[r] = error_text(e);
                } catch (py::cast_error &) {
                    shared_ok[r] = 0;
                    // An integer beyond 64 bits passes int() and fails in the cast to C++, which
                    // throws a cast_error and not a Python error, so it needs its own handler and
                    // text.
                    shared_error[r] = "Python int too large to convert to C long";
                }
            }
        }
    }
    // value columns in ascending position
    std::vector<py::ssize_t> positions;
    py::object tci = p.target_column_indices;
    const py::ssize_t ncols = columns_of(X);
    // Target k is the k-th target column from the left, whatever the order in
    // target_column_indices: targets [3, 1] with time stamps in column 0 give positions 1 and 3,
    // so target 0 reads column 1. The time-stamp column is left out even if it is listed as a
    // target.
    for (py::ssize_t c = 0; c < ncols; ++c) {
        const bool target = is_minus_one(tci) || zp::contains(tci, py::int_(c));
        if (L.ts_column && zp::contains(loc, py::int_(c))) continue;
        if (target) positions.push_back(c);
    }
    const bool log = zp::py_truth(self.attr("_log_applied"));
    py::object to_float = zentra::py::import_module("builtins").attr("float");
    for (std::size_t k = 0; k < n_targets; ++k) {
        // Happens when the new table has fewer value columns than the fit had targets, say two
        // columns for three models.
        if (k >= positions.size()) zp::raise(PyExc_IndexError, "list index out of range");
        TargetRows t;
        t.column = column(X, py::int_(positions[k]));
        t.values.assign(n, 0.0);
        t.value_ok.assign(n, 1);
        t.value_error.assign(n, std::string());
        // The dtype kinds for floats, signed and unsigned integers and booleans convert as a
        // whole. Other columns, such as objects or strings, go through float() cell by cell, so
        // "3.5" is read and "abc" fails for its own row only.
        const char kind = zp::any_array_from(t.column).dtype().kind();
        if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
            F64 v = zp::array_from<double>(zp::np().attr("asarray")(t.column, py::arg("dtype") = zp::np().attr("float64")));
            std::copy(v.data(), v.data() + n, t.values.begin());
        } else {
            for (std::size_t r = 0; r < n; ++r) {
                try {
                    t.values[r] = to_float(t.column[py::int_(static_cast<py::ssize_t>(r))]).cast<double>();
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    t.value_ok[r] = 0;
                    t.value_error[r] = error_text(e);
                }
            }
        }
        if (log) {  // numpy's log1p, as fitting transformed the training values
            F64 raw(static_cast<py::ssize_t>(n));
            // Cells that failed to convert are transformed too, from their filler 0.0; value_ok
            // keeps them out of the engine calls all the same.
            std::copy(t.values.begin(), t.values.end(), raw.mutable_data());
            F64 logs = zp::array_from<double>(zp::np().attr("log1p")(zp::np().attr("add")(1, raw)));
            std::copy(logs.data(), logs.data() + n, t.values.begin());
        }
        if (L.ts_column) {
            // Each target gets its own copy of the table's stamps, so the code after this need not
            // know whether stamps were shared or generated.
            t.stamps = shared;
            t.stamp_ok = shared_ok;
            t.stamp_error = shared_error;
        } else {
            // Without a time-stamp column the new rows are taken to follow directly on the last
            // one the model has seen, at its average spacing.
            py::object m = model_cp[py::int_(static_cast<py::ssize_t>(k))];
            const double last = m.attr("last_time_updated").cast<double>();
            const double avg = m.attr("average_interval").cast<double>();
            t.generated.resize(n);
            t.stamps.assign(n, 0);
            t.stamp_ok.assign(n, 1);
            t.stamp_error.assign(n, std::string());
            for (std::size_t r = 0; r < n; ++r) {
                // Row 0 lies one interval after the last update: with last = 99 and avg = 1 the
                // rows get 100, 101 and 102. Computing each stamp from `last` avoids adding up
                // rounding errors.
                const double g = last + static_cast<double>(r + 1) * avg;
                t.generated[r] = g;
                if (auto err = int_error(g)) {
                    t.stamp_ok[r] = 0;
                    t.stamp_error[r] = *err;
                } else {
                    // The cast cuts off the fraction, so 100.5 is sent as 100; the range was
                    // checked just above.
                    t.stamps[r] = static_cast<std::int64_t>(g);
                }
            }
        }
        L.targets.push_back(std::move(t));
    }
    return L;
}

bool no_rows(py::handle X) { return X.is_none() || zp::length(X) == 0; }

// An existing array is passed on as it is; a list or data frame is converted, since the layout
// code indexes with numpy's [:, c].
py::object as_table(py::object X) {
    return py::isinstance<py::array>(X) ? X : zp::np().attr("asarray")(X);
}

// Rows of `idx` as arrays for a batch call.
std::pair<I64, F64> batch_of(const TargetRows &t, const std::vector<std::size_t> &idx, std::size_t from,
                             std::size_t to) {
    I64 ts(static_cast<py::ssize_t>(to - from));
    F64 vs(static_cast<py::ssize_t>(to - from));
    // from and to count positions in idx, not rows: idx = {0, 2, 3} with from = 1 and to = 3 picks
    // rows 2 and 3.
    for (std::size_t i = from; i < to; ++i) {
        ts.mutable_data()[i - from] = t.stamps[idx[i]];
        vs.mutable_data()[i - from] = t.values[idx[i]];
    }
    return {ts, vs};
}

// Goes to Python's sys.stdout through print, so a caller who redirects that stream catches these
// lines as well.
void print_skip(const char *lead, const std::string &stamp, const std::string &value, const std::string &error) {
    py::print(lead, stamp, "Current Value ", value);
    py::print(error);
}

// ---- scores ----------------------------------------------------------------------------------

// Bounds judged with, per row, for one target replayed over a copy of its model; rows
// without bounds keep have = 0; failures[r] the text of the row's first failing step.
void replay_bounds(py::object self, std::size_t k, const TargetRows &t, py::object model_copy, std::vector<double> &lo,
                   std::vector<double> &hi, std::vector<std::uint8_t> &have, std::vector<std::string> &failure) {
    const std::size_t n = t.values.size();
    const auto p = zp::read<DetectorParams>(self);
    py::object confidence = p.confidence_interval;
    py::object update = p.update_with_anomaly;
    py::object pickle = G("pickle");
    std::vector<std::size_t> idx;
    // Only rows with both a value and a stamp go into idx. If both conversions failed, the text of
    // the value is the one kept.
    for (std::size_t r = 0; r < n; ++r) {
        if (!t.value_ok[r])
            failure[r] = t.value_error[r];
        else if (!t.stamp_ok[r])
            failure[r] = t.stamp_error[r];
        else
            idx.push_back(r);
    }
    // build and single capture this variable by reference. Assigning another model and calling
    // build() again therefore moves the whole replay over to that model.
    py::object model = model_copy;
    py::object detector;
    std::string build_error;
    // Keeps the error text and returns false instead of raising, because bounds can still be had
    // from the model without a detector.
    auto build = [&]() {
        try {
            detector = build_detector(model, confidence, update);
            return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            build_error = error_text(e);
            return false;
        }
    };
    // One row as the per-row replay takes it: the bounds, then a new detector's verdict.
    auto single = [&](std::size_t r, bool with_detector) {
        // Bounds come first, because the detector's verdict updates the model and would change
        // them. A row refused by the detector then has both bounds and a failure text: it is
        // printed as skipped and still gets a score.
        try {
            py::list b = model.attr("bounds_at")(t.stamps[r], confidence);
            lo[r] = b[0].cast<double>();
            hi[r] = b[1].cast<double>();
            have[r] = 1;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure[r] = error_text(e);
            return;
        }
        // The bounds stay valid here, but the row is reported with the reason why no detector
        // could be built.
        if (!with_detector) {
            failure[r] = build_error;
            return;
        }
        try {
            detector.attr("is_anomaly")(t.stamps[r], t.values[r]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure[r] = error_text(e);
        }
    };
    if (!build()) {
        // With no detector the model is not updated between rows, so all bounds come from the
        // state it had at the start.
        for (std::size_t r : idx) single(r, false);
        return;
    }
    auto take = [&](py::dict res, std::size_t from, std::size_t count) {
        F64 l = zp::array_from<double>(res["lower"]), h = zp::array_from<double>(res["upper"]);
        for (std::size_t i = 0; i < count; ++i) {
            // Result i of a batch belongs to position from + i in idx, which in turn names the
            // row.
            const std::size_t r = idx[from + i];
            lo[r] = l.data()[i];
            hi[r] = h.data()[i];
            have[r] = 1;
        }
    };
    std::size_t start = 0;
    py::object snapshot;  // the model's state at `start`; none: the fitted model's
    // Each round tries all remaining rows in one call and ends at the first refusal. With six rows
    // and the third refused, bad is 2: the two rows before it are replayed from the restored
    // model, the third is taken singly, start becomes 3 and the next round covers the last three.
    // start grows by at least one, so the loop ends.
    while (start < idx.size()) {
        auto [ts, vs] = batch_of(t, idx, start, idx.size());
        py::dict res = detector.attr("score_batch")(ts, vs);
        I64 codes = zp::array_from<std::int64_t>(res["error_code"]);
        // Starts at the number of rows tried, which doubles as the sign that no row was refused.
        std::size_t bad = idx.size() - start;
        for (std::size_t i = 0; i < idx.size() - start; ++i)
            if (codes.data()[i] != 0) {
                bad = i;
                break;
            }
        if (bad == idx.size() - start) {
            take(res, start, bad);
            break;
        }
        // A refused row: replay again up to it, then take it as the per-row replay does
        // (its bounds may still come before the refusal).
        model = snapshot ? pickle.attr("loads")(snapshot)
                         : pickle.attr("loads")(pickle.attr("dumps")(py::list(self.attr("model"))[py::int_(k)]));
        // The restored model needs a new detector, since the old one still holds the model that
        // has gone through the whole batch.
        if (!build()) {
            for (std::size_t i = start; i < idx.size(); ++i) single(idx[i], false);
            return;
        }
        if (bad > 0) {
            // Repeats only the rows before the refused one, which brings the restored model to the
            // state that row has to meet.
            auto [ts2, vs2] = batch_of(t, idx, start, start + bad);
            take(detector.attr("score_batch")(ts2, vs2), start, bad);
        }
        single(idx[start + bad], true);
        start += bad + 1;
        // Saved after the refused row, so a second refusal restarts from here and not from the
        // fitted model.
        snapshot = pickle.attr("dumps")(model);
    }
}

py::object anomaly_score(py::object self, py::object X, py::dict /*predict_params*/) {
    fitted_check(self, "Model not Fitted!!");
    if (no_rows(X))
        return zp::np().attr("asarray")(self.attr("anomaly_scores"), py::arg("dtype") = zp::np().attr("float64"));
    // Scores new rows on copies of models and scalers. Because the scaler's range is widened by
    // the rows themselves, a row's score can depend on the other rows in the same call.
    X = as_table(X);
    py::list model_cp = vadizer().attr("get_models_copy")(self.attr("model"));
    Layout L = layout_of(self, X, model_cp);
    const auto n = static_cast<std::size_t>(L.n);
    const double mult = pi_multiplier();
    py::object pickle = G("pickle");
    py::list scalers = self.attr("scalers");
    std::vector<F64> scaled;
    for (std::size_t k = 0; k < L.targets.size(); ++k) {
        const TargetRows &t = L.targets[k];
        // The pickle round trip makes an independent copy; partial_fit below would otherwise shift
        // the range learned in training.
        py::object scaler = pickle.attr("loads")(pickle.attr("dumps")(scalers[py::int_(k)]));
        py::list one, row;
        row.append(1);
        one.append(row);
        // Scaling 1 backwards gives the raw score at the top of the training range: if training
        // scores ran from 2 to 10, this is 10.
        const double start_max = scaler.attr("inverse_transform")(one)[py::int_(-1)][py::int_(-1)].cast<double>();
        // NaN marks rows for which no bounds were obtained, and have says the same as a flag for
        // the engine call.
        std::vector<double> lo(n, NAN), hi(n, NAN);
        std::vector<std::uint8_t> have(n, 0);
        std::vector<std::string> failure(n);
        replay_bounds(self, k, t, model_cp[py::int_(k)], lo, hi, have, failure);
        for (std::size_t r = 0; r < n; ++r)
            if (!failure[r].empty() || !have[r])
                print_skip("Skipping Update model, current Timestamp", L.stamp_text(k, static_cast<py::ssize_t>(r)),
                           L.value_text(k, static_cast<py::ssize_t>(r)), failure[r]);
        F64 raw(std::vector<py::ssize_t>{L.n, 1});
        {
            ::zentra::py::WithoutGil nogil;
            za::replay_scores(lo.data(), hi.data(), t.values.data(), have.data(), n, mult, start_max,
                              raw.mutable_data());
        }
        // The copy's range takes in every raw score that is a number, then scales them all.
        std::vector<double> known;
        // NaN scores are left out, so a call whose scores are all NaN leaves the copy's range
        // untouched.
        for (std::size_t r = 0; r < n; ++r)
            if (!std::isnan(raw.data()[r])) known.push_back(raw.data()[r]);
        if (!known.empty()) {
            F64 widen(std::vector<py::ssize_t>{static_cast<py::ssize_t>(known.size()), 1});
            std::copy(known.begin(), known.end(), widen.mutable_data());
            // Extends the range without forgetting the training scores: 2 to 10 with a new score
            // of 14 becomes 2 to 14, so 14 scales to 1 and 8 to (8 - 2) / 12 = 0.5.
            scaler.attr("partial_fit")(widen);
        }
        // Column -1 is the scaler's only column; the copy gives row_means a contiguous buffer.
        scaled.push_back(zp::array_from<double>(column(scaler.attr("transform")(raw), py::int_(-1)).attr("copy")()));
    }
    F64 out(static_cast<py::ssize_t>(scaled.empty() ? 0 : n));
    if (!scaled.empty()) {
        std::vector<const double *> cols;
        for (const auto &s : scaled) cols.push_back(s.data());
        // Averages over the targets, row by row. Without targets the result is an empty array and
        // this is skipped.
        za::row_means(cols.data(), cols.size(), n, out.mutable_data());
    }
    return out;
}

// ---- labels ------------------------------------------------------------------------------------

py::object predict(py::object self, py::object X) {
    fitted_check(self, "Model not fitted.");
    if (no_rows(X) || zp::py_truth(zp::np().attr("array_equal")(zp::np().attr("asarray")(X), py::list())))
        return zp::np().attr("asarray")(self.attr("anomaly_flags"));
    X = as_table(X);
    // Judging rows feeds them to the models, so the work is done on copies and repeated calls
    // start from the same fitted state.
    py::list model_cp = vadizer().attr("get_models_copy")(self.attr("model"));
    Layout L = layout_of(self, X, model_cp);
    const auto n = static_cast<std::size_t>(L.n);
    const std::size_t K = L.targets.size();
    // labels[k][r]: -1 / 1, or 2 when the pair failed (failure[k][r] its text)
    std::vector<std::vector<std::int8_t>> labels(K, std::vector<std::int8_t>(n, 2));
    // The label 2 set above is the sign of failure, so a row that never reaches the engine needs
    // only its text written here.
    std::vector<std::vector<std::string>> failure(K, std::vector<std::string>(n));
    const auto p = zp::read<DetectorParams>(self);
    py::object confidence = p.confidence_interval, update = p.update_with_anomaly;
    for (std::size_t k = 0; k < K; ++k) {
        const TargetRows &t = L.targets[k];
        py::object detector;
        std::string build_error;
        try {
            // A detector that cannot be built fails all rows of this target but leaves the other
            // targets free to vote.
            detector = build_detector(model_cp[py::int_(k)], confidence, update);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            build_error = error_text(e);
        }
        std::vector<std::size_t> idx;
        for (std::size_t r = 0; r < n; ++r) {
            if (!t.value_ok[r])
                failure[k][r] = t.value_error[r];
            else if (!detector)
                failure[k][r] = build_error;
            else if (!t.stamp_ok[r])
                failure[k][r] = t.stamp_error[r];
            else
                idx.push_back(r);
        }
        // Nothing to judge for this target, so the engine is not called with empty arrays.
        if (idx.empty()) continue;
        auto [ts, vs] = batch_of(t, idx, 0, idx.size());
        // A single call is enough: only verdicts are needed here, so a refused row keeps its 2 and
        // the results of the others are used as they are, without the restarts of replay_bounds.
        py::dict res = detector.attr("score_batch")(ts, vs);
        I64 codes = zp::array_from<std::int64_t>(res["error_code"]);
        auto flags = zp::array_from<bool>(res["flags"]);
        py::list errors = res["error"];
        for (std::size_t i = 0; i < idx.size(); ++i) {
            if (codes.data()[i] != 0)
                failure[k][idx[i]] = text(errors[py::int_(i)]);
            else
                labels[k][idx[i]] = label_of(flags.data()[i]);
        }
    }
    I64 out(std::vector<py::ssize_t>{L.n, 1});
    std::vector<std::int8_t> row;
    for (std::size_t r = 0; r < n; ++r) {
        // Only targets that gave a verdict vote. Labels -1, 2 and -1 leave the row {-1, -1}, which
        // votes -1, and one skip line is printed for the middle target.
        row.clear();
        for (std::size_t k = 0; k < K; ++k) {
            if (labels[k][r] == 2)
                print_skip("Predict: Skipping Update model, current Timestamp",
                           L.stamp_text(k, static_cast<py::ssize_t>(r)), L.value_text(k, static_cast<py::ssize_t>(r)),
                           failure[k][r]);
            else
                row.push_back(labels[k][r]);
        }
        // a row on which every target failed is undecided
        out.mutable_data()[r] = za::vote(row.data(), row.size(), 0);
    }
    return out;
}

// ---- bounds, forecasts and values -----------------------------------------------------------

py::object pi_forecast_actual(py::object self, py::object X, py::dict /*kwargs*/) {
    fitted_check(self, "Model not Fitted!!");
    if (X.is_none() || rows_of(as_table(X)) == 0) {
        // Unlike predict and anomaly_score, this call has no stored training answer to fall back
        // on, so missing or empty input is an error.
        logger().attr("warning")("X Cannot be None");
        zp::raise(PyExc_ValueError, "X Cannot be None");
    }
    X = as_table(X);
    py::list model_cp = vadizer().attr("get_models_copy")(self.attr("model"));
    Layout L = layout_of(self, X, model_cp);
    const auto n = static_cast<std::size_t>(L.n);
    const std::size_t K = L.targets.size();
    py::object confidence = zp::read<DetectorParams>(self).confidence_interval;
    // The entries start as null objects; one that is still null when the rows are put together
    // stands for a failed pair.
    std::vector<std::vector<py::object>> entries(K, std::vector<py::object>(n));
    std::vector<std::vector<std::string>> failure(K, std::vector<std::string>(n));
    for (std::size_t k = 0; k < K; ++k) {
        const TargetRows &t = L.targets[k];
        py::object m = model_cp[py::int_(k)];
        std::vector<std::size_t> idx;
        for (std::size_t r = 0; r < n; ++r) {
            if (!t.value_ok[r])
                failure[k][r] = t.value_error[r];
            else if (!t.stamp_ok[r])
                failure[k][r] = t.stamp_error[r];
            else
                idx.push_back(r);
        }
        if (idx.empty()) continue;
        auto [ts, vs] = batch_of(t, idx, 0, idx.size());
        py::dict res;
        try {
            // Only time stamps are passed, not values. The model learns nothing from the rows, so
            // bounds and forecasts for all of them come from its state after training.
            res = m.attr("bounds_batch")(ts, confidence);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // When the call as a whole fails, each of its rows gets the same text, and the next
            // target is still tried.
            for (std::size_t r : idx) failure[k][r] = error_text(e);
            continue;
        }
        I64 codes = zp::array_from<std::int64_t>(res["error_code"]);
        F64 lo = zp::array_from<double>(res["lower"]), hi = zp::array_from<double>(res["upper"]);
        py::list errors = res["error"];
        for (std::size_t i = 0; i < idx.size(); ++i) {
            const std::size_t r = idx[i];
            if (codes.data()[i] != 0) {
                failure[k][r] = text(errors[py::int_(i)]);
                continue;
            }
            try {
                // The forecast is asked row by row after the bounds; if it fails, the bounds of
                // that row are dropped too, so an entry is either complete or absent.
                py::object f = m.attr("forecast_at")(t.stamps[r]);
                py::list e;
                e.append(lo.data()[i]);
                e.append(hi.data()[i]);
                e.append(f);
                e.append(t.values[r]);
                entries[k][r] = e;
            } catch (py::error_already_set &err) {
                if (!err.matches(PyExc_Exception)) throw;
                failure[k][r] = error_text(err);
            }
        }
    }
    py::list out;
    for (std::size_t r = 0; r < n; ++r) {
        py::list row;
        // A failed target is left out without a placeholder. With two targets and the first one
        // failed, the row holds one entry, that of the second target, so a short row cannot be
        // indexed by target number.
        for (std::size_t k = 0; k < K; ++k) {
            if (entries[k][r])
                row.append(entries[k][r]);
            else
                print_skip("Skipping Update model, current Timestamp", L.stamp_text(k, static_cast<py::ssize_t>(r)),
                           L.value_text(k, static_cast<py::ssize_t>(r)), failure[k][r]);
        }
        out.append(row);
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The pointwise bounded anomaly detector over the engine's forecasting models.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"check_array", "sklearn.utils.validation", "check_array"},
                         {"check_is_fitted", "sklearn.utils.validation", "check_is_fitted"}});
    // These attributes are what G finds by name in the functions above, so removing or renaming
    // one breaks the calls that look it up.
    m.attr("pickle") = zentra::py::import_module("pickle");
    m.attr("logging") = zentra::py::import_module("logging");
    m.attr("morva") = zentra::py::import_module("zentra_ts_libs.deps.morva");
    zp::import_names(m, "zentra_ts_libs.deps.morva.sklearn_wrappers.utils.detect_utils",
                     {"TarvoVADizer", "RUNMODE_TEST", "RUNMODE_BENCHMARK"});
    py::object logger = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    logger.attr("setLevel")("WARNING");
    m.attr("logger") = logger;
    // Asked once at import, and only possible after TarvoVADizer has been imported; is_exogenous
    // compares against this stored answer.
    m.attr("EXOGENOUS_MODELS") = m.attr("TarvoVADizer").attr("get_exogenous_modelnames")();

    py::object base = zp::lib::sklearn_base();
    // The class name has to stay as it is: get_params and set_params look the class up by that
    // name to reach the base class.
    zp::ClassBuilder c(
        m, "PointwiseBoundedAnomalyDetector", {base.attr("BaseEstimator")},
        "Anomaly detector over the engine's forecasting models: per target column one engine model inside one "
        "engine bounded anomaly detector, which flags a value outside the model's prediction bounds at "
        "`confidence_interval` and then feeds it to the model (an anomalous one only with "
        "`update_with_anomaly`).  Labels (-1 anomaly, 1 normal) are voted over the targets, a tie being an "
        "anomaly; scores are each value's distance from the centre of its bounds in implied standard "
        "deviations, min-max scaled per target on the training scores and averaged.  The engine models are "
        "built from `algorithm`, `algorithm_type` and the further keywords (kept in `all_args`, reported by "
        "get_params and get_model_params), such as min_training_data, training_sample_size, "
        "samples_per_season, initial_training_seasons, error_history_length, error_horizon_length, "
        "use_full_error_history, force_model, p_min, p_max, d, q_min, q_max, box_cox_transform; the named "
        "error_history_length, use_full_error_history, error_horizon_length, max_anomaly_count, lookback_win "
        "and run_mode are stored only.  Every fit starts from new engine models; predictions work on copies.");
    // Links the declared parameters to construct, which runs with the values already collected by
    // name.
    c.init<DetectorParams>(construct);
    c.def("get_params", "(self, deep=True)", get_params,
          "The fourteen named parameters and the further keywords given to the constructor.");
    c.def("set_params", "(self, **params)", set_params,
          "Sets named parameters; any other keyword is an engine setting (kept in all_args).");
    c.def("fit", "(self, X, y=None, _reset_model=True, **fit_params)", fit,
          "Builds one engine model, detector and scaler per target column of X and replays the rows through "
          "them; y (labels in the layout of X, -1 anomalous) replaces labelled values before training when "
          "update_with_anomaly is false.  Returns the detector.");
    c.def(kTrain);
    c.def("anomaly_score", "(self, X=None, **predict_params)", anomaly_score,
          "One score in [0, 1] per row of X (NaN for a value that is not a number), replayed over copies of the "
          "models; without X the training scores.");
    c.def("predict", "(self, X=None)", predict,
          "Labels (rows, 1): -1 anomaly, 1 normal (0 for a row no target could judge), voted over the targets; "
          "without X the training labels.");
    c.def("get_anomaly_flag", "(self, bounds, value)", [](py::object, py::object, py::object) { return py::none(); },
          "Does nothing.");
    c.def("anomaly_pi_forecast_actual", "(self, X=None, **kwargs)", pi_forecast_actual,
          "Per row, per target [lower, upper, forecast, actual] from copies of the models (never updated); on "
          "the training scale (ln(2 + v) after a log-transformed fit).");
    c.def("get_pipeline_name", "(self)", pipeline_name, "The name of the pipeline this detector stands for.");
    c.def("get_model_params", "(self)", [](py::object self) { return self.attr("all_args"); },
          "The engine settings: all_args itself.");
    c.finish();
}
