// Schema fragments of the eleven settings shared by the windowed anomaly-detector operators.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// Builds JSON-schema fragments, as Python dicts, that describe operator settings. The small
// builders choose the accepted kinds of value and pass them to with_default, which joins
// description, kind and default into one flat dict. Settings whose default or text varies by
// operator are exposed as functions that assemble a fragment on every call; the fixed ones are
// built once at module load and stored as attributes, so their importers share the same dict.
py::dict integer_list_or_null() {
    return od::any_of(od::list({od::array_of(od::typed("integer")), od::null_enum()}));
}

// The entries of kind are copied to the top level beside the description, not nested. The default
// is written last, so it replaces any "default" that kind carries, whereas a "description" in kind
// would replace the one given here. The default is not checked against kind.
py::dict with_default(const char *description, py::dict kind, py::object value) {
    py::dict d;
    d["description"] = description;
    for (auto item : kind) d[item.first] = item.second;
    d["default"] = value;
    return d;
}

// The text is joined directly after the colon, so a caller who wants a space must supply it. The
// temporary string lives until with_default returns, by which time the description has been copied
// into a Python string.
py::dict two_steps(const std::string &text) {
    return with_default(("The (name, component) pairs of the detector's pipeline; None gives the default steps:" + text)
                            .c_str(),
                        od::any_of(od::list({od::array_of(od::any_value()), od::null_enum()})), py::none());
}

py::dict feature_columns(py::object d) {
    return with_default("Column indices of the feature columns, or None for all columns.", integer_list_or_null(), d);
}

py::dict target_columns(py::object d) {
    return with_default("Column indices of the target columns, or None for the feature columns.",
                        integer_list_or_null(), d);
}

// A window needs at least one row, so 0 is outside the schema; null is accepted as well.
py::dict lookback_win(py::object d) {
    return with_default("The number of rows in each look-back window.",
                        od::any_of(od::list({od::object({{"type", py::str("integer")}, {"minimum", py::int_(1)}}),
                                             od::null_enum()})),
                        d);
}

// Here 0 is accepted, meaning no horizon rows, but null is not.
py::dict pred_win(py::object d) {
    return with_default("The number of rows of the horizon after each window.",
                        od::object({{"type", py::str("integer")}, {"minimum", py::int_(0)}}), d);
}

// Accepts a single index, a list of indices or null, unlike the column settings above, which take
// no bare integer.
py::dict time_column(py::object d) {
    return with_default("Column index of the time stamps, or None when the table has none.",
                        od::any_of(od::list({od::typed("integer"), od::array_of(od::typed("integer")),
                                             od::null_enum()})),
                        d);
}

py::dict scoring_method() {
    return with_default("How the anomaly labels are obtained from the window scores.",
                        od::enum_of(od::names({"otsu_label", "otsu_global_label"})), py::str("otsu_label"));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Schema fragments of the settings shared by the windowed anomaly-detector operators.";
    // The slash makes the argument positional only, and it has no default, so a caller who wants a
    // null default passes None explicitly.
    zp::def(m, "get_schema_two_steps", "(text, /)", two_steps,
            "The fragment of `steps`, whose description ends with the text of the default steps.");
    zp::def(m, "get_schema_feature_columns", "(default, /)", feature_columns,
            "The fragment of `feature_columns` with the caller's default.");
    zp::def(m, "get_schema_target_columns", "(default, /)", target_columns,
            "The fragment of `target_columns` with the caller's default.");
    zp::def(m, "get_schema_lookback_win", "(default, /)", lookback_win,
            "The fragment of `lookback_win` with the caller's default.");
    zp::def(m, "get_schema_pred_win", "(default, /)", pred_win, "The fragment of `pred_win` with the caller's default.");
    zp::def(m, "get_schema_time_column", "(default, /)", time_column,
            "The fragment of `time_column` with the caller's default.");
    zp::def(m, "get_schema_scoring_method", "()", scoring_method, "The fragment of `scoring_method`.");
    // Changing this dict in place would show up for everyone who imported it; copy it before
    // adapting it.
    m.attr("schema_store_lookback_history") = with_default(
        "Whether the last look-back window of the training rows is kept for scoring.", od::typed("boolean"),
        py::bool_(true));
    m.attr("schema_distance_metric") =
        with_default("The distance of the window scores.", od::typed("string"), py::str("mse"));
    m.attr("schema_observation_window") =
        with_default("The number of rows observed at once.", od::object({{"type", py::str("integer")},
                                                                         {"minimum", py::int_(1)}}),
                     py::int_(10));
    // The integer 2 is valid here because JSON Schema counts integers as numbers.
    m.attr("schema_scoring_threshold") =
        with_default("The threshold of the anomaly scores.", od::typed("number"), py::int_(2));
    // A star import takes just these names, so a new fragment has to be added here too.
    m.attr("__all__") = od::names({"get_schema_two_steps", "get_schema_feature_columns", "get_schema_target_columns",
                                   "get_schema_lookback_win", "get_schema_pred_win", "get_schema_time_column",
                                   "get_schema_scoring_method", "schema_store_lookback_history",
                                   "schema_distance_metric", "schema_observation_window", "schema_scoring_threshold"});
}
