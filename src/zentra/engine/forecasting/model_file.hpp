// The model file: a file holding exactly the state bytes of a forecasting model
// (ForecastingModel::to_bytes).  It is parsed as data, with every length checked
// against the bytes present; nothing in it is executed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zentra/engine/forecasting/dynamic_selection.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"

namespace zentra::engine {

// Largest model file read (larger files are refused before any allocation).
constexpr std::uintmax_t kMaxModelFileBytes = std::uintmax_t{1} << 32;

// The model stored at `path`.  A missing, unreadable, oversized, truncated or
// foreign file, and a path holding a NUL, raise EngineError naming the path.
std::unique_ptr<ForecastingModel> read_model_file(const std::string &path);

// The model stored at `path`, which may also hold the state of a dynamic selection
// (exactly one of the two is set).  Errors as read_model_file.
struct StoredModel {
    std::unique_ptr<ForecastingModel> model;
    std::unique_ptr<DynamicSelection> selection;
};
StoredModel read_stored_model(const std::string &path);

// Writes the model's state to `path` (replacing it).
void write_model_file(const std::string &path, const ForecastingModel &model);

// `path` as the errors about a model file show it: its UTF-8 text, with each byte that is no part of
// valid UTF-8 and each control character as \xNN (a path is any bytes but NUL; the text of an error
// must be UTF-8).
std::string shown_path(const std::string &path);

}  // namespace zentra::engine
