#pragma once
// Plays one recorded buffer once on an output device and returns when it has been heard: the
// buffer is converted to the device's rate, each sample goes to every channel of a frame in the
// device's format (the live output stream's table), and the caller waits for the end.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/src/output.h"
#include "platform/audio/device.h"
#include "platform/core/error.h"

namespace nuvela::output {

// What the playback's callbacks share with the waiting routine.
struct PlaybackShared {
  std::vector<float> samples;  // mono, device rate; not changed once playing
  std::atomic<uint64_t> position{0};  // next sample to play; the data callback's alone
  std::atomic<bool> done{false};    // a frame lay past the end
  std::atomic<bool> failed{false};  // the stream reported an error
};

// The data callback's state and body (fill_playback_buffer): lock-free, allocation-free.
template <typename T>
class PlaybackFiller {
 public:
  PlaybackFiller(std::shared_ptr<PlaybackShared> shared, uint16_t channels)
      : shared_(std::move(shared)),
        channels_(channels < 1 ? 1 : channels) {}

  void operator()(std::span<T> buffer, const audio::OutputCallbackInfo&) const {
    const std::vector<float>& samples = shared_->samples;
    uint64_t p = shared_->position.load();
    // Every chunk of C samples is a frame, the trailing shorter one included.
    for (size_t start = 0; start < buffer.size(); start += channels_) {
      T v = silence<T>();
      if (p < samples.size()) {
        v = sample_from_f32<T>(samples[p]);
        ++p;
      } else {
        shared_->done.store(true);
      }
      const size_t end = std::min(start + channels_, buffer.size());
      std::fill(buffer.begin() + std::ptrdiff_t(start), buffer.begin() + std::ptrdiff_t(end), v);
    }
    shared_->position.store(p);
  }

 private:
  const std::shared_ptr<PlaybackShared> shared_;
  const size_t channels_;
};

// on_playback_error: logs the layer's text and raises `failed`.
void on_playback_error(PlaybackShared& shared, const audio::StreamError& error);

// Plays `samples` (mono, 48 kHz) once on `device`, blocking until the end has been played.
// A stream error while playing, or a deadline of the buffer's duration plus 2 s passing before
// the end, fails with "Sortie audio indisponible pendant la lecture.".
Status build_playback_stream(const audio::Device& device, std::span<const float> samples);

}  // namespace nuvela::output
