// The failure-pattern pipeline: sensor readings and failure events of a fleet of assets
// become labelled prediction points with rolling-window features; every pair of a feature
// candidate and a model builder is cross-validated (by asset or plainly) and the best pair
// is refitted and used to predict failures.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/params.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/domain/search_subclass.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Scores pairs of a feature step and a model on tables built from sensor readings and failures.
// execute stores the prepared tables, column names and results on the Python object; for a path it
// runs special_transforms, get_x_y, prepare_cv and a scorer picked by kind_of, and choose_best
// then stores the winner. The later calls share best_estimator, a list of a (name, step) pair and
// a (name, model) pair, which fit refits and predict reads through feature_table and model_of. The
// stages therefore have to be set and execute run first; without a best_estimator, fit and predict
// raise.
const zp::LazyAttr kGroupKFold{"sklearn.model_selection", "GroupKFold"};
const zp::LazyAttr kCrossValScore{"sklearn.model_selection", "cross_val_score"};
const zp::LazyAttr kFeatureUnion{"sklearn.pipeline", "FeatureUnion"};
const zp::LazyAttr kDeepCopy{"copy", "deepcopy"};
// This resolves importlib.import_module itself. preprocessing() calls it with the module's name,
// so the import happens when a table is prepared, and Python's module cache answers the later
// calls.
const zp::LazyAttr kPreprocessing{"importlib", "import_module"};

constexpr const char *kNotExecuted = "Execute the pipeline before calling 'fit' method.";

// The nine constructor parameters have no defaults. They are held as Python objects and handed to
// pandas and the preprocessing module as they are.
struct Params {
    py::object asset_id_column, sensor_feature_columns, failure_type_column, sensor_datetime_column,
        failure_datetime_column, failure_detection_window, sensor_datetime_format, failure_datetime_format,
        prediction_interval;
    template <class D>
    static void declare(D &d) {
        d.param("asset_id_column", &Params::asset_id_column, zp::required, "Column of the asset id, in both tables.");
        d.param("sensor_feature_columns", &Params::sensor_feature_columns, zp::required,
                "Reading columns of the sensor table.");
        d.param("failure_type_column", &Params::failure_type_column, zp::required,
                "Failure-type column of the failure table; the label column of the feature table.");
        d.param("sensor_datetime_column", &Params::sensor_datetime_column, zp::required,
                "Time column of the sensor table.");
        d.param("failure_datetime_column", &Params::failure_datetime_column, zp::required,
                "Time column of the failure table.");
        d.param("failure_detection_window", &Params::failure_detection_window, zp::required,
                "Pre-failure window (a time span such as \"4D\") within which a failure labels the points before it.");
        d.param("sensor_datetime_format", &Params::sensor_datetime_format, zp::required,
                "Format of the sensor times, e.g. \"%Y-%m-%d %H:%M:%S\".");
        d.param("failure_datetime_format", &Params::failure_datetime_format, zp::required,
                "Format of the failure times.");
        d.param("prediction_interval", &Params::prediction_interval, zp::required,
                "Spacing of the prediction points (a time span such as \"1D\").");
    }
};

py::object A(py::handle self, const char *name) { return self.attr(name); }
// Plain substring search, case-sensitive and without word boundaries. header_of,
// special_transforms and kind_of all decide by it.
bool contains(const std::string &s, const char *word) { return s.find(word) != std::string::npos; }
py::object pd() { return zp::lib::pandas(); }
py::object preprocessing() { return kPreprocessing()("zentra_ts_libs.deps.drell.failure_prediction.preprocessing"); }

// ---- checks and table preparation -------------------------------------------------------------

void check_dataframe(py::object, py::object X) {
    // feature_table catches this error to accept plain arrays, so its type has to stay within
    // Exception.
    if (!zp::lib::is_data_frame(X)) zp::raise(PyExc_Exception, "Input Data is not a pandas dataframe");
}
const zp::Method kCheckFrame{"_check_dataframe_instance", "(self, X)", check_dataframe,
                             "Nothing for a data frame (or a subclass); \"Input Data is not a pandas dataframe\" "
                             "otherwise."};

void check_columns(py::object self, py::object sensor_table, py::object failure_table) {
    auto check = [](py::object table, const py::list &names, const char *text) {
        py::list have(table.attr("columns"));
        for (py::handle n : names)
            if (!have.contains(n)) {
                // The text and the column name are two separate arguments of the exception, so a
                // caller can read the name without parsing a message.
                zp::raise_instance(PyExc_Exception, py::make_tuple(text, n));
            }
    };
    // A new list is filled so that the two appends below leave the configured
    // sensor_feature_columns unchanged.
    py::list sensor;
    for (py::handle c : A(self, "sensor_feature_columns")) sensor.append(c);
    sensor.append(A(self, "asset_id_column"));
    sensor.append(A(self, "sensor_datetime_column"));
    check(sensor_table, sensor, "Sensor table is missing a column name - ");
    py::list failure;
    failure.append(A(self, "asset_id_column"));
    failure.append(A(self, "failure_datetime_column"));
    check(failure_table, failure, "Failure table is missing a column name - ");
}
const zp::Method kCheckColumns{"_check_column_names", "(self, sensor_table, failure_table)", check_columns,
                               "Both tables hold the configured columns: the sensor table first (readings, asset, "
                               "time), then the failure table (asset, time); the first missing one raises "
                               "Exception(text, name)."};

py::object parse_times(py::object column, py::object format) {
    return pd().attr("to_datetime")(column, py::arg("format") = format);
}

// Shared by both tables. Duplicates are judged on the raw time values, before parsing; incomplete
// rows go after parsing, so a time that became NaT is dropped with them. The sensor table passes
// false and keeps its rows with gaps, and special_transforms drops incomplete rows later, once the
// features are computed.
py::object preprocess(py::object table, py::object asset, py::object time, py::object format, bool drop_incomplete) {
    py::list keys;
    keys.append(asset);
    keys.append(time);
    // The copy detaches the result from the caller's table, so overwriting the time column below
    // changes this table alone.
    py::object out = table.attr("drop_duplicates")(py::arg("subset") = keys, py::arg("keep") = "first").attr("copy")();
    out[time] = parse_times(out[time], format);
    if (drop_incomplete) out = out.attr("dropna")();
    return out;
}
py::object preprocess_sensor(py::object self, py::object t) {
    return preprocess(t, A(self, "asset_id_column"), A(self, "sensor_datetime_column"), A(self, "sensor_datetime_format"),
                      false);
}
py::object preprocess_failure(py::object self, py::object t) {
    return preprocess(t, A(self, "asset_id_column"), A(self, "failure_datetime_column"),
                      A(self, "failure_datetime_format"), true);
}
const zp::Method kPreSensor{"_preprocess_sensor_table", "(self, sensor_table)", preprocess_sensor,
                            "A new table: duplicates of (asset, time) dropped (the first kept), the time column "
                            "parsed with sensor_datetime_format."};
const zp::Method kPreFailure{"_preprocess_failure_table", "(self, failure_table)", preprocess_failure,
                             "A new table: duplicates of (asset, time) dropped (the first kept), the time column "
                             "parsed with failure_datetime_format, every incomplete row dropped."};

py::object base_table(py::object self, py::object sensor_table) {
    return preprocessing().attr("generate_key_col")(sensor_table, A(self, "sensor_datetime_column"),
                                                     A(self, "asset_id_column"), A(self, "prediction_interval"));
}
// keys is the result of base_table, which therefore has to run first; prepare_tables and
// feature_table both keep that order.
py::object failure_targets(py::object self, py::object failure_table, py::object keys) {
    return preprocessing().attr("generate_failure_targets")(
        failure_table, keys, A(self, "failure_detection_window"), A(self, "asset_id_column"),
        A(self, "failure_datetime_column"), A(self, "failure_type_column"));
}
const zp::Method kBaseTable{"_prepare_base_prediction_table", "(self, sensor_table)", base_table,
                            "The prediction points: generate_key_col of the preprocessing module."};
const zp::Method kTargets{"_prepare_failure_prediction_table", "(self, failure_table, failure_keys)", failure_targets,
                          "The labelled prediction points: generate_failure_targets of the preprocessing module."};

py::tuple get_x_y(py::object self, py::object table, py::object include_groups) {
    // The names go into a new list, so the removals do not touch the table. Python's remove raises
    // ValueError for an absent name, so the label column has to exist even for unlabelled input;
    // feature_table adds a placeholder for that case.
    py::list names(table.attr("columns"));
    names.attr("remove")(A(self, "failure_type_column"));
    if (!py::bool_(include_groups)) {
        names.attr("remove")(A(self, "asset_id_column"));
        names.attr("remove")(A(self, "sensor_datetime_column"));
    }
    return py::make_tuple(table[names], table[A(self, "failure_type_column")]);
}
const zp::Method kGetXY{"_get_X_y", "(self, FPA_table, include_groups=False)", get_x_y,
                        "(features, label): every column but the label (and, unless include_groups, but the asset and "
                        "time columns), and the label column."};

// ---- prepared tables, stored in order ---------------------------------------------------------

void prepare_tables(py::object self, py::object X, py::object y) {
    // The order matters: the prediction points are made from the parsed sensor table, and the
    // labels need both the cleaned failures and the points. execute and fit overwrite these four
    // attributes, so they hold the tables of the latest such call.
    self.attr("sensorDb") = kPreSensor(self, X);
    self.attr("failureDb") = kPreFailure(self, y);
    self.attr("baseDb") = kBaseTable(self, A(self, "sensorDb"));
    self.attr("labelDb") = kTargets(self, A(self, "failureDb"), A(self, "baseDb"));
}

py::list column_names(py::object X) { return py::list(X.attr("columns")); }

// ---- the feature step and the labelled feature table ------------------------------------------

// The output names of a feature step; a union's are its members' names, member after member,
// each prefixed with the member's name and "__".
py::list feature_names(py::object step) {
    // The step's own get_feature_names wins. The walk over the members serves a FeatureUnion that
    // lacks the method.
    py::object own_names = zp::callable_attr_or_null(step, "get_feature_names");
    if (!own_names && py::isinstance(step, kFeatureUnion())) {
        py::list names;
        for (py::handle pair : step.attr("transformer_list")) {
            // A member named "a" with the names x1 and x2 yields a__x1 and a__x2. The order has to
            // follow the columns that the union stacks side by side, because special_transforms
            // uses the list as column headers.
            const std::string member = py::str(pair[py::int_(0)]).cast<std::string>();
            for (py::handle n : pair[py::int_(1)].attr("get_feature_names")())
                names.append(member + "__" + py::str(n).cast<std::string>());
        }
        return names;
    }
    // A step that is no union and lacks the method fails on the lookup here with Python's own
    // error.
    return py::list(own_names ? own_names() : step.attr("get_feature_names")());
}

// Reduces a prefixed key name to the plain name that the join needs, looking at the part between
// the first and the second "__". "stats__asset_id" gives "asset_id", and "stats__datetime__last"
// gives "datetime". "stats__x1__mean" has the middle part "x1" and comes back whole, as does a
// name without "__".
std::string header_of(const std::string &name) {
    const auto at = name.find("__");
    if (at == std::string::npos) return name;
    const std::string rest = name.substr(at + 2);
    const std::string second = rest.substr(0, rest.find("__"));
    if (contains(second, "asset_id")) return "asset_id";
    if (contains(second, "datetime")) return "datetime";
    return name;
}

py::tuple special_transforms(py::object self, py::object step, py::object sensor_table, py::object targets) {
    // fit_transform works on the passed object, which is also the one returned. The step inside
    // best_estimator is therefore refitted whenever feature_table runs, not just in fit.
    py::object out = step.attr("fit_transform")(sensor_table, targets);
    py::list headers;
    for (py::handle n : feature_names(step)) headers.append(header_of(py::str(n).cast<std::string>()));
    py::object features = pd().attr("DataFrame")(out, py::arg("columns") = headers);
    // This is loc[:, ~duplicated]. In a union, several members may bring their own key columns,
    // which header_of reduces to the same "asset_id" and "datetime"; keeping the first of each
    // makes the join keys unambiguous. PySlice_New returns a new reference, hence the steal.
    features = features.attr("loc")[py::make_tuple(
        py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)),
        features.attr("columns").attr("duplicated")().attr("__invert__")())];
    // an object array (texts beside numbers): numbers become numeric columns, so the keys
    // compare equal to the key table's and the features reach the builders as float64
    features = features.attr("infer_objects")();
    // Both sides of the join need the same time type, so times that the step returned as text are
    // parsed here. The format is fixed and does not follow sensor_datetime_format, which describes
    // the raw sensor table.
    features[py::str("datetime")] = parse_times(features[py::str("datetime")], py::str("%Y-%m-%d %H:%M:%S"));
    py::list on;
    on.append("asset_id");
    on.append("datetime");
    // The label table has to carry the literal names "asset_id" and "datetime" at this point; the
    // configured names come back in the rename below. The outer join keeps points without features
    // and features without a point. Their gaps are missing values, so dropna removes them later,
    // but they still count in the size check.
    py::object joined = targets.attr("merge")(features, py::arg("on") = on, py::arg("how") = "outer");
    // The sort fixes the row order that predict relies on to match its output with the keys. The
    // index is renumbered before dropna, so the final table can have gaps in its index.
    joined = joined.attr("sort_values")(on, py::arg("kind") = "mergesort").attr("reset_index")(py::arg("drop") = true);
    py::dict rename;
    // The first match wins, so a name holding both "asset_id" and "datetime" gets the asset name.
    // The match is by substring and covers feature columns too. For unlabelled input the label
    // column already has its configured name and needs no entry.
    for (py::handle c : joined.attr("columns")) {
        const std::string name = py::str(c).cast<std::string>();
        if (contains(name, "asset_id"))
            rename[c] = A(self, "asset_id_column");
        else if (contains(name, "datetime"))
            rename[c] = A(self, "sensor_datetime_column");
        else if (contains(name, "target_label"))
            rename[c] = A(self, "failure_type_column");
    }
    joined = joined.attr("rename")(py::arg("columns") = rename);
    const auto before = py::len(joined);
    py::object np = zp::lib::numpy();
    py::list infinite;
    infinite.append(np.attr("inf"));
    infinite.append(-np.attr("inf").cast<double>());
    // Infinities become NaN first, so that the one dropna removes them together with real gaps and
    // unmatched join rows.
    joined = joined.attr("replace")(infinite, np.attr("nan")).attr("dropna")();
    const auto after = py::len(joined);
    // The test on before avoids a division by zero for an empty join. With 100 joined rows, 59
    // survivors give 0.59 and print the message, while 60 give 0.6 and do not. It is a notice and
    // the run goes on.
    if (before > 0 && static_cast<double>(after) / static_cast<double>(before) < 0.6)
        zentra::py::import_module("sys").attr("stdout").attr("write")("size is reduced significantly\n");
    return py::make_tuple(joined, step);
}
const zp::Method kSpecial{"_specialdatatransforms", "(self, feature_transformation, sensor_table, failure_target_table)",
                          special_transforms,
                          "(labelled feature table, the fitted step): the step fitted on the sensor table, its output "
                          "joined (outer, on asset and time) to the labelled points, keys and label renamed to the "
                          "configured names, rows with a missing or infinite value dropped; rows ordered by asset, "
                          "then time."};

// Rebuilds the prediction points for new tables, runs the best path's step over them and splits
// the result. Unlike execute and fit, it works on local tables and leaves sensorDb, failureDb,
// baseDb and labelDb as they were.
py::object feature_table(py::object self, py::object X, py::object y, py::object include_groups) {
    if (A(self, "best_estimator").is_none()) zp::raise(PyExc_Exception, kNotExecuted);
    try {
        kCheckFrame(self, X);
    } catch (py::error_already_set &e) {
        // Errors outside Exception, such as KeyboardInterrupt, pass through unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        py::object names = A(self, "_X_names");
        py::object shape = zp::lib::numpy().attr("shape")(X);
        // A plain array is accepted when it can take the column names stored by the last execute
        // or fit. With four stored names, a 100 by 4 array passes, while a 100 by 3 array or a
        // one-dimensional one raises. Columns are matched by position, so their order has to be
        // the same as then.
        if (names.is_none() || py::len(shape) != 2 || shape[py::int_(1)].cast<py::ssize_t>() != py::len(names))
            zp::raise(PyExc_ValueError, "Data Dimension does not match");
        X = pd().attr("DataFrame")(X, py::arg("columns") = names);
    }
    py::object sensor = kPreSensor(self, X);
    py::object keys = kBaseTable(self, sensor);
    // The first index selects the feature pair of best_estimator and the second skips its name to
    // reach the step.
    py::object step = A(self, "best_estimator")[py::int_(0)][py::int_(1)];
    if (y.is_none()) {
        // The placeholder has to be a non-missing value: special_transforms drops rows with gaps,
        // so a missing label would empty the table. get_x_y then takes the column off, and just
        // the features are returned.
        keys[A(self, "failure_type_column")] = "?";
        py::tuple r = kSpecial(self, step, sensor, keys);
        return kGetXY(self, r[0], include_groups)[0];
    }
    try {
        kCheckFrame(self, y);
        // X is a data frame by now, even if an array came in, so its columns can be checked. A
        // failure of either check reaches the caller as the one text below, without the column
        // name.
        kCheckColumns(self, X, y);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        zp::raise(PyExc_Exception, "check input data");
    }
    py::object failures = kPreFailure(self, y);
    py::object targets = kTargets(self, failures, keys);
    py::tuple r = kSpecial(self, step, sensor, targets);
    return kGetXY(self, r[0], include_groups);
}

// ---- cross-validation -------------------------------------------------------------------------

void set_cross_validation(py::object self, py::object cv_type, py::object cv_fold) {
    // The values are stored unchecked; an unknown mode raises later, in prepare_cv, when execute
    // reaches its first path.
    self.attr("cv") = cv_type;
    self.attr("cv_fold") = cv_fold;
}

// Runs once per path, because special_transforms may drop different rows for different steps and
// the folds are row positions in that path's table.
py::object prepare_cv(py::object self, py::object table, py::object X, py::object y) {
    py::object cv = A(self, "cv");
    auto is = [&](const char *t) { return zp::py_eq(cv, py::str(t)); };
    if (is("asset")) {
        // The asset column is read from the full table because get_x_y has already removed it from
        // X. Grouping by it keeps an asset's rows from being split between training and test data.
        // scikit-learn raises when there are fewer distinct assets than folds, for example 4
        // assets with cv_fold 5.
        py::object groups = table[A(self, "asset_id_column")];
        // split returns a generator that is spent after one pass. The list lets a builder go over
        // the same folds for many candidates.
        return py::list(kGroupKFold()(py::arg("n_splits") = A(self, "cv_fold")).attr("split")(X, y, groups));
    }
    if (is("time")) zp::raise(PyExc_NotImplementedError, "Need More time");
    if (is("iid")) return A(self, "cv_fold");
    zp::raise(PyExc_Exception, "Wrong selection");
}
const zp::Method kPrepareCV{"_prepare_cross_validator", "(self, FPA_table, X, y)", prepare_cv,
                            "The folds of a path: \"asset\" the GroupKFold(cv_fold) pairs over the path's rows grouped "
                            "by asset; \"iid\" the fold count; \"time\" NotImplementedError; else \"Wrong selection\"."};

// ---- stages -----------------------------------------------------------------------------------

py::object push_roles(py::object self, py::object groups) {
    // The deep copy keeps the caller's generators free of this pipeline's roles, so they can serve
    // another pipeline with other column names.
    py::object copy = kDeepCopy()(groups);
    for (py::handle group : copy)
        for (py::handle pair : group) {
            // A role is filled in when the generator's own value is false in Python's sense, such
            // as None or an empty list. A value set on the generator takes precedence over the
            // pipeline's.
            py::object gen = pair[py::int_(1)];
            for (const char *role : {"asset_id_column", "sensor_feature_columns", "sensor_datetime_column",
                                     "sensor_datetime_format"})
                if (!py::bool_(gen.attr(role))) gen.attr("_update_param")(role, A(self, role));
        }
    return copy;
}
const zp::Method kPushRoles{"_auto_set_param_for_feature_extractor", "(self, feature_generators)", push_roles,
                            "A deep copy of the groups in which every generator received the pipeline's asset, "
                            "sensor-feature, sensor-time and time-format roles where its own is false."};

void set_stages(py::object self, py::object feature_generators, py::object model_builders) {
    py::object groups = kPushRoles(self, feature_generators);
    py::list candidates;
    for (py::handle group : groups) {
        // Two pairs named a and b become one candidate ("a+b", FeatureUnion), so their features
        // are used together. A group of one passes its pair on unchanged and is an alternative to
        // the other groups.
        if (py::len(group) > 1) {
            py::list names;
            for (py::handle pair : group) names.append(pair[py::int_(0)]);
            py::object joined = py::str("+").attr("join")(names);
            candidates.append(py::make_tuple(joined, kFeatureUnion()(py::arg("transformer_list") = group)));
        } else {
            candidates.append(group[py::int_(0)]);
        }
    }
    self.attr("feature_generators") = candidates;
    self.attr("model_builders") = model_builders;
    py::list stages;
    // Features go before models, since execute reads path[0] as the feature pair and path[1] as
    // the model pair.
    stages.append(candidates);
    stages.append(model_builders);
    A(self, "_drellgraph").attr("set_stages")(stages);
}

void check_stages(py::object self) {
    // Both attributes have to exist with the value None until set_stages runs; the constructor
    // call at the end of the module lists them for that reason.
    if (A(self, "feature_generators").is_none()) zp::raise(PyExc_Exception, "Feature Generators are not set");
    if (A(self, "model_builders").is_none()) zp::raise(PyExc_Exception, "Models Builders are not set");
}
const zp::Method kCheckStages{"_check_pipeline_stages", "(self)", check_stages,
                              "\"Feature Generators are not set\" or \"Models Builders are not set\" when a stage is "
                              "missing."};

// ---- the evaluation run -----------------------------------------------------------------------

enum class Kind { ScikitLearn, Automatic, Smart, SearchPipeline };

// By the class text, "sklearn" first; an object of the package lacking its kind's methods, and
// any other object that follows the estimator protocol, is scored as a scikit-learn estimator.
Kind kind_of(py::handle b) {
    // The text has the form "<class 'module.Name'>", so a match can come from the module path as
    // well as the class name. As the search is case-sensitive, "smart" matches a class called
    // SmartClassification just through a lower-case module path.
    const std::string text = py::str(py::type::of(b)).cast<std::string>();
    const bool estimator = zp::has_callable_attr(b, "fit") && zp::has_callable_attr(b, "get_params");
    if (contains(text, "sklearn")) return Kind::ScikitLearn;
    if (contains(text, "drell")) {
        // The tests form one chain: a text with "auto" is not tried as "smart", and an object
        // without the expected method falls through to the estimator test below.
        if (contains(text, "auto")) {
            if (zp::has_callable_attr(b, "automate")) return Kind::Automatic;
        } else if (contains(text, "smart")) {
            if (zp::has_callable_attr(b, "fit") && zp::has_callable_attr(b, "predict")) return Kind::Smart;
        } else if (zp::has_callable_attr(b, "set_cross_validation") && zp::has_callable_attr(b, "execute")) {
            return Kind::SearchPipeline;
        }
    }
    if (estimator) return Kind::ScikitLearn;
    zp::raise(PyExc_Exception, "Unknwon model for execution");
}

void choose_best(py::object self) {
    py::list scores = A(self, "best_scores");
    // With no scored path, best_score and best_estimator keep the values they had before the run.
    if (py::len(scores) == 0) return;
    py::array_t<double> v = zp::lib::numpy().attr("asarray")(scores, py::arg("dtype") = "float64");
    double m = -std::numeric_limits<double>::infinity();
    bool any = false;
    // The first score that is not NaN replaces the starting value, and later ones go through max.
    // For [NaN, 0.7, 0.9, 0.9], m ends at 0.9 and the loop below stops at index 2.
    for (py::ssize_t i = 0; i < v.size(); ++i)
        if (!std::isnan(v.data()[i])) m = any ? std::max(m, v.data()[i]) : v.data()[i], any = true;
    if (!any) return;
    // Exact comparison works because m was copied from one of these elements. NaN equals nothing,
    // so such a path cannot be picked.
    for (py::ssize_t i = 0; i < v.size(); ++i)
        if (v.data()[i] == m) {
            self.attr("best_score") = scores[static_cast<std::size_t>(i)];
            // The copy separates the winner from its entry in best_estimators, so a later fit or
            // predict does not change the recorded result of the run.
            self.attr("best_estimator") = kDeepCopy()(A(self, "best_estimators")[py::int_(i)]);
            return;
        }
}

py::tuple execute(py::object self, py::object sensorDb, py::object failureDb) {
    kCheckFrame(self, sensorDb);
    // The names are kept in the order of the sensor table so that feature_table can label a plain
    // array later.
    self.attr("_X_names") = column_names(sensorDb);
    kCheckFrame(self, failureDb);
    kCheckColumns(self, sensorDb, failureDb);
    prepare_tables(self, sensorDb, failureDb);
    // Called without arguments, this takes the defaults of the method's signature, "asset" with 5
    // folds. A mode chosen earlier is kept.
    if (A(self, "cv").is_none()) self.attr("set_cross_validation")();
    // The lists start afresh on each run. Position i in best_estimators and in best_scores has to
    // mean the same path, because choose_best finds the index in one and uses it in the other.
    self.attr("best_estimators") = py::list();
    self.attr("best_scores") = py::list();
    self.attr("number_of_combinations") = 0;
    for (py::handle path : A(self, "paths")) {
        py::object feature_pair = path[py::int_(0)], model_pair = path[py::int_(1)];
        py::object name = model_pair[py::int_(0)], builder = model_pair[py::int_(1)];
        // The prepared tables are shared by the paths, while the feature step is fitted again for
        // each. An exception from a step or a builder is not caught here and ends the run.
        py::tuple r = kSpecial(self, feature_pair[py::int_(1)], A(self, "sensorDb"), A(self, "labelDb"));
        py::object table = r[0];
        py::tuple xy = kGetXY(self, table, py::bool_(false));
        py::object X = xy[0], y = xy[1];
        py::object cv = kPrepareCV(self, table, X, y);
        py::object entry_model, score;
        py::list entry;
        entry.append(feature_pair);
        const Kind kind = kind_of(builder);
        if (kind == Kind::ScikitLearn) {
            // cross_val_score fits clones, so the builder itself stays unfitted, and a winner of
            // this kind needs fit before predict. No scorer is passed, so the estimator's own
            // score method is used; folds of 0.8, 0.9 and 0.7 give the mean 0.8.
            py::object folds = kCrossValScore()(builder, X, y, py::arg("cv") = cv);
            entry.append(model_pair);
            A(self, "best_estimators").attr("append")(entry);
            score = folds.attr("mean")();
        } else {
            // each path searches with its own copy of the builder, so no entry holds a later path's state
            py::object b = kDeepCopy()(builder);
            if (kind == Kind::SearchPipeline) {
                // cv is either the list of index pairs or the fold count, handed over as the
                // cross-validation type. execute has to return the estimator first and its score
                // second, the order this class uses too.
                b.attr("set_cross_validation")(cv);
                py::object res = b.attr("execute")(X, y);
                entry.append(py::make_tuple(name, res[py::int_(0)]));
                A(self, "best_estimators").attr("append")(entry);
                score = res[py::int_(1)];
            } else {
                // The other two kinds take their folds as a plain attribute, which has to be set
                // before the search starts.
                b.attr("cv") = cv;
                if (kind == Kind::Automatic) {
                    py::object res = b.attr("automate")(X, y);
                    entry.append(py::make_tuple(name, res[py::int_(0)]));
                    A(self, "best_estimators").attr("append")(entry);
                    score = res[py::int_(1)];
                } else {
                    // The entry keeps the builder copy itself as the model, while the score is
                    // asked from the object that fit returned.
                    py::object res = b.attr("fit")(X, y);
                    entry.append(py::make_tuple(name, b));
                    A(self, "best_estimators").attr("append")(entry);
                    score = res.attr("get_best_score")();
                }
            }
        }
        A(self, "best_scores").attr("append")(score);
        self.attr("number_of_combinations") = A(self, "number_of_combinations") + py::int_(1);
    }
    choose_best(self);
    return py::make_tuple(A(self, "best_estimator"), A(self, "best_score"));
}

// ---- fitting and prediction -------------------------------------------------------------------

py::object fit(py::object self, py::object X, py::object y) {
    if (A(self, "best_estimator").is_none()) zp::raise(PyExc_Exception, kNotExecuted);
    kCheckFrame(self, X);
    // Stored again, because the tables given to fit may have other columns than those of execute;
    // later plain arrays are matched against these.
    self.attr("_X_names") = column_names(X);
    kCheckFrame(self, y);
    kCheckColumns(self, X, y);
    prepare_tables(self, X, y);
    py::object best = A(self, "best_estimator");
    py::object feature_pair = best[py::int_(0)], model_pair = best[py::int_(1)];
    py::tuple r = kSpecial(self, feature_pair[py::int_(1)], A(self, "sensorDb"), A(self, "labelDb"));
    // A new pair is built around the returned step, with the old name. The list made below repeats
    // the layout of the entries from execute, on which model_of and feature_table depend.
    py::tuple new_pair = py::make_tuple(feature_pair[py::int_(0)], r[1]);
    py::tuple xy = kGetXY(self, r[0], py::bool_(false));
    // The model is fitted in place. If this raises, best_estimator still refers to the old list,
    // but its step has already been refitted on the new data.
    model_pair[py::int_(1)].attr("fit")(xy[0], xy[1]);
    py::list path;
    path.append(new_pair);
    path.append(model_pair);
    self.attr("best_estimator") = path;
    return path;
}

// Index 1 is the model pair and the second 1 skips its name. feature_table runs before this in
// both prediction methods and raises if there is no best path.
py::object model_of(py::object self) { return A(self, "best_estimator")[py::int_(1)][py::int_(1)]; }

py::object predict(py::object self, py::object X) {
    py::object features = feature_table(self, X, py::none(), py::bool_(false));
    return model_of(self).attr("predict")(features);
}
// The model has to offer predict_proba itself; for one without it, the attribute lookup fails
// after the features have been built.
py::object predict_proba(py::object self, py::object X) {
    py::object features = feature_table(self, X, py::none(), py::bool_(false));
    return model_of(self).attr("predict_proba")(features);
}

// The refusal of a method of the base pipeline that this class does not offer.
std::string not_for_this_class(const char *what) {
    return std::string(what) +
           " does not apply to FailurePatternAnalysisPipeline: use execute, fit and predict with a sensor table and a "
           "failure table";
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The failure-pattern pipeline over sensor and failure tables.";
    // The base class is needed to create the derived one, so it is imported while this module
    // loads; if that import fails, so does this one.
    py::object core = zp::import_attr("zentra_ts_libs.deps.drell.pipeline.search_pipeline_core", "DRELLPipeline");
    zp::ClassBuilder c(
        m, "FailurePatternAnalysisPipeline", {core},
        "Failure Prediction Analysis (FPA) is a solution template for building machine-learning models that predict "
        "imminent failures from the time-series data of heavy industry. Feature engineering and extraction happen "
        "inside the pipeline, which saves code in notebooks and workflows and avoids human errors; the pipeline can "
        "serve as a re-training pipeline in automated processes, which is not possible when feature extraction and "
        "estimator selection are separate. It accepts the sensor and failure tables as they are, without a merged "
        "table prepared beforehand. Several feature generators, and lists of scikit-learn estimators or drell "
        "pipelines including smart classification, can serve as its stages.\n\n"
        "Example:\n"
        "    fpa = FailurePatternAnalysisPipeline(asset_id_column=\"asset_id\", sensor_feature_columns=[\"x1\", "
        "\"x2\"], failure_type_column=\"failure_id\", sensor_datetime_column=\"datetime\", "
        "failure_datetime_column=\"failuredate\", failure_detection_window=\"4D\", sensor_datetime_format=\"%Y-%m-%d "
        "%H:%M:%S\", failure_datetime_format=\"%Y-%m-%d %H:%M:%S\", prediction_interval=\"1D\")\n"
        "    generator = SimpleSummaryStats(rolling_window_size=\"6D\")\n"
        "    builder = SmartClassification(scoring=\"average_precision\", total_execution_time=1)\n"
        "    fpa.set_stages([[(\"SimpleSummary\", generator)]], [(\"smart_classification\", builder)])\n"
        "    fpa.set_cross_validation(\"iid\")\n"
        "    fpa.execute(sensor_table, failure_table)\n\n"
        "Each path searches with its own copy of a shared model builder, and scores of different builder kinds are "
        "compared as they are. fit returns the refitted best path, not the pipeline. The feature step is fitted anew "
        "on every call, at prediction time too.");
    // These four attributes are tested for None before a method here may have set them: the two
    // stages in check_stages, cv in execute and _X_names in feature_table.
    c.init<Params>(zp::search_core_init(core, {"feature_generators", "model_builders", "cv", "_X_names"}));
    c.def(kCheckFrame);
    c.def("execute", "(self, sensorDb, failureDb)", execute,
          "Prepares both tables once, scores every path on its labelled feature table with the path's folds, keeps "
          "the best path (a deep copy, highest score, the earliest on ties; NaN ignored) and returns (best_estimator, "
          "best_score).");
    c.def("set_cross_validation", "(self, cv_type='asset', cv_fold=5)", set_cross_validation,
          "The cross-validation mode (\"asset\", \"iid\"; \"time\" is not implemented) and fold count.");
    c.def(kPrepareCV);
    c.def("set_stages", "(self, feature_generators, model_builders)", set_stages,
          "Groups of (name, generator) pairs (a group of several becomes one FeatureUnion named a+b) and (name, "
          "builder) pairs; the generators are deep copies that received the pipeline's sensor roles.");
    c.def(kPushRoles);
    // The base class's function is called through core with self passed by hand. Going through
    // self.create_graph would reach this override again and recurse.
    c.def("create_graph", "(self)", [core](py::object self) {
        kCheckStages(self);
        return core.attr("create_graph")(self);
    }, "Checks both stages, then draws the path graph.");
    c.def(kCheckStages);
    c.def("fit", "(self, X, y)", fit,
          "Prepares the sensor table X and the failure table y, refits the best path's feature step and model on "
          "them and returns the new best_estimator list (not the pipeline).");
    c.def("predict", "(self, X)", predict,
          "The model's labels of the feature rows of X, one per surviving prediction point, ordered by asset then "
          "time (get_feature_engineered_table(X, include_groups=True) gives their keys in that order).");
    c.def("predict_proba", "(self, X)", predict_proba,
          "The model's class probabilities of the same rows as predict, every class column.");
    c.def(kCheckColumns);
    c.def(kPreSensor);
    c.def(kPreFailure);
    c.def(kBaseTable);
    c.def(kTargets);
    c.def(kGetXY);
    c.def(kSpecial);
    c.def("get_feature_engineered_table", "(self, X, y=None, include_groups=False)", feature_table,
          "The feature table of new tables with the best path's feature step: the features alone without y, "
          "(features, labels) with y.");
    // Defined here so that a call stops with a message naming the methods to use instead of
    // reaching an inherited one.
    c.def("score", "(self, X, y=None)", [](py::object, py::object, py::object) -> py::object {
        zp::raise(PyExc_TypeError, not_for_this_class("score"));
    }, "Not available on this class (TypeError).");
    c.def("execute_async", "(self, *args, **kwargs)", [](py::object, py::args, py::kwargs) -> py::object {
        zp::raise(PyExc_TypeError, not_for_this_class("execute_async"));
    }, "Not available on this class (TypeError).");
    c.finish();
}
