/*
 * Brings the send pipeline up and down and passes setting changes to it while it runs. start()
 * resolves both devices, builds the streams and rings, makes a denoiser, spawns the Voice Lock
 * worker and then the pipeline thread, and lets the streams play last; stop() clears the shared
 * running flag, drops the streams and joins the threads. Strength, the enabled switch and the
 * pipeline config travel through shared objects handed to the pipeline, so they change without a
 * restart, whereas a new microphone needs one.
 */
#include "engine/src/lib.h"

#include <mutex>

#include "engine/src/capture.h"
#include "engine/src/denoise/mod.h"
#include "engine/src/output.h"
#include "engine/src/pipeline_launch.h"
#include "engine/src/voicelock/gate.h"
#include "engine/src/voicelock/worker.h"
#include "platform/core/log.h"
#include "platform/core/thread.h"

namespace nuvela {

namespace {
constexpr const char* kTarget = "nuvela_engine";

std::mutex g_denoiser_factory_mutex;
std::function<std::unique_ptr<denoise::Denoiser>()> g_denoiser_factory;

// The factory runs with the lock held, so it must not call replace_denoiser_factory_for_tests()
// itself: std::mutex is not recursive.
std::unique_ptr<denoise::Denoiser> make_denoiser() {
  std::lock_guard lock(g_denoiser_factory_mutex);
  return g_denoiser_factory ? g_denoiser_factory() : denoise::create_denoiser();
}
}  // namespace

void replace_denoiser_factory_for_tests(std::function<std::unique_ptr<denoise::Denoiser>()> factory) {
  std::lock_guard lock(g_denoiser_factory_mutex);
  g_denoiser_factory = std::move(factory);
}

// config_ is declared before strength_ and enabled_, so it is filled first; both cells read
// config_ because the parameter has been moved from by then.
AudioEngine::AudioEngine(EngineConfig config)
    : config_(std::move(config)),
      strength_(std::make_shared<std::atomic<uint8_t>>(config_.strength)),
      enabled_(std::make_shared<std::atomic<bool>>(config_.enabled)) {}

AudioEngine::~AudioEngine() {
  stop();
  stop_receive();
}

Status AudioEngine::start() {
  if (running_->load()) return ok_status();

  Result<audio::Device> mic = capture::find_input_device(config_.input_device);
  if (!mic) return mic.take_error();
  Result<audio::Device> cable = config_.output_device ? output::find_output_device(*config_.output_device)
                                                      : output::virtual_output_device();
  if (!cable) return cable.take_error();

  const std::string mic_name = device_name_or_empty(*mic);
  NV_INFO(kTarget, "Starting audio engine", {"input", mic_name}, {"output", device_name_or_empty(*cable)});

  // The health record is re-armed just before the streams exist, so no stale error or stamp
  // from an earlier run can be taken for one of this run.
  Result<PipelineStreams> streams = build_pipeline_streams(
      *mic, *cable, metrics_, health_, config_.input_channel, [this] { health_->mark_alive_now(); });
  // Up to here a failure leaves running_ false and no thread spawned, so it returns without
  // stop().
  if (!streams) return streams.take_error();
  PipelineStreams& s = streams.value();

  metrics_->input_sample_rate.store(s.input_rate);
  metrics_->output_sample_rate.store(s.output_rate);
  input_device_name_ = mic_name;
  input_kind_ = capture::device_kind(mic_name);
  input_rate_ = s.input_rate;

  std::unique_ptr<denoise::Denoiser> denoiser = make_denoiser();

  // Set before either thread exists: both are handed this flag, and false is what stop() stores to
  // end them. From here on, each failure path has to go through stop().
  running_->store(true);

  auto [voice_producer, voice_consumer] = RingBuffer<voicelock::VoiceBlock>::create(voicelock::kVoiceRingSlots);
  {
    // The worker's ring end is move-only; it travels in a shared parcel the thread empties.
    auto parcel = std::make_shared<RingConsumer<voicelock::VoiceBlock>>(std::move(voice_consumer));
    Result<std::thread> worker = spawn_named(
        "nuvela-voicelock", [parcel, state = voicelock_, running = running_] {
          voicelock::run_worker(state, std::move(*parcel), running);
        });
    if (!worker) {
      stop();
      return Error("Failed to spawn Voice Lock thread", worker.take_error());
    }
    voicelock_thread_ = std::move(worker.value());
  }
  voicelock_->verdict->store_state(voicelock::SpeakerState::Unknown);

  pipeline::PipelineContext context;
  context.quality = quality_;
  context.metrics = metrics_;
  context.strength = strength_;
  context.enabled = enabled_;
  context.running = running_;
  context.pipeline_config = pipeline_config_;
  context.config_changed = config_changed_;
  context.agc_gain_memory = agc_gain_memory_;
  context.health = health_;
  context.voicelock_gate.emplace(voicelock::VoiceLockGate::for_state(*voicelock_, std::move(voice_producer)));
  context.input_rate = s.input_rate;
  context.output_rate = s.output_rate;
  context.input_arrived = s.input_arrived;

  Result<std::thread> thread = spawn_pipeline_thread("nuvela-pipeline", "Failed to spawn pipeline thread",
                                                     std::move(s.input), std::move(s.output),
                                                     std::move(denoiser), std::move(context));
  if (!thread) {
    // The Voice Lock worker already runs, so stop() must clear the flag and join it. The streams
    // are still held by the local `streams` and go when this function returns.
    stop();
    return thread.take_error();
  }
  pipeline_thread_ = std::move(thread.value());

  const Status played = play_streams(*s.input_stream, *s.output_stream, "Failed to start input stream",
                                     "Failed to start output stream");
  // Both streams move into the members before the result is checked, so that on failure stop()
  // drops them ahead of joining the threads.
  input_stream_ = std::move(s.input_stream);
  output_stream_ = std::move(s.output_stream);
  if (!played.ok()) {
    stop();
    return played;
  }

  // Renews the stamp taken before the streams were built, so the time spent opening and spawning
  // does not count as silence.
  health_->mark_alive_now();
  NV_INFO(kTarget, "Audio engine started");
  return ok_status();
}

// Also cleans up a half-finished start(), when streams or threads may not be set yet. input_rate_
// and input_kind_ are kept, so session_quality() still describes the last microphone.
void AudioEngine::stop() {
  running_->store(false);
  // Streams first: once they are gone no callback runs, so nothing waits on the threads below.
  input_stream_.reset();
  output_stream_.reset();
  join_thread(pipeline_thread_);
  join_thread(voicelock_thread_);
  metrics_->input_sample_rate.store(0);
  metrics_->output_sample_rate.store(0);
  NV_INFO(kTarget, "Audio engine stopped");
}

Status AudioEngine::set_input_device(std::string name) {
  if (running_->load()) {
    // start() returns at once while running_ is true, so the stop has to come first. The name is
    // stored before the restart and stays stored if that fails.
    stop();
    config_.input_device = std::move(name);
    return start();
  }
  config_.input_device = std::move(name);
  return ok_status();
}

void AudioEngine::set_enabled(bool enabled) {
  enabled_->store(enabled);
  NV_DEBUG(kTarget, "Processing toggled", {"enabled", enabled});
}

// Changes the shared cell only; config_.strength keeps the initial value, as config_.enabled does
// in set_enabled().
void AudioEngine::set_strength(uint8_t strength) {
  strength_->store(strength);
  NV_DEBUG(kTarget, "Strength changed", {"strength", strength});
}

void AudioEngine::apply_pipeline_config(const PipelineConfig& config) {
  {
    std::lock_guard lock(pipeline_config_->mutex);
    pipeline_config_->value = config;
  }
  // Raised after the new value is stored, so a thread that sees its flag finds the new config.
  // Each pipeline has its own flag, so one clearing its flag cannot hide the change from the
  // other.
  config_changed_->store(true);
  rx_config_changed_->store(true);
  NV_INFO(kTarget, "Pipeline config applied from calibration");
}

PipelineConfig AudioEngine::pipeline_config() const {
  std::lock_guard lock(pipeline_config_->mutex);
  return pipeline_config_->value;
}

SessionQuality AudioEngine::session_quality() const {
  SessionQuality q = quality_->summary();
  q.mic_transport = std::string(device_kind_name(input_kind_));
  q.mic_rate = input_rate_;
  return q;
}

}  // namespace nuvela
