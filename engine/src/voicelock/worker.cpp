#include "engine/src/voicelock/worker.h"

#include <chrono>
#include <thread>

#include "platform/core/log.h"

namespace nuvela::voicelock {

namespace {
constexpr const char* kTarget = "nuvela_engine::voicelock";
constexpr auto kIdleSleep = std::chrono::milliseconds(20);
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
  if (held_before >= kWindowSamples) samples_.erase(samples_.begin(), samples_.begin() + kBlockSamples);
  new_samples_ += kBlockSamples;

  if (held_before < kWindowSamples - kBlockSamples) return false;
  return new_samples_ >= kRejudgeSamples || !embedded_;
}

uint32_t SpeechWindow::begin_comparison() {
  new_samples_ = 0;
  embedded_ = true;
  return last_segment_;
}

void SpeechWindow::reset() {
  samples_.clear();
  new_samples_ = 0;
  embedded_ = false;
}

void run_worker(std::shared_ptr<VoiceLockState> state, RingConsumer<VoiceBlock> blocks,
                std::shared_ptr<const std::atomic<bool>> running) {
  SpeechWindow window;
  bool last_active = false;
  uint32_t last_generation = state->generation.load();

  while (running->load()) {
    const bool active = state->enabled->load() && state->enrolled.load() && state->model_loaded.load();
    const uint32_t generation = state->generation.load();
    if (active != last_active || generation != last_generation) {
      window.reset();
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
      if (active && block->speech) judge = window.take(*block);
    }
    if (judge) {
      // Judging the window (embedding under the state's lock, similarity against the voiceprint,
      // the published decision) comes with the speaker network; until then the verdict stays
      // undecided.
      window.begin_comparison();
      continue;
    }
    if (!took_any) std::this_thread::sleep_for(kIdleSleep);
  }
  NV_INFO(kTarget, "Voice Lock worker stopped");
}

}  // namespace nuvela::voicelock
