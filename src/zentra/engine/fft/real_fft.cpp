/*
 * Transforms a real series of length n through one complex FFT of half that length, h = n / 2. The
 * constructor precomputes the bit-reversal order and both twiddle sets; the transforms then only
 * read them, so one plan can serve several threads. forward packs, transforms and separates the
 * spectrum, while inverse undoes the separation first and reuses the same complex FFT by
 * conjugation.
 */
#include "zentra/engine/fft/real_fft.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "zentra/engine/core/error.hpp"

namespace zentra::engine::fft {

RealFFT::RealFFT(std::size_t n) : n_(n), h_(n / 2) {
    if (!supports(n)) throw EngineError("the real FFT needs a power-of-two size of at least 2");
    reverse_.resize(h_);
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < h_) ++bits;
    // Reverses the low bits of each index: with h = 8 there are 3 bits, so 1 (001) maps to 4 (100)
    // and 3 (011) to 6 (110).
    for (std::size_t i = 0; i < h_; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
        reverse_[i] = r;
    }
    const double two_pi = 2.0 * std::numbers::pi;
    // Twiddles are stored stage after stage, len / 2 per stage, in the order complex_fft walks
    // them; h = 8 stores 2 + 4 = 6.
    for (std::size_t len = 4; len <= h_; len <<= 1)
        for (std::size_t k = 0; k < len / 2; ++k) {
            const std::complex<double> w = std::polar(1.0, -two_pi * static_cast<double>(k) / static_cast<double>(len));
            wr_.push_back(w.real());
            wi_.push_back(w.imag());
        }
    sr_.resize(h_ + 1);
    si_.resize(h_ + 1);
    for (std::size_t k = 0; k <= h_; ++k) {
        const std::complex<double> w = std::polar(1.0, -two_pi * static_cast<double>(k) / static_cast<double>(n_));
        sr_[k] = w.real();
        si_[k] = w.imag();
    }
}

void RealFFT::complex_fft(double *re, double *im) const {
    const std::size_t h = h_;
    for (std::size_t i = 0; i < h; ++i) {
        const std::size_t j = reverse_[i];
        // Reversal is its own inverse, so swapping only when j > i handles each pair once instead
        // of undoing it.
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::size_t start = 0; start + 1 < h; start += 2) {  // length 2: no twiddles
        const double tr = re[start + 1], ti = im[start + 1];
        re[start + 1] = re[start] - tr;
        im[start + 1] = im[start] - ti;
        re[start] += tr;
        im[start] += ti;
    }
    const double *wr = wr_.data(), *wi = wi_.data();
    for (std::size_t len = 4; len <= h; len <<= 1) {
        const std::size_t half = len / 2;
        for (std::size_t start = 0; start < h; start += len) {
            double *__restrict ar = re + start, *__restrict ai = im + start;
            double *__restrict br = re + start + half, *__restrict bi = im + start + half;
            for (std::size_t k = 0; k < half; ++k) {
                const double cr = wr[k], ci = wi[k];
                const double tr = br[k] * cr - bi[k] * ci, ti = br[k] * ci + bi[k] * cr;
                br[k] = ar[k] - tr;
                bi[k] = ai[k] - ti;
                ar[k] += tr;
                ai[k] += ti;
            }
        }
        // Steps past this stage's twiddles to those of the next length.
        wr += half;
        wi += half;
    }
}

namespace {
// Work arrays of the calling thread (plans are shared, their scratch is not).
thread_local std::vector<double> t_re, t_im;
}  // namespace

void RealFFT::forward(const double *x, std::complex<double> *X) const {
    const std::size_t h = h_;
    t_re.resize(h);
    t_im.resize(h);
    double *re = t_re.data(), *im = t_im.data();
    // Even samples become real parts and odd samples imaginary parts, halving the transform size.
    for (std::size_t k = 0; k < h; ++k) {
        re[k] = x[2 * k];
        im[k] = x[2 * k + 1];
    }
    complex_fft(re, im);
    for (std::size_t k = 0; k <= h; ++k) {
        // The modulo folds k = 0 and k = h both onto entry 0. For x = {1, 2}, h = 1 and entry 0 is
        // 1 + 2i, giving X[0] = 3 and X[1] = -1.
        const std::size_t a = k % h, b = (h - k) % h;
        // Fe = (Z[k] + conj Z[h-k]) / 2, Fo = (Z[k] - conj Z[h-k]) / 2i, X = Fe + w^k Fo
        const double er = 0.5 * (re[a] + re[b]), ei = 0.5 * (im[a] - im[b]);
        const double orr = 0.5 * (im[a] + im[b]), oi = -0.5 * (re[a] - re[b]);
        X[k] = {er + sr_[k] * orr - si_[k] * oi, ei + sr_[k] * oi + si_[k] * orr};
    }
}

void RealFFT::inverse(const std::complex<double> *X, double *x) const {
    const std::size_t h = h_;
    t_re.resize(h);
    t_im.resize(h);
    double *re = t_re.data(), *im = t_im.data();
    for (std::size_t k = 0; k < h; ++k) {
        // The first and last bins of a real series have no imaginary part, so any given there is
        // ignored.
        const double xr = X[k].real(), xi = k == 0 ? 0.0 : X[k].imag();
        const double yr = X[h - k].real(), yi = -(h - k == h ? 0.0 : X[h - k].imag());  // conj X[h-k]
        const double er = 0.5 * (xr + yr), ei = 0.5 * (xi + yi);
        const double dr = 0.5 * (xr - yr), di = 0.5 * (xi - yi);
        // Fo = (X[k] - conj X[h-k]) / 2 * conj(w^k); Z = Fe + i Fo, conjugated for the inverse
        const double orr = dr * sr_[k] + di * si_[k], oi = di * sr_[k] - dr * si_[k];
        re[k] = er - oi;
        im[k] = -(ei + orr);
    }
    complex_fft(re, im);
    // Dividing by h rather than n suffices, because the halves taken above supply the other factor
    // of two.
    const double scale = 1.0 / static_cast<double>(h);
    for (std::size_t k = 0; k < h; ++k) {
        x[2 * k] = re[k] * scale;
        // The minus sign undoes the conjugation made before the forward transform.
        x[2 * k + 1] = -im[k] * scale;
    }
}

}  // namespace zentra::engine::fft
