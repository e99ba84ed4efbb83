#pragma once
// Pitch period search on the recent input. Works in double so that the training features, which
// are computed in double, pick the same periods.
#include <array>
#include <cstddef>
#include <span>

#include "platform/rnnoise/layout.h"

namespace nuvela::rnnoise {

constexpr size_t kMinPeriod = 60;    // 800 Hz at 48 kHz
constexpr size_t kMaxPeriod = 768;   // 62.5 Hz
constexpr size_t kPitchBufferSize = kMaxPeriod + kWindowSize;

struct PitchEstimate {
  size_t period;  // samples at 48 kHz, even, in [kMinPeriod, kMaxPeriod]
  double correlation;
};

// Scratch space for the search, kept in the suppressor state so that no frame allocates.
struct PitchScratch {
  std::array<double, kPitchBufferSize / 2> half{};     // 24 kHz
  std::array<double, kPitchBufferSize / 4> quarter{};  // 12 kHz
};

// `history` is the last kPitchBufferSize input samples, the newest last. A coarse search at
// 12 kHz is refined at 24 kHz, then a period whose half or third correlates almost as well is
// replaced by that shorter one (the longer match is a multiple of the true period).
PitchEstimate estimate_pitch(std::span<const float, kPitchBufferSize> history, PitchScratch& scratch);

}  // namespace nuvela::rnnoise
