// The dense binary classifier of the negative-sampling detector.  Its LibTorch code lives
// in a library of its own (dense_network_torch.cpp, built as libzentra_dense_network_torch.so
// in the package's _lib folder) that the module loads on first use, so importing the module
// does not load LibTorch.  No Python header here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zentra::nsa {

struct NetworkConfig {
    std::int64_t input_dim = 1;
    double dropout = 0.5;
    std::int64_t layer_width = 8;
    std::int64_t n_hidden_layers = 10;
    std::string optimizer = "adam";
    std::uint64_t seed = 0;
};

// The optimizer names the network knows.
inline const std::vector<std::string> &optimizer_names() {
    static const std::vector<std::string> names{"adam", "sgd", "rmsprop", "adagrad"};
    return names;
}

// Dense(relu) + Dropout, then n_hidden_layers more such pairs, then Dense(1, sigmoid);
// Glorot-uniform weights and zero biases; trained with binary cross-entropy.  The
// network owns its random generator (weights, dropout masks, batch order), seeded once.
// Errors are std::invalid_argument (bad settings or state) or std::runtime_error.
class Network {
public:
    virtual ~Network() = default;
    virtual const NetworkConfig &config() const = 0;
    virtual std::int64_t count_params() const = 0;
    // One epoch over the n rows of x (n x input_dim, row-major) with labels y, in shuffled
    // batches; returns the mean of the batch losses weighted by batch size.
    virtual double train_epoch(const float *x, const float *y, std::int64_t n, std::int64_t batch_size) = 0;
    // The probabilities of the n rows (dropout off).
    virtual void predict(const float *x, std::int64_t n, float *out) const = 0;
    // Same configuration, weights, biases and generator state.
    virtual bool same_as(const Network &other) const = 0;
    // Weights, optimizer state and generator state, and their restoration.
    virtual std::string state() const = 0;
    virtual void load_state(const std::string &bytes) = 0;
};

// The library's entry point: a new network (the caller owns it), or null with `error` set.
using CreateNetwork = Network *(*)(const NetworkConfig &config, std::string &error);
inline constexpr const char *kCreateNetworkSymbol = "zentra_nsa_create_network";
inline constexpr const char *kNetworkLibrary = "libzentra_dense_network_torch.so";

}  // namespace zentra::nsa
