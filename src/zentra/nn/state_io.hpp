// Little-endian writer and bounds-checked reader of the network state format.  A short or
// malformed buffer raises std::invalid_argument; reading runs no code of the buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zentra::nn {

class StateWriter {
public:
    void bytes(const void *p, std::size_t n) { out_.append(static_cast<const char *>(p), n); }
    void u8(std::uint8_t v) { bytes(&v, 1); }
    void u16(std::uint16_t v) { put(v); }
    void u32(std::uint32_t v) { put(v); }
    void i64(std::int64_t v) { put(v); }
    void f64(double v) { put(v); }
    void text(const std::string &s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes(s.data(), s.size());
    }
    void floats(const float *p, std::size_t n) { bytes(p, n * sizeof(float)); }
    std::string take() { return std::move(out_); }

private:
    template <class T>
    void put(T v) {  // the build targets little-endian machines only
        static_assert(std::endian::native == std::endian::little);
        bytes(&v, sizeof v);
    }
    std::string out_;
};

class StateReader {
public:
    explicit StateReader(const std::string &in) : in_(in) {}
    void bytes(void *p, std::size_t n) {
        if (n > in_.size() - at_) throw std::invalid_argument("the network state is truncated");
        std::memcpy(p, in_.data() + at_, n);
        at_ += n;
    }
    std::uint8_t u8() { return get<std::uint8_t>(); }
    std::uint16_t u16() { return get<std::uint16_t>(); }
    std::uint32_t u32() { return get<std::uint32_t>(); }
    std::int64_t i64() { return get<std::int64_t>(); }
    double f64() { return get<double>(); }
    // A count of items of at least `item_size` bytes each, checked against what is left.
    std::size_t count(std::size_t item_size) {
        const std::uint32_t n = u32();
        if (static_cast<std::size_t>(n) * item_size > in_.size() - at_)
            throw std::invalid_argument("the network state is truncated");
        return n;
    }
    std::string text() {
        std::string s(count(1), '\0');
        bytes(s.data(), s.size());
        return s;
    }
    void floats(float *p, std::size_t n) {
        if (n > (in_.size() - at_) / sizeof(float)) throw std::invalid_argument("the network state is truncated");
        bytes(p, n * sizeof(float));
    }
    void finish() const {
        if (at_ != in_.size()) throw std::invalid_argument("the network state has trailing bytes");
    }

private:
    template <class T>
    T get() {
        T v;
        bytes(&v, sizeof v);
        return v;
    }
    const std::string &in_;
    std::size_t at_ = 0;
};

}  // namespace zentra::nn
