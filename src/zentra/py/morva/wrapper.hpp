// Shared parts of the client's wrapper classes (ForecastingModel, detectors,
// SeasonSelector): access to the wrapped engine objects and pickling without the
// context.
#pragma once

#include <pybind11/pybind11.h>

#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/py/builder.hpp"

namespace zentra::py::morva {

namespace py = pybind11;

// The engine forecasting model held by a ForecastingModel wrapper (`_j_fm`).
engine::ForecastingModel &engine_model_of(py::handle wrapper);
engine::ForecastingModel &as_engine_model(py::handle engine_object, const char *name);

// __getstate__ (the instance dict without the context `_tsc`) and __setstate__
// (restores the dict and takes the process context back).
void add_context_free_pickling(ClassBuilder &c);

}  // namespace zentra::py::morva
