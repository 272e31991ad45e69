// The shared neural component layer: networks of ordered layers on LibTorch.
//
// This header has no LibTorch and no Python header.  The implementation (the other files
// of this folder) is built into one shared library, build/python/zentra_ts_libs/_lib/
// libzentra_nn_torch.so, the only library linked to LibTorch; the module
// zentra_ts_libs._nn opens it (dlopen) when it creates its first network and reaches it
// through the abstract Network below and one C entry point.  Importing a module therefore
// loads no LibTorch.
//
// A network is an input description followed by layers; each layer reads the main output
// of the one before it and the mask that travels with it (an embedding with a zero mask
// starts one; recurrent, dropout and per-step dense layers pass it on; the attention layers
// consume it).  Every layer has at most two outputs: the main one and, for the attention
// layers, the attention weights, which `predict` can read out of any layer.
//
// Errors: std::invalid_argument for bad settings, inputs or states; std::runtime_error
// for the rest (LibTorch's own errors included); zentra::parallel::Interrupted on a pending
// Ctrl-C, checked once per batch of train_epoch, predict and evaluate (interrupts.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zentra::nn {

// One layer's settings.  `kind` is one of
//   "input"            shape (per sample, -1 = any length), dtype "float32" or "int64"
//   "dense"            units, activation ("linear", "relu", "sigmoid", "tanh", "softmax")
//   "dropout"          rate
//   "spatial_dropout1d" rate (whole feature channels of a sample dropped together)
//   "embedding"        input_dim (vocabulary), units (width), mask_zero
//   "lstm"             units, return_sequences, dropout (of the inputs), recurrent_dropout
//                      (of the state): in training, one mask per sequence reused over its
//                      steps; a non-zero recurrent dropout runs the step loop
//   "bidirectional"    the LSTM settings of both directions (units, return_sequences,
//                      dropout, recurrent_dropout); the outputs of the two directions are
//                      concatenated
//   "reshape"          shape (the target shape per sample)
//   "activation"       activation, applied over the last axis (softmax: per row of it)
//   "additive_attention"  units (width of the scoring layer W)
//   "weighted_attention"  (no settings)
struct LayerSettings {
    std::string kind;
    std::int64_t units = 0;
    std::int64_t input_dim = 0;
    std::string activation = "linear";
    double rate = 0.0;
    bool mask_zero = false;
    bool return_sequences = true;
    std::vector<std::int64_t> shape;
    std::string dtype = "float32";
    double dropout = 0.0;
    double recurrent_dropout = 0.0;

    bool operator==(const LayerSettings &) const = default;
};

// A dense row-major array: float32 values, or int64 values for id inputs.
struct Array {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
    std::vector<std::int64_t> ids;
    bool is_ids = false;

    std::int64_t size() const {
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        return n;
    }
};

// A borrowed input buffer (the caller keeps it alive for the call).
struct Input {
    std::vector<std::int64_t> shape;
    const void *data = nullptr;
    bool is_ids = false;
    const float *mask = nullptr;  // optional (batch, steps) mask, nonzero = step takes part
};

// The training settings a network is compiled with.
// Optimizers (PyTorch's updates): "adam" (beta 0.9 / 0.999, epsilon 1e-7), "sgd" (plain
// steps), "rmsprop" (alpha 0.99, epsilon 1e-8), "adagrad" (epsilon 1e-10).
// Metrics: "accuracy" (binary accuracy at 0.5 under binary cross-entropy, arg-max accuracy
// under the categorical losses).
struct Compiled {
    std::string loss;  // "mse", "sparse_categorical_crossentropy", "categorical_crossentropy",
                       // "binary_crossentropy"
    double learning_rate = 0.001;
    std::string optimizer = "adam";
    std::vector<std::string> metrics;
};

class Network {
public:
    virtual ~Network() = default;
    virtual const std::vector<LayerSettings> &layers() const = 0;
    // The main output shape of layer i per sample (-1 = follows the input length).
    virtual std::vector<std::int64_t> output_shape(std::size_t layer) const = 0;
    virtual std::int64_t count_params() const = 0;
    // Weights of every layer in layer order; per layer: dense kernel (in, out) and bias;
    // embedding (vocabulary, width); LSTM kernel (in, 4u), recurrent kernel (u, 4u), bias
    // (4u), gates in the order input, forget, cell, output (a bidirectional layer: the
    // forward three, then the backward three); additive attention W kernel (d, u), W bias,
    // V kernel (u, 1), V bias; weighted attention w (d, 1).
    virtual std::vector<Array> weights() const = 0;
    virtual void set_weights(const std::vector<Array> &weights) = 0;
    virtual void compile(const Compiled &settings) = 0;
    virtual bool compiled() const = 0;
    // One epoch over the n rows of x with targets y (one float per output value, or one
    // class per row for the sparse loss), in batches of batch_size (at least 1), in a new
    // random order when `shuffle`.  Returns the mean of the batch losses weighted by rows.
    virtual double train_epoch(const Input &x, const float *y, std::int64_t y_size, std::int64_t batch_size,
                               bool shuffle) = 0;
    // One optimizer step on one batch; returns its loss.
    virtual double train_batch(const Input &x, const float *y, std::int64_t y_size) = 0;
    // Output `which` (0 main, 1 attention weights) of layer `layer` in evaluation mode,
    // computed in batches of batch_size.
    virtual Array predict(const Input &x, std::size_t layer, int which, std::int64_t batch_size) = 0;
    // The compiled loss over the n rows of x in evaluation mode (batches of batch_size,
    // weighted by rows), followed by the value of every compiled metric.
    virtual std::vector<double> evaluate(const Input &x, const float *y, std::int64_t y_size,
                                         std::int64_t batch_size) = 0;
    // The loss and the gradients of the weights (order of weights()) on one batch, in
    // evaluation mode (no dropout).
    virtual std::vector<Array> gradients(const Input &x, const float *y, std::int64_t y_size, double &loss) = 0;
    // The whole state in the versioned format (layers, weights, optimizer, generator) and
    // its restoration into a network of the same layers.
    virtual std::string state() const = 0;
    virtual void load_state(const std::string &bytes) = 0;
    // LibTorch's intra-op threads for the calls that follow on this thread (at least 1); returns the
    // count before, for the caller to give back.
    virtual int set_threads(int n) = 0;
};

// The library's entry point: a new network of `layers` (the first one the input) whose
// weights, dropout masks and batch orders come from a generator seeded with `seed`; the
// caller owns it.  Null with `error` set when the layers do not fit together (`refused`) or
// LibTorch fails to build them (its text without its internal trace).  Every call of the
// network turns LibTorch's errors into std::runtime_error with that plain text.
using CreateNetwork = Network *(*)(const std::vector<LayerSettings> &layers, std::uint64_t seed, std::string &error,
                                   bool &refused);
inline constexpr const char *kCreateNetworkSymbol = "zentra_nn_create_network";
inline constexpr const char *kNetworkLibrary = "libzentra_nn_torch.so";

}  // namespace zentra::nn
