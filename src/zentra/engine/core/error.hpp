// The engine's one error type: every failure the engine reports to its callers.
#pragma once

#include <stdexcept>
#include <string>

namespace zentra::engine {

// Default visibility so that a client module can catch an error thrown by engine
// code linked into another module.
class __attribute__((visibility("default"))) EngineError : public std::runtime_error {
public:
    explicit EngineError(const std::string &text) : std::runtime_error(text) {}
};

}  // namespace zentra::engine
