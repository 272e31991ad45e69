// The forecasting stage lists of the time-series prediction search: statistical and
// debugging lists of state-space forecasters, machine-learning lists (series transform,
// windowing, regressor) and deep-learning lists (their network stages empty without
// TensorFlow).
//
// Each stage is a table below; a builder makes new estimators from it on every call. Classes,
// RANDOM_STATE and the library flags are read from the module's namespace at each call, so
// a value assigned after load is the one the next call uses.  The classes are made on their
// first read; the modules of ours that define some of them load with this module, so that a
// first list built inside a fit imports none.
#include <string>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals_list.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kModuleName = "zentra_ts_libs.deps.drell.utils.forecaster_stage_graph";

// Unbound until the module body calls G.bind(m). The builders and the failure message of
// optional_library read through it, so nothing that calls global() may run before that line.
zp::Globals G;

// A global of the module, as the module's own code would read it (NameError when absent); the
// classes and the module lists are made on their first read (the module's `__getattr__`), and a
// class whose library cannot be imported is that library's error.
py::object global(const char *name) { return G.global(name); }

// A module path with the class names taken from it, kept under the same names here. bind_classes
// sets them at once, while lazy_classes registers them for a later read.
struct ClassSource {
    const char *module;
    std::vector<const char *> names;
};

// These names have to match the `cls` texts of the tables below, because build() looks classes up
// by text at run time. A regressor added to kFastModels without an entry here compiles and then
// raises NameError at the first build.
const std::vector<ClassSource> kLibraryClasses = {
    {"sklearn.tree", {"DecisionTreeRegressor"}},
    {"sklearn.ensemble", {"RandomForestRegressor", "GradientBoostingRegressor"}},
    {"sklearn.linear_model", {"LinearRegression", "HuberRegressor"}},
    {"sklearn.svm", {"LinearSVR"}},
    {"sklearn.neural_network", {"MLPRegressor"}},
    {"sklearn.multioutput", {"MultiOutputRegressor"}},
};

// Registered when tf_installed is true at load. Without the flag networks() returns before it
// looks one of these names up, so their absence raises nothing.
const ClassSource kNetworks = {"zentra_ts_libs.deps.drell.deep_learning.regressor",
                               {"DeepCNNRegressor", "DeepDNNRegressor", "DeepLSTMRegressor", "DNNRegressor",
                                "SeriesNetRegressor", "SimpleCNNRegressor", "SimpleLSTMRegressor",
                                "WaveNetRegressor"}};

const std::vector<ClassSource> kPackageClasses = {
    {"zentra_ts_libs.deps.drell.preprocessing.transformer",
     {"Anscombe", "Fisher", "Log", "MeanDivision", "MeanDivisionLog", "MeanSubtraction", "MeanSubtractionLog",
      "Reciprocal", "Sqrt", "TSMinMaxScaler", "MinMaxXYScaler"}},
    {"zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms",
     {"AdvancedSummaryStatistics", "FFTFeatures", "Flatten", "HigherOrderStatistics", "SummaryStatistics",
      "TimeTensorTransformer", "WaveletFeatures", "NormalizedFlatten", "DifferenceFlatten",
      "DifferenceNormalizedFlatten", "LocalizedFlatten"}},
    {"zentra_ts_libs.deps.drell.time_series.models.arima", {"ARIMAModel"}},
    {"zentra_ts_libs.deps.drell.time_series.models.mean", {"MeanModel"}},
    {"zentra_ts_libs.deps.drell.time_series.models.MultiTrendToResidualForecaster",
     {"MultiTrendToResidualForecaster"}},
    {"zentra_ts_libs.deps.drell.time_series.models.sarima", {"SARIMAModel"}},
    {"zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster", {"TrendToResidualForecaster"}},
    {"zentra_ts_libs.deps.drell.time_series.models.zero", {"ZeroModel"}},
};

// Imports the module and sets real attributes at once, so a failed import or a missing class stops
// this module's own load.
void bind_classes(py::module_ &m, const ClassSource &source) {
    py::module_ lib = zentra::py::import_module(source.module);
    for (const char *name : source.names) m.attr(name) = lib.attr(name);
}

// The classes of `source`, made on their first read (a module of ours loads now).
void lazy_classes(std::vector<zp::LazyGlobal> &lazy, const ClassSource &source) {
    zp::import_now_if_ours(source.module);
    // First the name under which this module shows the class, last the attribute read from the
    // source. They are equal here, but optional_library registers pairs that differ, such as `lgb`
    // with a null attribute for the whole module.
    for (const char *name : source.names) lazy.emplace_back(name, source.module, name);
}

// ------------------------------------------------------------------ the tables

enum class Seed { none, module, zero };  // module: random_state = RANDOM_STATE

// `name` is the label in the finished (name, estimator) pair and `cls` the global that build()
// calls. They may differ: {"SkipTransformer", "NoOp"} gives ("SkipTransformer", NoOp()).
struct Candidate {
    const char *name;
    const char *cls;
    // Rows that leave this out call the class with no arguments, which classes without a
    // random_state parameter, such as LinearRegression, need.
    Seed seed = Seed::none;
};

// Short form for the rows seeded from RANDOM_STATE. The row stores the choice of source, not a
// number, so the value is looked up when the estimator is built.
constexpr Seed RS = Seed::module;

// The NoOp row has to stay first: get_ML_forcaster_dag copies this table from begin() + 1 to leave
// it out. A row put before it would be dropped there, and SkipTransformer would enter that list.
const std::vector<Candidate> kAllFunctions = {
    {"SkipTransformer", "NoOp"},    {"Log", "Log"},
    {"Reciprocal", "Reciprocal"},   {"Anscombe", "Anscombe"},
    {"Sqrt", "Sqrt"},               {"Fisher", "Fisher"},
    {"MeanDivision", "MeanDivision"}, {"MeanSubtraction", "MeanSubtraction"},
    {"MeanDivisionLog", "MeanDivisionLog"}, {"MeanSubtractionLog", "MeanSubtractionLog"},
};

// kAllFunctions without Anscombe, Fisher and MeanSubtractionLog, seven rows in place of ten.
const std::vector<Candidate> kBenchmarkedFunctions = {
    {"SkipTransformer", "NoOp"},      {"Log", "Log"},
    {"Reciprocal", "Reciprocal"},     {"Sqrt", "Sqrt"},
    {"MeanDivision", "MeanDivision"}, {"MeanSubtraction", "MeanSubtraction"},
    {"MeanDivisionLog", "MeanDivisionLog"},
};

// Unlike the two tables above it has no NoOp row, and it adds TSMinMaxScaler under the label
// MinMaxScaler.
const std::vector<Candidate> kDLFunctions = {
    {"Log", "Log"},
    {"Reciprocal", "Reciprocal"},
    {"Sqrt", "Sqrt"},
    {"Fisher", "Fisher"},
    {"MeanDivision", "MeanDivision"},
    {"MeanDivisionLog", "MeanDivisionLog"},
    {"MeanSubtractionLog", "MeanSubtractionLog"},
    {"MinMaxScaler", "TSMinMaxScaler"},
};

const std::vector<Candidate> kFeatureWindows = {
    {"Flatten", "Flatten"},
    {"WaveletFeatures", "WaveletFeatures"},
    {"FFTFeatures", "FFTFeatures"},
    {"SummaryStatistics", "SummaryStatistics"},
    {"AdvancedSummaryStatistics", "AdvancedSummaryStatistics"},
    {"HigherOrderStatistics", "HigherOrderStatistics"},
};

const std::vector<Candidate> kFlatteners = {
    {"Flatten", "Flatten"},
    {"NormalizedFlatten", "NormalizedFlatten"},
    {"DifferenceFlatten", "DifferenceFlatten"},
    {"DifferenceNormalizedFlatten", "DifferenceNormalizedFlatten"},
    {"LocalizedFlatten", "LocalizedFlatten"},
};

const std::vector<Candidate> kMLModels = {
    {"LinearRegression", "LinearRegression"},
    {"DecisionTreeRegressor", "DecisionTreeRegressor", RS},
};

const std::vector<Candidate> kExtendedModels = {
    {"LinearRegression", "LinearRegression"},
    {"DecisionTreeRegressor", "DecisionTreeRegressor", RS},
    {"MLPRegressor", "MLPRegressor", RS},
    {"LinearSVR", "LinearSVR", RS},
    {"HuberRegressor", "HuberRegressor"},
    {"RandomForestRegressor", "RandomForestRegressor", RS},
    {"GradientBoostingRegressor", "GradientBoostingRegressor", RS},
};

// Seeded with a fixed 0: assigning another RANDOM_STATE changes the other seeded tables but leaves
// these two estimators as they are.
const std::vector<Candidate> kBenchmarkedModels = {
    {"LinearRegression", "LinearRegression"},
    {"LinearSVR", "LinearSVR", Seed::zero},
    {"HuberRegressor", "HuberRegressor"},
    {"RandomForestRegressor", "RandomForestRegressor", Seed::zero},
};

const std::vector<Candidate> kFastModels = {
    {"LinearRegression", "LinearRegression"},
    {"DecisionTreeRegressor", "DecisionTreeRegressor", RS},
    {"MLPRegressor", "MLPRegressor", RS},
    {"LinearSVR", "LinearSVR", RS},
    {"HuberRegressor", "HuberRegressor"},
    {"GradientBoostingRegressor", "GradientBoostingRegressor", RS},
};

const std::vector<Candidate> kStats = {
    {"ARIMAModel", "ARIMAModel"},
    {"SARIMAModel", "SARIMAModel"},
    {"TrendToResidualForecaster", "TrendToResidualForecaster"},
};

const std::vector<Candidate> kMultiOutputStats = {
    {"MeanModel", "MeanModel"},
    {"MultiTrendToResidualForecaster", "MultiTrendToResidualForecaster"},
    {"ZeroModel", "ZeroModel"},
};

const std::vector<const char *> kDenseNetworks = {"DNNRegressor", "DeepDNNRegressor"};
const std::vector<const char *> kSequenceNetworks = {"SimpleLSTMRegressor", "DeepLSTMRegressor",
                                                     "SimpleCNNRegressor", "DeepCNNRegressor",
                                                     "WaveNetRegressor",   "SeriesNetRegressor"};

// ------------------------------------------------------------------ building

py::object build(const Candidate &c) {
    // A lazily registered class is imported by this read, so an import error of its library
    // surfaces here and ends the building of the whole list.
    py::object cls = global(c.cls);
    switch (c.seed) {
        case Seed::none: return cls();
        // Read now and not at load: after RANDOM_STATE is set to 7 the next list is seeded with 7,
        // while estimators built earlier keep 42.
        case Seed::module: return cls(py::arg("random_state") = global("RANDOM_STATE"));
        case Seed::zero: return cls(py::arg("random_state") = 0);
    }
    return cls();
}

// Keeps the table's order and makes an estimator per row, so two calls share none. For kMLModels
// the result is [("LinearRegression", LinearRegression()), ("DecisionTreeRegressor",
// DecisionTreeRegressor(random_state=42))] while RANDOM_STATE has its load value.
py::list stage(const std::vector<Candidate> &table) {
    py::list out;
    for (const Candidate &c : table) out.append(py::make_tuple(c.name, build(c)));
    return out;
}

// Appends each stage as one element instead of joining the pairs. The inner lists are not copied:
// a list passed in is the object found in the result.
py::list stages_of(std::initializer_list<py::list> stages) {
    py::list out;
    for (const py::list &s : stages) out.append(s);
    return out;
}

// The network stage: every network with placeholder sizes, or empty without TensorFlow.
py::list networks(const std::vector<const char *> &classes, py::object input_dimension) {
    py::list out;
    // Has to come before the class lookup, since the network names are not registered when
    // TensorFlow was absent at load. The empty list still takes its place as a stage, so the
    // number of stages does not change.
    if (!zp::py_truth(global("tf_installed"))) return out;
    for (const char *cls : classes)
        out.append(py::make_tuple(cls, global(cls)(py::arg("input_dimension") = input_dimension,
                                                   py::arg("output_dimension") = 1, py::arg("verbose") = 0)));
    return out;
}

py::list get_ML_forcaster_dag() {
    // Leaves out the leading NoOp row, so the three stages hold nine, six and two candidates.
    std::vector<Candidate> functions(kAllFunctions.begin() + 1, kAllFunctions.end());
    return stages_of({stage(functions), stage(kFeatureWindows), stage(kMLModels)});
}

py::list get_extended_ML_forcaster_dag() {
    py::list models = stage(kExtendedModels);
    // `XGBRegressor` is bound as a class and takes its default arguments. The flag is tested first
    // because the name is not bound when the library was not found.
    if (zp::py_truth(global("xgboost_installed"))) models.append(py::make_tuple("xgboost", global("XGBRegressor")()));
    // `lgb` is bound to the module itself, hence the extra attribute step. Unlike the XGBoost
    // candidate this one is seeded from RANDOM_STATE.
    if (zp::py_truth(global("lgbm_installed")))
        models.append(py::make_tuple(
            "lightGBM", global("lgb").attr("LGBMRegressor")(py::arg("random_state") = global("RANDOM_STATE"))));
    return stages_of({stage(kAllFunctions), stage(kFlatteners), models});
}

py::list get_benchmarked_ML_forcaster_dag(py::object multi_output) {
    const bool wrap = zp::py_truth(multi_output);
    py::list models;
    for (const Candidate &c : kBenchmarkedModels) {
        py::object est = build(c);
        // Fits one copy of the regressor per target column, which LinearSVR and HuberRegressor
        // need as they accept a single target. The label stays that of the inner regressor, so
        // both variants of the list use the same names.
        if (wrap) est = global("MultiOutputRegressor")(est);
        models.append(py::make_tuple(c.name, est));
    }
    return stages_of({stage(kBenchmarkedFunctions), stage(kFlatteners), models});
}

// The one machine-learning list without a series transform stage: its two stages have five
// flatteners and six models.
py::list get_fast_ML_forecaster_dag() { return stages_of({stage(kFlatteners), stage(kFastModels)}); }

py::list get_DL_forcaster_dag() {
    py::list normalizers;
    normalizers.append(py::make_tuple("MinMaxXYScaler", global("MinMaxXYScaler")()));
    // Four stages of eight, six, one and two candidates; the last is empty without TensorFlow but
    // still present.
    return stages_of({stage(kDLFunctions), stage(kFeatureWindows), normalizers,
                      networks(kDenseNetworks, py::make_tuple(1))});
}

py::list get_timeseries_DL_forcaster_dag() {
    py::list preprocessor, transformers;
    preprocessor.append(py::make_tuple("MinMaxScaler", global("TSMinMaxScaler")()));
    preprocessor.append(py::make_tuple("NoOp", global("NoOp")()));
    transformers.append(py::make_tuple("TimeTensorTransformer", global("TimeTensorTransformer")()));
    return stages_of({preprocessor, transformers, networks(kSequenceNetworks, py::make_tuple(1, 1))});
}

py::list get_stats_forcaster_dag(py::object multi_output) {
    return stages_of({stage(zp::py_truth(multi_output) ? kMultiOutputStats : kStats)});
}

py::list get_debugging_dag() { return stages_of({stage({{"ZeroModel", "ZeroModel"}})}); }

// An optional library: flagged when it can be imported, and bound on first read.  A library
// the process has imported already (or has marked as absent) is asked as an import would ask it,
// so a broken one leaves the flag false; otherwise the flag comes from importlib's finder
// (nothing imported).  Any ordinary error, or no library, is logged once and leaves the flag
// false.
void optional_library(py::module_ &m, std::vector<zp::LazyGlobal> &lazy, const char *flag, const char *label,
                      const char *module, const char *attr, const char *bind_as) {
    // Set before anything can fail, so the paths that do not reach a `= true` below leave it
    // false.
    m.attr(flag) = false;
    try {
        py::dict loaded = zentra::py::import_module("sys").attr("modules");
        // sys.modules maps a name to None to mark it as absent; the import on the next line then
        // raises, and the flag stays false.
        if (loaded.contains(module)) {
            py::module_ lib = zentra::py::import_module(module);
            // A null `attr` binds the module itself. The binding precedes the flag, so a library
            // without the wanted class raises here while the flag is still false.
            m.attr(bind_as) = attr ? lib.attr(attr) : py::object(lib);
            m.attr(flag) = true;
            return;
        }
        // find_spec returns None for a top-level name that no finder knows. A library that is
        // found yet fails to import is flagged true, and its error comes at the first read of the
        // bound name.
        if (!zp::import_attr("importlib.util", "find_spec")(module).is_none()) {
            lazy.emplace_back(bind_as, module, attr);
            m.attr(flag) = true;
            return;
        }
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
    }
    // Reached with a None spec and after a swallowed error alike. LOGGER comes through G, so the
    // module must be bound and LOGGER set before the first optional library is tried.
    global("LOGGER").attr("error")(std::string("ImportError in forecaster_stage_graph : ") + label +
                                   " is not installed ");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Forecasting stage lists of the time-series prediction search. Every builder returns a new list of "
              "stages, each a list of (name, estimator) pairs of new, unfitted estimators; the ten module lists "
              "are built once, on their first read, and are shared by every reader: a search clones candidates "
              "before fitting them. XGBoost, LightGBM and TensorFlow are optional (`xgboost_installed`, "
              "`lgbm_installed`, `tf_installed`); without TensorFlow the network stages are empty.";
    G.bind(m);
    // Collects the lazy names of the whole body. They become readable with the lazy_globals call
    // at the end, so no line in between may read one of them.
    std::vector<zp::LazyGlobal> lazy;
    for (const ClassSource &source : kLibraryClasses) lazy_classes(lazy, source);
    m.attr("logging") = zentra::py::import_module("logging");
    bind_classes(m, {"zentra_ts_libs.deps.drell.utils.pass_through", {"NoOp"}});
    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(kModuleName);

    optional_library(m, lazy, "xgboost_installed", "xgboost", "xgboost", "XGBRegressor", "XGBRegressor");
    optional_library(m, lazy, "lgbm_installed", "lightgbm", "lightgbm", nullptr, "lgb");
    optional_library(m, lazy, "tf_installed", "tensorflow", "tensorflow", nullptr, "tf");
    // Registering these loads the networks' module, one of ours, so it waits for the flag that the
    // line above has just set.
    if (zp::py_truth(m.attr("tf_installed"))) lazy_classes(lazy, kNetworks);
    for (const ClassSource &source : kPackageClasses) lazy_classes(lazy, source);
    m.attr("RANDOM_STATE") = 42;

    const std::string non_ts = "This Dag is used for a) Timeseries Prediction Pipeline (Regression)\nas non-timeseries models";
    const std::string ts = "This Dag is used for a) Timeseries Prediction Pipeline (Regression)\nas timeseries models";
    zp::def(m, "get_ML_forcaster_dag", "()", get_ML_forcaster_dag, non_ts);
    zp::def(m, "get_extended_ML_forcaster_dag", "()", get_extended_ML_forcaster_dag, non_ts);
    zp::def(m, "get_benchmarked_ML_forcaster_dag", "(multi_output=False)", get_benchmarked_ML_forcaster_dag,
            non_ts + "\n\nParameters\n----------\nmulti_output : bool\n    True if more than 1 target columns are "
                     "present, otherwise False. Default is set to False.");
    zp::def(m, "get_fast_ML_forecaster_dag", "()", get_fast_ML_forecaster_dag,
            "This Dag is used for Timeseries Prediction Pipeline (Regression)\nas non-timeseries models.");
    zp::def(m, "get_DL_forcaster_dag", "()", get_DL_forcaster_dag, non_ts);
    zp::def(m, "get_timeseries_DL_forcaster_dag", "()", get_timeseries_DL_forcaster_dag, ts);
    zp::def(m, "get_stats_forcaster_dag", "(multi_output=False)", get_stats_forcaster_dag, ts);
    zp::def(m, "get_debugging_dag", "()", get_debugging_dag, ts);

    // the module lists, built on their first read
    lazy.emplace_back("ML_FORECAST_DAG", [] { return py::object(get_ML_forcaster_dag()); });
    // Reads tf_installed when this list is first built; changing the flag later affects direct
    // calls of the builder but not the stored list.
    lazy.emplace_back("DL_FORECAST_DAG", [] { return py::object(get_DL_forcaster_dag()); });
    lazy.emplace_back("TS_DL_FORECAST_DAG", [] { return py::object(get_timeseries_DL_forcaster_dag()); });
    // The false and true variants are stored under two names because a lazy name stands for one
    // finished list and takes no argument.
    lazy.emplace_back("STATS_FORECAST_DAG", [] { return py::object(get_stats_forcaster_dag(py::bool_(false))); });
    lazy.emplace_back("STATS_FORECAST_DAG_Multi_Output_DAG",
                      [] { return py::object(get_stats_forcaster_dag(py::bool_(true))); });
    lazy.emplace_back("Extended_ML_Forecast_DAG", [] { return py::object(get_extended_ML_forcaster_dag()); });
    lazy.emplace_back("FAST_ML_Forecast_DAG", [] { return py::object(get_fast_ML_forecaster_dag()); });
    lazy.emplace_back("BENCHMARK_ML_Forecaster_DAG",
                      [] { return py::object(get_benchmarked_ML_forcaster_dag(py::bool_(false))); });
    lazy.emplace_back("BENCHMARK_ML_Forecaster_Multi_Output_DAG",
                      [] { return py::object(get_benchmarked_ML_forcaster_dag(py::bool_(true))); });
    lazy.emplace_back("DEBUG_DAG", [] { return py::object(get_debugging_dag()); });
    // Takes over the vector, so a lazy name has to be added above this line.
    zp::lazy_globals(m, std::move(lazy));
}
