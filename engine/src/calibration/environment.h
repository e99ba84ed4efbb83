#pragma once
// The room and the speaker's position from the calibration recording: background noise, the
// decay after each stretch of speech, and a coarse distance from the speech level.
#include <span>

#include "engine/src/calibration/report.h"
#include "engine/src/calibration/vad.h"

namespace nuvela::calibration::environment {

EnvironmentResult analyze(std::span<const float> samples, std::span<const VadSegment> segments);

}  // namespace nuvela::calibration::environment
