// The run-time side of a packaged sequence autoencoder: alert lists become windows of segment
// codes on an equidistant time grid, each window ending on an alert, and every window becomes
// one embedding (the encoder's final state `h`).  In-process objects: the constructor loads
// the dictionaries and the weights once; each call answers in the caller's thread.
#include <pybind11/numpy.h>

#include <string>

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/domain/embedding_servers.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Serves embeddings for alert lists through a Python class whose methods are the free functions
// below. The constructor leaves the settings, the feature encoder, the network and its graph as
// attributes on the Python object, and the other methods read them from there. A call to
// `get_embeddings` goes through three stages: alerts to window codes, codes to a one-hot feed,
// feed to final states. `get_oh_encodings` shares the first two stages and stops before the
// network, while `_get_output_probs` starts from a feed that is already built.
constexpr const char *kPackage = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline";
constexpr const char *kAdapters = "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters";

// The module path is put together on each call, so `sibling("alert_feature_adapter", ...)` looks
// in `kPackage` + ".alert_feature_adapter".
py::object sibling(const char *module, const char *name) {
    return zp::import_attr(std::string(kPackage) + "." + module, name);
}

// The settings are stored before anything is built, because the steps after them read several back
// from `self`. An exception in a later step leaves the attributes set so far on the object.
void init(py::object self, py::object modelfn, py::object num_layers, py::object cell_size, py::object seq_length,
          py::object l2_weight, py::object fea_dim, py::object fea_descr, py::object dicts_fn,
          py::object time_resolution, py::object timefield, py::object timeparsestr, py::object verbose,
          py::object encoder_version) {
    self.attr("num_layers") = num_layers;
    self.attr("cell_size") = cell_size;
    self.attr("l2_weight") = l2_weight;
    self.attr("modelfn") = modelfn;
    self.attr("X_descr") = fea_descr;
    self.attr("seq_len") = seq_length;
    self.attr("fea_dim") = fea_dim;
    self.attr("dicts_fn") = dicts_fn;
    self.attr("timefield") = timefield;
    self.attr("time_resolution") = time_resolution;
    self.attr("timeparsestr") = timeparsestr;
    self.attr("verbose") = verbose;
    self.attr("encoder_version") = encoder_version;

    // The encoder version has to fit the dictionaries in `dicts_fn`, which are loaded into this
    // same encoder just below, before any alert is encoded.
    py::object encoder = sibling("alert_feature_adapter", "appAdapterViskFeatures")(
        py::arg("feature_version") = self.attr("encoder_version"), py::arg("verbose") = self.attr("verbose"));
    self.attr("fea_encoder") = encoder;
    encoder.attr("load")(dicts_fn);
    if (zp::py_truth(self.attr("verbose"))) py::print("INFO: Feature encoder initialized.");

    py::object ae = sibling("sequence_autoencoder_model", "sequence_autoencoder_model")(
        self.attr("seq_len"), self.attr("X_descr"), py::arg("seq2seq_model") = "basic_rnn",
        py::arg("l2_weight") = self.attr("l2_weight"), py::arg("verbose") = self.attr("verbose"));
    self.attr("ae") = ae;
    // The graph is built for prediction only, and both output paths point at /dev/null, so
    // whatever is written there is discarded.
    py::tuple built = ae.attr("get_model_graph")(py::arg("mode") = "predict", py::arg("num_layers") = num_layers,
                                                 py::arg("cell_size") = cell_size,
                                                 py::arg("tensorboard_dir") = "/dev/null",
                                                 py::arg("checkpoint_path") = "/dev/null");
    self.attr("DNNmodel") = built[0];
    // The graph is kept beside the network because the embedding step finds the final-state
    // tensors through one of the graph's collections.
    self.attr("graph") = built[1];
    if (zp::py_truth(self.attr("verbose"))) py::print("INFO: loading model from " + zp::text(self.attr("modelfn")));
    // Weights go in last, since the network they fill exists only once the graph is built. The
    // layer count, cell size and feature description given to the constructor must therefore
    // describe the network that was saved in `modelfn`.
    self.attr("DNNmodel").attr("load")(self.attr("modelfn"));
}

// Alert list -> (window codes N x T x S, None, window alert ids N x T, window grid times N x T).
py::object json_to_vec(py::object self, py::object json_input) {
    // A missing encoder and one set to None are treated alike: both stop here with an assertion
    // before any work is done.
    if (!zp::attr_readable(self, "fea_encoder") || self.attr("fea_encoder").is_none()) zp::check_assertion(false);
    py::object np = zp::lib::numpy();
    auto [alert_feavecs, alert_ids, alert_encoding_descr] =
        zp::unpack3(self.attr("fea_encoder").attr("encode")(py::arg("alerts") = json_input));
    // From here on codes and times are paired by position, so an encoder that dropped or added an
    // alert would shift every later time stamp onto the wrong alert.
    zp::check_assertion(py::len(alert_feavecs) == py::len(json_input));

    // Each alert must hold a mapping under `timefield` with a numeric "epoch_time" entry. The
    // input is walked again here after encoding, so it has to be a sized, repeatable collection
    // such as a list, not a generator.
    py::object timefield = self.attr("timefield");
    py::list times;
    for (py::handle alert : py::iter(json_input))
        times.append(np.attr("float64")(alert[timefield][py::str("epoch_time")]));
    py::object alert_timestamps = np.attr("array")(times, py::arg("dtype") = "float64");
    py::list zero_pad_code;
    // The padding code is the second element of each description entry: entries ("a", 5) and ("b",
    // 3) would give [5, 3]. It stands for a grid step without an alert.
    for (py::handle entry : py::iter(alert_encoding_descr)) zero_pad_code.append(entry[py::int_(1)]);

    py::object grid_cls = zp::import_attr(kAdapters, "timeStampedToTimeEquidistant");
    py::object ts2te = grid_cls(py::arg("time_resolution") = self.attr("time_resolution"),
                                py::arg("padding_object") = zero_pad_code,
                                py::arg("bucket_assignment_func") = grid_cls.attr("_min_distance_bucket_assignment_function"),
                                py::arg("reconciliation_func") = grid_cls.attr("_default_reconciliation_function"),
                                py::arg("verbose") = self.attr("verbose"));
    py::object seq_len = self.attr("seq_len");
    // The padding limit scales with the window length: a `seq_len` of 20 passes 40. The third
    // result links each grid step to the alert it came from and is needed below to recover the
    // ids.
    auto [feavecs, feavecs_timestamps, feavecs_origidx] = zp::unpack3(
        ts2te.attr("transform")(py::arg("events") = alert_feavecs, py::arg("timestamp_list") = alert_timestamps,
                                py::arg("drop_n_consecutive_paddings") = zp::py_mul(py::int_(2), seq_len)));
    if (zp::py_truth(self.attr("verbose"))) py::print("INFO: Windowing features...");

    py::object win_cls = zp::import_attr(kAdapters, "timeEquidistantToWindowed");
    py::object te2win = win_cls(py::arg("wlen") = seq_len, py::arg("padding_mode") = win_cls.attr("PADDING_MODE_TAILPADDING"),
                                py::arg("verbose") = self.attr("verbose"));
    // The same padding code is given to the windowing as to the grid, so that empty grid steps are
    // recognised and added padding looks no different from them. `get_embeddings` relies on the
    // windows kept here ending on an alert.
    py::object winfeavecs = te2win.attr("fit")(feavecs, py::arg("zeroobj") = zero_pad_code, py::arg("dropz") = true,
                                               py::arg("drop_non_tail") = true);
    // Must follow `fit`, as the indexes belong to the windows just cut.
    py::object winfeavecs_indexes = te2win.attr("getOriginalIndexes")();

    // Every window position traced back to its alert by whole-array selection: the marker
    // becomes the index of an appended marker entry.
    py::object marker = win_cls.attr("PADDING_INDEX_MARKER");
    // Two lookups in a row: window position to grid step to alert, then alert to id. With grid
    // origins [0, marker, 1], ids ["a", "b"] and a window over steps 0, 1, 2, `origin` is [0,
    // marker, 1] and `ids` is ["a", marker, "b"].
    py::object origin = zp::append_marker_and_take(feavecs_origidx, marker, winfeavecs_indexes);
    py::object ids = zp::append_marker_and_take(alert_ids, marker, origin);
    py::object window_times = np.attr("asarray")(feavecs_timestamps)[winfeavecs_indexes];
    return py::make_tuple(winfeavecs, py::none(), ids, window_times);
}

// Held as a constant because it is used twice: registered on the class below and called directly
// by the functions that need windows.
const zp::Method kJsonToVec{"_json_to_vec", "(self, json_input)", json_to_vec,
    "(window codes N x T x S, None, window alert ids N x T, window grid times N x T) of an alert list: "
    "the alerts on a grid of step `time_resolution`, cut into windows of `seq_len` that end on an alert."};

// The feed builder is called on the model class itself, with `X_descr` giving the layout, so no
// network instance takes part.
py::object get_feed(py::object self, py::object fea_vec) {
    return sibling("sequence_autoencoder_model", "sequence_autoencoder_model")
        .attr("create_input_feed_list")(self.attr("X_descr"), fea_vec);
}

const zp::Method kGetFeed{"_get_feed", "(self, fea_vec)", get_feed,
    "The one-hot feed list of window codes."};

// The encoder's final state for every window in one run; `h` of the top layer for a stack.
py::object get_embeddings_of_feed(py::object self, py::object X_feed) {
    py::object graph = self.attr("graph");
    py::object keys = zp::import_attr("zentra_ts_libs._nn_graph", "GraphKeys");
    py::list fetches = graph.attr("get_collection")(keys.attr("HIDDEN_STATE"));
    py::object state = py::list(self.attr("DNNmodel").attr("run")(fetches, X_feed))[0];
    // A single layer's state is itself a named tuple, so being a tuple is not enough to tell a
    // stack; the missing `h` is. For a two-layer stack (s0, s1) index 1 is taken and the result is
    // `s1.h`.
    if (py::isinstance<py::tuple>(state) && !zp::attr_readable(state, "h")) state = state[py::int_(py::len(state) - 1)];
    return zp::lib::numpy().attr("asarray")(state.attr("h"), py::arg("dtype") = "float32");
}

const zp::Method kGetEmbeddingsOfFeed{"_get_embeddings", "(self, X_feed)", get_embeddings_of_feed,
    "float32 N x `cell_size`: the encoder's final state `h` of every window, all in one run."};

py::tuple get_embeddings(py::object self, py::object json_inp) {
    py::tuple windows = kJsonToVec(self, json_inp);
    py::object X_feed = kGetFeed(self, windows[0]);
    py::object E = kGetEmbeddingsOfFeed(self, X_feed);
    // With a `seq_len` of 20 this is column 19, the alert the window ends on. Row i of the
    // embeddings, ids and times then refers to the same window.
    py::object last = zp::py_sub(self.attr("seq_len"), py::int_(1));
    py::object column = py::make_tuple(py::slice(py::none(), py::none(), py::none()), last);
    return py::make_tuple(E, windows[2][column], windows[3][column]);
}

py::tuple get_oh_encodings(py::object self, py::object json_inp) {
    py::tuple windows = kJsonToVec(self, json_inp);
    py::object np = zp::lib::numpy();
    // The feed arrays are joined along their code axis, so they must agree in windows and steps;
    // widths 4 and 3 give N x T x 7, and taking step 0 leaves N x 7.
    py::object joined = np.attr("concatenate")(kGetFeed(self, windows[0]), py::arg("axis") = -1);
    py::object first = joined[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    return py::make_tuple(first, windows[2], windows[3]);
}

py::object get_output_probs(py::object self, py::object X_feed) {
    // Copied into a list first, so that even a one-pass iterable can be walked three times. The
    // whole feed is repeated in order: [a, b] becomes [a, b, a, b, a, b], not [a, a, a, b, b, b].
    py::list feed = py::list(X_feed);
    py::list thrice;
    for (int k = 0; k < 3; ++k)
        for (py::handle a : feed) thrice.append(a);
    return zp::softmax_last_axis(self.attr("DNNmodel").attr("predict")(thrice));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Run-time embeddings of alert windows from a packaged sequence autoencoder.";
    // When the alias call reports true, the module is left without the class and the re-exported
    // model defined below.
    if (zp::alias_bare_name(m, "windowed_embedding_server", std::string(kPackage) + ".windowed_embedding_server"))
        return;
    // Resolved at import time, so a failure to import the model module shows up when this module
    // is loaded, not at the first call.
    m.attr("sequence_autoencoder_model") = sibling("sequence_autoencoder_model", "sequence_autoencoder_model");

    zp::ClassBuilder c(m, "RuntimeWindowedAEServer", {},
                       "A packaged sequence autoencoder serving one embedding per alert window (the encoder's "
                       "final state `h`; for stacked encoders the top layer's).");
    // The order of names in the signature text has to match the parameter order of `init`.
    // Everything up to `time_resolution` must be given by the caller.
    c.def("__init__",
          "(self, modelfn, num_layers, cell_size, seq_length, l2_weight, fea_dim, fea_descr, dicts_fn, "
          "time_resolution, timefield='createTime', timeparsestr='%Y-%m-%dT%H:%M:%SZ', verbose=True, "
          "encoder_version='v2')",
          init,
          "Stores the settings (`fea_descr` as `X_descr`, `seq_length` as `seq_len`), loads the encoder's "
          "dictionaries from `dicts_fn`, builds the prediction graph and loads the weights from `modelfn`.");
    c.def(kJsonToVec);
    c.def(kGetFeed);
    c.def(kGetEmbeddingsOfFeed);
    c.def("_get_output_probs", "(self, X_feed)", get_output_probs,
          "The model's per-position output probabilities (a softmax over the last axis).");
    c.def("get_embeddings", "(self, json_inp)", get_embeddings,
          "(embeddings N x `cell_size`, id at each window's last position, time at each window's last position).");
    c.def("get_oh_encodings", "(self, json_inp)", get_oh_encodings,
          "(one-hot code of each window's first position, window ids N x T, window times N x T); runs no model.");
    c.finish();
}
