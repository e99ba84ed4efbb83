#pragma once
// What the engine stop hands to the session report besides the metrics.
#include "app/src/account/reports.h"
#include "app/src/app_handle.h"
#include "engine/src/lib.h"

namespace nuvela::commands {

// The engine's session summary, with the scores of the last calibration when it was made on the
// microphone the engine opened last (same name, byte for byte). Called under the engine lock.
account::SessionSnapshot session_quality_snapshot(const app::AppHandle& app, const AudioEngine& engine);

}  // namespace nuvela::commands
