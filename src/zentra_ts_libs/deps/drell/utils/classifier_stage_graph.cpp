// Stage lists of the classification searches: feature transformation, scaling, feature
// preprocessing, model-feature generation, then the classifiers (plain, or plain and
// every under-sampler paired with every base classifier for imbalanced labels).
//
// The stages are tables below; the builders make new estimators from them on every call.
// Classes and RANDOM_STATE are looked up in the module's namespace at each call, so a
// value assigned to the module after load is the one the next call uses.
//
// The classes and the two module lists are made on their first read (the libraries load
// then), the lists as loading would have built them: from the classes as their libraries
// define them and RANDOM_STATE 42, whatever the module holds by then.  The modules of ours
// that define some of the classes load with this module, so that a first list built inside a
// fit imports none.  XGBoost and imbalanced-learn are required: the load fails without them,
// as an import would.
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zentra/py/lazy_globals_list.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/required_library.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// ------------------------------------------------------------------ the classes

// Every class a stage constructs, a module attribute of its own name (made on first read).
struct ClassSource {
    const char *module;
    std::vector<const char *> names;
};

const std::vector<ClassSource> kClassSources = {
    {"sklearn.preprocessing",
     {"KBinsDiscretizer", "PowerTransformer", "OneHotEncoder", "PolynomialFeatures", "Normalizer", "StandardScaler",
      "MinMaxScaler", "MaxAbsScaler", "RobustScaler", "QuantileTransformer"}},
    {"sklearn.decomposition", {"PCA", "FastICA", "KernelPCA", "NMF", "TruncatedSVD", "SparsePCA"}},
    {"sklearn.feature_selection", {"SelectKBest", "VarianceThreshold", "SelectPercentile"}},
    {"sklearn.kernel_approximation", {"RBFSampler", "AdditiveChi2Sampler", "Nystroem", "SkewedChi2Sampler"}},
    {"sklearn.manifold", {"Isomap", "LocallyLinearEmbedding"}},
    {"sklearn.cluster", {"FeatureAgglomeration", "KMeans"}},
    {"sklearn.naive_bayes", {"BernoulliNB", "MultinomialNB", "GaussianNB"}},
    {"sklearn.tree", {"DecisionTreeClassifier"}},
    {"sklearn.ensemble",
     {"ExtraTreesClassifier", "RandomForestClassifier", "GradientBoostingClassifier", "AdaBoostClassifier",
      "BaggingClassifier"}},
    {"sklearn.neighbors", {"KNeighborsClassifier"}},
    {"sklearn.linear_model", {"LogisticRegression"}},
    {"sklearn.svm", {"SVC", "NuSVC"}},
    {"sklearn.neural_network", {"MLPClassifier"}},
    {"sklearn.discriminant_analysis", {"QuadraticDiscriminantAnalysis"}},
    {"sklearn.gaussian_process", {"GaussianProcessClassifier"}},
    {"xgboost", {"XGBClassifier"}},
    {"imblearn.under_sampling",
     {"AllKNN", "NearMiss", "EditedNearestNeighbours", "RepeatedEditedNearestNeighbours",
      "NeighbourhoodCleaningRule", "TomekLinks", "OneSidedSelection", "RandomUnderSampler"}},
    {"zentra_ts_libs.deps.drell.utils.pass_through", {"NoOp"}},
    {"zentra_ts_libs.deps.drell.feature_engineering.model_feature_generator", {"ModelbasedFeatureGenerator"}},
    {"zentra_ts_libs.deps.drell.feature_selection.variance_based_feature_selection",
     {"LowVarianceFeatureElimination"}},
    {"zentra_ts_libs.deps.drell.classification.sampler_based_imbalanced_classifier", {"ImbalancedClassifier"}},
};

// ------------------------------------------------------------------ the tables

// A keyword argument of a constructor: a flag, a text or a pair of integers.
struct Keyword {
    const char *name;
    std::variant<bool, const char *, std::pair<long, long>> value;
};

enum class Seed : bool { none = false, seeded = true };  // seeded: random_state = RANDOM_STATE
enum class Form : bool { plain = false, generator = true };  // generator: wrapped in a ModelbasedFeatureGenerator

// A candidate: its name, the class (a name in the module namespace), whether it is seeded,
// its other keyword arguments, and whether the estimator is wrapped in a feature generator.
struct Candidate {
    const char *name;
    const char *cls;
    Seed seed = Seed::none;
    std::vector<Keyword> keywords = {};
    Form form = Form::plain;
};

constexpr Seed S = Seed::seeded;

const std::vector<Candidate> kFeatureTransformation = {
    {"skiptransformation", "NoOp"},
    {"discretizer", "KBinsDiscretizer"},
    {"powertransformer", "PowerTransformer"},
    {"onehotencoder", "OneHotEncoder", Seed::none, {{"sparse", false}}},
    {"polynomialfeatures", "PolynomialFeatures"},
    {"normalizer", "Normalizer"},
};

const std::vector<Candidate> kScaling = {
    {"skipscaling", "NoOp"},
    {"standardscaler", "StandardScaler"},
    {"minmaxscaler", "MinMaxScaler"},
    {"maxabsscaler", "MaxAbsScaler"},
    {"robustscaler", "RobustScaler", Seed::none, {{"quantile_range", std::pair<long, long>{25, 75}}}},
    {"quantilescalinguniform", "QuantileTransformer", S, {{"output_distribution", "uniform"}}},
    {"quantilescalingnormal", "QuantileTransformer", S, {{"output_distribution", "normal"}}},
};

const std::vector<Candidate> kFeaturePreprocessing = {
    {"skipfeaturepreprocessing", "NoOp"},
    {"pca", "PCA", S},
    {"fastica", "FastICA", S},
    {"kernelpca", "KernelPCA", S},
    {"selectkbest", "SelectKBest"},
    {"variancethreshold", "VarianceThreshold"},
    {"lowvariancefeatureelimination", "LowVarianceFeatureElimination"},
    {"selectpercentile", "SelectPercentile"},
    {"rbfsampler", "RBFSampler", S},
    {"additivechi2sampler", "AdditiveChi2Sampler"},
    {"nmf", "NMF", S},
    {"nystroem", "Nystroem", S},
    {"truncatedsvd", "TruncatedSVD", S},
    {"skewedchi2sampler", "SkewedChi2Sampler", S},
    {"sparsepca", "SparsePCA", S},
    {"isomap", "Isomap"},
    {"locallylinearembedding", "LocallyLinearEmbedding", S},
    {"featureagglomeration", "FeatureAgglomeration"},
};

constexpr Form G = Form::generator;

// Each generator is built around a new estimator of its class; the support-vector
// classifiers keep probability estimates off, so they contribute predicted labels.
const std::vector<Candidate> kModelFeatureGeneration = {
    {"skipmodelfeaturegeneration", "NoOp"},
    {"bernoullinbfeature", "BernoulliNB", Seed::none, {}, G},
    {"multinomialnbfeature", "MultinomialNB", Seed::none, {}, G},
    {"decisiontreeclassifierfeature", "DecisionTreeClassifier", S, {}, G},
    {"extratreesclassifierfeature", "ExtraTreesClassifier", S, {}, G},
    {"randomforestclassifierfeature", "RandomForestClassifier", S, {}, G},
    {"gradientboostingclassifierfeature", "GradientBoostingClassifier", S, {}, G},
    {"kneighborsclassifierfeature", "KNeighborsClassifier", Seed::none, {}, G},
    {"logisticregressionfeature", "LogisticRegression", S, {}, G},
    {"xgbclassifierfeature", "XGBClassifier", Seed::none, {}, G},
    {"svcfeature", "SVC", S, {}, G},
    {"mlpclassifierfeature", "MLPClassifier", S, {}, G},
    {"adaboostclassifierfeature", "AdaBoostClassifier", S, {}, G},
    {"gaussiannbfeature", "GaussianNB", Seed::none, {}, G},
    {"quadraticdiscriminantanalysisfeature", "QuadraticDiscriminantAnalysis", Seed::none, {}, G},
    {"gaussianprocessclassifierfeature", "GaussianProcessClassifier", S, {}, G},
    {"baggingclassifierfeature", "BaggingClassifier", S, {}, G},
    {"kmeanclusterfeature", "KMeans", S, {}, G},
    {"nusvcfeature", "NuSVC", S, {}, G},
};

// The classifiers of the plain list: the generators' estimators without KMeans, the
// support-vector classifiers with probability estimates on.
const std::vector<Candidate> kClassifiers = {
    {"bernoullinb", "BernoulliNB"},
    {"multinomialnb", "MultinomialNB"},
    {"decisiontreeclassifier", "DecisionTreeClassifier", S},
    {"extratreesclassifier", "ExtraTreesClassifier", S},
    {"randomforestclassifier", "RandomForestClassifier", S},
    {"gradientboostingclassifier", "GradientBoostingClassifier", S},
    {"kneighborsclassifier", "KNeighborsClassifier"},
    {"logisticregression", "LogisticRegression", S},
    {"xgbclassifier", "XGBClassifier"},
    {"svc", "SVC", S, {{"probability", true}}},
    {"mlpclassifier", "MLPClassifier", S},
    {"adaboostclassifier", "AdaBoostClassifier", S},
    {"gaussiannb", "GaussianNB"},
    {"quadraticdiscriminantanalysis", "QuadraticDiscriminantAnalysis"},
    {"gaussianprocessclassifier", "GaussianProcessClassifier", S},
    {"baggingclassifier", "BaggingClassifier", S},
    {"nusvc", "NuSVC", S, {{"probability", true}}},
};

// The imbalanced list's classifiers: these plain ones, then one ImbalancedClassifier per
// (sampler, model) pair, sampler-major, named "<sampler>_<model>".
const std::vector<Candidate> kPlainImbalanceClassifiers = {
    {"decisiontreeclassifier", "DecisionTreeClassifier", S},
    {"extratreesclassifier", "ExtraTreesClassifier", S},
    {"randomforestclassifier", "RandomForestClassifier", S},
    {"logisticregression", "LogisticRegression", S},
    {"xgbclassifier", "XGBClassifier"},
};

const std::vector<Candidate> kSamplers = {
    {"allknn", "AllKNN"},
    {"nearmiss", "NearMiss"},
    {"editednearestneighbours", "EditedNearestNeighbours"},
    {"repeatededitednearestneighbours", "RepeatedEditedNearestNeighbours"},
    {"neighbourhoodcleaningrule", "NeighbourhoodCleaningRule"},
    {"tomeklinks", "TomekLinks"},
    {"onesidedselection", "OneSidedSelection", S},
    {"randomundersampler", "RandomUnderSampler", S},
};

const std::vector<Candidate> kBaseModels = {
    {"decisiontreeclassifier", "DecisionTreeClassifier", S},
    {"kneighborsclassifier", "KNeighborsClassifier"},
    {"logisticregression", "LogisticRegression", S},
    {"xgbclassifier", "XGBClassifier"},
};

// ------------------------------------------------------------------ the builders

zp::Persistent g_module;
constexpr long kRandomState = 42;  // RANDOM_STATE as the module sets it at load
bool g_load_values = false;        // building a module list: the values of the load
std::set<std::string> g_made;      // the classes made on first read so far

// A global of the module, as the module's own code would read it (NameError when absent);
// while a module list is built, the value the module had when it was loaded.
py::object global(const char *name) {
    const std::string wanted = name;
    if (g_load_values) {
        if (wanted == "RANDOM_STATE") return py::int_(kRandomState);
        for (const ClassSource &source : kClassSources)
            for (const char *cls : source.names)
                if (wanted == cls) return zp::import_attr(source.module, cls);
    }
    PyObject *dict = PyModule_GetDict(g_module.get().ptr());
    PyObject *value = PyDict_GetItemString(dict, name);  // borrowed
    if (value) return py::reinterpret_borrow<py::object>(value);
    // a class not read yet is made now; one made and then deleted is gone, as a deleted global is
    if (!g_made.contains(wanted))
        for (const ClassSource &source : kClassSources)
            for (const char *cls : source.names)
                if (wanted == cls) return g_module.get().attr(name);
    zp::raise(PyExc_NameError, "name '" + wanted + "' is not defined");
}

// A module list, built with the values of the load.
py::object load_list(py::list (*builder)()) {
    struct Scope {
        Scope() { g_load_values = true; }
        ~Scope() { g_load_values = false; }
    } scope;
    return builder();
}

py::object keyword_value(const Keyword &k) {
    return std::visit(
        [](const auto &v) -> py::object {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::pair<long, long>>)
                return py::make_tuple(v.first, v.second);
            else
                return py::cast(v);
        },
        k.value);
}

// A new estimator of the candidate.
py::object build(const Candidate &c) {
    py::object cls = global(c.cls);
    py::dict kw;
    for (const Keyword &k : c.keywords) kw[k.name] = keyword_value(k);
    if (c.seed == Seed::seeded) kw["random_state"] = global("RANDOM_STATE");
    py::object est = cls(**kw);
    if (c.form == Form::generator) est = global("ModelbasedFeatureGenerator")(est);
    return est;
}

// A new stage: (name, new estimator) per candidate, in table order.
py::list stage(const std::vector<Candidate> &table) {
    py::list out;
    for (const Candidate &c : table) out.append(py::make_tuple(c.name, build(c)));
    return out;
}

// The four stages both lists open with.
py::list leading_stages() {
    py::list stages;
    stages.append(stage(kFeatureTransformation));
    stages.append(stage(kScaling));
    stages.append(stage(kFeaturePreprocessing));
    stages.append(stage(kModelFeatureGeneration));
    return stages;
}

py::list get_ac_dag() {
    py::list stages = leading_stages();
    stages.append(stage(kClassifiers));
    return stages;
}

py::list get_aic_dag() {
    py::list stages = leading_stages();
    // One object per sampler and per model, each held by every pair it takes part in.
    std::vector<py::object> samplers, models;
    for (const Candidate &c : kSamplers) samplers.push_back(build(c));
    for (const Candidate &c : kBaseModels) models.push_back(build(c));
    py::list crossed;
    for (std::size_t i = 0; i < kSamplers.size(); ++i)
        for (std::size_t j = 0; j < kBaseModels.size(); ++j) {
            std::string name = std::string(kSamplers[i].name) + "_" + kBaseModels[j].name;
            py::object est = global("ImbalancedClassifier")(py::arg("base_sampler") = samplers[i],
                                                            py::arg("base_model") = models[j]);
            crossed.append(py::make_tuple(name, est));
        }
    py::list estimators = stage(kPlainImbalanceClassifiers);
    for (py::handle pair : crossed) estimators.append(pair);
    stages.append(estimators);
    return stages;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Stage lists of the classification searches. `get_ac_dag` and `get_aic_dag` build new lists of new "
              "estimators on every call; the module lists `auto_classifier_stage_graph` and "
              "`auto_imbalanced_classifier_stage_graph` are built once, on their first read, as loading would build "
              "them (the library classes, RANDOM_STATE 42), and are shared by every importer: a change made through one importer is seen by all, so a search must clone "
              "candidates before fitting them, and a caller that needs a private list calls a builder.";
    g_module = py::reinterpret_borrow<py::object>(m);

    zp::require_library("xgboost");
    zp::require_library("imblearn");
    std::vector<zp::LazyGlobal> lazy;
    for (const ClassSource &source : kClassSources) {
        zp::import_now_if_ours(source.module);
        for (const char *name : source.names)
            lazy.emplace_back(name, [module = source.module, name] {
                py::object cls = zp::import_attr(module, name);
                g_made.insert(name);
                return cls;
            });
    }
    m.attr("RANDOM_STATE") = kRandomState;

    zp::def(m, "get_ac_dag", "()", get_ac_dag,
            "A new classification stage list of five stages: feature transformation (6 candidates), scaling (7), "
            "feature preprocessing (18), model-feature generation (19) and classifiers (17), each a list of "
            "(name, estimator) pairs. The first four stages open with a skip candidate (NoOp). Seeded "
            "candidates get `random_state` = RANDOM_STATE as the module holds it at the call.");
    zp::def(m, "get_aic_dag", "()", get_aic_dag,
            "A new imbalanced-classification stage list: the four leading stages of `get_ac_dag`, then 37 "
            "classifiers: five plain ones, then an ImbalancedClassifier for each of the 8 under-samplers "
            "paired with each of the 4 base models, named \"<sampler>_<model>\", sampler-major. Within one list "
            "each sampler object is held by its 4 pairs and each model object by its 8 pairs; the plain "
            "classifiers have objects of their own.");

    // reading either list makes both, in the order of the load (the plain list first)
    py::module_ mod = m;
    auto both = [mod](const char *wanted) {
        py::dict names = mod.attr("__dict__");
        using Builder = py::list (*)();
        const std::pair<const char *, Builder> lists[] = {{"auto_classifier_stage_graph", get_ac_dag},
                                                          {"auto_imbalanced_classifier_stage_graph", get_aic_dag}};
        for (const auto &[name, builder] : lists)
            if (!names.contains(name)) names[name] = load_list(builder);
        return py::object(names[wanted]);
    };
    lazy.emplace_back("auto_classifier_stage_graph", [both] { return both("auto_classifier_stage_graph"); });
    lazy.emplace_back("auto_imbalanced_classifier_stage_graph",
                      [both] { return both("auto_imbalanced_classifier_stage_graph"); });
    zp::lazy_globals(m, std::move(lazy));
}
