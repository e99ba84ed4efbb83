#pragma once
// The user's voice in the calibration recording: speech level and its steadiness, energy in the
// voice band, the division of power between a low, a middle and a high band, and the pitch.
#include <span>

#include "engine/src/calibration/report.h"
#include "engine/src/calibration/vad.h"

namespace nuvela::calibration::speech {

SpeechResult analyze(std::span<const float> samples, std::span<const VadSegment> segments);

}  // namespace nuvela::calibration::speech
