/*
 * Turns a time difference into a short label by comparing it with the unit's upper limits,
 * dividing by the size of the chosen unit and rounding to a whole number. Sub-second units hand
 * over to rounded_time_label_second once the value reaches a full second. Limits are tested before
 * rounding, so 59.7 seconds gives "60s", not "1m". Negative differences pass the first limit and
 * stay in the starting unit.
 */
#include "zentra/hawkes/time_labels.hpp"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace zentra::hawkes {

namespace {

// Nearest whole number, halves to the even neighbour (the default rounding mode of
// nearbyint is round-to-nearest-even; it is set explicitly in case a caller changed it).
double round_even(double x) {
    const int saved = std::fegetround();
    if (saved != FE_TONEAREST) std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(x);
    // The rounding mode belongs to the calling thread's floating-point environment, so it is put
    // back for the caller's later arithmetic.
    if (saved != FE_TONEAREST) std::fesetround(saved);
    return r;
}

void require_finite(double dt) {
    if (!std::isfinite(dt)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", dt);
        throw std::invalid_argument(std::string("the time difference must be a finite number, got ") + buf);
    }
}

std::string label(double v, const char *suffix) { return whole_number_text(v) + suffix; }

std::string seconds_label(double seconds) {
    const SecondsLabel s = rounded_time_label_second(seconds);
    return label(s.value, s.unit);
}

}  // namespace

std::string whole_number_text(double v) {
    if (v == 0.0) v = 0.0;  // no "-0"
    // The largest finite double has 309 digits before the point, so with a sign and the terminator
    // it fits.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

SecondsLabel rounded_time_label_second(double dt) {
    require_finite(dt);
    if (dt < 60.0) return {round_even(dt), "s"};
    if (dt < 3600.0) return {round_even(dt / 60.0), "m"};
    if (dt < 86400.0) return {round_even(dt / 3600.0), "h"};
    return {round_even(dt / 86400.0), "D"};
}

std::string rounded_time_label(double dt, std::string_view unit) {
    const bool known = unit.empty() || unit == "ns" || unit == "us" || unit == "ms" || unit == "s" || unit == "m" ||
                       unit == "h" || unit == "D";
    // The unit is checked before dt, so an unknown unit is the error reported even when dt is also
    // not finite.
    if (!known) throw std::invalid_argument("unknown time unit '" + std::string(unit) +
                                            "': expected '', 'ns', 'us', 'ms', 's', 'm', 'h' or 'D'");
    require_finite(dt);
    if (unit.empty()) return label(round_even(dt), "");
    if (unit == "ns") {
        if (dt < 1e3) return label(round_even(dt), "ns");
        if (dt < 1e6) return label(round_even(dt / 1e3), "us");
        if (dt < 1e9) return label(round_even(dt / 1e6), "ms");
        // Cutting to whole seconds first makes 59.9e9 ns "59s", while 59.9 passed with unit "s"
        // rounds to "60s".
        return seconds_label(std::trunc(dt / 1e9));
    }
    if (unit == "us") {
        if (dt < 1e3) return label(round_even(dt), "us");
        if (dt < 1e6) return label(round_even(dt / 1e3), "ms");
        return seconds_label(std::trunc(dt / 1e6));
    }
    if (unit == "ms") {
        if (dt < 1e3) return label(round_even(dt), "ms");
        return seconds_label(std::trunc(dt / 1e3));
    }
    if (unit == "s") return seconds_label(dt);
    if (unit == "m") {
        if (dt < 60.0) return label(round_even(dt), "m");
        // Ties go to the even hour: 90 minutes is 1.5 and gives "2h", and 150 minutes is 2.5 and
        // also gives "2h".
        if (dt < 1440.0) return label(round_even(dt / 60.0), "h");
        return label(round_even(dt / 1440.0), "D");
    }
    if (unit == "h") {
        if (dt < 24.0) return label(round_even(dt), "h");
        // 8760 is 365 days of 24 hours, so hours turn into years after one year.
        if (dt < 8760.0) return label(round_even(dt / 24.0), "D");
        return label(round_even(dt / 8760.0), "y");
    }
    // "D"
    if (dt < 730.0) return label(round_even(dt), "D");
    // Days turn into years only from two years on: 400 days stays "400D" and 730 days becomes
    // "2y".
    return label(round_even(dt / 365.0), "y");
}

}  // namespace zentra::hawkes
