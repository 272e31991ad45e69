// Names of the settings of an automatic pipeline search, as its estimators take them.
#pragma once

#include <array>

namespace zentra::search {

// The settings every automatic search estimator takes first, in constructor order;
// each estimator follows them with its own (grids, execution round).
inline constexpr std::array<const char *, 10> kLeadingSettings = {
    "level",
    "save_prefix",
    "execution_platform",
    "cv",
    "scoring",
    "stages",
    "execution_time_per_pipeline",
    "num_options_per_pipeline_for_random_search",
    "num_option_per_pipeline_for_intelligent_search",
    "total_execution_time",
};

}  // namespace zentra::search
