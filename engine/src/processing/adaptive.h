#pragma once
// Adaptive strength: follows the input's noise floor with minimum statistics and maps it to the
// denoiser's attenuation limit (6 dB for a quiet room up to 40 dB, then off).
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace nuvela::processing {

// The attenuation limit handed to the denoiser: off means full suppression.
struct AttenuationLimit {
  bool on = false;
  float db = 0.0f;
};

class AdaptiveStrength {
 public:
  static constexpr float kNoFloor = std::numeric_limits<float>::max();

  // Steps once per block with the RMS of the block's input samples.
  AttenuationLimit step(float rms);
  // The smallest smoothed block power of the current stretch and the eight before it;
  // kNoFloor when nothing has been seen.
  float noise_floor() const;
  // 10 log10(max(1.5 x floor, 1e-14)), absent while there is no floor.
  std::optional<float> noise_floor_db() const;
  float limit_db() const { return limit_db_; }

 private:
  std::array<float, 8> minima_{kNoFloor, kNoFloor, kNoFloor, kNoFloor,
                               kNoFloor, kNoFloor, kNoFloor, kNoFloor};
  uint64_t block_count_ = 0;
  uint64_t slot_ = 0;
  uint64_t blocks_seen_ = 0;
  float power_ = 0.0f;
  float stretch_min_ = kNoFloor;
  float limit_db_ = 12.0f;
};

}  // namespace nuvela::processing
