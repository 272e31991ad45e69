// A self-check of the sequence autoencoder for the unittest runner: the training graph builds,
// two epochs of training on random symbols write their snapshots, and the snapshot of step 1
// reloaded into a prediction graph predicts one-hot wide sequences.  Each check trains in a
// fresh /tmp/<uuid4> directory and removes it whether it passed or failed.
#include <string>

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/domain/embedding_servers.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kPackage = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline";

// Also the batch size given to `fit`, so an epoch is a single step and the two epochs make steps 1
// and 2.
constexpr int kSamples = 100;
constexpr int kSeqLen = 10;
constexpr double kL2 = 0.001;

// Looked up when a check runs; the module body at the end does not ask for the model.
py::object model_class() {
    return zp::import_attr(std::string(kPackage) + ".sequence_autoencoder_model", "sequence_autoencoder_model");
}

// Two segments with 5 and 3 possible symbols; their one-hot codes side by side are 5 + 3 = 8 wide,
// the last dimension the prediction check expects.
py::list symbols() {
    py::list s;
    s.append(5);
    s.append(3);
    return s;
}

// (mock input, an independent copy of it, the input definition) of uniform random symbols
// from numpy's global generator.
py::object generate_mock_data(py::object, py::object batch_size, py::object inp_seq_len, py::object inp_symbols) {
    // A bare count stands for a single segment; the length and the loop below need a list.
    if (!py::isinstance<py::list>(inp_symbols)) {
        py::list one;
        one.append(inp_symbols);
        inp_symbols = one;
    }
    py::object np = zp::lib::numpy();
    // One column per segment: (100, 10, 2) for the symbols [5, 3]. numpy's zeros are float64, so
    // the integer symbols are stored as floats.
    py::object raw_input = np.attr("zeros")(py::make_tuple(batch_size, inp_seq_len, py::len(inp_symbols)));
    py::list inp_def;
    std::size_t c = 0;
    for (py::handle n : inp_symbols) {
        py::list size;
        size.append(batch_size);
        size.append(inp_seq_len);
        // The trailing 1 matches the one-column slice c:c+1 that receives the draw, since slicing
        // keeps the last axis.
        size.append(1);
        // numpy's randint(n) excludes n: a segment of 5 gets symbols 0 to 4, which fit a one-hot
        // code of width 5.
        raw_input[py::make_tuple(py::ellipsis(), py::slice(static_cast<py::ssize_t>(c), static_cast<py::ssize_t>(c + 1), 1))] =
            zp::lib::numpy_random().attr("randint")(n, py::arg("size") = size);
        inp_def.append(py::make_tuple("discrete", n));
        ++c;
    }
    py::object copy = zentra::py::import_module("copy").attr("deepcopy")(raw_input);
    return py::make_tuple(raw_input, copy, inp_def);
}

const zp::Method kGenerateMockData{"_generate_mock_data", "(self, batch_size, inp_seq_len, inp_symbols)", generate_mock_data,
    "(mock input (batch, steps, segments) of random symbols, a deep copy of it, the input definition)."};

// What a check needs after training: the plain feed gives the expected shape, the tripled one goes
// back into `predict`, and the definition lets a second model be built with the same segments.
struct TrainedRun {
    py::list feed;
    py::list training_inputs;
    py::list inp_def;
};

// Repeats the list as a whole, so [a, b] becomes [a, b, a, b, a, b] and not [a, a, a, b, b, b].
// The arrays are shared between the repeats, not copied.
py::list thrice(const py::list &feed) {
    py::list all;
    for (int k = 0; k < 3; ++k)
        for (py::handle a : feed) all.append(a);
    return all;
}

// Mock data, the training graph with its snapshots under `checkpointpath`, two epochs.
TrainedRun train(py::object self, const std::string &checkpointpath) {
    py::tuple data = kGenerateMockData(self, py::int_(kSamples), py::int_(kSeqLen), symbols());
    TrainedRun run;
    run.inp_def = data[2];
    py::object cls = model_class();
    py::object m = cls(kSeqLen, run.inp_def, py::arg("verbose") = 4, py::arg("l2_weight") = kL2);
    py::tuple built = m.attr("get_model_graph")("train", py::arg("num_layers") = 1, py::arg("cell_size") = 10,
                                                py::arg("checkpoint_path") = checkpointpath,
                                                py::arg("tensorboard_verbose") = 3);
    py::object feed = cls.attr("create_input_feed_list")(run.inp_def, data[0]);
    // A lone array is wrapped, because `thrice` would otherwise walk along its first axis and hand
    // over single samples.
    if (!py::isinstance<py::list>(feed)) {
        py::list one;
        one.append(feed);
        feed = one;
    }
    run.feed = feed;
    run.training_inputs = thrice(run.feed);
    // No separate targets are passed, neither for training nor for validation: the target argument
    // is None in both. Validation reuses the training arrays, so its metric says nothing about
    // unseen data.
    built[0].attr("fit")(run.training_inputs, py::none(), py::arg("n_epoch") = 2, py::arg("shuffle") = false,
                         py::arg("validation_set") = py::make_tuple(thrice(run.feed), py::none()),
                         py::arg("show_metric") = true, py::arg("batch_size") = kSamples,
                         py::arg("run_id") = "unit_test");
    return run;
}

// Returns a name and creates nothing, which is why the cleanup has to cope with a directory that
// does not exist.
std::string fresh_directory() {
    return "/tmp/" + zp::text(zentra::py::import_module("uuid").attr("uuid4")());
}

// Runs `body`, then removes `dir` (if it exists) whether the body passed or failed.
template <class F>
void with_cleanup(const std::string &dir, F &&body) {
    auto cleanup = [&] {
        py::object os = zentra::py::import_module("os");
        // rmtree raises on a missing path; without this test, a body that failed before writing
        // anything would have its own error replaced by that one.
        if (os.attr("path").attr("exists")(dir).cast<bool>()) zentra::py::import_module("shutil").attr("rmtree")(dir);
    };
    try {
        body();
    } catch (...) {
        cleanup();
        throw;
    }
    // Kept outside the try block, so that an error raised by this removal is not caught above and
    // answered with a second removal.
    cleanup();
}

// The data is drawn for its input definition alone. The check passes when nothing raises and the
// result unpacks as a pair; no checkpoint path is given, so there is no directory to clean up.
void test_get_model_graph(py::object self) {
    py::tuple data = kGenerateMockData(self, py::int_(kSamples), py::int_(kSeqLen), symbols());
    py::object m = model_class()(kSeqLen, data[2], py::arg("verbose") = 4, py::arg("l2_weight") = kL2);
    py::tuple built = m.attr("get_model_graph")("train", py::arg("num_layers") = 1, py::arg("cell_size") = 10);
    (void)zp::unpack_pair(built);
}

// Passes when training raises nothing; the returned run is dropped.
void test_fit(py::object self) {
    const std::string dir = fresh_directory();
    with_cleanup(dir, [&] { train(self, dir + "/checkpoints"); });
}

void test_fit_and_load_and_predict(py::object self) {
    // The graph layer has no version switch and no default graph to reset: every model owns
    // its graph, so the two steps of the check have nothing to do here.
    const std::string dir = fresh_directory();
    const std::string checkpointpath = dir + "/checkpoints";
    with_cleanup(dir, [&] {
        TrainedRun run = train(self, checkpointpath);
        // Segments, sequence length, layer count and cell size repeat those of `train`, since the
        // stored weights have to fit the new graph.
        py::object m = model_class()(kSeqLen, run.inp_def, py::arg("verbose") = 0, py::arg("l2_weight") = kL2);
        py::tuple built = m.attr("get_model_graph")("predict", py::arg("num_layers") = 1, py::arg("cell_size") = 10);
        // The path given to training is a prefix to which the step number is added:
        // <dir>/checkpoints becomes <dir>/checkpoints-1 for step 1.
        built[0].attr("load")(checkpointpath + "-1");
        py::object pred = built[0].attr("predict")(run.training_inputs);
        // Joining the one-hot arrays (100, 10, 5) and (100, 10, 3) on the last axis gives (100,
        // 10, 8). Shapes are compared, not values, so a badly trained model still passes.
        py::object expected = zp::lib::numpy().attr("concatenate")(run.feed, py::arg("axis") = -1).attr("shape");
        zp::check_assertion(py::tuple(pred.attr("shape")).equal(py::tuple(expected)));
    });
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Self-check of the sequence autoencoder: graph building, training with snapshots, reload and predict.";
    if (zp::alias_bare_name(m, "sequence_autoencoder_selfcheck", std::string(kPackage) + ".sequence_autoencoder_selfcheck"))
        return;
    m.attr("unittest") = zentra::py::import_module("unittest");
    m.attr("np") = zentra::py::import_module("numpy");
    m.attr("deepcopy") = zentra::py::import_module("copy").attr("deepcopy");

    // Deriving from TestCase lets unittest collect the methods whose names start with "test";
    // `_generate_mock_data` is left out of that and stays a helper.
    zp::ClassBuilder c(m, "TestSequence_autoencoder_model", {zentra::py::import_module("unittest").attr("TestCase")},
                       "Checks of the sequence autoencoder on random symbols (100 samples, length 10, symbols "
                       "[5, 3], cell 10).");
    c.def(kGenerateMockData);
    c.def("test_get_model_graph", "(self)", test_get_model_graph, "The training graph builds.");
    c.def("test_fit", "(self)", test_fit, "Two epochs of training with snapshots in a temporary directory.");
    c.def("test_fit_and_load_and_predict", "(self)", test_fit_and_load_and_predict,
          "The snapshot of step 1 reloaded into a prediction graph predicts (100, 10, 8).");
    c.finish();
}
