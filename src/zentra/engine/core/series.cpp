/*
 * Builds, validates and archives series whose ticks do not decrease. The make functions sort
 * unsorted input and with_values reuses existing ticks; these and from_bytes all end in check(),
 * so a series they return has matching sizes and ordered ticks. Numeric series keep their numbers
 * in one flat array, general ones keep engine values in `items`, and the two forms are archived
 * under different type tags.
 */
#include "zentra/engine/core/series.hpp"

#include <algorithm>
#include <numeric>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine {

// A general series is refused first, as its elements are not in `values`. The final check() raises
// when v does not hold ticks.size() * dim numbers, so an operation that changes the length cannot
// use this.
Series Series::with_values(std::vector<double> v) const {
    require_numbers("a numeric operation");
    Series out;
    out.ticks = ticks;
    out.dim = dim;
    out.values = std::move(v);
    out.names = names;
    out.dates = dates;
    out.lists = lists;
    out.check();
    return out;
}

// The two forms exclude each other: a general series must have dim 1 and no numbers or names.
// Equal ticks pass, because is_sorted only rejects a decrease.
void Series::check() const {
    if (general) {
        if (dim != 1 || !values.empty() || !names.empty())
            throw EngineError("a general series holds one value per observation");
        if (items.size() != ticks.size())
            throw EngineError("a series of " + std::to_string(ticks.size()) + " ticks needs " +
                              std::to_string(ticks.size()) + " values, got " + std::to_string(items.size()));
        if (!std::is_sorted(ticks.begin(), ticks.end())) throw EngineError("series ticks must not decrease");
        return;
    }
    if (dim == 0) throw EngineError("a series needs at least one value per observation");
    if (values.size() != ticks.size() * dim)
        throw EngineError("a series of " + std::to_string(ticks.size()) + " ticks needs " +
                          std::to_string(ticks.size() * dim) + " values, got " + std::to_string(values.size()));
    if (!names.empty() && names.size() != dim)
        throw EngineError("a series with " + std::to_string(dim) + " components needs as many names");
    if (!std::is_sorted(ticks.begin(), ticks.end())) throw EngineError("series ticks must not decrease");
}

// Entry i of the result is the input index that belongs at position i: ticks {30,10,10} give
// {1,2,0}, with the equal ticks in their input order. Callers read an empty result as "move the
// input unchanged", which also covers empty input.
std::vector<std::size_t> stable_tick_order(const std::vector<std::int64_t> &ticks) {
    if (std::is_sorted(ticks.begin(), ticks.end())) return {};
    std::vector<std::size_t> order(ticks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ticks[a] < ticks[b]; });
    return order;
}

Series make_series(std::vector<std::int64_t> ticks, std::vector<double> values, std::size_t dim,
                   std::vector<std::string> names, bool dates) {
    Series s;
    s.dim = dim;
    s.names = std::move(names);
    s.dates = dates;
    // The sizes must agree before any sorting, because the copy below takes blocks of dim numbers
    // by tick index and would run past the end of `values`. Either condition here makes check()
    // raise.
    if (dim == 0 || values.size() != ticks.size() * dim) {
        s.ticks = std::move(ticks);
        s.values = std::move(values);
        s.check();  // raises
    }
    const std::vector<std::size_t> order = stable_tick_order(ticks);
    if (order.empty()) {
        s.ticks = std::move(ticks);
        s.values = std::move(values);
    } else {
        s.ticks.resize(ticks.size());
        s.values.resize(values.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            s.ticks[i] = ticks[order[i]];
            // Whole observations move together: with dim 2 and order[0] = 1, input numbers 2 and 3
            // become output numbers 0 and 1.
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(order[i] * dim), dim,
                        s.values.begin() + static_cast<std::ptrdiff_t>(i * dim));
        }
    }
    s.check();
    return s;
}

Series make_general_series(std::vector<std::int64_t> ticks, std::vector<Value> items, bool dates) {
    Series s;
    s.general = true;
    s.dates = dates;
    // Checked ahead of the sort, since the order computed from the ticks is used to index `items`.
    if (items.size() != ticks.size())
        throw EngineError("time stamps and values differ in length (" + std::to_string(ticks.size()) +
                          " != " + std::to_string(items.size()) + ")");
    const std::vector<std::size_t> order = stable_tick_order(ticks);
    if (order.empty()) {
        s.ticks = std::move(ticks);
        s.items = std::move(items);
    } else {
        s.ticks.resize(ticks.size());
        s.items.resize(items.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            s.ticks[i] = ticks[order[i]];
            // The order is a permutation, so each item is moved from exactly once.
            s.items[i] = std::move(items[order[i]]);
        }
    }
    s.check();
    return s;
}

// The kind is the index of the alternative the value holds. Missing values beside integers still
// give "integers", an integer beside a double gives "values of several kinds", and an empty or
// wholly missing list gives "missing values".
std::string value_kind_name(const std::vector<Value> &items) {
    int kind = -1;
    for (const Value &v : items) {
        const int k = static_cast<int>(v.v.index());
        if (k == 0) continue;  // missing values say nothing about the kind
        if (kind == -1)
            kind = k;
        else if (kind != k)
            return "values of several kinds";
    }
    switch (kind) {
        case 1: return "booleans";
        case 2: return "integers";
        case 3: return "numbers";
        case 4: return "texts";
        case 5: return "lists";
        default: return "missing values";
    }
}

void Series::require_numbers(std::string_view op) const {
    if (general)
        throw EngineError(std::string(op) + " needs numeric values (the series holds " + value_kind_name(items) + ")");
}

// Needs c below dim, because value() indexes the flat array: with dim 3, component 1 of
// observation 2 is values[7].
std::vector<double> component(const Series &s, std::size_t c) {
    s.require_numbers("reading a component");
    std::vector<double> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = s.value(i, c);
    return out;
}

namespace {

// Bounds the recursion of read_value, so a corrupt state cannot exhaust the stack. The outermost
// list is read at depth 0, so 1000 nested lists are accepted and one more raises.
constexpr std::size_t kMaxValueDepth = 1000;

// The kind byte is the variant index, so reordering the alternatives of Value would change the
// stored format. A null list is written with count 0 and comes back as an empty list.
void write_value(StateWriter &w, const Value &v) {
    w.u8(static_cast<std::uint8_t>(v.v.index()));
    switch (v.v.index()) {
        case 0: break;
        case 1: w.boolean(std::get<bool>(v.v)); break;
        case 2: w.i64(std::get<std::int64_t>(v.v)); break;
        case 3: w.f64(std::get<double>(v.v)); break;
        case 4: w.text(std::get<std::string>(v.v)); break;
        case 5: {
            const auto &list = std::get<std::shared_ptr<ValueList>>(v.v);
            const std::size_t n = list ? list->items.size() : 0;
            w.u32(static_cast<std::uint32_t>(n));
            for (std::size_t i = 0; i < n; ++i) write_value(w, list->items[i]);
            break;
        }
    }
}

// Reads what write_value wrote. `limit` is the size of the whole buffer: every element takes at
// least its kind byte, so a larger count must be corrupt and is refused before memory is reserved.
Value read_value(StateReader &r, std::size_t limit, std::size_t depth) {
    Value v;
    switch (r.u8()) {
        case 0: break;
        case 1: v.v = r.boolean(); break;
        case 2: v.v = r.i64(); break;
        case 3: v.v = r.f64(); break;
        case 4: v.v = r.text(); break;
        case 5: {
            if (depth >= kMaxValueDepth) throw EngineError("corrupt engine state (series)");
            auto list = std::make_shared<ValueList>();
            const std::size_t n = r.count(limit);
            list->items.reserve(n);
            std::size_t deepest = 0;
            for (std::size_t i = 0; i < n; ++i) {
                list->items.push_back(read_value(r, limit, depth + 1));
                if (const auto *inner = std::get_if<std::shared_ptr<ValueList>>(&list->items.back().v))
                    deepest = std::max(deepest, (*inner)->depth);
            }
            // The depth is not stored but rebuilt from the inside out: a list of plain numbers, or
            // an empty one, gets 1, and a list holding such a list gets 2. The inner pointer above
            // is not null, since the list case creates its list.
            list->depth = deepest + 1;
            v.v = std::move(list);
            break;
        }
        default: throw EngineError("corrupt engine state (series)");
    }
    return v;
}

}  // namespace

// The `general` flag is not written as a field; the type tag carries it. Any change to the order
// of the writes must be repeated in from_bytes.
std::string Series::to_bytes() const {
    if (general) {
        StateWriter w(StateTag::GeneralSeries);
        w.u32(static_cast<std::uint32_t>(ticks.size()));
        for (std::int64_t t : ticks) w.i64(t);
        for (const Value &v : items) write_value(w, v);
        w.boolean(dates);
        return w.take();
    }
    StateWriter w(StateTag::Series);
    w.u32(static_cast<std::uint32_t>(ticks.size()));
    for (std::int64_t t : ticks) w.i64(t);
    w.u32(static_cast<std::uint32_t>(dim));
    w.f64s(values);
    w.u32(static_cast<std::uint32_t>(names.size()));
    for (const auto &n : names) w.text(n);
    w.boolean(dates);
    w.boolean(lists);
    return w.take();
}

Series Series::from_bytes(std::string_view bytes) {
    // the type tag follows the magic and the format version
    const bool general_state = bytes.size() >= 8 && static_cast<unsigned char>(bytes[6]) == static_cast<unsigned>(StateTag::GeneralSeries) &&
                               bytes[7] == 0;
    Series s;
    if (general_state) {
        StateReader r(bytes, StateTag::GeneralSeries);
        s.general = true;
        // A tick takes 8 bytes, so an 80-byte state can hold at most 10; the bound stops a corrupt
        // count before the resize.
        const std::size_t n = r.count(bytes.size() / 8);
        s.ticks.resize(n);
        for (auto &t : s.ticks) t = r.i64();
        s.items.reserve(n);
        for (std::size_t i = 0; i < n; ++i) s.items.push_back(read_value(r, bytes.size(), 0));
        s.dates = r.boolean();
        r.finish();
    } else {
        StateReader r(bytes, StateTag::Series);
        const std::size_t n = r.count(bytes.size() / 8);
        s.ticks.resize(n);
        for (auto &t : s.ticks) t = r.i64();
        s.dim = r.count(1u << 20);
        s.values = r.f64s();
        // This only rules out more names than components; check() then insists on either none or
        // exactly dim.
        const std::size_t names = r.count(s.dim);
        for (std::size_t i = 0; i < names; ++i) s.names.push_back(r.text());
        s.dates = r.boolean();
        // When the flag is absent, `lists` keeps its default of false.
        if (!r.at_end()) s.lists = r.boolean();  // older states end after the dates flag
        r.finish();
    }
    // Readable fields may still contradict each other, for example by decreasing ticks, so check()
    // runs here as well and its message is replaced by the one for a corrupt state.
    try {
        s.check();
    } catch (const EngineError &) {
        throw EngineError("corrupt engine state (series)");
    }
    return s;
}

}  // namespace zentra::engine
