// The engine's real FFT for power-of-two sizes: a complex radix-2 transform of half the
// size on the even/odd pairs, then the split into the half spectrum.  Twiddles are taken
// from std::polar once per size (no recurrences), so the results agree with numpy.fft to
// rounding.  Plans are immutable after construction and may be shared between threads.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace zentra::engine::fft {

class RealFFT {
public:
    // n: a power of two, at least 2.
    explicit RealFFT(std::size_t n);
    std::size_t size() const { return n_; }
    // X[k] = sum_t x[t] e^{-2 pi i k t / n} for k = 0..n/2 (n/2 + 1 values).
    void forward(const double *x, std::complex<double> *X) const;
    // x[t] = (1/n) sum_k X[k] e^{2 pi i k t / n} over the full Hermitian spectrum given by
    // X[0..n/2] (the imaginary parts of X[0] and X[n/2] are ignored).
    void inverse(const std::complex<double> *X, double *x) const;

    static bool supports(std::size_t n) { return n >= 2 && (n & (n - 1)) == 0; }

private:
    void complex_fft(double *re, double *im) const;  // in place, size h, forward sign

    std::size_t n_, h_;
    std::vector<std::size_t> reverse_;  // bit reversal of 0..h-1
    std::vector<double> wr_, wi_;       // per stage of length len, e^{-2 pi i k / len} for k < len/2, stage by stage
    std::vector<double> sr_, si_;       // e^{-2 pi i k / n}, k <= h
};

}  // namespace zentra::engine::fft
