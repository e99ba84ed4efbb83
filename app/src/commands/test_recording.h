#pragma once
// The microphone test: record a few seconds, play the original or the cleaned copy.
#include <string>

#include "app/src/json.h"
#include "app/src/managed_state.h"

namespace nuvela::commands {

using app::EngineState;
using app::Json;
using app::RecordingState;

Result<Json> test_record(EngineState& state, RecordingState& recording, const std::string& device_name,
                         double duration_secs, const std::string& strength);
Result<Json> test_play_original(RecordingState& recording);
Result<Json> test_play_cleaned(RecordingState& recording);
Result<Json> test_has_recording(RecordingState& recording);

}  // namespace nuvela::commands
