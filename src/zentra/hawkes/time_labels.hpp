// Short rounded labels of time differences for the trigger report of the sparse Hawkes
// estimator ("2m", "3D", "1000ms"): the unit tables of the report, halves rounded to the
// even neighbour, whole seconds cut (not rounded) from the sub-second units, a value on a
// boundary going to the larger unit.  Plain C++, no Python.
#pragma once

#include <string>
#include <string_view>

namespace zentra::hawkes {

// The seconds step: `value` is a whole number held exactly in a double (printed in
// decimal by the callers), `unit` one of "s", "m", "h", "D".
struct SecondsLabel {
    double value;
    const char *unit;
};

// std::invalid_argument for a non-finite dt.
SecondsLabel rounded_time_label_second(double dt);

// time_unit: "", "ns", "us", "ms", "s", "m", "h" or "D", compared exactly.
// std::invalid_argument for another code or a non-finite dt.
std::string rounded_time_label(double dt, std::string_view time_unit);

// A whole-valued double in decimal without a fraction ("-0" is written "0").
std::string whole_number_text(double v);

}  // namespace zentra::hawkes
