#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/chain.h"
#include "engine/src/denoise/factory.h"
#include "engine/src/denoise/murlane.h"
#include "engine/src/denoise/rnnoise.h"
#include "platform/core/log.h"

namespace nuvela::denoise {
namespace {

// Collects log lines for the lifetime of the object.
class LogCapture {
 public:
  // The write callback holds `this`, so the object must stay in place for as long as the
  // subscriber is installed.
  LogCapture() {
    log::Subscriber s{.filter = *log::Filter::parse("info"), .color = false,
                      .write = [this](std::string_view line) {
                        // Lines can arrive from the log's writer thread while a test is reading
                        // them.
                        std::lock_guard lock(mutex);
                        lines.emplace_back(line);
                      }};
    log::replace_for_tests(std::move(s));
  }
  // Takes the subscriber out again before the members it writes to are destroyed.
  ~LogCapture() { log::replace_for_tests(std::nullopt); }
  bool contains(std::string_view text) const {
    // The flush comes before the lock because it can lead to the write callback, which takes the
    // same mutex; flushing with the lock held could deadlock.
    log::flush_realtime();  // lines from the real-time path are written by the log's writer
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

// A network runtime stand-in: doubles its input, records what it saw, can be told to fail.
struct FakeRuntimeState {
  std::vector<float> last_noisy;
  // No test expects -1, so a limit that never reached the runtime shows up.
  float limit_db = -1.f;
  // Works once: the failing frame clears it, so the next frame shows whether the denoiser
  // recovers.
  bool fail_next = false;
  int frames = 0;
};

// Keeps a reference to state owned by the test, because the runtime itself disappears inside the
// denoiser.
class FakeRuntime final : public MurlaneFrameRuntime {
 public:
  FakeRuntime(FakeRuntimeState& s, size_t hop) : s_(s), hop_(hop) {}
  size_t hop_size() const override { return hop_; }
  Result<float> process_frame(std::span<const float> noisy, std::span<float> enhanced) override {
    ++s_.frames;
    s_.last_noisy.assign(noisy.begin(), noisy.end());
    if (s_.fail_next) {
      s_.fail_next = false;
      for (auto& e : enhanced) e = 99.f;  // garbage that must not reach the block
      return Error("frame went wrong");
    }
    for (size_t i = 0; i < noisy.size(); ++i) enhanced[i] = 2.f * noisy[i];
    return 12.f;
  }
  void set_attenuation_limit(float limit_db) override { s_.limit_db = limit_db; }

 private:
  FakeRuntimeState& s_;
  size_t hop_;
};

// Each call of the returned builder makes a new runtime over the same state, so `s` has to outlive
// both the builder and the denoiser.
MurlaneRuntimeBuilder builder_for(FakeRuntimeState& s, size_t hop = 480) {
  return [&s, hop]() -> Result<std::unique_ptr<MurlaneFrameRuntime>> {
    return std::unique_ptr<MurlaneFrameRuntime>(std::make_unique<FakeRuntime>(s, hop));
  };
}

Result<std::unique_ptr<MurlaneFrameRuntime>> failing_runtime() { return Error("no model here"); }

// A suppressor stand-in: copies its input, or adds `offset` (in 16-bit scale) to see it ran.
class CopySuppressor final : public rnnoise::FrameSuppressor {
 public:
  // An offset of 32768 in 16-bit scale is 1.0 in the block's scale. The counter is optional and
  // shows how many frames were run.
  explicit CopySuppressor(float offset = 0.f, int* frames = nullptr) : offset_(offset), frames_(frames) {}
  float process_frame(std::span<const float, 480> in, std::span<float, 480> out) override {
    if (frames_) ++*frames_;
    for (size_t i = 0; i < 480; ++i) out[i] = in[i] + offset_;
    return 0.f;
  }

 private:
  float offset_;
  int* frames_;
};

// Suppressors made by one factory share the counter, so it keeps counting across a reset.
SuppressorFactory copying(float offset = 0.f, int* frames = nullptr) {
  return [offset, frames] { return std::make_unique<CopySuppressor>(offset, frames); };
}

TEST(CreateDenoiser, FallsBackToTheSuppressorWhenTheNetworkFails) {
  LogCapture logs;
  auto d = create_denoiser(failing_runtime, copying());
  ASSERT_NE(dynamic_cast<RnnoiseDenoiser*>(d.get()), nullptr);
  EXPECT_TRUE(logs.contains("Murlane unavailable (no model here), falling back to RNNoise"));
  // The latency tells the back ends apart: 480 samples here, 1440 with the network.
  EXPECT_EQ(d->latency_samples(), 480u);
  // False means that the denoiser does not apply the limit itself, so the chain has to mix in the
  // dry signal.
  for (auto [on, db] : {std::pair{true, 6.f}, {true, 12.f}, {false, 0.f}, {false, 100.f}})
    EXPECT_FALSE(d->set_attenuation_limit(on, db)) << on << " " << db;
}

TEST(CreateDenoiser, PrefersTheNetworkWhenItBuilds) {
  LogCapture logs;
  FakeRuntimeState s;
  auto d = create_denoiser(builder_for(s), copying());
  ASSERT_NE(dynamic_cast<MurlaneDenoiser*>(d.get()), nullptr);
  EXPECT_TRUE(logs.contains("Using Murlane for noise suppression"));
  EXPECT_TRUE(logs.contains("Murlane initialized"));
  EXPECT_TRUE(logs.contains("hop_size=480"));
  EXPECT_EQ(d->latency_samples(), 1440u);
}

TEST(CreateDenoiser, ProgramBuildGivesAWorkingSuppressor) {
  LogCapture logs;
  auto d = create_denoiser();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->latency_samples(), 1440u);  // the network runtime with the compiled-in model
  EXPECT_TRUE(logs.contains("Using Murlane for noise suppression"));
  std::vector<float> block(480);
  for (int round = 0; round < 20; ++round) {
    // The phase runs on from round to round, so the tone has no jumps at block borders.
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * std::sin(0.05f * float(i + 480 * round));
    d->process(block);
    for (float v : block) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(CreateDenoiser, ChainRunsWithTheProgramsBackEndAtEveryStrength) {
  std::vector<float> samples(48000);
  uint32_t state = 3;
  for (size_t i = 0; i < samples.size(); ++i) {
    // A fixed seed and unsigned wraparound give the same noise on every run. The upper 24 bits fit
    // a float exactly and are scaled to -0.5 up to 0.5. The first state is 1018897798, which gives
    // 0.2372 - 0.5, or about -0.0053 after the factor 0.02.
    state = state * 1664525u + 1013904223u;
    samples[i] = 0.2f * std::sin(0.03f * float(i)) + 0.02f * (float(state >> 8) / 16777216.f - 0.5f);
  }
  for (uint8_t strength : {0, 1, 2, 3}) {
    const auto out = chain::render_offline(PipelineConfig{}, samples, strength);
    ASSERT_EQ(out.size(), samples.size());
    double energy = 0.0;
    for (float v : out) {
      ASSERT_TRUE(std::isfinite(v));
      energy += double(v) * v;
    }
    // Silence would pass the finite check, so some energy is required as well.
    EXPECT_GT(energy, 0.0) << int(strength);
  }
}

TEST(MurlaneDenoiser, AttenuationLimitIsNativeAndOffMeansNoLimit) {
  FakeRuntimeState s;
  auto d = MurlaneDenoiser::create(builder_for(s)).value();
  struct Case {
    bool on;
    float db, expected;
  };
  // When the limit is off, the runtime gets 100 dB whatever value was passed, which leaves a share
  // of just 0.00001. The return value stays true, so the chain adds no dry signal.
  for (auto c : {Case{true, 6.f, 6.f}, {true, 12.f, 12.f}, {false, 6.f, 100.f}, {false, 0.f, 100.f}}) {
    EXPECT_TRUE(d->set_attenuation_limit(c.on, c.db));
    EXPECT_EQ(s.limit_db, c.expected) << c.on << " " << c.db;
  }
}

TEST(MurlaneDenoiser, BlockLengthsOtherThanTheHopCopyOnlyWhatFits) {
  FakeRuntimeState s;
  auto d = MurlaneDenoiser::create(builder_for(s, 4)).value();
  std::vector<float> full{1, 2, 3, 4};
  d->process(full);
  EXPECT_EQ(full, (std::vector<float>{2, 4, 6, 8}));

  // The denoiser still runs a full hop of 4: the two new samples overwrite the front of its input
  // buffer, and 3 and 4 remain from the call before. Two results are copied back.
  std::vector<float> shorter{10, 20};
  d->process(shorter);
  EXPECT_EQ(s.last_noisy, (std::vector<float>{10, 20, 3, 4}));  // the tail keeps the last block
  EXPECT_EQ(shorter, (std::vector<float>{20, 40}));

  // The first four samples are doubled, while 9 and 11 stay as they were; the excess does not
  // start a second frame.
  std::vector<float> longer{5, 6, 7, 8, 9, 11};
  d->process(longer);
  EXPECT_EQ(longer, (std::vector<float>{10, 12, 14, 16, 9, 11}));
}

TEST(MurlaneDenoiser, FailedFrameLeavesTheBlockUntouchedAndTheNextOneWorks) {
  LogCapture logs;
  FakeRuntimeState s;
  auto d = MurlaneDenoiser::create(builder_for(s, 3)).value();
  std::vector<float> block{0.1f, -0.25f, 0.5f};
  const auto original = block;
  // The failing frame fills its output with 99, so an unchanged block shows that the output is not
  // copied back after an error.
  s.fail_next = true;
  d->process(block);
  EXPECT_EQ(block, original);
  EXPECT_TRUE(logs.contains("Murlane error: frame went wrong"));
  d->process(block);
  // Doubling a float is exact, so the values can be compared for equality.
  EXPECT_EQ(block, (std::vector<float>{0.2f, -0.5f, 1.0f}));
}

TEST(MurlaneDenoiser, ResetRebuildsTheRuntimeOrKeepsTheOldOne) {
  FakeRuntimeState first, second;
  bool fail = false;
  int builds = 0;
  // Captured by reference because the test changes `fail` after creation and the denoiser calls
  // this builder again on reset. A failed call returns before `builds` is raised, so the first
  // success uses `first` and the next one `second`.
  auto d = MurlaneDenoiser::create([&]() -> Result<std::unique_ptr<MurlaneFrameRuntime>> {
             if (fail) return Error("rebuild failed");
             return std::unique_ptr<MurlaneFrameRuntime>(
                 std::make_unique<FakeRuntime>(builds++ == 0 ? first : second, 2));
           }).value();
  std::vector<float> block{1, 2};
  fail = true;
  d->reset();
  d->process(block);
  EXPECT_EQ(first.frames, 1);  // the old runtime still works
  fail = false;
  d->reset();
  d->process(block);
  // The new runtime took this frame, and the count of the old one stays at 1.
  EXPECT_EQ(second.frames, 1);
  EXPECT_EQ(first.frames, 1);
}

TEST(MurlaneDenoiser, CreationFailsWithTheRuntimeError) {
  auto d = MurlaneDenoiser::create(failing_runtime);
  ASSERT_FALSE(d.ok());
  // The runtime's message comes through unchanged, so the fallback log line can quote it.
  EXPECT_EQ(d.error().message(), "no model here");
  EXPECT_TRUE(MurlaneDenoiser::create().ok());  // the compiled-in model builds
}

TEST(RnnoiseDenoiser, ScalingRoundTripWithACopyingSuppressorIsExact) {
  RnnoiseDenoiser d(copying());
  std::vector<float> block(480);
  // Scaling by 32768 and back changes just the exponent of these floats, so the result must match
  // bit for bit.
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = std::sin(float(i) * 0.731f) * (i % 7 == 0 ? 1.f : 0.37f);
  // Full scale, zero and a tiny value are the edges. Clamping to 32767 would turn 1.0 into about
  // 0.99997 and fail.
  block[0] = -1.f, block[1] = 1.f, block[2] = 0.f, block[3] = 1e-7f;
  const auto original = block;
  d.process(block);
  EXPECT_EQ(block, original);
}

TEST(RnnoiseDenoiser, AnyBlockLengthStaysInsideTheBlockAndTheFrame) {
  // A length of 0 runs no frame. Shorter blocks still run one, and at 481 or 960 samples just the
  // first 480 are processed, so even 960 gives one frame, not two.
  for (size_t length : {0u, 1u, 479u, 480u, 481u, 960u}) {
    int frames = 0;
    RnnoiseDenoiser d(copying(32768.f, &frames));  // adds 1.0 to every processed sample
    // Guard samples around the block show that nothing outside it is written.
    std::vector<float> buffer(length + 2, 0.25f);
    buffer.front() = buffer.back() = -7.f;
    d.process(std::span<float>(buffer.data() + 1, length));
    EXPECT_EQ(buffer.front(), -7.f) << length;
    EXPECT_EQ(buffer.back(), -7.f) << length;
    for (size_t i = 0; i < length; ++i)
      EXPECT_EQ(buffer[1 + i], i < 480 ? 1.25f : 0.25f) << length << " at " << i;
    EXPECT_EQ(frames, length == 0 ? 0 : 1) << length;
  }
}

TEST(RnnoiseDenoiser, ResetStartsAFreshSuppressor) {
  int made = 0;
  // The offset follows the build number, so the first suppressor turns silence into 1.0 and the
  // second into 2.0, which shows which one ran.
  RnnoiseDenoiser d([&] {
    ++made;
    return std::make_unique<CopySuppressor>(float(made) * 32768.f);
  });
  std::vector<float> block(480, 0.f);
  d.process(block);
  EXPECT_EQ(block[0], 1.f);
  d.reset();
  // The block was processed in place and now holds 1.0; without clearing it the second result
  // would be 3.0.
  std::fill(block.begin(), block.end(), 0.f);
  d.process(block);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(block[0], 2.f);
}

// Gains of one everywhere: the back end returns its input exactly one frame late.
class UnitGains final : public rnnoise::GainEstimator {
 public:
  float estimate(std::span<const float, rnnoise::kFeatures>, std::span<float, rnnoise::kBands> g) override {
    for (auto& v : g) v = 1.f;
    return 1.f;
  }
};

TEST(RnnoiseDenoiser, UnitGainsDelayTheInputByItsLatency) {
  RnnoiseDenoiser d([] { return std::make_unique<rnnoise::Suppressor>(std::make_unique<UnitGains>()); });
  const size_t delay = d.latency_samples();
  std::vector<float> in(480 * 40), out;
  uint32_t state = 7;
  // Noise has no period, so a wrong delay cannot go unnoticed as it might with a tone.
  for (auto& v : in) {
    state = state * 1664525u + 1013904223u;
    v = float(state >> 8) / 16777216.f - 0.5f;
  }
  for (size_t i = 0; i < in.size(); i += 480) {
    // Processing overwrites the block, so a copy is passed and `in` stays intact for the
    // comparison.
    std::vector<float> block(in.begin() + long(i), in.begin() + long(i + 480));
    d.process(block);
    out.insert(out.end(), block.begin(), block.end());
  }
  double worst = 0.0;
  // The first `delay` outputs must be zero; after that, output n is compared with input n - delay.
  for (size_t n = 0; n < in.size(); ++n)
    worst = std::max(worst, std::fabs(double(out[n]) - (n < delay ? 0.0 : double(in[n - delay]))));
  // The real suppressor does the work here with only its gains replaced, so small rounding errors
  // are allowed.
  EXPECT_LT(worst, 2e-6);
}

}  // namespace
}  // namespace nuvela::denoise
