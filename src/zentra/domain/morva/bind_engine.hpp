// Registration of every engine class with pybind11 and in the package tree; run
// once, by the `_engine` module.  Adding an engine class: bind it in the bind_*
// function of its area and register its path there.
#pragma once

#include <pybind11/pybind11.h>

#include "zentra/engine/detection/detector_model.hpp"

namespace zentra::py::morva {

namespace py = pybind11;

void bind_engine(py::module_ &m);
void bind_forecasting(py::module_ &m);
void bind_arima(py::module_ &m);
void bind_exogenous(py::module_ &m);
void bind_bats(py::module_ &m);
void bind_dynamic_selection(py::module_ &m);
void bind_series(py::module_ &m);
void bind_var(py::module_ &m);
void bind_interpolators(py::module_ &m);
void bind_detection(py::module_ &m);
void bind_ml(py::module_ &m);

// The engine model a detector shares: an engine forecasting model or a dynamic
// selection (TypeError naming `arg` of `func` otherwise).
engine::DetectorModel detector_model(py::handle obj, const char *func, const char *arg);
// is_anomaly(ts, value) of an engine detector, called directly for the engine's own
// detectors (the GIL released for a KNN update that fills a long gap), through its
// attribute for any other object.
bool detector_is_anomaly(py::handle detector, py::handle ts, py::handle value);
// bounds_batch of a model, as the dict the bindings return.
py::dict bounds_batch_dict(const engine::DetectorModel &model, py::handle ts, py::handle confidence);

// The description of an engine object as a dict (single values as floats).
template <class D>
py::dict description_dict(const D &d) {
    py::dict out;
    for (const auto &[name, values] : d) {
        if (values.size() == 1)
            out[py::str(name)] = values[0];
        else
            out[py::str(name)] = py::cast(values);
    }
    return out;
}

}  // namespace zentra::py::morva
