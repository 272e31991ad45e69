// The settings of an automatic pipeline search, declared once for every estimator that
// takes them: the search base (all required), the automatic regression and the
// ensemble regressor (with defaults).
//
//   struct Params : zp::SearchSettings {            // typed members for what a search reads
//       template <class D> static void declare(D &d) {
//           zp::declare_search_settings(d, "Early"); // the ten leading settings, `level` defaulting to "Early"
//           d.param("param_grid", nullptr, "...");
//       }
//   };
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <type_traits>

#include "zentra/py/params.hpp"

namespace zentra::py {

namespace py = pybind11;

// The settings a search reads.  The other settings are stored and passed on unchanged.
struct SearchSettings {
    py::object cv;       // fold count (None: 5), splitter, or iterable of (train, test) pairs
    py::object scoring;  // None (the pipeline's own score), a scorer name or a scorer
    py::object stages;   // the stage list; None: the estimator's default list
    std::optional<double> execution_time_per_pipeline;  // minutes; None or negative: unlimited
    std::optional<double> total_execution_time;         // minutes; None or negative: unlimited
};

// Declares the ten settings that every automatic search estimator takes first, in
// constructor order.  `level` is the default of the `level` setting; with nullptr every
// setting is required (the search base: its subclasses give the defaults).  A declaration
// of a struct deriving from SearchSettings reads the settings a search uses as typed
// members; any other declaration only stores them.
template <class T>
void declare_search_settings(Declaration<T> &d, const char *level) {
    constexpr bool typed = std::is_base_of_v<SearchSettings, T>;
    auto add = [&](const char *name, auto member, auto def, const char *type, const char *doc) {
        if constexpr (typed && !std::is_same_v<decltype(member), std::nullptr_t>) {
            (level ? d.param(name, member, def, doc) : d.param(name, member, required, doc)).shown_as(type);
        } else {
            (level ? d.param(name, def, doc) : d.param(name, required, doc)).shown_as(type);
        }
    };
    add("level", nullptr, level, "str", "Level setting of the search.");
    add("save_prefix", nullptr, "automatic_regression_output_", "str",
        "Prefix of the names of the files a search saves.");
    add("execution_platform", nullptr, "spark_node_random_search", "str", "Execution back-end of the search.");
    add("cv", &SearchSettings::cv, 5, "int, splitter or iterable of (train, test) pairs",
        "Cross-validation of the candidates: a fold count (time-ordered folds), a splitter or (train, test) pairs.");
    add("scoring", &SearchSettings::scoring, nullptr, "str, callable or None",
        "Scoring of the candidates: None (the pipeline's own score), a scorer name or a scorer.");
    add("stages", &SearchSettings::stages, nullptr, "list of stages or None",
        "The stage list to search: stages of (name, estimator) candidates; None for the default list.");
    add("execution_time_per_pipeline", &SearchSettings::execution_time_per_pipeline, 2, "float or None",
        "Time budget of one candidate pipeline, in minutes (None or negative: unlimited).");
    add("num_options_per_pipeline_for_random_search", nullptr, 10, "int",
        "Parameter options tried per pipeline by a random search.");
    add("num_option_per_pipeline_for_intelligent_search", nullptr, 30, "int",
        "Parameter options tried per pipeline by an intelligent search.");
    add("total_execution_time", &SearchSettings::total_execution_time, 10, "float or None",
        "Time budget of the whole search, in minutes (None or negative: unlimited).");
}

}  // namespace zentra::py
