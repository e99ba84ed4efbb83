#pragma once
// The program's one audio engine. Created once with nothing opened; each start of the send
// pipeline builds the microphone and virtual-cable streams, their rings, a denoiser, the Voice Lock
// worker and the pipeline thread afresh, and each stop takes them down again. The receive
// pipeline (second virtual cable to the real speakers) is an independent instance on the same
// object. The shared records (metrics, health, quality statistics, Voice Lock state, AGC gain
// memory) live as long as the engine.
//
// The engine has no lock around its operations: its owner serialises every call.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/src/calibration/pipeline_config.h"
#include "engine/src/devices.h"
#include "engine/src/health.h"
#include "engine/src/metrics.h"
#include "engine/src/pipeline.h"
#include "engine/src/quality.h"
#include "engine/src/voicelock/state.h"
#include "platform/audio/device.h"
#include "platform/core/error.h"

namespace nuvela {

struct EngineConfig {
  std::optional<std::string> input_device{};  // exact microphone name; none: the default one
  std::optional<std::string> output_device{}; // text within the playback device's name; none: the virtual cable
  std::optional<uint16_t> input_channel{};    // capture this channel instead of the mix
  bool enabled = true;                        // initial processing switch
  uint8_t strength = 3;                       // initial strength: 0 low, 1 medium, 2 high, 3 auto
};

// Makes the denoiser of every later send-pipeline start in place of the program's choice
// (benchmarks use it to measure each back end); an empty function gives the program's back.
void replace_denoiser_factory_for_tests(std::function<std::unique_ptr<denoise::Denoiser>()> factory);

class AudioEngine {
 public:
  // Opens nothing; only the shared records are made.
  explicit AudioEngine(EngineConfig config);
  // Stops the send pipeline, then the receive pipeline.
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Starts the send pipeline; success at once when it runs already. After a failure the engine
  // is stopped and can be started again.
  Status start();
  // Stops the send pipeline: streams dropped first (no callback runs afterwards), then the
  // pipeline thread and the Voice Lock worker joined. Harmless when stopped.
  void stop();
  // Stores the microphone's name; while running, restarts with it (the error of the restart is
  // returned and the engine stays stopped).
  Status set_input_device(std::string name);
  void set_enabled(bool enabled);
  // 0 low, 1 medium, 2 high, 3 auto; above 3 acts as auto. No range check.
  void set_strength(uint8_t strength);
  uint8_t strength() const { return strength_->load(); }
  // Replaces the processing settings of both pipelines; each reloads them at its next block.
  void apply_pipeline_config(const PipelineConfig& config);
  PipelineConfig pipeline_config() const;
  // The session's statistics with the transport and rate of the microphone last opened.
  SessionQuality session_quality() const;

  // Starts the receive pipeline on the capture device of that exact name, playing to the first
  // real playback device. Success at once while it runs, unless its streams reported an error,
  // in which case it is restarted.
  Status start_receive(const std::string& input_device);
  void stop_receive();

  // What the owner reads directly.
  const EngineConfig& config() const { return config_; }
  bool running() const { return running_->load(); }
  bool receive_running() const { return rx_running_->load(); }
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }
  const std::shared_ptr<Health>& health() const { return health_; }
  const std::shared_ptr<QualityStats>& quality() const { return quality_; }
  const std::shared_ptr<voicelock::VoiceLockState>& voicelock() const { return voicelock_; }
  // The microphone opened by the last start that built its streams ("" when its name was unreadable).
  const std::string& input_device_name() const { return input_device_name_; }
  uint32_t input_rate() const { return input_rate_; }
  DeviceKind input_kind() const { return input_kind_; }
  // The running receive pipeline's own records (null before its first start).
  const std::shared_ptr<Health>& receive_health() const { return rx_health_; }
  const std::shared_ptr<Metrics>& receive_metrics() const { return rx_metrics_; }

 private:
  bool receive_failed() const;

  EngineConfig config_;
  audio::StreamPtr input_stream_;
  audio::StreamPtr output_stream_;
  audio::StreamPtr rx_input_stream_;
  audio::StreamPtr rx_output_stream_;
  std::string input_device_name_;

  std::shared_ptr<Metrics> metrics_ = Metrics::create();
  std::shared_ptr<std::atomic<uint8_t>> strength_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<pipeline::SharedPipelineConfig> pipeline_config_ =
      std::make_shared<pipeline::SharedPipelineConfig>();
  std::shared_ptr<std::atomic<int32_t>> agc_gain_memory_ =
      std::make_shared<std::atomic<int32_t>>(pipeline::kNoGainMemory);
  std::shared_ptr<std::atomic<bool>> config_changed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> rx_config_changed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<voicelock::VoiceLockState> voicelock_ = voicelock::VoiceLockState::create();
  std::shared_ptr<std::atomic<bool>> rx_running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Health> health_ = Health::create();
  std::shared_ptr<QualityStats> quality_ = QualityStats::create();
  std::shared_ptr<Health> rx_health_;
  std::shared_ptr<Metrics> rx_metrics_;

  std::optional<std::thread> pipeline_thread_;
  std::optional<std::thread> voicelock_thread_;
  std::optional<std::thread> rx_thread_;
  uint32_t input_rate_ = 0;
  DeviceKind input_kind_ = DeviceKind::Unknown;
};

}  // namespace nuvela
