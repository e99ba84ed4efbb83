/*
 * Tries the Murlane network first and, when its creation returns an error, logs the reason and
 * builds the RNNoise back end instead; the overload without arguments supplies the program's own
 * builders.
 */
#include "engine/src/denoise/mod.h"

#include "engine/src/denoise/factory.h"
#include "platform/core/log.h"

namespace nuvela::denoise {

std::unique_ptr<Denoiser> create_denoiser() {
  return create_denoiser(build_murlane_runtime, rnnoise::create_suppressor);
}

std::unique_ptr<Denoiser> create_denoiser(const MurlaneRuntimeBuilder& murlane,
                                          const SuppressorFactory& suppressor) {
  auto network = MurlaneDenoiser::create(murlane);
  if (network) {
    NV_INFO("nuvela_engine::denoise", "Using Murlane for noise suppression");
    return std::move(network.value());
  }
  NV_WARN("nuvela_engine::denoise",
          "Murlane unavailable (" + network.error().message() + "), falling back to RNNoise");
  // The builder itself is handed over, not a finished suppressor, because reset() calls it again.
  return std::make_unique<RnnoiseDenoiser>(suppressor);
}

}  // namespace nuvela::denoise
