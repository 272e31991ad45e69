// The Python side of the shared neural component layer (src/zentra/nn/): the layer types
// (descriptions a network is built from, each also callable on arrays) and `Network`.
// LibTorch is reached through libzentra_nn_torch.so, opened when the first network is
// created, so importing this module (or any neural module) loads no LibTorch.

#include <cctype>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zentra/nn/network.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/nn/state_io.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/held_network.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/package_library.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/replace_file.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zn = zentra::nn;

namespace {


using f32_array = py::array_t<float, py::array::c_style | py::array::forcecast>;
using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// ---------------------------------------------------------------- LibTorch, on first use

constinit const zp::LibrarySymbol<zn::CreateNetwork> network_factory{zn::kNetworkLibrary, zn::kCreateNetworkSymbol,
                                                                      "network"};

using Held = zp::HeldNetwork<zn::Network>;
using HeldPtr = zp::HeldNetworkPtr<zn::Network>;
using zp::locked;
// Used both when a capsule is made and when it is opened, so the two sides must keep sharing this
// one string.
constexpr const char *kCapsule = "zentra.nn.Network";

// The presence of "_network" in the instance dictionary is the built flag. Code that builds a
// network therefore stores that attribute last, so a failed build still counts as not built.
bool is_built(py::handle self) {
    return py::reinterpret_borrow<py::object>(self).attr("__dict__").contains("_network");
}

// The way from the Python object to the native network. It raises ValueError before the build, so
// methods that may be the first call on a network run ensure_built ahead of it.
HeldPtr held_of(py::handle self) {
    if (!is_built(self))
        zp::raise(PyExc_ValueError,
                  "the network is not built yet: its first fit, predict or evaluate fixes the input width");
    py::object cap = py::reinterpret_borrow<py::object>(self).attr("_network");
    return zp::network_of_capsule<zn::Network>(cap, kCapsule);
}

// Ownership moves from the unique_ptr into the shared holder, and the capsule then carries that
// holder.
py::capsule capsule_of(std::unique_ptr<zn::Network> net) {
    auto held = std::make_shared<Held>();
    held->net = std::move(net);
    return zp::network_capsule<zn::Network>(std::move(held), kCapsule);
}

// ---------------------------------------------------------------- layer descriptions

std::string snake_name(const std::string &cls) {
    // An underscore goes before a capital that follows a small letter, or that ends a run of
    // capitals and starts a word. "SpatialDropout1D" becomes "spatial_dropout1d" (the D follows a
    // digit), "LSTM" becomes "lstm", and "LSTMCell" would become "lstm_cell".
    std::string out;
    for (std::size_t i = 0; i < cls.size(); ++i) {
        // The character functions are undefined for negative values, so each char passes through
        // unsigned char first.
        const unsigned char c = static_cast<unsigned char>(cls[i]);
        if (std::isupper(c) && i > 0) {
            const unsigned char prev = static_cast<unsigned char>(cls[i - 1]);
            const bool next_lower = i + 1 < cls.size() && std::islower(static_cast<unsigned char>(cls[i + 1]));
            if (std::islower(prev) || (std::isupper(prev) && next_lower)) out += '_';
        }
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

// Default layer names, counted per base name as layers are created ("lstm", "lstm_1", ...).
std::string next_name(const std::string &base) {
    static std::mutex lock;
    static std::map<std::string, int> counts;
    std::lock_guard<std::mutex> guard(lock);
    // A new key starts at 0, so the first layer gets the bare name and the next one "_1". The
    // counts last for the life of the process and are shared by all threads, hence the mutex.
    const int n = counts[base]++;
    return n == 0 ? base : base + "_" + std::to_string(n);
}

std::int64_t int_setting(py::handle d, const char *key, std::int64_t fallback) {
    py::dict dict = py::reinterpret_borrow<py::dict>(d);
    // A missing key and an explicit None both mean the fallback.
    if (!dict.contains(key) || dict[key].is_none()) return fallback;
    return zp::as_integer(dict[key], key);
}

// The base layer's methods that every layer kind may override.
py::object layer_settings(py::object) { zp::raise(PyExc_NotImplementedError, "a layer kind"); }
// The default for a layer kind; Embedding replaces it with int64. The answer picks the dtype of
// the input layer made in ensure_built and layer_build.
py::object layer_input_dtype(py::object) { return py::str("float32"); }
// Declared ahead because kForward needs its address, while the body depends on read_layer further
// down.
py::tuple layer_forward(py::object self, py::object inputs, py::object mask);

// Serves two uses: define_layers registers it on the base class, and settings_of calls it from C++
// on a layer. The base version raises, so a layer kind must bring its own _settings.
const zp::Method kSettings{"_settings", "(self)", layer_settings, "The settings the network builds from."};
const zp::Method kInputDtype{"_input_dtype", "(self)", layer_input_dtype, "The dtype of the inputs."};
const zp::Method kForward{"_forward", "(self, inputs, mask=None)", layer_forward,
                          "(main output, second output or None) of the layer on the array `inputs`."};

// Turns a layer's Python settings into the plain struct the native side builds from, so that no
// Python object is needed during the build. "kind" is required; other keys may be absent and then
// leave the field's default or the given fallback.
zn::LayerSettings settings_of(py::handle layer) {
    py::object cfg = kSettings(layer);
    if (!py::isinstance<py::dict>(cfg)) zp::raise(PyExc_TypeError, "a layer's _settings() must return a dict");
    py::dict d = cfg;
    zn::LayerSettings s;
    s.kind = py::cast<std::string>(py::str(d["kind"]));
    s.units = int_setting(d, "units", 0);
    s.input_dim = int_setting(d, "input_dim", 0);
    if (d.contains("activation") && !d["activation"].is_none()) s.activation = py::cast<std::string>(py::str(d["activation"]));
    if (d.contains("rate")) s.rate = zp::as_real(d["rate"], "rate");
    if (d.contains("mask_zero")) s.mask_zero = zp::py_truth(d["mask_zero"]);
    if (d.contains("return_sequences")) s.return_sequences = zp::py_truth(d["return_sequences"]);
    // None marks a free axis and is stored as -1, so (None, 8) becomes {-1, 8}. layer_of makes the
    // reverse translation.
    if (d.contains("shape"))
        for (py::handle v : d["shape"]) s.shape.push_back(v.is_none() ? -1 : zp::as_integer(v, "shape"));
    if (d.contains("dtype") && !d["dtype"].is_none()) s.dtype = py::cast<std::string>(py::str(d["dtype"]));
    if (d.contains("dropout") && !d["dropout"].is_none()) s.dropout = zp::as_real(d["dropout"], "dropout");
    if (d.contains("recurrent_dropout") && !d["recurrent_dropout"].is_none())
        s.recurrent_dropout = zp::as_real(d["recurrent_dropout"], "recurrent_dropout");
    return s;
}

py::object layer_init(py::object self, py::object trainable, py::object name, py::object dtype) {
    // The default name comes from the object's actual class, so the first unnamed Dense is "dense"
    // and the second "dense_1". A given name does not advance the counter.
    self.attr("name") = name.is_none() ? py::str(next_name(snake_name(py::cast<std::string>(
                                             py::type::of(self).attr("__name__")))))
                                       : name;
    self.attr("trainable") = trainable;
    self.attr("dtype") = dtype.is_none() ? py::str("float32") : dtype;
    // Tells whether the layer has a network of its own for direct calls. layer_forward and
    // get_weights read it, so a layer kind's constructor has to run this base initialiser.
    self.attr("built") = py::bool_(false);
    return py::none();
}

// Returns a new dictionary on each call, to which the layer kinds add their own settings.
py::dict layer_config(py::object self) {
    py::dict d;
    d["name"] = self.attr("name");
    d["trainable"] = self.attr("trainable");
    d["dtype"] = self.attr("dtype");
    return d;
}

// `what` completes the error message, as in "before setting its weights". The flag is tested first
// because "_network" does not exist until layer_build has run.
py::object layer_network(py::object self, const char *what) {
    if (!zp::py_truth(self.attr("built")))
        zp::raise(PyExc_ValueError, std::string("the layer is not built yet: call it on an input before ") + what);
    return self.attr("_network");
}

// ---------------------------------------------------------------- arrays in and out

// The rows `x` (and the mask) as the network reads them; `method` ("Network.fit") names the
// call in the refusal of values that are no numbers.
zn::Input input_of(py::handle net_self, const zn::Network &net, py::object x, py::object &keep, py::object mask,
                   py::object &keep_mask, const char *method) {
    // The result holds raw pointers into the converted arrays. `keep` and `keep_mask` own those
    // arrays, so the caller must keep both alive until the native call that reads the input has
    // returned.
    const zp::Where rows = zp::Where::argument(method, "x");
    // The first layer of the built network decides whether the rows are read as int64 ids or as
    // floats.
    const bool ids = net.layers()[0].dtype == "int64";
    py::object a = zp::np().attr("asarray")(x);
    if (ids) {
        const std::string kind = py::cast<std::string>(a.attr("dtype").attr("kind"));
        if (kind == "f") {
            py::object as_int = a.attr("astype")(zp::np().attr("int64"));
            // Float ids are accepted when the round trip through int64 changes nothing: 3.0 passes
            // and 3.5 is refused. NaN is refused too, since it equals nothing.
            if (!zp::py_truth(zp::np().attr("array_equal")(as_int, a)))
                zp::raise(PyExc_ValueError, "the network reads integer ids, got values with a fractional part");
            a = as_int;
        }
        // The original x is passed along with the converted array, next to the name of the
        // argument and the wording of what was expected.
        keep = zp::array_of<std::int64_t>(a, rows, "an array of integer ids", x);
    } else {
        keep = zp::array_of<float>(a, rows, "an array of numbers", x);
    }
    py::array arr = keep;
    zn::Input in;
    for (py::ssize_t i = 0; i < arr.ndim(); ++i) in.shape.push_back(arr.shape(i));
    in.data = arr.data();
    in.is_ids = ids;
    if (!mask.is_none()) {
        keep_mask = zp::array_of<float>(zp::np().attr("asarray")(mask), zp::Where::argument(method, "mask"),
                                        "an array of numbers", mask);
        py::array m = keep_mask;
        // A mask has one entry per sample and step, whatever follows those axes: rows of shape
        // (32, 10, 4) take a mask of shape (32, 10).
        if (m.ndim() != 2 || arr.ndim() < 2 || m.shape(0) != arr.shape(0) || m.shape(1) != arr.shape(1))
            zp::raise(PyExc_ValueError, "the mask must have the shape (batch, steps) of the input");
        in.mask = static_cast<const float *>(m.data());
    }
    return in;
}

// Copies the values, so the NumPy array does not depend on the native one. The product of the
// shape must equal the number of values.
py::array to_numpy(const zn::Array &a) {
    std::vector<py::ssize_t> shape(a.shape.begin(), a.shape.end());
    py::array_t<float> out(shape);
    std::copy(a.values.begin(), a.values.end(), out.mutable_data());
    return out;
}

// The values are copied out in C order, so the native array no longer needs the Python object and
// can be used without the GIL.
zn::Array from_numpy(py::handle w, const zp::Where &where) {
    f32_array a = zp::array_of<float>(zp::np().attr("asarray")(w), where, "an array of numbers", w);
    zn::Array out;
    for (py::ssize_t i = 0; i < a.ndim(); ++i) out.shape.push_back(a.shape(i));
    out.values.assign(a.data(), a.data() + a.size());
    return out;
}

// Targets are flattened, so shapes (n,) and (n, 1) reach the network alike, as a pointer and a
// count. The caller has to hold the returned array while that pointer is in use.
f32_array targets_of(py::object y, const char *method) {
    return zp::array_of<float>(zp::np().attr("ravel")(zp::np().attr("asarray")(y)), zp::Where::argument(method, "y"),
                               "an array of numbers", y);
}

// ---------------------------------------------------------------- Network

// The layers the network is built from: the input found at the first call of a network
// built without one, then the given layers.
std::unique_ptr<zn::Network> build(py::object self) {
    // All Python reads come first and fill plain C++ values, because the creation below runs
    // without the GIL. Callers must have set "_layers" and "seed", and "_input" where one is used.
    std::vector<zn::LayerSettings> layers_in;
    // Read through the dictionary's get, so a network that was given its own input layer yields
    // None here instead of an AttributeError.
    py::object input = self.attr("__dict__").attr("get")("_input");
    if (!input.is_none()) layers_in.push_back(settings_of(input));
    for (py::handle layer : self.attr("_layers")) layers_in.push_back(settings_of(layer));
    const auto seed = static_cast<std::uint64_t>(zp::as_integer(self.attr("seed"), "seed"));
    // Fetched while the GIL is still held; the first use may have to open the LibTorch library.
    zn::CreateNetwork create = network_factory();
    std::string error;
    bool refused = false;
    zn::Network *net = nullptr;
    {
        ::zentra::py::WithoutGil release;
        // The native side reports failure through `error` and `refused` with a null result. The
        // enclosing block ends before that is turned into a Python exception, which needs the GIL
        // again.
        net = create(layers_in, seed, error, refused);
    }
    // `refused` separates settings the network does not accept (ValueError) from other failures
    // (RuntimeError).
    if (!net) zp::raise(refused ? PyExc_ValueError : PyExc_RuntimeError, error);
    // The factory hands over a raw pointer, and this unique_ptr becomes its owner.
    return std::unique_ptr<zn::Network>(net);
}

void network_init(py::object self, py::object layers, py::object seed) {
    py::object layer_cls = zentra::py::import_module("zentra_ts_libs._nn").attr("Layer");
    // The layers are collected in a new list, so later changes to the caller's sequence do not
    // reach the network. The layer objects themselves stay shared.
    py::list list;
    for (py::handle layer : layers) {
        if (!py::isinstance(layer, layer_cls))
            zp::raise(PyExc_TypeError, "a network is built from layers, got " +
                                           py::cast<std::string>(py::type::of(layer).attr("__name__")));
        list.append(layer);
    }
    py::object input_cls = zentra::py::import_module("zentra_ts_libs._nn").attr("InputLayer");
    if (py::len(list) == 0)
        zp::raise(PyExc_ValueError, "a network needs at least one layer");
    // Starts at 1 because an input layer is allowed in first place only.
    for (py::ssize_t i = 1; i < static_cast<py::ssize_t>(py::len(list)); ++i)
        if (py::isinstance(list[i], input_cls)) zp::raise(PyExc_ValueError, "a network has one input layer, the first");
    // These attributes have to exist before the build at the end, which reads "_layers" and "seed"
    // from the object.
    self.attr("_layers") = list;
    // the seed comes from numpy's global generator, so numpy.random.seed makes runs repeatable
    self.attr("seed") = seed.is_none() ? zp::lib::numpy_random().attr("randint")(0, py::int_(2147483647)) : seed;
    self.attr("history") = py::none();
    self.attr("_compiled") = py::none();
    // without an input layer the network is built at its first fit, predict or evaluate
    if (py::isinstance(list[0], input_cls)) self.attr("_network") = capsule_of(build(self));
}

zn::Compiled compiled_of(py::handle settings) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(settings);
    // The tuple is (loss, optimizer, rate, metrics) while the struct takes the rate second, hence
    // the order 0, 2, 1. Metrics are appended afterwards.
    zn::Compiled c{py::cast<std::string>(t[0]), py::cast<double>(t[2]), py::cast<std::string>(t[1]), {}};
    for (py::handle m : t[3]) c.metrics.push_back(py::cast<std::string>(m));
    return c;
}

// Builds a network made without an input layer for inputs like `x`: the step axis of 3-D
// inputs (and of id rows) stays free, the feature width is fixed.
void ensure_built(py::object self, py::object x) {
    // Repeated calls cost just this test. Once built, the network keeps its feature width, and
    // later inputs do not rebuild it.
    if (is_built(self)) return;
    py::object a = zp::np().attr("asarray")(x);
    const auto ndim = py::cast<py::ssize_t>(a.attr("ndim"));
    py::object first = py::list(self.attr("_layers"))[0];
    const std::string dtype = py::cast<std::string>(kInputDtype(first));
    if (ndim < 2) zp::raise(PyExc_ValueError, "the network takes inputs with a batch axis and at least one more");
    py::tuple full(a.attr("shape"));
    py::list shape;
    // Axis 0 is the batch and is left out. Float rows of shape (32, 10, 4) give (None, 4), float
    // rows of shape (32, 4) give (4,), and id rows of shape (32, 10) give (None,).
    for (py::ssize_t i = 1; i < ndim; ++i)
        shape.append(i == 1 && (ndim >= 3 || dtype == "int64") ? py::none() : py::object(full[i]));
    py::object input = zentra::py::import_module("zentra_ts_libs._nn").attr("InputLayer")(py::tuple(shape), py::arg("dtype") = dtype);
    // Stored before the build because build reads it from the object.
    self.attr("_input") = input;
    std::unique_ptr<zn::Network> net;
    try {
        net = build(self);
    } catch (...) {
        // Without this removal a failed build would leave an input shape behind, and built_index
        // would count a layer that no network has.
        py::delattr(self, "_input");
        throw;
    }
    // compile may have been called before the width was known; the settings it kept are applied to
    // the new network now.
    py::object settings = self.attr("_compiled");
    if (!settings.is_none()) {
        zn::Compiled c = compiled_of(settings);
        try {
            net->compile(c);
        } catch (const std::invalid_argument &e) {
            // Refused settings undo the input as well, so the object returns to its state before
            // the call and can be built again after another compile.
            py::delattr(self, "_input");
            zp::raise(PyExc_ValueError, e.what());
        }
    }
    // Stored last, since this attribute marks the network as built. Until then no other code can
    // reach the native network, which is why the compile above takes no lock.
    self.attr("_network") = capsule_of(std::move(net));
}

// Position of `layer` (an index into `layers`) among the built network's layers.
std::int64_t built_index(py::object self, std::int64_t layer) {
    // A network built at first use has an extra input in front that `layers` does not show, so
    // position 1 becomes 1 + 1 = 2. Negative positions count from the end and need no shift.
    if (layer >= 0 && !self.attr("__dict__").attr("get")("_input").is_none()) return layer + 1;
    return layer;
}

py::object network_compile(py::object self, std::string loss, std::string optimizer,
                           std::optional<double> learning_rate, py::object metrics) {
    // An optimizer name not listed here also gets 0.001 at this point; names are not checked on
    // this line.
    const double rate = learning_rate ? *learning_rate : (optimizer == "sgd" || optimizer == "adagrad" ? 0.01 : 0.001);
    py::list names;
    if (!metrics.is_none())
        for (py::handle m : metrics) {
            // Metric objects or functions are refused, because the settings are kept as plain
            // values that can be pickled and replayed later.
            if (!py::isinstance<py::str>(m)) zp::raise(PyExc_TypeError, "metrics are given by name");
            names.append(m);
        }
    py::tuple settings = py::make_tuple(loss, optimizer, rate, names);
    // Converted before anything is stored, so values of the wrong type fail while the earlier
    // settings are still in place.
    zn::Compiled c = compiled_of(settings);
    if (is_built(self)) {
        HeldPtr held = held_of(self);
        locked(held, [&](zn::Network &net) { net.compile(c); });
    } else {
        // a network not built yet checks its loss now and the rest when it is built
        if (loss != "mse" && loss != "sparse_categorical_crossentropy" && loss != "categorical_crossentropy" &&
            loss != "binary_crossentropy")
            zp::raise(PyExc_ValueError, "unknown loss '" + loss + "'");
    }
    // Reached after the checks and the native compile have succeeded, so a refused compile keeps
    // the previous settings. ensure_built reads this tuple for a network that is built later.
    self.attr("_compiled") = settings;
    return py::none();
}

py::dict network_fit(py::object self, py::object x, py::object y, py::object batch_size, py::object epochs,
                     py::object shuffle, py::object verbose, py::object patience, double min_delta) {
    // Arguments are checked before the network is built or trained, so a bad value changes
    // nothing.
    HeldPtr held;
    const std::int64_t batch = batch_size.is_none() ? 32 : zp::as_integer(batch_size, "batch_size");
    if (batch < 0) zp::raise(PyExc_ValueError, "batch_size must not be negative, got " + std::to_string(batch));
    const std::int64_t n_epochs = epochs.is_none() ? 1 : zp::as_integer(epochs, "epochs");
    if (n_epochs < 0) zp::raise(PyExc_ValueError, "epochs must not be negative, got " + std::to_string(n_epochs));
    // -1 switches early stopping off; a given patience must be at least 1, which the test after
    // each epoch relies on.
    std::int64_t wait_limit = -1;
    if (!patience.is_none()) {
        wait_limit = zp::as_integer(patience, "patience");
        if (wait_limit < 1) zp::raise(PyExc_ValueError, "patience must be at least 1");
    }
    const bool mix = zp::py_truth(shuffle), talk = zp::py_truth(verbose);
    py::object out = zentra::py::import_module("sys").attr("stdout");
    py::list losses;

    // the data: one (rows, targets) pair, or a re-iterable of such batches when y is None
    if (!is_built(self)) {
        if (!y.is_none()) {
            ensure_built(self, x);
        } else {
            // Looks at the first batch just to learn the input width, then drops this iterator.
            // The epochs iterate over x anew, so a one-shot generator would already have lost its
            // first batch here.
            py::iterator it = py::iter(x);
            if (it != py::iterator::sentinel())
                ensure_built(self, zp::unpack_pair(py::reinterpret_borrow<py::object>(*it)).first);
        }
    }
    held = held_of(self);
    // These own the memory that `in` and `targets` point into and are declared outside the epoch
    // loop, so the arrays are converted once and stay valid for all epochs.
    py::object keep, keep_mask, keep_y;
    zn::Input in;
    f32_array targets;
    if (!y.is_none()) {
        in = input_of(self, *held->net, x, keep, py::none(), keep_mask, "Network.fit");
        targets = targets_of(y, "Network.fit");
    }
    double best = std::numeric_limits<double>::infinity();
    std::int64_t waited = 0;
    for (std::int64_t e = 0; e < n_epochs; ++e) {
        double loss = 0.0;
        if (!y.is_none()) {
            // With arrays the whole epoch is one locked native call, which does the batching and
            // the shuffling. Batches supplied by the caller go through the other branch, where
            // batch_size and shuffle have no effect.
            loss = locked(held, [&](zn::Network &net) {
                return net.train_epoch(in, targets.data(), targets.size(), batch, mix);
            });
        } else {
            double total = 0.0;
            std::int64_t rows = 0;
            for (py::handle item : x) {
                // Checked between batches, so that Ctrl-C can end a long epoch.
                zp::check_interrupt();
                auto pair = zp::unpack_pair(py::reinterpret_borrow<py::object>(item));
                // Owners of the batch's converted data; they live for one pass of the loop, which
                // covers the train_batch call.
                py::object bk, bm;
                zn::Input bin = input_of(self, *held->net, pair.first, bk, py::none(), bm, "Network.fit");
                f32_array by = targets_of(pair.second, "Network.fit");
                const double l = locked(held, [&](zn::Network &net) { return net.train_batch(bin, by.data(), by.size()); });
                if (!std::isfinite(l)) {
                    // Stops the epoch at the first bad batch. With rows = 1 the division below
                    // returns this value unchanged, so the error message shows the actual NaN or
                    // infinity.
                    total = l;
                    rows = 1;
                    break;
                }
                // Batch losses are weighted by their row counts: 32 rows at 1.0 and 8 rows at 2.0
                // give 48 / 40 = 1.2, not the plain average of 1.5.
                total += l * static_cast<double>(bin.shape[0]);
                rows += bin.shape[0];
            }
            // Guards the division. It also catches an iterator that was used up by an earlier
            // epoch.
            if (rows == 0) zp::raise(PyExc_ValueError, "the batches hold no rows to train on");
            loss = total / static_cast<double>(rows);
        }
        // Raised before the history is stored, so "history" keeps its earlier value, while weight
        // updates already made remain.
        if (!std::isfinite(loss))
            zp::raise(PyExc_FloatingPointError,
                      "the training loss is not finite in epoch " + std::to_string(e + 1) + " (" +
                          py::cast<std::string>(py::repr(py::float_(loss))) + ")");
        losses.append(loss);
        if (talk) out.attr("write")(py::str("Epoch {}/{} - loss: {:.4f}\n").format(e + 1, n_epochs, loss));
        if (wait_limit > 0) {
            // The comparison is with the best loss, not the previous one. With best = 0.50 and
            // min_delta = 0.01, a loss of 0.495 counts as waiting and leaves best alone, while
            // 0.485 resets the counter. Small gains can therefore add up to an improvement.
            if (loss < best - min_delta) {
                best = loss;
                waited = 0;
            } else if (++waited >= wait_limit) {
                break;
            }
        }
    }
    // Holds the epochs that actually ran, which are fewer than `epochs` after an early stop. The
    // same dictionary is returned and kept on the object.
    py::dict history;
    history["loss"] = losses;
    self.attr("history") = history;
    return history;
}

// Output `output` of the layer at `layer` for the rows `x`; `method` names the call.
py::array read_layer(const char *method, py::object self, std::int64_t layer, py::object x, std::int64_t output,
                     py::object batch_size, py::object mask) {
    ensure_built(self, x);
    // The shift for a hidden input must come before negative positions are resolved; done
    // afterwards, -1 would already be non-negative and be moved past the end.
    layer = built_index(self, layer);
    HeldPtr held = held_of(self);
    const std::int64_t n_layers = static_cast<std::int64_t>(held->net->layers().size());
    // Counts from the end of the built network: with three layers, -1 becomes 2. Values still out
    // of range are refused next, before the cast to size_t.
    if (layer < 0) layer += n_layers;
    if (layer < 0 || layer >= n_layers)
        zp::raise(PyExc_IndexError, "the network has " + std::to_string(n_layers) + " layers");
    const std::int64_t batch = batch_size.is_none() ? 32 : zp::as_integer(batch_size, "batch_size");
    // Own the arrays behind `in` until predict has returned.
    py::object keep, keep_mask;
    zn::Input in = input_of(self, *held->net, x, keep, mask, keep_mask, method);
    // The result is a native array with its own values, so it can be turned into a NumPy array
    // after the lock is released.
    zn::Array a = locked(held, [&](zn::Network &net) {
        return net.predict(in, static_cast<std::size_t>(layer), static_cast<int>(output), batch);
    });
    return to_numpy(a);
}

py::array network_read(py::object self, std::int64_t layer, py::object x, std::int64_t output, py::object batch_size,
                       py::object mask) {
    return read_layer("Network.read_out", self, layer, x, output, batch_size, mask);
}

py::object network_gradients(py::object self, py::object x, py::object y) {
    // Does not build the network: on one that is not built yet, held_of raises.
    HeldPtr held = held_of(self);
    py::object keep, keep_mask;
    zn::Input in = input_of(self, *held->net, x, keep, py::none(), keep_mask, "Network._gradients");
    f32_array t = targets_of(y, "Network._gradients");
    double loss = 0.0;
    std::vector<zn::Array> g =
        locked(held, [&](zn::Network &net) { return net.gradients(in, t.data(), t.size(), loss); });
    py::list out;
    for (const auto &a : g) out.append(to_numpy(a));
    return py::make_tuple(loss, out);
}

py::object network_evaluate(py::object self, py::object x, py::object y, py::object batch_size) {
    ensure_built(self, x);
    HeldPtr held = held_of(self);
    const std::int64_t batch = batch_size.is_none() ? 32 : zp::as_integer(batch_size, "batch_size");
    py::object keep, keep_mask;
    zn::Input in = input_of(self, *held->net, x, keep, py::none(), keep_mask, "Network.evaluate");
    f32_array t = targets_of(y, "Network.evaluate");
    std::vector<double> r =
        locked(held, [&](zn::Network &net) { return net.evaluate(in, t.data(), t.size(), batch); });
    // One value means that no metrics were compiled, and it is returned as a bare float; otherwise
    // the list starts with the loss.
    if (r.size() == 1) return py::float_(r[0]);
    py::list out;
    for (double v : r) out.append(v);
    return out;
}

// The forecasts of `steps` passes (at least one): the window (1, T, F) is predicted, the
// output rows are appended to the sequence and the window moves to its last T rows; each
// pass gives the last output row.  One locked call without the GIL.
py::array network_roll_forward(py::object self, py::object window, std::int64_t steps) {
    ensure_built(self, window);
    HeldPtr held = held_of(self);
    f32_array w = zp::array_of<float>(zp::np().attr("asarray")(window),
                                      zp::Where::argument("Network._roll_forward", "window"), "an array of numbers",
                                      window);
    // The window must be a single sample with at least one step, since the loop works on one
    // running sequence.
    if (w.ndim() != 3 || w.shape(0) != 1 || w.shape(1) < 1)
        zp::raise(PyExc_ValueError, "the seed window must have the shape (1, steps, features)");
    const std::int64_t T = w.shape(1), F = w.shape(2);
    // Zero or negative requests still run one pass, so the result has at least one row.
    steps = std::max<std::int64_t>(steps, 1);
    // A private copy of the window that grows with every pass. The caller's array is not changed.
    std::vector<float> seq(w.data(), w.data() + w.size());
    std::vector<float> out;
    locked(held, [&](zn::Network &net) {
        out.reserve(static_cast<std::size_t>(steps * F));
        for (std::int64_t k = 0; k < steps; ++k) {
            // Polled in every pass, because the whole forecast runs inside one locked call.
            zp::check_interrupt();
            zn::Input in;
            in.shape = {1, T, F};
            // Points at the last T * F values and is worked out anew in each pass, since the
            // insert below may move the vector's memory.
            in.data = seq.data() + (seq.size() - static_cast<std::size_t>(T * F));
            // Asks for the main output of the last layer, with a batch of one.
            zn::Array a = net.predict(in, net.layers().size() - 1, 0, 1);
            // The output is fed back as input rows, so it has to consist of whole rows of F
            // values. A plain C++ exception is thrown because Python's API must not be used here
            // without the GIL.
            if (a.values.empty() || a.values.size() % static_cast<std::size_t>(F) != 0)
                throw std::invalid_argument("the network's output does not split into rows of " +
                                            std::to_string(F) + " values");
            // With T = 3, F = 2 and an output of two rows, the sequence grows from 3 rows to 5 and
            // the next window is rows 2 to 4. Only the last of the two output rows joins the
            // forecasts.
            seq.insert(seq.end(), a.values.begin(), a.values.end());
            out.insert(out.end(), a.values.end() - F, a.values.end());
        }
    });
    py::array_t<float> result({static_cast<py::ssize_t>(steps), static_cast<py::ssize_t>(F)});
    std::copy(out.begin(), out.end(), result.mutable_data());
    return result;
}

void network_save(py::object self, py::object path) {
    HeldPtr held = held_of(self);
    // The complete state is in memory before the file is touched, so a failure while collecting it
    // leaves an existing file as it was.
    py::bytes data(locked(held, [](zn::Network &net) { return net.state(); }));
    zp::write_replacing(path, [&](py::handle raw) { raw.attr("write")(data); });
}

// A layer description for stored settings (the kinds a file can hold).
py::object layer_of(const zn::LayerSettings &s) {
    py::module_ nn = zentra::py::import_module("zentra_ts_libs._nn");
    auto shape = [](const std::vector<std::int64_t> &v) {
        py::list l;
        // A negative size is a free axis and becomes None again.
        for (auto d : v) l.append(d < 0 ? py::object(py::none()) : py::object(py::int_(d)));
        return py::tuple(l);
    };
    // Shared by the plain LSTM and by Bidirectional, which needs a complete LSTM to wrap.
    auto lstm = [&](bool seq) {
        return nn.attr("LSTM")(s.units, py::arg("return_sequences") = seq, py::arg("dropout") = s.dropout,
                               py::arg("recurrent_dropout") = s.recurrent_dropout);
    };
    if (s.kind == "input") return nn.attr("InputLayer")(shape(s.shape), py::arg("dtype") = s.dtype);
    if (s.kind == "dense") return nn.attr("Dense")(s.units, py::arg("activation") = s.activation);
    if (s.kind == "dropout") return nn.attr("Dropout")(s.rate);
    if (s.kind == "spatial_dropout1d") return nn.attr("SpatialDropout1D")(s.rate);
    // The embedding's output width travels in `units`, as its _settings put it there. input_length
    // is not among the settings and takes its default.
    if (s.kind == "embedding")
        return nn.attr("Embedding")(s.input_dim, s.units, py::arg("mask_zero") = s.mask_zero);
    if (s.kind == "lstm") return lstm(s.return_sequences);
    if (s.kind == "bidirectional") return nn.attr("Bidirectional")(lstm(s.return_sequences));
    if (s.kind == "reshape") return nn.attr("Reshape")(shape(s.shape));
    if (s.kind == "activation") return nn.attr("Activation")(s.activation);
    // Reached by kinds with no case above, such as the attention kinds that layer_forward knows.
    zp::raise(PyExc_ValueError, "the network file holds a layer of kind '" + s.kind + "', which files cannot hold");
}

// A network read from a file of Network.save: the layer list is parsed bounds-checked, the
// network built from it, and the rest of the state restored (nothing of the file runs).
py::object network_load(py::object path) {
    zp::read_index_first(path);  // open() takes a Ctrl-C in a file number's __index__ for "not a path"
    py::object f = zentra::py::import_module("io").attr("open")(path, "rb");
    py::object data;
    // The file is closed whether or not the read succeeds, and the original exception is passed
    // on.
    try {
        data = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    const std::string bytes = py::cast<std::string>(data);
    std::vector<zn::LayerSettings> settings;
    // A first pass over the bytes that extracts just the layer list. The network must exist before
    // load_state can put the rest of the state into it.
    try {
        zn::StateReader r(bytes);
        std::uint16_t version = 0;
        settings = zn::read_state_layers(r, version);
    } catch (const std::invalid_argument &e) {
        zp::raise(PyExc_ValueError, std::string("not a network file: ") + e.what());
    }
    // The emptiness test has to come first, as settings[0] would be out of range otherwise. The
    // code below treats entry 0 as the input and the others as layers.
    if (settings.empty() || settings[0].kind != "input")
        zp::raise(PyExc_ValueError, "not a network file: its layers do not start with the input");
    py::object cls = zentra::py::import_module("zentra_ts_libs._nn").attr("Network");
    // Creates the object without running __init__, which would draw a seed and want a layer list.
    // All attributes that __init__ normally sets are therefore filled in by hand below.
    py::object self = cls.attr("__new__")(cls);
    py::list layers;
    for (std::size_t i = 1; i < settings.size(); ++i) layers.append(layer_of(settings[i]));
    // The input goes to "_input" and not into "_layers"; build puts it in front again, and
    // built_index shifts positions to match.
    self.attr("_input") = layer_of(settings[0]);
    self.attr("_layers") = layers;
    // Any seed will do, because load_state replaces the weights drawn from it.
    self.attr("seed") = py::int_(0);
    self.attr("history") = py::none();
    self.attr("_compiled") = py::none();
    auto held = std::make_shared<Held>();
    // The order matters: create the network from the attributes, load the state into it, and
    // publish the capsule last.
    held->net = build(self);
    locked(held, [&](zn::Network &n) { n.load_state(bytes); });
    self.attr("_network") = zp::network_capsule<zn::Network>(std::move(held), kCapsule);
    return self;
}

py::dict network_getstate(py::object self) {
    // A shallow copy, so replacing "_network" below does not touch the live object. PyDict_Copy
    // returns a new reference or null, hence the steal and the check.
    py::dict state = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
    if (!state) throw py::error_already_set();
    // A network that is not built has no "_network" entry, and __setstate__ recognises it by that.
    if (!is_built(self)) return state;
    HeldPtr held = held_of(self);
    // The capsule wraps a native pointer that cannot be pickled, so bytes take its place under the
    // same key.
    state["_network"] = py::bytes(locked(held, [](zn::Network &net) { return net.state(); }));
    return state;
}

void network_setstate(py::object self, py::dict state) {
    if (!state.contains("_network")) {  // not built yet
        py::object d = self.attr("__dict__");
        for (auto item : state) d[item.first] = item.second;
        return;
    }
    // Checked before any attribute is written, so a state of the wrong type leaves the object
    // unchanged.
    if (!py::isinstance<py::bytes>(state["_network"]))
        zp::raise(PyExc_TypeError, "the network state must hold its bytes under '_network'");
    py::object d = self.attr("__dict__");
    // The ordinary attributes go in first because build reads the layers, the input and the seed
    // from the object. "_network" is skipped, since the bytes must not pass for a capsule.
    for (auto item : state)
        if (py::cast<std::string>(py::str(item.first)) != "_network") d[item.first] = item.second;
    const std::string bytes = py::cast<std::string>(state["_network"]);
    auto held = std::make_shared<Held>();
    held->net = build(self);
    // Replaces the freshly drawn weights with the pickled state; the capsule is stored after this
    // has succeeded.
    locked(held, [&](zn::Network &net) { net.load_state(bytes); });
    d["_network"] = zp::network_capsule<zn::Network>(std::move(held), kCapsule);
}

// Registers the class and binds its methods to the functions above. Small accessors are written as
// lambdas in place.
void define_network(py::module_ &m) {
    zp::ClassBuilder c(m, "Network", {},
                       "An ordered list of layers on LibTorch, the first the input (`Input(shape=...)`), or without "
                       "one: then the first fit, predict or evaluate builds it for the input's feature width (the "
                       "step axis stays free) and `layers` holds the given layers only; each layer "
                       "reads the output of the one before it and the mask that travels with it. Its weights, "
                       "dropout masks and batch orders come from a generator of its own seeded with `seed` "
                       "(None: a number drawn from numpy's global generator, so numpy.random.seed makes runs "
                       "repeatable). Trains with the optimizer set by `compile`; predicts in evaluation "
                       "mode; pickles and deep-copies with its weights, optimizer and generator state.");
    c.def("__init__", "(self, layers, seed=None)", network_init, "Builds the network of `layers` with new weights.");
    // Returns a new list each time, so appending to it does not change the network.
    c.property(
        "layers", [](py::object self) { return py::list(self.attr("_layers")); }, "The layers, input first.");
    c.def("compile", "(self, loss='mse', optimizer='adam', learning_rate=None, metrics=None)", network_compile,
          "Sets the loss (\"mse\", \"sparse_categorical_crossentropy\", \"categorical_crossentropy\" (over the last "
          "axis) or \"binary_crossentropy\"), the metrics (None or [\"accuracy\"]: binary accuracy at 0.5 under "
          "binary cross-entropy, arg-max accuracy under the categorical losses) and a new "
          "optimizer: \"adam\" (beta 0.9 / 0.999, epsilon 1e-7), \"sgd\", \"rmsprop\" (alpha 0.99) or "
          "\"adagrad\", PyTorch's updates; `learning_rate` None: 0.001 (adam, rmsprop) or 0.01 (sgd, adagrad).");
    c.def("fit",
          "(self, x, y=None, batch_size=32, epochs=1, shuffle=True, verbose=0, patience=None, min_delta=0.0)",
          network_fit,
          "Trains for `epochs` passes over the rows `x` with targets `y` in batches of `batch_size` (None: 32; 0: "
          "batches of one row), in a new random order each epoch when `shuffle`; with `y` None, `x` is a "
          "re-iterable of (rows, targets) batches, taken in their order. With `patience`, training stops when the "
          "epoch loss has not fallen by more than `min_delta` below its best for that many epochs. Prints one "
          "line per epoch when `verbose`. A loss that is not finite raises FloatingPointError naming the epoch. "
          "Returns (and keeps as `history`) {'loss': [epoch losses]}.");
    // Reads output 0 of layer -1, the last one, without a mask. A network that is not built yet is
    // built by this call.
    c.def(
        "predict", "(self, x, batch_size=32)",
        [](py::object self, py::object x, py::object batch_size) {
            return read_layer("Network.predict", self, -1, x, 0, batch_size, py::none());
        },
        "The network's output for the rows `x`, in evaluation mode, computed in batches of `batch_size`.");
    c.def("evaluate", "(self, x, y, batch_size=32)", network_evaluate,
          "The compiled loss on the rows `x` with targets `y` in evaluation mode (batches of `batch_size`), or "
          "[loss, metric values...] when metrics were compiled.");
    c.def("save", "(self, path)", network_save,
          "Writes the whole network (layers, weights, loss, metrics, optimizer and generator state) to the file "
          "`path` in the versioned network format: a temporary file beside it, renamed over it when complete.");
    c.def("_roll_forward", "(self, window, steps)", network_roll_forward,
          "(steps, F) float32 forecasts (at least one): the window (1, T, F) is predicted, its output rows "
          "appended to the sequence and the window moved to the sequence's last T rows; each pass gives its "
          "last output row. Runs without the GIL.");
    c.def("read_out", "(self, layer, x, output=1, batch_size=32, mask=None)", network_read,
          "Output `output` (0 the main one, 1 the attention weights) of the layer at position `layer` of "
          "`layers` for the rows `x`, in evaluation mode; `mask` (batch, steps) marks the steps that take part.");
    c.def(
        "count_params", "(self)",
        [](py::object self) { return held_of(self)->net->count_params(); }, "The number of weights.");
    c.def(
        "get_weights", "(self)",
        [](py::object self) {
            HeldPtr held = held_of(self);
            // The weights are collected under the lock, and the NumPy arrays are made afterwards
            // with the GIL held.
            std::vector<zn::Array> w = locked(held, [](zn::Network &net) { return net.weights(); });
            py::list out;
            for (const auto &a : w) out.append(to_numpy(a));
            return out;
        },
        "The weights as float32 arrays, layer by layer (dense: kernel (in, out), bias; embedding (vocabulary, "
        "width); LSTM: kernel (in, 4u), recurrent kernel (u, 4u), bias, gates input, forget, cell, output; "
        "bidirectional: forward then backward; additive attention: W kernel, W bias, V kernel, V bias; "
        "weighted attention: w (d, 1)).");
    c.def(
        "set_weights", "(self, weights)",
        [](py::object self, py::object weights) {
            std::vector<zn::Array> w;
            // Numbers the arrays, so that an error can name the element of the list it concerns.
            long i = 0;
            for (py::handle a : weights)
                w.push_back(from_numpy(a, zp::Where::argument("Network.set_weights", "weights").element(i++)));
            // All arrays have been converted by now, so one bad entry raises before any weight is
            // replaced.
            HeldPtr held = held_of(self);
            locked(held, [&](zn::Network &net) { net.set_weights(w); });
        },
        "Replaces the weights (the order and shapes of get_weights).");
    c.def("_gradients", "(self, x, y)", network_gradients,
          "(loss, gradients): the compiled loss on the rows `x` with targets `y` in evaluation mode and its "
          "gradients in the order of get_weights.");
    c.def("__getstate__", "(self)", network_getstate, "The attributes, with the network state as bytes.");
    c.def("__setstate__", "(self, state)", network_setstate, "Restores a pickled network.");
    c.finish();
}

// ---------------------------------------------------------------- layers

// A layer's one-layer network, built at its first call from the input's shape: the step
// axis of 3-D inputs and of id rows stays free, the feature width is fixed.
py::object layer_build(py::object self, py::object input_shape) {
    py::module_ nn = zentra::py::import_module("zentra_ts_libs._nn");
    py::list shape;
    py::tuple full(input_shape);
    const std::string dtype = py::cast<std::string>(kInputDtype(self));
    // Follows the same rule as ensure_built: the batch axis is dropped, and the step axis is freed
    // for inputs with three or more axes and for id rows. (32, 10, 4) becomes (None, 4).
    for (std::size_t i = 1; i < full.size(); ++i)
        shape.append(i == 1 && (full.size() >= 3 || dtype == "int64") ? py::none() : py::object(full[i]));
    py::object input = nn.attr("InputLayer")(py::tuple(shape), py::arg("dtype") = dtype);
    // the network holds a copy of the settings, not the layer itself, so the two pickle
    // without a reference cycle
    py::list layers;
    layers.append(input);
    // On the first build the copy is taken before "_network" and "built" are set below, so it does
    // not refer back to the network that holds it.
    layers.append(zentra::py::import_module("copy").attr("copy")(self));
    self.attr("_network") = nn.attr("Network")(layers);
    // Set last, so a build that raises leaves the layer unbuilt and the next call tries again.
    self.attr("built") = py::bool_(true);
    return py::none();
}

py::tuple layer_forward(py::object self, py::object inputs, py::object mask) {
    py::object a = zp::np().attr("asarray")(inputs);
    // Goes through the Python attribute, so a subclass with its own `build` is respected. It runs
    // on the first call alone and takes the shape from that input.
    if (!zp::py_truth(self.attr("built"))) self.attr("build")(a.attr("shape"));
    py::object net = self.attr("_network");
    // The layer's own network is the input at 0 and the layer at 1. It was given its input
    // explicitly, so built_index adds nothing. The batch size 1 << 30 (1073741824) keeps ordinary
    // inputs in a single batch.
    py::array main = read_layer("Layer._forward", net, 1, a, 0, py::int_(1 << 30), mask);
    py::object second = py::none();
    HeldPtr held = held_of(net);
    const std::string kind = held->net->layers()[1].kind;
    // These two kinds also have output 1, which takes a second run over the same input. Other
    // kinds return None as their second value.
    if (kind == "additive_attention" || kind == "weighted_attention")
        second = read_layer("Layer._forward", net, 1, a, 1, py::int_(1 << 30), mask);
    return py::make_tuple(main, second);
}

// A short way for the _settings lambdas to build a dictionary; the keys must be the ones
// settings_of looks up.
py::object settings_dict(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (const auto &[k, v] : items) d[k] = v;
    return d;
}

// Makes one layer class from three callables: `init` stores the constructor arguments, `cfg` gives
// the settings for the native build, and `config` adds entries to get_config. The lambdas capture
// them by value, because the class lives on after this function has returned.
py::object make_layer_class(py::module_ &m, py::object base, const char *name, const char *init_sig,
                            std::function<void(zp::Args &)> init, std::function<py::object(py::object)> cfg,
                            std::function<void(py::object, py::dict)> config, const std::string &doc) {
    zp::ClassBuilder c(m, name, {base}, doc);
    c.def("__init__", init_sig, [init](zp::Args &a) { init(a); }, "Stores the settings.");
    c.def("_settings", "(self)", [cfg](py::object self) { return cfg(self); }, "The settings the network builds from.");
    c.def(
        "get_config", "(self)",
        [config](py::object self) {
            py::dict d = layer_config(self);
            // A py::dict is a reference to the same Python dictionary, so what `config` writes
            // into its parameter shows up in d.
            config(self, d);
            return d;
        },
        "The base configuration with this layer's settings.");
    return c.finish();
}

// Calls Layer.__init__ explicitly with the new object, as super().__init__ would in Python. The
// keywords a layer kind does not name itself end up here, so an unknown one is refused by that
// signature.
void base_init(zp::Args &a, py::dict kwargs) {
    py::object init = zentra::py::import_module("zentra_ts_libs._nn").attr("Layer").attr("__init__");
    init(a.self(), **kwargs);
}

// Accepts any iterable of sizes and keeps None entries, which settings_of later turns into -1.
py::list shape_list(py::object shape) {
    py::list out;
    for (py::handle d : shape) out.append(d);
    return out;
}

// Layer is finished first because the other classes take it as their base.
void define_layers(py::module_ &m) {
    zp::ClassBuilder base(m, "Layer", {},
                          "A layer: a description of settings that a Network builds, callable on arrays too (its "
                          "first call builds its own weights and fixes the feature width). `name`, `trainable` "
                          "and `dtype` are the base settings every layer accepts as keywords.");
    base.def("__init__", "(self, trainable=True, name=None, dtype=None)", layer_init, "Stores the base settings.");
    base.def("get_config", "(self)", layer_config, "The base settings: name, trainable, dtype.");
    base.def(kSettings);
    base.def(kInputDtype);
    base.def("build", "(self, input_shape)", layer_build,
             "Creates the layer's weights for inputs of `input_shape` (batch first).");
    base.def(kForward);
    base.def(
        "call", "(self, inputs, mask=None)",
        [](py::object self, py::object inputs, py::object mask) {
            // _forward returns two outputs, and `call` passes on just the main one.
            py::tuple both = kForward(self, inputs, mask);
            py::object main = both[0];
            return main;
        },
        "The layer's output on the array `inputs` (evaluation mode); `mask` (batch, steps) marks the steps "
        "that take part.");
    base.def(
        "__call__", "(self, inputs, mask=None)",
        [](py::object self, py::object inputs, py::object mask) {
            // Goes through the Python attribute, so a subclass that redefines `call` changes this
            // operator too.
            return self.attr("call")(inputs, py::arg("mask") = mask);
        },
        "The same as `call`.");
    base.def(
        "get_weights", "(self)",
        [](py::object self) -> py::object {
            // An unbuilt layer has no weights to read, and answering here means that layer_network
            // does not raise in the next step.
            if (!zp::py_truth(self.attr("built"))) return py::list();
            return layer_network(self, "").attr("get_weights")();
        },
        "The layer's own weights (empty before it is built).");
    base.def(
        "set_weights", "(self, weights)",
        [](py::object self, py::object weights) {
            layer_network(self, "setting its weights").attr("set_weights")(weights);
        },
        "Replaces the layer's own weights.");
    py::object layer = base.finish();

    make_layer_class(
        m, layer, "InputLayer", "(self, shape, dtype='float32', **kwargs)",
        [](zp::Args &a) {
            py::dict kw = a.var_kwargs();
            // dtype is a named parameter of this class and so is not among the extra keywords; it
            // is put back for the base initialiser to store.
            kw["dtype"] = a["dtype"];
            base_init(a, kw);
            a.self().attr("shape") = py::tuple(shape_list(a["shape"]));
        },
        [](py::object self) {
            return settings_dict({{"kind", py::str("input")}, {"shape", shape_list(self.attr("shape"))},
                              {"dtype", self.attr("dtype")}});
        },
        [](py::object self, py::dict d) { d["shape"] = self.attr("shape"); },
        "The input of a network: `shape` per sample (None for a free length), `dtype` \"float32\" or \"int64\" "
        "(id rows).");
    zp::def(
        m, "Input", "(shape, dtype='float32')",
        [](py::object shape, py::object dtype) {
            // The class is looked up when the function is called, not while the module is still
            // being set up.
            return zentra::py::import_module("zentra_ts_libs._nn").attr("InputLayer")(shape, py::arg("dtype") = dtype);
        },
        "A network input of `shape` per sample.");

    make_layer_class(
        m, layer, "Dense", "(self, units, activation='linear', **kwargs)",
        [](zp::Args &a) {
            base_init(a, a.var_kwargs());
            a.self().attr("units") = a["units"];
            // None means no activation and is stored as "linear", so settings and configuration
            // hold a name.
            a.self().attr("activation") = a["activation"].is_none() ? py::str("linear") : a["activation"];
        },
        [](py::object self) {
            return settings_dict({{"kind", py::str("dense")}, {"units", self.attr("units")},
                              {"activation", self.attr("activation")}});
        },
        [](py::object self, py::dict d) {
            d["units"] = self.attr("units");
            d["activation"] = self.attr("activation");
        },
        "A dense layer of `units` outputs (per step of 3-D inputs): Glorot-uniform kernel, zero bias, "
        "`activation` \"linear\", \"relu\", \"sigmoid\", \"tanh\" or \"softmax\".");

    for (const char *name : {"Dropout", "SpatialDropout1D"}) {
        // The two classes differ in kind name and help text alone. The flag is captured by value
        // because the lambdas outlive this pass of the loop.
        const bool spatial = std::string(name) == "SpatialDropout1D";
        make_layer_class(
            m, layer, name, "(self, rate, **kwargs)",
            [](zp::Args &a) {
                base_init(a, a.var_kwargs());
                a.self().attr("rate") = a["rate"];
            },
            [spatial](py::object self) {
                return settings_dict({{"kind", py::str(spatial ? "spatial_dropout1d" : "dropout")},
                                  {"rate", self.attr("rate")}});
            },
            [](py::object self, py::dict d) { d["rate"] = self.attr("rate"); },
            spatial ? "Drops whole feature channels of a sample with probability `rate` in training (3-D inputs)."
                    : "Drops values with probability `rate` in training (the others scaled by 1 / (1 - rate)).");
    }

    py::object emb = make_layer_class(
        m, layer, "Embedding", "(self, input_dim, output_dim, input_length=None, mask_zero=False, **kwargs)",
        [](zp::Args &a) {
            base_init(a, a.var_kwargs());
            // Attribute names equal the parameter names, so one list serves the constructor and,
            // in the same form, get_config.
            for (const char *k : {"input_dim", "output_dim", "input_length", "mask_zero"}) a.self().attr(k) = a[k];
        },
        [](py::object self) {
            // output_dim is handed over as "units", the key under which settings_of reads a
            // layer's width.
            return settings_dict({{"kind", py::str("embedding")}, {"input_dim", self.attr("input_dim")},
                              {"units", self.attr("output_dim")}, {"mask_zero", self.attr("mask_zero")}});
        },
        [](py::object self, py::dict d) {
            for (const char *k : {"input_dim", "output_dim", "input_length", "mask_zero"}) d[k] = self.attr(k);
        },
        "Rows of ids in [0, input_dim) as vectors of `output_dim` values (uniform in [-0.05, 0.05] at first); "
        "with `mask_zero` the steps holding 0 are masked for the layers after it. `input_length` is kept.");
    // Replaces the base method once the class is finished, so networks that start with an
    // embedding get an int64 input.
    emb.attr("_input_dtype") =
        zp::function(m, "_input_dtype", "(self)", [](py::object) { return py::str("int64"); }, "Id rows.", {},
                     "Embedding._input_dtype");

    make_layer_class(
        m, layer, "LSTM", "(self, units, return_sequences=False, dropout=0.0, recurrent_dropout=0.0, **kwargs)",
        [](zp::Args &a) {
            base_init(a, a.var_kwargs());
            // The settings are stored as given; settings_of converts them to numbers and flags
            // when a network is built.
            for (const char *k : {"units", "return_sequences", "dropout", "recurrent_dropout"}) a.self().attr(k) = a[k];
        },
        [](py::object self) {
            return settings_dict({{"kind", py::str("lstm")}, {"units", self.attr("units")},
                              {"return_sequences", self.attr("return_sequences")},
                              {"dropout", self.attr("dropout")},
                              {"recurrent_dropout", self.attr("recurrent_dropout")}});
        },
        [](py::object self, py::dict d) {
            for (const char *k : {"units", "return_sequences", "dropout", "recurrent_dropout"}) d[k] = self.attr(k);
        },
        "An LSTM of `units` units over 3-D inputs: Glorot-uniform kernel, orthogonal recurrent kernel, zero bias "
        "with forget-gate bias 1. Under a mask, masked steps carry the state over and output zeros (a mask "
        "that keeps a leading run of steps runs as packed sequences). Returns every step's output with "
        "`return_sequences`, else the last state. In training, `dropout` of the inputs and "
        "`recurrent_dropout` of the state are dropped, one mask per sequence reused over its steps (a non-zero "
        "recurrent dropout runs a step loop instead of the fused LSTM).");

    make_layer_class(
        m, layer, "Bidirectional", "(self, layer, **kwargs)",
        [](zp::Args &a) {
            py::object inner = a["layer"];
            py::object lstm = zentra::py::import_module("zentra_ts_libs._nn").attr("LSTM");
            // The settings below are read from the wrapped layer's LSTM attributes, so another
            // kind of layer is refused at construction. Subclasses of LSTM pass.
            if (!py::isinstance(inner, lstm))
                zp::raise(PyExc_TypeError, "Bidirectional wraps an LSTM, got " +
                                               py::cast<std::string>(py::type::of(inner).attr("__name__")));
            base_init(a, a.var_kwargs());
            a.self().attr("layer") = inner;
        },
        [](py::object self) {
            // The wrapped layer is read at build time, so changes made to it before then still
            // count. The two dropout rates fall back to 0.0 if its dictionary lacks them.
            py::object inner = self.attr("layer");
            return settings_dict({{"kind", py::str("bidirectional")}, {"units", inner.attr("units")},
                              {"return_sequences", inner.attr("return_sequences")},
                              {"dropout", inner.attr("__dict__").attr("get")("dropout", 0.0)},
                              {"recurrent_dropout", inner.attr("__dict__").attr("get")("recurrent_dropout", 0.0)}});
        },
        [](py::object self, py::dict d) { d["layer"] = self.attr("layer").attr("get_config")(); },
        "Two copies of the wrapped LSTM, one reading the steps backwards; their outputs concatenated (forward "
        "first).");

    make_layer_class(
        m, layer, "Reshape", "(self, target_shape, **kwargs)",
        [](zp::Args &a) {
            base_init(a, a.var_kwargs());
            a.self().attr("target_shape") = py::tuple(shape_list(a["target_shape"]));
        },
        [](py::object self) {
            // The target shape travels under "shape", the same key an input uses, and there None
            // becomes -1.
            return settings_dict({{"kind", py::str("reshape")}, {"shape", shape_list(self.attr("target_shape"))}});
        },
        [](py::object self, py::dict d) { d["target_shape"] = self.attr("target_shape"); },
        "Reshapes every sample to `target_shape`.");

    make_layer_class(
        m, layer, "Activation", "(self, activation, **kwargs)",
        [](zp::Args &a) {
            base_init(a, a.var_kwargs());
            // Unlike Dense, None is kept as it is; settings_of then leaves the native default in
            // place.
            a.self().attr("activation") = a["activation"];
        },
        [](py::object self) {
            return settings_dict({{"kind", py::str("activation")}, {"activation", self.attr("activation")}});
        },
        [](py::object self, py::dict d) { d["activation"] = self.attr("activation"); },
        "Applies `activation` (\"linear\", \"relu\", \"sigmoid\", \"tanh\", or \"softmax\" over the last axis).");

    zp::def(m, "load_network", "(path)", network_load,
            "The network a Network.save wrote to `path`, ready to predict, evaluate or train on. The file is "
            "parsed with bounds checks and runs no code; a truncated or foreign file raises ValueError.");

    zp::def(
        m, "pad_sequences", "(sequences, padding='post', value=0)",
        [](py::object sequences, std::string padding, std::int64_t value) {
            if (padding != "post" && padding != "pre")
                zp::raise(PyExc_ValueError, "padding must be 'post' or 'pre', got '" + padding + "'");
            std::vector<std::vector<std::int64_t>> rows;
            // Grows to the longest row. Without any sequences it stays 0 and the result has shape
            // (0, 0).
            std::size_t width = 0;
            for (py::handle s : sequences) {
                std::vector<std::int64_t> row;
                // Converted to C++ integers first, because the output cannot be allocated until
                // the longest row is known.
                for (py::handle v : s) row.push_back(zp::as_integer(v, "sequences"));
                width = std::max(width, row.size());
                rows.push_back(std::move(row));
            }
            py::array_t<std::int32_t> out({static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(width)});
            std::int32_t *p = out.mutable_data();
            for (const auto &row : rows) {
                // For rows of lengths 3 and 1 the second has pad = 2: [4] becomes 4, 0, 0 with
                // "post" and 0, 0, 4 with "pre".
                const std::size_t pad = width - row.size();
                // Just one of the two padding loops runs per row, so each row writes exactly
                // `width` values and p ends at the start of the next.
                std::size_t k = 0;
                if (padding == "pre")
                    for (; k < pad; ++k) *p++ = static_cast<std::int32_t>(value);
                // Ids have to fit into 32 bits, since the cast keeps the low half of the value.
                for (auto v : row) *p++ = static_cast<std::int32_t>(v);
                if (padding == "post")
                    for (; k < pad; ++k) *p++ = static_cast<std::int32_t>(value);
            }
            return out;
        },
        "The id sequences as one int32 array of rows as long as the longest one, `value` appended after "
        "(\"post\") or put before (\"pre\") the ids of the shorter ones; nothing is cut.");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The neural component layer: layers and networks on LibTorch (loaded at the first network).";
    // Both calls only register classes and functions. Layers and Network look each other up
    // through the module when they are used, not while it is being filled.
    define_layers(m);
    define_network(m);
}
