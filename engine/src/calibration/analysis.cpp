/*
 * Turns a finished recording into a report, or into an error text for the user. Two gates come
 * first, the peak level and the amount of detected speech. The three analyses then read the same
 * samples and segment list. Scores, advice and settings are derived from the analysis results, not
 * from the samples, so they have to come after them.
 */
#include "engine/src/calibration/analysis.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/src/calibration/environment.h"
#include "engine/src/calibration/recommend.h"
#include "engine/src/calibration/scores.h"
#include "engine/src/calibration/signal.h"
#include "engine/src/calibration/speech.h"
#include "engine/src/calibration/vad.h"

namespace nuvela::calibration {

Result<CalibrationReport> analyze_recording(std::string device_name, std::span<const float> samples) {
  float peak = 0.0f;
  // A NaN sample fails the comparison and leaves the peak as it was.
  for (float x : samples) peak = std::fabs(x) > peak ? std::fabs(x) : peak;
  if (samples.empty() || !(peak >= kNoSignalPeak)) {
    return Error("No audio signal detected. Check your microphone connection and volume.");
  }

  const std::vector<VadSegment> segments = vad(samples);
  uint64_t speech_samples = 0;
  for (const VadSegment& s : segments) {
    if (s.is_speech) speech_samples += s.end - s.start;
  }
  // Segment lengths are in samples: 28800 give 0.6 s and are refused, 48000 give exactly 1.0 s and
  // pass.
  const float speech_seconds = float(speech_samples) / 48000.0f;
  if (speech_seconds < kMinSpeechSeconds) {
    return Error(fmt::format("Not enough speech detected ({:.1f}s). Please speak clearly during calibration.",
                             speech_seconds));
  }

  CalibrationReport r;
  r.device_name = std::move(device_name);
  r.signal = signal::analyze(samples, segments);
  r.environment = environment::analyze(samples, segments);
  r.speech = speech::analyze(samples, segments);
  r.hardware_score = score_hardware(r.signal);
  r.environment_score = score_environment(r.environment);
  r.speech_score = score_speech(r.speech);
  r.score = score_overall(r.hardware_score, r.environment_score, r.speech_score);
  r.recommendations = recommend(r.signal, r.environment, r.speech);
  r.pipeline_config = derive_pipeline_config(r.signal, r.environment, r.speech);
  r.date = unix_date();
  return r;
}

}  // namespace nuvela::calibration
