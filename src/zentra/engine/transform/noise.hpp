// Gaussian noise on series, drawn from a seeded generator.
#pragma once

#include <cstdint>
#include <random>

#include "zentra/engine/core/series.hpp"

namespace zentra::engine {

// A seeded source of standard normal draws (Box-Muller on 53-bit uniforms, so the
// draws are the same on every platform).
class NormalGenerator {
public:
    static constexpr std::uint64_t kDefaultSeed = 0x5eed2024ULL;
    explicit NormalGenerator(std::uint64_t seed = kDefaultSeed) : gen_(seed) {}
    double next();

private:
    double uniform();
    std::mt19937_64 gen_;
    bool has_spare_ = false;
    double spare_ = 0.0;
};

// y + N(mean, sd^2), one draw per number.
Series add_white_noise(const Series &s, double mean, double sd, NormalGenerator &gen);
// y * N(mean, sd^2), one draw per number.
Series multiply_white_noise(const Series &s, double mean, double sd, NormalGenerator &gen);

}  // namespace zentra::engine
