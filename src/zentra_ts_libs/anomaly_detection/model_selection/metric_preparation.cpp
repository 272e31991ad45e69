// Scorers of anomaly estimators made from metric names, with and without a time column.
#include <string>
#include <vector>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The score function of a row, built from the module's bindings, and the options of make_scorer.
enum class Fn { F1, F1Pa, Precision, Recall, Accuracy, BalancedAccuracy, RocAuc, AveragePrecision, PrAuc,
                // These two stand for functions that take time_column as a keyword of their own,
                // so scorer passes it on instead of wrapping them.
                AccuracyTime, BalancedAccuracyTime };

// One supported metric name with what scorer needs to build it: which function to fetch and which
// keywords to hand to make_scorer.
struct Row {
    const char *name;
    Fn fn;
    const char *average;  // nullptr: none
    // Tells whether a pos_label keyword is passed at all; the label itself is ANOMALY, read from
    // the module.
    bool pos_label;
    // Asks make_scorer to feed the metric continuous scores instead of predicted labels, which the
    // curve-based metrics need.
    bool needs_threshold;
};

// Used without a time column. The accuracy rows leave pos_label off because scikit-learn's
// accuracy functions have no such parameter and would reject it.
const std::vector<Row> kPlain = {
    {"f1", Fn::F1, nullptr, true, false},
    {"f1_macro", Fn::F1, "macro", true, false},
    {"f1_micro", Fn::F1, "micro", true, false},
    {"f1_weighted", Fn::F1, "weighted", true, false},
    {"f1_pa", Fn::F1Pa, nullptr, true, false},
    {"precision", Fn::Precision, nullptr, true, false},
    {"recall", Fn::Recall, nullptr, true, false},
    {"accuracy", Fn::Accuracy, nullptr, false, false},
    {"balanced_accuracy", Fn::BalancedAccuracy, nullptr, false, false},
    {"roc_auc", Fn::RocAuc, nullptr, true, true},
    {"average_precision", Fn::AveragePrecision, nullptr, true, true},
    {"pr_auc", Fn::PrAuc, nullptr, true, true},
};

// Used with a time column. The averaged f1 names are not in this table, so "f1_macro" together
// with a time column ends in the ValueError of scorer.
const std::vector<Row> kTimed = {
    {"f1", Fn::F1, nullptr, true, false},
    {"f1_pa", Fn::F1Pa, nullptr, true, false},
    {"accuracy", Fn::AccuracyTime, nullptr, false, false},
    {"balanced_accuracy", Fn::BalancedAccuracyTime, nullptr, false, false},
    {"precision", Fn::Precision, nullptr, true, false},
    {"recall", Fn::Recall, nullptr, true, false},
    {"roc_auc", Fn::RocAuc, nullptr, true, true},
    {"average_precision", Fn::AveragePrecision, nullptr, true, true},
    {"pr_auc", Fn::PrAuc, nullptr, true, true},
};

// Reads the function from the module when a scorer is requested, so the lazily bound scikit-learn
// names are not touched before then.
py::object score_function(const py::module_ &m, Fn fn) {
    switch (fn) {
        case Fn::F1: return m.attr("f1_score");
        // With K = 0.2, a true anomaly segment of ten points counts as found once two of them are
        // flagged.
        case Fn::F1Pa: return m.attr("get_pa_metric")(m.attr("f1_score"), py::arg("K") = py::float_(0.2));
        case Fn::Precision: return m.attr("precision_score");
        case Fn::Recall: return m.attr("recall_score");
        case Fn::Accuracy: return m.attr("accuracy_score");
        case Fn::BalancedAccuracy: return m.attr("balanced_accuracy_score");
        case Fn::RocAuc: return m.attr("roc_auc_score");
        case Fn::AveragePrecision: return m.attr("average_precision_score");
        case Fn::PrAuc: return m.attr("pr_auc_score");
        case Fn::AccuracyTime: return m.attr("accuracy_score_with_time_column");
        case Fn::BalancedAccuracyTime: return m.attr("balanced_accuracy_score_with_time_column");
    }
    return py::none();
}

// Picks the table by time column, finds the row by exact name, then assembles the function and its
// keywords. The tables differ, so the same name can lead to a different function: "accuracy"
// becomes accuracy_score or accuracy_score_with_time_column.
py::object scorer(const py::module_ &m, py::object scoring, py::object time_column) {
    // None and -1 both mean that there is no time column. Position 0 is a real column and selects
    // the timed table.
    const bool timed = !time_column.is_none() && !zp::py_eq(time_column, py::int_(-1));
    const auto &rows = timed ? kTimed : kPlain;
    const bool is_text = py::isinstance<py::str>(scoring);
    const std::string name = is_text ? scoring.cast<std::string>() : std::string();
    for (const auto &row : rows) {
        // Scoring that is not a string matches no row and falls through to the ValueError, which
        // prints it with str().
        if (!is_text || name != row.name) continue;
        py::object fn = score_function(m, row.fn);
        const bool time_keyword = row.fn == Fn::AccuracyTime || row.fn == Fn::BalancedAccuracyTime;
        // The time column must come off outermost. For "f1_pa" the point adjustment is already
        // inside fn, and it flattens its input, so a time column still present would be mixed in
        // with the labels.
        if (timed && !time_keyword) fn = m.attr("score_with_time_column")(fn, py::arg("time_column") = time_column);
        // make_scorer forwards extra keywords to the metric on each call. A key is therefore set
        // just for the rows that ask for it, since a metric without that parameter would raise
        // TypeError.
        py::dict kw;
        if (row.needs_threshold) kw["needs_threshold"] = true;
        if (row.pos_label) kw["pos_label"] = m.attr("ANOMALY");
        if (row.average) kw["average"] = row.average;
        if (time_keyword) kw["time_column"] = time_column;
        return m.attr("make_scorer")(fn, **kw);
    }
    zp::raise(PyExc_ValueError, "Scoring method " + py::str(scoring).cast<std::string>() + " not supported.");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Scorers of anomaly estimators made from metric names.";
    // scikit-learn loads on the first read of one of its names; `roc_auc_score` is the anomaly
    // metrics module's.
    zp::lazy_globals(m, {{"make_scorer", "sklearn.metrics", "make_scorer"},
                         {"f1_score", "sklearn.metrics", "f1_score"},
                         {"precision_score", "sklearn.metrics", "precision_score"},
                         {"recall_score", "sklearn.metrics", "recall_score"},
                         {"accuracy_score", "sklearn.metrics", "accuracy_score"},
                         {"balanced_accuracy_score", "sklearn.metrics", "balanced_accuracy_score"},
                         {"average_precision_score", "sklearn.metrics", "average_precision_score"}});
    // These names are bound at import, unlike the lazy ones above; score_function and scorer look
    // them up on this module by the same names.
    for (const char *name : {"score_with_time_column", "get_pa_metric", "pr_auc_score", "roc_auc_score"})
        m.attr(name) = zp::import_attr("zentra_ts_libs.anomaly_detection.utils.metrics", name);
    for (const char *name : {"accuracy_score_with_time_column", "balanced_accuracy_score_with_time_column"})
        m.attr(name) = zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.metrics", name);
    m.attr("ANOMALY") = zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.constants", "ANOMALY");
    py::module_ mod = m;
    zp::def(m, "get_scorer_", "(scoring='f1', time_column=None)",
            [mod](py::object scoring, py::object time_column) { return scorer(mod, scoring, time_column); },
            "A new scorer for the metric named `scoring`; with a `time_column` other than None and -1 the "
            "label tables carry that column and the time-column metrics are used. Metrics with a positive "
            "class take the anomaly label ANOMALY.");
}
