// The members of a bagged ensemble fitted within a time budget (on the budget clock).
//
// `ensemble` is a bagged ensemble of chosen regressors (a PredictiveUncertaintyEstimator):
// `bagging_models` holds one bagging regressor per entry of its `base_model`, best first.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "zentra/search/paths.hpp"

namespace zentra::py {

namespace py = pybind11;

// What a budget given to fit_bagging_within covers: the members alone, or a search that
// spent it first (the members get what the search left).
enum class BudgetUse { members, after_search };

// Fits the bagging regressors of `ensemble` within `budget` (a limited one): members are
// added one at a time (warm start), each only when the time it is expected to take fits in
// what is left of the budget: the mean time of the regressor's members so far; for its first
// member the larger of the mean of all members so far and the hint `first_member_seconds[i]`
// (seconds; NaN or absent: none).
// The first regressor always gets at least one member, a later regressor whose first member
// does not fit is left out, and one that stops keeps the members fitted so far.  The members
// get the seeds a single fit of all of them would draw.  `bagging_models` and `base_model`
// then hold the regressors kept, and a UserWarning naming `setting` tells how many members
// were fitted, that the prediction intervals (percentiles of the members) are affected, and
// what gets more members: a larger budget for `BudgetUse::members`; after a search, where a
// larger budget may also lead to slower leaders and fewer members, when it does and what
// always fits them all.  Members follow the member thread rule (member_threads.hpp); an
// interrupt, checked before every member, ends the fit.
void fit_bagging_within(py::handle ensemble, py::handle X, py::handle y, const zentra::search::Budget &budget,
                        const char *setting, const std::vector<double> &first_member_seconds = {},
                        BudgetUse use = BudgetUse::members);

}  // namespace zentra::py
