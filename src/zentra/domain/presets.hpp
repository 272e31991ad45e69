// Preset classes: a fixed default step list and default settings handed, by keyword, to
// the constructor of the one base class.  The preset's constructor stores nothing: it
// forwards `steps`, every setting in table order and then every further keyword to the
// next class's __init__, once.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

class ClassBuilder;

struct PresetTable {
    const char *name;                                     // the class name
    py::object base;                                      // its single base
    py::object steps;                                     // default of `steps`, the very object
    std::vector<std::pair<std::string, py::object>> settings;  // keyword-only settings and defaults, in order
    std::string pipeline_name;                            // what get_pipeline_name() returns (empty: no such method)
    std::string doc;
    // Run on the keywords bound for the base (steps first) before it is called; may replace values.
    std::function<void(py::dict &)> prepare = {};
    // The order in which the settings reach the base, when it differs from the signature's.
    std::vector<std::string> forward_order = {};
    // Adds the preset's own operations (besides get_pipeline_name) before the class is made.
    std::function<void(ClassBuilder &)> extend = {};
};

// The prediction presets list observation_window before distance_metric but hand the base
// distance_metric first.
inline const std::vector<std::string> kPredictionPresetOrder = {
    "feature_columns", "target_columns",   "lookback_win",       "pred_win",          "time_column",
    "store_lookback_history", "distance_metric", "observation_window", "scoring_method", "scoring_threshold"};

// Builds the class (also set as a module attribute) with
// __init__(self, steps=<list>, *, <settings>, **kwargs) and, for a non-empty pipeline name,
// get_pipeline_name(self).
py::object define_preset(py::module_ &m, const PresetTable &preset);

}  // namespace zentra::py
