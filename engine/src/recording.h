#pragma once
// A fixed stretch of microphone audio captured into memory beside the live pipelines (the test
// recording, the calibration reading): mono f32 at the device's rate while it runs, handed back
// at 48 kHz when it is finished. Channel rule and sample conversion are the capture stream's.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/src/capture.h"
#include "platform/audio/device.h"
#include "platform/core/error.h"

namespace nuvela::capture {

// What the recording's callbacks share with its owner.
struct RecordingShared {
  std::mutex samples_mutex;
  std::vector<float> samples;  // mono, device rate; the whole target reserved at the start
  // Raised by the data callback once the target is collected, and by finish.
  std::atomic<bool> done{false};
  std::mutex error_mutex;
  std::optional<std::string> error;  // the first stream error
};

// The number of mono samples `seconds` asks for at `sample_rate`, computed in f32 and truncated
// (a negative or NaN duration asks for none).
size_t recording_target(uint32_t sample_rate, float seconds);

// The data callback's state and body (append_recording_buffer). The samples' lock is only ever
// held by this callback while the stream runs (finish takes it after the stream is gone), so
// it never waits; appending never reallocates as the capacity was reserved.
template <typename T>
class RecordingAppender {
 public:
  RecordingAppender(ChannelMode mode, std::shared_ptr<RecordingShared> shared, size_t target, size_t channels)
      : mode_(mode), shared_(std::move(shared)), target_(target), channels_(channels < 1 ? 1 : channels) {}

  void operator()(std::span<const T> data, const audio::InputCallbackInfo&) const {
    if (shared_->done.load()) return;
    std::lock_guard lock(shared_->samples_mutex);
    std::vector<float>& samples = shared_->samples;
    const size_t frames = data.size() / channels_;
    const size_t have = samples.size();
    const size_t remaining = have >= target_ ? 0 : target_ - have;
    const T* frame = data.data();
    for (size_t i = std::min(remaining, frames); i > 0; --i, frame += channels_)
      samples.push_back(mono_value(frame, channels_, mode_));
    if (frames >= remaining) shared_->done.store(true);
  }

 private:
  const ChannelMode mode_;
  const std::shared_ptr<RecordingShared> shared_;
  const size_t target_;
  const size_t channels_;
};

// on_recording_error: logs the French text and keeps the first one; the stream keeps running.
void on_recording_error(RecordingShared& shared, const audio::StreamError& error);

// A started capture of a fixed number of samples. Dropping it without finishing stops the
// capture and discards the samples.
class RecordingStream {
 public:
  RecordingStream(audio::StreamPtr stream, std::shared_ptr<RecordingShared> shared, uint32_t sample_rate)
      : stream_(std::move(stream)), shared_(std::move(shared)), sample_rate_(sample_rate) {}
  RecordingStream(RecordingStream&&) = default;
  RecordingStream& operator=(RecordingStream&&) = default;

  // True once the target has been collected, or after finish.
  bool done() const { return shared_->done.load(); }
  // The first stream error ("Micro débranché ou indisponible." ...), if any.
  std::optional<std::string> error() const;
  // The device's rate, Hz.
  uint32_t sample_rate() const { return sample_rate_; }
  // Stops the capture and returns what was recorded, at 48 kHz. A second call returns nothing.
  std::vector<float> finish();

 private:
  audio::StreamPtr stream_;
  std::shared_ptr<RecordingShared> shared_;
  uint32_t sample_rate_;
};

// Opens and starts a recording of `seconds` on `device` with its default input configuration.
// The owners ask for at most 15 s (the whole target is reserved here).
Result<RecordingStream> start_recording(const audio::Device& device, float seconds,
                                        std::optional<uint16_t> input_channel);

}  // namespace nuvela::capture
