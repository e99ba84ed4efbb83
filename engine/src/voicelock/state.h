#pragma once
// The one shared record of Voice Lock: the user's switch, the loaded speaker network, the
// installed voiceprint with its thresholds, and the worker's latest similarity and verdict.
// The gate holds references to `enabled` and `verdict` only and reads them without a lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace nuvela::voicelock {

class SpeakerModel;  // the speaker-embedding network
struct Voiceprint;   // the enrolled user's voice profile

enum class SpeakerState : uint8_t { Unknown = 0, Owner = 1, Foreign = 2 };

const char* speaker_state_name(SpeakerState s);

// The worker's latest decision. Each field is its own atomic: a reader may see one block's worth
// of a new segment with an old state.
struct VoiceLockVerdict {
  std::atomic<uint32_t> segment{0};
  std::atomic<uint8_t> state{uint8_t(SpeakerState::Unknown)};

  SpeakerState load_state() const { return SpeakerState(state.load()); }
  void store_state(SpeakerState s) { state.store(uint8_t(s)); }
};

class VoiceLockState {
 public:
  static constexpr float kDefaultOpen = 0.45f;
  static constexpr float kDefaultClose = 0.35f;

  // Voice Lock off, no model, no voiceprint, thresholds 0.45 / 0.35, similarity 0, verdict
  // (0, Unknown).
  static std::shared_ptr<VoiceLockState> create() { return std::make_shared<VoiceLockState>(); }

  // Guarded by `inner_mutex`; the speaker network runs only while it is held.
  struct Inner {
    std::shared_ptr<SpeakerModel> model;
    std::shared_ptr<Voiceprint> voiceprint;
    float open = kDefaultOpen;    // similarity at or above which speech is the owner's
    float close = kDefaultClose;  // similarity below which speech is foreign
  };

  const std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<int32_t>> similarity = std::make_shared<std::atomic<int32_t>>(0);
  const std::shared_ptr<VoiceLockVerdict> verdict = std::make_shared<VoiceLockVerdict>();
  std::mutex inner_mutex;
  Inner inner;
  // Raised at each voiceprint installation and each switch-off; the worker restarts on a change.
  std::atomic<uint32_t> generation{0};
  std::atomic<bool> model_loaded{false};  // set once a model is stored; never cleared
  std::atomic<bool> enrolled{false};      // set once a voiceprint is stored; never cleared
};

}  // namespace nuvela::voicelock
