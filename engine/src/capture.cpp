/*
 * Builds the microphone stream and routes its errors to Health. build_input_stream takes the
 * device's default configuration, picks the channel rule and lets the sample format choose the
 * type for build_typed. That function wires two callbacks: data goes through an InputPusher into
 * the ring, and errors go through on_input_error as French text. Nothing here starts the stream.
 */
#include "engine/src/capture.h"

#include "platform/core/log.h"

namespace nuvela::capture {
namespace {

constexpr const char* kTarget = "nuvela_engine::capture";

template <typename T>
Result<audio::StreamPtr> build_typed(const audio::Device& device, const audio::StreamConfig& config,
                                     ChannelMode mode, RingProducer<float> producer,
                                     std::shared_ptr<Metrics> metrics, std::shared_ptr<Health> health,
                                     std::shared_ptr<Wakeup> arrived) {
  // The stream's callbacks must be copyable; the ring end is not, so the state lives behind a
  // shared pointer that only the callback holds.
  auto pusher = std::make_shared<InputPusher<T>>(mode, health, std::move(producer), std::move(metrics),
                                                 config.channels, std::move(arrived));
  // The error callback holds its own reference to health, which is why health is copied, not
  // moved, into the pusher above.
  return device.build_input_stream<T>(
      config,
      [pusher](std::span<const T> data, const audio::InputCallbackInfo& info) { (*pusher)(data, info); },
      [health](const audio::StreamError& e) { on_input_error(*health, e); });
}

}  // namespace

std::string ChannelMode::text() const {
  if (kind == Kind::Average) return "Average";
  return "Single(" + std::to_string(channel) + ")";
}

ChannelMode channel_mode(size_t channels, std::optional<uint16_t> input_channel) {
  // A channel that exists wins even on one or two channels: index 1 of 2 gives Single(1), index 5
  // of 2 gives Average, and index 5 of 4 gives Single(0).
  if (input_channel && *input_channel < channels) return ChannelMode::single(*input_channel);
  if (channels >= 3) return ChannelMode::single(0);
  return ChannelMode::average();
}

std::string input_error_text(const audio::StreamError& error) {
  if (error.kind == audio::StreamError::Kind::DeviceNotAvailable) return "Micro débranché ou indisponible.";
  return "Erreur du flux micro : " + error.text();
}

void on_input_error(Health& health, const audio::StreamError& error) {
  health.report_error(input_error_text(error));
}

Result<InputStream> build_input_stream(const audio::Device& device, RingProducer<float> producer,
                                       std::shared_ptr<Metrics> metrics, std::shared_ptr<Health> health,
                                       std::optional<uint16_t> input_channel,
                                       std::shared_ptr<Wakeup> arrived) {
  Result<DeviceConfig> device_config = default_input_config(device);
  if (!device_config) return device_config.take_error();
  const DeviceConfig& dc = device_config.value();
  const audio::StreamConfig config{dc.channels, dc.sample_rate};
  const ChannelMode mode = channel_mode(dc.channels, input_channel);
  NV_INFO(kTarget, "Building input stream", {"channels", dc.channels}, {"mode", mode.text()});

  // producer and arrived are moved away inside the lambda, so it can serve only one call; metrics
  // and health are copied.
  std::optional<Result<audio::StreamPtr>> stream = audio::visit_stream_format(dc.sample_format, [&]<typename T>() {
    return build_typed<T>(device, config, mode, std::move(producer), metrics, health, std::move(arrived));
  });
  // Failure has two layers: an empty optional means the format is not supported, and this must be
  // ruled out before the Result inside is read.
  if (!stream)
    return Error("Format d'entrée non pris en charge : " + std::string(audio::sample_format_name(dc.sample_format)));
  if (!*stream) return Error("Failed to build input stream", stream->take_error());
  return InputStream{std::move(stream->value()), config};
}

}  // namespace nuvela::capture
