#pragma once
// The Voice Lock worker, body of the thread "nuvela-voicelock": takes the gate's blocks, collects
// the speech of the current segment into a 1.5 s window and has it judged against the voiceprint;
// restarts its collection and opens the gate (verdict Unknown) whenever Voice Lock is switched
// on or off or a new voiceprint arrives.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/ring_buffer.h"
#include "engine/src/voicelock/gate.h"
#include "engine/src/voicelock/state.h"

namespace nuvela::voicelock {

// The worker's speech collection: the latest 1.5 s of speech, judged first when full and then
// after every further second of speech. A new segment empties the window once it has been
// judged; before that, the new segment's speech is added to what was collected.
class SpeechWindow {
 public:
  static constexpr size_t kWindowSamples = 72000;      // 1.5 s at 48 kHz
  static constexpr size_t kRejudgeSamples = 48000;     // 1 s of new speech

  SpeechWindow() { samples_.reserve(kWindowSamples + kBlockSamples); }

  // Adds one speech block; true when the window is due to be judged.
  bool take(const VoiceBlock& block);
  // Marks the window as judged now; returns the segment the judgement is about.
  uint32_t begin_comparison();
  void reset();

  std::span<const float> samples() const { return samples_; }
  uint32_t last_segment() const { return last_segment_; }

 private:
  std::vector<float> samples_;
  size_t new_samples_ = 0;
  bool embedded_ = false;
  std::optional<uint32_t> current_segment_;
  uint32_t last_segment_ = 0;
};

// The outcome of one comparison: at or above `open` the owner, below `close` a foreign voice,
// in between (or not a number) undecided.
enum class SpeakerDecision : uint8_t { Owner = 0, Foreign = 1, Ambiguous = 2 };
const char* speaker_decision_name(SpeakerDecision d);

// Turns decisions into the published state: one Owner decision publishes Owner at once, Foreign
// needs two Foreign decisions in a row (an Ambiguous one does not break the row, and the row
// carries over from one segment to the next).
class VerdictTracker {
 public:
  struct Outcome {
    SpeakerDecision decision;
    SpeakerState state;  // the state after this decision
    bool publish;        // false for Ambiguous: the published verdict stays as it is
  };
  Outcome decide(float similarity, float open, float close);
  void reset();

 private:
  uint32_t foreign_count_ = 0;
  SpeakerState last_state_ = SpeakerState::Unknown;
};

// A similarity as the status display shows it: times 1000, truncated, saturated, NaN as 0.
int32_t similarity_milli(float similarity);

// Loops until `running` is found clear, then logs "Voice Lock worker stopped" and returns. Sleeps
// 20 ms whenever it finds the ring empty.
void run_worker(std::shared_ptr<VoiceLockState> state, RingConsumer<VoiceBlock> blocks,
                std::shared_ptr<const std::atomic<bool>> running);

}  // namespace nuvela::voicelock
