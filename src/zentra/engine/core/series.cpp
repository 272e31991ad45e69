#include "zentra/engine/core/series.hpp"

#include <algorithm>
#include <numeric>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine {

Series Series::with_values(std::vector<double> v) const {
    Series out;
    out.ticks = ticks;
    out.dim = dim;
    out.values = std::move(v);
    out.names = names;
    out.dates = dates;
    out.check();
    return out;
}

void Series::check() const {
    if (dim == 0) throw EngineError("a series needs at least one value per observation");
    if (values.size() != ticks.size() * dim)
        throw EngineError("a series of " + std::to_string(ticks.size()) + " ticks needs " +
                          std::to_string(ticks.size() * dim) + " values, got " + std::to_string(values.size()));
    if (!names.empty() && names.size() != dim)
        throw EngineError("a series with " + std::to_string(dim) + " components needs as many names");
    if (!std::is_sorted(ticks.begin(), ticks.end())) throw EngineError("series ticks must not decrease");
}

Series make_series(std::vector<std::int64_t> ticks, std::vector<double> values, std::size_t dim,
                   std::vector<std::string> names, bool dates) {
    Series s;
    s.dim = dim;
    s.names = std::move(names);
    s.dates = dates;
    if (dim == 0 || values.size() != ticks.size() * dim) {
        s.ticks = std::move(ticks);
        s.values = std::move(values);
        s.check();  // raises
    }
    if (std::is_sorted(ticks.begin(), ticks.end())) {
        s.ticks = std::move(ticks);
        s.values = std::move(values);
    } else {
        std::vector<std::size_t> order(ticks.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ticks[a] < ticks[b]; });
        s.ticks.resize(ticks.size());
        s.values.resize(values.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            s.ticks[i] = ticks[order[i]];
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(order[i] * dim), dim,
                        s.values.begin() + static_cast<std::ptrdiff_t>(i * dim));
        }
    }
    s.check();
    return s;
}

std::vector<double> component(const Series &s, std::size_t c) {
    std::vector<double> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = s.value(i, c);
    return out;
}

std::string Series::to_bytes() const {
    StateWriter w(StateTag::Series);
    w.u32(static_cast<std::uint32_t>(ticks.size()));
    for (std::int64_t t : ticks) w.i64(t);
    w.u32(static_cast<std::uint32_t>(dim));
    w.f64s(values);
    w.u32(static_cast<std::uint32_t>(names.size()));
    for (const auto &n : names) w.text(n);
    w.boolean(dates);
    return w.take();
}

Series Series::from_bytes(std::string_view bytes) {
    StateReader r(bytes, StateTag::Series);
    Series s;
    const std::size_t n = r.count(bytes.size() / 8);
    s.ticks.resize(n);
    for (auto &t : s.ticks) t = r.i64();
    s.dim = r.count(1u << 20);
    s.values = r.f64s();
    const std::size_t names = r.count(s.dim);
    for (std::size_t i = 0; i < names; ++i) s.names.push_back(r.text());
    s.dates = r.boolean();
    r.finish();
    try {
        s.check();
    } catch (const EngineError &) {
        throw EngineError("corrupt engine state (series)");
    }
    return s;
}

}  // namespace zentra::engine
