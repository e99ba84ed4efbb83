#pragma once
// Look-ahead peak limiter: delays the signal by 72 samples (1.5 ms at 48 kHz) and pulls a
// smoothed gain down ahead of each peak, so every output sample stays within +-threshold.
#include <array>
#include <cstdint>
#include <span>

namespace nuvela::processing {

class Limiter {
 public:
  static constexpr size_t kLookahead = 72;

  Limiter();

  // Each output sample is the input of 72 samples earlier (across calls), limited.
  void process(std::span<float> block);
  // Takes the threshold when it is finite and not negative; anything else leaves it unchanged.
  void set_threshold(float threshold);
  float threshold() const { return threshold_; }
  float gain() const { return gain_; }

 private:
  std::array<float, kLookahead> delay_{};
  std::array<float, kLookahead> gains_{};
  uint64_t pos_ = 0;
  size_t limiting_ = 0;  // entries of gains_ below 1
  float threshold_ = 0.95f;
  float gain_ = 1.0f;
};

}  // namespace nuvela::processing
