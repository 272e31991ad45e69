/*
 * Trains and runs two small autoencoders, one convolutional and one variational, behind two C
 * functions that trade plain float arrays. One table of shapes fixes the order of the weight
 * tensors: the start values, the flat weight array and the indices used in the forward passes all
 * follow it, so they must change together. Training draws start weights, fits them with Adam batch
 * by batch and copies them out at the end; running reads them back and makes one pass without
 * gradients. Exceptions derived from std::exception become a message and a false return.
 */
#include <torch/torch.h>

#include <ATen/CPUGeneratorImpl.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "zentra/nn/window_autoencoders.hpp"
#include "zentra/nn/interrupts.hpp"
#include "zentra/nn/sequence_ops.hpp"

namespace za = zentra::autoencoder;

namespace {

// Cuts the message to size - 1 characters so that the closing zero fits: a buffer of 8 keeps 7.
// With a size of 0 or less the buffer is not touched.
void write_error(const char *what, char *error, std::int64_t size) {
    if (size <= 0) return;
    std::strncpy(error, what, static_cast<std::size_t>(size - 1));
    error[size - 1] = '\0';
}

// The weight tensors of a network, in storage order, with their fan-in and fan-out for the
// Glorot-uniform start (biases: fan 0, start at zero).
struct Shape {
    std::vector<std::int64_t> dims;
    std::int64_t fan_in = 0, fan_out = 0;
};

// Weights and biases alternate, and the total must equal window_weight_count: two features give 56
// + 100 + 104 + 50 = 310 floats for the convolutional net. The last two convolution weights are
// transposed ones, stored as (inputs, outputs, kernel), which is why their biases have the length
// of the second dimension.
std::vector<Shape> shapes(za::WindowNet kind, std::int64_t f, std::int64_t g) {
    if (kind == za::WindowNet::conv) {
        const std::int64_t k = za::kConvKernel, a = za::kConvMid, c = za::kConvCode;
        return {{{a, f, k}, f * k, a * k}, {{a}},         {{c, a, k}, a * k, c * k}, {{c}},
                {{c, a, k}, a * k, c * k}, {{a}},         {{a, f, k}, f * k, a * k}, {{f}}};
    }
    const std::int64_t h = za::vae_hidden(g), d = f;
    return {{{h, d}, d, h}, {{h}}, {{g, h}, h, g}, {{g}}, {{g, h}, h, g}, {{g}},
            {{h, g}, g, h}, {{h}}, {{d, h}, h, d}, {{d}}};
}

// The multiply-adds of one sample's pass, at most: every weight once per step.
double sample_work(za::WindowNet kind, std::int64_t steps, std::int64_t f, std::int64_t g) {
    // Biases are counted too, and the strides are ignored, so this is an upper estimate: 310
    // weights over 8 steps give 2480. It serves to choose the thread count and does not affect the
    // results.
    double weights = 0.0;
    for (const Shape &s : shapes(kind, f, g)) {
        double count = 1.0;
        for (auto d : s.dims) count *= static_cast<double>(d);
        weights += count;
    }
    return weights * static_cast<double>(kind == za::WindowNet::conv ? steps : 1);
}

std::vector<torch::Tensor> fresh_weights(za::WindowNet kind, std::int64_t f, std::int64_t g, at::Generator &gen) {
    std::vector<torch::Tensor> w;
    for (const Shape &s : shapes(kind, f, g)) {
        torch::Tensor t = torch::zeros(s.dims, torch::kFloat32);
        if (s.fan_in > 0) {
            // For two features the first convolution has fans 6 and 24, so its values are drawn
            // from about -0.447 to 0.447.
            const double bound = std::sqrt(6.0 / static_cast<double>(s.fan_in + s.fan_out));
            t.uniform_(-bound, bound, gen);
        }
        // Gradients are switched on after the draw, because LibTorch refuses in-place changes to a
        // leaf tensor that already requires them.
        w.push_back(t.set_requires_grad(true));
    }
    return w;
}

// Cuts the flat array into tensors by the shape table. The values are copied, and `data` must hold
// window_weight_count floats, as no length is passed to check against.
std::vector<torch::Tensor> read_weights(za::WindowNet kind, std::int64_t f, std::int64_t g, const float *data) {
    std::vector<torch::Tensor> w;
    const float *p = data;
    for (const Shape &s : shapes(kind, f, g)) {
        torch::Tensor t = torch::empty(s.dims, torch::kFloat32);
        std::memcpy(t.data_ptr<float>(), p, static_cast<std::size_t>(t.numel()) * sizeof(float));
        p += t.numel();
        w.push_back(t);
    }
    return w;
}

// The 1-D convolutions of stride 2 and padding 1 (the transposed ones with an output padding of 1)
// on LibTorch's native kernels, an unfolding and the BLAS's product, as 2-D ones over a single row:
// torch::conv1d hands float convolutions to oneDNN, whose backward pass runs the same generated
// sgemm kernels that kernels::gemm keeps away from (recurrent_kernels.cpp).
// (The native backward pass of the convolution wants a contiguous input.)
torch::Tensor conv_down(const torch::Tensor &h, const torch::Tensor &w, const torch::Tensor &b) {
    // The added dimension turns (batch, channels, steps) into an image one row high, with kernel,
    // stride and padding acting along the row. An even length is halved: 8 steps give floor((8 + 2
    // - 3) / 2) + 1 = 4.
    return at::thnn_conv2d(h.unsqueeze(2).contiguous(), w.unsqueeze(2), {1, w.size(2)}, b, {1, 2}, {0, 1})
        .squeeze(2);
}

torch::Tensor conv_up(const torch::Tensor &h, const torch::Tensor &w, const torch::Tensor &b) {
    // The output padding of 1 makes the length exactly double: 4 steps give 3 * 2 - 2 + 2 + 1 + 1
    // = 8. Without it the result would be 7 and no longer match the input.
    return at::slow_conv_transpose2d(h.unsqueeze(2).contiguous(), w.unsqueeze(2), {1, w.size(2)}, b, {1, 2},
                                     {0, 1}, {0, 1}, {1, 1})
        .squeeze(2);
}

// Samples (batch, steps, features) -> reconstruction of the same shape.
torch::Tensor conv_forward(const std::vector<torch::Tensor> &w, const torch::Tensor &x) {
    torch::Tensor h = x.transpose(1, 2);  // (batch, channels, steps)
    h = torch::relu(conv_down(h, w[0], w[1]));
    h = torch::relu(conv_down(h, w[2], w[3]));
    h = torch::relu(conv_up(h, w[4], w[5]));
    // No relu on the last stage, so the reconstruction can take negative values.
    h = conv_up(h, w[6], w[7]);
    return h.transpose(1, 2);
}

struct VaeOut {
    torch::Tensor recon, mean, logvar;
};

// With a generator the code z is a random draw, as training needs; with a null one z is the mean
// and the result is repeatable.
VaeOut vae_forward(const std::vector<torch::Tensor> &w, const torch::Tensor &x, at::Generator *gen) {
    using zentra::nn::small_linear;
    torch::Tensor h = torch::relu(small_linear(x, w[0], w[1]));
    torch::Tensor mean = small_linear(h, w[2], w[3]);
    torch::Tensor logvar = small_linear(h, w[4], w[5]);
    torch::Tensor z = mean;
    if (gen) {
        torch::Tensor noise = torch::empty_like(mean);
        noise.normal_(0.0, 1.0, *gen);
        // The randomness sits in `noise`, which carries no gradient, so the gradient reaches both
        // mean and logvar through this sum.
        z = mean + torch::exp(0.5 * logvar) * noise;
    }
    torch::Tensor d = torch::relu(small_linear(z, w[6], w[7]));
    return {small_linear(d, w[8], w[9]), mean, logvar};
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool zentra_train_window_autoencoder(
    std::int32_t kind_code, const float *x, std::int64_t n, std::int64_t steps, std::int64_t features,
    std::int64_t units, std::int64_t epochs, std::int64_t batch_size, std::uint64_t seed, std::int32_t threads,
    float *weights, char *error, std::int64_t error_size) {
    try {
        const auto kind = static_cast<za::WindowNet>(kind_code);
        if (n < 1 || steps < 1 || features < 1 || units < 1)
            throw std::invalid_argument("the autoencoder needs samples, steps, features and units");
        if (kind == za::WindowNet::conv && !za::conv_window_fits(steps))
            throw std::invalid_argument("the window length must be a positive multiple of 4");
        // A batch size below 1 is replaced, not refused.
        if (batch_size < 1) batch_size = 32;
        // the whole run (the batch gathering and Adam's steps too) on the threads its batches keep busy
        const zentra::nn::IntraOpThreads intra(threads);
        const zentra::nn::ThreadsFor team(static_cast<double>(std::min(n, batch_size)) *
                                          sample_work(kind, steps, features, units));
        // One generator feeds the start weights, the shuffles and the noise in turn, so an added
        // or reordered draw changes all that follow for the same seed.
        at::Generator gen = at::make_generator<at::CPUGeneratorImpl>(seed);
        std::vector<torch::Tensor> w = fresh_weights(kind, features, units, gen);
        torch::optim::Adam adam(w, torch::optim::AdamOptions(1e-3));
        // from_blob wraps the caller's memory without a copy, so x must stay alive during the run.
        // The const_cast is harmless as X is only read: index_select copies the rows of a batch.
        torch::Tensor X = kind == za::WindowNet::conv
                              ? torch::from_blob(const_cast<float *>(x), {n, steps, features}, torch::kFloat32)
                              : torch::from_blob(const_cast<float *>(x), {n, features}, torch::kFloat32);
        for (std::int64_t e = 0; e < epochs; ++e) {
            torch::Tensor order = torch::randperm(n, gen, torch::TensorOptions().dtype(torch::kLong));
            for (std::int64_t start = 0; start < n; start += batch_size) {
                zentra::parallel::check_interrupt();
                // The last batch may be shorter: 70 samples in batches of 32 give 32, 32 and 6.
                torch::Tensor xb = X.index_select(0, order.slice(0, start, std::min(n, start + batch_size)));
                // backward() adds to existing gradients, so they are cleared before each batch.
                adam.zero_grad();
                torch::Tensor loss;
                if (kind == za::WindowNet::conv) {
                    loss = torch::mse_loss(conv_forward(w, xb), xb);
                } else {
                    VaeOut o = vae_forward(w, xb, &gen);
                    // Summed over the features, not averaged, which sets its weight against the KL
                    // term: a code value with mean 1 and log-variance 0 adds 0.5 there.
                    torch::Tensor rec = (o.recon - xb).pow(2).sum(1);
                    torch::Tensor kl = -0.5 * (1 + o.logvar - o.mean.pow(2) - o.logvar.exp()).sum(1);
                    loss = (rec + kl).mean();
                }
                loss.backward();
                adam.step();
            }
        }
        // The caller's array is first written here, after the last epoch, so a failure during
        // training leaves it unchanged. With zero epochs it receives the start weights.
        float *out = weights;
        for (const torch::Tensor &t : w) {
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

extern "C" __attribute__((visibility("default"))) bool zentra_run_window_autoencoder(
    std::int32_t kind_code, const float *x, std::int64_t n, std::int64_t steps, std::int64_t features,
    std::int64_t units, const float *weights, std::int32_t threads, float *out, char *error, std::int64_t error_size) {
    try {
        torch::NoGradGuard no_grad;
        const auto kind = static_cast<za::WindowNet>(kind_code);
        const zentra::nn::IntraOpThreads intra(threads);
        const zentra::nn::ThreadsFor team(static_cast<double>(n) * sample_work(kind, steps, features, units));
        std::vector<torch::Tensor> w = read_weights(kind, features, units, weights);
        torch::Tensor result;
        if (kind == za::WindowNet::conv) {
            torch::Tensor X = torch::from_blob(const_cast<float *>(x), {n, steps, features}, torch::kFloat32);
            result = conv_forward(w, X);
        } else {
            torch::Tensor X = torch::from_blob(const_cast<float *>(x), {n, features}, torch::kFloat32);
            // The null generator selects the mean as the code.
            result = vae_forward(w, X, nullptr).recon;
        }
        // conv_forward ends in a transpose, which is a view with swapped strides; without this
        // call the copy would read the values in the wrong order.
        result = result.contiguous();
        std::memcpy(out, result.data_ptr<float>(), static_cast<std::size_t>(result.numel()) * sizeof(float));
        return true;
    } catch (const std::exception &e) {
        write_error(e.what(), error, error_size);
        return false;
    }
}
