// The recurrent-unit Granger-causal estimator SRU and its input adapter.
//
// fit trains one SruRecurrentNet per node (the network module's class and trainer, looked up
// on the module object at every call) and keeps per node the input weights W[in], the state
// dictionary, the loss record and the final recurrent state.  The graph is C++ over the weight
// arrays (zentra/causal/sru_graph); the prediction deviations run the networks that
// load_models rebuilds (in the network module, whose library links LibTorch: this one does not,
// so it loads no LibTorch).  Model files are torch.save archives of
// {"state_dict", "hidden_state"}, one per node, named "model_{node}.pickle".
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sru/sru.hpp"
#include "zentra/causal/sru_graph.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/made_once.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/replace_file.hpp"
#include "zentra/py/shared_errors.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zc = zentra::causal;

namespace {

zp::Globals G;
zp::Persistent g_adapter;

const char *const kNetModule = "zentra_ts_libs.deps.morva.ml.causal_modeling.models.SruRecurrentNet";

py::object default_scales() {
    py::list a;
    for (double v : {0.0, 0.01, 0.05, 0.1, 0.99}) a.append(py::float_(v));
    return a;
}

struct SruParams {
    // the sizes and training settings go to the network and the trainer as given
    py::object A, batch_size, block_size, dim_final_stats, dim_iid_stats, dim_rec_stats, dim_rec_stats_feedback,
        learning_rate, learning_rate_gamma, learning_rate_update_gap, max_iters, mu1, mu2, staggering_train_window,
        stopping_threshold, train_verbosity_level;
    template <class D>
    static void declare(D &d) {
        d.param("num_nodes", zp::required, "N, the number of nodes (series); one network per node.");
        d.param("num_features", zp::required, "F, the number of features of every node at every time step.");
        d.param("dim_stats", 20, "Size of each of the four statistics vectors whose own size is None.");
        d.param("A", &SruParams::A, zp::fresh(default_scales, default_scales()),
                "One weight per time scale of the multiscale summary statistics (a new list per instance).");
        d.param("dim_iid_stats", &SruParams::dim_iid_stats, nullptr, "Size of the recurrent statistics vector phi; None: dim_stats.");
        d.param("dim_rec_stats", &SruParams::dim_rec_stats, nullptr,
                "Size of each time scale's block of the summary statistics; None: dim_stats.");
        d.param("dim_final_stats", &SruParams::dim_final_stats, nullptr, "Size of the nonlinear causal features o; None: dim_stats.");
        d.param("dim_rec_stats_feedback", &SruParams::dim_rec_stats_feedback, nullptr, "Size of the feedback vector r; None: dim_stats.");
        d.param("mu1", &SruParams::mu1, 0.0, "Strength of the entrywise L1 penalty (soft-thresholding by mu1 * learning_rate).");
        d.param("mu2", &SruParams::mu2, 0.0, "Strength of the group penalty on the columns of W[in].");
        d.param("batch_size", &SruParams::batch_size, 50, "Successive time steps in one batch.");
        d.param("block_size", &SruParams::block_size, 20, "Successive time steps of a batch that one iteration trains on.");
        d.param("max_iters", &SruParams::max_iters, 1000, "Training iterations per node (rows of its loss record).");
        d.param("learning_rate", &SruParams::learning_rate, 0.001, "Initial learning rate of Adam.");
        d.param("learning_rate_gamma", &SruParams::learning_rate_gamma, 0.99, "Factor of the step decay of the learning rate.");
        d.param("learning_rate_update_gap", &SruParams::learning_rate_update_gap, 4, "Period of the step decay of the learning rate.");
        d.param("staggering_train_window", &SruParams::staggering_train_window, 1, "0: blocks start at their batch's start; else at a random offset.");
        d.param("stopping_threshold", &SruParams::stopping_threshold, 0.00001,
                "Training of a node ends after 10 successive iterations with a small parameter change.");
        d.param("train_verbosity_level", &SruParams::train_verbosity_level, 0, "Progress output of the training; 0 writes nothing.");
    }
};

const char *const kSizes[4] = {"dim_iid_stats", "dim_rec_stats", "dim_final_stats", "dim_rec_stats_feedback"};

void construct(zp::Args &a) {
    py::object self = a.self();
    self.attr("n_inp_channels") = zp::py_mul(a["num_nodes"], a["num_features"]);
    self.attr("n_out_channels") = a["num_features"];
    for (const char *size : kSizes)
        if (a[size].is_none()) self.attr(size) = a["dim_stats"];
    self.attr("nodename_list") = py::none();
}

py::object torch() { return G("torch"); }

// A new network with the estimator's sizes, placed on `device`.
py::object new_network(py::object self, py::object device) {
    const auto p = zp::read<SruParams>(self);
    py::object net = G("srunet_module").attr("SruRecurrentNet")(
        self.attr("n_inp_channels"), self.attr("n_out_channels"), p.dim_iid_stats,
        p.dim_rec_stats, p.dim_rec_stats_feedback, p.dim_final_stats, p.A,
        device);
    return net.attr("to")(device);
}

// An integer parameter read as the network and its training take it (a Python or numpy integer; a
// bool counts as one); none for any other value, which the network's own conversion refuses.
std::optional<double> whole_size(py::handle value) {
    if (!zp::detail::is_real_like(value) || zp::float_value(value)) return std::nullopt;
    return py::int_(py::reinterpret_borrow<py::object>(value)).cast<double>();  // beyond a double: inf
}

// The sizes of the networks and of the loss records that the training will make, checked once the
// data is known to fit the estimator and before any of them is made: a negative size, an iteration
// count that is no whole number and memory that no machine here holds are refused naming the
// parameter, where LibTorch would fail on a negative dimension or its allocator, and a Python list of
// a size's mask values would fill the memory first.  Returns the iteration count that the training
// takes: max_iters as given, a whole float as the int it holds (2.0: two iterations), as the
// converters' int reads it; any other float (2.5, NaN, an infinity) is refused in that
// conversion's words.
py::object require_trainable_sizes(py::object self) {
    const auto p = zp::read<SruParams>(self);
    const zp::Where iterations = zp::Where::parameter_of("SRU", "max_iters");
    constexpr std::string_view kIterations = "a number of training iterations whose loss records fit in memory";
    py::object max_iters = p.max_iters;
    if (zp::float_value(p.max_iters)) max_iters = py::int_(zp::convert<std::int64_t>(p.max_iters, iterations));
    if (const std::optional<double> count = whole_size(max_iters); count && *count < 0.0)
        zp::raise_wrong_value(iterations, "a number of training iterations of at least 0", p.max_iters);
    // each node's training keeps a loss record of max_iters rows of two float32 values, all of them
    // held at once
    const double nodes = static_cast<double>(py::len(self.attr("nodename_list")));
    zp::require_count_fits(p.max_iters, 2.0 * sizeof(float) * nodes, iterations, kIterations, PyExc_OverflowError);

    const py::object sizes[4] = {p.dim_iid_stats, p.dim_rec_stats, p.dim_final_stats, p.dim_rec_stats_feedback};
    double dim[4] = {};
    for (int k = 0; k < 4; ++k) {
        const std::optional<double> size = whole_size(sizes[k]);
        if (!size) return max_iters;  // the network's conversion refuses it
        if (*size < 0.0)
            zp::raise_wrong_value(zp::Where::parameter_of("SRU", kSizes[k]), "a size of at least 0", sizes[k]);
        dim[k] = *size;
    }
    const std::optional<double> inputs = whole_size(self.attr("n_inp_channels"));
    const std::optional<double> outputs = whole_size(self.attr("n_out_channels"));
    if (!inputs || !outputs) return max_iters;
    const double I = dim[0], R = dim[1], D = dim[2], F = dim[3], N = *inputs, M = *outputs;
    const double scales = static_cast<double>(zp::length(p.A)), state = R * scales;
    // the four layers' weights and biases, each with its gradient and the optimiser's two moments
    const double parameters = (N + F) * I + state * F + state * D + D * M + I + F + D + M;
    // the time-scale mask (a Python float and a float32 and a float64 value per entry) and the step
    // tensors, as float64
    const double bytes = 4.0 * sizeof(double) * parameters + 44.0 * I * scales +
                         sizeof(double) * (I + I * scales + F + D + M + 2.0 * state);
    if (!(bytes > zp::memory_bytes())) return max_iters;
    // named: the size that counts for most of the network
    const double share[4] = {I * (N + F + scales), state * (F + D + 2.0), D * (state + M), F * (N + state)};
    int largest = 0;
    for (int k = 1; k < 4; ++k)
        if (share[k] > share[largest]) largest = k;
    zp::raise_wrong_value_also(PyExc_OverflowError, zp::Where::parameter_of("SRU", kSizes[largest]),
                               "a size whose networks fit in memory", sizes[largest]);
}

py::object fit(py::object self, py::object data, py::object labels, py::object labels_kind) {
    // the batch count is int(T / batch_size): a NaN, an infinite or a zero batch length gives none
    const py::object batch_length = zp::read<SruParams>(self).batch_size;
    const zp::Where batch_where = zp::Where::parameter_of("SRU", "batch_size");
    const std::optional<double> batch = zp::read_finite_number(batch_length, batch_where,
                                                               "a finite number of time steps per batch");
    if (batch && *batch == 0.0)
        zp::raise_wrong_value(batch_where, "a finite number of time steps per batch other than 0", batch_length);
    py::object frame = g_adapter.obj().attr("from_data")(data, labels, labels_kind);
    py::list pairs = zp::lib::builtins().attr("list")(frame.attr("columns"));

    // node order: the names in the order of their first column; a node's columns adjacent
    py::list nodename_list;
    py::object current;
    std::int64_t nodename_count = 0;
    for (py::handle pair : pairs) {
        py::object name = py::reinterpret_borrow<py::object>(pair)[py::int_(0)];
        if (!current || !zp::py_eq(name, current)) {
            current = name;
            ++nodename_count;
        }
        if (!zp::contains(nodename_list, name)) nodename_list.append(name);
    }
    if (nodename_count != static_cast<std::int64_t>(py::len(nodename_list))) zp::raise_bare(PyExc_AssertionError);

    py::dict features;
    for (py::handle name : nodename_list) features[name] = py::list();
    for (py::handle pair : pairs) {
        py::object p = py::reinterpret_borrow<py::object>(pair);
        features[p[py::int_(0)]].cast<py::list>().append(p[py::int_(1)]);
    }
    py::set sequences;
    for (auto item : features) zp::set_add(sequences, py::tuple(py::reinterpret_borrow<py::object>(item.second)));
    if (py::len(sequences) != 1) zp::raise_bare(PyExc_AssertionError);

    self.attr("nodename_list") = nodename_list;

    py::object tensor_lib = torch();
    py::object train_data = tensor_lib.attr("from_numpy")(frame.attr("values")).attr("T");
    const auto p = zp::read<SruParams>(self);
    py::object learning_rate = p.learning_rate, gamma = p.learning_rate_gamma;
    py::object gap = p.learning_rate_update_gap, stagger = p.staggering_train_window;
    py::object threshold = p.stopping_threshold, verbosity = p.train_verbosity_level;
    py::object batch_size = p.batch_size, block_size = p.block_size;
    py::object mu1 = p.mu1, mu2 = p.mu2;

    const bool cuda = zp::py_truth(zp::submodule(tensor_lib, "cuda").attr("is_available")());
    py::object device = tensor_lib.attr("device")(cuda ? "cuda" : "cpu");
    train_data = train_data.attr("to")(device);

    py::object nodes = py::int_(py::len(nodename_list));
    py::object per_node = py::int_(zp::length(features[nodename_list[0]]));
    if (!zp::py_eq(self.attr("n_inp_channels"), zp::py_mul(nodes, per_node))) zp::raise_bare(PyExc_AssertionError);
    if (!zp::py_eq(self.attr("n_out_channels"), per_node)) zp::raise_bare(PyExc_AssertionError);
    py::object max_iters = require_trainable_sizes(self);

    py::object T = train_data.attr("shape")[py::int_(1)];
    py::object num_batches = zp::py_int(zp::py_div(T, batch_size));

    py::dict weight_dict, loss_pairs_dict, model_state_dict_dict, hidden_state_dict;
    py::object n_inp = self.attr("n_inp_channels"), n_out = self.attr("n_out_channels");
    py::object all = py::slice(py::none(), py::none(), py::none());
    std::int64_t index = 0;
    for (py::handle name : nodename_list) {
        py::object net = new_network(self, device);
        py::object trained = G("srunet_module").attr("train_SruRecurrentNet")(
            net, train_data, device, num_batches, batch_size, block_size, py::int_(index++), n_out, max_iters, mu1,
            mu2, learning_rate, gamma, gap, stagger, threshold, verbosity);
        auto [model, loss_pairs] = zp::unpack_pair(trained);
        py::object weight = model.attr("lin_xr2phi").attr("weight");
        py::object w_in = weight[py::make_tuple(all, py::slice(py::none(), n_inp, py::none()))];
        weight_dict[name] = w_in.attr("detach")().attr("clone")().attr("cpu")().attr("numpy")();
        loss_pairs_dict[name] = loss_pairs;
        model_state_dict_dict[name] = model.attr("state_dict")();
        hidden_state_dict[name] = model.attr("u_t_prev").attr("clone")();
    }
    self.attr("device") = device;
    self.attr("weight_dict") = weight_dict;
    self.attr("loss_pairs_dict") = loss_pairs_dict;
    self.attr("model_state_dict_dict") = model_state_dict_dict;
    self.attr("hidden_state_dict") = hidden_state_dict;
    return self;
}

py::object weighted_graph(py::object self) {
    py::object names = self.attr("nodename_list");
    const std::int64_t n = static_cast<std::int64_t>(py::len(names));
    py::object F_obj = self.attr("n_out_channels");
    const std::int64_t F = F_obj.cast<std::int64_t>();
    py::object np = zp::lib::numpy();
    py::array_t<double> graph({n, n});
    double *g = graph.mutable_data();
    py::object weights = self.attr("weight_dict");
    std::int64_t i = 0;
    for (py::handle name : names) {
        py::array_t<double> w = np.attr("asarray")(weights[name], py::arg("dtype") = "float64");
        if (w.ndim() != 2 || w.shape(1) != n * F)
            zp::raise(PyExc_AssertionError, "Node:" + py::str(name).cast<std::string>() +
                                                ", expected weight matrix shape: " + std::to_string(F) + " x " +
                                                std::to_string(n * F));
        zc::WeightView view{w.data(), w.shape(0), w.shape(1),
                            static_cast<std::ptrdiff_t>(w.strides(0) / static_cast<py::ssize_t>(sizeof(double))),
                            static_cast<std::ptrdiff_t>(w.strides(1) / static_cast<py::ssize_t>(sizeof(double)))};
        {
            ::zentra::py::WithoutGil release;
            zc::block_norms(view, n, F, g + i * n);
        }
        ++i;
    }
    const std::size_t count = static_cast<std::size_t>(n * n);
    const double top = zc::largest(g, count);
    // all-zero weights: 0 / 0 as numpy divides (NaN and its RuntimeWarning, under numpy's error state)
    if (top == 0.0 || std::isinf(top) || count == 0) return np.attr("true_divide")(graph, np.attr("max")(graph));
    zc::divide_all(g, count, top);
    return graph;
}

// The model file of a node; ValueError for a name that would leave the directory.
std::string file_name(py::handle name) {
    const std::string text = py::str(name).cast<std::string>();
    if (text == "." || text == ".." || text.find('/') != std::string::npos || text.find('\0') != std::string::npos)
        zp::raise(PyExc_ValueError, "SRU: node name " + py::repr(name).cast<std::string>() +
                                        " cannot name a model file: it holds a path separator or a NUL character, "
                                        "or is '.' or '..'");
    return "model_" + text + ".pickle";
}

std::vector<std::string> file_names(py::object names) {
    std::vector<std::string> files;
    for (py::handle name : names) files.push_back(file_name(name));
    return files;
}

// The error number of a write to `path` that torch's file writer has lost (its stream's own words
// are gone): ENOSPC when the file system of `path` has no block left, else EIO.
int lost_write_number(const py::object &path) {
    py::object os = G("os");
    py::object found = os.attr("statvfs")(os.attr("path").attr("dirname")(path));
    return found.attr("f_bavail").cast<long long>() == 0 ? ENOSPC : EIO;
}

// torch.save by a name into `path`, checked.  torch's file writer loses two kinds of failed write (a
// full temporary directory): the last bytes, which its stream holds until it closes, go with no
// error, so that a torn archive is left as if saved; and a failure before them raises an error (a
// RuntimeError without the system's words) whose writer, once released, ends the process, since its
// destructor finishes the archive and throws.  So the archive is read back (its central directory,
// which is written last, and the checksum of every record), and the error of a failed save is kept
// with its writer to the end of the process and raised as the system's error for `path`.
void save_by_name(py::handle record, const py::object &path) {
    static const zp::LazyAttr zip_file{"zipfile", "ZipFile"}, bad_zip{"zipfile", "BadZipFile"};
    try {
        torch().attr("save")(record, path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        py::object(e.value()).release();  // the writer stays alive with the error's frames
        zp::raise_os_error(lost_write_number(path), path);
    }
    bool whole = false;
    try {
        py::object archive = zip_file()(path);
        try {
            whole = archive.attr("testzip")().is_none();
        } catch (...) {
            archive.attr("close")();
            throw;
        }
        archive.attr("close")();
    } catch (py::error_already_set &e) {
        if (!e.matches(bad_zip().ptr()) && !e.matches(PyExc_EOFError)) throw;
    }
    if (!whole) zp::raise_os_error(lost_write_number(path), path);
}

// torch.save names the folder that holds an archive's records after the file it opens by name
// ("model_a.pickle" holds model_a/data.pkl, ...), and "archive" when it writes into a file object.  A
// model file is written into the replacing writer's file object (a temporary one beside the file, or a
// FIFO in place), so the archive is first saved under the file's own name in a new temporary
// directory (save_by_name) and copied from there: the file holds what torch.save writes by that name.
void save_archive(py::handle record, const std::string &file, py::handle raw) {
    static const zp::LazyAttr mkdtemp{"tempfile", "mkdtemp"}, rmtree{"shutil", "rmtree"},
        copyfileobj{"shutil", "copyfileobj"}, open{"io", "open"};
    py::object dir = mkdtemp()(py::arg("prefix") = ".sru-models-");
    try {
        py::object path = G("os").attr("path").attr("join")(dir, file);
        save_by_name(record, path);
        py::object saved = open()(path, "rb");
        try {
            copyfileobj()(saved, raw);
        } catch (...) {
            saved.attr("close")();
            throw;
        }
        saved.attr("close")();
    } catch (...) {
        rmtree()(dir, py::arg("ignore_errors") = true);
        throw;
    }
    rmtree()(dir, py::arg("ignore_errors") = true);
}

void save_models(py::object self, py::object trained_model_dir) {
    py::object os_path = G("os").attr("path");
    if (!zp::py_truth(os_path.attr("exists")(trained_model_dir))) G("os").attr("makedirs")(trained_model_dir);
    py::object names = self.attr("nodename_list");
    const std::vector<std::string> files = file_names(names);  // every name checked before the first write
    py::object states = self.attr("model_state_dict_dict"), hidden = self.attr("hidden_state_dict");
    std::size_t k = 0;
    for (py::handle name : names) {
        py::dict record;
        record["state_dict"] = states[name];
        record["hidden_state"] = hidden[name];
        const std::string &file = files[k++];
        // each model file written whole or not at all (a link at its file, a FIFO in place)
        zp::write_replacing(os_path.attr("join")(trained_model_dir, file),
                            [&](py::handle raw) { save_archive(record, file, raw); });
    }
}

// torch.load with weights_only=True where the installed torch offers it.
py::object load_file(py::object path) {
    static constinit zp::MadeOnce<bool> weights_only;
    if (weights_only.get([] {
            py::object params = zp::import_attr("inspect", "signature")(torch().attr("load")).attr("parameters");
            return zp::contains(params, py::str("weights_only"));
        })) return torch().attr("load")(path, py::arg("weights_only") = true);
    return torch().attr("load")(path);
}

void load_models(py::object self, py::object trained_model_dir) {
    py::object names = self.attr("nodename_list");
    py::object device = self.attr("device");
    const std::vector<std::string> files = file_names(names);
    py::object os_path = G("os").attr("path");
    py::dict models, hidden;
    std::size_t k = 0;
    for (py::handle name : names) {
        py::object path = os_path.attr("join")(trained_model_dir, files[k++]);
        py::object net = new_network(self, device);
        py::object record = load_file(path);
        net.attr("load_state_dict")(record[py::str("state_dict")]);
        net.attr("eval")();
        models[name] = net;
        hidden[name] = record[py::str("hidden_state")];
    }
    self.attr("model_dict") = models;
    self.attr("hidden_state_dict") = hidden;
}

// The loop runs in the network module, whose library links LibTorch (loaded on first use).
py::object deviations(py::object self, py::object test_data, py::object concurrent_lists, py::object hidden_state) {
    static const zp::LazyAttr loop{kNetModule, "_prediction_deviations"};
    return loop()(self, test_data, concurrent_lists, hidden_state);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The recurrent-unit Granger-causal estimator SRU and its input adapter.";
    G.bind(m);
    // torch and the network module (whose class derives from torch's Module) load on first use
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"pd", "pandas"},
                         {"torch", "torch"},
                         {"srunet_module", kNetModule},
                         {"SruRecurrentNet", kNetModule, "SruRecurrentNet"},
                         {"train_SruRecurrentNet", kNetModule, "train_SruRecurrentNet"}});
    m.attr("os") = zentra::py::import_module("os");
    m.attr("time_series") = zp::import_attr("zentra_ts_libs.deps.morva.time_series", "time_series");
    m.attr("multi_time_series") =
        zp::import_attr("zentra_ts_libs.deps.morva.multi_time_series", "multi_time_series");
    m.attr("tes") =
        zp::import_attr("zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_data_model", "tes");
    py::object base = zp::import_attr("zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.estimators",
                                      "CausalityEstimator");
    m.attr("CausalityEstimator") = base;

    py::module_ mod = m;
    g_adapter = zentra_sru::define_adapter(mod);

    zp::ClassBuilder c(m, "SRU", {base},
                       "Granger causality between N nodes of F features each through statistical recurrent "
                       "units: fit trains one SruRecurrentNet per node, predicting its next feature vector from all "
                       "nodes' current ones; compute_weighted_graph reads the graph (row: predicted node, column: "
                       "input node) off the input weights. The networks that compute_prediction_deviations runs come "
                       "from load_models. The sizes dim_iid_stats, dim_rec_stats, dim_final_stats and "
                       "dim_rec_stats_feedback are stored resolved (None: dim_stats), n_inp_channels and "
                       "n_out_channels computed once at construction (setting num_nodes or num_features afterwards "
                       "makes the next fit fail its size check). fit seeds nothing: seed torch's and numpy's global "
                       "generators for repeatable fits.");
    c.init<SruParams>(construct);
    c.def("fit", "(self, data, labels=None, labels_kind=None)", fit,
          "Converts data with SRUInputDatatypeAdapter.from_data, checks the layout (a node's columns adjacent, every "
          "node the same features in the same order: AssertionError), stores nodename_list, checks the sizes "
          "against n_inp_channels and n_out_channels (AssertionError) and trains one network per node on the "
          "channels x time view of the frame's values. Stores device, weight_dict (W[in] as float64 arrays), "
          "loss_pairs_dict, model_state_dict_dict and hidden_state_dict together at the end; returns the estimator.");
    c.def("compute_weighted_graph", "(self)", weighted_graph,
          "The nodes x nodes array of the Frobenius norms of each node's W[in] column blocks, divided by the largest "
          "entry. A W[in] without n * F columns raises AssertionError naming the node; all-zero weights give NaN "
          "entries with numpy's RuntimeWarning (0 / 0).");
    c.def("compute_prediction_deviations", "(self, test_data, concurrent_lists=None, hidden_state='keep')",
          deviations,
          "Per transition between consecutive rows of test_data (a 2-D tensor, n_inp_channels columns): the mean over "
          "the step's nodes (all, or concurrent_lists[i]) of the Euclidean distance between the node's block of the "
          "next row and its network's one-step prediction from the whole row. hidden_state 'model' starts every "
          "prediction from a copy of the stored state, 'zero' from zeros, anything else ('keep') from what the "
          "network last held, so 'keep' results depend on earlier calls. An empty step gives NaN (numpy's warning); "
          "a name not in nodename_list raises KeyError, a short concurrent_lists IndexError.");
    c.def("save_models", "(self, trained_model_dir)", save_models,
          "Writes model_{node}.pickle (torch.save of {'state_dict', 'hidden_state'}, its records in the folder "
          "model_{node}/ as torch.save names it after that file) per node into trained_model_dir, "
          "made with its parents when missing (first, so a failing call leaves it), overwriting. A node name holding "
          "a path separator or NUL, or '.' or '..', raises ValueError before any file is written.");
    c.def("load_models", "(self, trained_model_dir)", load_models,
          "Rebuilds every node's network from its model file (torch.load, weights-only where torch offers it; "
          "load only files you trust), loads the state dictionary strictly and calls eval; model_dict and "
          "hidden_state_dict are replaced only after every node was read. The tensors come back on the device "
          "they were saved from. Node names are refused as in save_models.");
    c.finish();
}
