/*
 * Runs analyze_recording end to end on generated signals: one good recording whose whole report is
 * checked, and several that must be refused with an exact message. The refusals separate two
 * causes, no signal at all and too little speech, and the speech length is confirmed through vad
 * before the analysis is judged on it.
 */
#include <gtest/gtest.h>

#include "engine/src/calibration/analysis.h"
#include "engine/src/calibration/vad.h"
#include "engine/tests/calibration/synthetic_voice.h"

namespace nuvela::calibration {
namespace {

TEST(CalibrationAnalysis, FifteenSecondsIntoAReport) {
  const std::vector<float> x = testing::fifteen_seconds();
  Result<CalibrationReport> r = analyze_recording("Test Mic", x);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const CalibrationReport& report = r.value();
  EXPECT_EQ(report.device_name, "Test Mic");
  EXPECT_FALSE(report.date.empty());
  EXPECT_NEAR(report.signal.noise_floor_db, -60.0f, 1.0f);
  EXPECT_GT(report.signal.snr_db, 40.0f);
  EXPECT_EQ(report.signal.clipping_count, 0u);
  EXPECT_EQ(report.environment.reverb_ms, 0.0f);  // the speech stops dead
  EXPECT_NEAR(report.environment.background_noise_db, -60.0f, 1.0f);
  EXPECT_EQ(report.environment.distance, Distance::Close);
  EXPECT_NEAR(report.speech.fundamental_freq_hz, 150.0f, 3.0f);
  EXPECT_GT(report.speech.spectrum_low, 0.5f);
  EXPECT_EQ(report.hardware_score, 100u);
  EXPECT_EQ(report.environment_score, 100u);
  // Comparing the whole list also proves that no other advice was given beside this line.
  EXPECT_EQ(report.recommendations, std::vector<std::string>{"Configuration optimale. Aucun probleme detecte."});
  EXPECT_EQ(report.pipeline_config.denoise_strength, DenoiseStrength::Low);
  EXPECT_EQ(report.pipeline_config.limiter_threshold, 0.95f);
  EXPECT_EQ(report.pipeline_config.highpass_cutoff, 80.0f);
  // The report survives its own file form.
  EXPECT_EQ(CalibrationReport::deserialize(report.to_pretty_json()), report);
}

TEST(CalibrationAnalysis, RefusesSilenceAndTooLittleSpeech) {
  EXPECT_EQ(analyze_recording("m", {}).error().message(),
            "No audio signal detected. Check your microphone connection and volume.");
  std::vector<float> quiet(15 * 48000, 0.0f);
  // A single peak just under 0.001 must still count as no signal.
  quiet[1000] = 0.00099f;
  EXPECT_EQ(analyze_recording("m", quiet).error().message(),
            "No audio signal detected. Check your microphone connection and volume.");

  // 28,800 samples (30 frames) of speech: 0.6 s. 48,000 samples (50 frames) pass.
  for (size_t frames : {30u, 50u}) {
    std::vector<float> x = testing::noise_bed(15 * 48000, 0.001f);
    // The burst starts at 96,000 = 100 x 960, on a frame boundary, so the voice detector can
    // report exactly frames x 960 samples of speech.
    std::fill(x.begin() + 96000, x.begin() + 96000 + frames * 960, 0.3f);
    const auto segments = vad(x);
    uint64_t speech = 0;
    for (const auto& s : segments) speech += s.is_speech ? s.end - s.start : 0;
    // Stops here if the detector finds another length, since the 0.6 s in the message below
    // depends on it.
    ASSERT_EQ(speech, frames * 960);
    Result<CalibrationReport> r = analyze_recording("m", x);
    if (frames == 30) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "Not enough speech detected (0.6s). Please speak clearly during calibration.");
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
  // Steady noise ten times louder than the bed above passes the signal check, yet none of it
  // counts as speech.
  std::vector<float> noise = testing::noise_bed(15 * 48000, 0.01f);
  EXPECT_EQ(analyze_recording("m", noise).error().message(),
            "Not enough speech detected (0.0s). Please speak clearly during calibration.");
}

}  // namespace
}  // namespace nuvela::calibration
