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
    throw EngineError("model file '" + path + "': " + what);
}

std::string read_file_bytes(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) file_error(path, "no such file");
    if (!fs::is_regular_file(st)) file_error(path, "not a regular file");
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) file_error(path, ec.message());
    if (size > kMaxModelFileBytes) file_error(path, "too large for a model file (" + std::to_string(size) + " bytes)");
    std::ifstream in(path, std::ios::binary);
    if (!in) file_error(path, std::strerror(errno));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) file_error(path, "read failed");
    return bytes;
}

}  // namespace

std::unique_ptr<ForecastingModel> read_model_file(const std::string &path) {
    const std::string bytes = read_file_bytes(path);
    try {
        return ForecastingModel::from_bytes(bytes);
    } catch (const EngineError &e) {
        file_error(path, e.what());
    }
}

StoredModel read_stored_model(const std::string &path) {
    const std::string bytes = read_file_bytes(path);
    StoredModel out;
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
    const std::string bytes = model.to_bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) file_error(path, std::strerror(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) file_error(path, "write failed");
}

}  // namespace zentra::engine
