#pragma once
// The output stage: converts each processed 48 kHz block to the output device's rate and keeps
// the output ring's fill near a target against the drift between the two devices' clocks
// (steering the converter's ratio, switching it on at 48 kHz once a lasting drift shows, and
// trimming whole blocks when the fill stays too high).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/resample.h"

namespace nuvela::latency {

class OutputStage {
 public:
  static constexpr size_t kBlock = 480;

  // out_rate: output device rate (0 counts as 1); base_fill: the device-independent part of the
  // target (out_rate / 50); capacity: the output ring's capacity in samples.
  OutputStage(uint32_t out_rate, uint64_t base_fill, uint64_t capacity);

  // The output stream's latest frames per callback; recomputes the target and the limit.
  void set_device_frames(uint64_t frames);
  // block: 480 samples at 48 kHz. fill: samples waiting in the output ring now. since_output:
  // seconds since the output callback last ran. Appends what is to be played, at out_rate, to
  // `out` (possibly nothing) and returns the number of samples appended. The smoothed fill, and
  // with it the controller and the drift count, starts at the first reading taken after the
  // output stream has begun to drain the ring.
  size_t push(std::span<const float> block, uint64_t fill, double since_output,
              std::vector<float>& out);

  // Smoothed effective fill in samples, 0 while there is none yet.
  double fill_ema() const { return fill_ema_.value_or(0.0); }
  bool has_fill_ema() const { return fill_ema_.has_value(); }
  double correction() const { return correction_; }
  uint64_t trims() const { return trims_; }
  uint64_t target() const { return target_; }
  uint64_t limit() const { return limit_; }
  uint64_t device_frames() const { return device_frames_; }
  uint64_t blocks() const { return blocks_; }
  uint32_t drift_blocks() const { return drift_blocks_; }
  bool trimming() const { return trimming_; }
  uint32_t out_rate() const { return out_rate_; }
  const resample::Resampler& resampler() const { return resampler_; }

 private:
  void update_target();

  std::optional<double> fill_ema_;
  double rate_;
  double target_fill_ = 0.0;
  double integral_ = 0.0;
  double correction_ = 0.0;
  uint64_t blocks_ = 0;
  uint32_t drift_blocks_ = 0;
  resample::Resampler resampler_;
  std::vector<float> held_;
  std::vector<float> fade_;
  std::vector<float> last_block_;
  uint64_t base_fill_;
  uint64_t capacity_;
  uint64_t device_frames_ = 0;
  uint64_t expected_fill_ = 0;  // the previous reading plus what that push appended
  uint64_t target_ = 0;
  uint64_t limit_ = 0;
  uint64_t trims_ = 0;
  uint32_t out_rate_;
  uint32_t over_count_ = 0;
  bool trimming_ = false;
  bool holding_ = false;
};

}  // namespace nuvela::latency
