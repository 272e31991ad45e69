/*
 * Each listed column is seen as a strided slice of the table and changed in place, with its scale
 * measured before the first write. One generator runs through the columns in list order, so a
 * column's draws depend on those before it. A bad position throws only when its turn comes, after
 * earlier columns have changed.
 */
#include "zentra/augment/perturb.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace zentra::augment {

namespace {

struct ColumnView {
    double *base;
    std::size_t rows, stride;
    double &operator[](std::size_t i) const { return base[i * stride]; }
};

// Infinities are skipped as well as NaN. The fallback of 1.0 also keeps the normal distribution's
// deviation above zero, which it requires.
double spread(const ColumnView &c) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < c.rows; ++i)
        if (std::isfinite(c[i])) sum += c[i], ++n;
    if (n < 2) return 1.0;
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < c.rows; ++i)
        if (std::isfinite(c[i])) ss += (c[i] - mean) * (c[i] - mean);
    const double sd = std::sqrt(ss / static_cast<double>(n));
    return sd > 0.0 ? sd : 1.0;
}

// A step counts only when both neighbours are finite: 1, NaN, 4, 6 gives 2, from the last pair
// alone.
double mean_step(const ColumnView &c) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 1; i < c.rows; ++i)
        if (std::isfinite(c[i]) && std::isfinite(c[i - 1])) sum += std::abs(c[i] - c[i - 1]), ++n;
    const double step = n ? sum / static_cast<double>(n) : 0.0;
    return step > 0.0 ? step : 0.01 * spread(c);
}

}  // namespace

void perturb(Perturbation kind, double *data, std::size_t rows, std::size_t cols,
             const std::vector<std::size_t> &columns, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (std::size_t j : columns) {
        if (j >= cols) throw std::out_of_range("column position outside the table");
        const ColumnView c{data + j, rows, cols};
        if (rows == 0) continue;
        switch (kind) {
            case Perturbation::jitter: {
                std::uniform_real_distribution<double> u(-0.5, 0.5);
                const double step = mean_step(c);
                for (std::size_t i = 0; i < rows; ++i) c[i] += step * u(rng);
                break;
            }
            case Perturbation::noise: {
                std::normal_distribution<double> g(0.0, 0.1 * spread(c));
                for (std::size_t i = 0; i < rows; ++i) c[i] += g(rng);
                break;
            }
            case Perturbation::trend_outlier: {
                const double sd = spread(c);
                // 25 rows give ceil(2.5) = 3; a single row gives 1, as the outer min keeps rows -
                // len from wrapping below zero.
                const std::size_t len =
                    std::min(rows, std::max<std::size_t>(2, static_cast<std::size_t>(std::ceil(rows / 10.0))));
                const std::size_t start = std::uniform_int_distribution<std::size_t>(0, rows - len)(rng);
                const double sign = std::bernoulli_distribution(0.5)(rng) ? 1.0 : -1.0;
                // With len 3 the rows gain 1, 2 and 3 sd.
                for (std::size_t k = 0; k < len; ++k)
                    c[start + k] += sign * 3.0 * sd * static_cast<double>(k + 1) / static_cast<double>(len);
                break;
            }
        }
    }
}

}  // namespace zentra::augment
