#pragma once
// The live playback stream at the end of a pipeline: takes mono f32 samples from the output ring
// and writes each to every channel of one frame in the device's format, priming with silence
// until a callback's worth plus 20 ms is buffered, and again after each underrun. The format
// table serves the playback stream as well.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/src/devices.h"
#include "engine/src/health.h"
#include "engine/src/metrics.h"
#include "engine/src/ring_buffer.h"
#include "platform/audio/device.h"
#include "platform/core/convert.h"

namespace nuvela::output {

// An f32 sample in the device's format (scale 32768 / 2^31, truncated and saturated, NaN 0;
// f32 passes unchanged, unclamped).
template <typename T>
T sample_from_f32(float x);
template <>
inline float sample_from_f32<float>(float x) { return x; }
template <>
inline int16_t sample_from_f32<int16_t>(float x) { return saturating_cast<int16_t>(x * 32768.0f); }
template <>
inline int32_t sample_from_f32<int32_t>(float x) { return saturating_cast<int32_t>(x * 2147483648.0f); }
template <>
inline uint16_t sample_from_f32<uint16_t>(float x) {
  return uint16_t(uint16_t(sample_from_f32<int16_t>(x)) ^ 0x8000u);
}

template <typename T>
constexpr T silence() { return T(0); }
template <>
constexpr uint16_t silence<uint16_t>() { return 32768; }

// The data callback's state and body (fill_output_buffer).
template <typename T>
class OutputFiller {
 public:
  OutputFiller(std::shared_ptr<Health> health, RingConsumer<float> consumer, std::shared_ptr<Metrics> metrics,
               uint16_t channels, uint32_t sample_rate)
      : health_(std::move(health)),
        consumer_(std::move(consumer)),
        metrics_(std::move(metrics)),
        channels_(channels < 1 ? 1 : channels),
        prefill_(sample_rate / 50) {}

  void operator()(std::span<T> buffer, const audio::OutputCallbackInfo& info) {
    const size_t frames = buffer.size() / channels_;
    const uint64_t t = health_->elapsed_us();
    health_->last_output_us.store(t);
    health_->last_output_ms.store(t / 1000);
    health_->output_frames.store(frames);
    if (std::optional<uint64_t> ns = audio::nanos_between(info.callback, info.playback))
      health_->output_latency_us.store(*ns / 1000);

    if (!primed_) {
      if (consumer_.available() < frames + prefill_) {
        std::fill(buffer.begin(), buffer.end(), silence<T>());
        return;
      }
      primed_ = true;
    }
    if (consumer_.available() < frames) {
      primed_ = false;
      metrics_->output_underruns.fetch_add(1);
    }
    const size_t n = size_t(std::min<uint64_t>(frames, consumer_.available()));
    RingStretches<const float> src = consumer_.read_stretches(n);
    T* out = buffer.data();
    for (std::span<const float> part : {src.first, src.second}) {
      for (float x : part) {
        const T v = sample_from_f32<T>(x);
        for (size_t c = 0; c < channels_; ++c) *out++ = v;
      }
    }
    consumer_.advance(n);
    std::fill(buffer.begin() + std::ptrdiff_t(n * channels_), buffer.end(), silence<T>());
  }

  bool primed() const { return primed_; }

 private:
  const std::shared_ptr<Health> health_;
  RingConsumer<float> consumer_;
  const std::shared_ptr<Metrics> metrics_;
  const size_t channels_;
  const uint64_t prefill_;  // 20 ms of samples
  bool primed_ = false;
};

// The French text a playback stream error becomes.
std::string output_error_text(const audio::StreamError& error);
// on_output_error: the text goes to Health (the first one is kept).
void on_output_error(Health& health, const audio::StreamError& error);

struct OutputStream {
  audio::StreamPtr stream;     // built, not playing; dropping it stops it
  audio::StreamConfig config;  // channels and rate of the device's output configuration
};

// Builds the playback stream of `device` for its output configuration. The consumer and the
// shared records go to the stream's callbacks and are released with it.
Result<OutputStream> build_output_stream(const audio::Device& device, RingConsumer<float> consumer,
                                         std::shared_ptr<Metrics> metrics, std::shared_ptr<Health> health);

}  // namespace nuvela::output
