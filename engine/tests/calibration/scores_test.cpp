/*
 * Checks the calibration scores, the pipeline settings derived from the measurements, and the
 * recommendation texts. The tests pass hand-made measurements to plain functions and compare the
 * results, so nothing is recorded and no state carries over from one test to the next. sig() and
 * sp() set three fields each and leave the others at their defaults. Many inputs sit on or right
 * beside a threshold, so that a shifted limit shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/src/calibration/recommend.h"
#include "engine/src/calibration/scores.h"

namespace nuvela::calibration {
namespace {

SignalResult sig(float snr, float headroom, float clipping) {
  SignalResult s;
  s.snr_db = snr;
  s.headroom_db = headroom;
  s.clipping_pct = clipping;
  return s;
}

SpeechResult sp(float level, float consistency, float f0) {
  SpeechResult s;
  s.speaking_level_db = level;
  s.speaking_consistency_db = consistency;
  s.fundamental_freq_hz = f0;
  return s;
}

TEST(Scores, SubScores) {
  EXPECT_EQ(score_hardware(sig(40, 6, 0)), 100u);
  EXPECT_EQ(score_hardware(sig(25, 3.5f, 0.5f)), 50u);  // 20 + 15 + 15
  // NaN must earn no points. Converting NaN to an unsigned integer is undefined in C++, so it has
  // to be caught before the cast.
  EXPECT_EQ(score_hardware(sig(NAN, NAN, NAN)), 0u);
  EXPECT_EQ(score_hardware(sig(5, 0, 2)), 0u);

  EXPECT_EQ(score_environment({-50, 20, Distance::Close}), 100u);
  EXPECT_EQ(score_environment({-35, 110, Distance::Medium}), 50u);  // 20 + 15 + 15
  EXPECT_EQ(score_environment({-10, 300, Distance::Far}), 0u);

  EXPECT_EQ(score_speech(sp(-25, 7.5f, 500)), 50u);  // 20 + 15 + 15
  // Consistency 3 and pitch 150 earn 60 together here, so the rest is the level's share: 20 at -3
  // dB, nothing at -31 or at +1. The level loses points on both sides of its good range.
  EXPECT_EQ(score_speech(sp(-3, 3, 150)), 80u);      // G 20
  EXPECT_EQ(score_speech(sp(-31, 3, 150)), 60u);     // G 0
  EXPECT_EQ(score_speech(sp(1, 3, 150)), 60u);
  // Both ends of the pitch band count as inside it. Just below, at 79.9 Hz, 15 points go, and a
  // pitch of 0 loses 30.
  for (float f0 : {80.0f, 400.0f}) EXPECT_EQ(score_speech(sp(-10, 3, f0)), 100u);
  EXPECT_EQ(score_speech(sp(-10, 3, 79.9f)), 85u);
  EXPECT_EQ(score_speech(sp(-10, 3, 0)), 70u);
  EXPECT_EQ(score_speech(sp(NAN, NAN, NAN)), 0u);
}

TEST(Scores, RoundingAndOverall) {
  EXPECT_EQ(to_score(50.5f), 51u);
  EXPECT_EQ(to_score(50.49f), 50u);
  EXPECT_EQ(to_score(-3.0f), 0u);
  EXPECT_EQ(to_score(130.0f), 100u);
  EXPECT_EQ(to_score(NAN), 0u);
  EXPECT_EQ(score_overall(100, 100, 100), 100u);
  EXPECT_EQ(score_overall(50, 50, 50), 50u);
  // The second score weighs 35 and the first 30, which leaves 35 for the third if three hundreds
  // are to make 100.
  EXPECT_EQ(score_overall(0, 100, 0), 35u);
  EXPECT_EQ(score_overall(100, 0, 0), 30u);
}

TEST(Scores, PipelineConfigRules) {
  // Takes clipping before headroom, the reverse of sig(), so mind the order when adding a case.
  // The other measurements stay fixed, so a changed setting comes from the argument that was
  // varied.
  auto derive = [](float noise, float level, float reverb, float clipping, float headroom) {
    return derive_pipeline_config(sig(30, headroom, clipping), {noise, reverb, Distance::Close}, sp(level, 3, 150));
  };
  EXPECT_EQ(derive(-20, -10, 0, 0, 10).denoise_strength, DenoiseStrength::High);
  EXPECT_EQ(derive(-25, -10, 0, 0, 10).denoise_strength, DenoiseStrength::Medium);
  EXPECT_EQ(derive(-40, -10, 0, 0, 10).denoise_strength, DenoiseStrength::Low);
  // NaN fails every ordered comparison, so an unknown noise level ends at the mildest strength.
  EXPECT_EQ(derive(NAN, -10, 0, 0, 10).denoise_strength, DenoiseStrength::Low);

  // The quieter the voice, the higher the target and the allowed gain. The limits are one-sided:
  // -35 already belongs to the middle band and -20 to the loud one.
  const PipelineConfig quiet = derive(-50, -36, 0, 0, 10);
  EXPECT_EQ(quiet.agc_target_rms, 0.15f);
  EXPECT_EQ(quiet.agc_max_gain, 20.0f);
  const PipelineConfig mid = derive(-50, -35, 0, 0, 10);
  EXPECT_EQ(mid.agc_target_rms, 0.1f);
  EXPECT_EQ(mid.agc_max_gain, 10.0f);
  const PipelineConfig loud = derive(-50, -20, 0, 0, 10);
  EXPECT_EQ(loud.agc_target_rms, 0.08f);
  EXPECT_EQ(loud.agc_max_gain, 5.0f);

  EXPECT_EQ(derive(-50, -10, 150, 0, 10).highpass_cutoff, 80.0f);
  EXPECT_EQ(derive(-50, -10, 151, 0, 10).highpass_cutoff, 100.0f);

  EXPECT_EQ(derive(-50, -10, 0, 0.6f, 10).limiter_threshold, 0.85f);
  // Heavy clipping decides first: having no headroom as well does not change the 0.85.
  EXPECT_EQ(derive(-50, -10, 0, 0.6f, 0).limiter_threshold, 0.85f);
  EXPECT_EQ(derive(-50, -10, 0, 0.2f, 10).limiter_threshold, 0.9f);
  EXPECT_EQ(derive(-50, -10, 0, 0, 2).limiter_threshold, 0.9f);
  EXPECT_EQ(derive(-50, -10, 0, 0, 10).limiter_threshold, 0.95f);
}

TEST(Scores, DateIsWholeSecondsNow) {
  const std::string d = unix_date();
  ASSERT_FALSE(d.empty());
  EXPECT_NE(d[0], '0');
  EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock may pass into the next second between unix_date() and this reading, hence a
  // tolerance instead of equality.
  EXPECT_LE(std::llabs(std::stoll(d) - now), 2);
}

TEST(Recommendations, RulesInOrder) {
  // Entry i is the text of rule i + 1; the last entry is the answer when no rule fires.
  const char* kTexts[] = {
      "Rapport signal/bruit faible. Essayez un micro externe ou reduisez le bruit ambiant.",
      "Saturation detectee. Reduisez le gain du microphone.",
      "Marge dynamique tres faible. Baissez le gain pour eviter la distorsion.",
      "Bruit de fond eleve. Deplacez-vous dans un endroit plus calme ou utilisez un micro directionnel.",
      "Reverberation detectee. Rapprochez-vous du microphone ou ajoutez un traitement acoustique.",
      "Microphone trop eloigne. Rapprochez-vous a moins de 30 cm.",
      "Niveau vocal tres faible. Parlez plus fort ou rapprochez-vous du micro.",
      "Niveau vocal trop eleve. Eloignez-vous legerement ou reduisez le gain.",
      "Volume tres irregulier. Maintenez une distance et un volume constants.",
      "Voix non detectee. Assurez-vous de parler pendant la calibration.",
      "Configuration optimale. Aucun probleme detecte.",
  };
  const size_t kLengths[] = {83, 52, 71, 96, 90, 58, 71, 70, 70, 65, 47};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(std::string(kTexts[i]).size(), kLengths[i]) << i;

  using V = std::vector<std::string>;
  EXPECT_EQ(recommend(sig(25, 6, 0), {-45, 40, Distance::Close}, sp(-15, 4, 150)), V{kTexts[10]});
  // Every threshold exactly: nothing fires.
  for (float level : {-30.0f, -6.0f}) {
    EXPECT_EQ(recommend(sig(20, 3, 0.1f), {-30, 100, Distance::Medium}, sp(level, 10, 150)), V{kTexts[10]});
  }
  EXPECT_EQ(recommend(sig(25, 6, 0), {-45, 40, Distance::Close}, sp(-15, 4, 0)), V{kTexts[9]});
  // One decibel above the -6 that passed in the loop above.
  EXPECT_EQ(recommend(sig(25, 6, 0), {-45, 40, Distance::Close}, sp(-5, 4, 150)), V{kTexts[7]});
  // Everything wrong: rules 1-7, 9 and 10; rule 7 took the level, so not 8.
  EXPECT_EQ(recommend(sig(5, 1, 2), {-10, 300, Distance::Far}, sp(-40, 15, 0)),
            (V{kTexts[0], kTexts[1], kTexts[2], kTexts[3], kTexts[4], kTexts[5], kTexts[6], kTexts[8], kTexts[9]}));
  // NaN compares false everywhere but in rule 10's "no pitch"... which also compares false.
  EXPECT_EQ(recommend(sig(NAN, NAN, NAN), {NAN, NAN, Distance::Close}, sp(NAN, NAN, NAN)), V{kTexts[10]});
}

}  // namespace
}  // namespace nuvela::calibration
