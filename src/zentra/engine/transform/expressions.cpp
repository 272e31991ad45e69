/*
 * Picks element `key` out of each observation's list and returns the picks as a new series on the
 * same ticks. Number vectors are read by component; general series are unpacked value by value,
 * and the result becomes numeric again when the picked elements allow it.
 */
#include "zentra/engine/transform/expressions.hpp"

#include <memory>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"

namespace zentra::engine {

void SeriesExpression::check() const {
    if (key < 0) throw EngineError("id: key must be at least 0, got " + std::to_string(key));
}

std::string SeriesExpression::describe() const { return "id(key=" + std::to_string(key) + ")"; }

Series SeriesExpression::apply(const Series &s) const {
    // Must come before the cast: a negative key would turn into a huge unsigned index.
    check();
    const auto k = static_cast<std::size_t>(key);
    if (!s.general) {
        // Both shape checks are skipped for an empty series, which yields an empty result for any
        // valid key.
        if (!s.vector_values() && s.size() > 0)
            throw EngineError(describe() + " needs list values (the series holds one number per observation)");
        if (s.size() > 0 && k >= s.dim)
            throw EngineError(describe() + ": the values hold " + std::to_string(s.dim) + " elements");
        Series out;
        out.ticks = s.ticks;
        out.dates = s.dates;
        out.values.resize(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) out.values[i] = s.value(i, k);
        return out;
    }
    std::vector<Value> items(s.size());
    bool numbers = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto *list = std::get_if<std::shared_ptr<ValueList>>(&s.items[i].v);
        // The first observation without a list, or with one too short, aborts the whole call; no
        // partial result is returned.
        if (!list || !*list || k >= (*list)->items.size())
            throw EngineError(describe() + ": the value at tick " + std::to_string(s.ticks[i]) +
                              (list && *list ? " has " + std::to_string((*list)->items.size()) + " elements"
                                             : " is not a list"));
        items[i] = (*list)->items[k];
        const auto idx = items[i].v.index();
        // Alternative 3 is the double, as the std::get below relies on, and alternative 0 becomes
        // NaN. One element of another kind makes the whole result general. These indices depend on
        // the variant's order of types.
        numbers = numbers && (idx == 0 || idx == 3);
    }
    if (numbers) {
        Series out;
        out.ticks = s.ticks;
        out.dates = s.dates;
        out.values.resize(s.size());
        for (std::size_t i = 0; i < s.size(); ++i)
            out.values[i] = items[i].v.index() == 3 ? std::get<double>(items[i].v) : kNaN;
        return out;
    }
    Series out = make_general_series(s.ticks, std::move(items), s.dates);
    return out;
}

}  // namespace zentra::engine
