#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/src/voicelock/gate.h"
#include "engine/src/voicelock/state.h"
#include "engine/src/voicelock/worker.h"
#include "engine/tests/log_capture.h"

namespace nuvela::voicelock {
namespace {

std::vector<float> loud() { return std::vector<float>(kBlockSamples, 0.1f); }
std::vector<float> quiet() { return std::vector<float>(kBlockSamples, 0.0f); }

TEST(VoiceLockState, StartsSwitchedOffAndUndecided) {
  auto s = VoiceLockState::create();
  EXPECT_FALSE(*s->enabled);
  EXPECT_EQ(*s->similarity, 0);
  EXPECT_EQ(s->verdict->segment, 0u);
  EXPECT_EQ(s->verdict->load_state(), SpeakerState::Unknown);
  EXPECT_FALSE(s->inner.model);
  EXPECT_FALSE(s->inner.voiceprint);
  EXPECT_EQ(s->inner.open, 0.45f);
  EXPECT_EQ(s->inner.close, 0.35f);
  EXPECT_FALSE(s->model_loaded || s->enrolled);
}

TEST(VoiceLockGate, NumbersSegmentsAfterThirtySilentBlocks) {
  struct Case {
    int quiet_after_hangover;
    uint32_t segment_of_next_loud_block;
  };
  for (const Case c : {Case{29, 1}, Case{30, 2}, Case{200, 2}}) {
    auto state = VoiceLockState::create();
    auto [feed, worker_end] = RingBuffer<VoiceBlock>::create(kVoiceRingSlots);
    auto gate = VoiceLockGate::for_state(*state, std::move(feed));
    auto b = loud();
    gate.process(b);
    EXPECT_EQ(gate.segment(), 1u);  // the first loud block opens segment 1
    for (int i = 0; i < 8 + c.quiet_after_hangover; ++i) {
      auto q = quiet();
      gate.process(q);
    }
    b = loud();
    gate.process(b);
    EXPECT_EQ(gate.segment(), c.segment_of_next_loud_block) << c.quiet_after_hangover;
  }
}

// Where the gain settles for each switch position and verdict, and what reaches the worker.
TEST(VoiceLockGate, GainFollowsTheVerdictWhileSwitchedOn) {
  struct Case {
    bool enabled;
    SpeakerState state;
    bool verdict_on_current_segment;
    float settled_gain;
  };
  const Case cases[] = {
      {false, SpeakerState::Foreign, true, 1.0f},
      {true, SpeakerState::Foreign, true, 0.125f},
      {true, SpeakerState::Foreign, false, 0.5f},
      {true, SpeakerState::Owner, true, 1.0f},
      {true, SpeakerState::Unknown, true, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.enabled << " " << int(c.state) << " " << c.verdict_on_current_segment);
    auto state = VoiceLockState::create();
    *state->enabled = c.enabled;
    state->verdict->segment = c.verdict_on_current_segment ? 1 : 0;
    state->verdict->store_state(c.state);
    auto [feed, worker_end] = RingBuffer<VoiceBlock>::create(kVoiceRingSlots);
    auto gate = VoiceLockGate::for_state(*state, std::move(feed));
    std::vector<float> b;
    for (int i = 0; i < 300; ++i) {  // 3 s: far beyond either time constant
      b = loud();
      gate.process(b);
    }
    // Single-precision steps stall a few ten-thousandths short of a falling target.
    EXPECT_NEAR(gate.gain(), c.settled_gain, 5e-4);
    EXPECT_NEAR(b[479], 0.1f * c.settled_gain, 5e-5);
    // 200 slots: the first 200 blocks are queued, the rest lost; none while switched off.
    EXPECT_EQ(worker_end.available(), c.enabled ? kVoiceRingSlots : 0u);
    if (c.enabled) {
      auto first = worker_end.pop();
      EXPECT_EQ(first->segment, 1u);
      EXPECT_TRUE(first->speech);
      EXPECT_EQ(first->samples[479], 0.1f);  // before the gate's gain
    }
  }
}

TEST(VoiceLockGate, RampsWithTheirTimeConstantsAndSnapsBackToUnity) {
  auto state = VoiceLockState::create();
  *state->enabled = true;
  state->verdict->segment = 1;
  state->verdict->store_state(SpeakerState::Foreign);
  VoiceLockGate gate(std::nullopt, state->enabled, state->verdict);
  for (int i = 0; i < 12; ++i) {  // 120 ms: 63 % of the way from 1.0 down to 0.125
    auto b = loud();
    gate.process(b);
  }
  EXPECT_NEAR(gate.gain(), 0.125f + 0.875f * std::exp(-1.0f), 2e-3);
  for (int i = 0; i < 300; ++i) {
    auto b = loud();
    gate.process(b);
  }
  state->verdict->store_state(SpeakerState::Owner);
  int blocks_until_unity = 0;
  std::vector<float> b;
  do {
    b = loud();
    gate.process(b);
    ++blocks_until_unity;
  } while (gate.gain() != 1.0f);
  // Past 0.9999 after about 45 ms of rising, exactly 1.0 from the next block on, unchanged.
  EXPECT_GE(blocks_until_unity, 5);
  EXPECT_LE(blocks_until_unity, 6);
  EXPECT_EQ(b, loud());
}

void wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(VoiceLockWorker, DrainsTheRingResetsTheVerdictAndStopsWithTheEngine) {
  test::LogCapture log;
  auto state = VoiceLockState::create();
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [feed, worker_end] = RingBuffer<VoiceBlock>::create(kVoiceRingSlots);
  std::thread worker(run_worker, state, std::move(worker_end), running);

  // Blocks left over while Voice Lock is off are taken out and dropped.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(feed.push(VoiceBlock{}));
  wait_for([&] { return feed.free_slots() == kVoiceRingSlots; });
  EXPECT_EQ(feed.free_slots(), kVoiceRingSlots);

  // Switching on, and a new voiceprint, each reset the verdict (the gate opens).
  state->verdict->store_state(SpeakerState::Foreign);
  state->model_loaded = true;
  state->enrolled = true;
  *state->enabled = true;
  wait_for([&] { return state->verdict->load_state() == SpeakerState::Unknown; });
  EXPECT_EQ(state->verdict->load_state(), SpeakerState::Unknown);
  state->verdict->store_state(SpeakerState::Foreign);
  ++state->generation;
  wait_for([&] { return state->verdict->load_state() == SpeakerState::Unknown; });
  EXPECT_EQ(state->verdict->load_state(), SpeakerState::Unknown);

  *running = false;
  worker.join();
  EXPECT_EQ(log.count("INFO nuvela_engine::voicelock: Voice Lock worker stopped"), 1u);
}

TEST(SpeechWindow, JudgesFullWindowsOfTheLatestSpeech) {
  struct Segment {
    uint32_t number;
    int blocks;
  };
  struct Case {
    std::vector<Segment> segments;
    std::vector<int> judged_at;  // running block counts at which a judgement falls due
    uint32_t last_judged_segment;
  };
  const Case cases[] = {
      // 1.5 s first, then every further second.
      {{{1, 360}}, {150, 250, 350}, 1},
      // 1.2 s not yet judged stays: the next segment completes the window after 0.3 s.
      {{{1, 120}, {2, 40}}, {150}, 2},
      // After a judgement a new segment starts from an empty window.
      {{{1, 160}, {2, 160}}, {150, 310}, 2},
  };
  for (const auto& c : cases) {
    SpeechWindow w;
    std::vector<int> judged;
    uint32_t judged_segment = 0;
    int n = 0;
    for (const auto& seg : c.segments) {
      for (int i = 0; i < seg.blocks; ++i) {
        VoiceBlock b;
        b.segment = seg.number;
        b.speech = true;
        ++n;
        if (w.take(b)) {
          judged.push_back(n);
          judged_segment = w.begin_comparison();
          EXPECT_EQ(w.samples().size(), SpeechWindow::kWindowSamples);
        }
      }
    }
    EXPECT_EQ(judged, c.judged_at);
    EXPECT_EQ(judged_segment, c.last_judged_segment);
  }
}

}  // namespace
}  // namespace nuvela::voicelock
