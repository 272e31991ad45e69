// The root-cause KPI pipeline: a search pipeline whose best estimator turns episodes into
// episode features and classifies them with a feature selector and a decision tree, and the
// per-episode explanation of the tree's decisions.
#include <string>
#include <unordered_map>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Source of DRELLPipeline, which is imported at load because RootCauseKPI derives from it. The
// extractor's module by contrast waits for the first check.
constexpr const char *kSearchModule = "zentra_ts_libs.deps.drell.pipeline.search_pipeline_core";
constexpr const char *kEpisodeFeatures = "zentra_ts_libs.deps.drell.feature_engineering.timeseries.episode_features";

// The extractor class is reached by importing its module when a check first needs it (an
// extractor object exists only once that module is loaded, but the package attribute chain
// is not there before the module's first import).
const zp::LazyAttr kExtractorClass{kEpisodeFeatures, "TSFreshFeatureExtractor"};

zp::Globals G;


constexpr const char *kNoPipeline = "DRELL pipeline not provided in the Root Cause KPI.";
constexpr const char *kNotDrell = "Pipeline object provided is not a valid DRELL pipeline.";
constexpr const char *kExtractorPair =
    "Not valid episode_features object inside pipeline.best_estimator.steps tuple. Provide a valid object - \n"
    " eg: `('Episode Feature Extractor', episodic_extractor)`";
constexpr const char *kExtractorFirst = "episode_features object should be first item in the pipeline stages.";
constexpr const char *kModelStep =
    "search_pipeline_core object or its tuple containing fitted feature_selector and model should be second item "
    "in the pipeline stages.";
constexpr const char *kSelectorPair =
    "Not valid SelectKBest object     inside pipeline.best_estimator.steps tuple. Provide a valid object - \n"
    " eg:     `('Episode Feature Extractor', episodic_extractor)`";
constexpr const char *kSelectorPlace = "feature_selector object not present at the right place in the modelling pipeline.";
constexpr const char *kModelPair =
    "Not valid model object     inside pipeline.best_estimator.steps tuple. Provide a sklearn's "
    "DecisionTreesClassfier or    RandomForestClassifier";
constexpr const char *kModelPlace = "Decision Tree model should second item in the pipeline stages.";
constexpr const char *kNoExtractorArg =
    "episode_feature_ectractor object not provided. Provide a valid episode_features object before calling "
    "generate_root_cause_pipeline.";
constexpr const char *kNoModelArg =
    "model_pipeline object not provided. Provide a valid model_pipeline before calling generate_root_cause_pipeline.";
constexpr const char *kSizeMismatch = "Size of column_names must be equal to n_features in the input";
constexpr const char *kNoColumns =
    "Column names of extracted features not provided. Run episodic feature extractor in pipeline";

// Subclasses such as named tuples count, lists do not: a step written as ["name", estimator] is
// taken for a bare object and fails the class tests.
bool is_tuple(py::handle obj) { return PyTuple_Check(obj.ptr()) != 0; }

// `steps` of a pipeline-like object, with clear errors where the layout has no step list.
py::object steps_of(py::handle owner, const std::string &what) {
    if (owner.is_none()) zp::raise(PyExc_Exception, "The " + what + " is None: it holds no steps.");
    auto steps = zp::try_getattr(owner, "steps");
    if (!steps) zp::raise(PyExc_Exception, "The " + what + " (" + zp::type_name(owner) + ") has no list of steps.");
    // PySequence_Check lets a tuple of steps through as well as a list; a dict or a generator is
    // refused.
    if (!PySequence_Check(steps->ptr()))
        zp::raise(PyExc_Exception, "The steps of the " + what + " must be a list, not " + zp::type_name(*steps) + ".");
    return *steps;
}

// Step `i` (0-based) of a step list that needs at least two steps.
py::object step_at(py::handle steps, py::ssize_t i, const std::string &what) {
    // Counted on each access, so a list with one step is refused already when its first step is
    // asked for.
    const py::ssize_t n = zp::length(steps);
    if (n < 2)
        zp::raise(PyExc_Exception, "The " + what + " needs at least 2 steps (a root-cause layout), got " + std::to_string(n) +
                      ".");
    return py::reinterpret_borrow<py::object>(steps)[py::int_(i)];
}

// Element 1 of a (name, estimator) pair.
py::object estimator_of(py::handle pair, py::ssize_t step, const std::string &what) {
    // `step` counts from 0 and the message from 1: for the model step, passed as 1, the text says
    // "Step 2".
    const py::ssize_t n = zp::length(pair);
    if (n < 2)
        zp::raise(PyExc_Exception, "Step " + std::to_string(step + 1) + " of the " + what +
                      " is a tuple without an estimator: a (name, estimator) pair has 2 elements, got " +
                      std::to_string(n) + ".");
    return py::reinterpret_borrow<py::object>(pair)[py::int_(1)];
}

struct Params {
    // `model_pipeline` is declared below without a member, since the code here takes it from its
    // arguments and does not read it back through Params.
    py::object column_names, episode_features, search_pipeline_core;
    template <class D>
    static void declare(D &d) {
        d.param("column_names", &Params::column_names, zp::required,
                "Column labels, one per column in column order, given to an X passed to `predict` as a list or an "
                "array.");
        d.param("search_pipeline_core", &Params::search_pipeline_core, nullptr,
                "The DRELLPipeline whose best estimator has the root-cause layout (see "
                "`check_search_pipeline_core`); replaced by `generate_root_cause_pipeline`.");
        d.param("model_pipeline", nullptr,
                "The fitted selection-and-model pipeline that `generate_root_cause_pipeline` builds on.");
        d.param("episode_features", &Params::episode_features, nullptr,
                "The episode feature extractor (TSFreshFeatureExtractor); replaced by the one the check finds.");
    }
};

// Walks two step lists, the best estimator's and then the model pipeline's, and stores each found
// part on `self` as soon as its test passes. predict runs it first and reads the stored parts
// afterwards.
py::object check_search_pipeline_core(py::object self) {
    py::object core = zp::read<Params>(self).search_pipeline_core;
    if (core.is_none()) zp::raise(PyExc_Exception, kNoPipeline);
    py::object drell = G("DRELLPipeline");
    if (!py::isinstance(core, drell)) zp::raise(PyExc_Exception, kNotDrell);

    // A missing attribute and a None value are treated alike and get the same message.
    auto best = zp::try_getattr(core, "best_estimator");
    if (!best || best->is_none())
        zp::raise(PyExc_Exception, "The DRELL pipeline holds no best estimator: run its search or give it one through "
                      "set_best_estimator.");
    const std::string best_what = "best estimator of the DRELL pipeline";
    py::object S = steps_of(*best, best_what);

    // 3: the extraction step
    py::object extractor_cls = kExtractorClass();
    py::object first = step_at(S, 0, best_what);
    if (is_tuple(first)) {
        py::object extractor = estimator_of(first, 0, best_what);
        if (!py::isinstance(extractor, extractor_cls)) zp::raise(PyExc_Exception, kExtractorPair);
        // Replaces whatever extractor the constructor was given, so the one in the pipeline wins.
        self.attr("episode_features") = extractor;
    } else {
        if (!py::isinstance(first, extractor_cls)) zp::raise(PyExc_Exception, kExtractorFirst);
        self.attr("episode_features") = first;
    }

    // 4: the model step, a pair or a search pipeline whose best estimator is the model pipeline
    py::object second = step_at(S, 1, best_what);
    // Tested before unpacking, because a bare second step is accepted as a DRELLPipeline alone. A
    // plain scikit-learn Pipeline has to come inside a (name, pipeline) tuple.
    const bool second_is_drell = py::isinstance(second, drell);
    if (!is_tuple(second) && !second_is_drell) zp::raise(PyExc_Exception, kModelStep);
    py::object M = is_tuple(second) ? estimator_of(second, 1, best_what) : second;
    // Applies to a bare search pipeline and to one unpacked from a tuple. One level is unwrapped:
    // a best estimator that is itself a search pipeline goes on to the step test as it is.
    if (py::isinstance(M, drell)) {
        // a search pipeline's fitted path is its best estimator
        auto inner = zp::try_getattr(M, "best_estimator");
        if (!inner || inner->is_none())
            zp::raise(PyExc_Exception, "The DRELL pipeline of the model step holds no best estimator: give it the fitted "
                          "model pipeline through set_best_estimator.");
        M = *inner;
    }
    const std::string model_what = "model pipeline";
    py::object T = steps_of(M, model_what);

    // 5: the feature selector
    py::object select_cls = G("SelectKBest");
    // Here the model pipeline's own length is tested, so a lone classifier without a selector step
    // fails with the count 1.
    py::object t0 = step_at(T, 0, model_what);
    if (is_tuple(t0)) {
        py::object selector = estimator_of(t0, 0, model_what);
        if (!py::isinstance(selector, select_cls)) zp::raise(PyExc_Exception, kSelectorPair);
        self.attr("feature_selector") = selector;
    } else {
        if (!py::isinstance(t0, select_cls)) zp::raise(PyExc_Exception, kSelectorPlace);
        self.attr("feature_selector") = t0;
    }

    // 6: the tree model
    py::object tree_cls = G("DecisionTreeClassifier");
    py::object forest_cls = G("RandomForestClassifier");
    // A forest passes this check, but predict refuses it afterwards, so the check succeeding does
    // not mean that predict can explain the model.
    auto is_model = [&](py::handle obj) { return py::isinstance(obj, tree_cls) || py::isinstance(obj, forest_cls); };
    py::object t1 = step_at(T, 1, model_what);
    if (is_tuple(t1)) {
        py::object model = estimator_of(t1, 1, model_what);
        if (!is_model(model)) zp::raise(PyExc_Exception, kModelPair);
        self.attr("model") = model;
    } else {
        if (!is_model(t1)) zp::raise(PyExc_Exception, kModelPlace);
        self.attr("model") = t1;
    }
    return py::none();
}
const zp::Method kCheck{
    "check_search_pipeline_core", "(self)", check_search_pipeline_core,
    "Verifies the root-cause layout of `search_pipeline_core` and takes the extractor, the feature selector and "
    "the model out of it into `episode_features`, `feature_selector` and `model`.\n\n"
    "The layout: a DRELLPipeline whose `best_estimator.steps` holds, first, the episode feature extractor (a "
    "(name, extractor) tuple or the bare extractor) and, second, a (name, model pipeline) tuple or a "
    "DRELLPipeline whose best estimator is the model pipeline; the model pipeline's first two steps are a fitted "
    "SelectKBest and a fitted DecisionTreeClassifier or RandomForestClassifier (tuples or bare). Later steps are "
    "not read. Each failed test raises Exception; what the earlier tests stored stays."};

py::object generate_root_cause_pipeline(py::object self, py::object episode_features, py::object model_pipeline) {
    self.attr("episode_features") = episode_features;
    self.attr("model_pipeline") = model_pipeline;
    if (episode_features.is_none()) zp::raise(PyExc_Exception, kNoExtractorArg);
    if (model_pipeline.is_none()) zp::raise(PyExc_Exception, kNoModelArg);
    // check_search_pipeline_core goes by position, so the extractor must be first and the model
    // pipeline second; the two labels are free.
    py::list steps;
    steps.append(py::make_tuple("feature engg", episode_features));
    steps.append(py::make_tuple("model", model_pipeline));
    py::object pipeline = G("Pipeline")(steps);
    py::object core = G("DRELLPipeline")();
    core.attr("set_best_estimator")(pipeline);
    // Assigned last: if building the Pipeline or setting the best estimator raises, the earlier
    // search pipeline is still in place.
    self.attr("search_pipeline_core") = core;
    return py::none();
}

// A description without its runs of four spaces, then without its pairs of line feeds.
py::str clean_description(py::handle text) {
    py::str s = py::str(text);
    // The order matters: "a\n    \nb" first becomes "a\n\nb" and then "ab". Removing line feeds
    // first would leave the pair that the spaces kept apart. A single line feed stays, and runs
    // shorter than four spaces stay too.
    s = s.attr("replace")("    ", "");
    return s.attr("replace")("\n\n", "");
}

// X as a data frame: lists and arrays take `column_names`.
py::object as_frame(py::object self, py::object X) {
    if (zp::lib::is_data_frame(X)) return X;
    py::object np = zp::lib::numpy();
    if (!PyList_Check(X.ptr()) && !py::isinstance(X, np.attr("ndarray")))
        zp::raise(PyExc_TypeError, "predict(): X must be a pandas DataFrame, a list of rows or a numpy array, not " +
                                       zp::type_name(X));
    py::object frame = zp::lib::pandas().attr("DataFrame")(X);
    py::object names = zp::read<Params>(self).column_names;
    // The names are required, so the count is compared on each call that builds a frame: three
    // columns with two names raise before labels are set.
    if (zp::length(frame.attr("columns")) != zp::length(names)) zp::raise(PyExc_Exception, kSizeMismatch);
    frame.attr("columns") = names;
    return frame;
}

// The node tables of the tree, by node id: the feature name and importance of each split
// (None at a leaf) and the description of its calculator, cleaned when a path first needs it.
struct NodeTables {
    // Position in this vector, in `names` and in `importances` is the node id, so the three must
    // grow together.
    std::vector<std::int64_t> feature;  // index into features_used, negative at a leaf
    py::list names;
    py::list importances;
    py::object thresholds;
    py::dict mapper;
    // Filled on demand and local to one predict call, since NodeTables is a local variable there;
    // episodes that pass the same node share the text.
    std::unordered_map<std::int64_t, py::object> descriptions;

    // Meant for split nodes: a leaf has None as its name, which has no split method.
    py::object description(std::int64_t node) {
        auto it = descriptions.find(node);
        if (it != descriptions.end()) return it->second;
        // For a feature named value__mean the pieces are ["value", "mean"] and the calculator is
        // "mean"; for value__quantile__q_0.5 it is "quantile", and the parameters after it are
        // ignored.
        py::list pieces = names[static_cast<size_t>(node)].attr("split")("__");
        py::object calculator = py::reinterpret_borrow<py::object>(pieces)[py::int_(1)];
        py::object text = clean_description(mapper[calculator]);  // KeyError for an unknown calculator
        descriptions.emplace(node, text);
        return text;
    }
};

py::object predict(py::object self, py::object X) {
    // Runs on each predict, so a search pipeline replaced since the last call is picked up. The
    // selector and the model are None until it has stored them, so the reads below must follow it.
    kCheck(self);
    py::object extractor = zp::read<Params>(self).episode_features;
    py::object selector = self.attr("feature_selector");
    py::object model = self.attr("model");
    // Refused before X is looked at: a forest has many trees, and the tables below are built from
    // the one `tree_`.
    if (!G.is_instance(model, "DecisionTreeClassifier"))
        zp::raise(PyExc_TypeError,
                  "predict explains the decision path of a single tree: a " + zp::type_name(model) +
                      " model has no single tree to explain. Use a DecisionTreeClassifier as the model.");

    X = as_frame(self, X);
    // Kept for the whole call: the loop reorders each episode's features by this list and puts it
    // back on the extractor after a transform.
    py::object training = zp::read<Params>(self).episode_features.attr("extracted_features_columns");
    if (training.is_none()) zp::raise(PyExc_Exception, kNoColumns);

    py::object np = zp::lib::numpy();
    py::object pd = zp::lib::pandas();
    // One boolean per extracted feature, in training order; the length test below is what lets the
    // loop pair entry k with name k.
    py::object mask = np.attr("asarray")(selector.attr("get_support")());
    py::list training_names(training);
    if (zp::length(mask) != static_cast<py::ssize_t>(py::len(training_names)))
        zp::raise(PyExc_ValueError, "The feature selector has " + std::to_string(zp::length(mask)) +
                                        " mask entries, but the extractor names " +
                                        std::to_string(py::len(training_names)) +
                                        " features: the selector was not fitted on the extractor's output.");
    // Names of the kept features in the order the tree sees them. With names [a, b, c] and the
    // mask [True, False, True] it is [a, c], so the tree's feature 1 is c.
    py::list features_used;
    for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(training_names)); ++k)
        if (zp::py_truth(mask[py::int_(k)])) features_used.append(training_names[k]);

    NodeTables nodes;
    // Read once into a local, since scikit-learn computes this property on each access. It is
    // indexed by the selected feature, so two nodes that split on the same feature report the same
    // importance.
    py::object importances = model.attr("feature_importances_");
    nodes.mapper = G("get_feature_calc_mapper")();
    py::object tree = model.attr("tree_");
    py::list node_feature = tree.attr("feature").attr("tolist")();
    nodes.thresholds = tree.attr("threshold");
    const auto n_used = static_cast<std::int64_t>(py::len(features_used));
    for (py::handle f : node_feature) {
        const auto index = f.cast<std::int64_t>();
        // With two kept features the valid indices are 0 and 1, so 2 raises here instead of
        // reading past `features_used` below. Negative numbers pass because they mark leaves.
        if (index >= n_used)
            zp::raise(PyExc_ValueError, "The tree splits on feature " + std::to_string(index) + ", but the selector "
                                            "keeps " + std::to_string(n_used) +
                                            " features: the tree was not fitted on the selector's output.");
        nodes.feature.push_back(index);
        if (index < 0) {
            nodes.names.append(py::none());
            nodes.importances.append(py::none());
        } else {
            nodes.names.append(features_used[static_cast<size_t>(index)]);
            nodes.importances.append(importances[py::int_(index)]);
        }
    }

    py::object index = X.attr("index");
    // A repeated label would make the `loc` reads below return several rows, mixing episodes in
    // one transform and giving a series for the id.
    if (!zp::py_truth(index.attr("is_unique")))
        zp::raise(PyExc_ValueError, "The index labels of X repeat: predict addresses each episode by its label, so "
                                    "every row needs its own label (reset_index gives one).");
    py::object id_name = extractor.attr("episode_id");
    py::object data_name = extractor.attr("episode_data_column");
    // The row is narrowed to these two; other columns of X do not reach the extractor.
    py::list two_columns;
    two_columns.append(id_name);
    two_columns.append(data_name);
    py::object loc = X.attr("loc");
    const py::ssize_t n_rows = zp::length(index);
    py::object records = np.attr("empty")(n_rows, py::arg("dtype") = zentra::py::import_module("builtins").attr("object"));
    std::vector<py::object> built;
    built.reserve(static_cast<size_t>(n_rows));
    for (py::ssize_t i = 0; i < n_rows; ++i) {
        // Position i gives the label, and the label then addresses the row; X keeps its own index,
        // which need not start at 0.
        py::object label = index[py::int_(i)];
        // A list with one label makes `loc` return a frame with one row; the bare label would
        // return a series.
        py::list one;
        one.append(label);
        py::object row = loc[py::make_tuple(one, two_columns)];
        py::object frame;
        {
            // the episode's own column names hold only until its features are in training order
            zp::AttrScope restore(extractor, "extracted_features_columns", training);
            // Leaves the columns of this one episode on the extractor, which is why the next line
            // reads them back at once. When the block ends `restore` puts the training list back,
            // also if something in it raises, so the next episode and the next predict start from
            // the same names.
            py::object features = extractor.attr("transform")(row);
            frame = pd.attr("DataFrame")(features, py::arg("columns") = extractor.attr("extracted_features_columns"));
            // Picks the training features in training order and drops extra ones. If an episode
            // lacks one of them, pandas raises KeyError.
            frame = frame[training_names];
        }
        // a selector fitted on the extractor's arrays knows no feature names: it gets the values, so that
        // scikit-learn does not warn about names on every episode
        if (!zp::has_attr(selector, "feature_names_in_")) frame = frame.attr("to_numpy")();
        // The three model calls below take this same one-row table, so prediction, probabilities
        // and path belong together.
        py::object selected = selector.attr("transform")(frame);
        py::object prediction = model.attr("predict")(selected);
        py::object proba = model.attr("predict_proba")(selected);
        py::object path = model.attr("decision_path")(selected);
        py::object values = np.attr("asarray")(selected);

        py::list tree_path;
        // decision_path gives a sparse matrix with a row per sample; with one sample its column
        // indices are exactly the ids of the visited nodes.
        for (py::handle node_id : path.attr("indices").attr("tolist")()) {
            const auto node = node_id.cast<std::int64_t>();
            const auto f = nodes.feature.at(static_cast<size_t>(node));
            py::dict record;
            record["treenode_id"] = py::int_(node);
            record["feature"] = nodes.names[static_cast<size_t>(node)];
            record["feature_imp"] = nodes.importances[static_cast<size_t>(node)];
            // Row 0 is the only row, and the column index counts the selected features, not the
            // extracted ones.
            record["record_feature_val"] =
                f < 0 ? py::object(py::none()) : py::object(values[py::make_tuple(0, f)]);
            record["feature_decision_threshold"] = nodes.thresholds[py::int_(node)];
            // The test keeps a leaf out of description(), and the text is fetched here for nodes
            // on a path alone, so an unknown calculator on an unvisited node raises nothing.
            record["feature_desc"] = f < 0 ? py::object(py::none()) : nodes.description(node);
            tree_path.append(record);
        }
        py::dict episode;
        // A scalar label and a scalar column give a single cell, stored as text: the id 7 becomes
        // "7".
        episode["episode_id"] = py::str(loc[py::make_tuple(label, id_name)]);
        // Lists of one entry, since one row was predicted: a label as [1], the probabilities as
        // [[0.2, 0.8]].
        episode["prediction"] = prediction.attr("tolist")();
        episode["prediction_proba"] = proba.attr("tolist")();
        episode["tree_path"] = tree_path;
        built.push_back(episode);
    }
    // Filled cell by cell, so that numpy stores the dictionaries as they are. An error in an
    // earlier episode leaves before this point, so a partly filled array is not returned.
    for (py::ssize_t i = 0; i < n_rows; ++i) records[py::int_(i)] = built[static_cast<size_t>(i)];
    return records;
}

// Stores the arguments untested, so a wrong layout shows up at predict and not at construction.
// `feature_selector` and `model` exist as None from the start and get their values from the check.
void construct(py::object self, py::object column_names, py::object search_pipeline_core, py::object model_pipeline,
               py::object episode_features) {
    self.attr("search_pipeline_core") = search_pipeline_core;
    self.attr("column_names") = column_names;
    self.attr("episode_features") = episode_features;
    self.attr("feature_selector") = py::none();
    self.attr("model") = py::none();
    self.attr("model_pipeline") = model_pipeline;
}

const char *const kPredictDoc =
    "Classifies every episode of X and explains the tree's decision.\n\n"
    "X is a data frame (its own column names) or a list of rows or a numpy array (named by `column_names`, "
    "whose length must equal the number of columns); it holds the extractor's episode id and episode data "
    "columns, one episode per row, with distinct index labels. Each episode is transformed on its own, its "
    "features put in the training-time order, selected and passed to the tree.\n\n"
    "Returns a one-dimensional object array with one record per row: {'episode_id': text, 'prediction': [label], "
    "'prediction_proba': [[p, ...]], 'tree_path': [node, ...]}, each node {'treenode_id', 'feature', "
    "'feature_imp', 'record_feature_val', 'feature_decision_threshold', 'feature_desc'} from the root to the "
    "leaf. The leaf has no split: its 'feature', 'feature_imp', 'record_feature_val' and 'feature_desc' are None "
    "and its threshold is -2.0.\n\n"
    "The calculator of a feature is the second '__' piece of its name, so a data column label that itself "
    "contains '__' is misread (a wrong description or a KeyError). A RandomForestClassifier model raises "
    "TypeError: there is no single tree to explain.";

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The root-cause KPI pipeline: episode features, a feature selector and a decision tree, with the "
              "decision path of every episode explained.";
    G.bind(m);
    zp::import_names(m, kSearchModule, {"DRELLPipeline"});
    zp::import_names(m, "zentra_ts_libs.deps.drell.utils.episode_feature_tools", {"get_feature_calc_mapper"});
    // The keys are the texts that the functions above pass to G, so renaming one here breaks the
    // lookup there.
    zp::lazy_globals(m, {{"Pipeline", "sklearn.pipeline", "Pipeline"},
                         {"SelectKBest", "sklearn.feature_selection", "SelectKBest"},
                         {"DecisionTreeClassifier", "sklearn.tree", "DecisionTreeClassifier"},
                         {"RandomForestClassifier", "sklearn.ensemble", "RandomForestClassifier"}});

    // Taken from scikit-learn's BaseEstimator itself, because reading it from the class's own base
    // would give the text form that needs the search state.
    py::object base_repr = zp::import_attr("sklearn.base", "BaseEstimator").attr("__repr__");
    zp::ClassBuilder c(m, "RootCauseKPI", {m.attr("DRELLPipeline")},
                       "The root-cause KPI pipeline: a DRELLPipeline (held in `search_pipeline_core`, not this "
                       "object's own search state, which the constructor does not create) whose best estimator "
                       "extracts episode features and classifies them with a SelectKBest and a decision tree. "
                       "`predict` explains each episode's prediction by its path through the tree.\n\n"
                       "Use: RootCauseKPI(column_names, search_pipeline_core=searched) or "
                       "generate_root_cause_pipeline(extractor, fitted_model_pipeline), then predict(X).");
    c.init_custom<Params>(construct, "Stores the four arguments; `feature_selector` and `model` start as None.");
    // the base's text form reads its search state, which this object does not have
    c.attr("__repr__", base_repr);
    c.attr("__str__", base_repr);
    c.def(kCheck);
    c.def("generate_root_cause_pipeline", "(self, episode_features=None, model_pipeline=None)",
          generate_root_cause_pipeline,
          "Stores both arguments, then replaces `search_pipeline_core` by a new DRELLPipeline whose best estimator "
          "is Pipeline([('feature engg', episode_features), ('model', model_pipeline)]). Nothing is fitted or "
          "tested here; a missing argument raises Exception (the stored arguments stay, the search pipeline is "
          "unchanged).");
    c.def("predict", "(self, X)", predict, kPredictDoc);
    c.finish();
}
