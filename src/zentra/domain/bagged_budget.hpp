// The members of a bagged ensemble fitted within a wall-clock budget.
//
// `ensemble` is a bagged ensemble of chosen regressors (a PredictiveUncertaintyEstimator):
// `bagging_models` holds one bagging regressor per entry of its `base_model`, best first.
#pragma once

#include <pybind11/pybind11.h>

#include "zentra/search/paths.hpp"

namespace zentra::py {

namespace py = pybind11;

// Fits the bagging regressors of `ensemble` within `budget` (a limited one): members are
// added one at a time (warm start) until the budget runs out; the first regressor always gets
// at least one member, a regressor reached after the budget ran out is left out, and the one
// being fitted when it ran out keeps the members fitted so far.  The members get the seeds a
// single fit of all of them would draw.  `bagging_models` and `base_model` then hold the
// regressors kept, and a UserWarning naming `setting` tells how many members were fitted.
// Members on tables of fewer than kOneThreadRows rows fit with one thread (path_search.hpp).
void fit_bagging_within(py::handle ensemble, py::handle X, py::handle y, const zentra::search::Budget &budget,
                        const char *setting);

}  // namespace zentra::py
