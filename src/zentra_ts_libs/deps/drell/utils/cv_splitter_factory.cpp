// Explicit cross-validation plans: lists of (training rows, test rows) folds by class,
// by group and by time.
#include "zentra/py/compare.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kStratifiedKFold{"sklearn.model_selection", "StratifiedKFold"};
const zp::LazyAttr kGroupKFold{"sklearn.model_selection", "GroupKFold"};
const zp::LazyAttr kTimeSeriesSplit{"sklearn.model_selection", "TimeSeriesSplit"};

py::list folds(py::object splits) {
    py::list out;
    for (py::handle fold : splits) out.append(py::tuple(py::reinterpret_borrow<py::object>(fold)));
    return out;
}

// `a <op> b` (element-wise for arrays).
py::object compare(py::handle a, py::handle b, int op) { return zp::py_compare_object(a, b, op); }

py::list stratified(py::object X, py::object y, py::object n_splits) {
    return folds(kStratifiedKFold()(py::arg("n_splits") = n_splits).attr("split")(X, y));
}

py::list by_group(py::object X, py::object y, py::object groups, py::object n_splits) {
    return folds(kGroupKFold()(py::arg("n_splits") = n_splits).attr("split")(X, y, groups));
}

// Folds drawn on the sorted distinct time values and mapped back to every row whose
// time lies in a fold's time range, so that rows sharing a time stay on one side.
py::list by_time(py::object, py::object, py::object time_index, py::object n_splits) {
    py::object np = zp::lib::numpy();
    py::object splitter = kTimeSeriesSplit()(py::arg("n_splits") = n_splits);
    py::object times = np.attr("unique")(time_index);
    auto rows_between = [&](py::handle fold_positions) {
        py::object start = times[fold_positions.attr("min")()];
        py::object end = times[fold_positions.attr("max")()];
        py::object from = np.attr("where")(compare(time_index, start, Py_GE))[py::int_(0)];
        py::object to = np.attr("where")(compare(time_index, end, Py_LE))[py::int_(0)];
        return np.attr("intersect1d")(from, to);
    };
    py::list plan;
    for (py::handle fold : splitter.attr("split")(np.attr("arange")(zp::length(times)))) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(fold);
        plan.append(py::make_tuple(rows_between(pair[0]), rows_between(pair[1])));
    }
    return plan;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Cross-validation plans (lists of (training rows, test rows) folds) by class, by asset and by time.";
    zp::def(m, "get_stratified_KFold_CV", "(X, y, n_splits=5)", stratified,
            "Folds whose test rows keep the class proportions of `y`.");
    zp::def(m, "get_assets_based_CV", "(X, y, groups, n_splits=5)", by_group,
            "Folds that never put rows of one group (asset) on both sides.");
    zp::def(m, "get_time_based_CV", "(X, y, time_index, n_splits=5)", by_time,
            "Folds over the distinct times of `time_index`: training times precede test times and rows "
            "with equal times stay on one side.  `X` and `y` are not used.");
}
