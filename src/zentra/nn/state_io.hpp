// Little-endian writer and bounds-checked reader of the network state format.  A short or
// malformed buffer raises std::invalid_argument; reading runs no code of the buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "zentra/nn/network.hpp"

namespace zentra::nn {

// Appends fields one after another to a string, with no tags or padding between them. The bytes
// don't say which field they belong to, so StateReader must read them in the same order and with
// the same widths.
class StateWriter {
public:
    void bytes(const void *p, std::size_t n) { out_.append(static_cast<const char *>(p), n); }
    void u8(std::uint8_t v) { bytes(&v, 1); }
    void u16(std::uint16_t v) { put(v); }
    void u32(std::uint32_t v) { put(v); }
    void i64(std::int64_t v) { put(v); }
    void f64(double v) { put(v); }
    // The length goes first as four bytes, so a text may hold zero bytes; "relu" takes 4 + 4 = 8
    // bytes.
    void text(const std::string &s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes(s.data(), s.size());
    }
    void floats(const float *p, std::size_t n) { bytes(p, n * sizeof(float)); }
    // Moves the buffer out, so call it last: what the writer holds afterwards is unspecified.
    std::string take() { return std::move(out_); }

private:
    template <class T>
    void put(T v) {  // the build targets little-endian machines only
        static_assert(std::endian::native == std::endian::little);
        bytes(&v, sizeof v);
    }
    std::string out_;
};

// Walks a borrowed string from front to back. The string must outlive the reader, as in_ is a
// reference. at_ stays at or below in_.size(), so the differences in_.size() - at_ cannot wrap
// round.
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
        // Refusing here keeps a damaged count from causing a huge allocation: with 20 bytes left,
        // 3 items of 8 bytes need 24 and throw.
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
        // Dividing what is left, rather than multiplying n, keeps a huge n from overflowing and
        // passing the test.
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

// The layer list of the state format (the dropouts from format 2 on).
inline void write_layer_list(StateWriter &w, const std::vector<LayerSettings> &layers_in) {
    // The field order must match read_layer_list. Both dropouts are written unconditionally, so
    // the head in front of this list has to carry version 2.
    w.u32(static_cast<std::uint32_t>(layers_in.size()));
    for (const auto &s : layers_in) {
        w.text(s.kind);
        w.i64(s.units);
        w.i64(s.input_dim);
        w.text(s.activation);
        w.f64(s.rate);
        w.u8(s.mask_zero ? 1 : 0);
        w.u8(s.return_sequences ? 1 : 0);
        w.u32(static_cast<std::uint32_t>(s.shape.size()));
        for (auto d : s.shape) w.i64(d);
        w.text(s.dtype);
        w.f64(s.dropout);
        w.f64(s.recurrent_dropout);
    }
}

inline std::vector<LayerSettings> read_layer_list(StateReader &r, std::uint16_t version) {
    // Eight bytes is a loose lower bound: even with empty texts and no shape a layer takes 42
    // bytes, or 58 with the dropouts.
    std::vector<LayerSettings> layers_in(r.count(8));
    for (auto &s : layers_in) {
        s.kind = r.text();
        s.units = r.i64();
        s.input_dim = r.i64();
        s.activation = r.text();
        s.rate = r.f64();
        s.mask_zero = r.u8() != 0;
        s.return_sequences = r.u8() != 0;
        s.shape.resize(r.count(8));
        for (auto &d : s.shape) d = r.i64();
        s.dtype = r.text();
        // A version 1 list lacks these fields; the dropouts then keep the values of a newly made
        // LayerSettings.
        if (version >= 2) {
            s.dropout = r.f64();
            s.recurrent_dropout = r.f64();
        }
    }
    return layers_in;
}

// The head of a state: its magic, its format version (checked) and its layer list.
inline std::vector<LayerSettings> read_state_layers(StateReader &r, std::uint16_t &version) {
    char magic[4];
    r.bytes(magic, 4);
    if (std::memcmp(magic, "ZTNN", 4) != 0) throw std::invalid_argument("not a network state");
    version = r.u16();
    // Checked before the layers are read, since the version decides how many bytes a layer takes.
    if (version < 1 || version > 2)
        throw std::invalid_argument("network state format " + std::to_string(version) + " is not known");
    return read_layer_list(r, version);
}

}  // namespace zentra::nn
