// Prediction points and failure targets of equipment readings: one point per asset and
// prediction interval at the asset's last reading in it, and for each point the type of the
// asset's first failure within the detection window after it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// What the two duration arguments take, and, for a span pandas cannot hold, its range.
constexpr const char *kWindow = "a time span such as \"4D\"";
constexpr const char *kWindowInRange =
    "a time span such as \"4D\" within pandas' Timedelta range (under 106752 days either way; a number counts "
    "nanoseconds)";
constexpr const char *kInterval = "a positive fixed time span such as \"1D\"";
constexpr const char *kIntervalInRange =
    "a positive fixed time span such as \"1D\" within pandas' Timedelta range (under 106752 days)";

// Whether pandas refused a duration as beyond what its 64-bit nanoseconds hold.
bool beyond_range(py::error_already_set &e) {
    return e.matches(PyExc_OverflowError) || e.matches(zp::import_attr("pandas.errors", "OutOfBoundsTimedelta"));
}

// The detection window in nanoseconds, as pandas' Timedelta reads it (a duration text, a
// Timedelta, a number of nanoseconds).  Refused naming the argument: a NaN or a missing value,
// which make no window (NaT), a text pandas cannot read, and a span beyond its range (also an
// OverflowError, as an infinity is).
std::int64_t window_nanoseconds(py::handle window) {
    const auto where = zp::Where::argument("generate_failure_targets", "failure_detection_window");
    zp::read_finite_number(window, where, kWindow);
    py::object span;
    try {
        span = G("pd").attr("Timedelta")(window);
    } catch (py::error_already_set &e) {
        if (beyond_range(e)) zp::raise_wrong_value_also(PyExc_OverflowError, where, kWindowInRange, window);
        if (e.matches(PyExc_ValueError)) zp::raise_wrong_value(where, kWindow, window);
        throw;
    }
    const std::int64_t ns = span.attr("value").cast<std::int64_t>();
    if (ns == kNaT) zp::raise_wrong_value(where, kWindow, window);
    return ns;
}

// Refuses, naming the argument, a prediction interval that flooring times to it cannot take:
// one pandas reads as no fixed span (a number, a month), none of at least a nanosecond, or one
// beyond its range (also an OverflowError); zero also a ZeroDivisionError, the floor's own error.
void check_interval(py::handle interval) {
    const auto where = zp::Where::argument("generate_key_col", "prediction_interval");
    py::object offset, nanos;
    try {
        offset = zp::import_attr("pandas.tseries.frequencies", "to_offset")(interval);
        if (!offset.is_none()) nanos = offset.attr("nanos");
    } catch (py::error_already_set &e) {
        if (beyond_range(e)) zp::raise_wrong_value_also(PyExc_OverflowError, where, kIntervalInRange, interval);
        if (e.matches(PyExc_ValueError)) zp::raise_wrong_value(where, kInterval, interval);
        throw;
    }
    if (offset.is_none()) zp::raise_wrong_value(where, kInterval, interval);
    // a span of days pandas reads whole, but not in nanoseconds
    int beyond = 0;
    const long long ns = PyLong_AsLongLongAndOverflow(nanos.ptr(), &beyond);
    if (ns == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (beyond != 0) zp::raise_wrong_value_also(PyExc_OverflowError, where, kIntervalInRange, interval);
    if (ns == 0) zp::raise_wrong_value_also(PyExc_ZeroDivisionError, where, kInterval, interval);
    if (ns < 0) zp::raise_wrong_value(where, kInterval, interval);
}

std::vector<std::int64_t> ticks_of(py::object column) {
    py::object times = G("pd").attr("to_datetime")(column);
    py::array_t<std::int64_t> v =
        G("np").attr("ascontiguousarray")(times.attr("to_numpy")().attr("astype")("datetime64[ns]").attr("view")("int64"));
    return std::vector<std::int64_t>(v.data(), v.data() + v.size());
}

py::object generate_key_col(py::object sensor_table, py::object datetime_column, py::object asset_id_column,
                            py::object prediction_interval) {
    check_interval(prediction_interval);
    py::list cols;
    cols.append(asset_id_column);
    cols.append(datetime_column);
    py::object readings = sensor_table[cols].attr("dropna")();
    py::object times = G("pd").attr("to_datetime")(readings[datetime_column]);
    py::object frame = G("pd").attr("DataFrame")();
    frame["asset_id"] = readings[asset_id_column].attr("to_numpy")();
    frame["datetime"] = times.attr("to_numpy")();
    frame["bucket"] = times.attr("dt").attr("floor")(prediction_interval).attr("to_numpy")();
    py::list by;
    by.append("asset_id");
    by.append("bucket");
    py::object keys = frame.attr("groupby")(by, py::arg("sort") = true)[py::str("datetime")].attr("max")();
    keys = keys.attr("reset_index")()[py::list(py::make_tuple("asset_id", "datetime"))];
    return keys.attr("sort_values")(py::list(py::make_tuple("asset_id", "datetime")), py::arg("kind") = "mergesort")
        .attr("reset_index")(py::arg("drop") = true);
}

py::object generate_failure_targets(py::object failure_table, py::object base_keys_table, py::object window,
                                    py::object asset_id_column, py::object failure_datetime_column,
                                    py::object failure_type_column) {
    const std::int64_t span = window_nanoseconds(window);
    py::object types = failure_table[failure_type_column];
    const bool numeric = zp::import_attr("pandas.api.types", "is_numeric_dtype")(types).cast<bool>();
    py::list type_values = types.attr("tolist")();
    py::list failure_assets = failure_table[asset_id_column].attr("tolist")();
    const std::vector<std::int64_t> failure_times = ticks_of(failure_table[failure_datetime_column]);
    // failures per asset, by time (the first in table order among equal times)
    std::map<std::string, std::vector<std::pair<std::int64_t, std::size_t>>> per_asset;
    for (std::size_t i = 0; i < failure_times.size(); ++i) {
        if (failure_times[i] == kNaT) continue;
        per_asset[py::repr(failure_assets[i]).cast<std::string>()].emplace_back(failure_times[i], i);
    }
    for (auto &[asset, list] : per_asset) std::stable_sort(list.begin(), list.end(), [](auto &a, auto &b) {
        return a.first < b.first;
    });
    py::list key_assets = base_keys_table[py::str("asset_id")].attr("tolist")();
    const std::vector<std::int64_t> key_times = ticks_of(base_keys_table[py::str("datetime")]);
    py::list labels;
    py::object none_label = numeric ? py::object(py::int_(0)) : py::object(py::str("none"));
    for (std::size_t k = 0; k < key_times.size(); ++k) {
        py::object label = none_label;
        auto it = per_asset.find(py::repr(key_assets[k]).cast<std::string>());
        if (it != per_asset.end() && key_times[k] != kNaT) {
            const auto &list = it->second;
            // the first failure strictly after the point, if it lies within the window
            auto after = std::upper_bound(list.begin(), list.end(), key_times[k],
                                          [](std::int64_t t, const auto &f) { return t < f.first; });
            // the window's end, held at the clock's ends when it lies beyond them
            std::int64_t end = 0;
            if (__builtin_add_overflow(key_times[k], span, &end))
                end = span > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
            if (after != list.end() && after->first <= end) label = type_values[after->second];
        }
        labels.append(label);
    }
    py::object out = base_keys_table[py::list(py::make_tuple("asset_id", "datetime"))].attr("copy")();
    out["target_label"] = labels;
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Prediction points and failure targets of equipment sensor readings.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}, {"pd", "pandas"}});
    zp::def(m, "generate_key_col", "(sensor_table, sensor_datetime_column, asset_id_column, prediction_interval)",
            &generate_key_col,
            "The prediction points: per asset, its last reading time in each prediction_interval bucket (time "
            "floored to the interval), sorted by asset and time; columns \"asset_id\" and \"datetime\". Rows without "
            "an asset or a time give no point.");
    zp::def(m, "generate_failure_targets",
            "(failure_table, base_keys_table, failure_detection_window, asset_id_column, failure_datetime_column, "
            "failure_type_column)",
            &generate_failure_targets,
            "The prediction points with \"target_label\": the type of the asset's first failure in (t, t + "
            "failure_detection_window], else 0 for numeric failure types and \"none\" for text ones.");
}
