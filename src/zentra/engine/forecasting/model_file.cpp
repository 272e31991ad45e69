/*
 * Loads and saves model state as whole files, turning failures into errors that name the path.
 * Both readers first bring the complete file into memory and only then parse it, while the writer
 * serialises before it opens its target. Paths are checked for NUL before the file system sees
 * them, and messages pass through shown_path so that odd bytes in a name cannot spoil the text.
 */
#include "zentra/engine/forecasting/model_file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine {

namespace {

[[noreturn]] void file_error(const std::string &path, const std::string &what) {
    throw EngineError("model file '" + shown_path(path) + "': " + what);
}

// The system's calls end a path at its first NUL: a path holding one would name another file.
void check_no_nul(const std::string &path) {
    if (path.find('\0') != std::string::npos) file_error(path, "embedded null byte");
}

// The length of the valid UTF-8 sequence at s[i] (shortest form, no surrogate, at most U+10FFFF),
// 0 when there is none.
std::size_t utf8_length(const std::string &s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        // The narrowed ranges refuse longer-than-needed forms (after E0 and F0), surrogates (after
        // ED) and values above U+10FFFF (after F4).
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else
        return 0;
    // The length test comes first so that a sequence cut off by the end of the string is refused
    // before its second byte is read.
    if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

std::string read_file_bytes(const std::string &path) {
    namespace fs = std::filesystem;
    check_no_nul(path);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) file_error(path, "no such file");
    // Tested before opening, since opening a FIFO for reading can block.
    if (!fs::is_regular_file(st)) file_error(path, "not a regular file");
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) file_error(path, ec.message());
    if (size > kMaxModelFileBytes) file_error(path, "too large for a model file (" + std::to_string(size) + " bytes)");
    std::ifstream in(path, std::ios::binary);
    if (!in) file_error(path, std::strerror(errno));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // Catches a file that became shorter after its size was taken.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) file_error(path, "read failed");
    return bytes;
}

}  // namespace

std::unique_ptr<ForecastingModel> read_model_file(const std::string &path) {
    const std::string bytes = read_file_bytes(path);
    // The file is read outside the try because those errors already name the path; inside, they
    // would get the prefix twice.
    try {
        return ForecastingModel::from_bytes(bytes);
    } catch (const EngineError &e) {
        file_error(path, e.what());
    }
}

StoredModel read_stored_model(const std::string &path) {
    const std::string bytes = read_file_bytes(path);
    StoredModel out;
    // Content without the selection tag, including fewer than 8 bytes, goes to the
    // ForecastingModel parser.
    try {
        // The type tag follows the magic and the format version (bytes 6 and 7).
        if (bytes.size() >= 8 && static_cast<unsigned char>(bytes[6]) ==
                                     static_cast<std::uint16_t>(StateTag::DynamicSelection) &&
            bytes[7] == 0)
            out.selection = DynamicSelection::from_bytes(bytes);
        else
            out.model = ForecastingModel::from_bytes(bytes);
    } catch (const EngineError &e) {
        file_error(path, e.what());
    }
    return out;
}

void write_model_file(const std::string &path, const ForecastingModel &model) {
    check_no_nul(path);
    // Opening truncates the file, so an exception from to_bytes must come before it to leave the
    // old content in place.
    const std::string bytes = model.to_bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) file_error(path, std::strerror(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so the check below also sees a failure that appears only
    // then.
    out.close();
    if (!out) file_error(path, "write failed");
}

std::string shown_path(const std::string &path) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        const auto b = static_cast<unsigned char>(path[i]);
        const std::size_t n = utf8_length(path, i);
        // A bad byte is escaped alone and decoding resumes at the next one, so valid text after it
        // stays readable: a, FF, b shows as a\xffb, and a newline as \x0a.
        if (n == 0 || b < 0x20 || b == 0x7F) {
            out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
            ++i;
        } else {
            out.append(path, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace zentra::engine
