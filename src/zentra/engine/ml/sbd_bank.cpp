/*
 * Computes, for rows of one length m, the largest circular cross-correlation over all shifts
 * divided by the product of the norms, and the first shift that reaches it. One class does this a
 * pair at a time for any length. The bank stores the spectra and norms of many rows at
 * construction and compares one probe with a range of them. Where the engine's own real FFT
 * supports m, the bank interleaves its rows in groups of four and inverts four products at once;
 * otherwise it falls back to the pairwise class. A probe, made from a new series or from a stored
 * row, must share the bank's length.
 */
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
    // The engine's own transform is preferred; Eigen serves the remaining lengths. HalfSpectrum
    // makes Eigen return m/2 + 1 bins as well, so both paths give spectra of one layout.
    if (fft::RealFFT::supports(m)) {
        own_ = std::make_unique<fft::RealFFT>(m);
    } else {
        engine_.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    }
    padded_.assign(m, 0.0);
    cc_.assign(m, 0.0);
}

// Reads exactly m values from x. No zero padding is added, so the correlation built from these
// spectra wraps around at m.
Spectrum PairCorrelator::spectrum(const double *x) {
    Spectrum out;
    if (m_ == 1) return {Complex(x[0], 0.0)};  // the transform of one value is itself (Eigen's fails there)
    if (own_) {
        out.resize(m_ / 2 + 1);
        own_->forward(x, out.data());
        return out;
    }
    // The Eigen call works on vectors, hence the copy into a buffer reused between calls.
    std::copy(x, x + m_, padded_.begin());
    engine_.fwd(out, padded_);
    return out;
}

// Multiplies X by the conjugate of Y and inverts, so entry s is the sum over t of x[(t + s) mod m]
// * y[t]. For x = {0, 1, 0, 0} and y = {1, 0, 0, 0} the peak is 1 at shift 1.
std::pair<double, std::size_t> PairCorrelator::best(const Spectrum &X, double nx, const Spectrum &Y, double ny) {
    const double den = nx * ny;
    // Written as a negated comparison so that a NaN product of norms leaves here too, along with
    // an all-zero row.
    if (!(den > 0.0)) return {0.0, 0};
    product_.resize(X.size());
    for (std::size_t k = 0; k < X.size(); ++k) {
        const double ar = X[k].real(), ai = X[k].imag(), br = Y[k].real(), bi = -Y[k].imag();
        product_[k] = {ar * br - ai * bi, ar * bi + ai * br};
    }
    // With one value the spectrum is the value itself, so the product already is the correlation
    // and no inverse runs.
    if (m_ == 1)
        cc_[0] = product_[0].real();
    else if (own_)
        own_->inverse(product_.data(), cc_.data());
    else
        engine_.inv(cc_, product_, m_);
    double top = cc_[0];
    for (std::size_t s = 1; s < m_; ++s) top = cc_[s] > top ? cc_[s] : top;
    // The maximum is found first and located afterwards: the forward scan stops at the smallest
    // shift among equal peaks, the tie rule the four-lane code reproduces.
    std::size_t at = 0;
    while (cc_[at] != top) ++at;
    return {top / den, at};
}

// ---------------------------------------------------------------- four rows at a time

namespace {

typedef double V4 __attribute__((vector_size(32)));
// Lanes as wide as those of V4, so a comparison of doubles can select between two shift vectors
// lane by lane.
typedef long long I4 __attribute__((vector_size(32)));

// Scratch of the calling thread: the transform, four lanes per entry
// (the vectors hold a wrapper: a template argument drops the vector type's alignment).
struct alignas(32) Slot {
    V4 v;
};
struct Scratch {
    std::vector<Slot> re, im;
};
// A Slot has the size and alignment of its one vector, so consecutive slots can be walked as an
// array of V4.
V4 *lanes(std::vector<Slot> &s) { return &s.data()->v; }
thread_local Scratch t_scratch;

struct Plan {
    std::size_t h;
    const std::uint32_t *reverse;
    const double *wr, *wi, *sr, *si;
};

// The product X[k] conj(Y[k]) of a probe bin with the four bins of a group.
[[gnu::always_inline]] inline void product_bin(double xr, double xi, const double *yr, const double *yi, V4 &pr,
                                               V4 &pi) {
    const V4 ar = {xr, xr, xr, xr}, ai = {xi, xi, xi, xi};
    V4 br, bi;
    // The bank's arrays are plain vectors of double with no promise of 32-byte alignment, so the
    // lanes are loaded by memcpy instead of through a V4 pointer.
    std::memcpy(&br, yr, sizeof br);
    std::memcpy(&bi, yi, sizeof bi);
    bi = -bi;
    pr = ar * br - ai * bi;
    pi = ar * bi + ai * br;
}

// Entry k of the complex sequence whose transform gives the even and odd samples of the
// inverse: from U = product k and V = conj(product h - k) (vr, vi given), and e^{-2 pi i k / m}.
[[gnu::always_inline]] inline void fold_bin(const V4 &ur, const V4 &ui, const V4 &vr, const V4 &vi, double c,
                                            double s, V4 &outr, V4 &outi) {
    // E is half the sum and O half the difference turned by the conjugate twiddle. The output is
    // the conjugate of E + iO, which lets a forward transform do the work of the inverse: even
    // samples end up in the real part, odd ones in the negated imaginary part.
    const V4 er = 0.5 * (ur + vr), ei = 0.5 * (ui + vi);
    const V4 dr = 0.5 * (ur - vr), di = 0.5 * (ui - vi);
    const V4 orr = dr * c + di * s, oi = di * c - dr * s;
    outr = er - oi;
    outi = -(ei + orr);
}

// The inverse real FFT of the four products (the steps of fft::RealFFT::inverse, in its order
// of operations, on four lanes), then per lane the largest correlation, its first shift and
// the value divided by the norms.
[[gnu::always_inline]] inline void against_body(const Plan &P, const double *xr, const double *xi, double xn,
                                                const double *gre, const double *gim, const double *gnorm,
                                                std::size_t g0, std::size_t g1, double *value, std::uint32_t *shift,
                                                V4 *__restrict re, V4 *__restrict im) {
    const std::size_t h = P.h, bins = h + 1;
    const double scale = 1.0 / static_cast<double>(h);
    const V4 zero = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t g = g0; g < g1; ++g) {
        const double *yr = gre + g * bins * 4, *yi = gim + g * bins * 4;
        // the products at bins k and h - k, folded into entries k and h - k of the complex
        // sequence of size h (stored bit-reversed)
        for (std::size_t k = 0; k <= h / 2; ++k) {
            const std::size_t j = h - k;
            V4 pkr, pki, pjr, pji;
            product_bin(xr[k], xi[k], yr + 4 * k, yi + 4 * k, pkr, pki);
            product_bin(xr[j], xi[j], yr + 4 * j, yi + 4 * j, pjr, pji);
            const std::uint32_t tk = P.reverse[k];
            if (k == 0) {
                // Bins 0 and h of a real series have no imaginary part, so zeros are passed. The
                // continue matters: here j = h, and the reversal table has only h entries.
                fold_bin(pkr, zero, pjr, -zero, P.sr[0], P.si[0], re[tk], im[tk]);
                continue;
            }
            fold_bin(pkr, pki, pjr, -pji, P.sr[k], P.si[k], re[tk], im[tk]);
            // Bins k and h - k are folded together since each needs the other. For h = 4, k = 1
            // fills entries 1 and 3, while k = 2 is its own partner and is written once.
            if (j != k) {
                const std::uint32_t tj = P.reverse[j];
                fold_bin(pjr, pji, pkr, -pki, P.sr[j], P.si[j], re[tj], im[tj]);
            }
        }
        // The butterfly stages of lengths 2, 4, ..., h, two at a time where two remain (the
        // four values of a pair of stages stay in registers; the operations and their order
        // are those of one stage after the other).
        std::size_t len = 2;
        if (h >= 4) {  // lengths 2 (no twiddles) and 4
            const double c1 = P.wr[0], s1 = P.wi[0], c2 = P.wr[1], s2 = P.wi[1];
            for (std::size_t b = 0; b < h; b += 4) {
                const V4 a0 = re[b] + re[b + 1], a1 = re[b] - re[b + 1], a2 = re[b + 2] + re[b + 3],
                         a3 = re[b + 2] - re[b + 3];
                const V4 i0 = im[b] + im[b + 1], i1 = im[b] - im[b + 1], i2 = im[b + 2] + im[b + 3],
                         i3 = im[b + 2] - im[b + 3];
                const V4 tr0 = a2 * c1 - i2 * s1, ti0 = a2 * s1 + i2 * c1;
                const V4 tr1 = a3 * c2 - i3 * s2, ti1 = a3 * s2 + i3 * c2;
                re[b + 2] = a0 - tr0;
                im[b + 2] = i0 - ti0;
                re[b] = a0 + tr0;
                im[b] = i0 + ti0;
                re[b + 3] = a1 - tr1;
                im[b + 3] = i1 - ti1;
                re[b + 1] = a1 + tr1;
                im[b + 1] = i1 + ti1;
            }
            len = 8;
        } else if (h == 2) {
            // A single stage of length 2 completes h = 2; setting len to 4 keeps the loops below
            // from running. For h = 1 no stage runs at all.
            const V4 tr = re[1], ti = im[1];
            re[1] = re[0] - tr;
            im[1] = im[0] - ti;
            re[0] += tr;
            im[0] += ti;
            len = 4;
        }
        // Skips the two twiddles of length 4 when that stage has been done above.
        const double *wr = P.wr + (len > 4 ? 2 : 0), *wi = P.wi + (len > 4 ? 2 : 0);
        // Takes stages in pairs while both fit. With h = 16, lengths 8 and 16 go together and
        // nothing remains; with h = 32, length 32 is left for the single stage below.
        for (; 2 * len <= h; len <<= 2) {  // lengths len and 2 len
            const std::size_t half = len / 2;
            const double *vr = wr + half, *vi = wi + half;
            for (std::size_t start = 0; start < h; start += 2 * len) {
                V4 *r0 = re + start, *i0 = im + start;
                for (std::size_t k = 0; k < half; ++k) {
                    // a, b and c, d are the butterflies of two neighbouring blocks of length len.
                    // The second stage then joins a with c using twiddle k, and b with d using
                    // twiddle k + half.
                    const std::size_t a = k, b = k + half, c = k + len, d = k + len + half;
                    const double cr = wr[k], ci = wi[k];
                    const V4 tbr = r0[b] * cr - i0[b] * ci, tbi = r0[b] * ci + i0[b] * cr;
                    const V4 tdr = r0[d] * cr - i0[d] * ci, tdi = r0[d] * ci + i0[d] * cr;
                    const V4 ar = r0[a] + tbr, ai = i0[a] + tbi, br = r0[a] - tbr, bi = i0[a] - tbi;
                    const V4 cr2 = r0[c] + tdr, ci2 = i0[c] + tdi, dr = r0[c] - tdr, di = i0[c] - tdi;
                    const double ur = vr[k], ui = vi[k], wr2 = vr[k + half], wi2 = vi[k + half];
                    const V4 ter = cr2 * ur - ci2 * ui, tei = cr2 * ui + ci2 * ur;
                    const V4 tfr = dr * wr2 - di * wi2, tfi = dr * wi2 + di * wr2;
                    r0[c] = ar - ter;
                    i0[c] = ai - tei;
                    r0[a] = ar + ter;
                    i0[a] = ai + tei;
                    r0[d] = br - tfr;
                    i0[d] = bi - tfi;
                    r0[b] = br + tfr;
                    i0[b] = bi + tfi;
                }
            }
            // Passes the half entries of the first stage and the len entries of the second: from
            // offset 2 at len = 8 this moves to 2 + 4 + 8 = 14, where length 32 starts.
            wr += half + len;
            wi += half + len;
        }
        if (len <= h) {  // one stage left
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
        }
        // correlation at shift 2k: re[k] / h, at 2k + 1: -im[k] / h
        V4 top = re[0] * scale;
        // Without shifts the maximum is enough and nothing is stored. With shifts the scaled
        // values are written back, so the equality tests below compare the very numbers the
        // maximum was taken from.
        if (!shift) {
            for (std::size_t k = 0; k < h; ++k) {
                const V4 a = re[k] * scale, b = -im[k] * scale;
                top = a > top ? a : top;
                top = b > top ? b : top;
            }
        } else {
            for (std::size_t k = 0; k < h; ++k) {
                const V4 a = re[k] * scale, b = -im[k] * scale;
                re[k] = a;
                im[k] = b;
                top = a > top ? a : top;
                top = b > top ? b : top;
            }
        }
        I4 at = {0, 0, 0, 0};
        // Runs backwards and tests the even shift after the odd one, so the last assignment in
        // each lane is the smallest shift that attains the maximum.
        if (shift)
            for (std::size_t k = h; k-- > 0;) {
                const long long odd = static_cast<long long>(2 * k + 1), even = static_cast<long long>(2 * k);
                const I4 vo = {odd, odd, odd, odd}, ve = {even, even, even, even};
                at = im[k] == top ? vo : at;
                at = re[k] == top ? ve : at;
            }
        V4 yn;
        std::memcpy(&yn, gnorm + 4 * g, sizeof yn);
        const V4 den = xn * yn;
        // Lanes whose product of norms is not positive divide by 1 and are then set to value 0 and
        // shift 0, as in the pairwise code. This also covers the unused lanes of the last group,
        // whose norms are 0.
        const auto ok = den > zero;
        const V4 one = {1.0, 1.0, 1.0, 1.0};
        const V4 v = top / (ok ? den : one);
        const V4 out = ok ? v : zero;
        const I4 none = {0, 0, 0, 0};
        at = ok ? at : none;
        // Results are placed by absolute row number, not relative to g0, so disjoint group ranges
        // write disjoint entries.
        for (int l = 0; l < 4; ++l) value[4 * g + static_cast<std::size_t>(l)] = out[l];
        if (shift)
            for (int l = 0; l < 4; ++l) shift[4 * g + static_cast<std::size_t>(l)] = static_cast<std::uint32_t>(at[l]);
    }
}

void against_portable(const Plan &P, const double *xr, const double *xi, double xn, const double *gre,
                      const double *gim, const double *gnorm, std::size_t g0, std::size_t g1, double *value,
                      std::uint32_t *shift, V4 *re, V4 *im) {
    against_body(P, xr, xi, xn, gre, gim, gnorm, g0, g1, value, shift, re, im);
}

#ifdef ZENTRA_SIMD_X86
// The same body inlined into a function built for AVX2 and FMA; forced inlining is what lets it
// take on this function's instruction set.
ZENTRA_AVX2_FMA void against_avx2(const Plan &P, const double *xr, const double *xi, double xn, const double *gre,
                                  const double *gim, const double *gnorm, std::size_t g0, std::size_t g1,
                                  double *value, std::uint32_t *shift, V4 *re, V4 *im) {
    against_body(P, xr, xi, xn, gre, gim, gnorm, g0, g1, value, shift, re, im);
}
#endif

}  // namespace

// Without rows it returns before any table is built. The first row fixes the length that the
// others must match.
SpectrumBank::SpectrumBank(const std::vector<std::vector<double>> &rows) {
    if (rows.empty()) return;
    m_ = rows.front().size();
    n_ = rows.size();
    bins_ = m_ / 2 + 1;
    grouped_ = fft::RealFFT::supports(m_);
    PairCorrelator corr(m_);
    // Rounded up to whole groups with zeros: 5 rows fill 2 groups, and entries 5..7 keep norm 0.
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
            // Layout is group, then bin, then lane, so the four rows' values for one bin are
            // adjacent. With m = 8 there are 5 bins, and bin 3 of row 6 (group 1, lane 2) sits at
            // (5 + 3) * 4 + 2 = 34.
            re_[(g * bins_ + k) * 4 + lane] = X[k].real();
            im_[(g * bins_ + k) * 4 + lane] = X[k].imag();
        }
    }
    if (!grouped_) return;
    // the plan of fft::RealFFT for size m (the same twiddles, so the same bits)
    const std::size_t h = m_ / 2;
    // Finds log2 of h, the number of bits to reverse. For h = 4 that is 2, and the table becomes
    // 0, 2, 1, 3.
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
    // Starts at length 4 because the length 2 stage multiplies by nothing. The append order must
    // match the offsets by which the butterfly loops advance.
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

// Transforms a series outside the bank by the same route as the stored rows, so its bins line up
// with theirs.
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

// Gathers a stored row back out of its lane without a new transform. q is used directly as an
// index and must be below the row count.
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

// Covers the groups g0 up to but not including g1. value, and shift unless it is null, must reach
// 4 * g1 entries, which can exceed the row count because the last group is written whole.
void SpectrumBank::against(const Probe &p, std::size_t g0, std::size_t g1, double *value,
                           std::uint32_t *shift) const {
    if (g0 >= g1) return;
    if (!grouped_) {
        PairCorrelator corr(m_);
        Spectrum X(bins_);
        for (std::size_t k = 0; k < bins_; ++k) X[k] = {p.re[k], p.im[k]};
        for (std::size_t q = 4 * g0; q < 4 * g1; ++q) {
            // Positions past the last row get value 0 and shift 0, matching the empty lanes of the
            // grouped path.
            const auto [v, s] = q < n_ ? corr.best(X, p.norm, spectra_[q], norms_[q]) : std::pair<double, std::size_t>{};
            value[q] = v;
            if (shift) shift[q] = static_cast<std::uint32_t>(s);
        }
        return;
    }
    const std::size_t h = m_ / 2;
    // Each thread has its own work arrays, so concurrent calls on one bank do not overwrite each
    // other's transforms. They are resized before their addresses are taken.
    Scratch &w = t_scratch;
    w.re.resize(h);
    w.im.resize(h);
    const Plan P{h, reverse_.data(), wr_.data(), wi_.data(), sr_.data(), si_.data()};
#ifdef ZENTRA_SIMD_X86
    // The instruction set is chosen at run time, once per call; both branches take the same
    // arguments and fill the same entries.
    if (simd::use_vector_body())
        return against_avx2(P, p.re.data(), p.im.data(), p.norm, re_.data(), im_.data(), norms_.data(), g0, g1,
                            value, shift, lanes(w.re), lanes(w.im));
#endif
    against_portable(P, p.re.data(), p.im.data(), p.norm, re_.data(), im_.data(), norms_.data(), g0, g1, value,
                     shift, lanes(w.re), lanes(w.im));
}

}  // namespace zentra::engine::kshape
