#pragma once
// Enrolment: the calibration reading, cleaned as the live signal is, cut into 1.5 s segments of
// speech, embedded segment by segment and combined into the installed voiceprint.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/calibration/pipeline_config.h"
#include "engine/src/voicelock/state.h"
#include "engine/src/voicelock/voiceprint.h"
#include "platform/core/error.h"

namespace nuvela::voicelock {

inline constexpr size_t kSegmentSamples = 72000;  // 1.5 s at 48 kHz
inline constexpr size_t kMinSegments = 2;
inline constexpr const char* kTooLittleVoiceText =
    "moins de 3 s de voix détectée — recommencez la calibration en parlant";

// The selected speech (energy detector with a tracked noise floor and an 8-block hangover, the
// gate's), joined without its pauses and cut into whole segments of 72000 samples.
std::vector<std::vector<float>> speech_segments(std::span<const float> samples);

// The normalised sum of the embeddings with each one's similarity to the sum of the others
// (mean and population std); nothing for no embedding, no statistics for a single one.
std::optional<Voiceprint> voiceprint_from_embeddings(const std::vector<std::vector<float>>& embeddings);

// Embeds the segments of already cleaned samples under the state's lock, installs the result
// and returns it. On any failure the state keeps its previous voiceprint.
Result<Voiceprint> enroll(VoiceLockState& state, std::span<const float> cleaned);

// Cleans the raw 48 kHz recording with the processing chain (`config`, strength 0-3), then
// enrols it.
Result<Voiceprint> enroll_from_recording(VoiceLockState& state, std::span<const float> recording,
                                         const PipelineConfig& config, uint8_t strength);

}  // namespace nuvela::voicelock
