// Seeded series the kernel tests share: a Gaussian random walk and a stream of typed events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace zentra_test {

// n steps of a Gaussian random walk starting at `offset`.
inline std::vector<double> walk(std::size_t n, std::uint64_t seed, double offset = 0.0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> step(0.0, 1.0);
    std::vector<double> x(n);
    double v = 0.0;
    for (auto &e : x) {
        v += step(gen);
        e = offset + v;
    }
    return x;
}

// n events of K types at exponential gaps (mean 1), the first at time 0.
struct Stream {
    std::vector<double> t;
    std::vector<std::int64_t> d;
};

inline Stream random_stream(std::size_t n, std::size_t K, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::exponential_distribution<double> gap(1.0);
    std::uniform_int_distribution<std::int64_t> type(0, static_cast<std::int64_t>(K) - 1);
    Stream s;
    double t = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s.t.push_back(t);
        s.d.push_back(type(gen));
        t += gap(gen);
    }
    return s;
}

}  // namespace zentra_test
