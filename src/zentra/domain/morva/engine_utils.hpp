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

// How an owner's keyword set becomes an engine model: the rules of the detector
// utilities (`TarvoVADizer.create_model`) and of the engine forecaster
// (`TarvoForecaster._getModel`), which differ in these points.
struct ModelRules {
    // A linear online interpolator (2, 2) goes to every model but the exogenous ones.
    bool interpolator = false;
    // A Holt-Winters model also extends the owner's `algorithm` with its variant.
    bool extend_algorithm = false;
    // The forecaster's rules: the owner's differencing attributes are the defaults of
    // the exogenous flags; `model_name` becomes algorithm + "_" + variant; a seasonal
    // Holt-Winters variant comes from the keywords ("additive" when absent) and a sized
    // one must be a non-empty text; a dynamic selection without a size gets 8.  The
    // detector's rules: `model_name` is extended; the seasonal variant is the owner's
    // `algorithm_type`; a dynamic selection without a size gets the owner's row count.
    bool forecaster = false;
    // A seasonal Holt-Winters model on fewer than 4 rows is refused with a ValueError
    // (otherwise the season length 0 divides by zero).
    bool reject_small_series = false;
    // The ValueError text for a name outside the table.
    const char *unknown = "Unknown Algorithm";
};

// A new engine model for `owner` from the keyword set `kwargs` ("algorithm" and the
// algorithm's settings; sizes below 1 are shares of the owner's `_totalsamples`), built
// by the builders of `forecasters`; records `model_id` (from `id_class.get_model_id`),
// `model_description` and, for Holt-Winters, the model name on the owner, and writes
// derived sizes into its `all_args`.
py::object create_engine_model(py::handle owner, py::handle id_class, py::handle forecasters, py::dict kwargs,
                               const ModelRules &rules);

// The short id ("st_" and digits) of an algorithm configuration.
py::object model_id(py::handle algorithm_name, py::dict params);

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
