/*
 * Drives a frame suppressor with synthetic voice, frame by frame, and compares what comes out with
 * what must come out. The first test plugs in an estimator with a fixed gain, so the expected
 * output can be computed directly. The others use the default suppressor and check that streams
 * stay independent, that frames allocate nothing and that the output stays finite.
 */
#include "platform/rnnoise/suppressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/core/testing/alloc_counter.h"
#include "platform/rnnoise/tests/synthetic.h"

namespace nuvela::rnnoise {
namespace {

class ConstantGains final : public GainEstimator {
 public:
  explicit ConstantGains(float gain) : gain_(gain) {}
  float estimate(std::span<const float, kFeatures>, std::span<float, kBands> gains) override {
    for (auto& g : gains) g = gain_;
    return 0.5f;
  }

 private:
  float gain_;
};

// Samples after the last whole frame are not processed and stay 0 in the result, so a test that
// compares them all needs a length that is a multiple of kFrameSize.
std::vector<float> run(FrameSuppressor& s, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  for (size_t i = 0; i + kFrameSize <= in.size(); i += kFrameSize)
    s.process_frame(std::span<const float, kFrameSize>(in.data() + i, kFrameSize),
                    std::span<float, kFrameSize>(out.data() + i, kFrameSize));
  return out;
}

TEST(Suppressor, ConstantGainsGiveTheScaledInputDelayedByOneFrame) {
  const auto in = testing::gliding_voice(48000, 12000.0, 3000.0);
  for (float gain : {1.f, 0.f}) {
    Suppressor s(std::make_unique<ConstantGains>(gain));
    const auto out = run(s, in);
    double worst = 0.0;
    for (size_t n = 0; n < in.size(); ++n) {
      const float want = n < kFrameSize ? 0.f : gain * in[n - kFrameSize];
      worst = std::max(worst, double(std::fabs(out[n] - want)));
    }
    EXPECT_LT(worst, 0.05) << "gain " << gain;  // 16-bit scale, so far below one step
  }
}

TEST(Suppressor, StreamsKeepTheirOwnStateAndFramesAllocateNothing) {
  const auto a = testing::gliding_voice(24000, 9000.0, 2500.0, 1);
  const auto b = testing::gliding_voice(24000, 2000.0, 6000.0, 2);
  Suppressor alone;
  const auto a_alone = run(alone, a);

  // Two streams interleaved frame by frame, the first one processed in place.
  Suppressor first, second;
  std::vector<float> a_inplace = a, b_out(b.size());
  // Taken after the suppressors and buffers exist, so that only the process_frame loop can move
  // the counter.
  const size_t before = nuvela::testing::allocations();
  for (size_t i = 0; i < a.size(); i += kFrameSize) {
    std::span<float, kFrameSize> frame(a_inplace.data() + i, kFrameSize);
    first.process_frame(frame, frame);
    second.process_frame(std::span<const float, kFrameSize>(b.data() + i, kFrameSize),
                         std::span<float, kFrameSize>(b_out.data() + i, kFrameSize));
  }
  EXPECT_EQ(nuvela::testing::allocations(), before);
  EXPECT_EQ(a_inplace, a_alone);
}

TEST(Suppressor, NonFiniteInputDoesNotPoisonTheStream) {
  auto in = testing::gliding_voice(48000, 8000.0, 2000.0);
  const float bad[] = {std::nanf(""), INFINITY, -INFINITY};
  // One frame's length of input cycles through NaN, +infinity and -infinity, beginning with NaN as
  // 4800 % 3 is 0. The check also covers the samples that follow, so a bad value kept in the
  // stream's state would show.
  for (size_t i = 4800; i < 4800 + kFrameSize; ++i) in[i] = bad[i % 3];
  Suppressor s;
  const auto out = run(s, in);
  for (size_t n = 0; n < out.size(); ++n) ASSERT_TRUE(std::isfinite(out[n])) << n;
}

}  // namespace
}  // namespace nuvela::rnnoise
