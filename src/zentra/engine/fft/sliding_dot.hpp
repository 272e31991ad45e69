// Sliding dot products of a short query against every window of a long series, by
// the engine's real FFT (the series' spectrum computed once and kept) or directly,
// whichever costs less.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace zentra::engine::fft {

class SlidingDot {
public:
    // The series t[0..n) and the query length m (1 <= m <= n).  Not safe for use by two
    // threads at once: each thread keeps its own.
    SlidingDot(const double *t, std::size_t n, std::size_t m);
    ~SlidingDot();
    SlidingDot(const SlidingDot &) = delete;
    SlidingDot &operator=(const SlidingDot &) = delete;

    // out[j] = sum_{q < m} query[q] * t[j + q] for j = 0..n-m.
    void dots(const double *query, double *out);
    bool uses_fft() const { return use_fft_; }

private:
    struct Plan;
    const double *t_;
    std::size_t n_, m_, size_ = 0;
    bool use_fft_ = false;
    std::unique_ptr<Plan> plan_;
    std::vector<std::complex<double>> spectrum_, work_;
    std::vector<double> padded_, result_;
};

}  // namespace zentra::engine::fft
