// scikit-learn's validation of an input table, from C++: `check_array` itself (the input
// named X), so its texts ("Input X contains NaN.", "Complex data not supported", "Found array
// with 0 sample(s) ... while a minimum of 1 is required by HBOS.") are the ones users of
// scikit-learn know.
//
//   zp::check_table(X, self);                                   // a finite 2-D table
//   zp::check_table(X, self, {.allow_nan = true, .series = true});  // NaN allowed, 1-D or 2-D
//   zp::check_scored_table(X, self);                            // scoring: fit's refusals, no rows allowed
//
// The check does not convert: callers that keep the caller's table (a data frame stays a
// data frame) go on with X itself; the validated array is returned for those that want it.
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

struct TableCheck {
    bool allow_nan = false;  // NaN and infinite cells pass (force_all_finite=False)
    bool series = false;     // a one-dimensional series passes too (ensure_2d=False)
    bool numeric = false;    // the cells are converted to numbers (dtype="numeric"); else kept as they are
    bool sparse = false;     // a scipy sparse matrix passes too (accept_sparse=True)
};

// check_array(X, estimator=estimator, input_name="X", ...) with the options of `check`.
py::object check_table(py::handle X, py::handle estimator, const TableCheck &check = {});

// The check of a table to score, with the options `fit` checks its table with: the same
// refusals in the same texts (a non-finite row is refused by scoring as by fit), except that a
// table without rows passes and scores to no values.
//
//   zp::check_scored_table(X, self, {.numeric = true});   // after check_table(X, self, {.numeric = true}) at fit
py::object check_scored_table(py::handle X, py::handle estimator, const TableCheck &check = {});

}  // namespace zentra::py
