#pragma once

#include <pybind11/pybind11.h>

// The series transforms of the forecasting stage lists (function transforms and the two
// min-max scalers); defined after the role markers, which they take as bases.
void define_series_transforms(pybind11::module_ &m);
