#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/src/calibration/environment.h"
#include "engine/src/calibration/signal.h"
#include "engine/src/calibration/speech.h"

namespace nuvela::calibration {
namespace {

using Segs = std::vector<VadSegment>;

std::vector<float> tone(float hz, size_t n, float amplitude = 0.5f, float phase = 0.0f) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * hz * double(i) / 48000.0 + phase));
  }
  return out;
}

TEST(SignalAnalysis, EmptyRecording) {
  const SignalResult r = signal::analyze({}, {});
  EXPECT_EQ(r.rms_db, -96.0f);
  EXPECT_EQ(r.peak_db, -96.0f);
  EXPECT_EQ(r.headroom_db, 96.0f);
  EXPECT_EQ(r.lufs_approx, -96.0f);
  EXPECT_EQ(r.clipping_count, 0u);
  EXPECT_EQ(r.clipping_pct, 0.0f);
  EXPECT_FLOAT_EQ(r.noise_floor_db, -80.0f);
  EXPECT_FLOAT_EQ(r.snr_db, -16.0f);
  EXPECT_FLOAT_EQ(r.dynamic_range_db, -16.0f);
}

TEST(SignalAnalysis, LevelsClippingAndSets) {
  // A full-scale square wave: every sample clipped, no headroom.
  std::vector<float> square(9600);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 48) % 2 ? -1.0f : 1.0f;
  SignalResult r = signal::analyze(square, Segs{{0, 9600, true}});
  EXPECT_EQ(r.clipping_count, 9600u);
  EXPECT_EQ(r.clipping_pct, 100.0f);
  EXPECT_EQ(r.peak_db, 0.0f);
  EXPECT_EQ(r.headroom_db, 0.0f);
  EXPECT_EQ(r.rms_db, 0.0f);
  EXPECT_FLOAT_EQ(r.lufs_approx, -0.691f);
  EXPECT_FLOAT_EQ(r.noise_floor_db, -80.0f);  // no non-speech part
  EXPECT_FLOAT_EQ(r.snr_db, 80.0f);

  // -0.99 counts as clipped, 0.9899 does not; samples after the last segment count for the
  // overall figures but for neither set.
  std::vector<float> x(1920, 0.0f);
  x[1000] = -0.99f;
  x[1010] = 0.9899f;
  x.push_back(0.5f);
  r = signal::analyze(x, Segs{{0, 960, false}, {960, 1920, true}});
  EXPECT_EQ(r.clipping_count, 1u);
  EXPECT_FLOAT_EQ(r.clipping_pct, 100.0f / 1921.0f);
  EXPECT_EQ(r.noise_floor_db, -96.0f);  // digital silence
  const float speech_rms = std::sqrt((0.99f * 0.99f + 0.9899f * 0.9899f) / 960.0f);
  EXPECT_FLOAT_EQ(r.snr_db, 20.0f * std::log10(speech_rms) + 96.0f);
  EXPECT_FLOAT_EQ(r.peak_db, 20.0f * std::log10(0.99f));

  // No speech segment: the speech level is the overall level.
  std::vector<float> half(1920, 0.5f);
  std::fill(half.begin(), half.begin() + 960, 0.05f);
  r = signal::analyze(half, Segs{{0, 960, false}});
  EXPECT_NEAR(r.snr_db, r.rms_db - 20.0f * std::log10(0.05f), 1e-3f);
  EXPECT_NEAR(r.dynamic_range_db, 20.0f, 1e-3f);
}

TEST(EnvironmentAnalysis, NoiseReverbAndDistance) {
  EnvironmentResult r = environment::analyze(std::vector<float>(9600, 0.2f), Segs{{0, 9600, true}});
  EXPECT_EQ(r.background_noise_db, -60.0f);
  EXPECT_EQ(r.reverb_ms, 0.0f);  // the segment ends at the end of the recording: skipped
  EXPECT_EQ(r.distance, Distance::Close);

  r = environment::analyze(std::vector<float>(9600, 0.0f), Segs{{0, 9600, false}});
  EXPECT_EQ(r.background_noise_db, -96.0f);
  EXPECT_EQ(r.reverb_ms, 0.0f);
  EXPECT_EQ(r.distance, Distance::Far);

  // Speech, silence at once (0 ms), then speech followed by noise as loud (500 ms): mean 250.
  std::vector<float> x(4800, 0.3f);
  x.resize(4800 + 24000, 0.0f);
  x.resize(x.size() + 4800, 0.3f);
  x.resize(x.size() + 30000, 0.3f);
  r = environment::analyze(x, Segs{{0, 4800, true}, {4800, 28800, false}, {28800, 33600, true}, {33600, 63600, false}});
  EXPECT_EQ(r.reverb_ms, 250.0f);

  // A decay 20 dB down after exactly two frames: 40 ms.
  std::vector<float> d(4800, 0.3f);
  d.resize(4800 + 1920, 0.1f);
  d.resize(4800 + 1920 + 9600, 0.01f);
  r = environment::analyze(d, Segs{{0, 4800, true}, {4800, d.size(), false}});
  EXPECT_FLOAT_EQ(r.reverb_ms, 40.0f);

  // Fewer than 960 samples after the speech: no whole frame fits, 500 ms. A reference window of
  // zeros skips the segment.
  r = environment::analyze(std::vector<float>(4800 + 500, 0.3f), Segs{{0, 4800, true}});
  EXPECT_EQ(r.reverb_ms, 500.0f);
  r = environment::analyze(std::vector<float>(9600, 0.0f), Segs{{0, 4800, true}, {4800, 9600, false}});
  EXPECT_EQ(r.reverb_ms, 0.0f);

  // Speech at exactly -20 dB (one sample of 0.1) is Medium; -19.2 dB Close, -34 dB Medium, -36 dB Far.
  const struct {
    float amplitude;
    Distance expected;
  } levels[] = {{0.1f, Distance::Medium}, {0.11f, Distance::Close}, {0.02f, Distance::Medium}, {0.0158f, Distance::Far}};
  for (const auto& c : levels) {
    EXPECT_EQ(environment::analyze(std::vector<float>(960, c.amplitude), Segs{{0, 1, true}, {1, 960, false}}).distance,
              c.expected)
        << c.amplitude;
  }
}

TEST(SpeechAnalysis, NoSpeechAndSilentSpeech) {
  const SpeechResult none{-96.0f, 0.0f, -96.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(speech::analyze(std::vector<float>(4800, 0.3f), Segs{{0, 4800, false}}), none);
  EXPECT_EQ(speech::analyze(std::vector<float>(4800, 0.0f), Segs{{0, 4800, true}}), none);
  EXPECT_EQ(speech::analyze(std::vector<float>(100, 0.3f), Segs{{200, 300, true}}), none);  // empty after clamping
}

TEST(SpeechAnalysis, ConsistencyOfFrameLevels) {
  // Two frames at -20 and -30 dB: sqrt(50).
  std::vector<float> x(960, 0.1f);
  x.resize(1920, std::pow(10.0f, -1.5f));
  x.resize(1920 + 959, 0.5f);  // a trailing part shorter than a frame is not a frame
  const SpeechResult r = speech::analyze(x, Segs{{0, x.size(), true}});
  EXPECT_NEAR(r.speaking_consistency_db, std::sqrt(50.0f), 1e-3f);
  // Fewer than 1920 samples: at most one frame, so 0.
  EXPECT_EQ(speech::analyze(std::vector<float>(1919, 0.2f), Segs{{0, 1919, true}}).speaking_consistency_db, 0.0f);
}

TEST(SpeechAnalysis, Pitch) {
  // Constant 0.5: every r(lag) is 0.25 exactly and the tie keeps the smallest lag.
  EXPECT_EQ(speech::analyze(std::vector<float>(4800, 0.5f), Segs{{0, 4800, true}}).fundamental_freq_hz, 400.0f);
  EXPECT_EQ(speech::analyze(std::vector<float>(599, 0.5f), Segs{{0, 599, true}}).fundamental_freq_hz, 0.0f);
  EXPECT_EQ(speech::analyze(std::vector<float>(600, 0.5f), Segs{{0, 600, true}}).fundamental_freq_hz, 400.0f);
  for (float phase : {0.0f, 0.7f, 2.0f}) {
    const float f0 = speech::analyze(tone(100.0f, 9600, 0.5f, phase), Segs{{0, 9600, true}}).fundamental_freq_hz;
    EXPECT_GE(f0, 97.0f);
    EXPECT_LE(f0, 103.0f);
  }
}

TEST(SpeechAnalysis, BandSharesAndVoiceEnergy) {
  SpeechResult r = speech::analyze(tone(800.0f, 48000), Segs{{0, 48000, true}});
  EXPECT_GT(r.spectrum_mid, 0.99f);
  EXPECT_LT(r.spectrum_low, 0.01f);
  EXPECT_LT(r.spectrum_high, 0.01f);
  EXPECT_NEAR(r.spectrum_low + r.spectrum_mid + r.spectrum_high, 1.0f, 1e-5f);
  EXPECT_NEAR(r.speaking_level_db, 20.0f * std::log10(0.5f / std::sqrt(2.0f)), 0.01f);
  EXPECT_NEAR(r.speaking_consistency_db, 0.0f, 0.01f);

  r = speech::analyze(tone(150.0f, 48000), Segs{{0, 48000, true}});
  EXPECT_GT(r.spectrum_low, 0.99f);
  // A 150 Hz bin over N samples holds (A N / 2)^2; the mean of eight bins, one of them lit.
  const float bin = 0.5f * 48000.0f / 2.0f;
  EXPECT_NEAR(r.voice_energy_db, 20.0f * std::log10(std::sqrt(bin * bin / 8.0f)), 0.1f);
}

}  // namespace
}  // namespace nuvela::calibration
