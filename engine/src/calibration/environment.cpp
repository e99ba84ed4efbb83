/*
 * Estimates the room from the recording and its segment list. analyze() takes the background level
 * from the non-speech samples, averages the decay times found after the speech segments, and
 * classes the distance by the speech level. square_sum clamps segments to the recording, while
 * decay_ms gives nothing for a segment that reaches its end.
 */
#include "engine/src/calibration/environment.h"

#include <cmath>
#include <optional>
#include <vector>

#include "engine/src/calibration/ranges.h"

namespace nuvela::calibration::environment {
namespace {

constexpr float kNoAudioDb = -60.0f;
constexpr uint64_t kReferenceWindow = 960;
constexpr uint64_t kDecayFrame = 960;
constexpr uint64_t kDecaySearch = 24000;  // 500 ms
constexpr float kDecayRatio = 0.1f;       // -20 dB
constexpr float kNoDecayMs = 500.0f;
constexpr float kSampleRate = 48000.0f;

float level_db(const SquareSum& s) {
  // Having no samples gives -60 dB and avoids a division by zero; samples that are all exactly
  // zero give -96 dB instead.
  if (s.n == 0) return kNoAudioDb;
  return mean_square_db(s.sum / float(s.n));
}

// Milliseconds until the first whole frame after `end` that lies 20 dB below the last 20 ms of
// speech; nothing when that reference is silent or there is nothing after the segment.
std::optional<float> decay_ms(std::span<const float> samples, uint64_t end) {
  const uint64_t count = samples.size();
  if (end >= count) return std::nullopt;
  // The test keeps the unsigned subtraction from wrapping: an end of 500 gives a reference of
  // samples 0 to 499.
  const uint64_t ref_start = end > kReferenceWindow ? end - kReferenceWindow : 0;
  if (ref_start == end) return std::nullopt;
  float ref_sum = 0.0f;
  for (uint64_t i = ref_start; i < end; ++i) ref_sum += samples[i] * samples[i];
  const float ref_ms = ref_sum / float(end - ref_start);
  if (ref_ms == 0.0f) return std::nullopt;
  // The ratio applies to RMS amplitude, so a reference of 0.2 gives a threshold of 0.02.
  const float threshold = kDecayRatio * std::sqrt(ref_ms);

  const uint64_t limit = std::min(count, end + kDecaySearch);
  for (uint64_t p = end;; p += kDecayFrame) {
    // At most 25 whole frames fit in the search, so the longest measured decay is 480 ms.
    if (p + kDecayFrame > limit) return kNoDecayMs;
    float sum = 0.0f;
    for (uint64_t i = p; i < p + kDecayFrame; ++i) sum += samples[i] * samples[i];
    if (threshold > std::sqrt(sum / float(kDecayFrame))) return float(p - end) / kSampleRate * 1000.0f;
  }
}

}  // namespace

EnvironmentResult analyze(std::span<const float> samples, std::span<const VadSegment> segments) {
  EnvironmentResult r;
  r.background_noise_db = level_db(square_sum(samples, segments, false));

  std::vector<float> decays;
  for (const VadSegment& s : segments) {
    if (!s.is_speech) continue;
    // This tests for presence, not value, so a decay of 0 ms counts: 0 and 40 average to 20.
    if (auto ms = decay_ms(samples, s.end)) decays.push_back(*ms);
  }
  if (!decays.empty()) {
    float sum = 0.0f;
    for (float d : decays) sum += d;
    r.reverb_ms = sum / float(decays.size());
  } else {
    r.reverb_ms = 0.0f;
  }

  const float speech_db = level_db(square_sum(samples, segments, true));
  // The bounds are exclusive: exactly -20 dB is Medium and exactly -35 dB is Far.
  if (speech_db > -20.0f) r.distance = Distance::Close;
  else if (speech_db > -35.0f) r.distance = Distance::Medium;
  else r.distance = Distance::Far;
  return r;
}

}  // namespace nuvela::calibration::environment
