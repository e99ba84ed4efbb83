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
  std::array<double, (kMaxPeriod - kMinPeriod) / 4 + 1> coarse{};  // correlation per 12 kHz lag
};

// `history` is the last kPitchBufferSize input samples, the newest last. A coarse search at
// 12 kHz is refined at 24 kHz, then a period whose half or third correlates almost as well is
// replaced by that shorter one (the longer match is a multiple of the true period).
PitchEstimate estimate_pitch(std::span<const float, kPitchBufferSize> history, PitchScratch& scratch);

// Normalised correlations of the last `window` samples of x[0, size) with the same stretch
// `lag` samples earlier, for lags first..last, into out[lag - first]. Vector code where the
// processor has AVX2, with results identical to the portable code, which `portable` forces
// (for tests).
void pitch_correlations(const double* x, size_t size, size_t window, size_t first, size_t last, double* out,
                        bool portable = false);

}  // namespace nuvela::rnnoise
