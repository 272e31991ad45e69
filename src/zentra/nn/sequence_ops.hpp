// Products and recurrent runs shared by the LibTorch networks of this folder (layers.cpp,
// autoencoder_graph.cpp).
//
// The products run on kernels::gemm (recurrent_kernels.hpp: the BLAS's product on the tensors'
// own buffers), forward and backward; a call whose work keeps no more than one thread busy runs
// its products and its element-wise loops on one thread (ThreadsFor).
#pragma once

#include <torch/torch.h>

#include <optional>

#include "zentra/parallel/blas_threads.hpp"

namespace zentra::nn {

// LibTorch's intra-op threads for the calls that follow on the calling thread (at least 1): the
// OpenMP thread count of this thread, which LibTorch's parallel loops follow.  Not
// at::set_num_threads: in this LibTorch that also rebuilds a second thread pool, on every call and
// again on the first operation of every new OpenMP thread afterwards, whose new threads then spin
// beside the OpenMP team (training ran up to 25 times slower on several threads than on one).
__attribute__((visibility("default"))) void set_intra_op_threads(int n);

// The count set_intra_op_threads sets, as it stands now on the calling thread.
__attribute__((visibility("default"))) int intra_op_threads();

// For its scope, set_intra_op_threads(n) on the calling thread; the count before it (the caller's
// own torch.set_num_threads, say) is given back when the scope ends.
class __attribute__((visibility("default"))) IntraOpThreads {
public:
    explicit IntraOpThreads(int n);
    ~IntraOpThreads();
    IntraOpThreads(const IntraOpThreads &) = delete;
    IntraOpThreads &operator=(const IntraOpThreads &) = delete;

private:
    int before_;
};

// For its scope, one intra-op thread when work whose products hold `macs` multiply-adds keeps no
// more than one thread busy, else the current count; the BLAS runs such work on one thread too
// (BlasOnOneThreadFor): its threads, woken for each product above its own split, would spin
// beside the element-wise loops that follow every product.  Nothing in between: a team smaller than the
// one before ends the OpenMP threads beyond it (they start anew with the next larger team, and in
// this LibTorch each new thread rebuilds its second thread pool on its first operation), while a
// team of one keeps them.  On a busy machine a parallel region costs far more than the copies and
// element-wise operations of small batches save, so a whole call over small batches runs on one.
class ThreadsFor {
public:
    explicit ThreadsFor(double macs);
    ~ThreadsFor();
    ThreadsFor(const ThreadsFor &) = delete;
    ThreadsFor &operator=(const ThreadsFor &) = delete;

private:
    int before_ = 0;
    std::optional<zentra::parallel::BlasOnOneThreadFor> blas_;
};

// x (..., in) times weight^T, weight (out, in) as LibTorch's linear layers hold it, plus `bias`
// (out) when defined: the same as at::linear, as one autograd node whose products (the forward
// one and the two of the backward pass) run on kernels::gemm; no node when no gradient is wanted.
torch::Tensor linear_product(const torch::Tensor &x, const torch::Tensor &weight, const torch::Tensor &bias);

// x (n, in) times weight^T (weight (out, in)) plus `bias` (out), as at::addmm with LibTorch's own
// autograd node while the BLAS runs such a product on one thread (OpenBLAS splits one of more than
// 4 x 65,536 multiply-adds among its own threads, forward and backward alike: every product of the
// pass has n x in x out), else as linear_product.  For networks of products so small that the
// bookkeeping of a node of ours costs more than LibTorch's.
torch::Tensor small_linear(const torch::Tensor &x, const torch::Tensor &weight, const torch::Tensor &bias);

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
//
// Without a gradient to record (no grad mode, or no input that wants one) the run records no
// node and keeps nothing for a backward pass.
torch::autograd::variable_list lstm_sequence(const torch::Tensor &xw, const torch::Tensor &w, const torch::Tensor &h0,
                                             const torch::Tensor &c0, const SequenceMasks &masks, bool reverse,
                                             bool outputs);

// The same with the input projection inside the node: `x` (batch, steps, in), `w_ih` (4u, in)
// and `bias` (4u) as LibTorch's layers hold them.  The projection of all steps is one product, and
// its gradients (input, kernel, bias) come out of the node's backward pass.
torch::autograd::variable_list lstm_layer(const torch::Tensor &x, const torch::Tensor &w_ih, const torch::Tensor &bias,
                                          const torch::Tensor &w_hh, const torch::Tensor &h0, const torch::Tensor &c0,
                                          const SequenceMasks &masks, bool reverse, bool outputs);

}  // namespace zentra::nn
