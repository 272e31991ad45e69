#include "zentra/engine/fft/sliding_dot.hpp"

#include <algorithm>
#include <cmath>
#include <unsupported/Eigen/FFT>

#include "zentra/engine/fft/fft.hpp"

namespace zentra::engine::fft {

struct SlidingDot::Plan {
    Eigen::FFT<double> engine;
};

SlidingDot::SlidingDot(const double *t, std::size_t n, std::size_t m) : t_(t), n_(n), m_(m) {
    // A real FFT of N points costs about 2.5 N log2 N operations and the product needs two
    // of them; the direct product 2 m operations per window (and vectorises well).
    const std::size_t N = next_pow2(std::max<std::size_t>(n, 2));
    const double log2n = std::log2(static_cast<double>(N));
    const double fft_cost = 2.0 * 2.5 * static_cast<double>(N) * log2n * 2.0;
    const double direct_cost = 2.0 * static_cast<double>(m) * static_cast<double>(n - m + 1);
    use_fft_ = direct_cost > fft_cost;
    if (!use_fft_) return;
    size_ = N;
    plan_ = std::make_unique<Plan>();
    plan_->engine.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    padded_.assign(N, 0.0);
    std::copy(t, t + n, padded_.begin());
    plan_->engine.fwd(spectrum_, padded_);
}

SlidingDot::~SlidingDot() = default;

void SlidingDot::dots(const double *query, double *out) {
    const std::size_t windows = n_ - m_ + 1;
    if (!use_fft_) {
        for (std::size_t j = 0; j < windows; ++j) {
            const double *w = t_ + j;
            double s = 0.0;
            for (std::size_t q = 0; q < m_; ++q) s += query[q] * w[q];
            out[j] = s;
        }
        return;
    }
    // The correlation is the convolution with the reversed query; a circular product of
    // N >= n points leaves the entries m-1 .. n-1 free of wrap-around.
    std::fill(padded_.begin(), padded_.end(), 0.0);
    for (std::size_t q = 0; q < m_; ++q) padded_[q] = query[m_ - 1 - q];
    plan_->engine.fwd(work_, padded_);
    for (std::size_t k = 0; k < work_.size(); ++k) work_[k] *= spectrum_[k];
    plan_->engine.inv(result_, work_, size_);
    std::copy(result_.begin() + static_cast<std::ptrdiff_t>(m_ - 1),
              result_.begin() + static_cast<std::ptrdiff_t>(m_ - 1 + windows), out);
}

}  // namespace zentra::engine::fft
