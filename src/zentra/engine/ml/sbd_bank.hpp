// The spectra of a set of rows of one length, transformed once, and the normalised circular
// cross-correlation of one probe row against many of them at a time: the inner loop of the
// all-pairs SBD and of k-shape's assignment step.
//
// For a power-of-two length the rows are held in groups of four, one row per lane, and a
// probe is correlated against a whole group at once (the product of the spectra, the
// inverse real FFT, the largest correlation and its first shift, lane by lane).  That body
// is compiled twice: for AVX2 / FMA and portably, chosen on each call by
// simd::use_vector_body(); the portable body gives the bits of PairCorrelator.  Other
// lengths take PairCorrelator (Eigen's mixed-radix FFT) row by row.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "zentra/engine/fft/real_fft.hpp"

namespace zentra::engine::kshape {

using Complex = std::complex<double>;
using Spectrum = std::vector<Complex>;

// Circular cross-correlations of two rows of length m by FFT (the engine's real FFT for
// power-of-two lengths, Eigen's mixed-radix one otherwise); one per thread.
class PairCorrelator {
public:
    explicit PairCorrelator(std::size_t m);
    Spectrum spectrum(const double *x);
    // max over the circular shifts s = 0..m-1 of sum_t x[t] y[(t - s) mod m] / (|x| |y|) and
    // the first s reaching the largest sum; 0 and shift 0 when a norm is 0.
    std::pair<double, std::size_t> best(const Spectrum &X, double nx, const Spectrum &Y, double ny);

private:
    std::size_t m_;
    std::unique_ptr<fft::RealFFT> own_;
    Eigen::FFT<double> engine_;
    std::vector<double> padded_, cc_;
    Spectrum product_;
};

// A row held against the bank: its half spectrum (m / 2 + 1 bins) and its norm.
struct Probe {
    std::vector<double> re, im;
    double norm = 0.0;
};

class SpectrumBank {
public:
    explicit SpectrumBank(const std::vector<std::vector<double>> &rows);

    std::size_t m() const { return m_; }
    std::size_t size() const { return n_; }
    std::size_t groups() const { return (n_ + 3) / 4; }
    bool grouped() const { return grouped_; }

    Probe probe(const std::vector<double> &x) const;
    Probe member(std::size_t q) const;

    // For the rows q of the groups [g0, g1) (q = 4 g0 .. min(4 g1, size()) - 1):
    // value[q] = the largest normalised cross-correlation of the probe with row q (as
    // PairCorrelator::best(probe, row q)), shift[q] its first shift.  `value` and `shift`
    // are indexed by q and hold at least 4 g1 entries (the lanes past the last row get
    // 0 and 0).  `shift` may be null: the shifts are then not searched.
    void against(const Probe &p, std::size_t g0, std::size_t g1, double *value, std::uint32_t *shift) const;

private:
    std::size_t m_ = 0, n_ = 0, bins_ = 0;
    bool grouped_ = false;
    // grouped: bins of group g at [(g * bins + k) * 4 + lane]; otherwise one row per member
    std::vector<double> re_, im_, norms_;
    std::vector<Spectrum> spectra_;  // lengths without the grouped body
    // the inverse transform's plan (grouped only)
    std::vector<std::uint32_t> reverse_;
    std::vector<double> wr_, wi_, sr_, si_;
};

}  // namespace zentra::engine::kshape
