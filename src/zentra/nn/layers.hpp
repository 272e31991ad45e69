// The layers of the shared neural component layer (LibTorch inside; see network.hpp).
#pragma once

#include <torch/torch.h>

#include <memory>
#include <vector>

#include "zentra/nn/network.hpp"

namespace zentra::nn {

// What flows from one layer to the next: the main output, the mask of the steps that take
// part (bool (batch, steps), or undefined), and the second output (attention weights).
struct Flow {
    torch::Tensor x;
    torch::Tensor mask;
    torch::Tensor second;
};

// A weight as it is held (LibTorch's layout) and whether its outside form (network.hpp's
// order and shapes) is the transpose.
struct Param {
    torch::Tensor value;
    bool transposed = false;
};

class Layer {
public:
    virtual ~Layer() = default;
    virtual Flow forward(const Flow &in, bool training, at::Generator &gen) = 0;
    std::vector<Param> params;
    std::vector<std::int64_t> out_shape;  // per sample, -1 = any length
};

// A layer for `cfg` reading inputs of per-sample shape `in_shape`; its weights drawn from
// `gen`.  std::invalid_argument when the settings or the shape does not fit.
std::unique_ptr<Layer> make_layer(const LayerSettings &cfg, const std::vector<std::int64_t> &in_shape, bool ids_in,
                                  at::Generator &gen);

}  // namespace zentra::nn
