// The sequence, convolutional and variational autoencoders of the window detectors.
//
// Each one standardises its training samples per feature, sizes its network from the data at
// `fit` (`input_dimension` is kept as given and not read), and keeps its weights in the
// instance state, so it pickles and deep-copies. `predict` gives the reconstruction in the
// input's shape. A network's seed is drawn from numpy's global generator at every fit.
//
// Samples: a 3-D array is (samples, window steps, features); a 2-D array is one flat row per
// sample, which the sequence networks read as steps of one feature and the variational one as
// its inputs.

#include <cmath>
#include <string>
#include <vector>

#include "zentra/nn/window_autoencoders.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/package_library.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::autoencoder;

namespace {

// Three detectors share one preparation: the input becomes a finite 3-D array, is standardised per
// feature, and the network's output is scaled back and folded into the input's shape. The
// convolutional and variational ones run through `torch_fit` and `torch_predict`, which a small
// descriptor steers and which call two library functions with the GIL released. The sequence one
// builds a network object from the package's `_nn` module and keeps that object. Fitting leaves
// means, scales and window sizes on the instance, and prediction checks new input against them
// first.
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

struct WindowLibrary {
    za::TrainWindowNet train = nullptr;
    za::RunWindowNet run = nullptr;
};

constinit const zp::LibrarySymbol<za::TrainWindowNet> kTrainWindow{za::kWindowAutoencoderLibrary,
                                                                    za::kTrainWindowSymbol, "autoencoder"};
constinit const zp::LibrarySymbol<za::RunWindowNet> kRunWindow{za::kWindowAutoencoderLibrary, za::kRunWindowSymbol,
                                                                "autoencoder"};

// Both functions are looked up together, although `torch_fit` uses only `train` and
// `torch_predict` only `run`.
WindowLibrary window_library() { return WindowLibrary{kTrainWindow(), kRunWindow()}; }

// The samples as float64 (samples, steps, features); a 2-D array gives steps of one feature.
zp::f64_array samples_of(py::object X, const std::string &cls, const char *fn) {
    zp::f64_array a = zp::as_f64(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X);
    // A (50, 10) array becomes (50, 10, 1): ten steps of one feature.
    if (a.ndim() == 2) a = zp::as_f64(a.attr("reshape")(a.shape(0), a.shape(1), 1));
    if (a.ndim() != 3)
        zp::raise(PyExc_ValueError, cls + "." + fn + "(): X must be a 2-D or 3-D array of windows, got " +
                                        std::to_string(a.ndim()) + " dimension(s)");
    // This also applies to prediction, so an empty batch raises instead of giving an empty result.
    if (a.shape(0) < 1) zp::raise(PyExc_ValueError, cls + "." + fn + "(): X has no samples");
    // A single NaN or infinity would spoil the mean of its feature and, through it, the
    // standardised values of that feature in every sample.
    for (py::ssize_t i = 0; i < a.size(); ++i)
        if (!std::isfinite(a.data()[i]))
            zp::raise(PyExc_ValueError, cls + "." + fn + "(): X holds NaN or infinite values");
    return a;
}

std::int64_t positive(py::object self, const std::string &cls, const char *name) {
    const auto v = zp::read_param<std::int64_t>(self, name);
    if (v < 1)
        zp::raise(PyExc_ValueError, "The '" + std::string(name) + "' parameter of " + cls +
                                        " must be at least 1. Got " + std::to_string(v) + " instead.");
    return v;
}

// Each call takes one draw from numpy's global state, so it needs the GIL, and repeated fits get
// new seeds unless the caller seeds numpy again.
std::uint64_t numpy_seed() {
    return zp::lib::numpy_random().attr("randint")(0, 2147483647L).cast<std::uint64_t>();
}

// Per-feature mean and scale over every sample and step (a zero spread scales by 1).
void feature_scaling(const zp::f64_array &a, zp::f64_array &mean, zp::f64_array &scale) {
    // Samples and steps are pooled: a (50, 10, 2) array gives 500 rows for each of 2 features.
    // Variational input has one step, so there each position in the window gets its own mean and
    // scale.
    const py::ssize_t rows = a.shape(0) * a.shape(1), f = a.shape(2);
    for (py::ssize_t j = 0; j < f; ++j) {
        double s = 0, ss = 0;
        for (py::ssize_t i = 0; i < rows; ++i) s += a.data()[i * f + j];
        const double m = s / static_cast<double>(rows);
        for (py::ssize_t i = 0; i < rows; ++i) ss += (a.data()[i * f + j] - m) * (a.data()[i * f + j] - m);
        const double sd = std::sqrt(ss / static_cast<double>(rows));
        mean.mutable_data()[j] = m;
        // A constant feature would otherwise lead to 0/0 in `standardised`.
        scale.mutable_data()[j] = sd > 0 ? sd : 1.0;
    }
}

// Features are the last axis, so `i % f` finds the feature of flat index i: with f = 2, index 5
// belongs to feature 1. It works on raw buffers and makes no Python calls, which lets `torch_fit`
// and `torch_predict` run it with the GIL released.
std::vector<float> standardised(const zp::f64_array &a, const zp::f64_array &mean, const zp::f64_array &scale) {
    const py::ssize_t f = a.shape(a.ndim() - 1), total = a.size();
    std::vector<float> z(static_cast<std::size_t>(total));
    for (py::ssize_t i = 0; i < total; ++i)
        z[static_cast<std::size_t>(i)] = static_cast<float>((a.data()[i] - mean.data()[i % f]) / scale.data()[i % f]);
    return z;
}

// Inverse of `standardised`. The last entry of `shape` must be the feature count, and `z` must
// hold as many floats as the shape multiplies out to. It creates a numpy array, so the GIL must be
// held.
zp::f64_array restored(const float *z, std::vector<py::ssize_t> shape, const zp::f64_array &mean,
                       const zp::f64_array &scale) {
    zp::f64_array out = zp::new_f64(shape);
    const py::ssize_t f = shape.back(), total = out.size();
    for (py::ssize_t i = 0; i < total; ++i) out.mutable_data()[i] = z[i] * scale.data()[i % f] + mean.data()[i % f];
    return out;
}

// Compares the layout the network sees, not the caller's. For the variational network that is one
// step of all the values, so a model fitted on 10 x 2 windows also accepts flat rows of 20.
void check_width(py::object self, const std::string &cls, py::ssize_t steps, py::ssize_t features) {
    const auto s = py::int_(self.attr("n_steps_")).cast<py::ssize_t>();
    const auto f = py::int_(self.attr("n_features_")).cast<py::ssize_t>();
    if (s != steps || f != features)
        zp::raise(PyExc_ValueError, "X has windows of " + std::to_string(steps) + " x " + std::to_string(features) +
                                        ", but " + cls + " was fitted on windows of " + std::to_string(s) + " x " +
                                        std::to_string(f));
}

// ------------------------------------------------------------------ torch networks

struct TorchNet {
    const char *cls;
    za::WindowNet kind;
    const char *units_param;  // nullptr: fixed units (the convolutional network)
};

const TorchNet kConv{"CNNAutoEncoder", za::WindowNet::conv, nullptr};
const TorchNet kVae{"DNNVariationalAutoEncoder", za::WindowNet::variational, "generator_dimension"};

// The training samples in the network's layout: conv (n, steps, features); variational flat rows.
zp::f64_array net_input(const TorchNet &net, py::object X, const char *fn) {
    zp::f64_array a = samples_of(X, net.cls, fn);
    // A (50, 10, 2) array becomes (50, 1, 20), so the shared code sees one step of 20 features.
    if (net.kind == za::WindowNet::variational) a = zp::as_f64(a.attr("reshape")(a.shape(0), 1, -1));
    return a;
}

// Input and parameters are checked before the seed is drawn, so a call refused by those checks
// leaves numpy's generator where it was. Attributes are set last, so a failed training does not
// replace an earlier fit.
py::object torch_fit(const TorchNet &net, py::object self, py::object X) {
    zp::f64_array a = net_input(net, X, "fit");
    const py::ssize_t n = a.shape(0), steps = a.shape(1), f = a.shape(2);
    // The length is halved twice and doubled twice on the way back: 20 steps go 20, 10, 5, 10, 20.
    // A window of 10 would reach 5 and could not be halved evenly again.
    if (net.kind == za::WindowNet::conv && !za::conv_window_fits(steps))
        zp::raise(PyExc_ValueError, std::string(net.cls) + ".fit(): the window length must be a positive multiple of "
                                                           "4, got " + std::to_string(steps));
    const std::int64_t units = net.units_param ? positive(self, net.cls, net.units_param) : za::kConvCode;
    const std::int64_t epochs = positive(self, net.cls, "epochs");
    const std::uint64_t seed = numpy_seed();
    // Binding the returned temporary to a const reference keeps it alive to the end of the
    // function.
    const WindowLibrary &lib = window_library();
    zp::f64_array mean = zp::new_f64({f}), scale = zp::new_f64({f});
    feature_scaling(a, mean, scale);
    py::array_t<float> weights(za::window_weight_count(net.kind, f, units));
    char error[512] = {0};
    const auto threads = static_cast<std::int32_t>(zentra::parallel::library_call_threads());
    bool ok;
    {
        ::zentra::py::WithoutGil nogil;
        // The float copy is made inside the block, so other Python threads can run during this
        // work too.
        std::vector<float> z = standardised(a, mean, scale);
        ok = lib.train(static_cast<std::int32_t>(net.kind), z.data(), n, steps, f, units, epochs, 32, seed, threads,
                       weights.mutable_data(), error, sizeof error);
    }
    // Raising needs the GIL, so the failure is carried out of the block in `ok` and `error`.
    if (!ok) zp::raise(PyExc_RuntimeError, std::string(net.cls) + ".fit(): training failed: " + error);
    self.attr("weights_") = weights;
    self.attr("mean_") = mean;
    self.attr("scale_") = scale;
    // Prediction reads this value, not the parameter, so changing the parameter after the fit does
    // not alter the fitted network's size.
    self.attr("units_") = units;
    self.attr("n_steps_") = steps;
    self.attr("n_features_") = f;
    return self;
}

py::object torch_predict(const TorchNet &net, py::object self, py::object X) {
    kCheckIsFitted()(self, "weights_");
    // Taken from the caller's X, because `net_input` may add an axis or flatten the windows.
    py::object shape = zp::lib::numpy().attr("shape")(X);
    zp::f64_array a = net_input(net, X, "predict");
    const py::ssize_t n = a.shape(0), steps = a.shape(1), f = a.shape(2);
    check_width(self, net.cls, steps, f);
    const auto units = py::int_(self.attr("units_")).cast<std::int64_t>();
    auto w = zp::array_or_null<float>(self.attr("weights_"));
    // The library gets only a bare pointer to the weights, so their count is checked here against
    // the kind, features and units.
    if (!w || w.size() != za::window_weight_count(net.kind, f, units))
        zp::raise(PyExc_ValueError, std::string(net.cls) + ": the fitted weights do not match the network's size");
    zp::f64_array mean = zp::as_f64(self.attr("mean_")), scale = zp::as_f64(self.attr("scale_"));
    const WindowLibrary &lib = window_library();
    // The reconstruction has one float for each input value, for both kinds of network.
    std::vector<float> back(static_cast<std::size_t>(a.size()));
    char error[512] = {0};
    const auto threads = static_cast<std::int32_t>(zentra::parallel::library_call_threads());
    bool ok;
    {
        ::zentra::py::WithoutGil nogil;
        std::vector<float> z = standardised(a, mean, scale);
        ok = lib.run(static_cast<std::int32_t>(net.kind), z.data(), n, steps, f, units, w.data(), threads,
                     back.data(), error, sizeof error);
    }
    if (!ok) zp::raise(PyExc_RuntimeError, std::string(net.cls) + ".predict(): " + error);
    // The values are first restored in the network's layout, where the last axis matches `mean`
    // and `scale`, and then folded into the caller's shape. For a variational model that can mean
    // (n, 1, 20) back to (n, 10, 2).
    return restored(back.data(), {n, steps, f}, mean, scale).attr("reshape")(shape);
}

// ------------------------------------------------------------------ the sequence network

py::object lstm_fit(py::object self, py::object X) {
    const std::string cls = "LSTMAutoEncoder";
    zp::f64_array a = samples_of(X, cls, "fit");
    const py::ssize_t steps = a.shape(1), f = a.shape(2);
    const std::int64_t hidden = positive(self, cls, "hidden_dimension"), epochs = positive(self, cls, "epochs");
    zp::f64_array mean = zp::new_f64({f}), scale = zp::new_f64({f});
    feature_scaling(a, mean, scale);
    std::vector<float> z = standardised(a, mean, scale);
    py::array_t<float> x({a.shape(0), steps, f});
    std::copy(z.begin(), z.end(), x.mutable_data());
    // Imported when a fit needs it, not when this module loads.
    py::module_ nn = zentra::py::import_module("zentra_ts_libs._nn");
    py::list layers;
    layers.append(nn.attr("Input")(py::make_tuple(steps, f)));
    // `return_sequences` keeps an output for every step. The Dense layer then maps each step's
    // `hidden` values back to `f` features, so the output has the input's size.
    layers.append(nn.attr("LSTM")(hidden, py::arg("return_sequences") = true));
    layers.append(nn.attr("Dense")(f));
    py::object network = nn.attr("Network")(layers, py::arg("seed") = numpy_seed());
    network.attr("compile")(py::arg("loss") = "mse", py::arg("optimizer") = "adam");
    // The same array is input and target, which is what makes this an autoencoder.
    network.attr("fit")(x, x, py::arg("batch_size") = 32, py::arg("epochs") = epochs, py::arg("shuffle") = true,
                        py::arg("verbose") = 0);
    // The network object itself is stored, and its presence is what `lstm_predict` tests for.
    self.attr("network_") = network;
    self.attr("mean_") = mean;
    self.attr("scale_") = scale;
    self.attr("n_steps_") = steps;
    self.attr("n_features_") = f;
    return self;
}

py::object lstm_predict(py::object self, py::object X) {
    const std::string cls = "LSTMAutoEncoder";
    kCheckIsFitted()(self, "network_");
    py::object shape = zp::lib::numpy().attr("shape")(X);
    zp::f64_array a = samples_of(X, cls, "predict");
    const py::ssize_t n = a.shape(0), steps = a.shape(1), f = a.shape(2);
    check_width(self, cls, steps, f);
    zp::f64_array mean = zp::as_f64(self.attr("mean_")), scale = zp::as_f64(self.attr("scale_"));
    std::vector<float> z = standardised(a, mean, scale);
    py::array_t<float> x({n, steps, f});
    std::copy(z.begin(), z.end(), x.mutable_data());
    auto out = zp::array_or_null<float>(self.attr("network_").attr("predict")(x));
    // `restored` reads n * steps * f floats from the pointer, so a missing or differently sized
    // output must stop here.
    if (!out || out.size() != n * steps * f)
        zp::raise(PyExc_RuntimeError, "LSTMAutoEncoder.predict(): the network gave an output of another size");
    return restored(out.data(), {n, steps, f}, mean, scale).attr("reshape")(shape);
}

struct LstmParams {
    template <class D>
    static void declare(D &d) {
        d.param("input_dimension", zp::fresh([] { return py::object(py::make_tuple(10, 2)); }),
                "(window steps, features) of the windows; the fit sizes the network from the data.")
            .shown_as("tuple");
        d.param("hidden_dimension", 2, "Units of the LSTM encoder (per step).").shown_as("int");
        d.param("epochs", 50, "Passes over the training windows.").shown_as("int");
    }
};

struct ConvParams {
    template <class D>
    static void declare(D &d) {
        d.param("input_dimension", zp::fresh([] { return py::object(py::make_tuple(20, 2)); }),
                "(window steps, features) of the windows; the fit sizes the network from the data.")
            .shown_as("tuple");
        d.param("epochs", 50, "Passes over the training windows.").shown_as("int");
    }
};

// `generator_dimension` must match the name held in `kVae`, since `torch_fit` looks the parameter
// up by that string.
struct VaeParams {
    template <class D>
    static void declare(D &d) {
        d.param("generator_dimension", 3, "Size of the latent code.").shown_as("int");
        d.param("epochs", 50, "Passes over the training rows.").shown_as("int");
    }
};

}  // namespace

// Kept outside the unnamed namespace because the module's entry point in another source file calls
// it. Each class is built in its own block, so one builder is destroyed before the next starts.
void define_window_autoencoders(py::module_ &m) {
    py::object base = zp::lib::sklearn_base().attr("BaseEstimator");
    {
        zp::ClassBuilder c(m, "LSTMAutoEncoder", {base},
                           "A sequence autoencoder: the windows standardised per feature, an LSTM of "
                           "`hidden_dimension` units over the steps and a per-step linear layer back to the "
                           "features, trained with mean squared error by Adam (batches of 32) on LibTorch. "
                           "3-D windows are (samples, steps, features); 2-D rows are steps of one feature.");
        c.init<LstmParams>();
        c.def("fit", "(self, X, y=None)", [](py::object self, py::object X, py::object) { return lstm_fit(self, X); },
              "Trains the network on the windows of X; returns self.");
        c.def("predict", "(self, X)", lstm_predict, "The reconstruction of X, in X's shape.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "CNNAutoEncoder", {base},
                           "A convolutional autoencoder over the window steps (features as channels): two "
                           "stride-2 convolutions (8 and 4 channels, kernel 3, relu) and two stride-2 transposed "
                           "convolutions back, trained with mean squared error by Adam (batches of 32) on "
                           "LibTorch. The stride-2 stages halve the window length twice, so `fit` refuses a "
                           "window length that is not a positive multiple of 4 (ValueError). 3-D windows are "
                           "(samples, steps, features); 2-D rows are steps of one feature.");
        c.init<ConvParams>();
        // The lambda fixes the descriptor and drops `y`, which is accepted in the signature but
        // unused.
        c.def("fit", "(self, X, y=None)",
              [](py::object self, py::object X, py::object) { return torch_fit(kConv, self, X); },
              "Trains the network on the windows of X; returns self.");
        c.def("predict", "(self, X)", [](py::object self, py::object X) { return torch_predict(kConv, self, X); },
              "The reconstruction of X, in X's shape.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "DNNVariationalAutoEncoder", {base},
                           "A dense variational autoencoder on flat rows (a window's values): a relu layer of "
                           "max(8, 4 x `generator_dimension`) units, a latent mean and log-variance of "
                           "`generator_dimension` values, a sampled code, and a relu layer and a linear layer "
                           "back; trained on the summed squared error plus the KL divergence by Adam (batches of "
                           "32) on LibTorch. `predict` decodes the latent mean, in X's shape.");
        c.init<VaeParams>();
        c.def("fit", "(self, X, y=None)",
              [](py::object self, py::object X, py::object) { return torch_fit(kVae, self, X); },
              "Trains the network on the rows of X; returns self.");
        c.def("predict", "(self, X)", [](py::object self, py::object X) { return torch_predict(kVae, self, X); },
              "The reconstruction of X, in X's shape.");
        c.finish();
    }
}
