#pragma once
// The account side of switching processing on and off: the session-start record, the error
// report of a failed start and the session report at the stop.
#include <cstdint>
#include <optional>
#include <string>

#include "app/src/app_handle.h"
#include "app/src/commands/metrics_snapshot.h"
#include "engine/src/lib.h"

namespace nuvela::account {
struct AccountState;
}

namespace nuvela::commands {

// The calibration scores that go with a session made on the calibrated microphone.
struct CalibrationScores {
  uint32_t hardware_score = 0;
  uint32_t environment_score = 0;
  uint32_t speech_score = 0;
};

// The engine's session summary, with the scores of the last calibration when it was made on the
// microphone the engine opened last (same name, byte for byte).
struct SessionSnapshot {
  SessionQuality quality;
  std::optional<CalibrationScores> scores;
};

// Called under the engine lock.
SessionSnapshot session_quality_snapshot(AppHandle& app, const AudioEngine& engine);

// The body of the error report of a failed engine start, keys sorted:
// {"app_version","context","message","os"}.
std::string start_error_report(const std::string& message);

}  // namespace nuvela::commands
