/*
 * Dispatches a transformer to noise, differencing or standardising by its kind, and gives the text
 * that names it. Only the noise kinds use the mean, the sd and the generator; the other two leave
 * the generator untouched.
 */
#include "zentra/engine/transform/transformer.hpp"

#include <cmath>
#include <cstdio>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/transform/difference_zscore.hpp"

namespace zentra::engine {

void SeriesTransformer::check() const {
    // Difference and z-score ignore mean and sd, so values that would be invalid for noise are
    // accepted there.
    if (kind != TransformerKind::AdditiveNoise && kind != TransformerKind::MultiplicativeNoise) return;
    if (!std::isfinite(mean)) throw EngineError("the noise mean must be a finite number");
    if (!(std::isfinite(sd) && sd >= 0.0)) throw EngineError("the noise sd must be a finite number of at least 0");
}

std::string SeriesTransformer::describe() const {
    // A %.17g number takes at most 24 characters, so two of them and the fixed text fit. Seventeen
    // significant digits let a double be read back exactly.
    char buf[96];
    switch (kind) {
        case TransformerKind::AdditiveNoise:
            std::snprintf(buf, sizeof buf, "awgn(mean=%.17g, sd=%.17g)", mean, sd);
            return buf;
        case TransformerKind::MultiplicativeNoise:
            std::snprintf(buf, sizeof buf, "mwgn(mean=%.17g, sd=%.17g)", mean, sd);
            return buf;
        case TransformerKind::Difference: return "difference()";
        case TransformerKind::ZScore: return "z_score()";
    }
    return "transformer";
}

Series SeriesTransformer::apply(const Series &s, NormalGenerator &gen) const {
    // check() is not run here; the noise kinds use mean and sd as they stand.
    s.require_numbers(describe());
    switch (kind) {
        case TransformerKind::AdditiveNoise: return add_white_noise(s, mean, sd, gen);
        case TransformerKind::MultiplicativeNoise: return multiply_white_noise(s, mean, sd, gen);
        case TransformerKind::Difference: return difference(s);
        case TransformerKind::ZScore: return z_score(s);
    }
    throw EngineError("unknown series transformer");
}

}  // namespace zentra::engine
