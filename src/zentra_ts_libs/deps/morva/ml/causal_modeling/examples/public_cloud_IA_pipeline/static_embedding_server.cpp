// The static baseline of the embedding runtime: every alert is encoded on its own (the
// version-4 static encoding) and the narrowest hidden layer of a trained feed-forward
// autoencoder over its one-hot codes is its embedding.  No time grid, no windows.
#include <pybind11/numpy.h>

#include <string>

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/domain/embedding_servers.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kPackage = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline";

// Looks the name up by its full path under the package at the time of the call.
py::object sibling(const char *module, const char *name) {
    return zp::import_attr(std::string(kPackage) + "." + module, name);
}

// The steps depend on each other: the settings are stored first, the dictionaries are read, the
// graph is built from the stored sizes and descriptor, and the weights are loaded last, into that
// graph. A failure at any step leaves the constructor by exception.
void init(py::object self, py::object modelfn, py::object layer_sizes, py::object dropout_prob, py::object l2_weight,
          py::object dicts_fn, py::object fea_descr, py::object verbose, py::object encoder_version,
          py::object timefield, py::object idfield) {
    py::object adapter = sibling("alert_feature_adapter", "appAdapterViskFeatures");
    self.attr("layer_sizes") = layer_sizes;
    self.attr("l2_weight") = l2_weight;
    self.attr("modelfn") = modelfn;
    self.attr("X_descr") = fea_descr;
    self.attr("dicts_fn") = dicts_fn;
    self.attr("dropout_prob") = dropout_prob;
    self.attr("dicts") = py::none();
    self.attr("tokenize_func") = adapter.attr("my_tokenize");
    self.attr("verbose") = verbose;
    self.attr("timefield") = timefield;
    self.attr("idfield") = idfield;
    self.attr("encoder_version") = encoder_version;
    self.attr("static_encoder_func") = adapter.attr("encode_one_visk_alert_v4");
    self.attr("DNNmodel") = py::none();
    self.attr("graph") = py::none();

    // The dictionaries file is a pickle of the encoder's plain lookup tables, read by the
    // encoder module's reader of plain data (a trusted file all the same).
    py::object file = zentra::py::import_module("builtins").attr("open")(dicts_fn, "rb");
    try {
        self.attr("dicts") = sibling("alert_feature_adapter", "_PlainDataUnpickler")(file).attr("load")();
        if (zp::py_truth(self.attr("verbose"))) py::print("INFO: Read dictionaries from " + zp::text(dicts_fn));
    } catch (...) {
        // Closes the file before the error travels on, as a Python `with` block would; the success
        // path has its own close below.
        file.attr("close")();
        throw;
    }
    file.attr("close")();

    // The descriptor fixes the input and output widths of the graph, so together with
    // `layer_sizes` it has to describe the network whose weights `modelfn` holds.
    py::object model = sibling("static_autoencoder_model", "static_autoencoder_oh")(self.attr("X_descr"));
    // The activation is not passed, so the default 'tanh' of `get_model_graph` applies; a model
    // trained with another activation would give different embeddings from the same weights.
    py::tuple built = model.attr("get_model_graph")(
        py::arg("nhidden") = self.attr("layer_sizes"), py::arg("dropoutp") = self.attr("dropout_prob"),
        py::arg("tensorboard_dir") = "/dev/null", py::arg("checkpoint_path") = "/dev/null",
        py::arg("which_loss") = "CE");
    self.attr("DNNmodel") = built[0];
    self.attr("graph") = built[1];
    py::print("INFO: loading model from " + zp::text(self.attr("modelfn")));
    // Needs the finished graph, hence the last step.
    self.attr("DNNmodel").attr("load")(self.attr("modelfn"));
}

// Compares (type, cardinality) pairs position by position, so the same segments in another order
// count as different. Both sides are turned into lists first, which makes a tuple and a list with
// equal entries match.
bool same_descriptor(py::handle a, py::handle b) {
    py::list x = py::list(py::iter(a)), y = py::list(py::iter(b));
    if (py::len(x) != py::len(y)) return false;
    for (std::size_t i = 0; i < py::len(x); ++i) {
        auto [kx, sx] = zp::unpack_pair(x[i]);
        auto [ky, sy] = zp::unpack_pair(y[i]);
        if (!zp::py_eq(kx, ky) || !zp::py_eq(sx, sy)) return false;
    }
    return true;
}

// (symbol vectors, (id, time field) pairs, positions 0..n-1), all in ascending alert time.
py::object json_to_vec(py::object self, py::object json_input) {
    py::object timefield = self.attr("timefield"), idfield = self.attr("idfield");
    py::list keys;
    // The time field of an alert is itself a mapping, and its "epoch_time" entry is the sort key.
    // The input is walked again just below, so it must be a container and not a one-shot iterator.
    for (py::handle alert : py::iter(json_input)) keys.append(alert[timefield][py::str("epoch_time")]);
    py::list inputs = py::list(py::iter(json_input));
    // Sorts positions instead of alerts: keys [30, 10, 20] give the order [1, 2, 0]. Python's sort
    // is stable, so alerts with equal times keep their input order, and the alerts themselves are
    // not compared.
    py::list order = zentra::py::import_module("builtins").attr("sorted")(
        zentra::py::import_module("builtins").attr("range")(py::len(keys)), py::arg("key") = keys.attr("__getitem__"));
    py::list alerts;
    for (py::handle i : order) alerts.append(inputs[i]);

    py::object encode = self.attr("static_encoder_func");
    py::object dicts = self.attr("dicts"), tokenize = self.attr("tokenize_func");
    py::object first = alerts[py::int_(0)];  // IndexError for an empty list
    // The first alert is encoded once just for its descriptor; the loop below encodes it again for
    // its row.
    auto [codes, descr] = zp::unpack_pair(encode(first, py::arg("master_dict") = dicts,
                                                 py::arg("text_preproc_fct") = tokenize,
                                                 py::arg("generate_descr") = true));
    (void)codes;
    // Behaves like a Python `assert`: with `python -O`, where sys.flags.optimize is not 0, a
    // mismatch raises nothing. Otherwise it stops rows whose columns would not line up with the
    // segments the network was built for.
    if (!same_descriptor(descr, self.attr("X_descr")) &&
        zentra::py::import_module("sys").attr("flags").attr("optimize").cast<int>() == 0)
        zp::raise(PyExc_AssertionError, "ERROR: feature encoder discrepancy?");

    py::list F, info, timeids;
    std::size_t c = 0;
    for (py::handle alert : alerts) {
        F.append(encode(alert, py::arg("master_dict") = dicts, py::arg("text_preproc_fct") = tokenize,
                        py::arg("generate_descr") = false));
        // Keeps the whole time field, not just its epoch time.
        info.append(py::make_tuple(alert[idfield], alert[timefield]));
        // Counts places after sorting: in the example above the alert at input position 1 gets 0.
        timeids.append(py::int_(c++));
    }
    return py::make_tuple(F, info, timeids);
}

const zp::Method kJsonToVec{"_json_to_vec", "(self, json_input)", json_to_vec,
    "(symbol vectors, (id, time field) pairs, positions) of the alerts sorted stably by epoch time; the "
          "encoder's descriptor must equal `X_descr` (an assertion)."};

// Column k of `fea_vec` becomes the one-hot array of segment k in `X_descr`, in the order in which
// the graph declared its inputs.
py::object get_feed(py::object self, py::object fea_vec) {
    return sibling("static_autoencoder_model", "static_autoencoder_oh")
        .attr("create_input_feed_list")(self.attr("X_descr"), fea_vec);
}

const zp::Method kGetFeed{"_get_feed", "(self, fea_vec)", get_feed,
    "The one-hot feed list of the symbol rows."};

py::object get_embeddings_of_feed(py::object self, py::object X_feed) {
    py::object keys = zp::import_attr("zentra_ts_libs._nn_graph", "GraphKeys");
    // `get_model_graph` put a single reference into this collection, so one run with this fetch
    // list yields one array, taken out by the index 0.
    py::list fetches = self.attr("graph").attr("get_collection")(keys.attr("BOTTLENECK"));
    py::object first = py::list(self.attr("DNNmodel").attr("run")(fetches, X_feed))[0];
    return zp::lib::numpy().attr("asarray")(first, py::arg("dtype") = "float32");
}

const zp::Method kGetEmbeddingsOfFeed{"_get_embeddings", "(self, X_feed)", get_embeddings_of_feed,
    "float32 rows x bottleneck width: the narrowest hidden layer's output, in one run."};

// The network's output layer is linear, so `predict` gives raw scores. The softmax spans the
// segments together, as the training loss does: a row sums to 1 as a whole, not per segment.
py::object get_output_probs(py::object self, py::object X_feed) {
    return zp::softmax_last_axis(self.attr("DNNmodel").attr("predict")(X_feed));
}

// Chains the helpers: alerts to sorted symbol rows, rows to one-hot feed, feed to bottleneck
// activations. An empty input raises IndexError in the first step, before the model is touched.
py::tuple get_embeddings(py::object self, py::object json_inp) {
    py::tuple rows = kJsonToVec(self, json_inp);
    py::object np = zp::lib::numpy();
    // One row per alert and one column per segment.
    py::object X = np.attr("array")(rows[0], py::arg("dtype") = "int64");
    py::object E = kGetEmbeddingsOfFeed(self, kGetFeed(self, X));
    py::list info = rows[1];
    // An object array filled cell by cell keeps a time field as the Python mapping it is, and ids
    // of any type stay unconverted.
    py::object table = np.attr("empty")(py::make_tuple(py::len(info), 2), py::arg("dtype") = "object");
    for (std::size_t i = 0; i < py::len(info); ++i) {
        py::tuple pair = info[i];
        table[py::make_tuple(i, 0)] = pair[0];
        table[py::make_tuple(i, 1)] = pair[1];
    }
    // Row i of the embeddings, row i of the table and position i belong to the same alert. The
    // order is that of alert time, so callers should match results by id and not by input
    // position.
    return py::make_tuple(E, table, rows[2]);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Run-time embeddings of single alerts from a trained static autoencoder.";
    if (zp::alias_bare_name(m, "static_embedding_server", std::string(kPackage) + ".static_embedding_server")) return;
    // Importing that module also runs its body, which sets the BOTTLENECK key that
    // `_get_embeddings` looks up.
    m.attr("static_autoencoder_oh") = sibling("static_autoencoder_model", "static_autoencoder_oh");

    zp::ClassBuilder c(m, "RuntimeStaticAEServer", {},
                       "A trained static autoencoder serving one embedding per alert: the activations of its "
                       "narrowest hidden layer (the first of equally narrow ones).");
    c.def("__init__",
          "(self, modelfn, layer_sizes, dropout_prob, l2_weight, dicts_fn, fea_descr, verbose=True, "
          "encoder_version='v2', timefield='updateTime', idfield='id')",
          init,
          "Stores the settings (`fea_descr` as `X_descr`), reads the pickled dictionaries from `dicts_fn` "
          "(trusted files), builds the graph for `layer_sizes` and loads the weights from `modelfn`.");
    c.def(kJsonToVec);
    c.def(kGetFeed);
    c.def("_get_output_probs", "(self, X_feed)", get_output_probs,
          "The model's outputs as probabilities (a softmax over each whole row).");
    c.def(kGetEmbeddingsOfFeed);
    c.def("get_embeddings", "(self, json_inp)", get_embeddings,
          "(embeddings, (n, 2) object array of ids and time fields, positions 0..n-1), in alert time order.");
    c.finish();
}
