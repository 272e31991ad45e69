// The event data record `Data` (a timestamped event sequence with its variable, feature and
// event-type names, converting itself into the other input forms of the causal estimators) and
// the keyed container `Dataset`.  The conversions build on the record's own operations, so a
// subclass that redefines one changes every conversion built on it.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;
zp::Persistent g_data;  // the class, for its constructor's super call

py::object datadict(py::handle self) { return self.attr("_datadict"); }
py::object entry(py::handle self, const char *key) { return datadict(self)[py::str(key)]; }
void store(py::handle self, const char *key, py::handle value) { datadict(self)[py::str(key)] = value; }

// An N x 1 column as a vector of N values: squeezed, except that one value (a 1 x 1 column, which
// squeezes to a scalar) stays a vector of one value, so every event keeps its row.
py::object one_value_per_row(py::object column) {
    py::object squeezed = column.attr("squeeze")();
    if (G("np").attr("ndim")(squeezed).cast<int>() == 0) return G("np").attr("ravel")(column);
    return squeezed;
}

py::object to_dataframe(py::object self, py::object ts_column, py::object value_column) {
    py::object frame = G("pd").attr("DataFrame")();
    // the timestamps first: the first assignment gives the frame its index 0 .. N - 1
    frame[ts_column] = one_value_per_row(self.attr("get_ts")());
    frame[value_column] = one_value_per_row(self.attr("get_eid")());
    return frame;
}
const zp::Method kToDataframe{
    "to_dataframe", "(self, ts_column='timestamp', value_column='value')", to_dataframe,
    "A new data frame: the column ts_column holds the timestamps and then value_column the event ids, one "
    "row per event, index 0 .. N - 1 (equal names give one column, holding the event ids). A record "
    "without timestamps fails with AttributeError, one without event ids with KeyError 'eid', arrays of "
    "different lengths with pandas' error."};

py::object to_array(py::object self) {
    py::object frame = kToDataframe(self, py::str("timestamp"), py::str("value"));
    return frame.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object"));
}
const zp::Method kToArray{"to_array", "(self)", to_array,
                          "The frame of to_dataframe (default column names) as an N x 2 array of element type "
                          "object: column 0 the timestamps, column 1 the event ids."};

py::object to_array_tuple(py::object self) {
    py::object array = kToArray(self);
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    return py::make_tuple(array[py::make_tuple(all, 0)], array[py::make_tuple(all, 1)]);
}

py::object to_timestamped_event_sequence(py::object self, py::object ts_column, py::object value_column) {
    py::object frame = kToDataframe(self, ts_column, value_column);
    py::object sequence = G("tes")();
    sequence.attr("set_ts")(frame[ts_column].attr("to_numpy")());
    sequence.attr("set_eid")(frame[value_column].attr("to_numpy")());
    return sequence;
}

py::object to_timeseries_scaling_factor(py::object, py::object, py::object) { return py::int_(1000); }
const zp::Method kScalingFactor{"to_timeseries_scaling_factor", "(self, ts_column='timestamp', value_column='value')",
                                to_timeseries_scaling_factor,
                                "The default factor of to_timeseries: always the integer 1000."};

py::object to_timeseries(py::object self, py::object ts_column, py::object value_column, py::object scaling_factor) {
    // None by identity: 0 is a factor
    py::object factor = scaling_factor.is_none() ? kScalingFactor(self, ts_column, value_column) : scaling_factor;
    py::object frame = kToDataframe(self, ts_column, value_column).attr("copy")(py::arg("deep") = true);
    py::object scale = py::cpp_function([factor](py::handle x) { return zp::py_mul(factor, x); });
    frame[ts_column] = frame[ts_column].attr("apply")(scale);
    frame[ts_column] = frame[ts_column].attr("astype")("int64");
    return G("time_series")(frame, py::arg("ts_column") = ts_column, py::arg("value_column") = value_column);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The event data record Data, which converts itself into the input forms of the causal estimators, "
              "and the keyed container Dataset.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}, {"pd", "pandas"}});
    zp::import_names(m, "zentra_ts_libs.deps.morva.time_series", {"time_series"});
    zp::import_names(m, "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_data_model", {"tes"});

    {
        zp::ClassBuilder c(m, "Data", {py::object(m.attr("tes"))},
                           "One event data set: a timestamped event sequence that also carries the names of its "
                           "variables, a dictionary of feature names and the names of its event types (all in the "
                           "data dictionary, stored and returned without copy or check), and converts itself into a "
                           "data frame, a two-column array, a pair of arrays, a new tes and an engine series.");
        c.def(
            "__init__", "(self)", [](py::object self) { zp::super(g_data.get(), self).attr("__init__")(); },
            "Runs the constructor of tes: \"dm\" and \"ts\" are None.");
        for (const char *key : {"variable_names", "feature_names_dict", "event_type_names"}) {
            const std::string name = key;
            c.def(
                "set_" + name, "(self, " + name + ")",
                [key](py::object self, py::object value) { store(self, key, value); },
                "Stores the object itself under \"" + name + "\".");
            c.def(
                "get_" + name, "(self)", [key](py::object self) { return entry(self, key); },
                "The object stored under \"" + name + "\"; KeyError '" + name + "' before it is set.");
        }
        c.def(kToDataframe);
        c.def(kToArray);
        c.def("to_array_tuple", "(self)", to_array_tuple,
              "The columns of to_array as a pair of one-dimensional object arrays: (timestamps, event ids).");
        c.def("to_timestamped_event_sequence", "(self, ts_column='timestamp', value_column='value')",
              to_timestamped_event_sequence,
              "A new plain tes holding the frame's columns ts_column and value_column as its timestamps and event "
              "ids (N x 1 each); the names are not carried over.");
        c.def("to_timeseries", "(self, ts_column='timestamp', value_column='value', scaling_factor=None)",
              to_timeseries,
              "An engine series: a full copy of the frame, every timestamp x replaced by scaling_factor * x (by "
              "default to_timeseries_scaling_factor(), 1000), cast to int64 (the fraction cut toward zero, so events "
              "less than 1 / scaling_factor apart can share a tick), handed to time_series with the two column "
              "names. The record is never changed.");
        c.def(kScalingFactor);
        g_data = c.finish();
    }
    {
        zp::ClassBuilder c(m, "Dataset", {},
                           "Records stored by key (_dataset_dict), with the keys in the order of their assignments "
                           "(keys: one entry per assignment, so a key assigned twice is listed twice).");
        c.def(
            "__init__", "(self)",
            [](py::object self) {
                self.attr("_dataset_dict") = py::dict();
                self.attr("keys") = py::list();
            },
            "An empty container.");
        c.def(
            "__setitem__", "(self, key, data)",
            [](py::object self, py::object key, py::object data) {
                zp::require_bounded_key(key, "Dataset key");
                self.attr("_dataset_dict")[key] = data;
                self.attr("keys").attr("append")(key);
            },
            "Stores data under key (replacing an earlier entry of that key), then appends key to keys.");
        c.def(
            "__getitem__", "(self, key)",
            [](py::object self, py::object key) -> py::object {
                zp::require_bounded_key(key, "Dataset key");
                return self.attr("_dataset_dict")[key];
            },
            "The object stored under key; KeyError naming the key when there is none.");
        c.def(
            "get_keys", "(self)", [](py::object self) { return self.attr("keys"); }, "The list keys itself.");
        c.def(
            "get_size", "(self)", [](py::object self) { return py::int_(py::len(self.attr("keys"))); },
            "The number of assignments (the length of keys).");
        c.finish();
    }
}
