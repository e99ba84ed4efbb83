#include "engine/src/processing/limiter.h"

#include <algorithm>
#include <cmath>

namespace nuvela::processing {

namespace {
// 1 - e^(-1/14.4) and 1 - e^(-1/3840): 0.3 ms down, 80 ms up at 48 kHz.
constexpr float kAttack = 0.06708807f;
constexpr float kRelease = 0.00026035309f;
constexpr size_t kLanes = 8;
static_assert(Limiter::kLookahead % kLanes == 0);
}  // namespace

Limiter::Limiter() { gains_.fill(1.0f); }

void Limiter::process(std::span<float> block) {
  for (float& sample : block) {
    const float x = sample;
    const float magnitude = std::fabs(x);
    const float need = magnitude > threshold_ ? threshold_ / magnitude : 1.0f;
    const float delayed = delay_[pos_];
    delay_[pos_] = x;
    limiting_ += size_t(need < 1.0f) - size_t(gains_[pos_] < 1.0f);
    gains_[pos_] = need;
    pos_ = (pos_ + 1) % kLookahead;

    // Most of the time no sample in the window needs limiting and the minimum is 1. Otherwise a
    // full scan; eight independent lanes let it vectorise.
    float target = 1.0f;
    if (limiting_ > 0) {
      std::array<float, kLanes> lanes;
      std::copy_n(gains_.begin(), kLanes, lanes.begin());
      for (size_t i = kLanes; i < kLookahead; i += kLanes)
        for (size_t l = 0; l < kLanes; ++l) lanes[l] = std::min(lanes[l], gains_[i + l]);
      target = lanes[0];
      for (size_t l = 1; l < kLanes; ++l) target = std::min(target, lanes[l]);
    }

    const float coefficient = gain_ > target ? kAttack : kRelease;
    gain_ += (target - gain_) * coefficient;
    sample = std::clamp(delayed * gain_, -threshold_, threshold_);
  }
}

void Limiter::set_threshold(float threshold) {
  if (std::isfinite(threshold) && !(threshold < 0.0f)) threshold_ = threshold;
}

}  // namespace nuvela::processing
