// The anomaly job: its limits and default time format, the names its runs use, and one run
// function per detection family.
//
// Every name the module binds at load is read back from the module namespace at each call
// (zp::Globals), as the module's own code would read a global, so a caller or a test that
// replaces one on the module is the one the runs see.  Those names are the table
// `zentra_anomaly_job::late` (anomaly_run_driver/anomaly_job.hpp).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "anomaly_run_driver/anomaly_job.hpp"
#include "zentra/py/import_waits.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Sets up the driver module of the anomaly job and runs its window-based and reconstruction-based
// detections. Loading binds the imported names and the constants, then defines the functions,
// whose defaults are members of enumerations bound before. A run turns its tables into time texts,
// column positions and float matrices, gets a pipeline from a catalogue function and hands both to
// score_and_report, which fits, predicts and scores under a DetectorLock and fills the result
// dictionary. G reads the module's names at call time, so it must be bound before a run starts.
zp::Globals G;
namespace late = zentra_anomaly_job::late;
using zentra_anomaly_job::detail::Member;

// The documentation text of run_timeseries_reconstructAD quotes this message, so the two have to
// change together.
constexpr const char *kCnnMismatch = "Lookback window not compatible with input dim of CNN";

// The names of the job's stages load when a job (or a star import) first reads them, so that
// importing the module (for its command line's --help, say) loads no library that only a job needs;
// the enumerations of the options, which its parser reads, load with the module.
void bind_names(py::module_ &m) {
    // Bound at once and before any function is defined, because the definitions read enumeration
    // members from the module for their default arguments, such as
    // AnomalyScoringPredictionType.RECENT in define_runs.
    zp::import_names(m, "zentra_ts_libs.deps.drell.time_series.utils.types",
                     {"AnomalyExecutionModeType", "AnomalyExecutionModeAction", "AnomalyAlgorithmType",
                      "AnomalyAlgoAction", "TSPDAGType", "DagAction", "AnomalyScoringAlgorithmType",
                      "AnomalyScoringAlgoAction", "AnomalyScoringPredictionType", "PredTypeAction",
                      "WindowADAlgorithmType", "AnomalyEstimatorAction", "ReconstructADAlgorithmType",
                      "RelationshipADAlgorithmType", "lookback_win_type"});
    zp::import_names(m, "collections", {"Counter"});
    // Each stage module is found at load (a missing one makes the load fail) and imported at the
    // first read of its name; the stages are in the module's star import, the type test not.
    using Lazy = zp::LazyGlobal;
    // The one name serves twice: as the attribute on this module and as the attribute looked up in
    // the source module. A stage that a function reads through G also needs its entry in the
    // `late` table.
    auto stage = [](const char *name, const char *module) { return Lazy(name, module, name).exported().found_at_load(); };
    zp::lazy_globals(
        m, {stage("intelligent_lookback_window", "zentra_ts_libs.deps.drell.time_series.utils.lookback"),
            stage("get_windowad_anomaly_estimator", "zentra_ts_libs.deps.drell.time_series.utils.window_detector_catalog"),
            stage("generate_tsp_models", "zentra_ts_libs.deps.drell.time_series.utils.prediction_detector_catalog"),
            stage("get_reconstructad_anomaly_estimator",
                  "zentra_ts_libs.deps.drell.time_series.utils.reconstruction_detector_catalog"),
            stage("get_relationshipad_anomaly_estimator",
                  "zentra_ts_libs.deps.drell.time_series.utils.relationship_detector_catalog"),
            stage("is_present", "zentra_ts_libs.deps.drell.utils.data_split_tools"),
            stage("Translation_residual_detector",
                  "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.translation_residual_detector"),
            stage("PredAD", "zentra_ts_libs.deps.drell.time_series.pipeline"),
            stage("DeepAD", "zentra_ts_libs.deps.drell.time_series.pipeline"),
            stage("DataStationarizer", "zentra_ts_libs.deps.drell.preprocessing.transformer"),
            stage("train_test_split", "sklearn.model_selection"),
            // pandas loads on the first read of its type test
            Lazy("is_numeric_dtype", "pandas.api.types", "is_numeric_dtype").found_at_load()});
}

// These are module attributes and not C++ constants because the job looks them up through `late`
// at call time. Renaming one here without its `late` entry breaks that lookup when a job runs, not
// at compile time.
void set_constants(py::module_ &m) {
    m.attr("MAX_DATA_SIZE") = 50000;
    m.attr("MAX_COLUMN_SIZE") = 100;
    m.attr("MAX_MISSING_VALUES_RATIO") = 0.1;
    m.attr("MIN_DATA_SIZE") = 50;
    m.attr("OBSERVATION_WINDOW_SIZE") = 0.1;
    m.attr("UNIFORM_SAMPLING_THRESHOLD") = 0.9;
    // The file runner's signature and its -tf option spell out the same pattern themselves, so a
    // change here does not reach their defaults.
    m.attr("DEFAULT_TIME_FORMAT") = "%Y-%m-%d %H:%M:%S";
}

// ------------------------------------------------------------------ shared detectors

// One lock per catalogue detector object: a run holds it from its fit to its last score, so
// runs on other threads that share the detector wait instead of refitting it under each other.
// The catalogue objects live as long as the process, so their addresses stay theirs.
class DetectorLock {
public:
    // Blocks until the detector is free. The lock is found by object identity, so two runs wait
    // for each other only when they hold the very same Python object; equal but separate detectors
    // run side by side.
    explicit DetectorLock(py::handle detector) {
        std::shared_ptr<zp::OwnedLock> held;
        {
            std::lock_guard<std::mutex> g(registry_mutex());
            // operator[] creates an empty slot for a detector seen for the first time, and the
            // next line fills it. Both happen under the registry mutex, so two first runs cannot
            // create two locks for one detector.
            auto &slot = registry()[detector.ptr()];
            if (!slot) slot = std::make_shared<zp::OwnedLock>();
            held = slot;
        }
        // Taken after the registry mutex is released: a run may wait here for the whole fit of
        // another, and holding the registry meanwhile would stop runs on unrelated detectors too.
        held->lock();
        held_ = std::move(held);
    }
    // Runs on every way out of the holding scope, so a fit or a score that raises does not leave
    // the other runs waiting.
    ~DetectorLock() { held_->unlock(); }
    DetectorLock(const DetectorLock &) = delete;
    DetectorLock &operator=(const DetectorLock &) = delete;

private:
    static std::mutex &registry_mutex() {
        static std::mutex mu;
        return mu;
    }
    // Allocated once and never deleted, so the map stays usable while static objects are destroyed
    // at exit. Entries are not removed either; a new detector at the address of a freed one would
    // merely take over its lock.
    static std::map<PyObject *, std::shared_ptr<zp::OwnedLock>> &registry() {
        static auto *r = new std::map<PyObject *, std::shared_ptr<zp::OwnedLock>>();
        return *r;
    }
    std::shared_ptr<zp::OwnedLock> held_;
};

// ------------------------------------------------------------------ the runs

double now_seconds() {
    using namespace std::chrono;
    // A double, so fractions of a second are kept; the runs use only the difference of two
    // readings.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The text of every time value of `table`, in row order.
py::list time_texts(py::object table, py::object time_column) {
    py::list out;
    // Each row gives one text, a missing time included, so the list has the length of the table.
    // score_and_report relies on this when it counts back from the last row.
    for (py::handle v : table[time_column].attr("tolist")()) out.append(py::str(v));
    return out;
}

// The positions of `names` in `columns` (first occurrence; ValueError for a missing name).
py::list positions_in(py::object columns, py::object names) {
    py::list cols(columns), out;
    // With columns a, b, c the names c, a give [2, 0]. Both arguments must be sequences of names:
    // a bare text would be walked letter by letter.
    for (py::handle name : names) out.append(cols.attr("index")(name));
    return out;
}

// The feature columns of `table` as a float64 (rows, features) matrix.
py::object feature_matrix(py::object table, py::object feature_columns) {
    py::object np = zp::lib::numpy();
    py::object values = np.attr("asarray")(table[py::list(feature_columns)], np.attr("float64"));
    // Fixes the shape at two dimensions with one column per feature, so the positions made by
    // prepare can index it.
    return values.attr("reshape")(-1, zp::length(feature_columns));
}

// Carries what prepare derives from the tables to score_and_report. prepare leaves `train` and
// `test` as null objects; the run must fill both before it passes the struct on.
struct RunInput {
    py::list train_times, test_times;
    py::object time_position, target_positions, feature_positions;
    py::object train, test;
};

RunInput prepare(py::object train_data, py::object test_data, py::object time_column, py::object feature_columns,
                 py::object target_columns) {
    RunInput in;
    in.train_times = zp::import_attr("copy", "deepcopy")(time_texts(train_data, time_column));
    in.test_times = time_texts(test_data, time_column);
    // Counted among all columns of the training table, unlike the two position lists below, which
    // count within the feature columns.
    in.time_position = py::list(train_data.attr("columns")).attr("index")(time_column);
    // The matrices hold only the feature columns, in their given order, so targets are counted
    // there: features a, b, c with target c give [2]. A target that is not also a feature raises
    // ValueError.
    in.target_positions = positions_in(feature_columns, target_columns);
    in.feature_positions = positions_in(feature_columns, feature_columns);
    return in;
}

// Steps 10 to 19 of both runs: labels, scores, time stamps and the summary.
py::dict score_and_report(py::object pipeline, RunInput &in, py::dict result, double start, py::object lookback_win,
                          py::object scoring_method, py::object scoring_threshold, py::object prediction_type,
                          py::object return_threshold, py::handle detector, bool cnn, bool replace_step) {
    const Member prediction{prediction_type}, scoring{scoring_method};
    py::object predictions, anomalies;
    // BATCH hands None to the pipeline in place of the test matrix, and the scores are then those
    // of the training rows. The choice of time stamps below follows the same flag.
    const bool no_data = prediction.is(late::AnomalyScoringPredictionType, "BATCH");
    py::object X = no_data ? py::none().cast<py::object>() : in.test;
    {
        // Fit, predict and both scoring calls stay in this one scope, because another run
        // refitting the shared detector between them would give scores from a model this run did
        // not train.
        DetectorLock hold(detector);
        if (cnn) {
            try {
                pipeline.attr("fit")(in.train);
            } catch (py::error_already_set &e) {
                // KeyboardInterrupt and SystemExit do not derive from Exception and pass through
                // unchanged. Everything else gets the look-back message, with the original error
                // chained to it, so the cause shows the real reason.
                if (!e.matches(PyExc_Exception)) throw;
                zp::raise_from(e, PyExc_Exception, kCnnMismatch);
            }
        } else {
            pipeline.attr("fit")(in.train);
        }
        predictions = pipeline.attr("predict")(X, py::arg("prediction_type") = prediction.value());
        pipeline.attr("set_anomaly_scoring_params")(py::arg("scoring_method") = scoring.value(),
                                                    py::arg("scoring_threshold") = scoring_threshold);
        anomalies = pipeline.attr("anomaly_score")(X, py::arg("return_threshold") = return_threshold,
                                                   py::arg("prediction_type") = prediction.value());
    }
    // Counted from the start of the run function, so it includes preparing the data, building the
    // pipeline and any wait for the detector lock, but not the summary below.
    result["run_time"] = now_seconds() - start;
    // With the threshold requested, anomaly_score answers with scores and threshold, taken apart
    // here. Without it the whole answer is the scores, and the result has no "anomaly_threshold"
    // key.
    if (zp::py_truth(return_threshold)) {
        result["anomaly_score"] = anomalies[py::int_(0)];
        result["anomaly_threshold"] = anomalies[py::int_(1)];
    } else {
        result["anomaly_score"] = anomalies;
    }
    result["predictions"] = predictions;
    result["lookback_win"] = lookback_win;

    const std::string pred_name = prediction.name();
    const std::string scoring_name = scoring.name();
    py::list chosen;
    // Contextual scoring with SLIDING or RECENT draws its stamps from the training rows followed
    // by the test rows. Other types take the test rows alone, and BATCH the training rows.
    if ((pred_name == "SLIDING" || pred_name == "RECENT") && scoring_name == "CONTEXTUAL_ANOMALY" && !no_data) {
        for (py::handle t : in.train_times) chosen.append(t);
        for (py::handle t : in.test_times) chosen.append(t);
    } else if (!no_data) {
        chosen = in.test_times;
    } else {
        chosen = in.train_times;
    }
    const py::ssize_t n = zp::length(result["anomaly_score"]);
    const py::ssize_t total = static_cast<py::ssize_t>(py::len(chosen));
    // The scores are matched to the last rows, as the first rows may have no full window. With 100
    // times and 91 scores the stamps are those of positions 9 to 99; with 120 scores all 100 times
    // are used, and the stamps are fewer than the scores.
    const py::ssize_t k = std::min(n, total);
    py::list stamps;
    for (py::ssize_t i = total - k; i < total; ++i) stamps.append(chosen[i]);
    result["timestamps"] = stamps;

    if (replace_step) {
        // Must come after the last score: the estimator in step 1 is replaced by its text, so the
        // pipeline can no longer fit or predict with it. The step keeps its name.
        py::object steps = pipeline.attr("steps");
        py::object step = steps[py::int_(1)];
        steps[py::int_(1)] = py::make_tuple(step[py::int_(0)], py::str(step[py::int_(1)]));
    }
    result["model_summary"] = G(late::get_sklearn_str_repr)(pipeline);
    result["num_pipelines_explored"] = 1;
    result["num_pipelines_finished"] = 1;
    return result;
}

py::dict run_timeseries_windowad(py::object train_data, py::object test_data, py::object time_column,
                                 py::object feature_columns, py::object target_columns, py::object lookback_win,
                                 py::object observation_window, py::object scoring_method,
                                 py::object scoring_threshold, py::object prediction_type,
                                 py::object return_threshold, py::object anomaly_estimator,
                                 py::object data_stationarizer) {
    py::dict result;
    const double start = now_seconds();
    RunInput in = prepare(train_data, test_data, time_column, feature_columns, target_columns);
    // The pipeline keeps the last training windows, so a test part shorter than the look-back
    // still has full windows.
    py::object pipeline = G(late::get_windowad_anomaly_estimator)(
        py::arg("anomaly_estimator") = Member{anomaly_estimator}.value(), py::arg("lookback_win") = lookback_win,
        py::arg("target_columns") = in.target_positions, py::arg("time_column") = in.time_position,
        py::arg("scoring_method") = Member{scoring_method}.value(), py::arg("observation_window") = observation_window,
        py::arg("scoring_threshold") = scoring_threshold, py::arg("store_lookback_history") = true);
    pipeline.attr("lookback_win") = lookback_win;
    in.train = feature_matrix(train_data, feature_columns);
    in.test = feature_matrix(test_data, feature_columns);

    // The test matrix is not transformed, so stationarizing is limited to BATCH, the one type that
    // does not use it. For the other types both matrices stay on the same scale.
    if (zp::py_truth(data_stationarizer) &&
        Member{prediction_type}.is(late::AnomalyScoringPredictionType, "BATCH")) {
        py::object ds = G(late::DataStationarizer)(py::arg("feature_columns") = in.feature_positions,
                                               py::arg("target_columns") = in.target_positions);
        py::object transformed = ds.attr("fit_transform")(in.train, py::arg("y") = py::none());
        if (zp::length(transformed) != zp::length(in.train))
            in.train = zp::lib::numpy().attr("insert")(transformed, 0, transformed[py::int_(0)], py::arg("axis") = 0);
    }
    // Each step is a (name, object) pair. The lock belongs to the learner inside the third step,
    // since that is what runs share, and not to the pipeline built for this call. A catalogue that
    // orders its steps differently needs this index changed.
    py::object detector = pipeline.attr("steps")[py::int_(2)][py::int_(1)].attr("base_learner");
    return score_and_report(pipeline, in, result, start, lookback_win, scoring_method, scoring_threshold,
                            prediction_type, return_threshold, detector, false, false);
}

// The time column comes after the targets here but before the features in the window run. All
// parameters are py::object, so the compiler does not notice a swapped pair.
py::dict run_timeseries_reconstructAD(py::object train_data, py::object test_data, py::object feature_columns,
                                      py::object target_columns, py::object time_column, py::object lookback_win,
                                      py::object observation_window, py::object scoring_method,
                                      py::object scoring_threshold, py::object prediction_type,
                                      py::object return_threshold, py::object anomaly_estimator) {
    py::dict result;
    const double start = now_seconds();
    RunInput in = prepare(train_data, test_data, time_column, feature_columns, target_columns);
    py::object pipeline = G(late::get_reconstructad_anomaly_estimator)(
        py::arg("feature_columns") = in.feature_positions, py::arg("anomaly_estimator") = Member{anomaly_estimator}.value(),
        py::arg("lookback_win") = lookback_win, py::arg("target_columns") = in.target_positions,
        py::arg("time_column") = in.time_position, py::arg("scoring_method") = Member{scoring_method}.value(),
        py::arg("observation_window") = observation_window, py::arg("scoring_threshold") = scoring_threshold,
        py::arg("store_lookback_history") = true);
    pipeline.attr("lookback_win") = lookback_win;
    in.train = feature_matrix(train_data, feature_columns);
    in.test = feature_matrix(test_data, feature_columns);
    const bool cnn = Member{anomaly_estimator}.is(late::ReconstructADAlgorithmType, "CNN");
    // Here the second step's object is itself the detector. score_and_report later turns that same
    // step into text, which the `true` at the end of the call asks for.
    py::object detector = pipeline.attr("steps")[py::int_(1)][py::int_(1)];
    return score_and_report(pipeline, in, result, start, lookback_win, scoring_method, scoring_threshold,
                            prediction_type, return_threshold, detector, cnn, true);
}

// "[" + str(step) + "," per step + "]", without newlines, tabs and blanks.
std::string get_sklearn_str_repr(py::object sk_pipeline) {
    std::string text = "[";
    for (py::handle step : sk_pipeline.attr("steps")) text += py::str(step).cast<std::string>() + ",";
    text += "]";
    std::string out;
    out.reserve(text.size());
    // Blanks inside a step's own text go too: one step ('a', 1) gives "[('a',1),]", with its
    // trailing comma, and no steps give "[]". Filtering bytes is sound for UTF-8, where these
    // three never occur inside a longer character.
    for (char c : text)
        if (c != '\n' && c != '\t' && c != ' ') out.push_back(c);
    return out;
}

// The enumeration members are read once, at load, so replacing an enumeration on the module later
// leaves these defaults as they are. @0, @1 and @2 stand for the entries of zp::Defaults in order,
// and each signature text must list its parameters in the order of the C++ function.
void define_runs(py::module_ &m) {
    py::object scoring = m.attr("AnomalyScoringAlgorithmType"), prediction = m.attr("AnomalyScoringPredictionType");
    zp::def(m, "run_timeseries_windowad",
            "(train_data, test_data, time_column, feature_columns, target_columns, lookback_win=None, "
            "observation_window=10, scoring_method=@0, scoring_threshold=10, prediction_type=@1, "
            "return_threshold=True, anomaly_estimator=@2, data_stationarizer=True)",
            run_timeseries_windowad,
            "One window-based detection: the catalogue's WindowAD for `anomaly_estimator`, fitted on the training "
            "table's feature matrix (stationarized first for the batch prediction type when `data_stationarizer` "
            "is true), labels and scores of the test matrix (of the training rows for BATCH), and the partial "
            "result dictionary: \"run_time\", \"anomaly_score\", \"anomaly_threshold\" (when "
            "`return_threshold`), \"predictions\", \"lookback_win\", \"timestamps\" (aligned with the scores "
            "from the end), \"model_summary\", \"num_pipelines_explored\" and \"num_pipelines_finished\". The "
            "pipeline keeps look-back history. Runs sharing a catalogue detector wait for each other from fit to "
            "last score.",
            zp::Defaults{scoring.attr("CHISQUARE"), prediction.attr("RECENT"),
                         m.attr("WindowADAlgorithmType").attr("ISOLATION_FOREST")});
    zp::def(m, "run_timeseries_reconstructAD",
            "(train_data, test_data, feature_columns, target_columns, time_column=None, lookback_win=None, "
            "observation_window=10, scoring_method=@0, scoring_threshold=10, prediction_type=@1, "
            "return_threshold=True, anomaly_estimator=@2)",
            run_timeseries_reconstructAD,
            "One reconstruction-based detection, as the window run without stationarizing: the catalogue's "
            "ReconstructAD for `anomaly_estimator` (keeping look-back history), fitted, labelled and scored; the "
            "summary shows the autoencoder step as its text. Any ordinary failure of the convolutional "
            "autoencoder's fit raises Exception \"Lookback window not compatible with input dim of CNN\" from "
            "it.",
            zp::Defaults{scoring.attr("CHISQUARE"), prediction.attr("RECENT"),
                         m.attr("ReconstructADAlgorithmType").attr("DNN_AE")});
    zp::def(m, "get_sklearn_str_repr", "(sk_pipeline)", get_sklearn_str_repr,
            "\"[\" + str(step) + \",\" for every step of `sk_pipeline.steps` + \"]\", with every newline, tab and "
            "blank removed.");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The anomaly job: limits, option defaults and the detection runs of every family.";
    G.bind(m);
    // Has to precede the two definition steps, which read the enumerations from the module.
    bind_names(m);
    set_constants(m);
    // The job runner's functions (the parts folder anomaly_run_driver/) are defined here, before the runs.
    zentra_anomaly_job::add_job_functions(m);
    // This is the function of the unnamed namespace above; add_job_functions calls another
    // define_runs, in zentra_anomaly_job::detail.
    define_runs(m);
}
