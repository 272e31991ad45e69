// Products and recurrent runs shared by the LibTorch networks of this folder (layers.cpp,
// autoencoder_graph.cpp).
//
// LibTorch's matrix products run on the generic BLAS of this build, several times slower than
// oneDNN's inner-product primitive at every size the networks use; the products here run on
// oneDNN when LibTorch has it (at::mm otherwise), forward and backward, each on no more OpenMP
// threads than its size keeps busy (the steps of a recurrent run: the size of one step's product).
#pragma once

#include <torch/torch.h>

namespace zentra::nn {

// LibTorch's intra-op threads for the calls that follow on the calling thread (at least 1): the
// OpenMP thread count of this thread, which LibTorch's parallel loops and oneDNN follow.  Not
// at::set_num_threads: in this LibTorch that also rebuilds a second thread pool, on every call and
// again on the first operation of every new OpenMP thread afterwards, whose new threads then spin
// beside the OpenMP team (training ran up to 25 times slower on several threads than on one).
__attribute__((visibility("default"))) void set_intra_op_threads(int n);

// The right factor of a product, held contiguous and, with oneDNN, in its layout as well.
struct RightFactor {
    torch::Tensor dense;   // (m, k)
    torch::Tensor onednn;  // the same in oneDNN's layout, or undefined
    explicit RightFactor(const torch::Tensor &t);
    // a (n, k) times the transpose of the factor: (n, m)
    torch::Tensor times(const torch::Tensor &a) const;
};

// x (..., in) times weight^T, weight (out, in) as LibTorch's linear layers hold it, plus `bias`
// (out) when defined: the same as at::linear, as one autograd node whose products (the forward
// one and the two of the backward pass) run on oneDNN (at::linear itself for fewer than 8 outputs).
torch::Tensor linear_product(const torch::Tensor &x, const torch::Tensor &weight, const torch::Tensor &bias);

// The constants of an LSTM run: `rmask` (batch, u) scales the state that enters the recurrent
// kernel when defined; under a defined bool `mask` (batch, steps) masked steps carry the state
// over and output zeros.
struct SequenceMasks {
    torch::Tensor rmask, mask;
};

// One direction of an LSTM over a whole sequence as a single autograd node: the forward pass
// runs the steps without recording them and keeps what the backward pass through time needs.
// `xw` (batch, steps, 4u) is the input projection of every step with the bias added (gate
// blocks in the order input, forget, cell, output), `w` (4u, u) the recurrent kernel as held;
// `h0`, `c0` (batch, u) the initial state (both undefined: zero).  Returns {step outputs
// (batch, steps, u), or an empty tensor when `outputs` is false; final h; final c}.
torch::autograd::variable_list lstm_sequence(const torch::Tensor &xw, const torch::Tensor &w, const torch::Tensor &h0,
                                             const torch::Tensor &c0, const SequenceMasks &masks, bool reverse,
                                             bool outputs);

}  // namespace zentra::nn
