/*
 * Fits an autoencoder with one hidden layer in float32 on LibTorch and hands it back as one flat
 * weight array through a C entry point. One seeded generator draws both kernels and then each
 * epoch's row order, so the seed governs all the randomness here. The caller's weights are written
 * only after the last epoch; a std::exception on the way becomes a message and a false result.
 */
#include <torch/torch.h>

#include <ATen/CPUGeneratorImpl.h>

#include <cmath>
#include <cstring>
#include <exception>

#include "zentra/nn/dense_autoencoder.hpp"
#include "zentra/nn/interrupts.hpp"
#include "zentra/nn/sequence_ops.hpp"

namespace {

// Keeps at most size - 1 bytes and always terminates: with size 4, "batch" becomes "bat". A size
// of 0 or less touches no memory.
void write_error(const char *what, char *error, std::int64_t size) {
    if (size <= 0) return;
    std::strncpy(error, what, static_cast<std::size_t>(size - 1));
    error[size - 1] = '\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool zentra_train_dense_autoencoder(const float *x, std::int64_t n, std::int64_t inputs,
                                               std::int64_t encoding, std::int64_t epochs, std::int64_t batch_size,
                                               std::uint64_t seed, std::int32_t threads, float *weights, char *error,
                                               std::int64_t error_size) {
    try {
        if (n < 1 || inputs < 1 || encoding < 1) throw std::invalid_argument("the autoencoder needs rows, inputs and units");
        if (batch_size < 1) batch_size = 32;
        // the whole run (the batch gathering and Adam's steps too) on the threads its batches keep busy
        const zentra::nn::IntraOpThreads intra(threads);
        // Estimated multiply-adds of the two products on one batch, taken in double so that large
        // sizes cannot overflow an integer: 32 rows, 20 inputs and 8 units give 10,240.
        const zentra::nn::ThreadsFor team(static_cast<double>(std::min(n, batch_size)) * 2.0 *
                                          static_cast<double>(inputs) * static_cast<double>(encoding));
        at::Generator gen = at::make_generator<at::CPUGeneratorImpl>(seed);
        auto glorot = [&](std::int64_t out, std::int64_t in) {
            const double bound = std::sqrt(6.0 / static_cast<double>(in + out));
            torch::Tensor w = torch::empty({out, in}, torch::kFloat32);
            w.uniform_(-bound, bound, gen);
            return w.set_requires_grad(true);
        };
        torch::Tensor W1 = glorot(encoding, inputs), W2 = glorot(inputs, encoding);
        torch::Tensor b1 = torch::zeros({encoding}, torch::kFloat32).set_requires_grad(true);
        torch::Tensor b2 = torch::zeros({inputs}, torch::kFloat32).set_requires_grad(true);
        torch::optim::Adam adam({W1, b1, W2, b2}, torch::optim::AdamOptions(1e-3));
        // Wraps the caller's rows without copying them; the const_cast is needed by from_blob's
        // signature, and X is only read, since index_select copies each batch out.
        torch::Tensor X = torch::from_blob(const_cast<float *>(x), {n, inputs}, torch::kFloat32);
        for (std::int64_t e = 0; e < epochs; ++e) {
            torch::Tensor order = torch::randperm(n, gen, torch::TensorOptions().dtype(torch::kLong));
            for (std::int64_t start = 0; start < n; start += batch_size) {
                zentra::parallel::check_interrupt();
                // The end is clamped, so the last batch may be short: 70 rows in batches of 32 run
                // as 32, 32 and 6.
                torch::Tensor xb = X.index_select(0, order.slice(0, start, std::min(n, start + batch_size)));
                adam.zero_grad();
                torch::Tensor hidden = torch::relu(zentra::nn::small_linear(xb, W1, b1));
                torch::Tensor loss = torch::mse_loss(zentra::nn::small_linear(hidden, W2, b2), xb);
                loss.backward();
                adam.step();
            }
        }
        float *out = weights;
        for (const torch::Tensor &t : {W1, b1, W2, b2}) {
            torch::Tensor c = t.detach().contiguous();
            std::memcpy(out, c.data_ptr<float>(), static_cast<std::size_t>(c.numel()) * sizeof(float));
            out += c.numel();
        }
        return true;
    } catch (const std::exception &e) {
        write_error(e.what(), error, error_size);
        return false;
    }
}
