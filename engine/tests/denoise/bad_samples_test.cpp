// Samples no microphone should give (NaN, infinities, 1e17 .. 1e30) through the real chain with
// each back end: they cost the block they arrive in and nothing after it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/src/chain.h"
#include "engine/src/denoise/murlane.h"
#include "engine/src/denoise/rnnoise.h"

namespace nuvela::chain {
namespace {

constexpr size_t kBlocks = 240;
constexpr size_t kDamaged = 120;

// A tone with a soft noise floor, block after block.
std::vector<float> signal() {
  std::vector<float> s(kBlocks * kBlock);
  uint32_t state = 7;
  for (size_t i = 0; i < s.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    s[i] = 0.25f * std::sin(0.021f * float(i)) + 0.01f * (float(state >> 8) / 16777216.0f - 0.5f);
  }
  return s;
}

using Factory = std::unique_ptr<denoise::Denoiser> (*)();

std::unique_ptr<denoise::Denoiser> network() {
  auto d = denoise::MurlaneDenoiser::create();
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().chain());
  return d.ok() ? std::move(d).value() : nullptr;
}
std::unique_ptr<denoise::Denoiser> suppressor() { return std::make_unique<denoise::RnnoiseDenoiser>(); }

// The cable's side of the pipeline: chain, then limiter, block by block, at medium strength.
std::vector<float> through_chain(Factory make, std::vector<float> s) {
  ProcessingChain chain(make());
  for (size_t b = 0; b < kBlocks; ++b) {
    const std::span<float> block(s.data() + b * kBlock, kBlock);
    chain.process(block, true, 12.0f);
    chain.limiter().process(block);
  }
  return s;
}

double block_rms(const std::vector<float>& s, size_t b) {
  double sum = 0.0;
  for (size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(kBlock));
}

TEST(BadSamples, CostAtMostTheirOwnBlockOnTheCableWithEitherBackEnd) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> clean = signal();
  for (Factory make : {&network, &suppressor}) {
    const std::vector<float> reference = through_chain(make, clean);
    for (float bad : {nan, inf, -inf, 1e17f, 1e24f, -1e30f}) {
      std::vector<float> damaged_in = clean;
      damaged_in[kDamaged * kBlock + 240] = bad;
      const std::vector<float> out = through_chain(make, damaged_in);
      for (float y : out) ASSERT_TRUE(std::isfinite(y)) << bad;
      // Before the block: the same samples. The block itself comes out late by the chain's
      // delay (denoiser and limiter, under 5 blocks); well after that the output is the
      // reference's again, at the same level.
      for (size_t i = 0; i < kDamaged * kBlock; ++i) ASSERT_EQ(out[i], reference[i]) << bad;
      for (size_t b = kDamaged + 8; b < kBlocks; ++b) {
        const double want = block_rms(reference, b), got = block_rms(out, b);
        EXPECT_NEAR(20.0 * std::log10(got / want), 0.0, 0.5) << "value " << bad << ", block " << b;
      }
    }
  }
}

TEST(BadSamples, ALimitThatIsNoNumberIsHarmless) {
  const std::vector<float> clean = signal();
  for (Factory make : {&network, &suppressor}) {
    ProcessingChain chain(make());
    std::vector<float> s = clean;
    for (size_t b = 0; b < 40; ++b) {
      const std::span<float> block(s.data() + b * kBlock, kBlock);
      const float limit = b % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : (b % 3 == 1 ? -1e30f : 12.0f);
      chain.process(block, true, limit);
      chain.limiter().process(block);
      for (float y : block) ASSERT_TRUE(std::isfinite(y)) << "block " << b;
    }
    EXPECT_GT(block_rms(s, 39), 0.01);
  }
}

}  // namespace
}  // namespace nuvela::chain
