// Shifting a series along its entries.
#pragma once

#include <cstdint>

#include "zentra/engine/core/series.hpp"

namespace zentra::engine {

// Entry i takes the value of entry i - amount (negative amounts shift backwards);
// vacated entries hold `default_value`; ticks are unchanged.
Series shift(const Series &s, std::int64_t amount, double default_value);

// The whole number of entries that `amount` stands for; raises
// "shift_amount must be a whole number of entries" otherwise.
std::int64_t whole_shift_amount(double amount);

}  // namespace zentra::engine
