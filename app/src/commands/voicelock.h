#pragma once
// Voice Lock status, its switch and the speaker-model download.
#include "app/src/app_handle.h"
#include "app/src/json.h"
#include "app/src/managed_state.h"

namespace nuvela::commands {

using app::AppHandle;
using app::EngineState;
using app::Json;

Result<Json> voicelock_status(EngineState& state);
Result<Json> voicelock_set_enabled(EngineState& state, bool enabled);
Result<Json> voicelock_download_model(AppHandle& app, EngineState& state);

}  // namespace nuvela::commands
