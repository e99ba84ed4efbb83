#pragma once
// The body of both pipeline threads ("nuvela-pipeline" and "nuvela-rx-pipeline"): drains the
// input ring, converts to 48 kHz, cuts 480-sample blocks, runs them through the processing
// stages (and, on the send side, the Voice Lock gate) and hands them to the output stage, which
// keeps the output ring's fill near its target. Publishes health stamps, metrics, quality
// statistics and a smoothed end-to-end latency estimate on the way.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/src/calibration/pipeline_config.h"
#include "engine/src/chain.h"
#include "engine/src/denoise/mod.h"
#include "engine/src/health.h"
#include "engine/src/latency.h"
#include "engine/src/metrics.h"
#include "engine/src/quality.h"
#include "engine/src/resample.h"
#include "engine/src/ring_buffer.h"
#include "engine/src/voicelock/gate.h"
#include "engine/src/wakeup.h"

namespace nuvela::pipeline {

inline constexpr uint32_t kRate = 48000;
inline constexpr size_t kBlock = 480;
// The most 48 kHz samples waiting to become blocks (100 ms); older ones are dropped.
inline constexpr size_t kMaxBacklog = 4800;
// The AGC gain memory's value for "nothing remembered".
inline constexpr int32_t kNoGainMemory = INT32_MIN;

// The processing settings shared by the engine and both pipeline threads. The threads lock it
// once when they start and afterwards only try.
struct SharedPipelineConfig {
  std::mutex mutex;
  PipelineConfig value;
};

// What a pipeline thread receives besides its two ring ends and its denoiser.
struct PipelineContext {
  std::shared_ptr<QualityStats> quality;  // send pipeline only
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<std::atomic<uint8_t>> strength;  // 0 low .. 3 auto; above 3 acts as auto
  std::shared_ptr<std::atomic<bool>> enabled;      // processing switch
  std::shared_ptr<std::atomic<bool>> running;      // the thread loops while it is set
  std::shared_ptr<SharedPipelineConfig> pipeline_config;
  std::shared_ptr<std::atomic<bool>> config_changed;
  std::shared_ptr<std::atomic<int32_t>> agc_gain_memory;  // thousandths of a dB
  std::shared_ptr<Health> health;
  std::optional<voicelock::VoiceLockGate> voicelock_gate;  // send pipeline only
  uint32_t input_rate = 0;   // Hz; 0 is taken as 1
  uint32_t output_rate = 0;  // Hz; 0 is taken as 1
  // Rung when the input ring got audio; none: the thread polls in 1-ms steps.
  std::shared_ptr<Wakeup> input_arrived;
};

// A pipeline thread's own state and one pass of its loop; `run` drives it. Separate so that a
// pass can be driven step by step.
class PipelineLoop {
 public:
  enum class Pass { Block, Idle };

  // Start-up: the chain around the denoiser, the first configuration load (waiting for the lock),
  // the AGC resume, the quality tap, the resamplers, buffers and output stage; logs "Pipeline
  // rates".
  PipelineLoop(RingConsumer<float> input, RingProducer<float> output,
               std::unique_ptr<denoise::Denoiser> denoiser, PipelineContext context);

  // Drains the input ring and processes one block when 480 samples are waiting; Idle otherwise
  // (the caller sleeps 1 ms). Allocates nothing, waits on no lock.
  Pass run_pass();

  const chain::ProcessingChain& chain() const { return chain_; }
  const latency::OutputStage& output_stage() const { return output_stage_; }
  size_t backlog_size() const { return backlog_.size(); }
  size_t backlog_room() const { return backlog_.capacity(); }
  float latency_estimate_ms() const { return latency_estimate_ms_; }
  uint32_t block_counter() const { return block_counter_; }
  const std::optional<QualityTap>& quality_tap() const { return quality_tap_; }

 private:
  bool take_block();
  void process_block();
  void write_output();
  void update_latency_estimate();

  RingConsumer<float> input_;
  RingProducer<float> output_;
  PipelineContext ctx_;
  uint32_t in_rate_;
  uint32_t out_rate_;
  chain::ProcessingChain chain_;
  std::array<float, kBlock> block_{};
  std::vector<float> backlog_;
  resample::Resampler input_resampler_;
  latency::OutputStage output_stage_;
  std::vector<float> output_scratch_;
  std::optional<QualityTap> quality_tap_;
  uint32_t block_counter_ = 0;
  bool processed_ = false;  // the latest block went through the processing stages
  float latency_estimate_ms_ = 0.0f;
};

// The thread body: real-time priority (a refusal is logged and the thread goes on at normal
// priority), start-up, then passes until `running` is found clear; 1-ms sleeps while no block is
// waiting. Returns nothing; no failure leaves it.
void run(RingConsumer<float> input, RingProducer<float> output,
         std::unique_ptr<denoise::Denoiser> denoiser, PipelineContext context);

}  // namespace nuvela::pipeline
