// The catalogue of candidate anomaly detectors: flat lists of (estimator, score sign,
// scoring method, name) entries, built once and shared by every reader. Multiplying a
// method's output by the sign gives scores that grow with anomaly.
//
// The detector classes and the lists are made on their first read (the libraries load
// then); a list is built as loading would have built it: from the classes as their modules
// define them and RANDOM_STATE 42, whatever the module holds by then.  The two detector
// lists share their first 29 entry objects whichever is read first.
//
// Each list is a table below.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zentra/py/lazy_globals_list.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// A module name and the classes to take from it. The name is either a full dotted path or a bare
// algorithm name that `module_of` completes. Both fields point at string literals, so no entry
// owns memory.
struct ClassSource {
    const char *module;
    std::vector<const char *> names;
};

constexpr const char *kAlgo = "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.";

// Classes that can be read from the module and that `global` can resolve. A class named in
// `kBase`, `variants` or a `NewOf` has to be listed here or in `kOutlierClasses`; otherwise the
// mistake shows up as a NameError when a list is first read, not at compile time.
const std::vector<ClassSource> kDetectorClasses = {
    {"sklearn.ensemble", {"IsolationForest", "RandomForestClassifier"}},
    {"sklearn.covariance",
     {"EmpiricalCovariance", "EllipticEnvelope", "LedoitWolf", "MinCovDet", "OAS", "ShrunkCovariance"}},
    {"sklearn.neighbors", {"KernelDensity"}},
    {"sklearn.svm", {"OneClassSVM"}},
    {"neighbour_distance_detector", {"NearestNeighborAnomalyModel"}},
    {"score_ensembler", {"AnomalyEnsembler"}},
    {"negative_sampling_detector", {"NSA"}},
    {"robust_subspace_detector", {"AnomalyRobustPCA"}},
    {"extended_isolation_forest", {"ExtendedIsolationForest"}},
    {"local_outlier_detector", {"LOFNearestNeighborAnomalyModel"}},
    {"neural_negative_sampling", {"NeuralNetworkNSA"}},
    {"pca_hotelling_t2", {"AnomalyPCA_HOTELLING_T2"}},
    {"pca_residual_q", {"AnomalyPCA_RESIDUAL_Q"}},
    {"sampled_svdd", {"SampleSVDD"}},
    {"zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector", {"GaussianGraphicalModel"}},
    {"mixture_outlier", {"GMMOutlier"}},
    {"cusum", {"CUSUM"}},
    {"pgscps_solver", {"GraphPgscps"}},
    {"hotelling_squared_detector", {"HotellingT2"}},
    {"spad", {"SPAD"}},
    {"spad_extended", {"ExtendedSPAD"}},
    {"oob", {"OOB"}},
    {"zentra_ts_libs.deps.drell.deep_learning.anomaly_detector", {"DNNAutoEncoder"}},
    {"quic_solver", {"GraphQUIC"}},
    {"bayesian_mixture_outlier", {"BayesianGMMOutlier"}},
};

const std::vector<ClassSource> kOutlierClasses = {
    {"anomaly_pca", {"AnomalyPCA"}},
    {"kde", {"KDE"}},
    {"sparse_structure_detector", {"SparseStructureLearning"}},
    {"hbos", {"HBOS"}},
};

// The presence of a dot decides: "cusum" becomes kAlgo + "cusum", while "sklearn.svm" is returned
// unchanged. A top-level module without a dot therefore cannot be listed, because it would be
// looked up under the algorithms package.
std::string module_of(const ClassSource &source) {
    std::string module = source.module;
    if (module.find('.') == std::string::npos) module = kAlgo + module;
    return module;
}

// Every class, a module attribute made on first read.
void add_classes(std::vector<zp::LazyGlobal> &lazy, const std::vector<ClassSource> &sources) {
    static std::vector<std::string> modules;  // the names the table entries point to
    // Room for both tables, 25 + 4 = 29 strings, since the module body calls this function once
    // per table. Growing the vector later would move the strings, and the `c_str()` pointers
    // already handed to `lazy` would dangle.
    modules.reserve(kDetectorClasses.size() + kOutlierClasses.size());
    for (const ClassSource &source : sources) {
        modules.push_back(module_of(source));
        for (const char *name : source.names) lazy.emplace_back(name, modules.back().c_str(), name);
    }
}

constexpr long kRandomState = 42;  // RANDOM_STATE as the module sets it at load

// A class or RANDOM_STATE as the module had it when it was loaded.
py::object global(const char *name) {
    const std::string wanted = name;
    if (wanted == "RANDOM_STATE") return py::int_(kRandomState);
    // Linear search, first match wins, detector classes before outlier classes. The class is
    // imported from its defining module and not read from this module's attributes, so a caller
    // who rebinds an attribute does not change what gets built.
    for (const auto *table : {&kDetectorClasses, &kOutlierClasses})
        for (const ClassSource &source : *table)
            for (const char *cls : source.names)
                if (wanted == cls) return zp::import_attr(module_of(source).c_str(), cls);
    zp::raise(PyExc_NameError, "name '" + wanted + "' is not defined");
}

// ------------------------------------------------------------------ the tables

struct Seeded {};  // random_state = RANDOM_STATE, read when the entry is built
struct NewOf {     // a new instance of a class, seeded with `seed` when it is not negative
    const char *cls;
    long seed = -1;
};

// One keyword argument of a constructor. The literal's type selects the variant alternative and so
// the Python type: 10L arrives as an int, 25.0 as a float, true as a bool. `Seeded` and `NewOf`
// are placeholders that `keyword_value` resolves only when the entry is built.
struct Keyword {
    const char *name;
    std::variant<bool, long, double, const char *, Seeded, NewOf> value;
};

// One row of a table. `cls` is the key `global` looks up, while `name` is only the label readers
// see, so two rows may share a class. The published tuple has another order: estimator, sign,
// method, name.
struct Entry {
    const char *name;
    const char *cls;
    int sign;
    const char *method;
    std::vector<Keyword> keywords = {};
};

// `RS` and `kSampling` have to stay above `kBase`: namespace-scope objects of one source file are
// initialised in order of definition, and `kBase` copies both while it is being initialised.
const Keyword RS{"random_state", Seeded{}};
const std::vector<Keyword> kSampling = {{"scale", true}, {"sample_ratio", 25.0}, {"sample_delta", 0.05}};

// `a` is taken by value, so the shared `kSampling` stays unchanged. The NSA row ends up with 3 + 1
// = 4 keywords and the NeuralNetworkNSA row with 3 + 5 = 8. If a name occurred in both parts, the
// one from `b` would win, because `entries` writes them into a dict in order.
std::vector<Keyword> with(std::vector<Keyword> a, const std::vector<Keyword> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The sign is -1 where the method grows with normality. scikit-learn's IsolationForest, for
// example, gives outliers a negative `decision_function`, so -0.2 becomes 0.2. Row order is the
// order of the published list.
const std::vector<Entry> kBase = {
    {"isolationforest", "IsolationForest", -1, "decision_function", {RS}},
    {"nearestneighboranomalymodel", "NearestNeighborAnomalyModel", 1, "anomaly_score"},
    {"mincovdet", "MinCovDet", 1, "mahalanobis", {RS}},
    {"anomalyensembler", "AnomalyEnsembler", 1, "anomaly_score", {RS}},
    {"nsa", "NSA", 1, "anomaly_score", with(kSampling, {{"base_model", NewOf{"RandomForestClassifier", 2}}})},
    {"predictonly_anomalyensembler", "AnomalyEnsembler", 1, "anomaly_score", {{"predict_only", true}, RS}},
    {"anomalyrobustpca", "AnomalyRobustPCA", 1, "anomaly_score"},
    {"extendedisolationforest", "ExtendedIsolationForest", 1, "anomaly_score"},
    {"lofnearestneighboranomalymodel", "LOFNearestNeighborAnomalyModel", 1, "anomaly_score"},
    {"neuralnetworknsa", "NeuralNetworkNSA", -1, "anomaly_score",
     with(kSampling, {{"batch_size", 10L}, {"epochs", 1L}, {"dropout", 0.85}, {"layer_width", 150L},
                      {"n_hidden_layers", 2L}})},
    {"anomalypca_hotelling_t2", "AnomalyPCA_HOTELLING_T2", 1, "anomaly_score"},
    {"anomalypca_residual_q", "AnomalyPCA_RESIDUAL_Q", 1, "anomaly_score"},
    {"samplesvdd", "SampleSVDD", -1, "anomaly_score"},
    {"empiricalcovariance", "EmpiricalCovariance", 1, "mahalanobis"},
    {"ellipticenvelope", "EllipticEnvelope", 1, "mahalanobis", {RS}},
    {"ledoitwolf", "LedoitWolf", 1, "mahalanobis"},
    {"oas", "OAS", 1, "mahalanobis"},
    {"shrunkcovariance", "ShrunkCovariance", 1, "mahalanobis"},
    {"oneclasssvm", "OneClassSVM", -1, "decision_function"},
    {"gaussiangraphicalmodel", "GaussianGraphicalModel", 1, "predict", {{"sliding_window_size", 0L}, {"scale", false}}},
    {"gmmoutlier", "GMMOutlier", 1, "decision_function", {RS, {"method", "quantile"}}},
    {"cusum", "CUSUM", 1, "predict"},
    {"kerneldensity", "KernelDensity", -1, "score_samples"},
    {"graphpgscps", "GraphPgscps", 1, "mahalanobis"},
    {"hotellingt2", "HotellingT2", 1, "decision_function"},
    {"spad", "SPAD", -1, "decision_function"},
    {"extendedspad", "ExtendedSPAD", -1, "decision_function"},
    {"oob", "OOB", 1, "decision_function"},
    // scored by its per-row reconstruction error: its `predict` is the reconstruction itself
    {"DNNAutoEncoder", "DNNAutoEncoder", 1, "anomaly_score", {RS}},
};

// Four graphical model rows followed by the mixture rows: 2 classes x 2 methods x 5 covariance
// settings = 20, less the one combination that is skipped, which makes 19 and a total of 23.
std::vector<Entry> variants() {
    std::vector<Entry> out = {
        {"gaussiangraphicalmodel_base", "GaussianGraphicalModel", 1, "predict",
         {{"sliding_window_size", 0L}, {"scale", true}}},
        {"gaussiangraphicalmodel_scale", "GaussianGraphicalModel", 1, "predict",
         {{"sliding_window_size", 0L}, {"base_learner", NewOf{"GraphQUIC"}}, {"scale", false}}},
        {"gaussiangraphicalmodel_scale_lo", "GaussianGraphicalModel", 1, "predict",
         {{"sliding_window_size", 0L}, {"base_learner", NewOf{"GraphQUIC"}}, {"scale", true}}},
        {"gaussiangraphicalmodel_lo", "GaussianGraphicalModel", 1, "predict",
         {{"sliding_window_size", 0L}, {"base_learner", NewOf{"GraphPgscps"}}, {"scale", false}}},
    };
    // `Entry::name` is a bare pointer, so the composed names need storage that outlives this call;
    // a local vector would leave the returned rows dangling. Pointers are taken only after the
    // vector is complete.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const char *cls : {"gmmoutlier", "bayesiangmmoutlier"})
            for (const char *method : {"quantile", "stddev"})
                for (const char *cov : {"", "tied", "diag", "full", "spherical"}) {
                    // This combination is already in `kBase` as "gmmoutlier", with the same class,
                    // method and keywords.
                    if (std::string(cls) == "gmmoutlier" && std::string(method) == "quantile" && !*cov) continue;
                    // An empty covariance setting adds no segment: "gmmoutlier_tied_quantile", but
                    // "gmmoutlier_stddev".
                    n.push_back(std::string(cls) + (*cov ? std::string("_") + cov : "") + "_" + method);
                }
        return n;
    }();
    // Index into `names`. The loops below have to visit and skip combinations exactly as the loops
    // above do, or names would attach to the wrong detectors: k = 0 is "gmmoutlier_tied_quantile",
    // k = 4 "gmmoutlier_stddev" and k = 9 "bayesiangmmoutlier_quantile".
    std::size_t k = 0;
    for (const char *cls : {"GMMOutlier", "BayesianGMMOutlier"})
        for (const char *method : {"quantile", "stddev"})
            for (const char *cov : {"", "tied", "diag", "full", "spherical"}) {
                if (std::string(cls) == "GMMOutlier" && std::string(method) == "quantile" && !*cov) continue;
                std::vector<Keyword> kw = {RS};
                // With an empty setting the keyword is left out altogether, so the class applies
                // its own default instead of receiving an empty string.
                if (*cov) kw.push_back({"covariance_type", cov});
                kw.push_back({"method", method});
                out.push_back({names[k++].c_str(), cls, 1, "decision_function", kw});
            }
    return out;
}

const std::vector<Entry> kOutliers = {
    {"hbos", "HBOS", 1, "decision_function"},
    {"sparsestructurelearning", "SparseStructureLearning", 1, "anomaly_score"},
    {"kde", "KDE", 1, "anomaly_score"},
    {"pca", "AnomalyPCA", 1, "decision_function"},
};

py::object keyword_value(const Keyword &k) {
    return std::visit(
        [](const auto &v) -> py::object {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Seeded>) {
                return global("RANDOM_STATE");
            } else if constexpr (std::is_same_v<V, NewOf>) {
                // `NewOf{"GraphQUIC"}` is built as GraphQUIC(), and
                // `NewOf{"RandomForestClassifier", 2}` as RandomForestClassifier(random_state=2).
                // Each evaluation makes a new instance, so rows do not share a nested estimator.
                return v.seed < 0 ? global(v.cls)() : global(v.cls)(py::arg("random_state") = v.seed);
            } else {
                return py::cast(v);
            }
        },
        k.value);
}

// Turns table rows into live estimators, importing their classes on the way. An exception from an
// import or a constructor leaves the function, and no partial list is returned.
py::list entries(const std::vector<Entry> &table) {
    py::list out;
    for (const Entry &e : table) {
        py::dict kw;
        for (const Keyword &k : e.keywords) kw[k.name] = keyword_value(k);
        out.append(py::make_tuple(global(e.cls)(**kw), e.sign, e.method, e.name));
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Candidate anomaly detectors: `detector_stage_graph` (29 entries), `extended_detector_stage_graph` (the "
              "same 29 entry objects, then 23 variants), `pyod_algorithms` (empty) and `outlier_algorithms` (4). An "
              "entry is (estimator, sign, scoring method, name); sign times the method's output is higher for more "
              "anomalous rows. The detectors are built once (on the list's first read), unfitted, and shared by every reader: "
              "clone before fitting. \"hotellingt2\" scores a whole block of rows with one value.";
    std::vector<zp::LazyGlobal> lazy;
    add_classes(lazy, kDetectorClasses);
    // A copy for readers of the module. The entries take their seed from `kRandomState`, so
    // rebinding this attribute does not reseed them.
    m.attr("RANDOM_STATE") = kRandomState;
    // the 29 base entries, made once for both detector lists
    auto base = std::make_shared<zp::Persistent>();
    // Both list makers capture the same holder, which is what makes their entries the same
    // objects. It is filled only after `entries` has returned, so a failed build leaves it empty
    // and the next read tries again.
    auto base_entries = [base]() -> py::object {
        if (!base->get()) *base = entries(kBase);
        return base->obj();
    };
    lazy.emplace_back("detector_stage_graph", [base_entries] { return py::list(base_entries()); });
    lazy.emplace_back("extended_detector_stage_graph", [base_entries] {
        // A list of its own with 29 + 23 = 52 items. Appending a handle adds a reference to the
        // existing tuple and does not copy the estimator.
        py::list extended;
        for (py::handle e : base_entries()) extended.append(e);
        for (py::handle e : entries(variants())) extended.append(e);
        return py::object(extended);
    });
    m.attr("pyod_algorithms") = py::list();
    add_classes(lazy, kOutlierClasses);
    lazy.emplace_back("outlier_algorithms", [] { return py::object(entries(kOutliers)); });
    zp::lazy_globals(m, std::move(lazy));
}
