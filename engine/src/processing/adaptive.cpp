#include "engine/src/processing/adaptive.h"

#include <algorithm>
#include <cmath>

namespace nuvela::processing {

namespace {
constexpr uint64_t kStretchBlocks = 25;
constexpr float kMinPower = 1e-14f;
// Weight of the new block in the smoothed power.
constexpr float kPowerSmoothing = 0.8f;
constexpr float kLimitSmoothing = 0.02f;
// Noise floor range mapped onto the limit range.
constexpr float kQuietFloorDb = -68.0f;
constexpr float kFloorRangeDb = 26.0f;
constexpr float kMinLimitDb = 6.0f;
constexpr float kLimitRangeDb = 34.0f;
// From here on the limit is reported off: full suppression.
constexpr float kLimitOffDb = 39.5f;
}  // namespace

AttenuationLimit AdaptiveStrength::step(float rms) {
  // fmax/fmin ignore a NaN operand, so a broken block cannot poison the floor.
  float p = std::fmax(rms * rms, kMinPower);
  if (blocks_seen_ > 0) p = power_ + (p - power_) * kPowerSmoothing;
  power_ = p;
  if (blocks_seen_ != UINT64_MAX) ++blocks_seen_;
  stretch_min_ = std::fmin(stretch_min_, p);

  if (++block_count_ == kStretchBlocks) {
    minima_[slot_] = stretch_min_;
    slot_ = (slot_ + 1) % minima_.size();
    stretch_min_ = kNoFloor;
    block_count_ = 0;
  }

  if (const auto floor_db = noise_floor_db()) {
    const float t = std::clamp((*floor_db - kQuietFloorDb) / kFloorRangeDb, 0.0f, 1.0f);
    const float target = kMinLimitDb + kLimitRangeDb * t;
    limit_db_ += (target - limit_db_) * kLimitSmoothing;
  }
  return {limit_db_ < kLimitOffDb, limit_db_};
}

float AdaptiveStrength::noise_floor() const {
  float floor = stretch_min_;
  for (float m : minima_) floor = std::fmin(floor, m);
  return floor;
}

std::optional<float> AdaptiveStrength::noise_floor_db() const {
  const float floor = noise_floor();
  if (!(floor < kNoFloor)) return std::nullopt;
  return 10.0f * std::log10(std::fmax(1.5f * floor, kMinPower));
}

}  // namespace nuvela::processing
