// The dense binary classifier of the negative-sampling detector, on LibTorch: no Python
// header here; the module wraps it.
#pragma once

#include <cstdint>
#include <memory>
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
const std::vector<std::string> &optimizer_names();

// Dense(relu) + Dropout, then n_hidden_layers more such pairs, then Dense(1, sigmoid);
// Glorot-uniform weights and zero biases; trained with binary cross-entropy.  The
// network owns its random generator (weights, dropout masks, batch order), seeded once.
class DenseNetwork {
public:
    explicit DenseNetwork(const NetworkConfig &config);
    ~DenseNetwork();
    DenseNetwork(const DenseNetwork &) = delete;
    DenseNetwork &operator=(const DenseNetwork &) = delete;

    const NetworkConfig &config() const { return config_; }
    std::int64_t count_params() const;

    // One epoch over the n rows of x (n x input_dim, row-major) with labels y, in shuffled
    // batches; returns the mean of the batch losses weighted by batch size.
    double train_epoch(const float *x, const float *y, std::int64_t n, std::int64_t batch_size);
    // The probabilities of the n rows (dropout off).
    void predict(const float *x, std::int64_t n, float *out) const;

    // Same configuration, weights, biases and generator state.
    bool same_as(const DenseNetwork &other) const;

    // Weights, optimizer state and generator state, and their restoration.
    std::string state() const;
    void load_state(const std::string &bytes);

private:
    struct Impl;
    NetworkConfig config_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zentra::nsa
