#pragma once
// The one shared record of Voice Lock: the user's switch, the loaded speaker network, the
// installed voiceprint with its thresholds, and the worker's latest similarity and verdict.
// The gate holds references to `enabled` and `verdict` only and reads them without a lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "engine/src/voicelock/embedder.h"
#include "engine/src/voicelock/voiceprint.h"
#include "platform/core/error.h"

namespace nuvela::voicelock {

enum class SpeakerState : uint8_t { Unknown = 0, Owner = 1, Foreign = 2 };

const char* speaker_state_name(SpeakerState s);

// Similarity thresholds: at or above `open` speech is the owner's, below `close` it is foreign.
struct Thresholds {
  float open = 0.45f;
  float close = 0.35f;
};

// From the voiceprint's self-similarity: open = clamp(mean - max(2 x std, 0.2), 0.4, 0.7) and
// close = open - 0.1; 0.45 / 0.35 without both statistics.
Thresholds thresholds_from_voiceprint(const Voiceprint& voiceprint);
// NUVELA_VL_OPEN and NUVELA_VL_CLOSE, each when set to a whole decimal float, replace the derived
// value as they are (no range check). Read again on every call.
Thresholds thresholds_from_env(Thresholds derived);

// Refusals when Voice Lock is switched on without what it needs.
inline constexpr const char* kNoModelText = "Modèle vocal non installé.";
inline constexpr const char* kNotEnrolledText = "Voix non enrôlée — lancez une calibration.";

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

  // Loads the network without holding the lock, then swaps it in. On failure the record is
  // unchanged (an earlier model stays in use).
  Status load_model(const std::filesystem::path& path);
  // Derives the thresholds (environment overrides included), installs the voiceprint, raises
  // `generation` and opens the gate (verdict Unknown). Cannot fail.
  void set_voiceprint(Voiceprint voiceprint);
  // The user's switch: on is refused without a model, then without a voiceprint; off raises
  // `generation` and opens the gate.
  Status switch_on();
  void switch_off();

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
