// The training script computes the network's inputs in Python; these tests prove the program
// computes the same numbers, and evaluates the trained weights as the training framework does.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "platform/rnnoise/features.h"
#include "platform/rnnoise/network.h"
#include "platform/rnnoise/tests/synthetic.h"

namespace nuvela::rnnoise {
namespace {

// Reads raw floats in the machine's byte order. A file that cannot be opened yields an empty
// vector, which the caller's size check reports.
std::vector<float> read_golden() {
  std::ifstream in(NUVELA_SOURCE_DIR "/platform/rnnoise/tests/data/feature_golden.f32", std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

TEST(FeatureParity, MatchesTrainingFeaturesOnSyntheticVoice) {
  const auto golden = read_golden();
  // 100 frames of 42 features make 4200 values. The assertion ends the test before the loop could
  // index past a short file.
  ASSERT_EQ(golden.size(), 100 * kFeatures) << "regenerate with tools/rnnoise/golden.py";
  const auto signal = testing::gliding_voice(48000, 8000.0, 2000.0);

  // One extractor serves all frames, because the difference and non-stationarity features depend
  // on earlier frames.
  FeatureExtractor extractor;
  auto analysis = std::make_unique<FrameAnalysis>();
  size_t pitch_mismatches = 0;
  double worst = 0.0;
  for (size_t t = 0; t < 100; ++t) {
    extractor.analyse(std::span<const float, kFrameSize>(signal.data() + t * kFrameSize, kFrameSize),
                      *analysis);
    const float* want = golden.data() + t * kFeatures;
    // Feature 40 is 0.01 times the period plus a constant, and periods are even, so the nearest
    // different choice moves it by 0.02, far above this tolerance.
    const bool same_pitch = std::fabs(analysis->features[40] - want[40]) < 1e-4f;
    pitch_mismatches += !same_pitch;
    for (size_t i = 0; i < kFeatures; ++i) {
      // A different pitch choice on a near tie changes only the pitch features of that frame.
      if (!same_pitch && i >= 34 && i <= 40) continue;
      worst = std::max(worst, double(std::fabs(analysis->features[i] - want[i])));
      EXPECT_NEAR(analysis->features[i], want[i], 2e-3) << "frame " << t << " feature " << i;
    }
  }
  // Two near ties are tolerated; more would point to a real difference in the pitch search.
  EXPECT_LE(pitch_mismatches, 2u);
  std::printf("feature parity: worst difference %.2g, pitch differs in %zu of 100 frames\n", worst,
              pitch_mismatches);
}

TEST(FeatureParity, NetworkEvaluatesCompiledWeightsLikeTraining) {
  const auto& check = compiled_weights_check();
  const size_t frames = check.voice.size();
  // Without this an empty reference set would pass with nothing compared.
  ASSERT_GT(frames, 0u);
  ASSERT_EQ(check.features.size(), frames * kFeatures);
  // The same network runs through all frames, so its recurrent state is tested as well: a mistake
  // in the state update shows up in later frames even if the first one matches.
  GainNetwork network;
  std::array<float, kBands> gains{};
  for (size_t t = 0; t < frames; ++t) {
    const float voice = network.estimate(
        std::span<const float, kFeatures>(check.features.data() + t * kFeatures, kFeatures), gains);
    EXPECT_NEAR(voice, check.voice[t], 1e-4) << "frame " << t;
    for (size_t b = 0; b < kBands; ++b) EXPECT_NEAR(gains[b], check.gains[t * kBands + b], 1e-4);
  }
}

}  // namespace
}  // namespace nuvela::rnnoise
