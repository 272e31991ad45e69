// The convolutional and the variational autoencoders of the window detectors: trained and run
// in the neural layer's library (window_autoencoders.cpp, part of libzentra_nn_torch.so in the
// package's _lib folder), opened on first use, so
// importing the module loads no LibTorch. No Python header here.
//
// Convolutional (samples of `steps` x `features`, channels = features):
//   Conv1d(features -> 8, kernel 3, stride 2, pad 1), relu; Conv1d(8 -> 4, same), relu;
//   ConvTranspose1d(4 -> 8, kernel 3, stride 2, pad 1, output pad 1), relu;
//   ConvTranspose1d(8 -> features, same), linear.
//   The two stride-2 stages halve the length twice and double it twice, so the window length
//   must be a positive multiple of 4 (conv_window_fits).
// Variational (flat rows of `features` values, `units` the latent size):
//   Dense(features -> hidden, relu); Dense(hidden -> units) twice (mean, log-variance);
//   a draw mean + exp(log-variance / 2) * noise; Dense(units -> hidden, relu);
//   Dense(hidden -> features, linear). Loss: squared error summed over a row plus the KL
//   divergence from the standard normal, averaged over the batch. Reconstruction decodes the mean.
#pragma once

#include <cstdint>

namespace zentra::autoencoder {

enum class WindowNet : std::int32_t { conv = 0, variational = 1 };

inline constexpr std::int64_t kConvMid = 8, kConvCode = 4, kConvKernel = 3;

inline bool conv_window_fits(std::int64_t steps) { return steps >= 4 && steps % 4 == 0; }

inline std::int64_t vae_hidden(std::int64_t units) { return units * 4 > 8 ? units * 4 : 8; }

// Float count of the weights, in the order the library reads and writes them.
inline std::int64_t window_weight_count(WindowNet kind, std::int64_t features, std::int64_t units) {
    if (kind == WindowNet::conv) {
        const std::int64_t k = kConvKernel, f = features, a = kConvMid, c = kConvCode;
        return (a * f * k + a) + (c * a * k + c) + (c * a * k + a) + (a * f * k + f);
    }
    const std::int64_t h = vae_hidden(units), d = features, g = units;
    return (h * d + h) + 2 * (g * h + g) + (h * g + h) + (d * h + d);
}

// Trains on n samples (already standardised, row-major: n x steps x features; steps is 1 for the
// variational network) for `epochs` passes of shuffled batches of `batch_size`, on at most
// `threads` LibTorch threads (the caller's library_call_threads(); one when the batches are too
// small to keep two busy); writes the weights. Returns false with a message in `error` on failure; nothing is thrown across but the
// interrupt of a pending Ctrl-C (zentra/nn/interrupts.hpp), checked once per batch, which leaves
// `weights` as it was.
using TrainWindowNet = bool (*)(std::int32_t kind, const float *x, std::int64_t n, std::int64_t steps,
                                std::int64_t features, std::int64_t units, std::int64_t epochs,
                                std::int64_t batch_size, std::uint64_t seed, std::int32_t threads, float *weights,
                                char *error, std::int64_t error_size);
// The reconstruction of n samples with the given weights, written to `out` (same layout as x), on
// at most `threads` LibTorch threads (one for a small call).
using RunWindowNet = bool (*)(std::int32_t kind, const float *x, std::int64_t n, std::int64_t steps,
                              std::int64_t features, std::int64_t units, const float *weights, std::int32_t threads,
                              float *out, char *error, std::int64_t error_size);

inline constexpr const char *kTrainWindowSymbol = "zentra_train_window_autoencoder";
inline constexpr const char *kRunWindowSymbol = "zentra_run_window_autoencoder";
inline constexpr const char *kWindowAutoencoderLibrary = "libzentra_nn_torch.so";

}  // namespace zentra::autoencoder
