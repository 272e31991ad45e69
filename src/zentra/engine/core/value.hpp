// Engine values: what engine lists hold (numbers, text, nested lists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zentra::engine {

struct ValueList;

struct Value {
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<ValueList>> v;
};

// An engine list (what the client's java_bridge hands to the engine).
struct ValueList {
    std::vector<Value> items;
    std::size_t depth = 1;  // lists on the longest path down, this one included
};

}  // namespace zentra::engine
