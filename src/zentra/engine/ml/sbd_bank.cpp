#include "zentra/engine/ml/sbd_bank.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "zentra/engine/core/error.hpp"
#include "zentra/simd/dispatch.hpp"

namespace zentra::engine::kshape {

// ---------------------------------------------------------------- one pair at a time

PairCorrelator::PairCorrelator(std::size_t m) : m_(m) {
    if (fft::RealFFT::supports(m)) {
        own_ = std::make_unique<fft::RealFFT>(m);
    } else {
        engine_.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    }
    padded_.assign(m, 0.0);
    cc_.assign(m, 0.0);
}

Spectrum PairCorrelator::spectrum(const double *x) {
    Spectrum out;
    if (own_) {
        out.resize(m_ / 2 + 1);
        own_->forward(x, out.data());
        return out;
    }
    std::copy(x, x + m_, padded_.begin());
    engine_.fwd(out, padded_);
    return out;
}

std::pair<double, std::size_t> PairCorrelator::best(const Spectrum &X, double nx, const Spectrum &Y, double ny) {
    const double den = nx * ny;
    if (!(den > 0.0)) return {0.0, 0};
    product_.resize(X.size());
    for (std::size_t k = 0; k < X.size(); ++k) {
        const double ar = X[k].real(), ai = X[k].imag(), br = Y[k].real(), bi = -Y[k].imag();
        product_[k] = {ar * br - ai * bi, ar * bi + ai * br};
    }
    if (own_)
        own_->inverse(product_.data(), cc_.data());
    else
        engine_.inv(cc_, product_, m_);
    double top = cc_[0];
    for (std::size_t s = 1; s < m_; ++s) top = cc_[s] > top ? cc_[s] : top;
    std::size_t at = 0;
    while (cc_[at] != top) ++at;
    return {top / den, at};
}

// ---------------------------------------------------------------- four rows at a time

namespace {

typedef double V4 __attribute__((vector_size(32)));
typedef long long I4 __attribute__((vector_size(32)));

// Scratch of the calling thread: the product spectrum and the transform, four lanes per entry
// (the vectors hold a wrapper: a template argument drops the vector type's alignment).
struct alignas(32) Slot {
    V4 v;
};
struct Scratch {
    std::vector<Slot> pr, pi, re, im;
};
V4 *lanes(std::vector<Slot> &s) { return &s.data()->v; }
thread_local Scratch t_scratch;

struct Plan {
    std::size_t h;
    const std::uint32_t *reverse;
    const double *wr, *wi, *sr, *si;
};

// The inverse real FFT of the four products (the steps of fft::RealFFT::inverse, in its order
// of operations, on four lanes), then per lane the largest correlation, its first shift and
// the value divided by the norms.
[[gnu::always_inline]] inline void against_body(const Plan &P, const double *xr, const double *xi, double xn,
                                                const double *gre, const double *gim, const double *gnorm,
                                                std::size_t g0, std::size_t g1, double *value, std::uint32_t *shift,
                                                V4 *__restrict pr, V4 *__restrict pi, V4 *__restrict re,
                                                V4 *__restrict im) {
    const std::size_t h = P.h, bins = h + 1;
    const double scale = 1.0 / static_cast<double>(h);
    const V4 zero = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t g = g0; g < g1; ++g) {
        const double *yr = gre + g * bins * 4, *yi = gim + g * bins * 4;
        for (std::size_t k = 0; k < bins; ++k) {
            const V4 ar = {xr[k], xr[k], xr[k], xr[k]}, ai = {xi[k], xi[k], xi[k], xi[k]};
            V4 br, bi;
            std::memcpy(&br, yr + 4 * k, sizeof br);
            std::memcpy(&bi, yi + 4 * k, sizeof bi);
            bi = -bi;
            pr[k] = ar * br - ai * bi;
            pi[k] = ar * bi + ai * br;
        }
        // the half spectrum folded into the complex sequence of size h, stored bit-reversed
        for (std::size_t k = 0; k < h; ++k) {
            const V4 ur = pr[k], ui = k == 0 ? zero : pi[k];
            const V4 vr = pr[h - k], vi = -(k == 0 ? zero : pi[h - k]);
            const V4 er = 0.5 * (ur + vr), ei = 0.5 * (ui + vi);
            const V4 dr = 0.5 * (ur - vr), di = 0.5 * (ui - vi);
            const double c = P.sr[k], s = P.si[k];
            const V4 orr = dr * c + di * s, oi = di * c - dr * s;
            const std::uint32_t t = P.reverse[k];
            re[t] = er - oi;
            im[t] = -(ei + orr);
        }
        for (std::size_t s = 0; s + 1 < h; s += 2) {  // length 2: no twiddles
            const V4 tr = re[s + 1], ti = im[s + 1];
            re[s + 1] = re[s] - tr;
            im[s + 1] = im[s] - ti;
            re[s] += tr;
            im[s] += ti;
        }
        const double *wr = P.wr, *wi = P.wi;
        for (std::size_t len = 4; len <= h; len <<= 1) {
            const std::size_t half = len / 2;
            for (std::size_t start = 0; start < h; start += len) {
                V4 *ar = re + start, *ai = im + start, *br = re + start + half, *bi = im + start + half;
                for (std::size_t k = 0; k < half; ++k) {
                    const double cr = wr[k], ci = wi[k];
                    const V4 tr = br[k] * cr - bi[k] * ci, ti = br[k] * ci + bi[k] * cr;
                    br[k] = ar[k] - tr;
                    bi[k] = ai[k] - ti;
                    ar[k] += tr;
                    ai[k] += ti;
                }
            }
            wr += half;
            wi += half;
        }
        // correlation at shift 2k: re[k] / h, at 2k + 1: -im[k] / h
        V4 top = re[0] * scale;
        for (std::size_t k = 0; k < h; ++k) {
            const V4 a = re[k] * scale, b = -im[k] * scale;
            re[k] = a;
            im[k] = b;
            top = a > top ? a : top;
            top = b > top ? b : top;
        }
        I4 at = {0, 0, 0, 0};
        for (std::size_t k = h; k-- > 0;) {
            const long long odd = static_cast<long long>(2 * k + 1), even = static_cast<long long>(2 * k);
            const I4 vo = {odd, odd, odd, odd}, ve = {even, even, even, even};
            at = im[k] == top ? vo : at;
            at = re[k] == top ? ve : at;
        }
        V4 yn;
        std::memcpy(&yn, gnorm + 4 * g, sizeof yn);
        const V4 den = xn * yn;
        const auto ok = den > zero;
        const V4 one = {1.0, 1.0, 1.0, 1.0};
        const V4 v = top / (ok ? den : one);
        const V4 out = ok ? v : zero;
        const I4 none = {0, 0, 0, 0};
        at = ok ? at : none;
        for (int l = 0; l < 4; ++l) {
            value[4 * g + static_cast<std::size_t>(l)] = out[l];
            shift[4 * g + static_cast<std::size_t>(l)] = static_cast<std::uint32_t>(at[l]);
        }
    }
}

void against_portable(const Plan &P, const double *xr, const double *xi, double xn, const double *gre,
                      const double *gim, const double *gnorm, std::size_t g0, std::size_t g1, double *value,
                      std::uint32_t *shift, V4 *pr, V4 *pi, V4 *re, V4 *im) {
    against_body(P, xr, xi, xn, gre, gim, gnorm, g0, g1, value, shift, pr, pi, re, im);
}

#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2_FMA void against_avx2(const Plan &P, const double *xr, const double *xi, double xn, const double *gre,
                                  const double *gim, const double *gnorm, std::size_t g0, std::size_t g1,
                                  double *value, std::uint32_t *shift, V4 *pr, V4 *pi, V4 *re, V4 *im) {
    against_body(P, xr, xi, xn, gre, gim, gnorm, g0, g1, value, shift, pr, pi, re, im);
}
#endif

}  // namespace

SpectrumBank::SpectrumBank(const std::vector<std::vector<double>> &rows) {
    if (rows.empty()) return;
    m_ = rows.front().size();
    n_ = rows.size();
    bins_ = m_ / 2 + 1;
    grouped_ = fft::RealFFT::supports(m_);
    PairCorrelator corr(m_);
    norms_.assign(groups() * 4, 0.0);
    if (!grouped_) spectra_.reserve(n_);
    if (grouped_) {
        re_.assign(groups() * bins_ * 4, 0.0);
        im_.assign(groups() * bins_ * 4, 0.0);
    }
    for (std::size_t q = 0; q < n_; ++q) {
        if (rows[q].size() != m_) throw EngineError("SBD needs rows of one length");
        double s = 0.0;
        for (double v : rows[q]) s += v * v;
        norms_[q] = std::sqrt(s);
        Spectrum X = corr.spectrum(rows[q].data());
        if (!grouped_) {
            spectra_.push_back(std::move(X));
            continue;
        }
        const std::size_t g = q / 4, lane = q % 4;
        for (std::size_t k = 0; k < bins_; ++k) {
            re_[(g * bins_ + k) * 4 + lane] = X[k].real();
            im_[(g * bins_ + k) * 4 + lane] = X[k].imag();
        }
    }
    if (!grouped_) return;
    // the plan of fft::RealFFT for size m (the same twiddles, so the same bits)
    const std::size_t h = m_ / 2;
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < h) ++bits;
    reverse_.resize(h);
    for (std::size_t i = 0; i < h; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
        reverse_[i] = static_cast<std::uint32_t>(r);
    }
    const double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t len = 4; len <= h; len <<= 1)
        for (std::size_t k = 0; k < len / 2; ++k) {
            const Complex w = std::polar(1.0, -two_pi * static_cast<double>(k) / static_cast<double>(len));
            wr_.push_back(w.real());
            wi_.push_back(w.imag());
        }
    sr_.resize(h + 1);
    si_.resize(h + 1);
    for (std::size_t k = 0; k <= h; ++k) {
        const Complex w = std::polar(1.0, -two_pi * static_cast<double>(k) / static_cast<double>(m_));
        sr_[k] = w.real();
        si_[k] = w.imag();
    }
}

Probe SpectrumBank::probe(const std::vector<double> &x) const {
    if (x.size() != m_) throw EngineError("SBD needs rows of one length");
    PairCorrelator corr(m_);
    const Spectrum X = corr.spectrum(x.data());
    Probe p;
    p.re.resize(X.size());
    p.im.resize(X.size());
    for (std::size_t k = 0; k < X.size(); ++k) {
        p.re[k] = X[k].real();
        p.im[k] = X[k].imag();
    }
    double s = 0.0;
    for (double v : x) s += v * v;
    p.norm = std::sqrt(s);
    return p;
}

Probe SpectrumBank::member(std::size_t q) const {
    Probe p;
    p.re.resize(bins_);
    p.im.resize(bins_);
    for (std::size_t k = 0; k < bins_; ++k) {
        if (grouped_) {
            p.re[k] = re_[((q / 4) * bins_ + k) * 4 + q % 4];
            p.im[k] = im_[((q / 4) * bins_ + k) * 4 + q % 4];
        } else {
            p.re[k] = spectra_[q][k].real();
            p.im[k] = spectra_[q][k].imag();
        }
    }
    p.norm = norms_[q];
    return p;
}

void SpectrumBank::against(const Probe &p, std::size_t g0, std::size_t g1, double *value,
                           std::uint32_t *shift) const {
    if (g0 >= g1) return;
    if (!grouped_) {
        PairCorrelator corr(m_);
        Spectrum X(bins_);
        for (std::size_t k = 0; k < bins_; ++k) X[k] = {p.re[k], p.im[k]};
        for (std::size_t q = 4 * g0; q < 4 * g1; ++q) {
            if (q >= n_) {
                value[q] = 0.0;
                shift[q] = 0;
                continue;
            }
            const auto [v, s] = corr.best(X, p.norm, spectra_[q], norms_[q]);
            value[q] = v;
            shift[q] = static_cast<std::uint32_t>(s);
        }
        return;
    }
    const std::size_t h = m_ / 2;
    Scratch &w = t_scratch;
    w.pr.resize(h + 1);
    w.pi.resize(h + 1);
    w.re.resize(h);
    w.im.resize(h);
    const Plan P{h, reverse_.data(), wr_.data(), wi_.data(), sr_.data(), si_.data()};
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body())
        return against_avx2(P, p.re.data(), p.im.data(), p.norm, re_.data(), im_.data(), norms_.data(), g0, g1,
                            value, shift, lanes(w.pr), lanes(w.pi), lanes(w.re), lanes(w.im));
#endif
    against_portable(P, p.re.data(), p.im.data(), p.norm, re_.data(), im_.data(), norms_.data(), g0, g1, value,
                     shift, lanes(w.pr), lanes(w.pi), lanes(w.re), lanes(w.im));
}

}  // namespace zentra::engine::kshape
