/*
 * Checks how Voice Lock derives its open and close thresholds and how its state reacts to a
 * voiceprint, a model and the on/off switch. A voiceprint's self-similarity figures give a pair of
 * thresholds, the environment may replace either number, and set_voiceprint stores the outcome in
 * the state. The state tests then watch what each operation touches: the generation counter, the
 * verdict, the enabled flag and the model in use. Env changes variables of the whole process, so
 * two tests that use it must not run at once in one process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "engine/src/voicelock/state.h"
#include "engine/tests/log_capture.h"

namespace nuvela::voicelock {
namespace {

// The macro must expand to a string literal, because the path is joined to it by literal
// concatenation at compile time.
const std::string kModel = NUVELA_SOURCE_DIR "/engine/models/speaker_resnet34.onnx";

// Leaves the version at the struct's default, which the log check further down expects to be 2.
// The embedding has length 1, since 0.36 + 0.64 = 1.
Voiceprint with_stats(std::optional<float> mean, std::optional<float> sd) {
  Voiceprint v;
  v.embedding = {0.6f, 0.8f};
  v.segments = 4;
  v.self_similarity_mean = mean;
  v.self_similarity_std = sd;
  return v;
}

// Sets or clears the two overrides for the scope of a test.
struct Env {
  // A null pointer removes the variable, while an empty string sets it to an empty value; the
  // override table covers both.
  Env(const char* open, const char* close) {
    set("NUVELA_VL_OPEN", open);
    set("NUVELA_VL_CLOSE", close);
  }
  // Removes the variables and does not restore earlier values, so a setting made outside the test
  // run is gone once the first Env ends.
  ~Env() {
    ::unsetenv("NUVELA_VL_OPEN");
    ::unsetenv("NUVELA_VL_CLOSE");
  }
  static void set(const char* name, const char* v) {
    if (v) ::setenv(name, v, 1);
    else ::unsetenv(name);
  }
};

// The rows with a usable mean fit one rule: open is the mean less the larger of 0.20 and twice the
// deviation, held between 0.40 and 0.70, and close is 0.10 below it. For 0.80 and 0.15 that is
// 0.80 - 0.30 = 0.50; for 0.80 and 0.05 the 0.20 wins and gives 0.60. If either figure is absent,
// the defaults 0.45 and 0.35 apply.
TEST(VoiceLockThresholds, FollowTheVoiceprintsSelfSimilarity) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::optional<float> mean, sd;
    float open, close;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0.45f, 0.35f},
      {0.80f, std::nullopt, 0.45f, 0.35f},
      {std::nullopt, 0.05f, 0.45f, 0.35f},
      {0.80f, 0.05f, 0.60f, 0.50f},
      {0.80f, 0.15f, 0.50f, 0.40f},
      {0.95f, 0.01f, 0.70f, 0.60f},   // 0.75 lowered to 0.70
      {0.50f, 0.10f, 0.40f, 0.30f},   // 0.30 raised to 0.40
      {0.80f, -0.3f, 0.60f, 0.50f},   // a negative std counts as 0
      {0.80f, nan, 0.60f, 0.50f},     // so does one that is not a number
      {nan, 0.05f, 0.45f, 0.35f},     // a mean that is not finite keeps 0.45
      {inf, 0.05f, 0.45f, 0.35f},
      {1.0f, 0.0f, 0.70f, 0.60f},
  };
  Env none(nullptr, nullptr);
  for (const Case& c : cases) {
    const Thresholds t = thresholds_from_voiceprint(with_stats(c.mean, c.sd));
    EXPECT_NEAR(t.open, c.open, 1e-6f) << c.mean.value_or(-1) << " " << c.sd.value_or(-1);
    EXPECT_NEAR(t.close, c.close, 1e-6f) << c.mean.value_or(-1) << " " << c.sd.value_or(-1);
  }
}

TEST(VoiceLockThresholds, EnvironmentOverridesReplaceTheDerivedValuesAsTheyAre) {
  struct Case {
    const char* open;
    const char* close;
    float want_open, want_close;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0.60f, 0.50f},
      {"0.9", nullptr, 0.9f, 0.50f},
      {nullptr, "0.2", 0.60f, 0.2f},
      {"0.3", "0.6", 0.3f, 0.6f},     // close above open is taken unchanged
      {"abc", nullptr, 0.60f, 0.50f},
      {" 0.9", nullptr, 0.60f, 0.50f},
      {"0.9 ", nullptr, 0.60f, 0.50f},
      {"", nullptr, 0.60f, 0.50f},
      {"+0.75", "-1", 0.75f, -1.0f},
      {"1e-1", ".5", 0.1f, 0.5f},
      {"0x1p-1", nullptr, 0.60f, 0.50f},
      {"0.9\xff", nullptr, 0.60f, 0.50f},   // not UTF-8
  };
  for (const Case& c : cases) {
    // Built anew in each round, so its destructor clears one row's values before the next row sets
    // its own.
    Env env(c.open, c.close);
    const Thresholds t = thresholds_from_env({0.60f, 0.50f});
    // Compared exactly: an override has to arrive as parsed, and a value without a valid override
    // has to come back unchanged.
    EXPECT_EQ(t.open, c.want_open) << (c.open ? c.open : "unset");
    EXPECT_EQ(t.close, c.want_close) << (c.close ? c.close : "unset");
  }
  // Infinity and NaN are accepted as overrides. NaN never equals itself, so it cannot be a row in
  // the table above, which compares with EXPECT_EQ.
  Env inf_env("inf", "nan");
  const Thresholds t = thresholds_from_env({0.60f, 0.50f});
  EXPECT_TRUE(std::isinf(t.open));
  EXPECT_TRUE(std::isnan(t.close));
}

TEST(VoiceLockState, InstallingAVoiceprintSetsThresholdsAndRestartsJudging) {
  Env env("0.9", nullptr);
  test::LogCapture log;
  auto s = VoiceLockState::create();
  s->enabled->store(true);
  // A new state is already Unknown, so the verdict is moved to Foreign first; otherwise the reset
  // checked below would prove nothing.
  s->verdict->store_state(SpeakerState::Foreign);
  s->set_voiceprint(with_stats(0.80f, 0.05f));
  EXPECT_EQ(s->inner.open, 0.9f);
  // Close follows the derived open, 0.60 - 0.10, and not the override, which would have given 0.8.
  EXPECT_NEAR(s->inner.close, 0.5f, 1e-6f);
  EXPECT_EQ(s->generation.load(), 1u);
  EXPECT_EQ(s->verdict->load_state(), SpeakerState::Unknown);
  EXPECT_TRUE(s->enrolled);
  ASSERT_TRUE(s->inner.voiceprint);
  EXPECT_EQ(s->inner.voiceprint->segments, 4u);
  const auto lines = log.matching("Voice Lock : empreinte chargée");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("version=2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("segments=4"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("accept=0.9"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("reject=0.5"), std::string::npos) << lines[0];
  // 0.9f widened to double is about 0.89999998, so this catches a log line that prints the widened
  // value.
  EXPECT_EQ(lines[0].find("0.899"), std::string::npos) << lines[0];

  // A bare voiceprint brings back the defaults (the override of open still applies).
  Env::set("NUVELA_VL_OPEN", nullptr);
  Voiceprint bare;
  bare.version = 1;
  bare.embedding = {1.0f};
  s->set_voiceprint(bare);
  EXPECT_EQ(s->inner.open, 0.45f);
  EXPECT_EQ(s->inner.close, 0.35f);
  EXPECT_EQ(s->generation.load(), 2u);
}

TEST(VoiceLockState, SwitchingOnNeedsAModelThenAVoiceprint) {
  auto s = VoiceLockState::create();
  auto refused = s->switch_on();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Modèle vocal non installé.");
  // A voiceprint can be installed without a model, but the model is checked first, so the refusal
  // stays the same.
  s->set_voiceprint(with_stats(std::nullopt, std::nullopt));
  EXPECT_EQ(s->switch_on().error().message(), "Modèle vocal non installé.");

  auto t = VoiceLockState::create();
  ASSERT_TRUE(t->load_model(kModel).ok());
  EXPECT_EQ(t->switch_on().error().message(), "Voix non enrôlée — lancez une calibration.");
  EXPECT_FALSE(*t->enabled);
  t->set_voiceprint(with_stats(0.8f, 0.05f));
  // Read after set_voiceprint, which raises the counter itself, so that the later comparisons
  // measure only the switching.
  const uint32_t gen = t->generation.load();
  ASSERT_TRUE(t->switch_on().ok());
  EXPECT_TRUE(*t->enabled);
  EXPECT_EQ(t->generation.load(), gen);  // switching on changes nothing else

  t->verdict->store_state(SpeakerState::Foreign);
  *t->similarity = 734;
  t->switch_off();
  EXPECT_FALSE(*t->enabled);
  EXPECT_EQ(t->generation.load(), gen + 1);
  EXPECT_EQ(t->verdict->load_state(), SpeakerState::Unknown);
  // Switching off resets the verdict and raises the generation but leaves the last similarity in
  // place.
  EXPECT_EQ(*t->similarity, 734);
}

TEST(VoiceLockState, AFailedModelLoadKeepsTheModelInUse) {
  auto s = VoiceLockState::create();
  auto missing = s->load_model("/nonexistent/speaker.onnx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Cannot load speaker model at /nonexistent/speaker.onnx");
  EXPECT_FALSE(s->model_loaded);
  EXPECT_FALSE(s->inner.model);

  ASSERT_TRUE(s->load_model(kModel).ok());
  // Kept for comparison after the failed load, to catch a load that drops the current model before
  // the new one has been read.
  const auto first = s->inner.model;
  EXPECT_TRUE(s->model_loaded);
  EXPECT_FALSE(s->load_model("/nonexistent/speaker.onnx").ok());
  EXPECT_EQ(s->inner.model, first);
  EXPECT_TRUE(s->model_loaded);
  EXPECT_EQ(s->generation.load(), 0u);  // loading a model restarts nothing
}

}  // namespace
}  // namespace nuvela::voicelock
