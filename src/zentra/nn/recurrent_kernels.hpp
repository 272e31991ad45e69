// Raw kernels of the networks of this folder: a row-major single-precision product on the
// BLAS LibTorch loads, the element-wise part of an LSTM step forward and backward, Adam's
// update in one pass, and scratch buffers reused between calls on a thread.
#pragma once

#include <torch/torch.h>

#include <cstdint>

namespace zentra::nn::kernels {

// C (m, n) = alpha op(A) op(B) + beta C, every matrix row-major with the given row strides;
// op(A) is (m, k) (A held (k, m) when `ta`), op(B) is (k, n) (B held (n, k) when `tb`).  Runs on
// the BLAS's sgemm (its own threads, held at one by ThreadsFor where the work is small), else on
// at::mm, which reaches the same BLAS.
void gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float *a,
          std::int64_t lda, const float *b, std::int64_t ldb, float beta, float *c, std::int64_t ldc);

// The element-wise part of one LSTM step over `rows` rows of `u` units.  `g` (rows, 4u; row
// stride ldg) holds the pre-activations of the gates (input, forget, cell, output) without
// `bias` (4u, may be null) and receives their activations.  `c` and `h` (rows, u, contiguous)
// are the carried cell and state.  When given: `cprev` receives the cell before the step,
// `tcell` the tanh of the new cell, `out` the step output (zero on masked rows); those three
// share the row stride `lds`.  `mask` (may be null): row r takes part when mask[r * mstride].
// A masked row keeps its carried cell and state.
void lstm_step_forward(std::int64_t rows, std::int64_t u, float *g, std::int64_t ldg, const float *bias, float *c,
                       float *h, float *cprev, float *tcell, float *out, std::int64_t lds, const bool *mask,
                       std::int64_t mstride);

// The gradient of one step: from the saved activations `g` (row stride ldg), cells `cprev` and
// `tcell` (row stride lds), the step outputs' gradient `gout` (row stride lds, may be null) and
// the carried gradients `dh`, `dc` (rows, u), writes the pre-activation gradient `dz` (row stride
// ldg) and leaves in `dc` the cell gradient before the step and in `dh` the part of the state
// gradient that a masked row carries over (zero on rows that take part).
void lstm_step_backward(std::int64_t rows, std::int64_t u, const float *g, std::int64_t ldg, const float *cprev,
                        const float *tcell, const float *gout, std::int64_t lds, const bool *mask,
                        std::int64_t mstride, float *dh, float *dc, float *dz);

// dst[i] += src[i] * scale[i] (scale may be null: dst[i] += src[i]), n values.
void add_scaled(std::int64_t n, float *dst, const float *src, const float *scale);
// dst[i] = src[i] * scale[i] (scale may be null: a copy), n values.
void copy_scaled(std::int64_t n, float *dst, const float *src, const float *scale);

// Adam's update of n parameters `p` from their gradient `g` in one pass over the moments `m`, `v`
// (PyTorch's order of operations): m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2,
// p -= step * m / (sqrt(v) / root_bc2 + eps), where step is the learning rate over the first
// moment's bias correction and root_bc2 the root of the second's.
void adam_update(std::int64_t n, float *p, const float *g, float *m, float *v, double b1, double b2, double step,
                 double root_bc2, double eps);

// A float tensor of `numel` values (contents undefined) from the calling thread's scratch list:
// a buffer of that size that nothing else holds any longer is handed out again, so the runs of a
// training loop do not map and fault in fresh memory at every batch.
torch::Tensor scratch(std::int64_t numel);

}  // namespace zentra::nn::kernels
