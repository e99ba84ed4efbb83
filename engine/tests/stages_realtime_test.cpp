// The stages run on the pipeline thread for every block and must not allocate there.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/src/chain.h"
#include "engine/src/latency.h"
#include "engine/src/resample.h"
#include "platform/core/testing/alloc_counter.h"
#include "engine/tests/delay_denoiser.h"
#include "platform/core/log.h"

namespace nuvela {
namespace {

std::vector<float> tone_block(size_t n, size_t first) {
  std::vector<float> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = 0.3f * float(std::sin(0.05 * double(first + i)));
  return b;
}

TEST(RealTimePath, StagesAllocateNothingPerBlock) {
  log::replace_for_tests(std::nullopt);  // the one-off drift notice may format a line

  chain::ProcessingChain native(std::make_unique<testing::DelayDenoiser>(480, true));
  chain::ProcessingChain mixed(std::make_unique<testing::DelayDenoiser>(480, false));
  resample::Resampler up(44100, 48000, 441), down(48000, 44100, 480);
  latency::OutputStage drifting(48000, 960, 12000), steered(44100, 882, 11025);
  drifting.set_device_frames(480);
  std::vector<float> out;
  out.reserve(8192);
  std::vector<float> block = tone_block(480, 0);
  const std::vector<float> input = tone_block(441, 0);

  const size_t before = testing::allocations();
  for (int i = 0; i < 400; ++i) {
    for (auto* chain : {&native, &mixed}) {
      const auto limit = chain::limit_for_strength(uint8_t(i % 4), chain->adaptive().step(0.1f));
      chain->process(block, limit.on, limit.db);
      chain->limiter().process(block);
    }
    out.clear();
    up.process(std::span<const float>(input).first(size_t(100 + i % 300)), out);
    down.set_relative_ratio(1.0 + 0.001 * (i % 3));
    down.process(block, out);
    out.clear();
    // 6 ms over target: the converter is switched on at the 301st block.
    drifting.push(block, 1440 + 288, 0.005, out);
    out.clear();
    steered.push(block, i < 40 ? 3000 : 1000, 0.005, out);  // a trim, then steering
  }
  EXPECT_EQ(testing::allocations() - before, 0u);
  EXPECT_TRUE(drifting.resampler().is_resampling());
  EXPECT_EQ(steered.trims(), 1u);
}

}  // namespace
}  // namespace nuvela
