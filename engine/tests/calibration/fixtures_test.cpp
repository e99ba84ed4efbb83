// Calibration runs on spoken recordings: French speech from espeak-ng, shaped by sox (level,
// room, clipping) and laid over a quiet noise bed, generated at test time. Only robust outcomes
// are asserted (error texts, which advice fires, the chosen settings), never decimals that move
// with the speech synthesiser's version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/src/calibration/analysis.h"
#include "engine/tests/calibration/synthetic_voice.h"

namespace nuvela::calibration {
namespace {

// 720,000 samples, which is also the size the generated noise must have.
constexpr size_t kLength = 15 * 48000;

// The text is placed between double quotes in a shell command. The apostrophe is harmless there,
// but a double quote, dollar sign, backquote or backslash would change the command.
const char kText[] =
    "Bonjour, je lis ce texte pour regler mon microphone. Le temps est calme aujourd'hui, et la maison est "
    "silencieuse. Je parle a voix normale, sans me presser, comme pendant un appel.";

// Runs `command`, which writes raw mono 32-bit float samples at 48 kHz to standard output.
std::vector<float> run_raw(const std::string& command) {
  // An empty result stands for failure, so callers check the size or let the analysis refuse it.
  std::vector<float> out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  float buf[4096];
  size_t n;
  while ((n = fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  // Output cut short by a failing command is dropped as a whole. For a pipeline the shell reports
  // the status of its last command, here sox.
  if (pclose(p) != 0) out.clear();
  return out;
}

// espeak-ng's voice through a sox effects chain, peak-normalised to `peak_db` before the effects.
std::vector<float> spoken(const std::string& text, const std::string& effects, double peak_db) {
  // The raw output options have to match what run_raw reads: 32-bit float, one channel, 48 kHz.
  // sox resamples the synthesiser's voice to that rate. Error output is discarded, as only
  // standard output is read.
  return run_raw("espeak-ng -v fr -s 150 --stdout \"" + text +
                 "\" 2>/dev/null | sox -q -t wav - -t raw -r 48000 -e floating-point -b 32 -c 1 - norm " +
                 std::to_string(peak_db) + " " + effects + " 2>/dev/null");
}

// The shell's status is 0 only when both commands are found.
bool tools_present() {
  return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0;
}

// The speech from 1.5 s on, over a noise bed at -66 dBFS, 15 s in all; scaled by `gain`.
std::vector<float> recording(const std::vector<float>& speech, float gain = 1.0f) {
  std::vector<float> x = testing::noise_bed(kLength, 0.0005f);
  const size_t at = 72000;
  // Speech beyond 720,000 - 72,000 = 648,000 samples (13.5 s) is cut off. Empty speech leaves just
  // the noise bed.
  for (size_t i = 0; i < speech.size() && at + i < kLength; ++i) x[at + i] += speech[i];
  // The gain comes after mixing and scales speech and bed alike, so it changes the level but not
  // the ratio between them.
  for (float& v : x) v *= gain;
  return x;
}

// Compares opening words only, so a test names the advice without repeating its full text.
bool has(const CalibrationReport& r, std::string_view prefix) {
  return std::any_of(r.recommendations.begin(), r.recommendations.end(),
                     [&](const std::string& t) { return t.starts_with(prefix); });
}

// Puts the measured figures in the test log; these are the values that move with the synthesiser
// and are mostly not asserted.
void print(const char* name, const CalibrationReport& r) {
  std::printf("%s: level %.1f dB, snr %.1f, noise %.1f, reverb %.0f ms, clip %.3f%%, headroom %.1f, f0 %.0f, "
              "consistency %.1f, scores %u/%u/%u/%u\n",
              name, r.speech.speaking_level_db, r.signal.snr_db, r.environment.background_noise_db,
              r.environment.reverb_ms, r.signal.clipping_pct, r.signal.headroom_db, r.speech.fundamental_freq_hz,
              r.speech.speaking_consistency_db, r.score, r.hardware_score, r.environment_score, r.speech_score);
  for (const auto& t : r.recommendations) std::printf("  %s\n", t.c_str());
}

class CalibrationFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without the tools reports
    // skipped tests instead of failures.
    if (!tools_present()) GTEST_SKIP() << "espeak-ng or sox missing";
  }
};

TEST_F(CalibrationFixtures, SpeechWithAQuietBed) {
  const auto speech = spoken(kText, "", -8.0);
  // At least 8 s (384,000 samples) of speech; an empty result from a failed command stops the test
  // here, before it could look like a fault in the analysis.
  ASSERT_GT(speech.size(), 48000u * 8);
  const auto r = analyze_recording("Fixture", recording(speech));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const CalibrationReport& c = r.value();
  print("clean", c);
  // The gain settings go with the distance: Medium has target 0.1 and maximum gain 10, while the
  // tests below expect 0.15 and 20 for Far, 0.08 and 5 for Close.
  EXPECT_EQ(c.environment.distance, Distance::Medium);
  EXPECT_EQ(c.pipeline_config.agc_target_rms, 0.1f);
  EXPECT_EQ(c.pipeline_config.agc_max_gain, 10.0f);
  EXPECT_EQ(c.pipeline_config.limiter_threshold, 0.95f);
  EXPECT_EQ(c.signal.clipping_count, 0u);
  EXPECT_GT(c.speech.fundamental_freq_hz, 80.0f);
  for (const char* absent : {"Saturation", "Marge", "Bruit de fond", "Microphone trop", "Niveau vocal", "Voix non"}) {
    EXPECT_FALSE(has(c, absent)) << absent;
  }
}

TEST_F(CalibrationFixtures, ThirtyDecibelsQuieter) {
  // 0.031622777 is 10^(-30/20). The speech peak falls from -8 to about -38 dBFS and the bed by the
  // same 30 dB, which is why the denoise strength is still Low.
  const auto r = analyze_recording("Fixture", recording(spoken(kText, "", -8.0), 0.031622777f));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const CalibrationReport& c = r.value();
  print("quiet", c);
  EXPECT_EQ(c.environment.distance, Distance::Far);
  EXPECT_EQ(c.pipeline_config.agc_target_rms, 0.15f);
  EXPECT_EQ(c.pipeline_config.agc_max_gain, 20.0f);
  EXPECT_EQ(c.pipeline_config.denoise_strength, DenoiseStrength::Low);
  EXPECT_EQ(c.pipeline_config.limiter_threshold, 0.95f);
  EXPECT_TRUE(has(c, "Microphone trop eloigne."));
  EXPECT_TRUE(has(c, "Niveau vocal tres faible."));
  EXPECT_FALSE(has(c, "Saturation"));
}

TEST_F(CalibrationFixtures, Clipped) {
  // A peak of -8 dBFS is about 0.4, so ten times that is about 4. The clamp then flattens the loud
  // parts at exactly 1.0, which gives both the clipped samples and a headroom of exactly 0.
  auto x = recording(spoken(kText, "", -8.0), 10.0f);
  for (float& v : x) v = std::clamp(v, -1.0f, 1.0f);
  const auto r = analyze_recording("Fixture", x);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const CalibrationReport& c = r.value();
  print("clipped", c);
  EXPECT_GT(c.signal.clipping_pct, 0.5f);
  EXPECT_EQ(c.signal.headroom_db, 0.0f);
  EXPECT_EQ(c.pipeline_config.limiter_threshold, 0.85f);
  EXPECT_EQ(c.environment.distance, Distance::Close);
  EXPECT_EQ(c.pipeline_config.agc_target_rms, 0.08f);
  EXPECT_EQ(c.pipeline_config.agc_max_gain, 5.0f);
  EXPECT_TRUE(has(c, "Saturation detectee."));
  EXPECT_TRUE(has(c, "Marge dynamique tres faible."));
}

TEST_F(CalibrationFixtures, Reverberant) {
  // The two seconds of silence padded on the end leave room for the reverb's tail, and the final
  // norm brings the peak back to -8 dB after the reverb has changed it.
  const auto r = analyze_recording("Fixture", recording(spoken(kText, "pad 0 2 reverb 90 30 100 100 40 0 norm -8", -8.0)));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const CalibrationReport& c = r.value();
  print("reverb", c);
  // The figure is a mean over speech segments, and 500 ms is what a segment gets when no
  // sufficient drop in level is found after it.
  EXPECT_EQ(c.environment.reverb_ms, 500.0f);
  EXPECT_EQ(c.pipeline_config.highpass_cutoff, 100.0f);
  EXPECT_TRUE(has(c, "Reverberation detectee."));
}

TEST_F(CalibrationFixtures, NoiseOnlySilenceAndOneWord) {
  const auto noise = run_raw("sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 1 - synth 15 pinknoise vol 0.05 2>/dev/null");
  // The exact size shows that sox ran and delivered all 15 s.
  ASSERT_EQ(noise.size(), kLength);
  auto r = analyze_recording("Fixture", noise);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Not enough speech detected (0.0s). Please speak clearly during calibration.");
  r = analyze_recording("Fixture", std::vector<float>(kLength, 0.0f));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No audio signal detected. Check your microphone connection and volume.");
  // One word, about half a second of speech in 15 s.
  r = analyze_recording("Fixture", recording(spoken("Bonjour.", "", -8.0)));
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message();
  // The digit after the point depends on the synthesiser, so start and end are checked apart. The
  // length check then allows just one character between them, as in "0.6".
  EXPECT_TRUE(m.starts_with("Not enough speech detected (0.")) << m;
  EXPECT_TRUE(m.ends_with("s). Please speak clearly during calibration.")) << m;
  EXPECT_EQ(m.size(), std::string("Not enough speech detected (0.6s). Please speak clearly during calibration.").size());
}

}  // namespace
}  // namespace nuvela::calibration
