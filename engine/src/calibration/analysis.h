#pragma once
// Everything a calibration run does after its recording: the signal and speech checks, the voice
// activity detection, the three analyses, the scores, the advice, the settings and the date,
// assembled into the report. The worker that records calls this once per run.
#include <span>
#include <string>

#include "engine/src/calibration/report.h"
#include "platform/core/error.h"

namespace nuvela::calibration {

inline constexpr float kCalibrationSeconds = 15.0f;
inline constexpr float kNoSignalPeak = 0.001f;
inline constexpr float kMinSpeechSeconds = 1.0f;

// Analyses mono 48 kHz samples recorded from `device_name`. Fails, with the text meant for the
// page, when the recording is empty or has no signal ("No audio signal detected. ...") or holds
// less than a second of speech ("Not enough speech detected (0.6s). ...").
Result<CalibrationReport> analyze_recording(std::string device_name, std::span<const float> samples);

}  // namespace nuvela::calibration
