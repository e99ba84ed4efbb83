#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/src/processing/adaptive.h"
#include "engine/src/processing/agc.h"
#include "engine/src/processing/limiter.h"

namespace nuvela::processing {
namespace {

constexpr size_t kBlock = 480;

// Blocks of a continuous 1 kHz sine; a 1 kHz sine of amplitude A measures 20 log10(A) - 3.01 dB
// of K-weighted loudness.
class Sine {
 public:
  explicit Sine(float amplitude) : amplitude_(amplitude) {}
  std::vector<float> block() {
    std::vector<float> b(kBlock);
    for (float& x : b) x = amplitude_ * float(std::sin(2.0 * std::numbers::pi * 1000.0 * double(n_++) / 48000.0));
    return b;
  }

 private:
  float amplitude_;
  uint64_t n_ = 0;
};

double sine_loudness_db(double amplitude) { return 20.0 * std::log10(amplitude) - 3.0103; }

TEST(Agc, SilenceLeavesTheGateClosedAndTheGainAtZero) {
  Agc agc;
  for (int i = 0; i < 60; ++i) {
    std::vector<float> block(kBlock, 0.0f);
    agc.process(block);
    EXPECT_FALSE(agc.gate_open());
  }
  EXPECT_EQ(agc.gain_db(), 0.0f);
}

TEST(Agc, SettlesOnTheTargetWithinTheGainBounds) {
  struct Case {
    float amplitude;
    double expected_gain_db;
    bool converged;  // held at the floor, the gain never gets within 1 dB of its wish
  };
  // Wanted gains of +5 and -11 dB are reached; +23 stops at the 20 dB maximum, -16 at -12 dB.
  for (const Case c : {Case{0.0794f, -20.0 - sine_loudness_db(0.0794), true},
                       Case{0.5f, -20.0 - sine_loudness_db(0.5), true}, Case{0.01f, 20.0, true},
                       Case{0.9f, -12.0, false}}) {
    SCOPED_TRACE(c.amplitude);
    Agc agc;
    Sine sine(c.amplitude);
    for (int i = 0; i < 600; ++i) {
      auto block = sine.block();
      agc.process(block);
    }
    EXPECT_NEAR(agc.gain_db(), c.expected_gain_db, 0.1);
    EXPECT_EQ(agc.converged(), c.converged);
  }
}

TEST(Agc, StepsUpByAtMostPointTwelveThenPointZeroThreeOnceConverged) {
  Agc agc;
  Sine sine(0.0794f);  // about 5 dB below the target
  std::vector<float> gains;
  for (int i = 0; i < 120; ++i) {
    auto block = sine.block();
    agc.process(block);
    gains.push_back(agc.gain_db());
  }
  // Nothing moves before the 20th block of the window.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(gains[i], 0.0f) << i;
  EXPECT_NEAR(gains[19], 0.12f, 1e-6);
  bool converged_seen = false;
  for (int i = 20; i < 120; ++i) {
    const float step = gains[i] - gains[i - 1];
    if (!converged_seen && step < 0.119f) converged_seen = true;
    if (converged_seen) {
      EXPECT_LE(step, 0.03f + 1e-5f) << i;
    } else {
      EXPECT_NEAR(step, 0.12f, 1e-5) << i;
    }
  }
  EXPECT_TRUE(converged_seen);
}

TEST(Agc, QuietBlocksDoNotMoveTheGain) {
  {
    // A block 20 dB under the window's loudness fails the relative gate.
    Agc agc;
    Sine loud(0.3f);
    for (int i = 0; i < 30; ++i) {
      auto block = loud.block();
      agc.process(block);
    }
    const float before = agc.gain_db();
    Sine quiet(0.03f);
    auto block = quiet.block();
    agc.process(block);
    EXPECT_FALSE(agc.gate_open());
    EXPECT_EQ(agc.gain_db(), before);
  }
  {
    // A window at -57 dB is below the absolute gate.
    Agc agc;
    Sine faint(0.002f);
    for (int i = 0; i < 100; ++i) {
      auto block = faint.block();
      agc.process(block);
      EXPECT_FALSE(agc.gate_open());
    }
    EXPECT_EQ(agc.gain_db(), 0.0f);
  }
}

TEST(Agc, SeedClampsToTheMaximumAndAppliesWithoutARamp) {
  Agc agc;
  agc.seed_gain(30.0f);
  EXPECT_EQ(agc.gain_db(), 20.0f);
  EXPECT_TRUE(agc.converged());
  std::vector<float> block(kBlock, 0.01f);
  agc.process(block);
  for (float x : block) EXPECT_NEAR(x, 0.1f, 1e-7);
  agc.seed_gain(-40.0f);
  EXPECT_EQ(agc.gain_db(), -12.0f);
}

std::vector<float> run_limiter(Limiter& limiter, std::vector<float> signal) {
  for (size_t i = 0; i < signal.size(); i += kBlock) {
    const size_t n = std::min(kBlock, signal.size() - i);
    limiter.process(std::span<float>(signal.data() + i, n));
  }
  return signal;
}

TEST(Limiter, PassesQuietSignalsDelayedBy72Samples) {
  Limiter limiter;
  std::vector<float> in(4800);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.95f * float(std::sin(0.01 * double(i) + 0.3));
  const auto out = run_limiter(limiter, in);
  for (size_t i = 0; i < 72; ++i) EXPECT_EQ(out[i], 0.0f);
  for (size_t i = 72; i < out.size(); ++i) ASSERT_EQ(out[i], in[i - 72]) << i;
  EXPECT_EQ(limiter.gain(), 1.0f);
}

TEST(Limiter, KeepsEverySampleWithinTheThreshold) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  for (float threshold : {0.95f, 0.5f, 0.0f}) {
    SCOPED_TRACE(threshold);
    Limiter limiter;
    limiter.set_threshold(threshold);
    std::vector<float> in(9600);
    for (float& x : in) x = dist(rng);
    for (float y : run_limiter(limiter, in)) ASSERT_LE(std::fabs(y), threshold);
  }
}

TEST(Limiter, PullsTheGainDownAheadOfAPeakAndReleasesSlowly) {
  Limiter limiter;
  const size_t peak = 2000;
  std::vector<float> in(peak + 72 + 3 * 3840, 0.5f);
  in[peak] = 1.0f;
  const auto out = run_limiter(limiter, in);
  const size_t at = peak + 72;  // where the peak leaves the delay line
  EXPECT_LE(out[at], 0.95f);
  EXPECT_GT(out[at], 0.94f);
  // Gain falls smoothly over the look-ahead before the peak...
  EXPECT_EQ(out[at - 73], 0.5f);
  for (size_t i = at - 72; i < at; ++i) {
    EXPECT_LE(out[i], out[i - 1]) << i;
    EXPECT_LT(out[i - 1] - out[i], 0.002f) << i;
  }
  EXPECT_LT(out[at - 1], 0.5f * 0.96f);
  // ...and comes back with the 80 ms release: about 1/e of the dip is left after 3840 samples.
  const float dip = 1.0f - out[at + 1] / 0.5f;
  const float left = 1.0f - out[at + 1 + 3840] / 0.5f;
  EXPECT_NEAR(left / dip, std::exp(-1.0f), 0.02f);
  EXPECT_GT(out.back() / 0.5f, 0.997f);
}

TEST(AdaptiveStrength, MapsTheNoiseFloorToALimit) {
  {
    // Digital silence: floor -138 dB, the limit heads for 6 dB and stays on.
    AdaptiveStrength adaptive;
    auto first = adaptive.step(0.0f);
    EXPECT_TRUE(first.on);
    EXPECT_NEAR(first.db, 11.88f, 1e-5);
    for (int i = 0; i < 500; ++i) EXPECT_TRUE(adaptive.step(0.0f).on);
    EXPECT_NEAR(adaptive.limit_db(), 6.0f, 0.01f);
    EXPECT_NEAR(*adaptive.noise_floor_db(), -138.24f, 0.01f);
  }
  {
    // Steady noise at -30 dB: the limit climbs towards 40 dB and is off after about 2 s.
    AdaptiveStrength adaptive;
    const float rms = std::sqrt(0.001f);
    int off_at = -1;
    for (int i = 1; i <= 400 && off_at < 0; ++i)
      if (!adaptive.step(rms).on) off_at = i;
    EXPECT_GE(off_at, 195);
    EXPECT_LE(off_at, 205);
    EXPECT_NEAR(*adaptive.noise_floor_db(), 10.0f * std::log10(1.5e-3f), 0.01f);
  }
  EXPECT_FALSE(AdaptiveStrength().noise_floor_db().has_value());
}

TEST(AdaptiveStrength, FloorIsTheMinimumOverNineStretchesOf25Blocks) {
  const float quiet = 1e-4f, loud = 0.1f;  // powers 1e-8 and 1e-2
  {
    // A burst shorter than a stretch between quiet blocks leaves the floor where it was.
    AdaptiveStrength adaptive;
    for (int i = 0; i < 100; ++i) adaptive.step(quiet);
    for (int i = 0; i < 20; ++i) adaptive.step(loud);
    for (int i = 0; i < 100; ++i) adaptive.step(quiet);
    EXPECT_NEAR(*adaptive.noise_floor_db(), 10.0f * std::log10(1.5e-8f), 0.01f);
  }
  {
    // 25 quiet blocks, then loud ones: the quiet stretch fills slot 0 at the 25th call and is
    // overwritten by the ninth stretch after it, at call 225.
    AdaptiveStrength adaptive;
    for (int i = 1; i <= 25; ++i) adaptive.step(quiet);
    for (int i = 26; i <= 224; ++i) adaptive.step(loud);
    EXPECT_NEAR(*adaptive.noise_floor_db(), 10.0f * std::log10(1.5e-8f), 0.01f);
    adaptive.step(loud);
    EXPECT_GT(*adaptive.noise_floor_db(), -25.0f);
  }
}

}  // namespace
}  // namespace nuvela::processing
