#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/src/chain.h"
#include "engine/tests/delay_denoiser.h"

namespace nuvela::chain {
namespace {

using testing::DelayDenoiser;
using LimitCall = DelayDenoiser::LimitCall;

std::unique_ptr<denoise::Denoiser> delay_denoiser(uint64_t latency, bool native = true,
                                                  float scale = 1.0f,
                                                  std::vector<LimitCall>* calls = nullptr) {
  return std::make_unique<DelayDenoiser>(latency, native, scale, calls);
}

// The two amplitudes add up to at most 0.4, and the samples are the same on every run.
std::vector<float> test_signal(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = 0.3f * float(std::sin(0.07 * double(i))) + 0.1f * float(std::sin(0.9 * double(i)));
  return s;
}

// Compares the coefficients and leaves out the filter history, which differs between a used filter
// and a fresh one.
void expect_same_coefficients(const processing::Biquad& a, const processing::Biquad& b,
                              float tolerance) {
  EXPECT_NEAR(a.b0, b.b0, tolerance);
  EXPECT_NEAR(a.b1, b.b1, tolerance);
  EXPECT_NEAR(a.b2, b.b2, tolerance);
  EXPECT_NEAR(a.a1, b.a1, tolerance);
  EXPECT_NEAR(a.a2, b.a2, tolerance);
}

TEST(ProcessingChain, HighpassIsRedesignedOnlyWhenTheCutoffMovesMoreThanATenthOfAHertz) {
  ProcessingChain chain(delay_denoiser(0));
  // This is a copy, so it keeps the built-in coefficients after the chain redesigns its own
  // filter.
  const processing::Biquad initial = chain.highpass();
  std::vector<float> block = test_signal(kBlock);
  chain.process(block, false, 0.0f);
  // The history has to be nonzero here, or the checks below could not tell a kept state from a
  // cleared one.
  ASSERT_NE(chain.highpass().y1, 0.0f);

  PipelineConfig config;
  // The move is 0.05 Hz, so the old cutoff stays. The next one, 80.2, is measured from the 80.0
  // still in use and moves 0.2 Hz, which is enough.
  config.highpass_cutoff = 80.05f;
  chain.apply_config(config);
  EXPECT_EQ(chain.highpass_cutoff(), 80.0f);
  EXPECT_NE(chain.highpass().y1, 0.0f);  // state kept

  config.highpass_cutoff = 80.2f;
  chain.apply_config(config);
  EXPECT_EQ(chain.highpass_cutoff(), 80.2f);
  // A redesign also clears the filter history, whereas the skipped one above left it running.
  EXPECT_EQ(chain.highpass().y1, 0.0f);
  EXPECT_EQ(chain.highpass().x1, 0.0f);
  EXPECT_NE(chain.highpass().a1, initial.a1);

  // The design rule gives back the built-in 80 Hz coefficients.
  config.highpass_cutoff = 80.0f;
  chain.apply_config(config);
  // Floats between 1 and 2 lie about 1.2e-7 apart, so this tolerance leaves room for one rounding
  // step there.
  expect_same_coefficients(chain.highpass(), initial, 2e-7f);

  // NaN must not replace the cutoff, so the 80 Hz from the previous call remains.
  config.highpass_cutoff = std::numeric_limits<float>::quiet_NaN();
  chain.apply_config(config);
  EXPECT_EQ(chain.highpass_cutoff(), 80.0f);
}

TEST(ProcessingChain, ConfigSetsAgcBoundsAndOnlyUsableLimiterThresholds) {
  struct Case {
    float threshold;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN, infinite and negative thresholds all leave 0.95 in force, while zero counts as usable.
  // Negative zero compares equal to zero, so its sign does not matter to the check.
  for (const Case c : {Case{0.8f, 0.8f}, Case{nan, 0.95f}, Case{inf, 0.95f}, Case{-inf, 0.95f},
                       Case{-0.5f, 0.95f}, Case{0.0f, 0.0f}, Case{-0.0f, 0.0f}}) {
    SCOPED_TRACE(c.threshold);
    // Each case gets a new chain, so a 0.95 cannot be left over from an earlier case.
    ProcessingChain chain(delay_denoiser(0));
    PipelineConfig config;
    config.limiter_threshold = c.threshold;
    chain.apply_config(config);
    EXPECT_EQ(chain.limiter().threshold(), c.expected);
  }

  struct AgcCase {
    float target_rms, max_gain;
    float target_db, max_gain_db;
  };
  // Linear settings become decibels as 20 * log10(x): 0.1 gives -20 and 4 gives 12.0412. A zero or
  // NaN target ends at the -80 dB floor. A maximum gain of 0.5 would be about -6 dB but is raised
  // to 0 dB, and NaN ends there too.
  for (const AgcCase c : {AgcCase{0.1f, 10.0f, -20.0f, 20.0f}, AgcCase{0.0f, 0.5f, -80.0f, 0.0f},
                          AgcCase{nan, nan, -80.0f, 0.0f}, AgcCase{0.05f, 4.0f, -26.0206f, 12.0412f}}) {
    ProcessingChain chain(delay_denoiser(0));
    // In two of the cases 5 dB lies above the new 0 dB maximum, so the last check also shows that
    // applying a config does not clamp the running gain.
    chain.agc().seed_gain(5.0f);
    PipelineConfig config;
    config.agc_target_rms = c.target_rms;
    config.agc_max_gain = c.max_gain;
    chain.apply_config(config);
    EXPECT_NEAR(chain.agc().target_db(), c.target_db, 1e-4);
    EXPECT_NEAR(chain.agc().max_gain_db(), c.max_gain_db, 1e-4);
    EXPECT_EQ(chain.agc().gain_db(), 5.0f);  // the running gain is left alone
  }
}

TEST(ProcessingChain, TellsTheDenoiserItsLimitOnlyWhenItChanges) {
  struct Case {
    std::vector<LimitCall> blocks;
    size_t calls;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The first block always reports its limit. While the limit is off, a new dB value is no change,
  // so the first case makes one call. Switching off and on again reports each time, even at the
  // same 6 dB. NaN never equals itself, so a repeated NaN counts as a change on both blocks.
  const std::vector<Case> cases = {
      {{{false, 6.0f}, {false, 12.0f}}, 1},
      {{{true, 6.0f}, {true, 6.0f}, {true, 12.0f}}, 2},
      {{{true, 6.0f}, {false, 6.0f}, {true, 6.0f}}, 3},
      {{{true, nan}, {true, nan}}, 2},
  };
  for (const auto& c : cases) {
    std::vector<LimitCall> calls;
    ProcessingChain chain(delay_denoiser(0, true, 1.0f, &calls));
    for (const auto& limit : c.blocks) {
      std::vector<float> block(kBlock, 0.0f);
      chain.process(block, limit.on, limit.db);
    }
    EXPECT_EQ(calls.size(), c.calls);
  }
}

TEST(ProcessingChain, MixesTheDelayedDrySignalWhenTheDenoiserHasNoLimitOfItsOwn) {
  // The dry weight is 10^(-dB/20), so 6 dB gives 0.50118723, and the wet signal gets the rest. For
  // the first case the total is 0.50118723 + 0.5 * 0.49881277, about 0.7506. With the limit off,
  // or with a denoiser that applies it itself, nothing dry is added.
  struct Case {
    bool native;
    bool limit_on;
    float limit_db;
    float dry_weight;  // of the high-passed input one denoiser latency earlier
    float wet_weight;
  };
  // The stand-in denoiser halves its input and delays it by one block, so the wet signal is half
  // the high-passed input of one block earlier too.
  for (const Case c : {Case{false, true, 6.0f, 0.50118723f, 0.5f * (1.0f - 0.50118723f)},
                       Case{false, true, 12.0f, 0.25118864f, 0.5f * (1.0f - 0.25118864f)},
                       Case{false, false, 6.0f, 0.0f, 0.5f}, Case{true, true, 6.0f, 0.0f, 0.5f}}) {
    SCOPED_TRACE(::testing::Message() << c.native << c.limit_on << c.limit_db);
    ProcessingChain chain(delay_denoiser(kBlock, c.native, 0.5f));
    const auto input = test_signal(3 * kBlock);
    // Copied while its history is still zero. One run over the whole input then matches the
    // chain's filter, which carries its history from block to block.
    processing::Biquad highpass = chain.highpass();
    std::vector<float> filtered = input;
    highpass.process(filtered);
    for (size_t b = 0; b < 3; ++b) {
      std::vector<float> block(input.begin() + b * kBlock, input.begin() + (b + 1) * kBlock);
      chain.process(block, c.limit_on, c.limit_db);  // the AGC stays at 0 dB this early
      for (size_t i = 0; i < kBlock; ++i) {
        const size_t k = b * kBlock + i;
        // The first block comes out silent, since nothing has left the delay yet. After that,
        // sample kBlock is compared with filtered sample 0.
        const float earlier = k >= kBlock ? filtered[k - kBlock] : 0.0f;
        ASSERT_NEAR(block[i], (c.dry_weight + c.wet_weight) * earlier, 1e-6) << k;
      }
    }
  }
}

TEST(RenderOffline, KeepsTheLengthAndTheTimingOfTheInput) {
  const PipelineConfig config;
  for (uint64_t latency : {0, 100, 480, 1000}) {
    // Covers empty input, a single sample and lengths just around 480, so partly filled last
    // blocks must not lengthen or shorten the result.
    for (size_t n : {0, 1, 479, 480, 481, 4000}) {
      const auto out = render_offline(config, std::vector<float>(n, 0.0f), 2,
                                      [&] { return delay_denoiser(latency); });
      EXPECT_EQ(out.size(), n);
    }
    // An impulse on the last sample, 7999, comes out of the denoiser up to 1000 samples after the
    // input ends, so the render has to feed it further to get it back.
    for (size_t k : {0, 1234, 7999}) {
      SCOPED_TRACE(::testing::Message() << "latency " << latency << " impulse at " << k);
      std::vector<float> in(8000, 0.0f);
      in[k] = 0.5f;
      for (uint8_t strength : {0, 2, 3}) {
        const auto out = render_offline(config, in, strength, [&] { return delay_denoiser(latency); });
        // Compared by magnitude, so a negative peak would count too.
        const auto peak = std::max_element(out.begin(), out.end(),
                                           [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_EQ(size_t(peak - out.begin()), k);
        EXPECT_NEAR(*peak, 0.5f * 0.99262255f, 1e-3);
      }
    }
  }
}

TEST(RenderOffline, RunsWithTheProgramsDenoiser) {
  std::vector<float> in(10000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.2f * float(std::sin(0.03 * double(i)));
  // Without a factory argument the render builds the program's own denoiser.
  const auto out = render_offline(PipelineConfig{}, in, 3);
  ASSERT_EQ(out.size(), in.size());
  for (float x : out) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) <= 0.95f);
}

TEST(RenderOffline, StartsTheSecondPassWithTheGainTheFirstPassEndedOn) {
  // A quiet tone wants more than the 20 dB maximum: the first pass climbs there, and the render
  // applies it from the start.
  std::vector<float> in(3 * 48000);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = 0.01f * float(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
  int denoisers = 0;
  const auto out = render_offline(PipelineConfig{}, in, 2, [&] {
    ++denoisers;
    return delay_denoiser(480);
  });
  // Each pass builds its own denoiser, so the second one starts without samples left from the
  // first.
  EXPECT_EQ(denoisers, 2);
  // Block 1 is the telling one: a gain that started at 0 dB would still give a ratio near 1 there.
  for (size_t block : {1, 50, 250}) {
    float in_sum = 0.0f, out_sum = 0.0f;
    for (size_t i = block * kBlock; i < (block + 1) * kBlock; ++i) {
      in_sum += in[i] * in[i];
      out_sum += out[i] * out[i];
    }
    // The root of the energy ratio is the gain as a factor, and 20 dB is a factor of 10. Input and
    // output blocks line up because the render removes the latency.
    EXPECT_NEAR(std::sqrt(out_sum / in_sum), 10.0f, 0.1f) << block;
  }
}

TEST(LimitForStrength, FollowsTheStrength) {
  // 23.5 differs from both fixed limits, so a result of 23.5 can only come from this argument.
  const AttenuationLimit adaptive{true, 23.5f};
  struct Case {
    uint8_t strength;
    bool on;
    float db;
  };
  for (const Case c : {Case{0, true, 6.0f}, Case{1, true, 12.0f}, Case{3, true, 23.5f},
                       Case{7, true, 23.5f}}) {
    const auto limit = limit_for_strength(c.strength, adaptive);
    EXPECT_EQ(limit.on, c.on);
    EXPECT_EQ(limit.db, c.db);
  }
  // Strength 2 switches the limit off, and its dB value is left unchecked because it has no effect
  // then.
  EXPECT_FALSE(limit_for_strength(2, adaptive).on);
}

}  // namespace
}  // namespace nuvela::chain
