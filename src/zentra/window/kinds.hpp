// Compile-time dispatch over the element kinds of zentra/window/blocks.hpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "zentra/window/blocks.hpp"

namespace zentra::window {

// Carries a type as an empty value, so a generic lambda can recover it with typename
// decltype(tag)::type, as difference does, without a T being constructed.
template <class T>
struct Tag {
    using type = T;
};

// Calls f(Tag<T>{}) with the C++ type of `k`.
template <class F>
decltype(auto) visit_kind(Kind k, F &&f) {
    // f is instantiated for all eleven tags, so its body must compile for every element type and
    // return the same type from each.
    switch (k) {
        case Kind::f64: return f(Tag<double>{});
        case Kind::f32: return f(Tag<float>{});
        case Kind::i64: return f(Tag<std::int64_t>{});
        case Kind::i32: return f(Tag<std::int32_t>{});
        case Kind::i16: return f(Tag<std::int16_t>{});
        case Kind::i8: return f(Tag<std::int8_t>{});
        case Kind::u64: return f(Tag<std::uint64_t>{});
        case Kind::u32: return f(Tag<std::uint32_t>{});
        case Kind::u16: return f(Tag<std::uint16_t>{});
        case Kind::u8: return f(Tag<std::uint8_t>{});
        case Kind::boolean: return f(Tag<bool>{});
    }
    // Reached when k matches no case, for example an integer cast to Kind.
    throw std::invalid_argument("unknown element kind");
}

// The reverse of visit_kind, resolved at compile time. The last branch takes bool and also any
// type not named above it.
template <class T>
constexpr Kind kind_of() {
    if constexpr (std::is_same_v<T, double>) return Kind::f64;
    else if constexpr (std::is_same_v<T, float>) return Kind::f32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return Kind::i64;
    else if constexpr (std::is_same_v<T, std::int32_t>) return Kind::i32;
    else if constexpr (std::is_same_v<T, std::int16_t>) return Kind::i16;
    else if constexpr (std::is_same_v<T, std::int8_t>) return Kind::i8;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::u64;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::u32;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return Kind::u16;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return Kind::u8;
    else return Kind::boolean;
}

// Unaligned-safe element access.
template <class T>
inline T load(const std::byte *p) {
    // T must be trivially copyable, and p must have sizeof(T) readable bytes.
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
inline void store(std::byte *p, T v) {
    // Writes exactly sizeof(T) bytes, so callers advance p by that amount per element.
    std::memcpy(p, &v, sizeof(T));
}

}  // namespace zentra::window
