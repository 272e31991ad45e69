/*
 * Both readers build a Where from the function and argument names first, so a failed check or
 * conversion can name what the caller passed.
 */
#include "zentra/domain/search_arguments.hpp"

#include <cmath>
#include <optional>

#include "zentra/py/convert.hpp"
#include "zentra/py/workers.hpp"

namespace zentra::py {

std::int64_t n_jobs_argument(py::handle value, std::string_view func) {
    const Where where = Where::argument(func, "n_jobs");
    // Runs before the conversion so that an oversized count gets this check's error, not the
    // conversion's.
    require_worker_count(value, where);
    const std::optional<std::int64_t> given = convert<std::optional<std::int64_t>>(value, where);
    const std::int64_t n = given.value_or(1);
    return n == 0 ? 1 : capped_worker_count(n);
}

double minutes_argument(py::handle value, std::string_view func, std::string_view name) {
    const Where where = Where::argument(func, name);
    const std::optional<double> minutes = convert<std::optional<double>>(value, where);
    if (!minutes) return -1.0;
    // NaN compares false with everything, so it would pass as neither a negative nor a usable
    // budget.
    if (std::isnan(*minutes)) raise_wrong_value(where, "a number of minutes", value);
    return *minutes;
}

}  // namespace zentra::py
