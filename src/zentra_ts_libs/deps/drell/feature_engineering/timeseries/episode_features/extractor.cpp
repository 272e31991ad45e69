// The episode feature extractor: construction and settings, the transform path, and the six
// group extractors.
#include <string>
#include <vector>

#include "episode_features.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace episode_features {

namespace {

// Defines a scikit-learn style transformer and six subclasses that differ in their calculator
// settings. Construction runs derive, which settles fc_params and the two run file paths as
// attributes of the Python object. transform checks its input and goes through _transform, the
// frame or dictionary form and _tsfresh_apply to extract_features, then verifies the episode order
// and cleans the values. The Python attributes are the shared state and are read again after steps
// a subclass may override. The base class must be defined before the groups, which take it from
// the module.
constexpr const char *kTools = "zentra_ts_libs.deps.drell.utils.episode_feature_tools";
constexpr const char *kNotSet = " parameter not set in the TSFreshFeatureExtractor object";

// extract_features, the logger and the presets are looked up in the module when a call needs them,
// so they must be there by then; define_extractors itself imports just the names listed for
// kTools.
zp::Globals G;

// These are used with two pairs of parentheses: the first fetches the Python function, the second
// calls it.
const zp::LazyAttr kGetcwd{"os", "getcwd"};
const zp::LazyAttr kRealpath{"os.path", "realpath"};
const zp::LazyAttr kJoin{"os.path", "join"};
const zp::LazyAttr kBasename{"os.path", "basename"};
const zp::LazyAttr kWarn{"warnings", "warn"};

// Every value is kept as given: the column names are any labels, the path and the suffix are
// handed to os.path and to `+`, and `n_jobs` to `extract_features`.
struct ExtractorParams {
    py::object episode_id, episode_data_column, time_id, features_to_exclude, intermediate_feature_extraction,
        intermediate_result_path, n_jobs, distributor, save_suffix;
    // `between` declares what comes after `features_to_exclude` in a class's own signature.
    template <class D, class Between>
    static void declare(D &d, Between between) {
        // The order of these calls sets the order of the parameters, so moving one changes what
        // positional arguments mean.
        d.param("episode_id", &ExtractorParams::episode_id, nullptr, "Name of the column of X that holds each episode's id.");
        d.param("episode_data_column", &ExtractorParams::episode_data_column, nullptr,
                "Name of the column of X whose cells hold the episodes' data: a data frame of observations or a "
                "dictionary from attribute to a dictionary from time to value.");
        d.param("time_id", &ExtractorParams::time_id, nullptr, "Name of the time column inside an episode's data frame.");
        d.param("features_to_exclude", &ExtractorParams::features_to_exclude, nullptr,
                "Words whose calculators `exclude_fc_params` removes (None becomes a new empty list); applied only "
                "when `exclude_fc_params` is called.");
        between(d);
        d.param("intermediate_feature_extraction", &ExtractorParams::intermediate_feature_extraction, false,
                "Run the extraction once per calculator setting and rewrite the two run files after each.");
        d.param("intermediate_result_path", &ExtractorParams::intermediate_result_path, nullptr,
                "Directory of the run files (None: the working directory at construction; it need not exist).");
        d.param("n_jobs", &ExtractorParams::n_jobs, 2, "Handed to `extract_features` (which starts no workers of its own).");
        d.param("distributor", &ExtractorParams::distributor, nullptr, "Kept so that it can be read back; not used.");
        d.param("save_suffix", &ExtractorParams::save_suffix, "", "Text put into both run file names (only its last path component counts).");
    }
};
// TSFreshFeatureExtractor also takes `settings` (applied by its constructor).
struct FullParams : ExtractorParams {
    // Lives outside the shared struct because the group extractors set `settings` themselves and
    // do not accept it as an argument.
    py::object settings;
    template <class D>
    static void declare(D &d) {
        ExtractorParams::declare(d, [](D &in) {
            in.param("settings", &FullParams::settings, "efficient",
                     "'minimal', 'efficient', 'comprehensive' or a calculator settings dictionary, which becomes "
                     "`fc_params` itself (not a copy).");
        });
    }
};
// The group extractors: the parameters every extractor holds, so the shared methods read
// this view (`settings` is an attribute of theirs, not a parameter).
struct GroupParams : ExtractorParams {
    template <class D>
    static void declare(D &d) { ExtractorParams::declare(d, [](D &) {}); }
};
// Returns a snapshot: attributes assigned to `self` afterwards do not show in a struct already
// read. Methods call it again after anything that may have changed the object. It serves the full
// extractor too, whose `settings` is simply left out.
ExtractorParams params_of(py::handle self) { return zp::read<GroupParams>(self); }

// Calls the preset class each time, so extractors do not share a settings object and deleting keys
// from one leaves the others alone.
py::object preset(const char *name) { return G(name)(); }

void raise_exception(const char *text) { zp::raise(PyExc_Exception, text); }

// Dictionaries are tested first and stored as they are; dict subclasses pass too. Text must match
// one of three names exactly, so "Minimal" raises.
py::object set_fc_params(py::object self, py::object settings_type) {
    if (PyDict_Check(settings_type.ptr())) {
        self.attr("fc_params") = settings_type;
        return py::none();
    }
    if (PyUnicode_Check(settings_type.ptr())) {
        const std::string s = settings_type.cast<std::string>();
        if (s == "minimal") self.attr("fc_params") = preset("MinimalFCParameters");
        else if (s == "efficient") self.attr("fc_params") = preset("EfficientFCParameters");
        else if (s == "comprehensive") self.attr("fc_params") = preset("ComprehensiveFCParameters");
        else
            raise_exception(
                "unknown settings_type. Please use premade strings - 'minimal', 'efficient' or 'comprehensive'");
        return py::none();
    }
    raise_exception("`settings_type` should either be in `dict` or `str` from the predefined format.s");
    // Not reached, because raise_exception throws; it only gives the function a return on this
    // path.
    return py::none();
}
const zp::Method kSetFcParams{"set_fc_params", "(self, settings_type)", set_fc_params,
                              "Replaces `fc_params`: a dictionary becomes it unchanged (not copied); 'minimal', "
                              "'efficient' or 'comprehensive' a new preset. Other values raise Exception; "
                              "`settings` is left as it is."};

// Uses Python's `+`, so a `save_suffix` that is not text raises TypeError during construction.
py::object add_text(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Steps 2 to 7 of the construction, given the settings to apply.
void derive(py::object self, py::object settings) {
    // Gives each extractor a list of its own in place of None, so that exclude_fc_params can take
    // its length without a test.
    if (params_of(self).features_to_exclude.is_none()) self.attr("features_to_exclude") = py::list();
    self.attr("extracted_features_columns") = py::none();
    // Makes the attribute exist before set_fc_params runs, which matters for an override that
    // reads it.
    self.attr("fc_params") = py::none();
    kSetFcParams(self, settings);
    // read after set_fc_params (which a subclass may override), and again once the path is stored
    if (params_of(self).intermediate_result_path.is_none()) self.attr("intermediate_result_path") = kGetcwd()();
    const auto p = params_of(self);
    // A suffix of "_a" gives "feature_extraction_a.csv" here and "time_taken_by_params_a.csv" on
    // the next line.
    py::object result = add_text(add_text(py::str("feature_extraction"), p.save_suffix), py::str(".csv"));
    py::object time = add_text(add_text(py::str("time_taken_by_params"), p.save_suffix), py::str(".csv"));
    // Resolved once and stored, so a later change of the working directory does not move the run
    // files.
    py::object dir = kRealpath()(p.intermediate_result_path);
    // basename drops any directory part that came in with the suffix, which keeps the file
    // directly inside `dir`.
    self.attr("result_file_name") = kJoin()(dir, kBasename()(result));
    self.attr("time_file_name") = kJoin()(dir, kBasename()(time));
}

// Works in place on `fc_params`, after storing a list given as argument. The stored words stay, so
// a later call without an argument applies them again, for instance after set_fc_params has
// installed new settings.
py::object exclude_fc_params(py::object self, py::object features_to_exclude) {
    if (!features_to_exclude.is_none()) {
        // Checked before anything is stored, so a wrong type leaves the previous words in place.
        if (!PyList_Check(features_to_exclude.ptr()))
            zp::raise(PyExc_TypeError, "features_to_exclude should be list of str.");
        self.attr("features_to_exclude") = features_to_exclude;
    }
    py::object words = params_of(self).features_to_exclude;  // after a list given is stored
    // The warning does not end the call; the loop below then has nothing to do.
    if (py::len(words) == 0)
        kWarn()("features_to_exclude list is empty. No features were excluded.", py::handle(PyExc_RuntimeWarning));
    py::object fc = self.attr("fc_params");
    for (py::handle word : words) {
        // Matches are collected first and deleted afterwards, because removing a key from a
        // dictionary during iteration raises RuntimeError.
        py::list hits;
        for (py::handle key : fc) {
            // This is Python's `word in key`: for text keys a substring test, so "maximum" also
            // hits "last_location_of_maximum". A negative result means Python raised, as it does
            // for a word that is not text.
            const int r = PySequence_Contains(key.ptr(), word.ptr());
            if (r < 0) throw py::error_already_set();
            if (r) hits.append(key);
        }
        for (py::handle key : hits) fc.attr("__delitem__")(key);
    }
    return py::none();
}

// Rejects None alone. A label such as 0 is a valid column name and passes.
void require(py::handle value, const char *name) {
    if (value.is_none()) zp::raise(PyExc_ValueError, std::string(name) + kNotSet);
}

void log_info(const char *text) { G("logger").attr("info")(text); }

// Pairs ids and frames by position in X. The id is written to all rows of its frame, replacing a
// column of that name if there is one, so that the stacked table still tells which episode a row
// belongs to.
py::object prepare_ts_dataframe(py::object self, py::object X) {
    const auto p = params_of(self);
    const py::object &id_name = p.episode_id;
    py::list ids = X[id_name].attr("tolist")();
    py::list frames = X[p.episode_data_column].attr("tolist")();
    // _add_id: the id column goes into the caller's episode frames themselves
    for (py::ssize_t i = 0; i < py::len(frames); ++i) frames[i].attr("__setitem__")(id_name, ids[i]);
    // Row labels may repeat after stacking. That is harmless downstream, where rows are selected
    // by position. A column absent from some frames is filled with NaN there.
    return zp::lib::pandas().attr("concat")(frames);
}
const zp::Method kPrepare{"_prepare_ts_dataframe", "(self, X)", prepare_ts_dataframe,
                          "The episode frames stacked one below the other (their own row labels kept), each given "
                          "the column `episode_id` holding its id. The column is written into the caller's "
                          "episode frames, not into copies."};

// Calls `_tsfresh_apply` through the object, so it reaches the wrapped version installed by
// define_base or a subclass's override, never the plain function directly.
py::object apply(py::object self, py::object X, py::object id, py::object sort, py::object value) {
    return self.attr("_tsfresh_apply")(X, py::arg("column_id") = id, py::arg("column_sort") = sort,
                                       py::arg("column_value") = value, py::arg("column_kind") = py::none(),
                                       py::arg("fc_params") = self.attr("fc_params"));
}

py::object transform_df(py::object self, py::object X) {
    {
        // The struct lives in its own block so that the checked snapshot is not reused after the
        // preparation step.
        const auto p = params_of(self);
        require(p.episode_id, "episode_id");
        require(p.episode_data_column, "episode_data_column");
        // Checked here and not in _transform because the dictionary form takes its times from the
        // keys and needs no time column.
        require(p.time_id, "time_id");
    }
    py::object table = kPrepare(self, X);
    const auto p = params_of(self);  // after _prepare_ts_dataframe, which a subclass may override
    return apply(self, table, p.episode_id, p.time_id, py::none());
}
const zp::Method kTransformDf{"_transform_df", "(self, X)", transform_df,
                              "Feature table of episodes given as data frames."};

// Rearranges nested dictionaries into one table per attribute with the columns id, time and value.
// Episode 5 holding {"speed": {0: 1.5, 1: 2.0}} adds the rows (5, 0, 1.5) and (5, 1, 2.0) to the
// table for "speed".
py::object transform_dict(py::object self, py::object X) {
    py::object np = zp::lib::numpy();
    py::object pd = zp::lib::pandas();
    const auto p = params_of(self);
    py::list ids = X[p.episode_id].attr("tolist")();
    py::list episodes = X[p.episode_data_column].attr("tolist")();
    py::object first = episodes[0];
    // The first episode decides which attributes exist and in what order the tables are built.
    py::list attributes = py::list(first.attr("keys")());
    py::object first_keys = py::reinterpret_steal<py::object>(PySet_New(attributes.ptr()));
    if (!first_keys) throw py::error_already_set();
    for (py::ssize_t i = 0; i < py::len(episodes); ++i) {
        py::object keys = py::reinterpret_steal<py::object>(PySet_New(episodes[i].attr("keys")().ptr()));
        if (!keys) throw py::error_already_set();
        // Compared as sets, so episodes may list the same attributes in different orders, while a
        // missing or an extra one raises. The check runs over all episodes before any table is
        // built.
        if (!keys.equal(first_keys)) {
            log_info("Episodes have different attributes");
            zp::raise(PyExc_ValueError, "Episode " + std::to_string(i) +
                                            " has different attributes compared the previous episodes. Every "
                                            "episode should have same attributes in the dataset.");
        }
    }
    py::dict tables;
    for (py::handle a : attributes) {
        py::list values, times, owners;
        for (py::ssize_t j = 0; j < py::len(episodes); ++j) {
            py::object entry = episodes[j][a];
            for (py::handle item : entry.attr("items")()) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                values.append(kv[1]);
                times.append(kv[0]);
                // The id is repeated for each observation, keeping the three lists equally long.
                // An attribute with an empty dictionary adds no row for its episode.
                owners.append(ids[j]);
            }
        }
        py::dict columns;
        // Ids become floats, so text that is not a number raises here. An integer id 5 returns as
        // 5.0, which still equals 5 when transform compares the ids.
        columns["id"] = np.attr("asarray")(owners, py::arg("dtype") = "float64");
        columns["time"] = np.attr("asarray")(times, py::arg("dtype") = "float64");
        columns["value"] = np.attr("asarray")(values, py::arg("dtype") = "float64");
        tables[a] = pd.attr("DataFrame")(columns, py::arg("columns") = py::make_tuple("id", "time", "value"));
    }
    // These names match the columns built above and are independent of the extractor's
    // `episode_id` and `time_id`.
    return apply(self, tables, py::str("id"), py::str("time"), py::str("value"));
}
const zp::Method kTransformDict{"_transform_dict", "(self, X)", transform_dict,
                                "Feature table of episodes given as dictionaries of attributes."};

py::object transform_inner(py::object self, py::object X) {
    const auto p = params_of(self);
    require(p.episode_id, "episode_id");
    require(p.episode_data_column, "episode_data_column");
    // Only the first row's cell decides between the two forms; the other cells are taken to hold
    // the same kind. An X without rows fails here, as its index has no first entry.
    py::object cell = X.attr("loc")[py::make_tuple(X.attr("index")[py::int_(0)], p.episode_data_column)];
    if (zp::lib::is_data_frame(cell)) return kTransformDf(self, X);
    if (PyDict_Check(cell.ptr())) return kTransformDict(self, X);
    zp::raise(PyExc_TypeError, "Data in episode_data_column should either pandas dataframe or dict");
    return py::none();
}
const zp::Method kTransform{"_transform", "(self, X)", transform_inner,
                            "Checks the settings and picks the frame or the dictionary form."};

// The public entry: it validates, runs _transform, checks that the result lines up with X, and
// replaces values that are not finite.
py::object transform(py::object self, py::object X) {
    const std::string cls = py::str(py::type::of(self).attr("__name__"));
    zp::require_worker_count(params_of(self).n_jobs, zp::Where::parameter_of(cls, "n_jobs"));
    if (!zp::lib::is_data_frame(X)) {
        log_info("TSFreshFeatureExtractor needs pandas dataframe");
        zp::raise(PyExc_ValueError, "Input must be panda dataframe");
    }
    py::object table = kTransform(self, X);
    if (table.is_none())
        zp::raise(PyExc_ValueError,
                  "No calculator setting could be computed: the feature extraction returned no feature table");
    // The feature table comes back in ascending order of distinct ids, so comparing whole lists
    // catches several cases at once: ids [2, 1] against [1, 2], a repeated id [1, 1] against [1],
    // and an episode whose data had no rows.
    py::list rows = py::list(table.attr("index"));
    py::list expected = py::list(X[params_of(self).episode_id]);  // after _transform, which may be overridden
    if (!rows.equal(expected)) {
        log_info("input dataframe and ts fresh result - episode ordering not matching");
        zp::raise(PyExc_ValueError, "Sort the input dataframe by episode ID (ascending) before transform");
    }
    py::object np = zp::lib::numpy();
    py::list infinities;
    infinities.append(np.attr("inf"));
    infinities.append(-np.attr("inf").cast<double>());
    // The order matters: infinities first become NaN, so the one fillna turns both them and the
    // missing values into 0.
    table = table.attr("replace")(infinities, np.attr("nan")).attr("fillna")(0);
    py::list columns = py::list(table.attr("columns"));
    py::object out = table.attr("to_numpy")(py::arg("dtype") = "float64");
    // Stored after the conversion to float64, which can still raise; a failed transform therefore
    // leaves the names of the last successful one.
    self.attr("extracted_features_columns") = columns;
    return out;
}

// Adapts names for extract_features: `fc_params` becomes `default_fc_parameters`, and `n_jobs`
// comes from the object and not from the caller.
py::object tsfresh_apply(py::object self, py::object X, py::object column_id, py::object column_sort,
                         py::object column_value, py::object column_kind, py::object fc_params) {
    return G("extract_features")(X, py::arg("column_id") = column_id, py::arg("column_sort") = column_sort,
                                 py::arg("column_value") = column_value, py::arg("column_kind") = column_kind,
                                 py::arg("default_fc_parameters") = fc_params,
                                 py::arg("n_jobs") = params_of(self).n_jobs);
}

const char *const kClassDoc =
    "Performs episodic feature extraction on time series data.\n\n"
    "`transform` takes a data frame with one row per episode, sorted by episode id (ascending): the column "
    "`episode_id` holds the id, the column `episode_data_column` the episode's data, either a data frame of "
    "observations (time column `time_id`, every other column a data column) or a dictionary from attribute to a "
    "dictionary from time to value. It returns one row of float64 features per episode and names the columns in "
    "`extracted_features_columns` (`label__calculator`). Only the calculators of `fc_params` without parameters "
    "are computed: entries with parameter lists yield no feature. Infinite and missing feature values become 0. "
    "In the frame form the id column is written into the caller's episode frames. A dictionary given as "
    "`settings` is used itself, so `exclude_fc_params` deletes keys from the caller's dictionary. The run files "
    "of the intermediate mode are fixed at construction (by default in the working directory); two extractors "
    "with equal paths overwrite each other's files.";

void define_base(py::module_ &m) {
    // TransformerMixin supplies fit_transform, which chains fit and transform; that is why fit
    // must return the extractor.
    zp::ClassBuilder c(m, "TSFreshFeatureExtractor",
                       {zp::lib::sklearn_base().attr("BaseEstimator"), zp::lib::sklearn_base().attr("TransformerMixin")},
                       kClassDoc);
    // The settings are read back from the object and passed to derive separately, because the
    // group extractors share derive but supply their own value.
    c.init<FullParams>([](zp::Args &a) { derive(a.self(), zp::read<FullParams>(a.self()).settings); });
    c.def(kSetFcParams);
    c.def(
        "fit", "(self, X, y=None, **fit_params)",
        [](py::object self, py::object, py::object, py::dict) { return self; },
        "Stores nothing and returns the extractor.");
    c.def("exclude_fc_params", "(self, features_to_exclude=None)", exclude_fc_params,
          "Removes from `fc_params` every calculator whose name contains one of the words of "
          "`features_to_exclude` (case-sensitive substrings); a list given replaces the stored words, another "
          "value raises TypeError. An empty list warns (RuntimeWarning).");
    c.def(kPrepare);
    py::object raw = zp::function(
        m, "_tsfresh_apply",
        "(self, X, column_id=None, column_sort=None, column_value=None, column_kind=None, fc_params=None)",
        tsfresh_apply, "Runs `extract_features` on the episode table or the dictionary of attribute tables.", {},
        "TSFreshFeatureExtractor._tsfresh_apply");
    // The class gets the wrapped function under the same name, so each run from apply passes
    // through split_params_and_execute before it reaches tsfresh_apply.
    c.attr("_tsfresh_apply", G("split_params_and_execute")(raw));
    c.def(kTransformDf);
    c.def(kTransformDict);
    c.def(kTransform);
    c.def("transform", "(self, X, **kwargs)", [](py::object self, py::object X, py::dict) { return transform(self, X); },
          "The float64 feature matrix: one row per input row, one column per name of `extracted_features_columns` "
          "(set on success only). Infinite and missing values become 0. Raises ValueError when the episodes are "
          "not in ascending id order, or when no calculator setting could be computed.");
    c.finish();
}

// Both fields are names: the Python class to create and the module attribute that holds its
// calculator list.
struct Group {
    const char *name;
    const char *list;
};

// Creates one subclass that inherits all methods and replaces just the constructor. The calculator
// list is read here for the documentation text and again at each construction for the settings.
void define_group(py::module_ &m, const Group &g) {
    py::object names = G(g.list);
    std::string doc =
        "Performs episodic feature extraction on time series data with only a subset of the calculators:\n";
    for (py::handle n : names) {
        const std::string s = n.cast<std::string>();
        if (s != "lempel_ziv_complexity") doc += "    " + s + "\n";
    }
    doc +=
        "\n`fc_params` is the comprehensive preset restricted to this group's list; only its calculators "
        "without parameters yield features. The FFT, CWT and expensive groups name no calculator of the preset "
        "(empty settings, no feature), and the entropy and quantile groups keep only calculators with parameter "
        "lists, so their transform gives zero columns. The `settings` attribute is 'efficient' and is not a "
        "parameter.";
    // Takes the base class from the module by name, so define_base must have run.
    zp::ClassBuilder c(m, g.name, {G("TSFreshFeatureExtractor")}, doc);
    // The constructor lambda outlives this call and captures its own copy of the name; a captured
    // reference to `g` would dangle once define_extractors returns.
    const std::string list = g.list;
    c.init<GroupParams>([list](zp::Args &a) {
        py::object self = a.self();
        py::object settings = py::str("efficient");
        // Set as an attribute before derive runs, so an overridden set_fc_params can already read
        // it.
        self.attr("settings") = settings;
        derive(self, settings);
        // Must come after derive, which itself calls set_fc_params with 'efficient' and would
        // otherwise overwrite the group's settings.
        kSetFcParams(self, G("generate_param_grid")(G(list.c_str())));
    });
    c.finish();
}

}  // namespace

void define_extractors(py::module_ &m) {
    // Comes first, because define_base and define_group fetch names through G while they build the
    // classes.
    G.bind(m);
    zp::import_names(m, kTools,
                     {"STATISTICAL_FEATURES", "FFT_FEATURES", "ENTROPY_FEATUES", "CWT_FEATURES", "EXPENSIVE_FEATURES",
                      "QUANTILE_FEATURES", "generate_param_grid", "split_params_and_execute"});
    define_base(m);
    const Group groups[] = {
        {"StatisticalFeatureExtractor", "STATISTICAL_FEATURES"}, {"FFTFeatureExtractor", "FFT_FEATURES"},
        {"EntropyFeatureExtractor", "ENTROPY_FEATUES"},          {"CWTFeatureExtractor", "CWT_FEATURES"},
        {"ExpensiveFeatureExtractor", "EXPENSIVE_FEATURES"},     {"QuantileFeatureExtractor", "QUANTILE_FEATURES"},
    };
    for (const Group &g : groups) define_group(m, g);
}

}  // namespace episode_features
