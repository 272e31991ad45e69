// The option values of the anomaly job: the enumerations its options travel as, the
// command-line actions that turn a matched option text into a member, and the look-back
// conversion.
//
// Every enumeration is a standard `enum.Enum`.  Members print as `Type.NAME` (repr too, so
// an echoed option set stays one readable line even for the stage graphs) and pickle by
// name.  The stage-graph members hold the stage lists of the forecasting stage graph module
// themselves; they are attached after the class is made, so two lists that happen to compare
// equal can never turn one member into an alias of another, and read from that module when a
// member's value is first asked for (the lists hold estimators of libraries that load slowly).
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

using Members = std::vector<std::pair<const char *, const char *>>;

const char *const kStageGraphModule = "zentra_ts_libs.deps.drell.utils.forecaster_stage_graph";

// (member, module variable of the forecasting stage graphs)
const Members kStageGraphs = {
    {"EXT_ML", "Extended_ML_Forecast_DAG"},
    {"STATS", "STATS_FORECAST_DAG"},
    {"BENCHMARK_ML", "BENCHMARK_ML_Forecaster_DAG"},
    {"DL", "DL_FORECAST_DAG"},
    {"TS_DL", "TS_DL_FORECAST_DAG"},
    {"BENCHMARK_ML_MULTI_OUTPUT", "BENCHMARK_ML_Forecaster_Multi_Output_DAG"},
    {"STATS_MULTI_OUTPUT", "STATS_FORECAST_DAG_Multi_Output_DAG"},
};

// Pickles a member as `getattr(type(member), member.name)`.
py::object reduce_by_name(py::object self, py::object /*protocol*/) {
    return py::make_tuple(zentra::py::import_module("builtins").attr("getattr"),
                          py::make_tuple(py::type::of(self), self.attr("name")));
}

// The stage list of a `TSPDAGType` member: the stage graph module's variable, read on the
// first request and kept by the member from then on.
const char *const kStageListKey = "_stage_list";

py::object stage_list(py::object member) {
    py::dict own = member.attr("__dict__");
    py::str key(kStageListKey);
    if (own.contains(key)) return own[key];
    const std::string name = member.attr("_name_").cast<std::string>();
    for (const auto &[entry, variable] : kStageGraphs) {
        if (name != entry) continue;
        py::object value = zentra::py::import_module(kStageGraphModule).attr(variable);
        if (own.contains(key)) return own[key];  // made meanwhile by another thread
        own[key] = value;
        return value;
    }
    zp::raise(PyExc_AttributeError, "'" + name + "' has no stage list");
}

void set_stage_list(py::object member, py::object value) { member.attr("__dict__")[py::str(kStageListKey)] = value; }

py::object make_enum(py::module_ &m, const char *name, py::list members, const std::string &doc) {
    py::object cls = zp::import_attr("enum", "Enum")(name, members, py::arg("module") = m.attr("__name__"),
                                                      py::arg("qualname") = name);
    py::object text = zp::import_attr("enum", "Enum").attr("__str__");
    cls.attr("__str__") = text;
    cls.attr("__repr__") = text;
    cls.attr("__reduce_ex__") = m.attr("_reduce_member");
    cls.attr("__doc__") = doc;
    m.attr(name) = cls;
    return cls;
}

py::object text_enum(py::module_ &m, const char *name, const Members &members, const std::string &doc) {
    py::list list;
    for (const auto &[member, value] : members) list.append(py::make_tuple(member, value));
    return make_enum(m, name, list, doc);
}

// Stores the member named by the option text under the option's destination.
void define_action(py::module_ &m, const char *name, const char *enumeration) {
    zp::ClassBuilder c(m, name, {zp::import_attr("argparse", "Action")},
                       std::string("Stores the `") + enumeration +
                           "` member whose name is the option text (the parser has matched the text "
                           "against the choices, the member names).");
    const std::string enum_name = enumeration;
    c.def(
        "__call__", "(self, parser, namespace, values, option_string=None)",
        [m, enum_name](py::object self, py::object, py::object ns, py::object values, py::object) {
            py::object cls = m.attr(enum_name.c_str());
            py::object member = cls.attr("__members__").attr("get")(values);
            if (member.is_none()) {
                const std::string shown = py::repr(values).cast<std::string>();
                zp::raise_instance(zp::import_attr("argparse", "ArgumentError"),
                                   py::make_tuple(self, "invalid " + enum_name + " name: " + shown));
            }
            py::setattr(ns, self.attr("dest"), member);
        },
        "Sets `namespace.<dest>` to the member named `values`; an unknown name raises "
        "argparse.ArgumentError.");
    c.finish();
}

bool is_decimal_integer(const std::string &s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Option values of the anomaly job: enumerations, command-line actions and the look-back conversion.";
    zp::def(m, "_reduce_member", "(self, protocol)", reduce_by_name,
            "Pickling of the option members: by class and member name.");

    text_enum(m, "AnomalyExecutionModeType", {{"STREAM", "Stream"}, {"BATCH", "Batch"}},
              "How the job splits its table: a training part and a test stream, or the whole table.");
    text_enum(m, "AnomalyScoringAlgorithmType",
              {{"CHISQUARE", "Chi-Square"},
               {"IID", "iid"},
               {"QSCORE", "Q-Score"},
               {"SLIDING_WINDOW", "Sliding-Window"},
               {"ADAPTIVE_SLIDING_WINDOW", "Adaptive-Sliding-Window"},
               {"CONTEXTUAL_ANOMALY", "Contextual-Anomaly"}},
              "The methods that turn raw scores into anomaly scores.");
    text_enum(m, "AnomalyScoringPredictionType",
              {{"TRAINING", "training"}, {"RECENT", "recent"}, {"BATCH", "batch"}, {"SLIDING", "sliding"}},
              "Which rows a detector scores and how.");
    text_enum(m, "WindowADAlgorithmType",
              {{"ISOLATION_FOREST", "IsolationForest"},
               {"NEIGHBOUR_DISTANCE_DETECTOR", "NearestNeighbor"},
               {"ELLIPTIC_ENVELOPE", "EllipticEnvelope"},
               {"MIN_COV_DET", "MinCovDet"},
               {"SCORE_ENSEMBLER", "AnomalyEnsembler"}},
              "The detectors of window-based detection, by their window catalogue keys. The window catalogue has "
              "no \"EllipticEnvelope\" key, so `ELLIPTIC_ENVELOPE` is refused there as not a valid anomaly "
              "estimator.");
    text_enum(m, "ReconstructADAlgorithmType", {{"DNN_AE", "DNN_AutoEncoder"}, {"CNN", "CNN_AutoEncoder"}},
              "The autoencoders of reconstruction-based detection, by their catalogue keys.");
    text_enum(m, "RelationshipADAlgorithmType", {{"GMM_L1", "GMM_L1"}},
              "The detectors of relationship-based detection, by their catalogue keys.");

    // The stage graphs: made with their names as placeholder values, then given the stage
    // lists, so that no two members can be merged by value.  `_value_` (what `value` and a
    // lookup by value read) is a property over the stage list, made on first read.
    {
        py::list list;
        for (const auto &[member, variable] : kStageGraphs) list.append(py::make_tuple(member, member));
        py::object cls = make_enum(m, "TSPDAGType", list,
                                   "The forecasting stage graphs of the prediction-based search; each `value` is a "
                                   "stage list of the forecasting stage graph module.");
        zp::def(m, "_stage_list", "(member)", stage_list,
                "The stage list of a stage-graph member, read from the stage graph module on first use.");
        zp::def(m, "_set_stage_list", "(member, value)", set_stage_list,
                "Replaces the stage list of a stage-graph member.");
        for (const auto &[member, variable] : kStageGraphs)
            cls.attr(member).attr("__dict__").attr("pop")("_value_", py::none());
        py::setattr(cls, "_value_", zp::lib::builtins().attr("property")(m.attr("_stage_list"), m.attr("_set_stage_list")));
        cls.attr("_value2member_map_").attr("clear")();
    }

    text_enum(m, "AnomalyAlgorithmType",
              {{"DEEPAD", "DeepAD"},
               {"PREDAD", "PredAD"},
               {"WINDOWAD", "WindowAD"},
               {"RECONSTRUCTAD", "ReconstructAD"},
               {"RELATIONSHIPAD", "RelationshipAD"}},
              "The detection families of the anomaly job.");

    define_action(m, "AnomalyExecutionModeAction", "AnomalyExecutionModeType");
    define_action(m, "AnomalyAlgoAction", "AnomalyAlgorithmType");
    define_action(m, "DagAction", "TSPDAGType");
    define_action(m, "AnomalyScoringAlgoAction", "AnomalyScoringAlgorithmType");
    define_action(m, "PredTypeAction", "AnomalyScoringPredictionType");
    define_action(m, "AnomalyEstimatorAction", "WindowADAlgorithmType");

    zp::def(
        m, "lookback_win_type", "(x)",
        [](py::object x) -> py::object {
            if (!py::isinstance<py::str>(x))
                zp::raise(zp::import_attr("argparse", "ArgumentTypeError").ptr(),
                          "look-back window must be 'auto' or an integer, got " + py::repr(x).cast<std::string>());
            const std::string s = x.cast<std::string>();
            if (s == "auto") return py::str("auto");
            if (!is_decimal_integer(s))
                zp::raise(zp::import_attr("argparse", "ArgumentTypeError").ptr(),
                          "look-back window must be 'auto' or an integer, got " + py::repr(x).cast<std::string>());
            return zentra::py::import_module("builtins").attr("int")(x);
        },
        "The look-back option: the text \"auto\" stays \"auto\", a decimal integer (ASCII digits, an optional "
        "sign) becomes that int; any other value raises argparse.ArgumentTypeError.");
}
