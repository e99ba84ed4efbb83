#pragma once
// Arbitrary samples into a denoiser, alone or inside the processing chain. The input is a mode
// byte, an attenuation limit (4 bytes, any f32 bit pattern) and up to four blocks of raw f32
// samples. Whatever they hold, a block of finite samples gives finite samples back, the chain
// gives finite samples always, and clean blocks afterwards come out finite again.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "engine/src/chain.h"
#include "engine/src/denoise/mod.h"
#include "fuzz/harness.h"

namespace nuvela::fuzz {

inline bool all_finite(std::span<const float> block) {
  for (float x : block)
    if (!std::isfinite(x)) return false;
  return true;
}

// A tone with a little noise: what follows the arbitrary blocks.
inline void clean_block(std::span<float> block, size_t index) {
  uint32_t seed = uint32_t(index) * 2654435761u + 1;
  for (size_t i = 0; i < block.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float noise = (float(seed >> 8) / float(1 << 24) - 0.5f) * 0.02f;
    block[i] = 0.2f * std::sin(float(index * block.size() + i) * 0.0575f) + noise;
  }
}

inline void run_frames(denoise::Denoiser& denoiser, chain::ProcessingChain* chain, const uint8_t* data, size_t size) {
  if (size < 5) return;
  const uint8_t mode = data[0];
  float limit_db;
  std::memcpy(&limit_db, data + 1, 4);
  const bool limit_on = (mode & 2) != 0;
  data += 5;
  size -= 5;
  std::array<float, chain::kBlock> block;
  size_t blocks = 0;
  while (size > 0 && blocks < 4) {
    block.fill(0.0f);
    const size_t n = std::min(size / 4, block.size());
    if (n == 0) break;
    std::memcpy(block.data(), data, n * 4);
    data += n * 4;
    size -= n * 4;
    const bool finite_in = all_finite(block);
    if (chain) {
      chain->process(block, limit_on, limit_db);
      chain->limiter().process(block);
      NV_FUZZ_CHECK(all_finite(block), "the chain gave a sample that is not finite");
    } else {
      denoiser.set_attenuation_limit(limit_on, limit_db);
      denoiser.process(block);
      NV_FUZZ_CHECK(!finite_in || all_finite(block), "finite samples in, non-finite samples out");
    }
    ++blocks;
  }
  // Whatever came before costs nothing here: clean blocks give finite samples.
  for (size_t i = 0; i < 6; ++i) {
    clean_block(block, i);
    if (chain) {
      chain->process(block, false, 0.0f);
      chain->limiter().process(block);
    } else {
      denoiser.set_attenuation_limit(false, 0.0f);
      denoiser.process(block);
    }
    NV_FUZZ_CHECK(all_finite(block), "a clean block after arbitrary ones came out non-finite");
  }
}

}  // namespace nuvela::fuzz
