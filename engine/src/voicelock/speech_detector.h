#pragma once
// The energy speech detector that Voice Lock's gate and enrolment share: a noise floor that drops
// to the quietest block and creeps up 0.01 dB per block otherwise, a threshold four times above
// it, and eight blocks of hangover after the last loud one. Allocates nothing.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nuvela::voicelock {

class SpeechDetector {
 public:
  static constexpr size_t kBlockSamples = 480;

  // Whether this 10 ms block counts as speech; moves the floor and the hangover on.
  bool process(std::span<const float> block) {
    float sum = 0.0f;
    for (float x : block) sum += x * x;
    const float rms = std::sqrt(sum / float(kBlockSamples));
    if (noise_floor_ > rms) noise_floor_ = std::max(rms, kMinFloor);
    else noise_floor_ *= kFloorRise;
    const float threshold = std::max(4.0f * noise_floor_, kMinThreshold);
    if (rms > threshold) {
      hangover_ = kHangoverBlocks;
      return true;
    }
    if (hangover_ > 0) {
      --hangover_;
      return true;
    }
    return false;
  }

  float noise_floor() const { return noise_floor_; }

 private:
  static constexpr uint32_t kHangoverBlocks = 8;
  static constexpr float kFloorRise = 1.001152f;  // 0.01 dB per block
  static constexpr float kMinFloor = 0.000001f;
  static constexpr float kMinThreshold = 0.0018f;

  float noise_floor_ = 0.0001f;
  uint32_t hangover_ = 0;
};

}  // namespace nuvela::voicelock
