#pragma once
// The factory with its back ends' builders given, so that tests can make the network fail or
// put a stand-in behind the suppressor. create_denoiser() uses the program's own builders.
#include <memory>

#include "engine/src/denoise/mod.h"
#include "engine/src/denoise/murlane.h"
#include "engine/src/denoise/rnnoise.h"

namespace nuvela::denoise {

std::unique_ptr<Denoiser> create_denoiser(const MurlaneRuntimeBuilder& murlane,
                                          const SuppressorFactory& suppressor);

}  // namespace nuvela::denoise
