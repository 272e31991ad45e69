/*
 * Places an ordered list of item-sets on a series at the earliest fitting observations, and stores
 * matcher and sequence as tagged bytes. observation_items turns a series into item lists, match
 * works on those lists alone and returns indices, and select uses the indices to cut the
 * observations out of a series. Items and the series given to select must therefore come from the
 * same observations, in the same order.
 */
#include "zentra/engine/ml/sequence_matcher.hpp"

#include <algorithm>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine::seq {

namespace {

// State tags of the matcher and of item-set sequences (tags 50 to 52 belong to the
// analytics objects).
constexpr auto kMatcherTag = static_cast<StateTag>(51);
constexpr auto kSequenceTag = static_cast<StateTag>(52);

// An empty `want` is contained in everything, so an empty item-set matches at any observation. The
// scan is linear, which suits short item lists.
bool contains(const std::vector<Item> &have, const std::vector<Item> &want) {
    for (const Item &w : want)
        if (std::find(have.begin(), have.end(), w) == have.end()) return false;
    return true;
}

// `expand` is true for the observation's own value and false for the elements of its list, so
// recursion stops after one level: a list inside a list adds no items. Integers become doubles,
// hence integers beyond 2^53 that round to the same double compare equal.
void add_value(std::vector<Item> &out, const Value &v, bool expand) {
    if (const auto *i = std::get_if<std::int64_t>(&v.v)) {
        out.emplace_back(static_cast<double>(*i));
    } else if (const auto *d = std::get_if<double>(&v.v)) {
        out.emplace_back(*d);
    } else if (const auto *s = std::get_if<std::string>(&v.v)) {
        out.emplace_back(*s);
    } else if (const auto *l = std::get_if<std::shared_ptr<ValueList>>(&v.v)) {
        if (expand && *l)
            for (const Value &e : (*l)->items) add_value(out, e, false);
    }
}

}  // namespace

SubsequenceMatcher make_subsequence(std::int64_t max_gap) {
    if (max_gap < -1)
        throw EngineError("max_gap = " + std::to_string(max_gap) + " must be -1 (no limit) or at least 0");
    return SubsequenceMatcher{max_gap};
}

std::vector<std::vector<Item>> observation_items(const Series &s) {
    std::vector<std::vector<Item>> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.general) {
            add_value(out[i], s.items[i], true);
        } else {
            for (std::size_t c = 0; c < s.dim; ++c) out[i].emplace_back(s.value(i, c));
        }
    }
    return out;
}

std::optional<std::vector<std::size_t>> match(const SubsequenceMatcher &matcher, const ItemSetSequence &sequence,
                                              const std::vector<std::vector<Item>> &items) {
    const std::size_t L = sequence.itemsets.size(), n = items.size();
    // Positions strictly increase, so fewer observations than item-sets cannot match. An empty
    // sequence counts as no match, not as an empty one.
    if (L == 0 || n < L) return std::nullopt;
    const bool limited = matcher.max_gap >= 0;
    // max_gap counts the observations in between, while `reach` bounds the index difference:
    // max_gap 0 demands neighbours, a difference of 1.
    const auto reach = static_cast<std::size_t>(limited ? matcher.max_gap + 1 : 0);
    // start[l][p]: the item-sets l.. can match with item-set l at p.
    std::vector<std::vector<char>> start(L, std::vector<char>(n, 0));
    // Longest suffix index first, because row l reads the finished row l + 1. For {a}, {b} with
    // max_gap 0 over a, a, b, row 1 is 0 0 1 and row 0 is 0 1 0: the first a is two steps from b.
    // The match is 1, 2.
    for (std::size_t l = L; l-- > 0;) {
        std::size_t next = n;  // the nearest q > p where the suffix l + 1 can start
        for (std::size_t p = n; p-- > 0;) {
            bool ok = contains(items[p], sequence.itemsets[l]);
            // Testing the nearest start is enough: if that one is out of reach, later ones are
            // too.
            if (ok && l + 1 < L) ok = next < n && (!limited || next - p <= reach);
            start[l][p] = ok ? 1 : 0;
            // Updated after p has been decided, so `next` stays strictly greater than p and one
            // observation cannot serve two item-sets.
            if (l + 1 < L && start[l + 1][p]) next = p;
        }
    }
    std::vector<std::size_t> pos;
    std::size_t p = 0;
    while (p < n && !start[0][p]) ++p;
    if (p == n) return std::nullopt;
    pos.push_back(p);
    for (std::size_t l = 1; l < L; ++l) {
        // The search needs no bound check: start[l - 1] is set at the previous position, which
        // guarantees a later start for l. Taking the nearest one cannot spoil the rest, since its
        // mark already covers the whole suffix.
        std::size_t q = pos.back() + 1;
        while (!start[l][q]) ++q;  // exists within reach by construction
        pos.push_back(q);
    }
    return pos;
}

// Positions index `s` without a range check, so each must be below s.size(). The storage copied
// depends on `general`: one item per observation, or `dim` consecutive numbers.
Series select(const Series &s, const std::vector<std::size_t> &positions) {
    Series out;
    out.dim = s.dim;
    out.names = s.names;
    out.dates = s.dates;
    out.lists = s.lists;
    out.general = s.general;
    for (std::size_t p : positions) {
        out.ticks.push_back(s.ticks[p]);
        if (s.general)
            out.items.push_back(s.items[p]);
        else
            for (std::size_t c = 0; c < s.dim; ++c) out.values.push_back(s.value(p, c));
    }
    return out;
}

std::string SubsequenceMatcher::to_bytes() const {
    StateWriter w(kMatcherTag);
    w.i64(max_gap);
    return w.take();
}

SubsequenceMatcher SubsequenceMatcher::from_bytes(std::string_view bytes) {
    StateReader r(bytes, kMatcherTag);
    const std::int64_t gap = r.i64();
    r.finish();
    // Rebuilding through make_subsequence applies the max_gap range check to stored state as well.
    return make_subsequence(gap);
}

// Layout: number of sets, then for each set its size and its items, each led by a kind byte (0
// number, 1 text). from_bytes reads in this same order and rejects other kinds, so both must
// change together.
std::string ItemSetSequence::to_bytes() const {
    StateWriter w(kSequenceTag);
    w.u32(static_cast<std::uint32_t>(itemsets.size()));
    for (const auto &set : itemsets) {
        w.u32(static_cast<std::uint32_t>(set.size()));
        for (const Item &item : set) {
            if (const auto *d = std::get_if<double>(&item)) {
                w.u8(0);
                w.f64(*d);
            } else {
                w.u8(1);
                w.text(std::get<std::string>(item));
            }
        }
    }
    return w.take();
}

ItemSetSequence ItemSetSequence::from_bytes(std::string_view bytes) {
    StateReader r(bytes, kSequenceTag);
    ItemSetSequence out;
    const std::size_t n = r.count(bytes.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = r.count(bytes.size());
        std::vector<Item> set;
        for (std::size_t j = 0; j < k; ++j) {
            const std::uint8_t kind = r.u8();
            if (kind == 0)
                set.emplace_back(r.f64());
            else if (kind == 1)
                set.emplace_back(r.text());
            else
                throw EngineError("corrupt item-set sequence state");
        }
        out.itemsets.push_back(std::move(set));
    }
    r.finish();
    return out;
}

}  // namespace zentra::engine::seq
