/*
 * Plays a recording by converting it up front, letting the device callbacks consume it, and
 * polling two flags from the calling thread. The data callback raises `done` and the error
 * callback raises `failed`; a deadline covers a device that does neither. The stream is released
 * before every return that follows a successful build.
 */
#include "engine/src/playback.h"

#include <chrono>
#include <thread>

#include "engine/src/resample.h"
#include "platform/core/clock.h"
#include "platform/core/log.h"

namespace nuvela::output {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "nuvela_engine::output";
constexpr uint32_t kRecordingRate = 48000;
constexpr const char* kUnavailable = "Sortie audio indisponible pendant la lecture.";

template <typename T>
Result<audio::StreamPtr> build_typed(const audio::Device& device, const audio::StreamConfig& config,
                                     const std::shared_ptr<PlaybackShared>& shared) {
  // The filler is captured by value, but its copies point to the same PlaybackShared, so the
  // position carries over between callbacks.
  PlaybackFiller<T> fill(shared, config.channels);
  return device.build_output_stream<T>(
      config, [fill](std::span<T> buffer, const audio::OutputCallbackInfo& info) { fill(buffer, info); },
      [shared](const audio::StreamError& e) { on_playback_error(*shared, e); });
}

}  // namespace

void on_playback_error(PlaybackShared& shared, const audio::StreamError& error) {
  NV_ERROR(kTarget, "Playback error: " + error.text());
  shared.failed.store(true);
}

Status build_playback_stream(const audio::Device& device, std::span<const float> samples) {
  Result<DeviceConfig> device_config = output_config(device);
  if (!device_config) return device_config.take_error();
  const DeviceConfig& dc = device_config.value();
  const audio::StreamConfig config{dc.channels, dc.sample_rate};
  auto shared = std::make_shared<PlaybackShared>();
  // Converted before any callback exists, because the callbacks read the samples without a lock.
  shared->samples = resample::resample_buffer(samples, kRecordingRate, dc.sample_rate);
  const size_t length = shared->samples.size();

  // Two layers of failure: an empty optional means the format has no match, an error inside it
  // means the build failed.
  std::optional<Result<audio::StreamPtr>> typed = audio::visit_stream_format(
      dc.sample_format, [&]<typename T>() { return build_typed<T>(device, config, shared); });
  if (!typed)
    return Error("Format de sortie non pris en charge : " + std::string(audio::sample_format_name(dc.sample_format)));
  Result<audio::StreamPtr>& built = *typed;
  if (!built) return Error("Failed to build playback stream", built.take_error());
  audio::StreamPtr stream = std::move(built.value());
  if (Status played = stream->play(); !played) {
    stream.reset();
    return Error("Failed to start playback", played.take_error());
  }
  NV_INFO(kTarget, "Playback started", {"samples", length}, {"rate", dc.sample_rate});

  // For 132300 samples at 44100 Hz the limit is 3 + 2 = 5 seconds from now.
  const Instant deadline =
      now() + std::chrono::duration_cast<MonoClock::duration>(
                  std::chrono::duration<double>(double(length) / double(dc.sample_rate) + 2.0));
  // `done` rises on the first frame past the end, so an empty buffer finishes at the first
  // non-empty callback.
  while (!shared->done.load()) {
    // A stream that fails, or that never reaches the end of the buffer, did not play it.
    if (shared->failed.load() || now() > deadline) {
      stream.reset();
      return Error(kUnavailable);
    }
    std::this_thread::sleep_for(50ms);
  }
  // The last buffer handed to the device is still being heard.
  std::this_thread::sleep_for(100ms);
  stream.reset();
  return ok_status();
}

}  // namespace nuvela::output
