#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/latency.h"
#include "platform/core/log.h"

namespace nuvela::latency {
namespace {

constexpr size_t kBlock = 480;
constexpr const char* kDriftNotice = "Dérive d'horloge détectée : rééchantillonneur de sortie activé";

// Counts the log lines that carry a given text while it lives.
class LogCounter {
 public:
  explicit LogCounter(std::string text) : text_(std::move(text)) {
    log::Subscriber subscriber;
    subscriber.color = false;
    subscriber.write = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (line.find(text_) != std::string_view::npos) ++count_;
      last_ = std::string(line);
    };
    log::replace_for_tests(std::move(subscriber));
  }
  ~LogCounter() { log::replace_for_tests(std::nullopt); }
  // The notice comes from the pipeline thread's queue, written by the log's writer.
  int count() const {
    log::flush_realtime();
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string last() const {
    log::flush_realtime();
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  int count_ = 0;
  std::string last_;
};

std::vector<float> constant_block(float value) { return std::vector<float>(kBlock, value); }

TEST(OutputStage, TargetAndLimitFollowRateRingAndDeviceFrames) {
  struct Case {
    uint32_t rate;
    uint64_t capacity;
    uint64_t frames;  // 0: none reported yet
    uint64_t target, limit;
  };
  for (const Case c : {Case{48000, 12000, 0, 1200, 2640}, Case{48000, 12000, 480, 1440, 2880},
                       Case{48000, 12000, 1024, 1984, 3424}, Case{44100, 11025, 0, 1102, 2425},
                       Case{48000, 4096, 0, 1200, 2640}, Case{48000, 2000, 0, 1000, 1280},
                       Case{48000, 100, 0, 50, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " " << c.capacity << " " << c.frames);
    OutputStage stage(c.rate, c.rate / 50, c.capacity);
    if (c.frames) stage.set_device_frames(c.frames);
    EXPECT_EQ(stage.target(), c.target);
    EXPECT_EQ(stage.limit(), c.limit);
  }
  OutputStage zero_rate(0, 0, 1000);  // a rate of 0 works as 1
  std::vector<float> out;
  zero_rate.push(constant_block(0.1f), 0, 0.0, out);
  EXPECT_EQ(zero_rate.out_rate(), 1u);
}

TEST(OutputStage, EffectiveFillCountsWhatTheDeviceHasNotPlayedYet) {
  struct Case {
    double since;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case c : {Case{0.005, 100 + 240}, Case{0.0, 100 + 480}, Case{-1.0, 100 + 480},
                       Case{nan, 100 + 480}, Case{0.02, 100}, Case{1e300, 100}}) {
    SCOPED_TRACE(c.since);
    OutputStage stage(48000, 960, 12000);
    stage.set_device_frames(480);
    std::vector<float> out;
    stage.push(constant_block(0.1f), 1000, c.since, out);
    EXPECT_FALSE(stage.has_fill_ema());  // nothing has been played yet
    stage.push(constant_block(0.1f), 100, c.since, out);
    EXPECT_EQ(stage.fill_ema(), c.expected);
  }
}

TEST(OutputStage, TrimsAfterThirtyOverfullBlocksAndCrossfadesAcrossTheCut) {
  OutputStage stage(48000, 960, 12000);  // target 1200, limit 2640
  std::vector<float> out;
  float next = 1.0f;
  auto push = [&](uint64_t fill) {
    out.clear();
    return stage.push(constant_block(next++), fill, 0.0, out);
  };
  // 29 blocks over the limit and one under it: no trim.
  for (int i = 0; i < 29; ++i) EXPECT_EQ(push(3000), kBlock);
  EXPECT_EQ(push(1000), kBlock);
  EXPECT_FALSE(stage.trimming());

  for (int i = 0; i < 29; ++i) EXPECT_EQ(push(3000), kBlock);
  const float held = next;
  EXPECT_EQ(push(3000), 0u);  // the 30th is already held back
  EXPECT_TRUE(stage.trimming());
  EXPECT_EQ(push(2000), 0u);
  EXPECT_EQ(push(1441), 0u);
  EXPECT_EQ(stage.trims(), 0u);

  const float resumed = next;
  ASSERT_EQ(push(1440), kBlock);
  EXPECT_FALSE(stage.trimming());
  EXPECT_EQ(stage.trims(), 1u);
  EXPECT_EQ(stage.fill_ema(), 1440.0);
  EXPECT_EQ(stage.drift_blocks(), 0u);
  for (size_t i = 0; i < kBlock; ++i) {
    const float w = i < 96 ? (float(i) + 0.5f) / 96.0f : 1.0f;
    ASSERT_FLOAT_EQ(out[i], w * resumed + (1.0f - w) * held) << i;
  }
  EXPECT_EQ(push(1300), kBlock);
  EXPECT_EQ(out[0], next - 1);
}

TEST(OutputStage, SwitchesTheConverterOnAfter300BlocksOfLastingDriftAt48kHz) {
  LogCounter notices(kDriftNotice);
  OutputStage stage(48000, 960, 12000);
  stage.set_device_frames(480);  // target 1440
  const uint64_t fill = 1440 + 288;  // 6 ms over the target, below the limit
  std::vector<float> out;
  for (int i = 1; i <= 300; ++i) {
    out.clear();
    stage.push(constant_block(0.25f), fill, 0.01, out);
    ASSERT_EQ(out, constant_block(0.25f)) << i;  // corrected, but nothing applies it yet
  }
  EXPECT_LT(stage.correction(), 0.0);
  EXPECT_FALSE(stage.resampler().is_resampling());
  // The first reading only shows that the output plays: the count starts at the second.
  EXPECT_EQ(stage.drift_blocks(), 299u);
  EXPECT_EQ(notices.count(), 0);

  out.clear();
  stage.push(constant_block(0.25f), fill, 0.01, out);
  EXPECT_TRUE(stage.resampler().is_resampling());
  EXPECT_EQ(notices.count(), 1);
  EXPECT_NE(notices.last().find("fill=1728"), std::string::npos) << notices.last();
  EXPECT_NE(notices.last().find("target=1440"), std::string::npos) << notices.last();
  // The join: the block continues the audio, less the converter's lag.
  EXPECT_EQ(out.size(), kBlock - 128);
  for (float x : out) EXPECT_NEAR(x, 0.25f, 1e-3);
  for (int i = 0; i < 50; ++i) stage.push(constant_block(0.25f), fill, 0.01, out);
  EXPECT_EQ(notices.count(), 1);
}

TEST(OutputStage, ConvertsAndSteersFromTheFirstBlockAtOtherRates) {
  OutputStage stage(44100, 882, 11025);
  EXPECT_TRUE(stage.resampler().is_resampling());
  std::vector<float> out;
  size_t total = 0;
  for (int i = 0; i < 100; ++i) total += stage.push(constant_block(0.1f), 2000, 0.0, out);
  EXPECT_EQ(total, out.size());
  // An overfull ring: the steered converter makes slightly fewer than 441 samples per block.
  const double nominal = 100 * 441.0 - double(stage.resampler().delay());
  EXPECT_LT(double(total), nominal - 10.0);
  EXPECT_GT(double(total), nominal * (1.0 - 0.003) - 2.0);
  EXPECT_LT(stage.correction(), 0.0);
  EXPECT_EQ(stage.resampler().relative_ratio(), 1.0 + stage.correction());
}

// A source clock off by some ppm against the output device, played out in simulated time: the
// pipeline pushes a block every 10 ms of source time, the device takes its frames every period
// of its own clock.
struct DriftResult {
  uint64_t underruns = 0;
  uint64_t trims = 0;
  int notices = 0;
  double worst_late_error = 0.0;  // samples, over the last 100 s
  double final_error = 0.0;
  double correction = 0.0;
  bool resampling = false;
};

DriftResult simulate_drift(uint32_t out_rate, double source_ppm, double seconds) {
  LogCounter notices(kDriftNotice);
  const uint64_t frames = out_rate / 100;
  const uint64_t capacity = out_rate / 4;
  OutputStage stage(out_rate, out_rate / 50, capacity);
  stage.set_device_frames(frames);
  const double block_period = 0.01 / (1.0 + source_ppm * 1e-6);
  const double callback_period = double(frames) / out_rate;

  DriftResult result;
  std::vector<float> out;
  out.reserve(4096);
  uint64_t fill = 0;
  bool playing = false;
  double next_block = 0.0, next_callback = 0.0, last_callback = 0.0;
  uint64_t block_index = 0;
  while (next_block < seconds) {
    if (playing && next_callback <= next_block) {
      if (fill < frames) ++result.underruns;
      fill -= std::min(fill, frames);
      last_callback = next_callback;
      next_callback += callback_period;
      continue;
    }
    std::vector<float> block(kBlock);
    for (size_t i = 0; i < kBlock; ++i) block[i] = 0.3f * float(std::sin(0.05 * double(block_index * kBlock + i)));
    ++block_index;
    out.clear();
    const double since = playing ? next_block - last_callback : 0.0;
    stage.push(block, fill, since, out);
    fill = std::min(capacity, fill + out.size());
    // The device starts once the ring holds its target, as a stream that is primed would.
    if (!playing && fill >= stage.target()) {
      playing = true;
      next_callback = last_callback = next_block;
    }
    const double error = stage.fill_ema() - double(stage.target());
    if (next_block > seconds - 100.0) result.worst_late_error = std::max(result.worst_late_error, std::fabs(error));
    result.final_error = error;
    next_block = double(block_index) * block_period;
  }
  result.trims = stage.trims();
  result.notices = notices.count();
  result.correction = stage.correction();
  result.resampling = stage.resampler().is_resampling();
  return result;
}

TEST(OutputStage, BringsTheFillBackToTargetUnderClockDrift) {
  struct Case {
    uint32_t rate;
    double ppm;
    int notices;
  };
  for (const Case c : {Case{48000, 300.0, 1}, Case{48000, -300.0, 1}, Case{44100, 400.0, 0},
                       Case{44100, -250.0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.ppm << " ppm");
    const auto r = simulate_drift(c.rate, c.ppm, 400.0);
    EXPECT_EQ(r.notices, c.notices);
    EXPECT_TRUE(r.resampling);
    EXPECT_EQ(r.underruns, 0u);
    EXPECT_EQ(r.trims, 0u);
    EXPECT_LT(r.worst_late_error, 12.0);  // within a quarter of a millisecond
    EXPECT_LT(std::fabs(r.final_error), 2.0);
    // The converter now makes up for the drift.
    EXPECT_NEAR(r.correction, -c.ppm * 1e-6, 5e-6);
  }
}


// Microphone and output played out in simulated time, the output stream with its own priming
// rule (silence until the ring holds a callback's frames plus 20 ms, again after an underrun): a
// block is pushed every 10 ms of the microphone's clock, which runs `ppm` fast against the
// output's; the device asks for frames[j % size] frames at its j-th callback, one callback every
// `period` seconds of its own clock, starting `phase` seconds after the first push.
struct StreamRun {
  int notices = 0;
  double switch_on_s = -1.0;
  uint64_t underruns = 0;
  uint64_t trims = 0;
  double late_min_ms = 1e9, late_max_ms = -1e9;  // smoothed fill minus target, from `late_s` on
  double worst_after_switch_ms = 0.0;             // |smoothed fill minus target| after the switch-on
};

StreamRun run_stream(const std::vector<uint64_t>& frames, double period, double phase, double ppm, double seconds,
                     double late_s) {
  LogCounter notices(kDriftNotice);
  constexpr uint32_t kOutRate = 48000;
  const uint64_t prefill = kOutRate / 50;
  OutputStage stage(kOutRate, kOutRate / 50, kOutRate / 4);
  std::vector<float> out;
  out.reserve(4096);
  const std::vector<float> block = constant_block(0.1f);
  const double block_period = 0.01 / (1.0 + ppm * 1e-6);
  StreamRun run;
  uint64_t fill = 0, device_frames = 0;
  bool primed = false;
  double last_callback = 0.0;
  size_t j = 0;
  for (size_t k = 0;; ++k) {
    const double now = double(k) * block_period;
    if (now >= seconds) break;
    for (double next = phase + double(j) * period; next <= now; next = phase + double(++j) * period) {
      device_frames = frames[j % frames.size()];
      last_callback = next;
      if (!primed && fill >= device_frames + prefill) primed = true;
      if (!primed) continue;
      if (fill < device_frames) {
        primed = false;
        ++run.underruns;
      }
      fill -= std::min(fill, device_frames);
    }
    if (device_frames != 0 && device_frames != stage.device_frames()) stage.set_device_frames(device_frames);
    out.clear();
    const bool was_resampling = stage.resampler().is_resampling();
    stage.push(block, fill, now - last_callback, out);
    fill += out.size();
    if (!was_resampling && stage.resampler().is_resampling()) run.switch_on_s = now;
    const double error_ms = (stage.fill_ema() - double(stage.target())) * 1000.0 / kOutRate;
    if (run.switch_on_s >= 0.0) run.worst_after_switch_ms = std::max(run.worst_after_switch_ms, std::fabs(error_ms));
    if (now >= late_s) {
      run.late_min_ms = std::min(run.late_min_ms, error_ms);
      run.late_max_ms = std::max(run.late_max_ms, error_ms);
    }
  }
  run.trims = stage.trims();
  run.notices = notices.count();
  return run;
}

// One clock: the converter must never switch on, whatever the phase between the pipeline's
// blocks and the output's 5 ms callbacks, from the start-up on. Steady 10 ms callbacks leave the
// fill more than 5 ms under target at many phases, and callbacks whose size wanders (as the sound
// server's requests did when each was answered in one callback) move the target itself: both
// switch the converter on although nothing drifts.
TEST(OutputStage, OneClockNeverSwitchesTheConverterOnWithFiveMillisecondCallbacks) {
  int ten_ms = 0, wandering = 0;
  for (double phase_ms = 0.0; phase_ms < 10.0; phase_ms += 0.25) {
    SCOPED_TRACE(phase_ms);
    const StreamRun run = run_stream({240}, 0.005, phase_ms * 1e-3, 0.0, 600.0, 10.0);
    EXPECT_EQ(run.notices, 0);
    EXPECT_EQ(run.underruns, 0u);
    EXPECT_EQ(run.trims, 0u);
    // The fill stays where priming put it, within the 5 ms the drift rule allows.
    EXPECT_GT(run.late_min_ms, -5.0);
    EXPECT_LT(run.late_max_ms, 5.0);
    EXPECT_LT(run.late_max_ms - run.late_min_ms, 0.5);
    if (std::fmod(phase_ms, 1.0) == 0.0) {
      ten_ms += run_stream({480}, 0.01, phase_ms * 1e-3, 0.0, 20.0, 20.0).notices;
      wandering += run_stream({480, 480, 1, 479, 984, 480}, 0.01, phase_ms * 1e-3, 0.0, 20.0, 20.0).notices;
    }
  }
  EXPECT_GE(ten_ms, 3);
  EXPECT_GE(wandering, 3);
}

// A microphone 300 ppm off: the converter switches on once, within the first minute, and from
// then on holds the fill: the smoothed fill never strays further than the switch-on's own step
// (the converter's lag leaves the ring) and settles on the target, without underruns or trims.
TEST(OutputStage, DriftingMicrophoneSwitchesTheConverterOnAndHoldsTheFillFlat) {
  for (const double ppm : {300.0, -300.0}) {
    for (const double phase_ms : {0.3, 3.1}) {
      SCOPED_TRACE(::testing::Message() << ppm << " ppm, phase " << phase_ms << " ms");
      const StreamRun run = run_stream({240}, 0.005, phase_ms * 1e-3, ppm, 420.0, 300.0);
      EXPECT_EQ(run.notices, 1);
      EXPECT_GT(run.switch_on_s, 3.0);
      EXPECT_LT(run.switch_on_s, 60.0);
      EXPECT_EQ(run.underruns, 0u);
      EXPECT_EQ(run.trims, 0u);
      EXPECT_LT(run.worst_after_switch_ms, 9.0);
      EXPECT_GT(run.late_min_ms, -0.5);
      EXPECT_LT(run.late_max_ms, 0.5);
    }
  }
}

}  // namespace
}  // namespace nuvela::latency
