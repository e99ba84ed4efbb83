#include "engine/src/voicelock/gate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvela::voicelock {

namespace {
constexpr uint32_t kSegmentGapBlocks = 30;  // non-speech blocks that end a segment
constexpr float kForeignGain = 0.125f;      // about -18 dB on the judged segment
constexpr float kUnjudgedGain = 0.5f;       // about -6 dB on a new segment after a foreign one
}  // namespace

VoiceLockGate::VoiceLockGate(std::optional<RingProducer<VoiceBlock>> feed,
                             std::shared_ptr<const std::atomic<bool>> enabled,
                             std::shared_ptr<const VoiceLockVerdict> verdict)
    : feed_(std::move(feed)), enabled_(std::move(enabled)), verdict_(std::move(verdict)) {}

VoiceLockGate VoiceLockGate::for_state(const VoiceLockState& state, RingProducer<VoiceBlock> feed) {
  return VoiceLockGate(std::move(feed), state.enabled, state.verdict);
}

void VoiceLockGate::process(std::span<float> block) {
  const bool enabled = enabled_->load();

  const bool speech = detector_.process(block);
  if (!speech && silence_run_ < std::numeric_limits<uint32_t>::max()) ++silence_run_;
  if (speech) {
    if (silence_run_ >= kSegmentGapBlocks) ++segment_;
    silence_run_ = 0;
  }

  float target = 1.0f;
  if (enabled) {
    if (feed_) {
      // The worker judges the voice itself, so it gets the block before the gate's gain.
      std::copy_n(block.begin(), std::min(block.size(), kBlockSamples), staging_.samples.begin());
      staging_.segment = segment_;
      staging_.speech = speech;
      feed_->push(staging_);  // a full ring loses the block
    }
    if (verdict_->load_state() == SpeakerState::Foreign)
      target = verdict_->segment.load() == segment_ ? kForeignGain : kUnjudgedGain;
  }

  if (target == 1.0f && gain_ >= 0.9999f) {
    gain_ = 1.0f;
    return;
  }
  const float c = target > gain_ ? kRise : kFall;
  for (float& x : block) {
    gain_ += (target - gain_) * c;
    x *= gain_;
  }
}

}  // namespace nuvela::voicelock
