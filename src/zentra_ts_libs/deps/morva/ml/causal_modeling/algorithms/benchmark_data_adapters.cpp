// The event data record `Data` (a timestamped event sequence with its variable, feature and
// event-type names, converting itself into the other input forms of the causal estimators),
// the keyed container `Dataset`, and the loaders of the stored event benchmarks, which fill a
// container with one `Data` per stored record.  The conversions build on the record's own
// operations, so a subclass that redefines one changes every conversion built on it.
//
// The benchmark files are bzip2-compressed pickles: loading one runs the unpickler on the
// caller's file, so only trusted files may be loaded.
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Looks up the module's names, such as "np" or "Data", at the time of the call. G.bind(m) has to
// run in the initialiser before any function here uses it.
zp::Globals G;
// The super call must start from Data itself. Starting from the type of self would, for a subclass
// that inherits the constructor, find Data's constructor again and recurse. It is filled when the
// class is finished, before an instance can exist.
zp::Persistent g_data;  // the class, for its constructor's super call

// The dictionary is not created in this code: Data's constructor only runs that of tes. A subclass
// that skips the constructor therefore has to provide _datadict itself.
py::object datadict(py::handle self) { return self.attr("_datadict"); }
py::object entry(py::handle self, const char *key) { return datadict(self)[py::str(key)]; }
void store(py::handle self, const char *key, py::handle value) { datadict(self)[py::str(key)] = value; }

// An N x 1 column as a vector of N values: squeezed, except that one value (a 1 x 1 column, which
// squeezes to a scalar) stays a vector of one value, so every event keeps its row.
py::object one_value_per_row(py::object column) {
    // A column of shape (5, 1) becomes (5,), and an empty (0, 1) becomes (0,). A (1, 1) column
    // becomes a scalar with no dimension, which the next line catches by flattening the original
    // column to shape (1,).
    py::object squeezed = column.attr("squeeze")();
    if (G("np").attr("ndim")(squeezed).cast<int>() == 0) return G("np").attr("ravel")(column);
    return squeezed;
}

// Reads the record through get_ts and get_eid instead of the dictionary, so it depends on what
// those getters return and not on how the values are stored.
py::object to_dataframe(py::object self, py::object ts_column, py::object value_column) {
    py::object frame = G("pd").attr("DataFrame")();
    // the timestamps first: the first assignment gives the frame its index 0 .. N - 1
    frame[ts_column] = one_value_per_row(self.attr("get_ts")());
    frame[value_column] = one_value_per_row(self.attr("get_eid")());
    return frame;
}
// Serves both as the registered method and as the way the other conversions call it. Calling the
// C++ function to_dataframe directly from them would pass by a subclass's redefinition.
const zp::Method kToDataframe{
    "to_dataframe", "(self, ts_column='timestamp', value_column='value')", to_dataframe,
    "A new data frame: the column ts_column holds the timestamps and then value_column the event ids, one "
    "row per event, index 0 .. N - 1 (equal names give one column, holding the event ids). A record "
    "without timestamps fails with AttributeError, one without event ids with KeyError 'eid', arrays of "
    "different lengths with pandas' error."};

py::object to_array(py::object self) {
    py::object frame = kToDataframe(self, py::str("timestamp"), py::str("value"));
    // Element type object keeps each value as it is. With a timestamp 0.5 and an event id 3, a
    // common numeric type would turn the id into 3.0.
    return frame.attr("to_numpy")(py::arg("dtype") = zentra::py::import_module("builtins").attr("object"));
}
const zp::Method kToArray{"to_array", "(self)", to_array,
                          "The frame of to_dataframe (default column names) as an N x 2 array of element type "
                          "object: column 0 the timestamps, column 1 the event ids."};

py::object to_array_tuple(py::object self) {
    py::object array = kToArray(self);
    // A full slice, the ":" of Python; null arguments stand for None. PySlice_New returns a new
    // reference, so it is taken over with steal, and borrowing it would leak one slice per call.
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    return py::make_tuple(array[py::make_tuple(all, 0)], array[py::make_tuple(all, 1)]);
}

py::object to_timestamped_event_sequence(py::object self, py::object ts_column, py::object value_column) {
    // The two names must differ. With equal names the frame has one column holding the event ids,
    // and both reads below would return it.
    py::object frame = kToDataframe(self, ts_column, value_column);
    py::object sequence = G("tes")();
    sequence.attr("set_ts")(frame[ts_column].attr("to_numpy")());
    sequence.attr("set_eid")(frame[value_column].attr("to_numpy")());
    return sequence;
}

// The arguments are unused here but belong to the signature, because to_timeseries passes the
// column names on. A subclass can thus choose a factor that depends on them.
py::object to_timeseries_scaling_factor(py::object, py::object, py::object) { return py::int_(1000); }
const zp::Method kScalingFactor{"to_timeseries_scaling_factor", "(self, ts_column='timestamp', value_column='value')",
                                to_timeseries_scaling_factor,
                                "The default factor of to_timeseries: always the integer 1000."};

py::object to_timeseries(py::object self, py::object ts_column, py::object value_column, py::object scaling_factor) {
    // None by identity: 0 is a factor
    py::object factor = scaling_factor.is_none() ? kScalingFactor(self, ts_column, value_column) : scaling_factor;
    // A redefined to_dataframe may return a frame that the record keeps. The deep copy makes sure
    // that the scaling below changes only this one.
    py::object frame = kToDataframe(self, ts_column, value_column).attr("copy")(py::arg("deep") = true);
    // The factor is captured by value, so the callable owns a reference to it. The factor is the
    // left operand of each product, which matters for types whose multiplication depends on the
    // order.
    py::object scale = py::cpp_function([factor](py::handle x) { return zp::py_mul(factor, x); });
    frame[ts_column] = frame[ts_column].attr("apply")(scale);
    // Scaling has to come before the cast. A timestamp 1.2345 gives 1234.5 and then 1234, whereas
    // casting first would leave 1 and give 1000. A missing or infinite timestamp cannot be cast
    // and makes pandas raise.
    frame[ts_column] = frame[ts_column].attr("astype")("int64");
    return G("time_series")(frame, py::arg("ts_column") = ts_column, py::arg("value_column") = value_column);
}

// ----------------------------------------------------------------------------------------------
// Benchmark loaders

struct Loader {
    // The name is both the Python class name and what load compares to pick the table conversion,
    // so renaming the Brannoc row means changing load as well. ts and eid are the keys under which
    // populate finds the two sequences in a record.
    const char *name, *file, *ts, *eid;
    bool nested;  // the sequences sit under "temporalEvents"
    // Read only by load, as nested is read only by populate.
    bool list;    // the file holds a list of records (else one record)
    const char *doc;
};

// The position of a row ties it to its populate handle: load computes that position from the row's
// address. Code that takes a Loader must therefore get a reference into this array, not a copy.
constexpr Loader kLoaders[] = {
    {"Sparse5Dataset", "Sparse5.pickle.bz2", "ts", "et", false, true,
     "The Sparse5 event benchmark: root/Sparse5.pickle.bz2 holds a list of records with the sequences \"ts\" and "
     "\"et\"; one Data per record, keyed by its position."},
    {"Dense10Dataset", "Dense10.pickle.bz2", "ts", "etype", true, false,
     "The Dense10 event benchmark: root/Dense10.pickle.bz2 holds one record whose \"temporalEvents\" hold the "
     "sequences \"ts\" and \"etype\"; one Data under the key 0."},
    {"CloudDataset", "cloud.pickle.bz2", "timestamp", "eventtypes", false, false,
     "The cloud event benchmark: root/cloud.pickle.bz2 holds one record with the sequences \"timestamp\" and "
     "\"eventtypes\"; one Data under the key 0."},
    {"BrannocDataset", "data_Brannoc.pickle.bz2", "timestamps", "eventtypes", false, false,
     "The router-event benchmark: root/data_Brannoc.pickle.bz2 holds an event table; the router events of the first "
     "half of 2015 (both ends in) with a cause type, without event types of at most 10 such rows, become one "
     "record {\"timestamps\" (seconds), \"eventtypes\", \"dataframe\"} and one Data under the key 0."},
    {"Brannoc4KSubsetDataset", "Brannoc_4K_subset.pickle.bz2", "timestamps", "event_types", false, false,
     "The 4K-event router benchmark subset: root/Brannoc_4K_subset.pickle.bz2 holds one record with the sequences "
     "\"timestamps\" and \"event_types\"; one Data under the key 0."},
};

// The one pickled object of a bzip2 stream; the file is closed also when reading fails.
py::object load_pickle(py::object root, const char *file) {
    py::object path = G("os").attr("path").attr("join")(root, file);
    py::object stream = G("bz2").attr("open")(path, "rb");
    // Declared outside the try block so that the stream can be closed after a successful read and
    // before the value is returned.
    py::object value;
    try {
        value = G("pickle").attr("load")(stream);
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    return value;
}

// Expects raw_data_list to be set. Records are stored through item assignment, which also appends
// to keys, so running it twice on three records leaves three records but six keys.
void populate(py::object self, const Loader &loader) {
    py::object sorted = zentra::py::import_module("builtins").attr("sorted");
    py::object set = zentra::py::import_module("builtins").attr("set");
    std::size_t i = 0;
    for (py::handle record : py::list(self.attr("raw_data_list"))) {
        py::object seq = py::reinterpret_borrow<py::object>(record);
        // The sequences are looked up one level deeper; the names derived below come from that
        // inner mapping too.
        if (loader.nested) seq = seq[py::str("temporalEvents")];
        py::object data = G("Data")();
        // Event types [3, 1, 3] give the names [1, 3]. The types must be hashable for the set and
        // comparable with each other for the sort.
        py::object names = sorted(set(seq[py::str(loader.eid)]));
        data.attr("set_event_type_names")(names);
        // Both names refer to the same list object, because the setters store what they are given.
        // Changing the list through one getter changes it for the other.
        data.attr("set_variable_names")(names);
        data.attr("set_ts")(seq[py::str(loader.ts)]);
        data.attr("set_eid")(seq[py::str(loader.eid)]);
        self[py::int_(i++)] = data;
    }
}

// The router-event table as its one record (see the class text).
py::dict brannoc_record(py::object table) {
    // Duplicates go first, because repeated rows would otherwise raise an event type's count above
    // the limit applied further down.
    py::object data = table.attr("drop_duplicates")().attr("sort_values")("FIRSTOCCURRENCE",
                                                                           py::arg("na_position") = "last");
    py::object stamp = G("pd").attr("Timestamp");
    const py::object tstart = stamp("2015-01-01").attr("timestamp")(), tend = stamp("2015-07-01").attr("timestamp")();
    // The column holds milliseconds while the two bounds are epoch seconds, so it is divided
    // before comparing. A missing time compares false with both bounds and drops out.
    py::object seconds = data[py::str("FIRSTOCCURRENCE")].attr("__truediv__")(1000);
    // Written as Python special methods because a value per row is needed; each call returns a
    // whole Series, which the following lines combine row by row.
    py::object mask = data[py::str("ENTITYTYPE")].attr("__eq__")("Router");
    mask = mask.attr("__and__")(data[py::str("QUVACAUSETYPE")].attr("__ne__")(0));
    mask = mask.attr("__and__")(seconds.attr("__ge__")(tstart));
    mask = mask.attr("__and__")(seconds.attr("__le__")(tend));
    py::object DF = data[mask].attr("reset_index")(py::arg("drop") = true);
    // the counts are taken once, on the rows in the window
    py::object counts = DF[py::str("EVENTID")].attr("value_counts")();
    // An event type with exactly 10 rows in the window is dropped, and one with 11 stays. Rows
    // outside the window do not help a type to stay.
    py::object rare = counts.attr("index")[counts.attr("__le__")(10).attr("to_numpy")()];
    // A plain boolean array selects by position, so the negated mask does not depend on the
    // frame's labels.
    py::object drop = DF[py::str("EVENTID")].attr("isin")(py::list(rare)).attr("to_numpy")(py::arg("dtype") = "bool");
    DF = DF[G("np").attr("logical_not")(drop)].attr("reset_index")(py::arg("drop") = true);
    py::dict record;
    // Only this array is in seconds: a stored 1420070400500 becomes 1420070400.5. The frame put
    // into the record below still has its FIRSTOCCURRENCE in milliseconds.
    record["timestamps"] =
        G("np").attr("asarray")(DF[py::str("FIRSTOCCURRENCE")].attr("to_numpy")(), "float64").attr("__truediv__")(1000.0);
    // Taken from the same filtered frame as the timestamps, so entry i of both arrays describes
    // the same event.
    record["eventtypes"] = DF[py::str("EVENTID")].attr("to_numpy")();
    record["dataframe"] = DF;
    return record;
}

// One _populate per loader class: the handle of each class runs its own loader's.
template <std::size_t I>
void populate_at(py::object self) {
    // The row number is part of the function's type, so each instantiation is a plain function
    // taking only self, as the handle type requires.
    populate(self, kLoaders[I]);
}
using PopulateHandle = zp::Method<void(py::object)>;
constexpr const char *kPopulateDoc =
    "One Data per record of raw_data_list, keyed by its position: the sorted distinct event types as its "
    "event-type and variable names (one list), the timestamps and event types as (n, 1) columns.";
template <std::size_t... I>
std::array<PopulateHandle, sizeof...(I)> populate_handles(std::index_sequence<I...>) {
    return {PopulateHandle{"_populate", "(self)", populate_at<I>, kPopulateDoc}...};
}
// Sized from the table itself: a new row gets its handle without a change here.
const auto kPopulate = populate_handles(std::make_index_sequence<std::size(kLoaders)>{});

void load(py::object self, py::object root, const Loader &loader) {
    // Comes before the file is read, so a failing read leaves an empty but usable container. It
    // also has to precede populate, whose item assignments need the dictionary and the key list.
    G("Dataset").attr("__init__")(self);
    py::object raw = load_pickle(root, loader.file);
    // This file holds a table instead of a finished record, so it is converted first. The
    // conversion writes the keys "timestamps" and "eventtypes" that the loader's row names.
    if (std::strcmp(loader.name, "BrannocDataset") == 0) {
        py::list records;
        records.append(brannoc_record(raw));
        self.attr("raw_data_list") = records;
        self.attr("size") = py::int_(1);
    } else if (loader.list) {
        const auto n = py::len(raw);  // the length first: an object without one fails before anything is set
        self.attr("raw_data_list") = raw;
        self.attr("size") = py::int_(n);
    } else {
        py::list records;
        // A single record is wrapped in a list so that populate can treat all files alike; it ends
        // up under the key 0.
        records.append(raw);
        self.attr("raw_data_list") = records;
        self.attr("size") = py::int_(1);
    }
    // The difference of the addresses is the row number in the table. Going through the handle
    // lets a subclass's own _populate run. raw_data_list must be in place by now, since populate
    // reads it.
    kPopulate[static_cast<std::size_t>(&loader - kLoaders)](self);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Dataset adapters for L0 Hawkes algorithm";
    G.bind(m);
    // find_spec looks for pandas without importing it, so a missing installation shows when this
    // module is imported and not at the first conversion.
    if (zentra::py::import_module("importlib.util").attr("find_spec")("pandas").is_none())
        zp::raise(PyExc_ModuleNotFoundError, "No module named 'pandas'");
    zp::lazy_globals(m, {{"np", "numpy"}, {"pd", "pandas"}, {"os", "os"}, {"bz2", "bz2"}, {"pickle", "pickle"}});
    zp::import_names(m, "zentra_ts_libs.deps.morva.time_series", {"time_series"});
    // tes must be a module attribute before the class Data is built, because it is its base.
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
            // Made anew for each key and used only to compose names and texts. The lambdas capture
            // the pointer key instead, which refers to a string literal and so stays valid after
            // the loop.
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
                // Checked before anything is stored, so a refused key leaves both the dictionary
                // and the list unchanged.
                zp::require_bounded_key(key, "Dataset key");
                // The dictionary comes first: a key that cannot be hashed fails here and is not
                // appended to keys.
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
        // Not a copy, so a caller that edits the list also changes what get_size reports.
        c.def(
            "get_keys", "(self)", [](py::object self) { return self.attr("keys"); }, "The list keys itself.");
        c.def(
            "get_size", "(self)", [](py::object self) { return py::int_(py::len(self.attr("keys"))); },
            "The number of assignments (the length of keys).");
        c.finish();
    }
    for (const Loader &loader : kLoaders) {
        // Points into the static table, so the constructor lambda can keep it for the life of the
        // module.
        const Loader *l = &loader;
        zp::ClassBuilder c(m, loader.name, {py::object(m.attr("Dataset"))},
                           std::string(loader.doc) + " Files are unpickled: load trusted files only.");
        c.def(
            "__init__", "(self, root)", [l](py::object self, py::object root) { load(self, root, *l); },
            "Loads the benchmark file from the folder root and fills the container.");
        c.def(kPopulate[static_cast<std::size_t>(l - kLoaders)]);
        c.finish();
    }
}
