/*
 * Does the arithmetic of LSTM layers on plain float pointers. Products go to a BLAS found at run
 * time, or to at::mm when there is none or a size exceeds an int. The forward step turns gate
 * pre-activations into activations in place and advances the carried cell and state; the backward
 * step reads those activations with the saved cells, so they must be kept until it has run.
 * Between calls only the BLAS pointer and per-thread buffers persist.
 */
#include "zentra/nn/recurrent_kernels.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

// The element-wise loops get an AVX2 + FMA version beside the generic one, chosen at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZENTRA_NN_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define ZENTRA_NN_CLONES
#endif

namespace zentra::nn::kernels {

namespace {

// ---------------------------------------------------------------- products

// The BLAS's column-major product (OpenBLAS here, the library numpy, SciPy and LibTorch call).
// oneDNN's sgemm, which LibTorch loads too, is never called: the f32 kernels it generates point
// the stack register into a heap workspace, so a signal delivered during a product writes its
// frame over the heap.
using BlasSgemm = void (*)(const char *, const char *, const int *, const int *, const int *, const float *,
                           const float *, const int *, const float *, const int *, const float *, float *,
                           const int *);

BlasSgemm blas_sgemm() {
    // Looked up once, on the first product; a null result is kept too, and gemm then takes the
    // at::mm route.
    static const BlasSgemm f = reinterpret_cast<BlasSgemm>(dlsym(RTLD_DEFAULT, "sgemm_"));
    return f;
}

void gemm_aten(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float *a,
               std::int64_t lda, const float *b, std::int64_t ldb, float beta, float *c, std::int64_t ldc) {
    auto opts = torch::TensorOptions().dtype(torch::kFloat32);
    auto view = [&](const float *p, std::int64_t rows, std::int64_t cols, std::int64_t ld) {
        return torch::from_blob(const_cast<float *>(p), {rows, cols}, {ld, 1}, opts);
    };
    torch::Tensor A = ta ? view(a, k, m, lda).t() : view(a, m, k, lda);
    torch::Tensor B = tb ? view(b, n, k, ldb).t() : view(b, k, n, ldb);
    torch::Tensor C = view(c, m, n, ldc);
    torch::Tensor r = at::mm(A, B);
    // With beta 0 the old contents of C are overwritten, not scaled, since a NaN left in the
    // buffer would survive a product with zero.
    if (beta == 0.0f) C.copy_(alpha == 1.0f ? r : r * alpha);
    else C.mul_(beta).add_(r, alpha);
}

bool fits_int(std::int64_t v) { return v <= INT_MAX; }

// ---------------------------------------------------------------- element-wise functions

// exp on the float range, about 1 ulp (Cephes' polynomial), in a form the compiler vectorises:
// the nearest integer by the 1.5 * 2^23 shift, the power of two through the exponent bits.
// Arguments are held in [-87.3, 88], so results stay normal and finite; a NaN stays NaN.
inline float exp_v(float x) {
    x = std::min(std::max(x, -87.3f), 88.0f);
    const float shift = 12582912.0f;
    // Floats around the shift lie 1 apart, so adding it rounds to an integer and subtracting it
    // leaves that integer; reordering the two steps would cancel them. For x = 1, n is 1, r about
    // 0.3069 and the result 2 * 1.3591 = 2.7183.
    const float n = (x * 1.44269504088896341f + shift) - shift;
    // ln 2 is split in two: the first part has so few bits that n times it is exact, and the
    // second corrects the small rest.
    float r = x - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    float y = 1.9875691500e-4f;
    y = y * r + 1.3981999507e-3f;
    y = y * r + 8.3334519073e-3f;
    y = y * r + 4.1665795894e-2f;
    y = y * r + 1.6666665459e-1f;
    y = y * r + 5.0000001201e-1f;
    y = y * (r * r) + r + 1.0f;
    // The clamp keeps n between -126 and 127, so the biased exponent stays within 1 to 254, the
    // range of normal floats.
    const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
    return y * std::bit_cast<float>(bits);
}

inline float sigmoid_v(float x) { return 1.0f / (1.0f + exp_v(-x)); }

// tanh: Cephes' odd polynomial below 0.625, 1 - 2 / (exp(2|x|) + 1) above, the sign put back.
inline float tanh_v(float x) {
    const float ax = std::fabs(x);
    const float z = x * x;
    const float p =
        ((((-5.70498872745e-3f * z + 2.06390887954e-2f) * z - 5.37397155531e-2f) * z + 1.33314422036e-1f) * z -
         3.33332819422e-1f) *
            z * x +
        x;
    // Near zero this form subtracts almost equal numbers and loses digits, hence the polynomial
    // there. Both are computed and one is picked, which avoids a branch in the loop.
    const float q = std::copysign(1.0f - 2.0f / (exp_v(2.0f * ax) + 1.0f), x);
    return ax < 0.625f ? p : q;
}

// A larger request later on the same thread may move the buffer, so pointers into it must not be
// kept across calls.
std::vector<float> &row_buffer(std::size_t n) {
    thread_local std::vector<float> buf;
    if (buf.size() < n) buf.resize(n);
    return buf;
}

}  // namespace

void gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float *a,
          std::int64_t lda, const float *b, std::int64_t ldb, float beta, float *c, std::int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (std::int64_t i = 0; i < m; ++i) {
            float *ci = c + i * ldc;
            if (beta == 0.0f) std::fill(ci, ci + n, 0.0f);
            else if (beta != 1.0f) for (std::int64_t j = 0; j < n; ++j) ci[j] *= beta;
        }
        return;
    }
    const BlasSgemm blas = blas_sgemm();
    if (blas && fits_int(m) && fits_int(n) && fits_int(k) && fits_int(lda) && fits_int(ldb) && fits_int(ldc)) {
        // row-major C = op(A) op(B) is column-major C^T = op(B)^T op(A)^T
        const char tA = ta ? 'T' : 'N', tB = tb ? 'T' : 'N';
        // Sizes, operands, flags and strides swap together: for m = 2, n = 3, k = 4 the BLAS gets
        // M = 3, N = 2, K = 4 and b as its first matrix.
        const int M = static_cast<int>(n), N = static_cast<int>(m), K = static_cast<int>(k);
        const int LDA = static_cast<int>(ldb), LDB = static_cast<int>(lda), LDC = static_cast<int>(ldc);
        blas(&tB, &tA, &M, &N, &K, &alpha, b, &LDA, a, &LDB, &beta, c, &LDC);
        return;
    }
    gemm_aten(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// Since g is overwritten, it needs fresh pre-activations before each call. With activations 0.5,
// 0.5, 0.8, 0.5 and a carried cell of 2, the new cell is 0.5 * 2 + 0.5 * 0.8 = 1.4 and the state
// 0.5 * tanh(1.4), about 0.443.
ZENTRA_NN_CLONES
void lstm_step_forward(std::int64_t rows, std::int64_t u, float *g, std::int64_t ldg, const float *bias, float *c,
                       float *h, float *cprev, float *tcell, float *out, std::int64_t lds, const bool *mask,
                       std::int64_t mstride) {
    std::vector<float> &tmp = row_buffer(static_cast<std::size_t>(2 * u));
    float *cell_off = tmp.data(), *tanh_tmp = tmp.data() + u;
    for (std::int64_t r = 0; r < rows; ++r) {
        float *gr = g + r * ldg;
        if (bias)
            for (std::int64_t j = 0; j < 4 * u; ++j) gr[j] += bias[j];
        for (std::int64_t j = 0; j < 2 * u; ++j) gr[j] = sigmoid_v(gr[j]);
        for (std::int64_t j = 2 * u; j < 3 * u; ++j) gr[j] = tanh_v(gr[j]);
        for (std::int64_t j = 3 * u; j < 4 * u; ++j) gr[j] = sigmoid_v(gr[j]);
        const bool on = !mask || mask[r * mstride];
        float *cr = c + r * u, *hr = h + r * u;
        // Saved before the update, because cn points at cr on a row that takes part.
        if (cprev) std::memcpy(cprev + r * lds, cr, static_cast<std::size_t>(u) * sizeof(float));
        float *cn = on ? cr : cell_off;  // a masked row keeps its cell
        const float *ig = gr, *fg = gr + u, *cg = gr + 2 * u, *og = gr + 3 * u;
        for (std::int64_t j = 0; j < u; ++j) cn[j] = fg[j] * cr[j] + ig[j] * cg[j];
        float *tc = tcell ? tcell + r * lds : tanh_tmp;
        for (std::int64_t j = 0; j < u; ++j) tc[j] = tanh_v(cn[j]);
        if (on) {
            for (std::int64_t j = 0; j < u; ++j) hr[j] = og[j] * tc[j];
            if (out) std::memcpy(out + r * lds, hr, static_cast<std::size_t>(u) * sizeof(float));
        } else if (out) {
            std::fill(out + r * lds, out + r * lds + u, 0.0f);
        }
    }
}

// One row of lstm_step_backward; `m` is 1 on a row that takes part, else 0.
template <bool kGradOut>
__attribute__((always_inline)) inline void backward_row(std::int64_t u, float m, const float *__restrict ar,
                                                        const float *__restrict cv, const float *__restrict tv,
                                                        const float *__restrict go, float *__restrict zr,
                                                        float *__restrict dhr, float *__restrict dcr) {
    // The derivatives come from the activations alone: s(1 - s) for a sigmoid, 1 - t^2 for tanh.
    // zr must not overlap ar, as both are declared restrict. In the forward example, a state
    // gradient of 1 and no cell gradient give dcn = 0.5 * (1 - 0.885^2), about 0.108.
    for (std::int64_t j = 0; j < u; ++j) {
        const float ig = ar[j], fg = ar[u + j], cg = ar[2 * u + j], og = ar[3 * u + j];
        const float tc = tv[j];
        const float dhn = m * (dhr[j] + (kGradOut ? go[j] : 0.0f));
        const float dcn = m * dcr[j] + dhn * og * (1.0f - tc * tc);
        zr[j] = dcn * cg * ig * (1.0f - ig);
        zr[u + j] = dcn * cv[j] * fg * (1.0f - fg);
        zr[2 * u + j] = dcn * ig * (1.0f - cg * cg);
        zr[3 * u + j] = dhn * tc * og * (1.0f - og);
        // With m = 1 the cell gradient passes back through the forget gate and dhr becomes zero,
        // the earlier state's share being reachable only through dz. With m = 0, dz is zero and
        // both carried gradients pass unchanged.
        dcr[j] = dcn * fg + (1.0f - m) * dcr[j];
        dhr[j] = (1.0f - m) * dhr[j];
    }
}

ZENTRA_NN_CLONES
void lstm_step_backward(std::int64_t rows, std::int64_t u, const float *g, std::int64_t ldg, const float *cprev,
                        const float *tcell, const float *gout, std::int64_t lds, const bool *mask,
                        std::int64_t mstride, float *dh, float *dc, float *dz) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float m = !mask || mask[r * mstride] ? 1.0f : 0.0f;
        // Choosing the template by gout keeps the null test out of the inner loop; the false
        // version never reads its null pointer.
        if (gout)
            backward_row<true>(u, m, g + r * ldg, cprev + r * lds, tcell + r * lds, gout + r * lds, dz + r * ldg,
                               dh + r * u, dc + r * u);
        else
            backward_row<false>(u, m, g + r * ldg, cprev + r * lds, tcell + r * lds, nullptr, dz + r * ldg,
                                dh + r * u, dc + r * u);
    }
}

ZENTRA_NN_CLONES
void add_scaled(std::int64_t n, float *dst, const float *src, const float *scale) {
    if (scale)
        for (std::int64_t i = 0; i < n; ++i) dst[i] += src[i] * scale[i];
    else
        for (std::int64_t i = 0; i < n; ++i) dst[i] += src[i];
}

ZENTRA_NN_CLONES
void copy_scaled(std::int64_t n, float *dst, const float *src, const float *scale) {
    if (!scale) {
        if (n > 0) std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) dst[i] = src[i] * scale[i];
}

// The complements are formed in double before narrowing, because 1 - 0.999f is already slightly
// off 0.001. On a first step with g = 2, b1 = 0.9, b2 = 0.999 and zero moments, m is 0.2 and
// sqrt(v) / root_bc2 is 2; a learning rate of 0.001 makes step 0.01, so p moves by about 0.001.
ZENTRA_NN_CLONES
void adam_update(std::int64_t n, float *p, const float *g, float *m, float *v, double b1, double b2, double step,
                 double root_bc2, double eps) {
    const float fb1 = static_cast<float>(b1), fa1 = static_cast<float>(1.0 - b1);
    const float fb2 = static_cast<float>(b2), fa2 = static_cast<float>(1.0 - b2);
    const float froot = static_cast<float>(root_bc2), feps = static_cast<float>(eps);
    const float fstep = static_cast<float>(-step);
    for (std::int64_t i = 0; i < n; ++i) {
        const float gi = g[i];
        const float mi = m[i] * fb1 + fa1 * gi;
        const float vi = v[i] * fb2 + fa2 * gi * gi;
        m[i] = mi;
        v[i] = vi;
        p[i] = p[i] + fstep * (mi / (std::sqrt(vi) / froot + feps));
    }
}

torch::Tensor scratch(std::int64_t numel) {
    constexpr std::size_t kKept = 32;
    constexpr std::int64_t kLargest = std::int64_t{1} << 24;  // 64 MB: larger ones are not kept
    auto fresh = [&] { return torch::empty({numel}, torch::TensorOptions().dtype(torch::kFloat32)); };
    if (numel > kLargest) return fresh();
    thread_local std::vector<torch::Tensor> kept;
    // The tensor count covers handles a caller still holds; the storage count also catches views
    // that share the memory.
    auto unused = [](const torch::Tensor &t) { return t.use_count() == 1 && t.storage().use_count() == 1; };
    for (auto &t : kept)
        if (t.numel() == numel && unused(t)) return t;
    if (kept.size() >= kKept) {
        auto it = std::find_if(kept.begin(), kept.end(), unused);
        // A full list gives up an unused buffer, else its oldest one. Dropping one still in use
        // only releases the list's reference, and its holder keeps the memory.
        kept.erase(it != kept.end() ? it : kept.begin());
    }
    kept.push_back(fresh());
    return kept.back();
}

}  // namespace zentra::nn::kernels
