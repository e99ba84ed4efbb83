#include "engine/src/chain.h"

#include <algorithm>

namespace nuvela::chain {

AttenuationLimit limit_for_strength(uint8_t strength, AttenuationLimit adaptive) {
  switch (std::min<uint8_t>(strength, 3)) {
    case 0: return {true, 6.0f};
    case 1: return {true, 12.0f};
    case 2: return {false, 0.0f};
    default: return adaptive;
  }
}

ProcessingChain::ProcessingChain(std::unique_ptr<denoise::Denoiser> denoiser)
    : denoiser_(std::move(denoiser)) {}

void ProcessingChain::apply_config(const PipelineConfig&) {}

void ProcessingChain::process(std::span<float>, bool, float) {}

std::vector<float> ProcessingChain::process_offline_block(std::span<const float> samples,
                                                          uint8_t) {
  return {samples.begin(), samples.end()};
}

std::vector<float> render_offline(const PipelineConfig&, std::span<const float> samples, uint8_t,
                                  const DenoiserFactory&) {
  return {samples.begin(), samples.end()};
}

}  // namespace nuvela::chain
