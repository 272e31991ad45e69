// The model graphs of the graph-shaped models: `ModelGraph` (the network and its
// collections), `OutputRef` (a named output of the network) and `ModelWrapper` (runs,
// trains, saves and loads the network).  The network itself lives in
// libzentra_nn_torch.so (src/zentra/nn/autoencoder_graph.hpp), opened on the first build,
// and every call into it runs without the GIL under the network's own lock.

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "_nn_graph.hpp"
#include "zentra/nn/autoencoder_graph.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/held_network.hpp"
#include "zentra/py/package_library.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/replace_file.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zn = zentra::nn;

namespace {

using f32_array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Constant-initialised, so importing the module runs no start-up code for it; new_net calls it to
// get the factory function.
constinit const zp::LibrarySymbol<zn::CreateAutoencoder> autoencoder_factory{
    zn::kNetworkLibrary, zn::kCreateAutoencoderSymbol, "network"};

using Held = zp::HeldNetwork<zn::Autoencoder>;
using HeldPtr = zp::HeldNetworkPtr<zn::Autoencoder>;
using zp::locked;
// capsule_of writes this name into the capsule and held_of asks for it, so both must use the one
// constant.
constexpr const char *kCapsule = "zentra.nn.Autoencoder";

// A missing `_net` and one still None from the constructor both read as None here, so methods
// called before `_build` get a ValueError and not a null network. The returned holder is shared,
// so a caller can go on using its network even if `_net` is replaced meanwhile.
HeldPtr held_of(py::handle graph) {
    py::object cap = py::reinterpret_borrow<py::object>(graph).attr("__dict__").attr("get")("_net");
    if (cap.is_none()) zp::raise(PyExc_ValueError, "the graph holds no network (its build did not finish)");
    return zp::network_of_capsule<zn::Autoencoder>(cap, kCapsule);
}

// Takes ownership of the raw pointer: the holder frees the network, and callers must not delete
// it.
py::capsule capsule_of(zn::Autoencoder *net) {
    auto held = std::make_shared<Held>();
    held->net.reset(net);
    return zp::network_capsule<zn::Autoencoder>(std::move(held), kCapsule);
}

// Treats a missing key and an explicit None alike, so {"cell": None} and {} both give a cell of
// 32. A value of the wrong type fails in the cast.
template <class T>
T item(const py::dict &d, const char *key, T fallback) {
    if (!d.contains(key) || d[key].is_none()) return fallback;
    return d[key].cast<T>();
}

// Copies the Python settings into a plain C++ struct, which can then be read without the GIL.
// Nothing is validated here: an absent kind becomes an empty string and goes on to the factory.
zn::AutoencoderSettings settings_of(const py::dict &d) {
    zn::AutoencoderSettings s;
    s.kind = item<std::string>(d, "kind", "");
    s.segments = item<std::vector<std::int64_t>>(d, "segments", {});
    s.learning_rate = item<double>(d, "learning_rate", 0.001);
    s.in_len = item<std::int64_t>(d, "in_len", 1);
    s.out_len = item<std::int64_t>(d, "out_len", 1);
    s.cell = item<std::int64_t>(d, "cell", 32);
    s.layers = item<std::int64_t>(d, "layers", 1);
    s.feedback = item<bool>(d, "feedback", false);
    s.use_previous_from = item<std::int64_t>(d, "use_previous_from", 0);
    s.fuse = item<bool>(d, "fuse", false);
    s.fuse_from = item<std::int64_t>(d, "fuse_from", 0);
    s.fuse_to = item<std::int64_t>(d, "fuse_to", 0);
    s.go_value = item<double>(d, "go_value", -1.0);
    s.hidden_ae = item<std::vector<std::int64_t>>(d, "hidden_ae", {});
    s.l2 = item<double>(d, "l2", 0.0);
    s.hidden = item<std::vector<std::int64_t>>(d, "hidden", {});
    s.activation = item<std::string>(d, "activation", "tanh");
    s.dropout = item<double>(d, "dropout", -1.0);
    s.loss = item<std::string>(d, "loss", "CE");
    return s;
}

// The settings are converted before the GIL is released because reading a dict needs it. The
// factory reports failure by a null pointer and a message in `error`, which is raised only once
// the GIL is held again.
py::capsule new_net(const py::dict &settings, std::uint64_t seed) {
    const zn::AutoencoderSettings s = settings_of(settings);
    zn::CreateAutoencoder create = autoencoder_factory();
    std::string error;
    zn::Autoencoder *net = nullptr;
    {
        ::zentra::py::WithoutGil release;
        net = create(s, seed, error);
    }
    if (!net) zp::raise(PyExc_ValueError, error);
    return capsule_of(net);
}

// Copies the values, so the returned array does not depend on the network's memory. An empty shape
// gives a 0-d array holding one value.
py::array to_numpy(const zn::Array &a) {
    py::array_t<float> out(std::vector<py::ssize_t>(a.shape.begin(), a.shape.end()));
    std::copy(a.values.begin(), a.values.end(), out.mutable_data());
    return out;
}

// The arrays of X bound to the graph's inputs by position; None entries are "not given".
struct Feed {
    // `inputs` holds bare pointers into the arrays owned by `keep`, so a Feed must stay alive
    // until the network call that uses it has returned.
    std::vector<f32_array> keep;
    std::vector<zn::Input> inputs;
};

Feed feed_of(py::handle X) {
    Feed f;
    // None gives no inputs at all, which is what `__float__` passes for scalar outputs.
    if (X.is_none()) return f;
    py::object np = zp::lib::numpy();
    py::list items;
    // A bare array counts as one input and is not split into rows; other iterables give one input
    // per item.
    if (py::isinstance(X, np.attr("ndarray")))
        items.append(X);
    else
        items = py::list(py::reinterpret_borrow<py::object>(X));
    f.keep.reserve(py::len(items));
    std::vector<std::pair<PyObject *, std::size_t>> seen;  // an array given twice is converted once
    for (py::handle x : items) {
        zn::Input in;
        if (!x.is_none()) {
            std::size_t at = f.keep.size();
            // Arrays are matched by identity, not by value. For X = [a, None, a], `keep` ends with
            // one array and `inputs` with three entries, the first and last sharing one data
            // pointer.
            for (const auto &[obj, index] : seen)
                if (obj == x.ptr()) at = index;
            if (at == f.keep.size()) {
                // numpy returns an array that already fits without copying it, so the pointer may
                // refer to the caller's own memory. A scalar comes back with shape (1,).
                f.keep.push_back(np.attr("ascontiguousarray")(x, py::arg("dtype") = np.attr("float32")));
                seen.emplace_back(x.ptr(), at);
            }
            const f32_array &a = f.keep[at];
            in.shape.assign(a.shape(), a.shape() + a.ndim());
            in.data = a.data();
        }
        // A None entry is still pushed, with nothing assigned to it, so the inputs after it keep
        // their positions.
        f.inputs.push_back(in);
    }
    return f;
}

py::object ref_type() { return zentra::py::import_module("zentra_ts_libs._nn_graph").attr("OutputRef"); }

// Walks the fetch structure depth first, left to right, and appends one name per reference. A
// reference fetched twice is listed twice: [r, (r, s)] gives r, r, s. rebuild() relies on exactly
// this order.
void collect(py::handle fetch, py::handle graph, py::handle ref_cls, std::vector<std::string> &names) {
    if (py::isinstance(fetch, ref_cls)) {
        // Graphs are compared by identity. Names are not unique across graphs, so without this
        // check a foreign reference could silently fetch an output of the same name here.
        if (fetch.attr("graph").ptr() != graph.ptr()) zp::raise(PyExc_ValueError, "the output " + py::str(fetch.attr("name")).cast<std::string>() + " belongs to another graph");
        names.push_back(py::str(fetch.attr("name")).cast<std::string>());
    } else if (py::isinstance<py::tuple>(fetch) || py::isinstance<py::list>(fetch)) {
        for (py::handle f : fetch) collect(f, graph, ref_cls, names);
    } else {
        zp::raise(PyExc_TypeError, "run() fetches output references, or lists and tuples of them, not " +
                                       py::str(py::type::of(fetch).attr("__name__")).cast<std::string>());
    }
}

// Mirrors collect(): it visits the same structure in the same order and takes the next value for
// each reference. `at` is passed by reference so that nested calls continue where the last one
// stopped.
py::object rebuild(py::handle fetch, py::handle ref_cls, const std::vector<zn::Array> &values, std::size_t &at) {
    if (py::isinstance(fetch, ref_cls)) {
        const zn::Array &a = values[at++];
        py::array arr = to_numpy(a);
        // Indexing a 0-d array with an empty tuple turns it into a numpy float32 scalar.
        if (a.shape.empty()) return arr[py::tuple()];
        return arr;
    }
    py::list items;
    for (py::handle f : fetch) items.append(rebuild(f, ref_cls, values, at));
    // A list, or a subclass of it, comes back as a plain list. A namedtuple is recognised by
    // `_fields` and needs its items as separate arguments, unlike a plain tuple, which takes them
    // as one sequence.
    if (py::isinstance<py::list>(fetch)) return items;
    if (zp::attr_readable(fetch, "_fields")) return py::type::of(fetch)(*items);
    return py::tuple(items);
}

// Names and inputs are gathered first, while the GIL is held, so a bad fetch fails before arrays
// are converted. Only net.run happens inside locked(), and the results are put back into the
// caller's structure afterwards.
py::object run_graph(py::object graph, py::object fetches, py::object X) {
    py::object ref_cls = ref_type();
    std::vector<std::string> names;
    collect(fetches, graph, ref_cls, names);
    HeldPtr held = held_of(graph);
    Feed feed = feed_of(X);
    std::vector<zn::Array> values =
        locked(held, [&](zn::Autoencoder &net) { return net.run(feed.inputs, names); });
    std::size_t at = 0;
    return rebuild(fetches, ref_cls, values, at);
}

py::object first_item(py::object graph, py::object key) {
    py::list items = graph.attr("get_collection")(key);
    if (py::len(items) == 0)
        zp::raise(PyExc_ValueError, "the graph's collection " + py::str(key).cast<std::string>() + " is empty");
    return items[0];
}

// `generator` chooses whether the random generator's state goes into the snapshot: pickling asks
// for it, files written by save and fit do not.
std::string snapshot_bytes(py::handle graph, bool generator) {
    HeldPtr held = held_of(graph);
    return locked(held, [&](zn::Autoencoder &net) { return net.state(generator); });
}

void write_snapshot(py::handle graph, py::object path) {
    py::object os = zentra::py::import_module("os");
    py::object dir = os.attr("path").attr("dirname")(path);
    // A bare file name has an empty directory part, and makedirs raises on an empty path.
    if (zp::py_truth(dir)) os.attr("makedirs")(dir, py::arg("exist_ok") = true);
    // The bytes are complete before write_replacing is called, so a failure while taking the
    // snapshot leaves an existing file at `path` as it was.
    const std::string bytes = snapshot_bytes(graph, false);
    zp::write_replacing(path, [&](py::handle raw) { raw.attr("write")(py::bytes(bytes)); });
}

void load_snapshot(py::handle graph, py::object path) {
    py::object io = zentra::py::import_module("io");
    py::object f = io.attr("open")(path, "rb");
    py::bytes data;
    // The file is closed on both paths, and a read error goes on to the caller unchanged.
    try {
        data = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    // Bytes and path are copied into C++ strings first, because the callback below runs without
    // the GIL and must not touch Python objects.
    const std::string bytes = data;
    const std::string where = py::str(path).cast<std::string>();
    HeldPtr held = held_of(graph);
    locked(held, [&](zn::Autoencoder &net) {
        try {
            net.load_state(bytes);
        } catch (const std::invalid_argument &e) {
            // Adds the path to the network's message. pybind11 turns std::invalid_argument into
            // ValueError; other exception types pass through as they are.
            throw std::invalid_argument(where + ": not a snapshot of this model (" + e.what() + ")");
        }
        return 0;
    });
}

py::dict weights_of(py::handle graph) {
    HeldPtr held = held_of(graph);
    std::vector<zn::ParamInfo> info;
    // Names and values are read under one lock, so they describe the same state of the network.
    // They are then paired by index, which needs params() and weights() to use one order.
    std::vector<zn::Array> w = locked(held, [&](zn::Autoencoder &net) {
        info = net.params();
        return net.weights();
    });
    py::dict out;
    for (std::size_t i = 0; i < w.size(); ++i) out[py::str(info[i].name)] = to_numpy(w[i]);
    return out;
}

}  // namespace

void define_model_graph(py::module_ &m) {
    zp::ClassBuilder ref(m, "OutputRef", {},
                         "A named output of a model graph: `name`, `shape` (a tuple, None for the batch axis) and "
                         "the `graph` it belongs to. A scalar output converts with float() by running the graph.");
    ref.init("(self, graph, name, shape)");
    ref.def(
        "__repr__", "(self)",
        [](py::object self) {
            return "<OutputRef " + py::repr(self.attr("name")).cast<std::string>() +
                   " shape=" + py::repr(self.attr("shape")).cast<std::string>() + ">";
        },
        "The name and shape.");
    ref.def(
        "__float__", "(self)",
        [](py::object self) {
            // A scalar output has the shape (). The check comes before the run, so a larger output
            // fails without computing anything.
            if (py::len(self.attr("shape")) != 0)
                zp::raise(PyExc_TypeError, "only a scalar output converts to float, " +
                                               py::str(self.attr("name")).cast<std::string>() + " is not one");
            return py::float_(run_graph(self.attr("graph"), self, py::none()));
        },
        "The current value of a scalar output (it needs no input).");
    ref.finish();

    zp::ClassBuilder g(m, "ModelGraph", {},
                       "A model's network (structure and weights) and its named collections of outputs. "
                       "get_collection(key) gives a new list ([] for an unknown key).");
    // `_net` stays None until `_build` or `__setstate__` fills it, and held_of turns that None
    // into an error.
    g.init("(self)", {}, [](zp::Args &a) {
        a.self().attr("_collections") = py::dict();
        a.self().attr("_net") = py::none();
        a.self().attr("_settings") = py::none();
    });
    g.def(
        "get_collection", "(self, key)",
        [](py::object self, py::object key) {
            py::dict c = self.attr("_collections");
            // The stored list is copied, so a caller can change the result without altering the
            // graph's collection.
            return c.contains(key) ? py::list(c[key].attr("copy")()) : py::list();
        },
        "A new list of the items of the collection `key`.");
    g.def(
        "add_to_collection", "(self, key, item)",
        [](py::object self, py::object key, py::object item) {
            py::dict c = self.attr("_collections");
            if (!c.contains(key)) c[key] = py::list();
            // py::list around an object that is already a list refers to that same list, so the
            // append reaches the stored one.
            py::list(c[key]).append(item);
        },
        "Appends `item` to the collection `key`.");
    g.def(
        "_ref", "(self, name, shape)",
        [](py::object self, py::object name, py::object shape) {
            // The shape is turned into a tuple, so a list is accepted too, and `__float__` can
            // test for a scalar by its length.
            return ref_type()(self, name, py::tuple(shape));
        },
        "A new reference to the output `name` of this graph.");
    g.def(
        "_build", "(self, settings)",
        [](py::object self, py::dict settings) {
            // the generator of the network (weights, batch orders, dropout) is seeded from numpy's
            // global generator
            py::object draw = zp::lib::numpy_random().attr("randint")(0, py::int_(2147483647));
            const auto seed = py::int_(draw).cast<std::uint64_t>();
            // If new_net raises, neither attribute is assigned and an earlier network stays in
            // place. The settings are kept because unpickling rebuilds the network from them and
            // fit reads their kind.
            self.attr("_net") = new_net(settings, seed);
            self.attr("_settings") = settings;
        },
        "Builds the network described by `settings`.");
    g.def(
        "_param_names", "(self)",
        [](py::object self) {
            HeldPtr held = held_of(self);
            auto info = locked(held, [](zn::Autoencoder &net) { return net.params(); });
            py::list out;
            for (const auto &p : info) out.append(p.name);
            return out;
        },
        "The names of the network's parameters, in order.");
    g.def("_get_weights", "(self)", [](py::object self) { return weights_of(self); },
          "The parameters by name (float32 copies; kernels laid out (in, out)).");
    // Collects an array for each parameter before the network is touched, so a missing name leaves
    // the weights unchanged. Names in the mapping that the network does not have are ignored. The
    // Python work sits between the two locked calls, since it needs the GIL.
    g.def(
        "_set_weights", "(self, weights)",
        [](py::object self, py::dict weights) {
            HeldPtr held = held_of(self);
            auto info = locked(held, [](zn::Autoencoder &net) { return net.params(); });
            std::vector<zn::Array> w;
            py::object np = zp::lib::numpy();
            for (const auto &p : info) {
                if (!weights.contains(p.name)) zp::raise(PyExc_ValueError, "the weight " + p.name + " is missing");
                f32_array a = np.attr("ascontiguousarray")(weights[py::str(p.name)], py::arg("dtype") = np.attr("float32"));
                zn::Array arr;
                arr.shape.assign(a.shape(), a.shape() + a.ndim());
                // The values are copied in the order of params(), which is how set_weights
                // receives them: without names.
                arr.values.assign(a.data(), a.data() + a.size());
                w.push_back(std::move(arr));
            }
            locked(held, [&](zn::Autoencoder &net) {
                net.set_weights(w);
                return 0;
            });
        },
        "Sets every parameter from a mapping of names to arrays.");
    g.def(
        "_objective", "(self, X)",
        [](py::object self, py::object X) {
            Feed feed = feed_of(X);
            // The null pointer asks for the loss alone; `_gradients` passes a vector there to be
            // filled.
            return locked(held_of(self), [&](zn::Autoencoder &net) { return net.objective(feed.inputs, nullptr); });
        },
        "The training objective (penalties included) on X, without dropout.");
    g.def(
        "_gradients", "(self, X)",
        [](py::object self, py::object X) {
            Feed feed = feed_of(X);
            HeldPtr held = held_of(self);
            std::vector<zn::Array> grads;
            std::vector<zn::ParamInfo> info;
            // The parameter names and the gradients come from the same locked call and are matched
            // by index below.
            const double loss = locked(held, [&](zn::Autoencoder &net) {
                info = net.params();
                return net.objective(feed.inputs, &grads);
            });
            py::dict out;
            for (std::size_t i = 0; i < grads.size(); ++i) out[py::str(info[i].name)] = to_numpy(grads[i]);
            return py::make_tuple(loss, out);
        },
        "(objective, gradients by parameter name) on X, without dropout.");
    // Works on a copy of the attribute dictionary. Only the copy has its capsule replaced by
    // bytes, since a capsule cannot be pickled, and the live graph keeps its network. A graph that
    // was never built is pickled with None.
    g.def(
        "__getstate__", "(self)",
        [](py::object self) {
            py::dict state = self.attr("__dict__").attr("copy")();
            if (!state["_net"].is_none()) state["_net"] = py::bytes(snapshot_bytes(self, true));
            return state;
        },
        "The attributes, the network as its snapshot (with its generator).");
    // Pickle does not call the constructor, so the attributes come from `state` alone. `d` is the
    // instance's own dictionary, not a copy, so writing to it sets them.
    g.def(
        "__setstate__", "(self, state)",
        [](py::object self, py::dict state) {
            py::dict d = self.attr("__dict__");
            for (auto kv : state) d[kv.first] = kv.second;
            if (!state["_net"].is_none()) {
                const std::string bytes = py::bytes(state["_net"]);
                // This replaces the bytes just copied into `_net` and must come before held_of,
                // which expects a capsule there. The seed 0 is only a placeholder: load_state then
                // brings in the saved weights and generator, and numpy's global generator is not
                // advanced.
                d["_net"] = new_net(py::dict(state["_settings"]), 0);
                locked(held_of(self), [&](zn::Autoencoder &net) {
                    net.load_state(bytes);
                    return 0;
                });
            }
        },
        "Restores the attributes and rebuilds the network from its snapshot.");
    g.finish();

    zp::ClassBuilder w(m, "ModelWrapper", {},
                       "Runs, trains, saves and loads the network of a model graph. `inputs` are the graph's INPUTS "
                       "references in order; arrays are bound to them by position.");
    // `inputs` is a new list taken at construction, so references added to the graph's collection
    // later do not appear in it. `_snapshots` lists the checkpoint files written by fit, oldest
    // first, for pruning.
    w.init("(self, graph, tensorboard_verbose=0, tensorboard_dir='/tmp/tensorboard_log', checkpoint_path=None, "
           "max_checkpoints=0)",
           {}, [](zp::Args &a) {
               py::object self = a.self();
               self.attr("inputs") = a["graph"].attr("get_collection")("inputs");
               self.attr("history") = py::list();
               self.attr("_snapshots") = py::list();
           });
    w.property(
        "global_step",
        [](py::object self) {
            return locked(held_of(self.attr("graph")), [](zn::Autoencoder &net) { return net.global_step(); });
        },
        "Training steps so far (one per batch).");
    w.def("run", "(self, fetches, X=None)",
          [](py::object self, py::object fetches, py::object X) { return run_graph(self.attr("graph"), fetches, X); },
          "The float32 values of `fetches` (output references, or lists and tuples of them) in their structure, "
          "with X bound to `inputs` by position; arrays may be left out at the end when not needed.");
    // The graph names its encoding collection in `_encode_key`; if that collection is empty,
    // first_item raises ValueError.
    w.def(
        "encode", "(self, X)",
        [](py::object self, py::object X) {
            py::object graph = self.attr("graph");
            return run_graph(graph, first_item(graph, graph.attr("_encode_key")), X);
        },
        "The first item of the graph's encoding collection (the encoder state, or the bottleneck) on X.");
    w.def(
        "predict", "(self, X)",
        [](py::object self, py::object X) {
            py::object graph = self.attr("graph");
            // `_predict_ref` goes through the same path as run(), so a single reference gives a
            // single array and not a list.
            return run_graph(graph, graph.attr("_predict_ref"), X);
        },
        "The network's logits on X in one run.");
    // The inputs are converted once and reused by all epochs. The network's lock is taken for each
    // call and not for the whole fit, so other threads can use the network between epochs. A
    // failure in a later epoch keeps the history and checkpoints of the earlier ones.
    w.def(
        "fit",
        "(self, X_inputs, Y_targets=None, n_epoch=10, shuffle=None, validation_set=None, show_metric=False, "
        "batch_size=None, run_id=None)",
        [](py::object self, py::object X, py::object Y, std::int64_t n_epoch, py::object shuffle,
           py::object validation_set, py::object, py::object batch_size, py::object) {
            py::object graph = self.attr("graph");
            if (!Y.is_none() && zp::py_eq(py::dict(graph.attr("_settings"))["kind"], py::str("sequence")))
                zp::raise(PyExc_ValueError,
                          "fit(): the sequence model takes its targets from its inputs; Y_targets must be None");
            // Only None selects 64; a batch_size of 0 is taken literally and rejected by the next
            // check.
            const std::int64_t batch = batch_size.is_none() ? 64 : py::int_(batch_size).cast<std::int64_t>();
            if (batch < 1) zp::raise(PyExc_ValueError, "fit(): batch_size must be at least 1");
            // None means shuffle, so only an explicit false value such as False or 0 keeps the
            // given order.
            const bool mix = shuffle.is_none() || zp::py_truth(shuffle);
            HeldPtr held = held_of(graph);
            Feed feed = feed_of(X);
            std::optional<Feed> val;
            // Only the first item of validation_set is used, as the validation inputs.
            if (!validation_set.is_none()) val = feed_of(py::reinterpret_borrow<py::object>(validation_set[py::int_(0)]));
            py::list history = self.attr("history");
            for (std::int64_t e = 0; e < n_epoch; ++e) {
                // train_epoch receives this flag by reference and can clear it. The check follows
                // before the record is made, so an epoch with a non-finite loss enters neither the
                // history nor a checkpoint.
                bool finite = true;
                const double loss = locked(held, [&](zn::Autoencoder &net) {
                    return net.train_epoch(feed.inputs, batch, mix, finite);
                });
                if (!finite)
                    zp::raise(PyExc_FloatingPointError,
                              "the training loss is not finite in epoch " + std::to_string(e + 1));
                py::dict record;
                // Epochs count from 1 in each fit call, while the history list carries on over
                // calls, so epoch numbers can repeat in it.
                record["epoch"] = e + 1;
                record["loss"] = loss;
                if (val)
                    record["val_loss"] = locked(held, [&](zn::Autoencoder &net) { return net.objective(val->inputs, nullptr); });
                history.append(record);
                py::object path = self.attr("checkpoint_path");
                if (zp::py_truth(path)) {
                    const std::int64_t step = locked(held, [](zn::Autoencoder &net) { return net.global_step(); });
                    // The step is read after the epoch, so a checkpoint_path of "m" at step 30
                    // gives "m-30".
                    py::object name = py::str(path) + py::str("-") + py::str(py::int_(step));
                    write_snapshot(graph, name);
                    py::list snaps = self.attr("_snapshots");
                    // A name can come up again, for example when a loaded snapshot sets the step
                    // back. Listed twice, its older entry would be pruned later and delete the
                    // file that the newer entry stands for.
                    if (!zp::contains(snaps, name)) snaps.append(name);
                    const std::int64_t keep = py::int_(self.attr("max_checkpoints")).cast<std::int64_t>();
                    py::object os = zentra::py::import_module("os");
                    // With keep = 2 and the names m-10, m-20, m-30, the first is popped and its
                    // file removed. A keep of 0 or less never enters the loop.
                    while (keep > 0 && static_cast<std::int64_t>(py::len(snaps)) > keep) {
                        py::object old = snaps.attr("pop")(0);
                        // The file may have been moved or deleted by hand; its entry is dropped
                        // all the same, without an error.
                        if (zp::py_truth(os.attr("path").attr("exists")(old))) os.attr("remove")(old);
                    }
                }
            }
        },
        "Trains with Adam for `n_epoch` epochs in batches of `batch_size` (64 when None), shuffled unless "
        "`shuffle` is false; after each epoch the validation loss (when given) goes to `history` and, with a "
        "`checkpoint_path`, the snapshot checkpoint_path-<global step> is written (`max_checkpoints` 0 keeps all, "
        "k the newest k). `show_metric` and `run_id` are accepted.");
    // The path is not added to `_snapshots`, so saving here does not count towards
    // `max_checkpoints`.
    w.def(
        "save", "(self, path)", [](py::object self, py::object path) { write_snapshot(self.attr("graph"), path); },
        "Writes the snapshot (weights, global step, Adam state) to exactly `path`.");
    // The graph must already be built, since the snapshot is loaded into its existing network.
    // `history` and `_snapshots` stay as they are.
    w.def(
        "load", "(self, path)", [](py::object self, py::object path) { load_snapshot(self.attr("graph"), path); },
        "Restores a snapshot; a foreign, truncated or differing file raises ValueError naming the path.");
    w.finish();
}
