#pragma once
// Plays a generated mono signal into a playback device (on the test sound server, a feed whose
// monitor is a test microphone) for as long as it lives.
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "platform/audio/device.h"

namespace nuvela::testing {

class Feeder {
 public:
  Feeder(const audio::Device& device, uint32_t rate, std::function<float(uint64_t frame)> signal) {
    Result<audio::StreamPtr> s = device.build_output_stream<float>(
        {1, rate},
        [this, signal = std::move(signal)](std::span<float> buffer, const audio::OutputCallbackInfo&) {
          uint64_t p = position_.load();
          for (float& v : buffer) v = signal(p++);
          position_.store(p);
        },
        nullptr);
    if (s && s.value()->play()) stream_ = std::move(s.value());
  }
  bool ok() const { return stream_ != nullptr; }

 private:
  std::atomic<uint64_t> position_{0};
  audio::StreamPtr stream_;
};

}  // namespace nuvela::testing
