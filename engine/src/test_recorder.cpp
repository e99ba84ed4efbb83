#include "engine/src/test_recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine/src/devices.h"
#include "engine/src/playback.h"
#include "engine/src/recording.h"
#include "platform/core/clock.h"
#include "platform/core/log.h"

namespace nuvela::test_recorder {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "nuvela_engine::test_recorder";

// Records and finishes; the cleaning is left to the caller.
Result<std::vector<float>> record_original(const std::optional<std::string>& device_name, float duration_secs) {
  // Clamped before anything else: the value comes from the page and sizes both the sample
  // buffer and the deadline below.
  const float seconds = clamp_duration(duration_secs);
  Result<audio::Device> device = capture::find_input_device(device_name);
  if (!device) return device.take_error();
  Result<capture::RecordingStream> recording = capture::start_recording(device.value(), seconds, std::nullopt);
  if (!recording) return recording.take_error();
  NV_INFO(kTarget, "Recording started", {"duration_secs", duration_secs}, {"rate", recording->sample_rate()});

  const Instant deadline = now() + std::chrono::duration_cast<MonoClock::duration>(
                                       std::chrono::duration<double>(double(seconds) + 0.1));
  while (now() <= deadline && !recording->done()) {
    if (std::optional<std::string> error = recording->error()) return Error(*error);
    std::this_thread::sleep_for(20ms);
  }
  std::vector<float> original = recording->finish();
  // A microphone that delivered nothing gives no recording; one that stopped early gives what
  // it delivered.
  if (original.empty()) return Error("No audio received from the microphone");
  NV_INFO(kTarget, "Recording complete", {"samples", original.size()});
  return original;
}

}  // namespace

float clamp_duration(float requested_secs) {
  if (std::isnan(requested_secs)) return kMaxSeconds;
  return std::clamp(requested_secs, 0.0f, kMaxSeconds);
}

Result<Recording> record(const std::optional<std::string>& device_name, float duration_secs, uint8_t strength,
                         const PipelineConfig& config, const chain::DenoiserFactory& make_denoiser) {
  Result<std::vector<float>> original = record_original(device_name, duration_secs);
  if (!original) return original.take_error();
  Recording out;
  out.cleaned = chain::render_offline(config, original.value(), strength, make_denoiser);
  out.original = std::move(original.value());
  return out;
}

Result<Recording> record(const std::optional<std::string>& device_name, float duration_secs, uint8_t strength,
                         const PipelineConfig& config) {
  return record(device_name, duration_secs, strength, config, [] { return denoise::create_denoiser(); });
}

Status play(std::span<const float> samples) {
  // Unlike the receive pipeline, a machine with only virtual outputs still gets its playback.
  std::optional<audio::Device> device = capture::real_output_device();
  if (!device) device = audio::default_host()->default_output_device();
  if (!device) return Error("No output device found");
  Result<std::string> name = device->name();
  NV_INFO(kTarget, "Playing on", {"device", name ? name.value() : std::string()});
  return output::build_playback_stream(*device, samples);
}

}  // namespace nuvela::test_recorder
