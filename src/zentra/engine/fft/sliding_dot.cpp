#include "zentra/engine/fft/sliding_dot.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zentra/engine/fft/fft.hpp"
#include "zentra/engine/fft/real_fft.hpp"
#include "zentra/simd/dispatch.hpp"

namespace zentra::engine::fft {

namespace {

// (vector values passed to and from the inlined helpers change no ABI that leaves this file)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double Lanes __attribute__((vector_size(8 * sizeof(double))));
[[gnu::always_inline]] inline Lanes load(const double *p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// 32 windows at a time, their sums in four vector registers, each sum taken over q in
// order (the same sums as window by window).  One body, compiled into the portable function
// (SSE2 on x86-64), an AVX2 one (no fused multiply-adds: the same bits) and an AVX-512 one
// (products and sums fused: equal within rounding), chosen on every call.
[[gnu::always_inline]] inline void direct_dots_body(const double *t, std::size_t windows, std::size_t m,
                                                    const double *query, double *out) {
    std::size_t j0 = 0;
    for (; j0 + 32 <= windows; j0 += 32) {
        Lanes a0{}, a1{}, a2{}, a3{};
        const double *w = t + j0;
        for (std::size_t q = 0; q < m; ++q) {
            const Lanes c = Lanes{} + query[q];
            a0 += c * load(w + q);
            a1 += c * load(w + q + 8);
            a2 += c * load(w + q + 16);
            a3 += c * load(w + q + 24);
        }
        std::memcpy(out + j0, &a0, sizeof a0);
        std::memcpy(out + j0 + 8, &a1, sizeof a1);
        std::memcpy(out + j0 + 16, &a2, sizeof a2);
        std::memcpy(out + j0 + 24, &a3, sizeof a3);
    }
    for (; j0 < windows; ++j0) {
        double s = 0.0;
        for (std::size_t q = 0; q < m; ++q) s += query[q] * t[j0 + q];
        out[j0] = s;
    }
}

#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2 void direct_dots_avx2(const double *t, std::size_t windows, std::size_t m, const double *query,
                                  double *out) {
    direct_dots_body(t, windows, m, query, out);
}
ZENTRA_AVX512 void direct_dots_avx512(const double *t, std::size_t windows, std::size_t m, const double *query,
                                      double *out) {
    direct_dots_body(t, windows, m, query, out);
}
#endif

void direct_dots(const double *t, std::size_t windows, std::size_t m, const double *query, double *out) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_avx512_body()) return direct_dots_avx512(t, windows, m, query, out);
    if (simd::use_vector_body()) return direct_dots_avx2(t, windows, m, query, out);
#endif
    direct_dots_body(t, windows, m, query, out);
}

}  // namespace

struct SlidingDot::Plan {
    explicit Plan(std::size_t n) : engine(n) {}
    RealFFT engine;
};

SlidingDot::SlidingDot(const double *t, std::size_t n, std::size_t m) : t_(t), n_(n), m_(m) {
    // Two real transforms of N points cost about 1.25 N log2 N cycles; the direct product m
    // fused multiply-adds per window, about eight to a cycle in vector registers.
    const std::size_t N = next_pow2(std::max<std::size_t>(n, 2));
    const double log2n = std::log2(static_cast<double>(N));
    const double fft_cost = 1.25 * static_cast<double>(N) * log2n;
    const double direct_cost = static_cast<double>(m) * static_cast<double>(n - m + 1) / 8.0;
    use_fft_ = direct_cost > fft_cost;
    if (!use_fft_) return;
    size_ = N;
    plan_ = std::make_unique<Plan>(N);
    padded_.assign(N, 0.0);
    std::copy(t, t + n, padded_.begin());
    spectrum_.resize(N / 2 + 1);
    work_.resize(N / 2 + 1);
    result_.resize(N);
    plan_->engine.forward(padded_.data(), spectrum_.data());
}

SlidingDot::~SlidingDot() = default;

void SlidingDot::dots(const double *query, double *out) {
    const std::size_t windows = n_ - m_ + 1;
    if (!use_fft_) {
        direct_dots(t_, windows, m_, query, out);
        return;
    }
    // The correlation is the convolution with the reversed query; a circular product of
    // N >= n points leaves the entries m-1 .. n-1 free of wrap-around.
    std::fill(padded_.begin(), padded_.end(), 0.0);
    for (std::size_t q = 0; q < m_; ++q) padded_[q] = query[m_ - 1 - q];
    plan_->engine.forward(padded_.data(), work_.data());
    for (std::size_t k = 0; k < work_.size(); ++k) {
        const double ar = work_[k].real(), ai = work_[k].imag(), br = spectrum_[k].real(), bi = spectrum_[k].imag();
        work_[k] = {ar * br - ai * bi, ar * bi + ai * br};
    }
    plan_->engine.inverse(work_.data(), result_.data());
    std::copy(result_.begin() + static_cast<std::ptrdiff_t>(m_ - 1),
              result_.begin() + static_cast<std::ptrdiff_t>(m_ - 1 + windows), out);
}

}  // namespace zentra::engine::fft
