/*
 * Writes and reads the binary archives that hold engine objects. The writer appends to a byte
 * string; the reader checks the header, then moves one cursor, pos_, through the caller's buffer.
 * Values carry no type marks, so reads must follow the order of the writes, and finish() confirms
 * that nothing is left over.
 */
#include "zentra/engine/core/state_io.hpp"

#include <cstring>

#include "zentra/engine/core/error.hpp"

namespace zentra::engine {

namespace {
constexpr char kMagic[4] = {'Z', 'T', 'E', 'N'};

[[noreturn]] void truncated() { throw EngineError("truncated engine state"); }
}  // namespace

StateWriter::StateWriter(StateTag tag) {
    bytes_.append(kMagic, 4);
    u16(kStateFormatVersion);
    u16(static_cast<std::uint16_t>(tag));
}

// Shifting the value byte by byte makes the output independent of the host's byte order: 0x0102 is
// stored as 02 01. The wider writers do the same.
void StateWriter::u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}
void StateWriter::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}
void StateWriter::i64(std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(u >> (8 * i)));
}
// Copying the bit pattern preserves every double exactly, including NaN, infinities and -0.0.
void StateWriter::f64(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    i64(static_cast<std::int64_t>(u));
}
void StateWriter::f64s(const std::vector<double> &v) {
    u32(static_cast<std::uint32_t>(v.size()));
    for (double x : v) f64(x);
}
void StateWriter::text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s.data(), s.size());
}

// Keeps only a view, so the caller's bytes must outlive the reader. Formats from 1 up to the
// current one are accepted, and version() lets later reads tell them apart.
StateReader::StateReader(std::string_view data, StateTag expected) : data_(data) {
    if (data_.size() < 4 || std::memcmp(data_.data(), kMagic, 4) != 0)
        throw EngineError("not an engine state");
    pos_ = 4;
    version_ = u16();
    if (version_ == 0 || version_ > kStateFormatVersion)
        throw EngineError("unsupported engine state (format " + std::to_string(version_) + ")");
    std::uint16_t tag = u16();
    if (tag != static_cast<std::uint16_t>(expected))
        throw EngineError("engine state of another object type (" + std::to_string(tag) + ", expected " +
                          std::to_string(static_cast<std::uint16_t>(expected)) + ")");
}

// The fixed-size reads and text() all get their bytes here. pos_ does not exceed the size, so the
// subtraction cannot wrap, and a failed read leaves the cursor where it was.
const char *StateReader::take(std::size_t n) {
    if (n > data_.size() - pos_) truncated();
    const char *p = data_.data() + pos_;
    pos_ += n;
    return p;
}

std::uint8_t StateReader::u8() { return static_cast<std::uint8_t>(*take(1)); }
std::uint16_t StateReader::u16() {
    // Unsigned bytes matter here: a plain char of 0x80 or more could be sign-extended and spoil
    // the higher bits.
    const auto *p = reinterpret_cast<const unsigned char *>(take(2));
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t StateReader::u32() {
    const auto *p = reinterpret_cast<const unsigned char *>(take(4));
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::int64_t StateReader::i64() {
    const auto *p = reinterpret_cast<const unsigned char *>(take(8));
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<std::int64_t>(v);
}
double StateReader::f64() {
    auto u = static_cast<std::uint64_t>(i64());
    double v;
    std::memcpy(&v, &u, 8);
    return v;
}
bool StateReader::boolean() {
    std::uint8_t v = u8();
    if (v > 1) throw EngineError("corrupt engine state (flag " + std::to_string(v) + ")");
    return v == 1;
}
std::vector<double> StateReader::f64s() {
    std::size_t n = u32();
    // Comparing the count with the remaining bytes divided by 8 refuses an oversized one before
    // the vector is allocated: 20 bytes left allow at most 2 doubles.
    if (n > (data_.size() - pos_) / 8) truncated();
    std::vector<double> v(n);
    for (auto &x : v) x = f64();
    return v;
}
std::string StateReader::text() {
    std::size_t n = u32();
    const char *p = take(n);
    return std::string(p, n);
}
// Meant for counts that size a container, so that the caller can bound the allocation first.
std::size_t StateReader::count(std::size_t limit) {
    std::size_t n = u32();
    if (n > limit) throw EngineError("corrupt engine state (count " + std::to_string(n) + ")");
    return n;
}
void StateReader::finish() const {
    if (pos_ != data_.size()) throw EngineError("corrupt engine state (trailing bytes)");
}

}  // namespace zentra::engine
