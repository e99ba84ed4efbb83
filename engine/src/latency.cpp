#include "engine/src/latency.h"

#include <algorithm>
#include <cmath>

#include "platform/core/convert.h"
#include "platform/core/log.h"

namespace nuvela::latency {

namespace {

constexpr uint32_t kPipelineRate = 48000;
// Fill controller, all in seconds of audio.
constexpr double kFillSmoothing = 0.01;
constexpr double kIntegralStep = 0.01;
constexpr double kProportionalGain = 0.05;
constexpr double kIntegralGain = 0.05 * 0.0125;
constexpr double kIntegralLimit = 0.003 / kIntegralGain;
constexpr double kCorrectionLimit = 0.003;
// A lasting error beyond 5 ms means the clocks drift apart.
constexpr double kDriftThreshold = 0.005;
constexpr uint32_t kDriftBlocks = 300;
constexpr uint64_t kDriftMinPushes = 301;
constexpr uint32_t kOverFillBlocks = 30;
constexpr size_t kCrossfade = 96;

uint32_t saturating_increment(uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

}  // namespace

OutputStage::OutputStage(uint32_t out_rate, uint64_t base_fill, uint64_t capacity)
    : rate_(double(std::max<uint32_t>(out_rate, 1))),
      resampler_(kPipelineRate, std::max<uint32_t>(out_rate, 1), kBlock),
      held_(kBlock, 0.0f),
      fade_(kBlock, 0.0f),
      last_block_(kBlock, 0.0f),
      base_fill_(base_fill),
      capacity_(capacity),
      out_rate_(std::max<uint32_t>(out_rate, 1)) {
  update_target();
}

void OutputStage::set_device_frames(uint64_t frames) {
  device_frames_ = frames;
  update_target();
}

void OutputStage::update_target() {
  target_ = std::min(capacity_ / 2, base_fill_ + std::max<uint64_t>(device_frames_, out_rate_ / 200));
  const uint64_t headroom = out_rate_ / 100 + out_rate_ / 200;
  const uint64_t room = capacity_ > headroom ? capacity_ - headroom : 0;
  limit_ = std::min(room, target_ + uint64_t(std::floor(0.03 * double(out_rate_))));
  target_fill_ = double(target_);
}

size_t OutputStage::push(std::span<const float> block, uint64_t fill, double since_output,
                         std::vector<float>& out) {
  // What the ring holds plus what the device took at its last callback and has not played yet.
  const uint64_t played = saturating_cast<uint64_t>(std::floor(double(out_rate_) * std::fmax(since_output, 0.0)));
  const uint64_t unplayed = device_frames_ > played ? device_frames_ - played : 0;
  const uint64_t effective = fill + unplayed;
  const double e = double(effective);

  // The output stream has begun to play once the ring holds less than the previous reading plus
  // what was written since. Before that the ring is only filling up for the stream's priming, and
  // those readings (from an empty ring up) say nothing about the two clocks: the smoothing would
  // start far below target and read as drift for hundreds of blocks.
  const bool drained = blocks_ > 0 && fill < expected_fill_;
  expected_fill_ = fill;

  ++blocks_;
  if (fill_ema_) fill_ema_ = *fill_ema_ + kFillSmoothing * (e - *fill_ema_);
  else if (drained) fill_ema_ = e;

  if (fill_ema_) {
    const double error = (*fill_ema_ - target_fill_) / rate_;
    integral_ = std::clamp(integral_ + kIntegralStep * error, -kIntegralLimit, kIntegralLimit);
    correction_ = std::clamp(-(kProportionalGain * error + kIntegralGain * integral_),
                             -kCorrectionLimit, kCorrectionLimit);
    drift_blocks_ = std::fabs(error) > kDriftThreshold ? saturating_increment(drift_blocks_) : 0;
  }

  if (effective > limit_) {
    over_count_ = saturating_increment(over_count_);
    if (over_count_ >= kOverFillBlocks && !trimming_) trimming_ = true;
  } else {
    over_count_ = 0;
  }

  if (trimming_) {
    if (effective > target_ + out_rate_ / 200) {
      // Hold the first dropped block: the audio resumes from it with a crossfade.
      if (!holding_) {
        std::copy_n(block.begin(), kBlock, held_.begin());
        holding_ = true;
      }
      return 0;
    }
    trimming_ = false;
    over_count_ = 0;
    ++trims_;
    fill_ema_ = e;
    drift_blocks_ = 0;
  }

  std::span<const float> played_block = block.first(kBlock);
  if (holding_) {
    holding_ = false;
    std::copy_n(block.begin(), kBlock, fade_.begin());
    for (size_t i = 0; i < kCrossfade; ++i) {
      const float w = (float(i) + 0.5f) / float(kCrossfade);
      fade_[i] = w * fade_[i] + (1.0f - w) * held_[i];
    }
    played_block = fade_;
  }

  if (!resampler_.is_resampling() && blocks_ >= kDriftMinPushes && drift_blocks_ >= kDriftBlocks) {
    // On the pipeline thread: queued for the log's writer, never written under its lock.
    NV_RT_LOG(Info, "nuvela_engine::latency", "Dérive d'horloge détectée : rééchantillonneur de sortie activé",
              .field("fill", saturating_cast<uint64_t>(*fill_ema_)).field("target", uint64_t(target_)));
    resampler_.prime(last_block_);
  }
  if (resampler_.is_resampling()) resampler_.set_relative_ratio(1.0 + correction_);

  const size_t before = out.size();
  resampler_.process(played_block, out);
  std::copy(played_block.begin(), played_block.end(), last_block_.begin());
  expected_fill_ += out.size() - before;
  return out.size() - before;
}

}  // namespace nuvela::latency
