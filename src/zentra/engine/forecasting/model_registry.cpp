// Readers of every model kind, for engine states.
#include <string>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/arima.hpp"
#include "zentra/engine/forecasting/bats.hpp"
#include "zentra/engine/forecasting/holt_winters.hpp"
#include "zentra/engine/forecasting/model.hpp"

namespace zentra::engine {

std::unique_ptr<OnlineModel> read_online_model(ModelKind kind, StateReader &r) {
    switch (kind) {
        case ModelKind::HoltWinters: return HWModel::read(r);
        case ModelKind::ARIMA: return ARIMAModel::read(r);
        case ModelKind::BATS: return BATSModel::read(r);
    }
    // The switch has no default, so a kind outside the three cases drops through to this throw
    // rather than running off the end without a return value; the message carries the raw integer
    // of the kind.
    throw EngineError("unsupported engine state (model kind " + std::to_string(static_cast<int>(kind)) + ")");
}

}  // namespace zentra::engine
