// The members of a bagged ensemble fitted within a wall-clock budget.
//
// `ensemble` is a bagged ensemble of chosen regressors (a PredictiveUncertaintyEstimator):
// `bagging_models` holds one bagging regressor per entry of its `base_model`, best first.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "zentra/search/paths.hpp"

namespace zentra::py {

namespace py = pybind11;

// Fits the bagging regressors of `ensemble` within `budget` (a limited one): members are
// added one at a time (warm start), each only when the time it is expected to take fits in
// what is left of the budget: the mean time of the regressor's members so far; for its first
// member the larger of the mean of all members so far and the hint `first_member_seconds[i]`
// (seconds; NaN or absent: none).
// The first regressor always gets at least one member, a later regressor whose first member
// does not fit is left out, and one that stops keeps the members fitted so far.  The members
// get the seeds a single fit of all of them would draw.  `bagging_models` and `base_model`
// then hold the regressors kept, and a UserWarning naming `setting` tells how many members
// were fitted and that the prediction intervals (percentiles of the members) are affected.  Members follow the member thread rule (member_threads.hpp); an interrupt,
// checked before every member, ends the fit.
void fit_bagging_within(py::handle ensemble, py::handle X, py::handle y, const zentra::search::Budget &budget,
                        const char *setting, const std::vector<double> &first_member_seconds = {});

}  // namespace zentra::py
