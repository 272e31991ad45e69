// The dense autoencoder of DNNAutoEncoder: standardised inputs -> Dense(encoding, relu) ->
// Dense(inputs, linear), trained with mean squared error by Adam in float32 on a generator of
// its own. Training runs in the neural layer's library (dense_autoencoder.cpp, part of
// libzentra_nn_torch.so in the package's _lib folder), opened on first fit, so
// importing the module loads no LibTorch; reconstruction is plain C++ on the weights.
// No Python header here.
#pragma once

#include <cstdint>

namespace zentra::autoencoder {

// Weights, in this order, row-major float32: W1 (encoding x inputs), b1 (encoding),
// W2 (inputs x encoding), b2 (inputs).
inline std::int64_t weight_count(std::int64_t inputs, std::int64_t encoding) {
    return 2 * inputs * encoding + encoding + inputs;
}

// Trains on the n x inputs rows x (already standardised) for `epochs` passes of shuffled
// batches, on at most `threads` LibTorch threads (the caller's library_call_threads(); one when
// the batches are too small to keep two busy); writes the weights into `weights`. Returns false with a message in `error` (at
// most error_size bytes) on failure; nothing is thrown across the library boundary but the
// interrupt of a pending Ctrl-C (zentra/nn/interrupts.hpp), checked once per batch, which leaves
// `weights` as it was.
using TrainAutoencoder = bool (*)(const float *x, std::int64_t n, std::int64_t inputs, std::int64_t encoding,
                                  std::int64_t epochs, std::int64_t batch_size, std::uint64_t seed,
                                  std::int32_t threads, float *weights, char *error, std::int64_t error_size);
inline constexpr const char *kTrainSymbol = "zentra_train_dense_autoencoder";
inline constexpr const char *kAutoencoderLibrary = "libzentra_nn_torch.so";

}  // namespace zentra::autoencoder
