// Series transformers: the batch operations handed to a series' `transform`.
#pragma once

#include <cstdint>
#include <string>

#include "zentra/engine/core/series.hpp"
#include "zentra/engine/transform/noise.hpp"

namespace zentra::engine {

enum class TransformerKind : std::uint8_t {
    AdditiveNoise,        // y + N(mean, sd^2)
    MultiplicativeNoise,  // y * N(mean, sd^2)
    Difference,           // y_i - y_{i-1}, first tick dropped
    ZScore,               // (y - mean) / sd, ddof 1
};

struct SeriesTransformer {
    TransformerKind kind = TransformerKind::Difference;
    double mean = 0.0;
    double sd = 1.0;

    // Raises unless mean and sd are finite and sd >= 0 (noise transformers).
    void check() const;
    std::string describe() const;
    // The noise transformers draw from `gen`.
    Series apply(const Series &s, NormalGenerator &gen) const;
};

}  // namespace zentra::engine
