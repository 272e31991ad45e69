// SRUInputDatatypeAdapter: a data frame or a labelled 2-D array as the node-feature frame, whose
// column index has the two levels `nodes` and `features`.
#include <string>

#include "sru.hpp"
#include "zentra/py/shared_errors.hpp"

namespace zentra_sru {

namespace zp = zentra::py;

namespace {

// The class object made by define_adapter. from_data and the 'sizes' branch call back through its
// attributes, so a converter replaced on the class is the one they reach.
zp::Persistent g_adapter;

// Used only in the ValueError of from_array; keep the list in step with the kind(...) branches
// there.
const char *const kKinds = "'product', 'tuples', 'arrays', 'single_feature' or 'sizes'";

py::object pandas() { return zp::lib::pandas(); }
py::object multi_index() { return pandas().attr("MultiIndex"); }
py::list level_names() {
    py::list names;
    names.append("nodes");
    names.append("features");
    return names;
}
// PyObject_IsInstance returns -1 with a Python error set when the test itself fails, so a failure
// must not be read as "no".
bool is_instance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// PyNumber_Index takes Python and numpy integers alike and refuses a float with TypeError, so a
// count of 2.0 is not rounded or truncated.
py::ssize_t index_of(py::handle v) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    const py::ssize_t n = PyNumber_AsSsize_t(i.ptr(), PyExc_OverflowError);
    // -1 is also a legal result, so only a pending Python error marks a failed conversion, for
    // example a count too large for py::ssize_t.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}
py::list one_feature() {
    py::list f;
    f.append("feature_1");
    return f;
}

// T and n of a 2-D array (Python's unpacking errors for other shapes).
std::pair<py::object, py::object> shape_of(py::handle data) {
    auto [T, n] = zp::unpack_pair(py::reinterpret_borrow<py::object>(data).attr("shape"));
    return {T, n};
}

py::object frame(py::handle data, py::handle T, py::handle columns) {
    py::list rows = zp::lib::builtins().attr("list")(zp::lib::builtins().attr("range")(T));
    return pandas().attr("DataFrame")(data, py::arg("index") = rows, py::arg("columns") = columns);
}

py::object from_dataframe(py::object data, py::object, py::object) {
    py::object columns = data.attr("columns");
    py::object copy = data.attr("copy")();
    if (is_instance(columns, multi_index())) {
        // Only the level names change here; a pair such as ("a", "x") stays as it is. Two names
        // are given, so pandas raises ValueError for an index with any other number of levels.
        copy.attr("columns").attr("set_names")(level_names(), py::arg("inplace") = true);
        return copy;
    }
    // The product with a one-entry list keeps the count and order of the columns: a, b become
    // ("a", "feature_1"), ("b", "feature_1").
    py::list product;
    product.append(columns.attr("values").attr("tolist")());
    product.append(one_feature());
    copy.attr("columns") = multi_index().attr("from_product")(product, py::arg("names") = level_names());
    return copy;
}

py::object from_array(py::object data, py::object labels, py::object labels_kind) {
    auto kind = [&](const char *k) { return zp::py_eq(labels_kind, py::str(k)); };
    if (kind("product")) {
        zp::py_assert(zp::length(labels) == 2);
        py::object a = py::int_(zp::length(labels[py::int_(0)]));
        py::object b = py::int_(zp::length(labels[py::int_(1)]));
        auto [T, n] = shape_of(data);
        // from_product varies the feature name fastest: 2 nodes and 3 features need n = 6, with
        // array columns 0 to 2 for the first node and 3 to 5 for the second.
        zp::py_assert(zp::py_eq(n, zp::py_mul(a, b)));
        return frame(data, T, multi_index().attr("from_product")(labels, py::arg("names") = level_names()));
    }
    if (kind("tuples")) {
        // labels is walked here, then read by pandas, then measured, so it must be a sized
        // collection that can be iterated again, not a generator.
        for (py::handle pair : labels) zp::py_assert(zp::length(pair) == 2);
        py::object columns = multi_index().attr("from_tuples")(labels, py::arg("names") = level_names());
        auto [T, n] = shape_of(data);
        zp::py_assert(zp::py_eq(py::int_(zp::length(labels)), n));
        return frame(data, T, columns);
    }
    if (kind("arrays")) {
        // The two lists are matched by position: entry k of each names column k, so a node name is
        // repeated once for each of its features.
        zp::py_assert(zp::length(labels) == 2 &&
              zp::length(labels[py::int_(0)]) == zp::length(labels[py::int_(1)]));
        py::object columns = multi_index().attr("from_arrays")(labels, py::arg("names") = level_names());
        auto [T, n] = shape_of(data);
        return frame(data, T, columns);
    }
    if (kind("single_feature")) {
        auto [T, n] = shape_of(data);
        zp::py_assert(zp::py_eq(py::int_(zp::length(labels)), n));
        py::list product;
        product.append(labels);
        product.append(one_feature());
        return frame(data, T, multi_index().attr("from_product")(product, py::arg("names") = level_names()));
    }
    if (kind("sizes")) {
        auto [T, n] = shape_of(data);
        zp::py_assert(zp::py_eq(n, zp::lib::builtins().attr("sum")(labels)));
        py::list pairs;
        py::ssize_t i = 0;
        for (py::handle count : labels) {
            // Advances for a zero count too, so node numbers follow the position in labels: [2, 0,
            // 1] gives (node_1, feature_1), (node_1, feature_2), (node_3, feature_1).
            ++i;
            const py::ssize_t features = index_of(count);
            for (py::ssize_t j = 1; j <= features; ++j)
                pairs.append(py::make_tuple("node_" + std::to_string(i), "feature_" + std::to_string(j)));
        }
        // The 'tuples' branch compares the number of pairs with n once more. That stops a negative
        // count: [3, -1] passes the sum test for n = 2 but yields 3 pairs.
        return g_adapter.obj().attr("from_array")(data, pairs, "tuples");
    }
    zp::raise(PyExc_ValueError, "SRUInputDatatypeAdapter.from_array: unknown labels_kind " +
                                    py::repr(labels_kind).cast<std::string>() + "; expected " + kKinds);
}

// Subclasses of DataFrame and ndarray are accepted too; a list of lists is not and ends in the
// TypeError. The data frame test drops the labels, since from_dataframe takes the names from the
// frame's own columns.
py::object from_data(py::object data, py::object labels, py::object labels_kind) {
    py::object cls = g_adapter.obj();
    if (is_instance(data, pandas().attr("DataFrame"))) return cls.attr("from_dataframe")(data);
    if (is_instance(data, zp::lib::numpy().attr("ndarray"))) return cls.attr("from_array")(data, labels, labels_kind);
    zp::raise(PyExc_TypeError, std::string("SRUInputDatatypeAdapter.from_data cannot convert data of type ") +
                                   Py_TYPE(data.ptr())->tp_name + ": expected a pandas DataFrame or a numpy array");
}

}  // namespace

py::object define_adapter(py::module_ &m) {
    zp::ClassBuilder c(m, "SRUInputDatatypeAdapter", {},
                       "Converters of the input of SRU.fit into the node-feature frame: one row per time step, one "
                       "column per (node, feature) series, the column index of two levels named `nodes` and "
                       "`features`; called on the class. Columns keep the input's order; values are not converted.");
    c.def_static("from_data", "(data, labels, labels_kind)", from_data,
                 "from_dataframe for a data frame (labels and labels_kind not passed on), else from_array for a "
                 "numpy array; TypeError naming any other type.");
    c.def_static("from_array", "(data, labels, labels_kind)", from_array,
                 "A 2-D array (rows: time steps) with columns labelled by labels_kind: 'product' (node names, "
                 "feature names; nodes outer), 'tuples' (one pair per column), 'arrays' (node names, feature names "
                 "per column), 'single_feature' (one node name per column, feature 'feature_1') or 'sizes' (features "
                 "per node: node_i / feature_j, zero counts skipped). Row labels 0 .. T - 1. Inconsistent labels raise "
                 "AssertionError, any other labels_kind (None included) ValueError naming it.");
    c.def_static("from_dataframe", "(data, labels=None, labels_kind=None)", from_dataframe,
                 "A copy of the frame: two-level columns keep their pairs under the level names nodes and features; "
                 "plain columns become (label, 'feature_1'). labels and labels_kind are ignored.");
    py::object cls = c.finish();
    // from_data and the 'sizes' branch need this reference, so it is stored before the class is
    // handed back to the caller.
    g_adapter = cls;
    return cls;
}

}  // namespace zentra_sru
