#pragma once
// A denoiser stand-in for signal tests: delays its input by a fixed latency and scales it, and
// records the attenuation limits it was given.
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/src/denoise/mod.h"

namespace nuvela::testing {

class DelayDenoiser : public denoise::Denoiser {
 public:
  struct LimitCall {
    bool on;
    float db;
  };

  DelayDenoiser(uint64_t latency, bool native_limit, float scale = 1.0f,
                std::vector<LimitCall>* calls = nullptr)
      : line_(latency, 0.0f), native_(native_limit), scale_(scale), calls_(calls) {}

  void process(std::span<float> block) override {
    for (float& x : block) {
      float y = x;
      if (!line_.empty()) {
        std::swap(y, line_[pos_]);
        pos_ = (pos_ + 1) % line_.size();
      }
      x = y * scale_;
    }
  }
  void reset() override {
    std::fill(line_.begin(), line_.end(), 0.0f);
    pos_ = 0;
  }
  uint64_t latency_samples() const override { return line_.size(); }
  bool set_attenuation_limit(bool on, float db) override {
    if (calls_) calls_->push_back({on, db});
    return native_;
  }

 private:
  std::vector<float> line_;
  size_t pos_ = 0;
  bool native_;
  float scale_;
  std::vector<LimitCall>* calls_;
};

}  // namespace nuvela::testing
