// The temporal feature tree report: the features a fitted episode tree pipeline uses, with
// their importances, calculators, parameters and descriptions, shown as HTML tables in a
// notebook, and the drawing of the tree; and the parsing of the parameter pieces of an
// episode feature name.
#include <limits>
#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Names that the functions below read at run time, such as np, tabulate or SelectKBest, are all
// looked up through this object. The module initialiser binds it and then registers those names,
// so a name read here must also be registered there, under exactly the same spelling.
zp::Globals G;

constexpr const char *kNotTrained = "Train the model first by calling execute/fit method";
constexpr const char *kNoColumns =
    "Column names of extracted features not provided.               Either run episodic feature extractor in "
    "pipeline or provide the                column names using \"episodic_extractor.extracted_features_columns\" "
    "from the object.)";
constexpr const char *kAllZero =
    "The feature importance in the data for all the columns is 0. Please check if you data has 2 or more "
    "disctinct classes.";

// The parameter dictionary of the pieces from the third on ("name_value" each), or None.
py::object get_config_from_string(py::object parts) {
    // The pieces come from splitting a feature name at "__": piece 0 is the data column label and
    // piece 1 the calculator, so parameters start at index 2. "price__mean" gives two pieces and
    // therefore None, while "price__quantile__q_0.1" gives the dictionary with q set to 0.1.
    py::list all(parts);
    if (py::len(all) < 3) return py::none();
    py::list relevant;
    for (size_t i = 2; i < py::len(all); ++i) relevant.append(all[i]);

    py::list names;
    // Splitting once from the right keeps underscores inside a parameter name: "chunk_len_10"
    // becomes the name "chunk_len" and the value text "10". A split from the left would cut the
    // name after "chunk".
    for (py::handle piece : relevant)
        names.append(py::reinterpret_borrow<py::object>(piece.attr("rsplit")("_", 1))[py::int_(0)]);
    py::list values;
    for (py::handle piece : relevant)  // a piece without "_" has no value part: IndexError here
        values.append(py::reinterpret_borrow<py::object>(piece.attr("rsplit")("_", 1))[py::int_(1)]);

    py::object np = G("np");
    // value texts come from data column labels: only the literal reader, never evaluation
    py::object literal_eval = G("ast").attr("literal_eval");
    py::dict config;
    for (size_t i = 0; i < py::len(names); ++i) {
        py::object text = values[i];
        py::object lower = text.attr("lower")();
        py::object value;
        // The three special texts have to be caught before literal_eval, because a bare nan or inf
        // is a name and not a Python literal, so it would raise ValueError. The lowered text
        // serves for these comparisons alone; literal_eval gets the original, so True and quoted
        // strings keep their letter case.
        if (lower.equal(py::str("nan"))) value = np.attr("nan");
        else if (lower.equal(py::str("-inf"))) value = py::float_(-std::numeric_limits<double>::infinity());
        else if (lower.equal(py::str("inf"))) value = np.attr("inf");
        else value = literal_eval(text);
        config[names[i]] = value;
    }
    return config;
}

// A library name of the module (HTML, display, pydotplus), imported on its first read; a
// missing library is an ImportError that names it.
py::object library_name(const char *name, const char *library, const char *package) {
    try {
        return G(name);
    } catch (py::error_already_set &e) {
        // Errors other than a missing module pass through unchanged, so a library that is
        // installed but fails for another reason is not reported as absent.
        if (!zp::module_missing(e)) throw;
        zp::raise_from(e, PyExc_ImportError,
                       std::string("temporal_feature_tree_kpi needs ") + library + " (Debian package " + package +
                           "), which could not be imported");
    }
}

// The text form of a cell with the HTML markup characters escaped, so a column label shows as
// text in the notebook instead of running as markup.
py::str escaped(py::handle cell) {
    py::str s = py::str(cell);
    // The ampersand must be replaced first: the next two replacements bring in ampersands of their
    // own, which a later pass would escape a second time.
    s = s.attr("replace")("&", "&amp;");
    s = s.attr("replace")("<", "&lt;");
    return s.attr("replace")(">", "&gt;");
}

// Builds a new list of texts and leaves the given row alone. This matters because the same row
// objects are also the source of the data frame, which keeps the raw numbers and dictionaries.
py::list escaped_row(py::handle row) {
    py::list out;
    for (py::handle cell : row) out.append(escaped(cell));
    return out;
}

py::list escaped_rows(py::handle rows) {
    py::list out;
    for (py::handle row : rows) out.append(escaped_row(row));
    return out;
}

// Strips the indentation and blank lines of a docstring. Runs of four spaces go first, so a line
// holding only such an indent shrinks to nothing and its two newlines become adjacent for the
// second replacement. Six spaces leave two, and three newlines in a row leave one.
py::str clean_description(py::handle text) {
    py::str s = py::str(text);
    s = s.attr("replace")("    ", "");
    return s.attr("replace")("\n\n", "");
}

py::list text_list(std::initializer_list<const char *> texts) {
    py::list out;
    for (const char *t : texts) out.append(py::str(t));
    return out;
}

// Takes the estimator out of a (name, estimator) step. The length is read only once the step is
// known to be a tuple or list, and the zero-based position is raised by one for the message, so
// the first step is called Step 1.
py::object step_estimator(py::handle step, size_t position) {
    if ((!PyTuple_Check(step.ptr()) && !PyList_Check(step.ptr())) || zp::length(step) < 2)
        zp::raise(PyExc_Exception, "Step " + std::to_string(position + 1) +
                                       " of the best estimator is not a (name, estimator) pair: " +
                                       zp::type_name(step));
    return py::reinterpret_borrow<py::object>(step)[py::int_(1)];
}

void show(py::object rows, py::object headers) {
    py::object text = G("tabulate")(escaped_rows(rows), py::arg("headers") = escaped_row(headers),
                                    py::arg("tablefmt") = "html");
    G("display")(G("HTML")(text));
}

// Collects the estimators, turns the selector masks into the list of features the tree was fitted
// on, joins that list with the tree's importances by position, and then shows the tables and
// builds the drawing. The join rests on one rule: entry i of features_used is input feature i of
// the tree, so nothing may reorder or filter that list before the importances are read.
py::tuple temporal_feature_tree_kpi(py::object pipeline, py::object extracted_feature_columns, py::object verbosity) {
    // the notebook and drawing libraries are looked up first, so a missing one shows nothing
    library_name("HTML", "IPython", "python3-ipython");
    library_name("display", "IPython", "python3-ipython");
    library_name("pydotplus", "pydotplus", "python3-pydotplus");

    py::object best = pipeline.attr("best_estimator");
    if (best.is_none()) zp::raise(PyExc_Exception, kNotTrained);
    auto steps_attr = zp::try_getattr(best, "steps");
    if (!steps_attr) zp::raise(PyExc_Exception, "The best estimator (" + zp::type_name(best) + ") has no steps.");
    py::list estimators;
    {
        size_t k = 0;
        // All steps are unpacked before any is used, so a malformed one stops the report early.
        // The estimators keep the order of the steps, which the loops below need for their
        // last-one-wins choices.
        for (py::handle step : *steps_attr) estimators.append(step_estimator(step, k++));
    }

    py::object columns = extracted_feature_columns;
    // Names given by the caller take precedence, and the extractor class is then not even looked
    // up. Otherwise the extractor's attribute is used, and if that is None as well, the check
    // after this block raises.
    if (columns.is_none()) {
        py::object extractor_cls = G("TSFreshFeatureExtractor");
        for (py::handle est : estimators)
            if (py::isinstance(est, extractor_cls)) columns = est.attr("extracted_features_columns");
    }
    if (columns.is_none()) zp::raise(PyExc_Exception, kNoColumns);

    py::object select_cls = G("SelectKBest");
    py::object tree_cls = G("DecisionTreeClassifier");
    py::list features_used;
    py::object model = py::none();
    for (py::handle est : estimators) {
        if (py::isinstance(est, select_cls)) {
            // The mask has one flag per input column and is walked in step with the column names.
            // Columns a, b, c with the flags true, false, true yield a and c, which become X0 and
            // X1. More names than flags end in an IndexError; with fewer names the remaining flags
            // are not read.
            py::object mask = est.attr("get_support")();
            std::int64_t position = 0;
            for (py::handle name : columns) {
                if (zp::py_truth(mask[py::int_(position)])) features_used.append(name);
                ++position;
            }
        }
        if (py::isinstance(est, tree_cls)) model = py::reinterpret_borrow<py::object>(est);
    }
    if (model.is_none())
        zp::raise(PyExc_ValueError,
                  "The best estimator has no DecisionTreeClassifier step: there is no tree to report.");

    py::object importances = model.attr("feature_importances_");
    py::dict descriptions = G("get_feature_calc_mapper")();
    py::object round = zp::lib::builtins().attr("round");
    // The parser is fetched by its registered Python name, so the module initialiser has to keep
    // defining it under that name.
    py::object parse = G("get_config_from_string");

    // Row 0 of each list is its header and data rows follow, so a length of 1 means that no data
    // was added. The checks and loops after the feature loop depend on this.
    py::list node_feature, feature_desc, node_feature_minimal;
    node_feature.append(text_list({"Node", "feature", "feature importance", "feature calculation method",
                                   "parameters"}));
    feature_desc.append(text_list({"feature calculation method", "description"}));
    node_feature_minimal.append(text_list({"Node", "feature", "feature importance"}));
    // The index counts every selected feature, including those skipped for zero importance,
    // because the label must equal the tree's own feature number. If feature 1 of three has
    // importance 0, the rows are X0 and X2.
    for (size_t i = 0; i < py::len(features_used); ++i) {
        py::object f = features_used[i];
        py::list pieces = f.attr("split")("__");
        py::object importance = importances[py::int_(i)];
        // The test uses the unrounded importance: 0.000001 is not zero, so its feature is still
        // listed, though the table shows it rounded to 0.0.
        if (zp::py_eq(importance, py::int_(0))) continue;
        py::str label("X" + std::to_string(i));
        py::object rounded = round(importance, 5);
        // A name without "__" has no second piece and raises IndexError here, but only if its
        // importance is not zero.
        py::object calculator = py::reinterpret_borrow<py::object>(pieces)[py::int_(1)];
        py::list row;
        for (py::object cell : {py::object(label), f, rounded, calculator, parse(pieces)}) row.append(cell);
        node_feature.append(row);
        py::list minimal;
        for (py::object cell : {py::object(label), f, rounded}) minimal.append(cell);
        node_feature_minimal.append(minimal);
        py::list pair;
        pair.append(calculator);
        pair.append(clean_description(descriptions[calculator]));
        // Several features can share a calculator, for example two quantiles with different q.
        // Comparing the whole pair by value lists its description once.
        if (!zp::contains(feature_desc, pair)) feature_desc.append(pair);
    }
    // The lists also hold just their headers when no feature was selected at all, for instance
    // when the steps contain no SelectKBest, so that case ends with this message too.
    if (py::len(node_feature) == 1 || py::len(feature_desc) == 1) zp::raise(PyExc_ValueError, kAllZero);

    // Both layouts keep the importance at index 2 under the same heading. The two sorts below rely
    // on it, one by column name and one by itemgetter(2), so a new column must not be put in front
    // of it.
    py::list rows = zp::py_eq(verbosity, py::str("low")) ? node_feature_minimal : node_feature;
    py::object headers = rows[0];
    py::list data;
    for (size_t i = 1; i < py::len(rows); ++i) data.append(rows[i]);

    py::object table = G("pd").attr("DataFrame")(data, py::arg("columns") = py::list(headers));
    // The returned frame holds the unescaped values. Its default sort does not promise an order
    // for ties, so the rows to display are sorted separately from the plain lists.
    table = table.attr("sort_values")("feature importance", py::arg("ascending") = false);
    // a stable sort: rows of equal importance keep the order of the selected features
    py::object sorted_rows = zp::lib::builtins().attr("sorted")(data, py::arg("key") = G("itemgetter")(2),
                                                                py::arg("reverse") = true);

    if (zp::py_eq(verbosity, py::str("high"))) {
        py::list desc_rows;
        for (size_t i = 1; i < py::len(feature_desc); ++i) desc_rows.append(feature_desc[i]);
        show(desc_rows, feature_desc[0]);
    }
    show(sorted_rows, headers);

    // export_graphviz writes its text into this in-memory file, so nothing reaches the disk. No
    // feature names are passed, so the drawing numbers its features, and the X labels in the table
    // are the key to it.
    py::object dot_data = G("StringIO")();
    G("export_graphviz")(model, py::arg("out_file") = dot_data, py::arg("label") = "all", py::arg("node_ids") = true,
                         py::arg("filled") = true, py::arg("rounded") = true, py::arg("proportion") = true,
                         py::arg("impurity") = false, py::arg("special_characters") = true);
    py::object graph = G("pydotplus").attr("graph_from_dot_data")(dot_data.attr("getvalue")());
    if (graph.is_none())  // the parser prints its complaint and answers None
        zp::raise(PyExc_ValueError, "The tree drawing could not be parsed: graph_from_dot_data returned None");
    return py::make_tuple(graph, table);
}

const char *const kReportDoc =
    "Reports a fitted episode tree pipeline in a notebook and returns (graph, features_table).\n\n"
    "`pipeline.best_estimator.steps` are (name, estimator) pairs; its direct steps are read: the episode feature "
    "extractor (for the column names when `extracted_feature_columns` is None; the last extractor wins), the "
    "SelectKBest steps (their selections, in order, are the tree's features) and the DecisionTreeClassifier (the "
    "last one). Every feature with a non-zero importance is reported as \"X<position>\" with its name, its "
    "importance rounded to 5 places, its calculator (the second '__' piece of its name, so a data column label "
    "holding '__' is misread: a wrong description or a KeyError) and its parameters (get_config_from_string).\n\n"
    "verbosity 'high' shows the calculator descriptions and then the five-column feature table; 'low' only the "
    "three-column table; any other value only the five-column table (compared exactly). Tables go through "
    "tabulate, HTML and display, every cell's text with '&', '<' and '>' escaped; rows sorted by importance, "
    "largest first, ties in feature order. The graph is the tree's export_graphviz text parsed by pydotplus; "
    "features_table a data frame of the shown columns sorted by 'feature importance' (descending). Every check "
    "that raises runs before the first table is shown; IPython and pydotplus are needed (ImportError otherwise).";

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The temporal feature tree report of an episode tree pipeline and the parsing of episode feature names.";
    // Binding comes first, since the functions reach their names through G.
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.deps.drell.utils.table_formatter", {"tabulate"});
    zp::import_names(m, "zentra_ts_libs.deps.drell.utils.episode_feature_tools", {"get_feature_calc_mapper"});
    // An entry with two texts gives an alias to a whole module, as pd does for pandas; one with
    // three gives a single attribute of a module, as itemgetter does from operator. Registering
    // them lazily lets this module load and the parser run without the notebook and drawing
    // libraries.
    zp::lazy_globals(m, {{"itemgetter", "operator", "itemgetter"},
                         {"pd", "pandas"},
                         {"ast", "ast"},
                         {"np", "numpy"},
                         {"pydotplus", "pydotplus"},
                         {"HTML", "IPython.display", "HTML"},
                         {"display", "IPython.display", "display"},
                         {"StringIO", "io", "StringIO"},
                         {"SelectKBest", "sklearn.feature_selection", "SelectKBest"},
                         {"DecisionTreeClassifier", "sklearn.tree", "DecisionTreeClassifier"},
                         {"export_graphviz", "sklearn.tree", "export_graphviz"},
                         {"TSFreshFeatureExtractor",
                          "zentra_ts_libs.deps.drell.feature_engineering.timeseries.episode_features",
                          "TSFreshFeatureExtractor"}});

    zp::def(m, "get_config_from_string", "(parts)", get_config_from_string,
            "The calculator parameters of an episode feature name split at every '__': None with fewer than three "
            "pieces; otherwise a dictionary with one entry per piece from the third on, split at its last '_' into "
            "the parameter name and the value text. 'nan', '-inf' and 'inf' (any letter case) give numpy's NaN and "
            "infinities; any other value text is read by ast.literal_eval (never evaluated), so a text that is not "
            "a literal raises its ValueError or SyntaxError. A piece without '_' raises IndexError. A repeated name "
            "keeps its first position and its last value.");
    zp::def(m, "temporal_feature_tree_kpi", "(pipeline, extracted_feature_columns=None, verbosity='high')",
            temporal_feature_tree_kpi, kReportDoc);
}
