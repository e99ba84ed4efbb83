#pragma once
// Automatic gain control: loudness over a sliding 400-ms window of K-weighted block energies,
// gated, moved in small steps per block and applied with a per-sample ramp.
#include <array>
#include <cstdint>
#include <span>

#include "engine/src/processing/biquad.h"

namespace nuvela::processing {

class Agc {
 public:
  static constexpr size_t kWindowBlocks = 40;
  static constexpr float kMinGainDb = -12.0f;

  Agc();

  // Measures and scales the block in place; the block holds at least one sample.
  void process(std::span<float> block);
  // Resumes a remembered gain (dB): clamped to [-12, max gain], applied without a ramp, and the
  // gain counts as converged.
  void seed_gain(float gain_db);
  // Target loudness and largest gain, both in dB. The running gain is left alone until the next
  // gain update brings it within the new bounds.
  void set_limits(float target_db, float max_gain_db);

  float gain_db() const { return gain_db_; }
  float prev_gain_db() const { return prev_gain_db_; }
  float target_db() const { return target_db_; }
  float max_gain_db() const { return max_gain_db_; }
  bool converged() const { return converged_; }
  // Whether the last block passed the loudness gate (taken as the block's speech flag).
  bool gate_open() const { return gate_open_; }

 private:
  std::array<float, kWindowBlocks> energies_{};
  uint64_t write_index_ = 0;
  uint64_t filled_ = 0;
  float target_db_ = -20.0f;
  float max_gain_db_ = 20.0f;
  float gain_db_ = 0.0f;
  Biquad kweight_shelf_;
  Biquad kweight_highpass_;
  float prev_gain_db_ = 0.0f;
  bool converged_ = false;
  bool gate_open_ = false;
};

}  // namespace nuvela::processing
