// The engine utility classes: the detector utilities (`TarvoVADizer`, built into two
// modules that differ in a few settings) and the sizing operations they share with the
// forecaster utilities (`TarvoUtils`).
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py::morva {

namespace py = pybind11;

// What tells the two builds of the detector utilities apart.
struct DetectorBuild {
    // The first build attaches a linear online interpolator (2, 2) to every model; the
    // second builds models without one.
    bool interpolator = true;
    // The second build also extends the detector's `algorithm` when it names a
    // Holt-Winters model ("hw" becomes "hw_additive").
    bool extend_algorithm = false;
    // The first build has the class constants MAX_BATS and MAX_CAP and reads the BATS
    // limits from them; the second uses the fixed values.
    bool class_limits = true;
    // Season lengths per minimum training size (4, or 2 in the second build).
    long init_multiplier = 4;
    // The first build caps the season-based size by the column length and by MAX_BATS;
    // the second takes multiplier x season length as it is.
    bool capped_sizes = true;
    // The second build has the run-mode constants and reaches the engine client by its
    // full path.
    bool second_build = false;
};

// Defines `EXOGENOUS_MODELS`, `logger`, `morva` and the class `TarvoVADizer` on `m`.
void define_detector_utils(py::module_ &m, const DetectorBuild &build);

// Defines `logger` and the class `TarvoUtils` of the engine forecaster's utilities on `m`.
void define_forecast_tools(py::module_ &m);

// ---- shared by the detector and the forecaster utilities ---------------------------

// The BATS initial-sample count of `n` samples and the season list `seasons` (None, or
// a list sorted here in place), with the base/ceiling `up_base_limit` and the cap `cap`.
py::object bats_init_samples(py::handle n, py::handle seasons, std::int64_t up_base_limit, std::int64_t cap);

// The minimum training size of ARIMA attempt `trial_ind` on `data_len` rows.
py::object arima_init_size(py::handle trial_ind, py::handle data_len);

// (initial samples, half of them, BATS count, season length) of the series `X`, from the
// season search and the BATS count of the class `cls`.
py::object init_samples(py::handle cls, py::handle X, py::handle kx_context, py::handle init_perc,
                        py::handle upper_limit, py::handle lower_limit);

}  // namespace zentra::py::morva
