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

std::vector<std::int64_t> ticks_of(py::object column) {
    py::object times = G("pd").attr("to_datetime")(column);
    py::array_t<std::int64_t> v =
        G("np").attr("ascontiguousarray")(times.attr("to_numpy")().attr("astype")("datetime64[ns]").attr("view")("int64"));
    return std::vector<std::int64_t>(v.data(), v.data() + v.size());
}

py::object generate_key_col(py::object sensor_table, py::object datetime_column, py::object asset_id_column,
                            py::object prediction_interval) {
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
    // a number is a count of nanoseconds to pandas: a NaN would make no window (NaT), an infinity
    // none it can hold
    zp::read_finite_number(window, zp::Where::argument("generate_failure_targets", "failure_detection_window"),
                           "a time span such as \"4D\"");
    const std::int64_t span = G("pd").attr("Timedelta")(window).attr("value").cast<std::int64_t>();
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
            if (after != list.end() && after->first <= key_times[k] + span) label = type_values[after->second];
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
