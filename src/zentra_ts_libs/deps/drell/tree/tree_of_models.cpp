// ModelTree: a regression tree that keeps a fitted copy of a base model in every node,
// with its own split search.  The candidate enumeration, the counting of both sides of
// a candidate before any row is copied, the size test, the weighted loss, the best-
// candidate rule, the growth and the descent are ours; the copies, fits, predictions and
// the squared error are the caller's model's and scikit-learn's.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Grows a binary regression tree whose nodes carry fitted models, then routes rows through it to
// predict or explain. fit makes a root record, and a stack loop hands each node to the splitter,
// which fits a model pair for each admissible threshold and reports the best one. Nodes are plain
// Python dicts that fit fills in and that predict and explain walk afterwards through tree_. The
// helpers call one another through G under their registered Python names, so those names are part
// of the internal contract. fit has to run before predict or explain.
zp::Globals G;

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// (a, b) = pair, with the host's unpacking errors.

// ---- losses and fits ---------------------------------------------------------------

py::object gini_impurity(py::object y) {
    // Classes are kept in a list and compared one by one, so labels need equality but no hash or
    // order; the cost grows with rows times distinct labels.
    std::vector<py::object> classes;
    std::vector<double> counts;
    py::ssize_t n = 0;
    for (py::handle label : y) {
        // Counts every label, NaN included, so NaN rows enlarge the denominator without adding a
        // share: for [1, NaN] the sum is 0.25 and the impurity 0.75.
        ++n;
        bool found = false;
        for (std::size_t k = 0; k < classes.size() && !found; ++k) {
            if (zp::py_eq(label, classes[k])) {
                counts[k] += 1;
                found = true;
            }
        }
        if (!found) {
            classes.push_back(py::reinterpret_borrow<py::object>(label));
            // A label not equal to itself (NaN) counts no entry equal to it.
            counts.push_back(zp::py_eq(label, label) ? 1.0 : 0.0);
        }
    }
    // For labels a, a, b the shares are 2/3 and 1/3, the squares sum to 5/9 and the result is 4/9.
    // Empty input skips the loop, so nothing is divided by zero and the result is 1.0.
    double p2 = 0.0;
    for (double c : counts) p2 += (c / double(n)) * (c / double(n));
    return py::float_(1.0 - p2);
}

// Dispatches on the criterion's name. The first argument is unused, and 'gini' ignores the
// predictions too, so under it a candidate's loss depends on the labels alone.
py::object calculate_loss(py::object, py::object y, py::object y_pred, py::object loss_criteria) {
    if (py::isinstance<py::str>(loss_criteria)) {
        const std::string name = loss_criteria.cast<std::string>();
        if (name == "mse") return G("mean_squared_error")(y, y_pred);
        if (name == "gini") return G("_gini_impurity")(y);
    }
    // Reached both for an unknown name and for a criterion that is not a string.
    zp::raise(PyExc_Exception, "Incorrect loss function");
}

py::object fit_model(py::object X, py::object y, py::object model, py::object loss_criteria) {
    // The copy keeps the caller's template unfitted and gives each node a model of its own;
    // fitting the template directly would make all nodes share one state.
    py::object copy = G("deepcopy")(model);
    copy.attr("fit")(X, y);
    // The loss is measured on the same rows the model was fitted on, so it is a training loss.
    py::object y_pred = copy.attr("predict")(X);
    py::object loss = G("_calculate_loss")(X, y, y_pred, loss_criteria);
    // A NaN loss passes this test because the comparison is false; in the splitter it then loses
    // every comparison and cannot win a split.
    if (zp::py_lt(loss, py::float_(0.0))) zp::raise(PyExc_ValueError, "loss is less than 0.");
    return py::make_tuple(loss, copy);
}

// ---- row split -----------------------------------------------------------------------

py::object positions(const std::vector<py::ssize_t> &idx) {
    // The array has an integer type even when it is empty, so NumPy still accepts it as a row
    // index and returns zero rows.
    py::array_t<py::ssize_t> out(static_cast<py::ssize_t>(idx.size()));
    std::copy(idx.begin(), idx.end(), out.mutable_data());
    return std::move(out);
}

py::object take_rows(py::handle X, py::handle y, const std::vector<py::ssize_t> &idx) {
    // Indexes the caller's own X and y, not the double copy used for thresholds, so the children
    // receive rows in the original element type.
    py::object p = positions(idx);
    return py::make_tuple(py::reinterpret_borrow<py::object>(X)[p], py::reinterpret_borrow<py::object>(y)[p]);
}

// The column j of X as doubles.
std::vector<double> column_of(const zp::f64_array &X, py::ssize_t j) {
    // The offset i * d + j relies on row-major storage: with d = 3, row 2 of column 1 is element
    // 7.
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    std::vector<double> col(static_cast<std::size_t>(n));
    const double *data = X.data();
    for (py::ssize_t i = 0; i < n; ++i) col[static_cast<std::size_t>(i)] = data[i * d + j];
    return col;
}

// The one place that decides which side a training row falls on; the splitter's counts and the
// descent in predict and explain have to follow the same <= rule. Positions come out in ascending
// order, so rows keep their relative order.
void split_positions(const std::vector<double> &col, double threshold, std::vector<py::ssize_t> &left,
                     std::vector<py::ssize_t> &right) {
    // The splitter reuses both vectors for successive candidates, so old positions have to go
    // first.
    left.clear();
    right.clear();
    for (std::size_t i = 0; i < col.size(); ++i)
        (col[i] <= threshold ? left : right).push_back(static_cast<py::ssize_t>(i));  // NaN fails <= and goes right
}

py::object split_data(py::object j_feature, py::object threshold, py::object X, py::object y) {
    zp::f64_array A = zp::as_f64(X);
    zp::require_ndim(A, 2, "X");
    const auto j = j_feature.cast<py::ssize_t>();
    // column_of reads through a raw pointer, so the index is checked here. Negative indexes are
    // rejected instead of counting from the end as in Python.
    if (j < 0 || j >= A.shape(1)) zp::raise(PyExc_IndexError, "index " + std::to_string(j) + " is out of bounds");
    std::vector<py::ssize_t> left, right;
    split_positions(column_of(A, j), threshold.cast<double>(), left, right);
    // Each row of A lands on exactly one side, so the total has to equal the length of the X that
    // is about to be indexed.
    if (static_cast<py::ssize_t>(left.size() + right.size()) != zp::length(X))
        zp::raise(PyExc_ValueError, "Error when splitting data.");
    return py::make_tuple(take_rows(X, y, left), take_rows(X, y, right));
}

// ---- split search --------------------------------------------------------------------

py::object splitter(py::object node, py::object model, py::object max_depth, py::object min_samples_leaf,
                    py::object search_type, py::object n_search_grid, py::object loss_criteria) {
    auto [X, y] = zp::unpack_pair(node["data"]);
    py::object depth = node["depth"];
    py::tuple shape = X.attr("shape");
    if (shape.size() != 2)
        zp::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(shape.size()) + ")");
    const auto N = shape[0].cast<py::ssize_t>(), d = shape[1].cast<py::ssize_t>();
    bool did_split = false;
    // Starting from the node's own loss means the first accepted split already has to improve on
    // not splitting.
    py::object loss_best = node["loss"];
    py::object data_best = py::none(), models_best = py::none(), j_best = py::none(), threshold_best = py::none();
    // With max_depth = 5, nodes at depths 0 to 4 are searched and those at depth 5 stay leaves;
    // max_depth = 0 leaves just the root. When this gate fails, the search settings are not
    // checked either.
    if (zp::py_le(py::int_(0), depth) && zp::py_lt(depth, max_depth) && d > 0) {
        zp::f64_array A = zp::as_f64(X);
        const auto min_leaf = min_samples_leaf.cast<double>();
        py::object fit = G("_fit_model");
        for (py::ssize_t j = 0; j < d; ++j) {
            // A search_type that is not a string becomes an empty mode and ends in the exception
            // below.
            std::string mode = py::isinstance<py::str>(search_type) ? search_type.cast<std::string>() : std::string();
            // Strictly more rows than grid steps are needed for the grid: with 100 steps, 101 rows
            // use the grid and 100 rows use the greedy search.
            if (mode == "adaptive") mode = zp::py_lt(n_search_grid, py::int_(N)) ? "grid" : "greedy";
            const std::vector<double> col = column_of(A, j);
            std::vector<double> candidates;
            if (mode == "greedy") {
                // Row order is kept and duplicates stay in, so the earliest row holding a value is
                // tried first and decides ties.
                candidates = col;
            } else if (mode == "grid") {
                double lo = std::numeric_limits<double>::infinity(), hi = -lo;
                bool nan = false;
                for (double v : col) {
                    nan = nan || std::isnan(v);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                // A single NaN makes every grid threshold of the column NaN. Such thresholds count
                // 0 rows on the left, so with min_samples_leaf above 0 the column offers no split.
                if (nan || col.empty()) lo = hi = std::numeric_limits<double>::quiet_NaN();
                const auto steps = n_search_grid.cast<py::ssize_t>();
                const double dx = (hi - lo) / static_cast<double>(steps);
                // Both ends are included, giving steps + 1 thresholds: from 0 to 10 in 4 steps
                // they are 0, 2.5, 5, 7.5 and 10. A threshold at the maximum leaves the right side
                // without rows and fails the size test when min_samples_leaf is positive.
                for (py::ssize_t i = 0; i <= steps; ++i) candidates.push_back(lo + static_cast<double>(i) * dx);
            } else {
                zp::raise(PyExc_Exception, "err: invalid search_type = " + text(search_type) + " given!");
            }
            // Sides are counted on the sorted column, so a candidate that fails the size
            // test costs no copy and no fit.
            std::vector<double> sorted;
            for (double v : col)
                if (!std::isnan(v)) sorted.push_back(v);
            std::sort(sorted.begin(), sorted.end());
            std::vector<py::ssize_t> left, right;
            for (double t : candidates) {
                // upper_bound finds the first value above t, so the distance counts values <= t,
                // matching split_positions. For sorted values 1, 2, 2, 5 and t = 2 it is 3.
                const double n_left =
                    std::isnan(t) ? 0.0 : double(std::upper_bound(sorted.begin(), sorted.end(), t) - sorted.begin());
                // Subtracting from N instead of the sorted size puts the NaN rows on the right,
                // where split_positions also sends them.
                const double n_right = double(N) - n_left;
                // Both sides have to pass: with 25 rows and a minimum of 10, a candidate with 8
                // rows on the left is skipped although 17 remain on the right.
                if (!(n_left >= min_leaf && n_right >= min_leaf)) continue;
                split_positions(col, t, left, right);
                py::object left_rows = take_rows(X, y, left), right_rows = take_rows(X, y, right);
                // Each surviving candidate costs two deep copies and two fits, which dominates the
                // running time of greedy search on large nodes.
                auto [loss_left, model_left] = zp::unpack_pair(fit(left_rows[py::int_(0)], left_rows[py::int_(1)], model, loss_criteria));
                auto [loss_right, model_right] =
                    zp::unpack_pair(fit(right_rows[py::int_(0)], right_rows[py::int_(1)], model, loss_criteria));
                py::object weighted_left = zp::py_mul(py::float_(n_left), loss_left);
                py::object weighted_right = zp::py_mul(py::float_(n_right), loss_right);
                py::object sum = zp::py_add(weighted_left, weighted_right);
                // The row-weighted mean of both losses, on the same scale as the node's loss.
                // Sides of 30 and 10 rows with losses 2 and 6 give (60 + 60) / 40 = 3, which beats
                // a node loss of 3.5 but not one of 3.
                py::object loss_split = zp::py_div(sum, py::float_(double(N)));
                // The strict comparison keeps the earlier candidate on a tie and rejects a NaN
                // loss.
                if (zp::py_lt(loss_split, loss_best)) {
                    did_split = true;
                    loss_best = loss_split;
                    // Models and rows are stored left first; fit unpacks them in that order. Rows
                    // of a beaten candidate are no longer referenced from here.
                    py::list models, data;
                    models.append(model_left);
                    models.append(model_right);
                    data.append(left_rows);
                    data.append(right_rows);
                    models_best = models;
                    data_best = data;
                    j_best = py::int_(j);
                    threshold_best = py::float_(t);
                }
            }
        }
    }
    // Without a split, loss is still the node's own, while models, data, j_feature and threshold
    // are None, so a caller has to test did_split first.
    py::dict result;
    result["did_split"] = did_split;
    result["loss"] = loss_best;
    result["models"] = models_best;
    result["data"] = data_best;
    result["j_feature"] = j_best;
    result["threshold"] = threshold_best;
    result["N"] = N;
    return std::move(result);
}

// ---- the tree --------------------------------------------------------------------------

struct TreeParams {
    // The estimator's public parameters; declare ties each name and default to its member.
    py::object base_model, loss_criteria, max_depth, min_samples_leaf, n_search_grid, search_type;
    template <class D>
    static void declare(D &d) {
        d.param("base_model", &TreeParams::base_model, zp::required,
                "Template estimator with fit(X, y) and predict(X), typically a linear regression; only deep copies "
                "of it are fitted.");
        d.param("max_depth", &TreeParams::max_depth, 5, "A node is searched for a split only while its depth is below this value.");
        d.param("min_samples_leaf", &TreeParams::min_samples_leaf, 10, "Least number of rows each side of a split must keep.");
        d.param("search_type", &TreeParams::search_type, "greedy", "Candidate thresholds: 'greedy' (every row value), 'grid' "
                                         "(n_search_grid steps) or 'adaptive' (grid above n_search_grid rows).");
        d.param("loss_criteria", &TreeParams::loss_criteria, "mse", "Loss of a node's model: 'mse' or 'gini' (the labels' impurity alone).");
        d.param("n_search_grid", &TreeParams::n_search_grid, 100, "Grid steps of 'grid'; row count above which 'adaptive' uses the grid.");
    }
};

// One snapshot of the parameters, taken at the start of fit, so every node of a tree is grown with
// the same values even if the estimator's attributes change meanwhile.
struct Settings {
    py::object base_model, max_depth, min_samples_leaf, search_type, n_search_grid, loss_criteria;
};

// Fits a model on the rows and wraps it in a new leaf record. The container carries the running
// index between calls, so the order of calls decides the numbering.
py::dict create_node(const Settings &s, py::object X, py::object y, py::object depth, py::dict &container) {
    auto [loss, model] = zp::unpack_pair(G("_fit_model")(X, y, s.base_model, s.loss_criteria));
    py::dict node, children;
    children["left"] = py::none();
    children["right"] = py::none();
    node["name"] = "node";
    node["index"] = container["index_node_global"];
    node["loss"] = loss;
    node["model"] = model;
    // The splitter reads its rows from here. fit deletes the entry once the node splits, so in a
    // finished tree it remains on leaves.
    node["data"] = py::make_tuple(X, y);
    node["n_samples"] = zp::length(X);
    node["j_feature"] = py::none();
    node["threshold"] = py::none();
    node["children"] = children;
    node["depth"] = depth;
    // Advanced after the node has taken its number: the root gets 0 and its children 1 and 2.
    container["index_node_global"] = zp::py_add(py::object(container["index_node_global"]), py::int_(1));
    return node;
}

py::object fit(py::object self, py::object X, py::object y) {
    Settings s{zp::read<TreeParams>(self).base_model,   zp::read<TreeParams>(self).max_depth,     zp::read<TreeParams>(self).min_samples_leaf,
               zp::read<TreeParams>(self).search_type, zp::read<TreeParams>(self).n_search_grid, zp::read<TreeParams>(self).loss_criteria};
    py::dict container;
    container["index_node_global"] = 0;
    py::dict root = create_node(s, X, y, py::int_(0), container);
    // Depth first with an explicit stack: a node's two children are numbered when it
    // splits, left before right, and the left subtree is grown before the right one.
    std::vector<py::dict> stack{root};
    py::object split = G("_splitter");
    while (!stack.empty()) {
        py::dict node = stack.back();
        stack.pop_back();
        py::dict result = split(node, s.base_model, py::arg("max_depth") = s.max_depth,
                                py::arg("min_samples_leaf") = s.min_samples_leaf, py::arg("search_type") = s.search_type,
                                py::arg("n_search_grid") = s.n_search_grid, py::arg("loss_criteria") = s.loss_criteria);
        // Leaves the node as create_node made it: no children, rows kept, j_feature and threshold
        // None.
        if (!zp::py_truth(result["did_split"])) continue;
        node["j_feature"] = result["j_feature"];
        node["threshold"] = result["threshold"];
        // The children's rows are already held by result, so the parent's reference can go;
        // otherwise every level of the tree would keep the training rows again.
        if (PyDict_DelItemString(node.ptr(), "data") != 0) throw py::error_already_set();
        auto [left_data, right_data] = zp::unpack_pair(result["data"]);
        auto [model_left, model_right] = zp::unpack_pair(result["models"]);
        auto [X_left, y_left] = zp::unpack_pair(left_data);
        auto [X_right, y_right] = zp::unpack_pair(right_data);
        py::object depth = zp::py_add(py::object(node["depth"]), py::int_(1));
        // Left has to be created before right to get the lower index.
        py::dict left = create_node(s, X_left, y_left, depth, container);
        py::dict right = create_node(s, X_right, y_right, depth, container);
        py::dict children = node["children"];
        children["left"] = left;
        children["right"] = right;
        // The models fitted during the search replace the ones create_node has just fitted on the
        // same rows. This has to follow create_node, which writes the same entry; the child's loss
        // stays the one computed there.
        left["model"] = model_left;
        right["model"] = model_right;
        // Right goes on first, so the left child is popped next and its whole subtree is finished
        // before the right one starts.
        stack.push_back(right);
        stack.push_back(left);
    }
    // Assigned last, so if any fit or split raises, the estimator keeps its previous tree_.
    self.attr("tree_") = root;
    return self;
}

// fit sets both children or neither, so an inner node can be descended on either side without a
// further None check.
bool is_leaf(const py::dict &node) {
    py::dict children = node["children"];
    return py::object(children["left"]).is_none() && py::object(children["right"]).is_none();
}

py::object tree_of(py::handle self) {
    py::object tree = self.attr("tree_");
    // The constructor sets tree_ to None, so calling predict or explain before fit ends here with
    // a ValueError.
    if (tree.is_none()) zp::raise(PyExc_ValueError, "tree is None.");
    return tree;
}

py::object predict(py::object self, py::object X) {
    py::dict tree = tree_of(self);
    py::object np = G("np");
    py::list values;
    for (py::handle row : X) {
        py::dict node = tree;
        while (!is_leaf(node)) {
            py::object v = py::reinterpret_borrow<py::object>(row)[node["j_feature"]];
            py::dict children = node["children"];
            // Uses the same <= as the training split. A NaN value fails it and goes right, to the
            // side that held the NaN rows in training.
            node = zp::py_le(v, node["threshold"]) ? children["left"] : children["right"];
        }
        // The model expects a two-dimensional X, so the row is wrapped in a list: [1.0, 2.0]
        // becomes [[1.0, 2.0]], and index 0 then takes the single prediction out. The model is
        // called once per row, with no batching by leaf.
        py::list one;
        one.append(row);
        values.append(node["model"].attr("predict")(np.attr("asarray")(one))[py::int_(0)]);
    }
    return np.attr("array")(values);
}

// Follows the same path as predict but records each test instead of calling a model. A tree that
// is a single leaf gives an empty list for each row.
py::object explain(py::object self, py::object X, py::object header) {
    py::dict tree = tree_of(self);
    py::list out;
    py::str below("{} = {:.6f} <= {:.6f}"), above("{} = {:.6f} > {:.6f}");
    for (py::handle row : X) {
        py::list texts;
        py::dict node = tree;
        while (!is_leaf(node)) {
            py::object j = node["j_feature"], t = node["threshold"];
            py::object v = py::reinterpret_borrow<py::object>(row)[j];
            py::dict children = node["children"];
            const bool left = zp::py_le(v, t);
            // header is indexed by column position, so it needs an entry for each column the tree
            // splits on. A value of 3 against a threshold of 5 in a column named age reads "age =
            // 3.000000 <= 5.000000".
            texts.append((left ? below : above).format(header[j], v, t));
            node = left ? children["left"] : children["right"];
        }
        out.append(texts);
    }
    return std::move(out);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A regression tree with a fitted copy of a base model in every node, and its split search.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}, {"mean_squared_error", "sklearn.metrics", "mean_squared_error"}});
    zp::import_names(m, "copy", {"deepcopy"});
    // The C++ code looks up _splitter, _fit_model, _calculate_loss and _gini_impurity through G by
    // these strings, so renaming a registration means changing its lookup as well.
    zp::def(m, "_splitter",
            "(node, model, max_depth=5, min_samples_leaf=10, search_type='greedy', n_search_grid=100, "
            "loss_criteria='mse')",
            splitter,
            "The best split of the node's rows: a record with did_split, loss, models, data, j_feature, "
            "threshold and N.  A split must leave min_samples_leaf rows on each side and lower the node's loss "
            "strictly; ties go to the lowest column, then the earliest candidate.");
    zp::def(m, "_split_data", "(j_feature, threshold, X, y)", split_data,
            "((X_left, y_left), (X_right, y_right)): the rows whose column j_feature is <= threshold go left "
            "(NaN goes right).");
    zp::def(m, "_fit_model", "(X, y, model, loss_criteria)", fit_model,
            "(loss, fitted deep copy of model) on X and y.");
    zp::def(m, "_calculate_loss", "(X, y, y_pred, loss_criteria)", calculate_loss,
            "scikit-learn's mean squared error ('mse') or the Gini impurity of y ('gini').");
    zp::def(m, "_gini_impurity", "(y)", gini_impurity, "1 - the sum of the squared label shares (labels by equality).");

    zp::ClassBuilder c(
        m, "ModelTree", {zp::lib::sklearn_base().attr("BaseEstimator")},
        "Regression tree with a fitted deep copy of base_model in every node; a row is predicted by the model "
        "of the leaf it reaches.  tree_ is the root node record (a dict: name, index, loss, model, data, "
        "n_samples, j_feature, threshold, children, depth), None before fit.  The leaves keep their training "
        "rows, so a fitted tree pickles as large as its data; a very deep tree can exceed Python's recursion "
        "limit when pickled.");
    // Creates tree_ as None, which is what tree_of tests to tell an unfitted estimator from a
    // fitted one.
    c.init<TreeParams>([](zp::Args &a) { a.self().attr("tree_") = py::none(); });
    c.def("fit", "(self, X, y)", fit, "Grows a new tree on X and y and returns the estimator.");
    c.def("predict", "(self, X)", predict, "The prediction of each row's leaf model for that row alone.");
    c.def("explain", "(self, X, header)", explain,
          "For each row, the split conditions met on its way down, as 'name = value <= threshold' texts.");
    c.finish();
}
