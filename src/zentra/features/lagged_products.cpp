#include "zentra/features/lagged_products.hpp"

#include <unsupported/Eigen/FFT>

#include <climits>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>

namespace zentra::features {

namespace {

using Engine = Eigen::FFT<double>;

// Lengths up to this one keep their FFT plan per thread (the twiddle tables cost as
// much as a transform to build, and a window feature runs on many windows of one
// length); longer ones build a plan per call rather than hold megabytes per thread.
constexpr std::size_t kKeptPlanLength = std::size_t{1} << 17;

bool five_smooth(std::size_t m) {
    for (std::size_t p : {2, 3, 5})
        while (m % p == 0) m /= p;
    return m == 1;
}

}  // namespace

double lagged_product_sum(std::span<const double> d, std::size_t k) {
    const std::size_t n = d.size();
    double s = 0.0;
    for (std::size_t t = 0; t + k < n; ++t) s += d[t] * d[t + k];
    return s;
}

std::size_t fast_fft_length(std::size_t n) {
    std::size_t m = n <= 4 ? 4 : (n + 3) / 4 * 4;
    while (!five_smooth(m / 4)) m += 4;
    return m;
}

std::vector<double> lagged_product_sums_fft(std::span<const double> d, double norm) {
    const std::size_t n = d.size();
    if (n == 0) return {};
    const std::size_t length = fast_fft_length(2 * n - 1);
    if (length > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("series too long for the FFT autocorrelation: " + std::to_string(n) + " values");

    thread_local std::size_t kept_length = 0;
    thread_local std::unique_ptr<Engine> kept;
    std::unique_ptr<Engine> local;
    Engine *engine = nullptr;
    if (length <= kKeptPlanLength) {
        if (!kept || kept_length != length) {
            kept = std::make_unique<Engine>();
            kept_length = length;
        }
        engine = kept.get();
    } else {
        local = std::make_unique<Engine>();
        engine = local.get();
    }
    engine->SetFlag(Engine::HalfSpectrum);
    engine->SetFlag(Engine::Unscaled);

    const double scale = 1.0 / std::sqrt(norm);
    std::vector<double> padded(length, 0.0);
    for (std::size_t t = 0; t < n; ++t) padded[t] = d[t] * scale;
    std::vector<std::complex<double>> spectrum(length / 2 + 1);
    engine->fwd(spectrum.data(), padded.data(), static_cast<Eigen::Index>(length));
    // The power spectrum of the zero-padded series is the transform of its (linear)
    // autocovariance sums; the 1 / length of the inverse transform goes in here.
    const double inv_length = 1.0 / static_cast<double>(length);
    for (auto &c : spectrum) c = std::complex<double>(std::norm(c) * inv_length, 0.0);
    engine->inv(padded.data(), spectrum.data(), static_cast<Eigen::Index>(length));
    padded.resize(n);
    return padded;
}

}  // namespace zentra::features
