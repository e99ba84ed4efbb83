#include "engine/src/calibration/vad.h"

#include <algorithm>
#include <cmath>

namespace nuvela::calibration {
namespace {

constexpr float kReferencePosition = 0.1f;
constexpr float kSpeechFactor = 3.0f;
constexpr uint64_t kMinSegmentFrames = 5;

}  // namespace

std::vector<VadSegment> vad(std::span<const float> samples) {
  const uint64_t count = samples.size();
  if (count == 0) return {};
  if (count < kVadFrame) return {VadSegment{0, count, false}};

  const uint64_t n = count / kVadFrame;
  std::vector<float> levels(n);
  for (uint64_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (uint64_t j = i * kVadFrame; j < (i + 1) * kVadFrame; ++j) sum += samples[j] * samples[j];
    levels[i] = std::sqrt(sum / float(kVadFrame));
  }

  std::vector<float> sorted = levels;
  // NaN sorts last, so the comparison stays a strict weak order on any input.
  std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
  // floor(n x 0.1) in 32-bit float; the product is at least 0 and below n, so the index fits.
  const float position = std::floor(float(n) * kReferencePosition);
  const uint64_t index = std::min(static_cast<uint64_t>(position), n - 1);
  const float threshold = sorted[index] * kSpeechFactor;

  std::vector<bool> speech(n);
  for (uint64_t i = 0; i < n; ++i) speech[i] = levels[i] > threshold;

  std::vector<VadSegment> segments;
  uint64_t seg_start = 0;
  bool seg_speech = speech[0];
  for (uint64_t i = 1; i < n; ++i) {
    if (speech[i] == seg_speech) continue;
    if (i - seg_start < kMinSegmentFrames) continue;  // too short to close: the frame joins it
    segments.push_back(VadSegment{seg_start * kVadFrame, i * kVadFrame, seg_speech});
    seg_start = i;
    seg_speech = speech[i];
  }
  segments.push_back(VadSegment{seg_start * kVadFrame, n * kVadFrame, seg_speech});
  return segments;
}

}  // namespace nuvela::calibration
