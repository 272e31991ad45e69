// The label rules the detectors of the operator library take as `scoring_method`.
#pragma once

#include <utility>

#include "zentra/py/choice.hpp"

namespace zentra::domain {

// Otsu's threshold over the scores of each window ("otsu_label") or over all of them at once
// ("otsu_global_label").
enum class OtsuLabels { per_window, global };

}  // namespace zentra::domain

template <>
struct zentra::py::ChoiceNames<zentra::domain::OtsuLabels> {
    static constexpr std::pair<const char *, zentra::domain::OtsuLabels> names[] = {
        {"otsu_label", zentra::domain::OtsuLabels::per_window},
        {"otsu_global_label", zentra::domain::OtsuLabels::global}};
};
