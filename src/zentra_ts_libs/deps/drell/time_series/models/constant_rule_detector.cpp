// ZeroRAnomalyDetector: a baseline anomaly detector with one fixed rule, a value above
// twice its column's training standard deviation is an anomaly.
#include "zentra/baseline/baseline.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zb = zentra::baseline;

namespace {

// Takes `x[:, columns]`. A list of positions keeps the result two-dimensional, with the columns in
// list order, so that `fit` obtains one deviation per entry of `target_columns`.
py::object column_selection(py::object x, py::object columns) {
    zp::require_no_bool_position(columns);
    return x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns)];
}

py::object fit(py::object self, py::object x) {
    py::object selected = column_selection(x, self.attr("target_columns"));
    // numpy divides by the row count by default: a column holding 1 and 3 has the deviation 1, so
    // `predict` uses the threshold 2 and labels the 3 as -1 and the 1 as 1.
    self.attr("std_") = zp::lib::numpy().attr("std")(selected, py::arg("axis") = 0);
    return self;
}

py::object predict(py::object self, py::object x) {
    py::object np = zp::lib::numpy();
    zp::f64_array std_ = zp::as_f64(self.attr("std_"));
    py::array out = np.attr("array")(x, py::arg("copy") = true);  // the caller's table keeps its values
    zp::require_ndim(out, 2, "x");
    // The same check as in `fit`, repeated because `target_columns` is read afresh here and may
    // have been changed since.
    zp::require_no_bool_position(self.attr("target_columns"));
    py::list columns(self.attr("target_columns"));
    // `std_` is matched to the columns by place in the list, not by column position. Without equal
    // lengths the loop below could read past the end of `std_`.
    if (static_cast<py::ssize_t>(columns.size()) != std_.size())
        zp::raise(PyExc_ValueError, "target_columns has " + std::to_string(columns.size()) +
                                        " entries, the fitted std_ " + std::to_string(std_.size()));
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (std::size_t j = 0; j < columns.size(); ++j) {
        py::object index = py::make_tuple(all, columns[j]);
        zp::f64_array values = zp::as_f64(out[index]);
        // Entry j of `std_` belongs to entry j of `target_columns`: with target_columns [4, 2],
        // std_[0] is the deviation of column 4.
        const double threshold = 2 * std_.data()[j];
        // Labels get a buffer of their own, so the kernel does not overwrite the values it is
        // still comparing.
        py::array_t<std::int8_t> labels(values.size());
        {
            ::zentra::py::WithoutGil nogil;
            // One column is handed over as a table of width 1 with a single threshold. Only raw
            // buffers are used here, as the GIL is released; the write back into `out` needs it
            // again and so follows the block.
            zb::threshold_labels(values.data(), static_cast<std::size_t>(values.size()), 1, threshold,
                                 labels.mutable_data());
        }
        // Assignment into the existing array converts the int8 labels to its element type: a float
        // table receives -1.0 and 1.0.
        out[index] = labels;
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A baseline anomaly detector with one fixed rule.";
    zp::ClassBuilder c(m, "ZeroRAnomalyDetector", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Labels a value of a target column -1 (anomaly) when it is greater than twice the column's "
                       "training standard deviation, else 1 (normal). The raw value is compared: no mean is "
                       "subtracted and no absolute value is taken, so values below zero are never flagged.");
    c.init("(self, feature_columns, target_columns)");
    c.def("fit", "(self, x)", fit,
          "Keeps the population standard deviation of every target column (NaN not skipped) as `std_`.");
    c.def("predict", "(self, x)", predict,
          "A copy of x whose target columns hold the labels (-1 above the threshold, 1 otherwise, NaN included) "
          "in the table's own element type; x itself is left unchanged and the other columns keep their values.");
    c.finish();
}
