/*
 * Tests the signal-processing steps of DspState and its helper functions against known numbers and
 * properties, from the band layout and window to the analysis and synthesis round trip and the
 * post filter. A DspState carries running values from one call to the next, so each test builds
 * its own. model_state() also sets up both normalisation states; without that they are empty, and
 * erb_features gives plain band levels.
 */
#include "murcore/src/lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace murcore {
namespace {

DspState model_state() {
  DspState state(48000, 960, 480, 32, 2);
  state.init_erb_norm();
  state.init_unit_norm(96);
  return state;
}

TEST(ErbBandWidths, MatchTheModelLayout) {
  const std::vector<uint64_t> expected = {2, 2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                          7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  const auto widths = erb_band_widths(48000, 960, 32, 2);
  EXPECT_EQ(widths, expected);
  EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), uint64_t(0)), 481u);
}

TEST(ErbBandWidths, AlwaysCoverTheWholeSpectrum) {
  struct Case {
    uint64_t sr, fft, bands, min_bins;
  };
  const Case cases[] = {{48000, 960, 32, 2}, {48000, 960, 24, 1}, {16000, 320, 32, 2},
                        {48000, 1920, 32, 2}, {48000, 960, 1, 2}, {44100, 882, 40, 3}};
  for (const Case& c : cases) {
    const auto widths = erb_band_widths(c.sr, c.fft, c.bands, c.min_bins);
    ASSERT_EQ(widths.size(), c.bands);
    EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), uint64_t(0)), c.fft / 2 + 1)
        << c.sr << "/" << c.fft << "/" << c.bands;
    // The last band is exempt from the minimum, and with a single band the loop does not run.
    for (size_t b = 0; b + 1 < widths.size(); ++b) EXPECT_GE(widths[b], c.min_bins);
  }
}

TEST(DspStateNew, WindowIsThePowerComplementaryModelWindow) {
  const DspState state = model_state();
  const auto w = state.window();
  ASSERT_EQ(w.size(), 960u);
  struct Case {
    size_t n;
    float value;
  };
  // The end value equals sin(pi/2 * sin^2(pi * 0.5 / 960)) = 4.2055e-6, with samples taken at
  // half-integer positions; the two middle samples round to 1.
  for (const Case& c : {Case{0, 4.2054917e-6f}, Case{959, 4.2054917e-6f}, Case{479, 1.0f}, Case{480, 1.0f}})
    EXPECT_FLOAT_EQ(w[c.n], c.value) << "window[" << c.n << "]";
  // Samples half a frame apart have squares that add up to 1, which lets overlapping frames that
  // are windowed twice add up to the input. Squaring in double keeps float rounding out of the
  // 1e-7 tolerance.
  for (size_t n = 0; n < 480; ++n) {
    const double a = w[n], b = w[n + 480];
    EXPECT_NEAR(a * a + b * b, 1.0, 1e-7) << n;
    EXPECT_EQ(w[n], w[959 - n]) << n;
  }
  EXPECT_FLOAT_EQ(state.wnorm(), 0.0010416667f);
  EXPECT_EQ(state.freq_size(), 481u);
}

TEST(DspStateNew, InitialNormalisationStates) {
  DspState state(48000, 960, 480, 32, 2);
  EXPECT_TRUE(state.erb_norm_state().empty());
  EXPECT_TRUE(state.unit_norm_state().empty());
  state.init_erb_norm();
  state.init_unit_norm(96);

  // The expected values lie on a line from -60 to -90 over 32 bands, a step of 30 / 31 = 0.9677.
  const auto erb = state.erb_norm_state();
  ASSERT_EQ(erb.size(), 32u);
  EXPECT_FLOAT_EQ(erb[0], -60.0f);
  EXPECT_FLOAT_EQ(erb[1], -60.967743f);
  EXPECT_FLOAT_EQ(erb[31], -90.0f);

  const auto unit = state.unit_norm_state();
  ASSERT_EQ(unit.size(), 96u);
  EXPECT_FLOAT_EQ(unit[0], 0.001f);
  EXPECT_FLOAT_EQ(unit[1], 0.00099052629f);
  EXPECT_NEAR(unit[95], 0.0001f, 1e-10f);
  for (size_t i = 1; i < 96; ++i) EXPECT_LT(unit[i], unit[i - 1]);
}

TEST(DspStateNew, RefusesHopLongerThanHalfTheFrame) {
  // Two hops of 481 need 962 samples, two more than the frame has. The asterisk is escaped because
  // the text is a regular expression.
  EXPECT_DEATH(DspState(48000, 960, 481, 32, 2), "assertion failed: hop_size \\* 2 <= fft_size");
}

TEST(ComputeNormAlpha, RoundsToThreeDecimalsOrMoreBelowOne) {
  struct Case {
    uint64_t sr, hop;
    float tau, alpha;
  };
  // The factor is exp(-hop / (sr * tau)): tau 1 gives 0.99005 and tau 0.5 gives 0.98020, rounded
  // to 0.99 and 0.98.
  const Case cases[] = {
      {48000, 480, 1.0f, 0.99f},
      {48000, 480, 0.5f, 0.98f},
      // exp(-0.0001) = 0.99990 would round to 1.000 at three decimals: four are not enough
      // either, five give 0.9999.
      {48000, 480, 100.0f, 0.9999f},
      {48000, 480, 1000.0f, 0.99999f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(compute_norm_alpha(c.sr, c.hop, c.tau), c.alpha) << c.tau;
  // No rounding ever gets below 1: the value comes back unrounded instead of looping.
  EXPECT_GT(compute_norm_alpha(48000, 480, -1.0f), 1.0f);
}

TEST(ErbFeatures, SilentFirstFrameMovesStatesTowardMinus100dB) {
  DspState state = model_state();
  const std::vector<Complex> silent(481);
  std::vector<float> features(32);
  state.erb_features(silent, 0.99f, features);
  // The state moves before the level is normalised: -60 * 0.99 - 100 * 0.01 = -60.4, then (-100 +
  // 60.4) / 40 = -0.99. With the old state the feature would be -1.
  EXPECT_NEAR(state.erb_norm_state()[0], -60.4f, 1e-4f);
  EXPECT_NEAR(features[0], -0.99f, 1e-5f);
  EXPECT_NEAR(state.erb_norm_state()[31], -90.1f, 1e-4f);
  EXPECT_NEAR(features[31], -0.2475f, 1e-5f);
}

TEST(ErbFeatures, BandLevelIsTheMeanPowerOfItsBins) {
  DspState state(48000, 960, 480, 32, 2);  // no normalisation state: plain levels in dB
  std::vector<Complex> spectrum(481);
  // Band 13 holds bins 26..30 (five bins); power 1 in one bin and 4 in another: mean 1.
  spectrum[26] = {1.0f, 0.0f};
  spectrum[29] = {0.0f, 2.0f};
  std::vector<float> features(32);
  state.erb_features(spectrum, 0.99f, features);
  EXPECT_NEAR(features[13], 0.0f, 1e-5f);
  EXPECT_NEAR(features[12], -100.0f, 1e-4f);
}

TEST(UnitNorm, DividesByTheRootOfTheRunningMeanMagnitude) {
  DspState state = model_state();
  std::vector<Complex> spec(96, Complex(3.0f, 4.0f));  // magnitude 5
  state.unit_norm(spec, 0.99f);
  const float rest = 1.0f - 0.99f;
  // Here too the state is updated first and the bin divided by the new root: 0.00099 + 0.05 =
  // 0.05099, root about 0.2258, so 3 becomes about 13.29.
  const float s0 = 0.001f * 0.99f + 5.0f * rest;
  EXPECT_FLOAT_EQ(state.unit_norm_state()[0], s0);
  EXPECT_FLOAT_EQ(spec[0].real(), 3.0f / std::sqrt(s0));
  EXPECT_FLOAT_EQ(spec[0].imag(), 4.0f / std::sqrt(s0));
  EXPECT_NEAR(state.unit_norm_state()[95], 0.0001f * 0.99f + 5.0f * rest, 1e-8f);
}

std::vector<float> test_signal(size_t n) {
  std::vector<float> x(n);
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; ++i) {
    // The unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run. The top
    // 24 bits fit a float exactly and give noise from -0.5 up to, but not including, 0.5.
    seed = seed * 1664525u + 1013904223u;
    const float noise = float(seed >> 8) / float(1u << 24) - 0.5f;
    x[i] = 0.5f * std::sin(0.01f * float(i)) + 0.2f * noise;
  }
  return x;
}

TEST(AnalysisSynthesis, ReturnsTheInputDelayedByOneHop) {
  struct Case {
    uint64_t fft, hop;
  };
  for (const Case& c : {Case{960, 480}, Case{960, 240}, Case{512, 128}}) {
    DspState state(48000, c.fft, c.hop, 8, 1);
    // The delay is one hop only when the frame is two hops long; for 960 and 240 it is 720
    // samples, or three hops.
    const size_t frames = 40, delay = c.fft - c.hop;
    const auto input = test_signal(frames * c.hop);
    std::vector<float> output(input.size());
    std::vector<Complex> spectrum(state.freq_size());
    // Frames go through one state in order, analysis before synthesis, because a frame is longer
    // than the hop passed in and overlaps its neighbours.
    for (size_t f = 0; f < frames; ++f) {
      state.frame_analysis(std::span(input).subspan(f * c.hop, c.hop), spectrum);
      state.frame_synthesis(spectrum, std::span(output).subspan(f * c.hop, c.hop));
    }
    // Zero up to transform rounding before the delay, the input after it.
    for (size_t i = 0; i < delay; ++i) ASSERT_NEAR(output[i], 0.0f, 2e-6f) << c.fft << "/" << c.hop << " at " << i;
    for (size_t i = delay; i < output.size(); ++i)
      ASSERT_NEAR(output[i], input[i - delay], 2e-6f) << c.fft << "/" << c.hop << " at " << i;
  }
}

TEST(PostFilter, LeavesUntouchedBinsAndTheTailAlone) {
  std::vector<Complex> noisy(481, Complex(1.0f, -2.0f));
  std::vector<Complex> enhanced = noisy;
  enhanced[10] *= 0.1f;  // strongly attenuated: pulled further down
  enhanced[480] *= 0.1f;  // beyond the last group of four: left as it is
  const std::vector<Complex> before = enhanced;
  post_filter(noisy, enhanced, 0.02f);
  // Bin 10 shares a group of four, 8 to 11, with unattenuated bins, so each needs its own factor.
  // Those bins have gain 1, where the formula below gives 1.02 / 1.02 = 1.
  for (size_t k = 0; k < 481; ++k) {
    if (k == 10) continue;
    EXPECT_EQ(enhanced[k], before[k]) << k;
  }
  const float g = 0.1f;
  // The squared sine is about 0.02447, so the factor is 1.02 / 1.8173, about 0.561.
  const float expected = 1.02f / (1.0f + 0.02f / std::pow(std::sin(3.14159265f * g / 2), 2.0f));
  EXPECT_NEAR(std::abs(enhanced[10]) / std::abs(before[10]), expected, 1e-5f);
  EXPECT_LT(expected, 1.0f);
}

}  // namespace
}  // namespace murcore
