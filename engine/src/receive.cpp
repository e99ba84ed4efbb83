// The receive pipeline: a second virtual cable (the call's audio) through the same pipeline body
// to the first real playback device. It shares the strength, the processing switch and the
// processing settings with the send pipeline; its rings, metrics, health, AGC memory and denoiser
// are made afresh at each start. No quality statistics, no Voice Lock.
#include "engine/src/capture.h"
#include "engine/src/denoise/mod.h"
#include "engine/src/lib.h"
#include "engine/src/pipeline_launch.h"
#include "platform/core/log.h"

namespace nuvela {

namespace {
constexpr const char* kTarget = "nuvela_engine";
}  // namespace

bool AudioEngine::receive_failed() const {
  return rx_health_ && rx_health_->problem(rx_health_->elapsed_ms(), false).has_value();
}

Status AudioEngine::start_receive(const std::string& input_device) {
  if (rx_running_->load()) {
    // Nobody watches this pipeline's health, so a device failure would otherwise leave it
    // marked running for good, and every later start would answer success without audio.
    if (!receive_failed()) return ok_status();
    NV_WARN(kTarget, "Receive pipeline failed; restarting it",
            {"error", rx_health_->problem(rx_health_->elapsed_ms(), false).value_or("")});
    stop_receive();
  }

  Result<audio::Device> input = capture::find_input_device(input_device);
  if (!input) return input.take_error();
  std::optional<audio::Device> speakers = capture::real_output_device();
  if (!speakers) return Error("No real output device found for receive pipeline");
  NV_INFO(kTarget, "Starting receive pipeline", {"input", device_name_or_empty(*input)},
          {"output", device_name_or_empty(*speakers)});

  auto health = Health::create();
  auto metrics = Metrics::create();
  Result<PipelineStreams> streams = build_pipeline_streams(*input, *speakers, metrics, health, std::nullopt);
  if (!streams) return streams.take_error();
  PipelineStreams& s = streams.value();
  rx_health_ = health;
  rx_metrics_ = metrics;

  std::unique_ptr<denoise::Denoiser> denoiser = denoise::create_denoiser();
  rx_running_->store(true);

  pipeline::PipelineContext context;
  context.metrics = metrics;
  context.strength = strength_;
  context.enabled = enabled_;
  context.running = rx_running_;
  context.pipeline_config = pipeline_config_;
  context.config_changed = rx_config_changed_;
  context.agc_gain_memory = std::make_shared<std::atomic<int32_t>>(pipeline::kNoGainMemory);
  context.health = health;
  context.input_rate = s.input_rate;
  context.output_rate = s.output_rate;
  context.input_arrived = s.input_arrived;

  Result<std::thread> thread =
      spawn_pipeline_thread("nuvela-rx-pipeline", "Failed to spawn receive pipeline thread", std::move(s.input),
                            std::move(s.output), std::move(denoiser), std::move(context));
  if (!thread) {
    stop_receive();
    return thread.take_error();
  }
  rx_thread_ = std::move(thread.value());

  const Status played = play_streams(*s.input_stream, *s.output_stream, "Failed to start receive input stream",
                                     "Failed to start receive output stream");
  rx_input_stream_ = std::move(s.input_stream);
  rx_output_stream_ = std::move(s.output_stream);
  if (!played.ok()) {
    stop_receive();
    return played;
  }
  NV_INFO(kTarget, "Receive pipeline started");
  return ok_status();
}

void AudioEngine::stop_receive() {
  rx_running_->store(false);
  rx_input_stream_.reset();
  rx_output_stream_.reset();
  join_thread(rx_thread_);
  NV_INFO(kTarget, "Receive pipeline stopped");
}

}  // namespace nuvela
