/*
 * Moves the values of a series along its entries, whole observations at a time, and converts a
 * floating amount to the integer the move needs.
 */
#include "zentra/engine/transform/shift.hpp"

#include <cmath>

#include "zentra/engine/core/error.hpp"

namespace zentra::engine {

Series shift(const Series &s, std::int64_t amount, double default_value) {
    s.require_numbers("shift");
    const auto n = static_cast<std::int64_t>(s.size());
    const std::size_t dim = s.dim;
    // Prefilled with the default, so vacated entries need no further write. With five entries and
    // amount 2, entries 0 and 1 keep it and entry 2 takes entry 0.
    std::vector<double> v(s.values.size(), default_value);
    for (std::int64_t i = 0; i < n; ++i) {
        // i - amount without overflow: amounts beyond the length vacate everything.
        if (amount >= n || amount <= -n) break;
        const std::int64_t from = i - amount;
        if (from < 0 || from >= n) continue;
        for (std::size_t c = 0; c < dim; ++c)
            v[static_cast<std::size_t>(i) * dim + c] = s.values[static_cast<std::size_t>(from) * dim + c];
    }
    return s.with_values(std::move(v));
}

std::int64_t whole_shift_amount(double amount) {
    // NaN, infinities and fractions are refused; the 9.2e18 limit stays below the int64 maximum,
    // so the cast is defined.
    if (!std::isfinite(amount) || std::nearbyint(amount) != amount || std::fabs(amount) >= 9.2e18)
        throw EngineError("shift_amount must be a whole number of entries");
    return static_cast<std::int64_t>(amount);
}

}  // namespace zentra::engine
