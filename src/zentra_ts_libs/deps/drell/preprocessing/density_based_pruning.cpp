// Density-based row pruning: the rows whose values fall only in histogram bins (51 equal
// bins over the column's range) holding a share of at most `threshold` are removed.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/windowed_pipeline.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
using namespace pybind11::literals;

namespace {

zp::Globals G;

// Finds the densely filled bins of one column and keeps the rows whose value lies in at least one
// of them. A constant column survives whole, because NumPy widens its range and all values share
// one bin. NaN or infinity in the column makes the histogram raise.
py::object prune_on_column(py::object data_in, py::object column_name, py::object threshold) {
    py::object np = G("np");
    py::object values = data_in[column_name];
    py::tuple hist = np.attr("histogram")(values, "bins"_a = 51);
    py::object counts = hist[0], edges = hist[1];
    py::object share = counts / (py::float_(1.0) * counts.attr("sum")());
    // 51 bins have 52 edges. Dropping the last edge gives the 51 left bounds, and dropping the
    // first gives the matching right bounds.
    py::object left = np.attr("delete")(edges, py::len(edges) - 1, "axis"_a = 0);
    py::object right = np.attr("delete")(edges, 0, "axis"_a = 0);
    py::object centres = left + py::float_(0.5) * (right - left);
    py::object width = right[py::int_(0)] - left[py::int_(0)];
    // The comparison is strict. With 1000 rows and a threshold of 0.005, a bin of 5 rows is
    // dropped and one of 6 is kept.
    py::object kept = centres[share.attr("__gt__")(threshold)];
    // Starts with no row selected, so if no bin passes the threshold the result is empty.
    py::object mask = np.attr("zeros")(py::len(data_in), "dtype"_a = zentra::py::import_module("builtins").attr("bool"));
    py::object half = py::float_(0.5) * width;
    for (py::handle c : kept) {
        py::object centre = py::reinterpret_borrow<py::object>(c);
        // Both bounds are included, so a value on the edge between a kept and a dropped bin can
        // stay.
        py::object inside = np.attr("logical_and")(values.attr("__ge__")(centre - half), values.attr("__le__")(centre + half));
        mask = np.attr("logical_or")(mask, inside);
    }
    return data_in[mask];
}

// Prunes column after column, each histogram being built from the rows that survived the previous
// ones. The column order can therefore change the result, and shares refer to the remaining rows,
// not to the original count.
py::object prune_frame(py::object X, py::object threshold, py::object columns_to_be_ignored) {
    if (columns_to_be_ignored.is_none()) columns_to_be_ignored = py::list();
    if (!zp::lib::is_data_frame(X)) return X;
    py::list labels = py::list(X.attr("columns"));
    for (py::handle label : labels) {
        if (zp::contains(columns_to_be_ignored, label)) continue;
        // Rebinds the local X to the selected rows; the caller's frame keeps all of its rows.
        X = prune_on_column(X, py::reinterpret_borrow<py::object>(label), threshold);
    }
    return X;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Removal of the rows of a data frame whose values lie in sparsely populated histogram bins.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}});
    zp::def(m, "remove_rows_based_on_single_attribute_prob", "(data_in, column_name, threshold)", prune_on_column,
            "The rows of `data_in` whose value in `column_name` lies, bounds included, in the interval of a "
            "histogram bin (51 equal bins) holding a share above `threshold`.");
    zp::def(m, "prob_density_based_density_based_pruning", "(X, threshold=0.005, columns_to_be_ignored=None)",
            prune_frame,
            "`X` pruned on every column not in `columns_to_be_ignored`, one after the other; a value that is not "
            "a data frame comes back unchanged.");
}
