/*
 * Draws a matrix of normally distributed weights and multiplies rows by such a matrix, both on
 * float buffers the caller owns. The two functions stay internal and leave the library through a
 * constant table of pointers that one C function returns. Each catches std::exception, puts its
 * text into the caller's buffer and reports false.
 */
#include <torch/torch.h>

#include <ATen/CPUGeneratorImpl.h>

#include <cstring>
#include <exception>
#include <string>

#include "zentra/nn/projection_network.hpp"

namespace zentra::dif {

namespace {

void write_error(const std::exception &e, char *error, std::int64_t size) {
    if (size <= 0) return;
    // strncpy writes no terminator when it cuts a message, so the last byte is kept for it: size 8
    // holds 7 characters.
    std::strncpy(error, e.what(), static_cast<std::size_t>(size - 1));
    error[size - 1] = '\0';
}

bool draw_weights(std::uint64_t seed, std::int64_t rows, std::int64_t cols, float *out, char *error,
                  std::int64_t error_size) {
    try {
        at::Generator gen = at::make_generator<at::CPUGeneratorImpl>(seed);
        torch::Tensor w = torch::empty({rows, cols}, torch::kFloat32);
        w.normal_(0.0, 1.0, gen);
        std::memcpy(out, w.contiguous().data_ptr<float>(), static_cast<std::size_t>(rows * cols) * sizeof(float));
        return true;
    } catch (const std::exception &e) {
        write_error(e, error, error_size);
        return false;
    }
}

bool project(const float *x, std::int64_t n, std::int64_t in, const float *W, std::int64_t out, float *y, char *error,
             std::int64_t error_size) {
    try {
        torch::NoGradGuard no_grad;
        const auto opts = torch::TensorOptions().dtype(torch::kFloat32);
        // from_blob wraps memory without copying it, so the product lands directly in y.
        torch::Tensor X = torch::from_blob(const_cast<float *>(x), {n, in}, opts);
        torch::Tensor K = torch::from_blob(const_cast<float *>(W), {in, out}, opts);
        torch::Tensor Y = torch::from_blob(y, {n, out}, opts);
        torch::mm_out(Y, X, K);
        return true;
    } catch (const std::exception &e) {
        write_error(e, error, error_size);
        return false;
    }
}

const ProjectionOps kOps{draw_weights, project};

}  // namespace

}  // namespace zentra::dif

extern "C" __attribute__((visibility("default"))) const zentra::dif::ProjectionOps *zentra_dif_projection_ops() {
    return &zentra::dif::kOps;
}
