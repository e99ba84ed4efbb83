#include "engine/src/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/convert.h"
#include "platform/core/log.h"
#include "platform/core/thread.h"

namespace nuvela::pipeline {

namespace {

constexpr const char* kTarget = "nuvela_engine::pipeline";
// The AGC gain is remembered every this many processed blocks (1 s of audio).
constexpr uint32_t kGainMemoryBlocks = 100;
// A sample this loud counts as clipped input.
constexpr float kClipLevel = 0.99f;
// Share of the way the latency estimate moves towards each new measurement.
constexpr float kLatencySmoothing = 0.05f;
// Never reserve more backlog than this (4 MiB): only an input rate far below any real device's
// (a device reporting 0 Hz, taken as 1) asks for more, and that would reserve gigabytes.
constexpr size_t kMaxBacklogReserve = size_t(1) << 20;

float block_rms(const std::array<float, kBlock>& block) {
  float sum = 0.0f;
  for (float x : block) sum += x * x;
  return std::sqrt(sum / float(kBlock));
}

size_t backlog_reserve(uint32_t in_rate, uint64_t input_capacity) {
  const uint64_t wanted = (kRate / in_rate + 1) * input_capacity + 6720;
  return size_t(std::min<uint64_t>(wanted, kMaxBacklogReserve));
}

// One full block period in microseconds, the base of the CPU share.
constexpr float kBlockPeriodUs = 10000.0f;

}  // namespace

PipelineLoop::PipelineLoop(RingConsumer<float> input, RingProducer<float> output,
                           std::unique_ptr<denoise::Denoiser> denoiser, PipelineContext context)
    : input_(std::move(input)),
      output_(std::move(output)),
      ctx_(std::move(context)),
      in_rate_(std::max<uint32_t>(ctx_.input_rate, 1)),
      out_rate_(std::max<uint32_t>(ctx_.output_rate, 1)),
      chain_(std::move(denoiser)),
      input_resampler_(in_rate_, kRate, std::max<uint64_t>(in_rate_ / 100, 16)),
      output_stage_(out_rate_, out_rate_ / 50, output_.capacity()) {
  {
    std::lock_guard lock(ctx_.pipeline_config->mutex);
    chain_.apply_config(ctx_.pipeline_config->value);
  }
  const int32_t remembered = ctx_.agc_gain_memory->load();
  if (remembered != kNoGainMemory) chain_.agc().seed_gain(float(remembered) / 1000.0f);

  if (ctx_.quality) {
    quality_tap_.emplace(std::move(ctx_.quality),
                         QualityTap::delay_for_latency(chain_.denoiser().latency_samples()));
  }

  backlog_.reserve(backlog_reserve(in_rate_, input_.capacity()));
  output_scratch_.reserve(std::max<size_t>(2 * (out_rate_ / 100), 1856) + 64);

  NV_INFO(kTarget, "Pipeline rates", {"in_rate", in_rate_}, {"out_rate", out_rate_},
          {"input_resampled", input_resampler_.is_resampling()},
          {"output_resampled", output_stage_.resampler().is_resampling()});
}

PipelineLoop::Pass PipelineLoop::run_pass() {
  if (const uint64_t n = input_.available(); n > 0) {
    const RingStretches<const float> s = input_.read_stretches(n);
    input_resampler_.process(s.first, backlog_);
    input_resampler_.process(s.second, backlog_);
    input_.advance(n);
  }
  if (!take_block()) return Pass::Idle;
  process_block();
  return Pass::Block;
}

// The backlog rule: at most 100 ms waits; beyond that the oldest samples go.
bool PipelineLoop::take_block() {
  if (backlog_.size() > kMaxBacklog) {
    backlog_.erase(backlog_.begin(), backlog_.end() - kMaxBacklog);
    ctx_.metrics->dropped_frames.fetch_add(1);
    ctx_.metrics->input_overruns.fetch_add(1);
  }
  if (backlog_.size() < kBlock) return false;
  std::copy_n(backlog_.begin(), kBlock, block_.begin());
  backlog_.erase(backlog_.begin(), backlog_.begin() + kBlock);
  return true;
}

void PipelineLoop::process_block() {
  Health& health = *ctx_.health;
  Metrics& metrics = *ctx_.metrics;
  health.last_input_ms.store(health.elapsed_ms());
  const Instant started = now();

  const float input_rms = block_rms(block_);
  const bool clipped = quality_tap_ && std::any_of(block_.begin(), block_.end(), [](float x) {
                         return std::abs(x) >= kClipLevel;
                       });

  const uint8_t strength = ctx_.strength->load();
  const chain::AttenuationLimit limit =
      chain::limit_for_strength(strength, chain_.adaptive().step(input_rms));

  // A configuration change is applied only when the lock is free at once; otherwise the flag
  // is raised again and a later block retries.
  if (ctx_.config_changed->exchange(false)) {
    std::unique_lock lock(ctx_.pipeline_config->mutex, std::try_to_lock);
    if (lock.owns_lock()) chain_.apply_config(ctx_.pipeline_config->value);
    else ctx_.config_changed->store(true);
  }

  const bool enabled = ctx_.enabled->load();
  processed_ = enabled;
  ++block_counter_;
  if (enabled) {
    chain_.process(block_, limit.on, limit.db);
    if (ctx_.voicelock_gate) ctx_.voicelock_gate->process(block_);
    chain_.limiter().process(block_);
    if (block_counter_ % kGainMemoryBlocks == 0)
      ctx_.agc_gain_memory->store(saturating_cast<int32_t>(chain_.agc().gain_db() * 1000.0f));
  }

  const float output_rms = block_rms(block_);
  const uint64_t process_us = micros_since(started);
  metrics.input_level_rms.store(input_rms);
  metrics.output_level_rms.store(output_rms);
  metrics.latency_us.store(process_us);
  metrics.cpu_percent.store(float(process_us) / kBlockPeriodUs * 100.0f);
  metrics.log_stats();

  if (quality_tap_) {
    const std::optional<float> floor_db = chain_.adaptive().noise_floor_db();
    QualityBlock q;
    q.has_noise_floor = floor_db.has_value();
    q.noise_floor_db = floor_db.value_or(0.0f);
    q.process_us = process_us;
    q.input_rms = input_rms;
    q.output_rms = output_rms;
    q.clipped = clipped;
    q.speech = enabled ? uint8_t(chain_.agc().gate_open()) : kSpeechNotRated;
    quality_tap_->record_block(q);
  }

  write_output();
  update_latency_estimate();
}

void PipelineLoop::write_output() {
  Health& health = *ctx_.health;
  const uint64_t device_frames = health.output_frames.load();
  if (device_frames != 0 && device_frames != output_stage_.device_frames())
    output_stage_.set_device_frames(device_frames);

  const uint64_t fill = output_.capacity() - output_.free_slots();
  const uint64_t now_us = health.elapsed_us();
  const uint64_t last_output_us = health.last_output_us.load();
  const double since_output = double(now_us > last_output_us ? now_us - last_output_us : 0) * 1e-6;
  output_scratch_.clear();
  output_stage_.push(block_, fill, since_output, output_scratch_);

  if (const uint64_t n = output_scratch_.size(); n > 0) {
    const uint64_t free = output_.free_slots();
    if (n > free) ctx_.metrics->dropped_frames.fetch_add(1);
    output_.write(std::span<const float>(output_scratch_.data(), std::min(n, free)));
  }
}

void PipelineLoop::update_latency_estimate() {
  const Health& health = *ctx_.health;
  const float in_rate = float(in_rate_), out_rate = float(out_rate_);

  const uint64_t in_latency_us = health.input_latency_us.load();
  const float in_dev = in_latency_us != 0 ? float(in_latency_us) / 1000.0f
                                          : float(health.input_frames.load()) * 1000.0f / in_rate;
  const uint64_t out_latency_us = health.output_latency_us.load();
  const float out_dev = out_latency_us != 0
                            ? float(out_latency_us) / 1000.0f
                            : float(health.output_frames.load()) * 1000.0f / out_rate;
  const float in_queue =
      float(input_.available() + input_resampler_.pending()) * 1000.0f / in_rate;
  // The denoiser's and the limiter's delays are in the path only while processing is on: a
  // block that passes unchanged is not delayed by them.
  const uint64_t stages = processed_ ? chain_.denoiser().latency_samples() + processing::Limiter::kLookahead : 0;
  const float core =
      float(backlog_.size() + input_resampler_.delay() + stages) * 1000.0f / float(kRate);
  const resample::Resampler& out_resampler = output_stage_.resampler();
  const float out_queue = (float(output_stage_.fill_ema()) + float(out_resampler.delay()) +
                           float(out_resampler.pending())) *
                          1000.0f / out_rate;
  const float q = in_dev + out_dev + in_queue + core + out_queue;

  latency_estimate_ms_ = latency_estimate_ms_ == 0.0f
                             ? q
                             : latency_estimate_ms_ + kLatencySmoothing * (q - latency_estimate_ms_);

  Metrics& metrics = *ctx_.metrics;
  metrics.estimated_latency_us.store(
      saturating_cast<uint64_t>(std::max(latency_estimate_ms_, 0.0f) * 1000.0f));
  metrics.drift_ppm.store(out_resampler.is_resampling() ? float(output_stage_.correction() * 1e6) : 0.0f);
  metrics.latency_trims.store(output_stage_.trims());
}

void run(RingConsumer<float> input, RingProducer<float> output,
         std::unique_ptr<denoise::Denoiser> denoiser, PipelineContext context) {
  // No timer-resolution request is needed here: sleeps are already fine-grained.
  if (Status s = request_realtime_priority(); !s.ok())
    NV_WARN(kTarget, "Could not set real-time thread priority: Failed to set thread priority");
  NV_INFO(kTarget, "Pipeline thread started");

  std::shared_ptr<std::atomic<bool>> running = context.running;
  std::shared_ptr<Wakeup> arrived = context.input_arrived;
  PipelineLoop loop(std::move(input), std::move(output), std::move(denoiser), std::move(context));
  while (running->load()) {
    if (loop.run_pass() != PipelineLoop::Pass::Idle) continue;
    // Asleep until the capture callback brings audio: one wake-up per callback instead of one
    // per millisecond. The time-out bounds how late a cleared `running` is seen (the streams
    // are gone by then, so nothing rings); it is longer than a capture period so that it does
    // not fire between two callbacks.
    if (arrived) arrived->wait_for(std::chrono::milliseconds(25));
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  NV_INFO(kTarget, "Pipeline thread stopped");
}

}  // namespace nuvela::pipeline
