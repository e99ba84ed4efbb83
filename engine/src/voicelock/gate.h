#pragma once
// The send pipeline's Voice Lock gate: an energy detector that numbers speech segments, a feed
// of every block to the Voice Lock worker while Voice Lock is on, and a ramped gain that follows
// the worker's verdict. Runs on the pipeline thread: no lock, no allocation.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/src/ring_buffer.h"
#include "engine/src/voicelock/speech_detector.h"
#include "engine/src/voicelock/state.h"

namespace nuvela::voicelock {

inline constexpr size_t kBlockSamples = 480;
// Slots of the gate-to-worker ring: 2 s of blocks.
inline constexpr uint64_t kVoiceRingSlots = 200;

// One 10 ms block as the gate received it, with its segment number and speech decision.
struct VoiceBlock {
  std::array<float, kBlockSamples> samples{};
  uint32_t segment = 0;
  bool speech = false;
};

class VoiceLockGate {
 public:
  // One-pole coefficients 1 - exp(-1 / (tau x 48000)) in single precision: 5 ms up, 120 ms down.
  static constexpr float kRise = 0.00415802001953125f;
  static constexpr float kFall = 0.0001735687255859375f;

  VoiceLockGate(std::optional<RingProducer<VoiceBlock>> feed,
                std::shared_ptr<const std::atomic<bool>> enabled,
                std::shared_ptr<const VoiceLockVerdict> verdict);
  // A gate on the state's switch and verdict, feeding the worker through `feed`.
  static VoiceLockGate for_state(const VoiceLockState& state, RingProducer<VoiceBlock> feed);

  // One block of 480 samples, scaled in place by the gate's gain.
  void process(std::span<float> block);

  float gain() const { return gain_; }
  uint32_t segment() const { return segment_; }
  float noise_floor() const { return detector_.noise_floor(); }

 private:
  SpeechDetector detector_;
  uint32_t silence_run_ = 2147483647;  // far above 29: the first speech block opens segment 1
  uint32_t segment_ = 0;
  std::optional<RingProducer<VoiceBlock>> feed_;
  std::shared_ptr<const std::atomic<bool>> enabled_;
  std::shared_ptr<const VoiceLockVerdict> verdict_;
  float gain_ = 1.0f;
  VoiceBlock staging_;
};

}  // namespace nuvela::voicelock
