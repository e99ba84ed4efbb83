/*
 * Decides whether the speech in the gate's blocks comes from the enrolled voice, in a polling loop
 * that ends when its running flag clears. Speech blocks go from the ring into SpeechWindow; once
 * that is due, its samples are embedded, and their dot product with the stored embedding passes
 * through VerdictTracker to the published verdict. Window and tracker belong to the loop alone and
 * need no lock, while model, voiceprint and thresholds are shared and read under inner_mutex.
 * begin_comparison has to run for each judgement, since it starts the count towards the next one.
 */
#include "engine/src/voicelock/worker.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "engine/src/voicelock/embedder.h"
#include "platform/core/log.h"

namespace nuvela::voicelock {

namespace {
constexpr const char* kTarget = "nuvela_engine::voicelock";
constexpr auto kIdleSleep = std::chrono::milliseconds(20);
}  // namespace

const char* speaker_decision_name(SpeakerDecision d) {
  switch (d) {
    case SpeakerDecision::Owner: return "Owner";
    case SpeakerDecision::Foreign: return "Foreign";
    default: return "Ambiguous";
  }
}

// NaN fails both tests and so ends as Ambiguous. With open 0.6 and close 0.4, the similarities
// 0.7, 0.3, 0.5, 0.3 give Owner, Owner (count 1), no publication, then Foreign (count 2). The
// first Foreign decision still publishes, carrying the old state to the new segment.
VerdictTracker::Outcome VerdictTracker::decide(float similarity, float open, float close) {
  if (similarity >= open) {
    foreign_count_ = 0;
    last_state_ = SpeakerState::Owner;
    return {SpeakerDecision::Owner, last_state_, true};
  }
  if (similarity < close) {
    if (foreign_count_ < std::numeric_limits<uint32_t>::max()) ++foreign_count_;
    if (foreign_count_ >= 2) last_state_ = SpeakerState::Foreign;
    return {SpeakerDecision::Foreign, last_state_, true};
  }
  return {SpeakerDecision::Ambiguous, last_state_, false};
}

void VerdictTracker::reset() {
  foreign_count_ = 0;
  last_state_ = SpeakerState::Unknown;
}

int32_t similarity_milli(float similarity) {
  const float scaled = similarity * 1000.0f;
  // NaN and out-of-range values are caught before the cast, which would be undefined for them.
  // 2147483647.0f rounds to 2^31, the first float that no longer fits. 0.7318 gives 731.
  if (std::isnan(scaled)) return 0;
  if (scaled >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (scaled <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return int32_t(scaled);
}

namespace {

struct Comparison {
  float similarity;
  float open;
  float close;
};

// Embeds the window under the state's lock and compares it with the voiceprint. Nothing when
// there is no model or voiceprint, or when the network failed (logged).
std::optional<Comparison> compare(VoiceLockState& state, std::span<const float> window) {
  // Held through the whole embedding, so model, voiceprint and thresholds stay one matching set;
  // anyone else wanting this mutex waits that long.
  std::lock_guard lock(state.inner_mutex);
  VoiceLockState::Inner& inner = state.inner;
  if (!inner.model || !inner.voiceprint) return std::nullopt;
  Result<std::vector<float>> e = embed(*inner.model, window);
  if (!e) {
    NV_WARN(kTarget, "Voice Lock embedding failed: " + e.error().message());
    return std::nullopt;
  }
  const std::vector<float>& reference = inner.voiceprint->embedding;
  const size_t n = std::min(e.value().size(), reference.size());
  float dot = 0.0f;
  for (size_t k = 0; k < n; ++k) dot += e.value()[k] * reference[k];
  return Comparison{dot, inner.open, inner.close};
}

}  // namespace

bool SpeechWindow::take(const VoiceBlock& block) {
  if (!current_segment_ || *current_segment_ != block.segment) {
    if (embedded_) {
      samples_.clear();
      new_samples_ = 0;
      embedded_ = false;
    }
    current_segment_ = block.segment;
  }
  last_segment_ = block.segment;

  const size_t held_before = samples_.size();
  samples_.insert(samples_.end(), block.samples.begin(), block.samples.end());
  // A full window drops its oldest block for the new one. This counts on block.samples holding
  // kBlockSamples values.
  if (held_before >= kWindowSamples) samples_.erase(samples_.begin(), samples_.begin() + kBlockSamples);
  new_samples_ += kBlockSamples;

  if (held_before < kWindowSamples - kBlockSamples) return false;
  // After a judgement 48,000 new samples are needed, so about a third of the next window was
  // already judged before.
  return new_samples_ >= kRejudgeSamples || !embedded_;
}

uint32_t SpeechWindow::begin_comparison() {
  new_samples_ = 0;
  embedded_ = true;
  return last_segment_;
}

// The segment fields stay: with embedded_ false, the next block starts a fresh collection whatever
// its segment.
void SpeechWindow::reset() {
  samples_.clear();
  new_samples_ = 0;
  embedded_ = false;
}

void run_worker(std::shared_ptr<VoiceLockState> state, RingConsumer<VoiceBlock> blocks,
                std::shared_ptr<const std::atomic<bool>> running) {
  SpeechWindow window;
  VerdictTracker tracker;
  bool last_active = false;
  uint32_t last_generation = state->generation.load();

  while (running->load()) {
    const bool active = state->enabled->load() && state->enrolled.load() && state->model_loaded.load();
    const uint32_t generation = state->generation.load();
    if (active != last_active || generation != last_generation) {
      window.reset();
      tracker.reset();
      last_active = active;
      last_generation = generation;
      state->verdict->store_state(SpeakerState::Unknown);
    }

    bool took_any = false;
    bool judge = false;
    while (!judge) {
      std::optional<VoiceBlock> block = blocks.pop();
      if (!block) break;
      took_any = true;
      // While inactive, blocks are still popped and dropped, so old speech does not wait in the
      // ring for Voice Lock to be switched on.
      if (active && block->speech) judge = window.take(*block);
    }
    if (judge) {
      // Comes before the comparison, so a failed embedding also waits for another second of speech
      // instead of being retried at the next block.
      const uint32_t segment = window.begin_comparison();
      const std::optional<Comparison> c = compare(*state, window.samples());
      // A voiceprint installed or Voice Lock switched off meanwhile: the result is stale.
      if (!c || state->generation.load() != generation) continue;
      state->similarity->store(similarity_milli(c->similarity));
      const VerdictTracker::Outcome o = tracker.decide(c->similarity, c->open, c->close);
      if (o.publish) {
        state->verdict->segment.store(segment);
        state->verdict->store_state(o.state);
      }
      NV_DEBUG(kTarget, "Voice Lock", {"sim", c->similarity}, {"decision", speaker_decision_name(o.decision)},
               {"state", speaker_state_name(o.state)}, {"segment", segment});
      continue;
    }
    // Reached without a judgement only; after one, the loop goes straight back to any blocks that
    // piled up meanwhile.
    if (!took_any) std::this_thread::sleep_for(kIdleSleep);
  }
  NV_INFO(kTarget, "Voice Lock worker stopped");
}

}  // namespace nuvela::voicelock
