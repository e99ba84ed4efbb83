#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/src/resample.h"

namespace nuvela::resample {
namespace {

// A band-limited test signal that can be evaluated at any time, in seconds.
double tones(double t) {
  return 0.4 * std::sin(2.0 * std::numbers::pi * 440.0 * t) +
         0.3 * std::sin(2.0 * std::numbers::pi * 3100.0 * t + 0.7) +
         0.2 * std::sin(2.0 * std::numbers::pi * 9000.0 * t + 1.9);
}

std::vector<float> sampled(size_t n, uint32_t rate, size_t first = 0) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = float(tones(double(first + i) / rate));
  return s;
}

TEST(Resampler, EqualRatesPassThrough) {
  Resampler resampler(48000, 48000, 480);
  const auto in = sampled(1000, 48000);
  std::vector<float> out = {7.0f};
  resampler.process(in, out);
  ASSERT_EQ(out.size(), 1001u);
  EXPECT_EQ(out[0], 7.0f);  // appended, never cleared
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 1));
  EXPECT_FALSE(resampler.is_resampling());
  EXPECT_EQ(resampler.delay(), 0u);
  EXPECT_EQ(resampler.pending(), 0u);
}

TEST(Resampler, WorksInWholeChunks) {
  Resampler resampler(44100, 48000, 441);
  EXPECT_EQ(resampler.chunk(), 441u);
  std::vector<float> out;
  resampler.process(sampled(300, 44100), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(resampler.pending(), 300u);
  resampler.process(sampled(300, 44100, 300), out);
  EXPECT_EQ(resampler.pending(), 159u);
  EXPECT_FALSE(out.empty());
  resampler.process({}, out);
  EXPECT_EQ(resampler.pending(), 159u);
  EXPECT_EQ(resampler.delay(), 139u);  // floor(256 x 48000/44100 / 2)

  EXPECT_EQ(Resampler(1000, 48000, 10).chunk(), 16u);
}

TEST(Resampler, ConvertsBandLimitedAudioFaithfullyAndInTime) {
  struct Case {
    uint32_t from, to;
  };
  for (const Case c : {Case{44100, 48000}, Case{48000, 44100}, Case{32000, 48000},
                       Case{48000, 96000}, Case{22050, 48000}}) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    Resampler resampler(c.from, c.to, std::max<uint32_t>(c.from / 100, 16));
    std::vector<float> out;
    const size_t n = c.from;  // one second, fed in uneven pieces
    const auto in = sampled(n, c.from);
    for (size_t i = 0; i < n;) {
      const size_t piece = std::min<size_t>(n - i, 97 + (i % 300));
      resampler.process(std::span<const float>(in.data() + i, piece), out);
      i += piece;
    }
    // Output sample j lies at time j / to: the start-up is withheld rather than played.
    const size_t expected = size_t(double(n - resampler.pending()) * c.to / c.from) - resampler.delay();
    EXPECT_NEAR(double(out.size()), double(expected), 2.0);
    double worst = 0.0;
    for (size_t j = c.to / 50; j < out.size(); ++j)
      worst = std::max(worst, std::fabs(out[j] - tones(double(j) / c.to)));
    EXPECT_LT(worst, 1e-5);
  }
}

TEST(ResampleBuffer, GivesExactlyTheConvertedLength) {
  struct Case {
    size_t n;
    uint32_t from, to;
    size_t expected;
  };
  for (const Case c : {Case{48000, 44100, 48000, 52244}, Case{48000, 48000, 44100, 44100},
                       Case{0, 44100, 48000, 0}, Case{100, 44100, 48000, 108},
                       Case{1000, 48000, 48000, 1000}, Case{16001, 16000, 48000, 48003},
                       Case{100, 0, 48000, 0}, Case{100, 48000, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.n << " " << c.from << " -> " << c.to);
    const auto in = sampled(c.n, c.from);
    const auto out = resample_buffer(in, c.from, c.to);
    EXPECT_EQ(out.size(), c.expected);
    if (c.from == c.to) {
      EXPECT_EQ(out, in);
    } else if (c.n >= 1000 && std::min(c.from, c.to) >= 32000) {  // the 9 kHz tone fits
      // Aligned with the input, away from the edges where silence borders the signal.
      double worst = 0.0;
      for (size_t j = c.to / 100; j + c.to / 100 < out.size(); ++j)
        worst = std::max(worst, std::fabs(out[j] - tones(double(j) / c.to)));
      EXPECT_LT(worst, 1e-5);
    }
  }
}

// Switching on in the middle of a stream: the audio that follows continues exactly where the
// pass-through audio ended, with nothing repeated or lost.
TEST(Resampler, PrimingJoinsSeamlesslyOntoPassThroughAudio) {
  for (size_t switch_block : {1, 5, 40}) {
    SCOPED_TRACE(switch_block);
    Resampler resampler(48000, 48000, 480);
    const size_t blocks = switch_block + 30;
    const auto in = sampled(blocks * 480, 48000);
    std::vector<float> out;
    size_t produced_after_switch = 0;
    for (size_t b = 0; b < blocks; ++b) {
      const std::span<const float> block(in.data() + b * 480, 480);
      if (b == switch_block) {
        resampler.prime(std::span<const float>(in.data() + (b - 1) * 480, 480));
        EXPECT_TRUE(resampler.is_resampling());
        EXPECT_EQ(resampler.delay(), 128u);
      }
      const size_t before = out.size();
      resampler.process(block, out);
      if (b >= switch_block) produced_after_switch += out.size() - before;
    }
    // Everything but the converter's lag has come out.
    EXPECT_EQ(produced_after_switch, 30u * 480u - 128u);
    ASSERT_EQ(out.size(), in.size() - 128);
    double worst = 0.0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, double(std::fabs(out[i] - in[i])));
    EXPECT_LT(worst, 1e-5);
    // Priming once more changes nothing.
    resampler.prime(in);
    EXPECT_EQ(resampler.delay(), 128u);
  }
}

TEST(Resampler, RelativeRatioIsClampedRampedAndIgnoresTinyChanges) {
  Resampler resampler(48000, 44100, 480);
  resampler.set_relative_ratio(1.05);
  EXPECT_EQ(resampler.relative_ratio(), 1.02);
  resampler.set_relative_ratio(0.5);
  EXPECT_EQ(resampler.relative_ratio(), 1.0 / 1.02);
  resampler.set_relative_ratio(1.0);
  resampler.set_relative_ratio(1.0 + 5e-10);
  EXPECT_EQ(resampler.relative_ratio(), 1.0);

  // A steered ratio changes how many samples come out, smoothly.
  resampler.set_relative_ratio(1.01);
  std::vector<float> out;
  const size_t n = 48000 * 4;
  const auto in = sampled(n, 48000);
  resampler.process(in, out);
  EXPECT_NEAR(double(out.size()), double(n) * 44100.0 / 48000.0 * 1.01, 150.0);
  EXPECT_EQ(resampler.delay(), uint64_t(256.0 * 44100.0 / 48000.0 * 1.01 * 0.5));
  double largest_step = 0.0;
  for (size_t i = 1; i < out.size(); ++i) largest_step = std::max(largest_step, double(std::fabs(out[i] - out[i - 1])));
  EXPECT_LT(largest_step, 0.6);  // the tones alone move by up to about 0.55 per sample
}

}  // namespace
}  // namespace nuvela::resample
