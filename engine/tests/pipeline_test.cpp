/*
 * Drives the pipeline loop by hand, one pass at a time, through real ring buffers, so results can
 * be checked to the sample. A Rig builds the shared records and both rings; the test writes to
 * mic, calls run_pass and reads what reached speakers. The loop gets a copy of the context that
 * points to the same atomics and counters, so a test can flip a switch or read a metric while the
 * loop lives. The last test runs the pipeline on a real thread, which it stops by clearing
 * running.
 */
#include "engine/src/pipeline.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "engine/src/voicelock/state.h"
#include "engine/tests/log_capture.h"

namespace nuvela::pipeline {
namespace {

// Leaves the samples untouched, so output can be compared with input exactly. The latency is
// reported but not applied: 1440 changes the latency estimate and shifts no audio.
class PassThroughDenoiser : public denoise::Denoiser {
 public:
  explicit PassThroughDenoiser(uint64_t latency = 0) : latency_(latency) {}
  void process(std::span<float>) override {}
  void reset() override {}
  uint64_t latency_samples() const override { return latency_; }
  bool set_attenuation_limit(bool, float) override { return true; }

 private:
  uint64_t latency_;
};

// The context's shared records (the gate, move-only, is left out).
PipelineContext shared_part(const PipelineContext& c) {
  // The pointers are copied, not what they point to, so a store through the rig's ctx reaches the
  // loop. The two rates are plain values and must be set before the loop is made.
  PipelineContext out;
  out.quality = c.quality;
  out.metrics = c.metrics;
  out.strength = c.strength;
  out.enabled = c.enabled;
  out.running = c.running;
  out.pipeline_config = c.pipeline_config;
  out.config_changed = c.config_changed;
  out.agc_gain_memory = c.agc_gain_memory;
  out.health = c.health;
  out.input_rate = c.input_rate;
  out.output_rate = c.output_rate;
  return out;
}

// The shared records a pipeline thread gets from its engine, and the two rings around it.
struct Rig {
  // At 48 kHz the default rings hold 100 ms of input and 250 ms of output. A test that queues more
  // must ask for larger ones.
  explicit Rig(uint64_t input_capacity = 4800, uint64_t output_capacity = 12000, bool enabled = false) {
    auto in = RingBuffer<float>::create(input_capacity);
    auto out = RingBuffer<float>::create(output_capacity);
    mic.emplace(std::move(in.first));
    pipeline_input.emplace(std::move(in.second));
    pipeline_output.emplace(std::move(out.first));
    speakers.emplace(std::move(out.second));
    ctx.quality = QualityStats::create();
    ctx.metrics = Metrics::create();
    ctx.strength = std::make_shared<std::atomic<uint8_t>>(3);
    ctx.enabled = std::make_shared<std::atomic<bool>>(enabled);
    ctx.running = std::make_shared<std::atomic<bool>>(true);
    ctx.pipeline_config = std::make_shared<SharedPipelineConfig>();
    ctx.config_changed = std::make_shared<std::atomic<bool>>(false);
    ctx.agc_gain_memory = std::make_shared<std::atomic<int32_t>>(kNoGainMemory);
    // Starts the health clock ten seconds in the past. Input stamps count milliseconds from there,
    // so a real stamp is at least 10000 and cannot be mistaken for a field left at zero.
    ctx.health = std::make_shared<Health>(now() - std::chrono::seconds(10));
    ctx.input_rate = 48000;
    ctx.output_rate = 48000;
  }

  // Moves the pipeline's ends of both rings into the loop, so it can be called once per rig. mic,
  // speakers and ctx stay behind for the test.
  PipelineLoop make_loop(uint64_t denoiser_latency = 0) {
    return PipelineLoop(std::move(*pipeline_input), std::move(*pipeline_output),
                        std::make_unique<PassThroughDenoiser>(denoiser_latency), shared_part(ctx));
  }

  // Writes a ramp, so a sample's value tells its place and a lost or shifted one shows. A failed
  // ASSERT here leaves only this helper, and the test goes on.
  void speak(size_t n, float first_value = 0.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first_value);
    ASSERT_TRUE(mic->write(v));
  }
  void silence(size_t n) { ASSERT_TRUE(mic->write(std::vector<float>(n, 0.0f))); }
  // Empties the output ring. Its content can wrap round the end of the storage, hence two
  // stretches joined in order. They are copied before advance gives the slots back to the writer.
  std::vector<float> played() {
    const uint64_t n = speakers->available();
    auto s = speakers->read_stretches(n);
    std::vector<float> out(s.first.begin(), s.first.end());
    out.insert(out.end(), s.second.begin(), s.second.end());
    speakers->advance(n);
    return out;
  }

  PipelineContext ctx;
  std::optional<RingProducer<float>> mic;
  std::optional<RingConsumer<float>> pipeline_input;
  std::optional<RingProducer<float>> pipeline_output;
  std::optional<RingConsumer<float>> speakers;
};

TEST(PipelineLoop, MovesBlocksUnchangedWhileProcessingIsOff) {
  test::LogCapture log;
  Rig rig;
  auto quality = rig.ctx.quality;
  PipelineLoop loop = rig.make_loop();
  EXPECT_EQ(log.count("Pipeline rates in_rate=48000 out_rate=48000 input_resampled=false "
                      "output_resampled=false"),
            1u);

  rig.speak(1000, 1.0f);
  EXPECT_EQ(loop.run_pass(), PipelineLoop::Pass::Block);
  EXPECT_EQ(loop.run_pass(), PipelineLoop::Pass::Block);
  EXPECT_EQ(loop.run_pass(), PipelineLoop::Pass::Idle);  // 40 samples wait for more
  EXPECT_EQ(loop.backlog_size(), 40u);

  std::vector<float> expected(960);
  std::iota(expected.begin(), expected.end(), 1.0f);
  EXPECT_EQ(rig.played(), expected);

  // The block was stamped and measured; processing off rates no speech and stores no gain.
  EXPECT_GE(rig.ctx.health->last_input_ms, 10000u);
  const MetricsValues m = rig.ctx.metrics->snapshot();
  // The RMS of 1 to 480 is about 278 and that of 481 to 960 about 734, so a level above 500 needs
  // the second block.
  EXPECT_GT(m.input_level_rms, 500.0f);
  EXPECT_EQ(m.input_level_rms, m.output_level_rms);
  EXPECT_EQ(m.dropped_frames + m.input_overruns, 0u);
  EXPECT_EQ(quality->blocks, 2u);
  EXPECT_EQ(quality->clip_blocks, 2u);  // samples far above 0.99
  EXPECT_EQ(quality->rated_blocks, 0u);
  EXPECT_EQ(*rig.ctx.agc_gain_memory, kNoGainMemory);
}

// The gate and the quality's speech flag follow the processing switch, block by block.
TEST(PipelineLoop, VoiceLockGateAndSpeechRatingOnlyWhileProcessingIsOn) {
  Rig rig;
  auto voicelock = voicelock::VoiceLockState::create();
  *voicelock->enabled = true;
  // No worker runs here: blocks the gate passes on stay in the ring, and worker_end counts them.
  auto [feed, worker_end] = RingBuffer<voicelock::VoiceBlock>::create(voicelock::kVoiceRingSlots);
  PipelineContext ctx = shared_part(rig.ctx);
  ctx.voicelock_gate.emplace(voicelock::VoiceLockGate::for_state(*voicelock, std::move(feed)));
  PipelineLoop loop(std::move(*rig.pipeline_input), std::move(*rig.pipeline_output),
                    std::make_unique<PassThroughDenoiser>(), std::move(ctx));
  // Three of the five blocks are processed, hence the 3 expected below. Changing the switch
  // between passes shows that the loop reads it afresh for each block.
  for (bool processing : {false, true, true, false, true}) {
    rig.ctx.enabled->store(processing);
    rig.silence(480);
    ASSERT_EQ(loop.run_pass(), PipelineLoop::Pass::Block);
  }
  EXPECT_EQ(worker_end.available(), 3u);
  EXPECT_EQ(rig.ctx.quality->blocks, 5u);
  EXPECT_EQ(rig.ctx.quality->rated_blocks, 3u);
  EXPECT_EQ(rig.ctx.quality->speech_flag_blocks, 0u);  // silence never opens the AGC's gate
}

TEST(PipelineLoop, BacklogIsCutToTheNewest4800Samples) {
  struct Case {
    size_t waiting;
    bool block;
    size_t backlog_after;
    // Counts cuts, not samples: dropping 1200 at once adds one.
    uint64_t drops;
    float first_sample_played;
  };
  const Case cases[] = {
      {479, false, 479, 0, 0},
      {480, true, 0, 0, 0},
      {4800, true, 4320, 0, 0},
      {6000, true, 4320, 1, 1200},  // the oldest 1200 go
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waiting);
    // The ring must hold all 6000 samples of the last case, so that the loop makes the cut.
    // Samples 0 to 1199 go, 4800 are kept, one block of 480 is played from 1200 on and 4320
    // remain.
    Rig rig(8192);
    PipelineLoop loop = rig.make_loop();
    rig.speak(c.waiting);
    EXPECT_EQ(loop.run_pass() == PipelineLoop::Pass::Block, c.block);
    EXPECT_EQ(loop.backlog_size(), c.backlog_after);
    EXPECT_EQ(rig.ctx.metrics->dropped_frames, c.drops);
    EXPECT_EQ(rig.ctx.metrics->input_overruns, c.drops);
    auto out = rig.played();
    if (c.block) {
      ASSERT_EQ(out.size(), 480u);
      EXPECT_EQ(out[0], c.first_sample_played);
    }
  }
}

TEST(PipelineLoop, OutputThatDoesNotFitIsDroppedAndCounted) {
  Rig rig(4800, 4096);
  PipelineLoop loop = rig.make_loop();
  // Nobody plays: eight blocks fill 3840 of the 4096 slots.
  rig.speak(8 * 480);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(loop.run_pass(), PipelineLoop::Pass::Block);
  EXPECT_EQ(rig.speakers->available(), 3840u);
  EXPECT_EQ(rig.ctx.metrics->dropped_frames, 0u);
  rig.speak(480);
  loop.run_pass();  // 256 fit, 224 are lost
  EXPECT_EQ(rig.speakers->available(), 4096u);
  // A block that fits only in part counts once. input_overruns stays at 0, unlike after a cut
  // backlog, where both counters go up.
  EXPECT_EQ(rig.ctx.metrics->dropped_frames, 1u);
  EXPECT_EQ(rig.ctx.metrics->input_overruns, 0u);
}

TEST(PipelineLoop, ConfigurationReloadNeverWaitsAndIsNeverLost) {
  Rig rig;
  PipelineConfig first;
  first.limiter_threshold = 0.5f;
  rig.ctx.pipeline_config->value = first;
  rig.ctx.config_changed->store(true);  // raised before the start: loaded at start and again later
  PipelineLoop loop = rig.make_loop();
  EXPECT_EQ(loop.chain().limiter().threshold(), 0.5f);

  PipelineConfig second;
  second.limiter_threshold = 0.25f;
  {
    // The thread that holds the lock also runs the pass, so a loop that waited for it would never
    // return.
    std::lock_guard held(rig.ctx.pipeline_config->mutex);  // another thread holds the lock
    rig.ctx.pipeline_config->value = second;
    rig.speak(480);
    loop.run_pass();
    EXPECT_TRUE(rig.ctx.config_changed->load());  // raised again for a later block
    EXPECT_EQ(loop.chain().limiter().threshold(), 0.5f);
  }
  // The lock is free now, and the flag still up from the last pass brings in the second
  // configuration without a new store.
  rig.speak(480);
  loop.run_pass();
  EXPECT_FALSE(rig.ctx.config_changed->load());
  EXPECT_EQ(loop.chain().limiter().threshold(), 0.25f);
}

TEST(PipelineLoop, AgcGainIsResumedAndRememberedEveryHundredBlocks) {
  struct Case {
    bool enabled;
    // In thousandths of a dB: 5250 seeds a gain of 5.25 dB, and kNoGainMemory seeds 0 dB.
    int32_t memory_before;
    float seeded_gain_db;
    int32_t memory_after_150_blocks;
  };
  const Case cases[] = {
      {true, kNoGainMemory, 0.0f, 0},
      {true, 5250, 5.25f, 5250},
      {false, 5250, 5.25f, 5250},
      {false, kNoGainMemory, 0.0f, kNoGainMemory},  // processing off stores nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory_before);
    Rig rig(8192, 120000, c.enabled);
    rig.ctx.agc_gain_memory->store(c.memory_before);
    PipelineLoop loop = rig.make_loop();
    EXPECT_EQ(loop.chain().agc().gain_db(), c.seeded_gain_db);
    // 150 passes cross the hundred-block mark once. Input is fed a block at a time because 72000
    // samples would not fit the ring.
    for (int i = 0; i < 150; ++i) {
      rig.silence(480);  // silence leaves the AGC's gain where it is
      ASSERT_EQ(loop.run_pass(), PipelineLoop::Pass::Block);
      rig.played();
    }
    EXPECT_EQ(loop.block_counter(), 150u);
    EXPECT_EQ(*rig.ctx.agc_gain_memory, c.memory_after_150_blocks);
  }
}

TEST(PipelineLoop, LatencyEstimateStartsAtTheFirstMeasurementThenSmooths) {
  Rig rig;
  rig.ctx.health->input_latency_us = 3000;
  rig.ctx.health->output_latency_us = 5000;
  PipelineLoop loop = rig.make_loop();
  rig.speak(960);
  loop.run_pass();
  // 3 ms capture + 5 ms playback + 480 waiting at 48 kHz = 18 ms.
  EXPECT_FLOAT_EQ(loop.latency_estimate_ms(), 18.0f);
  EXPECT_EQ(rig.ctx.metrics->estimated_latency_us, 18000u);
  rig.ctx.health->input_latency_us = 23000;  // 20 ms more: the estimate moves 5 % of the way
  // Again leaves 480 waiting, so only the capture latency has changed. The measurement is now 23 +
  // 5 + 10 = 38 ms, and 18 + 0.05 * 20 gives 19 ms.
  rig.speak(480);
  loop.run_pass();
  EXPECT_NEAR(loop.latency_estimate_ms(), 19.0f, 0.02f);
}

// The denoiser's and the limiter's delays count only while they are in the path.
TEST(PipelineLoop, LatencyEstimateCountsTheStagesOnlyWhileProcessing) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    Rig rig(4800, 12000, enabled);
    rig.ctx.health->input_latency_us = 3000;
    rig.ctx.health->output_latency_us = 5000;
    // At 48 kHz 1440 samples are 30 ms and 72 are 1.5 ms, so processing adds 31.5 ms to the 18 ms.
    PipelineLoop loop = rig.make_loop(1440);
    rig.speak(960);
    loop.run_pass();
    // 3 + 5 + 480 waiting, plus 1440 of the denoiser and 72 of the limiter's look-ahead.
    EXPECT_FLOAT_EQ(loop.latency_estimate_ms(), enabled ? 49.5f : 18.0f);
  }
}

TEST(PipelineLoop, QualityDelayFollowsTheDenoiserAndRateZeroCountsAsOne) {
  Rig rig;
  EXPECT_EQ(rig.make_loop(1440).quality_tap()->delay(), 3u);

  test::LogCapture log;
  Rig zero;
  zero.ctx.input_rate = 0;
  zero.ctx.output_rate = 0;
  zero.ctx.quality = nullptr;  // the receive pipeline has none
  PipelineLoop loop = zero.make_loop();
  EXPECT_FALSE(loop.quality_tap().has_value());
  EXPECT_EQ(log.count("Pipeline rates in_rate=1 out_rate=1"), 1u);
  EXPECT_LE(loop.backlog_room(), size_t(1) << 20);
  zero.speak(480);
  EXPECT_EQ(loop.run_pass(), PipelineLoop::Pass::Block);
}

TEST(PipelineThread, RunsUntilRunningIsClearedAndStampsHealth) {
  test::LogCapture log;
  Rig rig;
  auto running = rig.ctx.running;
  auto health = rig.ctx.health;
  auto metrics = rig.ctx.metrics;
  std::thread t(run, std::move(*rig.pipeline_input), std::move(*rig.pipeline_output),
                std::make_unique<PassThroughDenoiser>(), shared_part(rig.ctx));
  rig.speak(4800);
  std::vector<float> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < 4800 && std::chrono::steady_clock::now() < deadline) {
    auto more = rig.played();
    got.insert(got.end(), more.begin(), more.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  running->store(false);
  // Joined before the first ASSERT of this test: returning with t still joinable would end the
  // whole program through std::terminate.
  t.join();
  ASSERT_EQ(got.size(), 4800u);
  EXPECT_EQ(got[4799], 4799.0f);
  EXPECT_GE(health->last_input_ms, 10000u);
  EXPECT_EQ(log.count("INFO nuvela_engine::pipeline: Pipeline thread started"), 1u);
  EXPECT_EQ(log.count("INFO nuvela_engine::pipeline: Pipeline thread stopped"), 1u);
  // Where real-time scheduling is refused the thread says so and goes on.
  EXPECT_LE(log.count("WARN nuvela_engine::pipeline: Could not set real-time thread priority: "
                      "Failed to set thread priority"),
            1u);
}

}  // namespace
}  // namespace nuvela::pipeline
