/*
 * Builds a device's playback stream around an OutputFiller that drains the ring.
 * build_output_stream() reads the device's configuration, maps its sample format to a C++ type and
 * lets build_typed() wire up the callbacks; stream errors become French text in Health.
 */
#include "engine/src/output.h"

#include "platform/core/log.h"

namespace nuvela::output {
namespace {

constexpr const char* kTarget = "nuvela_engine::output";

// `health` is copied into the filler rather than moved, because the error callback captures it as
// well.
template <typename T>
Result<audio::StreamPtr> build_typed(const audio::Device& device, const audio::StreamConfig& config,
                                     RingConsumer<float> consumer, std::shared_ptr<Metrics> metrics,
                                     std::shared_ptr<Health> health) {
  // The stream's callbacks must be copyable; the ring end is not, so the state lives behind a
  // shared pointer that only the callback holds.
  auto filler = std::make_shared<OutputFiller<T>>(health, std::move(consumer), std::move(metrics),
                                                  config.channels, config.sample_rate);
  return device.build_output_stream<T>(
      config, [filler](std::span<T> buffer, const audio::OutputCallbackInfo& info) { (*filler)(buffer, info); },
      [health](const audio::StreamError& e) { on_output_error(*health, e); });
}

}  // namespace

std::string output_error_text(const audio::StreamError& error) {
  if (error.kind == audio::StreamError::Kind::DeviceNotAvailable)
    return "Micro virtuel indisponible (sortie audio perdue).";
  return "Erreur du flux de sortie : " + error.text();
}

void on_output_error(Health& health, const audio::StreamError& error) {
  health.report_error(output_error_text(error));
}

// The consumer is taken by value, so it is used up even when the build fails; another attempt
// needs a new one. No rate conversion happens here: the ring must carry samples at the device's
// own rate.
Result<OutputStream> build_output_stream(const audio::Device& device, RingConsumer<float> consumer,
                                         std::shared_ptr<Metrics> metrics, std::shared_ptr<Health> health) {
  Result<DeviceConfig> device_config = output_config(device);
  if (!device_config) return device_config.take_error();
  const DeviceConfig& dc = device_config.value();
  const audio::StreamConfig config{dc.channels, dc.sample_rate};
  NV_INFO(kTarget, "Building output stream", {"channels", dc.channels});

  // Two layers of failure: an empty optional means no sample type matches the format, while an
  // error inside it comes from building the stream. Moving the consumer inside the lambda relies
  // on the lambda being run for one type only.
  std::optional<Result<audio::StreamPtr>> stream = audio::visit_stream_format(dc.sample_format, [&]<typename T>() {
    return build_typed<T>(device, config, std::move(consumer), metrics, health);
  });
  if (!stream)
    return Error("Format de sortie non pris en charge : " + std::string(audio::sample_format_name(dc.sample_format)));
  if (!*stream) return Error("Failed to build output stream", stream->take_error());
  return OutputStream{std::move(stream->value()), config};
}

}  // namespace nuvela::output
