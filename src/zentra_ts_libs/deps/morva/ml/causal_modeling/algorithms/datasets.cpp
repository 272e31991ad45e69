// The service-log benchmark dataset: per-service training logs of log embeddings, the combined
// windowed test log and the abnormal-error table of a microservice demo, turned into frames,
// into channel-by-time tensors (channel n * F + k is feature k of node n) and into the
// ground-truth service dependency graph.  Reading, selecting, sorting and grouping are pandas';
// the per-record filling of the event-by-channel blocks is done here.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Usable only after G.bind(m) has run in the initialiser; the functions here reach pandas, numpy,
// torch and the other modules through it.
zp::Globals G;

// These texts are printed, not raised: a step called too early returns None.
constexpr const char *kRunTrainFirst = "Run create_train_dataframe() first...";
constexpr const char *kRunTestFirst = "Run create_test_dataframe() first...";
// Independent of the training width N. A test vector shorter than this fails in component with its
// own indexing error.
constexpr std::size_t kTestFeatures = 20;

// The ground-truth dependencies between the demo's services: (cause, effect).
constexpr std::pair<const char *, const char *> kEdges[] = {
    {"front-end", "orders"}, {"front-end", "payment"}, {"front-end", "user"},     {"front-end", "catalogue"},
    {"front-end", "carts"},  {"orders", "orders-db"},  {"orders", "shipping"},   {"user", "user-db"},
    {"carts", "carts-db"},   {"shipping", "queue-master"}};

py::object join(std::initializer_list<py::object> parts) {
    py::tuple args(parts.size());
    std::size_t i = 0;
    for (const auto &p : parts) args[i++] = p;
    return G("os").attr("path").attr("join")(*args);
}

// The Python slice [1:]. It is used to drop the leading timestamp column, from the column list and
// from the value array. The slice keeps its own reference to the start value, so the temporary
// integer may go away.
py::object from_one() { return py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), nullptr, nullptr)); }
py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }

// Names count from 1 while vectors are indexed from 0, so component 0 of the service carts is the
// column carts_feature-1.
std::string feature_name(std::size_t k) { return "feature-" + std::to_string(k); }
std::string column_name(py::handle node, std::size_t k) { return py::str(node).cast<std::string>() + "_" + feature_name(k); }

// The records of a JSON-lines file, one per line in file order (every line must be one JSON text).
py::list read_json_lines(py::object path) {
    py::list records;
    py::object file = zentra::py::import_module("builtins").attr("open")(path, "r");
    try {
        py::object loads = G("json").attr("loads");
        // A blank line is not a JSON text, so it makes loads raise; the file is then closed and
        // the records read so far are discarded.
        for (py::handle line : file) records.append(loads(line));
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return records;
}

// A missing or None attribute: the step that makes it has not run.
bool absent(py::handle self, const char *name) {
    return !zp::attr_readable(self, name) || self.attr(name).is_none();
}

// Lets callers edit the frame they get back without changing the one the later steps use. pandas
// does not copy Python objects inside cells, so embedding lists remain shared between the two.
py::object deep_copy(py::handle frame) { return frame.attr("copy")(py::arg("deep") = true); }

// Items of a group frame's two columns as (first, second) pairs, row by row.
std::vector<std::pair<py::object, py::object>> pairs_of(py::handle group, const char *a, const char *b) {
    // Selecting by a list of names fixes the column order, so item 0 of each row is column a and
    // item 1 is column b, whatever their order in the frame.
    py::list rows = group[py::list(py::make_tuple(a, b))].attr("values").attr("tolist")();
    std::vector<std::pair<py::object, py::object>> out;
    out.reserve(py::len(rows));
    for (py::handle row : rows) out.emplace_back(row[py::int_(0)], row[py::int_(1)]);
    return out;
}

// Entry i of an embedding vector as a float (the vector's own indexing errors pass through).
double component(py::handle vector, std::size_t i) {
    py::object v = vector[py::int_(i)];
    const double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is a legal component as well as the error signal of PyFloat_AsDouble, so only the
    // pending Python error tells the two apart.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// The datetime of a range end given as exactly a tuple (year, month, day, hour, minute).
py::object range_end(py::object end) {
    // Anything else, such as a ready datetime or an instance of a tuple subclass, passes through
    // as it is and goes into the date comparison.
    if (!PyTuple_CheckExact(end.ptr())) return end;
    const auto n = py::len(end);
    if (n < 5) zp::raise(PyExc_ValueError, "not enough values to unpack (expected 5, got " + std::to_string(n) + ")");
    if (n > 5) zp::raise(PyExc_ValueError, "too many values to unpack (expected 5)");
    return G("datetime").attr("datetime")(end[py::int_(0)], end[py::int_(1)], end[py::int_(2)], end[py::int_(3)],
                                           end[py::int_(4)]);
}

// ----------------------------------------------------------------------------------------------

void init(py::object self, py::object root_dir) {
    py::object train_dir = join({root_dir, py::str("training_cv")});
    py::list paths;
    for (py::handle entry : G("os").attr("listdir")(train_dir)) {
        if (py::str(entry).cast<std::string>().find(".DS_Store") != std::string::npos) continue;
        // Every remaining entry is taken for a service directory. One without a logs.json fails
        // when the file is opened below.
        paths.append(join({train_dir, py::reinterpret_borrow<py::object>(entry), py::str("logs.json")}));
    }
    py::dict frames;
    py::list services;
    py::object path_mod = G("os").attr("path");
    for (py::handle path : paths) {
        // The service name is the directory above the file: training_cv/orders/logs.json gives
        // "orders".
        py::object service = path_mod.attr("basename")(path_mod.attr("dirname")(path));
        py::list records = read_json_lines(py::reinterpret_borrow<py::object>(path));
        frames[service] = G("pd").attr("DataFrame")(records);
        // Keeps the order of the listing. The first entry matters later, because
        // create_train_dataframe takes the embedding width from it.
        services.append(service);
    }
    self.attr("train_fpath_list") = paths;
    self.attr("services") = services;
    self.attr("train_df_dict") = frames;
    self.attr("test_fpath") = join({root_dir, py::str("test"), py::str("sockshop-combined-windowed-logs.json")});
    self.attr("error_fpath") = join({root_dir, py::str("test"), py::str("sock_shop_abnormal_error_logs.csv")});
    // Set to None so that absent recognises steps that have not run and reading one of these names
    // early does not raise.
    for (const char *name : {"num_features", "nodename_feature_list", "nodename_list", "feature_list", "train_df",
                             "test_df", "error_df"})
        self.attr(name) = py::none();
}

py::object create_error_dataframe(py::object self) {
    py::object frame = G("pd").attr("read_csv")(self.attr("error_fpath"));
    frame = frame.attr("sort_values")("_ts", py::arg("na_position") = "last", py::arg("kind") = "mergesort");
    // every present time must be milliseconds that make a date-time, then the service column must exist
    py::object times = frame[py::str("_ts")].attr("dropna")();
    // The converted times are thrown away; the call is made for the error it raises on values that
    // make no date.
    G("pd").attr("to_datetime")(times.attr("__truediv__")(1000.0), py::arg("unit") = "s");
    py::object app = frame[py::str("_app")];
    (void)app;
    // Reached only when both checks passed, so a table that fails them leaves the error_df of an
    // earlier call in place.
    self.attr("error_df") = deep_copy(frame);
    return frame;
}

py::object create_test_dataframe(py::object self) {
    py::list records = read_json_lines(self.attr("test_fpath"));
    py::object frame = G("pd").attr("DataFrame")(records);
    frame = frame.attr("sort_values")("timestamp", py::arg("na_position") = "last", py::arg("kind") = "mergesort");
    frame = frame[py::list(py::make_tuple("timestamp", "instance_id", "embeddings"))];
    // generate_test_data raises KeyError for any instance that is not in nodename_list, so rows
    // that must not reach it have to be removed here.
    frame = frame[frame[py::str("instance_id")].attr("__ne__")("rabbitmq")];
    self.attr("test_df") = deep_copy(frame);
    return frame;
}

py::object create_train_dataframe(py::object self, py::object start_date, py::object end_date) {
    py::object start = range_end(start_date), end = range_end(end_date);
    py::list services = self.attr("services");
    py::object frames_of = self.attr("train_df_dict");
    // the width from the first listed service's row 0
    const std::size_t N = py::len(frames_of[services[py::int_(0)]][py::str("embeddings")].attr("loc")[py::int_(0)]);
    py::list kept;
    for (py::handle service : services) {
        // A date column is added next. Working on a copy keeps the frames in train_df_dict as they
        // were read, so the method can be called again with another range.
        py::object frame = deep_copy(frames_of[service]);
        frame[py::str("date")] = G("pd").attr("to_datetime")(frame[py::str("timestamp")].attr("__truediv__")(1000.0),
                                                             py::arg("unit") = "s");
        py::object date = frame[py::str("date")];
        // The start is excluded and the end included, so of two ranges that meet at one moment
        // only the earlier takes the records of that moment. Rows with a missing time compare
        // false and are left out.
        kept.append(frame[date.attr("__gt__")(start).attr("__and__")(date.attr("__le__")(end))]);
    }
    py::object all = G("pd").attr("concat")(kept).attr("sort_values")("timestamp");
    // Each element is a pair of the timestamp and the rows that carry it, in ascending order of
    // the timestamp. Each becomes one row of the result.
    py::list groups(all.attr("groupby")("timestamp"));

    // the skeleton: services in sorted order, feature-1 .. feature-N each; node names are the services
    py::list nodes = zentra::py::import_module("builtins").attr("sorted")(services);
    // Maps a service to its first column. With N = 3 and the services carts and orders, carts
    // starts at 0 and orders at 3.
    std::unordered_map<std::string, std::size_t> base;
    py::list feature_columns, features;
    for (py::handle node : nodes) {
        // Must run before the service's columns are appended, since the length of the list at this
        // moment is the offset. emplace keeps the first offset when a name comes twice.
        base.emplace(py::str(node).cast<std::string>(), py::len(feature_columns));
        for (std::size_t k = 1; k <= N; ++k) feature_columns.append(column_name(node, k));
    }
    for (std::size_t k = 1; k <= N; ++k) features.append(feature_name(k));
    const std::size_t E = py::len(groups), width = py::len(feature_columns);
    // duplicate service names share their columns
    zp::f64_array block(std::vector<py::ssize_t>{static_cast<py::ssize_t>(E), static_cast<py::ssize_t>(width)});
    // Services without a record at a timestamp keep zeros in that row.
    std::memset(block.mutable_data(), 0, sizeof(double) * E * width);
    double *out = block.mutable_data();
    py::list stamps;
    for (std::size_t e = 0; e < E; ++e) {
        py::tuple group = groups[e];
        stamps.append(py::str(group[0]));
        for (auto &[app, vector] : pairs_of(group[1], "app", "embeddings")) {
            // The app field in the log must match a directory name from the training folder.
            // Otherwise the error names the first column that would have been needed.
            auto at = base.find(py::str(app).cast<std::string>());
            if (at == base.end()) zp::raise(PyExc_KeyError, column_name(app, 1));
            // With 6 columns, row e = 1, offset 3 and i = 2 write to position 1 * 6 + 3 + 2 = 11.
            // When a service has several records at one timestamp, the later one in the group
            // overwrites the earlier. A vector shorter than N raises.
            for (std::size_t i = 0; i < N; ++i) out[e * width + at->second + i] = component(vector, i);
        }
    }
    py::object frame = G("pd").attr("DataFrame")(block, py::arg("columns") = feature_columns);
    // Inserted at position 0 after the block is wrapped, because the block holds only numbers.
    // generate_train_data relies on this position when it cuts the first column.
    frame.attr("insert")(0, "timestamp", G("pd").attr("Series")(stamps, py::arg("dtype") = "object"));
    // The results are stored only once the whole frame exists, so a failure above leaves those of
    // an earlier call untouched.
    self.attr("num_features") = py::int_(N);
    self.attr("nodename_feature_list") = py::list(frame.attr("columns"))[from_one()];
    self.attr("nodename_list") = nodes;
    self.attr("feature_list") = features;
    self.attr("train_df") = deep_copy(frame);
    return frame;
}

py::object compute_gt_graph(py::object self) {
    if (absent(self, "nodename_list")) {
        py::print(kRunTrainFirst);
        return py::none();
    }
    py::list names(self.attr("nodename_list"));
    const auto n = static_cast<py::ssize_t>(py::len(names));
    zp::f64_array graph(std::vector<py::ssize_t>{n, n});
    std::memset(graph.mutable_data(), 0, sizeof(double) * static_cast<std::size_t>(n * n));
    std::vector<std::pair<py::ssize_t, py::ssize_t>> at;
    // All positions are looked up before a cell is written. A service of kEdges that is not among
    // the nodes makes index raise ValueError, so the training folder must contain every service
    // named there.
    for (const auto &[a, b] : kEdges)
        at.emplace_back(names.attr("index")(a).cast<py::ssize_t>(), names.attr("index")(b).cast<py::ssize_t>());
    // The row is the cause and the column the effect: with carts at position 0 and carts-db at
    // position 1, cell (0, 1) is set. A matrix with effects in its rows has to be transposed
    // before comparing.
    for (const auto &[i, j] : at) graph.mutable_data()[i * n + j] = 1.0;
    return graph;
}

// Channels by events as a new float32 array shared by a new tensor.
py::object as_tensor(py::object channels_by_events) {
    // The frame's values mix text timestamps with numbers and so have element type object, which
    // torch does not accept; the conversion to float32 is therefore required. np.array also
    // copies, so the tensor does not share memory with the stored frame.
    py::object array = G("np").attr("array")(channels_by_events, py::arg("dtype") = G("np").attr("float32"));
    return G("torch").attr("from_numpy")(array);
}

py::object generate_train_data(py::object self) {
    if (absent(self, "train_df")) {
        py::print(kRunTrainFirst);
        return py::none();
    }
    py::object values = self.attr("train_df").attr("values");
    py::object body = values[py::make_tuple(all_rows(), from_one())];
    // The frame has one row per event, and the transpose turns that into one row per channel.
    return as_tensor(body.attr("T"));
}

py::object generate_test_data(py::object self) {
    // Only the test frame is looked at here. The node list used below is made by
    // create_train_dataframe, so both create steps have to run before this one.
    if (absent(self, "test_df")) {
        py::print(kRunTestFirst);
        return py::none();
    }
    py::list groups(self.attr("test_df").attr("groupby")("timestamp"));
    const std::size_t T = py::len(groups);
    std::unordered_map<std::string, std::size_t> base;
    std::size_t width = 0;
    // Each distinct node gets the next 20 channels in list order, so the nodes start at 0, 20, 40
    // and so on. A repeated name adds no channels.
    for (py::handle node : py::iterable(self.attr("nodename_list")))
        if (base.emplace(py::str(node).cast<std::string>(), width).second) width += kTestFeatures;
    // Laid out channel by channel, so channel c at step t sits at c * T + t. A node that logged
    // nothing at a step keeps zeros there.
    std::vector<float> data(width * T, 0.0f);  // channels by time steps
    py::list concurrent, stamps;
    for (std::size_t t = 0; t < T; ++t) {
        py::tuple group = groups[t];
        stamps.append(py::str(group[0]));
        py::list names;
        for (auto &[node, vector] : pairs_of(group[1], "instance_id", "embeddings")) {
            // Records which nodes logged at this step, in row order; a node with two rows is
            // listed twice, while its second vector overwrites the first in the tensor data.
            names.append(node);
            auto at = base.find(py::str(node).cast<std::string>());
            if (at == base.end()) zp::raise(PyExc_KeyError, column_name(node, 1));
            // For a node starting at channel 20, i = 2, T = 5 and t = 3 the target is 22 * 5 + 3 =
            // 113.
            for (std::size_t i = 0; i < kTestFeatures; ++i)
                data[(at->second + i) * T + t] = static_cast<float>(component(vector, i));
        }
        concurrent.append(names);
    }
    py::array_t<float> array(std::vector<py::ssize_t>{static_cast<py::ssize_t>(width), static_cast<py::ssize_t>(T)});
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(array.mutable_data(), data.data(), sizeof(float) * data.size());
    // The tensor shares the memory of the numpy array and not of the local vector, which is gone
    // when the function returns.
    return py::make_tuple(G("torch").attr("from_numpy")(array), concurrent, stamps);
}

void require_installed(const char *module) {
    if (zentra::py::import_module("importlib.util").attr("find_spec")(module).is_none())
        zp::raise(PyExc_ModuleNotFoundError, std::string("No module named '") + module + "'");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "\nDataset providers for SRU algorithm \n";
    G.bind(m);
    // Checked while importing, without loading the libraries themselves, so a missing one is named
    // at once instead of in the middle of a later step.
    for (const char *lib : {"pandas", "numpy", "torch"}) require_installed(lib);
    zp::lazy_globals(m, {{"os", "os"}, {"json", "json"}, {"datetime", "datetime"}, {"pd", "pandas"},
                         {"np", "numpy"}, {"torch", "torch"}});
    zp::ClassBuilder c(m, "SockShopDataset", {}, "");
    c.def("__init__", "(self, root_dir)", init,
          "Reads every service's training log under root_dir/training_cv (entries in the file system's listing order, "
          "unsorted; names containing \".DS_Store\" skipped) into one frame per service.");
    c.def("create_error_dataframe", "(self)", create_error_dataframe,
          "The abnormal-error table sorted by \"_ts\" (missing last, stable), row labels kept; a deep copy is stored as "
          "error_df.");
    c.def("create_test_dataframe", "(self)", create_test_dataframe,
          "The combined windowed test log: columns timestamp, instance_id, embeddings, sorted by timestamp (missing "
          "last, stable), the rows of \"rabbitmq\" dropped, row labels kept; a deep copy is stored as test_df.");
    c.def("create_train_dataframe", "(self, start_date, end_date)", create_train_dataframe,
          "One row per distinct record timestamp in (start_date, end_date] (a 5-tuple end is a UTC date-time), "
          "column \"timestamp\" (text) then service_feature-k for the sorted services and k = 1 .. N, N being the "
          "embedding length of row 0 of the first listed service (so the result depends on the listing order when "
          "services differ in width); longer vectors are cut to N. An empty range gives the column skeleton "
          "without rows. Node names are the service names themselves.");
    c.def("generate_test_data", "(self)", generate_test_data,
          "(test tensor, concurrent_lists, timestamp_list): the tensor is (len(nodename_list) * 20, T) float32, 20 "
          "features per node always (longer vectors are cut, whatever the training width), column t the t-th "
          "distinct test timestamp.");
    c.def("generate_train_data", "(self)", generate_train_data,
          "The training frame without its timestamp column, transposed: a (channels, events) float32 tensor.");
    c.def("compute_gt_graph", "(self)", compute_gt_graph,
          "returns ground truth causal graph for sockshop dataset\nin the form of a binary numpy matrix");
    c.finish();
}
