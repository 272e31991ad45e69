// The two autoencoders of the incident example as LibTorch networks: the sequence
// encoder-decoder (LSTM encoder, optional linear hidden-state autoencoder, LSTM decoder with
// teacher forcing, feedback or masked fusion, linear projection) and the static multilayer
// autoencoder.  Their outputs are addressed by name, as the references of a model graph
// name them, so one run computes exactly what a caller fetches.
//
// No LibTorch and no Python header here: the implementation (autoencoder_graph.cpp) is part
// of libzentra_nn_torch.so and is reached through the entry point below.
//
// Errors: std::invalid_argument for bad settings, inputs or snapshots (the text names the
// input or the difference); std::runtime_error for the rest; zentra::parallel::Interrupted on a
// pending Ctrl-C, checked once per batch of train_epoch (interrupts.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zentra/nn/network.hpp"

namespace zentra::nn {

struct AutoencoderSettings {
    std::string kind;                    // "sequence" or "static"
    std::vector<std::int64_t> segments;  // one-hot widths of the segments, description order
    double learning_rate = 0.001;        // Adam (0.9, 0.999, 1e-8), PyTorch's update

    // sequence: inputs are N encoder, N decoder-input and N target arrays (batch, steps, width)
    std::int64_t in_len = 1, out_len = 1, cell = 32, layers = 1;
    bool feedback = false;               // mode "predict": previous outputs fed back
    std::int64_t use_previous_from = 0;  // first step fed from the previous output
    bool fuse = false;                   // masked fusion of the columns fuse_from..fuse_to
    std::int64_t fuse_from = 0, fuse_to = 0;
    double go_value = -1.0;
    std::vector<std::int64_t> hidden_ae;  // widths of the hidden-state autoencoder (empty: none)
    double l2 = 0.0;                      // penalty l * sum(w^2) of every parameter (0: none)

    // static: inputs are N arrays (batch, width)
    std::vector<std::int64_t> hidden;  // hidden widths
    std::string activation = "tanh";
    double dropout = -1.0;    // drop probability of the input in training (< 0: no dropout layer)
    std::string loss = "CE";  // "CE" or "mean_square"
    double decay = 0.001;     // penalty decay * 1/2 sum(w^2) of every hidden kernel
};

struct ParamInfo {
    std::string name;
    std::vector<std::int64_t> shape;
};

// Output names of the sequence network (l a layer, t a decoder step, i a hidden-state layer):
//   seg<k>_inputoh, seg<k>_decinoh, seg<k>_outputoh    the fed arrays
//   encoder/state_<l>/c, encoder/state_<l>/h           the encoder's final state
//   hidden_ae_h_<i>_<l>, hidden_ae_c_<i>_<l>           the hidden-state autoencoder's layers
//   decoder_input_<t>, decoder_target_<t>              the decoder's step inputs (GO first) and targets
//   rnn_decoder/output_<t>, rnn_decoder/state_<t>_<l>/c|h   the decoder's steps
//   network                                            (batch, out_len, width) logits
// of the static network:
//   seg<k>_inputoh, inputs, hidden_<i>, output
// and of both: regularization/<parameter name> (a scalar, needs no input).
class Autoencoder {
public:
    virtual ~Autoencoder() = default;
    virtual std::vector<ParamInfo> params() const = 0;
    virtual std::vector<Array> weights() const = 0;
    virtual void set_weights(const std::vector<Array> &weights) = 0;
    // `inputs` has one entry per graph input (data null when not given); every output named
    // is computed in evaluation mode from one forward pass.
    virtual std::vector<Array> run(const std::vector<Input> &inputs, const std::vector<std::string> &names) = 0;
    // The training objective (penalties included) in evaluation mode and, with `grads`, the
    // gradients of every parameter in params() order.
    virtual double objective(const std::vector<Input> &inputs, std::vector<Array> *grads) = 0;
    // One epoch of Adam steps over batches of `batch_size` rows, in a new random order when
    // `shuffle`; one global step per batch.  Returns the mean batch loss weighted by rows; a
    // batch whose loss is not finite changes nothing and ends the epoch with `finite` false.
    virtual double train_epoch(const std::vector<Input> &inputs, std::int64_t batch_size, bool shuffle,
                               bool &finite) = 0;
    virtual std::int64_t global_step() const = 0;
    // The snapshot: "ZTAE", version, kind, parameter names, shapes and float32 values, the
    // global step, Adam's step and moments; with `generator` also the generator's state.
    virtual std::string state(bool generator) const = 0;
    // Restores a snapshot of a network with the same kind, parameter names and shapes.
    virtual void load_state(const std::string &bytes) = 0;
    // LibTorch's intra-op threads for the calls that follow on this thread (at least 1); returns the
    // count before, for the caller to give back.
    virtual int set_threads(int n) = 0;
};

using CreateAutoencoder = Autoencoder *(*)(const AutoencoderSettings &settings, std::uint64_t seed, std::string &error);
inline constexpr const char *kCreateAutoencoderSymbol = "zentra_nn_create_autoencoder";

}  // namespace zentra::nn
