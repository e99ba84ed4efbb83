/*
 * Checks how speaker networks are loaded, how features or 48 kHz audio become unit-length
 * embeddings, and which inputs are refused. A loaded model takes a frame count with 80 values per
 * frame, builds a plan the first time it meets that count and keeps it for later calls. The tests
 * therefore load models of their own and read the plan count after the calls. The trained network
 * serves the numerical checks, and small special networks from the test data serve the edge cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/src/voicelock/embedder.h"
#include "engine/src/voicelock/fbank.h"
#include "engine/tests/log_capture.h"

namespace nuvela::voicelock {
namespace {

namespace fs = std::filesystem;

const fs::path kModel = NUVELA_SOURCE_DIR "/engine/models/speaker_resnet34.onnx";
const fs::path kData = NUVELA_SOURCE_DIR "/engine/tests/data/voicelock";

// Reads raw floats in the machine's byte order; leftover bytes that do not fill a float are
// dropped. A missing file gives an empty vector, so a caller has to check for that.
std::vector<float> read_f32(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// A repeatable voice-like signal: twelve harmonics of f0 with amplitudes 1/k under a 3 Hz envelope
// between 0.2 and 1.0, plus noise within +-0.001. The noise generator relies on unsigned
// wrap-around and restarts from the same seed, so equal arguments give equal samples.
std::vector<float> voice(size_t n, double f0) {
  std::vector<float> x(n);
  uint32_t s = 99;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const double t = double(i) / 48000.0;
    double v = 0;
    for (int k = 1; k <= 12; ++k) v += std::sin(2 * M_PI * f0 * k * t) / k;
    x[i] = float(0.05 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) + 0.002 * (double(s >> 8) / (1 << 24) - 0.5));
  }
  return x;
}

float norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return float(std::sqrt(s));
}

SpeakerModel load(const fs::path& p) {
  auto m = SpeakerModel::load(p);
  // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions returning
  // void.
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().chain());
  return std::move(*m);
}

// The process id in the name keeps test processes running at the same time apart. The folder and
// its files go when the object does, so paths from write() are valid only while it lives.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("nv_vl_model_" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

TEST(SpeakerModel, RefusesWhatIsNotANetworkWithTheLoadMessage) {
  TempDir dir;
  const std::string half = [] {
    std::ifstream f(NUVELA_SOURCE_DIR "/engine/tests/data/voicelock/zeros.onnx", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s.substr(0, s.size() / 2);
  }();
  // Five ways to fail: no file, no bytes, plain text, the first half of a real network, and a
  // folder in place of a file. All give the same message with the path, and the reason is kept as
  // the cause.
  const fs::path cases[] = {dir.path / "missing.onnx", dir.write("empty.onnx", ""),
                            dir.write("text.onnx", "not a network at all\n"),
                            dir.write("truncated.onnx", half), dir.path};
  test::LogCapture log("debug");
  for (const fs::path& p : cases) {
    auto m = SpeakerModel::load(p);
    ASSERT_FALSE(m.ok()) << p;
    EXPECT_EQ(m.error().message(), "Cannot load speaker model at " + p.string());
    EXPECT_NE(m.error().cause(), nullptr) << p;
  }
  // A successful load logs a line containing these words; a refused one must log nothing of the
  // kind, even at debug level.
  EXPECT_EQ(log.count("speaker model"), 0u);
}

TEST(SpeakerModel, TheTrainedNetworkEmbedsToUnitLengthAndMatchesItsTrainingCode) {
  test::LogCapture log;
  SpeakerModel model = load(kModel);
  EXPECT_EQ(log.count("Voice Lock speaker model loaded"), 1u);
  EXPECT_EQ(log.count(kModel.string()), 1u);

  // Features of the golden signal through the network, against the exported torch graph.
  const std::vector<float> feats = read_f32(kData / "features.f32");
  std::vector<float> expected = read_f32(kData / "embedding.f32");
  ASSERT_FALSE(expected.empty());
  const float n = norm(expected);
  // The stored reference is not assumed to have unit length, while embed_features returns a
  // normalised vector, so the reference is scaled before comparing.
  for (float& v : expected) v /= n;
  auto e = model.embed_features(148, feats);
  ASSERT_TRUE(e.ok()) << e.error().chain();
  ASSERT_EQ(e->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*e)[i], expected[i], 1e-4f) << i;
  EXPECT_NEAR(norm(*e), 1.0f, 1e-5f);

  // The same input gives the same embedding on every run.
  auto again = model.embed_features(148, feats);
  ASSERT_TRUE(again.ok());
  // Compared exactly, without a tolerance: running the stored plan again must not change a single
  // value.
  EXPECT_EQ(*again, *e);
}

TEST(SpeakerModel, BuildsOnePlanPerFrameCount) {
  SpeakerModel model = load(kModel);
  const std::vector<float> a = voice(72000, 120), b = voice(72000, 210);
  auto ea = embed(model, a);
  auto eb = embed(model, b);
  ASSERT_TRUE(ea.ok() && eb.ok());
  // Both signals have 72000 samples, which is 24000 at 16 kHz and 148 frames, so the second call
  // reuses the plan of the first. The 48000 samples below make 98 frames and need a second plan.
  EXPECT_EQ(model.plan_count(), 1u);
  EXPECT_TRUE(model.has_plan(148));
  auto ec = embed(model, voice(48000, 120));
  ASSERT_TRUE(ec.ok());
  EXPECT_EQ(model.plan_count(), 2u);
  EXPECT_TRUE(model.has_plan(98));
  for (const auto* e : {&*ea, &*eb, &*ec}) EXPECT_NEAR(norm(*e), 1.0f, 1e-5f);
}

TEST(SpeakerModel, NeedsTwentyFiveFramesOfMatchingShape) {
  SpeakerModel model = load(kModel);
  struct Case {
    size_t samples_48k;
    bool embeds;
  };
  // The limit lies between 12719 and 12720 samples: 12720 / 3 = 4240 samples at 16 kHz hold 1 +
  // (4240 - 400) / 160 = 25 frames, while 4239 hold 24.
  for (const Case c : {Case{0, false}, Case{1199, false}, Case{12719, false}, Case{12720, true}}) {
    auto e = embed(model, voice(c.samples_48k, 150));
    EXPECT_EQ(e.ok(), c.embeds) << c.samples_48k;
    if (!e.ok()) EXPECT_EQ(e.error().message(), "not enough frames for an embedding");
  }
  EXPECT_TRUE(model.has_plan(25));
  // The frame count is checked before the data's length.
  auto few = model.embed_features(24, std::vector<float>(3));
  EXPECT_EQ(few.error().message(), "not enough frames for an embedding");
  // One value short of 30 * 80 = 2400. The shape is checked before planning, so no plan for 30
  // frames is left behind.
  auto mismatch = model.embed_features(30, std::vector<float>(30 * 80 - 1));
  EXPECT_EQ(mismatch.error().message(), "feature shape mismatch");
  EXPECT_FALSE(model.has_plan(30));
}

// A zero vector has no length to divide by; it must come back as zeros and not as NaN.
TEST(SpeakerModel, AllZeroOutputStaysZero) {
  SpeakerModel model = load(kData / "zeros.onnx");
  auto e = model.embed_features(40, std::vector<float>(40 * 80, 1.0f));
  ASSERT_TRUE(e.ok()) << e.error().chain();
  ASSERT_EQ(e->size(), 80u);
  for (float v : *e) EXPECT_EQ(v, 0.0f);
}

TEST(SpeakerModel, ModelsThatCannotServeAreErrorsNotCrashes) {
  // An integer output is the engine's type error; the plan was built and stays.
  SpeakerModel ints = load(kData / "int_output.onnx");
  auto e = ints.embed_features(30, std::vector<float>(30 * 80));
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(ints.has_plan(30));

  // A network that takes only 25 frames: other counts fail at planning, store nothing, and fail
  // again on the next call; 25 frames still work.
  SpeakerModel fixed = load(kData / "fixed_25.onnx");
  // The second attempt shows that a failed plan is not remembered as a usable one. 26 frames pass
  // the minimum of 25, so the failure comes from the network itself.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bad = fixed.embed_features(26, std::vector<float>(26 * 80, 0.5f));
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(fixed.plan_count(), 0u);
  }
  auto good = fixed.embed_features(25, std::vector<float>(25 * 80, 0.5f));
  ASSERT_TRUE(good.ok()) << good.error().chain();
  // 25 * 80 = 2000 values, so the embedding's size comes from the network and is not fixed in the
  // code.
  EXPECT_EQ(good->size(), 2000u);
  EXPECT_NEAR(norm(*good), 1.0f, 1e-5f);
}

}  // namespace
}  // namespace nuvela::voicelock
