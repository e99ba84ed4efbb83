#pragma once
// The live capture stream of a pipeline: every device frame becomes one mono f32 sample at the
// device's rate, pushed into the input ring. The channel rule and the sample conversion serve the
// recording stream as well.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/src/devices.h"
#include "engine/src/health.h"
#include "engine/src/metrics.h"
#include "engine/src/wakeup.h"
#include "engine/src/ring_buffer.h"
#include "platform/audio/device.h"

namespace nuvela::capture {

// How one frame becomes one sample: the mean of all channels, or one channel alone.
struct ChannelMode {
  enum class Kind : uint8_t { Average, Single };
  Kind kind = Kind::Average;
  size_t channel = 0;  // Single only

  static ChannelMode average() { return {Kind::Average, 0}; }
  static ChannelMode single(size_t channel) { return {Kind::Single, channel}; }
  // "Average" or "Single(2)".
  std::string text() const;
  bool operator==(const ChannelMode&) const = default;
};

// The given channel when the device has it; else channel 0 on three or more channels; else the
// mean (a channel the device lacks is dropped silently).
ChannelMode channel_mode(size_t channels, std::optional<uint16_t> input_channel);

// One device sample as f32 full scale.
inline float sample_to_f32(int16_t x) { return float(x) / 32768.0f; }
inline float sample_to_f32(int32_t x) { return float(x) / 2147483648.0f; }
inline float sample_to_f32(uint16_t x) { return (float(x) - 32768.0f) / 32768.0f; }
inline float sample_to_f32(float x) { return x; }

// The mono value of the frame starting at `frame`; a non-finite result gives 0.
template <typename T>
float mono_value(const T* frame, size_t channels, ChannelMode mode) {
  float v;
  if (mode.kind == ChannelMode::Kind::Single) {
    v = sample_to_f32(frame[mode.channel]);
  } else {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) sum += sample_to_f32(frame[c]);
    v = sum / float(channels);
  }
  return std::isfinite(v) ? v : 0.0f;
}

// The data callback's state and body: converts each complete frame into the input ring, keeps
// the frame count and capture latency in Health, and counts a callback that did not fit.
template <typename T>
class InputPusher {
 public:
  InputPusher(ChannelMode mode, std::shared_ptr<Health> health, RingProducer<float> producer,
              std::shared_ptr<Metrics> metrics, size_t channels, std::shared_ptr<Wakeup> arrived = nullptr)
      : mode_(mode),
        health_(std::move(health)),
        producer_(std::move(producer)),
        metrics_(std::move(metrics)),
        channels_(channels < 1 ? 1 : channels),
        arrived_(std::move(arrived)) {}

  // push_input_buffer
  void operator()(std::span<const T> data, const audio::InputCallbackInfo& info) {
    const size_t frames = data.size() / channels_;
    health_->input_frames.store(frames);
    if (std::optional<uint64_t> ns = audio::nanos_between(info.capture, info.callback))
      health_->input_latency_us.store(*ns / 1000);
    const uint64_t free = producer_.free_slots();
    if (frames > free) {
      metrics_->dropped_frames.fetch_add(1);
      metrics_->input_overruns.fetch_add(1);
    }
    const size_t k = size_t(std::min<uint64_t>(frames, free));
    if (k == 0) return;
    RingStretches<float> dst = producer_.write_stretches(k);
    const T* frame = data.data();
    for (std::span<float> part : {dst.first, dst.second}) {
      for (float& slot : part) {
        slot = mono_value(frame, channels_, mode_);
        frame += channels_;
      }
    }
    producer_.publish(k);
    if (arrived_) arrived_->ring();
  }

 private:
  const ChannelMode mode_;
  const std::shared_ptr<Health> health_;
  RingProducer<float> producer_;
  const std::shared_ptr<Metrics> metrics_;
  const size_t channels_;
  const std::shared_ptr<Wakeup> arrived_;  // rung after each publication; may be null
};

// The French text a capture stream error becomes.
std::string input_error_text(const audio::StreamError& error);
// on_input_error: the text goes to Health (the first one is kept).
void on_input_error(Health& health, const audio::StreamError& error);

struct InputStream {
  audio::StreamPtr stream;     // built, not playing; dropping it stops it
  audio::StreamConfig config;  // channels and rate of the device's default configuration
};

// Builds the capture stream of `device` for its default configuration. The producer and the
// shared records go to the stream's callbacks and are released with it.
Result<InputStream> build_input_stream(const audio::Device& device, RingProducer<float> producer,
                                       std::shared_ptr<Metrics> metrics, std::shared_ptr<Health> health,
                                       std::optional<uint16_t> input_channel,
                                       std::shared_ptr<Wakeup> arrived = nullptr);

}  // namespace nuvela::capture
