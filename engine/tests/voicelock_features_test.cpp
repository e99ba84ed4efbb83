/*
 * Checks the path from 48 kHz audio to the speaker network's input: decimation to 16 kHz by a
 * low-pass filter that keeps every third position, then log-mel frames with their mean removed.
 * One test compares the whole path with stored reference values; the others cover frame counts,
 * normalisation and the filter's behaviour at the ends of the signal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/src/voicelock/fbank.h"

namespace nuvela::voicelock::fbank {
namespace {

// The fixed signal of tools/speaker/golden.py: chirp, tone and integer-LCG noise under a rising
// envelope, with 50 ms of digital silence.
std::vector<float> golden_signal() {
  // One sample more than a multiple of three, so the decimation has a remainder to drop: 72001
  // gives 24000 samples.
  constexpr size_t n = 72001;
  std::vector<float> x(n);
  uint64_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 53 bits, which a double holds exactly, so the noise in [-0.5, 0.5) is the
    // same wherever the signal is generated. Any change to this recipe would make the stored
    // features wrong.
    const double noise = double(state >> 11) / double(uint64_t(1) << 53) - 0.5;
    const double t = double(i) / 48000.0;
    const double env = std::pow(10.0, (-50.0 + 44.0 * double(i) / double(n)) / 20.0);
    x[i] = float(env * (0.6 * std::sin(2 * M_PI * (150 + 1500 * t) * t) + 0.3 * std::sin(2 * M_PI * 2345 * t) +
                        0.5 * noise));
  }
  // Cleared after the loop, so the noise generator has advanced through these samples and what
  // follows the gap is unaffected.
  std::fill(x.begin() + 24000, x.begin() + 26400, 0.0f);
  return x;
}

std::vector<float> read_f32(const char* name) {
  std::ifstream f(std::string(NUVELA_SOURCE_DIR "/engine/tests/data/voicelock/") + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST(VoiceLockFeatures, MatchThePythonReferenceOnTheGoldenSignal) {
  const std::vector<float> expected = read_f32("features.f32");
  ASSERT_EQ(expected.size(), 148u * kBands);
  const FbankFeatures f = log_mel_fbank(decimate_to_16k(golden_signal()));
  ASSERT_EQ(f.frames, 148u);
  ASSERT_EQ(f.data.size(), expected.size());
  float worst = 0.0f;
  for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(f.data[i] - expected[i]));
  EXPECT_LT(worst, 1e-4f);
}

TEST(VoiceLockFeatures, FrameCountsFollowTheSampleCounts) {
  struct Case {
    size_t samples_16k;
    uint64_t frames;
  };
  // A frame needs 400 samples and the next starts 160 later, so 559 samples still give one frame
  // and 560 give two. An unfinished frame is dropped: 24000 samples give 1 + 23600 / 160, rounded
  // down to 148.
  for (const Case c : {Case{0, 0}, Case{399, 0}, Case{400, 1}, Case{559, 1}, Case{560, 2}, Case{24000, 148}}) {
    const FbankFeatures f = log_mel_fbank(std::vector<float>(c.samples_16k, 0.01f));
    EXPECT_EQ(f.frames, c.frames) << c.samples_16k;
    EXPECT_EQ(f.data.size(), c.frames * kBands) << c.samples_16k;
  }
  struct Case48 {
    size_t samples_48k;
    size_t samples_16k;
    uint64_t frames;
  };
  for (const Case48 c : {Case48{72000, 24000, 148}, Case48{12720, 4240, 25}, Case48{12719, 4239, 24},
                         Case48{1199, 399, 0}, Case48{2, 0, 0}}) {
    const std::vector<float> y = decimate_to_16k(std::vector<float>(c.samples_48k, 0.1f));
    EXPECT_EQ(y.size(), c.samples_16k) << c.samples_48k;
    EXPECT_EQ(log_mel_fbank(y).frames, c.frames) << c.samples_48k;
    // frames_for_48k computes the count from the length alone and must agree with what the real
    // path produces.
    EXPECT_EQ(frames_for_48k(c.samples_48k), c.frames) << c.samples_48k;
  }
}

TEST(VoiceLockFeatures, MeanNormalisationLeavesZerosForOneFrameAndForSilence) {
  std::vector<float> noise(400);
  uint32_t s = 7;
  for (float& v : noise) v = float((s = s * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f;
  // 400 samples make a single frame, which is its own mean; silent frames are all alike.
  // Subtracting the mean leaves zeros in both cases.
  for (const auto& input : {noise, std::vector<float>(4000, 0.0f)}) {
    const FbankFeatures f = log_mel_fbank(input);
    ASSERT_GT(f.frames, 0u);
    for (float v : f.data) ASSERT_NEAR(v, 0.0f, 1e-5f);
  }
}

TEST(VoiceLockFeatures, DecimationTapsAndEdges) {
  // Taps recomputed here in double: Hamming-windowed sinc, cut-off 6800 Hz, unity gain.
  double h[91], sum = 0;
  for (int i = 0; i < 91; ++i) {
    const int k = i - 45;
    const double w = 2 * M_PI * 6800 / 48000;
    // At the centre the sinc is 0 / 0, so its limit is used: 2 * 6800 / 48000, about 0.283.
    const double d = k == 0 ? 2.0 * 6800 / 48000 : std::sin(w * k) / (M_PI * k);
    h[i] = (0.54 - 0.46 * std::cos(2 * M_PI * i / 90)) * d;
    sum += h[i];
  }
  for (double& t : h) t /= sum;

  for (size_t n : {0u, 1u, 2u}) EXPECT_TRUE(decimate_to_16k(std::vector<float>(n, 1.0f)).empty()) << n;
  const std::vector<float> three = decimate_to_16k(std::vector<float>{0.5f, -0.25f, 1.0f});
  ASSERT_EQ(three.size(), 1u);
  // The filter is centred on the first input, so that sample meets h[45] and the two after it meet
  // h[46] and h[47].
  EXPECT_NEAR(three[0], h[45] * 0.5 - h[46] * 0.25 + h[47] * 1.0, 1e-6);

  // A constant decimates to itself away from the ends; near the start the missing samples count
  // as zeros.
  const std::vector<float> y = decimate_to_16k(std::vector<float>(3000, 0.5f));
  // Only the centre tap and one side of the symmetric filter meet samples here: (1 + 0.283) / 2 is
  // about 0.64. For y[1] the centre moves to sample 3 and three more taps join, which gives 1.09.
  EXPECT_NEAR(y[0] / 0.5f, 0.64, 0.01);
  EXPECT_NEAR(y[1] / 0.5f, 1.09, 0.01);
  // From j = 15 the centre is at sample 45 or later, so all 45 taps before it meet real samples.
  // The last outputs lack samples on the other side.
  for (size_t j = 15; j < y.size() - 16; ++j) ASSERT_NEAR(y[j], 0.5f, 1e-5f) << j;
  EXPECT_GT(std::abs(y.back() - 0.5f), 1e-3f);
}

}  // namespace
}  // namespace nuvela::voicelock::fbank
