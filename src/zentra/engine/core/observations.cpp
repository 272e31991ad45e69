/*
 * Turns one observation of a series into a tick with an engine value, and archives a bound series
 * with its `iat` pair. The archive has no field names, so from_bytes must read in exactly the
 * order to_bytes writes.
 */
#include "zentra/engine/core/observations.hpp"

#include <memory>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine {

Observation observation_at(const Series &s, std::size_t i) {
    if (i >= s.size()) throw EngineError("observation " + std::to_string(i) + " of a collection of " + std::to_string(s.size()));
    Observation o;
    o.tick = s.ticks[i];
    // This test has to come first: a general series keeps `values` empty and vector_values() is
    // false for it, so the next branch would index an empty array.
    if (s.general) {
        o.value = s.items[i];
    } else if (!s.vector_values()) {
        o.value.v = s.values[i];
    } else {
        auto list = std::make_shared<ValueList>();
        list->items.resize(s.dim);
        for (std::size_t c = 0; c < s.dim; ++c) list->items[c].v = s.value(i, c);
        o.value.v = std::move(list);
    }
    return o;
}

std::string BoundTimeSeries::to_bytes() const {
    StateWriter w(StateTag::BoundTimeSeries);
    w.boolean(has_iat);
    w.i64(iat_first);
    w.i64(iat_second);
    w.text(series.to_bytes());
    return w.take();
}

BoundTimeSeries BoundTimeSeries::from_bytes(std::string_view bytes) {
    StateReader r(bytes, StateTag::BoundTimeSeries);
    BoundTimeSeries b;
    b.has_iat = r.boolean();
    b.iat_first = r.i64();
    b.iat_second = r.i64();
    b.series = Series::from_bytes(r.text());
    r.finish();
    return b;
}

}  // namespace zentra::engine
