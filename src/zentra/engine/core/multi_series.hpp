// Engine multi-series: member series in key order.  The keys themselves are the
// client's (any hashable object); the engine knows the members by position.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zentra/engine/core/series.hpp"

namespace zentra::engine {

struct MultiSeries {
    std::vector<Series> members;

    std::size_t size() const { return members.size(); }

    std::string to_bytes() const;
    static MultiSeries from_bytes(std::string_view bytes);
};

// The ticks present in every member (each tick once, ascending), with the position of
// that tick in each member: positions[m][i] is the observation of member m at ticks[i].
// A member with a repeated tick has no defined pairing: the index of the first such
// member is reported in `repeated` (and nothing else is computed).
struct CommonTicks {
    std::vector<std::int64_t> ticks;
    std::vector<std::vector<std::size_t>> positions;
    std::ptrdiff_t repeated = -1;
};
CommonTicks common_ticks(const MultiSeries &mts);

}  // namespace zentra::engine
