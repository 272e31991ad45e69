/*
 * Reduces a series to its mean or its sample deviation, both read from one set of sample moments.
 */
#include "zentra/engine/transform/reducers.hpp"

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/transform/difference_zscore.hpp"

namespace zentra::engine {

std::string SeriesReducer::describe() const {
    return kind == ReducerKind::Average ? "average()" : "standard_deviation()";
}

double SeriesReducer::reduce(const Series &s) const {
    s.require_numbers(describe());
    if (s.vector_values())
        throw EngineError(describe() + " needs one number per observation (the series holds " + std::to_string(s.dim) +
                          " values each)");
    // s.size() counts observations, so it matches the length of the value buffer only after vector
    // values have been refused above.
    const SampleMoments m = sample_moments(s.values.data(), s.size());
    return kind == ReducerKind::Average ? m.mean : m.sd;
}

}  // namespace zentra::engine
