// Enrolment: the speech it selects, how embeddings combine, and what it installs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "engine/src/voicelock/enrol.h"

namespace nuvela::voicelock {
namespace {

// `blocks` 480-sample blocks: loud (RMS 0.1 noise) where `loud` says so, digital silence elsewhere.
std::vector<float> blocks_of(const std::vector<bool>& loud) {
  // The fixed seed repeats the same noise on each call. A block of 480 samples is 10 ms at 48 kHz.
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 0.1f);
  std::vector<float> x;
  for (bool l : loud)
    for (int i = 0; i < 480; ++i) x.push_back(l ? g(rng) : 0.0f);
  return x;
}

// A segment spans 150 blocks (1.5 s), and an incomplete one is dropped: 299 selected blocks give
// one segment and lose 149 blocks, 300 give two, and 1500 give ten.
TEST(SpeechSegments, SelectLoudBlocksWithTheirHangoverAndCutWholeSegments) {
  struct Case {
    const char* what;
    std::vector<bool> loud;
    size_t tail;  // extra samples after the last whole block
    size_t segments;
  };
  std::vector<bool> burst(300, true);
  std::vector<bool> burst_299(299, true);
  // One loud block then silence selects 9 blocks: 33 of them (297 blocks) and 3 more loud ones
  // give exactly 300.
  std::vector<bool> spaced;
  // The 20 silent blocks outlast the 8 blocks of hangover, so each loud block is selected
  // separately and its hangover never runs into the next one.
  for (int i = 0; i < 33; ++i) {
    spaced.push_back(true);
    spaced.insert(spaced.end(), 20, false);
  }
  // These end the signal, so no hangover follows them and they add exactly 3 blocks to the 33 * 9
  // = 297.
  spaced.insert(spaced.end(), 3, true);
  const Case cases[] = {
      {"299 loud blocks", burst_299, 0, 1},
      {"300 loud blocks", burst, 0, 2},
      {"300 loud blocks and a tail", burst, 479, 2},
      {"15 s of loud audio", std::vector<bool>(1500, true), 0, 10},
      {"33 single loud blocks with their hangover and 3 more", spaced, 0, 2},
      {"digital silence", std::vector<bool>(1500, false), 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> x = blocks_of(c.loud);
    // The tail is louder than the noise but, at 479 samples, one short of a block. It must not
    // disturb the count.
    x.insert(x.end(), c.tail, 0.5f);
    const auto segs = speech_segments(x);
    EXPECT_EQ(segs.size(), c.segments) << c.what;
    for (const auto& s : segs) EXPECT_EQ(s.size(), kSegmentSamples);
  }
}

TEST(VoiceprintFromEmbeddings, CombinesIntoAUnitReferenceWithSelfSimilarity) {
  // Without embeddings there is no direction to normalise, so the result is empty and not a zero
  // reference.
  EXPECT_FALSE(voiceprint_from_embeddings({}).has_value());

  // One embedding: itself, no statistics.
  std::optional<Voiceprint> one = voiceprint_from_embeddings({{0.6f, 0.8f}});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->version, 2u);
  EXPECT_EQ(one->segments, 1u);
  EXPECT_FLOAT_EQ(one->embedding[0], 0.6f);
  // Self-similarity compares each embedding with the others, so a single one has nothing to be
  // compared with and both statistics stay unset.
  EXPECT_FALSE(one->self_similarity_mean.has_value());
  EXPECT_FALSE(one->self_similarity_std.has_value());

  // Two: both similarities are their cosine, the std 0.
  const float c = std::cos(0.5f), s = std::sin(0.5f);
  std::optional<Voiceprint> two = voiceprint_from_embeddings({{1.0f, 0.0f}, {c, s}});
  ASSERT_TRUE(two.has_value());
  EXPECT_NEAR(*two->self_similarity_mean, c, 1e-6);
  EXPECT_NEAR(*two->self_similarity_std, 0.0f, 1e-6);
  EXPECT_NEAR(std::hypot(two->embedding[0], two->embedding[1]), 1.0f, 1e-6);
  // The sum of the two is (1 + c, s). Normalising scales both components alike, so their ratio
  // stays s / (1 + c), about 0.255, and shows that both embeddings weigh the same.
  EXPECT_NEAR(two->embedding[1] / two->embedding[0], s / (1.0f + c), 1e-6);

  // Identical ones: mean 1, std 0.
  std::optional<Voiceprint> same = voiceprint_from_embeddings({{0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}});
  EXPECT_NEAR(*same->self_similarity_mean, 1.0f, 1e-6);
  EXPECT_NEAR(*same->self_similarity_std, 0.0f, 1e-6);

  // Three different ones: each against the normalised sum of the other two, population std.
  std::optional<Voiceprint> three = voiceprint_from_embeddings({{1, 0, 0}, {0, 1, 0}, {0.6f, 0.8f, 0}});
  ASSERT_TRUE(three.has_value());
  const float s0 = 0.6f / std::hypot(0.6f, 1.8f);  // e0 against e1 + e2 = (0.6, 1.8, 0)
  const float s1 = 0.8f / std::hypot(1.6f, 0.8f);  // e1 against (1.6, 0.8, 0)
  const float s2 = 1.4f / std::sqrt(2.0f);         // e2 against (1, 1, 0)
  const float mean = (s0 + s1 + s2) / 3;
  // In numbers: s0 = 0.316, s1 = 0.447 and s2 = 0.990 give a mean of 0.584 and a deviation of
  // 0.292. Dividing by 2 instead of 3 would give 0.357, far outside the tolerance.
  const float var = ((s0 - mean) * (s0 - mean) + (s1 - mean) * (s1 - mean) + (s2 - mean) * (s2 - mean)) / 3;
  EXPECT_NEAR(*three->self_similarity_mean, mean, 1e-5);
  EXPECT_NEAR(*three->self_similarity_std, std::sqrt(var), 1e-5);
}

TEST(Enroll, RefusesTooLittleVoiceOrNoModelAndKeepsTheStateAsItWas) {
  auto state = VoiceLockState::create();
  // 299 loud blocks: one segment.
  Result<Voiceprint> little = enroll(*state, blocks_of(std::vector<bool>(299, true)));
  // No model is loaded here either, so this message shows that the amount of speech is checked
  // before the model.
  ASSERT_FALSE(little.ok());
  EXPECT_EQ(little.error().message(), kTooLittleVoiceText);
  // 400 loud blocks make two segments, enough to pass the speech check and reach the missing
  // model.
  Result<Voiceprint> no_model = enroll(*state, blocks_of(std::vector<bool>(400, true)));
  ASSERT_FALSE(no_model.ok());
  EXPECT_EQ(no_model.error().message(), "speaker model not loaded");
  // A refused enrolment must publish nothing: neither the flag nor the generation may move.
  EXPECT_FALSE(state->enrolled.load());
  EXPECT_EQ(state->generation.load(), 0u);
}

TEST(Enroll, InstallsTheVoiceprintMadeByTheNetwork) {
  const std::filesystem::path model = std::filesystem::path(NUVELA_SOURCE_DIR) / "engine/models/speaker_resnet34.onnx";
  // The network file may be absent from a checkout, in which case the test is skipped and does not
  // fail.
  if (!std::filesystem::exists(model)) GTEST_SKIP() << "no speaker network";
  auto state = VoiceLockState::create();
  ASSERT_TRUE(state->load_model(model).ok());
  // 4.5 s of a harmonic voice-like signal: 3 segments.
  std::vector<float> x(216000);
  for (size_t i = 0; i < x.size(); ++i) {
    const float t = float(i) / 48000.0f;
    float v = 0;
    for (int h = 1; h <= 10; ++h) v += std::sin(6.2831853f * (120.0f + 10.0f * std::sin(3.0f * t)) * h * t) / h;
    // The 4 Hz envelope swings between 0.2 and 1.0 and never reaches silence. The 216000 samples
    // are exactly three segments, so a single unselected block would leave only two.
    x[i] = 0.1f * v * (0.6f + 0.4f * std::sin(6.2831853f * 4.0f * t));
  }
  Result<Voiceprint> vp = enroll(*state, x);
  ASSERT_TRUE(vp.ok()) << vp.error().message();
  EXPECT_EQ(vp.value().segments, 3u);
  EXPECT_EQ(vp.value().version, 2u);
  float n = 0;
  for (float e : vp.value().embedding) n += e * e;
  EXPECT_NEAR(n, 1.0f, 1e-4);
  EXPECT_TRUE(state->enrolled.load());
  // One successful enrolment moves the generation from 0 to 1.
  EXPECT_EQ(state->generation.load(), 1u);
  // `inner` is read under its mutex, while `enrolled` and `generation` above are loaded without
  // it.
  std::lock_guard lock(state->inner_mutex);
  ASSERT_NE(state->inner.voiceprint, nullptr);
  EXPECT_EQ(*state->inner.voiceprint, vp.value());
}

}  // namespace
}  // namespace nuvela::voicelock
