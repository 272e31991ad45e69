// Subsequence matching of item-set sequences against observation series.
//
// An item is a number (compared by value, so 1 equals 1.0) or a text.  An observation
// holding a list offers the list's elements as its items, any other value offers
// itself as its one item; values that are neither numbers nor texts match no item.
// A sequence of item-sets I_1..I_L matches at positions p_1 < ... < p_L when every I_l is
// contained in the items of observation p_l and at most `max_gap` observations lie
// between consecutive positions (-1: no limit).  The match reported is the
// lexicographically smallest such sequence of positions, found in O(n L) containment
// tests (a backward pass marks where each suffix of the sequence can start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zentra/engine/core/series.hpp"

namespace zentra::engine::seq {

using Item = std::variant<double, std::string>;

struct ItemSetSequence {
    std::vector<std::vector<Item>> itemsets;  // each without repeated items

    std::string to_bytes() const;
    static ItemSetSequence from_bytes(std::string_view bytes);
};

struct SubsequenceMatcher {
    std::int64_t max_gap = -1;  // -1 or >= 0 (checked by make_subsequence)

    std::string to_bytes() const;
    static SubsequenceMatcher from_bytes(std::string_view bytes);
};

SubsequenceMatcher make_subsequence(std::int64_t max_gap);

// The items of every observation of `s`.
std::vector<std::vector<Item>> observation_items(const Series &s);

// The positions of the match, or nothing.
std::optional<std::vector<std::size_t>> match(const SubsequenceMatcher &matcher, const ItemSetSequence &sequence,
                                              const std::vector<std::vector<Item>> &items);

// The observations of `s` at `positions` (ascending), as a series of the same kind.
Series select(const Series &s, const std::vector<std::size_t> &positions);

}  // namespace zentra::engine::seq
