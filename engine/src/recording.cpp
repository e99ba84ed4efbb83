/*
 * Records a set number of mono samples from an input device into memory. start_recording sizes and
 * reserves the buffer, then opens and starts the stream, whose callbacks fill a RecordingShared
 * held jointly with the returned RecordingStream. The owner can poll done and error while it runs,
 * and finish stops the stream before taking the samples and converting them to 48 kHz.
 */
#include "engine/src/recording.h"

#include "engine/src/resample.h"
#include "platform/core/convert.h"
#include "platform/core/log.h"

namespace nuvela::capture {
namespace {

constexpr const char* kTarget = "nuvela_engine::capture";
constexpr uint32_t kRecordingRate = 48000;

template <typename T>
Result<audio::StreamPtr> build_typed(const audio::Device& device, const audio::StreamConfig& config,
                                     ChannelMode mode, const std::shared_ptr<RecordingShared>& shared,
                                     size_t target) {
  // The callback's copy of the appender and the error callback each hold a reference to shared, so
  // the buffer lives as long as either callback does.
  RecordingAppender<T> append(mode, shared, target, config.channels);
  return device.build_input_stream<T>(
      config, [append](std::span<const T> data, const audio::InputCallbackInfo& info) { append(data, info); },
      [shared](const audio::StreamError& e) { on_recording_error(*shared, e); });
}

}  // namespace

size_t recording_target(uint32_t sample_rate, float seconds) {
  // 2.5 s at 44100 Hz asks for 110250 samples. A target of 0 is met by the first callback, which
  // raises done without storing anything.
  return saturating_cast<size_t>(float(sample_rate) * std::max(seconds, 0.0f));
}

void on_recording_error(RecordingShared& shared, const audio::StreamError& error) {
  std::string text = input_error_text(error);
  NV_ERROR(kTarget, "Recording error: " + text);
  std::lock_guard lock(shared.error_mutex);
  // Later errors are logged but not kept, so the owner sees the one that came first.
  if (!shared.error) shared.error = std::move(text);
}

std::optional<std::string> RecordingStream::error() const {
  std::lock_guard lock(shared_->error_mutex);
  return shared_->error;
}

std::vector<float> RecordingStream::finish() {
  // Raised before the stream is dropped, so a callback arriving in between returns without
  // appending.
  shared_->done.store(true);
  stream_.reset();  // no callback runs after this
  std::vector<float> taken;
  {
    std::lock_guard lock(shared_->samples_mutex);
    // The swap leaves the shared buffer empty, which is why a second call has nothing to return.
    taken.swap(shared_->samples);
  }
  return resample::resample_buffer(taken, sample_rate_, kRecordingRate);
}

Result<RecordingStream> start_recording(const audio::Device& device, float seconds,
                                        std::optional<uint16_t> input_channel) {
  Result<DeviceConfig> device_config = default_input_config(device);
  if (!device_config) return device_config.take_error();
  const DeviceConfig& dc = device_config.value();
  const audio::StreamConfig config{dc.channels, dc.sample_rate};
  const size_t target = recording_target(dc.sample_rate, seconds);
  auto shared = std::make_shared<RecordingShared>();
  shared->samples.reserve(target);
  const ChannelMode mode = channel_mode(dc.channels, input_channel);

  // Two failures are kept apart here: an empty optional means the sample format has no handler, an
  // error inside it means the device refused the stream.
  std::optional<Result<audio::StreamPtr>> built = audio::visit_stream_format(
      dc.sample_format, [&]<typename T>() { return build_typed<T>(device, config, mode, shared, target); });
  if (!built)
    return Error("Format d'entrée non pris en charge : " + std::string(audio::sample_format_name(dc.sample_format)));
  Result<audio::StreamPtr>& stream = *built;
  if (!stream) return Error("Failed to build recording stream", stream.take_error());
  if (Status played = stream.value()->play(); !played) {
    stream.value().reset();
    return Error("Failed to start recording", played.take_error());
  }
  return RecordingStream(std::move(stream.value()), std::move(shared), dc.sample_rate);
}

}  // namespace nuvela::capture
