/*
 * Builds power spectra and autocorrelations on top of RealFFT, whose power-of-two size rule
 * applies to the lengths used here.
 */
#include "zentra/engine/fft/fft.hpp"

#include <algorithm>
#include <complex>

#include "zentra/engine/fft/real_fft.hpp"

namespace zentra::engine::fft {

std::size_t next_pow2(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

std::vector<double> periodogram(const std::vector<double> &x, std::size_t N) {
    std::vector<double> padded(std::max<std::size_t>(N, 2), 0.0);
    for (std::size_t i = 0; i < x.size() && i < N; ++i) padded[i] = x[i];
    // RealFFT needs at least two points, so length 1 is answered directly as the squared value and
    // length 0 as a single zero.
    if (N < 2) return {N == 1 ? padded[0] * padded[0] : 0.0};
    std::vector<std::complex<double>> spectrum(N / 2 + 1);
    RealFFT(N).forward(padded.data(), spectrum.data());
    std::vector<double> power(N / 2 + 1);
    for (std::size_t k = 0; k <= N / 2; ++k) power[k] = std::norm(spectrum[k]);
    return power;
}

std::vector<double> autocorrelation(const std::vector<double> &x) {
    const std::size_t n = x.size();
    std::vector<double> r(n, 0.0);
    if (n == 0) return r;
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(n);
    // Doubling the length stops the circular correlation from wrapping the end of the series onto
    // its start: n = 3 gives N = 8, leaving lags 0 to 2 clear.
    const std::size_t N = next_pow2(2 * n);
    std::vector<double> padded(N, 0.0);
    for (std::size_t i = 0; i < n; ++i) padded[i] = x[i] - mean;
    const RealFFT engine(N);
    std::vector<std::complex<double>> spectrum(N / 2 + 1);
    engine.forward(padded.data(), spectrum.data());
    for (auto &c : spectrum) c = std::complex<double>(std::norm(c), 0.0);
    std::vector<double> acov(N);
    engine.inverse(spectrum.data(), acov.data());
    const double c0 = acov[0];
    // Written as a negation so that a NaN variance also returns zeros, as a zero one does.
    if (!(c0 > 0.0)) return r;
    for (std::size_t L = 0; L < n; ++L) r[L] = acov[L] / c0;
    return r;
}

}  // namespace zentra::engine::fft
