// The prediction-based run `run_timeseries_deepad` and the relationship run
// `run_timeseries_relationshipAD`.  Neither catches an error: the wrapper reports them.
#include <cmath>
#include <string>

#include "anomaly_job.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace zentra_anomaly_job::detail {

namespace {

// `numeric_time` calls this object as `kFloat64()` to get the dtype for the second step of the
// time column's conversion.
const zp::LazyAttr kFloat64{"numpy", "float64"};

// `name` may also be a list of names: pandas then returns a table rather than a single column,
// which `feature_array` in the relationship run relies on.
py::object column_of(py::handle frame, py::handle name) { return frame.attr("__getitem__")(name); }

// The time column's values as the table library writes them, in an array of their own.
py::object time_texts(py::handle frame, py::handle time_column) {
    // Converting to `str` first turns each value into text, and the `object` dtype keeps those
    // texts as Python strings instead of fixed-width numpy ones. Both runs call this on the
    // caller's frames, so the reported texts show the time column before any numeric conversion.
    return zp::lib::numpy().attr("array")(column_of(frame, time_column).attr("astype")(py::str("str")).attr("to_numpy")(),
                                          py::arg("dtype") = "object");
}

// The last `n` entries of `texts` (all of them when there are fewer), as a list.
py::list last_entries(py::handle texts, py::ssize_t n) {
    // The scores belong to the end of the table, so the texts are counted from the back. With 5
    // texts and `n` = 3, `from` is 2 and entries 2, 3 and 4 are returned. With `n` = 8, `from`
    // stays 0 instead of going negative, and the list is shorter than `n`. With `n` = 0 the list
    // is empty.
    const py::ssize_t size = zp::length(texts);
    const py::ssize_t from = n >= size ? 0 : size - n;
    py::list out;
    for (py::ssize_t i = from; i < size; ++i) out.append(texts.attr("__getitem__")(i));
    return out;
}

// The positions of `names`, in their order, among `columns` (first occurrences).
py::list positions(py::handle columns, py::handle names) {
    // The lookup is that of a Python list, so an unknown name raises ValueError, which ends the
    // run. Columns t, a, b with names b, a give [2, 1]; a name given twice yields its position
    // twice.
    py::list cols(py::reinterpret_borrow<py::object>(columns));
    py::list out;
    for (py::handle name : py::iter(names)) out.append(cols.attr("index")(name));
    return out;
}

// A text that says why a search found nothing: the DL graphs need TensorFlow.
std::string no_candidate_text(py::handle dag_type) {
    // `dag_type` may be a value without a `name`. The lookup error is then swallowed and `name`
    // stays empty, so the caller still gets the general text rather than an unrelated
    // AttributeError.
    std::string text = "The pipeline search found no candidate forecasting pipeline";
    std::string name;
    try {
        name = py::str(dag_type.attr("name"));
    } catch (py::error_already_set &e) {
        // Only ordinary exceptions are swallowed. KeyboardInterrupt and SystemExit do not derive
        // from Exception and go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (name == "DL" || name == "TS_DL")
        text += " (the " + name + " graph has no forecasting candidate without TensorFlow, which is not installed)";
    return text;
}

// Data goes from frames to plain arrays, and column names become positions, before the search sees
// them. The search's candidates are only recipes: their `steps` are wrapped in new detectors,
// which are then fitted on the whole training array. The labels, scores and time texts must all
// refer to the same rows, so the prediction type decides both what is scored and which texts are
// reported.
py::object run_timeseries_deepad(zp::Args &a) {
    // Checked before any data is touched, so an unusable worker count fails ahead of the costly
    // search.
    zp::require_worker_count(a["n_jobs"], zp::Where::argument("run_timeseries_deepad", "n_jobs"));
    auto &G = globals();
    py::object train_data = a["train_data"], test_data = a["test_data"], features = a["feature_columns"],
               targets = a["target_columns"], time_column = a["time_column"], lookback = a["lookback_win"],
               num_estimators = a["num_estimators"];
    const Member scoring_method{a["scoring_method"]}, prediction_type{a["anomaly_prediction_type"]};
    // 1. start
    py::dict record;
    // The clock runs until the model summary is done, so `run_time` covers the conversion, search,
    // fit, prediction and scoring.
    const double start = wall_clock();
    // 2. the time texts, then a numeric time column in the run's own copies
    py::object train_text = time_texts(train_data, time_column), test_text = time_texts(test_data, time_column);
    // The frame is copied because the column assignment would otherwise change the caller's table.
    // The integer step drops fractions and rejects text that is no integer: 7.9 becomes 7 and then
    // 7.0, while a date such as "2021-01-01" raises. Ending in float64 lets the column share a
    // numeric array with other float columns in `values`.
    auto numeric_time = [&](py::handle frame) {
        py::object copy = frame.attr("copy")();
        copy.attr("__setitem__")(time_column, column_of(copy, time_column)
                                                  .attr("astype")(zp::lib::builtins().attr("int"))
                                                  .attr("astype")(kFloat64()));
        return copy;
    };
    py::object train = numeric_time(train_data), test = numeric_time(test_data);
    // 3. positions among the training table's columns
    py::object columns = train_data.attr("columns");
    positions(columns, py::make_tuple(time_column));
    // These positions come from the training table but are applied to the test array as well, so
    // the test table must have its columns in the same order.
    py::list fpos = positions(columns, features), tpos = positions(columns, targets);
    // 4. arrays
    py::object X_train = train.attr("values"), X_test = test.attr("values");
    // 5. search
    auto [best, explored] = zp::unpack_pair(G(late::generate_tsp_models)(
        py::arg("X") = X_train, py::arg("feature_columns") = fpos, py::arg("target_columns") = tpos,
        py::arg("lookback_win") = lookback, py::arg("pred_win") = 1, py::arg("dag_type") = a["dag_type"],
        py::arg("total_execution_time") = a["total_execution_time"], py::arg("execution_type") = a["execution_type"],
        py::arg("store_lookback_history") = true, py::arg("num_estimators") = num_estimators,
        py::arg("n_jobs") = a["n_jobs"]));
    // Both results of the search hold entries with the pipeline first; in `explored` the score
    // comes second. Only the pipelines of `best` can become detectors, while `explored` serves the
    // counts and the check for an empty search.
    py::list candidates, explored_pipelines, finished;
    for (py::handle pair : py::iter(best)) candidates.append(pair.attr("__getitem__")(0));
    for (py::handle pair : py::iter(explored)) {
        py::object pipeline = pair.attr("__getitem__")(0), score = pair.attr("__getitem__")(1);
        explored_pipelines.append(pipeline);
        // A NaN score marks a pipeline that did not finish. The type test comes first so that
        // `as_real` is never asked to convert something that is not a number; such a score counts
        // as finished. Scores 0.3, NaN and 0.5 give 3 explored and 2 finished.
        if (!(zp::is_real_number(score) && std::isnan(zp::as_real(score, "score")))) finished.append(pipeline);
    }
    const bool single = zp::py_eq(num_estimators, py::int_(1));
    // a search that found nothing leaves no candidate to wrap (an ensemble asked for fewer
    // than one member still fails in its own fit)
    if (candidates.empty() && (single || explored_pipelines.empty()))
        zp::raise(PyExc_Exception, no_candidate_text(a["dag_type"]));
    // 6. detector
    py::object method_value = scoring_method.value();
    // The lookback and the prediction window of 1 repeat what the search was given, so a
    // candidate's steps are used under the settings they were chosen with. The columns are given
    // as positions, because the detector is fitted on an array without names.
    auto member_detector = [&](py::handle candidate) {
        return G(late::PredAD)(py::arg("steps") = candidate.attr("steps"), py::arg("lookback_win") = lookback,
                           py::arg("feature_columns") = fpos, py::arg("target_columns") = tpos,
                           py::arg("time_column") = py::none(), py::arg("store_lookback_history") = true,
                           py::arg("pred_win") = 1, py::arg("observation_window") = a["observation_window"],
                           py::arg("scoring_method") = method_value,
                           py::arg("scoring_threshold") = a["scoring_threshold"]);
    };
    py::object detector;
    py::list members;
    if (single) {
        detector = member_detector(py::object(candidates[0]));
    } else {
        // The loop ends at whichever limit comes first, taking candidates in the order of `best`.
        // With `num_estimators` = 4 and 2 candidates there are 2 members; with 3 and 5 candidates,
        // the first 3 are used.
        for (py::ssize_t i = 0; i < zp::length(candidates) && zp::py_lt(py::int_(i), num_estimators); ++i)
            members.append(member_detector(py::object(candidates[i])));
        detector = G(late::DeepAD)(py::arg("steps") = members, py::arg("observation_window") = a["observation_window"],
                               py::arg("scoring_method") = method_value,
                               py::arg("scoring_threshold") = a["scoring_threshold"]);
    }
    // 7. fit
    detector.attr("fit")(X_train);
    // 8-10. labels, then scores and thresholds
    const bool batch = prediction_type.is(late::AnomalyScoringPredictionType, "BATCH");
    // For BATCH no rows are passed, and the time texts further down are taken from the training
    // table to match. The same `X` must go to both `predict` and `anomaly_score`, or labels and
    // scores would describe different rows.
    py::object X = batch ? py::none() : X_test;
    py::object type_value = prediction_type.value();
    py::object predictions = detector.attr("predict")(X, py::arg("prediction_type") = type_value);
    auto [scores, threshold] = zp::unpack_pair(detector.attr("anomaly_score")(
        py::arg("X") = X, py::arg("prediction_type") = type_value, py::arg("return_threshold") = true));
    const py::ssize_t n = zp::length(scores);
    // 11. the time texts of the scored rows
    py::object texts = batch ? train_text : test_text;
    // With these settings there can be more scores than test rows, so the training texts are put
    // in front. For 100 training rows, 20 test rows and 30 scores, the last 30 texts are 10 from
    // training and 20 from the test table; the test texts alone would supply only 20. When there
    // are no more scores than test rows, the result is the same as without joining.
    if (!batch) {
        const std::string type_name = prediction_type.name();
        if ((type_name == "SLIDING" || type_name == "RECENT") && scoring_method.name() == "CONTEXTUAL_ANOMALY")
            texts = zp::lib::numpy().attr("concatenate")(py::make_tuple(train_text, test_text));
    }
    record["timestamps"] = last_entries(texts, n);
    // 12. the best candidate's steps
    record["model_summary"] = G(late::get_sklearn_str_repr)(single ? detector : py::object(members[0]));
    // 13, 14
    record["run_time"] = wall_clock() - start;
    record["anomaly_score"] = scores;
    record["anomaly_threshold"] = threshold;
    record["predictions"] = predictions;
    record["lookback_win"] = lookback;
    record["num_pipelines_explored"] = zp::length(explored_pipelines);
    record["num_pipelines_finished"] = zp::length(finished);
    return record;
}

// No search takes place here: one pipeline is built, fitted and scored. A wrong scoring method
// comes back as an error object, whereas later failures are raised, so a caller has to handle
// both.
py::object run_timeseries_relationshipAD(zp::Args &a) {
    auto &G = globals();
    py::object train_data = a["train_data"], test_data = a["test_data"], features = a["feature_columns"],
               targets = a["target_columns"], time_column = a["time_column"], lookback = a["lookback_win"],
               return_threshold = a["return_threshold"];
    const Member scoring_method{a["scoring_method"]}, prediction_type{a["prediction_type"]},
        anomaly_estimator{a["anomaly_estimator"]};
    // 1. the independent-points method only
    if (!scoring_method.is(late::AnomalyScoringAlgorithmType, "IID"))
        return error_object(py::str("RelationshipAD requires Anomaly Scoring Method to be IID"));
    // 2, 3
    py::dict record;
    const double start = wall_clock();
    py::object train_text = time_texts(train_data, time_column), test_text = time_texts(test_data, time_column);
    // 4. positions: the time column among all columns, targets and features among the features
    py::object time_position = positions(train_data.attr("columns"), py::make_tuple(time_column))[0];
    // The arrays built below hold the feature columns only, so targets are located within that
    // list and not within the table. Features a, b, c with target c give `tpos` [2] and `fpos` [0,
    // 1, 2]. A target that is not a feature raises here, before the pipeline is built.
    py::list feature_names(features);
    py::list tpos = positions(feature_names, targets), fpos = positions(feature_names, features);
    // 5, 6. the pipeline
    py::object method_value = scoring_method.value();
    py::object pipeline = G(late::get_relationshipad_anomaly_estimator)(
        py::arg("feature_columns") = features, py::arg("anomaly_estimator") = anomaly_estimator.value(),
        py::arg("lookback_win") = lookback, py::arg("target_columns") = tpos, py::arg("time_column") = time_position,
        py::arg("scoring_method") = method_value, py::arg("observation_window") = a["observation_window"],
        py::arg("scoring_threshold") = a["scoring_threshold"]);
    pipeline.attr("lookback_win") = lookback;
    // 7. the feature columns as two-dimensional arrays
    auto feature_array = [&](py::handle frame) {
        // The width is fixed to the number of features and the row count follows from it: 6 values
        // with 2 features become 3 rows. A single feature thus still gives a two-dimensional
        // array.
        py::object values = column_of(frame, features).attr("to_numpy")();
        return values.attr("reshape")(py::make_tuple(-1, zp::length(feature_names)));
    };
    py::object X_train = feature_array(train_data), X_test = feature_array(test_data);
    // 8. positions in place of the names
    pipeline.attr("steps").attr("__getitem__")(0).attr("__getitem__")(1).attr("feature_columns") = fpos;
    // The factory was given column names, but the arrays have none. Both the first step's object
    // and the pipeline itself hold `feature_columns`, so both are switched to positions, and this
    // has to happen before `fit`.
    pipeline.attr("feature_columns") = fpos;
    // 9. fit
    pipeline.attr("fit")(X_train);
    // 10-13. prediction, scoring parameters, scores
    const bool batch = prediction_type.is(late::AnomalyScoringPredictionType, "BATCH");
    py::object X = batch ? py::none() : X_test;
    py::object type_value = prediction_type.value();
    py::object predictions = pipeline.attr("predict")(X, py::arg("prediction_type") = type_value);
    // Set before `anomaly_score`, whose call passes neither the method nor the threshold. The
    // values are the ones the factory received.
    pipeline.attr("set_anomaly_scoring_params")(py::arg("scoring_method") = method_value,
                                                py::arg("scoring_threshold") = a["scoring_threshold"]);
    py::object scored = pipeline.attr("anomaly_score")(X, py::arg("return_threshold") = return_threshold,
                                                       py::arg("prediction_type") = type_value);
    // 14
    record["run_time"] = wall_clock() - start;
    // `scores` is kept apart because its length selects the timestamps. With a threshold
    // requested, `scored` is a pair of length 2, so measuring it directly would yield two
    // timestamps whatever the number of scores. Without one, the record has no `anomaly_threshold`
    // key.
    py::object scores = scored;
    if (zp::py_truth(return_threshold)) {
        auto [s, threshold] = zp::unpack_pair(scored);
        scores = s;
        record["anomaly_score"] = s;
        record["anomaly_threshold"] = threshold;
    } else {
        record["anomaly_score"] = scored;
    }
    record["predictions"] = predictions;
    record["lookback_win"] = lookback;
    // 15. the time texts of the last scored rows
    record["timestamps"] = last_entries(batch ? train_text : test_text, zp::length(scores));
    // 16
    record["model_summary"] = G(late::get_sklearn_str_repr)(pipeline);
    // Exactly one pipeline is built, so both counts are constants; they give the record the same
    // keys as the prediction-based run.
    record["num_pipelines_explored"] = 1;
    record["num_pipelines_finished"] = 1;
    return record;
}

}  // namespace

// The defaults are read from the module's attributes at registration, so the enumerations must
// already be in `m` when this is called. In each signature `@0`, `@1` and `@2` stand for the
// entries of its own `Defaults` list by position, so reordering that list silently changes which
// parameter gets which default.
void define_runs(py::module_ &m) {
    auto member_of = [&](const char *enumeration, const char *name) { return m.attr(enumeration).attr(name); };
    zp::def(m, "run_timeseries_deepad",
            "(train_data, test_data, feature_columns, target_columns, time_column, lookback_win=None, "
            "num_estimators=4, total_execution_time=240, execution_time_per_pipeline=-1, "
            "execution_type='single_node_random_search', dag_type=@0, observation_window=10, scoring_method=@1, "
            "scoring_threshold=10, anomaly_prediction_type=@2, n_jobs=4)",
            run_timeseries_deepad,
            "The prediction-based run: searches forecasting pipelines on the training table "
            "(`generate_tsp_models`, `total_execution_time` minutes), wraps the best one in a `PredAD` "
            "(`num_estimators` 1) or up to `num_estimators` of them in a `DeepAD`, fits it on the training rows and "
            "labels and scores the rows the prediction type selects. Returns the family-run record: 'timestamps', "
            "'model_summary', 'run_time', 'anomaly_score', 'anomaly_threshold', 'predictions', 'lookback_win', "
            "'num_pipelines_explored' and 'num_pipelines_finished' (explored pipelines whose score is not NaN). "
            "The time column must hold values that convert to integers; the given frames are not changed. "
            "`execution_time_per_pipeline` is accepted and ignored. A search that finds no candidate raises an "
            "Exception saying so. Nothing is caught.",
            zp::Defaults{member_of("TSPDAGType", "BENCHMARK_ML"), member_of("AnomalyScoringAlgorithmType", "CHISQUARE"),
                         member_of("AnomalyScoringPredictionType", "RECENT")});
    zp::def(m, "run_timeseries_relationshipAD",
            "(train_data, test_data, feature_columns, target_columns, time_column=None, lookback_win=None, "
            "observation_window=10, scoring_method=@0, scoring_threshold=10, prediction_type=@1, "
            "return_threshold=True, anomaly_estimator=@2)",
            run_timeseries_relationshipAD,
            "The relationship run: builds the `RelationshipAD` of the relationship catalogue for the value of "
            "`anomaly_estimator`, fits it on the feature columns of the training table and predicts and scores the "
            "test rows (the training rows for the BATCH prediction type). Only the IID scoring method is accepted: "
            "any other returns {'error': 'RelationshipAD requires Anomaly Scoring Method to be IID'} before anything "
            "is done. Every target column must be a feature column. Returns the family-run record; other failures "
            "are raised.",
            zp::Defaults{member_of("AnomalyScoringAlgorithmType", "IID"),
                         member_of("AnomalyScoringPredictionType", "RECENT"),
                         member_of("RelationshipADAlgorithmType", "GMM_L1")});
}

}  // namespace zentra_anomaly_job::detail
