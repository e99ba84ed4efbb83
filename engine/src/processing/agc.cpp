/*
 * Steers a slow gain toward a target loudness, one block at a time. Each block's K-weighted mean
 * square enters a ring, the ring's average gives the wanted gain, and a gate decides whether the
 * gain may move. Filter state, ring and last applied gain carry over between calls, so blocks must
 * arrive in stream order.
 */
#include "engine/src/processing/agc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nuvela::processing {

namespace {

// Loudness offset of the K-weighted mean square, in dB.
constexpr float kLoudnessOffset = 0.691f;
constexpr float kAbsoluteGateDb = -50.0f;
constexpr float kRelativeGateDb = 15.0f;
constexpr uint64_t kMinBlocksForUpdate = 20;
constexpr float kStepDb = 0.12f;
constexpr float kConvergedUpStepDb = 0.03f;
constexpr float kConvergedWithinDb = 1.0f;

float loudness_db(float mean_square) {
  // The 1e-12 floor keeps log10 finite on digital silence, which reads as about -120.7 dB.
  return 10.0f * std::log10(std::max(mean_square, 1e-12f)) - kLoudnessOffset;
}

float clamp_gain(float gain_db, float max_gain_db) {
  // The configuration rule never yields a maximum below the floor; anything else is a bug.
  if (!(max_gain_db >= Agc::kMinGainDb)) {
    std::fputs("AGC maximum gain below its floor\n", stderr);
    std::abort();
  }
  return std::min(std::max(gain_db, Agc::kMinGainDb), max_gain_db);
}

}  // namespace

Agc::Agc() {
  // The two K-weighting stages of the loudness measurement at 48 kHz.
  kweight_shelf_ = {1.5351249f, -2.6916962f, 1.1983929f, -1.6906593f, 0.7324808f};
  kweight_highpass_ = {1.0f, -2.0f, 1.0f, -1.9900475f, 0.99007225f};
}

void Agc::process(std::span<float> block) {
  if (block.empty()) return;
  const float n = float(block.size());

  float sum = 0.0f;
  for (float x : block) {
    const float y = kweight_highpass_.step(kweight_shelf_.step(x));
    sum += y * y;
  }
  const float ms = sum / n;

  energies_[write_index_] = ms;
  write_index_ = (write_index_ + 1) % kWindowBlocks;
  filled_ = std::min<uint64_t>(filled_ + 1, kWindowBlocks);

  float window_sum = 0.0f;
  for (uint64_t i = 0; i < filled_; ++i) window_sum += energies_[i];
  const float window_db = loudness_db(window_sum / float(filled_));

  if (window_db > kAbsoluteGateDb) {
    const float block_db = loudness_db(ms);
    // With the window at -30 dB, a block at -44 passes and one at -46 does not, so pauses between
    // words leave the gain where it is.
    gate_open_ = block_db > window_db - kRelativeGateDb && block_db > kAbsoluteGateDb;
    if (gate_open_ && filled_ >= kMinBlocksForUpdate) {
      // Loudness is measured before the gain, so target minus window is the whole gain wanted:
      // target -20, window -30 and gain 4 leave an error of 6 dB.
      const float error = target_db_ - window_db - gain_db_;
      if (std::fabs(error) < kConvergedWithinDb || gain_db_ >= max_gain_db_) converged_ = true;
      const float step = error > 0.0f ? std::min(error, converged_ ? kConvergedUpStepDb : kStepDb)
                                      : std::max(error, -kStepDb);
      // After set_limits lowers the maximum, this clamp can drop the gain by far more than kStepDb
      // in one update.
      gain_db_ = clamp_gain(gain_db_ + step, max_gain_db_);
    }
  } else {
    gate_open_ = false;
  }

  // Ramp from the previous block's gain so that a gain step is never audible.
  const float delta = gain_db_ - prev_gain_db_;
  for (size_t i = 0; i < block.size(); ++i) {
    // The last sample lands on gain_db_ itself, where the next block's ramp begins.
    const float g_db = float(i + 1) * delta / n + prev_gain_db_;
    block[i] *= std::pow(10.0f, g_db / 20.0f);
  }
  prev_gain_db_ = gain_db_;
}

void Agc::seed_gain(float gain_db) {
  gain_db_ = clamp_gain(gain_db, max_gain_db_);
  prev_gain_db_ = gain_db_;
  converged_ = true;
}

void Agc::set_limits(float target_db, float max_gain_db) {
  target_db_ = target_db;
  max_gain_db_ = max_gain_db;
}

}  // namespace nuvela::processing
