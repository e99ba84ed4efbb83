#pragma once
// The page's microphone test: a few seconds from the chosen microphone, a cleaned copy made with
// the current processing settings, and playback of either copy on the real speakers. Works
// beside the live pipelines with streams and a denoiser of its own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/src/calibration/pipeline_config.h"
#include "engine/src/chain.h"
#include "platform/core/error.h"

namespace nuvela::test_recorder {

inline constexpr float kMaxSeconds = 10.0f;

// The last test recording, both copies mono at 48 kHz and of the same length.
struct Recording {
  std::vector<float> original;
  std::vector<float> cleaned;
  uint32_t sample_rate = 48000;
};

// The duration actually recorded: the request clamped to 0..10 s, NaN giving 10.
float clamp_duration(float requested_secs);

// Records `duration_secs` (clamped) from the named microphone, or the default one, then cleans
// the result with `config` at `strength` (0 low .. 3 auto). Blocks for the recording and the
// render. A stream error, or a recording that captured nothing at all, is an error.
Result<Recording> record(const std::optional<std::string>& device_name, float duration_secs, uint8_t strength,
                         const PipelineConfig& config);
// The same, cleaning with denoisers from `make_denoiser`.
Result<Recording> record(const std::optional<std::string>& device_name, float duration_secs, uint8_t strength,
                         const PipelineConfig& config, const chain::DenoiserFactory& make_denoiser);

// Plays one copy on the first real output device, or the default one when every device is
// virtual. Blocks until it has been played.
Status play(std::span<const float> samples);

}  // namespace nuvela::test_recorder
