/*
 * Archives several series as one state and finds the ticks they all share. Each member is stored
 * as a complete archive of its own inside a length-prefixed text, so Series::from_bytes repeats
 * its own tag and content checks for every member. common_ticks relies on the ticks of a member
 * not decreasing, the order Series::check enforces.
 */
#include "zentra/engine/core/multi_series.hpp"

#include <algorithm>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine {

std::string MultiSeries::to_bytes() const {
    StateWriter w(StateTag::MultiSeries);
    w.u32(static_cast<std::uint32_t>(members.size()));
    for (const Series &s : members) w.text(s.to_bytes());
    return w.take();
}

MultiSeries MultiSeries::from_bytes(std::string_view bytes) {
    StateReader r(bytes, StateTag::MultiSeries);
    MultiSeries m;
    const std::size_t n = r.count(bytes.size());
    m.members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) m.members.push_back(Series::from_bytes(r.text()));
    r.finish();
    return m;
}

CommonTicks common_ticks(const MultiSeries &mts) {
    CommonTicks out;
    for (std::size_t m = 0; m < mts.members.size(); ++m) {
        const auto &t = mts.members[m].ticks;
        // In sorted ticks equal values are neighbours, so one adjacent scan finds any repeat.
        if (std::adjacent_find(t.begin(), t.end()) != t.end()) {
            out.repeated = static_cast<std::ptrdiff_t>(m);
            return out;
        }
    }
    out.positions.assign(mts.members.size(), {});
    if (mts.members.empty()) return out;
    // Walk every member at once: a tick is common when each member's cursor reaches it.
    std::vector<std::size_t> at(mts.members.size(), 0);
    const auto &first = mts.members[0].ticks;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const std::int64_t t = first[i];
        bool everywhere = true;
        for (std::size_t m = 1; m < mts.members.size(); ++m) {
            const auto &tm = mts.members[m].ticks;
            std::size_t &p = at[m];
            while (p < tm.size() && tm[p] < t) ++p;
            // A cursor already past t stays put, since a later t may still match it. With ticks
            // {1,3,5} and {3,4,5}, t=3 pairs positions 1 and 0, then t=5 pairs 2 and 2.
            if (p == tm.size() || tm[p] != t) everywhere = false;
        }
        if (!everywhere) continue;
        out.ticks.push_back(t);
        out.positions[0].push_back(i);
        for (std::size_t m = 1; m < mts.members.size(); ++m) out.positions[m].push_back(at[m]);
    }
    return out;
}

}  // namespace zentra::engine
