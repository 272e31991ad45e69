/*
 * Both entry points make the same check_array call and differ only in the row minimum they hand
 * it, 1 or 0.
 */
#include "zentra/py/input_checks.hpp"

#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace {
const LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
}  // namespace

namespace {
py::object checked(py::handle X, py::handle estimator, const TableCheck &check, int min_rows) {
    // The conditional needs one type for both branches, hence py::object around the string and
    // None.
    return kCheckArray()(X, py::arg("estimator") = estimator,
                         py::arg("dtype") = check.numeric ? py::object(py::str("numeric")) : py::object(py::none()),
                         py::arg("force_all_finite") = !check.allow_nan, py::arg("ensure_2d") = !check.series, py::arg("accept_sparse") = check.sparse,
                         py::arg("ensure_min_samples") = min_rows, py::arg("input_name") = "X");
}
}  // namespace

py::object check_table(py::handle X, py::handle estimator, const TableCheck &check) {
    return checked(X, estimator, check, 1);
}

// A (0, 3) table meets this row minimum; no column minimum is passed, so check_array's own default
// still applies.
py::object check_scored_table(py::handle X, py::handle estimator, const TableCheck &check) {
    return checked(X, estimator, check, 0);
}

}  // namespace zentra::py
