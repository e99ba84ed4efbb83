#pragma once
// Technical quality of the calibration recording: level, peak, loudness, noise floor, the
// speech-to-noise ratio, dynamic range, clipping and headroom.
#include <span>

#include "engine/src/calibration/report.h"
#include "engine/src/calibration/vad.h"

namespace nuvela::calibration::signal {

SignalResult analyze(std::span<const float> samples, std::span<const VadSegment> segments);

}  // namespace nuvela::calibration::signal
